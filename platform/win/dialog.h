// Dialogs from resource templates on the message maps of window.h: modal dialogs with
// their own loop (DoModal) and modeless ones, which also serve as child pages inside
// another dialog (Create with a template that has the WS_CHILD style).
#pragma once

#include <windows.h>

#include "window.h"

namespace wlwin {

class CDialogBase : public CMessageMap {
public:
    CDialogBase() noexcept = default;
    ~CDialogBase() override;
    CDialogBase(const CDialogBase&) = delete;
    CDialogBase& operator=(const CDialogBase&) = delete;

    HWND m_hWnd = nullptr;
    operator HWND() const noexcept { return m_hWnd; }

    // Runs the dialog `templateId` of `module` modally; gives what EndDialog passed, or -1
    // when the dialog could not be made.
    INT_PTR DoModal(HINSTANCE module, UINT templateId, HWND parent) noexcept;
    // Makes a modeless dialog or child page; nullptr on failure.
    HWND Create(HINSTANCE module, UINT templateId, HWND parent) noexcept;
    BOOL EndDialog(INT_PTR result) noexcept { return ::EndDialog(m_hWnd, result); }
    BOOL DestroyWindow() noexcept { return m_hWnd ? ::DestroyWindow(m_hWnd) : FALSE; }

    HWND GetDlgItem(int id) const noexcept { return ::GetDlgItem(m_hWnd, id); }
    BOOL SetDlgItemText(int id, const wchar_t* text) const noexcept { return ::SetDlgItemTextW(m_hWnd, id, text); }
    void ShowDlgItem(int id, bool show) const noexcept { ::ShowWindow(GetDlgItem(id), show ? SW_SHOW : SW_HIDE); }

private:
    static INT_PTR CALLBACK DialogProc(HWND, UINT, WPARAM, LPARAM);
};

}  // namespace wlwin
