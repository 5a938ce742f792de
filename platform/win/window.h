// A window base with message maps: a class lists its handlers between WL_BEGIN_MSG_MAP
// and WL_END_MSG_MAP, can chain to a base class's or a member's map, can reflect
// notifications back to the child controls that sent them, and can either create its
// own window (registered class) or subclass an existing one.
#pragma once

#include <windows.h>

namespace wlwin {

// Reflected messages arrive at the child as the original message plus this offset.
constexpr UINT kReflectBase = WM_USER + 0x1C00;  // 0x2000

// The part every map-bearing object shares: the map itself.
class CMessageMap {
public:
    virtual ~CMessageMap() = default;
    // True when the message was handled; `result` then holds the answer.
    virtual BOOL ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam,
                                      LRESULT& result, DWORD mapId) = 0;
};

// Sends a notification-style message back to the control it concerns, offset by
// kReflectBase. Returns true when the message was of a reflectable kind and a control
// was found.
BOOL ReflectNotification(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam, LRESULT& result) noexcept;

// Shared window machinery: the window handle, the window procedure, the default
// procedure (class or subclassed one) and the current message.
class CWindowBase : public CMessageMap {
public:
    CWindowBase() noexcept = default;
    ~CWindowBase() override;
    CWindowBase(const CWindowBase&) = delete;
    CWindowBase& operator=(const CWindowBase&) = delete;

    HWND m_hWnd = nullptr;
    operator HWND() const noexcept { return m_hWnd; }
    bool IsWindow() const noexcept { return m_hWnd && ::IsWindow(m_hWnd); }

    // Creates a window of the class registered under `className` for this C++ class
    // (RegisterClassOnce); the object is bound before the first message arrives.
    HWND CreateWindowOf(const wchar_t* className, HWND parent, const RECT* rc, const wchar_t* title,
                        DWORD style, DWORD exStyle, UINT_PTR idOrMenu) noexcept;
    // Takes over an existing window's procedure; false when already bound or on failure.
    bool SubclassWindow(HWND wnd) noexcept;
    // Puts the previous procedure back; the handle is returned and forgotten.
    HWND UnsubclassWindow() noexcept;
    BOOL DestroyWindow() noexcept { return m_hWnd ? ::DestroyWindow(m_hWnd) : FALSE; }

    // The procedure that receives unhandled messages.
    LRESULT DefWindowProc(UINT msg, WPARAM wParam, LPARAM lParam) noexcept;
    // The message being handled (for handlers that need it).
    const MSG* GetCurrentMessage() const noexcept { return current_; }

    // Registers a class with our window procedure once per process (repeats are fine).
    static bool RegisterClassOnce(const wchar_t* className, UINT style, HBRUSH background,
                                  HCURSOR cursor) noexcept;

    // Called after the window is destroyed (WM_NCDESTROY); the handle is already cleared.
    virtual void OnFinalMessage(HWND) {}

private:
    static LRESULT CALLBACK StartWindowProc(HWND, UINT, WPARAM, LPARAM);
    static LRESULT CALLBACK WindowProc(HWND, UINT, WPARAM, LPARAM);
    WNDPROC superProc_ = nullptr;  // the subclassed window's own procedure
    const MSG* current_ = nullptr;
};

// A window created by us or subclassed, with the message map of T.
template <typename T>
class CWindowImpl : public CWindowBase {
public:
    HWND Create(HWND parent, const RECT* rc = nullptr, const wchar_t* title = nullptr,
                DWORD style = 0, DWORD exStyle = 0, UINT_PTR idOrMenu = 0) noexcept {
        const wchar_t* cls = T::GetWndClassName();
        if (!RegisterClassOnce(cls, T::GetWndClassStyle(), T::GetWndClassBackground(), LoadCursor(nullptr, IDC_ARROW)))
            return nullptr;
        return CreateWindowOf(cls, parent, rc, title, style, exStyle, idOrMenu);
    }
    static UINT GetWndClassStyle() { return CS_HREDRAW | CS_VREDRAW | CS_DBLCLKS; }
    static HBRUSH GetWndClassBackground() { return reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1); }
};

}  // namespace wlwin

// Message map macros. Handlers:
//   LRESULT OnX(UINT msg, WPARAM wParam, LPARAM lParam, BOOL& handled)
//   LRESULT OnNotify(int idCtrl, LPNMHDR hdr, BOOL& handled)
//   LRESULT OnCommand(WORD code, WORD id, HWND ctl, BOOL& handled)
// `handled` starts TRUE; a handler that lets the message go on clears it.
#define WL_BEGIN_MSG_MAP(theClass)                                                                  \
public:                                                                                             \
    BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult, \
                              DWORD dwMsgMapID) override {                                          \
        BOOL bHandled = TRUE;                                                                       \
        (void)hWnd; (void)uMsg; (void)wParam; (void)lParam; (void)lResult; (void)bHandled;          \
        switch (dwMsgMapID) {                                                                       \
        case 0:

#define WL_MESSAGE_HANDLER(msg, func)                     \
    if (uMsg == (msg)) {                                  \
        bHandled = TRUE;                                  \
        lResult = func(uMsg, wParam, lParam, bHandled);   \
        if (bHandled) return TRUE;                        \
    }

#define WL_MESSAGE_RANGE_HANDLER(first, last, func)      \
    if (uMsg >= (first) && uMsg <= (last)) {              \
        bHandled = TRUE;                                  \
        lResult = func(uMsg, wParam, lParam, bHandled);   \
        if (bHandled) return TRUE;                        \
    }

#define WL_NOTIFY_HANDLER(id, cd, func)                                                   \
    if (uMsg == WM_NOTIFY && (id) == reinterpret_cast<LPNMHDR>(lParam)->idFrom &&          \
        (cd) == reinterpret_cast<LPNMHDR>(lParam)->code) {                                 \
        bHandled = TRUE;                                                                  \
        lResult = func(static_cast<int>(wParam), reinterpret_cast<LPNMHDR>(lParam), bHandled); \
        if (bHandled) return TRUE;                                                        \
    }

#define WL_NOTIFY_CODE_HANDLER(cd, func)                                                  \
    if (uMsg == WM_NOTIFY && (cd) == reinterpret_cast<LPNMHDR>(lParam)->code) {            \
        bHandled = TRUE;                                                                  \
        lResult = func(static_cast<int>(wParam), reinterpret_cast<LPNMHDR>(lParam), bHandled); \
        if (bHandled) return TRUE;                                                        \
    }

#define WL_COMMAND_ID_HANDLER(id, func)                                                       \
    if (uMsg == WM_COMMAND && (id) == LOWORD(wParam)) {                                        \
        bHandled = TRUE;                                                                      \
        lResult = func(HIWORD(wParam), LOWORD(wParam), reinterpret_cast<HWND>(lParam), bHandled); \
        if (bHandled) return TRUE;                                                            \
    }

// Hands the message to another class's map (usually a base class).
#define WL_CHAIN_MSG_MAP(theChainClass)                                                          \
    if (theChainClass::ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult, 0)) return TRUE;

// Hands the message to a member object's map.
#define WL_CHAIN_MSG_MAP_MEMBER(theChainMember)                                                  \
    if ((theChainMember).ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult, 0)) return TRUE;

// Sends notifications that the children sent us back to them (message + 0x2000).
#define WL_REFLECT_NOTIFICATIONS()                                                              \
    if (::wlwin::ReflectNotification(hWnd, uMsg, wParam, lParam, lResult)) return TRUE;

#define WL_END_MSG_MAP()  \
        break;            \
        default:          \
            break;        \
        }                 \
        return FALSE;     \
    }
