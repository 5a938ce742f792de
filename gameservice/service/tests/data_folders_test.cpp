// Data folders, status.ini, app.log, the folder delete and Base64.
#include <gtest/gtest.h>
#include <shlobj.h>

#include <cstring>
#include <string>

#include "data_folders.h"
#include "service_env.h"
#include "test_env.h"

namespace {

using namespace gryd;

// A well-formed id of 36 characters without braces. The rejected ids further down are mostly small
// variations of it, so a change here should be carried over to that list.
const wchar_t kId[] = L"0B7D3C1A-58E2-4F6B-A9C4-2D1E0F3B5A77";

// Each test gets a new fixture object and so its own temporary folder, which stands in for the
// machine's data root through the base folder override. The override outlives a single test, which
// is why TearDown clears it again with an empty string.
struct DataFolders : ::testing::Test {
    void SetUp() override {
        // An empty override means the real data root, so a failed temporary folder must stop here:
        // a fatal failure in SetUp keeps the test body from running and writing there.
        ASSERT_FALSE(temp.path().empty());
        SetBaseFolderOverride(temp.path());
    }
    void TearDown() override { SetBaseFolderOverride(L""); }
    // Gives the folder without a trailing backslash, unlike AppDataFilePath with a null file name,
    // which ends in one.
    std::wstring AppFolder() const { return temp.Path(std::wstring(L"Lorrow\\common\\apps\\") + kId); }
    wltest::TempFolder temp;
};

// True for files and folders alike. Whatever makes the attribute query fail also reads as absent.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST_F(DataFolders, PathsFollowTheLayoutAndAreCreated) {
    std::wstring path;
    const std::wstring root = temp.path() + L"\\Lorrow\\";
    ASSERT_TRUE(CommonDataFilePath(&path, L"lwflow.dat"));
    EXPECT_EQ(root + L"common\\lwflow.dat", path);
    ASSERT_TRUE(HostDataFilePath(&path, L"setting.ini", L"Wareloom"));
    EXPECT_EQ(root + L"Wareloom\\setting.ini", path);
    EXPECT_TRUE(Exists(root + L"Wareloom"));
    // The last argument decides whether the folder is made. With false only the path is built, and
    // this call has to come before the creating one below, or the check that nothing exists yet
    // would fail.
    ASSERT_TRUE(AppDataFilePath(&path, nullptr, kId, false));
    EXPECT_EQ(root + L"common\\apps\\" + kId + L"\\", path);
    EXPECT_FALSE(Exists(path));
    ASSERT_TRUE(AppDataFilePath(&path, L"icon.ico", kId, true));
    EXPECT_TRUE(Exists(AppFolder()));
    ASSERT_TRUE(UserFilePath(&path, L"face.jpg", L"1207"));
    EXPECT_EQ(root + L"common\\users\\1207\\face.jpg", path);
    EXPECT_TRUE(Exists(root + L"common\\users\\1207"));
}

// An id becomes a folder name, so anything other than GUID text must be refused before a path is
// built. Among the cases are a climb out of the folder, one character too few (35), one too many
// (37), round brackets, and letters that are not hex digits.
TEST_F(DataFolders, IdsThatAreNotGuidTextBuildNoPath) {
    const wchar_t* bad[] = {L"..\\..\\Windows",
                            L"abc",
                            L"0B7D3C1A-58E2-4F6B-A9C4-2D1E0F3B5A7",
                            L"0B7D3C1A-58E2-4F6B-A9C4-2D1E0F3B5A777",
                            L"(0B7D3C1A-58E2-4F6B-A9C4-2D1E0F3B5A77)",
                            L"0B7D3C1A-58E2-4F6B-A9C4-2D1E0F3B5AZZ",
                            L""};
    for (const wchar_t* id : bad) {
        std::wstring path;
        EXPECT_FALSE(AppDataFilePath(&path, L"status.ini", id, true)) << id;
        // The read runs only if the write reported success, and the expression is 0 as soon as
        // either call gives 0.
        EXPECT_EQ(0, WriteAppInitialized(id, 1) && ReadAppInitialized(id)) << id;
        EXPECT_EQ(0, ReadDownloadStatus(id));
        // There is no result to check here; a folder made by this call would show up in the count
        // of entries below.
        WriteAppLog(id, L"x");
    }
    std::wstring path;
    // Braces around the id are accepted. The false keeps this valid id from making a folder, which
    // would spoil the count of entries.
    EXPECT_TRUE(AppDataFilePath(&path, nullptr, L"{0B7D3C1A-58E2-4F6B-A9C4-2D1E0F3B5A77}", false));
    for (const wchar_t* user : {L"..", L"12a", L"1\\2", L""}) EXPECT_FALSE(UserFilePath(&path, L"f", user)) << user;
    // Nothing was made beside the apps folder for the bad ids.
    WIN32_FIND_DATAW found;
    // If the apps folder was never made, the search fails and the count stays 0, which is just as
    // good an outcome.
    HANDLE find = FindFirstFileW(temp.Path(L"Lorrow\\common\\apps\\*").c_str(), &found);
    int entries = 0;
    if (find != INVALID_HANDLE_VALUE) {
        // Skips the "." and ".." entries that a folder listing contains.
        do entries += found.cFileName[0] != L'.';
        while (FindNextFileW(find, &found));
        FindClose(find);
    }
    EXPECT_EQ(0, entries);
    EXPECT_FALSE(Exists(temp.Path(L"Windows")));
}

TEST_F(DataFolders, StatusKeysRoundTrip) {
    // 4294979641, which does not fit in 32 bits. Cut to 32 bits it would read back as 12345, so
    // the round trip shows that the full width is kept.
    const std::int64_t big = (std::int64_t(1) << 32) + 12345;
    EXPECT_EQ(1, WriteAppInitialized(kId, 1));
    WriteDownloadStatus(kId, 3);
    EXPECT_EQ(1, WriteAppName(L"Star Ferry", kId));
    EXPECT_EQ(1, WriteAppType(L"RPG", kId));
    EXPECT_EQ(1, WriteCurrentPackageId(kId, L"11111111-2222-3333-4444-555555555555"));
    EXPECT_EQ(1, WriteSyncTime(kId));
    EXPECT_EQ(1, WriteCachePercentage(kId, 50));
    EXPECT_EQ(1, WriteTotalCacheSize(kId, big));
    EXPECT_EQ(1, WriteInitBlockSize(kId, 4096));
    EXPECT_EQ(1, WriteCompleteInitBlockSize(kId, 2048));

    EXPECT_EQ(1, ReadAppInitialized(kId));
    EXPECT_EQ(3, ReadDownloadStatus(kId));
    std::wstring text;
    ASSERT_TRUE(ReadStatusValue(kId, L"AppName", &text));
    EXPECT_EQ(L"Star Ferry", text);
    ASSERT_TRUE(ReadStatusValue(kId, L"AppType", &text));
    EXPECT_EQ(L"RPG", text);
    ASSERT_TRUE(ReadStatusValue(kId, L"CurrentPackageID", &text));
    EXPECT_EQ(L"11111111-2222-3333-4444-555555555555", text);
    ASSERT_TRUE(ReadStatusValue(kId, L"SyncTime", &text));
    // The value is stored as text holding seconds since 1970. Five seconds of tolerance cover the
    // time between the write and this check.
    EXPECT_NEAR(static_cast<double>(time(nullptr)), _wtof(text.c_str()), 5);
    int percent = 0;
    EXPECT_EQ(1, ReadCachePercentage(kId, &percent));
    EXPECT_EQ(50, percent);
    std::int64_t value = 0;
    EXPECT_EQ(1, ReadTotalCacheSize(kId, &value));
    EXPECT_EQ(big, value);
    EXPECT_EQ(1, ReadInitBlockSize(kId, &value));
    EXPECT_EQ(4096, value);
    EXPECT_EQ(1, ReadCompleteInitBlockSize(kId, &value));
    EXPECT_EQ(2048, value);
    // The key is present at this point, so the 0 comes from the null output pointer alone.
    EXPECT_EQ(0, ReadTotalCacheSize(kId, nullptr));

    // Null arguments write nothing.
    EXPECT_EQ(0, WriteAppName(nullptr, kId));
    EXPECT_EQ(0, WriteCurrentPackageId(kId, nullptr));
    EXPECT_EQ(0, WriteAppInitialized(nullptr, 1));

    EXPECT_EQ(1, RemoveAppStatus(kId));
    EXPECT_EQ(0, ReadDownloadStatus(kId));
    // Replaces the 2048 left from the last read with a value no key held, so that a write to it
    // would be noticed.
    value = 7;
    EXPECT_EQ(0, ReadTotalCacheSize(kId, &value));
    EXPECT_EQ(7, value);  // untouched when absent
}

// A key holding the marker text must behave like a missing key: the readers with an output pointer
// return 0 and leave it alone, while ReadDownloadStatus, which has no separate failure result,
// gives 0.
TEST_F(DataFolders, MarkerValueCountsAsAbsent) {
    WriteTotalCacheSize(kId, 1);  // makes the folder and the file
    const std::wstring ini = AppFolder() + L"\\status.ini";
    WritePrivateProfileStringW(L"Status", L"TotalCacheSize", kMissingValueMarker, ini.c_str());
    WritePrivateProfileStringW(L"Status", L"DownloadStatus", kMissingValueMarker, ini.c_str());
    std::int64_t value = 9;
    EXPECT_EQ(0, ReadTotalCacheSize(kId, &value));
    EXPECT_EQ(9, value);
    EXPECT_EQ(0, ReadDownloadStatus(kId));
    WritePrivateProfileStringW(L"Status", L"DownloadStatus", L"three", ini.c_str());
    EXPECT_EQ(0, ReadDownloadStatus(kId));  // not a number reads as 0
}

// Follows the flag from its registry value into status.ini. The base folder override redirects
// files only, so this test works on the current user's real registry, and its first check relies
// on the key being absent.
TEST_F(DataFolders, InitializedMovesFromTheRegistryOnce) {
    const std::wstring keyName = std::wstring(L"Software\\Lorrow\\lw\\apps\\") + kId;
    // No file, no key: 0 and nothing written.
    EXPECT_EQ(0, ReadAppInitialized(kId));
    EXPECT_FALSE(Exists(AppFolder() + L"\\status.ini"));

    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, keyName.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                             &key, nullptr));
    DWORD one = 1;
    RegSetValueExW(key, L"initialized", 0, REG_DWORD, reinterpret_cast<BYTE*>(&one), sizeof one);
    RegCloseKey(key);

    // This read does the move: it finds no value in the file, takes the 1 from the registry,
    // writes it to status.ini and deletes the registry value. The checks below confirm each part.
    EXPECT_EQ(1, ReadAppInitialized(kId));
    std::wstring text;
    ASSERT_TRUE(ReadStatusValue(kId, L"Initialized", &text));
    EXPECT_EQ(L"1", text);
    // The key itself must still open, since only the value was moved out of it.
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, keyName.c_str(), 0, KEY_READ, &key));
    EXPECT_NE(ERROR_SUCCESS, RegQueryValueExW(key, L"initialized", nullptr, nullptr, nullptr, nullptr));
    RegCloseKey(key);
    EXPECT_EQ(1, ReadAppInitialized(kId));  // from the file now

    // Removing the status clears both places, the file and the registry key. If the key's value
    // survived, the next read could bring the flag back.
    EXPECT_EQ(1, RemoveAppStatus(kId));
    EXPECT_NE(ERROR_SUCCESS, RegOpenKeyExW(HKEY_CURRENT_USER, keyName.c_str(), 0, KEY_READ, &key));
    EXPECT_EQ(0, ReadAppInitialized(kId));
}

// A text as it reads back from the ANSI code page (characters outside it become "?").
std::wstring ViaAnsi(const std::wstring& text) {
    char bytes[256];
    // Lengths are passed explicitly, so no terminator is converted or counted, and the result is
    // built from the returned length. The fixed buffers suit the short texts used here.
    const int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), bytes, sizeof bytes,
                                      nullptr, nullptr);
    wchar_t back[256];
    const int m = MultiByteToWideChar(CP_ACP, 0, bytes, n, back, 256);
    return std::wstring(back, m);
}

TEST_F(DataFolders, AppLogLinesCarryTheLocalTime) {
    WriteAppLog(kId, L"%s %d%%", L"启动程序", 7);
    std::wstring long_(1500, L'x');
    WriteAppLog(kId, L"%s", long_.c_str());
    WriteAppLog(L"", L"dropped");
    std::string bytes;
    ASSERT_TRUE(wltest::ReadWholeFile(AppFolder() + L"\\app.log", &bytes));
    // The first conversion only measures; the second fills a string of exactly that size.
    const int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring text(n, L'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), &text[0], n);
    const size_t eol = text.find(L"\r\n");
    ASSERT_NE(std::wstring::npos, eol);
    const std::wstring first = text.substr(0, eol);
    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t year[8];
    swprintf(year, 8, L"%4d", now.wYear);
    // The time prefix takes 21 characters, so 22 means at least one character of message and makes
    // every index below valid. Positions count decoded characters: year 0-3, its sign at 4, month
    // 5-6, day 8-9, a space at 11, the time at 12-19 and a space at 20.
    ASSERT_GE(first.size(), 22u);
    EXPECT_EQ(year, first.substr(0, 4));
    EXPECT_EQ(ViaAnsi(L"年"), first.substr(4, 1));
    EXPECT_EQ(ViaAnsi(L"月"), first.substr(7, 1));
    EXPECT_EQ(ViaAnsi(L"日"), first.substr(10, 1));
    EXPECT_EQ(L' ', first[11]);
    EXPECT_EQ(L':', first[14]);
    EXPECT_EQ(L':', first[17]);
    EXPECT_EQ(L' ', first[20]);
    EXPECT_EQ(ViaAnsi(L"启动程序 7%"), first.substr(21));
    // The long message is cut at 1023 characters; nothing follows the second line.
    const std::wstring second = text.substr(eol + 2);
    // 21 for the time prefix, 1023 of the 1500 characters, and 2 for the line end: 1046 in all.
    EXPECT_EQ(21u + 1023u + 2u, second.size());
}

TEST_F(DataFolders, DeleteTreeTakesReadOnlyFilesAndLeavesLinkTargets) {
    const std::wstring tree = temp.MakeFolder(L"tree\\sub");
    ASSERT_TRUE(wltest::WriteWholeFile(tree + L"\\ro.txt", "r"));
    // Windows refuses to delete a file with this attribute, so the tree can only go if the
    // attribute is cleared first.
    SetFileAttributesW((tree + L"\\ro.txt").c_str(), FILE_ATTRIBUTE_READONLY);
    EXPECT_NE(0, DeleteDirectoryTree(temp.Path(L"tree").c_str(), 0));
    EXPECT_FALSE(Exists(temp.Path(L"tree")));

    // A link to a folder is never entered: what it points at survives. (Wine may refuse to
    // remove the host link itself; then the result says so.)
    temp.MakeFolder(L"linked");
    const std::wstring outside = temp.MakeFolder(L"outside");
    ASSERT_TRUE(wltest::WriteWholeFile(outside + L"\\keep.txt", "k"));
    ASSERT_TRUE(wltest::MakeFolderLink(outside, temp.Path(L"linked\\link")));
    const int result = DeleteDirectoryTree(temp.Path(L"linked").c_str(), 0);
    EXPECT_TRUE(Exists(outside + L"\\keep.txt"));
    // Whichever way the link removal goes, the result must agree with the disk: nonzero exactly
    // when the folder is gone.
    EXPECT_EQ(result != 0, !Exists(temp.Path(L"linked")));
    // Nor when the folder named is itself the link.
    ASSERT_TRUE(wltest::MakeFolderLink(outside, temp.Path(L"rootlink")));
    DeleteDirectoryTree(temp.Path(L"rootlink").c_str(), 0);
    EXPECT_TRUE(Exists(outside + L"\\keep.txt"));

    // A file held open without delete sharing stays, and so does its folder.
    const std::wstring held = temp.MakeFolder(L"held");
    ASSERT_TRUE(wltest::WriteWholeFile(held + L"\\open.bin", "o"));
    // Share mode 0 blocks every other open, including one for deletion, until the handle is
    // closed. The same delete then succeeds further down.
    HANDLE file = CreateFileW((held + L"\\open.bin").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    EXPECT_EQ(0, DeleteDirectoryTree(held.c_str(), 0));
    CloseHandle(file);
    EXPECT_TRUE(Exists(held));
    EXPECT_NE(0, DeleteDirectoryTree(held.c_str(), 0));
}

TEST_F(DataFolders, FolderChains) {
    // Mixes both kinds of slash on purpose. The last part counts as a file name, so a, b and c are
    // made but file.txt is not.
    const std::wstring deep = temp.path() + L"\\a\\b/c\\file.txt";
    EXPECT_EQ(1, CreateParentDirectory(deep.c_str()));
    EXPECT_TRUE(Exists(temp.path() + L"\\a\\b\\c"));
    EXPECT_FALSE(Exists(deep));
    // Without a separator there is no parent to create, which is reported as 0.
    EXPECT_EQ(0, CreateParentDirectory(L"plainname"));
    // 520 characters is twice MAX_PATH, and such a path is refused.
    EXPECT_EQ(0, CreateDirectoryChain(std::wstring(520, L'a').c_str()));
    char ansi[MAX_PATH];
    // The length of -1 converts the terminator too, so the buffer can be passed on as a C string.
    WideCharToMultiByte(CP_ACP, 0, (temp.path() + L"\\x\\y\\f").c_str(), -1, ansi, MAX_PATH, nullptr, nullptr);
    EXPECT_EQ(1, CreateParentDirectoryA(ansi));
    EXPECT_TRUE(Exists(temp.path() + L"\\x\\y"));
}

TEST(Base64, EncodesWithPadding) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"abc", "YWJj"}, {"ab", "YWI="}, {"a", "YQ=="}, {"hello world", "aGVsbG8gd29ybGQ="}, {"", ""}};
    for (const Case& c : cases) {
        char buffer[64];
        // The fill character is not in the Base64 alphabet, so a byte written past the returned
        // length shows up. For the empty input the length is 0 and the first byte must still be
        // the fill.
        std::memset(buffer, '#', sizeof buffer);
        const int n =
            Base64Encode(static_cast<int>(std::strlen(c.in)), reinterpret_cast<const unsigned char*>(c.in), buffer);
        EXPECT_EQ(std::string(c.out), std::string(buffer, n));
        EXPECT_EQ('#', buffer[n]);  // no terminator
    }
    // These bits regroup into the six-bit values 62, 63, 60 and 0, giving "+/8A". That covers the
    // two alphabet characters that are neither letters nor digits, and a zero byte that must not
    // end the input.
    const unsigned char bytes[] = {0xFB, 0xFF, 0x00};
    char buffer[8];
    EXPECT_EQ(4, Base64Encode(3, bytes, buffer));
    EXPECT_EQ("+/8A", std::string(buffer, 4));
    EXPECT_EQ(-1, Base64Encode(3, nullptr, buffer));
    EXPECT_EQ(-1, Base64Encode(3, bytes, nullptr));
}

// Runs outside the fixture with the override cleared, so it resolves, and may create, folders
// under the machine's real common data folder.
TEST(RealDataRoot, LiesInTheCommonApplicationDataFolder) {
    SetBaseFolderOverride(L"");
    wchar_t common[MAX_PATH];
    ASSERT_EQ(S_OK, SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, common));
    std::wstring apps;
    ASSERT_TRUE(GetAppsFolder(&apps));
    EXPECT_EQ(std::wstring(common) + L"\\Lorrow\\common\\apps\\", apps);
    EXPECT_TRUE(Exists(apps));
    std::wstring host;
    ASSERT_TRUE(GetHostDataFolder(L"Wareloom", &host));
    EXPECT_EQ(std::wstring(common) + L"\\Lorrow\\Wareloom\\", host);
}

}  // namespace
