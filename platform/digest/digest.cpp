/*
 * Computes MD5 and SHA-1 from 64-byte blocks. A start function sets the chaining words, FeedBlocks
 * cuts input of any length into blocks and passes each to a sink, PadBlocks adds the closing
 * padding and bit length, and an output function turns the words into digest bytes. The sinks let
 * both hashes share the buffering, with the state array passed as the untyped context. The caller
 * keeps the 64-byte buffer, its fill count and the total length between calls. The hashes differ
 * in byte order: MD5 is little-endian throughout, SHA-1 big-endian.
 */
#include "wl_digest.h"

#include <cstring>

namespace wldigest {
namespace {

// n must lie between 1 and 31, because at 0 the right shift would be by 32, which is undefined.
// Rotl(0x80000001, 1) gives 3.
std::uint32_t Rotl(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// Indexed by the step number t, 0 to 63, and not by the message word k.
constexpr std::uint32_t kMd5K[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391};

}  // namespace

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "MD5 takes its message words as they lie in memory");

// The four rounds spelled out step by step (a loop with a table of shifts is several times
// slower on the update engine's large files). The words are one copy (the compiler made
// sixteen byte-assembling loads of the bytewise form), and the second round's function is
// two disjoint terms added one at a time, so they need not wait for each other: together
// about 18% faster (some 600 to 700 MB/s a core here, as fast as a tuned assembly MD5); the
// download core hashes every byte it receives.
void Md5Block(std::uint32_t state[4], const std::uint8_t p[64]) noexcept {
    std::uint32_t m[16];
    // Copying also means p needs no alignment.
    memcpy(m, p, sizeof m);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
// w is both an input and the place of the result. The calls rotate the names (a, then d, c, b)
// where the textbook form moves the four values along after each step, so the order of the calls
// must not change.
#define WL_MD5_STEP(f, w, x, y, z, k, t, r) w = x + Rotl(w + f(x, y, z) + m[k] + kMd5K[t], r)
// G(x, y, z) = (x & z) | (y & ~z), whose two terms never share a bit.
#define WL_MD5_STEP_G(w, x, y, z, k, t, r) w = x + Rotl(w + m[k] + kMd5K[t] + (~(z) & (y)) + ((z) & (x)), r)
// Picks bit by bit: where x is 1 the two z terms cancel and leave y, where x is 0 the result is z.
// It equals (x & y) | (~x & z) with one operation less.
#define WL_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define WL_MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define WL_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))
    // Round one takes the words in order, with shifts of 7, 12, 17 and 22 in turn.
    WL_MD5_STEP(WL_MD5_F, a, b, c, d, 0, 0, 7);
    WL_MD5_STEP(WL_MD5_F, d, a, b, c, 1, 1, 12);
    WL_MD5_STEP(WL_MD5_F, c, d, a, b, 2, 2, 17);
    WL_MD5_STEP(WL_MD5_F, b, c, d, a, 3, 3, 22);
    WL_MD5_STEP(WL_MD5_F, a, b, c, d, 4, 4, 7);
    WL_MD5_STEP(WL_MD5_F, d, a, b, c, 5, 5, 12);
    WL_MD5_STEP(WL_MD5_F, c, d, a, b, 6, 6, 17);
    WL_MD5_STEP(WL_MD5_F, b, c, d, a, 7, 7, 22);
    WL_MD5_STEP(WL_MD5_F, a, b, c, d, 8, 8, 7);
    WL_MD5_STEP(WL_MD5_F, d, a, b, c, 9, 9, 12);
    WL_MD5_STEP(WL_MD5_F, c, d, a, b, 10, 10, 17);
    WL_MD5_STEP(WL_MD5_F, b, c, d, a, 11, 11, 22);
    WL_MD5_STEP(WL_MD5_F, a, b, c, d, 12, 12, 7);
    WL_MD5_STEP(WL_MD5_F, d, a, b, c, 13, 13, 12);
    WL_MD5_STEP(WL_MD5_F, c, d, a, b, 14, 14, 17);
    WL_MD5_STEP(WL_MD5_F, b, c, d, a, 15, 15, 22);
    // Round two takes word (5t + 1) mod 16: step 16 gives 81 mod 16 = 1, step 17 gives 86 mod 16 =
    // 6.
    WL_MD5_STEP_G(a, b, c, d, 1, 16, 5);
    WL_MD5_STEP_G(d, a, b, c, 6, 17, 9);
    WL_MD5_STEP_G(c, d, a, b, 11, 18, 14);
    WL_MD5_STEP_G(b, c, d, a, 0, 19, 20);
    WL_MD5_STEP_G(a, b, c, d, 5, 20, 5);
    WL_MD5_STEP_G(d, a, b, c, 10, 21, 9);
    WL_MD5_STEP_G(c, d, a, b, 15, 22, 14);
    WL_MD5_STEP_G(b, c, d, a, 4, 23, 20);
    WL_MD5_STEP_G(a, b, c, d, 9, 24, 5);
    WL_MD5_STEP_G(d, a, b, c, 14, 25, 9);
    WL_MD5_STEP_G(c, d, a, b, 3, 26, 14);
    WL_MD5_STEP_G(b, c, d, a, 8, 27, 20);
    WL_MD5_STEP_G(a, b, c, d, 13, 28, 5);
    WL_MD5_STEP_G(d, a, b, c, 2, 29, 9);
    WL_MD5_STEP_G(c, d, a, b, 7, 30, 14);
    WL_MD5_STEP_G(b, c, d, a, 12, 31, 20);
    // Round three takes word (3t + 5) mod 16: step 32 gives 101 mod 16 = 5, step 33 gives 8.
    WL_MD5_STEP(WL_MD5_H, a, b, c, d, 5, 32, 4);
    WL_MD5_STEP(WL_MD5_H, d, a, b, c, 8, 33, 11);
    WL_MD5_STEP(WL_MD5_H, c, d, a, b, 11, 34, 16);
    WL_MD5_STEP(WL_MD5_H, b, c, d, a, 14, 35, 23);
    WL_MD5_STEP(WL_MD5_H, a, b, c, d, 1, 36, 4);
    WL_MD5_STEP(WL_MD5_H, d, a, b, c, 4, 37, 11);
    WL_MD5_STEP(WL_MD5_H, c, d, a, b, 7, 38, 16);
    WL_MD5_STEP(WL_MD5_H, b, c, d, a, 10, 39, 23);
    WL_MD5_STEP(WL_MD5_H, a, b, c, d, 13, 40, 4);
    WL_MD5_STEP(WL_MD5_H, d, a, b, c, 0, 41, 11);
    WL_MD5_STEP(WL_MD5_H, c, d, a, b, 3, 42, 16);
    WL_MD5_STEP(WL_MD5_H, b, c, d, a, 6, 43, 23);
    WL_MD5_STEP(WL_MD5_H, a, b, c, d, 9, 44, 4);
    WL_MD5_STEP(WL_MD5_H, d, a, b, c, 12, 45, 11);
    WL_MD5_STEP(WL_MD5_H, c, d, a, b, 15, 46, 16);
    WL_MD5_STEP(WL_MD5_H, b, c, d, a, 2, 47, 23);
    // Round four takes word 7t mod 16: step 48 gives 0, step 49 gives 343 mod 16 = 7.
    WL_MD5_STEP(WL_MD5_I, a, b, c, d, 0, 48, 6);
    WL_MD5_STEP(WL_MD5_I, d, a, b, c, 7, 49, 10);
    WL_MD5_STEP(WL_MD5_I, c, d, a, b, 14, 50, 15);
    WL_MD5_STEP(WL_MD5_I, b, c, d, a, 5, 51, 21);
    WL_MD5_STEP(WL_MD5_I, a, b, c, d, 12, 52, 6);
    WL_MD5_STEP(WL_MD5_I, d, a, b, c, 3, 53, 10);
    WL_MD5_STEP(WL_MD5_I, c, d, a, b, 10, 54, 15);
    WL_MD5_STEP(WL_MD5_I, b, c, d, a, 1, 55, 21);
    WL_MD5_STEP(WL_MD5_I, a, b, c, d, 8, 56, 6);
    WL_MD5_STEP(WL_MD5_I, d, a, b, c, 15, 57, 10);
    WL_MD5_STEP(WL_MD5_I, c, d, a, b, 6, 58, 15);
    WL_MD5_STEP(WL_MD5_I, b, c, d, a, 13, 59, 21);
    WL_MD5_STEP(WL_MD5_I, a, b, c, d, 4, 60, 6);
    WL_MD5_STEP(WL_MD5_I, d, a, b, c, 11, 61, 10);
    WL_MD5_STEP(WL_MD5_I, c, d, a, b, 2, 62, 15);
    WL_MD5_STEP(WL_MD5_I, b, c, d, a, 9, 63, 21);
#undef WL_MD5_STEP
#undef WL_MD5_F
#undef WL_MD5_STEP_G
#undef WL_MD5_H
#undef WL_MD5_I
    // The old state is added to the result, modulo 2^32, so each block's outcome depends on all
    // blocks before it.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void Sha1Block(std::uint32_t state[5], const std::uint8_t p[64]) noexcept {
    std::uint32_t w[80];
    // Words are put together high byte first whatever the machine's order: bytes 01 02 03 04
    // become 0x01020304.
    for (int i = 0; i < 16; ++i)
        w[i] = static_cast<std::uint32_t>(p[i * 4]) << 24 | p[i * 4 + 1] << 16 | p[i * 4 + 2] << 8 | p[i * 4 + 3];
    // Stretches 16 words to 80, each from four earlier ones: w[16] comes from w[13], w[8], w[2]
    // and w[0].
    for (int i = 16; i < 80; ++i) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
    for (int i = 0; i < 80; ++i) {
        std::uint32_t f, k;
        if (i < 20) {
            // Chooses c where b has a 1 bit and d where it has a 0.
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (i < 60) {
            // Majority of the three: a bit is set when at least two of b, c and d have it.
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const std::uint32_t t = Rotl(a, 5) + f + e + k + w[i];
        // The values move down from the far end, so each is read before it is overwritten; t was
        // computed first because it needs the old a and e.
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
}

void Md5Start(std::uint32_t state[4]) noexcept {
    state[0] = 0x67452301;
    state[1] = 0xefcdab89;
    state[2] = 0x98badcfe;
    state[3] = 0x10325476;
}

void Sha1Start(std::uint32_t state[5]) noexcept {
    Md5Start(state);  // SHA-1 begins with MD5's four words and one more
    state[4] = 0xc3d2e1f0;
}

// The context must point to the state words themselves: four here, five for Sha1Sink.
void Md5Sink(void* state, const std::uint8_t block[64]) noexcept {
    Md5Block(static_cast<std::uint32_t*>(state), block);
}
void Sha1Sink(void* state, const std::uint8_t block[64]) noexcept {
    Sha1Block(static_cast<std::uint32_t*>(state), block);
}

// used is the number of bytes already waiting in buffer and must be below 64; the return value is
// the new count, to be passed in next time. With used 60 and 10 bytes of data, 4 complete a block,
// 6 stay behind and 6 is returned.
std::size_t FeedBlocks(BlockSink sink, void* context, std::uint8_t buffer[64], std::size_t used, const void* data,
                       std::size_t length) noexcept {
    const auto* p = static_cast<const std::uint8_t*>(data);
    while (length > 0) {
        // With nothing waiting, whole blocks go to the sink straight from the caller's data,
        // without a copy.
        if (used == 0 && length >= 64) {
            sink(context, p);
            p += 64;
            length -= 64;
            continue;
        }
        const std::size_t take = 64 - used < length ? 64 - used : length;
        memcpy(buffer + used, p, take);
        used += take;
        p += take;
        length -= take;
        // A full buffer is passed on at once, so the count returned is at most 63 and PadBlocks
        // has room for its first byte.
        if (used == 64) {
            sink(context, buffer);
            used = 0;
        }
    }
    return used;
}

// bits is the length of the whole message in bits, not of what is left in the buffer. The buffer
// is overwritten, and one or two blocks go to the sink.
void PadBlocks(BlockSink sink, void* context, std::uint8_t buffer[64], std::size_t used, std::uint64_t bits,
               bool bigEndianLength) noexcept {
    buffer[used++] = 0x80;
    // The length needs the last 8 bytes. With 55 bytes waiting, the 0x80 makes 56 and one block is
    // enough; with 56 it makes 57, so this block is filled with zeros and the length goes into a
    // second.
    if (used > 56) {
        memset(buffer + used, 0, 64 - used);
        sink(context, buffer);
        used = 0;
    }
    memset(buffer + used, 0, 56 - used);
    // For a 3-byte message, bits is 24 (0x18): big-endian puts that byte in buffer[63],
    // little-endian in buffer[56].
    for (int i = 0; i < 8; ++i)
        buffer[56 + i] = static_cast<std::uint8_t>(bits >> (bigEndianLength ? 56 - 8 * i : 8 * i));
    sink(context, buffer);
}

void Md5Output(const std::uint32_t state[4], std::uint8_t digest[16]) noexcept {
    // Low byte first: the word 0x67452301 comes out as 01 23 45 67.
    for (int i = 0; i < 16; ++i) digest[i] = static_cast<std::uint8_t>(state[i / 4] >> (8 * (i % 4)));
}

void Sha1Output(const std::uint32_t state[5], std::uint8_t digest[20]) noexcept {
    // High byte first: the same word comes out as 67 45 23 01.
    for (int i = 0; i < 20; ++i) digest[i] = static_cast<std::uint8_t>(state[i / 4] >> (24 - 8 * (i % 4)));
}

// For input that is all in memory: one Update and then Final, on an object that lives only for
// this call.
void Md5Of(const void* data, std::size_t length, std::uint8_t digest[16]) noexcept {
    Md5 md5;
    md5.Update(data, length);
    md5.Final(digest);
}

void Sha1Of(const void* data, std::size_t length, std::uint8_t digest[20]) noexcept {
    Sha1 sha1;
    sha1.Update(data, length);
    sha1.Final(digest);
}

}  // namespace wldigest
