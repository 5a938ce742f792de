// The main window and the controller's life: binding failures, the exit question, the
// shutdown order, the start-up tab, the status line and the installed page's first use.
#include <gtest/gtest.h>

#include <windows.h>

#include "sk_msgbox.h"
#include "store_test_support.h"
#include "test_env.h"

using namespace storetest;

namespace {

std::wstring ItemText(CWareloomMainDlg& d, int id) {
    CSkWindow* e = d.View().FindItem(id);
    return e ? e->GetInnerText() : L"<none>";
}

}  // namespace

TEST(Binding, EngineMissingStatesAndMessages) {
    // The two cases fail at different depths. Without the engine neither Shelvant nor Checker
    // exists; without the downloader both are already bound, and the last two expectations tell
    // these states apart.
    struct Case {
        const char* name;
        bool failShelvant, noDownloader;
    } cases[] = {{"engine not registered", true, false}, {"download.dll missing", false, true}};
    for (const Case& c : cases) {
        FakeConfig cfg;
        cfg.rows = MakeRows(5);
        cfg.failShelvant = c.failShelvant;
        cfg.noDownloader = c.noDownloader;
        StoreWindow w(&cfg);
        EXPECT_TRUE(w.C().EngineMissing()) << c.name;
        EXPECT_FALSE(w.C().Loading()) << c.name;
        for (int id : {8207, 8208, 8209}) EXPECT_EQ(ItemText(w.Dlg(), id), S(8020)) << c.name << " " << id;
        EXPECT_TRUE(w.Dlg().View().IsItemVisible(8201, false)) << c.name;
        EXPECT_TRUE(w.C().AllItems().empty()) << c.name;
        CTypeListItemData row(20, 1, 0, L"cat1", 1);
        w.C().OnClick(kItemCategoryList, &row);
        w.SetSearchText(w.C().CatalogueSearchBox().m_hWnd, L"soft");
        w.C().SearchCatalogue();
        w.C().RefreshCurrentPage();
        // A category click, a catalogue search and a refresh each answer with one box, hence three
        // copies of the text. Building the window adds none of its own.
        EXPECT_EQ(w.boxes, (std::vector<std::wstring>(3, S(8020)))) << c.name;
        // What was bound before the failure stays bound.
        EXPECT_EQ(w.C().Shelvant() != nullptr, !c.failShelvant) << c.name;
        EXPECT_EQ(w.C().Checker() != nullptr, !c.failShelvant) << c.name;
    }
}

TEST(ExitQuestion, CountsRunningItemsOnly) {
    FakeConfig cfg;
    cfg.rows = MakeRows(6);
    StoreWindow w(&cfg);
    auto& items = w.C().AllItems();
    // The result has three values: -1 when nothing runs and no question was put, 1 when the user
    // agrees to leave, 0 when the user stays.
    EXPECT_EQ(w.C().ConfirmExitWhileDownloading(), -1);
    EXPECT_TRUE(w.boxes.empty());
    items[0]->busy = items[1]->busy = true;                          // running
    items[2]->busy = items[2]->paused = true;                        // paused
    items[3]->busy = items[3]->finished = true;                      // finished
    items[4]->busy = items[4]->failed = true;                        // failed
    w.answer = 1;
    EXPECT_EQ(w.C().ConfirmExitWhileDownloading(), 1);
    ASSERT_EQ(w.boxes.size(), 1u);
    // Five items are busy, but paused, finished or failed takes an item out of the count, so the
    // number put into the text is 2.
    EXPECT_EQ(w.boxes[0], SkFormatMarkup(S(8070), {2}, {}));
    w.answer = 2;
    EXPECT_EQ(w.C().ConfirmExitWhileDownloading(), 0);
    // The close button asks the same question; "Cancel" keeps the window.
    w.Dlg().FadeOutAndEndDialog(2);
    // An end code of 0 means the dialog is still open. Once the question is answered with 1, the 2
    // handed to FadeOutAndEndDialog arrives as the end code.
    EXPECT_EQ(w.Dlg().EndCode(), 0);
    w.answer = 1;
    w.Dlg().FadeOutAndEndDialog(2);
    EXPECT_EQ(w.Dlg().EndCode(), 2);
}

TEST(MainWindow, CloseCommandIsIgnoredWhileAMessageBoxShows) {
    FakeConfig cfg;
    cfg.rows = MakeRows(3);
    StoreWindow w(&cfg);
    // The flag is raised by hand, without a real box, and must be down again before the second
    // SC_CLOSE. That second message ends the dialog with 2, which shows that the flag alone held
    // back the first.
    SkMsgBoxShowing = true;
    SendMessageW(w.Wnd(), WM_SYSCOMMAND, SC_CLOSE, 0);
    SkMsgBoxShowing = false;
    EXPECT_EQ(w.Dlg().EndCode(), 0);
    SendMessageW(w.Wnd(), WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_EQ(w.Dlg().EndCode(), 2);
}

TEST(Shutdown, ReleasesTheEngineInOrder) {
    // The journal lives outside the inner block because the shutdown calls are written while the
    // window is destroyed, and they are read only afterwards.
    Journal journal;
    {
        FakeConfig cfg;
        cfg.rows = MakeRows(3);
        cfg.journal = &journal;
        StoreWindow w(&cfg);
    }
    const std::vector<std::string> order = {
        "Checker.MakeUpdateCache", "Checker.MakeInstallCache", "Checker.UnInitialize", "Downloader.UnInitialize",
        "Errors.FreeErrorInfo",    "Setting.Release",          "Errors.Release",       "Checker.Release",
        "Downloader.Release",      "Shelvant.Release",
    };
    // Each step must lie strictly after the one before it; starting at -1 lets position 0 count.
    // Other calls may stand between the listed ones.
    int last = -1;
    for (const std::string& step : order) {
        const int at = journal.Find(step);
        EXPECT_GT(at, last) << step;
        last = at;
    }
}

TEST(StartupTab, SwitchesToInstalledProgramsOnlyWhenSomethingIsInstalled) {
    for (bool installed : {false, true}) {
        FakeConfig cfg;
        cfg.rows = MakeRows(4);
        // Row 2 becomes the one row of type "n", and the second pass reports that same row as
        // installed.
        cfg.rows[2].type = L"n";
        if (installed) cfg.installed = {L"id2"};
        StoreWindow w(&cfg);
        // 300 ms leave room for about three ticks. Reconciled() must hold in both passes, so tab 0
        // in the first pass is a decision and not a check that has yet to run.
        Pump(300);  // timer 1300 runs every 100 ms
        EXPECT_TRUE(w.C().Reconciled());
        EXPECT_EQ(w.C().InstalledSeen(), installed);
        EXPECT_EQ(w.C().CurrentTab(), installed ? 1 : 0) << installed;
    }
}

TEST(StartupTab, CachedInstalledItemsNotConfirmedLoseTheirFlag) {
    FakeConfig cfg;
    cfg.rows = MakeRows(4);
    cfg.cachedInstalled = {L"id0", L"id1"};
    cfg.installed = {L"id1"};
    StoreWindow w(&cfg);
    // There is no pumping here: the cached flags must already be settled against the engine's
    // answer when the window's constructor returns.
    EXPECT_FALSE(w.C().FindSoft(L"id0")->installed);
    EXPECT_TRUE(w.C().FindSoft(L"id1")->installed);
}

TEST(StatusLine, TwoTextsAlternateAndTheIdleTextComesBack) {
    FakeConfig cfg;
    cfg.rows = MakeRows(2);
    StoreWindow w(&cfg);
    CWareloomMainDlg& d = w.Dlg();
    d.AddStatusText(L"one");
    d.AddStatusText(L"two");
    d.AddStatusText(L"one");
    // The second "one" is dropped as a duplicate, so two texts remain.
    EXPECT_EQ(d.StatusTexts().size(), 2u);
    d.StartStatusAnimation();
    EXPECT_TRUE(d.StatusRunning());
    EXPECT_FALSE(d.View().IsItemVisible(259, false));
    std::vector<std::wstring> shown;
    for (int i = 0; i < 3; ++i) {
        // The timer message is sent directly, so the steps do not depend on the clock. The first
        // tick already moves on to "two", and the third comes round to it again.
        SendMessageW(w.Wnd(), WM_TIMER, kTimerStatusText, 0);
        shown.push_back(ItemText(d, 257));
    }
    EXPECT_EQ(shown, (std::vector<std::wstring>{L"two", L"one", L"two"}));
    d.RemoveStatusText(L"one");
    d.RemoveStatusText(L"two");
    // With no texts left, one tick of each timer must be enough to bring the idle text back and
    // stop the animation.
    SendMessageW(w.Wnd(), WM_TIMER, kTimerStatusText, 0);
    SendMessageW(w.Wnd(), WM_TIMER, kTimerStatusIcon, 0);
    EXPECT_EQ(ItemText(d, 257), S(300));
    EXPECT_FALSE(d.StatusRunning());
    EXPECT_TRUE(d.View().IsItemVisible(259, false));
    EXPECT_FALSE(d.View().IsItemVisible(258, false));
}

TEST(InstalledPage, FirstUseAsksTheEngineOnceAndFillsTheList) {
    Journal journal;
    FakeConfig cfg;
    cfg.journal = &journal;
    cfg.rows = MakeRows(6, 2);
    cfg.categories = L"cat0,cat1";
    cfg.rows[4].type = L"n";
    cfg.installed = {L"id4"};
    cfg.uninstallReports = {L"id1", L"id3", L"id1"};
    StoreWindow w(&cfg);
    // The tab control's index is not the page number: index 0 opens the page that CurrentTab()
    // reports as 1.
    w.Dlg().SetTabCurSel(CWareloomMainDlg::kTabControl, 0);
    Pump(100);
    EXPECT_EQ(w.C().CurrentTab(), 1);
    EXPECT_EQ(w.C().InstalledEntries().size(), 3u);  // id1 once, id3, and the setup item id4
    EXPECT_EQ(w.C().InstalledList().Rows().size(), 3u);
    // Leaving the page and coming back must reuse the entries already gathered, or the count of
    // engine calls below would be 2.
    w.Dlg().SetTabCurSel(CWareloomMainDlg::kTabControl, 1);
    w.Dlg().SetTabCurSel(CWareloomMainDlg::kTabControl, 0);
    int asks = 0;
    for (const std::string& l : journal.Lines()) asks += l == "Checker.CheckAllUnInstall";
    EXPECT_EQ(asks, 1);
    EXPECT_TRUE(w.Dlg().View().IsItemVisible(8220, false));
}

TEST(InstalledPage, SortDirectionsFilterSearchAndArrow) {
    FakeConfig cfg;
    cfg.rows = MakeRows(4, 2);
    cfg.categories = L"cat0,cat1";
    // The sizes are chosen so that the two sort keys disagree: by name the order is Alpha, beta,
    // gamma, by size it is Alpha (100), gamma (200), beta (300).
    cfg.rows[0].name = L"beta";
    cfg.rows[0].size = L"300";
    cfg.rows[1].name = L"Alpha";
    cfg.rows[1].size = L"100";
    cfg.rows[2].name = L"gamma";
    cfg.rows[2].size = L"200";
    cfg.rows[2].desc = L"";
    cfg.rows[3].name = L"hidden one";
    cfg.uninstallReports = {L"id0", L"id1", L"id2", L"id3"};
    StoreWindow w(&cfg);
    CShelvantUIHandler& c = w.C();
    // A header click on an empty list stores the key and nothing else.
    c.SortInstalledBySecondKey();
    EXPECT_EQ(c.SortKey(), 2);
    EXPECT_EQ(c.SortDirection(2), 0);
    w.Dlg().SetTabCurSel(CWareloomMainDlg::kTabControl, 0);
    Pump(50);
    c.InstalledEntries()[3]->hidden = true;
    // The message is sent, not posted, so the list has been rebuilt without the hidden entry when
    // the call returns.
    SendMessageW(w.Wnd(), WM_STORE_FILL_INSTALLED, 0, 0);
    auto names = [&] {
        std::vector<std::wstring> out;
        for (auto* r : c.InstalledList().Rows()) out.push_back(r->entry->name);
        return out;
    };
    ASSERT_EQ(names().size(), 3u);
    RECT rc;
    GetWindowRect(c.InstalledList().m_hWnd, &rc);
    // The arrow positions are worked out from the real list width. With a width of 620, the first
    // column's arrow is at (620 - 220) / 2 + 25 = 225 and the second's at 620 - 183 = 437.
    const int W = rc.right - rc.left;
    c.SortInstalledByFirstKey();
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"Alpha", L"beta", L"gamma"}));
    // Direction 2 is ascending and 1 descending; a repeated click on the same key turns the order
    // round.
    EXPECT_EQ(c.SortDirection(1), 2);
    EXPECT_EQ(c.SortArrowX(), (W - 220) / 2 + 25);
    c.SortInstalledByFirstKey();
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"gamma", L"beta", L"Alpha"}));
    EXPECT_EQ(c.SortDirection(1), 1);
    c.SortInstalledBySecondKey();
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"Alpha", L"gamma", L"beta"}));
    // Each key keeps its own direction: sorting by the second key starts ascending and leaves the
    // first key's 1 untouched.
    EXPECT_EQ(c.SortDirection(1), 1);
    EXPECT_EQ(c.SortArrowX(), W - 183);
    // A refill keeps the order.
    SendMessageW(w.Wnd(), WM_STORE_FILL_INSTALLED, 0, 0);
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"Alpha", L"gamma", L"beta"}));
    // The filter list counts entries that are not hidden.
    CTypeListItemData* all = c.InstalledFilterList().GetTypeItem(0);
    ASSERT_NE(all, nullptr);
    EXPECT_EQ(all->count, 3);
    // Search: two words with blanks around them; the hidden entry never matches.
    SetWindowTextW(c.InstalledSearchBox().m_hWnd, L"  hid  one");
    c.SearchInstalled();
    EXPECT_TRUE(c.InstalledSearchMode());
    EXPECT_TRUE(c.InstalledList().Rows().empty());
    EXPECT_TRUE(w.Dlg().View().IsItemVisible(8167, false));
    // All three visible names contain an "a", so gamma is found although its description is empty.
    SetWindowTextW(c.InstalledSearchBox().m_hWnd, L"a");
    c.SearchInstalled();
    EXPECT_EQ(c.InstalledList().Rows().size(), 3u);
    c.ClearInstalledSearch();
    EXPECT_FALSE(c.InstalledSearchMode());
    EXPECT_EQ(names(), (std::vector<std::wstring>{L"Alpha", L"gamma", L"beta"}));
}

TEST(StoreServers, ReadFromTheIniOfTheDataFolderWithSiteDefaults) {
    wltest::TempFolder dir;
    ASSERT_FALSE(dir.path().empty());
    StoreServers d = StoreServers::Load(dir.path());
    // Calling rfind with start position 0 can match only at the beginning, which makes it a prefix
    // test.
    EXPECT_EQ(d.site.rfind(L"https://", 0), 0u);
    EXPECT_EQ(d.forum.rfind(L"https://", 0), 0u);
    EXPECT_EQ(d.setup.rfind(L"https://", 0), 0u);
    // Windows creates a missing ini file on the first write but not its folder, so the folder has
    // to exist first.
    dir.MakeFolder(L"data");
    const std::wstring ini = dir.Path(L"data\\store.ini");
    WritePrivateProfileStringW(L"Servers", L"setup", L"http://127.0.0.1:8080/setup/", ini.c_str());
    WritePrivateProfileStringW(L"Servers", L"forum", L"http://127.0.0.1:8080/forum", ini.c_str());
    // Null section, key and value ask Windows to flush its cached copy of the ini before Load
    // reads the file.
    WritePrivateProfileStringW(nullptr, nullptr, nullptr, ini.c_str());
    StoreServers s = StoreServers::Load(dir.path());
    EXPECT_EQ(s.setup, L"http://127.0.0.1:8080/setup/");
    EXPECT_EQ(s.forum, L"http://127.0.0.1:8080/forum");
    // Keys absent from the ini fall back to the defaults that were loaded before the ini existed.
    EXPECT_EQ(s.flash, d.flash);
    EXPECT_EQ(s.icon, d.icon);
}
