/*
 * Tests the path and file helpers, partly on plain text and partly on real files in a temporary
 * folder. Steps within a test build on each other, so a folder made by one check can be the input
 * of a later one. The in-use test starts child processes that hold a file open or load a library,
 * so the helper has to notice holders outside its own process.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "holder_process.h"
#include "test_env.h"
#include "zel/paths.h"

namespace {
using namespace ZELUP::Zel;

TEST(Paths, TextHelpers) {
    std::wstring out;
    EXPECT_EQ(GetFolderOfPath(L"C:\\a\\b.txt", &out), 1);
    EXPECT_EQ(out, L"C:\\a\\");
    // A bare file name has no folder part, and a path ending in a backslash has no file name; both
    // are refused.
    EXPECT_EQ(GetFolderOfPath(L"b.txt", &out), 0);
    EXPECT_EQ(GetFileNameOfPath(L"C:\\a\\b.txt", &out), 1);
    EXPECT_EQ(out, L"b.txt");
    EXPECT_EQ(GetFileNameOfPath(L"C:\\a\\", &out), 0);
    // The name needs 6 characters with its NUL, so 4 are refused and 8 are enough.
    wchar_t small[4];
    EXPECT_EQ(GetFileNameOfPath(L"C:\\a\\b.txt", small, 4), 0);
    wchar_t name[8];
    EXPECT_EQ(GetFileNameOfPath(L"C:\\a\\b.txt", name, 8), 1);
    EXPECT_STREQ(name, L"b.txt");

    const struct {
        const wchar_t* in;
        bool trailing;
        const wchar_t* out;
    } slashes[] = {{L"a/b/c", false, L"a\\b\\c"}, {L"a/b", true, L"a\\b\\"}, {L"", true, L""}, {L"x\\", true, L"x\\"}};
    for (const auto& c : slashes) {
        std::wstring t = c.in;
        ToBackslashes(&t, c.trailing);
        EXPECT_EQ(t, c.out) << c.in;
        ToSlashes(&t);
        EnsureTrailingSlash(&t);
        // Empty text stays empty even when a trailing slash is asked for, and back() must not be
        // called on an empty string.
        if (*c.out) {
            EXPECT_EQ(t.back(), L'/');
        }
    }

    // Tails of 300 characters take these paths past MAX_PATH, 260, where the answers must stay the
    // same. A doubled backslash after dir does not make a path absolute.
    std::wstring longRelative(300, L'a'), longUnc = L"\\\\server\\" + std::wstring(300, L'b'),
                                          longDrive = L"C:\\\\" + std::wstring(300, L'c'),
                                          longInner = L"dir\\\\" + std::wstring(300, L'd');
    EXPECT_EQ(IsRelativePath(L"C:\\x"), 0);
    EXPECT_EQ(IsRelativePath(L"x\\y"), 1);
    EXPECT_EQ(IsRelativePath(longRelative), 1);
    EXPECT_EQ(IsRelativePath(longUnc), 0);
    EXPECT_EQ(IsRelativePath(longDrive), 0);
    EXPECT_EQ(IsRelativePath(longInner), 1);
}

TEST(Paths, InstallSpecificNameIgnoresTheCaseOfAsciiLetters) {
    EXPECT_EQ(InstallSpecificNameOf(L"C:\\Program Files\\Wareloom\\"),
              InstallSpecificNameOf(L"c:\\PROGRAM FILES\\wareloom\\"));
    EXPECT_NE(InstallSpecificNameOf(L"C:\\A\\"), InstallSpecificNameOf(L"C:\\B\\"));
    const std::wstring& mine = GetInstallSpecificName();
    // The 7 characters of the prefix are followed by 8 more; the last check ties the whole name to
    // the process folder.
    ASSERT_EQ(mine.size(), 15u);
    EXPECT_EQ(mine.substr(0, 7), L"ZELLIVE");
    std::wstring folder;
    ASSERT_EQ(GetProcessFolder(&folder), 1);
    EXPECT_EQ(mine, InstallSpecificNameOf(folder));
}

TEST(Files, CreateFolderPathRemovesAFileInTheWay) {
    wltest::TempFolder tmp;
    ASSERT_FALSE(tmp.path().empty());
    ASSERT_TRUE(wltest::WriteWholeFile(tmp.Path(L"a"), "in the way"));
    // DeleteFileW refuses a read-only file, so a plain delete of what is in the way is not enough.
    SetFileAttributesW(tmp.Path(L"a").c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(CreateFolderPath(tmp.Path(L"a/b/c")), 1);
    DWORD attributes = GetFileAttributesW(tmp.Path(L"a\\b\\c").c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_EQ(CreateFolderPath(L""), 0);
    EXPECT_EQ(CreateFolderOfFile(tmp.Path(L"x\\y\\z.txt")), 1);
    EXPECT_EQ(PathExists(tmp.Path(L"x\\y")), 1);
    EXPECT_EQ(IsExistingFile(tmp.Path(L"x\\y")), 0);

    EXPECT_EQ(DeleteFileForce(L""), 0);
    // A missing file counts as deleted, as the wanted state is already there; an empty path is an
    // error.
    EXPECT_EQ(DeleteFileForce(tmp.Path(L"missing")), 1);
    EXPECT_EQ(DeleteFileForce(tmp.Path(L"x\\y")), 1) << "an empty folder goes";
    EXPECT_EQ(PathExists(tmp.Path(L"x\\y")), 0);
    ASSERT_TRUE(wltest::WriteWholeFile(tmp.Path(L"ro.txt"), "x"));
    EXPECT_EQ(SetFileAttributesOf(tmp.Path(L"ro.txt"), FILE_ATTRIBUTE_READONLY), 1);
    // Here x is still there as a folder, and a folder is refused.
    EXPECT_EQ(SetFileAttributesOf(tmp.Path(L"x"), FILE_ATTRIBUTE_READONLY), 0);
    EXPECT_EQ(DeleteFileForce(tmp.Path(L"ro.txt")), 1);
    EXPECT_EQ(PathExists(tmp.Path(L"ro.txt")), 0);

    std::wstring temp;
    ASSERT_EQ(MakeTempFileName(tmp.path().c_str(), &temp), 1);
    // MakeTempFileName has to create the file as well as choose its name.
    EXPECT_EQ(IsExistingFile(temp), 1);
    int y = 0, m = 0, d = 0;
    ASSERT_EQ(GetFileDate(temp, &y, &m, &d), 1);
    SYSTEMTIME now;
    GetLocalTime(&now);
    EXPECT_EQ(y, now.wYear);
    EXPECT_GE(m, 1);
    EXPECT_LE(d, 31);
}

TEST(Files, IsFileInUseSeesHoldersOfFilesAndLoadedLibraries) {
    wltest::TempFolder tmp;
    EXPECT_EQ(IsFileInUse(tmp.Path(L"missing.txt")), 0);
    std::wstring free = tmp.Path(L"free.txt");
    ASSERT_TRUE(wltest::WriteWholeFile(free, "x"));
    EXPECT_EQ(IsFileInUse(free), 0);

    std::wstring held = tmp.Path(L"held.txt");
    HolderProcess fileHolder;
    // IsFileInUse is called right after Start, so the child must already hold the file when Start
    // returns.
    ASSERT_TRUE(fileHolder.Start(L"--open \"" + held + L"\"")) << fileHolder.Failure();
    EXPECT_EQ(IsFileInUse(held), 1);
    fileHolder.End();
    EXPECT_EQ(IsFileInUse(held), 0);

    std::wstring dll = tmp.Path(L"probe.dll");
    // A copy is loaded, so the rename below leaves the original beside the test program in place.
    ASSERT_TRUE(CopyFileW(HolderProcess::Beside(L"zel_probe.dll").c_str(), dll.c_str(), FALSE));
    HolderProcess dllHolder;
    ASSERT_TRUE(dllHolder.Start(L"--load \"" + dll + L"\"")) << dllHolder.Failure();
    EXPECT_EQ(IsFileInUse(dll), 1);
    // What the apply stage meets with a loaded library: no write open, no replacing move, but
    // the file can be renamed away.
    HANDLE w = CreateFileW(dll.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    EXPECT_EQ(w, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    if (w != INVALID_HANDLE_VALUE) CloseHandle(w);
    EXPECT_FALSE(MoveFileExW(free.c_str(), dll.c_str(), MOVEFILE_REPLACE_EXISTING));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    std::wstring away = tmp.Path(L"probe.old");
    EXPECT_TRUE(MoveFileExW(dll.c_str(), away.c_str(), 0));
    // The child ends before tmp goes out of scope, so the renamed library is no longer loaded
    // then.
    dllHolder.End();
}

}  // namespace
