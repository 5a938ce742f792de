// The index server's body protection: the check value over the plain body and the byte
// scrambler keyed by it. The scripted index server (tests/servers/p2s_index.py) carries the
// same two routines; change both together.
//
// Check value: CRC-32C (Castagnoli, reflected polynomial 0x82F63B78, initial value and final
// XOR 0xFFFFFFFF). Known answer: "123456789" gives 0xE3069283.
// Scrambler: each byte is XORed with the low byte of a xorshift32 stream (13, 17, 5) whose
// state starts at check ^ 0x9E3779B9 (1 when that is 0) and steps once before every byte.
// Applying it twice gives the bytes back.
#pragma once

#include <cstddef>
#include <cstdint>

namespace p2s {
namespace indexwire {

inline uint32_t CheckValue(const uint8_t* data, size_t length) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < length; ++i) {
        crc ^= data[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    }
    return crc ^ 0xFFFFFFFFu;
}

inline void Scramble(uint8_t* data, size_t length, uint32_t check) {
    uint32_t state = check ^ 0x9E3779B9u;
    if (state == 0) state = 1;
    for (size_t i = 0; i < length; ++i) {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        data[i] ^= static_cast<uint8_t>(state);
    }
}

}  // namespace indexwire
}  // namespace p2s
