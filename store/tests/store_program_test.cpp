// The real wareloom.exe in a laid-out program folder: the engine registered, the real
// download.dll, the companion programs replaced by recorders. One store at a time: the
// single-instance block is per session.
#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>

#include <functional>
#include <string>
#include <vector>

#include "test_env.h"

namespace {

void CopyTree(const std::wstring& from, const std::wstring& to) {
    CreateDirectoryW(to.c_str(), nullptr);
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((from + L"\\*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE) return;
    do {
        const std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            CopyTree(from + L"\\" + name, to + L"\\" + name);
        } else {
            CopyFileW((from + L"\\" + name).c_str(), (to + L"\\" + name).c_str(), FALSE);
        }
    } while (FindNextFileW(h, &fd));
    FindClose(h);
}

bool WaitFor(const std::function<bool()>& done, int ms) {
    const DWORD end = GetTickCount() + static_cast<DWORD>(ms);
    while (!done()) {
        if (static_cast<LONG>(end - GetTickCount()) <= 0) return false;
        Sleep(50);
    }
    return true;
}

DWORD RunAndWait(const std::wstring& app, const std::wstring& args) {
    std::wstring cmd = args;
    cmd.push_back(L'\0');
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(app.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 9999;
    WaitForSingleObject(pi.hProcess, 60000);
    DWORD code = 9999;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return code;
}

struct WindowsOf {
    DWORD pid;
    std::vector<HWND> found;
};

BOOL CALLBACK CollectWindow(HWND w, LPARAM p) {
    auto* s = reinterpret_cast<WindowsOf*>(p);
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    wchar_t cls[64] = L"";
    GetClassNameW(w, cls, 64);
    if (pid == s->pid && wcscmp(cls, L"wareloom.skin.dialog") == 0 && IsWindowVisible(w)) s->found.push_back(w);
    return TRUE;
}

std::vector<HWND> SkinWindows(DWORD pid) {
    WindowsOf s{pid, {}};
    EnumWindows(&CollectWindow, reinterpret_cast<LPARAM>(&s));
    return s.found;
}

class StoreProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        folder_ = tmp_.Path(L"Wareloom");
        CopyTree(STORE_DIST_DIR, folder_);
        for (const wchar_t* p :
             {L"zelrun.exe", L"loomtray.exe", L"loomfplayer.exe", L"zavoclient.dll", L"zavo_setup.exe"})
            ASSERT_TRUE(CopyFileW((std::wstring(STORE_STANDIN_DIR) + L"\\" + p).c_str(), (folder_ + L"\\" + p).c_str(), FALSE));
        app_ = folder_ + L"\\wareloom.exe";
        journal_ = tmp_.Path(L"journal.txt");
        SetEnvironmentVariableW(L"WARELOOM_RECORDER_JOURNAL", journal_.c_str());
        Register(true);
    }
    void TearDown() override {
        Stop();
        Register(false);
        SetEnvironmentVariableW(L"WARELOOM_RECORDER_JOURNAL", nullptr);
    }
    void Register(bool on) {
        const std::wstring shelvant = folder_ + L"\\shelvant.dll";
        RunAndWait(L"C:\\windows\\system32\\regsvr32.exe", std::wstring(L"regsvr32.exe /s ") + (on ? L"" : L"/u ") +
                                                                L"\"" + shelvant + L"\"");
    }
    // Starts the store with `args` as its whole command line and finds its main window.
    void Start(const std::wstring& args) {
        std::wstring cmd = args;
        cmd.push_back(L'\0');
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        ASSERT_TRUE(CreateProcessW(app_.c_str(), &cmd[0], nullptr, nullptr, FALSE, 0, nullptr, folder_.c_str(), &si, &pi_));
        ASSERT_TRUE(WaitFor([&] { return !SkinWindows(pi_.dwProcessId).empty(); }, 30000));
        main_ = SkinWindows(pi_.dwProcessId)[0];
        view_ = GetDlgItem(main_, 1000);
        ASSERT_NE(view_, nullptr);
    }
    void Stop() {
        if (!pi_.hProcess) return;
        if (WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT) {
            RunAndWait(app_, L"-killinstance");
            if (WaitForSingleObject(pi_.hProcess, 10000) == WAIT_TIMEOUT) TerminateProcess(pi_.hProcess, 1);
        }
        CloseHandle(pi_.hProcess);
        CloseHandle(pi_.hThread);
        pi_ = PROCESS_INFORMATION{};
    }
    int ListCount() { return static_cast<int>(SendMessageW(GetDlgItem(view_, 8100), LVM_GETITEMCOUNT, 0, 0)); }
    std::string Journal() {
        std::string bytes;
        wltest::ReadWholeFile(journal_, &bytes);
        return bytes;
    }
    std::string Utf8(const std::wstring& w) {
        int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, nullptr, 0, nullptr, nullptr);
        std::string s(static_cast<size_t>(n), '\0');
        WideCharToMultiByte(CP_UTF8, 0, w.c_str(), -1, &s[0], n, nullptr, nullptr);
        s.resize(static_cast<size_t>(n - 1));
        return s;
    }
    void Search(const wchar_t* text) {
        HWND edit = GetDlgItem(view_, 8101);
        SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
        PostMessageW(edit, WM_CHAR, VK_RETURN, 0);
    }

    wltest::TempFolder tmp_;
    std::wstring folder_, app_, journal_;
    PROCESS_INFORMATION pi_ = {};
    HWND main_ = nullptr, view_ = nullptr;
};

}  // namespace

TEST_F(StoreProgram, ShowsTheCatalogueAndFollowsCategoryAndSearch) {
    Start(L"\"" + app_ + L"\"");
    ASSERT_TRUE(WaitFor([&] { return ListCount() == 51; }, 30000)) << ListCount();
    // The companions, each by its full path.
    const std::string zelrun = "\"" + Utf8(folder_) + "\\zelrun.exe\" -s";
    ASSERT_TRUE(WaitFor([&] { return Journal().find(zelrun) != std::string::npos; }, 10000)) << Journal();
    ASSERT_TRUE(WaitFor([&] { return Journal().find(Utf8(folder_) + "\\loomtray.exe") != std::string::npos; }, 10000));

    // A click on the second category row ("ゲーム", 12 items) through the list's mouse messages.
    HWND categories = GetDlgItem(view_, 8128);
    // The lists show once the start-up thread has ended, a moment after they are filled.
    ASSERT_TRUE(WaitFor([&] { return IsWindowVisible(categories) != FALSE; }, 10000));
    const LPARAM row1 = MAKELPARAM(40, 31 + 15);
    PostMessageW(categories, WM_LBUTTONDOWN, MK_LBUTTON, row1);
    PostMessageW(categories, WM_LBUTTONUP, 0, row1);
    EXPECT_TRUE(WaitFor([&] { return ListCount() == 12; }, 10000)) << ListCount();

    Search(L"星海");
    EXPECT_TRUE(WaitFor([&] { return ListCount() >= 1 && ListCount() < 12; }, 10000)) << ListCount();

    // A second start brings the minimised store back and ends with 0.
    ShowWindow(main_, SW_MINIMIZE);
    ASSERT_TRUE(WaitFor([&] { return IsIconic(main_) != FALSE; }, 5000));
    EXPECT_EQ(RunAndWait(app_, L"\"" + app_ + L"\""), 0u);
    EXPECT_TRUE(WaitFor([&] { return !IsIconic(main_); }, 5000));

    EXPECT_EQ(RunAndWait(app_, L"-killinstance"), 0u);
    EXPECT_EQ(WaitForSingleObject(pi_.hProcess, 15000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeProcess(pi_.hProcess, &code);
    EXPECT_EQ(code, 0u);
}

TEST_F(StoreProgram, StartedFromTheTraySkipsTheUpdateProgram) {
    Start(L"-BYTRAY");
    ASSERT_TRUE(WaitFor([&] { return Journal().find("loomtray.exe") != std::string::npos; }, 10000));
    Sleep(500);
    EXPECT_EQ(Journal().find("zelrun.exe"), std::string::npos) << Journal();
}

TEST_F(StoreProgram, EngineMissingAnswersASearchWithItsBoxAndKeepsItAgainstKill) {
    struct Case {
        const char* name;
        bool unregister, removeDownloader;
    } cases[] = {{"engine not registered", true, false}, {"download.dll absent", false, true}};
    for (const Case& c : cases) {
        if (c.unregister) Register(false);
        if (c.removeDownloader) {
            ASSERT_TRUE(DeleteFileW((folder_ + L"\\download.dll").c_str()));
        }
        Start(L"\"" + app_ + L"\"");
        Sleep(1500);
        EXPECT_EQ(ListCount(), 0) << c.name;
        Search(L"soft");
        ASSERT_TRUE(WaitFor([&] { return SkinWindows(pi_.dwProcessId).size() == 2; }, 10000)) << c.name;
        // A close command from another process waits while the box is open.
        EXPECT_EQ(RunAndWait(app_, L"-killinstance"), 0u);
        EXPECT_EQ(WaitForSingleObject(pi_.hProcess, 1500), static_cast<DWORD>(WAIT_TIMEOUT)) << c.name;
        // The box's one button sits in the middle of its footer.
        for (HWND w : SkinWindows(pi_.dwProcessId)) {
            if (w == main_) continue;
            HWND boxView = GetDlgItem(w, 1000);
            RECT rc;
            GetClientRect(boxView, &rc);
            const LPARAM at = MAKELPARAM(rc.right / 2, rc.bottom - 22);
            PostMessageW(boxView, WM_MOUSEMOVE, 0, at);
            PostMessageW(boxView, WM_LBUTTONDOWN, MK_LBUTTON, at);
            PostMessageW(boxView, WM_LBUTTONUP, 0, at);
        }
        ASSERT_TRUE(WaitFor([&] { return SkinWindows(pi_.dwProcessId).size() == 1; }, 10000)) << c.name;
        Stop();
        if (c.unregister) Register(true);
    }
}

namespace {

// A window of this test process that counts the system commands it receives.
LRESULT CALLBACK CountCommands(HWND w, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_SYSCOMMAND) {
        SetWindowLongPtrW(w, GWLP_USERDATA, GetWindowLongPtrW(w, GWLP_USERDATA) + 1);
        return 0;
    }
    return DefWindowProcW(w, msg, wParam, lParam);
}

}  // namespace

TEST_F(StoreProgram, ActsOnTheBlockOnlyForAStoreWindow) {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = &CountCommands;
    wc.lpszClassName = L"wareloom.test.impostor";
    RegisterClassW(&wc);
    HWND impostor = CreateWindowExW(0, wc.lpszClassName, L"Wareloom", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 200, 100,
                                    nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(impostor, nullptr);
    HANDLE block = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4,
                                      L"{36FF0DD1-894B-4b45-9DBE-75EC77C85AA3}");
    ASSERT_NE(block, nullptr);
    auto* view = static_cast<volatile LONG*>(MapViewOfFile(block, FILE_MAP_ALL_ACCESS, 0, 0, 4));
    ASSERT_NE(view, nullptr);
    *view = static_cast<LONG>(HandleToULong(impostor));
    // Both a close and a normal start end at once without touching a window that is not a store's.
    EXPECT_EQ(RunAndWait(app_, L"-killinstance"), 0u);
    EXPECT_EQ(RunAndWait(app_, L"\"" + app_ + L"\""), 0u);
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
    EXPECT_EQ(GetWindowLongPtrW(impostor, GWLP_USERDATA), 0);
    EXPECT_TRUE(IsWindowVisible(impostor));
    EXPECT_EQ(Journal().find("zelrun.exe"), std::string::npos);
    UnmapViewOfFile(const_cast<LONG*>(view));
    CloseHandle(block);
    DestroyWindow(impostor);
}
