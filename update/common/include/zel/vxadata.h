// The 86-byte header that begins the update family's record files. It is always read and
// written as little-endian bytes at fixed offsets, never by overlaying a struct.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ZELUP {
namespace Zel {

constexpr size_t kVxaHeaderSize = 86;
constexpr size_t kVxaTagSize = 10;
constexpr uint32_t kVxaTableOffset = 86;
constexpr uint32_t kVxaDataOffset = 0x8000;
constexpr uint32_t kVxaTableCapacity = 1500;

struct VxaHeader {
    uint32_t version = 1;
    uint32_t tableOffset = kVxaTableOffset;
    uint32_t dataOffset = kVxaDataOffset;
    uint32_t tableCapacity = kVxaTableCapacity;
    uint32_t entryCount = 0;
    uint32_t tableCrc = 0;
    uint32_t headerCrc = 0;
};

// A new header of the given version: the fixed values, zero elsewhere.
VxaHeader NewVxaHeader(uint32_t version);

// Writes the 86 bytes (tag, fields, zero reserved area).
void EncodeVxaHeader(const VxaHeader& header, uint8_t out[kVxaHeaderSize]);

// Reads the fields; false when the first 7 bytes are not "VXADATA" in any case (the 3 bytes
// that pad the tag are not looked at).
bool DecodeVxaHeader(const uint8_t in[kVxaHeaderSize], VxaHeader* header);

// Little-endian helpers for the records that follow the header.
inline void PutU32(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}
inline uint32_t GetU32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace Zel
}  // namespace ZELUP
