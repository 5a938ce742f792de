// CRC-32 against zlib, Base64 vectors and its buffer limit, HTTP dates both ways, URL splitting.
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "codecs.h"
#include "http_date.h"
#include "http_download.h"
#include "updater_test_support.h"

using namespace zavoupd;

// The running value goes in and comes back in finished form, starting at 0, so a result can be
// passed straight in for the next piece. Zero bytes leave it at 0. The last value is the usual
// CRC-32 check value for the nine digits.
TEST(Crc32, KnownValueAndEmpty) {
    EXPECT_EQ(crc32Update(0, "abc", 3), 0x352441C2u);
    EXPECT_EQ(crc32Update(0, "", 0), 0u);
    EXPECT_EQ(crc32Update(0, "123456789", 9), 0xCBF43926u);
}

TEST(Crc32, EqualsZlibOverRandomPiecesAndAlignments) {
    // A fixed seed repeats the same rounds on every run, so a failing round number can be
    // reproduced.
    std::mt19937 rng(12345);
    // The 8 spare bytes cover the largest shift: 7 + 199,999 still ends inside the 200,008 bytes.
    std::vector<unsigned char> data(200000 + 8);
    for (auto& b : data) b = static_cast<unsigned char>(rng());
    for (int round = 0; round < 40; ++round) {
        const size_t shift = rng() % 8;  // start at every alignment
        const size_t size = rng() % 200000;
        const unsigned char* p = data.data() + shift;
        uint32_t ours = 0;
        for (size_t at = 0; at < size;) {
            // Odd rounds use pieces of 1 to 70 bytes and even rounds 1 to 20,000, so both short
            // tails and long runs pass through. The clamp below makes the last piece end exactly
            // at size; a size of 0 skips the loop and must give 0 on both sides.
            size_t piece = 1 + rng() % (round % 2 ? 70 : 20000);
            if (piece > size - at) piece = size - at;
            ours = crc32Update(ours, p + at, piece);
            at += piece;
        }
        // The inner call with Z_NULL returns zlib's starting value.
        const uLong theirs = crc32(crc32(0L, Z_NULL, 0), p, uInt(size));
        ASSERT_EQ(ours, uint32_t(theirs)) << "round " << round << " size " << size << " shift " << shift;
    }
}

// Input and output share one buffer, so the encoder must not overwrite input it has yet to read:
// "foobar" grows from 6 bytes to 8 in the same place. The vectors cover all three remainders
// modulo 3, hence two, one and no padding signs.
TEST(Base64, Rfc4648VectorsInPlace) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"},
                 {"Aladdin:open sesame", "QWxhZGRpbjpvcGVuIHNlc2FtZQ=="}};
    for (const auto& c : cases) {
        char buffer[kBase64BufferSize] = {};
        const int n = int(strlen(c.in));
        memcpy(buffer, c.in, size_t(n));
        // Starts at an impossible length so that a call which never sets it cannot pass.
        int length = -7;
        EXPECT_EQ(base64Encode(n, buffer, &length), int(strlen(c.out))) << c.in;
        EXPECT_EQ(std::string(buffer, size_t(length)), c.out) << c.in;
    }
}

// Every 3 input bytes, or a part of 3, become 4 characters. 192 bytes are 64 groups and give 256
// characters; 193 need a 65th group, 260 characters, and are refused before anything is written.
TEST(Base64, TextMustFitTheBuffer) {
    char buffer[kBase64BufferSize];
    memset(buffer, 'x', sizeof buffer);
    int length = 0;
    EXPECT_EQ(base64Encode(192, buffer, &length), 256);  // exactly fills it
    // The successful call overwrote the fill, so it is renewed before checking that the refusal
    // leaves the buffer alone.
    memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(base64Encode(193, buffer, &length), -1);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(buffer[0], 'x');  // untouched
}

// Single-digit hour, minute and second show the zero padding that keeps the text at 29 characters.
// Parsing the result back must give the same fields, with the weekday counted from Sunday as 0, so
// Wednesday is 3.
TEST(HttpDate, FormatsFixedLengthForm) {
    SYSTEMTIME t = updtest::servedTime();
    t.wHour = 7;
    t.wMinute = 5;
    t.wSecond = 4;
    EXPECT_EQ(formatHttpDate(t), "Wed, 09 Jun 2021 07:05:04 GMT");
    SYSTEMTIME back = {};
    ASSERT_TRUE(parseHttpDate(formatHttpDate(t).c_str(), &back));
    EXPECT_EQ(back.wDayOfWeek, 3);
    EXPECT_EQ(back.wMonth, 6);
    EXPECT_EQ(back.wYear, 2021);
    EXPECT_EQ(back.wDay, 9);
    EXPECT_EQ(back.wHour, 7);
    EXPECT_EQ(back.wMinute, 5);
    EXPECT_EQ(back.wSecond, 4);
    EXPECT_EQ(back.wMilliseconds, 0);
}

TEST(HttpDate, EveryPositionIsChecked) {
    const char* good = "Wed, 09 Jun 2021 10:18:14 GMT";
    SYSTEMTIME t;
    // The unchanged text must parse first; otherwise the rows below could fail for a reason they
    // share.
    ASSERT_TRUE(parseHttpDate(good, &t));
    const struct {
        const char* text;
        const char* why;
    } bad[] = {
        {"Wed, 09 Jun 2021 10:18:14 GM", "28 characters"}, {"Wex, 09 Jun 2021 10:18:14 GMT", "day name"},
        {"Wed, 00 Jun 2021 10:18:14 GMT", "day 0"},        {"Wed, 32 Jun 2021 10:18:14 GMT", "day 32"},
        {"Wed, 0x Jun 2021 10:18:14 GMT", "day digit"},    {"Wed, 09 Jux 2021 10:18:14 GMT", "month name"},
        {"Wed, 09 Jun 1600 10:18:14 GMT", "year 1600"},    {"Wed, 09 Jun 2a21 10:18:14 GMT", "year digit"},
        {"Wed, 09 Jun 2021 24:18:14 GMT", "hour 24"},      {"Wed, 09 Jun 2021 1x:18:14 GMT", "hour digit"},
        {"Wed, 09 Jun 2021 10:60:14 GMT", "minute 60"},    {"Wed, 09 Jun 2021 10:1x:14 GMT", "minute digit"},
        {"Wed, 09 Jun 2021 10:18:60 GMT", "second 60"},    {"Wed, 09 Jun 2021 10:18:1x GMT", "second digit"},
    };
    for (const auto& b : bad) EXPECT_FALSE(parseHttpDate(b.text, &t)) << b.why;
    // 1601 is the first year a FILETIME can hold, so this is the lowest accepted date, one year
    // above the refused row.
    EXPECT_TRUE(parseHttpDate("Mon, 01 Jan 1601 00:00:00 GMT", &t));
    EXPECT_FALSE(parseHttpDate(nullptr, &t));
}

// Without a colon the port is 80, and a query stays part of the path. A given port must be all
// digits and lie within 1 to 65535; an empty host or a missing path is refused.
TEST(SplitHttpUrl, HostPortAndPath) {
    const struct {
        const wchar_t* url;
        bool ok;
        const char* host;
        int port;
        const char* path;
    } rows[] = {
        {L"http://update.example/list/zavo_update.dat", true, "update.example", 80, "/list/zavo_update.dat"},
        {L"http://127.0.0.1:8080/a?b=c", true, "127.0.0.1", 8080, "/a?b=c"},
        {L"http://h:1/", true, "h", 1, "/"},
        {L"http://h:65535/x", true, "h", 65535, "/x"},
        {L"http://h:65536/x", false, "", 0, ""},  // would wrap to port 0
        {L"http://h:0/x", false, "", 0, ""},
        {L"http://h:/x", false, "", 0, ""},
        {L"http://h:8a/x", false, "", 0, ""},
        {L"http://host-without-path", false, "", 0, ""},
        {L"http:///x", false, "", 0, ""},
        {L"http:/", false, "", 0, ""},
    };
    for (const auto& r : rows) {
        std::string host, path;
        int port = 0;
        EXPECT_EQ(splitHttpUrl(r.url, &host, &port, &path), r.ok) << std::string(r.url, r.url + wcslen(r.url));
        // What the outputs hold after a refusal is not part of the contract checked here.
        if (!r.ok) continue;
        EXPECT_EQ(host, r.host);
        EXPECT_EQ(port, r.port);
        EXPECT_EQ(path, r.path);
    }
}
