// The browser pane over the stand-in browser control (registered behind "Shell.Explorer"
// by the browser_control fixture): delayed navigation, the control's events, new windows
// and wheel scrolling, read back from the stand-in's journal.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "sk_dialog.h"
#include "store_panes.h"
#include "test_env.h"

namespace {

// Dispatches the thread's messages for about the given time, which lets the pane's 500 ms timer
// and window messages run. The unsigned subtraction stays right when GetTickCount wraps to zero.
void Pump(int ms) {
    const DWORD start = GetTickCount();
    while (GetTickCount() - start < static_cast<DWORD>(ms)) {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
        Sleep(5);
    }
}

// Gives each test a fresh journal path, the event script and a visible 300 x 200 parent. Panes are
// locals of the test bodies, so they are gone before TearDown destroys the parent.
class BrowserPane : public ::testing::Test {
protected:
    void SetUp() override {
        OleInitialize(nullptr);
        journal_ = tmp_.Path(L"browser.log");
        SetEnvironmentVariableW(L"WARELOOM_BROWSER_JOURNAL", journal_.c_str());
        // Each entry pairs an address with what the control does on reaching it, and semicolons
        // part the entries. It is set before Make, which creates the control.
        SetEnvironmentVariableW(L"WARELOOM_BROWSER_SCRIPT",
                                L"http://bad/=error;http://links/=newwindow:http://x.example/;"
                                L"http://local/=newwindow:file:///C:/windows/notepad.exe");
        parent_ = CreateWindowExW(0, L"STATIC", L"", WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, 300, 200, nullptr,
                                  nullptr, nullptr, nullptr);
    }
    void TearDown() override {
        if (parent_) DestroyWindow(parent_);
        // The environment belongs to the whole process, so the script is cleared for the tests
        // that follow.
        SetEnvironmentVariableW(L"WARELOOM_BROWSER_SCRIPT", nullptr);
        OleUninitialize();
    }
    std::string Log() {
        std::string s;
        wltest::ReadWholeFile(journal_, &s);
        return s;
    }
    bool Logged(const std::string& line) { return Log().find(line + "\n") != std::string::npos; }
    // Looks at the journal again after every 20 ms of pumping and gives up after 30 s. A plain
    // sleep would never succeed, as the delayed navigation needs its timer message dispatched.
    bool WaitLogged(const std::string& line) {
        for (DWORD start = GetTickCount(); GetTickCount() - start < 30000;) {
            if (Logged(line)) return true;
            Pump(20);
        }
        return false;
    }
    void Make(CWHHtmlContainerWindow& pane, COLORREF bg = RGB(255, 255, 255)) {
        ASSERT_NE(pane.Create(parent_, 8127, true, bg), nullptr);
        MoveWindow(pane.m_hWnd, 0, 0, 300, 200, TRUE);
        ASSERT_NE(pane.BrowserWindow(), nullptr) << "the stand-in is not registered";
        EXPECT_EQ(GetDlgCtrlID(pane.BrowserWindow()), 6);
        EXPECT_TRUE(pane.SinkConnected());
        // The control exists from the start but stays hidden until a page has arrived.
        EXPECT_FALSE(IsWindowVisible(pane.BrowserWindow()));
    }

    wltest::TempFolder tmp_;
    std::wstring journal_;
    HWND parent_ = nullptr;
};

}  // namespace

TEST_F(BrowserPane, TheLastOfTwoQuickNavigationsIsTheOneOpenedThenShown) {
    CWHHtmlContainerWindow pane;
    Make(pane);
    pane.Navigate(L"http://first/");
    pane.Navigate(L"http://second/");
    ASSERT_TRUE(WaitLogged("fire NavigateComplete2 http://second/"));
    EXPECT_FALSE(Logged("Navigate http://first/"));
    const std::string log = Log();
    // If the left-hand line is missing, find gives npos, the largest size_t, and the comparison
    // fails too.
    EXPECT_LT(log.find("put_RegisterAsDropTarget 0"), log.find("Navigate http://second/"));
    EXPECT_LT(log.find("put_Silent 1"), log.find("Navigate http://second/"));
    // The journal line shows that the event was fired, not that the pane has finished handling it.
    Pump(50);
    EXPECT_TRUE(IsWindowVisible(pane.BrowserWindow()));
}

TEST_F(BrowserPane, AnErrorOpensTheFallbackOrLeavesOnlyTheBackground) {
    {
        CWHHtmlContainerWindow pane;
        Make(pane);
        pane.Navigate(L"http://bad/", L"http://fallback/");
        ASSERT_TRUE(WaitLogged("fire NavigateComplete2 http://fallback/"));
        EXPECT_FALSE(Logged("error page shown"));
        Pump(50);
        EXPECT_TRUE(IsWindowVisible(pane.BrowserWindow()));
        EXPECT_FALSE(pane.ErrorShown());
    }
    DeleteFileW(journal_.c_str());  // the first pane's lines
    CWHHtmlContainerWindow pane;
    Make(pane, RGB(10, 20, 30));
    pane.Navigate(L"http://bad/");
    ASSERT_TRUE(WaitLogged("fire NavigateError http://bad/"));
    Pump(50);
    EXPECT_FALSE(Logged("error page shown"));
    EXPECT_TRUE(pane.ErrorShown());
    EXPECT_FALSE(IsWindowVisible(pane.BrowserWindow()));
    // RDW_UPDATENOW paints before the call returns, so GetPixel reads the finished background.
    RedrawWindow(pane.m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    HDC dc = GetDC(pane.m_hWnd);
    EXPECT_EQ(GetPixel(dc, 20, 20), RGB(10, 20, 30));
    ReleaseDC(pane.m_hWnd, dc);
}

TEST_F(BrowserPane, NewWindowsOpenOnlyWebAddressesAndAreAlwaysCancelled) {
    CWHHtmlContainerWindow pane;
    Make(pane);
    std::vector<std::wstring> opened;
    pane.SetOpener([&](const std::wstring& url) { return opened.push_back(url), true; });
    pane.Navigate(L"http://links/");
    ASSERT_TRUE(WaitLogged("new window cancelled"));
    EXPECT_EQ(opened, (std::vector<std::wstring>{L"http://x.example/"}));
    pane.Navigate(L"http://local/");
    // Waits for the fire line with its address, because "new window cancelled" is already in the
    // journal from the first navigation.
    ASSERT_TRUE(WaitLogged("fire NewWindow3 file:///C:/windows/notepad.exe"));
    Pump(50);
    EXPECT_EQ(opened.size(), 1u) << "a local file is not opened";
    EXPECT_FALSE(Logged("new window opened"));
}

TEST_F(BrowserPane, EachWheelTurnScrollsOneLine) {
    CWHHtmlContainerWindow pane;
    Make(pane);
    SendMessageW(pane.m_hWnd, WM_MOUSEWHEEL, MAKEWPARAM(0, WHEEL_DELTA), 0);
    // The turn is the signed high word of wParam; -120 travels as the WORD 0xFF88.
    SendMessageW(pane.m_hWnd, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA)), 0);
    SendMessageW(pane.m_hWnd, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-WHEEL_DELTA)), 0);
    const std::string log = Log();
    size_t up = 0, down = 0;
    // Stepping p past the start of each match keeps find from returning the same line again.
    for (size_t p = 0; (p = log.find("scroll up\n", p)) != std::string::npos; ++p) ++up;
    for (size_t p = 0; (p = log.find("scroll down\n", p)) != std::string::npos; ++p) ++down;
    EXPECT_EQ(up, 1u);
    EXPECT_EQ(down, 2u);
    // Destroyed by hand while the pane object still lives, which ties the Unadvise line to the
    // window's end and not to the destructor.
    DestroyWindow(pane.m_hWnd);
    EXPECT_TRUE(Logged("Unadvise"));
}
