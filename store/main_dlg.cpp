/*
 * Messages pass through ProcessWindowMessage in a fixed order: skin notifications, the dialog
 * base, the frame helper on resizing, the controller, then the window's own cases. Both the close
 * button and the system close command end in FadeOutAndEndDialog, where the controller can refuse.
 * The footer works from status_, which AddStatusText and RemoveStatusText change and two timers
 * read. Adding a text does not start those timers, so StartStatusAnimation must be called as well;
 * each timer stops itself once it finds the list empty.
 */
#include "main_dlg.h"

#include <algorithm>

#include "sk_msgbox.h"
#include "sk_resource.h"
#include "ui_handler.h"
#include "wareloom_module.h"

// The controller is built before status_ and the other members declared after it, so its
// constructor must not call dialog methods that use them.
CWareloomMainDlg::CWareloomMainDlg(std::unique_ptr<StoreBackend> backend)
    : CSkDialogImpl<CWareloomMainDlg>(kLayout), controller_(new CShelvantUIHandler(this, std::move(backend))) {}

CWareloomMainDlg::~CWareloomMainDlg() {
    delete controller_;
    controller_ = nullptr;
}

void CWareloomMainDlg::AddStatusText(const std::wstring& text) {
    // A text already listed is not added again, so it gets one turn in the rotation and a single
    // RemoveStatusText clears it.
    if (std::find(status_.begin(), status_.end(), text) == status_.end()) status_.push_back(text);
}

void CWareloomMainDlg::RemoveStatusText(const std::wstring& text) {
    status_.erase(std::remove(status_.begin(), status_.end(), text), status_.end());
}

void CWareloomMainDlg::StartStatusAnimation() {
    if (statusRunning_ || !m_hWnd) return;
    SetItemVisible(259, false);
    SetTimer(m_hWnd, kTimerStatusIcon, 200, nullptr);
    SetTimer(m_hWnd, kTimerStatusText, 1000, nullptr);
    statusRunning_ = true;
}

void CWareloomMainDlg::FadeOutAndEndDialog(INT_PTR result) {
    if (controller_->ConfirmExitWhileDownloading() == 0) return;
    // AnimateWindow returns only when the fade is over, so it has to run before EndDialog, while
    // the window still exists.
    if (fade_ && m_hWnd) AnimateWindow(m_hWnd, 200, AW_HIDE | AW_BLEND);
    EndDialog(result);
}

void CWareloomMainDlg::OnInitDialog(HWND wnd) {
    HINSTANCE inst = GetModuleHandleW(nullptr);
    SendMessageW(wnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(LoadIconW(inst, MAKEINTRESOURCEW(100))));
    SendMessageW(wnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(LoadIconW(inst, MAKEINTRESOURCEW(101))));
    SetSharedInstanceWindow(wnd);
    controller_->CreateViews();
    if (!controller_->started_) controller_->StartBinding();
    SetTabCurSel(kTabControl, 1);
    // Polls every 100 ms until the controller reports Reconciled, then selects tab index 0 if
    // InstalledSeen holds, and stops.
    SetTimer(wnd, kTimerStartupTab, 100, nullptr);
}

bool CWareloomMainDlg::OnSkNotify(const NMHDR* hdr) {
    if (hdr->code == SKN_CLICK) {
        switch (reinterpret_cast<const NMSKCLICK*>(hdr)->id) {
        case 60001:
            FadeOutAndEndDialog(2);
            return true;
        case 60002:
            // 0xF032 masked with 0xFFF0 is SC_MAXIMIZE, so the command matches that case in
            // ProcessWindowMessage, which changes the button's skin before the default handling
            // resizes the window.
            SendMessageW(m_hWnd, WM_SYSCOMMAND, IsZoomed(m_hWnd) ? SC_RESTORE : 0xF032, 0);
            return true;
        case 60003:
            SendMessageW(m_hWnd, WM_SYSCOMMAND, 0xF022, 0);
            return true;
        default:
            return false;
        }
    }
    if (hdr->code == SKN_TAB_SELCHANGE) {
        const auto* nm = reinterpret_cast<const NMSKTABSELCHANGE*>(hdr);
        if (nm->ctrlId != kTabControl) return false;
        int tab;
        // The strip's order differs from the controller's numbering: index 0 is tab 1 and index 1
        // is tab 0.
        switch (nm->newIndex) {
        case 0: tab = 1; break;
        case 1: tab = 0; break;
        case 2: tab = 2; break;
        default: return false;
        }
        controller_->OnTabChanged(tab);
        return true;
    }
    return false;
}

void CWareloomMainDlg::OnTimer(UINT_PTR id) {
    if (id == kTimerStartupTab) {
        if (!controller_->Reconciled()) return;
        if (controller_->InstalledSeen()) SetTabCurSel(kTabControl, 0);
        KillTimer(m_hWnd, kTimerStartupTab);
    } else if (id == kTimerStatusIcon) {
        ++iconCounter_;
        if (!status_.empty()) {
            SetItemVisible(258, false);
            // Adding 8 before the second remainder keeps the result in 0 to 7 for a negative
            // counter too: -3 % 8 is -3, which becomes 5.
            SetItemIntAttribute(258, "sub", ((iconCounter_ % 8) + 8) % 8);
            SetItemVisible(258, true);
        } else {
            KillTimer(m_hWnd, kTimerStatusIcon);
            SetItemVisible(258, false);
            SetItemVisible(259, true);
        }
    } else if (id == kTimerStatusText) {
        ++textCounter_;
        SetItemVisible(257, false);
        SetItemAttribute(257, "crtext", "FF8000");
        if (!status_.empty()) {
            // The counter is raised before use, so with two texts the very first tick shows index
            // 1. The size is cast to int because size_t arithmetic would turn a negative remainder
            // into a huge index.
            const size_t n = status_.size();
            SetItemText(257, status_[static_cast<size_t>(((textCounter_ % static_cast<int>(n)) + static_cast<int>(n)) %
                                                         static_cast<int>(n))]);
        } else {
            KillTimer(m_hWnd, kTimerStatusText);
            const wchar_t* idle = SkString::Instance().Get(300);
            SetItemText(257, idle ? idle : L"");
            SetItemAttribute(257, "crtext", "000000");
            statusRunning_ = false;
        }
        SetItemVisible(257, true);
    }
}

BOOL CWareloomMainDlg::ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                            DWORD mapId) {
    if (msg == WM_NOTIFY && reinterpret_cast<const NMHDR*>(lParam)->idFrom == SK_VIEW_CONTROL_ID &&
        OnSkNotify(reinterpret_cast<const NMHDR*>(lParam))) {
        result = 0;
        return TRUE;
    }
    if (CSkDialogBase::ProcessWindowMessage(wnd, msg, wParam, lParam, result, mapId)) return TRUE;
    if (msg == WM_SIZE) frame_.ProcessWindowMessage(wnd, msg, wParam, lParam, result, mapId);
    if (controller_ && controller_->ProcessWindowMessage(wnd, msg, wParam, lParam, result)) return TRUE;
    switch (msg) {
    case WM_INITDIALOG:
        OnInitDialog(wnd);
        result = 1;
        return TRUE;
    case WM_SYSCOMMAND:
        switch (wParam & 0xFFF0) {
        case SC_CLOSE:
            if (!SkMsgBoxShowing) FadeOutAndEndDialog(2);
            result = 0;
            return TRUE;
        case SC_MAXIMIZE:
            View().SetItemAttribute(60002, "skin", "restorebtn");
            return FALSE;
        case SC_RESTORE:
            // The command arrives before the window changes: a zoomed window is about to become
            // normal and needs maxbtn, while one coming back from minimised keeps its skin.
            if (!IsIconic(wnd)) View().SetItemAttribute(60002, "skin", IsZoomed(wnd) ? "maxbtn" : "restorebtn");
            return FALSE;
        default:
            return FALSE;
        }
    case WM_DESTROY:
        PostQuitMessage(0);
        return FALSE;
    case WM_TIMER:
        OnTimer(wParam);
        result = 0;
        return TRUE;
    default:
        break;
    }
    return wlwin::ReflectNotification(wnd, msg, wParam, lParam, result);
}
