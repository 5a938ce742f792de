// Digests, hexadecimal texts, the tokenizer and the IPv4 routines of the P2SP family.
#include "p2s_digest.h"
#include "p2s_env.h"
#include "p2s_text.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

std::string Md5Hex(const std::string& text) {
    unsigned char d[16];
    p2s::Md5Buffer(text.data(), text.size(), d);
    return p2s::DigestText(d, 16);
}

std::string Sha1Hex(const std::string& text) {
    unsigned char d[20];
    p2s::Sha1Buffer(text.data(), text.size(), d);
    return p2s::DigestText(d, 20);
}

TEST(P2spDigest, KnownVectorsIncludingBlockBoundaries) {
    EXPECT_EQ(Md5Hex(""), "D41D8CD98F00B204E9800998ECF8427E");
    EXPECT_EQ(Md5Hex("abc"), "900150983CD24FB0D6963F7D28E17F72");
    // Eighty characters run past one 64-byte block, so this digest needs a full block before the
    // padded one.
    EXPECT_EQ(Md5Hex("12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
              "57EDF4A22BE3C955AC49DA2E2107B67A");
    // The 56-character text below fits in a block, but the padding byte and 8-byte length after it
    // do not (56 + 1 + 8 = 65), so padding spills into a second block.
    EXPECT_EQ(Sha1Hex("abc"), "A9993E364706816ABA3E25717850C26C9CD0D89D");
    EXPECT_EQ(Sha1Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "84983E441C3BD26EBAAE4AA1F95129E5E54670F1");
    // Fed in pieces that straddle the 64-byte block.
    const std::string text(200, 'x');
    p2s::Md5 md5;
    // The first piece stops one byte short of a block. The second completes it, then brings two
    // whole blocks and 8 bytes over: 1 + 128 + 8 = 137.
    md5.Update(text.data(), 63);
    md5.Update(text.data() + 63, 137);
    unsigned char d[16];
    md5.Final(d);
    EXPECT_EQ(p2s::DigestText(d, 16), Md5Hex(text));
}

TEST(P2spDigest, UpperCaseFlagAndHexTexts) {
    unsigned char a[16], b[16];
    // With the flag set, "abc" must hash as "ABC" does.
    p2s::Md5Text(3, "abc", true, a);
    p2s::Md5Buffer("ABC", 3, b);
    EXPECT_EQ(0, memcmp(a, b, 16));
    const unsigned char zeros[16] = {};
    EXPECT_EQ(p2s::DigestText(zeros, 16), std::string(32, '0'));
    unsigned char bytes[2];
    ASSERT_EQ(p2s::HexTextToBytes("0A1B", bytes, 2), 2u);
    EXPECT_EQ(bytes[0], 10);
    // 0x1B is 1 * 16 + 11.
    EXPECT_EQ(bytes[1], 27);
}

// In the third case trimming leaves "a,b,", whose last comma then closes "b" instead of opening an
// empty part. In the fourth a single dash is ordinary text.
TEST(P2spTokenizer, SplitsAtWholeSeparatorTexts) {
    struct Case {
        const char* text;
        const char* separator;
        bool skipEmpty;
        std::vector<std::string> parts;
    } cases[] = {
        {"a,,b", ",", true, {"a", "b"}},
        {"a,,b", ",", false, {"a", "", "b"}},
        {"  a,b,  ", ",", true, {"a", "b"}},
        {"a--b-c", "--", true, {"a", "b-c"}},
        {"x|y|", "|", true, {"x", "y"}},
    };
    for (const Case& c : cases) {
        // A fresh tokenizer per case keeps the skip flag and separator of one case out of the
        // next.
        p2s::CStringTokenizer tokens;
        tokens.SetSkipEmpty(c.skipEmpty);
        std::vector<std::string> parts;
        tokens.Split(c.text, c.separator, &parts);
        EXPECT_EQ(parts, c.parts) << c.text;
    }
}

// The 172.31 and 172.32 rows sit on either side of the upper edge of 172.16/12.
TEST(P2spIpv4, ClassesUsableTextsAndRotatingResolve) {
    const struct {
        unsigned char b[4];
        int cls;
    } classes[] = {{{255, 1, 2, 3}, 0}, {{169, 254, 1, 1}, 0}, {{10, 0, 0, 1}, 1},    {{127, 0, 0, 1}, 1},
                   {{172, 16, 0, 1}, 1}, {{172, 31, 9, 9}, 1},  {{172, 32, 0, 1}, 2}, {{192, 168, 1, 1}, 1},
                   {{8, 8, 8, 8}, 2}};
    for (const auto& c : classes) EXPECT_EQ(p2s::Ipv4Class(c.b), c.cls) << int(c.b[0]) << "." << int(c.b[1]);
    EXPECT_FALSE(p2s::IsUsableIpv4Text(""));
    EXPECT_FALSE(p2s::IsUsableIpv4Text("0.0.0.0"));
    EXPECT_FALSE(p2s::IsUsableIpv4Text("127.0.0.1"));
    EXPECT_TRUE(p2s::IsUsableIpv4Text("10.1.2.3"));
    EXPECT_EQ(p2s::Ipv4TextOf(inet_addr("1.2.3.4")), "1.2.3.4");

    // Replaces the name lookup, so the results do not depend on a real resolver. Names other than
    // three.test go on to the loopback-only lookup.
    p2s::Hooks().lookup = [](const char* name, std::vector<uint32_t>* out) {
        if (strcmp(name, "three.test")) return p2s::LoopbackOnlyLookup(name, out);
        *out = {inet_addr("10.0.0.1"), inet_addr("10.0.0.2"), inet_addr("10.0.0.3")};
        return true;
    };
    p2s::VirtualClock clock(3000);
    p2s::SetClock(&clock);
    // A dotted text is returned before the lookup is reached.
    EXPECT_EQ(p2s::ResolveHostAddress("192.0.2.7"), inet_addr("192.0.2.7"));
    EXPECT_EQ(p2s::ResolveHostAddress("localhost"), htonl(INADDR_LOOPBACK));
    EXPECT_EQ(p2s::ResolveHostAddress("nowhere.test"), INADDR_NONE);
    EXPECT_EQ(p2s::ResolveHostAddress("three.test"), inet_addr("10.0.0.1"));  // 3 s: index 0
    clock.Advance(1000);
    EXPECT_EQ(p2s::ResolveHostAddress("three.test"), inet_addr("10.0.0.2"));
    // Now at 6 s, and 6 % 3 brings the rotation back to the first address.
    clock.Advance(2000);
    EXPECT_EQ(p2s::ResolveHostAddress("three.test"), inet_addr("10.0.0.1"));
    // The clock is a local variable and the hook is shared by the whole process, so both are taken
    // out before the test ends.
    p2s::SetClock(nullptr);
    p2s::Hooks().lookup = nullptr;
}

}  // namespace
