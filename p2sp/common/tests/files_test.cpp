// Files, folders and paths of the P2SP family.
#include "p2s_file.h"
#include "p2s_sys.h"

#include <gtest/gtest.h>

#include "test_env.h"

namespace {

TEST(P2spFiles, LinesSizesAndParts) {
    wltest::TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    const std::wstring file = temp.Path(L"lines.txt");
    // Eight bytes in all: two lines with their CR LF pairs (3 + 3) and a blank line (2). The
    // reader must strip the line ends and leave the blank line out of its count.
    ASSERT_TRUE(wltest::WriteWholeFile(file, "x\r\ny\r\n\r\n"));
    std::vector<std::string> lines;
    EXPECT_EQ(p2s::ReadTextLines(file, &lines), 2u);
    EXPECT_EQ(lines, (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(p2s::ReadTextLines(temp.Path(L"missing.txt"), &lines), 0u);
    EXPECT_EQ(p2s::FileSizeOf(file), 8u);

    const std::wstring part = temp.Path(L"part.bin");
    // Writes 4 bytes at offset 4 of a file that does not exist yet. The first four bytes are a
    // gap, which is why the whole-file read below returns 8 and not 4.
    EXPECT_EQ(p2s::WriteFilePart(part, 4, "abcd", 4, true, true), 4u);
    char buffer[16] = {};
    EXPECT_EQ(p2s::ReadFilePart(part, 4, buffer, 4), 4u);
    EXPECT_EQ(std::string(buffer, 4), "abcd");
    EXPECT_EQ(p2s::ReadFilePart(part, 0, buffer, p2s::kWholeFile), 8u);
    // A missing file reads as 0 bytes, the same result as an empty one.
    EXPECT_EQ(p2s::ReadFilePart(temp.Path(L"none"), 0, buffer, 4), 0u);

    // Without the manage-volume privilege the file still gets its size.
    EXPECT_EQ(p2s::PreallocateFile(temp.Path(L"big.bin"), 1 << 20), 0u);
    EXPECT_EQ(p2s::FileSizeOf(temp.Path(L"big.bin")), 1u << 20);
}

TEST(P2spFiles, FolderPathsJoinWithoutDoubling) {
    // Forward slashes turn into backslashes and a closing backslash is added.
    EXPECT_EQ(p2s::NormalizeFolder(L"C:/a/b"), L"C:\\a\\b\\");
    // The join leaves exactly one backslash between base and name, whichever side brings it. A
    // name with a drive letter or a leading double backslash is already absolute and ignores the
    // base.
    EXPECT_EQ(p2s::AbsolutePath(L"C:\\base", L"\\sub\\f.txt"), L"C:\\base\\sub\\f.txt");
    EXPECT_EQ(p2s::AbsolutePath(L"C:\\base\\", L"f.txt"), L"C:\\base\\f.txt");
    EXPECT_EQ(p2s::AbsolutePath(L"C:\\base", L"D:/x/y"), L"D:\\x\\y");
    EXPECT_EQ(p2s::AbsolutePath(L"C:\\base", L"\\\\server\\share\\f"), L"\\\\server\\share\\f");

    wltest::TempFolder temp;
    // Neither "one" nor "two" exists, so the call has to create the parents as well, and it must
    // accept forward slashes after a backslash path.
    EXPECT_TRUE(p2s::MakeFolderPath(temp.path() + L"/one/two/three"));
    EXPECT_TRUE(p2s::IsDirectory(temp.Path(L"one\\two\\three")));
}

TEST(P2spFiles, TreeDeleteRemovesLinksWithoutEnteringThem) {
    wltest::TempFolder temp;
    const std::wstring target = temp.MakeFolder(L"target");
    ASSERT_TRUE(wltest::WriteWholeFile(target + L"\\keep.txt", "keep"));
    const std::wstring tree = temp.MakeFolder(L"tree\\sub");
    ASSERT_TRUE(wltest::WriteWholeFile(tree + L"\\f.txt", "f"));
    // Windows refuses to delete a read-only file, so the tree delete has to deal with the
    // attribute before "sub" can go.
    SetFileAttributesW((tree + L"\\f.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    ASSERT_TRUE(wltest::MakeFolderLink(target, temp.Path(L"tree\\link")));

    // Wine cannot remove a host symbolic link through Windows calls, so the link (and with
    // it the tree's own folder) may stay here; what matters is that it was not entered.
    p2s::DeleteFolderTree(temp.Path(L"tree"));
    EXPECT_FALSE(p2s::PathExists(temp.Path(L"tree\\sub")));
    // Had the delete followed the link, this file behind it would be gone.
    EXPECT_TRUE(p2s::FileExists(target + L"\\keep.txt"));
    // A tree without links is removed completely, and the call reports success.
    EXPECT_TRUE(p2s::DeleteFolderTree(temp.Path(L"target")));
    EXPECT_FALSE(p2s::PathExists(target));
}

TEST(P2spFiles, ListFilesSkipsFoldersAndEmptyFiles) {
    wltest::TempFolder temp;
    temp.MakeFolder(L"dir");
    ASSERT_TRUE(wltest::WriteWholeFile(temp.Path(L"empty.txt"), ""));
    ASSERT_TRUE(wltest::WriteWholeFile(temp.Path(L"full.txt"), "x"));
    std::list<std::wstring> names;
    p2s::ListFiles(temp.path(), &names);
    // The result holds the bare name, without the folder's path.
    EXPECT_EQ(names, std::list<std::wstring>{L"full.txt"});
}

}  // namespace

namespace {

TEST(P2spTimes, ServerTimesAreUtcAndLandOnTheFileUnchanged) {
    // Sun, 06 Nov 1994 08:49:37 GMT
    const int64_t expected = 784111777;
    EXPECT_EQ(p2s::InternetDateToTime("Sun, 06 Nov 1994 08:49:37 GMT"), expected);
    // The same instant as fourteen digits: year, month, day, hour, minute, second.
    EXPECT_EQ(p2s::FtpTimeToTime("19941106084937"), expected);
    EXPECT_EQ(p2s::InternetDateToTime("short"), 0);

    wltest::TempFolder temp;
    const std::wstring file = temp.Path(L"dated.bin");
    ASSERT_TRUE(wltest::WriteWholeFile(file, "d"));
    ASSERT_TRUE(p2s::SetFileTimeSeconds(file, expected));
    FILETIME written{};
    ASSERT_TRUE(p2s::FileTimeAndSize(file, &written, nullptr));
    // A FILETIME counts 100-nanosecond ticks from 1601 in two 32-bit halves. Dividing by
    // 10,000,000 gives seconds, and 11,644,473,600 is the number of seconds from 1601 to 1970. A
    // shift by the local time zone would show up as a difference here.
    const uint64_t ticks = (static_cast<uint64_t>(written.dwHighDateTime) << 32) | written.dwLowDateTime;
    EXPECT_EQ(static_cast<int64_t>(ticks / 10000000ull) - 11644473600ll, expected);
}

}  // namespace
