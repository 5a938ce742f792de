// The store's views on their own: category list arrows and clicks, the search box's
// timing, the catalogue list's paging row and row layouts, the installed list's rows.
#include <gtest/gtest.h>

#include <windows.h>

#include <commctrl.h>

#include "store_test_support.h"

using namespace storetest;

namespace {

// A top-level window to parent a view under test; it sends owner-draw and colour
// messages back to the child, as the skin view does.
class Host : public wlwin::CWindowImpl<Host> {
public:
    static const wchar_t* GetWndClassName() { return L"wareloom.test.host"; }
    // EnsureSkin comes first because a view's constructor may already take fonts from the pool, as
    // CTypeListBox does. For the same reason each test declares its Host before the view. The
    // window is visible, so that children can paint and take the focus.
    Host() {
        EnsureSkin();
        RECT rc = {0, 0, 700, 600};
        Create(nullptr, &rc, L"host", WS_POPUP | WS_VISIBLE, 0, 0);
        wnd = m_hWnd;
    }
    // Views declared after the Host are destroyed before it, since C++ destroys locals in reverse
    // order, so their own destructors still find a living parent.
    ~Host() override { DestroyWindow(); }
    BOOL ProcessWindowMessage(HWND w, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result, DWORD) override {
        // An owner-draw message such as WM_DRAWITEM is sent to the parent of a control. Reflection
        // returns it to the child with kReflectBase added, which is the second case label in
        // CTypeListBox::ProcessWindowMessage.
        return wlwin::ReflectNotification(w, msg, wParam, lParam, result);
    }
    HWND wnd = nullptr;
};

struct Clicks : IClickCallback {
    // The list passes on whatever GetTypeItem found, which can be null. Such a click is kept as
    // "-", so a test sees it as a wrong text and not as a crash.
    void OnClick(int id, CTypeListItemData* item) override { got.push_back({id, item ? item->text : L"-"}); }
    std::vector<std::pair<int, std::wstring>> got;
};

// Each row gets its index as type id, because AttachItemData refuses an id it already holds.
// RecalcFrame has to come after the rows: the arrows are decided in WM_NCCALCSIZE, and adding a
// row does not cause that message by itself.
void AddRows(CTypeListBox& l, int n) {
    for (int i = 0; i < n; ++i) l.AddRow(new CTypeListItemData(20, i, 0, L"row" + std::to_wstring(i), i), 31);
    l.RecalcFrame();
}

int Top(CTypeListBox& l) { return static_cast<int>(SendMessageW(l.m_hWnd, LB_GETTOPINDEX, 0, 0)); }

// Stands in for the mouse button. It is a global because g_typeListButtonState is a plain function
// pointer and cannot carry a captured variable.
bool g_button = false;
bool ButtonState() { return g_button; }

}  // namespace

TEST(TypeListBox, RowTextAndRepeatedTypeIds) {
    // A count of -1 means that the row has no count; other values are shown in brackets after the
    // text.
    CTypeListItemData plain(20, 1, 0, L"X", -1), counted(20, 2, 0, L"X", 12);
    EXPECT_EQ(CTypeListBox::RowText(plain), L"X");
    EXPECT_EQ(CTypeListBox::RowText(counted), L"X(12)");

    Host h;
    CTypeListBox l;
    ASSERT_TRUE(l.Create(h.wnd, nullptr, L"", 0 | WS_CHILD | WS_VISIBLE | LBS_OWNERDRAWVARIABLE, 0, 100));
    SendMessageW(l.m_hWnd, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"a"));
    SendMessageW(l.m_hWnd, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(L"b"));
    auto* first = new CTypeListItemData(20, 7, 0, L"a", -1);
    auto* again = new CTypeListItemData(20, 7, 0, L"b", -1);
    EXPECT_EQ(l.AttachItemData(0, first), 0);
    // 99 is a marker: if the refused attach below still wrote its type id, the item data of row 1
    // would read 7.
    SendMessageW(l.m_hWnd, LB_SETITEMDATA, 1, 99);
    // Type id 7 is taken by the first item, so the attach returns before it stores the item or
    // touches the row.
    EXPECT_EQ(l.AttachItemData(1, again), -1);
    EXPECT_EQ(SendMessageW(l.m_hWnd, LB_GETITEMDATA, 1, 0), 99);
    EXPECT_EQ(l.GetTypeItem(0), first);
    // A refused item still belongs to the caller. The accepted one belongs to the list and is
    // deleted by DeleteAllItems, so deleting it here as well would free it twice.
    delete again;
    l.DeleteAllItems();
    EXPECT_EQ(l.ItemCount(), 0u);
    EXPECT_EQ(SendMessageW(l.m_hWnd, LB_GETCOUNT, 0, 0), 0);
}

TEST(TypeListBox, ArrowsAppearWhenRowsDoNotFitAndShowTheirDisabledFrames) {
    Host h;
    struct Case {
        int height;
        // Three rows of 31 pixels make 93, and one band of 20 makes 113. The arrows appear when
        // the height is less than that sum, so 112 has them and 113 does not.
        bool arrows;
    } cases[] = {{112, true}, {113, false}};
    for (const Case& c : cases) {
        CTypeListBox l;
        RECT rc = {0, 0, 135, c.height};
        // LBS_NOINTEGRALHEIGHT asks the list box to keep the exact height, since a single pixel
        // separates the two cases.
        ASSERT_TRUE(l.Create(h.wnd, &rc, L"", WS_CHILD | WS_VISIBLE | LBS_OWNERDRAWVARIABLE | LBS_NOINTEGRALHEIGHT, 0, 100));
        AddRows(l, 3);
        Pump(50);
        EXPECT_EQ(l.ArrowsShown(), c.arrows) << c.height;
        // Without arrows DrawArrow returns before it sets a frame, so there is nothing more to
        // check.
        if (!c.arrows) continue;
        EXPECT_EQ(l.LastTopIndex(), 1);  // 72 pixels between the bands hold 2 rows
        // RDW_FRAME with RDW_UPDATENOW makes the frame paint before the call returns. The frame
        // numbers read next are set while painting. At top row 0 the up arrow takes frame 3, and
        // the down arrow stays at 0 because row 1 can still be reached.
        RedrawWindow(l.m_hWnd, nullptr, nullptr, RDW_FRAME | RDW_INVALIDATE | RDW_UPDATENOW);
        EXPECT_EQ(l.UpArrowFrame(), 3);
        EXPECT_EQ(l.DownArrowFrame(), 0);
        // The delta is a signed value in the high word, so -120 goes through WORD and is read back
        // as negative. One step down brings the top row from 0 to 1, which is the last one, and
        // the two frames change places.
        SendMessageW(l.m_hWnd, WM_MOUSEWHEEL, MAKEWPARAM(0, static_cast<WORD>(-120)), 0);
        EXPECT_EQ(Top(l), 1);
        EXPECT_EQ(l.UpArrowFrame(), 0);
        EXPECT_EQ(l.DownArrowFrame(), 3);
    }
}

TEST(TypeListBox, HeldDownArrowScrollsAtOnceAndEvery150Ms) {
    Host h;
    CTypeListBox l;
    RECT rc = {0, 0, 135, 112};
    ASSERT_TRUE(l.Create(h.wnd, &rc, L"", WS_CHILD | WS_VISIBLE | LBS_OWNERDRAWVARIABLE | LBS_NOINTEGRALHEIGHT, 0, 100));
    // Two rows fit between the bands, so the top row can go up to 8 - 2 = 6. The steps to 3 are
    // therefore not cut short by the end of the list.
    AddRows(l, 8);
    bool (*saved)() = g_typeListButtonState;
    // Sent messages do not change the real button that the default function asks for, so the first
    // timer tick would take the arrow as released. The checks from here to the end are EXPECT,
    // which carry on after a failure; an ASSERT among them could leave without restoring the
    // pointer.
    g_typeListButtonState = &ButtonState;
    g_button = true;
    RECT wr;
    GetWindowRect(l.m_hWnd, &wr);
    // Frame messages carry screen coordinates, hence the window rectangle. Five pixels above the
    // bottom edge lies inside the lower band.
    const LPARAM bottom = MAKELPARAM(wr.left + 60, wr.bottom - 5);
    // The bands answer hit tests as scroll bars, which is how frame clicks reach them.
    EXPECT_EQ(SendMessageW(l.m_hWnd, WM_NCHITTEST, 0, bottom), HTHSCROLL);
    EXPECT_EQ(SendMessageW(l.m_hWnd, WM_NCHITTEST, 0, MAKELPARAM(wr.left + 60, wr.top + 5)), HTVSCROLL);
    // The press itself moves one row before any timer runs, which is why the top row is checked
    // without a pump. Frame 2 is the pressed look.
    SendMessageW(l.m_hWnd, WM_NCLBUTTONDOWN, HTHSCROLL, bottom);
    EXPECT_EQ(Top(l), 1);
    EXPECT_EQ(l.DownArrowFrame(), 2);
    const DWORD start = GetTickCount();
    EXPECT_TRUE(PumpUntil([&] { return Top(l) == 3; }, 3000));
    // Going from row 1 to row 3 takes two ticks, nominally 300 ms. The limit is 250 because
    // GetTickCount advances in coarse steps and the start is read after the press.
    EXPECT_GE(GetTickCount() - start, 250u);  // two more steps of 150 ms
    g_button = false;
    // The release is seen only at the next tick, which stops the timer. 400 ms covers more than
    // two ticks, so the top row read afterwards is final, and the second wait proves it.
    Pump(400);
    const int stopped = Top(l);
    Pump(400);
    EXPECT_EQ(Top(l), stopped);
    // After the release the arrow goes to frame 1, the hot look, and not to 3, because the list
    // has not reached its last top row.
    EXPECT_EQ(l.DownArrowFrame(), 1);
    g_typeListButtonState = saved;
}

TEST(TypeListBox, ClicksReportTheRowAndNothingBelowTheLastRow) {
    Host h;
    CTypeListBox l;
    RECT rc = {0, 0, 135, 300};
    ASSERT_TRUE(l.Create(h.wnd, &rc, L"", WS_CHILD | WS_VISIBLE | LBS_OWNERDRAWVARIABLE | LBS_NOINTEGRALHEIGHT, 0, 100));
    Clicks cb;
    l.SetClickCallback(&cb, 8128);
    AddRows(l, 3);
    // At 300 pixels the list has no arrow bands, so row 0 starts at client y 0 and y 41 lies in
    // row 1, which covers 31 to 61. The press selects the row and the release reports it.
    SendMessageW(l.m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(30, 31 + 10));
    SendMessageW(l.m_hWnd, WM_LBUTTONUP, 0, MAKELPARAM(30, 31 + 10));
    ASSERT_EQ(cb.got.size(), 1u);
    EXPECT_EQ(cb.got[0].first, 8128);
    EXPECT_EQ(cb.got[0].second, L"row1");
    EXPECT_EQ(SendMessageW(l.m_hWnd, LB_GETCURSEL, 0, 0), 1);
    // The rows end at y 93. The list still remembers row 1 as pressed, but a release is reported
    // only when the pointer is over some row.
    SendMessageW(l.m_hWnd, WM_LBUTTONUP, 0, MAKELPARAM(30, 250));
    EXPECT_EQ(cb.got.size(), 1u);
}

namespace {

struct EditCalls : IEditCallBack {
    // The time is kept with each call, so that the delay can be measured from the last character.
    void OnEditReturn(int id) override { at.push_back({id, GetTickCount()}); }
    void OnMouseWheel(WPARAM, LPARAM) override { ++wheels; }
    std::vector<std::pair<int, DWORD>> at;
    int wheels = 0;
};

}  // namespace

TEST(QueryEdit, HintAndTiming) {
    Host h;
    CShelvantQueryEdit e;
    ASSERT_TRUE(e.Create(h.wnd, 8101, nullptr));
    ShowWindow(e.m_hWnd, SW_SHOW);
    EditCalls cb;
    e.SetCallback(&cb);
    // Longer than the product's 500 ms, so that a pump that runs late on a busy machine still
    // sees the characters inside one delay.
    e.SetChangeDelay(2000);
    e.SetHint(L"hint");
    EXPECT_TRUE(e.HintShown());
    EXPECT_EQ(e.Text(), L"hint");
    // Gaining the focus takes the hint out, so typing starts in an empty box.
    SetFocus(e.m_hWnd);
    EXPECT_FALSE(e.HintShown());
    EXPECT_EQ(e.Text(), L"");

    // Three characters within the delay: one search, a delay after the third.
    DWORD third = 0;
    // The loop pumps about 300 ms in all, well within the delay of 2000. The time is overwritten
    // on every turn and ends up as that of the last character.
    for (wchar_t c : {L'a', L'b', L'c'}) {
        SendMessageW(e.m_hWnd, WM_CHAR, c, 0);
        third = GetTickCount();
        Pump(100);
    }
    EXPECT_TRUE(cb.at.empty());
    EXPECT_TRUE(PumpUntil([&] { return !cb.at.empty(); }, 15000));
    // Longer than one whole delay, so a search still pending from the first or second character
    // would show up as a second call.
    Pump(2500);
    ASSERT_EQ(cb.at.size(), 1u);
    EXPECT_EQ(cb.at[0].first, 8101);
    // The time was read after the character had been handled, so the timer may have started
    // slightly earlier. The 50 ms below the delay of 2000 allow for this.
    EXPECT_GE(cb.at[0].second - third, 1950u);
    EXPECT_EQ(e.Text(), L"abc");

    // Enter: at once, and the pending timer never adds a second call.
    SendMessageW(e.m_hWnd, WM_CHAR, L'd', 0);
    // The call is counted before any message is pumped, so it must come from within the handling
    // of Enter itself.
    SendMessageW(e.m_hWnd, WM_CHAR, VK_RETURN, 0);
    EXPECT_EQ(cb.at.size(), 2u);
    Pump(2500);
    EXPECT_EQ(cb.at.size(), 2u);

    SendMessageW(e.m_hWnd, WM_MOUSEWHEEL, MAKEWPARAM(0, 120), 0);
    EXPECT_EQ(cb.wheels, 1);
    // Leaving an empty box shows the hint again; text set to the hint counts as the hint.
    SetWindowTextW(e.m_hWnd, L"");
    // The message is sent directly, so the box handles a loss of focus without another window
    // having to take it.
    SendMessageW(e.m_hWnd, WM_KILLFOCUS, 0, 0);
    EXPECT_TRUE(e.HintShown());
    EXPECT_EQ(e.Text(), L"hint");
}

TEST(CatalogueList, PagingRowButtons) {
    struct Case {
        // A page holds 50 items and a group has ten page buttons, plus one button at each end. So
        // 50 items give 1 + 2 = 3 buttons, 51 give 4, and 500 give 12. With 501 there are 11
        // pages, the count stays at 12, and the end buttons get their labels.
        int total, current, buttons;
        const wchar_t* first;
        const wchar_t* last;
        bool prev, next;
    } cases[] = {
        {0, 1, 2, L"", L"", false, false},      {50, 1, 3, L"", L"", false, false},
        {51, 1, 4, L"", L"", false, false},     {500, 1, 12, L"", L"", false, false},
        {501, 1, 12, L"<<", L">>", false, true}, {501, 11, 12, L"<<", L">>", true, false},
    };
    Host h;
    for (const Case& c : cases) {
        CShelvantListView v;
        ASSERT_TRUE(v.Create(h.wnd, 8100));
        v.SetPageInfo(c.current, c.total);
        EXPECT_EQ(v.ButtonCount(), c.buttons) << c.total;
        EXPECT_EQ(v.ButtonLabel(0), c.first) << c.total;
        // Index 11 is asked for even when fewer buttons exist; the label is then empty and the
        // button disabled.
        EXPECT_EQ(v.ButtonLabel(11), c.last) << c.total;
        EXPECT_EQ(v.ButtonEnabled(0), c.prev) << c.total;
        EXPECT_EQ(v.ButtonEnabled(11), c.next) << c.total;
        EXPECT_EQ(v.GetItemCount(), 1);  // the paging row is held
        EXPECT_TRUE(v.FindItem(0)->IsPagingRow());
    }
    // Page buttons of the second group carry pages 11 to 20; only existing pages are enabled.
    CShelvantListView v;
    ASSERT_TRUE(v.Create(h.wnd, 8100));
    // 520 items make 11 pages. Page 11 opens the second group at button 1, while button 2 would be
    // page 12, which does not exist.
    v.SetPageInfo(11, 520);
    EXPECT_EQ(v.ButtonPage(1), 11);
    EXPECT_TRUE(v.ButtonEnabled(1));
    EXPECT_FALSE(v.ButtonEnabled(2));
    SoftItemData a, b;
    a.softId = L"A";
    EXPECT_EQ(v.AddItem(0, &b), -1);  // the paging row holds row id 0
    EXPECT_EQ(v.GetItemCount(), 1);
    EXPECT_GE(v.AppendItem(&a), 0);
    // Appending the same item again is refused, so it cannot stand in the list twice.
    EXPECT_EQ(v.AppendItem(&a), -1);
}

TEST(CatalogueList, RowLayoutFollowsTheFlags) {
    using L = CShelvantListView::Layout;
    struct Case {
        const char* name;
        // The functions capture nothing, so they convert to plain function pointers and the table
        // needs no other storage.
        void (*set)(SoftItemData&);
        L layout;
        // The numbers are the expected image and string ids. A text of 0 means that the state
        // string is not checked for that case.
        int button, text;
    } cases[] = {
        {"idle", [](SoftItemData&) {}, L::kIdleButton, 8008, 0},
        {"installed", [](SoftItemData& s) { s.installed = true; }, L::kIdleButton, 8007, 0},
        {"updatable", [](SoftItemData& s) { s.installed = s.updatable = true; }, L::kIdleButton, 8030, 0},
        {"download waiting", [](SoftItemData& s) { s.busy = s.downloadWaiting = true; }, L::kIdleText, 8008, 8103},
        {"install waiting", [](SoftItemData& s) { s.installWaiting = true; }, L::kIdleText, 8008, 8102},
        {"downloading", [](SoftItemData& s) { s.busy = s.downloading = true; }, L::kRunning, 8008, 0},
        {"connecting", [](SoftItemData& s) { s.busy = s.connecting = true; }, L::kConnecting, 8008, 0},
        {"failed", [](SoftItemData& s) { s.busy = s.failed = true; }, L::kFailed, 8008, 0},
        {"finished installing", [](SoftItemData& s) { s.busy = s.finished = s.installing = true; }, L::kFinishedText, 8008, 8085},
        {"finished portable", [](SoftItemData& s) { s.busy = s.finished = s.installed = true; s.flagWord = SoftItemData::kPortable; },
         L::kFinishedButton, 8047, 0},
    };
    for (const Case& c : cases) {
        // A fresh item for every case, so a flag set by one cannot leak into the next. The image
        // is checked in every case, also where the layout is not one of the button layouts.
        // Updatable takes precedence over installed (8030, not 8007), and so does a finished
        // portable item (8047).
        SoftItemData s;
        c.set(s);
        EXPECT_EQ(CShelvantListView::RowLayout(s), c.layout) << c.name;
        EXPECT_EQ(CShelvantListView::InstallButtonImage(s), c.button) << c.name;
        if (c.text) {
            EXPECT_EQ(CShelvantListView::IdleStateString(s), c.text) << c.name;
        }
    }
}

TEST(InstalledList, RowsByIdAndRedrawByIdInAnyCase) {
    Host h;
    CShelvantUniExpandListView l;
    ASSERT_TRUE(l.Create(h.wnd, 9101));
    SetWindowPos(l.m_hWnd, nullptr, 0, 0, 600, 400, SWP_SHOWWINDOW);
    InstalledSoftEntry a, b, dup;
    a.softId = L"Alpha";
    b.softId = L"beta";
    // Differs from the first id only in case and so counts as the same program: it gets no row,
    // and its shown flag stays false.
    dup.softId = L"ALPHA";
    l.AddItem(&a);
    l.AddItem(&b);
    l.AddItem(&dup);
    EXPECT_EQ(l.Rows().size(), 2u);
    EXPECT_TRUE(a.shown);
    EXPECT_FALSE(dup.shown);
    l.RedrawSoft(L"BETA");
    EXPECT_EQ(l.LastRedrawnRow(), 1);
    // An unknown id redraws nothing, so the row of the previous call is still reported.
    l.RedrawSoft(L"nobody");
    EXPECT_EQ(l.LastRedrawnRow(), 1);
    // An entry without a description shows the text of string 9019 instead.
    EXPECT_EQ(CShelvantUniExpandListView::DescriptionText(a), S(9019));
    a.desc = L"d";
    EXPECT_EQ(CShelvantUniExpandListView::DescriptionText(a), L"d");
    // Both button images stand centred on W-77.
    const int W = 600;
    RECT wide = CShelvantUniExpandListView::ButtonRect(a, W, 0);
    // The flag alone switches to the narrower image, so the same entry serves for both widths.
    a.uninstalled = true;
    RECT narrow = CShelvantUniExpandListView::ButtonRect(a, W, 0);
    EXPECT_EQ(wide.right - wide.left, 105);
    EXPECT_EQ(narrow.right - narrow.left, 65);
    // The centre is 600 - 77 = 523. Both widths are odd, so whole pixel edges cannot be centred on
    // it exactly, hence the tolerance of one pixel.
    EXPECT_NEAR((wide.left + wide.right) / 2.0, W - 77, 1.0);
    EXPECT_NEAR((narrow.left + narrow.right) / 2.0, W - 77, 1.0);
    l.DeleteAllItems();
    // The list clears the flag through the entry's pointer, so the entries must still exist when
    // the rows are deleted.
    EXPECT_FALSE(b.shown);
}

namespace {

struct UniCalls : ILstSoftUniExpandCallback {
    void OnLoadSoftIcon(const wchar_t*) override {}
    // Keeps the action codes in order of arrival, so one comparison checks both the areas and
    // their sequence.
    void OnUninstallSoft(int action, InstalledSoftEntry*) override { actions.push_back(action); }
    void OnRunSoft(InstalledSoftEntry*) override { ++runs; }
    std::vector<int> actions;
    int runs = 0;
};

}  // namespace

TEST(InstalledList, ButtonDownReportsTheActionOfTheArea) {
    Host h;
    CShelvantUniExpandListView l;
    ASSERT_TRUE(l.Create(h.wnd, 9101));
    SetWindowPos(l.m_hWnd, nullptr, 0, 0, 600, 300, SWP_SHOWWINDOW);
    UniCalls cb;
    l.SetCallback(&cb);
    InstalledSoftEntry e;
    e.softId = L"x";
    e.name = L"Name";
    l.AddItem(&e);
    UpdateWindow(l.m_hWnd);
    Pump(50);
    RECT client;
    GetClientRect(l.m_hWnd, &client);
    // Uses the real client width, since the button is placed from the right edge and a frame or
    // scroll bar would move it.
    RECT b = CShelvantUniExpandListView::ButtonRect(e, client.right, 0);
    // Three presses in three areas of the one row: the middle of the button gives action 1, the
    // point (20, 20) gives 3 and (55, 14) gives 4.
    SendMessageW(l.m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM((b.left + b.right) / 2, 26));
    SendMessageW(l.m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(20, 20));
    SendMessageW(l.m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(55, 14));
    EXPECT_EQ(cb.actions, (std::vector<int>{1, 3, 4}));
    SendMessageW(l.m_hWnd, WM_LBUTTONDBLCLK, MK_LBUTTON, MAKELPARAM(20, 20));
    EXPECT_EQ(cb.runs, 1);
    // A press on the button only reports; the row stays until the owner of the list removes it.
    EXPECT_EQ(l.Rows().size(), 1u);
}

// What the store's texts need, measured in the fonts they are drawn in.
TEST(TextFits, SelectedCategoriesKeepTheirCountAndSearchHintsShowWhole) {
    FakeConfig cfg;
    // The call also fills the category names, so it has to come before the long name is appended
    // to them below.
    cfg.rows = SampleRows(&cfg.categories);
    // A name longer than any of the sample's, with a count of three digits.
    const std::wstring longName = L"カジュアルゲームとパズルゲーム";
    // The 120 copies give the long category the count "(120)". Each gets its own id, so that they
    // count as separate items.
    for (int i = 0; i < 120; ++i) {
        FakeRow r = cfg.rows[0];
        r.id = L"x" + std::to_wstring(i);
        r.category = longName;
        cfg.rows.push_back(r);
    }
    cfg.categories += L"," + longName;
    StoreWindow w(&cfg);
    HDC dc = GetDC(nullptr);
    for (CTypeListBox* list : {&w.C().CategoryList(), &w.C().InstalledFilterList()}) {
        RECT client;
        GetClientRect(list->m_hWnd, &client);
        for (size_t i = 0; i < list->ItemCount(); ++i) {
            const CTypeListItemData* item = list->GetTypeItem(static_cast<int>(i));
            ASSERT_NE(item, nullptr);
            // The same width that DrawRow has for the text: the row less its indent.
            const int width = client.right - item->indent;
            // A selected row is drawn in the bold font, which needs more room, so both fonts are
            // measured.
            for (bool selected : {false, true}) {
                HGDIOBJ old = SelectObject(dc, list->RowFont(selected));
                const std::wstring shown = CTypeListBox::FittedRowText(dc, *item, width);
                SIZE size = {};
                GetTextExtentPoint32W(dc, shown.c_str(), static_cast<int>(shown.size()), &size);
                SelectObject(dc, old);
                EXPECT_LE(size.cx, width) << wltest::Utf8(shown);
                if (item->count != -1) {
                    const std::wstring count = L"(" + std::to_wstring(item->count) + L")";
                    // The shown text must end with the complete count, since only the name may be
                    // shortened. The min keeps the start from wrapping below zero when the text is
                    // shorter than the count, so the check fails instead of throwing.
                    EXPECT_EQ(shown.substr(shown.size() - std::min(shown.size(), count.size())), count)
                        << wltest::Utf8(shown);
                }
            }
        }
    }
    ReleaseDC(nullptr, dc);
    for (CShelvantQueryEdit* box : {&w.C().CatalogueSearchBox(), &w.C().InstalledSearchBox()}) {
        RECT text;
        // The edit control's formatting rectangle is the area it really writes in, which can be
        // narrower than its client area.
        SendMessageW(box->m_hWnd, EM_GETRECT, 0, reinterpret_cast<LPARAM>(&text));
        HDC edc = GetDC(box->m_hWnd);
        // A fresh device context holds the system font, so the font of the box has to be selected
        // before measuring.
        HGDIOBJ old = SelectObject(edc, reinterpret_cast<HFONT>(SendMessageW(box->m_hWnd, WM_GETFONT, 0, 0)));
        SIZE size = {};
        GetTextExtentPoint32W(edc, box->Hint().c_str(), static_cast<int>(box->Hint().size()), &size);
        SelectObject(edc, old);
        ReleaseDC(box->m_hWnd, edc);
        EXPECT_LE(size.cx, text.right - text.left) << wltest::Utf8(box->Hint());
    }
}

// The catalogue list's one tooltip covers every row: a control without a tip of its own, or
// a refilled list, must not show the text of an earlier row.
TEST(CatalogueList, TheTooltipFollowsThePointerAndForgetsOldRows) {
    FakeConfig cfg;
    FakeRow viewer, game;
    viewer.id = L"701", viewer.name = L"PDFビューア", viewer.desc = L"PDFを見る", viewer.category = L"ユーティリティ";
    game.id = L"702", game.name = L"ブロック崩し", game.desc = L"ボールで崩す", game.category = L"カジュアルゲーム";
    cfg.rows = {viewer, game};
    cfg.categories = L"ユーティリティ,カジュアルゲーム";
    StoreWindow w(&cfg);
    CShelvantListView& list = w.C().CatalogueList();
    RECT rc;
    GetClientRect(list.m_hWnd, &rc);
    // The message is handled before SendMessageW returns, so the tip read here already belongs to
    // this position.
    auto move = [&](int x, int y) {
        SendMessageW(list.m_hWnd, WM_MOUSEMOVE, 0, MAKELPARAM(x, y));
        return list.TipText();
    };
    const POINT name = {56, 15}, install = {rc.right - 70, 27};
    w.ClickCategory(L"ユーティリティ");
    ASSERT_TRUE(PumpUntil([&] { return list.GetItemCount() == 1; }));
    EXPECT_EQ(move(name.x, name.y), L"PDFビューア");
    EXPECT_EQ(move(install.x, install.y), L"") << "the install button has no tip";
    EXPECT_EQ(move(name.x, name.y), L"PDFビューア");
    w.ClickCategory(L"カジュアルゲーム");
    // Both categories hold one item, so the count cannot show that the refill is done; the id can.
    // The null test covers a list that is empty for a moment.
    ASSERT_TRUE(PumpUntil([&] { return list.FindItem(0) && list.FindItem(0)->softId == L"702"; }));
    // Checked before the pointer moves again: the refill itself must drop the old text.
    EXPECT_EQ(list.TipText(), L"") << "a refilled list keeps no tip";
    EXPECT_EQ(move(install.x, install.y), L"");
    EXPECT_EQ(move(name.x, name.y), L"ブロック崩し");
}

// The pointer over the installed list repaints only a row whose uninstall button it comes
// onto or leaves, not the list on every move.
TEST(InstalledList, MovesRepaintOnlyTheRowWhoseButtonChanges) {
    Host h;
    CShelvantUniExpandListView l;
    ASSERT_TRUE(l.Create(h.wnd, 9101));
    l.InitListView();
    SetWindowPos(l.m_hWnd, nullptr, 0, 0, 600, 400, SWP_SHOWWINDOW);
    // Sized once and never grown, because the list keeps pointers to the entries and a
    // reallocation would leave them dangling.
    std::vector<InstalledSoftEntry> entries(20);
    for (size_t i = 0; i < entries.size(); ++i) {
        entries[i].softId = L"id" + std::to_wstring(i);
        entries[i].name = L"名前 " + std::to_wstring(i);
        l.AddItem(&entries[i]);
    }
    UpdateWindow(l.m_hWnd);
    Pump(50);
    auto move = [&](int x, int y) {
        SendMessageW(l.m_hWnd, WM_MOUSEMOVE, 0, MAKELPARAM(x, y));
        // Paints at once whatever the move invalidated, so the counter is up to date when it is
        // read. With nothing invalidated no paint happens and the counter stays.
        UpdateWindow(l.m_hWnd);
        return l.RowsDrawn();
    };
    const int start = l.RowsDrawn();
    ASSERT_GT(start, 0);
    // Across names and descriptions of several rows: nothing changes look.
    for (int y = 10; y < 300; y += 7) EXPECT_EQ(move(60, y), start) << y;
    // Onto the second row's button and off it again: that row twice, nothing else.
    const RECT b = l.Rows()[1]->buttonRc;
    // The button rectangle is relative to its own row, so the height of the first row is added to
    // reach the second.
    const int bx = (b.left + b.right) / 2, by = CShelvantUniExpandListView::kRowHeight + (b.top + b.bottom) / 2;
    EXPECT_EQ(move(bx, by), start + 1);
    EXPECT_EQ(l.LastRedrawnRow(), 1);
    EXPECT_EQ(move(bx + 1, by), start + 1) << "still on the button";
    // Leaving the button repaints the same row once more, which makes two draws in all since the
    // start.
    EXPECT_EQ(move(60, by), start + 2);
    EXPECT_EQ(l.LastRedrawnRow(), 1);
}
