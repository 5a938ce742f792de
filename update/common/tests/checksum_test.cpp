/*
 * Checks the checksum, encoding and version helpers against zlib, published values and fixed
 * examples, including what they return for empty input and for buffers that are too small. The
 * helpers report success as 1 and refusal as 0. File cases use a temporary folder or prepared data
 * files. The clock test swaps in a fake time source, so pauses are counted instead of waited for.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <zlib.h>

#include <random>
#include <string>
#include <vector>

#include "holder_process.h"
#include "test_env.h"
#include "zel/checksum.h"
#include "zel/clock.h"
#include "zel/paths.h"

namespace {
using namespace ZELUP::Zel;

std::wstring PlainSettingsPath() { return wltest::SourcePath(L"update\\common\\tests\\data\\settings_plain.ini"); }

// The fixed seed gives the same buffers on every run. Each buffer is fed in pieces of 1 to 9973
// bytes, each step starting from the CRC of the last, and must end at zlib's one-pass value.
TEST(Crc32, MatchesZlibOverRandomBuffersChainedInOddSplits) {
    std::mt19937 rng(1234);
    for (int round = 0; round < 20; ++round) {
        std::vector<uint8_t> data(1 + rng() % 400000);
        for (auto& b : data) b = static_cast<uint8_t>(rng());
        uLong want = crc32(0L, data.data(), static_cast<uInt>(data.size()));
        uint32_t crc = 0;
        for (size_t done = 0; done < data.size();) {
            size_t n = 1 + rng() % 9973;
            if (n > data.size() - done) n = data.size() - done;
            crc = Crc32Update(crc, data.data() + done, n);
            done += n;
        }
        ASSERT_EQ(crc, want) << "round " << round;
        EXPECT_EQ(Crc32OfBuffer(data.data(), data.size(), 0, 0), want);
    }
    EXPECT_EQ(Crc32Update(Crc32Update(0, "1234", 4), "56789", 5), 0xCBF43926u);
}

TEST(Md5, GivesTheRfc1321Vectors) {
    const struct {
        const char* input;
        const char* hex;
    } cases[] = {
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& c : cases) {
        // An MD5 digest is 16 bytes, so its text needs 32 digits and a NUL.
        char hex[33];
        ASSERT_EQ(Md5Hex(c.input, strlen(c.input), hex, sizeof(hex)), 1);
        EXPECT_STREQ(hex, c.hex) << c.input;
    }
    uint8_t empty[16];
    Md5(empty, "", 0);
    EXPECT_EQ(empty[0], 0xd4);  // d41d8cd98f00b204e9800998ecf8427e
    EXPECT_EQ(empty[15], 0x7e);
    char hex[33];
    EXPECT_EQ(Md5Hex("", 0, hex, sizeof(hex)), 0) << "an empty input has no text";
}

TEST(Checksums, EdgeCases) {
    EXPECT_EQ(TextHash(L""), 0u);
    // The expected value is minus 97, the code of 'a', modulo 2^32.
    EXPECT_EQ(TextHash(L"a"), 0xFFFFFF9Fu);

    wchar_t text[64];
    // The low half comes first here, while TextToVersion takes the high half first. The text has
    // 13 characters, so room for 13 is one too few.
    ASSERT_EQ(VersionToText(0x00030004, 0x00010002, text, 64), 1);
    EXPECT_STREQ(text, L"0001.02.03.04");
    EXPECT_EQ(VersionToText(0x00030004, 0x00010002, text, 13), 0) << "no room for the NUL";
    EXPECT_EQ(VersionToText(0x80000000u, 0, text, 64), 0);
    uint32_t high = 1, low = 1;
    EXPECT_EQ(TextToVersion(L"1.2.3.4", &high, &low), 1);
    EXPECT_EQ(high, 0x00010002u);
    EXPECT_EQ(low, 0x00030004u);
    EXPECT_EQ(TextToVersion(L"0.0.0.0", &high, &low), 0);
    EXPECT_EQ(high | low, 0u);
    // Each field is read up to its first non-digit: 7x gives 7, b gives 0, and the absent fourth
    // field gives 0.
    EXPECT_EQ(TextToVersion(L"7x.b.3", &high, &low), 1);
    EXPECT_EQ(high, 0x00070000u);
    EXPECT_EQ(low, 0x00030000u);

    const uint8_t url[] = {' ', '~', 'a', 'Z', '9', 0xE9};
    EXPECT_EQ(UrlEncode(url, sizeof(url)), "%20%7EaZ9%E9");

    uint8_t bytes[8] = {};
    // Six digits make 3 bytes, yet room for 4 is refused and size comes back as 5, which is n + 2.
    // On success size holds the 3 bytes written.
    size_t size = 3 + 1;  // n + 1 for n = 3
    EXPECT_EQ(HexTextToBytes(6, "0AFF10", bytes, &size), 0);
    EXPECT_EQ(size, 5u);
    size = sizeof(bytes);
    ASSERT_EQ(HexTextToBytes(6, "0AFF10", bytes, &size), 1);
    EXPECT_EQ(size, 3u);
    EXPECT_EQ(bytes[0], 0x0A);
    EXPECT_EQ(bytes[1], 0xFF);
    EXPECT_EQ(bytes[2], 0x10);
    EXPECT_EQ(bytes[3], 0);

    const struct {
        const char* plain;
        const char* encoded;
    } b64[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}};
    for (const auto& c : b64) {
        char out[32];
        size_t n = 99;
        ASSERT_EQ(Base64Encode(out, reinterpret_cast<const uint8_t*>(c.plain), strlen(c.plain), sizeof(out), &n), 1);
        EXPECT_EQ(std::string(out, n), c.encoded);
        uint8_t back[32];
        ASSERT_EQ(Base64Decode(back, c.encoded, strlen(c.encoded), sizeof(back), &n), 1);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n), c.plain);
    }
    char small[4];
    size_t n = 0;
    // Four bytes encode to 8 characters, twice the room given.
    EXPECT_EQ(Base64Encode(small, reinterpret_cast<const uint8_t*>("foob"), 4, sizeof(small), &n), 0);
    uint8_t back[16];
    ASSERT_EQ(Base64Decode(back, "Zm9v\r\nYm Fy", 11, sizeof(back), &n), 1) << "CR, LF and spaces are skipped";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n), "foobar");
    ASSERT_EQ(Base64Decode(back, "Zg==Zm8=", 8, sizeof(back), &n), 1) << "each '=' ends its own group";
    EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n), "ffo");
    // The text decodes to 6 bytes, one more than the room given.
    EXPECT_EQ(Base64Decode(back, "Zm9vYmFy", 8, 5, &n), 0);

    wltest::TempFolder tmp;
    ASSERT_FALSE(tmp.path().empty());
    std::wstring empty = tmp.Path(L"empty.bin");
    ASSERT_TRUE(wltest::WriteWholeFile(empty, ""));
    std::wstring hexText;
    EXPECT_EQ(Md5HexOfFile(empty, &hexText), 0);
    EXPECT_EQ(Md5HexOfFile(tmp.Path(L"missing.bin"), &hexText), 0);
    // The CRC of no bytes is 0, but an empty file is refused rather than matched with it.
    EXPECT_EQ(FileCrcEqualsText(L"0", empty, 0, 0), 0);
    std::wstring digits = tmp.Path(L"digits.txt");
    ASSERT_TRUE(wltest::WriteWholeFile(digits, "123456789"));
    EXPECT_EQ(FileCrcEqualsText(L"3421780262", digits, 0, 0), 1);  // 0xCBF43926
    EXPECT_EQ(FileCrcEquals(tmp.path(), 0xCBF43926u, 0, 0), 0) << "a folder is no file";
}

TEST(Checksums, FileIdentityHashEqualsPythonsHashlib) {
    std::string expected;
    ASSERT_TRUE(wltest::ReadWholeFile(HolderProcess::Beside(L"zelcommon_fixtures\\identity.txt"), &expected));
    std::wstring hash;
    ASSERT_EQ(FileIdentityHash(PlainSettingsPath().c_str(), &hash), 1);
    EXPECT_EQ(hash, Widen(expected));
    std::wstring upper = Widen(expected);
    // The comparison has to accept the hash in capitals too.
    for (auto& c : upper) c = static_cast<wchar_t>(towupper(c));
    EXPECT_EQ(FileIdentityHashEquals(PlainSettingsPath().c_str(), upper), 1);
}

// Sleep moves the tick count on without waiting, so a test can read the total pause from now and
// the number of pauses from sleeps.
class CountingClock : public IClockSource {
public:
    uint32_t TickCount() override { return now; }
    void Sleep(uint32_t ms) override {
        now += ms;
        ++sleeps;
    }
    uint32_t TimeIncrement100ns() override { return increment; }
    uint32_t now = 0, increment = 156250;
    int sleeps = 0;
};

TEST(Clock, PausesNeverGoBelowZeroAndCrcPausesGoThroughTheClock) {
    CountingClock clock;
    SetClockSource(&clock);
    // 156250 units of 100 ns are 15.625 ms, cut to a tick of 15; one tick pauses 15 - 1 = 14 ms
    // and five pause 5 * 15 - 1 = 74. With 5000 the tick is 0, and the pauses stay at 0 instead of
    // wrapping below it.
    const struct {
        uint32_t increment;
        uint32_t one, five, tick;
    } cases[] = {{156250, 14, 74, 15}, {100000, 9, 49, 10}, {10000, 0, 4, 1}, {5000, 0, 0, 0}, {0, 0, 0, 0}};
    for (const auto& c : cases) {
        clock.increment = c.increment;
        EXPECT_EQ(GetClockTickMs(), c.tick) << c.increment;
        EXPECT_EQ(OneTickPauseMs(), c.one) << c.increment;
        EXPECT_EQ(FiveTickPauseMs(), c.five) << c.increment;
    }
    // Two full blocks and one byte count as 3 blocks, with one 40 ms pause for each: 120 in all.
    std::vector<uint8_t> data(kCrcBlockSize * 2 + 1, 7);
    Crc32OfBuffer(data.data(), data.size(), 1, 40);
    EXPECT_EQ(clock.sleeps, 3);
    EXPECT_EQ(clock.now, 120u);
    // The clock lives on this stack, so it has to be unhooked before the test returns. The checks
    // above are EXPECT, which do not return early and skip this.
    SetClockSource(nullptr);
}

}  // namespace
