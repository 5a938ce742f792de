/*
 * Reaches the system's visual-style functions without linking to them, and shapes and styles
 * top-level windows. The entry points are looked up once and kept in a shared table; the wrapper
 * functions test their own pointer and answer E_NOTIMPL or null when it is missing, and
 * SkButtonTheme keeps one handle on top of them. The region helper works apart from this,
 * recutting a window when its client size changes.
 */
#include "sk_theme.h"

const SkThemeApi& SkThemeApi::Instance() {
    static SkThemeApi* api = [] {
        auto* a = new SkThemeApi;
        // This neither loads the library nor adds a reference. The outcome is kept for good, so a
        // uxtheme.dll that arrives after the first call goes unnoticed.
        HMODULE m = GetModuleHandleW(L"uxtheme.dll");
        if (m) {
            a->found = true;
            // Each lookup can fail on its own, so `found` does not promise that a given pointer is
            // set.
            a->OpenThemeData = reinterpret_cast<decltype(a->OpenThemeData)>(reinterpret_cast<void*>(GetProcAddress(m, "OpenThemeData")));
            a->CloseThemeData = reinterpret_cast<decltype(a->CloseThemeData)>(reinterpret_cast<void*>(GetProcAddress(m, "CloseThemeData")));
            a->DrawThemeBackground = reinterpret_cast<decltype(a->DrawThemeBackground)>(reinterpret_cast<void*>(GetProcAddress(m, "DrawThemeBackground")));
            a->SetWindowTheme = reinterpret_cast<decltype(a->SetWindowTheme)>(reinterpret_cast<void*>(GetProcAddress(m, "SetWindowTheme")));
        }
        return a;
    }();
    return *api;
}

HRESULT SkSetWindowTheme(HWND wnd, LPCWSTR subApp, LPCWSTR subIdList) {
    const SkThemeApi& a = SkThemeApi::Instance();
    return a.SetWindowTheme ? a.SetWindowTheme(wnd, subApp, subIdList) : E_NOTIMPL;
}

SkHTheme SkOpenThemeData(HWND wnd, LPCWSTR classList) {
    const SkThemeApi& a = SkThemeApi::Instance();
    return a.OpenThemeData ? a.OpenThemeData(wnd, classList) : nullptr;
}

HRESULT SkCloseThemeData(SkHTheme theme) {
    const SkThemeApi& a = SkThemeApi::Instance();
    return a.CloseThemeData ? a.CloseThemeData(theme) : E_NOTIMPL;
}

HRESULT SkDrawThemeBackground(SkHTheme theme, HDC dc, int part, int state, const RECT* rc, const RECT* clip) {
    const SkThemeApi& a = SkThemeApi::Instance();
    return a.DrawThemeBackground ? a.DrawThemeBackground(theme, dc, part, state, rc, clip) : E_NOTIMPL;
}

bool SkButtonTheme::Open() {
    if (theme_) return false;
    theme_ = SkOpenThemeData(nullptr, L"BUTTON");
    return theme_ != nullptr;
}

void SkButtonTheme::Close() {
    if (theme_ && SkThemeApi::Instance().CloseThemeData) SkCloseThemeData(theme_);
    // Cleared in every case, so a second Close does nothing and Open can fetch a new handle.
    theme_ = nullptr;
}

UINT SkDialogClassStyle() {
    UINT style = CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS;
    OSVERSIONINFOW vi = {};
    // The call requires the size to be filled in first. If it fails, the zeroed version stays 0.0
    // and no shadow is added.
    vi.dwOSVersionInfoSize = sizeof(vi);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    GetVersionExW(&vi);
#pragma GCC diagnostic pop
    if (vi.dwMajorVersion > 5 || (vi.dwMajorVersion == 5 && vi.dwMinorVersion >= 1)) style |= CS_DROPSHADOW;
    return style;
}

HRGN CWHRoundRectFrameHelper::BuildRegion(const RECT& rc) {
    const int l = rc.left, t = rc.top, r = rc.right, b = rc.bottom;
    // Right and bottom edges are exclusive. For (0, 0, 100, 50) the body covers rows 2 to 47; rows
    // 0 and 49 then span x 2 to 97, and rows 1 and 48 span x 1 to 98.
    HRGN rgn = CreateRectRgn(l, t + 2, r, b - 2);
    const RECT rows[] = {{l + 2, t, r - 2, t + 1}, {l + 2, b - 1, r - 2, b},
                         {l + 1, t + 1, r - 1, t + 2}, {l + 1, b - 2, r - 1, b - 1}};
    for (const RECT& row : rows) {
        HRGN part = CreateRectRgnIndirect(&row);
        CombineRgn(rgn, rgn, part, RGN_OR);
        // CombineRgn copies the shape into rgn, so each strip must be freed here.
        DeleteObject(part);
    }
    return rgn;
}

void CWHRoundRectFrameHelper::OnSize(HWND wnd, UINT type, int width, int height) {
    if (!wnd) wnd = hWnd_;
    if (type == SIZE_MINIMIZED || !wnd) return;
    // Without sized_, a first size of 0 by 0 would match the initial fields and be skipped.
    if (sized_ && width == lastWidth_ && height == lastHeight_) return;
    RECT client, window;
    GetClientRect(wnd, &client);
    GetWindowRect(wnd, &window);
    POINT origin = {0, 0};
    ClientToScreen(wnd, &origin);
    // SetWindowRgn measures from the window's corner, not the client's. With the window at x 100
    // and its client area at x 108, the rectangle moves right by 8; whatever lies outside it, such
    // as a caption, is cut away.
    OffsetRect(&client, origin.x - window.left, origin.y - window.top);
    SetWindowRgn(wnd, BuildRegion(client), FALSE);  // the window owns the region now
    lastWidth_ = static_cast<WORD>(width);
    lastHeight_ = static_cast<WORD>(height);
    sized_ = true;
}
