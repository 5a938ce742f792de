// The flash player's window, opened in process with the program's own resources, and the
// program itself, started as the store starts it. The stand-in browser control sits behind
// "Shell.Explorer" and journals what the window does with it; the Flash registration is
// written, pointed at a missing file or removed by each test.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "flash_player.h"
#include "sk_elements.h"
#include "sk_notify.h"
#include "sk_resource.h"
#include "test_env.h"
#include "window_shot.h"

namespace {

using wltest::Utf8;
using wltest::WaitFor;

// The class key without its InprocServer32 subkey, so that RemoveFlash can delete both levels.
const wchar_t kFlashClassKey[] = L"CLSID\\{D27CDB6E-AE6D-11cf-96B8-444553540000}";

// Does not stop at WM_QUIT, which each player window posts when it is destroyed. Several windows
// live and die on this one thread, so a leftover quit message must simply be taken off the queue.
void Pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
}

// The running test program serves as the "Flash file": it surely exists and opens for reading,
// which is all that IsFlashInstalled asks of it.
std::wstring OwnPath() {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, n);
}

// The Flash registration: naming a file, or gone.
void PointFlashAt(const std::wstring& file) {
    HKEY key = nullptr;
    const std::wstring path = std::wstring(kFlashClassKey) + L"\\InprocServer32";
    // A failed ASSERT leaves only this helper; the calling test is marked as failed but runs on.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    // The size is in bytes and includes the closing zero: a path of 4 characters is written as (4
    // + 1) * 2 = 10 bytes.
    RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                   static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}
void RemoveFlash() {
    // RegDeleteKeyW refuses a key that still has subkeys, so the inner key goes first. The results
    // are ignored because the keys may already be gone.
    RegDeleteKeyW(HKEY_CLASSES_ROOT, (std::wstring(kFlashClassKey) + L"\\InprocServer32").c_str());
    RegDeleteKeyW(HKEY_CLASSES_ROOT, kFlashClassKey);
}

using wltest::ReadLines;
size_t CountLine(const std::vector<std::string>& lines, const std::string& line) {
    size_t n = 0;
    for (const auto& l : lines) n += l == line;
    return n;
}
// "Navigate" also matches lines that begin with "Navigate2", so a count of 1 for it rules out a
// second navigation under either name.
size_t CountPrefix(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t n = 0;
    for (const auto& l : lines) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

// Does nothing unless WARELOOM_SHOT_DIR is set, so ordinary runs take no pictures and skip the
// pause.
void Shoot(HWND wnd, const wchar_t* name) {
    const std::wstring dir = wltest::EnvVar(L"WARELOOM_SHOT_DIR");
    if (dir.empty() || !wnd) return;
    RedrawWindow(wnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    Pump();
    Sleep(300);
    Pump();
    wltest::SaveWindowBmp(wnd, dir + L"\\" + name + L".bmp");
}

// Opens the dialog in this process. The skin resources are loaded once for the whole suite, while
// each test gets its own temporary folder and journal and leaves no Flash registration behind.
class PlayerWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        CoInitialize(nullptr);
        // The same loading steps as in RunFlashPlayer, which these tests bypass by creating the
        // dialog themselves.
        SkString::Instance().LoadFromResource(1);
        SkFontPool::Instance().SetDefaultFont(SkString::Instance().Get(0), -12);
        SkLoadSkinDefinitions(2);
        SkLoadStyles(3);
    }
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        journal_ = tmp_.Path(L"browser.txt");
        // Must be set before a dialog is created, since the browser's calls are journalled from
        // its creation on.
        SetEnvironmentVariableW(L"WARELOOM_BROWSER_JOURNAL", journal_.c_str());
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"WARELOOM_BROWSER_JOURNAL", nullptr);
        RemoveFlash();
    }
    std::wstring ItemText(CWareloomFlashPlayer& dlg, int id) {
        CSkWindow* e = dlg.View().FindItem(id);
        // The marker tells a missing item from one whose text is empty.
        return e ? e->GetInnerText() : L"<none>";
    }
    CSkSkinBase* ButtonSkin(CWareloomFlashPlayer& dlg, int id) {
        // Gives null both for a missing item and for one that is not an image button, so a
        // comparison with a real skin fails in either case.
        auto* e = dynamic_cast<CSkImageBtnWnd*>(dlg.View().FindItem(id));
        return e ? e->GetSkin() : nullptr;
    }
    // Sends the notification that ProcessWindowMessage expects from the skin's view, without
    // moving the mouse. SendMessageW returns only after the click has been handled, so its effects
    // can be checked at once.
    static void Click(HWND wnd, int id) {
        NMSKCLICK nm = {};
        nm.hdr.hwndFrom = wnd;
        nm.hdr.idFrom = SK_VIEW_CONTROL_ID;
        nm.hdr.code = SKN_CLICK;
        nm.id = id;
        nm.tag = "imgbtn";
        SendMessageW(wnd, WM_NOTIFY, SK_VIEW_CONTROL_ID, reinterpret_cast<LPARAM>(&nm));
    }

    wltest::TempFolder tmp_;
    std::wstring journal_;
};

TEST_F(PlayerWindow, WithFlashTheBrowserIsSitedSizedAndSentToThePage) {
    PointFlashAt(OwnPath());
    PlayerArgs args;
    // Japanese letters, a space and an ampersand show that the address reaches the browser
    // unchanged.
    args.url = L"https://games.example/play/テスト 1.swf?x=1&y=2";
    args.name = L"星のパズル--Wareloom";
    args.hasName = true;
    {
        // Lives in an inner block so that its destructor has destroyed the window and released the
        // browser before the journal is read again below.
        CWareloomFlashPlayer dlg(args);
        HWND wnd = dlg.Create(nullptr);
        ASSERT_TRUE(wnd);
        ShowWindow(wnd, SW_SHOW);
        Pump();
        RECT wr;
        GetWindowRect(wnd, &wr);
        EXPECT_EQ(wr.right - wr.left, 600);
        EXPECT_EQ(wr.bottom - wr.top, 500);
        wchar_t caption[128] = L"";
        GetWindowTextW(wnd, caption, 128);
        EXPECT_EQ(std::wstring(caption), args.name);
        EXPECT_EQ(ItemText(dlg, kPlayerName), args.name);
        EXPECT_FALSE(dlg.View().IsItemVisible(kPlayerNotice, false));
        EXPECT_FALSE(dlg.View().IsItemVisible(kPlayerDownload, false));

        HWND host = dlg.BrowserHost();
        ASSERT_TRUE(host);
        // The host belongs to the skin's view, not to the dialog window, and carries the layout
        // item's id.
        EXPECT_EQ(GetParent(host), dlg.View().m_hWnd);
        EXPECT_EQ(GetDlgCtrlID(host), kPlayerBrowser);
        EXPECT_TRUE(IsWindowVisible(host));
        ASSERT_TRUE(dlg.Browser());
        // The host sits 2 pixels inside the body's sides and bottom, the control fills it.
        RECT hr, vr;
        GetWindowRect(host, &hr);
        GetWindowRect(dlg.View().m_hWnd, &vr);
        EXPECT_EQ(hr.left - vr.left, 2);
        EXPECT_EQ(vr.right - hr.right, 2);
        HWND control = FindWindowExW(host, nullptr, L"wareloom.standin.browser", nullptr);
        ASSERT_TRUE(control);
        RECT cr, hc;
        GetWindowRect(control, &cr);
        GetClientRect(host, &hc);
        // Compares the control's outer size with the host's client area, so both must agree to the
        // pixel.
        EXPECT_EQ(cr.right - cr.left, hc.right);
        EXPECT_EQ(cr.bottom - cr.top, hc.bottom);

        auto lines = ReadLines(journal_);
        EXPECT_EQ(CountPrefix(lines, "Navigate"), 1u);
        EXPECT_EQ(CountLine(lines, "Navigate2 " + Utf8(args.url)), 1u);
        EXPECT_EQ(CountPrefix(lines, "DoVerb -5 context=1"), 1u);
        Shoot(wnd, L"player_standin");
    }
    auto lines = ReadLines(journal_);
    ASSERT_FALSE(lines.empty());
    // The control must be deactivated and closed exactly once, with "destroy" as the last entry of
    // all.
    EXPECT_EQ(CountPrefix(lines, "InPlaceDeactivate"), 1u);
    EXPECT_EQ(CountPrefix(lines, "Close"), 1u);
    EXPECT_EQ(lines.back(), "destroy");
}

TEST_F(PlayerWindow, WithoutFlashTheNoticeAndLinkShowInsteadOfTheBrowser) {
    struct Case {
        const char* what;
        bool key;
        bool withName;
    } cases[] = {{"no registration", false, true}, {"registered file missing", true, false}};
    // Each round starts without a registration and ends by destroying its dialog, so the second
    // case does not lean on the first.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RemoveFlash();
        // The folder "gone" is never made, so the registry part of IsFlashInstalled succeeds and
        // the opening of the file fails.
        if (c.key) PointFlashAt(tmp_.Path(L"gone\\Flash.ocx"));
        PlayerArgs args;
        args.url = L"https://games.example/a.swf";
        args.hasName = c.withName;
        if (c.withName) args.name = L"ゲーム--Wareloom";
        CWareloomFlashPlayer dlg(args);
        HWND wnd = dlg.Create(nullptr);
        ASSERT_TRUE(wnd);
        ShowWindow(wnd, SW_SHOW);
        Pump();
        EXPECT_EQ(dlg.BrowserHost(), nullptr);
        EXPECT_EQ(dlg.Browser(), nullptr);
        // Looks in the window tree as well, since a null BrowserHost alone would not rule out a
        // host window.
        EXPECT_EQ(FindWindowExW(dlg.View().m_hWnd, nullptr, L"AtlAxWin90", nullptr), nullptr);
        EXPECT_FALSE(dlg.View().IsItemVisible(kPlayerBrowser, false));
        EXPECT_TRUE(dlg.View().IsItemVisible(kPlayerNotice, true));
        EXPECT_TRUE(dlg.View().IsItemVisible(kPlayerDownload, true));
        EXPECT_EQ(dlg.View().FindItem(kPlayerDownload)->GetHref(), L"https://get.adobe.com/flashplayer/");
        wchar_t caption[128] = L"?";
        GetWindowTextW(wnd, caption, 128);
        EXPECT_EQ(std::wstring(caption), args.name);
        // Without a name the item shows the layout's own text, while the caption checked above is
        // empty.
        EXPECT_EQ(ItemText(dlg, kPlayerName), c.withName ? args.name : L"Game--Wareloom");
        // The journal stays empty because no browser control was ever created.
        EXPECT_TRUE(ReadLines(journal_).empty());
        if (c.withName) Shoot(wnd, L"player_flash_notice");
    }
}

// At the default 600 x 500, measured in the fonts they are drawn with: the notice wraps
// inside the window and ends above the download link; a long name stops short of the
// caption buttons, cut with an ellipsis.
TEST_F(PlayerWindow, NoticeAndALongNameFitTheWindow) {
    RemoveFlash();
    PlayerArgs args;
    args.url = L"https://games.example/a.swf";
    args.hasName = true;
    for (int i = 0; i < 12; ++i) args.name += L"とても長いゲームの名前 ";
    CWareloomFlashPlayer dlg(args);
    HWND wnd = dlg.Create(nullptr);
    ASSERT_TRUE(wnd);
    ShowWindow(wnd, SW_SHOW);
    Pump();
    RECT client{};
    GetClientRect(dlg.View().m_hWnd, &client);
    CSkWindow* notice = dlg.View().FindItem(kPlayerNotice);
    CSkWindow* link = dlg.View().FindItem(kPlayerDownload);
    CSkWindow* name = dlg.View().FindItem(kPlayerName);
    CSkWindow* firstButton = dlg.View().FindItem(4002);
    ASSERT_TRUE(notice && link && name && firstButton);

    HDC dc = GetDC(nullptr);
    // Computes the space a text needs in the item's own font without drawing it: DT_CALCRECT only
    // changes the rectangle. The old font is selected back before the device context is released.
    auto measure = [dc](CSkWindow* e, int width, UINT mode) {
        HGDIOBJ old = SelectObject(dc, e->GetDrawFont());
        RECT r = {0, 0, width, 0};
        const std::wstring text = e->GetInnerText();
        DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r, mode | DT_CALCRECT | DT_NOPREFIX);
        SelectObject(dc, old);
        return r;
    };
    const RECT n = notice->GetRect();
    const RECT wrapped = measure(notice, n.right - n.left, DT_WORDBREAK);
    // The width of 0 does not matter for a single line: DrawTextW widens the rectangle to the full
    // text.
    const RECT oneLine = measure(name, 0, DT_SINGLELINE);
    ReleaseDC(nullptr, dc);

    EXPECT_NE(notice->GetStyle().textmode & DT_WORDBREAK, 0u);
    // DT_SINGLELINE would override the word breaking, so its absence is checked too.
    EXPECT_EQ(notice->GetStyle().textmode & DT_SINGLELINE, 0u);
    EXPECT_LE(n.right, client.right);
    // DrawTextW widens the rectangle when a single word is broader than the given width, so this
    // catches a word that cannot wrap.
    EXPECT_LE(wrapped.right, n.right - n.left) << "a line runs past the notice's width";
    // The measured rectangle starts at 0, so the item's top is added: a notice at 100 that needs
    // 36 pixels must end at 136 or lower.
    EXPECT_LE(n.top + wrapped.bottom, n.bottom) << "the wrapped notice is taller than its place";
    EXPECT_LE(n.bottom, link->GetRect().top);

    const RECT m = name->GetRect();
    EXPECT_LE(m.right, firstButton->GetRect().left);
    // Guards the test itself: if the name fitted, the ellipsis style would have nothing to cut.
    EXPECT_GT(oneLine.right, m.right - m.left) << "the name is meant to be longer than its place";
    EXPECT_NE(name->GetStyle().textmode & DT_END_ELLIPSIS, 0u);
    EXPECT_NE(name->GetStyle().textmode & DT_SINGLELINE, 0u);
    Shoot(wnd, L"player_long_name");
    DestroyWindow(wnd);
    Pump();
}

TEST_F(PlayerWindow, CaptionButtonsMaximiseRestoreMinimiseAndClose) {
    RemoveFlash();
    PlayerArgs args;
    args.name = L"ボタン--Wareloom";
    args.hasName = true;
    CWareloomFlashPlayer dlg(args);
    HWND wnd = dlg.Create(nullptr);
    ASSERT_TRUE(wnd);
    ShowWindow(wnd, SW_SHOW);
    Pump();
    // Skins are compared by pointer, so the expected ones are taken from the pool.
    CSkSkinBase* maxSkin = SkSkinPool::Instance().GetSkin("maxbtn");
    CSkSkinBase* restoreSkin = SkSkinPool::Instance().GetSkin("restorebtn");
    ASSERT_TRUE(maxSkin && restoreSkin);
    EXPECT_EQ(ButtonSkin(dlg, kPlayerMaximise), maxSkin);

    // The click goes through OnSkClick to WM_SYSCOMMAND, so this covers both the window's state
    // and the change of skin in OnSysCommand.
    Click(wnd, kPlayerMaximise);
    Pump();
    EXPECT_TRUE(IsZoomed(wnd));
    EXPECT_EQ(ButtonSkin(dlg, kPlayerMaximise), restoreSkin);
    MONITORINFO mi = {};
    mi.cbSize = sizeof mi;
    GetMonitorInfoW(MonitorFromWindow(wnd, MONITOR_DEFAULTTONEAREST), &mi);
    RECT wr;
    GetWindowRect(wnd, &wr);
    // The frameless window reaches one pixel past each side of the work area.
    EXPECT_LE(std::abs((wr.right - wr.left) - (mi.rcWork.right - mi.rcWork.left)), 2);
    // On a work area 1040 pixels high the window is 1042, a difference of 2 that just passes.
    EXPECT_LE(std::abs((wr.bottom - wr.top) - (mi.rcWork.bottom - mi.rcWork.top)), 2);
    // The window starts a pixel off the screen, so the screen is the picture.
    Shoot(GetDesktopWindow(), L"player_maximised");

    // The same button now restores, because OnSkClick picks the command from the window's current
    // state.
    Click(wnd, kPlayerMaximise);
    Pump();
    EXPECT_FALSE(IsZoomed(wnd));
    EXPECT_EQ(ButtonSkin(dlg, kPlayerMaximise), maxSkin);
    GetWindowRect(wnd, &wr);
    EXPECT_EQ(wr.right - wr.left, 600);

    Click(wnd, kPlayerMinimise);
    Pump();
    EXPECT_TRUE(IsIconic(wnd));
    // ShowWindow sends no WM_SYSCOMMAND, so this only brings the window back and leaves the
    // button's skin alone.
    ShowWindow(wnd, SW_RESTORE);

    Click(wnd, kPlayerClose);
    EXPECT_EQ(dlg.EndCode(), 2);
}

TEST_F(PlayerWindow, SystemCloseEndsWithTwo) {
    RemoveFlash();
    CWareloomFlashPlayer dlg(PlayerArgs{});
    HWND wnd = dlg.Create(nullptr);
    ASSERT_TRUE(wnd);
    SendMessageW(wnd, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_EQ(dlg.EndCode(), 2);
    // The object outlives this check; its destructor removes the window.
    EXPECT_TRUE(IsWindow(wnd));  // the modal loop, not the command, destroys the window
}

// ---- the program ----------------------------------------------------------------------

class PlayerProgram : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        // The player runs as a process of its own but reads the same registry, so it finds this
        // registration.
        PointFlashAt(OwnPath());
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"WARELOOM_BROWSER_JOURNAL", nullptr);
        RemoveFlash();
    }

    struct Run {
        // Values that stay when the player cannot be started; 1234 is none of the expected exit
        // codes.
        DWORD exitCode = 1234;
        bool windowSeen = false;
        std::wstring caption;
        SIZE size = {0, 0};
        std::vector<std::string> journal;
    };
    // Starts the player with `commandLine` (null: none), waits for its window and the
    // browser's address, closes it with SC_CLOSE and collects what happened.
    Run Play(const wchar_t* commandLine, const std::wstring& journalName) {
        Run run;
        const std::wstring journal = tmp_.Path(journalName);
        // Set before the start, because the new process inherits a copy of this environment.
        SetEnvironmentVariableW(L"WARELOOM_BROWSER_JOURNAL", journal.c_str());
        const std::wstring exe = PLAYER_DIST_DIR L"\\loomfplayer.exe";
        std::vector<wchar_t> cmd;
        // CreateProcessW may write into the command line, so it gets a writable copy, closing zero
        // included.
        if (commandLine) cmd.assign(commandLine, commandLine + wcslen(commandLine) + 1);
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        if (!CreateProcessW(exe.c_str(), commandLine ? cmd.data() : nullptr, nullptr, nullptr, FALSE, 0, nullptr,
                            nullptr, &si, &pi)) {
            ADD_FAILURE() << "cannot start the player";
            return run;
        }
        CloseHandle(pi.hThread);
        HWND wnd = nullptr;
        WaitFor(
            [&] {
                // A player that ends without a window, as with an empty command line, stops the
                // wait at once instead of using up the 15 seconds.
                if (WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0) return true;
                // Passing the last window found continues the search behind it; the process id
                // then leaves out dialogs of the same class that belong to other processes.
                for (HWND w = nullptr; (w = FindWindowExW(nullptr, w, L"wareloom.skin.dialog", nullptr)) != nullptr;) {
                    DWORD pid = 0;
                    GetWindowThreadProcessId(w, &pid);
                    if (pid == pi.dwProcessId && IsWindowVisible(w)) wnd = w;
                }
                // A visible window is not enough: closing it before the address is journalled
                // would lose the line the tests look for.
                return wnd != nullptr && CountPrefix(ReadLines(journal), "Navigate2") > 0;
            },
            15000);
        if (wnd) {
            run.windowSeen = true;
            wchar_t caption[256] = L"";
            GetWindowTextW(wnd, caption, 256);
            run.caption = caption;
            RECT r;
            GetWindowRect(wnd, &r);
            run.size = SIZE{r.right - r.left, r.bottom - r.top};
            // Posted rather than sent, so a player that hangs cannot block the test; the timed
            // wait below deals with it.
            PostMessageW(wnd, WM_SYSCOMMAND, SC_CLOSE, 0);
        }
        if (WaitForSingleObject(pi.hProcess, 10000) != WAIT_OBJECT_0) {
            // The exit code 99 marks a player that had to be stopped. The second wait lets it end
            // before its code and journal are read.
            TerminateProcess(pi.hProcess, 99);
            WaitForSingleObject(pi.hProcess, 5000);
        }
        GetExitCodeProcess(pi.hProcess, &run.exitCode);
        CloseHandle(pi.hProcess);
        // Read only after the process has ended, so entries written while closing are included.
        run.journal = ReadLines(journal);
        return run;
    }

    wltest::TempFolder tmp_;
};

TEST_F(PlayerProgram, StartedAsTheStoreStartsItShowsTheGameAndEndsWithTwo) {
    const std::wstring swf = tmp_.MakeFolder(L"My Games\\flash cache") + L"\\x.swf";
    const std::wstring name = L"ねこのパズル 2--Wareloom";
    // The line starts with a space and no program name. CommandLineToArgvW then gives an empty
    // first word, so "-u" is still word 1. The quotes hold the path and the name together despite
    // their spaces.
    const std::wstring command = L" -u \"" + swf + L"\" -n \"" + name + L"\"";
    Run run = Play(command.c_str(), L"store.txt");
    ASSERT_TRUE(run.windowSeen);
    EXPECT_EQ(run.size.cx, 600);
    EXPECT_EQ(run.size.cy, 500);
    EXPECT_EQ(run.caption, name);
    EXPECT_EQ(CountPrefix(run.journal, "Navigate"), 1u);
    EXPECT_EQ(CountLine(run.journal, "Navigate2 " + Utf8(swf)), 1u);
    EXPECT_EQ(static_cast<int>(run.exitCode), 2);
}

TEST_F(PlayerProgram, CommandLinesAreReadAsKeyValuePairs) {
    struct Case {
        const wchar_t* args;  // after the program's quoted path
        int exitCode;
        const wchar_t* caption;
        const char* address;  // null: no window
    } cases[] = {
        {L"", -1, L"", nullptr},
        {L" -U https://a.example/g.swf -N Big--Wareloom", 2, L"Big--Wareloom", "https://a.example/g.swf"},
        {L" -n \"only a name\"", 2, L"only a name", ""},
        {L" -q -u -x skipped -u https://b.example/ -n b", 2, L"b", "https://b.example/"},
        {L" -u https://c.example/ -n", 2, L"", "https://c.example/"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(Utf8(c.args));
        const std::wstring command = L"\"" PLAYER_DIST_DIR L"\\loomfplayer.exe\"" + std::wstring(c.args);
        // Each case has its own journal; in a shared one an earlier Navigate2 line would end the
        // wait too soon and spoil the counts.
        Run run = Play(command.c_str(), L"case" + std::to_wstring(i++) + L".txt");
        // The exit code is unsigned, so the cast turns 0xFFFFFFFF back into -1.
        EXPECT_EQ(static_cast<int>(run.exitCode), c.exitCode);
        EXPECT_EQ(run.windowSeen, c.address != nullptr);
        if (!c.address) continue;
        EXPECT_EQ(run.caption, c.caption);
        EXPECT_EQ(CountPrefix(run.journal, "Navigate"), 1u);
        EXPECT_EQ(CountLine(run.journal, std::string("Navigate2 ") + c.address), 1u);
    }
    // No command line at all ends the same way as an empty one.
    Run none = Play(nullptr, L"none.txt");
    // With no command line, CreateProcessW uses the program's path as the line, so wWinMain
    // receives empty arguments and returns -1.
    EXPECT_EQ(static_cast<int>(none.exitCode), -1);
    EXPECT_FALSE(none.windowSeen);
}

}  // namespace
