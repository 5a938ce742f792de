// Real child windows that follow their elements' rectangles and visibility.
#include <gtest/gtest.h>

#include "sk_container.h"
#include "skin_test_support.h"

using sktest::As;
using sktest::LoadElement;
using sktest::Place;

namespace {

// Checks that native child windows track the position and visibility of the layout elements that
// stand for them. The fixture first creates hidden one-pixel STATIC children of the host, then
// loads this layout, whose elements carry the same control ids. Tests drive the element tree
// through a placement, a message or a bulk call, then read the real window back through Win32.
// Element 3999 gets no window, so each placement also covers an element with nothing to move.
const char kLayout[] = R"(
<dlg width=full height=full>
  <realwnd id=3000 ctrlid=3000 pos="10,10,-10,-10"/>
  <dlg id=20 show=0 width=full height=full><realwnd id=3001 pos="0,0,50,50"/></dlg>
  <tabctrl id=30 pos="0,0,200,100" tabwidth=50 tabheight=10>
    <tab><realwnd id=3002 pos="0,0,20,20"/></tab>
    <tab><realwnd id=3003 pos="0,0,20,20"/></tab>
  </tabctrl>
  <realwnd id=3999 pos="0,0,5,5"/>
</dlg>)";

class RealWindow : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(nullptr, host_.CreateHost());
        // No WS_VISIBLE here, so Shown() starts out false and turns true only when the element
        // code shows the window.
        for (int id : {3000, 3001, 3002, 3003}) {
            HWND w = CreateWindowExW(0, L"STATIC", L"", WS_CHILD, 0, 0, 1, 1, host_.m_hWnd,
                                     reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), GetModuleHandleW(nullptr), nullptr);
            ASSERT_NE(nullptr, w);
        }
        root_ = LoadElement(kLayout, host_.m_hWnd);
        ASSERT_TRUE(root_);
    }
    HWND Real(int id) { return GetDlgItem(host_.m_hWnd, id); }
    // The window's own visibility (the test parent itself is never shown).
    bool Shown(int id) { return (GetWindowLongW(Real(id), GWL_STYLE) & WS_VISIBLE) != 0; }
    // GetWindowRect reports screen coordinates. Mapping both corners from the null (screen) window
    // into the host makes them comparable with layout positions.
    RECT WindowRect(int id) {
        RECT r;
        GetWindowRect(Real(id), &r);
        MapWindowPoints(nullptr, host_.m_hWnd, reinterpret_cast<POINT*>(&r), 2);
        return r;
    }
    CSkWindow* Find(int id) { return As<CSkPanel>(root_)->FindChildByCmdID(id); }

    sktest::TestHost host_;
    std::unique_ptr<CSkWindow> root_;
};

TEST_F(RealWindow, FollowsItsRectangleAndTellsTheHost) {
    // Negative positions count from the far edge, so "10,10,-10,-10" in 600 x 400 ends at 600 - 10
    // = 590 and 400 - 10 = 390.
    Place(root_.get(), 0, 0, 600, 400);
    RECT r = WindowRect(3000);
    EXPECT_EQ(10, r.left);
    EXPECT_EQ(10, r.top);
    EXPECT_EQ(590, r.right);
    EXPECT_EQ(390, r.bottom);
    bool told = false;
    for (const auto& n : host_.notices) {
        if (n.code == SKN_REALWND_RESIZED && n.id == 3000) {
            told = true;
            EXPECT_EQ(590, n.rc.right);
        }
    }
    EXPECT_TRUE(told);
    EXPECT_GE(host_.Count(SKN_REALWND_RESIZED), 1u) << "also for an element whose window is missing";
}

TEST_F(RealWindow, AnUnchangedRectangleNeitherMovesNorNotifies) {
    Place(root_.get(), 0, 0, 600, 400);
    // Moves the window without the element knowing. Had the second placement acted, left would be
    // 10 again instead of 1.
    SetWindowPos(Real(3000), nullptr, 1, 1, 5, 5, SWP_NOZORDER);
    host_.notices.clear();
    Place(root_.get(), 0, 0, 600, 400);
    EXPECT_EQ(0u, host_.Count(SKN_REALWND_RESIZED));
    EXPECT_EQ(1, WindowRect(3000).left) << "not moved back";
}

TEST_F(RealWindow, VisibilityWaitsForHiddenAncestors) {
    Place(root_.get(), 0, 0, 600, 400);
    // The element's own flag and the window's real state are separate: the flag turns true at
    // once, while the window waits for dlg 20, which starts with show=0.
    CSkWindow* inner = Find(3001);
    inner->SkSendMessage(WM_SHOWWINDOW, TRUE);
    EXPECT_TRUE(inner->IsVisible(false));
    EXPECT_FALSE(Shown(3001)) << "the container is hidden";
    Find(20)->SkSendMessage(WM_SHOWWINDOW, TRUE);
    EXPECT_TRUE(Shown(3001));
    Find(20)->SkSendMessage(WM_SHOWWINDOW, FALSE);
    EXPECT_FALSE(Shown(3001));
}

TEST_F(RealWindow, BulkShowLeavesPagesThatAreNotCurrentHidden) {
    Place(root_.get(), 0, 0, 600, 400);
    SkShowRealWindows(root_.get(), true);
    EXPECT_TRUE(Shown(3000));
    EXPECT_FALSE(Shown(3001));
    EXPECT_TRUE(Shown(3002));
    EXPECT_FALSE(Shown(3003));
    auto* tabs = static_cast<CSkTabCtrl*>(Find(30));
    // Switching pages after the bulk show must swap the two windows without another bulk call.
    EXPECT_TRUE(tabs->SetCurSel(1));
    EXPECT_FALSE(Shown(3002));
    EXPECT_TRUE(Shown(3003));
    SkShowRealWindows(root_.get(), false);
    EXPECT_FALSE(Shown(3000));
}

TEST_F(RealWindow, DestroyHidesButKeepsTheWindow) {
    SkShowRealWindows(root_.get(), true);
    ASSERT_TRUE(Shown(3000));
    root_->SkSendMessage(WM_DESTROY);
    EXPECT_TRUE(IsWindow(Real(3000)));
    EXPECT_FALSE(Shown(3000));
}

}  // namespace
