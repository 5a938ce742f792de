/*
 * Provides three child windows: a plain white pane, an icon window and a pane hosting the web
 * browser control. The browser pane creates the control hidden, connects a Sink to its events and
 * loads addresses after a short timer. Events come back through the Sink and decide whether the
 * browser is shown, a fallback is loaded or the plain background appears. The pane and its Sink
 * point at each other, so teardown must cut the event connection before the pane goes. All of this
 * belongs to the thread that owns the windows.
 */
#include "store_panes.h"

#include <ocidl.h>
#include <olectl.h>
#include <servprov.h>

// clang-format off
#include <objidl.h>
#include <gdiplus.h>
// clang-format on

#include "ax_host.h"
#include "com_object.h"
#include "connection_point.h"
#include "sk_dialog.h"

namespace {

// The control's events by dispatch id.
const DISPID kNavigateComplete2 = 252;
const DISPID kNavigateError = 271;
const DISPID kNewWindow3 = 273;
// The shell-browser service, through which the control's own window is found.
const GUID kShellBrowserService = {0x000214E2, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
const COLORREF kIconBackground = RGB(252, 253, 254);

// Event arguments may hold the string itself, a reference to it or a reference to another variant,
// which is unwrapped by recursion. Any other type, and a null string, gives empty text.
std::wstring ArgText(const VARIANTARG& v) {
    if (V_VT(&v) == VT_BSTR) return V_BSTR(&v) ? std::wstring(V_BSTR(&v), SysStringLen(V_BSTR(&v))) : std::wstring();
    if (V_VT(&v) == (VT_BSTR | VT_BYREF) && V_BSTRREF(&v) && *V_BSTRREF(&v))
        return std::wstring(*V_BSTRREF(&v), SysStringLen(*V_BSTRREF(&v)));
    if (V_VT(&v) == (VT_VARIANT | VT_BYREF) && V_VARIANTREF(&v)) return ArgText(*V_VARIANTREF(&v));
    return std::wstring();
}

// Returns the address of the caller's own flag, so writing through it answers the event. A flag
// passed by value gives null, and users must test for that.
VARIANT_BOOL* ArgBoolRef(const VARIANTARG& v) {
    if (V_VT(&v) == (VT_BOOL | VT_BYREF)) return V_BOOLREF(&v);
    if (V_VT(&v) == (VT_VARIANT | VT_BYREF) && V_VARIANTREF(&v) && V_VT(V_VARIANTREF(&v)) == VT_BOOL)
        return &V_BOOL(V_VARIANTREF(&v));
    return nullptr;
}

// The control's default event interface, from its class information.
bool DefaultSourceInterface(IUnknown* control, IID* iid) {
    // The short way: the control names its default event interface directly. The walk through its
    // type information below is needed only when this fails.
    IProvideClassInfo2* info2 = nullptr;
    if (SUCCEEDED(control->QueryInterface(IID_IProvideClassInfo2, reinterpret_cast<void**>(&info2))) && info2) {
        const HRESULT hr = info2->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, iid);
        info2->Release();
        if (SUCCEEDED(hr)) return true;
    }
    IProvideClassInfo* info = nullptr;
    if (FAILED(control->QueryInterface(IID_IProvideClassInfo, reinterpret_cast<void**>(&info))) || !info) return false;
    ITypeInfo* cls = nullptr;
    bool found = false;
    if (SUCCEEDED(info->GetClassInfo(&cls)) && cls) {
        TYPEATTR* attr = nullptr;
        if (SUCCEEDED(cls->GetTypeAttr(&attr)) && attr) {
            for (UINT i = 0; i < attr->cImplTypes && !found; ++i) {
                INT flags = 0;
                HREFTYPE ref = 0;
                ITypeInfo* impl = nullptr;
                // Both flags are required: default alone marks the main interface that the control
                // implements, and source alone marks an event interface that is not the default.
                if (FAILED(cls->GetImplTypeFlags(i, &flags)) ||
                    (flags & (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE)) != (IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE))
                    continue;
                if (SUCCEEDED(cls->GetRefTypeOfImplType(i, &ref)) && SUCCEEDED(cls->GetRefTypeInfo(ref, &impl)) && impl) {
                    TYPEATTR* a = nullptr;
                    if (SUCCEEDED(impl->GetTypeAttr(&a)) && a) {
                        *iid = a->guid;
                        found = true;
                        impl->ReleaseTypeAttr(a);
                    }
                    impl->Release();
                }
            }
            cls->ReleaseTypeAttr(attr);
        }
        cls->Release();
    }
    info->Release();
    return found;
}

}  // namespace

// ---------------------------------------------------------------------------------------

CStorePane::~CStorePane() {
    // The window is destroyed while this class still exists, because DestroyWindow sends messages
    // that must reach its ProcessWindowMessage.
    if (m_hWnd) ::DestroyWindow(m_hWnd);
}

// A second call returns the existing window and ignores its arguments. The window starts hidden at
// a token 10 by 10 size, so the caller has to place and show it.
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

// ---------------------------------------------------------------------------------------
// Icon window

CDetailShelvantDlg::~CDetailShelvantDlg() {
    if (m_hWnd) ::DestroyWindow(m_hWnd);
}

HWND CDetailShelvantDlg::CreatePane(HWND parent, UINT id) {
    if (m_hWnd) return m_hWnd;
    RECT rc = {0, 0, 32, 32};
    return Create(parent, &rc, L"", WS_CHILD | WS_TABSTOP, 0, id);
}

// The image wins when both pictures are set. Each branch fills the whole client area first,
// because WM_ERASEBKGND paints nothing.
void CDetailShelvantDlg::Draw(HDC dc) {
    RECT rc;
    GetClientRect(m_hWnd, &rc);
    if (image_) {
        Gdiplus::Graphics g(dc);
        Gdiplus::SolidBrush brush(Gdiplus::Color(255, GetRValue(kIconBackground), GetGValue(kIconBackground),
                                                 GetBValue(kIconBackground)));
        g.FillRectangle(&brush, 0, 0, rc.right, rc.bottom);
        g.DrawImage(image_, 0, 0, 32, 32);
    } else if (icon_) {
        HBRUSH b = CreateSolidBrush(kIconBackground);
        FillRect(dc, &rc, b);
        DeleteObject(b);
        DrawIconEx(dc, 0, 0, icon_, 32, 32, 0, nullptr, DI_NORMAL);
    }
}

BOOL CDetailShelvantDlg::ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM, LRESULT& result, DWORD) {
    switch (msg) {
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(wnd, &ps);
        Draw(dc);
        EndPaint(wnd, &ps);
        result = 0;
        return TRUE;
    }
    // The target DC arrives in wParam, so BeginPaint and EndPaint have no place here.
    case WM_PRINTCLIENT:
        Draw(reinterpret_cast<HDC>(wParam));
        result = 0;
        return TRUE;
    // Claims the erase as done; Draw fills the background itself, which avoids a flash between the
    // two.
    case WM_ERASEBKGND:
        result = 1;
        return TRUE;
    default:
        return FALSE;
    }
}

// ---------------------------------------------------------------------------------------
// Browser pane

// The pane's event sink: a dispatch interface that answers to the control's default event
// interface and hands three events to its pane. Lives as long as the pane holds it.
class CWHHtmlContainerWindow::Sink final : public wlcom::RefCounted<Sink, wlcom::NoTypeInfo<IDispatch>> {
public:
    Sink(CWHHtmlContainerWindow* pane, const IID& iid) : pane_(pane), iid_(iid) {}
    // The control may hold its own reference to the sink after the pane lets go. With the pointer
    // cleared, a late event finds no pane and returns.
    void Detach() { pane_ = nullptr; }

    STDMETHODIMP Invoke(DISPID id, REFIID, LCID, WORD, DISPPARAMS* params, VARIANT*, EXCEPINFO*, UINT*) override {
        if (!pane_ || !params) return S_OK;
        const UINT n = params->cArgs;
        VARIANTARG* a = params->rgvarg;  // last argument first
        if (id == kNavigateComplete2) {
            pane_->OnNavigateComplete();
        } else if (id == kNavigateError && n >= 5) {
            pane_->OnNavigateError(ArgText(a[3]), ArgBoolRef(a[0]));
        } else if (id == kNewWindow3 && n >= 5) {
            pane_->OnNewWindow(ArgText(a[0]), ArgBoolRef(a[3]));
        }
        return S_OK;
    }

private:
    friend class wlcom::RefCounted<Sink, wlcom::NoTypeInfo<IDispatch>>;
    ~Sink() = default;
    // A control asks its sink for the event interface when connecting, so answering IDispatch
    // alone would not be enough for one that insists on its own id.
    bool Answers(REFIID iid) const { return IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, iid_); }
    CWHHtmlContainerWindow* pane_;
    IID iid_;
};

CWHHtmlContainerWindow::CWHHtmlContainerWindow() : opener_(SkOpenHref) {}

// Destroying the window already disconnects through WM_DESTROY; the second call then finds no sink
// left to release.
CWHHtmlContainerWindow::~CWHHtmlContainerWindow() {
    if (m_hWnd) ::DestroyWindow(m_hWnd);
    Disconnect();
}

// The window is returned even when the browser could not be set up; the pane then shows only its
// background colour.
HWND CWHHtmlContainerWindow::Create(HWND parent, UINT id, bool visible, COLORREF background) {
    if (m_hWnd) return m_hWnd;
    background_ = background;
    RECT rc = {0, 0, 0, 0};
    HWND w = CWindowImpl<CWHHtmlContainerWindow>::Create(parent, &rc, L"",
                                                          WS_CHILD | WS_CLIPCHILDREN | (visible ? WS_VISIBLE : 0), 0, id);
    if (w) SetUpBrowser();
    return w;
}

void CWHHtmlContainerWindow::SetUpBrowser() {
    if (!wlwin::AxHostRegister()) return;
    RECT rc;
    GetClientRect(m_hWnd, &rc);
    // Created without WS_VISIBLE: the browser stays hidden until OnNavigateComplete shows it, so
    // no half-loaded control is seen.
    browser_ = CreateWindowExW(0, wlwin::kAxHostClassName, L"", WS_CHILD | WS_CLIPCHILDREN, 0, 0, rc.right, rc.bottom,
                               m_hWnd, nullptr, GetModuleHandleW(nullptr), nullptr);
    if (!browser_) return;
    if (FAILED(wlwin::AxHostCreateControl(browser_, L"Shell.Explorer"))) return;
    SetWindowLongPtrW(browser_, GWLP_ID, kBrowserId);
    IUnknown* control = nullptr;
    if (FAILED(wlwin::AxHostGetControl(browser_, &control)) || !control) return;
    IID iid;
    if (DefaultSourceInterface(control, &iid)) {
        sink_ = new Sink(this, iid);
        wlcom::AdviseSink(control, iid, sink_, &point_, &cookie_);
    }
    control->Release();
}

// The connection is cut first, then the sink forgets the pane, and only then is the pane's
// reference dropped. Clearing sink_ makes a repeated call harmless to the count.
void CWHHtmlContainerWindow::Disconnect() {
    wlcom::UnadviseSink(&point_, &cookie_);
    if (sink_) {
        sink_->Detach();
        sink_->Release();
        sink_ = nullptr;
    }
}

// The caller owns the returned reference and must release it; null means there is no control to
// talk to.
IWebBrowser2* CWHHtmlContainerWindow::Browser() {
    IUnknown* control = nullptr;
    if (!browser_ || FAILED(wlwin::AxHostGetControl(browser_, &control)) || !control) return nullptr;
    IWebBrowser2* web = nullptr;
    control->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&web));
    control->Release();
    return web;
}

// Only notes the address and starts the timer. Another call before it fires restarts the same
// timer, so just the last address is loaded. An empty fallback keeps the earlier one.
void CWHHtmlContainerWindow::Navigate(const std::wstring& url, const std::wstring& fallback) {
    if (!fallback.empty()) fallback_ = fallback;
    error_ = 0;
    url_ = url;
    if (m_hWnd) SetTimer(m_hWnd, kTimerNavigate, kNavigateDelayMs, nullptr);
}

void CWHHtmlContainerWindow::Go(IWebBrowser2* web, const std::wstring& url) {
    web->put_RegisterAsDropTarget(VARIANT_FALSE);
    web->put_Silent(VARIANT_TRUE);  // no dialogs of the control's own
    // The control does not take over an input string, so it is freed here after the call.
    BSTR b = SysAllocStringLen(url.c_str(), static_cast<UINT>(url.size()));
    web->Navigate(b, nullptr, nullptr, nullptr, nullptr);
    SysFreeString(b);
}

void CWHHtmlContainerWindow::DoNavigate() {
    // Window timers repeat, so without this the page would be loaded again at every interval.
    KillTimer(m_hWnd, kTimerNavigate);
    IWebBrowser2* web = Browser();
    if (!web) return;
    Go(web, url_);
    web->Release();
}

void CWHHtmlContainerWindow::OnNavigateComplete() {
    // After an error the browser stays hidden even if a completion event follows, until Navigate
    // clears error_.
    if (!error_ && browser_) ShowWindow(browser_, SW_SHOW);
}

// The fallback is tried only when the address that failed is exactly the one asked for. A failed
// link, or a fallback that differs from url_ and fails too, hides the browser and leaves the plain
// background.
void CWHHtmlContainerWindow::OnNavigateError(const std::wstring& failed, VARIANT_BOOL* cancel) {
    IWebBrowser2* web = nullptr;
    if (!failed.empty() && !fallback_.empty() && failed == url_ && (web = Browser()) != nullptr) {
        Go(web, fallback_);
        web->Release();
    } else {
        error_ = 1;
        if (browser_) ShowWindow(browser_, SW_HIDE);
        // Hiding the browser uncovers the pane, and the repaint fills it with background_.
        if (m_hWnd) InvalidateRect(m_hWnd, nullptr, TRUE);
    }
    if (cancel) *cancel = VARIANT_TRUE;  // never the control's own error page
}

void CWHHtmlContainerWindow::OnNewWindow(const std::wstring& url, VARIANT_BOOL* cancel) {
    // Only web addresses leave for the default browser: a page must not start programs.
    if (SkIsWebAddress(url) && opener_) opener_(url);
    // Cancelled whether or not the address was opened, so the control never makes a window of its
    // own.
    if (cancel) *cancel = VARIANT_TRUE;
}

// Goes from the control through its shell-browser service to a window handle, then down two child
// windows by class name to the one that scrolls. If any link is missing, nothing is scrolled.
void CWHHtmlContainerWindow::ScrollLine(bool up) {
    IUnknown* control = nullptr;
    if (!browser_ || FAILED(wlwin::AxHostGetControl(browser_, &control)) || !control) return;
    IServiceProvider* sp = nullptr;
    IOleWindow* window = nullptr;
    HWND shell = nullptr;
    if (SUCCEEDED(control->QueryInterface(IID_IServiceProvider, reinterpret_cast<void**>(&sp))) && sp) {
        if (SUCCEEDED(sp->QueryService(kShellBrowserService, IID_IOleWindow, reinterpret_cast<void**>(&window))) &&
            window) {
            window->GetWindow(&shell);
            window->Release();
        }
        sp->Release();
    }
    // The handle fetched above is not reference counted, so it can still be used after the
    // interfaces are released.
    control->Release();
    if (!shell) return;
    HWND view = FindWindowExW(shell, nullptr, L"Shell DocObject View", nullptr);
    HWND server = view ? FindWindowExW(view, nullptr, L"Internet Explorer_Server", nullptr) : nullptr;
    if (server) SendMessageW(server, WM_VSCROLL, up ? SB_LINEUP : SB_LINEDOWN, 0);
}

BOOL CWHHtmlContainerWindow::ProcessWindowMessage(HWND wnd, UINT msg, WPARAM wParam, LPARAM, LRESULT& result, DWORD) {
    switch (msg) {
    case WM_SIZE:
        if (browser_) {
            RECT rc;
            GetClientRect(wnd, &rc);
            MoveWindow(browser_, 0, 0, rc.right, rc.bottom, TRUE);
        }
        return FALSE;
    case WM_PAINT: {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(wnd, &ps);
        // The background is drawn only while the browser is not visible. BeginPaint and EndPaint
        // run in either case, as the paint request would otherwise keep coming back.
        if (!browser_ || !IsWindowVisible(browser_)) {
            RECT rc;
            GetClientRect(wnd, &rc);
            HBRUSH b = CreateSolidBrush(background_);
            FillRect(dc, &rc, b);
            DeleteObject(b);
        }
        EndPaint(wnd, &ps);
        result = 0;
        return TRUE;
    }
    case WM_ERASEBKGND:
        result = 1;
        return TRUE;
    case WM_MOUSEWHEEL:
        // Only the sign of the turn counts: deltas of 120 and 240 both scroll one line up.
        ScrollLine(GET_WHEEL_DELTA_WPARAM(wParam) > 0);
        result = 0;
        return TRUE;
    case WM_TIMER:
        if (wParam == kTimerNavigate) {
            DoNavigate();
            result = 0;
            return TRUE;
        }
        return FALSE;
    case WM_DESTROY:
        // Events are cut off before the browser window is destroyed, so none reaches the pane
        // during teardown. A parent gets WM_DESTROY before its children, so the browser window
        // normally still exists here.
        Disconnect();
        if (browser_ && ::IsWindow(browser_)) ::DestroyWindow(browser_);
        browser_ = nullptr;
        return FALSE;
    default:
        return FALSE;
    }
}
