/*
 * Turns protocol values into bytes and back, up to lists of named fields. A list is written as a
 * count, a directory of names, type codes and value sizes, and then the values in directory order.
 * Decoding parses the whole input into temporary unknown fields before it touches the list, so
 * input with a broken directory changes nothing. Put functions check no room; a field's Encode
 * compares it with the encoded size first.
 */
#include "serial_field.h"

#include <cstring>
#include <memory>

namespace serial {

uint32_t ByteConvert<uint8_t>::Take(const uint8_t* in, uint32_t n, uint8_t* v) {
    if (n < 1) return 0;
    *v = in[0];
    return 1;
}

void ByteConvert<uint32_t>::Put(uint32_t v, uint8_t* out) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
uint32_t ByteConvert<uint32_t>::Take(const uint8_t* in, uint32_t n, uint32_t* v) {
    if (n < 4) return 0;
    *v = (uint32_t(in[0]) << 24) | (uint32_t(in[1]) << 16) | (uint32_t(in[2]) << 8) | in[3];
    return 4;
}

void ByteConvert<uint64_t>::Put(uint64_t v, uint8_t* out) {
    for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t ByteConvert<uint64_t>::Take(const uint8_t* in, uint32_t n, uint64_t* v) {
    if (n < 8) return 0;
    uint64_t r = 0;
    for (int i = 7; i >= 0; --i) r = (r << 8) | in[i];
    *v = r;
    return 8;
}

namespace {

// Lowest byte first, unlike the count and value sizes of a FieldList, which use the 32-bit
// scalar's layout: a length of 5 is written 05 00 00 00.
void PutLength(uint32_t n, uint8_t* out) {
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
}

// The little-endian length word; 0 when it cannot be read, else 4, with *usable set when
// that many bytes follow (a zero or too large length takes no value).
uint32_t TakeLength(const uint8_t* in, uint32_t n, uint32_t* length, bool* usable) {
    // Past this check n - 4 cannot wrap. With n = 10, six bytes follow the word, so a length of 6
    // is usable and 7 is not.
    if (n < 4) return 0;
    *length = uint32_t(in[0]) | (uint32_t(in[1]) << 8) | (uint32_t(in[2]) << 16) | (uint32_t(in[3]) << 24);
    *usable = *length != 0 && uint64_t(*length) <= uint64_t(n) - 4;
    return 4;
}

}  // namespace

void ByteConvert<Bytes>::Put(const Bytes& v, uint8_t* out) {
    PutLength(v.size(), out);
    if (!v.empty()) memcpy(out + 4, v.data(), v.size());
}
uint32_t ByteConvert<Bytes>::Take(const uint8_t* in, uint32_t n, Bytes* v) {
    uint32_t length = 0;
    bool usable = false;
    if (!TakeLength(in, n, &length, &usable)) return 0;
    if (!usable) return 4;  // the byte string keeps its value
    v->Set(in + 4, length);
    return 4 + length;
}

void ByteConvert<std::string>::Put(const std::string& v, uint8_t* out) {
    PutLength(static_cast<uint32_t>(v.size()), out);
    if (!v.empty()) memcpy(out + 4, v.data(), v.size());
}
uint32_t ByteConvert<std::string>::Take(const uint8_t* in, uint32_t n, std::string* v) {
    uint32_t length = 0;
    bool usable = false;
    if (!TakeLength(in, n, &length, &usable)) return 0;
    if (!usable) {
        v->clear();  // a text is emptied
        return 4;
    }
    v->assign(reinterpret_cast<const char*>(in + 4), length);
    return 4 + length;
}

UnknownField::UnknownField(const BaseField& field) : type_(field.TypeCode()) {
    bytes_.resize(field.EncodedSize());
    if (!bytes_.empty() && field.Encode(bytes_.data(), static_cast<uint32_t>(bytes_.size())) != bytes_.size())
        bytes_.clear();
}

uint32_t UnknownField::Encode(uint8_t* out, uint32_t room) const {
    if (!out || bytes_.empty() || room < bytes_.size()) return 0;
    memcpy(out, bytes_.data(), bytes_.size());
    return static_cast<uint32_t>(bytes_.size());
}

uint32_t UnknownField::Decode(const uint8_t* data, uint32_t length) {
    if (!data && length) return 0;
    bytes_.assign(data, data + length);
    return length;
}

uint32_t FieldList::EncodedSize() const {
    uint64_t total = 4;
    // Besides name and value an entry takes six bytes: the colon, the type code and the four-byte
    // size. One field "a" holding a 32-bit scalar makes 4 + 1 + 6 + 4 = 15.
    for (const auto& e : entries_) total += e.first.size() + 6 + uint64_t(e.second->EncodedSize());
    // Saturates instead of wrapping; Encode takes 0xFFFFFFFF as too large and refuses.
    return total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
}

uint32_t FieldList::Encode(uint8_t* out, uint32_t room) const {
    const uint32_t size = EncodedSize();
    if (!out || room < size || size == 0xFFFFFFFFu) return 0;
    ByteConvert<uint32_t>::Put(static_cast<uint32_t>(entries_.size()), out);
    uint32_t at = 4;
    for (const auto& e : entries_) {
        memcpy(out + at, e.first.data(), e.first.size());
        at += static_cast<uint32_t>(e.first.size());
        out[at++] = ':';
        out[at++] = e.second->TypeCode();
        ByteConvert<uint32_t>::Put(e.second->EncodedSize(), out + at);
        at += 4;
    }
    // Must walk the entries in the same order as the loop above, because the decoder pairs values
    // with names by position alone.
    for (const auto& e : entries_) {
        const uint32_t want = e.second->EncodedSize();
        // An empty unknown field writes nothing, which is its whole encoding.
        if (want && e.second->Encode(out + at, room - at) != want) return 0;
        at += want;
    }
    return at;
}

uint32_t FieldList::Decode(const uint8_t* data, uint32_t length) {
    if (!data || length < 4) return 0;
    uint32_t n = 0;
    ByteConvert<uint32_t>::Take(data, length, &n);
    // Even an entry with an empty name takes six bytes, so this bounds n before reserve allocates
    // for it: 16 bytes of input allow at most 2 entries.
    if (uint64_t(length) < 4 + 6ull * n) return 0;
    struct Parsed {
        std::string name;
        std::unique_ptr<UnknownField> field;
        uint32_t size;
    };
    std::vector<Parsed> parsed;
    parsed.reserve(n);
    uint64_t at = 4;
    for (uint32_t k = 0; k < n; ++k) {
        // The first colon ends the name, so a name must not contain one.
        const void* colon = memchr(data + at, ':', static_cast<size_t>(length - at));
        if (!colon) return 0;
        const uint64_t nameEnd = static_cast<const uint8_t*>(colon) - data;
        if (nameEnd + 6 > length) return 0;
        Parsed p;
        p.name.assign(reinterpret_cast<const char*>(data + at), static_cast<size_t>(nameEnd - at));
        p.field.reset(new UnknownField());
        p.field->SetTypeCode(data[nameEnd + 1]);
        ByteConvert<uint32_t>::Take(data + nameEnd + 2, 4, &p.size);
        parsed.push_back(std::move(p));
        at = nameEnd + 6;
    }
    // The values follow the directory without gaps. The sum is 64 bits wide, so a size near 4 GiB
    // cannot wrap past the check.
    for (Parsed& p : parsed) {
        if (at + p.size > length) return 0;
        p.field->Decode(data + at, p.size);
        at += p.size;
    }
    for (Parsed& p : parsed) {
        // The result of Decode is not looked at: a bound scalar given too few bytes keeps its
        // value and the list still succeeds. An undeclared name that comes twice finds the entry
        // its first value made, and the later bytes replace the earlier ones.
        auto it = entries_.find(p.name);
        if (it != entries_.end()) {
            // The wire type is not compared: a declared field reads the bytes as its own.
            it->second->Decode(p.field->raw().data(), static_cast<uint32_t>(p.field->raw().size()));
            continue;
        }
        UnknownField* field = p.field.release();
        // This is the list's one reference; Drop releases it to 0 and then deletes the field.
        field->AddRef();
        entries_[p.name] = field;
    }
    return length;
}

void FieldList::Drop(BaseField* field) {
    if (field->IsDynamic() && field->Release() <= 0) delete field;
}

void FieldList::Bind(const std::string& name, BaseField* field) {
    if (!field) return;
    auto it = entries_.find(name);
    if (it == entries_.end()) {
        entries_.emplace(name, field);
        return;
    }
    // Binding the same pointer again must not drop it, or a dynamic field would be deleted and
    // then stored.
    if (it->second != field) Drop(it->second);
    it->second = field;
}

void FieldList::Clear() {
    for (auto& e : entries_) Drop(e.second);
    entries_.clear();
}

BaseField* FieldList::Find(const std::string& name) const {
    auto it = entries_.find(name);
    return it == entries_.end() ? nullptr : it->second;
}

}  // namespace serial
