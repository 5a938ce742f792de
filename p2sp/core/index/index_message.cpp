/*
 * Lays out and reads the messages exchanged with the index server. The setters of P2SCommand fill
 * a value object and pass it to BaseCommand::Build, which writes the header, the kind byte and the
 * value, then scrambles the body; the Decode methods undo this in reverse order. Answers use the
 * same envelope, but their body starts with a 4-byte result code. Decoding unscrambles in the
 * caller's buffer, so that buffer must be writable and its contents change.
 */
#include "index_message.h"

#include <cstring>

#include "index_wire.h"
#include "p2s_digest.h"

namespace p2s {

// Ties each field name to the live member, so one binding serves both encoding and decoding. The
// list must not be used after the struct is gone.
void URL::BindFields(serial::FieldList& list) {
    list.Bind("B", &B);
    list.Bind("I", &I);
    list.Bind("J", &J);
    list.Bind("K", &K);
    list.Bind("L", &L);
    list.Bind("N", &N);
    list.Bind("R", &R);
    list.Bind("S", &S);
    list.Bind("U", &U);
}

bool URL::SameSource(const URL& other) const {
    return (!U.value.empty() && U.value == other.U.value) || I.value == other.I.value;
}

void FileInfo::BindFields(serial::FieldList& list) {
    list.Bind("C", &C);
    list.Bind("F", &F);
    list.Bind("H", &H);
    list.Bind("T", &T);
    list.Bind("Z", &Z);
}

}  // namespace p2s

namespace Comm {

const uint8_t kMagic[4] = {0x16, 0x23, 0x34, 0x48};

namespace {

uint32_t Be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

}  // namespace

uint32_t BaseCommand::Decode(uint8_t* data, uint32_t length) {
    if (!data || length < kHeaderSize || memcmp(data, kMagic, 4) != 0) return 0;
    const uint32_t body = Be32(data + 8);
    // The body must fit in the buffer, but bytes after it are tolerated: with a body of 5, any
    // length from 49 up passes.
    if (body > kMaxBody || uint64_t(length) < uint64_t(kHeaderSize) + body) return 0;
    const uint32_t check = Be32(data + 12);
    // The check value covers the plain body and also drives the scrambling, so the body has to be
    // unscrambled before it can be checked.
    p2s::indexwire::Scramble(data + kHeaderSize, body, check);
    if (p2s::indexwire::CheckValue(data + kHeaderSize, body) != check) {
        // Applying Scramble a second time with the same value restores the original bytes.
        p2s::indexwire::Scramble(data + kHeaderSize, body, check);  // as it came
        return 0;
    }
    // The members are set only after the check has passed, so a failed call leaves their earlier
    // values.
    memcpy(magic_, data, 4);
    address_.value = Be32(data + 4);
    bodyLength_.value = body;
    memcpy(reserved_, data + 16, 28);
    return kHeaderSize;
}

void BaseCommand::Build(uint8_t kind, const BaseCommandValue& value) {
    const uint32_t body = 1 + value.EncodedSize();
    // The zero fill also provides the 28 reserved bytes at offsets 16 to 43, which are not written
    // again.
    buffer_.assign(kHeaderSize + body, 0);
    memcpy(buffer_.data(), kMagic, 4);
    memcpy(magic_, kMagic, 4);
    address_.value = 0;
    bodyLength_.value = body;
    serial::ByteConvert<uint32_t>::Put(0, buffer_.data() + 4);
    serial::ByteConvert<uint32_t>::Put(body, buffer_.data() + 8);
    buffer_[kHeaderSize] = kind;
    value.Encode(buffer_.data() + kHeaderSize + 1, body - 1);
    // Must come before Scramble, because Decode compares the value against the unscrambled body.
    const uint32_t check = p2s::indexwire::CheckValue(buffer_.data() + kHeaderSize, body);
    serial::ByteConvert<uint32_t>::Put(check, buffer_.data() + 12);
    p2s::indexwire::Scramble(buffer_.data() + kHeaderSize, body, check);
}

}  // namespace Comm

namespace p2s {

uint32_t P2SGetValue::EncodedSize() const {
    return idType.EncodedSize() + id.EncodedSize() + size.EncodedSize() + reserved.EncodedSize();
}

// The field order here is the wire order and must match Decode. Too little room returns 0 before
// anything is written.
uint32_t P2SGetValue::Encode(uint8_t* out, uint32_t room) const {
    if (room < EncodedSize()) return 0;
    uint32_t at = idType.Encode(out, room);
    at += id.Encode(out + at, room - at);
    at += size.Encode(out + at, room - at);
    at += reserved.Encode(out + at, room - at);
    return at;
}

uint32_t P2SGetValue::Decode(const uint8_t* data, uint32_t length) {
    serial::BaseField* parts[] = {&idType, &id, &size, &reserved};
    uint32_t at = 0;
    for (serial::BaseField* f : parts) {
        // A field that reports no bytes used has failed, and the whole value fails with it.
        const uint32_t used = f->Decode(data + at, length - at);
        if (!used) return 0;
        at += used;
    }
    return at;
}

uint32_t P2SSetValue::EncodedSize() const {
    serial::FieldList list;
    // BindFields needs a non-const object because decoding shares it; here the fields are only
    // measured.
    const_cast<FileInfo&>(info).BindFields(list);
    const uint64_t total = uint64_t(zero.EncodedSize()) + list.EncodedSize();
    // The sum is taken in 64 bits and capped, so an oversized list cannot wrap round to a small
    // size.
    return total > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(total);
}

uint32_t P2SSetValue::Encode(uint8_t* out, uint32_t room) const {
    if (room < EncodedSize()) return 0;
    serial::FieldList list;
    const_cast<FileInfo&>(info).BindFields(list);
    const uint32_t at = zero.Encode(out, room);
    const uint32_t rest = list.Encode(out + at, room - at);
    return rest ? at + rest : 0;
}

uint32_t P2SSetValue::Decode(const uint8_t* data, uint32_t length) {
    const uint32_t at = zero.Decode(data, length);
    if (!at) return 0;
    serial::FieldList list;
    info.BindFields(list);
    const uint32_t rest = list.Decode(data + at, length - at);
    return rest ? at + rest : 0;
}

void P2SCommand::SetQueryByUrl(const std::string& url) {
    auto value = std::make_unique<P2SGetValue>();
    value->idType.value = 0;
    value->id.value.Set(url.data(), url.size());
    kind_.value = kKindUrl2Finfo;
    value_ = std::move(value);
    Build(kind_.value, *value_);
}

void P2SCommand::SetQueryByFileId(const std::string& fileIdText, uint64_t size) {
    auto value = std::make_unique<P2SGetValue>();
    value->idType.value = 1;
    std::vector<uint8_t> id;
    // Two digits make one byte and an odd last digit is dropped. A character that is not hex
    // counts as 0, so "1g" becomes 0x10.
    for (size_t i = 0; i + 1 < fileIdText.size(); i += 2) {
        auto digit = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return 0;
        };
        id.push_back(static_cast<uint8_t>(digit(fileIdText[i]) * 16 + digit(fileIdText[i + 1])));
    }
    value->id.value.Set(id.data(), id.size());
    value->size.value = size;
    kind_.value = kKindFid2Finfo;
    value_ = std::move(value);
    Build(kind_.value, *value_);
}

void P2SCommand::SetCommit(const FileInfo& info) {
    auto value = std::make_unique<P2SSetValue>();
    value->info = info;
    kind_.value = kKindFinfo;
    value_ = std::move(value);
    Build(kind_.value, *value_);
}

uint32_t P2SCommand::Decode(uint8_t* data, uint32_t length) {
    // Dropped first, so value() is null after any failure.
    value_.reset();
    if (Comm::BaseCommand::Decode(data, length) != Comm::kHeaderSize || bodyLength() < 1) return 0;
    const uint8_t kind = data[Comm::kHeaderSize];
    std::unique_ptr<Comm::BaseCommandValue> value;
    if (kind == kKindUrl2Finfo || kind == kKindFid2Finfo)
        value = std::make_unique<P2SGetValue>();
    else if (kind == kKindFinfo)
        value = std::make_unique<P2SSetValue>();
    else
        return 0;
    const uint32_t want = bodyLength() - 1;
    // The value must use up the body exactly, apart from the kind byte; leftover bytes make the
    // message invalid.
    if (value->Decode(data + Comm::kHeaderSize + 1, want) != want) return 0;
    kind_.value = kind;
    value_ = std::move(value);
    return length;
}

uint32_t P2SAnswer::Parse(uint8_t* data, uint32_t length, FileInfo* info) {
    // 48 is the 44-byte header plus the 4-byte result code.
    if (!data || length < 48) return 0;
    Comm::BaseCommand header;
    if (header.Decode(data, length) != Comm::kHeaderSize) return 0;
    const uint32_t body = header.bodyLength();
    if (body < 4) return 0;
    serial::ByteConvert<uint32_t>::Take(data + Comm::kHeaderSize, 4, &result);
    // Any other result, or a found answer with nothing after the code, still counts as read:
    // result is set and info stays untouched.
    if (result != kAnswerFound || body <= 4 || !info) return length;
    serial::FieldList list;
    info->BindFields(list);
    return list.Decode(data + Comm::kHeaderSize + 4, body - 4) ? length : 0;
}

namespace {

class AnswerValue : public Comm::BaseCommandValue {
public:
    uint32_t EncodedSize() const override { return static_cast<uint32_t>(bytes.size()); }
    uint32_t Encode(uint8_t* out, uint32_t room) const override {
        if (room < bytes.size()) return 0;
        if (!bytes.empty()) memcpy(out, bytes.data(), bytes.size());
        return static_cast<uint32_t>(bytes.size());
    }
    uint32_t Decode(const uint8_t*, uint32_t) override { return 0; }
    std::vector<uint8_t> bytes;
};

class AnswerCommand : public Comm::BaseCommand {
public:
    void Make(uint8_t first, const Comm::BaseCommandValue& rest) { Build(first, rest); }
};

}  // namespace

std::vector<uint8_t> BuildAnswer(uint32_t result, const FileInfo* info) {
    serial::FieldList list;
    // Without a found result the list stays empty, so the answer is the code alone.
    if (info && result == kAnswerFound) const_cast<FileInfo*>(info)->BindFields(list);
    return BuildAnswer(result, list);
}

std::vector<uint8_t> BuildAnswer(uint32_t result, const serial::FieldList& list) {
    // The body is the 4-byte result code; Build writes one leading byte, so the first byte of
    // the code goes as the "kind" and the rest as the value.
    std::vector<uint8_t> body(4);
    serial::ByteConvert<uint32_t>::Put(result, body.data());
    if (result == kAnswerFound && list.count()) {
        const size_t at = body.size();
        body.resize(at + list.EncodedSize());
        list.Encode(body.data() + at, static_cast<uint32_t>(body.size() - at));
    }
    AnswerValue value;
    // With no list this leaves 3 value bytes; Build adds the first byte back for a body of 4 and a
    // message of 48, the shortest that Parse accepts.
    value.bytes.assign(body.begin() + 1, body.end());
    AnswerCommand command;
    command.Make(body[0], value);
    return std::vector<uint8_t>(command.buffer(), command.buffer() + command.length());
}

}  // namespace p2s
