/*
 * Runs the argument, command line, folder and display name functions of helper_args.h against
 * fixed inputs. Parsing and folder matching are driven by tables, one row for each case. The
 * worker command line is checked as a round trip: it is built, split again by Windows and compared
 * part by part. The display name test is the one that touches machine state, since it writes a
 * real uninstall entry under HKEY_LOCAL_MACHINE and removes it again, so it needs the rights to do
 * so.
 */
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helper_args.h"

namespace {

lwapp::HelperArgs Parse(const std::vector<const wchar_t*>& args) {
    // The vector has no null pointer after its last element, unlike the argv of a real program, so
    // the parser has to go by the count alone.
    return lwapp::ParseHelperArgs(static_cast<int>(args.size()), args.data());
}

TEST(HelperArgs, SwitchDecidesAndArgumentCountsPickTheFields) {
    const wchar_t* p = L"C:\\Games\\App\\LWAppHelper.exe";
    struct Case {
        const char* name;
        std::vector<const wchar_t*> argv;
        lwapp::HelperMode mode;
        std::wstring key, log, folder, displayName;
    };
    const std::wstring def = lwapp::kDefaultDisplayName;
    // The counts include the program path. An uninstall key is taken only from exactly three
    // arguments; with four, as an unquoted folder gives, it stays empty. The worker needs four or
    // five; with six it keeps log and folder but falls back to the default name.
    const Case cases[] = {
        {"identifier", {p, L"/uninstall", L"1234"}, lwapp::HelperMode::Uninstall, L"1234", L"", L"", def},
        {"capitals and a dash", {p, L"-UNINSTALL", L"x"}, lwapp::HelperMode::Uninstall, L"x", L"", L"", def},
        {"unquoted folder with blanks", {p, L"/uninstall", L"C:\\My", L"Games\\App"}, lwapp::HelperMode::Uninstall, L"",
         L"", L"", def},
        {"nothing after the switch", {p, L"/uninstall"}, lwapp::HelperMode::Uninstall, L"", L"", L"", def},
        {"worker with name", {p, L"/uniswork", L"C:\\t\\LW1.tmp", L"C:\\Games\\App", L"My Game"},
         lwapp::HelperMode::Worker, L"", L"C:\\t\\LW1.tmp", L"C:\\Games\\App", L"My Game"},
        {"worker without name", {p, L"/UnisWork", L"a.log", L"C:\\Games\\App"}, lwapp::HelperMode::Worker, L"", L"a.log",
         L"C:\\Games\\App", def},
        {"worker with too many", {p, L"/uniswork", L"a.log", L"C:\\A", L"N", L"extra"}, lwapp::HelperMode::Worker, L"",
         L"a.log", L"C:\\A", def},
        {"worker too short", {p, L"/uniswork", L"a.log"}, lwapp::HelperMode::None, L"", L"", L"", def},
        {"no switch", {p, L"uninstall", L"x"}, lwapp::HelperMode::None, L"", L"", L"", def},
        {"a longer word", {p, L"/uninstaller", L"x"}, lwapp::HelperMode::None, L"", L"", L"", def},
        {"program only", {p}, lwapp::HelperMode::None, L"", L"", L"", def},
    };
    for (const Case& c : cases) {
        // The checks below sit on the same lines for every row, so the row's name is what tells a
        // failure apart.
        SCOPED_TRACE(c.name);
        const lwapp::HelperArgs a = Parse(c.argv);
        EXPECT_EQ(a.mode, c.mode);
        EXPECT_EQ(a.uninstallKey, c.key);
        EXPECT_EQ(a.logPath, c.log);
        EXPECT_EQ(a.appFolder, c.folder);
        EXPECT_EQ(a.displayName, c.displayName);
    }
}

// What the worker gets must be what the first stage meant, whatever the folder or name.
TEST(HelperArgs, WorkerCommandLineSplitsBackIntoItsParts) {
    // Each folder stresses quoting in another way: a backslash at the end would otherwise escape
    // the closing quote, and C:\a\"b has one directly before a quote, so both need escaping.
    const std::vector<std::wstring> folders = {
        L"C:\\Games\\App", L"C:\\Games\\App\\", L"C:\\My Games\\App\\\\", L"C:\\Odd \"quoted\" name", L"C:\\a\\\"b",
    };
    for (const std::wstring& folder : folders) {
        const std::wstring line =
            lwapp::WorkerCommandLine(L"C:\\Temp\\LW1.tmp", L"C:\\Temp\\LW2.tmp", folder, L"My \"App\" \\");
        int argc = 0;
        // The array and its strings are one block, which is why a single LocalFree releases them.
        wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
        ASSERT_NE(argv, nullptr);
        // Stops the test on a wrong count, because argv[2] to argv[4] are read next.
        ASSERT_EQ(argc, 5) << testing::PrintToString(line);
        EXPECT_EQ(std::wstring(argv[0]), L"C:\\Temp\\LW1.tmp");
        EXPECT_EQ(std::wstring(argv[1]), L"/uniswork");
        EXPECT_EQ(std::wstring(argv[2]), L"C:\\Temp\\LW2.tmp");
        EXPECT_EQ(std::wstring(argv[3]), folder);
        EXPECT_EQ(std::wstring(argv[4]), L"My \"App\" \\");
        LocalFree(argv);
    }
}

TEST(HelperArgs, FolderMatchIsAPrefixWithItsBackslashInAnyCase) {
    struct Case {
        const wchar_t* module;
        const wchar_t* folder;
        bool in;
    };
    // Game2 begins with the letters of Game but has no backslash after them, so it is outside. The
    // folder's own path is outside too, and an empty folder contains nothing.
    const Case cases[] = {
        {L"C:\\Games\\Game\\x.exe", L"C:\\Games\\Game", true},
        {L"c:\\games\\GAME\\bin\\x.exe", L"C:\\Games\\Game\\", true},
        {L"C:\\Games\\Game2\\x.exe", L"C:\\Games\\Game", false},
        {L"D:\\Backup\\C:\\Games\\Game\\x.exe", L"C:\\Games\\Game", false},
        {L"C:\\Games\\Game", L"C:\\Games\\Game", false},
        {L"C:\\Games\\x.exe", L"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(lwapp::IsInFolder(c.module, c.folder), c.in) << testing::PrintToString(std::wstring(c.module));
}

}  // namespace

namespace {

// The shortcut's word names an uninstall entry; a folder (6.122's form) names none.
TEST(HelperArgs, DisplayNameComesFromTheMachinesUninstallEntry) {
    // The process id keeps test programs running side by side from sharing an entry.
    const std::wstring id = L"WareloomArgsTest" + std::to_wstring(GetCurrentProcessId());
    const std::wstring entry = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + id;
    auto set = [&](const std::wstring& name) {
        HKEY key = nullptr;
        // A failing ASSERT leaves only the lambda; the expectations after the call still run.
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, entry.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
                  ERROR_SUCCESS);
        // The size is in bytes and counts the closing NUL: 260 characters give 261 * 2 = 522.
        RegSetValueExW(key, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                       static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(key);
    };
    set(L"\u6d4b\u8bd5\u6e38\u620f");
    EXPECT_EQ(lwapp::LookUpDisplayName(id), L"\u6d4b\u8bd5\u6e38\u620f");
    set(std::wstring(199, L'n'));  // 398 bytes and the NUL: fits
    EXPECT_EQ(lwapp::LookUpDisplayName(id), std::wstring(199, L'n'));
    set(std::wstring(260, L'n'));  // longer than the name may be
    EXPECT_EQ(lwapp::LookUpDisplayName(id), L"");
    set(L"");
    EXPECT_EQ(lwapp::LookUpDisplayName(id), L"");
    // The entry has values but no subkeys, so RegDeleteKeyW can remove it. The lookup that follows
    // covers a key that does not exist.
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, entry.c_str());
    EXPECT_EQ(lwapp::LookUpDisplayName(id), L"");
    EXPECT_EQ(lwapp::LookUpDisplayName(L"C:\\My Games\\App"), L"");
    EXPECT_EQ(lwapp::LookUpDisplayName(L""), L"");
}

}  // namespace
