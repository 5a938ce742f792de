// Screenshots of the store's window in its states, for a person to look at. They are taken
// only when WARELOOM_SHOT_DIR names a folder (store/tests/shoot.sh sets it).
#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>

#include "store_test_support.h"
#include "test_env.h"
#include "window_shot.h"

using namespace storetest;

namespace {

class StoreShots : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = wltest::EnvVar(L"WARELOOM_SHOT_DIR");
        if (dir_.empty()) GTEST_SKIP() << "WARELOOM_SHOT_DIR is not set";
        cfg_.rows = SampleRows(&cfg_.categories);
        ASSERT_FALSE(cfg_.rows.empty());
    }
    void Shot(StoreWindow& w, const wchar_t* name) {
        RedrawWindow(w.Wnd(), nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        Pump(400);
        EXPECT_TRUE(wltest::SaveWindowBmp(w.Wnd(), dir_ + L"\\" + name + L".bmp")) << name;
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
    w.SetSearchText(w.C().CatalogueSearchBox().m_hWnd, L"<b>存在しない&");
    w.C().SearchCatalogue();
    Shot(w, L"04-not-found");
}

TEST_F(StoreShots, EngineMissing) {
    cfg_.failShelvant = true;
    StoreWindow w(&cfg_);
    Shot(w, L"05-engine-missing");
}

TEST_F(StoreShots, PagingRowAndRowStates) {
    std::vector<FakeRow> many;
    for (int k = 0; k < 4; ++k)
        for (FakeRow r : cfg_.rows) {
            r.id += L"_" + std::to_wstring(k);
            many.push_back(r);
        }
    cfg_.rows = many;  // 640 items: 13 pages
    StoreWindow w(&cfg_);
    w.C().OnPageChanged(3, 3);
    HWND list = w.C().CatalogueList().m_hWnd;
    SendMessageW(list, LVM_ENSUREVISIBLE, 50, FALSE);
    Shot(w, L"06-paging-row");

    w.C().OnPageChanged(1, 1);
    auto& items = w.C().CatalogueList().Items();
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
    for (size_t i = 0; i < sizeof states / sizeof states[0] && i < items.size(); ++i) {
        states[i].set(*items[i]);
        items[i]->statusText = states[i].status;
    }
    RECT rc;
    GetWindowRect(w.Wnd(), &rc);
    SetWindowPos(w.Wnd(), nullptr, 0, 0, rc.right - rc.left, 760, SWP_NOMOVE | SWP_NOZORDER);
    Pump(200);
    Shot(w, L"07-row-states");
}

TEST_F(StoreShots, InstalledListAndStatusLine) {
    for (size_t i = 0; i < cfg_.rows.size(); i += 9) cfg_.uninstallReports.push_back(cfg_.rows[i].id);
    cfg_.rows[9].desc.clear();
    StoreWindow w(&cfg_);
    w.Dlg().SetTabCurSel(CWareloomMainDlg::kTabControl, 0);
    Pump(200);
    w.C().SortInstalledByFirstKey();
    Shot(w, L"08-installed");
    w.Dlg().AddStatusText(L"星海の航路を起動します…");
    w.Dlg().AddStatusText(L"写真整理ツールを起動します…");
    w.Dlg().StartStatusAnimation();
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
    auto results = w.C().UpdateResults();
    ASSERT_GE(results.size(), 6u);
    results[0]->updateIgnored = true;
    results[1]->beta = true;
    results[2]->busy = results[2]->downloading = true;
    results[2]->progress = 37;
    results[3]->checked = true;
    w.C().RebuildUpdatePage();
    w.Dlg().SetTabCurSel(CWareloomMainDlg::kTabControl, 2);
    Pump(200);
    Shot(w, L"11-update-groups");
    // Every update done: the up-to-date panel.
    for (SoftItemData* it : results) {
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
    SendMessageW(w.C().CatalogueList().m_hWnd, LVM_ENSUREVISIBLE, it->rowId, FALSE);
    it->busy = it->downloading = true;
    BSTR id = SysAllocString(L"2001");
    w.C().CBProgress(id, 37.9, nullptr);
    SysFreeString(id);
    Shot(w, L"13-setup-row-downloading");
}
