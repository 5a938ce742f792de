/*
 * Computes CRC-32 four bytes at a time from lookup tables and turns short buffers into Base64 in
 * place. The tables are built on the first CRC call and only read afterwards. Neither function
 * keeps state between calls: the CRC travels through the caller, and the Base64 text replaces its
 * input.
 */
#include "codecs.h"

#include <cstring>

namespace zavoupd {
namespace {

struct CrcTables {
    uint32_t t[4][256];
    CrcTables() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            // Shifts out one bit at a time, low bit first, with the reflected CRC-32 polynomial.
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[0][i] = c;
        }
        for (uint32_t i = 0; i < 256; ++i) {
            // t[s][i] is the effect of byte i followed by s zero bytes, which lets step4 combine
            // four bytes with independent lookups.
            for (int s = 1; s < 4; ++s) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
        }
    }
};

const CrcTables& tables() {
    static const CrcTables tables;
    return tables;
}

inline uint32_t loadLe32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

inline uint32_t step4(const CrcTables& T, uint32_t c, const unsigned char* p) {
    c ^= loadLe32(p);
    // The lowest byte came first in the stream and has three more after it, hence t[3]; the last
    // one uses t[0].
    return T.t[3][c & 0xFF] ^ T.t[2][(c >> 8) & 0xFF] ^ T.t[1][(c >> 16) & 0xFF] ^ T.t[0][c >> 24];
}

}  // namespace

uint32_t crc32Update(uint32_t crc, const void* bytes, size_t count) {
    const CrcTables& T = tables();
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    // Inverting on entry and exit cancels out between pieces, so splitting the data anywhere gives
    // the same result, and a count of 0 returns crc unchanged.
    uint32_t c = ~crc;
    // Single bytes up to a four-byte boundary, so that the word steps read aligned data.
    while (count && (reinterpret_cast<uintptr_t>(p) & 3)) {
        c = T.t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
        --count;
    }
    while (count >= 32) {
        for (int i = 0; i < 8; ++i, p += 4) c = step4(T, c, p);
        count -= 32;
    }
    while (count >= 4) {
        c = step4(T, c, p);
        p += 4;
        count -= 4;
    }
    while (count--) c = T.t[0][(c ^ *p++) & 0xFF] ^ (c >> 8);
    return ~c;
}

int base64Encode(int count, char* buffer, int* outLength) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (outLength) *outLength = 0;
    if (count < 0 || count > kBase64BufferSize) return -1;
    const int encoded = (count + 2) / 3 * 4;
    // The largest input that fits is 192 bytes, giving exactly 256; 193 would need 260. No
    // terminating zero is added.
    if (encoded > kBase64BufferSize) return -1;
    // From the last group backwards: group g reads bytes 3g.. and writes 4g.., so no byte is
    // overwritten before it was read.
    for (int g = (count + 2) / 3 - 1; g >= 0; --g) {
        const int at = g * 3;
        const int n = count - at < 3 ? count - at : 3;
        // All three bytes are loaded before writing, because the output of group 0 covers its own
        // input.
        const unsigned char b0 = static_cast<unsigned char>(buffer[at]);
        const unsigned char b1 = n > 1 ? static_cast<unsigned char>(buffer[at + 1]) : 0;
        const unsigned char b2 = n > 2 ? static_cast<unsigned char>(buffer[at + 2]) : 0;
        char* out = buffer + g * 4;
        out[0] = kAlphabet[b0 >> 2];
        out[1] = kAlphabet[((b0 & 3) << 4) | (b1 >> 4)];
        out[2] = n > 1 ? kAlphabet[((b1 & 15) << 2) | (b2 >> 6)] : '=';
        out[3] = n > 2 ? kAlphabet[b2 & 63] : '=';
    }
    if (outLength) *outLength = encoded;
    return encoded;
}

}  // namespace zavoupd
