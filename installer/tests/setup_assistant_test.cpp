// installaide (amd64-unicode build): the progress tip under Xvfb, recorded through
// subclassed controls, and the uninstaller's clean-up on a laid-out machine.
#include "cleanup.h"
#include "plugin_harness.h"
#include "test_env.h"
#include "window_shot.h"
#include "xmlcfg.h"
#include "zavo_machine.h"

#include <commctrl.h>
#include <gtest/gtest.h>
#include <shlobj.h>

#include <algorithm>
#include <mutex>

namespace {

using wltest::Utf8;

using InitTip = HANDLE(WINAPI*)(const wchar_t*);
using NoArguments = void(WINAPI*)();
using TextArgument = void(WINAPI*)(const wchar_t*);
using BufferArgument = void(WINAPI*)(wchar_t*);

// The detour through void* keeps compilers from warning about a cast between unrelated function
// types. A name the module does not export gives a null pointer, which SetUp checks for before any
// test calls through it.
template <class F>
F Find(HMODULE module, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// --- progress tip ----------------------------------------------------------------------

struct Event {
    // GetTickCount milliseconds; tests subtract them as unsigned values, so a wrap of the counter
    // between two readings does no harm.
    DWORD at;
    int position;       // -1 for a text
    std::wstring text;  // for a text
};

// The controls' procedures run on the tip's thread while the test reads from its own, so g_events
// is touched only under this lock.
std::mutex g_eventsLock;
std::vector<Event> g_events;
// The controls' own procedures, as SetWindowLongPtrW returned them in Open. The recorders pass
// every message on to them, so bar and label go on working as before.
WNDPROC g_barProc = nullptr;
WNDPROC g_textProc = nullptr;

// Notes each PBM_SETPOS with its time, then forwards it. The guard ends with the if block, so the
// control's own procedure runs without the lock held.
LRESULT CALLBACK RecordBar(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == PBM_SETPOS) {
        std::lock_guard<std::mutex> hold(g_eventsLock);
        g_events.push_back({GetTickCount(), static_cast<int>(w), {}});
    }
    return CallWindowProcW(g_barProc, window, message, w, l);
}

LRESULT CALLBACK RecordText(HWND window, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_SETTEXT) {
        std::lock_guard<std::mutex> hold(g_eventsLock);
        // The text is copied because the sender's buffer need only last as long as the message. A
        // null pointer, which clears a control, is noted as an empty string.
        g_events.push_back({GetTickCount(), -1, l ? reinterpret_cast<const wchar_t*>(l) : L""});
    }
    return CallWindowProcW(g_textProc, window, message, w, l);
}

// The tip among the thread's windows (Wine may give a thread hidden windows of its own).
BOOL CALLBACK FindTip(HWND window, LPARAM out) {
    // A window counts as the tip only if it has both the bar (1001) and the label (1002). TRUE
    // lets the enumeration go on to the next window, FALSE below ends it.
    if (!GetDlgItem(window, 1001) || !GetDlgItem(window, 1002)) return TRUE;
    *reinterpret_cast<HWND*>(out) = window;
    return FALSE;
}

// Loads the plug-in for each test and looks its three exports up by name. Tests that need the
// recorded messages go through Open, the one about two tips calls the exports itself.
class ProgressTipTest : public ::testing::Test {
protected:
    void SetUp() override {
        module_ = LoadLibraryW(harness::PluginPath(L"amd64-unicode", L"installaide.dll").c_str());
        ASSERT_NE(nullptr, module_);
        init_ = Find<InitTip>(module_, "InitProgressTip");
        start_ = Find<NoArguments>(module_, "StartProgressTip");
        uninit_ = Find<NoArguments>(module_, "UnInitProgressTip");
        ASSERT_TRUE(init_ && start_ && uninit_);
    }
    void TearDown() override {
        if (module_) FreeLibrary(module_);  // safe: UnInitProgressTip waited for the tip thread
    }

    // Polls up to 1500 times with 10 ms between, so about 15 seconds, and returns null if no tip
    // showed up by then. The handle must still be open, since the thread's id is read from it on
    // each round.
    static HWND WaitForTip(HANDLE thread) {
        HWND dialog = nullptr;
        // The first window of a process can take seconds on a loaded machine.
        for (int i = 0; i < 1500 && !dialog && thread; ++i) {
            EnumThreadWindows(GetThreadId(thread), FindTip, reinterpret_cast<LPARAM>(&dialog));
            if (!dialog) Sleep(10);
        }
        return dialog;
    }

    // Starts a tip and subclasses its controls before the count begins.
    HWND Open(const wchar_t* text) {
        {
            // Emptied before the tip exists; otherwise a 100 left by an earlier test would satisfy
            // LastPosition at once.
            std::lock_guard<std::mutex> hold(g_eventsLock);
            g_events.clear();
        }
        HANDLE thread = init_(text);
        EXPECT_NE(nullptr, thread);
        HWND dialog = WaitForTip(thread);
        // Closing the handle does not end the thread. The tip runs on until UnInitProgressTip,
        // which the test has to call before TearDown unloads the library.
        CloseHandle(thread);
        if (!dialog) return nullptr;
        Sleep(100);  // the tip thread sets its text before it signals the refresher
        HWND bar = GetDlgItem(dialog, 1001);
        HWND label = GetDlgItem(dialog, 1002);
        EXPECT_TRUE(bar && label);
        // From here on the bar's messages reach RecordBar first. This must come before start_, or
        // the first positions would be missing from the record.
        g_barProc = reinterpret_cast<WNDPROC>(SetWindowLongPtrW(bar, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(RecordBar)));
        g_textProc =
            reinterpret_cast<WNDPROC>(SetWindowLongPtrW(label, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(RecordText)));
        return dialog;
    }

    // Hands out a copy, so a test can walk through it while the tip's thread is still adding
    // events.
    std::vector<Event> Events() {
        std::lock_guard<std::mutex> hold(g_eventsLock);
        return g_events;
    }
    // Searches from the newest event back and skips texts, which carry -1. Without a position yet
    // it returns -1, so a loop such as "LastPosition() < 50" also waits for the first step.
    int LastPosition() {
        std::lock_guard<std::mutex> hold(g_eventsLock);
        for (auto it = g_events.rbegin(); it != g_events.rend(); ++it)
            if (it->position >= 0) return it->position;
        return -1;
    }

    HMODULE module_ = nullptr;
    InitTip init_ = nullptr;
    NoArguments start_ = nullptr, uninit_ = nullptr;
};

// Lets one tip run its full course and checks its default text, window styles, sequence of
// positions and pace.
TEST_F(ProgressTipTest, CountsToAHundredInAboutFiveSeconds) {
    HWND dialog = Open(nullptr);
    ASSERT_NE(nullptr, dialog);
    wchar_t text[300] = {};
    GetDlgItemTextW(dialog, 1002, text, 300);
    EXPECT_STREQ(L"Checking Environment, Please Wait...", text);
    EXPECT_TRUE(GetWindowLongW(dialog, GWL_EXSTYLE) & WS_EX_TOPMOST);
    EXPECT_TRUE(GetWindowLongW(dialog, GWL_EXSTYLE) & WS_EX_TOOLWINDOW);
    // Read before start_, so that the measured time cannot come out shorter than the count itself.
    const DWORD started = GetTickCount();
    start_();
    while (LastPosition() < 50 && GetTickCount() - started < 15000) Sleep(20);
    // The picture is taken about halfway and only when the variable names a folder; the checks do
    // not depend on it.
    const std::wstring shots = wltest::EnvVar(L"WARELOOM_SHOT_DIR");
    if (!shots.empty()) wltest::SaveWindowBmp(dialog, shots + L"\\progress_tip.bmp");
    while (LastPosition() < 100 && GetTickCount() - started < 15000) Sleep(20);
    // Leaves time for the last label text to arrive, and for a surplus step to be recorded, which
    // the exact comparison below would then show.
    Sleep(100);
    const std::vector<Event> events = Events();
    std::vector<int> positions;
    // Stays 0 if 100 is never reached. The unsigned difference then wraps: with started at
    // 1,000,000 it is 4,293,967,296, far over the upper limit below.
    DWORD hundredAt = 0;
    for (const Event& e : events) {
        if (e.position < 0) continue;
        positions.push_back(e.position);
        if (e.position == 100) hundredAt = e.at;
    }
    // The bar is reset to 0, then every step from 0 to 100 shows once.
    std::vector<int> expected{0};
    // With the reset in front this makes 102 entries: 0, 0, 1, 2 and so on up to 100. A skipped or
    // repeated step fails the comparison.
    for (int i = 0; i <= 100; ++i) expected.push_back(i);
    EXPECT_EQ(expected, positions);
    // 101 steps of 50 ms: about 5.05 s, later on a loaded machine, never much sooner.
    EXPECT_GE(hundredAt - started, 4500u);
    // Lies below the 15 seconds the loops above allow, so a slow count fails here with its time
    // rather than by being cut off.
    EXPECT_LE(hundredAt - started, 12000u);
    GetDlgItemTextW(dialog, 1002, text, 300);
    EXPECT_STREQ(L"Checking Environment, Please Wait...\t100%", text);
    uninit_();
    EXPECT_FALSE(IsWindow(dialog));
}

// A second start before the first tip was ended ends the first one: its window goes and its
// thread, which runs this library's code, is done; the end of the second waits for its own.
TEST_F(ProgressTipTest, SecondInitEndsTheFirstTip) {
    HANDLE first = init_(L"first");
    ASSERT_NE(nullptr, first);
    HWND firstDialog = WaitForTip(first);
    ASSERT_TRUE(firstDialog);
    // Sets the first tip counting, so that the second init meets one at work and not one still
    // waiting for its start.
    start_();
    HANDLE second = init_(L"second");
    ASSERT_NE(nullptr, second);
    // A timeout of 0 only asks for the present state: the thread must have finished by the time
    // the second init returned, not some time later.
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(first, 0)) << "the first tip's thread still runs";
    EXPECT_FALSE(IsWindow(firstDialog));
    HWND secondDialog = WaitForTip(second);
    EXPECT_TRUE(secondDialog);
    uninit_();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(second, 0)) << "the second tip's thread still runs";
    if (secondDialog) {
        EXPECT_FALSE(IsWindow(secondDialog));
    }
    // Both handles stay open until here because a thread can be waited on after its end only
    // through an open handle.
    CloseHandle(first);
    CloseHandle(second);
}

// Ends a tip in the middle of its count. The label and bar must still run through to 100 before
// the window goes, only faster than the normal pace.
TEST_F(ProgressTipTest, StopAtFortyJumpsToTheEnd) {
    HWND dialog = Open(L"Looking around");
    ASSERT_NE(nullptr, dialog);
    const DWORD started = GetTickCount();
    start_();
    while (LastPosition() < 40 && GetTickCount() - started < 8000) Sleep(5);
    // The loop looks every 5 ms while a step lasts 50 ms, so it normally sees 40 before 41 comes.
    // Everything below counts from this position.
    ASSERT_EQ(40, LastPosition());
    // Marks where the record stands before the stop; events from this index on belong to the jump,
    // or to a step that slipped in just before it.
    const size_t before = Events().size();
    const DWORD stopped = GetTickCount();
    uninit_();
    const DWORD returned = GetTickCount();
    EXPECT_FALSE(IsWindow(dialog)) << "the window is gone on return";
    // The remaining 60 steps at the tip's 50 ms pace would take 3 s; the jump takes a fraction
    // of that, more on a loaded machine.
    EXPECT_LT(returned - stopped, 2500u);
    const std::vector<Event> events = Events();
    std::vector<int> after;
    std::wstring lastText;
    // Sorts the later events into positions and texts. Each text overwrites the one before, so
    // lastText ends as the final label. Stopped at 40, after normally holds 41 to 100, which is 60
    // entries.
    for (size_t i = before; i < events.size(); ++i) {
        if (events[i].position >= 0) after.push_back(events[i].position);
        else lastText = events[i].text;
    }
    // Has to stop the test here, because front and back on an empty vector are undefined.
    ASSERT_FALSE(after.empty());
    EXPECT_LE(after.front(), 42);  // 41, unless the refresher moved once more meanwhile
    for (size_t i = 1; i < after.size(); ++i) EXPECT_EQ(after[i - 1] + 1, after[i]);
    EXPECT_EQ(100, after.back());
    EXPECT_EQ(L"Looking around\t100%", lastText);
}

// --- clean-up ------------------------------------------------------------------------

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Meridax\\Wareloom";
constexpr wchar_t kZavoApps[] = L"SOFTWARE\\Lorrow\\zavo\\apps";

// True for files, folders and links alike. A link is judged by itself and not by its target, which
// the check on the cache's link relies on.
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Any failure to open counts as absent, not just a missing key.
bool KeyExists(const std::wstring& path) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    RegCloseKey(key);
    return true;
}

// Compares whole paths without regard to case, as Windows does for file names. A folder is not
// found through a pending entry for something inside it.
bool Pending(const std::wstring& path) {
    const std::vector<std::wstring> pending = wltest::PendingDeletes();
    return std::any_of(pending.begin(), pending.end(),
                       [&](const std::wstring& p) { return _wcsicmp(p.c_str(), path.c_str()) == 0; });
}

// Writes seven entries, of which only A, B and C have a usable id. The rest are one that climbs
// out of the apps folder, one empty and two without the attribute.
bool WriteInstallDat(const std::wstring& path) {
    xmlcfg::XmlDocument document;
    xmlcfg::XmlNode* install = document.GetRoot()->AddChild(L"install");
    const wchar_t* ids[] = {L"A", L"B", L"C", L"..\\x"};
    for (const wchar_t* id : ids) install->AddChild(L"soft")->AddAttributeValue(L"id", id);
    install->AddChild(L"soft");                                   // no id
    install->AddChild(L"game")->AddAttributeValue(L"id", L"");       // an empty one
    install->AddChild(L"other")->AddAttributeValue(L"name", L"D");   // no id either
    xmlcfg::PXBFFileOutputStream stream;
    return stream.Open(path.c_str()) && document.Save(stream) && stream.Close();
}

// Share mode 0 refuses every other open, so the file cannot be deleted until the handle is closed.
// The caller keeps the handle and closes it.
HANDLE Hold(const std::wstring& path) {
    wltest::WriteWholeFile(path, "held");
    return CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
}

// Works on the real common application data folder and HKEY_LOCAL_MACHINE, so TearDown has to undo
// by name whatever a test leaves outside its temporary folders.
class CleanUpTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(program_.path().empty());
        wchar_t common[MAX_PATH] = {};
        ASSERT_EQ(S_OK, SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, common));
        lorrow_ = std::wstring(common) + L"\\Lorrow\\common";
        apps_ = lorrow_ + L"\\apps";
        SHCreateDirectoryExW(nullptr, apps_.c_str(), nullptr);
        originalFolder_.resize(MAX_PATH);
        // On success the call returns the length without the terminator, so the second resize
        // trims the buffer to the path itself.
        originalFolder_.resize(GetCurrentDirectoryW(MAX_PATH, &originalFolder_[0]));
    }
    void TearDown() override {
        // Goes first: Windows does not remove a folder that is a process's current one, and
        // current_ is deleted when the fixture is destroyed. The held files are likewise released
        // before their trees are removed.
        SetCurrentDirectoryW(originalFolder_.c_str());
        for (HANDLE h : held_) CloseHandle(h);
        for (const wchar_t* id : {L"A", L"B", L"C"}) wltest::RemoveTree(apps_ + L"\\" + id);
        wltest::RemoveTree(lorrow_ + L"\\x");
        // Takes back the deletions left for the restart, which would otherwise stay queued on the
        // machine after the test.
        wltest::DropPendingOperationsUnder(apps_);
        wltest::DropPendingOperationsUnder(cache_.path());
        zavotest::DeleteMachineValue(kProductKey, L"ProgramPath");
        zavotest::DeleteMachineTree(kZavoApps);
        SetEnvironmentVariableW(L"WARELOOM_GRYD_SCRIPT", nullptr);
        SetEnvironmentVariableW(L"WARELOOM_GRYD_JOURNAL", nullptr);
    }

    wltest::TempFolder program_, cache_, outside_, current_, plugins_;
    std::wstring lorrow_, apps_, originalFolder_;
    std::vector<HANDLE> held_;

    void RunCleanUp(bool throughUninstaller);
};

// Lays the machine out, runs the clean-up (the exports directly, or the uninstaller that
// nsis_driver.py built) and checks what is left.
void CleanUpTest::RunCleanUp(bool throughUninstaller) {
    // The program folder: install.dat, the game library, the stand-in service naming the
    // cache, and the libraries the service client loads from there.
    const std::wstring data = program_.MakeFolder(L"data");
    ASSERT_TRUE(WriteInstallDat(data + L"\\install.dat"));
    ASSERT_TRUE(CopyFileW(WARELOOM_SAMPLE_GAMELIB_W, (data + L"\\gamelib.dat").c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(harness::StandinPath(L"gryd\\gryd.dll").c_str(), program_.Path(L"gryd.dll").c_str(), FALSE));
    for (const wchar_t* dll : {L"7zra.dll", L"libexpatw.dll"}) {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring testbin = self;
        testbin.resize(testbin.rfind(L'\\') + 1);
        ASSERT_TRUE(CopyFileW((testbin + dll).c_str(), program_.Path(dll).c_str(), FALSE)) << Utf8(dll);
    }
    const std::wstring journal = program_.Path(L"gryd.log");
    ASSERT_TRUE(wltest::WriteWholeFile(program_.Path(L"gryd.script"), "cache " + Utf8(cache_.path()) + "\n"));
    // Set in this process's environment, which the uninstaller inherits when it is started as a
    // child; both routes thus see the same script and journal.
    SetEnvironmentVariableW(L"WARELOOM_GRYD_SCRIPT", program_.Path(L"gryd.script").c_str());
    SetEnvironmentVariableW(L"WARELOOM_GRYD_JOURNAL", journal.c_str());
    // Neither route gets the program folder as an argument: the uninstaller is run without any,
    // and the export is passed just "ignored". This value is where it is recorded.
    ASSERT_TRUE(zavotest::SetMachineString(kProductKey, L"ProgramPath", program_.path()));

    // Application folders: A with a sub-folder, B plain, C with a file in use; "x" beside
    // the apps folder is what "..\x" would name.
    for (const wchar_t* id : {L"A", L"B", L"C"}) {
        CreateDirectoryW((apps_ + L"\\" + id).c_str(), nullptr);
        ASSERT_TRUE(wltest::WriteWholeFile(apps_ + L"\\" + id + L"\\file.bin", "x"));
    }
    CreateDirectoryW((apps_ + L"\\A\\sub").c_str(), nullptr);
    ASSERT_TRUE(wltest::WriteWholeFile(apps_ + L"\\A\\sub\\kept.bin", "x"));
    held_.push_back(Hold(apps_ + L"\\C\\held.bin"));
    CreateDirectoryW((lorrow_ + L"\\x").c_str(), nullptr);
    ASSERT_TRUE(wltest::WriteWholeFile(lorrow_ + L"\\x\\keep.bin", "x"));

    // The cache: a tree, a held file and a link to a folder outside it.
    cache_.MakeFolder(L"games\\one");
    ASSERT_TRUE(wltest::WriteWholeFile(cache_.Path(L"games\\one\\block.dat"), "x"));
    held_.push_back(Hold(cache_.Path(L"games\\held.dat")));
    ASSERT_TRUE(wltest::WriteWholeFile(outside_.Path(L"precious.txt"), "x"));
    ASSERT_TRUE(wltest::MakeFolderLink(outside_.path(), cache_.Path(L"games\\link")));

    // The keys differ from install.dat on purpose: D has a key but is not listed, while C is
    // listed but has no key.
    for (const wchar_t* id : {L"A", L"B", L"D"}) ASSERT_TRUE(zavotest::SetMachineString(std::wstring(kZavoApps) + L"\\" + id, L"v", L"1"));
    ASSERT_TRUE(zavotest::SetMachineString(std::wstring(kZavoApps) + L"\\B\\sub", L"v", L"1"));

    // The installer stands elsewhere, beside decoys of the three libraries: they cannot
    // load, so a look into the current folder would leave no service and no cache.
    for (const wchar_t* dll : {L"gryd.dll", L"7zra.dll", L"libexpatw.dll"})
        ASSERT_TRUE(wltest::WriteWholeFile(current_.Path(dll), "MZ decoy"));
    ASSERT_TRUE(SetCurrentDirectoryW(current_.path().c_str()));

    if (throughUninstaller) {
        // Copied into a folder of its own because case.log is expected beside it, and so that the
        // check for stray log folders at the end covers its place too.
        const std::wstring exe = plugins_.Path(L"cleanup_uninstall.exe");
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring testbin = self;
        testbin.resize(testbin.rfind(L'\\') + 1);
        ASSERT_TRUE(CopyFileW((testbin + L"cleanup_uninstall.exe").c_str(), exe.c_str(), FALSE));
        bool killed = false;
        EXPECT_EQ(0u, wltest::RunProcess(L"\"" + exe + L"\"", 60000, &killed));
        std::string log;
        ASSERT_TRUE(wltest::ReadWholeFile(plugins_.Path(L"case.log"), &log));
        // The log holds two-byte characters, so the byte count is halved to get the length in
        // wchar_t.
        std::wstring lines(reinterpret_cast<const wchar_t*>(log.data()), log.size() / 2);
        EXPECT_NE(std::wstring::npos, lines.find(L"$0=" + cache_.path() + L"\r\n")) << Utf8(lines);
    } else {
        // The library as the installer would unpack it, into a folder of its own.
        const std::wstring dll = plugins_.Path(L"installaide.dll");
        ASSERT_TRUE(CopyFileW(harness::PluginPath(L"amd64-unicode", L"installaide.dll").c_str(), dll.c_str(), FALSE));
        HMODULE module = LoadLibraryW(dll.c_str());
        ASSERT_NE(nullptr, module);
        auto getCache = Find<BufferArgument>(module, "GetLorrowCache");
        // Filled beforehand, so that the empty result below proves the export wrote to the buffer
        // and did not merely leave it alone.
        wchar_t cache[260] = L"dirty";
        getCache(cache);
        EXPECT_STREQ(L"", cache) << "empty before DelLorrowApps";
        // The order matters: the cache path is still empty before this call, and DelLorrowCache
        // takes no argument that could name it.
        Find<TextArgument>(module, "DelLorrowApps")(L"ignored");
        Find<NoArguments>(module, "DelLorrowCache")();
        getCache(cache);
        EXPECT_EQ(cache_.path(), cache);
        // Asks by full path because the genuine library has the same file name; a bare name could
        // not tell the two apart.
        EXPECT_EQ(nullptr, GetModuleHandleW(current_.Path(L"gryd.dll").c_str())) << "the decoy was loaded";
        FreeLibrary(module);
    }
    // Only the files directly in an application's folder go. A keeps its sub-folder, so it is not
    // empty and waits for the restart; B has nothing left and disappears at once; C loses file.bin
    // while its held file waits.
    EXPECT_FALSE(Exists(apps_ + L"\\A\\file.bin"));
    EXPECT_TRUE(Exists(apps_ + L"\\A\\sub\\kept.bin"));
    EXPECT_TRUE(Pending(apps_ + L"\\A"));
    EXPECT_FALSE(Exists(apps_ + L"\\B"));
    EXPECT_FALSE(Exists(apps_ + L"\\C\\file.bin"));
    EXPECT_TRUE(Pending(apps_ + L"\\C\\held.bin"));
    // Would be gone if the id "..\x" had been joined to the apps folder.
    EXPECT_TRUE(Exists(lorrow_ + L"\\x\\keep.bin"));

    EXPECT_FALSE(Exists(cache_.Path(L"games\\one")));
    EXPECT_TRUE(Pending(cache_.Path(L"games\\held.dat")));
    // Wine removes no link over a non-empty folder: then it waits for the restart.
    EXPECT_TRUE(!Exists(cache_.Path(L"games\\link")) || Pending(cache_.Path(L"games\\link")));
    EXPECT_TRUE(Exists(outside_.Path(L"precious.txt"))) << "the link's target was emptied";

    EXPECT_FALSE(KeyExists(std::wstring(kZavoApps) + L"\\A"));
    EXPECT_TRUE(KeyExists(std::wstring(kZavoApps) + L"\\B"));  // has a subkey
    EXPECT_TRUE(KeyExists(std::wstring(kZavoApps) + L"\\D"));  // not installed through the store

    std::string lines;
    ASSERT_TRUE(wltest::ReadWholeFile(journal, &lines));
    EXPECT_NE(std::string::npos,
              lines.find("initGrydCore callback=set app=Wareloom lib=" + Utf8(data) + "\\gamelib.xml exists=1"))
        << lines;
    // The journal line above shows that this file was there when the service was initialised; it
    // must not outlast the clean-up.
    EXPECT_FALSE(Exists(data + L"\\gamelib.xml"));
    for (const std::wstring& folder : {program_.path(), current_.path(), plugins_.path()})
        EXPECT_FALSE(Exists(folder + L"\\log")) << "a log folder in " << Utf8(folder);
}

TEST_F(CleanUpTest, RemovesExactlyTheInstalledAppsAndTheCache) { RunCleanUp(false); }
TEST_F(CleanUpTest, SilentUninstallerRemovesTheSame) { RunCleanUp(true); }

TEST_F(CleanUpTest, InstalledIdsArePresentAndPlain) {
    const std::wstring data = program_.MakeFolder(L"data");
    // Starts with a marker entry, which shows that a failed read leaves the list alone and that a
    // good one replaces it instead of appending.
    std::vector<std::wstring> ids{L"untouched"};
    EXPECT_FALSE(aide::ReadInstalledApps(program_.path(), &ids)) << "no install.dat";
    ASSERT_TRUE(wltest::WriteWholeFile(data + L"\\install.dat", "PXBF\x02\x00garbage"));
    EXPECT_FALSE(aide::ReadInstalledApps(program_.path(), &ids)) << "wrong header";
    EXPECT_EQ(std::vector<std::wstring>{L"untouched"}, ids);
    ASSERT_TRUE(WriteInstallDat(data + L"\\install.dat"));
    ASSERT_TRUE(aide::ReadInstalledApps(program_.path(), &ids));
    EXPECT_EQ((std::vector<std::wstring>{L"A", L"B", L"C"}), ids);
}

// Roots of drives and shares, system folders, relative paths, and the program folder with its
// parents are refused. A folder below the program folder is allowed, so a plain prefix test would
// not do.
TEST_F(CleanUpTest, CacheFoldersThatAreNeverDeleted) {
    const std::wstring program = program_.path();
    wchar_t windows[MAX_PATH], common[MAX_PATH];
    GetWindowsDirectoryW(windows, MAX_PATH);
    SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, common);
    struct Case {
        std::wstring folder;
        bool deletable;
    } cases[] = {
        {cache_.path(), true},
        {L"C:\\", false},
        {L"\\\\server\\share", false},
        {windows, false},
        {common, false},
        {program, false},
        {program + L"\\", false},
        {program.substr(0, program.rfind(L'\\')), false},  // a parent of the program folder
        {program + L"\\cache", true},
        {L"relative\\cache", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.folder));
        EXPECT_EQ(c.deletable, aide::IsDeletableCacheFolder(c.folder, program));
    }
}

// An id is joined into paths and key names, so separators, dots, colons, blanks and non-ASCII
// letters are refused. The length runs from 1 to 64: 64 times "a" passes, 65 fails.
TEST(AppIdentifiers, OnlyPlainNamesNameAFolderOrKey) {
    struct Case {
        std::wstring id;
        bool ok;
    } cases[] = {
        {L"A", true},
        {L"{5A3E0C1D-7B2F-4C11-9E00-000000001001}", true},
        {L"game_2-b", true},
        {std::wstring(64, L'a'), true},
        {std::wstring(65, L'a'), false},
        {L"", false},
        {L"..\\x", false},
        {L"..", false},
        {L"a/b", false},
        {L"C:", false},
        {L"a b", false},
        {L"\u00e9", false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.ok, aide::IsAppIdentifier(c.id)) << Utf8(c.id);
}

}  // namespace
