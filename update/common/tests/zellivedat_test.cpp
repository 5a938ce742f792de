/*
 * Runs the container reader over prepared fixtures and compares what it writes with one plain
 * settings file. The reader cases check both the return value and the bytes that reached the
 * stream, since a failing read may already have written its earlier chunks. Damaged variants are
 * made at run time in a temporary folder. The last test covers the file and memory streams that
 * receive such output, including their answers when they cannot write or seek.
 */
#include <gtest/gtest.h>

#include <string>

#include "holder_process.h"
#include "test_env.h"
#include "zel/paths.h"
#include "zel/streams.h"

namespace {
using namespace ZELUP::Zel;

std::wstring PlainSettingsPath() { return wltest::SourcePath(L"update\\common\\tests\\data\\settings_plain.ini"); }

std::wstring Fixture(const wchar_t* name) { return HolderProcess::Beside(L"zelcommon_fixtures\\") + name; }

std::string Plain() {
    std::string plain;
    EXPECT_TRUE(wltest::ReadWholeFile(PlainSettingsPath().c_str(), &plain));
    return plain;
}

TEST(ZelliveDat, KeyFileBesideTheModuleGivesTwelveCharacters) {
    EXPECT_EQ(InstallationKeyText().size(), kZelliveDatKeyLength);
    std::wstring text;
    EXPECT_EQ(ReadKeyFile(L"C:\\no\\such\\zellive.key", &text), 0);
    wltest::TempFolder tmp;
    // A key file that exists but holds too few characters is refused with 0, just like a missing
    // one.
    ASSERT_TRUE(wltest::WriteWholeFile(tmp.Path(L"short.key"), "abc\r\n"));
    EXPECT_EQ(ReadKeyFile(tmp.Path(L"short.key"), &text), 0);
}

TEST(ZelliveDat, ReadsWholeCutDamagedAndOversizedContainers) {
    const std::string plain = Plain();
    ASSERT_GT(plain.size(), 128u) << "several chunks";
    struct Case {
        const wchar_t* file;
        int result;
        std::string output;
    };
    // cut.dat lost its last 21 bytes: the last chunk's text is used as far as it goes.
    const size_t lastChunk = plain.size() % 64 ? plain.size() % 64 : 64;
    // Each byte of text takes two characters in the container. With 180 bytes of text the last
    // chunk holds 52, stored as 104 characters; losing 21 leaves 83, or 41 whole pairs, so 128 +
    // 41 = 169 bytes are expected. The subtraction is unsigned, so the settings file must leave a
    // last chunk of at least 11 bytes.
    const size_t cutKeeps = plain.size() - lastChunk + (lastChunk * 2 - 21) / 2;
    const Case cases[] = {
        {L"whole.dat", 1, plain},
        {L"cut.dat", 1, plain.substr(0, cutKeeps)},
        {L"oversize.dat", 0, plain},  // the chunks before the oversized one are written
    };
    for (const auto& c : cases) {
        std::string out;
        CMemOutStream stream(&out);
        EXPECT_EQ(ReadZelliveDat(Fixture(c.file).c_str(), &stream), c.result) << c.file;
        EXPECT_EQ(out, c.output) << c.file;
    }

    wltest::TempFolder tmp;
    std::string whole;
    ASSERT_TRUE(wltest::ReadWholeFile(Fixture(L"whole.dat"), &whole));
    std::string bad = whole;
    bad[3] = 'X';
    ASSERT_TRUE(wltest::WriteWholeFile(tmp.Path(L"bad.dat"), bad));
    std::wstring copy = tmp.Path(L"bad.out");
    EXPECT_EQ(ReadZelliveDatToFile(tmp.Path(L"bad.dat").c_str(), copy.c_str()), 0);
    std::string written;
    // The output file must exist although the read failed, so it is the empty content that is
    // checked here.
    ASSERT_TRUE(wltest::ReadWholeFile(copy, &written));
    EXPECT_EQ(written, "") << "a wrong magic writes nothing";

    std::wstring plainCopy = tmp.Path(L"whole.out");
    EXPECT_EQ(ReadZelliveDatToFile(Fixture(L"whole.dat").c_str(), plainCopy.c_str()), 1);
    ASSERT_TRUE(wltest::ReadWholeFile(plainCopy, &written));
    EXPECT_EQ(written, plain);

    std::string out;
    CMemOutStream stream(&out);
    EXPECT_EQ(ReadZelliveDatWithKey(Fixture(L"whole.dat").c_str(), &stream, L""), 0)
        << "without the installation's key file the container cannot be read";
    // A key of the right length but with the wrong text still returns 1, so only the comparison of
    // the output tells it from the right key.
    EXPECT_EQ(ReadZelliveDatWithKey(Fixture(L"whole.dat").c_str(), &stream, L"wrongwrong12"), 1);
    EXPECT_NE(out, plain);
    EXPECT_EQ(ReadZelliveDat(tmp.Path(L"missing.dat").c_str(), &stream), 0);
}

TEST(Streams, FileAndMemoryStreams) {
    wltest::TempFolder tmp;
    std::wstring path = tmp.Path(L"out.bin");
    {
        CFileOutStream f(path.c_str());
        ASSERT_TRUE(f.IsOpen());
        DWORD n = 0;
        EXPECT_EQ(f.Write("abcdef", 6, &n), S_OK);
        EXPECT_EQ(n, 6u);
        // The write after this seek overwrites two bytes in the middle and leaves the size at 6.
        EXPECT_EQ(f.Seek(2, FILE_BEGIN), S_OK);
        EXPECT_EQ(f.Write("XY", 2, nullptr), S_OK);
        DWORD size = 0;
        EXPECT_EQ(f.GetSize(&size), S_OK);
        EXPECT_EQ(size, 6u);
    }
    std::string bytes;
    ASSERT_TRUE(wltest::ReadWholeFile(path, &bytes));
    EXPECT_EQ(bytes, "abXYef");
    CFileOutStream none(tmp.Path(L"no\\such\\folder\\x").c_str());
    EXPECT_EQ(none.Write("a", 1, nullptr), E_FAIL);
    EXPECT_EQ(none.Seek(0, FILE_BEGIN), E_FAIL);

    std::string target;
    CMemOutStream m(&target);
    DWORD n = 9;
    EXPECT_EQ(m.Write("ab", 2, &n), S_OK);
    // A null source is accepted as a write of nothing: the count becomes 0 and the size stays 2.
    EXPECT_EQ(m.Write(nullptr, 5, &n), S_OK);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(m.Seek(0, FILE_BEGIN), E_NOTIMPL);
    DWORD size = 0;
    EXPECT_EQ(m.GetSize(&size), S_OK);
    EXPECT_EQ(size, 2u);
}

}  // namespace
