// The cut-corner window region and the run-time theme access.
#include <gtest/gtest.h>

#include "sk_theme.h"
#include "window.h"

namespace {

// A borderless top-level window that chains the frame helper into its map.
class CutWindow : public wlwin::CWindowImpl<CutWindow>, public CWHRoundRectFrameHelper {
public:
    static const wchar_t* GetWndClassName() { return L"wareloom.skin.cutwindow"; }
    int sizes = 0;
    WL_BEGIN_MSG_MAP(CutWindow)
        WL_CHAIN_MSG_MAP(CWHRoundRectFrameHelper)
        WL_MESSAGE_HANDLER(WM_SIZE, OnSizeSeen)
    WL_END_MSG_MAP()
    ~CutWindow() override {
        // Destroying here, while the object is still a CutWindow, lets the messages sent during
        // destruction reach this class's map. The test keeps the window in a local, so the guard
        // covers a Create that failed.
        if (m_hWnd) DestroyWindow();
    }

private:
    LRESULT OnSizeSeen(UINT, WPARAM, LPARAM, BOOL& handled) {
        ++sizes;
        // Clearing the flag passes WM_SIZE on to later processing; this handler just counts.
        handled = FALSE;
        return 0;
    }
};

// For each row y, the first and last x inside the region (or -1).
void RowSpan(HRGN rgn, int y, int width, int* first, int* last) {
    *first = *last = -1;
    // Probing past the right edge makes a region that is too wide show up as a last x of width or
    // width + 1.
    for (int x = -2; x < width + 2; ++x) {
        if (PtInRegion(rgn, x, y)) {
            if (*first < 0) *first = x;
            *last = x;
        }
    }
}

// The window is 100 by 50, and region coordinates start at its own corner, not the screen's. Rows
// 0 and 49 must span 2..97, rows 1 and 48 start at 1, and from row 2 to row 47 the full 0..99 is
// back.
TEST(CutCornerFrame, RegionCutsTwoPixelsAndOne) {
    CutWindow w;
    RECT rc = {100, 100, 200, 150};
    ASSERT_NE(nullptr, w.Create(nullptr, &rc, L"cut", WS_POPUP, 0));
    EXPECT_GE(w.sizes, 1) << "WM_SIZE still reaches the window's own handler";
    // GetWindowRgn copies into a region that must already exist, hence the empty one.
    HRGN rgn = CreateRectRgn(0, 0, 0, 0);
    ASSERT_NE(ERROR, GetWindowRgn(w.m_hWnd, rgn));
    int a, b;
    RowSpan(rgn, 0, 100, &a, &b);
    EXPECT_EQ(2, a);
    EXPECT_EQ(97, b);
    RowSpan(rgn, 49, 100, &a, &b);
    EXPECT_EQ(2, a);
    EXPECT_EQ(97, b);
    RowSpan(rgn, 1, 100, &a, &b);
    EXPECT_EQ(1, a);
    EXPECT_EQ(98, b);
    RowSpan(rgn, 48, 100, &a, &b);
    EXPECT_EQ(1, a);
    RowSpan(rgn, 2, 100, &a, &b);
    EXPECT_EQ(0, a);
    EXPECT_EQ(99, b);
    RowSpan(rgn, 47, 100, &a, &b);
    EXPECT_EQ(0, a);
    RowSpan(rgn, 50, 100, &a, &b);
    EXPECT_EQ(-1, a);
    DeleteObject(rgn);
}

TEST(CutCornerFrame, MinimisingOrTheSameSizeLeavesTheRegion) {
    CutWindow w;
    RECT rc = {0, 0, 100, 50};
    ASSERT_NE(nullptr, w.Create(nullptr, &rc, L"cut", WS_POPUP, 0));
    // The system owns the region after this call, so the test must not delete it. Its 10 by 10
    // area leaves (50, 20) outside, which a rebuild to 100 by 50 would bring inside.
    SetWindowRgn(w.m_hWnd, CreateRectRgn(0, 0, 10, 10), FALSE);  // a marker region
    w.OnSize(w.m_hWnd, SIZE_MINIMIZED, 0, 0);
    w.OnSize(w.m_hWnd, SIZE_RESTORED, 100, 50);
    HRGN rgn = CreateRectRgn(0, 0, 0, 0);
    GetWindowRgn(w.m_hWnd, rgn);
    EXPECT_FALSE(PtInRegion(rgn, 50, 20)) << "not rebuilt";
    // Unlike the direct OnSize calls, this sends a real WM_SIZE. At 120 wide, row 0 should end at
    // 117, so (119, 0) falls in the cut corner.
    SetWindowPos(w.m_hWnd, nullptr, 0, 0, 120, 60, SWP_NOMOVE | SWP_NOZORDER);
    GetWindowRgn(w.m_hWnd, rgn);
    EXPECT_TRUE(PtInRegion(rgn, 110, 30)) << "rebuilt for the new size";
    EXPECT_FALSE(PtInRegion(rgn, 119, 0));
    DeleteObject(rgn);
}

TEST(ThemeAccess, EntriesComeOnlyFromAnAlreadyLoadedLibrary) {
    // Read before the instance is fetched, so a lookup that loaded the library itself would show
    // as found without loaded.
    const bool loaded = GetModuleHandleW(L"uxtheme.dll") != nullptr;
    const SkThemeApi& api = SkThemeApi::Instance();
    EXPECT_EQ(loaded, api.found);
    if (!loaded) {
        EXPECT_EQ(E_NOTIMPL, SkSetWindowTheme(nullptr, L"", L""));
        EXPECT_EQ(nullptr, SkOpenThemeData(nullptr, L"BUTTON"));
        EXPECT_EQ(E_NOTIMPL, SkCloseThemeData(nullptr));
        // Loading it later changes nothing for the life of the process.
        HMODULE m = LoadLibraryW(L"uxtheme.dll");
        EXPECT_EQ(E_NOTIMPL, SkSetWindowTheme(nullptr, L"", L""));
        SkButtonTheme theme;
        EXPECT_FALSE(theme.Open());
        EXPECT_EQ(nullptr, theme.Handle());
        if (m) FreeLibrary(m);
    } else {
        EXPECT_NE(nullptr, api.SetWindowTheme);
    }
}

TEST(ThemeAccess, DialogClassStyleCarriesTheShadowFromXpOn) {
    UINT style = SkDialogClassStyle();
    // CS_DROPSHADOW lies above the low 16 bits, so the mask checks the other styles apart from it.
    EXPECT_EQ(0x0Bu, style & 0xFFFFu);
    EXPECT_EQ(static_cast<UINT>(CS_DROPSHADOW), style & CS_DROPSHADOW) << "Wine reports a later Windows";
}

}  // namespace
