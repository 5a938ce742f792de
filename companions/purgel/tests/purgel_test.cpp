/*
 * Tests purgel from outside and from inside. The PurgelTest cases start the built program through
 * the local RunPurgel and judge it by its exit code, by what is left on disk and by the deletes
 * pending for the restart. The other tests call DeleteTree and IsProtectedTarget directly, with
 * callbacks that delete nothing or with paths that are only judged. Files are made below a
 * temporary folder, and the fixture drops the pending operations under it after each test, so that
 * they do not reach a later check or a real restart.
 */
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "delete_tree.h"
#include "test_env.h"

namespace {

// A link counts as present by its own attributes, whatever its target is.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// The shipped program beside the tests' folder (build/<arch>/dist/).
std::wstring ProgramPath(const wchar_t* name) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    // Each cut drops the last part of the path: "X\testbin\t.exe" becomes "X\testbin", then "X",
    // and the answer is "X\dist\purgel.exe".
    std::wstring path = self;
    path.resize(path.rfind(L'\\'));  // testbin
    path.resize(path.rfind(L'\\'));
    return path + L"\\dist\\" + name;
}

// Runs purgel with the given argument text; gives its exit code, or a marker on failure.
DWORD RunPurgel(const std::wstring& arguments, const std::wstring& currentFolder = L"") {
    // The arguments are added as they stand, so a test quotes its own paths and can also pass a
    // bare "." or nothing at all. With no text the program sees only its own name.
    std::wstring line = L"\"" + ProgramPath(L"purgel.exe") + L"\"" + (arguments.empty() ? L"" : L" " + arguments);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant.
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr,
                        currentFolder.empty() ? nullptr : currentFolder.c_str(), &si, &pi))
        return 0xDEAD;
    // Stays 0xBEEF when the program has not ended within 30 seconds; a failed start gives 0xDEAD.
    // Neither can be taken for the 0 or -1 that the tests expect.
    DWORD code = 0xBEEF;
    if (WaitForSingleObject(pi.hProcess, 30000) == WAIT_OBJECT_0) GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

std::wstring Quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

bool Pending(const std::vector<std::wstring>& pending, const std::wstring& path) {
    return std::any_of(pending.begin(), pending.end(),
                       [&](const std::wstring& p) { return _wcsicmp(p.c_str(), path.c_str()) == 0; });
}

class PurgelTest : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so purgel is not started without
    // a temporary folder.
    void SetUp() override { ASSERT_FALSE(temp_.path().empty()); }
    void TearDown() override { wltest::DropPendingOperationsUnder(temp_.path()); }
    wltest::TempFolder temp_;
};

TEST_F(PurgelTest, ArgumentsThatAreNoFoldersAreSkipped) {
    const std::wstring file = temp_.Path(L"file.txt");
    ASSERT_TRUE(wltest::WriteWholeFile(file, "keep"));
    const std::wstring tree = temp_.MakeFolder(L"Tree\\a\\b");
    ASSERT_TRUE(wltest::WriteWholeFile(tree + L"\\x.dat", "x"));
    const std::wstring here = temp_.MakeFolder(L"Here");
    ASSERT_TRUE(wltest::WriteWholeFile(here + L"\\y.dat", "y"));
    struct Case {
        const char* name;
        std::wstring arguments;
        // Exit codes are unsigned, so the -1 for "no arguments" is compared as 0xFFFFFFFF.
        DWORD exitCode;
    };
    // The program starts with "Here" as its current folder, so y.dat would be lost if "." were
    // accepted. The last case shows that a missing folder does not keep the next argument from
    // being deleted; Tree is named there alone, which is why it is checked after the loop.
    const Case cases[] = {
        {"a file", Quoted(file), 0},
        {"the current folder", L".", 0},
        {"an empty variable before a folder name", L"\\Here", 0},
        {"no arguments", L"", static_cast<DWORD>(-1)},
        {"a missing folder, then a real one", Quoted(temp_.Path(L"missing")) + L" " + Quoted(temp_.Path(L"Tree")), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(RunPurgel(c.arguments, here), c.exitCode);
        EXPECT_TRUE(Exists(file));
        EXPECT_TRUE(Exists(here + L"\\y.dat"));
    }
    EXPECT_FALSE(Exists(temp_.Path(L"Tree")));
}

// Held files wait for the restart; a link goes by itself and its target stays whole.
TEST_F(PurgelTest, HeldFilesAndLinksWaitForTheRestart) {
    const std::wstring tree = temp_.MakeFolder(L"Tree");
    temp_.MakeFolder(L"Tree\\one\\two");
    temp_.MakeFolder(L"Tree\\links");
    ASSERT_TRUE(wltest::WriteWholeFile(tree + L"\\top.txt", "t"));
    ASSERT_TRUE(wltest::WriteWholeFile(tree + L"\\one\\a.txt", "a"));
    ASSERT_TRUE(wltest::WriteWholeFile(tree + L"\\one\\two\\held.txt", "h"));
    const std::wstring outside = temp_.MakeFolder(L"Outside\\deep");
    ASSERT_TRUE(wltest::WriteWholeFile(outside + L"\\precious.txt", "p"));
    ASSERT_TRUE(wltest::MakeFolderLink(temp_.Path(L"Outside"), tree + L"\\links\\out"));

    // Opened without FILE_SHARE_DELETE, so DeleteFileW fails as long as this handle is open. It
    // must stay open for the whole run and be closed before the restart step.
    HANDLE held = CreateFileW((tree + L"\\one\\two\\held.txt").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    EXPECT_EQ(RunPurgel(Quoted(tree)), 0u);
    CloseHandle(held);

    EXPECT_FALSE(Exists(tree + L"\\top.txt"));
    EXPECT_FALSE(Exists(tree + L"\\one\\a.txt"));
    EXPECT_TRUE(Exists(tree + L"\\one\\two\\held.txt"));
    const std::vector<std::wstring> pending = wltest::PendingDeletes();
    // The held file keeps "two" from being empty, "two" keeps "one", and "one" keeps the tree, so
    // all four are scheduled. The empty text stands for the tree itself.
    for (const wchar_t* rest : {L"\\one\\two\\held.txt", L"\\one\\two", L"\\one", L""})
        EXPECT_TRUE(Pending(pending, tree + rest)) << testing::PrintToString(std::wstring(rest));
    EXPECT_TRUE(Exists(outside + L"\\precious.txt"));

    // A restart of the prefix carries out what was scheduled.
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    // wineboot.exe belongs to Wine, so this step needs the tests to run under it; without it the
    // assert on CreateProcessW fails.
    std::wstring line = L"\"" + std::wstring(system) + L"\\wineboot.exe\" -r";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    ASSERT_TRUE(CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    // The checks below look at the disk, so the scheduled deletes must be done first.
    EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);

    EXPECT_FALSE(Exists(tree + L"\\one"));
    EXPECT_TRUE(Exists(tree + L"\\links\\out"));
    EXPECT_TRUE(Exists(outside + L"\\precious.txt"));
}

TEST(DeleteTree, WalksFilesFirstAndTheFolderLast) {
    wltest::TempFolder temp;
    ASSERT_FALSE(temp.path().empty());
    temp.MakeFolder(L"T\\sub");
    ASSERT_TRUE(wltest::WriteWholeFile(temp.Path(L"T\\sub\\f"), "f"));
    std::vector<std::wstring> calls;
    // A lambda that captures nothing converts to the plain function pointer DeleteTree takes, so
    // the list travels through `context`. Each call is kept as the path, a bar and the two flags.
    auto record = [](void* context, const wchar_t* path, int isFolder, int isEnd) -> int {
        static_cast<std::vector<std::wstring>*>(context)->push_back(std::wstring(path) + L"|" + std::to_wstring(isFolder) +
                                                                    std::to_wstring(isEnd));
        return 0;
    };
    const std::wstring t = temp.Path(L"T");
    const std::wstring x = L"\\\\?\\" + t;  // the form the walk builds
    EXPECT_EQ(purgel::DeleteTree(t.c_str(), true, record, &calls), 0);
    // "10" is a folder met as an entry, "00" a file, "11" a folder's end call. So sub is
    // announced, its file follows, sub ends, and T ends last without having been announced.
    EXPECT_EQ(calls, (std::vector<std::wstring>{x + L"\\sub|10", x + L"\\sub\\f|00", x + L"\\sub|11", x + L"|11"}));
    calls.clear();
    // "T\sub\..\" must resolve to T and lose its backslash before the prefix is added, as nothing
    // is resolved after that. Not being recursive, the walk names sub once and does not enter it.
    EXPECT_EQ(purgel::DeleteTree((t + L"\\sub\\..\\").c_str(), false, record, &calls), 0);
    EXPECT_EQ(calls, (std::vector<std::wstring>{x + L"\\sub|10", x + L"|11"}));
    calls.clear();
    EXPECT_EQ(purgel::DeleteTree(t.c_str(), false, record, &calls), 0);
    EXPECT_EQ(calls.size(), 2u);
    auto stop = [](void*, const wchar_t*, int, int) -> int { return 1; };
    // The first non-zero answer ends the walk and comes back as -1.
    EXPECT_EQ(purgel::DeleteTree(t.c_str(), true, stop, nullptr), -1);
    EXPECT_EQ(purgel::DeleteTree(L"", true, record, &calls), -1);
    EXPECT_EQ(purgel::DeleteTree(temp.Path(L"missing").c_str(), true, record, &calls), -1);
    EXPECT_TRUE(Exists(t + L"\\sub\\f"));
}

// Marked files and folders go at once: nothing is left for a restart that would not
// remove them either.
TEST_F(PurgelTest, MarkedFilesAndFoldersGoAtOnce) {
    const std::wstring tree = temp_.MakeFolder(L"Tree\\locked");
    const DWORD marks[] = {FILE_ATTRIBUTE_READONLY, FILE_ATTRIBUTE_HIDDEN, FILE_ATTRIBUTE_SYSTEM,
                           FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM};
    for (DWORD mark : marks) {
        // The number in the name keeps the files apart: the marks are 1, 2, 4 and, all together,
        // 7.
        const std::wstring file = tree + L"\\file" + std::to_wstring(mark) + L".txt";
        ASSERT_TRUE(wltest::WriteWholeFile(file, "m"));
        ASSERT_TRUE(SetFileAttributesW(file.c_str(), mark));
    }
    // RemoveDirectoryW refuses a read-only folder, so this one takes the second try, after its
    // mark is cleared.
    ASSERT_TRUE(SetFileAttributesW(tree.c_str(), FILE_ATTRIBUTE_READONLY));
    EXPECT_EQ(RunPurgel(Quoted(temp_.Path(L"Tree"))), 0u);
    EXPECT_FALSE(Exists(temp_.Path(L"Tree")));
    // The exit code is 0 for scheduled deletes too, so the pending list is searched to show that
    // none was needed.
    for (const std::wstring& p : wltest::PendingDeletes())
        EXPECT_EQ(p.find(temp_.path()), std::wstring::npos) << wltest::Utf8(p);
}

// Six nested folders of 50 characters reach past MAX_PATH: the whole tree still goes.
TEST_F(PurgelTest, TreesDeeperThanMaxPathGoWhole) {
    // The prefix is needed to build the tree as well, since CreateDirectoryW has a length limit
    // for plain paths.
    std::wstring deep = L"\\\\?\\" + temp_.Path(L"Deep");
    ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr));
    for (int i = 0; i < 6; ++i) {
        // 49 letters and one digit make 50 characters, 51 with the backslash, so six levels add
        // 306.
        deep += L"\\" + std::wstring(49, static_cast<wchar_t>(L'a' + i)) + std::to_wstring(i);
        ASSERT_TRUE(CreateDirectoryW(deep.c_str(), nullptr)) << i;
        ASSERT_TRUE(wltest::WriteWholeFile(deep + L"\\f.txt", "f"));
    }
    // The 4 stands for the "\\?\" prefix, so the path is too long even when that is left out.
    ASSERT_GT(deep.size(), static_cast<size_t>(MAX_PATH) + 4);
    ASSERT_TRUE(SetFileAttributesW((deep + L"\\f.txt").c_str(), FILE_ATTRIBUTE_READONLY));
    // The argument itself is short and plain; the long paths arise only inside the walk.
    EXPECT_EQ(RunPurgel(Quoted(temp_.Path(L"Deep"))), 0u);
    EXPECT_FALSE(Exists(temp_.Path(L"Deep")));
    for (const std::wstring& p : wltest::PendingDeletes())
        EXPECT_EQ(p.find(temp_.path()), std::wstring::npos) << wltest::Utf8(p);
}

// Checked as a function only: no test runs purgel on a real shared folder.
TEST(ProtectedTargets, RootsAndWellKnownFoldersAreRefused) {
    const std::vector<std::wstring> known = purgel::WellKnownFolders();
    ASSERT_FALSE(known.empty());
    wchar_t windows[MAX_PATH], desktop[MAX_PATH], documents[MAX_PATH], profile[MAX_PATH], menu[MAX_PATH];
    GetWindowsDirectoryW(windows, MAX_PATH);
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_DESKTOPDIRECTORY, nullptr, 0, desktop), S_OK);
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, 0, documents), S_OK);
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_PROFILE, nullptr, 0, profile), S_OK);
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_STARTMENU, nullptr, 0, menu), S_OK);
    std::wstring profiles = profile;
    profiles.resize(profiles.rfind(L'\\'));
    // Drive and share roots in several spellings come first, then forms that are not full paths,
    // then the known folders. "C:Games" fails for want of a backslash in third place, and
    // "C:\Windows\.." resolves to the root.
    const std::wstring refused[] = {
        L"C:\\", L"c:", L"C:\\\\", L"C:\\.", L"C:\\Windows\\..", L"\\\\server\\share", L"\\\\server\\share\\",
        L"\\\\server", L"\\\\?\\C:\\Games", L".", L"", L"\\Games", L"C:Games", L"Games\\App",
        windows, std::wstring(windows) + L"\\", std::wstring(windows) + L"\\system32", std::wstring(windows) + L"\\SYSTEM32\\",
        desktop, documents, profile, profiles, menu, std::wstring(menu) + L"\\Programs",
    };
    for (const std::wstring& path : refused)
        EXPECT_TRUE(purgel::IsProtectedTarget(path, known)) << testing::PrintToString(path);
    // Folders below a known one must stay deletable, or an installer could not clear its own
    // folder under Windows\Temp.
    const std::wstring allowed[] = {
        L"C:\\Games\\App", L"C:\\Program Files\\Vendor\\App", L"\\\\server\\share\\Games",
        std::wstring(windows) + L"\\Temp\\setup-1234", std::wstring(desktop) + L"\\Game Folder",
        std::wstring(menu) + L"\\Programs\\Game",
    };
    for (const std::wstring& path : allowed)
        EXPECT_FALSE(purgel::IsProtectedTarget(path, known)) << testing::PrintToString(path);
}

}  // namespace
