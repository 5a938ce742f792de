// Stand-in for the browser control, for tests of programs that host "Shell.Explorer".
// It is an in-place control with a window of its own that paints the last address it
// was given, and journals what its host does to it, one UTF-8 line per call, to the file
// named by %WARELOOM_BROWSER_JOURNAL%:
//   create | refused | SetClientSite set|null | DoVerb <verb> context=<0|1>
//   SetObjectRects <left> <top> <right> <bottom> | Navigate2 <address> | Navigate <address>
//   InPlaceDeactivate | Close | destroy
//   put_Silent <0|1> | put_RegisterAsDropTarget <0|1> | Advise | Unadvise | scroll up|down
// With %WARELOOM_BROWSER_REFUSE% set to 1 the class factory refuses to create it.
// %WARELOOM_BROWSER_SCRIPT% says what each navigation fires to the advised sinks, as
// "address=action" rules joined by ";" (the first rule whose address matches wins; an
// address "*" matches all): "complete" (NavigateComplete2, the default), "error"
// (NavigateError; a sink that does not cancel is journalled "error page shown"), or
// "newwindow:<url>" (NewWindow3; journalled "new window cancelled" or "... opened").
// Events come from the control's window a moment after the call, as a browser's do.
// Its window holds the two children a host scrolls: "Shell DocObject View" and in it
// "Internet Explorer_Server", which journals each scroll line.
// Never shipped; its registration (regsvr32) points "Shell.Explorer" at it and /u puts
// the previous class id back.
#include <windows.h>
#include <exdisp.h>
#include <exdispid.h>
#include <ocidl.h>
#include <olectl.h>
#include <servprov.h>
#include <ole2.h>
#include <oleidl.h>

#include <memory>
#include <string>
#include <vector>

#include "com_object.h"
#include "com_ptr.h"
#include "module.h"
#include "registry.h"

#include "standin_journal.h"

namespace {

// {73A31692-DDE6-4C3F-BD26-7F37C13CE52E}
const CLSID CLSID_StandInBrowser = {0x73a31692, 0xdde6, 0x4c3f, {0xbd, 0x26, 0x7f, 0x37, 0xc1, 0x3c, 0xe5, 0x2e}};
// The default value of this key under HKEY_CLASSES_ROOT is the class id COM finds for
// "Shell.Explorer", so rewriting that one value is what redirects hosts to another control.
const wchar_t kProgIdKey[] = L"Shell.Explorer\\CLSID";
const wchar_t kSavedValue[] = L"PreviousShellExplorer";
const wchar_t kWindowClass[] = L"wareloom.standin.browser";

// The variable is named here and handed on with each line, so the callers deal only in the text of
// the line.
void Journal(const std::string& line) { standin::AppendLine(L"WARELOOM_BROWSER_JOURNAL", line); }

// Gets the address out of the shapes a caller may pass: a plain string, a string by reference, or
// a variant by reference, which is unwrapped by recursion. A null pointer, a null BSTR (a legal
// empty string) or another type, such as VT_I4, gives an empty address instead of a failure.
// Lengths come from SysStringLen, so a string with an embedded zero is taken whole.
std::wstring VariantText(const VARIANT* v) {
    if (!v) return std::wstring();
    if (V_VT(v) == VT_BSTR) return V_BSTR(v) ? std::wstring(V_BSTR(v), SysStringLen(V_BSTR(v))) : std::wstring();
    if (V_VT(v) == (VT_BSTR | VT_BYREF) && V_BSTRREF(v) && *V_BSTRREF(v))
        return std::wstring(*V_BSTRREF(v), SysStringLen(*V_BSTRREF(v)));
    if (V_VT(v) == (VT_VARIANT | VT_BYREF)) return VariantText(V_VARIANTREF(v));
    return std::wstring();
}

// Declared ahead because the window procedure below needs it, while its body needs the complete
// StandInBrowser class and so comes after it.
void FirePosted(WPARAM wParam, LPARAM lParam);

// Keeps no pointer to the control in the window. Painting works from the window text alone, and
// the posted event carries its control in wParam, so the procedure needs no per-window data.
LRESULT CALLBACK BrowserWndProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(wnd, &ps);
        RECT rc;
        GetClientRect(wnd, &rc);
        FillRect(dc, &rc, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        FrameRect(dc, &rc, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));
        // The address is read back from the window title, which Go and DoVerb set. The buffer has
        // one character more than the text because GetWindowTextW also writes a terminator; the
        // resize afterwards drops it again. For a 5-character address that is a buffer of 6, then
        // a string of 5.
        int len = GetWindowTextLengthW(wnd);
        std::wstring text(static_cast<size_t>(len) + 1, L'\0');
        GetWindowTextW(wnd, &text[0], len + 1);
        text.resize(static_cast<size_t>(len));
        SetBkMode(dc, TRANSPARENT);
        SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
        TextOutW(dc, 0, 0, text.c_str(), len);
        EndPaint(wnd, &ps);
        return 0;
    }
    // WM_PAINT fills the whole client area itself, so claiming the background is already erased
    // avoids a second fill and the flicker it brings.
    if (msg == WM_ERASEBKGND) return 1;
    // The literal has to stay equal to WM_STANDIN_FIRE, which is defined further down. If the two
    // differ, the posted events fall through to DefWindowProcW, and neither the address nor the
    // control reference they carry is released.
    if (msg == WM_APP + 0x51) {  // WM_STANDIN_FIRE
        FirePosted(wParam, lParam);
        return 0;
    }
    return DefWindowProcW(wnd, msg, wParam, lParam);
}

// Called by DoVerb just before it creates the window. The class is tied to this module's handle,
// so DllMain must have run Init first.
void RegisterWindowClass() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = BrowserWndProc;
    wc.hInstance = wlcom::Module().Handle();
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kWindowClass;
    RegisterClassW(&wc);  // a second registration fails harmlessly
}

const wchar_t kDocViewClass[] = L"Shell DocObject View";
const wchar_t kServerClass[] = L"Internet Explorer_Server";
// Private message that carries one navigation from Go to FirePosted: wParam is the control with a
// reference already taken, lParam a heap-allocated address that the receiver deletes.
const UINT WM_STANDIN_FIRE = WM_APP + 0x51;
const GUID kShellBrowserService = {0x000214E2, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

// The scroll code is in the low word of wParam. SB_LINEUP and SB_LINEDOWN get lines of their own;
// another code, such as SB_PAGEDOWN or the SB_ENDSCROLL that may end a scroll, is written as
// "scroll other". Nothing really scrolls.
LRESULT CALLBACK ServerWndProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_VSCROLL) {
        Journal(LOWORD(wParam) == SB_LINEUP ? "scroll up" : LOWORD(wParam) == SB_LINEDOWN ? "scroll down" : "scroll other");
        return 0;
    }
    return DefWindowProcW(wnd, msg, wParam, lParam);
}

// One WNDCLASSW serves both registrations, with just the procedure and the name changed in
// between. The outer class has default behaviour; the inner one journals. As with the main class,
// registering again on a later activation fails and leaves the first registration in place.
void RegisterChildClasses() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = wlcom::Module().Handle();
    wc.lpszClassName = kDocViewClass;
    RegisterClassW(&wc);
    wc.lpfnWndProc = ServerWndProc;
    wc.lpszClassName = kServerClass;
    RegisterClassW(&wc);
}

// Returns an empty string when the variable is unset, empty or too long. GetEnvironmentVariableW
// gives the length without the terminator when the value fits, and the needed size when it does
// not, so 2047 characters are accepted and a longer value is treated as absent, not cut short.
std::wstring Env(const wchar_t* name) {
    wchar_t buf[2048];
    DWORD n = GetEnvironmentVariableW(name, buf, 2048);
    return n > 0 && n < 2048 ? std::wstring(buf, n) : std::wstring();
}

// The action the script gives an address.
std::wstring ScriptAction(const std::wstring& address) {
    // The script is read afresh for each event, so the value that counts is the one in force when
    // the event fires, which for a posted event is later than the navigation call.
    const std::wstring script = Env(L"WARELOOM_BROWSER_SCRIPT");
    size_t start = 0;
    while (start < script.size()) {
        size_t end = script.find(L';', start);
        if (end == std::wstring::npos) end = script.size();
        const std::wstring rule = script.substr(start, end - start);
        // The first "=" ends the address and the rest is the action, so an action may itself
        // contain "=". With "a=error;*=newwindow:b?c=d", address "a" gives "error" and address "x"
        // gives "newwindow:b?c=d". A rule without "=" is skipped. An address that contains "=" or
        // ";" can be matched only by "*".
        const size_t eq = rule.find(L'=');
        if (eq != std::wstring::npos) {
            const std::wstring pattern = rule.substr(0, eq);
            if (pattern == L"*" || pattern == address) return rule.substr(eq + 1);
        }
        start = end + 1;
    }
    return L"complete";
}

class StandInBrowser;

// The one connection point: DWebBrowserEvents2.
class EventPoint final : public wlcom::SharedCount<EventPoint, IConnectionPoint> {
public:
    // The point is a member of the control and is given the control as its owner, so it has no
    // lifetime apart from it.
    explicit EventPoint(IUnknown* owner) : SharedCount(owner) {}
    bool Answers(REFIID iid) const { return IsEqualIID(iid, IID_IConnectionPoint); }
    STDMETHODIMP GetConnectionInterface(IID* iid) override {
        if (!iid) return E_POINTER;
        *iid = DIID_DWebBrowserEvents2;
        return S_OK;
    }
    STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** out) override {
        return Owner()->QueryInterface(IID_IConnectionPointContainer, reinterpret_cast<void**>(out));
    }
    // Stores the sink's DWebBrowserEvents2 interface and keeps the reference that QueryInterface
    // returned until Unadvise or ReleaseAll gives it up. A sink that does not answer for that
    // interface is turned away with CONNECT_E_CANNOTCONNECT, and nothing is journalled.
    STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override {
        if (!sink || !cookie) return E_POINTER;
        IDispatch* d = nullptr;
        if (FAILED(sink->QueryInterface(DIID_DWebBrowserEvents2, reinterpret_cast<void**>(&d))) || !d)
            return CONNECT_E_CANNOTCONNECT;
        sinks_.push_back(d);
        *cookie = static_cast<DWORD>(sinks_.size());
        Journal("Advise");
        return S_OK;
    }
    STDMETHODIMP Unadvise(DWORD cookie) override {
        // Refuses 0, a number beyond the last slot and a slot that was already given up, so a
        // second Unadvise with the same cookie releases nothing twice.
        if (cookie == 0 || cookie > sinks_.size() || !sinks_[cookie - 1]) return CONNECT_E_NOCONNECTION;
        sinks_[cookie - 1]->Release();
        // The slot is emptied, not erased, because erasing would shift later sinks and make their
        // cookies wrong. After sinks 1 and 2 are advised and 1 is removed, 2 still names its own
        // sink and the next one gets 3.
        sinks_[cookie - 1] = nullptr;
        Journal("Unadvise");
        return S_OK;
    }
    STDMETHODIMP EnumConnections(IEnumConnections**) override { return E_NOTIMPL; }
    void ReleaseAll() {
        // The loop variable is a reference to the pointer, so the null lands in the vector and a
        // late Unadvise finds an empty slot instead of a released sink.
        for (IDispatch*& d : sinks_)
            if (d) {
                d->Release();
                d = nullptr;
            }
    }
    // Fires one event to every sink; `args` last argument first, as dispatch calls pass them.
    void Fire(DISPID id, VARIANTARG* args, UINT count) {
        // Works on a copy of the list with a reference on each sink, because a sink may call
        // Advise or Unadvise from inside Invoke, which changes sinks_ and could free the sink
        // being called. A sink removed halfway through still receives this event.
        std::vector<IDispatch*> now;
        for (IDispatch* d : sinks_)
            if (d) {
                d->AddRef();
                now.push_back(d);
            }
        for (IDispatch* d : now) {
            // The arguments are positional, with no named ones. The sinks share the same array, so
            // a by-reference value such as the cancel flag shows a later sink what an earlier one
            // wrote, and the last write stands. The result of Invoke is ignored, so a failing sink
            // does not stop the rest.
            DISPPARAMS p = {args, nullptr, count, 0};
            d->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &p, nullptr, nullptr, nullptr);
            d->Release();
        }
    }

private:
    std::vector<IDispatch*> sinks_;
};

class StandInBrowser;
using BrowserBase = wlcom::RefCounted<StandInBrowser, wlcom::NoTypeInfo<IWebBrowser2>, IOleObject, IOleInPlaceObject,
                                      IConnectionPointContainer, IProvideClassInfo2, IServiceProvider>;

class StandInBrowser final : public BrowserBase {
public:
    // Checks for refusal before allocating, so a refused creation leaves "refused" in the journal
    // with no "create" or "destroy". The output is cleared first, which leaves the caller a null
    // pointer on each failure that returns before the query.
    static HRESULT CreateInstance(const IID& iid, void** out) noexcept {
        *out = nullptr;
        wchar_t refuse[8];
        DWORD n = GetEnvironmentVariableW(L"WARELOOM_BROWSER_REFUSE", refuse, 8);
        // Only the exact text "1" refuses. A value such as "0", "10" or one too long for the
        // buffer lets creation go ahead.
        if (n > 0 && n < 8 && lstrcmpW(refuse, L"1") == 0) {
            Journal("refused");
            return E_FAIL;
        }
        auto* b = new (std::nothrow) StandInBrowser();
        if (!b) return E_OUTOFMEMORY;
        Journal("create");
        // The query takes the caller's reference and the Release drops the one held since
        // creation. When the interface is not supported, that Release is what destroys the new
        // control, so "create" is followed by "destroy".
        HRESULT hr = b->QueryInterface(iid, out);
        b->Release();
        return hr;
    }

    // IWebBrowser
    STDMETHODIMP GoBack() override { return E_NOTIMPL; }
    STDMETHODIMP GoForward() override { return E_NOTIMPL; }
    STDMETHODIMP GoHome() override { return E_NOTIMPL; }
    STDMETHODIMP GoSearch() override { return E_NOTIMPL; }
    // Differs from Navigate2 only in how the address arrives and in the name journalled. The
    // flags, frame, post data and headers are ignored by both.
    STDMETHODIMP Navigate(BSTR url, VARIANT*, VARIANT*, VARIANT*, VARIANT*) override {
        return Go("Navigate", url ? std::wstring(url, SysStringLen(url)) : std::wstring());
    }
    STDMETHODIMP Refresh() override { return E_NOTIMPL; }
    STDMETHODIMP Refresh2(VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP Stop() override { return E_NOTIMPL; }
    STDMETHODIMP get_Application(IDispatch**) override { return E_NOTIMPL; }
    STDMETHODIMP get_Parent(IDispatch**) override { return E_NOTIMPL; }
    STDMETHODIMP get_Container(IDispatch**) override { return E_NOTIMPL; }
    STDMETHODIMP get_Document(IDispatch**) override { return E_NOTIMPL; }
    STDMETHODIMP get_TopLevelContainer(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP get_Type(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_Left(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP put_Left(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP get_Top(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP put_Top(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP get_Width(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP put_Width(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP get_Height(LONG*) override { return E_NOTIMPL; }
    STDMETHODIMP put_Height(LONG) override { return E_NOTIMPL; }
    STDMETHODIMP get_LocationName(BSTR*) override { return E_NOTIMPL; }
    // Answers with the address last passed to a navigation call, whether or not its event has
    // fired yet, and an empty string before the first one. The caller owns the returned BSTR.
    STDMETHODIMP get_LocationURL(BSTR* url) override {
        if (!url) return E_POINTER;
        *url = SysAllocStringLen(address_.c_str(), static_cast<UINT>(address_.size()));
        return *url ? S_OK : E_OUTOFMEMORY;
    }
    STDMETHODIMP get_Busy(VARIANT_BOOL*) override { return E_NOTIMPL; }

    // IWebBrowserApp
    STDMETHODIMP Quit() override { return E_NOTIMPL; }
    STDMETHODIMP ClientToWindow(int*, int*) override { return E_NOTIMPL; }
    STDMETHODIMP PutProperty(BSTR, VARIANT) override { return E_NOTIMPL; }
    STDMETHODIMP GetProperty(BSTR, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP get_Name(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_HWND(SHANDLE_PTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_FullName(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_Path(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP get_Visible(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP put_Visible(VARIANT_BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP get_StatusBar(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP put_StatusBar(VARIANT_BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP get_StatusText(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP put_StatusText(BSTR) override { return E_NOTIMPL; }
    STDMETHODIMP get_ToolBar(int*) override { return E_NOTIMPL; }
    STDMETHODIMP put_ToolBar(int) override { return E_NOTIMPL; }
    STDMETHODIMP get_MenuBar(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP put_MenuBar(VARIANT_BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP get_FullScreen(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP put_FullScreen(VARIANT_BOOL) override { return E_NOTIMPL; }

    // IWebBrowser2
    STDMETHODIMP Navigate2(VARIANT* url, VARIANT*, VARIANT*, VARIANT*, VARIANT*) override {
        return Go("Navigate2", VariantText(url));
    }
    STDMETHODIMP QueryStatusWB(OLECMDID, OLECMDF*) override { return E_NOTIMPL; }
    STDMETHODIMP ExecWB(OLECMDID, OLECMDEXECOPT, VARIANT*, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP ShowBrowserBar(VARIANT*, VARIANT*, VARIANT*) override { return E_NOTIMPL; }
    STDMETHODIMP get_ReadyState(READYSTATE*) override { return E_NOTIMPL; }
    STDMETHODIMP get_Offline(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP put_Offline(VARIANT_BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP get_Silent(VARIANT_BOOL*) override { return E_NOTIMPL; }
    // VARIANT_TRUE is -1, so the flag is tested for non-zero and written as 1 rather than printed
    // as a number.
    STDMETHODIMP put_Silent(VARIANT_BOOL v) override {
        Journal(std::string("put_Silent ") + (v ? "1" : "0"));
        return S_OK;
    }
    STDMETHODIMP get_RegisterAsBrowser(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP put_RegisterAsBrowser(VARIANT_BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP get_RegisterAsDropTarget(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP put_RegisterAsDropTarget(VARIANT_BOOL v) override {
        Journal(std::string("put_RegisterAsDropTarget ") + (v ? "1" : "0"));
        return S_OK;
    }
    STDMETHODIMP get_TheaterMode(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP put_TheaterMode(VARIANT_BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP get_AddressBar(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP put_AddressBar(VARIANT_BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP get_Resizable(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP put_Resizable(VARIANT_BOOL) override { return E_NOTIMPL; }

    // IOleObject
    STDMETHODIMP SetClientSite(IOleClientSite* site) override {
        Journal(site ? "SetClientSite set" : "SetClientSite null");
        site_.Reset(site);
        return S_OK;
    }
    // Succeeds with a null pointer when no site is set. A site that is handed out carries a
    // reference the caller must release.
    STDMETHODIMP GetClientSite(IOleClientSite** out) override {
        if (!out) return E_POINTER;
        *out = site_.Get();
        if (*out) (*out)->AddRef();
        return S_OK;
    }
    STDMETHODIMP SetHostNames(LPCOLESTR, LPCOLESTR) override { return S_OK; }
    // Takes down the window but sends the site no notice. inPlaceSite_ is kept, so an
    // InPlaceDeactivate that follows can still deliver OnInPlaceDeactivate. The save option is
    // ignored.
    STDMETHODIMP Close(DWORD) override {
        Journal("Close");
        DestroyOwnWindow();
        return S_OK;
    }
    STDMETHODIMP SetMoniker(DWORD, IMoniker*) override { return E_NOTIMPL; }
    STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
    STDMETHODIMP InitFromData(IDataObject*, BOOL, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP GetClipboardData(DWORD, IDataObject**) override { return E_NOTIMPL; }
    // Whatever the verb number, the control tries to activate in place; the number is only
    // journalled. The result depends on whether a window exists at the end, so a site without
    // IOleInPlaceSite, or one that declines, gives E_FAIL on a control not yet active.
    STDMETHODIMP DoVerb(LONG verb, LPMSG, IOleClientSite* site, LONG, HWND parent, LPCRECT rc) override {
        // The site passed with the verb is only a fallback; one set earlier through SetClientSite
        // wins.
        if (site && !site_) site_.Reset(site);
        bool context = false;
        wlcom::ComPtr<IOleInPlaceSite> inPlace;
        if (site_ && SUCCEEDED(site_->QueryInterface(IID_IOleInPlaceSite, inPlace.OutVoid())) && inPlace) {
            HWND siteWnd = nullptr;
            // CanInPlaceActivate is compared with S_OK because a site says no with S_FALSE, which
            // SUCCEEDED would take for a yes.
            if (inPlace->CanInPlaceActivate() == S_OK && SUCCEEDED(inPlace->GetWindow(&siteWnd)) && siteWnd) {
                inPlace->OnInPlaceActivate();
                wlcom::ComPtr<IOleInPlaceFrame> frame;
                wlcom::ComPtr<IOleInPlaceUIWindow> ui;
                RECT pos = {}, clip = {};
                OLEINPLACEFRAMEINFO info = {};
                // The caller has to fill in the structure size before GetWindowContext, so that
                // the host knows which layout it is given.
                info.cb = sizeof info;
                HWND frameWnd = nullptr;
                // "context=1" means the host described its frame consistently: it returned a frame
                // object, that frame's window is the top-level ancestor of the site window, and
                // the frame info names the same window. A mismatch is only journalled as 0;
                // activation goes on.
                if (SUCCEEDED(inPlace->GetWindowContext(frame.Out(), ui.Out(), &pos, &clip, &info)) && frame &&
                    SUCCEEDED(frame->GetWindow(&frameWnd)) && frameWnd == GetAncestor(siteWnd, GA_ROOT) &&
                    info.hwndFrame == frameWnd)
                    context = true;
                // A repeated verb keeps the existing window and does not move it; moving is left
                // to SetObjectRects.
                if (!window_) {
                    RegisterWindowClass();
                    RegisterChildClasses();
                    // The rectangle passed with the verb is preferred to the one from the window
                    // context. Both give edges, not sizes: 10, 20, 210, 120 makes a window at 10,
                    // 20 that is 200 wide and 100 high. The title is the current address, so one
                    // given before activation is painted too.
                    RECT r = rc ? *rc : pos;
                    window_ = CreateWindowExW(0, kWindowClass, address_.c_str(), WS_CHILD | WS_VISIBLE, r.left, r.top,
                                              r.right - r.left, r.bottom - r.top, parent ? parent : siteWnd, nullptr,
                                              wlcom::Module().Handle(), nullptr);
                    // The two windows are nested as a host expects to find them. They lack
                    // WS_VISIBLE, so they do not cover the painted address, yet they can be found
                    // by class and sent messages. Being children, they are destroyed together with
                    // the control's window.
                    HWND view = CreateWindowExW(0, kDocViewClass, L"", WS_CHILD, 0, 0, 10, 10, window_, nullptr,
                                                wlcom::Module().Handle(), nullptr);
                    CreateWindowExW(0, kServerClass, L"", WS_CHILD, 0, 0, 10, 10, view, nullptr,
                                    wlcom::Module().Handle(), nullptr);
                }
                // Remembered so that InPlaceDeactivate can send the notice that pairs with
                // OnInPlaceActivate.
                inPlaceSite_ = inPlace;
            }
        }
        // Written after the activation, so calls the host makes back into the control during it
        // are journalled ahead of this line.
        Journal("DoVerb " + std::to_string(verb) + " context=" + (context ? "1" : "0"));
        return window_ ? S_OK : E_FAIL;
    }
    STDMETHODIMP EnumVerbs(IEnumOLEVERB**) override { return E_NOTIMPL; }
    STDMETHODIMP Update() override { return S_OK; }
    STDMETHODIMP IsUpToDate() override { return S_OK; }
    STDMETHODIMP GetUserClassID(CLSID* id) override {
        if (!id) return E_POINTER;
        *id = CLSID_StandInBrowser;
        return S_OK;
    }
    STDMETHODIMP GetUserType(DWORD, LPOLESTR*) override { return E_NOTIMPL; }
    STDMETHODIMP SetExtent(DWORD, SIZEL*) override { return S_OK; }
    STDMETHODIMP GetExtent(DWORD, SIZEL*) override { return E_NOTIMPL; }
    STDMETHODIMP Advise(IAdviseSink*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP Unadvise(DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP EnumAdvise(IEnumSTATDATA**) override { return E_NOTIMPL; }
    // The flags tell a host to set the client site before anything else, to activate the control
    // as soon as it is visible, and that it can be active without being UI active. The aspect
    // asked for makes no difference.
    STDMETHODIMP GetMiscStatus(DWORD, DWORD* status) override {
        if (!status) return E_POINTER;
        *status = OLEMISC_SETCLIENTSITEFIRST | OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_INSIDEOUT;
        return S_OK;
    }
    STDMETHODIMP SetColorScheme(LOGPALETTE*) override { return E_NOTIMPL; }

    // IOleWindow / IOleInPlaceObject
    STDMETHODIMP GetWindow(HWND* out) override {
        if (!out) return E_POINTER;
        *out = window_;
        return window_ ? S_OK : E_FAIL;
    }
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    // The window goes first, so it no longer exists when the site hears of the deactivation. The
    // site is then dropped, so a second call is journalled but does not notify again.
    STDMETHODIMP InPlaceDeactivate() override {
        Journal("InPlaceDeactivate");
        DestroyOwnWindow();
        if (inPlaceSite_) {
            inPlaceSite_->OnInPlaceDeactivate();
            inPlaceSite_.Release();
        }
        return S_OK;
    }
    STDMETHODIMP UIDeactivate() override { return S_OK; }
    // Journals the rectangle even when there is no window to move, so the host's call can be seen
    // either way. Only the position is used, not the clip rectangle. Edges become a size: left 5
    // and right 105 give a width of 100.
    STDMETHODIMP SetObjectRects(LPCRECT pos, LPCRECT) override {
        if (!pos) return E_POINTER;
        Journal("SetObjectRects " + std::to_string(pos->left) + " " + std::to_string(pos->top) + " " +
                std::to_string(pos->right) + " " + std::to_string(pos->bottom));
        if (window_)
            MoveWindow(window_, pos->left, pos->top, pos->right - pos->left, pos->bottom - pos->top, TRUE);
        return S_OK;
    }
    STDMETHODIMP ReactivateAndUndo() override { return E_NOTIMPL; }

    // IConnectionPointContainer
    STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints**) override { return E_NOTIMPL; }
    // Hands out the embedded event point with a reference added for the caller. A request for
    // another interface leaves a null output and returns CONNECT_E_NOCONNECTION.
    STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!IsEqualIID(iid, DIID_DWebBrowserEvents2)) return CONNECT_E_NOCONNECTION;
        *out = &events_;
        events_.AddRef();
        return S_OK;
    }

    // IProvideClassInfo2: the default source interface, as hosts look it up.
    STDMETHODIMP GetClassInfo(ITypeInfo**) override { return E_NOTIMPL; }
    // Lets a host learn which event interface to ask FindConnectionPoint for. Only the default
    // source kind is known; another kind is E_INVALIDARG.
    STDMETHODIMP GetGUID(DWORD kind, GUID* guid) override {
        if (!guid) return E_POINTER;
        if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) return E_INVALIDARG;
        *guid = DIID_DWebBrowserEvents2;
        return S_OK;
    }

    // IServiceProvider: the shell-browser service is the control's own window.
    STDMETHODIMP QueryService(REFGUID service, REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        *out = nullptr;
        // Both the service and the interface have to match: the shell-browser service is given out
        // as IOleWindow only, which is enough for a host to get at the window handle.
        if (!IsEqualGUID(service, kShellBrowserService)) return E_NOINTERFACE;
        if (!IsEqualIID(iid, IID_IOleWindow)) return E_NOINTERFACE;
        *out = static_cast<IOleInPlaceObject*>(this);
        AddRef();
        return S_OK;
    }

    // Runs on the control's window: what the script says for one navigation.
    void FireFor(const std::wstring& address) {
        const std::wstring action = ScriptAction(address);
        BSTR url = SysAllocString(address.c_str());
        VARIANT urlVar;
        VariantInit(&urlVar);
        V_VT(&urlVar) = VT_BSTR;
        // The variant only borrows the string, which is freed once by SysFreeString at the end.
        // Clearing the variant as well would free it twice.
        V_BSTR(&urlVar) = url;
        VARIANT empty;
        VariantInit(&empty);
        // Sinks write to this through the by-reference argument. It starts as false, so with no
        // sink advised the navigation error or new window counts as not cancelled.
        VARIANT_BOOL cancel = VARIANT_FALSE;
        if (action == L"error") {
            VARIANT status;
            VariantInit(&status);
            V_VT(&status) = VT_I4;
            V_I4(&status) = 404;
            // NavigateError takes the browser, address, frame, status code and cancel flag in that
            // order; the array holds them reversed, so the cancel flag is element 0 and the
            // browser element 4.
            VARIANTARG args[5];
            V_VT(&args[0]) = VT_BOOL | VT_BYREF;
            V_BOOLREF(&args[0]) = &cancel;
            V_VT(&args[1]) = VT_VARIANT | VT_BYREF;
            V_VARIANTREF(&args[1]) = &status;
            V_VT(&args[2]) = VT_VARIANT | VT_BYREF;
            V_VARIANTREF(&args[2]) = &empty;
            V_VT(&args[3]) = VT_VARIANT | VT_BYREF;
            V_VARIANTREF(&args[3]) = &urlVar;
            V_VT(&args[4]) = VT_DISPATCH;
            V_DISPATCH(&args[4]) = static_cast<IWebBrowser2*>(this);
            Journal("fire NavigateError " + standin::ToUtf8(address));
            events_.Fire(DISPID_NAVIGATEERROR, args, 5);
            if (!cancel) Journal("error page shown");
        } else if (action.compare(0, 10, L"newwindow:") == 0) {
            BSTR target = SysAllocString(action.substr(10).c_str());
            BSTR context = SysAllocString(address.c_str());
            IDispatch* none = nullptr;
            // Reversed again: NewWindow3 takes the new browser, cancel flag, flags, address of the
            // opening page and target address, so the target is element 0. The opening page is the
            // address just navigated to.
            VARIANTARG args[5];
            V_VT(&args[0]) = VT_BSTR;
            V_BSTR(&args[0]) = target;
            V_VT(&args[1]) = VT_BSTR;
            V_BSTR(&args[1]) = context;
            V_VT(&args[2]) = VT_I4;
            V_I4(&args[2]) = 0;
            V_VT(&args[3]) = VT_BOOL | VT_BYREF;
            V_BOOLREF(&args[3]) = &cancel;
            V_VT(&args[4]) = VT_DISPATCH | VT_BYREF;
            V_DISPATCHREF(&args[4]) = &none;
            Journal("fire NewWindow3 " + standin::ToUtf8(action.substr(10)));
            events_.Fire(DISPID_NEWWINDOW3, args, 5);
            Journal(cancel ? "new window cancelled" : "new window opened");
            SysFreeString(target);
            SysFreeString(context);
        } else {
            // NavigateComplete2 has just the browser and the address, so the address comes first
            // in the array.
            VARIANTARG args[2];
            V_VT(&args[0]) = VT_VARIANT | VT_BYREF;
            V_VARIANTREF(&args[0]) = &urlVar;
            V_VT(&args[1]) = VT_DISPATCH;
            V_DISPATCH(&args[1]) = static_cast<IWebBrowser2*>(this);
            Journal("fire NavigateComplete2 " + standin::ToUtf8(address));
            events_.Fire(DISPID_NAVIGATECOMPLETE2, args, 2);
        }
        SysFreeString(url);
    }

private:
    friend BrowserBase;
    // Maps an interface id to the base that implements it. The pointer is handed out untyped, so
    // each cast has to select a base whose method table begins with the requested interface. That
    // is why one cast can serve IDispatch, IWebBrowser and IWebBrowserApp, from which IWebBrowser2
    // derives. An interface not listed gives null.
    IUnknown* Interface(REFIID iid) {
        if (IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_IWebBrowser) || IsEqualIID(iid, IID_IWebBrowserApp) ||
            IsEqualIID(iid, IID_IWebBrowser2))
            return static_cast<IWebBrowser2*>(this);
        if (IsEqualIID(iid, IID_IOleObject)) return static_cast<IOleObject*>(this);
        if (IsEqualIID(iid, IID_IOleWindow) || IsEqualIID(iid, IID_IOleInPlaceObject))
            return static_cast<IOleInPlaceObject*>(this);
        if (IsEqualIID(iid, IID_IConnectionPointContainer)) return static_cast<IConnectionPointContainer*>(this);
        if (IsEqualIID(iid, IID_IProvideClassInfo) || IsEqualIID(iid, IID_IProvideClassInfo2))
            return static_cast<IProvideClassInfo2*>(this);
        if (IsEqualIID(iid, IID_IServiceProvider)) return static_cast<IServiceProvider*>(this);
        return nullptr;
    }

    // The control has several COM bases, each with its own IUnknown, so the cast picks one of
    // them; a plain conversion would be ambiguous. ObjectCreated is matched by ObjectDestroyed in
    // the destructor, on the same module object that DllCanUnloadNow asks.
    StandInBrowser() : events_(static_cast<IWebBrowser2*>(this)) { wlcom::Module().ObjectCreated(); }
    ~StandInBrowser() {
        // The sinks are let go before the window is torn down. "destroy" in the journal thus shows
        // that the last reference to the control was released, which a host that leaks one would
        // not produce.
        events_.ReleaseAll();
        DestroyOwnWindow();
        Journal("destroy");
        wlcom::Module().ObjectDestroyed();
    }
    StandInBrowser(const StandInBrowser&) = delete;
    StandInBrowser& operator=(const StandInBrowser&) = delete;

    // Common path of both navigation calls. It records the address and journals the call before an
    // event can fire, so the call's line precedes its "fire" line, and it returns S_OK whatever
    // the event's outcome turns out to be.
    HRESULT Go(const char* call, const std::wstring& address) {
        address_ = address;
        Journal(std::string(call) + " " + standin::ToUtf8(address));
        // With a window the event is posted, so the call returns to the host first and the event
        // runs when the thread next dispatches messages. The string is copied to the heap because
        // this call's argument may be gone by then.
        if (window_) {
            SetWindowTextW(window_, address_.c_str());
            InvalidateRect(window_, nullptr, TRUE);
            AddRef();  // the posted event holds the control
            if (!PostMessageW(window_, WM_STANDIN_FIRE, reinterpret_cast<WPARAM>(this),
                              reinterpret_cast<LPARAM>(new std::wstring(address))))
                Release();
        } else {
            // Without a window there is nothing to post to, so the sinks are called before the
            // navigation call returns.
            FireFor(address);
        }
        return S_OK;
    }
    void DestroyOwnWindow() {
        // A child window is destroyed with its parent, so the host may already have taken it away;
        // IsWindow covers that case. Clearing the handle makes repeated calls harmless and lets a
        // later DoVerb create a new window.
        if (window_ && IsWindow(window_)) DestroyWindow(window_);
        window_ = nullptr;
    }

    wlcom::ComPtr<IOleClientSite> site_;
    // Set from a successful activation until InPlaceDeactivate; while it is set, the site is still
    // owed an OnInPlaceDeactivate.
    wlcom::ComPtr<IOleInPlaceSite> inPlaceSite_;
    // Null while the control is not active. Go chooses between a posted and a direct event by it,
    // and DoVerb reports success by it.
    HWND window_ = nullptr;
    // Kept apart from the window title so that an address given before activation is not lost, and
    // get_LocationURL can answer without a window.
    std::wstring address_;
    EventPoint events_;
};

// Receiving end of the message posted by Go. The unique_ptr takes over the address, and the
// reference taken before posting keeps the control alive even if a sink makes the host drop its
// own.
void FirePosted(WPARAM wParam, LPARAM lParam) {
    auto* b = reinterpret_cast<StandInBrowser*>(wParam);
    std::unique_ptr<std::wstring> address(reinterpret_cast<std::wstring*>(lParam));
    b->FireFor(*address);
    // This may be the last reference and so destroy the control and its window; the window
    // procedure just returns after it and uses neither.
    b->Release();
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        // The window classes, the windows and the path written at registration all come from this
        // module object, so it has to be given the instance before anything else runs.
        wlcom::Module().Init(instance);
        // The module does nothing when threads start or end, so it asks not to be told.
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsEqualCLSID(clsid, CLSID_StandInBrowser)) return CLASS_E_CLASSNOTAVAILABLE;
    return wlcom::GetFactory<StandInBrowser>(iid, out);
}

extern "C" HRESULT WINAPI DllCanUnloadNow() { return wlcom::Module().CanUnloadNow(); }

namespace {

std::wstring ClassKey() { return L"CLSID\\" + wlcom::GuidText(CLSID_StandInBrowser); }

}  // namespace

// Points "Shell.Explorer" at the stand-in; the class id found there first is kept in the
// stand-in's own key so that unregistering puts it back.
extern "C" HRESULT WINAPI DllRegisterServer() {
    // Fetched first, so that a failure to find the module's own path returns before the registry
    // is touched.
    const std::wstring path = wlcom::Module().Path();
    if (path.empty()) return E_FAIL;
    const std::wstring ours = wlcom::GuidText(CLSID_StandInBrowser);
    // Both ids are read before anything is written: the current owner of "Shell.Explorer", and the
    // id an earlier registration may have saved.
    std::wstring previous;
    {
        wlcom::RegKey key;
        if (key.Open(HKEY_CLASSES_ROOT, kProgIdKey) == ERROR_SUCCESS) key.GetString(nullptr, previous);
    }
    std::wstring saved;
    {
        wlcom::RegKey key;
        if (key.Open(HKEY_CLASSES_ROOT, ClassKey().c_str()) == ERROR_SUCCESS) key.GetString(kSavedValue, saved);
    }
    wlcom::RegKey cls, server;
    // The conditions run in order and stop at the first failure, and InprocServer32 is created
    // inside the class key opened just before. The Apartment model makes COM keep calls on the
    // thread that created the control, which its window and its unlocked members depend on.
    if (cls.Create(HKEY_CLASSES_ROOT, ClassKey().c_str()) != ERROR_SUCCESS ||
        cls.SetString(nullptr, L"Wareloom stand-in browser control") != ERROR_SUCCESS ||
        server.Create(cls.Get(), L"InprocServer32") != ERROR_SUCCESS ||
        server.SetString(nullptr, path.c_str()) != ERROR_SUCCESS ||
        server.SetString(L"ThreadingModel", L"Apartment") != ERROR_SUCCESS)
        return E_FAIL;
    // A second registration keeps the first one's saved id.
    if (saved.empty() && lstrcmpiW(previous.c_str(), ours.c_str()) != 0)
        cls.SetString(kSavedValue, previous.c_str());
    wlcom::RegKey prog;
    if (prog.Create(HKEY_CLASSES_ROOT, kProgIdKey) != ERROR_SUCCESS) return E_FAIL;
    return prog.SetString(nullptr, ours.c_str()) == ERROR_SUCCESS ? S_OK : E_FAIL;
}

extern "C" HRESULT WINAPI DllUnregisterServer() {
    std::wstring saved;
    {
        wlcom::RegKey key;
        // Read before the tree is deleted, because the saved id is stored inside it.
        if (key.Open(HKEY_CLASSES_ROOT, ClassKey().c_str()) == ERROR_SUCCESS) key.GetString(kSavedValue, saved);
    }
    if (!saved.empty()) {
        wlcom::RegKey prog;
        if (prog.Create(HKEY_CLASSES_ROOT, kProgIdKey) == ERROR_SUCCESS) prog.SetString(nullptr, saved.c_str());
    }
    // Removes the class key with its InprocServer32 subkey and the saved id. The return value
    // reports this deletion alone.
    return wlcom::DeleteKeyTree(HKEY_CLASSES_ROOT, ClassKey().c_str()) == ERROR_SUCCESS ? S_OK : E_FAIL;
}
