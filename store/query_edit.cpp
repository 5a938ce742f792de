/*
 * The hint is real text inside the control, so Text() returns it while it shows, and hintShown_ is
 * what tells it from typed input and picks the text colour. Focus removes the hint, losing focus
 * restores it in an empty field, and WM_SETTEXT keeps the flag in step with text set from code.
 * Enter and the typing timer both report through OnEditReturn.
 */
#include "query_edit.h"

#include "draw_util.h"

CShelvantQueryEdit::~CShelvantQueryEdit() {
    // Destroying the window here, while the members are still alive, lets messages sent during
    // destruction reach a whole object.
    if (m_hWnd) ::DestroyWindow(m_hWnd);
}

HWND CShelvantQueryEdit::Create(HWND parent, UINT id, HFONT font) {
    if (m_hWnd) return m_hWnd;
    HWND wnd = storedraw::CreateSubclassed(*this, L"EDIT", L"", WS_CHILD | WS_TABSTOP | ES_AUTOHSCROLL, 0,
                                           RECT{0, 0, 10, 10}, parent, id);
    if (!wnd) return nullptr;
    if (font) SendMessageW(wnd, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
    return wnd;
}

std::wstring CShelvantQueryEdit::Text() const {
    if (!m_hWnd) return std::wstring();
    int n = GetWindowTextLengthW(m_hWnd);
    // One extra character holds the terminator: a text of 5 needs a buffer of 6 and is cut back to
    // the 5 copied.
    std::wstring s(static_cast<size_t>(n) + 1, L'\0');
    n = GetWindowTextW(m_hWnd, &s[0], n + 1);
    s.resize(static_cast<size_t>(n > 0 ? n : 0));
    return s;
}

void CShelvantQueryEdit::SetHint(const std::wstring& hint) {
    hint_ = hint;
    // Clearing first makes the field count as empty so the new hint can appear; typed text is lost
    // too.
    if (m_hWnd) SetWindowTextW(m_hWnd, L"");
    ShowHintIfEmpty();
}

void CShelvantQueryEdit::ShowHintIfEmpty() {
    if (!m_hWnd || GetWindowTextLengthW(m_hWnd) != 0) return;
    hintShown_ = true;
    SetWindowTextW(m_hWnd, hint_.c_str());
}

BOOL CShelvantQueryEdit::ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result,
                                              DWORD) {
    switch (msg) {
    case WM_SETFOCUS:
        hintShown_ = false;
        if (Text() == hint_) SetWindowTextW(wnd, L"");
        InvalidateRect(wnd, nullptr, TRUE);
        return FALSE;
    case WM_KILLFOCUS:
        ShowHintIfEmpty();
        InvalidateRect(wnd, nullptr, TRUE);
        return FALSE;
    case WM_SETTEXT: {
        const wchar_t* t = reinterpret_cast<const wchar_t*>(lParam);
        hintShown_ = t && hint_ == t;
        return FALSE;
    }
    case WM_SETCURSOR: {
        static HCURSOR beam = LoadCursorW(nullptr, IDC_IBEAM);
        SetCursor(beam);
        result = TRUE;
        return TRUE;
    }
    case WM_CHAR:
        if (wParam == VK_RETURN) {
            // Stops a pending typing timer so that Enter does not lead to a second search.
            KillTimer(wnd, kChangeTimer);
            if (callback_) callback_->OnEditReturn(GetDlgCtrlID(wnd));
            // The callback may have destroyed the window, so it is tested before focus returns to
            // it.
            if (::IsWindow(wnd)) SetFocus(wnd);
            result = 0;
            return TRUE;
        }
        // Setting a timer with the same id restarts it: with a delay of 500, keys at 0 and 300 ms
        // give one search at about 800 ms.
        if (delay_ != -1) SetTimer(wnd, kChangeTimer, static_cast<UINT>(delay_), nullptr);
        return FALSE;
    case WM_TIMER:
        if (wParam != kChangeTimer) return FALSE;
        KillTimer(wnd, kChangeTimer);
        if (callback_) callback_->OnEditReturn(GetDlgCtrlID(wnd));
        result = 0;
        return TRUE;
    case WM_LBUTTONDOWN:
        if (GetFocus() == wnd) return FALSE;
        // The default handling places the caret first; selecting all before it would be undone by
        // the click.
        result = DefWindowProc(msg, wParam, lParam);
        SendMessageW(wnd, EM_SETSEL, 0, -1);
        SendMessageW(wnd, EM_SCROLLCARET, 0, 0);
        return TRUE;
    case WM_MOUSEWHEEL:
        if (callback_) callback_->OnMouseWheel(wParam, lParam);
        result = 0;
        return TRUE;
    case wlwin::kReflectBase + WM_CTLCOLOREDIT:
    case wlwin::kReflectBase + WM_CTLCOLORSTATIC: {
        HDC dc = reinterpret_cast<HDC>(wParam);
        SetTextColor(dc, hintShown_ ? RGB(102, 102, 102) : RGB(0, 0, 0));
        SetBkColor(dc, RGB(255, 255, 255));
        result = reinterpret_cast<LRESULT>(GetStockObject(WHITE_BRUSH));
        return TRUE;
    }
    default:
        return FALSE;
    }
}
