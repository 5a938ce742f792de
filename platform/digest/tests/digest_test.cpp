#include "wl_digest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace {

struct Vector {
    std::string message;
    const char* md5;   // null: no published MD5 answer used
    const char* sha1;  // null: no published SHA-1 answer used
};

std::string Repeat(const char* piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
}

std::string Hex(const std::uint8_t* bytes, size_t count) {
    std::string out;
    char two[3];
    for (size_t i = 0; i < count; ++i) {
        snprintf(two, sizeof two, "%02x", bytes[i]);
        out += two;
    }
    return out;
}

// RFC 1321 appendix A.5 and FIPS 180-1 appendices A and B, plus messages that end just
// before, on and after the points where the length no longer fits the last block (55/56)
// and where a block is exactly full (64).
const Vector kVectors[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"a", "0cc175b9c0f1b6a831c399e269772661", nullptr},
    {"abc", "900150983cd24fb0d6963f7d28e17f72", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0", nullptr},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b", nullptr},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f", nullptr},
    {Repeat("1234567890", 8), "57edf4a22be3c955ac49da2e2107b67a", nullptr},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", nullptr, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {Repeat("a", 55), "ef1772b6dff9a122358552954ad0df65", "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
    {Repeat("a", 56), "3b0c8ac703f828b04c6c197006d17218", "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
    {Repeat("a", 63), "b06521f39153d618550606be297466d5", "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
    {Repeat("a", 64), "014842d480b571495a4a0363793f7367", "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
    {Repeat("a", 65), "c743a45e0d2e6a95cb859adae0248435", "11655326c708d70319be2610e8a57d9a5b959d3b"},
    {Repeat("a", 1000000), "7707d6ae4e027c70eea2a935c2296f21", "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
};

// Feeds the message in uneven pieces through a context that may have been used before.
template <class Stream>
std::string InPieces(Stream& stream, const std::string& message) {
    const size_t pieces[] = {1, 7, 64, 3, 128, 55};
    for (size_t at = 0, i = 0; at < message.size(); ++i) {
        const size_t n = std::min(pieces[i % 6], message.size() - at);
        stream.Update(message.data() + at, n);
        at += n;
    }
    std::uint8_t digest[Stream::kDigestBytes];
    stream.Final(digest);
    return Hex(digest, sizeof digest);
}

// Each message hashed at once, then in pieces through one context per digest that hashed
// the earlier messages (Final must leave it started afresh).
TEST(DigestKnownAnswers, MatchPublishedVectorsWholeAndInPieces) {
    wldigest::Md5 md5;
    wldigest::Sha1 sha1;
    for (const Vector& v : kVectors) {
        SCOPED_TRACE("length " + std::to_string(v.message.size()));
        std::uint8_t digest[20];
        if (v.md5) {
            wldigest::Md5Of(v.message.data(), v.message.size(), digest);
            EXPECT_EQ(Hex(digest, 16), v.md5);
            EXPECT_EQ(InPieces(md5, v.message), v.md5) << "in pieces";
        }
        if (v.sha1) {
            wldigest::Sha1Of(v.message.data(), v.message.size(), digest);
            EXPECT_EQ(Hex(digest, 20), v.sha1);
            EXPECT_EQ(InPieces(sha1, v.message), v.sha1) << "in pieces";
        }
    }
}

}  // namespace
