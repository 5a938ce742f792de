#include <gtest/gtest.h>
#include <windows.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "test_env.h"
#include "update_fixture.h"
#include "zel/checksum.h"
#include "zel/paths.h"
#include "zellivx/unpack.h"

namespace {
using namespace ZELUP;

// Base64 takes 4 characters per 3 bytes, so twice the size plus 8 is enough room: 5 bytes make 8
// characters in a buffer of 18. The string is cut to the length the encoder reports.
std::string Base64(const std::string& data) {
    std::vector<char> out(data.size() * 2 + 8);
    size_t n = 0;
    Zel::Base64Encode(out.data(), reinterpret_cast<const uint8_t*>(data.data()), data.size(), out.size(), &n);
    return std::string(out.data(), n);
}

std::string Zlib(const std::string& data) { return updatetest::ZlibPacked(data); }

class UnpackTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The step is 31, but 32 at each multiple of 977, which keeps the data from being a plain
        // 256-byte cycle: byte 976 is 48, byte 977 is 80.
        for (int i = 0; i < 3000000; ++i) data_.push_back(static_cast<char>((i * 31 + i / 977) & 255));
    }
    // Writes `packed` as the server file and unpacks it; the ready file's bytes or "<none>".
    std::string Unpack(const std::string& packed, int32_t method, int32_t hint = 0, int* result = nullptr) {
        std::wstring server = temp_.Path(L"server.bin"), ready = temp_.Path(L"sub\\ready.bin");
        // Cases in a loop share these paths; without the delete, a failed case could read the
        // ready file of the one before.
        DeleteFileW(ready.c_str());
        wltest::WriteWholeFile(server, packed);
        int r = UnpackFile(server, ready, hint, method);
        if (result) *result = r;
        std::string out;
        if (!wltest::ReadWholeFile(ready, &out)) return "<none>";
        EXPECT_FALSE(Zel::IsExistingFile(server)) << "a success removes the server file";
        EXPECT_FALSE(Zel::IsExistingFile(ready + L".part"));
        return out;
    }
    wltest::TempFolder temp_;
    std::string data_;
};

TEST_F(UnpackTest, EveryMethodRoundTrips) {
    std::string xored = data_;
    for (auto& c : xored) c = static_cast<char>(static_cast<uint8_t>(c) ^ kScramblerXor);
    std::string b64 = Base64(data_);
    struct Case {
        const char* name;
        std::string packed;
        int32_t method;
    } cases[] = {
        {"zlib past the first buffer", Zlib(data_), 2},
        {"Base64", b64, 3},
        {"the fixed page", std::string(kHtmlPackHead) + b64 + kHtmlPackTail, 4},
        {"another page head", "<html><body><span>" + b64 + kHtmlPackTail, 4},
        {"XOR", xored, 1},
        {"XOR for unknown methods", xored, 9},
    };
    for (const auto& c : cases) {
        int result = 0;
        EXPECT_EQ(Unpack(c.packed, c.method, 0, &result), data_) << c.name;
        EXPECT_EQ(result, 1) << c.name;
    }
}

TEST_F(UnpackTest, DamagedInputLeavesNoReadyFile) {
    // The flipped bytes are 10 to 13, past the two-byte zlib header, so the header still reads as
    // valid and the fault lies in the stream.
    std::string z = Zlib(data_);
    std::string b64 = Base64("hello");
    struct Case {
        const char* name;
        std::string packed;
        int32_t method;
    } cases[] = {
        {"zlib cut short", z.substr(0, z.size() / 2), 2},
        {"zlib bytes flipped", std::string(z).replace(10, 4, "\xff\xff\xff\xff"), 2},
        {"not Base64", "@@@@", 3},
        {"page shorter than head and tail", std::string(400, 'x'), 4},
        {"page without its span", std::string(500, 'x') + b64 + kHtmlPackTail, 4},
    };
    for (const auto& c : cases) {
        int result = 1;
        EXPECT_EQ(Unpack(c.packed, c.method, 0, &result), "<none>") << c.name;
        EXPECT_EQ(result, 0) << c.name;
        EXPECT_TRUE(Zel::IsExistingFile(temp_.Path(L"server.bin"))) << c.name << ": the server file stays";
    }
    EXPECT_EQ(UnpackFile(temp_.Path(L"missing.bin"), temp_.Path(L"r.bin"), 0, 2), 0);
}

TEST_F(UnpackTest, ZlibOutputBeyondSixtyFourMebibytesFails) {
    // 70 MiB of zeros packs small; the buffer stops doubling after 64 MiB.
    z_stream s{};
    ASSERT_EQ(deflateInit(&s, 9), Z_OK);
    std::string zeros(1 << 20, '\0'), packed;
    std::vector<char> out(1 << 16);
    for (int i = 0; i < 70; ++i) {
        s.next_in = reinterpret_cast<Bytef*>(&zeros[0]);
        s.avail_in = static_cast<uInt>(zeros.size());
        // A full output buffer may mean that deflate holds more, so it runs again until it leaves
        // room. Z_FINISH in the last round ends the stream.
        do {
            s.next_out = reinterpret_cast<Bytef*>(out.data());
            s.avail_out = static_cast<uInt>(out.size());
            deflate(&s, i == 69 ? Z_FINISH : Z_NO_FLUSH);
            packed.append(out.data(), out.size() - s.avail_out);
        } while (s.avail_out == 0);
    }
    deflateEnd(&s);
    int result = 1;
    EXPECT_EQ(Unpack(packed, 2, 0, &result), "<none>");
    EXPECT_EQ(result, 0);
    std::string small = Zlib(data_);
    // 4 << 20 is 4,194,304 bytes, so all 3,000,000 fit without the buffer growing.
    EXPECT_EQ(Unpack(small, 2, 4 << 20, &result), data_) << "a size hint above 1 MiB is the first buffer";
    // A first buffer the process may not be able to have: the file fails or unpacks, the
    // process goes on.
    std::string got = Unpack(small, 2, INT32_MAX, &result);
    // Either outcome passes, but the returned value and the file must agree.
    EXPECT_TRUE(result == 0 ? got == "<none>" : got == data_) << result;
}

}  // namespace
