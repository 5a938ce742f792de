// The PXBF file format: header and the fixed bit permutation of payload bytes.
// Pure C++ with no platform includes: the Windows streams and the Linux host tool
// (tools/pxbf) compile this same file, so they cannot drift apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace xmlcfg::pxbf {

inline constexpr std::size_t kHeaderSize = 6;
// "PXBF", version 1, then a zero byte.
inline constexpr std::uint8_t kHeader[kHeaderSize] = {'P', 'X', 'B', 'F', 1, 0};

// Where each bit of a plain byte goes in the scrambled byte: bit i moves to bit
// kBitTarget[i]. Files written by earlier builds depend on this table: never change it.
inline constexpr std::uint8_t kBitTarget[8] = {5, 0, 3, 6, 1, 4, 7, 2};

constexpr std::uint8_t ScrambleBits(std::uint8_t plain) {
    std::uint8_t out = 0;
    for (int i = 0; i < 8; ++i) {
        if (plain & (1u << i)) {
            out = static_cast<std::uint8_t>(out | (1u << kBitTarget[i]));
        }
    }
    return out;
}

constexpr std::uint8_t UnscrambleBits(std::uint8_t scrambled) {
    std::uint8_t out = 0;
    for (int i = 0; i < 8; ++i) {
        if (scrambled & (1u << kBitTarget[i])) {
            out = static_cast<std::uint8_t>(out | (1u << i));
        }
    }
    return out;
}

namespace detail {

template <bool Forward>
constexpr std::array<std::uint8_t, 256> MakeTable() {
    std::array<std::uint8_t, 256> table{};
    for (int b = 0; b < 256; ++b) {
        const auto v = static_cast<std::uint8_t>(b);
        table[static_cast<std::size_t>(b)] = Forward ? ScrambleBits(v) : UnscrambleBits(v);
    }
    return table;
}

constexpr bool TableIsPermutationWithoutFixedBit() {
    bool seen[8] = {};
    for (int i = 0; i < 8; ++i) {
        const int t = kBitTarget[i];
        if (t < 0 || t > 7 || seen[t] || t == i) {
            return false;
        }
        seen[t] = true;
    }
    return true;
}

constexpr bool InverseUndoesForward() {
    for (int b = 0; b < 256; ++b) {
        const auto v = static_cast<std::uint8_t>(b);
        if (UnscrambleBits(ScrambleBits(v)) != v) {
            return false;
        }
    }
    return true;
}

static_assert(TableIsPermutationWithoutFixedBit(), "kBitTarget must move every bit to a distinct place");
static_assert(InverseUndoesForward(), "UnscrambleBits must invert ScrambleBits");

}  // namespace detail

inline constexpr std::array<std::uint8_t, 256> kScramble = detail::MakeTable<true>();
inline constexpr std::array<std::uint8_t, 256> kUnscramble = detail::MakeTable<false>();

inline void ScrambleInPlace(std::uint8_t* data, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        data[i] = kScramble[data[i]];
    }
}

inline void UnscrambleInPlace(std::uint8_t* data, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
        data[i] = kUnscramble[data[i]];
    }
}

// True when `data` (at least kHeaderSize bytes) starts a PXBF file of the version we read.
inline bool IsHeader(const std::uint8_t* data) {
    for (std::size_t i = 0; i < kHeaderSize; ++i) {
        if (data[i] != kHeader[i]) {
            return false;
        }
    }
    return true;
}

}  // namespace xmlcfg::pxbf
