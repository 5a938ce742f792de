// The tray program as the user meets it: started from a folder of its own next to a
// recorder that plays Wareloom.exe, driven by the messages its icon and menu send.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_env.h"
#include "window_shot.h"

namespace {

using wltest::Utf8;
using wltest::WaitFor;

// Message number the tests use to play a mouse event on the icon. As OnTrayNotify reads it, wParam
// holds the icon id and lParam the mouse message.
constexpr UINT kCallback = 0x413;

// Top-level windows of the tray's class, of one process or of all.
std::vector<HWND> TrayWindows(DWORD pid = 0) {
    std::vector<HWND> found;
    // Passing the last window found as the starting point makes each call continue behind it; a
    // null result ends the walk. A pid of 0 turns the owner check off.
    for (HWND w = nullptr; (w = FindWindowExW(nullptr, w, L"Wareloom_Tray", nullptr)) != nullptr;) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (!pid || owner == pid) found.push_back(w);
    }
    return found;
}

// Whether the notification area knows an icon of `wnd` with `id`: only then does a
// modification succeed.
bool IconExists(HWND wnd, UINT id) {
    NOTIFYICONDATAW nid = {};
    nid.cbSize = sizeof nid;
    nid.hWnd = wnd;
    nid.uID = id;
    nid.uFlags = NIF_TIP;
    // A successful modification really replaces the tooltip, so calling this on a live icon leaves
    // its tip reading "Wareloom".
    lstrcpyW(nid.szTip, L"Wareloom");
    return Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
}

// #32768 is the system's window class for popup menus. Other programs may have menus open too,
// hence the check on the owning process.
HWND VisibleMenuOf(DWORD pid) {
    for (HWND w = nullptr; (w = FindWindowExW(nullptr, w, L"#32768", nullptr)) != nullptr;) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == pid && IsWindowVisible(w)) return w;
    }
    return nullptr;
}

// Pictures are taken only when WARELOOM_SHOT_DIR names a folder; otherwise the call does nothing
// and the tests behave the same.
void Shoot(HWND wnd, const wchar_t* name) {
    const std::wstring dir = wltest::EnvVar(L"WARELOOM_SHOT_DIR");
    if (dir.empty() || !wnd) return;
    wltest::SaveWindowBmp(wnd, dir + L"\\" + name + L".bmp");
}

// Gives each test its own folder and journal. The journal's path travels in the environment: the
// tray inherits it from the test and hands it on to the recorder it starts, so it must be set
// before Start is called.
class TrayProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        folder_ = tmp_.MakeFolder(L"Program Files\\Wareloom");
        ASSERT_TRUE(CopyFileW(TRAY_DIST_DIR L"\\loomtray.exe", (folder_ + L"\\loomtray.exe").c_str(), FALSE));
        // The recorder takes the store's file name because the tray looks for exactly that name
        // beside its own program.
        ASSERT_TRUE(CopyFileW(TRAY_STANDIN_DIR L"\\zelrun.exe", (folder_ + L"\\Wareloom.exe").c_str(), FALSE));
        journal_ = tmp_.Path(L"journal.txt");
        SetEnvironmentVariableW(L"WARELOOM_RECORDER_JOURNAL", journal_.c_str());
    }
    void TearDown() override {
        for (HANDLE p : processes_) {
            if (WaitForSingleObject(p, 0) == WAIT_TIMEOUT) {
                TerminateProcess(p, 99);
                // TerminateProcess returns before the process is gone. Without the wait, a dying
                // tray could still hold the single-instance name and make the next test's tray end
                // at once.
                WaitForSingleObject(p, 5000);
            }
            CloseHandle(p);
        }
        SetEnvironmentVariableW(L"WARELOOM_RECORDER_JOURNAL", nullptr);
    }

    // Starts the tray as the store does: full path, no command line.
    HANDLE Start(DWORD* pid) {
        const std::wstring exe = folder_ + L"\\loomtray.exe";
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        if (!CreateProcessW(exe.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, folder_.c_str(), &si, &pi))
            return nullptr;
        CloseHandle(pi.hThread);
        // The fixture owns the process handle from here on and TearDown closes it, so tests must
        // not close what Start returns.
        processes_.push_back(pi.hProcess);
        if (pid) *pid = pi.dwProcessId;
        return pi.hProcess;
    }
    // The window exists before its icon does, since the icon is added while the window is being
    // created. Waiting for both keeps a test from clicking too early. The result is null if the
    // process did not start or no window came within 30 seconds.
    HWND StartAndWait(HANDLE* process) {
        DWORD pid = 0;
        *process = Start(&pid);
        if (!*process) return nullptr;
        HWND wnd = nullptr;
        WaitFor(
            [&] {
                auto w = TrayWindows(pid);
                wnd = w.empty() ? nullptr : w[0];
                return wnd && IconExists(wnd, 4096);
            },
            30000);
        return wnd;
    }

    // Only lines ended by a newline count, so an entry still being written stays out until it is
    // complete: "a\nb" yields just "a". A journal that can't be read gives an empty list.
    std::vector<std::string> Journal() const {
        std::string bytes;
        std::vector<std::string> lines;
        if (!wltest::ReadWholeFile(journal_, &bytes)) return lines;
        size_t from = 0;
        for (size_t at; (at = bytes.find('\n', from)) != std::string::npos; from = at + 1)
            lines.push_back(bytes.substr(from, at - from));
        return lines;
    }
    std::string StoreStart(const char* command) const {
        return Utf8(folder_ + L"\\Wareloom.exe") + "\t" + command;
    }
    // Returns once the tray has handled the message, or false after five seconds or on a hung
    // window. Unsuitable for opening the menu, because that handler does not return until the menu
    // closes.
    static bool Send(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
        DWORD_PTR r = 0;
        return SendMessageTimeoutW(wnd, msg, wParam, lParam, SMTO_ABORTIFHUNG, 5000, &r) != 0;
    }

    wltest::TempFolder tmp_;
    std::wstring folder_, journal_;
    std::vector<HANDLE> processes_;
};

TEST_F(TrayProgram, StartsHiddenWithOneIconOfItsOwnId) {
    HANDLE p = nullptr;
    HWND wnd = StartAndWait(&p);
    ASSERT_TRUE(wnd);
    EXPECT_FALSE(IsWindowVisible(wnd));
    EXPECT_EQ(GetWindowTextLengthW(wnd), 0);
    const DWORD style = static_cast<DWORD>(GetWindowLongW(wnd, GWL_STYLE));
    const DWORD wanted = WS_OVERLAPPEDWINDOW | WS_CLIPCHILDREN | WS_CLIPSIBLINGS;
    EXPECT_EQ(style & wanted, wanted);
    EXPECT_TRUE(GetWindowLongW(wnd, GWL_EXSTYLE) & WS_EX_APPWINDOW);
    EXPECT_TRUE(IconExists(wnd, 4096));
    // An id the tray does not register must fail, which shows that the check above tells ids
    // apart.
    EXPECT_FALSE(IconExists(wnd, 4097));
    // Wine shows the icon in its own "Wine System Tray" window, top left of the screen.
    Shoot(GetDesktopWindow(), L"tray_screen");
}

TEST_F(TrayProgram, ClickAndOpenItemStartTheStoreByTrayFromItsOwnFolder) {
    HANDLE p = nullptr;
    HWND wnd = StartAndWait(&p);
    ASSERT_TRUE(wnd);
    struct Case {
        UINT msg;
        WPARAM wParam;
        LPARAM lParam;
    } cases[] = {{kCallback, 4096, WM_LBUTTONUP}, {WM_COMMAND, 2000, 0}};
    // Counts the journal lines due so far: 1 after the click, 2 after the open item. The last part
    // then expects exactly 3.
    size_t expected = 0;
    for (const Case& c : cases) {
        ASSERT_TRUE(Send(wnd, c.msg, c.wParam, c.lParam));
        ++expected;
        ASSERT_TRUE(WaitFor([&] { return Journal().size() >= expected; }, 10000)) << c.msg;
        EXPECT_EQ(Journal().back(), StoreStart("-bytray")) << c.msg;
    }
    // Another icon's click and other buttons start nothing; the open item afterwards shows
    // the tray went on handling messages.
    ASSERT_TRUE(Send(wnd, kCallback, 4097, WM_LBUTTONUP));
    ASSERT_TRUE(Send(wnd, kCallback, 4096, WM_MOUSEMOVE));
    ASSERT_TRUE(Send(wnd, kCallback, 4096, WM_LBUTTONDOWN));
    ASSERT_TRUE(Send(wnd, WM_COMMAND, 2000, 0));
    ASSERT_TRUE(WaitFor([&] { return Journal().size() >= expected + 1; }, 10000));
    // Allows a start wrongly caused by one of the ignored messages time to reach the journal
    // before the exact count is checked.
    Sleep(300);
    EXPECT_EQ(Journal().size(), expected + 1);
    EXPECT_EQ(WaitForSingleObject(p, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(TrayProgram, ExitChosenFromTheMenuByKeyboardClosesTheStoreAndEnds) {
    HANDLE p = nullptr;
    HWND wnd = StartAndWait(&p);
    ASSERT_TRUE(wnd);
    DWORD pid = 0;
    GetWindowThreadProcessId(wnd, &pid);
    // Posted rather than sent, since the tray stays inside its menu call until a choice is made
    // and a send would run into its timeout.
    ASSERT_TRUE(PostMessageW(wnd, kCallback, 4096, WM_RBUTTONUP));
    HWND menu = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (menu = VisibleMenuOf(pid)) != nullptr; }, 10000));
    Sleep(200);  // the menu paints after it shows
    Shoot(menu, L"tray_menu");
    Shoot(GetDesktopWindow(), L"tray_menu_screen");
    // Up from no selection lands on the last item, "終了".
    PostMessageW(menu, WM_KEYDOWN, VK_UP, 0);
    PostMessageW(menu, WM_KEYUP, VK_UP, 0);
    PostMessageW(menu, WM_KEYDOWN, VK_RETURN, 0);
    PostMessageW(menu, WM_KEYUP, VK_RETURN, 0);
    ASSERT_EQ(WaitForSingleObject(p, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    // Starting from 1 makes the check below fail if the exit code can't be read.
    DWORD code = 1;
    GetExitCodeProcess(p, &code);
    EXPECT_EQ(code, 0u);
    // The tray does not wait for the program it starts, so it may be gone before the recorder has
    // written its line.
    ASSERT_TRUE(WaitFor([&] { return !Journal().empty(); }, 10000));
    EXPECT_EQ(Journal(), std::vector<std::string>{StoreStart("-killinstance")});
    EXPECT_FALSE(IconExists(wnd, 4096));
}

TEST_F(TrayProgram, CloseEndsQuietlyAndRemovesTheIcon) {
    HANDLE p = nullptr;
    HWND wnd = StartAndWait(&p);
    ASSERT_TRUE(wnd);
    // Closing takes another way out than the menu's exit item: it ends the message loop without
    // starting the store, so the journal must stay empty.
    ASSERT_TRUE(PostMessageW(wnd, WM_CLOSE, 0, 0));
    ASSERT_EQ(WaitForSingleObject(p, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 1;
    GetExitCodeProcess(p, &code);
    EXPECT_EQ(code, 0u);
    EXPECT_FALSE(IconExists(wnd, 4096));
    // An empty journal proves little straight after the exit; the pause lets a recorder started by
    // mistake write first.
    Sleep(300);
    EXPECT_TRUE(Journal().empty());
}

TEST_F(TrayProgram, SecondStartEndsAtOnceAndLeavesOneIcon) {
    HANDLE first = nullptr;
    HWND wnd = StartAndWait(&first);
    ASSERT_TRUE(wnd);
    // The first tray still holds the single-instance name, so this one leaves Main before it
    // creates a window, with exit code 0.
    HANDLE second = Start(nullptr);
    ASSERT_TRUE(second);
    ASSERT_EQ(WaitForSingleObject(second, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 1;
    GetExitCodeProcess(second, &code);
    EXPECT_EQ(code, 0u);
    // Called without a pid, this counts tray windows of every process, so a second one would show
    // whoever owned it.
    EXPECT_EQ(TrayWindows().size(), 1u);
    EXPECT_TRUE(IconExists(wnd, 4096));
    EXPECT_EQ(WaitForSingleObject(first, 0), static_cast<DWORD>(WAIT_TIMEOUT));
}

TEST_F(TrayProgram, WithoutTheStoreAClickDoesNothingAndTheTrayStays) {
    // With the program gone, CreateProcessW fails inside StartStore. The handlers ignore that
    // result, so the tray must simply carry on.
    ASSERT_TRUE(DeleteFileW((folder_ + L"\\Wareloom.exe").c_str()));
    HANDLE p = nullptr;
    HWND wnd = StartAndWait(&p);
    ASSERT_TRUE(wnd);
    ASSERT_TRUE(Send(wnd, kCallback, 4096, WM_LBUTTONUP));
    ASSERT_TRUE(Send(wnd, WM_COMMAND, 2000, 0));
    EXPECT_EQ(WaitForSingleObject(p, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(IconExists(wnd, 4096));
    EXPECT_TRUE(Journal().empty());
}

}  // namespace
