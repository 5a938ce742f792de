// MD5 (RFC 1321) and SHA-1 (FIPS 180-1): the block transforms, the 64-byte block buffering
// and padding they share, and small streaming contexts. The digests of the tree keep their
// own interfaces and state layouts and run on these; nothing here touches the system.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wldigest {

// The initial chaining values.
void Md5Start(std::uint32_t state[4]) noexcept;
void Sha1Start(std::uint32_t state[5]) noexcept;

// Compresses one 64-byte block into the chaining state.
void Md5Block(std::uint32_t state[4], const std::uint8_t block[64]) noexcept;
void Sha1Block(std::uint32_t state[5], const std::uint8_t block[64]) noexcept;

// Runs one block; `context` is whatever the caller handed to FeedBlocks or PadBlocks.
using BlockSink = void (*)(void* context, const std::uint8_t block[64]);
// Sinks over a bare chaining state (context = the uint32_t array).
void Md5Sink(void* state, const std::uint8_t block[64]) noexcept;
void Sha1Sink(void* state, const std::uint8_t block[64]) noexcept;

// Feeds bytes through the block buffer, `used` bytes of which are already waiting; whole
// blocks go to the sink straight from the input. Returns the bytes waiting afterwards.
std::size_t FeedBlocks(BlockSink sink, void* context, std::uint8_t buffer[64], std::size_t used, const void* data,
                       std::size_t length) noexcept;
// Appends 0x80, zeros and the message length in bits (little-endian for MD5, big-endian
// for SHA-1) to the `used` waiting bytes and runs the last one or two blocks.
void PadBlocks(BlockSink sink, void* context, std::uint8_t buffer[64], std::size_t used, std::uint64_t bits,
               bool bigEndianLength) noexcept;

// The digest bytes of a final state: MD5 words little-endian, SHA-1 words big-endian.
void Md5Output(const std::uint32_t state[4], std::uint8_t digest[16]) noexcept;
void Sha1Output(const std::uint32_t state[5], std::uint8_t digest[20]) noexcept;

// A streaming context; Final leaves it started afresh. Md5 and Sha1 below.
template <std::size_t Words, std::size_t Bytes, bool BigEndianLength, void (*Start)(std::uint32_t*) noexcept,
          BlockSink Sink, void (*Output)(const std::uint32_t*, std::uint8_t*) noexcept>
class DigestStream {
public:
    static constexpr std::size_t kDigestBytes = Bytes;
    DigestStream() noexcept { Reset(); }
    void Reset() noexcept {
        Start(state_);
        bytes_ = 0;
        used_ = 0;
    }
    void Update(const void* data, std::size_t length) noexcept {
        bytes_ += length;
        used_ = FeedBlocks(Sink, state_, buffer_, used_, data, length);
    }
    void Final(std::uint8_t digest[Bytes]) noexcept {
        PadBlocks(Sink, state_, buffer_, used_, bytes_ * 8, BigEndianLength);
        Output(state_, digest);
        Reset();
    }

private:
    std::uint32_t state_[Words];
    std::uint64_t bytes_;
    std::uint8_t buffer_[64];
    std::size_t used_;
};
using Md5 = DigestStream<4, 16, false, Md5Start, Md5Sink, Md5Output>;
using Sha1 = DigestStream<5, 20, true, Sha1Start, Sha1Sink, Sha1Output>;

void Md5Of(const void* data, std::size_t length, std::uint8_t digest[16]) noexcept;
void Sha1Of(const void* data, std::size_t length, std::uint8_t digest[20]) noexcept;

}  // namespace wldigest
