// The install of a game item into a folder (shortcuts, install log, uninstall link, the
// sandbox copy removed) and its images, over the client stand-in and a shell seam whose
// desktop and programs folders lie in the test's own folder.
#include <gtest/gtest.h>

#include <shlobj.h>
#include <shobjidl.h>

#include <algorithm>
#include <thread>

#include "data_folders.h"
#include "item_fixture.h"
#include "net_test_support.h"
#include "shared_helpers.h"

namespace {

using namespace grydtest;

// Both folder lookups succeed and hand back paths that the fixture sets, so links are saved below
// the test's base folder. NotifyPathChanged keeps its calls in order, which lets a case compare
// the list with the links one by one and notice an extra one.
class FolderShell final : public gryd::ShellSeam {
public:
    void NotifyAssocChanged() override {}
    std::vector<std::wstring> OpenWindowLocations() override { return {}; }
    bool DesktopFolder(std::wstring* out) override {
        *out = desktop;
        return true;
    }
    bool ProgramsFolder(std::wstring* out) override {
        // Made on request, where the desktop folder is made in SetUp. The result is ignored
        // because a second request finds the folder already there. CreateDirectoryW makes one
        // level only, so the parent must exist.
        CreateDirectoryW(programs.c_str(), nullptr);
        *out = programs;
        return true;
    }
    void NotifyPathChanged(const std::wstring& path) override { notified.push_back(path); }
    std::wstring desktop, programs;
    std::vector<std::wstring> notified;
};

// The index starts at -1, so the 0 that a case expects shows that an icon location was really
// read.
struct Link {
    std::wstring path, arguments, icon, description, folder;
    int iconIndex = -1;
};

// A saved link read back through the shell link interface; empty path when it cannot be read.
Link ReadLink(const std::wstring& file) {
    // COM must be initialised on the calling thread, which Install::SetUp does. Each field is
    // filled only when its own getter succeeds, so a failed getter leaves that field empty and
    // shows up in the comparison.
    Link link;
    IShellLinkW* shellLink = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                reinterpret_cast<void**>(&shellLink))))
        return link;
    IPersistFile* persist = nullptr;
    // Load has to succeed before the getters have anything to return. When QueryInterface fails,
    // the second half is skipped and persist stays null, which is why its Release below is
    // guarded.
    if (SUCCEEDED(shellLink->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&persist))) &&
        SUCCEEDED(persist->Load(file.c_str(), STGM_READ))) {
        wchar_t text[1024];
        // SLGP_RAWPATH gives the path as stored in the link, with environment variables left
        // unexpanded.
        if (SUCCEEDED(shellLink->GetPath(text, 1024, nullptr, SLGP_RAWPATH))) link.path = text;
        if (SUCCEEDED(shellLink->GetArguments(text, 1024))) link.arguments = text;
        if (SUCCEEDED(shellLink->GetIconLocation(text, 1024, &link.iconIndex))) link.icon = text;
        if (SUCCEEDED(shellLink->GetDescription(text, 1024))) link.description = text;
        if (SUCCEEDED(shellLink->GetWorkingDirectory(text, 1024))) link.folder = text;
    }
    if (persist) persist->Release();
    shellLink->Release();
    return link;
}

// True for folders as well as files. Any failed lookup counts as absent, not only a missing path.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Low byte first, as the log is stored: 0xFEFF becomes FF FE and '[' becomes 5B 00. Comparing
// bytes this way also covers the byte order mark and the line ends.
std::string Utf16Bytes(const std::wstring& text) {
    std::string bytes;
    for (wchar_t c : text) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>((c >> 8) & 0xFF);
    }
    return bytes;
}

// The fixture ties the item to a shell seam, a client script and a sandbox copy on disk. A case
// builds a record with AddShortcut, passes it to MakeItem, writes the Script, then installs and
// looks at the files, the log, the sink and the client's journal.
struct Install : ItemCase {
    void SetUp() override {
        // Has to come first: base and configure.cache, used below, are set up there.
        ItemCase::SetUp();
        // With the multithreaded apartment kept alive here, a thread that never initialises COM
        // itself, such as the one a later case starts, can still use it.
        ASSERT_HRESULT_SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED));
        // ItemCase::TearDown switches the status thread on again, so this setting does not reach
        // other tests.
        gryd::EnableStatusThreadForTest(false);
        shell.desktop = base.Path(L"Desktop");
        shell.programs = base.Path(L"Programs");
        CreateDirectoryW(shell.desktop.c_str(), nullptr);
        // The seam gets the address of a member of this fixture, so TearDown must set it back to
        // null before the fixture is destroyed.
        gryd::SetShellSeam(&shell);
        target = base.Path(L"Games\\Demo");
        program = target + L"\\game.exe";
        // The sandbox copy that the install removes.
        sandboxCopy = configure.cache + L"\\" + kItemId;
        // The cache folder comes before the copy inside it, because CreateDirectoryW does not
        // create missing parents.
        CreateDirectoryW(configure.cache.c_str(), nullptr);
        CreateDirectoryW(sandboxCopy.c_str(), nullptr);
        // A file inside means the removal has to cope with a folder that is not empty, and gives
        // the failure case something to find intact.
        ASSERT_TRUE(wltest::WriteWholeFile(sandboxCopy + L"\\data.bin", "data"));
    }
    void TearDown() override {
        // The item goes first: the base waits for its worker to end and releases it while the
        // shell seam and COM are still in place. In the opposite order a running worker could lose
        // both.
        ItemCase::TearDown();
        gryd::SetShellSeam(nullptr);
        CoUninitialize();
    }
    // Grows the array by one: with one shortcut present, a two-entry array is made, entry 0 is
    // copied and entry 1 is filled. Being static, it sees `target` as the shortcut's own text,
    // such as Game_desk, and not as the fixture's install folder. A null description stays null.
    static void AddShortcut(GrydAppInfo& record, const wchar_t* name, const wchar_t* target, int kind,
                            const wchar_t* description = nullptr) {
        ShortcutEntry* grown = new ShortcutEntry[record.shortcutCount + 1];
        for (std::uint32_t i = 0; i < record.shortcutCount; ++i) grown[i] = record.shortcuts[i];
        ShortcutEntry& s = grown[record.shortcutCount];
        // Fields that are not set here, such as the image name, must hold no leftover values when
        // the item reads the record.
        s.Clear();
        s.name = Bstr(name);
        s.target = Bstr(target);
        s.description = Bstr(description);
        s.kind = kind;
        delete[] record.shortcuts;
        record.shortcuts = grown;
        // Raised last, since the size, the copy loop and the index of the new entry all use the
        // old count.
        ++record.shortcutCount;
    }
    // The client script of an install into `target` with one entry, Game.
    void Script(const std::string& extra) {
        // The entry name is what shortcut targets are matched against: Game_desk and Game_start
        // both belong to Game. `extra` goes last and brings its own line ends.
        client.Write("entries=Game|" + wltest::Utf8(program) + "\ninstall_files=game.exe,LWAppHelper.exe,LWAppHelper.ico\n" +
                     extra);
    }
    // Clearing the sink first limits Phases to this one install. Cases inspect the disk as soon as
    // this returns, so they depend on install finishing its work before it does. S_OK does not
    // mean the install succeeded; a failed one returns it too, and the phases tell them apart.
    HRESULT InstallAndWait() {
        sink.Clear();
        return item->install(target.c_str(), 1);
    }
    std::vector<std::string> Phases() {
        std::vector<std::string> out;
        // The prefix "progress " is 9 characters long, so "progress -2 1" is kept as "-2 1". Other
        // notes are dropped.
        for (const auto& note : sink.Notes())
            if (note.compare(0, 9, "progress ") == 0) out.push_back(note.substr(9));
        return out;
    }
    std::string Log() {
        std::string bytes;
        wltest::ReadWholeFile(target + L"\\LWAppInstall.log", &bytes);
        return bytes;
    }

    FolderShell shell;
    std::wstring target, program, sandboxCopy;
};

// Target Game_desk with kind 2 leads to the desktop and GAME_start with kind 1 to the programs
// folder, the entry name being matched without regard to case.
TEST_F(Install, OneEntryWithTwoShortcutsGivesLinksLogLinesAndTheUninstallLink) {
    GrydAppInfo record = Record();
    AddShortcut(record, L"Game.lnk", L"Game_desk", 2, L"Play Demo");
    AddShortcut(record, L"Games\\Game.lnk", L"GAME_start", 1);
    MakeItem(record);
    // The bar in install_log becomes a line break in the log file. Of the version text "1.4.2,b"
    // only the part before the comma reaches the install request checked below.
    Script("install_log=[REG_KEY]|HKEY_CURRENT_USER\\SOFTWARE\\Demo\npackage_version.11111111-0000-4000-8000-000000000001=1.4.2,b\n");
    ASSERT_EQ(S_OK, InstallAndWait());

    const std::wstring desktopLink = shell.desktop + L"\\Game.lnk";
    const std::wstring startLink = shell.programs + L"\\Games\\Game.lnk";
    const std::wstring games = shell.programs + L"\\Games";
    // The uninstall link joins the start-menu link in its folder and is named after the record's
    // name, Demo Game.
    const std::wstring uninstall = games + L"\\卸载 Demo Game.lnk";
    // The client's own log text comes first, then a [FILE] section with the links in record order,
    // the uninstall link and, last, the folder that holds it.
    const std::string expected = Utf16Bytes(L"\xFEFF[REG_KEY]\r\nHKEY_CURRENT_USER\\SOFTWARE\\Demo\r\n[FILE]\r\n" +
                                            desktopLink + L"\r\n" + startLink + L"\r\n" + uninstall + L"\r\n" + games +
                                            L"\r\n");
    EXPECT_EQ(expected, Log());

    for (const std::wstring& file : {desktopLink, startLink}) {
        const Link link = ReadLink(file);
        // The path comes from the client's entry list, as the record holds only the target name.
        EXPECT_EQ(program, link.path) << wltest::Utf8(file);
        EXPECT_EQ(L"", link.arguments);
        EXPECT_EQ(program, link.icon);
        EXPECT_EQ(0, link.iconIndex);
        EXPECT_EQ(target, link.folder);
    }
    EXPECT_EQ(L"Play Demo", ReadLink(desktopLink).description);
    const Link helper = ReadLink(uninstall);
    EXPECT_EQ(target + L"\\LWAppHelper.exe", helper.path);
    EXPECT_EQ(std::wstring(L"/uninstall ") + grydtest::kItemId, helper.arguments);  // the id, one word
    EXPECT_EQ(target + L"\\LWAppHelper.ico", helper.icon);
    // This text was given with the desktop shortcut; the start-menu shortcut has none.
    EXPECT_EQ(L"Play Demo", helper.description);
    EXPECT_EQ(target, helper.folder);
    // Three links are announced. The folder is in the log but not in this list.
    EXPECT_EQ((std::vector<std::wstring>{desktopLink, startLink, uninstall}), shell.notified);

    // The request the client saw, its progress and questions answered, the sandbox copy gone.
    const auto journal = client.Journal();
    // The size is taken from the struct, so the expected line follows a change of its layout. The
    // icon is empty because this record names no image.
    const std::string request = "package.install 0 size=" + std::to_string(sizeof(InstallRequest)) + " target=" +
                                wltest::Utf8(target) + " icon= name=Demo Game version=1.4.2 callback=set";
    EXPECT_NE(journal.end(), std::find(journal.begin(), journal.end(), request)) << request;
    // The 5 in 0x205 is the record's open flags; 0x200 comes on top of them.
    EXPECT_NE(journal.end(), std::find(journal.begin(), journal.end(), "app.openPackage flags=0x205 pid=self"));
    // RecordingSink returns S_OK from both questions without writing an answer, so the 1 does not
    // come from the sink.
    EXPECT_NE(journal.end(),
              std::find(journal.begin(), journal.end(), "install.onQueryA -> 0x00000000 answer=1; onQueryB -> 0x00000000 answer=1"));
    // A finished install ends in "0 3", where a failed one ends in "0 4".
    EXPECT_EQ((std::vector<std::string>{"-2 1", "1 2", "1 2", "1 2", "1 2", "-1 1", "-1 3", "0 3"}), Phases());
    EXPECT_FALSE(Exists(sandboxCopy));
    EXPECT_FALSE(Exists(AppFolder()));
}

TEST_F(Install, AnInstallWaitsForACloseThatIsStillEnding) {
    // The stop before an install fires its closed event while the close's thread still runs;
    // the install must wait for it instead of being turned away.
    GrydAppInfo record = Record();
    AddShortcut(record, L"Game.lnk", L"Game_desk", 2);
    MakeItem(record);
    // The process id keeps test processes running side by side from opening each other's gate.
    const std::wstring gate = L"i18_close_" + std::to_wstring(GetCurrentProcessId());
    // Manual reset, so the gate stays open once set. It exists before the close starts, so that
    // the client can find it by name.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, gate.c_str());
    Script("close_gate=" + wltest::Utf8(gate) + "\n");
    ASSERT_EQ(S_OK, item->close(0));
    // Without this wait the install might begin before the close has reached the client, and the
    // case would prove nothing.
    ASSERT_TRUE(wltest::WaitFor([&] {
        const auto journal = client.Journal();
        return std::find(journal.begin(), journal.end(), "app.close") != journal.end();
    }));
    // A marker that the thread overwrites: while it is still E_PENDING, install has not returned.
    HRESULT installed = E_PENDING;
    std::thread install([&] { installed = InstallAndWait(); });
    Sleep(300);
    // An ASSERT here would leave the function with the thread still joinable, and destroying such
    // a std::thread ends the process.
    EXPECT_EQ(E_PENDING, installed);
    // Must precede the join, since the install is waiting for the close that this event lets
    // finish.
    SetEvent(event);
    install.join();
    CloseHandle(event);
    EXPECT_EQ(S_OK, installed);
    EXPECT_EQ(program, ReadLink(shell.desktop + L"\\Game.lnk").path);
    EXPECT_FALSE(Exists(sandboxCopy));
}

TEST_F(Install, WithoutAnInstallLogTheLinksAreStillMade) {
    GrydAppInfo record = Record();
    AddShortcut(record, L"Game", L"Game_desk", 2);
    MakeItem(record);
    Script("");
    ASSERT_EQ(S_OK, InstallAndWait());
    // No log text from the client means no log file at all, not one with just the link section.
    EXPECT_FALSE(Exists(target + L"\\LWAppInstall.log"));
    // ".lnk" is added once; without a start-menu link the uninstall link gets a folder of its own.
    EXPECT_EQ(program, ReadLink(shell.desktop + L"\\Game.lnk").path);
    EXPECT_EQ(target + L"\\LWAppHelper.exe", ReadLink(shell.programs + L"\\Demo Game\\卸载 Demo Game.lnk").path);
}

TEST_F(Install, AFailedInstallMakesNothingAndKeepsTheSandboxCopy) {
    GrydAppInfo record = Record();
    AddShortcut(record, L"Game.lnk", L"Game_desk", 2);
    MakeItem(record);
    // The failure code does not come back from install, which still answers S_OK; it shows in the
    // final "0 4" phase.
    Script("install_hr=0x80004005\n");
    ASSERT_EQ(S_OK, InstallAndWait());
    EXPECT_EQ((std::vector<std::string>{"-2 1", "0 4"}), Phases());
    EXPECT_FALSE(Exists(shell.desktop + L"\\Game.lnk"));
    EXPECT_TRUE(Exists(sandboxCopy + L"\\data.bin"));
    // A reopen that fails ends the same way before the install is asked.
    Script("open_package=0x80040003\n");
    ASSERT_EQ(S_OK, InstallAndWait());
    EXPECT_EQ((std::vector<std::string>{"-2 1", "0 4"}), Phases());
    // Still 1 from the first attempt, so the second ended before reaching the client's install.
    // The same item served both attempts.
    EXPECT_EQ(1, client.Count("package.install"));
}

TEST_F(Install, OnlySafeNamesOfMatchingEntriesBecomeLinks) {
    GrydAppInfo record = Record();
    AddShortcut(record, L"Other.lnk", L"Other_desk", 2);  // names no entry
    AddShortcut(record, L"Game.lnk", L"Game_quick", 2);   // not a desktop or start-menu target
    // The target alone would fit a desktop link; the kind rules it out.
    AddShortcut(record, L"Kind3.lnk", L"Game_desk", 3);
    // Target and kind are valid here, so only the name can cause the refusal: parent steps, a
    // drive, a leading slash, a forbidden character, no name, an empty part and a part made of
    // dots.
    for (const wchar_t* name : {L"..\\Escaped.lnk", L"C:\\Rooted.lnk", L"\\Rooted.lnk", L"a/../../Up.lnk", L"Bad|Name.lnk",
                                L"", L"Sub\\\\Double.lnk", L"...\\Dots.lnk"})
        AddShortcut(record, name, L"Game_start", 1);
    AddShortcut(record, L"Plain", L"Game_start", 1);
    MakeItem(record);
    Script("install_log=[APP]\n");
    ASSERT_EQ(S_OK, InstallAndWait());
    const std::wstring plain = shell.programs + L"\\Plain.lnk";
    // Plain.lnk lies directly in the programs folder, so the uninstall link does too, and the last
    // log line is the programs folder itself.
    const std::wstring uninstall = shell.programs + L"\\卸载 Demo Game.lnk";
    // The log names each link as saved, ".lnk" added.
    EXPECT_EQ(Utf16Bytes(L"\xFEFF[APP]\r\n[FILE]\r\n" + plain + L"\r\n" + uninstall + L"\r\n" + shell.programs + L"\r\n"), Log());
    // Exactly two notifications: none of the refused shortcuts was announced under some other
    // path.
    EXPECT_EQ((std::vector<std::wstring>{plain, uninstall}), shell.notified);
    // Places the names could have reached: from the programs folder, "..\Escaped.lnk" and
    // "a/../../Up.lnk" both lead to the base folder.
    for (const wchar_t* escaped : {L"Escaped.lnk", L"Up.lnk", L"Games\\Rooted.lnk"})
        EXPECT_FALSE(Exists(base.Path(escaped))) << wltest::Utf8(escaped);
    EXPECT_FALSE(Exists(L"C:\\Rooted.lnk"));
    EXPECT_FALSE(Exists(shell.desktop + L"\\Other.lnk"));
    EXPECT_FALSE(Exists(shell.desktop + L"\\Game.lnk"));
    EXPECT_FALSE(Exists(shell.desktop + L"\\Kind3.lnk"));
}

TEST_F(Install, ALinkThatCannotBeSavedIsNotLogged) {
    GrydAppInfo record = Record();
    AddShortcut(record, L"Blocked\\Game.lnk", L"Game_desk", 2);  // its folder cannot be made
    AddShortcut(record, L"Game.lnk", L"Game_desk", 2);
    MakeItem(record);
    // A plain file takes the name that the link's folder would need, so creating that folder
    // fails.
    ASSERT_TRUE(wltest::WriteWholeFile(shell.desktop + L"\\Blocked", "a file"));
    Script("install_log=[APP]\n");
    ASSERT_EQ(S_OK, InstallAndWait());
    // No start-menu link: the uninstall link's own folder is logged last.
    const std::wstring folder = shell.programs + L"\\Demo Game";
    // The second shortcut is still saved and logged, so one failed link does not stop the ones
    // after it.
    EXPECT_EQ(Utf16Bytes(L"\xFEFF[APP]\r\n[FILE]\r\n" + shell.desktop + L"\\Game.lnk\r\n" + folder +
                         L"\\卸载 Demo Game.lnk\r\n" + folder + L"\r\n"),
              Log());
}

// A link name may lead through subfolders, with either slash, while an image name must be a single
// part: "Games\Game.lnk" passes the first check and fails the second. "C:x.lnk" fails both
// although it has no slash, because it names a drive.
TEST_F(Install, LinkNamesAndImageNamesAreChecked) {
    struct Case {
        const wchar_t* name;
        bool link, image;
    } cases[] = {
        {L"Game.lnk", true, true},       {L"Games\\Game.lnk", true, false}, {L"Games/Game.lnk", true, false},
        {L"..\\x.lnk", false, false},    {L"..", false, false},             {L"a\\..\\b", false, false},
        {L"C:x.lnk", false, false},      {L"\\x.lnk", false, false},        {L"x<y", false, false},
        {L"", false, false},             {L"icon 图.png", true, true},       {L"a\\\\b", false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.link, gryd::IsSafeLinkName(c.name)) << wltest::Utf8(c.name);
        EXPECT_EQ(c.image, gryd::IsBareFileName(c.name)) << wltest::Utf8(c.name);
    }
}

// The images: update.cfg beside the library names the image server.
struct Icons : ItemCase {
    void SetUp() override {
        ItemCase::SetUp();
        gryd::EnableStatusThreadForTest(false);
        // The folder is passed with its closing backslash. Every case writes its own update.cfg
        // there before asking for an image.
        gryd::SetLibraryFolderOverride(lib.path() + L"\\");
    }
    void TearDown() override {
        // The item is released before the folder override is taken away, so its worker does not
        // outlive the setting.
        ItemCase::TearDown();
        gryd::SetLibraryFolderOverride(L"");
    }
    // The optional shortcut carries only a kind and an image name, enough to have a desktop image
    // fetched; no link is made from it. The array is set outright, as Record starts without
    // shortcuts.
    void Make(const wchar_t* icon, const wchar_t* desktopImage = nullptr) {
        GrydAppInfo record = Record();
        record.iconFile = Bstr(icon);
        if (desktopImage) {
            record.shortcuts = new ShortcutEntry[1];
            record.shortcuts[0].Clear();
            record.shortcuts[0].kind = 2;
            record.shortcuts[0].iconFile = Bstr(desktopImage);
            record.shortcutCount = 1;
        }
        MakeItem(record);
    }
    wltest::TempFolder lib;
};

TEST_F(Icons, WithoutAnAppsAddressNothingIsAsked) {
    // The file is valid but has an address for gamelib only, so there is no server to ask for
    // images.
    ASSERT_TRUE(wltest::WriteWholeFile(lib.Path(L"update.cfg"), "<update_cfg><gamelib url=\"http://127.0.0.1:9/\"/></update_cfg>"));
    Make(L"icon.png");
    BSTR path = nullptr;
    EXPECT_EQ(E_FAIL, item->getIcon(&path, nullptr));
    EXPECT_EQ(nullptr, path);
    // The failure comes before a download is queued, not from a download that went wrong.
    EXPECT_EQ(0u, worker.QueuedForTest());
}

TEST_F(Icons, AMissingImageIsFetchedByItsEncodedName) {
    const std::string tag = Tag();
    // The tag in the path lets RequestLines pick out this test's requests on the shared server.
    const std::wstring server = FixtureUrl(L"gryd_http", "/lm/" + tag + "/");
    ASSERT_TRUE(wltest::WriteWholeFile(lib.Path(L"update.cfg"),
                                       "<update_cfg><apps url=\"" + wltest::Utf8(server) + "\"/></update_cfg>"));
    Make(L"my icon 图.png", L"desk.png");
    BSTR path = nullptr;
    // The missing file makes this call fail at once while the fetch goes on behind it. The desktop
    // image is fetched along with the icon, though only the icon was asked for.
    EXPECT_EQ(E_FAIL, item->getIcon(&path, nullptr));
    const std::wstring icon = AppFolder() + L"\\my icon 图.png";
    // Both files must be there before the requests are counted, or the second might not have been
    // made yet.
    ASSERT_TRUE(wltest::WaitFor([&] { return Exists(icon) && Exists(AppFolder() + L"\\desk.png"); }));
    const auto asked = RequestLines(L"gryd_http", tag);
    ASSERT_EQ(2u, asked.size());
    // The name is sent as percent-encoded UTF-8: the space becomes %20 and 图 (U+56FE) becomes E5
    // 9B BE.
    EXPECT_NE(std::string::npos, asked[0].find("/lm/" + tag + "/" + wltest::Utf8(kItemId) + "/my%20icon%20%E5%9B%BE.png"))
        << asked[0];
    EXPECT_NE(std::string::npos, asked[1].find("/" + wltest::Utf8(kItemId) + "/desk.png")) << asked[1];

    // There now: its path at once, and nothing asked.
    ASSERT_EQ(S_OK, item->getIcon(&path, nullptr));
    EXPECT_EQ(icon, std::wstring(path));
    SysFreeString(path);
    // Still the two earlier requests, so the second getIcon was answered from disk.
    EXPECT_EQ(2u, RequestLines(L"gryd_http", tag).size());
}

TEST_F(Icons, AnImageNameThatIsNoPlainNameIsRefused) {
    const std::string tag = Tag();
    ASSERT_TRUE(wltest::WriteWholeFile(
        lib.Path(L"update.cfg"),
        "<update_cfg><apps url=\"" + wltest::Utf8(FixtureUrl(L"gryd_http", "/lm/" + tag + "/")) + "\"/></update_cfg>"));
    for (const wchar_t* name : {L"..\\up.png", L"sub/x.png", L".."}) {
        Make(name);
        BSTR path = nullptr;
        // E_INVALIDARG sets a refused name apart from the E_FAIL of an image that is merely
        // missing.
        EXPECT_EQ(E_INVALIDARG, item->getIcon(&path, nullptr)) << wltest::Utf8(name);
        ASSERT_TRUE(Idle());
        // Make overwrites the item pointer, so each round has to drop its own item. A result of 0
        // shows that nothing else kept a reference; the null afterwards keeps TearDown from
        // releasing it twice.
        EXPECT_EQ(0u, item->Release());
        item = nullptr;
    }
    EXPECT_EQ(0u, worker.QueuedForTest());
    EXPECT_TRUE(RequestLines(L"gryd_http", tag).empty());
}

}  // namespace
