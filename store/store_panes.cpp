#include "store_panes.h"

CStorePane::~CStorePane() {
    if (m_hWnd) ::DestroyWindow(m_hWnd);
}

HWND CStorePane::CreatePane(HWND parent, UINT id) {
    if (m_hWnd) return m_hWnd;
    RECT rc = {0, 0, 10, 10};
    return Create(parent, &rc, L"", WS_CHILD | WS_CLIPCHILDREN, 0, id);
}

BOOL CStorePane::ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM, LRESULT& result, DWORD) {
    if (msg == WM_ERASEBKGND) {
        RECT rc;
        GetClientRect(wnd, &rc);
        FillRect(reinterpret_cast<HDC>(wParam), &rc, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        result = 1;
        return TRUE;
    }
    return FALSE;
}
