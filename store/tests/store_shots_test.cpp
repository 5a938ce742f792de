// Screenshots of the store's window in its states, for a person to look at. They are taken
// only when WARELOOM_SHOT_DIR names a folder (store/tests/shoot.sh sets it).
#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>

#include "install_records.h"
#include "setting_dlg.h"
#include "sk_msgbox.h"
#include "store_test_support.h"
#include "unst_dlg.h"
#include "test_env.h"
#include "window_shot.h"

using namespace storetest;

namespace {

// Each test edits cfg_ first and then builds its StoreWindow, which takes a pointer to it. As a
// member of the fixture, cfg_ outlives that local window.
class StoreShots : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = wltest::ShotFolder();
        // GTEST_SKIP returns from SetUp, so the sample is not read and the test body does not run.
        if (dir_.empty()) GTEST_SKIP() << "WARELOOM_SHOT_DIR is not set";
        cfg_.rows = SampleRows(&cfg_.categories);
        ASSERT_FALSE(cfg_.rows.empty());
    }
    void Shot(StoreWindow& w, const wchar_t* name) {
        RedrawWindow(w.Wnd(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        Pump(400);
        EXPECT_TRUE(wltest::SaveShot(w.Wnd(), name)) << name;
    }
    // Wine hands a child's last owner-drawn rows to the screen only once messages run again:
    // a copy taken straight after the redraw can miss them.
    void ShotOf(HWND wnd, const std::wstring& name) {
        RedrawWindow(wnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        Pump(300);
        EXPECT_TRUE(wltest::SaveShot(wnd, name)) << name;
    }
    std::wstring dir_;
    FakeConfig cfg_;
};

}  // namespace

TEST_F(StoreShots, CataloguePages) {
    StoreWindow w(&cfg_);
    Shot(w, L"01-catalogue");
    w.ClickCategory(L"ゲーム");
    Shot(w, L"02-category");
    w.SetSearchText(w.C().CatalogueSearchBox().m_hWnd, L"の");
    w.C().SearchCatalogue();
    Shot(w, L"03-search");
    // The text holds markup characters, so this shot also shows how the not-found page prints
    // them.
    w.SetSearchText(w.C().CatalogueSearchBox().m_hWnd, L"<b>存在しない&");
    w.C().SearchCatalogue();
    Shot(w, L"04-not-found");
}

TEST_F(StoreShots, EngineMissing) {
    // Has to be set before the window is built, because the StoreWindow constructor makes its
    // backend from cfg_ and already waits for start-up.
    cfg_.failShelvant = true;
    StoreWindow w(&cfg_);
    Shot(w, L"05-engine-missing");
}

TEST_F(StoreShots, PagingRowAndRowStates) {
    std::vector<FakeRow> many;
    for (int k = 0; k < 4; ++k)
        for (FakeRow r : cfg_.rows) {
            // Items are looked up by id, so the four copies of a row need different ones: 2001
            // becomes 2001_0 to 2001_3.
            r.id += L"_" + std::to_wstring(k);
            many.push_back(r);
        }
    cfg_.rows = many;  // 640 items: 13 pages
    StoreWindow w(&cfg_);
    w.C().OnPageChanged(3, 3);
    HWND list = w.C().CatalogueList().m_hWnd;
    // The page's fifty items take rows 0 to 49, so index 50 is the paging row below them.
    SendMessageW(list, LVM_ENSUREVISIBLE, 50, FALSE);
    Shot(w, L"06-paging-row");

    w.C().OnPageChanged(1, 1);
    auto& items = w.C().CatalogueList().Items();
    // One row state to draw: a function that sets the item's flags and the status text beside
    // them. The lambdas capture nothing, which is what lets them convert to a plain function
    // pointer.
    struct State {
        void (*set)(SoftItemData&);
        const wchar_t* status;
    } states[] = {
        {[](SoftItemData&) {}, L""},
        {[](SoftItemData& s) { s.installed = true; }, L""},
        {[](SoftItemData& s) { s.installed = s.updatable = true; }, L""},
        {[](SoftItemData& s) { s.busy = s.downloadWaiting = true; }, L""},
        {[](SoftItemData& s) { s.busy = s.downloading = true; s.progress = 42; }, L"1.2MB/s"},
        {[](SoftItemData& s) { s.busy = s.paused = true; s.progress = 63; }, L""},
        {[](SoftItemData& s) { s.busy = s.connecting = true; }, L""},
        {[](SoftItemData& s) { s.busy = s.failed = true; }, L""},
        {[](SoftItemData& s) { s.busy = s.finished = s.installing = true; s.progress = 100; }, L""},
        {[](SoftItemData& s) { s.paid = true; s.hasAddOns = true; s.flagWord |= SoftItemData::kPortable; }, L""},
    };
    // State i goes to row i, so the table's order is the order from the top of the picture. The
    // second bound stops the loop if the page holds fewer items than there are states.
    for (size_t i = 0; i < sizeof states / sizeof states[0] && i < items.size(); ++i) {
        states[i].set(*items[i]);
        items[i]->statusText = states[i].status;
    }
    RECT rc;
    GetWindowRect(w.Wnd(), &rc);
    // Only the height changes, to give the states more room. The old width is passed back, and
    // SWP_NOMOVE makes the position of 0, 0 count for nothing.
    SetWindowPos(w.Wnd(), nullptr, 0, 0, rc.right - rc.left, 760, SWP_NOMOVE | SWP_NOZORDER);
    Pump(200);
    Shot(w, L"07-row-states");
}

TEST_F(StoreShots, InstalledListAndStatusLine) {
    // Reports rows 0, 9, 18 and so on as installed.
    for (size_t i = 0; i < cfg_.rows.size(); i += 9) cfg_.uninstallReports.push_back(cfg_.rows[i].id);
    // Row 9 is one of the installed rows, so the list also shows an item without a description.
    cfg_.rows[9].desc.clear();
    StoreWindow w(&cfg_);
    w.Dlg().SetTabCurSel(CWareloomMainDlg::kTabControl, 0);
    Pump(200);
    w.C().SortInstalledByFirstKey();
    Shot(w, L"08-installed");
    w.Dlg().AddStatusText(L"星海の航路を起動します…");
    w.Dlg().AddStatusText(L"写真整理ツールを起動します…");
    w.Dlg().StartStatusAnimation();
    // The timer message is sent by hand, so the status line takes a step right before each shot
    // and the test need not wait for the timer.
    SendMessageW(w.Wnd(), WM_TIMER, kTimerStatusText, 0);
    Shot(w, L"09-status-a");
    SendMessageW(w.Wnd(), WM_TIMER, kTimerStatusText, 0);
    Shot(w, L"10-status-b");
}

TEST_F(StoreShots, UpdatePageGroupsAndUpToDate) {
    // Updates in three groups: one ignored, the ordinary ones (one of them downloading), a beta.
    for (size_t i = 12; i < 20 && i < cfg_.rows.size(); ++i)
        cfg_.cachedUpdates.push_back(FakeUpdate{cfg_.rows[i].id, L"1.0", L"1.1"});
    cfg_.updates = cfg_.cachedUpdates;
    StoreWindow w(&cfg_);
    ASSERT_TRUE(PumpUntil([&] { return w.C().UpdateResultsIn(); }, 5000));
    // A copy of the list, but its pointers lead to the handler's own items. Flags set through it
    // therefore reach the page, and the later loop over it is not disturbed if the handler changes
    // its list.
    auto results = w.C().UpdateResults();
    ASSERT_GE(results.size(), 6u);
    results[0]->updateIgnored = true;
    results[1]->beta = true;
    results[2]->busy = results[2]->downloading = true;
    results[2]->progress = 37;
    results[3]->checked = true;
    // The flags above were written without telling the handler, so the groups have to be built
    // again before the shot.
    w.C().RebuildUpdatePage();
    w.Dlg().SetTabCurSel(CWareloomMainDlg::kTabControl, 2);
    Pump(200);
    Shot(w, L"11-update-groups");
    // Every update done: the up-to-date panel.
    for (SoftItemData* it : results) {
        // The callback takes a BSTR, which the test allocates and frees itself once the call has
        // returned.
        BSTR id = SysAllocString(it->softId.c_str());
        w.C().CBInstallResult(id, 1, 0);
        SysFreeString(id);
    }
    Pump(200);
    Shot(w, L"12-up-to-date");
}

TEST_F(StoreShots, SetupRowDownloading) {
    StoreWindow w(&cfg_);
    SoftItemData* it = w.C().FindSoftInMap(L"2001");
    ASSERT_NE(it, nullptr);
    // A row outside the visible part of the list would not be in the picture, so the list is
    // scrolled to it first.
    SendMessageW(w.C().CatalogueList().m_hWnd, LVM_ENSUREVISIBLE, it->rowId, FALSE);
    it->busy = it->downloading = true;
    BSTR id = SysAllocString(L"2001");
    // The value is not whole, so the shot also shows what the row makes of a fraction.
    w.C().CBProgress(id, 37.9, nullptr);
    SysFreeString(id);
    Shot(w, L"13-setup-row-downloading");
}

namespace {

// The store's own message box, shot from a timer while its modal loop runs, then closed.
std::wstring g_boxShot;
// A timer procedure gets no pointer from its caller, so the shot's name and the window to leave
// out travel in these globals. Both must be set before the timer starts.
HWND g_boxOwner = nullptr;
// Finds the open box among the thread's windows. The main window has the same class as a box, so
// the owner has to be excluded by its handle.
BOOL CALLBACK FindBox(HWND wnd, LPARAM out) {
    wchar_t cls[64] = L"";
    GetClassNameW(wnd, cls, 64);
    if (wnd != g_boxOwner && IsWindowVisible(wnd) && wcscmp(cls, L"wareloom.skin.dialog") == 0) {
        *reinterpret_cast<HWND*>(out) = wnd;
        // Ends the enumeration at the first match. Without a match the caller's handle stays null.
        return FALSE;
    }
    return TRUE;
}
void CALLBACK ShootBox(HWND, UINT, UINT_PTR timer, DWORD) {
    HWND box = nullptr;
    EnumThreadWindows(GetCurrentThreadId(), FindBox, reinterpret_cast<LPARAM>(&box));
    if (!box) return;  // not shown yet: the next tick
    // Stopped before the shot is taken, so no later tick can photograph or answer the box a second
    // time. The timer belongs to no window and is known only by the id passed in.
    KillTimer(nullptr, timer);
    RedrawWindow(box, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    wltest::SaveShot(box, g_boxShot);
    // The second button, as a click on it reports itself.
    NMSKCLICK nm = {};
    nm.hdr.hwndFrom = box;
    nm.hdr.idFrom = SK_VIEW_CONTROL_ID;
    nm.hdr.code = SKN_CLICK;
    // The number given to the second AddButton call in ConfirmationBox.
    nm.id = 2;
    nm.tag = "button";
    SendMessageW(box, WM_NOTIFY, SK_VIEW_CONTROL_ID, reinterpret_cast<LPARAM>(&nm));
}

}  // namespace

TEST_F(StoreShots, EngineQueuePausedAndFailedRows) {
    StoreWindow w(&cfg_);
    CShelvantUIHandler& c = w.C();
    std::vector<SoftItemData*> engine;
    for (SoftItemData* it : c.CatalogueList().Items())
        if (it->fileType == L"v" && engine.size() < 4) engine.push_back(it);
    ASSERT_EQ(engine.size(), 4u);
    for (SoftItemData* it : engine) c.InstallByType(it);
    // Of the four items only two run at first. The other two start after both have reported
    // progress, so those reports must come before the wait for four.
    ASSERT_TRUE(PumpUntil([&] { return c.RunningIds().size() == 2; }));
    auto progress = [&](SoftItemData* it, double p) {
        BSTR id = SysAllocString(it->softId.c_str());
        c.CBProgress(id, p, nullptr);
        SysFreeString(id);
    };
    progress(engine[0], 64);
    progress(engine[1], 12);
    ASSERT_TRUE(PumpUntil([&] { return c.RunningIds().size() == 4; }));
    progress(engine[2], 30);
    // Paused after its report of 30, so the row has progress to show. The pause takes effect only
    // while messages are pumped, hence the wait that follows.
    c.PauseItem(engine[2]);
    ASSERT_TRUE(PumpUntil([&] { return engine[2]->paused; }));
    // The fourth is started and has not reported: connecting. A setup row that failed:
    for (SoftItemData* it : c.CatalogueList().Items())
        if (it->fileType == L"n") {
            // Written straight into the flags of the first such row, with no install behind it.
            it->busy = it->failed = true;
            break;
        }
    Pump(200);
    Shot(w, L"14-engine-queue-paused-failed");
}

TEST_F(StoreShots, ConfirmationBox) {
    StoreWindow w(&cfg_);
    g_boxShot = L"15-confirm-uninstall";
    g_boxOwner = w.Wnd();
    // Started before ShowMsg, which does not return until the box is closed. ShootBox runs inside
    // that modal loop and closes it.
    SetTimer(nullptr, 0, 500, ShootBox);
    CSkMsgBox2 box;
    box.AddButton(S(18), 1);
    box.AddButton(S(19), 2);
    box.ShowMsg(SkFormatMarkup(S(9022), {}, {L"星海の航路"}), L"", 0x80000020u, nullptr, w.Wnd());
}

TEST_F(StoreShots, UninstallDialog) {
    StoreWindow w(&cfg_);

    const wchar_t key[] = L"SOFTWARE\\WareloomTests\\Shots";
    wchar_t sys[MAX_PATH];
    GetSystemDirectoryW(sys, MAX_PATH);
    const std::wstring reg = std::wstring(L"\"") + sys + L"\\reg.exe\" ";
    // One run of the dialog, with reg.exe playing the uninstaller. The delete command removes the
    // value named in SetSetupInfo, which gives the done picture; the query leaves it in place,
    // which gives the failed one. The last case has another type and no command. A null busyShot
    // means that only the end is photographed.
    struct Case {
        const wchar_t* type;
        std::wstring command;
        const wchar_t* busyShot;
        const wchar_t* doneShot;
    } cases[] = {
        {L"n", reg + L"delete HKLM\\" + key + L" /v ExePath /f", L"16-uninstall-busy", L"17-uninstall-done"},
        {L"n", reg + L"query HKLM\\" + key, nullptr, L"18-uninstall-failed"},
        {L"f", L"", nullptr, L"19-uninstall-flash"},
    };
    for (const Case& k : cases) {
        // Written again for each case, because the first case's command deletes it.
        WriteRegistryString(HKEY_LOCAL_MACHINE, key, L"ExePath", L"C:\\x.exe");
        CWareloomUnstDlg dlg(nullptr, L"写真整理ツール", L"", k.type);
        dlg.SetSetupInfo(std::wstring(L"HKEY_LOCAL_MACHINE\\") + key + L"\\ExePath", k.command);
        HWND wnd = dlg.Create(w.Wnd());
        ASSERT_NE(wnd, nullptr);
        RECT me, owner;
        GetWindowRect(wnd, &me);
        GetWindowRect(w.Wnd(), &owner);
        SetWindowPos(wnd, HWND_TOP, owner.left + 270, owner.top + 200, 0, 0, SWP_NOSIZE | SWP_SHOWWINDOW);
        if (k.busyShot) {
            // Moves the busy animation on by three steps without waiting for its timer.
            for (int i = 0; i < 3; ++i) SendMessageW(wnd, WM_TIMER, CWareloomUnstDlg::kTimerBusy, 0);
            ShotOf(wnd, k.busyShot);
        }
        ASSERT_TRUE(PumpUntil([&] { return dlg.Done(); }, 30000));
        Pump(100);
        ShotOf(wnd, k.doneShot);
        DestroyWindow(wnd);
    }
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, key);
}

TEST_F(StoreShots, SettingsDialog) {
    cfg_.cachePath = L"D:\\WareloomCache";
    StoreWindow w(&cfg_);
    CShelvantSettingDlg dlg;
    // Fixed answers about the drives, so the picture does not depend on the machine that takes it.
    DriveSource d;
    d.drives = [] { return std::vector<std::wstring>{L"C:\\", L"D:\\", L"E:\\"}; };
    // The drives are listed with a backslash but compared here without one: E: answers 2, C: and
    // D: answer 3.
    d.probe = [](const std::wstring& drive) { return drive == L"E:" ? 2 : 3; };
    // The comma expression stores the size and then returns true. The number is exactly 170 times
    // 2 to the 30th, so it reads as a round 170 GB.
    d.freeBytes = [](const std::wstring&, ULONGLONG* b) { return *b = 182536110080ull, true; };
    dlg.SetDriveSource(d);
    dlg.SetSettingObject(L"", w.C().Setting());
    HWND wnd = dlg.Create(w.Wnd());
    ASSERT_NE(wnd, nullptr);
    ShowWindow(wnd, SW_SHOW);
    Pump(300);
    ShotOf(wnd, L"20-settings");
    DestroyWindow(wnd);
}

TEST_F(StoreShots, CatalogueWithIcons) {
    // The icon server is the sample builder's icon tree, copied file by file.
    cfg_.iconDownload = [](const std::wstring& url, const std::wstring& target, IDownloadCallBack*, void*, LONG*) {
        // The file name is what follows the last slash. If there is none, npos + 1 wraps to 0 and
        // the whole text is taken.
        const size_t slash = url.find_last_of(L'/');
        const std::wstring name = url.substr(slash + 1);
        std::wstring source = std::wstring(STORE_ICON_DIR) + L"\\apps\\" + name;
        if (GetFileAttributesW(source.c_str()) == INVALID_FILE_ATTRIBUTES) {
            // The fake rows keep the sample's short ids where the catalogue names virtual
            // items by the game service's GUID text.
            wchar_t guid[64];
            // wcstol stops at the dot and the number is padded to twelve digits, so 7001.png ends
            // in 000000007001.
            swprintf(guid, 64, L"{5A3E0C1D-7B2F-4C11-9E00-%012ld}.png", wcstol(name.c_str(), nullptr, 10));
            source = std::wstring(STORE_ICON_DIR) + L"\\apps\\" + guid;
        }
        return CopyFileW(source.c_str(), target.c_str(), FALSE) ? 1 : 0;
    };
    StoreWindow w(&cfg_);
    w.C().SetIconServer(L"http://127.0.0.1:1/icon");
    // The first drawing queues the page's icons; the next request shows what arrived.
    RedrawWindow(w.C().CatalogueList().m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    Pump(300);
    // The files are copied on the icon thread, so the check below may look for one only after that
    // thread has finished.
    ASSERT_TRUE(w.C().WaitIconThread(30000));
    ASSERT_TRUE(GetFileAttributesW((w.Folder() + L"\\icon\\" + w.C().AllItems()[0]->softId + L".png").c_str()) !=
                INVALID_FILE_ATTRIBUTES);
    // Clearing the flag makes the next drawing look for the icon again, now that the files have
    // arrived.
    for (SoftItemData* it : w.C().AllItems()) it->iconLoaded = false;
    RedrawWindow(w.C().CatalogueList().m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    Pump(300);
    Shot(w, L"21-catalogue-icons");
}
