// The tab control: loading pages, hidden tabs, item rectangles, the cancellable
// selection change, mouse handling, hit testing and painting of the tab row.
#include <gtest/gtest.h>

#include "gdi.h"
#include "sk_container.h"
#include "sk_resource.h"
#include "skin_test_support.h"

using sktest::As;
using sktest::LoadElement;
using sktest::Place;

namespace {

// tabmain is 71 x 8: four 71-pixel sub-images of the coordinate strip.
const char kTabs[] = R"(
<tabctrl id=50 width=full height=full tabskin=tabmain tabspacing=5 framepos=2>
  <tab title="One" id=51><text id=61 pos="0,0">one</text></tab>
  <tab title="Hidden" hide=1 id=52><text id=62>two</text></tab>
  <tab title="Three" id=53><text id=63 pos="0,0,-0,-0"/></tab>
  <text id=99>not a tab</text>
</tabctrl>)";

class TabControl : public ::testing::Test {
protected:
    // The host window comes first because the elements are loaded against its handle. Place then
    // gives the control its 300 by 200 area, from which the expected frame and page rectangles
    // follow. Notices sent while loading and placing are dropped, so each test counts just what it
    // causes itself. A failed ASSERT here keeps the test body from running with a null tabs_.
    void SetUp() override {
        ASSERT_NE(nullptr, host_.CreateHost());
        root_ = LoadElement(kTabs, host_.m_hWnd);
        ASSERT_TRUE(root_);
        tabs_ = As<CSkTabCtrl>(root_);
        Place(root_.get(), 0, 0, 300, 200);
        host_.notices.clear();
    }
    LPARAM Point(int x, int y) { return MAKELPARAM(x, y); }

    // Members are destroyed in reverse order, so the element tree in root_ goes before the host it
    // was loaded for. Keep host_ declared first.
    sktest::TestHost host_;
    std::unique_ptr<CSkWindow> root_;
    // Points into the tree that root_ owns; never delete it.
    CSkTabCtrl* tabs_ = nullptr;
};

// Page indices count hidden tabs too: "Three" is page 2 although it is the second tab on screen.
// The stray text element makes no page and cannot be found by its id.
TEST_F(TabControl, LoadsOnlyTabsAndStartsOnTheFirstVisible) {
    ASSERT_EQ(3u, tabs_->Pages().size());
    EXPECT_EQ(0, tabs_->GetCurSel());
    EXPECT_TRUE(tabs_->Pages()[0]->IsVisible(false));
    EXPECT_FALSE(tabs_->Pages()[1]->IsVisible(false));
    EXPECT_FALSE(tabs_->Pages()[2]->IsVisible(false));
    EXPECT_EQ(nullptr, tabs_->FindChildByCmdID(99));
    EXPECT_NE(nullptr, tabs_->FindChildByCmdID(62)) << "pages that are not current are searched";
    EXPECT_EQ(tabs_->Pages()[2], tabs_->FindChildByCmdID(53));

    auto first = LoadElement("<tabctrl><tab hide=1 id=1/><tab id=2/><tab id=3/></tabctrl>");
    EXPECT_EQ(1, As<CSkTabCtrl>(first)->GetCurSel());
    auto named = LoadElement("<tabctrl cursel=2><tab id=1/><tab id=2/><tab id=3/></tabctrl>");
    EXPECT_EQ(2, As<CSkTabCtrl>(named)->GetCurSel());
    EXPECT_TRUE(As<CSkTabCtrl>(named)->Pages()[2]->IsVisible(false)) << "the current page is the one shown";
    EXPECT_FALSE(As<CSkTabCtrl>(named)->Pages()[0]->IsVisible(false));
    // A cursel that names a hidden tab is not honoured; the selection falls back to tab 0.
    auto hiddenSel = LoadElement("<tabctrl cursel=1><tab id=1/><tab hide=1 id=2/></tabctrl>");
    EXPECT_EQ(0, As<CSkTabCtrl>(hiddenSel)->GetCurSel());
}

// Each visible tab is 71 wide with 5 pixels of spacing after it, so page 2 starts at 71 + 5 = 76.
// Were the hidden tab counted, it would start at 152. The frame starts at row height 8 plus
// framepos 2, which is 10.
TEST_F(TabControl, HiddenTabsTakeNoRoomInTheRow) {
    RECT r;
    ASSERT_TRUE(tabs_->GetTabItemRect(0, &r));
    EXPECT_EQ(0, r.left);
    EXPECT_EQ(71, r.right);
    EXPECT_EQ(8, r.bottom);
    ASSERT_TRUE(tabs_->GetTabItemRect(2, &r));
    EXPECT_EQ(76, r.left) << "moves into the hidden tab's place";
    EXPECT_FALSE(tabs_->GetTabItemRect(3, &r));
    EXPECT_FALSE(tabs_->GetTabItemRect(-1, &r));
    const RECT& f = tabs_->GetFrameRect();
    EXPECT_EQ(10, f.top) << "below the row and framepos";
    EXPECT_EQ(200, f.bottom);
    RECT page = tabs_->FindChildByCmdID(61)->GetRect();
    EXPECT_EQ(10, page.top) << "pages lie in the frame";
}

// Without a tabskin the item size comes from tabwidth and tabheight. The row starts at 600 - 256 =
// 344, and with a step of 71 + 5 = 76 the third tab starts at 344 + 152 = 496.
TEST_F(TabControl, NegativeTabPosMeasuresFromTheRightEdge) {
    auto row = LoadElement("<tabctrl width=full height=full tabpos=-256 tabwidth=71 tabheight=20 tabspacing=5>"
                           "<tab/><tab/><tab/></tabctrl>");
    Place(row.get(), 0, 0, 600, 300);
    RECT r;
    As<CSkTabCtrl>(row)->GetTabItemRect(0, &r);
    EXPECT_EQ(600 - 256, r.left);
    As<CSkTabCtrl>(row)->GetTabItemRect(2, &r);
    EXPECT_EQ(600 - 256 + 2 * 76, r.left);
    EXPECT_EQ(20, r.bottom);
}

TEST_F(TabControl, SelectionChangeShowsTheNewPageAndRepaints) {
    EXPECT_TRUE(tabs_->SetCurSel(2));
    ASSERT_GE(host_.notices.size(), 1u);
    // The question must be the first notice: a listener has to answer before anything is
    // invalidated, otherwise a refused change would already have caused repainting.
    EXPECT_EQ(static_cast<UINT>(SKN_TAB_SELCHANGE), host_.notices[0].code);
    EXPECT_EQ(50, host_.notices[0].id);
    EXPECT_EQ(2, host_.notices[0].newIndex);
    EXPECT_EQ(0, host_.notices[0].oldIndex);
    EXPECT_EQ(2, tabs_->GetCurSel());
    EXPECT_FALSE(tabs_->Pages()[0]->IsVisible(false));
    EXPECT_TRUE(tabs_->Pages()[2]->IsVisible(false));
    // Element 63 fills its page through "0,0,-0,-0", so its rectangle shows that a page hidden
    // until now has a valid layout once it is selected.
    RECT fill = tabs_->FindChildByCmdID(63)->GetRect();
    EXPECT_EQ(10, fill.top);
    EXPECT_EQ(300, fill.right);
    EXPECT_GE(host_.Count(SKN_INVALIDATE_RECT), 3u) << "old tab, new tab and frame";
}

// Compare with the accepted change: the listener is asked once, but index, page visibility and
// screen all stay as they were.
TEST_F(TabControl, AVetoKeepsTheOldPageWithoutRepainting) {
    host_.vetoTabChange = true;
    EXPECT_FALSE(tabs_->SetCurSel(2));
    EXPECT_EQ(1u, host_.Count(SKN_TAB_SELCHANGE));
    EXPECT_EQ(0u, host_.Count(SKN_INVALIDATE_RECT));
    EXPECT_EQ(0, tabs_->GetCurSel());
    EXPECT_TRUE(tabs_->Pages()[0]->IsVisible(false));
    EXPECT_FALSE(tabs_->Pages()[2]->IsVisible(false));
}

// SetCurSel sends its notice before it looks at the index, so a listener can be asked about a
// change that has no page to go to. Choosing the current tab again succeeds, an index outside 0 to
// 2 fails, and neither repaints.
TEST_F(TabControl, SameOrOutOfRangeIndexStillAsks) {
    EXPECT_TRUE(tabs_->SetCurSel(0));
    EXPECT_FALSE(tabs_->SetCurSel(3));
    EXPECT_FALSE(tabs_->SetCurSel(-1));
    EXPECT_EQ(3u, host_.Count(SKN_TAB_SELCHANGE));
    EXPECT_EQ(0u, host_.Count(SKN_INVALIDATE_RECT));
    EXPECT_EQ(0, tabs_->GetCurSel());
}

// In the row, x = 10 lies in tab 0 (0 to 71) and x = 80 in tab 2 (76 to 147). Unlike SetCurSel(0),
// a click on the current tab sends no notice at all.
TEST_F(TabControl, MouseHoversAndClicksOnlyOtherVisibleTabs) {
    tabs_->SkSendMessage(WM_MOUSEMOVE, 0, Point(80, 4));
    EXPECT_EQ(2, tabs_->GetHoverIndex());
    tabs_->SkSendMessage(WM_MOUSEMOVE, 0, Point(10, 4));
    EXPECT_EQ(-1, tabs_->GetHoverIndex()) << "the current tab never shows hover";
    tabs_->SkSendMessage(WM_LBUTTONDOWN, 0, Point(10, 4));
    EXPECT_EQ(0u, host_.Count(SKN_TAB_SELCHANGE)) << "a click on the current tab asks nothing";
    tabs_->SkSendMessage(WM_MOUSEMOVE, 0, Point(80, 4));
    tabs_->SkSendMessage(WM_MOUSELEAVE);
    EXPECT_EQ(-1, tabs_->GetHoverIndex());
    // The hover index is -1 at this point, so the click has to find its tab from its own
    // coordinates and not from an earlier mouse move.
    tabs_->SkSendMessage(WM_LBUTTONDOWN, 0, Point(80, 4));
    EXPECT_EQ(2, tabs_->GetCurSel());
    EXPECT_EQ(1u, host_.Count(SKN_TAB_SELCHANGE));
}

// At y = 12 the point is below the frame top of 10 and belongs to the page; at y = 4 it is in the
// row and belongs to the control itself. x = 400 is outside the 300-pixel control and gives 0.
// After the change the same point must reach the new page.
TEST_F(TabControl, HitTestsGoToTheCurrentPageInsideTheFrame) {
    DWORD h = tabs_->HitTest(5, 12, true);
    EXPECT_EQ(tabs_->FindChildByCmdID(61)->GetHandle(), h);
    EXPECT_EQ(tabs_->GetHandle(), tabs_->HitTest(100, 4, true)) << "the tab row";
    EXPECT_EQ(0u, tabs_->HitTest(400, 4, true));
    tabs_->SetCurSel(2);
    EXPECT_EQ(tabs_->FindChildByCmdID(63)->GetHandle(), tabs_->HitTest(5, 12, true));
}

// Turns a pixel of the coordinate strip back into its place in the image. Red holds the low 8 bits
// of x, the low half of blue the next 4 bits, and green holds y. The high half of blue must be 1
// as a marker. RGB(44, 0, 0x11) gives x = 44 + 256 = 300, y = 0; colours without the marker give
// (-1, -1).
POINT Src(COLORREF c) {
    if ((GetBValue(c) & 0xF0) != 0x10) return POINT{-1, -1};
    return POINT{GetRValue(c) | ((GetBValue(c) & 0x0F) << 8), GetGValue(c)};
}

TEST_F(TabControl, PaintsTheCurrentTabPushedAndOthersByHover) {
    wlwin::DibCanvas canvas(300, 200);
    // The fill has blue 3, whose high half is 0, so Src cannot take an unpainted pixel for one of
    // the strip.
    canvas.Fill(RGB(1, 2, 3));
    tabs_->RedrawRegion(canvas.Dc(), nullptr);
    // Sub-images are 71 wide, so state n starts at source x = 71 * n: 0 normal, 71 hovered, 142
    // current.
    EXPECT_EQ(142, Src(canvas.Pixel(0, 0)).x) << "current tab: state 2";
    EXPECT_EQ(0, Src(canvas.Pixel(76, 0)).x) << "other tab: state 0";
    EXPECT_EQ(RGB(1, 2, 3), canvas.Pixel(150, 0)) << "the hidden tab is not drawn";
    tabs_->SkSendMessage(WM_MOUSEMOVE, 0, Point(80, 4));
    tabs_->RedrawRegion(canvas.Dc(), nullptr);
    EXPECT_EQ(71, Src(canvas.Pixel(76, 0)).x) << "hovered tab: state 1";
}

}  // namespace
