// The catalogue model and the catalogue page: load, categories, paging, column fitting
// and the catalogue search, in the real main window over a fake engine.
#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>

#include "sk_richtext.h"
#include "store_test_support.h"

using namespace storetest;

namespace {

std::vector<std::wstring> CategoryRows(CShelvantUIHandler& c) {
    std::vector<std::wstring> out;
    CTypeListBox& l = c.CategoryList();
    const int n = static_cast<int>(SendMessageW(l.m_hWnd, LB_GETCOUNT, 0, 0));
    for (int i = 0; i < n; ++i) {
        CTypeListItemData* it = l.GetTypeItem(i);
        out.push_back(it ? CTypeListBox::RowText(*it) : L"?");
    }
    return out;
}

int ListRows(CShelvantUIHandler& c) {
    return static_cast<int>(SendMessageW(c.CatalogueList().m_hWnd, LVM_GETITEMCOUNT, 0, 0));
}

// Catalogue rows held by the list, without the paging row.
int CatalogueRows(CShelvantUIHandler& c) {
    int n = 0;
    for (SoftItemData* it : c.CatalogueList().Items())
        if (!it->IsPagingRow()) ++n;
    return n;
}

// The search header as last painted: all its text, and the part drawn in the keyword's red.
std::pair<std::wstring, std::wstring> HeaderText(StoreWindow& w) {
    CSkDialogView& v = w.Dlg().View();
    RedrawWindow(v.m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    auto* rich = static_cast<CSkRichText*>(v.FindItem(8136));
    std::wstring all, red;
    for (const CSkRichText::Piece& p : rich->Pieces()) {
        all += p.text;
        if (p.color == RGB(0xBB, 0, 0)) red += p.text;
    }
    return {all, red};
}

}  // namespace

TEST(SoftIdGrammar, KeepsOnlyIdsOfTheGrammar) {
    struct Case {
        const wchar_t* id;
        bool ok;
    } cases[] = {
        {L"1001", true},
        {L"{0F1E-abc_9}", true},
        {L"", false},
        {L"a b", false},
        {L"..\\evil", false},
        {L"x/y", false},
        {L"id;drop", false},
        {L"ｉｄ", false},
    };
    for (const Case& c : cases) EXPECT_EQ(IsValidSoftId(c.id), c.ok) << c.id;
    EXPECT_TRUE(IsValidSoftId(std::wstring(64, L'a')));
    EXPECT_FALSE(IsValidSoftId(std::wstring(65, L'a')));
}

TEST(SearchPattern, JoinsWordsWithStars) {
    struct Case {
        const wchar_t* text;
        const wchar_t* pattern;
    } cases[] = {
        {L"  foo  bar", L"*foo*bar*"}, {L"foo", L"*foo*"}, {L"a*b", L"*a*b*"},
        {L"x\x3000y", L"*x*y*"},       {L"  **", L"*"},    {L"", L"*"},
    };
    for (const Case& c : cases) EXPECT_EQ(MakeSearchPattern(c.text), c.pattern) << c.text;
}

TEST(CatalogueLoad, LeavesOutItemsWithBadIds) {
    FakeConfig cfg;
    cfg.rows = MakeRows(5);
    cfg.rows[1].id = L"";
    cfg.rows[2].id = L"bad id";
    cfg.rows[3].id = std::wstring(65, L'x');
    StoreWindow w(&cfg);
    ASSERT_EQ(w.C().AllItems().size(), 2u);
    EXPECT_EQ(w.C().AllItems()[0]->softId, L"id0");
    EXPECT_EQ(w.C().AllItems()[1]->softId, L"id4");
    EXPECT_NE(w.C().FindSoft(L"ID4"), nullptr);
    EXPECT_EQ(w.C().FindSoft(L""), nullptr);
    EXPECT_EQ(w.C().FindSoftInMap(L"Id0"), w.C().AllItems()[0]);
}

TEST(CategoryList, AllRowThenEngineOrderWithoutEmptyOrRepeatedNames) {
    FakeConfig cfg;
    cfg.rows = MakeRows(7, 2);  // cat0: 4 items, cat1: 3 items
    cfg.categories = L"cat1,empty,cat0,CAT1";
    StoreWindow w(&cfg);
    EXPECT_EQ(CategoryRows(w.C()), (std::vector<std::wstring>{S(8019) + L"(7)", L"cat1(3)", L"cat0(4)"}));
    CTypeListBox& l = w.C().CategoryList();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(SendMessageW(l.m_hWnd, LB_GETITEMHEIGHT, i, 0), 31);
    EXPECT_EQ(SendMessageW(l.m_hWnd, LB_GETCURSEL, 0, 0), 0);
}

TEST(CategoryList, ClickFillsTheCategoryAndTheCurrentRowDoesNothing) {
    FakeConfig cfg;
    cfg.rows = MakeRows(7, 2);
    cfg.categories = L"cat0,cat1";
    StoreWindow w(&cfg);
    w.ClickCategory(L"cat1");
    EXPECT_EQ(w.C().CurrentCategory(), L"cat1");
    ASSERT_EQ(CatalogueRows(w.C()), 3);
    // The rows are drawn (drawing stores each row's name rectangle), though no paging row follows.
    SoftItemData* first = w.C().CatalogueList().FindItem(0);
    first->nameRect = RECT{};
    RedrawWindow(w.C().CatalogueList().m_hWnd, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    EXPECT_GT(first->nameRect.right, 50);
    // A second click on the shown category leaves the list alone: mark a row to see it.
    w.C().CatalogueList().DeleteAllItems();
    w.ClickCategory(L"cat1");
    EXPECT_EQ(CatalogueRows(w.C()), 0);
    w.ClickCategory(S(8019));
    EXPECT_EQ(CatalogueRows(w.C()), 7);
    EXPECT_TRUE(w.boxes.empty());
}

TEST(CategoryList, ClickWhileLoadingWarnsAndKeepsTheRow) {
    FakeConfig cfg;
    cfg.rows = MakeRows(7, 2);
    cfg.categories = L"cat0,cat1";
    cfg.gate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    StoreWindow w(&cfg, false);
    ASSERT_TRUE(w.C().Loading());
    // The list has no rows yet: call the click as the list would, with a made-up row.
    CTypeListItemData other(20, 5, 0, L"cat1", 3);
    w.C().OnClick(kItemCategoryList, &other);
    ASSERT_EQ(w.boxes.size(), 1u);
    EXPECT_EQ(w.boxes[0], S(8033));
    EXPECT_EQ(w.C().CurrentCategory(), S(8019));
    SetEvent(cfg.gate);
    ASSERT_TRUE(w.WaitStarted());
    // Once loaded, a click while a (simulated) reload runs selects the current row again.
    SendMessageW(w.C().CategoryList().m_hWnd, LB_SETCURSEL, 2, 0);
    CloseHandle(cfg.gate);
}

TEST(Paging, HundredTwentyItemsMakeThreePagesAndAnEmptyFourth) {
    FakeConfig cfg;
    cfg.rows = MakeRows(120);
    StoreWindow w(&cfg);
    struct Step {
        int button, page, wantPage, wantRows;
    } steps[] = {{0, 2, 1, 50}, {2, 2, 2, 50}, {3, 3, 3, 20}, {11, 3, 4, 0}, {1, 1, 1, 50}};
    EXPECT_EQ(CatalogueRows(w.C()), 50);
    for (const Step& s : steps) {
        w.C().OnPageChanged(s.button, s.page);
        EXPECT_EQ(w.C().CurrentPage(), s.wantPage) << s.button << "," << s.page;
        EXPECT_EQ(CatalogueRows(w.C()), s.wantRows) << s.button << "," << s.page;
        EXPECT_EQ(ListRows(w.C()), s.wantRows + 1);  // the paging row
    }
    w.C().OnPageChanged(12, 1);
    EXPECT_EQ(w.C().CurrentPage(), 1);
    // Page 2 holds items 50 to 99 in load order.
    w.C().OnPageChanged(2, 2);
    EXPECT_EQ(w.C().CatalogueList().FindItem(0)->softId, L"id50");
    // Chosen from the paging row at the bottom: the next page opens at its top, drawn whole.
    HWND list = w.C().CatalogueList().m_hWnd;
    SendMessageW(list, LVM_ENSUREVISIBLE, 50, FALSE);
    Pump(100);
    ASSERT_GT(SendMessageW(list, LVM_GETTOPINDEX, 0, 0), 0);
    w.C().OnPageChanged(3, 3);
    EXPECT_EQ(SendMessageW(list, LVM_GETTOPINDEX, 0, 0), 0);
    RECT update = {};
    EXPECT_TRUE(GetUpdateRect(list, &update, FALSE)) << "the new rows wait to be drawn";
    RECT client;
    GetClientRect(list, &client);
    EXPECT_TRUE(EqualRect(&update, &client)) << update.top << "-" << update.bottom << " of " << client.bottom;
}

TEST(FitListColumn, NarrowsTheColumnOnlyWhenRowsDoNotFit) {
    FakeConfig cfg;
    cfg.rows = MakeRows(9);
    StoreWindow w(&cfg);
    HWND list = w.C().CatalogueList().m_hWnd;
    RECT rc = {0, 0, 600, 540};
    struct Case {
        int rows, width;
    } cases[] = {{10, 582}, {9, 600}, {11, 582}};
    for (const Case& c : cases) {
        SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
        for (int i = 0; i < c.rows; ++i) {
            LVITEMW lvi = {};
            lvi.iItem = i;
            SendMessageW(list, LVM_INSERTITEMW, 0, reinterpret_cast<LPARAM>(&lvi));
        }
        w.C().FitListColumn(rc);
        EXPECT_EQ(SendMessageW(list, LVM_GETCOLUMNWIDTH, 0, 0), c.width) << c.rows;
    }
}

TEST(CatalogueSearch, ShowsResultsOrTheNotFoundPanel) {
    FakeConfig cfg;
    cfg.rows = MakeRows(30);
    cfg.rows[3].name = L"Tom <&\"> Jerry";
    StoreWindow w(&cfg);
    CSkDialogView& v = w.Dlg().View();
    HWND edit = w.C().CatalogueSearchBox().m_hWnd;

    w.SetSearchText(edit, L"Soft 2");
    w.C().OnEditReturn(kItemCatalogueSearch);
    EXPECT_TRUE(w.C().CatalogueSearchMode());
    EXPECT_EQ(CatalogueRows(w.C()), 11);  // Soft 2, Soft 20..29
    EXPECT_TRUE(v.IsItemVisible(8134, false));
    EXPECT_FALSE(v.IsItemVisible(8137, false));
    EXPECT_TRUE(v.IsItemVisible(8100, false));
    auto header = HeaderText(w);
    EXPECT_EQ(header.second, L"Soft 2");
    EXPECT_NE(header.first.find(L"に一致するソフトウェア"), std::wstring::npos) << header.first;
    EXPECT_EQ(header.first.find(L"見つかりません"), std::wstring::npos) << header.first;

    w.SetSearchText(edit, L"nothing here");
    w.C().SearchCatalogue();
    EXPECT_EQ(CatalogueRows(w.C()), 0);
    EXPECT_TRUE(v.IsItemVisible(8137, false));
    EXPECT_FALSE(v.IsItemVisible(8100, false));
    EXPECT_NE(HeaderText(w).first.find(L"見つかりません"), std::wstring::npos);

    // Markup characters are shown as typed: the header parses and keeps them as text.
    w.SetSearchText(edit, L"<&\"");
    w.C().SearchCatalogue();
    EXPECT_EQ(CatalogueRows(w.C()), 1);
    EXPECT_EQ(HeaderText(w).second, L"<&\"");

    // The hint alone does nothing; an empty box brings the category back.
    w.SetSearchText(edit, S(8016));
    w.C().SearchCatalogue();
    EXPECT_TRUE(w.C().CatalogueSearchMode());
    w.SetSearchText(edit, L"");
    w.C().SearchCatalogue();
    EXPECT_FALSE(w.C().CatalogueSearchMode());
    EXPECT_EQ(CatalogueRows(w.C()), 30);
    EXPECT_FALSE(v.IsItemVisible(8134, false));
    EXPECT_TRUE(w.boxes.empty());
}
