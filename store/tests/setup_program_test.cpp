// Setup items through the real wareloom.exe: the engine registered, the real download.dll
// against nginx (and the slow range server), the fake setup as the served program, the
// companions replaced by recorders. Screenshots go to WARELOOM_SHOT_DIR when it is set.
#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "pxbf_streams.h"
#include "store_program_support.h"
#include "test_env.h"
#include "window_shot.h"
#include "xml_document.h"

using storetest::RunAndWait;
using storetest::SkinWindows;
using wltest::Utf8;
using wltest::WaitFor;

namespace {

const wchar_t kSpecialName[] = L"Tom & \"Jerry\" Tools";

struct ChildById {
    int id;
    HWND found;
};

BOOL CALLBACK MatchChildId(HWND w, LPARAM p) {
    auto* s = reinterpret_cast<ChildById*>(p);
    if (GetDlgCtrlID(w) != s->id) return TRUE;
    s->found = w;
    return FALSE;
}

// The first window below `root`, at any depth, with the control id `id`.
HWND FindById(HWND root, int id) {
    ChildById s{id, nullptr};
    EnumChildWindows(root, &MatchChildId, reinterpret_cast<LPARAM>(&s));
    return s.found;
}

std::string Bytes(const std::wstring& path) {
    std::string b;
    wltest::ReadWholeFile(path, &b);
    return b;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// What the screen shows of `part` of a window (client coordinates), as 32-bit pixels.
std::string ScreenPixels(HWND wnd, RECT part) {
    POINT at = {part.left, part.top};
    ClientToScreen(wnd, &at);
    const int w = part.right - part.left, h = part.bottom - part.top;
    std::string pixels;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi = {};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = w;
    bi.bmiHeader.biHeight = -h;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP bmp = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (bmp && bits) {
        HGDIOBJ old = SelectObject(mem, bmp);
        BitBlt(mem, 0, 0, w, h, screen, at.x, at.y, SRCCOPY);
        GdiFlush();
        pixels.assign(static_cast<const char*>(bits), static_cast<size_t>(w) * h * 4);
        SelectObject(mem, old);
    }
    if (bmp) DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return pixels;
}

// When the file server saw each file request of `token`, in seconds of its own clock.
std::vector<double> RequestTimes(const std::wstring& token) {
    std::vector<double> times;
    const std::string lines = Bytes(wltest::FixtureFile(L"store_files", (token + L".times").c_str()));
    for (size_t at = 0; at < lines.size();) {
        times.push_back(atof(lines.c_str() + at));
        const size_t end = lines.find('\n', at);
        at = end == std::string::npos ? lines.size() : end + 1;
    }
    return times;
}

std::wstring MachineString(const std::wstring& key, const wchar_t* value) {
    wchar_t buf[600] = L"";
    DWORD bytes = sizeof buf - 2;
    HKEY k = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &k) != 0) return L"";
    RegQueryValueExW(k, value, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &bytes);
    RegCloseKey(k);
    return buf;
}

class SetupProgram : public storetest::StoreProgramFixture {
protected:
    void SetUp() override {
        port_ = wltest::FixturePort(L"store_setups");
        ASSERT_NE(port_, 0);
        LayOut();
        ASSERT_FALSE(HasFatalFailure());
        CopyFileW((std::wstring(STORE_FIXTURE_DIR) + L"\\first\\softlib.dat").c_str(),
                  (folder_ + L"\\data\\softlib.dat").c_str(), FALSE);
        if (!Exists(folder_ + L"\\gryd.dll"))
            CopyFileW((std::wstring(STORE_STANDIN_DIR) + L"\\gryd\\gryd.dll").c_str(),
                      (folder_ + L"\\gryd.dll").c_str(), FALSE);
        cache_ = tmp_.Path(L"cache root\\with spaces\\deeper");
        WriteSetting(cache_);
        UseServer(L"http://127.0.0.1:" + std::to_wstring(port_) + L"/");
        journal_ = tmp_.Path(L"setups.txt");
        programs_ = tmp_.Path(L"programs");
        SetEnvironmentVariableW(L"WARELOOM_RECORDER_JOURNAL", tmp_.Path(L"companions.txt").c_str());
        SetEnvironmentVariableW(L"WARELOOM_FAKE_SETUP_JOURNAL", journal_.c_str());
        SetEnvironmentVariableW(L"WARELOOM_FAKE_SETUP_ROOT", programs_.c_str());
        SetEnvironmentVariableW(L"WARELOOM_FAKE_SETUP_DELAY_MS", L"1500");
        SetEnvironmentVariableW(L"WARELOOM_FAKE_SETUP_MODE", L"2002:fail");
        shots_ = wltest::ShotFolder();
        access_ = wltest::FixtureFile(L"store_setups", L"access.log");
        Register(true);
    }
    void TearDown() override {
        Stop();
        Register(false);
        for (const wchar_t* id : {L"2001", L"2002", L"2003", L"11001"}) {
            RegDeleteKeyW(HKEY_LOCAL_MACHINE, (std::wstring(L"SOFTWARE\\WareloomSamples\\") + id).c_str());
            RegDeleteKeyW(
                HKEY_LOCAL_MACHINE,
                (std::wstring(L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\WareloomSample") + id)
                    .c_str());
            RegDeleteKeyW(HKEY_LOCAL_MACHINE, (std::wstring(L"SOFTWARE\\Meridax\\Wareloom\\apps\\") + id).c_str());
        }
        wltest::DropPendingOperationsUnder(tmp_.path());
        for (const wchar_t* v :
             {L"WARELOOM_RECORDER_JOURNAL", L"WARELOOM_FAKE_SETUP_JOURNAL", L"WARELOOM_FAKE_SETUP_ROOT",
              L"WARELOOM_FAKE_SETUP_DELAY_MS", L"WARELOOM_FAKE_SETUP_MODE", L"WARELOOM_GRYD_SCRIPT",
              L"WARELOOM_GRYD_JOURNAL"})
            SetEnvironmentVariableW(v, nullptr);
    }
    void UseServer(const std::wstring& url) {
        WritePrivateProfileStringW(L"Servers", L"setup", url.c_str(), (folder_ + L"\\data\\store.ini").c_str());
    }
    // The shipped settings with a cache folder of the user's.
    void WriteSetting(const std::wstring& cache) {
        std::wstring xml =
            L"\xFEFF<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<setting>\r\n<task default=\"5\" user=\"\">\r\n"
            L"</task>\r\n<cache default=\"\" user=\"" +
            cache + L"\">\r\n</cache>\r\n</setting>\r\n";
        xmlcfg::PXBFFileOutputStream out;
        ASSERT_TRUE(out.Open((folder_ + L"\\data\\setting.xml").c_str()));
        out.Write(xml.data(), static_cast<std::uint32_t>(xml.size() * sizeof(wchar_t)));
        out.Close();
    }
    void Start() {
        Launch(L"\"" + app_ + L"\"");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(WaitFor([&] { return ListCount() == 51; }, 30000));
        // Laid out: on the catalogue, or on the installed programs when something is installed
        // (the tab can switch after the catalogue showed, so either one will do).
        ASSERT_TRUE(WaitFor(
            [&] {
                HWND installed = FindById(main_, 9101);
                return IsWindowVisible(GetDlgItem(view_, 8128)) || (installed && IsWindowVisible(installed));
            },
            30000));
    }
    // The engine writes its install cache while closing: give it time on a busy machine.
    void Stop() { StoreProgramFixture::Stop(45000); }
    // Searches for the item by name and clicks the install button of the one row found.
    void ClickInstall(const wchar_t* name) {
        HWND edit = GetDlgItem(view_, 8101);
        SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(name));
        PostMessageW(edit, WM_CHAR, VK_RETURN, 0);
        ASSERT_TRUE(WaitFor([&] { return ListCount() == 1; }, 10000)) << ListCount();
        ClickRowButton(GetDlgItem(view_, 8100), 120);
    }
    // A click on a row's button `fromRight` pixels from the list's right edge.
    void ClickRowButton(HWND list, int fromRight) {
        RECT rc;
        GetClientRect(list, &rc);
        const LPARAM at = MAKELPARAM(rc.right - fromRight + 50, 27);
        PostMessageW(list, WM_MOUSEMOVE, 0, at);
        PostMessageW(list, WM_LBUTTONDOWN, MK_LBUTTON, at);
        PostMessageW(list, WM_LBUTTONUP, 0, at);
    }
    // A click at a point of a skin view (client coordinates).
    static void ClickAt(HWND view, int x, int y) {
        const LPARAM at = MAKELPARAM(x, y);
        PostMessageW(view, WM_MOUSEMOVE, 0, at);
        PostMessageW(view, WM_LBUTTONDOWN, MK_LBUTTON, at);
        PostMessageW(view, WM_LBUTTONUP, 0, at);
    }
    // Points the flash server at the scripted file server's answers of `kind` (see
    // store_files.py) under a token of this test; the token, empty without the server.
    std::wstring UseFlashFiles(const wchar_t* kind) {
        const int files = wltest::FixturePort(L"store_files");
        if (files == 0) return std::wstring();
        const std::wstring token = kind + std::to_wstring(GetTickCount());
        WritePrivateProfileStringW(
            L"Servers", L"flash",
            (L"http://127.0.0.1:" + std::to_wstring(files) + L"/" + token + L"/" + kind + L"/flash/").c_str(),
            (folder_ + L"\\data\\store.ini").c_str());
        return token;
    }
    HWND OtherSkinWindow() {
        for (HWND w : SkinWindows(pi_.dwProcessId))
            if (w != main_) return w;
        return nullptr;
    }
    HWND UpdateGroup2() {
        HWND frame = GetDlgItem(view_, 8257);
        HWND host = frame ? GetWindow(frame, GW_CHILD) : nullptr;
        return host ? GetDlgItem(host, 9907) : nullptr;
    }
    int UpdateRows() { return static_cast<int>(SendMessageW(UpdateGroup2(), LVM_GETITEMCOUNT, 0, 0)); }
    void Shot(const wchar_t* name, HWND wnd = nullptr) {
        if (shots_.empty()) return;
        Sleep(600);
        wltest::SaveShot(wnd ? wnd : main_, name);
    }
    std::vector<std::wstring> Listed() {
        std::vector<std::wstring> ids;
        xmlcfg::PXBFFileInputStream in;
        if (!in.Open((folder_ + L"\\data\\install.dat").c_str())) return ids;
        xmlcfg::XmlDocument doc;
        if (!doc.Load(in)) return {L"<unreadable>"};
        const xmlcfg::XmlNode* install = doc.GetRoot()->FindChild(L"install");
        for (int32_t i = 0; install && i < install->childCount; ++i) {
            const wchar_t* v = nullptr;
            if (install->children[i]->GetAttributeValue(L"id", &v)) ids.emplace_back(v);
        }
        return ids;
    }
    // The user's cache folder as data\\setting.xml holds it.
    std::wstring UserCacheFolder() {
        xmlcfg::PXBFFileInputStream in;
        if (!in.Open((folder_ + L"\\data\\setting.xml").c_str())) return L"<missing>";
        xmlcfg::XmlDocument doc;
        if (!doc.Load(in)) return L"<unreadable>";
        const xmlcfg::XmlNode* root = doc.GetRoot();
        const xmlcfg::XmlNode* setting = root->FindChild(L"setting");
        const xmlcfg::XmlNode* cache = (setting ? setting : root)->FindChild(L"cache");
        const wchar_t* v = nullptr;
        return cache && cache->GetAttributeValue(L"user", &v) ? v : L"<none>";
    }
    std::string Journal() { return Bytes(journal_); }
    void UseFlashServer(const std::wstring& url) {
        WritePrivateProfileStringW(L"Servers", L"flash", url.c_str(), (folder_ + L"\\data\\store.ini").c_str());
    }
    // The game service stand-in plays `lines`; its calls go to gryd_ (read at every start).
    void ScriptGameService(const std::string& lines) {
        // The stand-in in place of the shipped service library.
        ASSERT_TRUE(CopyFileW((std::wstring(STORE_STANDIN_DIR) + L"\\gryd\\gryd.dll").c_str(),
                              (folder_ + L"\\gryd.dll").c_str(), FALSE));
        const std::wstring script = tmp_.Path(L"gryd-script.txt");
        gryd_ = tmp_.Path(L"gryd-journal.txt");
        ASSERT_TRUE(wltest::WriteWholeFile(script, lines));
        SetEnvironmentVariableW(L"WARELOOM_GRYD_SCRIPT", script.c_str());
        SetEnvironmentVariableW(L"WARELOOM_GRYD_JOURNAL", gryd_.c_str());
    }
    std::vector<std::string> GrydLines() {
        std::vector<std::string> lines;
        const std::string all = Bytes(gryd_);
        for (size_t at = 0; at < all.size();) {
            const size_t end = all.find('\n', at);
            lines.push_back(all.substr(at, (end == std::string::npos ? all.size() : end) - at));
            at = end == std::string::npos ? all.size() : end + 1;
        }
        return lines;
    }
    // Searches for `text` and waits for exactly `rows` rows.
    void Search(const wchar_t* text, int rows) {
        HWND edit = GetDlgItem(view_, 8101);
        SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
        PostMessageW(edit, WM_CHAR, VK_RETURN, 0);
        ASSERT_TRUE(WaitFor([&] { return ListCount() == rows; }, 20000)) << ListCount();
    }
    // A click on the catalogue row `row` (from the top, unscrolled) at `fromRight` pixels from
    // the list's right edge, 27 pixels down the row.
    void ClickCatalogueRow(int row, int fromRight) {
        HWND list = GetDlgItem(view_, 8100);
        RECT rc;
        GetClientRect(list, &rc);
        ClickAt(list, rc.right - fromRight, 27 + row * 55);
    }
    HWND InstalledList() { return GetDlgItem(view_, 9101); }
    int InstalledRow(const wchar_t* id) {
        HWND list = InstalledList();
        const int n = static_cast<int>(SendMessageW(list, LB_GETCOUNT, 0, 0));
        for (int i = 0; i < n; ++i) {
            wchar_t text[64] = L"";
            if (SendMessageW(list, LB_GETTEXTLEN, i, 0) < 60) SendMessageW(list, LB_GETTEXT, i, reinterpret_cast<LPARAM>(text));
            if (wcscmp(text, id) == 0) return i;
        }
        return -1;
    }
    static std::wstring WindowText(HWND w) {
        wchar_t t[512] = L"";
        GetWindowTextW(w, t, 512);
        return t;
    }
    // Uninstalls `id` from the installed tab: the row's button, the confirmation box's first
    // button, then OK of the uninstall dialog once it shows an outcome, which it returns
    // (the dialog's window text is its message).
    std::wstring UninstallFromInstalledTab(const wchar_t* id, const wchar_t* shot = nullptr) {
        HWND list = InstalledList();
        int row = -1;
        RECT item = {}, before = {};
        // Laid out: the row there and at rest (the tab may still be switching or the list
        // filling), then painted, since the row's button is placed as it is drawn and a click
        // posted ahead of the paint would miss it.
        const bool laidOut = WaitFor(
            [&] {
                if (!IsWindowVisible(list) || (row = InstalledRow(id)) < 0) return false;
                if (SendMessageW(list, LB_GETITEMRECT, row, reinterpret_cast<LPARAM>(&item)) == LB_ERR) return false;
                const bool still = EqualRect(&item, &before) != FALSE;
                before = item;
                if (!still) Sleep(300);
                return still;
            },
            60000);
        if (!laidOut) return L"<row not laid out>";
        RedrawWindow(list, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        WaitFor([&] { return !GetUpdateRect(list, nullptr, FALSE); }, 20000);
        Sleep(300);
        RECT client = {};
        GetClientRect(list, &client);
        ClickAt(list, client.right - 77, item.top + 26);  // the button is centred 77 pixels from the right
        HWND box = nullptr;
        if (!WaitFor([&] { return (box = OtherSkinWindow()) != nullptr; }, 90000)) return L"<no box>";
        HWND boxView = GetDlgItem(box, 1000);
        RECT bc;
        GetClientRect(boxView, &bc);
        ClickAt(boxView, bc.right / 2 - 50, bc.bottom - 22);
        HWND dlg = nullptr;
        if (!WaitFor([&] { return (dlg = OtherSkinWindow()) != nullptr && dlg != box; }, 60000)) return L"<no dialog>";
        const std::wstring busy = WindowText(dlg);
        // The outcome replaces the busy text (a flash item's dialog opens on it).
        const bool done = WaitFor(
            [&] {
                const std::wstring t = WindowText(dlg);
                return !t.empty() && (t.find(L"アンインストール中") == std::wstring::npos);
            },
            90000);
        std::wstring outcome = done ? WindowText(dlg) : L"<still busy: " + busy + L">";
        if (shot) Shot(shot, dlg);
        if (!WaitFor(
                [&] {
                    if (!IsWindow(dlg) || !IsWindowVisible(dlg)) return true;
                    ClickAt(GetDlgItem(dlg, 1000), 123, 102);
                    Sleep(300);
                    return false;
                },
                60000))
            outcome += L" <not closed>";
        return outcome;
    }
    void InstallFirst() {
        ClickInstall(L"Jerry");
        ASSERT_TRUE(WaitFor([&] { return Bytes(access_).find("GET /20/2001.exe 20") != std::string::npos; }, 20000))
            << Bytes(access_);
        ASSERT_TRUE(WaitFor([&] { return Exists(cache_ + L"\\2001\\app.dsc"); }, 30000)) << Journal();
    }

    int port_ = 0;
    std::wstring cache_, journal_, programs_, shots_, access_, gryd_;
};

}  // namespace

TEST_F(SetupProgram, InstallsRecordsAndKeepsTheInstallAcrossRestarts) {
    Start();
    InstallFirst();
    // The child wrote the value after the setup itself had ended; the store waited for it.
    const std::string lines = Journal();
    ASSERT_NE(lines.find("setup 2001 mode=child"), std::string::npos) << lines;
    ASSERT_NE(lines.find("installed 2001"), std::string::npos) << lines;
    EXPECT_FALSE(Exists(cache_ + L"\\2001\\2001.exe")) << "the setup file goes";
    const std::wstring dsc =
        std::wstring(
            L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<ZAVO_App id=\"2001\" name=\"Tom &amp; &quot;Jerry&quot; "
            L"Tools\" type=\"32Plus\">\r\n<ExpectPackage id=\"2001\">\r\n</ExpectPackage>\r\n<PackageList>\r\n"
            L"<Package id=\"2001\" version=\"1.2\" description=\"") +
        L"ZIP、LZH、7zなど主要な形式に対応した圧縮・解凍ソフト。右クリックからすぐ使える無料ソフト。" +
        L"\">\r\n</Package>\r\n</PackageList>\r\n</ZAVO_App>";
    const std::string expected(reinterpret_cast<const char*>(dsc.c_str()), (dsc.size() + 1) * 2);
    EXPECT_EQ(Bytes(cache_ + L"\\2001\\app.dsc"), expected);
    // The store writes app.dsc first and the "path" value just after it.
    EXPECT_TRUE(WaitFor(
        [&] { return MachineString(L"SOFTWARE\\Meridax\\Wareloom\\apps\\2001", L"path") == cache_ + L"\\2001"; },
        30000))
        << Utf8(MachineString(L"SOFTWARE\\Meridax\\Wareloom\\apps\\2001", L"path"));
    ASSERT_TRUE(WaitFor([&] { return Listed() == std::vector<std::wstring>{L"2001"}; }, 30000));
    Shot(L"setup_installed_row");

    // The next start confirms it and opens on the installed programs (the tab is chosen once
    // the installed items are reconciled).
    Stop();
    Start();
    EXPECT_TRUE(WaitFor(
        [&] {
            HWND installed = FindById(main_, 9101);
            return installed && IsWindowVisible(installed);
        },
        30000));
    Shot(L"setup_installed_tab_after_restart");
    EXPECT_EQ(Listed(), std::vector<std::wstring>{L"2001"});
    // With its program file gone, the start after drops it.
    Stop();
    ASSERT_TRUE(DeleteFileW((programs_ + L"\\2001\\2001.exe").c_str()));
    Start();
    EXPECT_TRUE(WaitFor([&] { return Listed().empty(); }, 30000)) << Utf8(Listed().empty() ? L"" : Listed()[0]);
}

TEST_F(SetupProgram, AFailingSetupAndAForeignFileEndInTheFailureBoxWithoutRecords) {
    Start();
    ClickInstall(L"ファイル名一括変更");
    ASSERT_TRUE(WaitFor([&] { return SkinWindows(pi_.dwProcessId).size() == 2; }, 30000)) << Journal();
    for (HWND w : SkinWindows(pi_.dwProcessId))
        if (w != main_) Shot(L"setup_failure_box", w);
    CloseBoxes();
    EXPECT_NE(Journal().find("setup 2002 mode=fail"), std::string::npos) << Journal();

    ClickInstall(L"クリップボード履歴");
    ASSERT_TRUE(WaitFor([&] { return Bytes(access_).find("GET /20/2003.exe 20") != std::string::npos; }, 20000));
    ASSERT_TRUE(WaitFor([&] { return SkinWindows(pi_.dwProcessId).size() == 2; }, 30000));
    CloseBoxes();
    EXPECT_EQ(Journal().find("setup 2003"), std::string::npos) << "a file other than the catalogue's never runs";
    for (const wchar_t* id : {L"2002", L"2003"}) {
        EXPECT_FALSE(Exists(cache_ + L"\\" + id + L"\\app.dsc"));
        EXPECT_FALSE(Exists(cache_ + L"\\" + id + L"\\" + id + L".exe"));
    }
    EXPECT_TRUE(Listed().empty());
}

TEST_F(SetupProgram, ANewerCatalogueVersionIsUpdatedFromTheUpdatePage) {
    Start();
    InstallFirst();
    Stop();
    ASSERT_TRUE(CopyFileW((std::wstring(STORE_FIXTURE_DIR) + L"\\newer\\softlib.dat").c_str(),
                          (folder_ + L"\\data\\softlib.dat").c_str(), FALSE));
    Start();
    // The second start reads the newer catalogue and checks every installed item: alone it
    // takes seconds, among a full parallel run on busy cores more than 45 s.
    ASSERT_TRUE(WaitFor([&] { return UpdateRows() == 1; }, 120000));
    Shot(L"setup_update_badge");
    ClickRowButton(UpdateGroup2(), 180);
    ASSERT_TRUE(WaitFor(
        [&] { return Bytes(cache_ + L"\\2001\\app.dsc").find("1\0.\0\x33\0", 0, 6) != std::string::npos; }, 30000))
        << Journal();
    EXPECT_TRUE(WaitFor([&] { return UpdateRows() == 0; }, 30000));
    Stop();
    Start();
    Sleep(4000);
    EXPECT_EQ(UpdateRows(), 0);
}

TEST_F(SetupProgram, ARowShowsItsDownloadAsItComes) {
    const int slow = wltest::FixturePort(L"store_slow");
    ASSERT_NE(slow, 0);
    // About 1 MB/s: three seconds of download in which the row must follow.
    UseServer(L"http://127.0.0.1:" + std::to_wstring(slow) + L"/slow/3000000/");
    Start();
    HWND edit = GetDlgItem(view_, 8101);
    SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"Jerry"));
    PostMessageW(edit, WM_CHAR, VK_RETURN, 0);
    ASSERT_TRUE(WaitFor([&] { return ListCount() == 1; }, 10000)) << ListCount();
    HWND list = GetDlgItem(view_, 8100);
    RECT rc;
    GetClientRect(list, &rc);
    // The right-hand part of the first row: its button, then its percentage and bar.
    const RECT part = {rc.right - 330, 4, rc.right - 20, 50};
    Sleep(500);
    const std::string idle = ScreenPixels(list, part);
    ClickRowButton(list, 120);
    std::vector<std::string> seen;
    const bool followed = WaitFor(
        [&] {
            const std::string now = ScreenPixels(list, part);
            if (now != idle && (seen.empty() || seen.back() != now)) seen.push_back(now);
            return seen.size() >= 3;
        },
        20000);
    EXPECT_TRUE(followed) << seen.size() << " looks of the row while its download ran";
    Shot(L"setup_row_downloading");
    // The store asks before it closes over a running download, and the end of the case would
    // wait out that question (100 s): the download ends first, in the failure box of a file
    // other than the catalogue's (the slow server's bytes are its own pattern).
    ASSERT_TRUE(WaitFor([&] { return SkinWindows(pi_.dwProcessId).size() == 2; }, 60000));
    CloseBoxes();
}

TEST_F(SetupProgram, AFlashGameIsDownloadedRecordedAndPlayedWithItsNameAsOneWord) {
    WritePrivateProfileStringW(L"Servers", L"flash",
                               (L"http://127.0.0.1:" + std::to_wstring(port_) + L"/flash/").c_str(),
                               (folder_ + L"\\data\\store.ini").c_str());
    Start();
    ClickInstall(L"Breaker");
    const std::wstring file = cache_ + L"\\11001\\11001.swf";
    const std::wstring key = L"SOFTWARE\\Meridax\\Wareloom\\apps\\11001";
    ASSERT_TRUE(WaitFor([&] { return MachineString(key, L"file_path") == file; }, 30000)) << Bytes(access_);
    EXPECT_NE(Bytes(access_).find("GET /flash/11/11001.swf 20"), std::string::npos) << Bytes(access_);
    ASSERT_TRUE(WaitFor([&] { return Listed() == std::vector<std::wstring>{L"11001"}; }, 10000));
    Shot(L"flash_installed_row");

    // A double click on the row's icon plays it in the player (a recorder here).
    HWND list = GetDlgItem(view_, 8100);
    PostMessageW(list, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(26, 27));
    const std::wstring companions = tmp_.Path(L"companions.txt");
    ASSERT_TRUE(WaitFor([&] { return Bytes(companions).find("loomfplayer.exe\t") != std::string::npos; }, 20000));
    const std::string all = Bytes(companions);
    const size_t at = all.find("loomfplayer.exe\t") + 16;
    const std::string line = all.substr(at, all.find('\n', at) + 1 - at);
    const std::string expected = " -u \"" + Utf8(file) + "\" -n \"Block \\\"Breaker\\\" Deluxe--Wareloom\"\n";
    EXPECT_EQ(line, expected);
    Stop();
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
}

TEST_F(SetupProgram, AFlashFileServedOneByteShortIsFetchedAgainThenInstalled) {
    const std::wstring token = UseFlashFiles(L"short");
    ASSERT_FALSE(token.empty());
    Start();
    ClickInstall(L"Breaker");
    const std::wstring file = cache_ + L"\\11001\\11001.swf";
    const std::wstring key = L"SOFTWARE\\Meridax\\Wareloom\\apps\\11001";
    const std::wstring log = wltest::FixtureFile(L"store_files", L"requests.log");
    ASSERT_TRUE(WaitFor([&] { return MachineString(key, L"file_path") == file; }, 30000)) << Bytes(log);
    std::string served;
    ASSERT_TRUE(wltest::ReadWholeFile(std::wstring(STORE_FIXTURE_DIR) + L"\\www\\flash\\11\\11001.swf", &served));
    std::string got;
    ASSERT_TRUE(wltest::ReadWholeFile(file, &got));
    EXPECT_EQ(got, served);
    // The short answer first, then the whole file.
    // Lines "GET PATH STATUS BYTES [RANGE]": the downloader asks for a range from 0.
    const std::string path = "GET /" + Utf8(token) + "/short/flash/11/11001.swf 20";
    std::vector<std::string> answers;
    const std::string lines = Bytes(log);
    for (size_t at = lines.find(path); at != std::string::npos; at = lines.find(path, at + 1)) {
        const size_t from = lines.find(' ', at + path.size()) + 1;
        answers.push_back(lines.substr(from, lines.find_first_of(" \n", from) - from));
    }
    const std::vector<std::string> expected = {std::to_string(served.size() - 1), std::to_string(served.size())};
    EXPECT_EQ(answers, expected) << lines;
    // Fetched again after the same pause as a failed setup download, not at once.
    const std::vector<double> times = RequestTimes(token);
    ASSERT_EQ(times.size(), 2u) << lines;
    EXPECT_GE(times[1] - times[0], 0.9);
    ASSERT_TRUE(WaitFor([&] { return Listed() == std::vector<std::wstring>{L"11001"}; }, 30000));
    Stop();
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str());
}

TEST_F(SetupProgram, AFlashFileAlwaysServedOneByteShortEndsInTheFailureBoxAfterThreeTries) {
    const std::wstring token = UseFlashFiles(L"stub");
    ASSERT_FALSE(token.empty());
    Start();
    ClickInstall(L"Breaker");
    ASSERT_TRUE(WaitFor([&] { return SkinWindows(pi_.dwProcessId).size() == 2; }, 60000))
        << RequestTimes(token).size() << " requests, no box";
    CloseBoxes();
    const std::vector<double> times = RequestTimes(token);
    ASSERT_EQ(times.size(), 3u);
    EXPECT_GE(times[1] - times[0], 0.9);
    EXPECT_GE(times[2] - times[1], 1.9);
    EXPECT_FALSE(Exists(cache_ + L"\\11001\\11001.swf"));
    EXPECT_EQ(MachineString(L"SOFTWARE\\Meridax\\Wareloom\\apps\\11001", L"file_path"), L"");
    EXPECT_TRUE(Listed().empty());
    Stop();
}

TEST_F(SetupProgram, TheSettingsLinkOpensTheDialogOkSavesTheFolderAndCancelNothing) {
    const std::wstring settingFile = folder_ + L"\\data\\setting.xml";
    const std::string before = Bytes(settingFile);
    const wchar_t kProduct[] = L"SOFTWARE\\Meridax\\Wareloom";
    const std::wstring historyBefore = MachineString(kProduct, L"cache_path_history");
    ASSERT_EQ(UserCacheFolder(), cache_);
    Start();
    RECT rc;
    GetClientRect(view_, &rc);
    auto open = [&]() -> HWND {
        ClickAt(view_, rc.right - 140, 11);
        if (!WaitFor([&] { return OtherSkinWindow() != nullptr; }, 30000)) return nullptr;
        return GetDlgItem(OtherSkinWindow(), 1000);
    };
    // Cancel: the file stays as it was, whatever was picked.
    HWND dlgView = open();
    ASSERT_NE(dlgView, nullptr);
    Shot(L"settings_dialog", GetParent(dlgView));
    HWND combo = GetDlgItem(dlgView, 222);
    ASSERT_NE(combo, nullptr);
    ASSERT_GT(SendMessageW(combo, CB_GETCOUNT, 0, 0), 0);
    wchar_t entry[MAX_PATH] = L"";
    SendMessageW(combo, CB_GETLBTEXT, 0, reinterpret_cast<LPARAM>(entry));
    EXPECT_EQ(std::wstring(entry).substr(std::wstring(entry).size() - 7), L"\\deeper");
    SendMessageW(combo, CB_SETCURSEL, 0, 0);
    PostMessageW(dlgView, WM_COMMAND, MAKEWPARAM(222, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
    ClickAt(dlgView, 440, 280);
    ASSERT_TRUE(WaitFor([&] { return OtherSkinWindow() == nullptr; }, 30000));
    EXPECT_EQ(Bytes(settingFile), before);
    EXPECT_EQ(MachineString(kProduct, L"cache_path_history"), historyBefore);

    // OK: the picked folder is the user's cache folder in the file and joins the history.
    dlgView = open();
    ASSERT_NE(dlgView, nullptr);
    combo = GetDlgItem(dlgView, 222);
    SendMessageW(combo, CB_SETCURSEL, 0, 0);
    PostMessageW(dlgView, WM_COMMAND, MAKEWPARAM(222, CBN_SELCHANGE), reinterpret_cast<LPARAM>(combo));
    ClickAt(dlgView, 350, 280);
    ASSERT_TRUE(WaitFor([&] { return OtherSkinWindow() == nullptr; }, 30000));
    EXPECT_TRUE(WaitFor([&] { return UserCacheFolder() == entry; }, 30000)) << Utf8(UserCacheFolder());
    EXPECT_NE(MachineString(kProduct, L"cache_path_history").find(entry), std::wstring::npos)
        << Utf8(MachineString(kProduct, L"cache_path_history"));
    Stop();
    RemoveDirectoryW(entry);
}

TEST_F(SetupProgram, UninstallFromTheInstalledTabRunsTheUninstallerAndDropsTheRow) {
    Start();
    InstallFirst();
    ASSERT_TRUE(WaitFor([&] { return Listed() == std::vector<std::wstring>{L"2001"}; }, 30000));
    Stop();
    Start();  // on the installed tab now
    // An uninstaller that leaves the program in place: the row and the record stay.
    const std::wstring uninstallKey = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\WareloomSample2001";
    const std::wstring command = MachineString(uninstallKey, L"UninstallString");
    ASSERT_NE(command.find(L"/uninstall"), std::wstring::npos);
    auto setCommand = [&](const std::wstring& c) {
        HKEY k = nullptr;
        ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, uninstallKey.c_str(), 0, KEY_SET_VALUE, &k), 0);
        RegSetValueExW(k, L"UninstallString", 0, REG_SZ, reinterpret_cast<const BYTE*>(c.c_str()),
                       static_cast<DWORD>((c.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(k);
    };
    setCommand(L"\"C:\\windows\\system32\\cmd.exe\" /c exit 0");
    EXPECT_EQ(UninstallFromInstalledTab(L"2001", L"uninstall_failed"),
              std::wstring(kSpecialName) + L"のアンインストールに失敗しました。");
    EXPECT_EQ(Journal().find("uninstalled 2001"), std::string::npos);
    EXPECT_EQ(Listed(), std::vector<std::wstring>{L"2001"});
    EXPECT_GE(InstalledRow(L"2001"), 0);

    // The real one: its arguments reach it, the row leaves and install.dat forgets the item.
    setCommand(command);
    EXPECT_EQ(UninstallFromInstalledTab(L"2001", L"uninstall_done"),
              std::wstring(kSpecialName) + L"を正常にアンインストールしました");
    EXPECT_NE(Journal().find("uninstalled 2001"), std::string::npos) << Journal();
    EXPECT_TRUE(WaitFor([&] { return Listed().empty(); }, 30000));
    EXPECT_TRUE(WaitFor([&] { return InstalledRow(L"2001") < 0; }, 30000));
    EXPECT_EQ(MachineString(uninstallKey, L"UninstallString"), L"");
}

TEST_F(SetupProgram, AFlashGameIsUninstalledAtOnceWithItsFileFolderAndKey) {
    UseFlashServer(L"http://127.0.0.1:" + std::to_wstring(port_) + L"/flash/");
    Start();
    ClickInstall(L"Breaker");
    const std::wstring file = cache_ + L"\\11001\\11001.swf";
    const std::wstring key = L"SOFTWARE\\Meridax\\Wareloom\\apps\\11001";
    ASSERT_TRUE(WaitFor([&] { return MachineString(key, L"file_path") == file; }, 30000)) << Bytes(access_);
    ASSERT_TRUE(WaitFor([&] { return Listed() == std::vector<std::wstring>{L"11001"}; }, 30000));
    Stop();
    Start();  // on the installed tab
    EXPECT_EQ(UninstallFromInstalledTab(L"11001", L"uninstall_flash_done"),
              L"Block \"Breaker\" Deluxeを正常にアンインストールしました");
    EXPECT_FALSE(Exists(file));
    EXPECT_FALSE(Exists(cache_ + L"\\11001")) << "the emptied folder goes";
    HKEY k = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_QUERY_VALUE, &k), 0) << "the key goes";
    if (k) RegCloseKey(k);
    EXPECT_TRUE(WaitFor([&] { return Listed().empty(); }, 30000));
    EXPECT_TRUE(WaitFor([&] { return InstalledRow(L"11001") < 0; }, 30000));
}

// The game-service items of the engine queue test, which the service names by GUIDs.
const wchar_t* const kServiceIds[] = {L"{5A3E0C1D-7B2F-4C11-9E00-000000001001}",
                                      L"{5A3E0C1D-7B2F-4C11-9E00-000000001002}",
                                      L"{5A3E0C1D-7B2F-4C11-9E00-000000001003}"};

// Three game-service items clicked at once: two are started, the third only after one of
// them reported progress (the service holds each first answer for a while); all install.
// After a restart the service fails one's deletion four times and the store reports it.
TEST_F(SetupProgram, GameServiceItemsStartTwoAtATimeAndUninstallThroughTheService) {
    const std::string a = Utf8(kServiceIds[0]), b = Utf8(kServiceIds[1]), c = Utf8(kServiceIds[2]);
    ScriptGameService("firstpollwait " + a + " 4000\nfirstpollwait " + b + " 4000\nfirstpollwait " + c + " 4000\n" +
                      "poll " + a + " 100 0 0\npoll " + b + " 100 0 0\npoll " + c + " 100 0 0\n");
    Start();
    Search(L"Loom Queue", 3);
    for (int row = 0; row < 3; ++row) ClickCatalogueRow(row, 70);
    ASSERT_TRUE(WaitFor(
        [&] {
            const std::vector<std::wstring> ids = Listed();
            return ids.size() == 3;
        },
        90000))
        << Bytes(gryd_);
    const std::vector<std::string> lines = GrydLines();
    std::vector<size_t> opens;
    size_t firstAnswer = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("openApp ", 0) == 0) opens.push_back(i);
        if (lines[i].rfind("answered ", 0) == 0 && firstAnswer == lines.size()) firstAnswer = i;
    }
    ASSERT_EQ(opens.size(), 3u) << Bytes(gryd_);
    EXPECT_LT(opens[1], firstAnswer) << "two start at once\n" << Bytes(gryd_);
    EXPECT_GT(opens[2], firstAnswer) << "the third waits for a first progress\n" << Bytes(gryd_);
    Shot(L"engine_items_installed");
    Stop();

    // The next start: the service knows all three; it refuses 1002's deletion.
    ScriptGameService("initialised " + a + "\ninitialised " + b + "\ninitialised " + c + "\ndeletefail " + b + " 4\n");
    Start();
    EXPECT_EQ(UninstallFromInstalledTab(kServiceIds[1], L"uninstall_engine_failed"),
              L"Loom Queue Betaのアンインストールに失敗しました。");
    int deletes = 0;
    for (const std::string& line : GrydLines()) deletes += line == "deleteApp " + b;
    EXPECT_EQ(deletes, 4) << Bytes(gryd_);
    EXPECT_GE(InstalledRow(kServiceIds[1]), 0);
    EXPECT_EQ(UninstallFromInstalledTab(kServiceIds[0]), L"Loom Queue Alphaを正常にアンインストールしました");
    EXPECT_TRUE(WaitFor([&] { return InstalledRow(kServiceIds[0]) < 0; }, 30000));
    EXPECT_TRUE(WaitFor(
        [&] {
            std::vector<std::wstring> ids = Listed();
            std::sort(ids.begin(), ids.end());
            return ids == std::vector<std::wstring>{kServiceIds[1], kServiceIds[2]};
        },
        30000));
}

// A setup download paused half-way keeps its partial file and resume record; continue asks
// the server for the rest only; a cancel of another download shows no box.
TEST_F(SetupProgram, APausedDownloadContinuesWithARangeAndACancelShowsNoBox) {
    const int files = wltest::FixturePort(L"store_files");
    ASSERT_NE(files, 0);
    const std::wstring token = L"pause" + std::to_wstring(GetTickCount());
    UseServer(L"http://127.0.0.1:" + std::to_wstring(files) + L"/" + token + L"/slow/");
    const std::wstring log = wltest::FixtureFile(L"store_files", L"requests.log");
    auto requests = [&](const char* id) {
        const std::string path = "GET /" + Utf8(token) + "/slow/20/" + id + ".exe ";
        std::vector<std::string> found;
        const std::string all = Bytes(log);
        for (size_t at = all.find(path); at != std::string::npos; at = all.find(path, at + 1))
            found.push_back(all.substr(at, all.find('\n', at) - at));
        return found;
    };
    // "END PATH sent=N" of a slow answer: what the store had taken when it let go.
    auto sentOf = [&](const char* id) -> long long {
        const std::string end = "END /" + Utf8(token) + "/slow/20/" + id + ".exe sent=";
        const std::string all = Bytes(log);
        const size_t at = all.find(end);
        return at == std::string::npos ? -1 : std::stoll(all.substr(at + end.size()));
    };
    Start();
    ClickInstall(L"Jerry");
    const std::wstring folder = cache_ + L"\\2001";
    ASSERT_TRUE(WaitFor([&] { return requests("2001").size() == 1; }, 30000)) << Bytes(log);
    // Running once the first data came: the row's pause button.
    Sleep(2500);
    Shot(L"setup_row_before_pause");
    ClickCatalogueRow(0, 51);
    // The download lets go of the connection, half-way, and keeps its data and resume record.
    ASSERT_TRUE(WaitFor([&] { return sentOf("2001") >= 0; }, 30000)) << Bytes(log);
    std::string served;
    ASSERT_TRUE(wltest::ReadWholeFile(std::wstring(STORE_FIXTURE_DIR) + L"\\www\\20\\2001.exe", &served));
    const long long kept = sentOf("2001");
    ASSERT_LT(kept, static_cast<long long>(served.size())) << "paused before the end";
    ASSERT_GT(kept, 0);
    Sleep(2000);
    Shot(L"setup_row_paused");
    EXPECT_TRUE(Exists(folder + L"\\2001.exe~lw")) << "the resume record stays";
    EXPECT_TRUE(Exists(folder + L"\\2001.exe~k") || Exists(folder + L"\\2001.exe")) << "the data stays";
    EXPECT_FALSE(Exists(folder + L"\\app.dsc"));
    EXPECT_EQ(requests("2001").size(), 1u);

    // Continue: a second request from where the data stopped, then the install.
    ClickCatalogueRow(0, 51);
    ASSERT_TRUE(WaitFor([&] { return requests("2001").size() >= 2; }, 30000)) << Bytes(log);
    const std::string second = requests("2001")[1];
    const size_t range = second.find("bytes=");
    ASSERT_NE(range, std::string::npos) << second;
    const long long from = std::stoll(second.substr(range + 6));
    EXPECT_GT(from, 0) << second;
    EXPECT_LE(from, kept) << second;
    ASSERT_TRUE(WaitFor([&] { return Exists(folder + L"\\app.dsc"); }, 60000)) << Journal();
    EXPECT_NE(Journal().find("installed 2001"), std::string::npos) << Journal();

    // A cancel during a download: no box, no install.
    ClickInstall(L"ファイル名一括変更");
    ASSERT_TRUE(WaitFor([&] { return !requests("2002").empty(); }, 30000)) << Bytes(log);
    ClickCatalogueRow(0, 33);
    Sleep(4000);
    EXPECT_EQ(SkinWindows(pi_.dwProcessId).size(), 1u) << "no box for a cancel";
    EXPECT_EQ(Journal().find("setup 2002"), std::string::npos) << Journal();
    EXPECT_FALSE(Exists(cache_ + L"\\2002\\app.dsc"));
}

// Icons of a 1,000-item catalogue: paging through all its pages never opens two icon
// connections at once; a broken icon file is deleted and fetched again; after a restart the
// downloaded icons are not fetched again.
TEST_F(SetupProgram, IconsComeOneConnectionAtATimeAndStayForTheNextStart) {
    const int files = wltest::FixturePort(L"store_files");
    ASSERT_NE(files, 0);
    ASSERT_TRUE(CopyFileW((std::wstring(STORE_FIXTURE_DIR) + L"\\big\\softlib.dat").c_str(),
                          (folder_ + L"\\data\\softlib.dat").c_str(), FALSE));
    const std::wstring token = L"icons" + std::to_wstring(GetTickCount());
    auto useIcons = [&](const std::wstring& t) {
        WritePrivateProfileStringW(L"Servers", L"icon",
                                   (L"http://127.0.0.1:" + std::to_wstring(files) + L"/" + t + L"/icon").c_str(),
                                   (folder_ + L"\\data\\store.ini").c_str());
    };
    useIcons(token);
    // "open=N max=M total=T" of a token's icon connections.
    auto counts = [&](const std::wstring& t) {
        int open = 0, max = 0, total = 0;
        const std::string line = Bytes(wltest::FixtureFile(L"store_files", (t + L".icons").c_str()));
        sscanf(line.c_str(), "open=%d max=%d total=%d", &open, &max, &total);
        return std::vector<int>{open, max, total};
    };
    // A broken icon of the first item.
    const std::wstring broken = folder_ + L"\\icon\\100000.png";
    ASSERT_TRUE(wltest::WriteWholeFile(broken, "not a picture"));
    Start();
    HWND list = GetDlgItem(view_, 8100);
    // Deleted at its first drawing; the next drawing fetches it again.
    ASSERT_TRUE(WaitFor(
        [&] {
            InvalidateRect(list, nullptr, FALSE);
            Sleep(400);
            return Bytes(broken).compare(0, 4, "\x89PNG") == 0;
        },
        60000))
        << Bytes(broken).substr(0, 16) << " " << counts(token)[2];
    RECT rc;
    GetClientRect(list, &rc);
    const int pages = 20;
    for (int page = 1; page < pages; ++page) {
        // The paging row (row 50) scrolled into view, then the button of the next page: of
        // twelve buttons 29 pixels apart from the middle less 172, "<<", ten pages of a group
        // of ten, ">>" (which opens the first page of the next group).
        const int next = page + 1;
        const int button = next % 10 == 1 ? 11 : (next - 1) % 10 + 1;
        int before = counts(token)[2];
        SendMessageW(list, LVM_ENSUREVISIBLE, 50, FALSE);
        Sleep(300);
        const int top = static_cast<int>(SendMessageW(list, LVM_GETTOPINDEX, 0, 0));
        ClickAt(list, rc.right / 2 - 172 + button * 29 + 12, (50 - top) * 55 + 25);
        // The new page's rows ask for their icons.
        ASSERT_TRUE(WaitFor([&] { return counts(token)[2] > before && counts(token)[0] == 0; }, 60000))
            << "page " << page + 1 << ": " << counts(token)[2];
    }
    // Drawn again first: a busy Wine can leave the new page's first paint for later.
    InvalidateRect(list, nullptr, FALSE);
    Sleep(1500);
    Shot(L"catalogue_last_page");
    const std::vector<int> seen = counts(token);
    EXPECT_EQ(seen[1], 1) << "at most one icon connection at a time";
    EXPECT_GE(seen[2], pages);

    // The next start draws the first page from the icons kept: none is fetched again.
    Stop();
    const std::wstring again = token + L"b";
    useIcons(again);
    Start();
    Sleep(3000);
    Shot(L"catalogue_icons_after_restart");
    EXPECT_EQ(counts(again)[2], 0) << "icons fetched again after the restart";
}
