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

void CShelvantUpdateRollWnd::AddUpdateItem(SoftItemData* item) {
    if (!item) return;
    for (SoftItemData* it : items_)
        if (it == item) return;
    item->groupRowId = static_cast<int>(items_.size());
    items_.push_back(item);
}

SoftItemData* CShelvantUpdateRollWnd::GetItem(int row, HWND) const {
    for (SoftItemData* it : items_)
        if (it->groupRowId == row) return it;
    return nullptr;
}

int CShelvantUpdateRollWnd::GetCheckState() const {
    int checked = GetCheckedCount();
    if (items_.empty() || checked == 0) return 0;
    return checked == static_cast<int>(items_.size()) ? 1 : 2;
}

int CShelvantUpdateRollWnd::GetCheckedCount() const {
    int n = 0;
    for (const SoftItemData* it : items_)
        if (it->checked) ++n;
    return n;
}
