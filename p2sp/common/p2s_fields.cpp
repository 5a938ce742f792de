/*
 * Packs keyed values into typed groups and parses them back. A group is a 2-byte type and a 2-byte
 * entry count, then entries of a 2-byte key and a value; byte strings carry their own 2-byte
 * length. Pack sends the six lists through PackGroup in a fixed order and stops at the first one
 * that is not written whole. Unpack reads each header and lets UnpackFixed or UnpackBytes append
 * to the same lists.
 */
#include "p2s_fields.h"

#include <cstring>
#include <type_traits>

namespace p2s {
namespace {

// Shifting keeps the layout independent of the host's byte order: 0x1234 with n = 2 becomes 34 12.
void PutLe(uint8_t* p, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint64_t GetLe(const uint8_t* p, size_t n) {
    uint64_t v = 0;
    // The cast comes before the shift because a promoted byte is only an int, too narrow for
    // shifts of 32 and more.
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    return v;
}

// Size on the wire of one entry, without its 16-bit key.
template <typename T> size_t ValueSize(const T&) { return sizeof(T); }
size_t ValueSize(const TypedFieldGroups::U128&) { return 16; }
// Chosen over the template, whose sizeof would measure the string object and not its contents.
size_t ValueSize(const std::string& s) { return 2 + s.size(); }

template <typename T> void PutValue(uint8_t* p, const T& v) { PutLe(p, v, sizeof(T)); }
void PutValue(uint8_t* p, const TypedFieldGroups::U128& v) { std::memcpy(p, v.data(), 16); }
void PutValue(uint8_t* p, const std::string& s) {
    PutLe(p, s.size(), 2);
    if (!s.empty()) std::memcpy(p + 2, s.data(), s.size());
}

// Packs one group: header, then as many entries as fit. Written entries are erased.
template <typename T>
int PackGroup(uint16_t type, TypedFieldGroups::List<T>& list, uint8_t* out, size_t room,
              size_t* written) {
    *written = 0;
    if (list.empty()) return TypedFieldGroups::kDone;
    if (room < 4) return TypedFieldGroups::kFull;
    // The first 4 bytes are kept free for the header, which is written once the count is known.
    size_t pos = 4, count = 0;
    while (count < list.size() && count < 0xFFFF) {
        size_t need = 2 + ValueSize(list[count].second);
        // pos never passes room, so the subtraction cannot wrap. With room 12 and 32-bit values,
        // the first entry needs 6 of 8 bytes and the second finds only 2, so one entry and 10
        // bytes are written.
        if (room - pos < need) break;
        PutLe(out + pos, list[count].first, 2);
        PutValue(out + pos + 2, list[count].second);
        pos += need;
        ++count;
    }
    if (count == 0) return TypedFieldGroups::kFull;  // no empty group headers on the wire
    PutLe(out, type, 2);
    PutLe(out + 2, count, 2);
    list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(count));
    *written = pos;
    // A list of more than 65,535 entries also ends as kFull, even with room left, because the
    // count field has 16 bits.
    return list.empty() ? TypedFieldGroups::kDone : TypedFieldGroups::kFull;
}

// Reads the entries of one group whose header was checked; fixed-size values.
template <typename T>
bool UnpackFixed(const uint8_t* p, size_t left, size_t count, size_t valueSize,
                 TypedFieldGroups::List<T>& list, size_t* used) {
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        // The count comes from the buffer, so each entry is checked against the bytes left before
        // it is read.
        if (left - pos < 2 + valueSize) return false;
        uint16_t key = static_cast<uint16_t>(GetLe(p + pos, 2));
        T value{};
        // The branch must be settled at compile time, as an integer cannot be cast to the 16-byte
        // array.
        if constexpr (std::is_same_v<T, TypedFieldGroups::U128>)
            std::memcpy(value.data(), p + pos + 2, 16);
        else
            value = static_cast<T>(GetLe(p + pos + 2, valueSize));
        list.emplace_back(key, value);
        pos += 2 + valueSize;
    }
    *used = pos;
    return true;
}

bool UnpackBytes(const uint8_t* p, size_t left, size_t count,
                 TypedFieldGroups::List<std::string>& list, size_t* used) {
    size_t pos = 0;
    for (size_t i = 0; i < count; ++i) {
        if (left - pos < 4) return false;
        uint16_t key = static_cast<uint16_t>(GetLe(p + pos, 2));
        size_t n = static_cast<size_t>(GetLe(p + pos + 2, 2));
        // The check above guarantees 4 bytes, so subtracting them here cannot wrap.
        if (n > TypedFieldGroups::kMaxBytesValue || left - pos - 4 < n) return false;
        list.emplace_back(key, std::string(reinterpret_cast<const char*>(p + pos + 4), n));
        pos += 4 + n;
    }
    *used = pos;
    return true;
}

}  // namespace

void TypedFieldGroups::AddU128(uint16_t key, const uint8_t value[16]) {
    U128 v{};
    std::memcpy(v.data(), value, 16);
    u128_.emplace_back(key, v);
}

void TypedFieldGroups::AddBytes(uint16_t key, const void* data, size_t length) {
    if (length > 0xFFFF) length = 0xFFFF;
    bytes_.emplace_back(key, std::string(static_cast<const char*>(data), length));
}

void TypedFieldGroups::AddText(uint16_t key, const char* text) {
    // A null text still adds an entry, with an empty value. The terminator is not stored.
    AddBytes(key, text ? text : "", text ? std::strlen(text) : 0);
}

int TypedFieldGroups::Pack(uint8_t* buffer, uint32_t* length) {
    if (!buffer || !length || *length == 0) return kBadArguments;
    const size_t capacity = *length;
    size_t pos = 0;
    int rc = kDone;
    auto step = [&](auto type, auto& list) {
        // Once a group is cut short the later ones are skipped, so the type order holds across
        // successive buffers.
        if (rc != kDone) return;
        size_t written = 0;
        rc = PackGroup(type, list, buffer + pos, capacity - pos, &written);
        pos += written;
    };
    step(kU8, u8_);
    step(kU16, u16_);
    step(kU32, u32_);
    step(kU64, u64_);
    step(kU128, u128_);
    step(kBytes, bytes_);
    *length = static_cast<uint32_t>(pos);
    return rc;
}

int TypedFieldGroups::Unpack(const uint8_t* buffer, uint32_t length) {
    if (!buffer || length == 0) return kBadArguments;
    size_t pos = 0;
    // Each pass consumes at least the 4-byte header, so even groups with a count of 0 move the
    // loop forward.
    while (pos < length) {
        const size_t left = length - pos;
        if (left < 4) return kMalformed;
        const uint16_t type = static_cast<uint16_t>(GetLe(buffer + pos, 2));
        const size_t count = static_cast<size_t>(GetLe(buffer + pos + 2, 2));
        const uint8_t* p = buffer + pos + 4;
        size_t used = 0;
        bool ok = false;
        switch (type) {
        case kU8: ok = UnpackFixed(p, left - 4, count, 1, u8_, &used); break;
        case kU16: ok = UnpackFixed(p, left - 4, count, 2, u16_, &used); break;
        case kU32: ok = UnpackFixed(p, left - 4, count, 4, u32_, &used); break;
        case kU64: ok = UnpackFixed(p, left - 4, count, 8, u64_, &used); break;
        case kU128: ok = UnpackFixed(p, left - 4, count, 16, u128_, &used); break;
        case kBytes: ok = UnpackBytes(p, left - 4, count, bytes_, &used); break;
        // An unknown type gives no entry size, so its group cannot be stepped over.
        default: return kMalformed;
        }
        if (!ok) return kMalformed;
        pos += 4 + used;
    }
    return kDone;
}

// Unpack appends, so call this before reusing a container for another buffer.
void TypedFieldGroups::ClearGroups() {
    u8_.clear();
    u16_.clear();
    u32_.clear();
    u64_.clear();
    u128_.clear();
    bytes_.clear();
}

bool TypedFieldGroups::Empty() const {
    return u8_.empty() && u16_.empty() && u32_.empty() && u64_.empty() && u128_.empty() &&
           bytes_.empty();
}

}  // namespace p2s
