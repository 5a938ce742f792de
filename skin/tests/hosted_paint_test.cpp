// An element tree hosted by a real window: painted through a memory DC on WM_PAINT and
// repainted where elements ask for it, as the skinned views do.
#include <gtest/gtest.h>

#include "gdi.h"
#include "sk_container.h"
#include "sk_resource.h"
#include "skin_test_support.h"
#include "test_env.h"

namespace {

class PaintHost : public wlwin::CWindowImpl<PaintHost> {
public:
    static const wchar_t* GetWndClassName() { return L"wareloom.skin.painthost"; }
    std::unique_ptr<CSkWindow> root;
    int paints = 0;
    RECT lastInvalid = {0, 0, 0, 0};
    ~PaintHost() override {
        // The destructor body runs before the members are destroyed, so root still exists for
        // messages that arrive while the window goes away.
        if (m_hWnd) DestroyWindow();
    }
    WL_BEGIN_MSG_MAP(PaintHost)
        WL_MESSAGE_HANDLER(WM_PAINT, OnPaint)
        WL_MESSAGE_HANDLER(WM_ERASEBKGND, OnErase)
        WL_NOTIFY_CODE_HANDLER(SKN_INVALIDATE_RECT, OnInvalidate)
    WL_END_MSG_MAP()

private:
    LRESULT OnPaint(UINT, WPARAM, LPARAM, BOOL&) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(m_hWnd, &ps);
        RECT client;
        GetClientRect(m_hWnd, &client);
        {
            // Nothing copies mem to dc explicitly, so this block has to close while dc is still
            // valid, before EndPaint. The font scope is declared after mem and therefore ends
            // first, restoring the old font while the memory DC exists.
            wlwin::MemoryDC mem(dc, client);
            wlwin::SelectScope font(mem, SkFontPool::Instance().GetFont(0));
            SetBkMode(mem, TRANSPARENT);
            // The window is created visible before its tree is loaded, so a paint can arrive with
            // no root.
            if (root) root->RedrawRegion(mem, nullptr);
        }
        EndPaint(m_hWnd, &ps);
        ++paints;
        return 0;
    }
    // Returning 1 reports the background as erased; the tree paints over the whole client area.
    LRESULT OnErase(UINT, WPARAM, LPARAM, BOOL&) { return 1; }
    // The map entry admits one notify code, which is what makes the cast to NMSKINVALIDATE valid.
    // The rectangle is copied before use and invalidated without erasing.
    LRESULT OnInvalidate(int, LPNMHDR hdr, BOOL&) {
        lastInvalid = reinterpret_cast<NMSKINVALIDATE*>(hdr)->rc;
        InvalidateRect(m_hWnd, &lastInvalid, FALSE);
        return 0;
    }
};

// In pos, "|" counts from the middle and a negative value from the right or bottom edge. In a 320
// by 220 area the OK button thus starts at x = 160 - 40 = 120 and y = 220 - 40 = 180, the pixel
// the test samples.
const char kLayout[] = R"(
<dlg width=full height=full class=msgboxhead>
  <text id=1 pos="10,8" class=dlgtitle font=0004 crtext=000000>%str1% スキン</text>
  <text id=2 pos="|-40,-40,|40,-12" class=normalbtn>OK</text>
  <text id=3 pos="12,44" class=linktext>リンク link</text>
  <tabctrl id=4 pos="12,70,-12,-50" tabskin=tabmain tabspacing=2 framepos=0 crtext=FFFFFF>
    <tab title="Tab 1"><text pos="4,4" crbg=FFFFFF>page one</text></tab>
    <tab title="Tab 2"><text pos="4,4">page two</text></tab>
  </tabctrl>
</dlg>)";

// This ends because OnPaint validates the window through BeginPaint; otherwise WM_PAINT would be
// returned again and again.
void Pump() {
    MSG m;
    while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&m);
}

TEST(HostedPaint, TheTreeReachesTheScreenAndRepaintsOnRequest) {
    PaintHost host;
    RECT rc = {40, 40, 360, 260};
    ASSERT_NE(nullptr, host.Create(nullptr, &rc, L"skin", WS_POPUP | WS_VISIBLE));
    // Loading needs the window handle, so the host must be created first.
    host.root = sktest::LoadElement(kLayout, host.m_hWnd);
    ASSERT_TRUE(host.root);
    sktest::Place(host.root.get(), 0, 0, 320, 220);
    InvalidateRect(host.m_hWnd, nullptr, FALSE);
    UpdateWindow(host.m_hWnd);
    Pump();
    EXPECT_GE(host.paints, 1);

    wlwin::DibCanvas shot(320, 220);
    {
        wlwin::WindowDC wdc(host.m_hWnd);
        // Reading back from the window, not from a canvas the tree drew on, proves that the
        // buffered paint was copied out.
        BitBlt(shot.Dc(), 0, 0, 320, 220, wdc.Get(), 0, 0, SRCCOPY);
    }
    EXPECT_EQ(RGB(0xFB, 0xFC, 0xFD), shot.Pixel(200, 50)) << "the frame's centre";
    EXPECT_EQ(RGB(0x7D, 0x9E, 0xBC), shot.Pixel(160 - 40, 220 - 40)) << "the button's border";

    int before = host.paints;
    auto* tabs = static_cast<CSkTabCtrl*>(static_cast<CSkPanel*>(host.root.get())->FindChildByCmdID(4));
    ASSERT_TRUE(tabs->SetCurSel(1));
    Pump();
    EXPECT_GT(host.paints, before) << "the invalidate notice led to a repaint";

    // A person can look at the window: WARELOOM_SKIN_PREVIEW_MS keeps it on screen.
    int keep = _wtoi(wltest::EnvVar(L"WARELOOM_SKIN_PREVIEW_MS").c_str());
    // _wtoi gives 0 for text that is not a number, and keep > 0 then skips the loop. A value of
    // 2000 holds the window for about two seconds while it still repaints.
    for (DWORD end = GetTickCount() + static_cast<DWORD>(keep); keep > 0 && GetTickCount() < end;) {
        Pump();
        Sleep(20);
    }
}

}  // namespace
