/*
 * Checks deleting, writing and reading at offsets, and log rotation on real files in a temp
 * folder, without a server. What a stream wrote is read back only after it was closed, so the
 * checks see what reached the disk. The log is shared by the whole process, so its test closes it
 * before each open and before looking at its files.
 */
#include <gtest/gtest.h>

#include "dl_test_support.h"
#include "download_log.h"
#include "file_streams.h"

namespace {

using namespace zeldl;

TEST(FileFunctions, DeleteFileForceHandlesMissingEmptyReadOnlyAndFolders) {
    dltest::TempDir dir;
    EXPECT_EQ(DeleteFileForce(L""), 0);
    // The return value tells that nothing is left at the path, not that something was deleted;
    // only the empty path gives 0.
    EXPECT_EQ(DeleteFileForce(dir.File(L"missing")), 1);
    std::wstring ro = dir.File(L"ro.bin");
    ASSERT_TRUE(dltest::WriteFileBytes(ro, "abc"));
    // Windows refuses to delete a read-only file, so the attribute has to be cleared on the way.
    SetFileAttributesW(ro.c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_TRUE(FileExists(ro));
    EXPECT_EQ(DeleteFileForce(ro), 1);
    EXPECT_FALSE(dltest::Exists(ro));
    std::wstring folder = dir.File(L"sub");
    CreateDirectoryW(folder.c_str(), nullptr);
    EXPECT_FALSE(FileExists(folder));
    EXPECT_EQ(DeleteFileForce(folder), 1);
    EXPECT_FALSE(dltest::Exists(folder));
}

TEST(FileStreams, OutStreamKeepsContentAndWritesAtOffsets) {
    dltest::TempDir dir;
    std::wstring p = dir.File(L"data~k");
    ASSERT_TRUE(dltest::WriteFileBytes(p, "0123456789"));
    {
        KCacheOutStreamImpl s;
        ASSERT_EQ(s.Open(p.c_str()), 1);
        EXPECT_EQ(s.Seek(4, FILE_BEGIN), 0);
        DWORD n = 0;
        EXPECT_EQ(s.Write("ab", 2, &n), 0);
        EXPECT_EQ(n, 2u);
        // The content ends at 10, so this leaves a gap: bytes 10 and 11 read as zeros and the z
        // makes the length 13.
        EXPECT_EQ(s.Seek(12, FILE_BEGIN), 0);
        EXPECT_EQ(s.Write("z", 1, nullptr), 0);
        EXPECT_EQ(s.Close(), 1);
        EXPECT_EQ(s.Write("z", 1, nullptr), E_FAIL);
    }
    EXPECT_EQ(dltest::Read(p), std::string("0123ab6789\0\0z", 13));
    CFileInStream in(p.c_str());
    char buf[4];
    DWORD got = 0;
    EXPECT_EQ(in.Seek(4, FILE_BEGIN), 0);
    EXPECT_EQ(in.Read(buf, 2, &got), 0);
    EXPECT_EQ(std::string(buf, 2), "ab");
}

TEST(FileStreams, OpenInMissingFolderSucceedsButWritesFail) {
    dltest::TempDir dir;
    KCacheOutStreamImpl s;
    // Open reports success even here, so a caller learns of the failure at its first Write or
    // Seek.
    EXPECT_EQ(s.Open(dir.File(L"no\\such\\file~k").c_str()), 1);
    EXPECT_EQ(s.Write("x", 1, nullptr), E_FAIL);
    EXPECT_EQ(s.Seek(0, FILE_BEGIN), E_FAIL);
}

TEST(DownloadLog, RotatesAtHalfAMebibyteOnly) {
    dltest::TempDir dir;
    std::wstring folder = dir.Path() + L"\\quorvane\\zel\\log\\upvane\\";
    std::wstring log = folder + L"zeldownloader.log";
    CloseDownloadLog();
    OpenDownloadLog(dir.Path());
    ASSERT_TRUE(DownloadLogIsOpen());
    EXPECT_EQ(DownloadLogPath(), log);
    OpenDownloadLog(dir.Path() + L"\\other");  // a second open returns at once
    EXPECT_EQ(DownloadLogPath(), log);
    CloseDownloadLog();

    for (size_t size : {size_t(kLogRotateSize - 1), size_t(kLogRotateSize)}) {
        // A rotated log from an earlier round would falsify the check for this one.
        DeleteFileW((log + L"0").c_str());
        ASSERT_TRUE(dltest::WriteFileBytes(log, std::string(size, 'L')));
        OpenDownloadLog(dir.Path());
        ASSERT_TRUE(DownloadLogIsOpen());
        CloseDownloadLog();
        if (size < kLogRotateSize) {
            EXPECT_EQ(dltest::Read(log).size(), size) << "kept below the limit";
            EXPECT_FALSE(dltest::Exists(log + L"0"));
        } else {
            EXPECT_EQ(dltest::Read(log).size(), 0u) << "a new log after rotation";
            EXPECT_EQ(dltest::Read(log + L"0").size(), size);
        }
    }
    for (const wchar_t* f : {L"zeldownloader.log", L"zeldownloader.log0"}) DeleteFileW((folder + f).c_str());
    // RemoveDirectoryW takes only empty folders, so the loop goes from the deepest one upwards and
    // ends when just the temp folder and its backslash are left.
    for (std::wstring sub = folder; sub.size() > dir.Path().size() + 1;) {
        sub.pop_back();
        RemoveDirectoryW(sub.c_str());
        sub = sub.substr(0, sub.find_last_of(L'\\') + 1);
    }
}

}  // namespace
