/*
 * Computes MD5 piece by piece: the object holds the byte count, the running state and the
 * unfinished block, while wldigest buffers, pads and mixes. Call Update as often as needed and
 * then Final once; Hex does the whole run for one string.
 */
#include "md5.h"

#include <cstdio>

#include "wl_digest.h"

Md5::Md5() noexcept : count_{0, 0}, state_{}, buffer_{} { wldigest::Md5Start(state_); }

void Md5::Block(const std::uint8_t block[64]) noexcept { wldigest::Md5Block(state_, block); }

void Md5::Update(const void* data, size_t length) noexcept {
    const size_t used = count_[0] % 64;
    const std::uint32_t before = count_[0];
    count_[0] += static_cast<std::uint32_t>(length);
    // A low word smaller than before has wrapped: 0xFFFFFFF0 plus 0x20 gives 0x10, and one is
    // carried.
    if (count_[0] < before) ++count_[1];
    count_[1] += static_cast<std::uint32_t>(static_cast<std::uint64_t>(length) >> 32);
    wldigest::FeedBlocks([](void* self, const std::uint8_t* block) { static_cast<Md5*>(self)->Block(block); }, this,
                         buffer_, used, data, length);
}

void Md5::Final(std::uint8_t digest[16]) noexcept {
    const std::uint64_t bytes = (static_cast<std::uint64_t>(count_[1]) << 32) | count_[0];
    wldigest::PadBlocks([](void* self, const std::uint8_t* block) { static_cast<Md5*>(self)->Block(block); }, this,
                        buffer_, count_[0] % 64, bytes * 8, false);
    // The count stands where the padding left it: on a block boundary.
    const std::uint64_t padded = (bytes % 64 < 56 ? bytes - bytes % 64 + 64 : bytes - bytes % 64 + 128);
    // With 55 bytes in the last block the padding ends at 64; with 56 the length no longer fits
    // and it ends at 128.
    count_[0] = static_cast<std::uint32_t>(padded);
    count_[1] = static_cast<std::uint32_t>(padded >> 32);
    wldigest::Md5Output(state_, digest);
}

std::string Md5::Hex(const std::string& bytes, bool upperCase) {
    Md5 md5;
    md5.Update(bytes.data(), bytes.size());
    std::uint8_t digest[16];
    md5.Final(digest);
    std::string out;
    char two[3];
    for (std::uint8_t b : digest) {
        snprintf(two, sizeof two, upperCase ? "%02X" : "%02x", b);
        out += two;
    }
    return out;
}
