/*
 * Binds C++ objects to windows and sends each window's messages through the object's message map,
 * then to a default procedure if the map leaves them unhandled. A new window is bound at its first
 * message through a thread-local pointer, an existing one by swapping its procedure; from then on
 * a window property leads WindowProc to the object. WM_NCDESTROY undoes the binding.
 * ReflectNotification lets a parent hand control messages back to the child that caused them.
 */
#include "window.h"

namespace wlwin {

namespace {
// The object whose window is being created on this thread; bound at its first message
// (WM_GETMINMAXINFO comes before WM_NCCREATE, so lpCreateParams is too late).
thread_local CWindowBase* t_creating = nullptr;
const wchar_t kObjectProp[] = L"wlwin.object";
}  // namespace

// Detaches without destroying: the window lives on with its earlier procedure or the system's
// default one.
CWindowBase::~CWindowBase() {
    if (m_hWnd && ::IsWindow(m_hWnd)) {
        // The object goes first: stop the window from calling into freed memory.
        if (superProc_) {
            UnsubclassWindow();
        } else {
            RemovePropW(m_hWnd, kObjectProp);
            SetWindowLongPtrW(m_hWnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(::DefWindowProcW));
        }
    }
}

bool CWindowBase::RegisterClassOnce(const wchar_t* className, UINT style, HBRUSH background,
                                    HCURSOR cursor) noexcept {
    WNDCLASSEXW wc = {};
    HINSTANCE inst = GetModuleHandleW(nullptr);
    // A class already registered under this name is used as it stands, whatever style, background
    // or cursor is passed now.
    if (GetClassInfoExW(inst, className, &wc)) return true;
    wc.cbSize = sizeof(wc);
    wc.style = style;
    wc.lpfnWndProc = StartWindowProc;
    wc.hInstance = inst;
    wc.hCursor = cursor;
    wc.hbrBackground = background;
    wc.lpszClassName = className;
    // Another thread may register the same name after the check above, which counts as success.
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND CWindowBase::CreateWindowOf(const wchar_t* className, HWND parent, const RECT* rc, const wchar_t* title,
                                 DWORD style, DWORD exStyle, UINT_PTR idOrMenu) noexcept {
    if (m_hWnd) return nullptr;
    int x = CW_USEDEFAULT, y = CW_USEDEFAULT, w = CW_USEDEFAULT, h = CW_USEDEFAULT;
    if (rc) {
        x = rc->left;
        y = rc->top;
        w = rc->right - rc->left;
        h = rc->bottom - rc->top;
    } else if (style & WS_CHILD) {
        // CW_USEDEFAULT is meant for overlapped windows, so a child without a rectangle starts at
        // zero size.
        x = y = w = h = 0;
    }
    CWindowBase* outer = t_creating;
    t_creating = this;
    HWND wnd = CreateWindowExW(exStyle, className, title, style, x, y, w, h, parent,
                               reinterpret_cast<HMENU>(idOrMenu), GetModuleHandleW(nullptr), nullptr);
    // Also needed when creation fails before the first message; the pointer left behind would bind
    // the next unrelated window of such a class to this object.
    t_creating = outer;
    return wnd;
}

bool CWindowBase::SubclassWindow(HWND wnd) noexcept {
    if (m_hWnd || !::IsWindow(wnd)) return false;
    m_hWnd = wnd;
    // WindowProc finds its object through this property, so it is set before the procedure is
    // swapped in.
    SetPropW(wnd, kObjectProp, this);
    superProc_ = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(wnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WindowProc)));
    if (!superProc_) {
        RemovePropW(wnd, kObjectProp);
        m_hWnd = nullptr;
        return false;
    }
    return true;
}

// Works only for a window bound by SubclassWindow, as superProc_ is what tells the two kinds
// apart; otherwise it changes nothing and gives null.
HWND CWindowBase::UnsubclassWindow() noexcept {
    HWND wnd = m_hWnd;
    if (!wnd || !superProc_) return nullptr;
    SetWindowLongPtrW(wnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(superProc_));
    RemovePropW(wnd, kObjectProp);
    superProc_ = nullptr;
    m_hWnd = nullptr;
    return wnd;
}

LRESULT CWindowBase::DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam) noexcept {
    if (superProc_) return CallWindowProcW(superProc_, m_hWnd, msg, wParam, lParam);
    return ::DefWindowProcW(m_hWnd, msg, wParam, lParam);
}

LRESULT CALLBACK CWindowBase::StartWindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    CWindowBase* self = t_creating;
    if (!self) return ::DefWindowProcW(wnd, msg, wParam, lParam);
    // Cleared before the message is handled, so that a window created from within the handler is
    // not bound to this object too.
    t_creating = nullptr;
    self->m_hWnd = wnd;
    SetPropW(wnd, kObjectProp, self);
    SetWindowLongPtrW(wnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WindowProc));
    return WindowProc(wnd, msg, wParam, lParam);
}

LRESULT CALLBACK CWindowBase::WindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    auto* self = static_cast<CWindowBase*>(GetPropW(wnd, kObjectProp));
    if (!self) return ::DefWindowProcW(wnd, msg, wParam, lParam);
    MSG m = {wnd, msg, wParam, lParam, 0, {0, 0}};
    // Handlers can send further messages to the same window, so calls nest; each puts back the
    // outer message, and current_ never outlives the local it points to.
    const MSG* outer = self->current_;
    self->current_ = &m;
    LRESULT result = 0;
    BOOL handled = self->ProcessWindowMessage(wnd, msg, wParam, lParam, result, 0);
    self->current_ = outer;
    // Runs before the WM_NCDESTROY cleanup below, because the default handling still needs
    // superProc_ and m_hWnd.
    if (!handled) result = self->DefWindowProc(msg, wParam, lParam);
    if (msg == WM_NCDESTROY) {
        RemovePropW(wnd, kObjectProp);
        if (self->superProc_) {
            SetWindowLongPtrW(wnd, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(self->superProc_));
            self->superProc_ = nullptr;
        }
        self->m_hWnd = nullptr;
        // Comes last: nothing after it touches `self`, so an override may delete the object.
        self->OnFinalMessage(wnd);
    }
    return result;
}

// Finds the control that a parent's message is about and sends it back there, offset by
// kReflectBase so that the control can tell it from its own messages. The control's answer becomes
// `result`. FALSE means the message is of another kind or names no living window.
BOOL ReflectNotification(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) noexcept {
    HWND child = nullptr;
    switch (msg) {
    case WM_COMMAND:
        // lParam is zero for menu and accelerator commands, which have no control to reflect to.
        if (lParam) child = reinterpret_cast<HWND>(lParam);
        break;
    case WM_NOTIFY:
        child = reinterpret_cast<LPNMHDR>(lParam)->hwndFrom;
        break;
    case WM_PARENTNOTIFY:
        switch (LOWORD(wParam)) {
        case WM_CREATE:
        case WM_DESTROY:
            child = reinterpret_cast<HWND>(lParam);
            break;
        default:
            child = GetDlgItem(wnd, HIWORD(wParam));
            break;
        }
        break;
    case WM_DRAWITEM:
        // wParam is zero when the item belongs to a menu.
        if (wParam) child = reinterpret_cast<LPDRAWITEMSTRUCT>(lParam)->hwndItem;
        break;
    case WM_MEASUREITEM:
        // This structure carries no window handle, so the child is looked up by its id.
        if (wParam) child = GetDlgItem(wnd, reinterpret_cast<LPMEASUREITEMSTRUCT>(lParam)->CtlID);
        break;
    case WM_COMPAREITEM:
        if (wParam) child = reinterpret_cast<LPCOMPAREITEMSTRUCT>(lParam)->hwndItem;
        break;
    case WM_DELETEITEM:
        if (wParam) child = reinterpret_cast<LPDELETEITEMSTRUCT>(lParam)->hwndItem;
        break;
    case WM_VKEYTOITEM:
    case WM_CHARTOITEM:
    case WM_HSCROLL:
    case WM_VSCROLL:
    case WM_CTLCOLORBTN:
    case WM_CTLCOLORDLG:
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORLISTBOX:
    case WM_CTLCOLORMSGBOX:
    case WM_CTLCOLORSCROLLBAR:
    case WM_CTLCOLORSTATIC:
        // For scrolling, lParam is null when the window's own scroll bar sent the message; the
        // check below then turns it away.
        child = reinterpret_cast<HWND>(lParam);
        break;
    default:
        return FALSE;
    }
    if (!child || !::IsWindow(child)) return FALSE;
    result = SendMessageW(child, kReflectBase + msg, wParam, lParam);
    return TRUE;
}

}  // namespace wlwin
