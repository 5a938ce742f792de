// LWAppHelper end to end: a temporary application folder with the helper, its icon, a log
// and a running program, uninstalled through both processes.
#include <windows.h>
#include <shlwapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "install_log.h"
#include "test_env.h"

using lwtest::Exists;
using lwtest::InstallLog;
using lwtest::Touch;

namespace {

// Cuts two parts off the test program's path: X\testbin\t.exe becomes X\testbin, then X. The
// result has no backslash at its end, so callers add one.
std::wstring BuildFolder() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path = self;
    path.resize(path.rfind(L'\\'));  // testbin
    path.resize(path.rfind(L'\\'));
    return path;
}
std::wstring DistFile(const wchar_t* name) { return BuildFolder() + L"\\dist\\" + name; }
std::wstring TestBinFile(const wchar_t* name) { return BuildFolder() + L"\\testbin\\" + name; }

// Returns the process handle, which the caller owns, or null when the program could not be
// started. The show state matters here: the tests pass SW_HIDE for a silent run and SW_SHOWNORMAL
// for one with windows.
HANDLE Start(const std::wstring& program, const std::wstring& arguments, WORD show) {
    std::wstring line = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = show;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may write into the command line, so it gets the string's own buffer and not a
    // constant one.
    if (!CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

// Gives 0xDEAD for a process that never started and 0xBEEF for one still running after the time is
// up. Neither equals an exit code the tests expect, so both show up as a mismatch. The handle
// stays open.
DWORD WaitExit(HANDLE process, DWORD ms = 30000) {
    if (!process) return 0xDEAD;
    DWORD code = 0xBEEF;
    if (WaitForSingleObject(process, ms) == WAIT_OBJECT_0) GetExitCodeProcess(process, &code);
    return code;
}

// The running temporary copies ("LW*.tmp"), as handles to wait on.
std::vector<HANDLE> WorkerCopies() {
    std::vector<HANDLE> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W e = {};
    // Process32FirstW fails unless the structure's size is set beforehand.
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snapshot, &e); more; more = Process32NextW(snapshot, &e)) {
        const std::wstring name = e.szExeFile;
        // "LW" and ".tmp" make six characters, so at least one more must stand between them:
        // LW1.tmp has seven and matches. The snapshot covers the whole machine, so a match need
        // not come from this test.
        if (name.size() > 6 && _wcsnicmp(name.c_str(), L"LW", 2) == 0 && _wcsicmp(name.c_str() + name.size() - 4, L".tmp") == 0) {
            // Waiting needs SYNCHRONIZE and reading the exit code needs PROCESS_QUERY_INFORMATION.
            // A process that has ended since the snapshot cannot be opened and is left out.
            HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, e.th32ProcessID);
            if (h) found.push_back(h);
        }
    }
    CloseHandle(snapshot);
    return found;
}

// Applies the name pattern of WorkerCopies to the files registered for deletion. For a path
// without a backslash, npos + 1 wraps to 0 and the whole string is taken as the name.
std::vector<std::wstring> PendingCopies() {
    std::vector<std::wstring> copies;
    for (const std::wstring& p : wltest::PendingDeletes()) {
        const std::wstring name = p.substr(p.rfind(L'\\') + 1);
        if (name.size() > 6 && _wcsnicmp(name.c_str(), L"LW", 2) == 0 && _wcsicmp(name.c_str() + name.size() - 4, L".tmp") == 0)
            copies.push_back(p);
    }
    return copies;
}

// Gives each test a fresh application folder and a sibling folder, both with a Game.exe that can
// be kept running, and a registry key of its own. The install log is not written here: a test
// calls WriteLog or writes a different one, since a missing or damaged log is a case of its own.
class HelperRunTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        app_ = temp_.MakeFolder(L"Apps\\Game");
        // Game2 shares its first letters with Game, so a folder comparison that ignores the
        // closing backslash would hit the sibling as well.
        sibling_ = temp_.MakeFolder(L"Apps\\Game2");
        ASSERT_TRUE(CopyFileW(DistFile(L"LWAppHelper.exe").c_str(), (app_ + L"\\LWAppHelper.exe").c_str(), FALSE));
        ASSERT_TRUE(CopyFileW(DistFile(L"LWAppHelper.ico").c_str(), (app_ + L"\\LWAppHelper.ico").c_str(), FALSE));
        ASSERT_TRUE(CopyFileW(TestBinFile(L"wareloom_holder.exe").c_str(), (app_ + L"\\Game.exe").c_str(), FALSE));
        ASSERT_TRUE(CopyFileW(TestBinFile(L"wareloom_holder.exe").c_str(), (sibling_ + L"\\Game.exe").c_str(), FALSE));
        temp_.MakeFolder(L"Apps\\Game\\data");
        temp_.MakeFolder(L"Apps\\Game\\zavo_icon_cache");
        ASSERT_TRUE(Touch(app_ + L"\\data\\level1.dat"));
        ASSERT_TRUE(Touch(app_ + L"\\zavo_icon_cache\\1.ico"));
        // This file stays out of the log that WriteLog writes, so an uninstall has to leave it
        // behind.
        ASSERT_TRUE(Touch(app_ + L"\\unlisted.sav"));
        // Process id and tick count keep runs apart, also when a process id is used again.
        key_ = L"SOFTWARE\\WareloomHelperRunTest\\" + std::to_wstring(GetCurrentProcessId()) + L"_" +
               std::to_wstring(GetTickCount());
        HKEY k = nullptr;
        // The key gets a child, so removing Gone must also cope with a key that has subkeys.
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (key_ + L"\\Gone\\Child").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(k);
        // Notes the copies that were pending before the test, so that later checks and the cleanup
        // deal only with new ones.
        before_ = PendingCopies();
    }
    void TearDown() override {
        // The list holds the one owning handle of each holder, so tests must not close it. Ending
        // a program that is already gone merely fails.
        for (HANDLE h : holders_) {
            TerminateProcess(h, 0);
            CloseHandle(h);
        }
        SHDeleteKeyW(HKEY_CURRENT_USER, key_.c_str());
        // RegDeleteKeyW refuses a key with subkeys, so the shared parent survives while another
        // run still has its key below it.
        RegDeleteKeyW(HKEY_CURRENT_USER, L"SOFTWARE\\WareloomHelperRunTest");
        for (const std::wstring& copy : PendingCopies()) {
            if (std::find(before_.begin(), before_.end(), copy) != before_.end()) continue;
            // The file and its entry in the restart list are removed together, or each run would
            // add more entries to that list.
            DeleteFileW(copy.c_str());
            wltest::DropPendingOperationsUnder(copy);
        }
    }
    // Covers three section kinds: files with their folder listed after its content, a key to
    // remove as one path, and a value to add as separate quoted fields. Replaying it should remove
    // Gone and create Written with the value Uninstalled = yes.
    bool WriteLog() const {
        return InstallLog()
            .Line(L"[FILE]")
            .Line(app_ + L"\\Game.exe")
            .Line(app_ + L"\\data\\level1.dat")
            .Line(app_ + L"\\data")
            .Line(L"[REG_KEY]")
            .Line(L"HKEY_CURRENT_USER\\" + key_ + L"\\Gone")
            .Line(L"[REG_KEY_EX]")
            .Line(L"\"HKEY_CURRENT_USER\" \"" + key_ + L"\\Written\" \"add\" \"REG_SZ\" \"Uninstalled\" \"yes\"")
            .Write(app_ + L"\\LWAppInstall.log");
    }
    HANDLE StartHolder(const std::wstring& folder) {
        HANDLE h = Start(folder + L"\\Game.exe", L"60", SW_HIDE);
        if (h) holders_.push_back(h);
        return h;
    }
    // Waits for the temporary copies that the first stage started.
    void WaitForWorkers() {
        // Call this after the first stage has ended: the snapshot is taken once, so a worker
        // started later would be missed. A worker that has already finished is not in the list and
        // needs no wait.
        for (HANDLE h : WorkerCopies()) {
            EXPECT_EQ(WaitForSingleObject(h, 20000), WAIT_OBJECT_0);
            CloseHandle(h);
        }
    }

    wltest::TempFolder temp_;
    std::wstring app_, sibling_, key_;
    std::vector<HANDLE> holders_;
    std::vector<std::wstring> before_;
};

TEST_F(HelperRunTest, SilentRunRemovesTheApplicationAndEndsItsPrograms) {
    ASSERT_TRUE(WriteLog());
    HANDLE inFolder = StartHolder(app_);
    HANDLE inSibling = StartHolder(sibling_);
    ASSERT_TRUE(inFolder && inSibling);
    Sleep(300);  // let both reach their wait

    // With SW_HIDE nothing is clicked and yet the run completes; the same arguments with
    // SW_SHOWNORMAL bring up the boxes that HelperWindowTest answers. Exit code 0 covers the first
    // stage only, so the workers are awaited before anything is checked.
    EXPECT_EQ(WaitExit(Start(app_ + L"\\LWAppHelper.exe", L"/uninstall 1234", SW_HIDE)), 0u);
    WaitForWorkers();

    // The code -1 shows that the helper ended the program; TearDown would have given 0.
    EXPECT_EQ(WaitExit(inFolder, 1000), static_cast<DWORD>(-1));
    // A wait of 0 ms that times out means the process is still running.
    EXPECT_EQ(WaitForSingleObject(inSibling, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    for (const wchar_t* gone : {L"\\Game.exe", L"\\data", L"\\LWAppHelper.exe", L"\\LWAppHelper.ico",
                                L"\\LWAppInstall.log", L"\\zavo_icon_cache"})
        EXPECT_FALSE(Exists(app_ + gone)) << testing::PrintToString(std::wstring(gone));
    EXPECT_TRUE(Exists(app_ + L"\\unlisted.sav"));
    EXPECT_TRUE(Exists(sibling_ + L"\\Game.exe"));
    HKEY k = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, (key_ + L"\\Gone").c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
    wchar_t value[16] = {};
    DWORD size = sizeof value;
    EXPECT_EQ(SHGetValueW(HKEY_CURRENT_USER, (key_ + L"\\Written").c_str(), L"Uninstalled", nullptr, value, &size),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(std::wstring(value), L"yes");
    // Both temporary copies wait for the next restart.
    std::vector<std::wstring> added;
    for (const std::wstring& copy : PendingCopies())
        if (std::find(before_.begin(), before_.end(), copy) == before_.end()) added.push_back(copy);
    EXPECT_EQ(added.size(), 2u);
}

// WriteLog is left out on purpose. The silent first stage still returns 0 and starts no worker,
// whereas the visible run reports the missing log and returns E_FAIL.
TEST_F(HelperRunTest, SilentRunWithoutItsLogChangesNothing) {
    HANDLE inFolder = StartHolder(app_);
    ASSERT_TRUE(inFolder);
    Sleep(300);
    EXPECT_EQ(WaitExit(Start(app_ + L"\\LWAppHelper.exe", L"/uninstall 1234", SW_HIDE)), 0u);
    EXPECT_TRUE(WorkerCopies().empty());
    EXPECT_TRUE(Exists(app_ + L"\\LWAppHelper.exe"));
    EXPECT_TRUE(Exists(app_ + L"\\zavo_icon_cache\\1.ico"));
    EXPECT_TRUE(Exists(app_ + L"\\data\\level1.dat"));
}

TEST_F(HelperRunTest, SilentWorkerWithADamagedLogLeavesTheUninstallerInPlace) {
    // The false leaves out the byte-order mark, which makes the log count as damaged. It lists
    // unlisted.sav, so that file would disappear if the log were replayed all the same.
    ASSERT_TRUE(InstallLog().Line(L"[FILE]").Line(app_ + L"\\unlisted.sav").Write(app_ + L"\\LWAppInstall.log", false));
    EXPECT_EQ(WaitExit(Start(app_ + L"\\LWAppHelper.exe", L"/uninstall 1234", SW_HIDE)), 0u);
    WaitForWorkers();
    EXPECT_TRUE(Exists(app_ + L"\\LWAppHelper.exe"));
    EXPECT_TRUE(Exists(app_ + L"\\LWAppInstall.log"));
    EXPECT_TRUE(Exists(app_ + L"\\unlisted.sav"));
}

// --- the visible stages, as a person would see them -------------------------------------

struct FoundWindow {
    // The first two fields are the search terms and the last is the answer, null until a window
    // matches.
    DWORD pid;
    std::wstring title;
    HWND found;
};

// Requires the full title, visibility and #32770, the window class of dialogs. Returning FALSE
// ends the enumeration, so the first match wins.
BOOL CALLBACK MatchDialog(HWND w, LPARAM l) {
    auto* f = reinterpret_cast<FoundWindow*>(l);
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    wchar_t text[256] = {}, cls[64] = {};
    GetWindowTextW(w, text, 256);
    GetClassNameW(w, cls, 64);
    if ((f->pid == 0 || owner == f->pid) && IsWindowVisible(w) && f->title == text && wcscmp(cls, L"#32770") == 0) {
        f->found = w;
        return FALSE;
    }
    return TRUE;
}

// A visible top-level dialog of `pid` (any process when 0) with this title.
HWND FindDialog(DWORD pid, const std::wstring& title, DWORD ms = 10000) {
    // Looks every 50 ms, because the dialog appears some time after its process starts. With the
    // default that is 201 tries, a little over ten seconds.
    for (DWORD waited = 0; waited <= ms; waited += 50) {
        FoundWindow f{pid, title, nullptr};
        EnumWindows(MatchDialog, reinterpret_cast<LPARAM>(&f));
        if (f.found) return f.found;
        Sleep(50);
    }
    return nullptr;
}

struct ControlSearch {
    int id;
    HWND found;
};

// Only visible controls count, because pages of the wizard can use the same id; this picks the one
// on the page being shown.
BOOL CALLBACK MatchControl(HWND w, LPARAM l) {
    auto* s = reinterpret_cast<ControlSearch*>(l);
    if (GetDlgCtrlID(w) == s->id && IsWindowVisible(w)) {
        s->found = w;
        return FALSE;
    }
    return TRUE;
}

// The visible control with this id anywhere below `top`.
HWND FindControl(HWND top, int id) {
    ControlSearch s{id, nullptr};
    EnumChildWindows(top, MatchControl, reinterpret_cast<LPARAM>(&s));
    return s.found;
}

// A null window gives an empty string, so a missing control appears as a text mismatch in the
// caller's check.
std::wstring TextOf(HWND w) {
    wchar_t text[2048] = {};
    if (w) GetWindowTextW(w, text, 2048);
    return text;
}

// Clicks a button by its id, as its parent would hear of it.
bool Click(HWND top, int id) {
    // The message goes to the button's direct parent, which may be a page inside the wizard. It is
    // posted and not sent, so the test does not wait for the handler; true means only that the
    // message was queued.
    HWND button = FindControl(top, id);
    if (!button) return false;
    return PostMessageW(GetParent(button), WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
}

// Saves the X screen under build/<arch>/screenshots/ for a person to look at.
void Screenshot(const std::wstring& name) {
    const std::wstring folder = BuildFolder() + L"\\screenshots";
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring file = folder + L"\\" + name + L".png";
    // An old picture would satisfy the wait at the end before the new one exists.
    DeleteFileW(file.c_str());
    Sleep(300);  // a window just shown paints on its own thread's next turn
    using ToUnix = char*(CDECL*)(const wchar_t*);
    // This export exists only under Wine. On Windows the pointer is null and the function returns
    // without a picture.
    auto toUnix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* host = toUnix ? toUnix(file.c_str()) : nullptr;
    if (!host) return;
    std::wstring line = L"Z:\\usr\\bin\\import -window root \"";
    // Each byte becomes one wide character; the unsigned cast keeps bytes above 7F from being
    // sign-extended.
    for (const char* c = host; *c; ++c) line.push_back(static_cast<unsigned char>(*c));
    line += L"\"";
    // Wine allocates the returned name on the process heap and leaves freeing it to the caller,
    // here after its last use.
    HeapFree(GetProcessHeap(), 0, host);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    for (int i = 0; i < 100; ++i) {  // the host program's end is not reported: wait for its file
        WIN32_FILE_ATTRIBUTE_DATA data;
        // A size above zero shows that writing has begun, and the extra 200 ms give it time to
        // finish. After 100 rounds of 50 ms the wait gives up without failing the test.
        if (GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data) && data.nFileSizeLow > 0) {
            Sleep(200);
            return;
        }
        Sleep(50);
    }
}

// The wizard's own 确定 once the result shows (the confirm page has a button 1 too).
HWND WaitForResult(HWND wizard) {
    // GetDlgItem looks only at direct children, so the confirm page's button with the same id, one
    // level deeper, is not taken for this one. The limit is 200 * 50 ms, ten seconds.
    for (int i = 0; i < 200; ++i) {
        HWND ok = GetDlgItem(wizard, IDOK);
        if (ok && IsWindowVisible(ok)) return ok;
        Sleep(50);
    }
    return nullptr;
}

const wchar_t kTip[] = L"\u63d0\u793a";
const std::wstring kDefaultName = L"\u5e94\u7528\u7a0b\u5e8f";
// Built from kDefaultName, which must stay above it: globals in one source file are initialized in
// the order they are written.
const std::wstring kWizardCaption = kDefaultName + L" \u5378\u8f7d\u7a0b\u5e8f";

class HelperWindowTest : public HelperRunTest {
protected:
    // The worker started by hand from a temporary copy, as the first stage would.
    HANDLE StartWorker(const std::wstring& arguments) {
        // The name fits the pattern of WorkerCopies. Each call copies over the same file, so the
        // previous worker must have ended: Windows does not overwrite a running program, and the
        // result would be null.
        worker_ = temp_.Path(L"LWworker.tmp");
        if (!CopyFileW(DistFile(L"LWAppHelper.exe").c_str(), worker_.c_str(), FALSE)) return nullptr;
        return Start(worker_, arguments, SW_SHOWNORMAL);
    }
    // Leaves out the display name, so the wizard shows the default one. A test that wants another
    // name appends it as a further quoted argument.
    std::wstring WorkerArgs() const {
        return L"/uniswork \"" + app_ + L"\\LWAppInstall.log\" \"" + app_ + L"\"";
    }
    std::wstring worker_;
};

TEST_F(HelperWindowTest, ProcessBoxCancelTryAgainAndContinue) {
    ASSERT_TRUE(WriteLog());
    HANDLE holder = StartHolder(app_);
    ASSERT_TRUE(holder);
    Sleep(300);

    // Cancel: nothing changes.
    HANDLE helper = Start(app_ + L"\\LWAppHelper.exe", L"/uninstall 1234", SW_SHOWNORMAL);
    HWND box = FindDialog(GetProcessId(helper), kTip);
    ASSERT_TRUE(box);
    // 0xFFFF is the id of a message box's text. The box lists the running program on a line
    // indented by four blanks.
    EXPECT_NE(TextOf(FindControl(box, 0xFFFF)).find(L"    Game.exe"), std::wstring::npos);
    Screenshot(L"lwapphelper_process_box");
    ASSERT_TRUE(Click(box, IDCANCEL));
    // Cancelling this box gives E_FAIL, while cancelling in the wizard further down gives E_ABORT.
    EXPECT_EQ(WaitExit(helper), static_cast<DWORD>(E_FAIL));
    CloseHandle(helper);
    EXPECT_EQ(WaitForSingleObject(holder, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(Exists(app_ + L"\\Game.exe"));

    // Continue ends the program and goes on to the wizard.
    helper = Start(app_ + L"\\LWAppHelper.exe", L"/uninstall 1234", SW_SHOWNORMAL);
    box = FindDialog(GetProcessId(helper), kTip);
    ASSERT_TRUE(box);
    ASSERT_TRUE(Click(box, IDCONTINUE));
    EXPECT_EQ(WaitExit(helper), 0u);
    CloseHandle(helper);
    EXPECT_EQ(WaitExit(holder, 2000), static_cast<DWORD>(-1));
    // The wizard belongs to the worker, whose process id the test does not know, so 0 accepts any
    // process and the caption decides.
    HWND wizard = FindDialog(0, kWizardCaption);
    ASSERT_TRUE(wizard);
    ASSERT_TRUE(Click(wizard, IDCANCEL));  // the confirm page's 取消
    // Cancelling the confirm page leads to the result page, and the worker ends only after its
    // button is pressed. The list is taken while the wizard is open, so the worker is still in it.
    for (HANDLE w : WorkerCopies()) {
        HWND ok = WaitForResult(wizard);
        PostMessageW(wizard, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
        EXPECT_EQ(WaitExit(w), static_cast<DWORD>(E_ABORT));
        CloseHandle(w);
    }
    EXPECT_TRUE(Exists(app_ + L"\\LWAppHelper.exe"));

    // Try Again after the program was closed by hand goes on without asking again.
    HANDLE second = StartHolder(app_);
    ASSERT_TRUE(second);
    Sleep(300);
    helper = Start(app_ + L"\\LWAppHelper.exe", L"/uninstall 1234", SW_SHOWNORMAL);
    box = FindDialog(GetProcessId(helper), kTip);
    ASSERT_TRUE(box);
    TerminateProcess(second, 0);
    // TerminateProcess returns before the process is gone; without this wait, Try Again could
    // still find it running.
    WaitForSingleObject(second, 5000);
    ASSERT_TRUE(Click(box, IDTRYAGAIN));
    EXPECT_EQ(WaitExit(helper), 0u);
    CloseHandle(helper);
    wizard = FindDialog(0, kWizardCaption);
    ASSERT_TRUE(wizard);
    // Closing the window skips the result page, so the worker ends with E_ABORT without another
    // click.
    PostMessageW(wizard, WM_CLOSE, 0, 0);
    for (HANDLE w : WorkerCopies()) {
        EXPECT_EQ(WaitExit(w), static_cast<DWORD>(E_ABORT));
        CloseHandle(w);
    }
}

TEST_F(HelperWindowTest, ConfirmReplayAndReport) {
    ASSERT_TRUE(WriteLog());
    HANDLE worker = StartWorker(WorkerArgs());
    ASSERT_TRUE(worker);
    HWND wizard = FindDialog(GetProcessId(worker), kWizardCaption);
    ASSERT_TRUE(wizard);
    // The numbers used in this test are those of resource.h: 1005 is the confirm text, 1001 the
    // progress bar and 1004 the result text.
    EXPECT_EQ(TextOf(FindControl(wizard, 1005)), L"\u60a8\u786e\u5b9a\u8981\u5378\u8f7d " + kDefaultName + L" \u5417\uff1f");
    Screenshot(L"lwapphelper_confirm_page");

    // The same program file started again while it runs ends at once.
    EXPECT_EQ(WaitExit(Start(worker_, WorkerArgs(), SW_SHOWNORMAL)), 0u);

    ASSERT_TRUE(Click(wizard, IDOK));  // 继续
    HWND progress = nullptr;
    // Looks every 10 ms for up to a second, since the progress page may be visible only briefly.
    for (int i = 0; i < 100 && !(progress = FindControl(wizard, 1001)); ++i) Sleep(10);
    EXPECT_TRUE(progress);
    Screenshot(L"lwapphelper_progress_page");
    HWND ok = WaitForResult(wizard);
    ASSERT_TRUE(ok);
    EXPECT_EQ(TextOf(FindControl(wizard, 1004)), kDefaultName + L" \u5378\u8f7d\u6210\u529f\uff01");
    Screenshot(L"lwapphelper_result_page");
    PostMessageW(wizard, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
    EXPECT_EQ(WaitExit(worker), 0u);
    CloseHandle(worker);
    EXPECT_FALSE(Exists(app_ + L"\\Game.exe"));
    EXPECT_FALSE(Exists(app_ + L"\\LWAppHelper.exe"));
}

TEST_F(HelperWindowTest, DeclineCloseAndDamagedLog) {
    ASSERT_TRUE(WriteLog());
    // 取消 on the confirm page.
    HANDLE worker = StartWorker(WorkerArgs());
    HWND wizard = FindDialog(GetProcessId(worker), kWizardCaption);
    ASSERT_TRUE(wizard);
    ASSERT_TRUE(Click(wizard, IDCANCEL));
    HWND ok = WaitForResult(wizard);
    ASSERT_TRUE(ok);
    EXPECT_EQ(TextOf(FindControl(wizard, 1004)), L"\u5378\u8f7d\u6d41\u7a0b\u4e2d\u6b62\u3002");
    Screenshot(L"lwapphelper_declined");
    PostMessageW(wizard, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
    EXPECT_EQ(WaitExit(worker), static_cast<DWORD>(E_ABORT));
    CloseHandle(worker);

    // Closed during the replay's start: nothing was deleted yet.
    worker = StartWorker(WorkerArgs());
    wizard = FindDialog(GetProcessId(worker), kWizardCaption);
    ASSERT_TRUE(wizard);
    ASSERT_TRUE(Click(wizard, IDOK));
    // The close has to arrive before the replay deletes its first file. A longer pause could find
    // Game.exe already gone and break the check below.
    Sleep(100);
    PostMessageW(wizard, WM_CLOSE, 0, 0);
    EXPECT_EQ(WaitExit(worker), static_cast<DWORD>(E_ABORT));
    CloseHandle(worker);
    EXPECT_TRUE(Exists(app_ + L"\\Game.exe"));

    // A log without its mark.
    ASSERT_TRUE(InstallLog().Line(L"[FILE]").Line(app_ + L"\\Game.exe").Write(app_ + L"\\LWAppInstall.log", false));
    // The name given as the last argument must appear both in the caption and in the error text.
    worker = StartWorker(WorkerArgs() + L" \"My Game\"");
    wizard = FindDialog(GetProcessId(worker), L"My Game \u5378\u8f7d\u7a0b\u5e8f");
    ASSERT_TRUE(wizard);
    ASSERT_TRUE(Click(wizard, IDOK));
    ok = nullptr;
    ok = WaitForResult(wizard);
    ASSERT_TRUE(ok);
    EXPECT_EQ(TextOf(FindControl(wizard, 1004)),
              L"\u5f88\u62b1\u6b49\uff0cLWAppInstall.log\u635f\u574f\uff0c\u65e0\u6cd5\u6267\u884c My Game \u5378\u8f7d\uff01");
    Screenshot(L"lwapphelper_damaged_log");
    PostMessageW(wizard, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(ok));
    // A damaged log gives E_FAIL, unlike the E_ABORT of the two runs above that the user stopped.
    EXPECT_EQ(WaitExit(worker), static_cast<DWORD>(E_FAIL));
    CloseHandle(worker);
    EXPECT_TRUE(Exists(app_ + L"\\Game.exe"));
    EXPECT_TRUE(Exists(app_ + L"\\LWAppHelper.exe"));
}

TEST_F(HelperWindowTest, MissingFilesAndTheEntryNameInTheCaption) {
    // No log: its text, E_FAIL.
    HANDLE helper = Start(app_ + L"\\LWAppHelper.exe", L"/uninstall 1234", SW_SHOWNORMAL);
    HWND box = FindDialog(GetProcessId(helper), kTip);
    ASSERT_TRUE(box);
    EXPECT_EQ(TextOf(FindControl(box, 0xFFFF)),
              L"\u5f88\u62b1\u6b49\uff0cLWAppInstall.log\u4e22\u5931\uff0c\u4e0d\u80fd\u6267\u884c\u5378\u8f7d\uff01");
    Screenshot(L"lwapphelper_missing_log");
    ASSERT_TRUE(Click(box, IDOK));
    EXPECT_EQ(WaitExit(helper), static_cast<DWORD>(E_FAIL));
    CloseHandle(helper);

    // An uninstall entry names the application in the wizard's caption.
    ASSERT_TRUE(WriteLog());
    const std::wstring id = L"WareloomHelperTest" + std::to_wstring(GetCurrentProcessId());
    const std::wstring entry = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + id;
    const std::wstring name = L"\u6d4b\u8bd5\u6e38\u620f";  // 测试游戏
    // SHSetValueW creates the entry along with its value. Like the lookup test, this writes for
    // the whole machine and needs the rights to do so.
    ASSERT_EQ(SHSetValueW(HKEY_LOCAL_MACHINE, entry.c_str(), L"DisplayName", REG_SZ, name.c_str(),
                          static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t))),
              static_cast<DWORD>(ERROR_SUCCESS));
    helper = Start(app_ + L"\\LWAppHelper.exe", L"/uninstall " + id, SW_SHOWNORMAL);
    EXPECT_EQ(WaitExit(helper), 0u);
    CloseHandle(helper);
    // The name reaches the caption through both processes: the first stage gets only the
    // identifier, and the wizard is shown by the worker.
    HWND wizard = FindDialog(0, name + L" \u5378\u8f7d\u7a0b\u5e8f");
    // Expectations and not assertions from here to the deletion of the entry, because leaving
    // early would keep it in the machine's registry.
    EXPECT_TRUE(wizard);
    Screenshot(L"lwapphelper_entry_name");
    if (wizard) PostMessageW(wizard, WM_CLOSE, 0, 0);
    for (HANDLE w : WorkerCopies()) {
        EXPECT_EQ(WaitExit(w), static_cast<DWORD>(E_ABORT));
        CloseHandle(w);
    }
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, entry.c_str());

    // No helper beside the log: its own text.
    ASSERT_TRUE(CopyFileW(DistFile(L"LWAppHelper.exe").c_str(), temp_.Path(L"Apps\\Game2\\LWAppHelper.exe").c_str(), FALSE));
    const std::wstring other = temp_.Path(L"Apps\\Game2\\LWAppHelper.exe");
    // The log has its mark but lists no files, so the complaint below can only be about the
    // helper.
    ASSERT_TRUE(InstallLog().Line(L"[FILE]").Write(sibling_ + L"\\LWAppInstall.log"));
    // A program cannot miss itself; a copy under another name stands for a helper that is gone.
    const std::wstring renamed = sibling_ + L"\\Uninstall.exe";
    ASSERT_TRUE(MoveFileW(other.c_str(), renamed.c_str()));
    helper = Start(renamed, L"/uninstall 1234", SW_SHOWNORMAL);
    box = FindDialog(GetProcessId(helper), kTip);
    ASSERT_TRUE(box);
    EXPECT_EQ(TextOf(FindControl(box, 0xFFFF)),
              L"\u5f88\u62b1\u6b49\uff0cLWAppHelper.exe\u4e22\u5931\uff0c\u4e0d\u80fd\u6267\u884c\u5378\u8f7d\uff01");
    ASSERT_TRUE(Click(box, IDOK));
    EXPECT_EQ(WaitExit(helper), static_cast<DWORD>(E_FAIL));
    CloseHandle(helper);
}

}  // namespace
