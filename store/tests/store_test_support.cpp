#include "store_test_support.h"

#include <commctrl.h>

#include "sk_resource.h"

namespace storetest {

void EnsureSkin() {
    static bool loaded = false;
    if (loaded) return;
    loaded = true;
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_LISTVIEW_CLASSES | ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);
    SkLoadSkinResources();
}

void Pump(int ms) {
    const DWORD end = GetTickCount() + static_cast<DWORD>(ms);
    do {
        MSG m;
        while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
            if (m.message == WM_QUIT) continue;
            TranslateMessage(&m);
            DispatchMessageW(&m);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_ALLINPUT);
    } while (static_cast<LONG>(end - GetTickCount()) > 0);
}

bool PumpUntil(const std::function<bool()>& done, int ms) {
    const DWORD end = GetTickCount() + static_cast<DWORD>(ms);
    for (;;) {
        if (done()) return true;
        if (static_cast<LONG>(end - GetTickCount()) <= 0) return done();
        Pump(10);
    }
}

std::wstring S(int id) {
    const wchar_t* s = SkString::Instance().Get(id);
    return s ? s : L"";
}

StoreWindow::StoreWindow(FakeConfig* config, bool wait) {
    EnsureSkin();
    dlg_.reset(new CWareloomMainDlg(MakeFakeBackend(config)));
    dlg_->SetFade(false);
    dlg_->Controller().SetMessageBox([this](const std::wstring& text, const std::wstring&, UINT) {
        boxes.push_back(text);
        return answer;
    });
    HWND w = dlg_->Create(nullptr);
    if (w) {
        SetWindowPos(w, nullptr, 0, 0, 0, 0, SWP_SHOWWINDOW | SWP_NOMOVE | SWP_NOSIZE);
        if (wait) WaitStarted();
    }
}

bool StoreWindow::WaitStarted() {
    bool ok = PumpUntil([this] { return !dlg_->Controller().StartupRunning(); });
    Pump(30);
    return ok;
}

StoreWindow::~StoreWindow() {
    if (dlg_->m_hWnd) ::DestroyWindow(dlg_->m_hWnd);
    dlg_.reset();
    MSG m;
    while (PeekMessageW(&m, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
    }
}

void StoreWindow::ClickCategory(const std::wstring& text) {
    CTypeListBox& list = C().CategoryList();
    const int count = static_cast<int>(SendMessageW(list.m_hWnd, LB_GETCOUNT, 0, 0));
    for (int row = 0; row < count; ++row) {
        CTypeListItemData* it = list.GetTypeItem(row);
        if (!it || it->text != text) continue;
        RECT rc;
        SendMessageW(list.m_hWnd, LB_GETITEMRECT, row, reinterpret_cast<LPARAM>(&rc));
        LPARAM at = MAKELPARAM(rc.left + 30, (rc.top + rc.bottom) / 2);
        SendMessageW(list.m_hWnd, WM_LBUTTONDOWN, MK_LBUTTON, at);
        SendMessageW(list.m_hWnd, WM_LBUTTONUP, 0, at);
        return;
    }
}

void StoreWindow::SetSearchText(HWND edit, const std::wstring& text) {
    SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

}  // namespace storetest
