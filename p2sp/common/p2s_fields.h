// TypedFieldGroups: the key/value record format of the P2SP family's statistics reports.
// A container collects keyed values of six types and packs them into a byte buffer as one
// group per type (8-, 16-, 32-, 64-bit, 16-byte, length-prefixed bytes); a reader turns a
// buffer back into a container. All integers on the wire are little-endian.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace p2s {

class TypedFieldGroups {
public:
    // Result codes of Pack and Unpack.
    enum : int { kDone = 1, kFull = 2, kBadArguments = 3, kMalformed = 4 };
    // Group types on the wire.
    enum : uint16_t { kU8 = 1, kU16 = 2, kU32 = 3, kU64 = 4, kU128 = 5, kBytes = 16 };
    // Longest length-prefixed value a reader accepts.
    static constexpr size_t kMaxBytesValue = 1499;

    using U128 = std::array<uint8_t, 16>;
    template <typename T> using List = std::vector<std::pair<uint16_t, T>>;

    void AddU8(uint16_t key, uint8_t value) { u8_.emplace_back(key, value); }
    void AddU16(uint16_t key, uint16_t value) { u16_.emplace_back(key, value); }
    void AddU32(uint16_t key, uint32_t value) { u32_.emplace_back(key, value); }
    void AddU64(uint16_t key, uint64_t value) { u64_.emplace_back(key, value); }
    void AddU128(uint16_t key, const uint8_t value[16]);
    // Values longer than 65,535 bytes are cut to that length (the length field is 16-bit).
    void AddBytes(uint16_t key, const void* data, size_t length);
    void AddText(uint16_t key, const char* text);

    // Writes the non-empty groups in type order into buffer; *length is the capacity on
    // entry and the bytes written on return. Written entries leave the container; on kFull
    // the groups written are complete with their counts and a second call into a fresh
    // buffer continues with what is left. Never writes past the capacity.
    int Pack(uint8_t* buffer, uint32_t* length);
    // Parses buffer into this container's lists (appending). kDone when the whole buffer was
    // read; kBadArguments for no buffer or length 0; kMalformed for an unknown group type or
    // a group that does not fit. Entries read before a fault stay in the container.
    int Unpack(const uint8_t* buffer, uint32_t length);

    void ClearGroups();
    bool Empty() const;

    const List<uint8_t>& u8() const { return u8_; }
    const List<uint16_t>& u16() const { return u16_; }
    const List<uint32_t>& u32() const { return u32_; }
    const List<uint64_t>& u64() const { return u64_; }
    const List<U128>& u128() const { return u128_; }
    const List<std::string>& bytes() const { return bytes_; }

private:
    List<uint8_t> u8_;
    List<uint16_t> u16_;
    List<uint32_t> u32_;
    List<uint64_t> u64_;
    List<U128> u128_;
    List<std::string> bytes_;  // raw bytes, not necessarily text
};

}  // namespace p2s
