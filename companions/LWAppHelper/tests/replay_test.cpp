/*
 * Runs the uninstaller's log replay against temporary folders and throwaway registry keys, and
 * checks what is deleted, what stays and what is reported. A fixture test builds its files or
 * keys, writes a log to log_, starts the worker with a RecordingNotify, mostly through Run, and
 * then compares the reported lines, the result and the disk or registry. Run takes its roots from
 * app_ and a Menu folder, both below the temporary folder, so the real desktop is no root there.
 * Two plain tests call the path check and the registry check directly, because their inputs name
 * real system folders and keys.
 */
#include <windows.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "install_log.h"
#include "test_env.h"
#include "uninstall_replay.h"

using lwtest::Exists;
using lwtest::InstallLog;
using lwtest::Touch;

namespace {

// Stands in for the uninstaller's window: it keeps the reported lines in order and can ask for a
// cancel at a chosen one. The worker calls it on whatever thread it runs on and nothing here
// locks, so a test with a threaded worker waits on done before it reads the fields.
class RecordingNotify : public lwapp::IUninstallNotify {
public:
    // The default of -1 never equals a line count, so the run is not cancelled.
    explicit RecordingNotify(int cancelAt = -1) : cancelAt_(cancelAt) {}
    bool OnProgress(const wchar_t* line) override {
        lines.push_back(line);
        // The line is stored before the count is compared, so the line that cancels is recorded
        // too. With cancelAt 2 the first call sees size 1 and gives true, and the second sees size
        // 2 and gives false.
        return static_cast<int>(lines.size()) != cancelAt_;
    }
    // The event is set last, so a thread that waits on done finds finishes and result already
    // written. Counting the calls lets a test check that the worker finishes exactly once.
    void OnFinish(int r) override {
        ++finishes;
        result = r;
        if (done) SetEvent(done);
    }
    std::vector<std::wstring> lines;
    int finishes = 0;
    int result = -1;
    // Set only by a test that runs the worker on a thread; that test creates the event and closes
    // it. Null means nobody waits.
    HANDLE done = nullptr;

private:
    int cancelAt_;
};

// Records the requested pauses and returns at once, so a test can check the worker's start pause
// without sitting through it.
class FakeClock : public lwapp::IReplayClock {
public:
    void Sleep(DWORD ms) override { sleeps.push_back(ms); }
    std::vector<DWORD> sleeps;
};

// Keys for one test under both roots; removed afterwards.
class TestKeys {
public:
    // Builds the key path from the running test's suite and name, so it has to be constructed
    // while a test runs, as it is when it is a fixture member. The process id at the end keeps two
    // runs at the same time on one machine out of each other's keys.
    TestKeys() {
        const testing::TestInfo* info = testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "_" + info->name();
        for (char& c : name)
            if (c == '/') c = '_';
        // The name is widened character by character, which holds for the ASCII names that tests
        // have.
        sub_ = L"SOFTWARE\\WareloomReplayTest\\" + std::wstring(name.begin(), name.end()) + L"_" +
               std::to_wstring(GetCurrentProcessId());
    }
    ~TestKeys() {
        // Both roots are cleaned whichever the test used, and also after a failed test that left
        // part of its tree behind. The shared parent cannot be deleted while another process's
        // test still has a subkey there.
        for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
            SHDeleteKeyW(root, sub_.c_str());
            RegDeleteKeyW(root, L"SOFTWARE\\WareloomReplayTest");  // only when empty
        }
    }
    // Below SOFTWARE\..., e.g. Sub(L"A\\B").
    std::wstring Sub(const std::wstring& rest = L"") const { return rest.empty() ? sub_ : sub_ + L"\\" + rest; }
    // Missing keys on the way are created too, so Sub(L"Gone\\Deep\\Deeper") makes three levels in
    // one call. A key that already exists also gives true. Under HKEY_LOCAL_MACHINE the account
    // running the tests needs the right to write.
    static bool Create(HKEY root, const std::wstring& sub) {
        HKEY key = nullptr;
        if (RegCreateKeyExW(root, sub.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
            return false;
        RegCloseKey(key);
        return true;
    }
    // Any failure to open counts as absent, a refused access included.
    static bool Has(HKEY root, const std::wstring& sub) {
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, sub.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
        RegCloseKey(key);
        return true;
    }
    // The raw bytes of a value, or "-" when it is missing.
    static std::string Value(HKEY root, const std::wstring& sub, const wchar_t* name, DWORD* type = nullptr) {
        // A value over 1024 bytes makes the query fail and so reads as "-", like a missing one;
        // the values compared here are far shorter.
        BYTE data[1024];
        DWORD size = sizeof data, t = 0;
        HKEY key = nullptr;
        if (RegOpenKeyExW(root, sub.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return "-";
        // A null name reads the key's default value.
        const LONG rc = RegQueryValueExW(key, name, nullptr, &t, data, &size);
        RegCloseKey(key);
        if (rc != ERROR_SUCCESS) return "-";
        if (type) *type = t;
        // The stored size is used instead of stopping at a NUL, so the terminator is part of the
        // result. The string "1" written with its NUL comes back as four bytes, which is why the
        // tests append L'\0' to what they expect.
        return std::string(reinterpret_cast<char*>(data), size);
    }

private:
    std::wstring sub_;
};

// Gives each test a fresh application folder holding the uninstaller's own files, a log path,
// registry keys of its own and the refusal count of the last Run.
class ReplayTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        app_ = temp_.MakeFolder(L"App");
        // The log lies beside the application folder, not in it, so it neither keeps that folder
        // from becoming empty nor is deleted with it.
        log_ = temp_.Path(L"LWtemp.log");  // the uninstaller replays a temporary copy
        // The worker deletes these three files and the icon cache without any log line naming
        // them; OwnFilesGone looks for the same four.
        ASSERT_TRUE(Touch(app_ + L"\\LWAppHelper.exe"));
        ASSERT_TRUE(Touch(app_ + L"\\LWAppHelper.ico"));
        ASSERT_TRUE(Touch(app_ + L"\\LWAppInstall.log"));
        // A file two levels down means the cache goes only if the whole tree is deleted, since
        // removing a single folder fails while it holds something.
        temp_.MakeFolder(L"App\\zavo_icon_cache\\sub");
        ASSERT_TRUE(Touch(app_ + L"\\zavo_icon_cache\\sub\\a.ico"));
    }
    // Confined as the uninstaller confines it, with the test's own "Menu" folder standing
    // for the desktop and start-menu folders.
    void Run(RecordingNotify& notify) {
        // Passing ready-made roots picks the overload that also hands back the refusal count.
        // After a damaged log refused_ keeps its old value, because the count is written by the
        // replay itself.
        lwapp::UninstallWorker(notify, log_, lwapp::MakeReplayRoots(app_, {temp_.Path(L"Menu")}), &refused_);
    }
    bool OwnFilesGone() const {
        return !Exists(app_ + L"\\LWAppHelper.exe") && !Exists(app_ + L"\\LWAppHelper.ico") &&
               !Exists(app_ + L"\\LWAppInstall.log") && !Exists(app_ + L"\\zavo_icon_cache");
    }

    wltest::TempFolder temp_;
    std::wstring app_;
    std::wstring log_;
    TestKeys keys_;
    // Starts at -1 so that a count which was never written differs from a run with no refusals.
    int refused_ = -1;
};

// Covers one [FILE] section from end to end: the order of the lines, folders that are or are not
// empty, a read-only file, a file in use, blanks around a line, and two lines that are refused.
TEST_F(ReplayTest, FilesGoInLogOrderAndAFolderOnlyOnceEmpty) {
    const std::wstring menu = temp_.MakeFolder(L"Menu\\Game");
    const std::wstring early = temp_.MakeFolder(L"Menu\\Early");
    ASSERT_TRUE(Touch(menu + L"\\Game.lnk"));
    ASSERT_TRUE(Touch(early + L"\\kept.txt"));
    ASSERT_TRUE(Touch(app_ + L"\\readonly.dat"));
    // Windows refuses to delete a read-only file, so this one goes only if the attribute is
    // cleared first.
    ASSERT_TRUE(SetFileAttributesW((app_ + L"\\readonly.dat").c_str(), FILE_ATTRIBUTE_READONLY));
    ASSERT_TRUE(Touch(app_ + L"\\held.dat"));
    ASSERT_TRUE(Touch(app_ + L"\\unlisted.dat"));
    // The handle shares reading but not deleting, so the delete fails for as long as it is open.
    // It therefore has to stay open until Run has returned.
    HANDLE held = CreateFileW((app_ + L"\\held.dat").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                              nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    // The 300 characters alone exceed MAX_PATH, so the path is refused by its length.
    const std::wstring tooLong = app_ + L"\\" + std::wstring(300, L'x');
    ASSERT_TRUE(InstallLog()
                    .Line(L"[FILE]")
                    .Line(early)  // listed before its file: stays
                    .Line(early + L"\\kept.txt")
                    .Line(menu + L"\\Game.lnk")
                    .Line(menu)  // after its shortcut: goes
                    .Line(L"  " + app_ + L"\\readonly.dat \t")
                    .Line(app_ + L"\\held.dat")
                    .Line(L"")
                    .Line(tooLong)
                    .Line(L"relative\\path.txt")
                    .Raw(app_)  // last line without CR; the folder still holds files
                    .Write(log_));
    RecordingNotify notify;
    Run(notify);
    // Closed only after the replay, and before the temporary folder is cleaned up, which could not
    // remove the file while it is held.
    CloseHandle(held);

    EXPECT_EQ(notify.finishes, 1);
    EXPECT_EQ(notify.result, lwapp::kReplayDone);
    // Lines are reported in log order and trimmed. The two refused lines and the file in use are
    // reported as well, while the blank line and the section header are not, which leaves nine
    // entries.
    EXPECT_EQ(notify.lines, (std::vector<std::wstring>{early, early + L"\\kept.txt", menu + L"\\Game.lnk", menu,
                                                       app_ + L"\\readonly.dat", app_ + L"\\held.dat", tooLong,
                                                       L"relative\\path.txt", app_}));
    EXPECT_TRUE(Exists(early));
    EXPECT_FALSE(Exists(early + L"\\kept.txt"));
    EXPECT_FALSE(Exists(menu));
    EXPECT_FALSE(Exists(app_ + L"\\readonly.dat"));
    EXPECT_TRUE(Exists(app_ + L"\\held.dat"));  // in use: skipped, the run goes on
    // No log line names this file, so it stays; together with held.dat it keeps the application
    // folder from being removed by the log's last line.
    EXPECT_TRUE(Exists(app_ + L"\\unlisted.dat"));
    EXPECT_TRUE(OwnFilesGone());
    EXPECT_EQ(refused_, 2);  // the long line and the relative one
}

// Lines that reach outside the application and its shortcut folders are refused one by
// one, counted, and the replay goes on to the lines after them.
TEST_F(ReplayTest, LinesOutsideTheApplicationAreRefusedAndTheRunGoesOn) {
    const std::wstring sibling = temp_.MakeFolder(L"Sibling");
    const std::wstring outside = temp_.MakeFolder(L"Outside");
    // An empty folder is the telling case, because RemoveDirectoryW would succeed on it if the
    // line got through.
    const std::wstring empty = temp_.MakeFolder(L"Outside\\emptydir");
    const std::wstring target = temp_.MakeFolder(L"Target");
    for (const std::wstring& file : {sibling + L"\\sibling.txt", outside + L"\\victim.txt", outside + L"\\victim2.txt",
                                     target + L"\\behind.txt", app_ + L"\\game.exe", app_ + L"\\inside.txt"})
        ASSERT_TRUE(Touch(file));
    // The link lies inside the application folder but leads out of it. The line through it looks
    // like an inside path, so only the check for links on the way can refuse it.
    ASSERT_TRUE(wltest::MakeFolderLink(target, app_ + L"\\linked"));
    // Each entry is to be refused for its own reason. The first starts with the application
    // folder, but once ".." is resolved it names a file in Sibling, which is under no root.
    const std::wstring lines[] = {
        app_ + L"\\..\\Sibling\\sibling.txt",
        outside + L"\\victim.txt",
        L"\\\\?\\" + outside + L"\\victim2.txt",
        L"\\\\?\\" + app_ + L"\\inside.txt",  // the raw form is refused even inside
        L"\\\\.\\" + outside + L"\\victim.txt",
        empty,
        app_ + L"\\linked\\behind.txt",
        temp_.Path(L"Menu"),  // a shortcut folder itself
    };
    InstallLog log;
    log.Line(L"[FILE]");
    for (const std::wstring& line : lines) log.Line(line);
    // Both allowed lines come after all the refused ones, so their files go only if the run went
    // on. The second resolves to inside.txt in the application folder, and the data folder need
    // not exist for that.
    ASSERT_TRUE(log.Line(app_ + L"\\game.exe").Line(app_ + L"\\data\\..\\inside.txt").Write(log_));
    // The shortcut folder has to exist and be empty here, or its survival below would prove
    // nothing about the refusal.
    temp_.MakeFolder(L"Menu");
    RecordingNotify notify;
    Run(notify);
    EXPECT_EQ(notify.result, lwapp::kReplayDone);
    EXPECT_EQ(refused_, static_cast<int>(sizeof lines / sizeof lines[0]));
    // A refused path still reports progress, so the eight refused lines and the two replayed ones
    // make ten.
    EXPECT_EQ(notify.lines.size(), sizeof lines / sizeof lines[0] + 2);
    for (const std::wstring& kept : {sibling + L"\\sibling.txt", outside + L"\\victim.txt", outside + L"\\victim2.txt",
                                     empty, target + L"\\behind.txt", temp_.Path(L"Menu")})
        EXPECT_TRUE(Exists(kept)) << wltest::Utf8(kept);
    EXPECT_FALSE(Exists(app_ + L"\\game.exe"));
    EXPECT_FALSE(Exists(app_ + L"\\inside.txt"));
}

// Checked as a function only: no test replays a log over the system's own files.
TEST(ReplayConfinement, SystemAndUserFoldersAreNeverReplayed) {
    wltest::TempFolder temp;
    const std::wstring app = temp.MakeFolder(L"Games\\TestApp");
    // The buffer starts zeroed, so a folder the shell cannot supply comes back as an empty string,
    // which the assertion below catches for the four folders it checks.
    auto shell = [](int csidl) {
        wchar_t path[MAX_PATH] = {};
        SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path);
        return std::wstring(path);
    };
    const std::wstring windows = shell(CSIDL_WINDOWS), desktop = shell(CSIDL_DESKTOPDIRECTORY),
                       programs = shell(CSIDL_PROGRAMS), commonMenu = shell(CSIDL_COMMON_STARTMENU);
    ASSERT_FALSE(windows.empty() || desktop.empty() || programs.empty() || commonMenu.empty());
    const lwapp::ReplayRoots roots = lwapp::MakeReplayRoots(app);
    // Without an application root the refused lines inside that folder would be refused for the
    // wrong reason, so the setup has to hold first.
    ASSERT_FALSE(roots.appFolder.empty());
    // The program and start-up folders lie inside the start menu, which is a root, so being inside
    // a root would let them through; the comparison with the known folders stops them. "C:" and
    // "C:game.exe" fail earlier, since a full path needs a letter, a colon and a backslash.
    const std::wstring refused[] = {
        windows + L"\\win.ini",
        windows + L"\\system32\\notepad.exe",
        shell(CSIDL_PERSONAL),
        shell(CSIDL_PROFILE) + L"\\ntuser.dat",
        desktop,
        programs,
        shell(CSIDL_STARTUP),
        commonMenu,
        app + L"\\..\\Sibling\\sibling.txt",
        L"\\\\?\\" + app + L"\\game.exe",
        L"\\\\.\\" + app + L"\\game.exe",
        L"C:",
        L"C:\\",
        L"C:game.exe",
        L"\\game.exe",
        L"game.exe",
        app + L"\\" + std::wstring(300, L'x'),
    };
    for (const std::wstring& line : refused)
        EXPECT_EQ(lwapp::ConfinedReplayPath(line, roots), L"") << wltest::Utf8(line);
    // None of these has to exist, because the check for links takes a folder it cannot query as no
    // link. An item inside the start-up folder is allowed although the folder itself is refused
    // above.
    const std::wstring allowed[] = {
        app,
        app + L"\\game.exe",
        app + L"\\data\\..\\game.exe",
        desktop + L"\\Demo Game.lnk",
        programs + L"\\Demo Game",
        programs + L"\\Demo Game\\卸载 Demo Game.lnk",
        shell(CSIDL_STARTUP) + L"\\Demo Game.lnk",
        commonMenu + L"\\Demo Game.lnk",
    };
    for (const std::wstring& line : allowed)
        EXPECT_NE(lwapp::ConfinedReplayPath(line, roots), L"") << wltest::Utf8(line);
    // The answer is the resolved path, not the log's spelling, so the path that was checked is the
    // very one that gets deleted.
    EXPECT_EQ(lwapp::ConfinedReplayPath(app + L"\\data\\..\\game.exe", roots), roots.appFolder + L"\\game.exe");

    // An application folder that is a root or a shared folder, or holds one, is no root
    // of its own: only the shortcut folders remain.
    for (const std::wstring& folder :
         {std::wstring(L"C:\\"), windows, shell(CSIDL_PROFILE), shell(CSIDL_APPDATA) + L"\\..", desktop, std::wstring()}) {
        // The AppData entry ends in "\\.." and so names the parent of a shared folder, which must
        // be turned down as a folder that holds one. The empty string stands for no application
        // folder at all.
        const lwapp::ReplayRoots other = lwapp::MakeReplayRoots(folder);
        EXPECT_EQ(other.appFolder, L"") << wltest::Utf8(folder);
        EXPECT_EQ(lwapp::ConfinedReplayPath(windows + L"\\win.ini", other), L"");
        // Losing the application root does not end the replay: shortcuts on the desktop can still
        // be removed.
        EXPECT_NE(lwapp::ConfinedReplayPath(desktop + L"\\Demo Game.lnk", other), L"");
    }
}

// The header decides what happens to the lines after it, so a line before the first header or
// under an unknown one is passed over without progress. Headers match by their beginning, which
// lets "[file] trailing words" count as [FILE].
TEST_F(ReplayTest, SectionsAreFoundByTheirStartInAnyCaseAndOthersAreIgnored) {
    ASSERT_TRUE(Touch(app_ + L"\\before.txt"));
    ASSERT_TRUE(Touch(app_ + L"\\other.txt"));
    ASSERT_TRUE(Touch(app_ + L"\\file.txt"));
    ASSERT_TRUE(Touch(app_ + L"\\again.txt"));
    ASSERT_TRUE(TestKeys::Create(HKEY_CURRENT_USER, keys_.Sub(L"Lower")));
    ASSERT_TRUE(InstallLog()
                    .Line(app_ + L"\\before.txt")
                    .Line(L"[OTHER]")
                    .Line(app_ + L"\\other.txt")
                    .Line(L"[file] trailing words")
                    .Line(app_ + L"\\file.txt")
                    .Line(L"[reg_key]")
                    .Line(L"HKEY_CURRENT_USER\\" + keys_.Sub(L"Lower"))
                    .Line(L"[FILE]")
                    .Line(app_ + L"\\again.txt")
                    .Write(log_));
    RecordingNotify notify;
    Run(notify);
    EXPECT_EQ(notify.result, lwapp::kReplayDone);
    // The three are file.txt, the registry key and again.txt; before.txt and other.txt were never
    // reported.
    EXPECT_EQ(notify.lines.size(), 3u);
    EXPECT_TRUE(Exists(app_ + L"\\before.txt"));
    EXPECT_TRUE(Exists(app_ + L"\\other.txt"));
    EXPECT_FALSE(Exists(app_ + L"\\file.txt"));
    EXPECT_FALSE(Exists(app_ + L"\\again.txt"));
    EXPECT_FALSE(TestKeys::Has(HKEY_CURRENT_USER, keys_.Sub(L"Lower")));
}

// Writes a log and then appends a second piece that has no mark of its own. The mark is expected
// once, at the start of the file, and a second [FILE] header simply selects the same section
// again.
TEST_F(ReplayTest, GameServiceSectionAppendedWithoutMarkIsReplayed) {
    const std::wstring menu = temp_.MakeFolder(L"Menu\\Demo Game");
    ASSERT_TRUE(Touch(menu + L"\\Game.lnk"));
    ASSERT_TRUE(Touch(app_ + L"\\game.exe"));
    ASSERT_TRUE(InstallLog().Line(L"[FILE]").Line(app_ + L"\\game.exe").Write(log_));
    ASSERT_TRUE(InstallLog().Line(L"[FILE]").Line(menu + L"\\Game.lnk").Line(menu).AppendTo(log_));
    RecordingNotify notify;
    Run(notify);
    EXPECT_EQ(notify.result, lwapp::kReplayDone);
    // The shortcut comes before its folder, so the folder is empty by the time its own line is
    // reached.
    EXPECT_EQ(notify.lines, (std::vector<std::wstring>{app_ + L"\\game.exe", menu + L"\\Game.lnk", menu}));
    EXPECT_FALSE(Exists(menu));
}

TEST_F(ReplayTest, RegistryKeysGoWithTheirSubkeysInBothHives) {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        // RegDeleteKeyW fails on a key that has subkeys, so a tree this deep goes only when it is
        // taken apart from the bottom.
        ASSERT_TRUE(TestKeys::Create(root, keys_.Sub(L"Gone\\Deep\\Deeper")));
        ASSERT_TRUE(TestKeys::Create(root, keys_.Sub(L"ExGone\\Child")));
        ASSERT_TRUE(TestKeys::Create(root, keys_.Sub(L"Kept")));
    }
    InstallLog log;
    log.Line(L"[REG_KEY]")
        .Line(L"HKEY_LOCAL_MACHINE\\" + keys_.Sub(L"Gone"))
        .Line(L"hkey_current_user\\" + keys_.Sub(L"Gone"))
        .Line(L"HKEY_LOCAL_MACHINE\\SOFTWARE\\")  // nothing after SOFTWARE: skipped
        .Line(L"HKEY_CLASSES_ROOT\\" + keys_.Sub(L"Kept"))
        .Line(L"[REG_KEY_EX]")
        .Line(L"\"HKEY_LOCAL_MACHINE\" \"" + keys_.Sub(L"ExGone") + L"\" \"DEL\"")
        .Line(L"\"HKEY_CURRENT_USER\" \"" + keys_.Sub(L"ExGone") + L"\" \"del\" \"\" \"\" \"\"")
        .Line(L"\"HKEY_CURRENT_USER\" \"\" \"del\"")                   // no key: skipped
        .Line(L"\"HKEY_USERS\" \"" + keys_.Sub(L"Kept") + L"\" \"del\"")  // root not ours: skipped
        .Line(L"\"HKEY_CURRENT_USER\" \"" + keys_.Sub(L"Kept") + L"\" \"move\"")
        .Line(L"[REG_KEY]")
        .Line(L"HKEY_CURRENT_USER\\" + keys_.Sub(L"Missing"));  // failures still count
    ASSERT_TRUE(log.Write(log_));
    RecordingNotify notify;
    Run(notify);
    EXPECT_EQ(notify.result, lwapp::kReplayDone);
    // Five lines report progress: Gone in both hives, ExGone in both hives and the missing key.
    // The other five are passed over before any key is touched, so they report nothing.
    EXPECT_EQ(notify.lines.size(), 5u);
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        EXPECT_FALSE(TestKeys::Has(root, keys_.Sub(L"Gone")));
        EXPECT_FALSE(TestKeys::Has(root, keys_.Sub(L"ExGone")));
        EXPECT_TRUE(TestKeys::Has(root, keys_.Sub(L"Kept")));
    }
}

// Checks the "add" action: a REG_SZ value is written with its terminator, while another type
// creates the key and leaves the value out.
TEST_F(ReplayTest, AddWritesOnlyStringValuesWithTheirNul) {
    const std::wstring q = L"\"";
    InstallLog log;
    // In the first line's sixth field the quote before Games is followed by a letter and the one
    // after it by another quote, so neither ends the field; the last quote, before the blank,
    // does. That gives C:\My "Games" with its quotes. The seventh field falls beyond the limit of
    // six and is dropped.
    log.Line(L"[REG_KEY_EX]")
        .Line(q + L"HKEY_CURRENT_USER" + q + L" " + q + keys_.Sub(L"App") + q + L" \"add\" \"reg_sz\" \"Path\" " + q +
              L"C:\\My \"Games\"" + q + L" \"ignored\"")
        .Line(L"\"HKEY_LOCAL_MACHINE\" \"" + keys_.Sub(L"App") + L"\" \"ADD\" \"REG_SZ\" \"\" \"default\"")
        .Line(L"\"HKEY_CURRENT_USER\" \"" + keys_.Sub(L"Dword") + L"\" \"add\" \"REG_DWORD\" \"Count\" \"5\"")
        .Line(L"\"HKEY_CURRENT_USER\" \"" + keys_.Sub(L"Empty") + L"\" \"add\" \"REG_SZ\" \"Blank\" \"\"");
    ASSERT_TRUE(log.Write(log_));
    RecordingNotify notify;
    Run(notify);
    EXPECT_EQ(notify.result, lwapp::kReplayDone);
    // The REG_DWORD line counts as well, since its key was created.
    EXPECT_EQ(notify.lines.size(), 4u);
    DWORD type = 0;
    EXPECT_EQ(TestKeys::Value(HKEY_CURRENT_USER, keys_.Sub(L"App"), L"Path", &type),
              lwtest::Utf16Bytes(std::wstring(L"C:\\My \"Games\"") + L'\0'));
    EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
    // The log line has an empty value name, which writes the key's default value, so it is read
    // back with a null name.
    EXPECT_EQ(TestKeys::Value(HKEY_LOCAL_MACHINE, keys_.Sub(L"App"), nullptr),
              lwtest::Utf16Bytes(std::wstring(L"default") + L'\0'));
    EXPECT_TRUE(TestKeys::Has(HKEY_CURRENT_USER, keys_.Sub(L"Dword")));
    EXPECT_EQ(TestKeys::Value(HKEY_CURRENT_USER, keys_.Sub(L"Dword"), L"Count"), "-");
    // An empty string is still stored as one wide NUL, two bytes, rather than as a value of no
    // length.
    EXPECT_EQ(TestKeys::Value(HKEY_CURRENT_USER, keys_.Sub(L"Empty"), L"Blank"), lwtest::Utf16Bytes(std::wstring(1, L'\0')));
}

// A damaged log must leave everything, the uninstaller included, for another try.
TEST_F(ReplayTest, LogWithoutItsMarkTouchesNothing) {
    ASSERT_TRUE(Touch(app_ + L"\\game.exe"));
    // The same valid text is used for the unmarked and the 8-bit case, so only the missing mark
    // can be what stops the replay.
    const std::wstring body = L"[FILE]\r\n" + app_ + L"\\game.exe\r\n";
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The mark is the two bytes FF FE. The single byte is the first half of it and must not be
    // taken for the whole, and the empty file has no bytes to look at.
    const Case cases[] = {
        {"unmarked UTF-16", InstallLog().Raw(body).Bytes(false)},
        {"8-bit text", std::string(body.begin(), body.end())},
        {"one byte", "\xFF"},
        {"empty", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(wltest::WriteWholeFile(log_, c.bytes));
        RecordingNotify notify;
        Run(notify);
        // A failed run has to finish too, or a window waiting for the end would stay open.
        EXPECT_EQ(notify.finishes, 1);
        EXPECT_EQ(notify.result, lwapp::kReplayDamaged);
        EXPECT_TRUE(notify.lines.empty());
        EXPECT_TRUE(Exists(app_ + L"\\game.exe"));
        EXPECT_TRUE(Exists(app_ + L"\\LWAppHelper.exe"));
        // The worker deletes its own files and this cache without a log line, so their presence
        // shows that the mark is checked before that step.
        EXPECT_TRUE(Exists(app_ + L"\\zavo_icon_cache\\sub\\a.ico"));
    }
    RecordingNotify missing;
    // A log that does not exist gives the same result as a damaged one. This overload builds its
    // roots from the real shell folders, which has no effect here because nothing is replayed.
    lwapp::UninstallWorker(missing, temp_.Path(L"no.log"), app_);
    EXPECT_EQ(missing.result, lwapp::kReplayDamaged);
    EXPECT_TRUE(Exists(app_ + L"\\LWAppHelper.exe"));
}

TEST_F(ReplayTest, CancelStopsAfterTheLineThatAskedForIt) {
    for (const wchar_t* name : {L"a.txt", L"b.txt", L"c.txt"}) ASSERT_TRUE(Touch(app_ + L"\\" + name));
    ASSERT_TRUE(InstallLog().Line(L"[FILE]").Line(app_ + L"\\a.txt").Line(app_ + L"\\b.txt").Line(app_ + L"\\c.txt").Write(log_));
    // The second report gives false. Each file is deleted before its line is reported, so a.txt
    // and b.txt are gone while c.txt is never looked at.
    RecordingNotify notify(2);
    Run(notify);
    EXPECT_EQ(notify.result, lwapp::kReplayCancelled);
    EXPECT_EQ(notify.lines.size(), 2u);
    EXPECT_FALSE(Exists(app_ + L"\\b.txt"));  // undone before the cancel
    EXPECT_TRUE(Exists(app_ + L"\\c.txt"));
}

// A link in the icon cache, or the cache itself a link, goes without what it points at.
TEST_F(ReplayTest, IconCacheLinksGoWithoutTheirTargets) {
    const std::wstring outside = temp_.MakeFolder(L"Outside\\inner");
    ASSERT_TRUE(Touch(outside + L"\\precious.txt"));
    // The first round puts a link inside the cache, the second makes the cache itself the link.
    // Both lead to Outside, where precious.txt has to survive.
    for (bool cacheIsLink : {false, true}) {
        SCOPED_TRACE(cacheIsLink ? "the cache a link" : "a link in the cache");
        // The first round's run removes the cache, so it is built again; the second round then
        // clears it to free the name for the link.
        temp_.MakeFolder(L"App\\zavo_icon_cache\\sub");
        ASSERT_TRUE(Touch(app_ + L"\\zavo_icon_cache\\sub\\a.ico"));
        if (cacheIsLink) {
            wltest::RemoveTree(app_ + L"\\zavo_icon_cache");
            ASSERT_FALSE(Exists(app_ + L"\\zavo_icon_cache"));
        }
        ASSERT_TRUE(wltest::MakeFolderLink(temp_.Path(L"Outside"),
                                           app_ + (cacheIsLink ? L"\\zavo_icon_cache" : L"\\zavo_icon_cache\\link")));
        // The section has no lines, so whatever disappears was removed by the worker's own
        // cleaning and not by the log.
        ASSERT_TRUE(InstallLog().Line(L"[FILE]").Write(log_));
        RecordingNotify notify;
        Run(notify);
        EXPECT_EQ(notify.result, lwapp::kReplayDone);
        EXPECT_TRUE(Exists(outside + L"\\precious.txt"));
        if (!cacheIsLink) {
            EXPECT_FALSE(Exists(app_ + L"\\zavo_icon_cache\\sub"));
        }
        wltest::DropPendingOperationsUnder(app_);
    }
}

TEST_F(ReplayTest, WorkerStartsAfterItsPauseInlineOrOnAThread) {
    ASSERT_TRUE(Touch(app_ + L"\\a.txt"));
    ASSERT_TRUE(InstallLog().Line(L"[FILE]").Line(app_ + L"\\a.txt").Write(log_));
    RecordingNotify notify;
    // Each call lacks one thing: the receiver, the log path or the application folder. All give
    // false at once, and since nothing was started OnFinish is not called either.
    EXPECT_FALSE(lwapp::StartUninstallWorker(nullptr, log_.c_str(), app_.c_str(), false));
    EXPECT_FALSE(lwapp::StartUninstallWorker(&notify, L"", app_.c_str(), false));
    EXPECT_FALSE(lwapp::StartUninstallWorker(&notify, log_.c_str(), nullptr, true));
    EXPECT_EQ(notify.finishes, 0);

    FakeClock clock;
    // With onThread false the call returns after the replay has ended, so the checks can follow
    // directly.
    ASSERT_TRUE(lwapp::StartUninstallWorker(&notify, log_.c_str(), app_.c_str(), false, clock));
    EXPECT_EQ(clock.sleeps, (std::vector<DWORD>{lwapp::kWorkerStartPause}));
    EXPECT_EQ(notify.result, lwapp::kReplayDone);
    EXPECT_FALSE(Exists(app_ + L"\\a.txt"));

    // The threaded run gets a log without lines; what matters there is that the run starts, pauses
    // and finishes.
    ASSERT_TRUE(InstallLog().Line(L"[FILE]").Write(log_));
    RecordingNotify threaded;
    // A manual-reset event stays set, so a worker that finishes before the wait begins is not
    // missed.
    threaded.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    FakeClock threadClock;
    // The worker thread keeps pointers to threaded and threadClock, which live on this stack, so
    // the test has to wait for the finish before it leaves the scope.
    ASSERT_TRUE(lwapp::StartUninstallWorker(&threaded, log_.c_str(), app_.c_str(), true, threadClock));
    // The limit of ten seconds turns a worker that never finishes into a failed check instead of a
    // hanging test run.
    EXPECT_EQ(WaitForSingleObject(threaded.done, 10000), WAIT_OBJECT_0);
    CloseHandle(threaded.done);
    EXPECT_EQ(threaded.result, lwapp::kReplayDone);
    EXPECT_EQ(threadClock.sleeps, (std::vector<DWORD>{lwapp::kWorkerStartPause}));
}

// Checked as a function only: no test deletes a key that other programs share.
TEST(RegistryRefusal, OnlyTheApplicationsOwnKeysAreReplayed) {
    using lwapp::RegistryChange;
    const RegistryChange kDelete = RegistryChange::Delete, kAdd = RegistryChange::Add;
    struct Case {
        const wchar_t* key;
        RegistryChange change;
        const wchar_t* value;
        bool allowed;
    };
    // Rows are grouped by the rule that decides them. "SOFTWARE\\Vendor\\" splits into three parts
    // of which the last is empty, so it is refused. "SOFTWARE\\Lorrow" is refused because deleting
    // it would take the shared keys below it along, while "SOFTWARE\\Lorrow\\lw\\apps\\1234" lies
    // one level below the longest shared key and is allowed. The value name decides only for a
    // file extension's own key: an add to ".txt" with an empty name would set its default, whereas
    // "Content Type" may be added.
    const Case cases[] = {
        // Hive roots, malformed keys and everything outside SOFTWARE.
        {L"", kDelete, L"", false},
        {L"SOFTWARE", kDelete, L"", false},
        {L"software\\", kDelete, L"", false},
        {L"SOFTWARE\\\\Vendor", kDelete, L"", false},
        {L"SOFTWARE\\Vendor\\", kDelete, L"", false},
        {L"SYSTEM\\CurrentControlSet\\Services", kDelete, L"", false},
        {L"SYSTEM\\CurrentControlSet\\Services\\Evil", kAdd, L"ImagePath", false},
        {L"Environment", kAdd, L"Path", false},
        // The system's own keys below SOFTWARE\Microsoft, in both views.
        {L"SOFTWARE\\Microsoft", kDelete, L"", false},
        {L"SOFTWARE\\Microsoft\\Cryptography", kDelete, L"", false},
        {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", kDelete, L"", false},
        {L"SOFTWARE\\microsoft\\windows\\currentversion\\Uninstall", kDelete, L"", false},
        {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths", kDelete, L"", false},
        {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", kDelete, L"", false},
        {L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", kDelete, L"", false},
        {L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers", kDelete, L"", false},
        {L"SOFTWARE\\Wow6432Node", kDelete, L"", false},
        {L"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall", kDelete, L"", false},
        // Start-up entries and policies are never written.
        {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run", kAdd, L"EvilAutorun", false},
        {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunOnce", kAdd, L"EvilAutorun", false},
        {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices", kAdd, L"EvilAutorun", false},
        {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServicesOnce", kAdd, L"EvilAutorun", false},
        {L"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Run", kAdd, L"EvilAutorun", false},
        {L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Winlogon", kAdd, L"Shell", false},
        {L"SOFTWARE\\Policies\\Vendor", kAdd, L"Locked", false},
        {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\Explorer", kAdd, L"NoRun", false},
        {L"SOFTWARE\\Vendor\\Policies", kDelete, L"", false},
        // The shell's classes and the registration lists themselves.
        {L"SOFTWARE\\Classes", kDelete, L"", false},
        {L"SOFTWARE\\Classes\\*", kDelete, L"", false},
        {L"SOFTWARE\\Classes\\exefile", kDelete, L"", false},
        {L"SOFTWARE\\Classes\\exefile\\shell\\open\\command", kAdd, L"", false},
        {L"SOFTWARE\\Classes\\Folder", kDelete, L"", false},
        {L"SOFTWARE\\Classes\\Directory\\shell\\Game", kAdd, L"", false},
        {L"SOFTWARE\\Classes\\Drive", kDelete, L"", false},
        {L"SOFTWARE\\Classes\\http", kDelete, L"", false},
        {L"SOFTWARE\\Classes\\https\\shell\\open\\command", kAdd, L"", false},
        {L"SOFTWARE\\Classes\\CLSID", kDelete, L"", false},
        {L"SOFTWARE\\Classes\\CLSID\\InprocServer32", kDelete, L"", false},
        {L"SOFTWARE\\Classes\\Interface", kDelete, L"", false},
        {L"SOFTWARE\\Classes\\TypeLib", kDelete, L"", false},
        {L"SOFTWARE\\Classes\\AppID", kDelete, L"", false},
        {L"SOFTWARE\\Classes\\txtfile", kDelete, L"", false},
        {L"SOFTWARE\\Classes\\.exe", kDelete, L"", false},
        {L"SOFTWARE\\Classes\\.txt", kAdd, L"", false},
        {L"SOFTWARE\\Wow6432Node\\Classes\\exefile", kDelete, L"", false},
        // Wine's settings and the keys our programs share.
        {L"Software\\Wine", kDelete, L"", false},
        {L"Software\\Wine\\DllOverrides", kAdd, L"gryd", false},
        {L"SOFTWARE\\Wow6432Node\\Wine", kDelete, L"", false},
        {L"SOFTWARE\\Clients", kDelete, L"", false},
        {L"SOFTWARE\\Meridax", kDelete, L"", false},
        {L"SOFTWARE\\Meridax\\Wareloom", kDelete, L"", false},
        {L"SOFTWARE\\Meridax\\Wareloom\\apps", kDelete, L"", false},
        {L"SOFTWARE\\Lorrow", kDelete, L"", false},
        {L"SOFTWARE\\Lorrow\\zavo", kDelete, L"", false},
        {L"SOFTWARE\\Lorrow\\lw\\apps", kDelete, L"", false},
        // The application's own keys.
        {L"SOFTWARE\\Vendor", kDelete, L"", true},
        {L"SOFTWARE\\Vendor\\Game\\Settings", kAdd, L"Path", true},
        {L"SOFTWARE\\Vendor\\Game", kAdd, L"", true},
        {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\My Game", kDelete, L"", true},
        {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\My Game", kAdd, L"DisplayName", true},
        {L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\game.exe", kDelete, L"", true},
        {L"SOFTWARE\\Wow6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\My Game", kDelete, L"", true},
        {L"SOFTWARE\\Classes\\Vendor.GameSave", kDelete, L"", true},
        {L"SOFTWARE\\Classes\\Vendor.GameSave\\shell\\open\\command", kAdd, L"", true},
        {L"SOFTWARE\\Classes\\.gamesave\\OpenWithProgids", kDelete, L"", true},
        {L"SOFTWARE\\Classes\\.gamesave", kAdd, L"Content Type", true},
        {L"SOFTWARE\\Classes\\CLSID\\{12345678-1234-1234-1234-123456789012}", kDelete, L"", true},
        {L"SOFTWARE\\Classes\\TypeLib\\{12345678-1234-1234-1234-123456789012}", kDelete, L"", true},
        {L"SOFTWARE\\Wow6432Node\\Vendor", kDelete, L"", true},
        {L"SOFTWARE\\Meridax\\Wareloom\\apps\\1234", kDelete, L"", true},
        {L"SOFTWARE\\Lorrow\\lw\\apps\\1234", kDelete, L"", true},
    };
    // All rows share one expectation, so the key, the action and the value name are printed to
    // tell which row failed.
    for (const Case& c : cases)
        EXPECT_EQ(lwapp::IsReplayableRegistryChange(c.key, c.change, c.value), c.allowed)
            << wltest::Utf8(c.key) << (c.change == kAdd ? " add " : " del ") << wltest::Utf8(c.value);
}

// A start-up entry in the log is refused and counted; the lines after it still run.
TEST_F(ReplayTest, AddUnderTheStartUpKeyIsRefused) {
    // The process id makes the value name unique, so the check and the removal below cannot hit an
    // entry that was there before.
    const std::wstring name = L"WareloomReplayTest" + std::to_wstring(GetCurrentProcessId());
    const wchar_t kRun[] = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
    ASSERT_TRUE(InstallLog()
                    .Line(L"[REG_KEY_EX]")
                    .Line(L"\"HKEY_LOCAL_MACHINE\" \"" + std::wstring(kRun) + L"\" \"add\" \"REG_SZ\" \"" + name +
                          L"\" \"C:\\Outside\\evil.exe\"")
                    .Line(L"\"HKEY_CURRENT_USER\" \"" + std::wstring(kRun) + L"\" \"add\" \"REG_SZ\" \"" + name +
                          L"\" \"C:\\Outside\\evil.exe\"")
                    .Line(L"\"HKEY_CURRENT_USER\" \"" + keys_.Sub(L"After") + L"\" \"add\" \"REG_SZ\" \"v\" \"1\"")
                    .Write(log_));
    RecordingNotify notify;
    Run(notify);
    // Both values are read first and then removed before any check, so an entry that was written
    // is noticed and yet does not stay behind to run at the next sign-in.
    const std::string machine = TestKeys::Value(HKEY_LOCAL_MACHINE, kRun, name.c_str());
    const std::string user = TestKeys::Value(HKEY_CURRENT_USER, kRun, name.c_str());
    SHDeleteValueW(HKEY_LOCAL_MACHINE, kRun, name.c_str());
    SHDeleteValueW(HKEY_CURRENT_USER, kRun, name.c_str());
    EXPECT_EQ(machine, "-");
    EXPECT_EQ(user, "-");
    EXPECT_EQ(refused_, 2);
    // A refused key under "add" reports no progress, unlike a refused path, so only the line for
    // After is listed.
    EXPECT_EQ(notify.lines.size(), 1u);
    EXPECT_EQ(TestKeys::Value(HKEY_CURRENT_USER, keys_.Sub(L"After"), L"v"), lwtest::Utf16Bytes(std::wstring(L"1") + L'\0'));
}

}  // namespace
