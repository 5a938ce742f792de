// Share links, wrapped links, Base64 and the traditional-Chinese conversion.
#include "p2s_env.h"
#include "p2s_file.h"
#include "share_link.h"
#include "url_text.h"

#include <gtest/gtest.h>

#include "test_env.h"

namespace {

// Runs the Base64 routines, the unwrapping of links and the parser of share links against fixed
// inputs and exact results. Encode supplies a 256-byte buffer and cuts the result by the capacity
// that the encoder writes back. The link tests build their inputs with Base64Text, so a name or a
// whole link goes in encoded and has to come out plain. The last test works on state outside the
// test object (the locale hook, the module folder and an environment variable), which its closing
// lines set back.
std::string Encode(const std::string& bytes) {
    char out[256] = {};
    int capacity = sizeof out;
    EXPECT_EQ(p2s::Base64Encode(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                                out, &capacity),
              1);
    return std::string(out, static_cast<size_t>(capacity));
}

TEST(SwarmgetBase64, EncoderAndDecoder) {
    EXPECT_EQ(Encode("a"), "YQ==");
    EXPECT_EQ(Encode("ab"), "YWI=");
    EXPECT_EQ(Encode("abc"), "YWJj");
    // 77 bytes make 25 full groups and one partial, so 26 * 4 = 104 characters, with no room in
    // that count for line breaks.
    EXPECT_EQ(Encode(std::string(77, 'z')).size(), 104u);
    char small[4];
    // One byte encodes to four characters, so a stated capacity of 3 must fail although the array
    // holds four.
    int capacity = 3;
    EXPECT_EQ(p2s::Base64Encode(reinterpret_cast<const unsigned char*>("a"), 1, small, &capacity), 0);

    unsigned char out[32] = {};
    size_t n = sizeof out;
    // The breaks fall inside and between the groups of four; skipping them leaves "YWJjZA==".
    const char* wrapped = "YW\r\nJj\nZA==";
    EXPECT_EQ(p2s::Base64Decode(wrapped, strlen(wrapped), out, &n), 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), n), "abcd");
    // Four bytes do not fit into two: the call fails and n comes back as the size needed.
    n = 2;
    EXPECT_EQ(p2s::Base64Decode("YWJjZA==", 8, out, &n), 0);
    EXPECT_EQ(n, 4u);
    // A null buffer with size 0 asks for the size alone.
    n = 0;
    EXPECT_EQ(p2s::Base64Decode("YWJj", 4, nullptr, &n), 0);
    EXPECT_EQ(n, 3u);
}

TEST(SwarmgetShareLink, ConvertAndParse) {
    const std::string link = "vopxp://|file|" + p2s::Base64Text("song.mp3") + "|4096|0123456789ABCDEF0123456789ABCDEF|/";
    EXPECT_EQ(p2s::ConvertShareLink(link), link);
    EXPECT_EQ(p2s::ConvertShareLink("http://mirror.test/files/" + p2s::Base64Text(link) + ".zip"), link);
    // The payload has eight characters before the link and a [VODPXP] mark after it. Without the
    // mark, as in the next check, the result is empty.
    EXPECT_EQ(p2s::ConvertShareLink("vodpxp://" + p2s::Base64Text("12345678" + link + "[VODPXP]rest")), link);
    EXPECT_EQ(p2s::ConvertShareLink("vodpxp://" + p2s::Base64Text("12345678" + link)), "");
    EXPECT_EQ(p2s::ConvertShareLink("http://plain.test/file.zip"), "http://plain.test/file.zip");

    p2s::ShareLinkInfo info;
    ASSERT_EQ(p2s::ParseShareLink(link, &info), 1);
    EXPECT_EQ(info.fileName, "song.mp3");
    EXPECT_EQ(info.fileSize, 4096);
    EXPECT_EQ(info.hash, "0123456789ABCDEF0123456789ABCDEF");
    EXPECT_EQ(p2s::ParseShareLink("vopxp://|folder|" + p2s::Base64Text("x") + "|4096|H|/", &info), 0);
    // The 4096 of the earlier successful parse must not survive a refused link.
    EXPECT_EQ(info.fileSize, 0);
    EXPECT_EQ(p2s::ParseShareLink("vopxp://|file|x|/", &info), 0);
}

TEST(SwarmgetShareLink, SizesOutside63BitsAndDeviceNamesAreRefused) {
    const struct {
        const char* size;
        int64_t parsed;
    } cases[] = {{"9223372036854775807", 9223372036854775807ll},
                 {"9223372036854775808", 0},
                 {"18446744073709551617", 0},
                 {"-100", 0},
                 {"12abc", 0},
                 {"", 0}};
    for (const auto& c : cases) {
        p2s::ShareLinkInfo info;
        const std::string link = std::string("vopxp://|file|") + p2s::Base64Text("f.bin") + "|" + c.size + "|H|x|/";
        p2s::ParseShareLink(link, &info);
        EXPECT_EQ(info.fileSize, c.parsed) << c.size;
    }
    p2s::ShareLinkInfo info;
    p2s::ParseShareLink("vopxp://|file|" + p2s::Base64Text("AUX.txt") + "|5|H|/", &info);
    // Windows reserves AUX as a device name even with an extension, hence the underscore.
    EXPECT_EQ(info.fileName, "_AUX.txt");
}

TEST(SwarmgetShareLink, TraditionalLocaleUsesTextbridgeFromOwnFolderOnly) {
    wltest::TempFolder temp;
    const std::wstring journal = temp.Path(L"textbridge.journal");
    SetEnvironmentVariableW(L"WARELOOM_TEXTBRIDGE_JOURNAL", journal.c_str());
    p2s::Hooks().userLocale = [] { return static_cast<LCID>(0x0404); };
    const std::string link = "vopxp://|file|" + p2s::Base64Text("plain.txt") + "|9|H|/";

    // Absent: a textbridge.dll in the current folder is not ours to load.
    const std::wstring empty = temp.MakeFolder(L"empty");
    p2s::SetOwnModuleFolderForTests(empty);
    p2s::ShareLinkInfo info;
    ASSERT_EQ(p2s::ParseShareLink(link, &info), 1);
    EXPECT_EQ(info.fileName, "plain.txt");
    std::string text;
    EXPECT_FALSE(wltest::ReadWholeFile(journal, &text));

    // Present beside the module.
    const std::wstring withBridge = temp.MakeFolder(L"bridge");
    ASSERT_TRUE(CopyFileW(P2SP_TEXTBRIDGE_DLL,
                          (withBridge + L"\\textbridge.dll").c_str(), FALSE));
    p2s::SetOwnModuleFolderForTests(withBridge);
    ASSERT_EQ(p2s::ParseShareLink(link, &info), 1);
    EXPECT_EQ(info.fileName, "plain.txt");
    ASSERT_TRUE(wltest::ReadWholeFile(journal, &text));
    // The name is ASCII and comes back unchanged, so only the journal shows that both conversions
    // ran, and in this order.
    EXPECT_EQ(text, "Gb2312ToUtf8(plain.txt)\nGBKSimplified2GBKTraditional(plain.txt)\n");

    // A UTF-8 name was converted already and does not go through textbridge again.
    DeleteFileW(journal.c_str());
    const std::string utf8 = "vopxp://|file|" + p2s::Base64Text("\xe7\xae\x80.txt") + "|9|H|/";
    ASSERT_EQ(p2s::ParseShareLink(utf8, &info), 1);
    EXPECT_FALSE(wltest::ReadWholeFile(journal, &text));

    p2s::SetOwnModuleFolderForTests(L"");
    p2s::Hooks().userLocale = nullptr;
    SetEnvironmentVariableW(L"WARELOOM_TEXTBRIDGE_JOURNAL", nullptr);
}

}  // namespace
