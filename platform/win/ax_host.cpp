/*
 * Hosts one OLE control inside a window of its own class. The window procedure creates an AxSite
 * at WM_CREATE and keeps its pointer in the window's extra bytes, where the public functions find
 * it again. The site loads the control by name, activates it in place and passes size changes on.
 * Teardown has two steps: WM_DESTROY lets go of the control, then WM_NCDESTROY drops the host's
 * reference to the site.
 */
#include "ax_host.h"

#include <ocidl.h>
#include <ole2.h>

#include <string>

#include "com_object.h"

namespace wlwin {
namespace {

class AxSite;

// The frame and UI window that GetWindowContext hands out: the host's top-level window.
// It lives inside its site and shares the site's reference count. A plain host has no
// tool space, menus or status bar to offer.
class AxFrame final : public wlcom::SharedCount<AxFrame, IOleInPlaceFrame> {
public:
    explicit AxFrame(AxSite* site);
    bool Answers(REFIID iid) const {
        return IsEqualIID(iid, IID_IOleWindow) || IsEqualIID(iid, IID_IOleInPlaceUIWindow) ||
               IsEqualIID(iid, IID_IOleInPlaceFrame);
    }
    STDMETHODIMP GetWindow(HWND* out) override;
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP GetBorder(LPRECT) override { return INPLACE_E_NOTOOLSPACE; }
    STDMETHODIMP RequestBorderSpace(LPCBORDERWIDTHS) override { return INPLACE_E_NOTOOLSPACE; }
    STDMETHODIMP SetBorderSpace(LPCBORDERWIDTHS) override { return S_OK; }
    STDMETHODIMP SetActiveObject(IOleInPlaceActiveObject*, LPCOLESTR) override { return S_OK; }
    STDMETHODIMP InsertMenus(HMENU, LPOLEMENUGROUPWIDTHS) override { return S_OK; }
    STDMETHODIMP SetMenu(HMENU, HOLEMENU, HWND) override { return S_OK; }
    STDMETHODIMP RemoveMenus(HMENU) override { return S_OK; }
    STDMETHODIMP SetStatusText(LPCOLESTR) override { return S_OK; }
    STDMETHODIMP EnableModeless(BOOL) override { return S_OK; }
    STDMETHODIMP TranslateAccelerator(LPMSG, WORD) override { return S_FALSE; }

private:
    // A plain pointer, not a counted one: the frame is a member of this site and can't outlive it.
    AxSite* site_;
};

// The control's site: client site and in-place site of one host window.
// Reference-counted: the host holds one reference, the control its own.
class AxSite final : public wlcom::RefCounted<AxSite, IOleClientSite, IOleInPlaceSite> {
public:
    explicit AxSite(HWND host) : host_(host), frame_(this) {}

    // IOleClientSite
    STDMETHODIMP SaveObject() override { return E_NOTIMPL; }
    STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker** out) override {
        if (out) *out = nullptr;
        return E_NOTIMPL;
    }
    STDMETHODIMP GetContainer(IOleContainer** out) override {
        if (out) *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP ShowObject() override { return S_OK; }
    STDMETHODIMP OnShowWindow(BOOL) override { return S_OK; }
    STDMETHODIMP RequestNewObjectLayout() override { return E_NOTIMPL; }

    // IOleWindow
    STDMETHODIMP GetWindow(HWND* out) override {
        if (!out) return E_POINTER;
        *out = host_;
        return host_ ? S_OK : E_FAIL;
    }
    STDMETHODIMP ContextSensitiveHelp(BOOL) override { return E_NOTIMPL; }

    // IOleInPlaceSite
    STDMETHODIMP CanInPlaceActivate() override { return host_ ? S_OK : S_FALSE; }
    STDMETHODIMP OnInPlaceActivate() override {
        active_ = true;
        return S_OK;
    }
    STDMETHODIMP OnUIActivate() override { return S_OK; }
    // Frame and document window are the same object here, but the caller releases each pointer
    // separately, so each gets its own AddRef. Position and clip are both the host's whole client
    // area.
    STDMETHODIMP GetWindowContext(IOleInPlaceFrame** frame, IOleInPlaceUIWindow** doc, LPRECT pos, LPRECT clip,
                                  LPOLEINPLACEFRAMEINFO info) override {
        if (!frame || !doc || !pos || !clip || !info) return E_POINTER;
        *frame = &frame_;
        frame_.AddRef();
        *doc = &frame_;
        frame_.AddRef();
        GetClientRect(host_, pos);
        *clip = *pos;
        info->fMDIApp = FALSE;
        info->hwndFrame = FrameWindow();
        info->haccel = nullptr;
        info->cAccelEntries = 0;
        return S_OK;
    }
    STDMETHODIMP Scroll(SIZE) override { return E_NOTIMPL; }
    STDMETHODIMP OnUIDeactivate(BOOL) override { return S_OK; }
    STDMETHODIMP OnInPlaceDeactivate() override {
        active_ = false;
        return S_OK;
    }
    STDMETHODIMP DiscardUndoState() override { return S_OK; }
    STDMETHODIMP DeactivateAndUndo() override { return S_OK; }
    // Grants the control whatever rectangle it asks for. Until Create has fetched inPlace_,
    // requests are answered S_OK without effect; the Resize at the end of Create then sets the
    // size.
    STDMETHODIMP OnPosRectChange(LPCRECT rc) override {
        if (rc && inPlace_) inPlace_->SetObjectRects(rc, rc);
        return S_OK;
    }

    // Climbs to the top-level window above the host; a host that is itself top-level gets itself.
    HWND FrameWindow() const {
        HWND root = host_ ? GetAncestor(host_, GA_ROOT) : nullptr;
        return root ? root : host_;
    }

    HRESULT Create(const wchar_t* name);
    void Resize();
    void Destroy();
    // Lends the pointer without AddRef; a caller that keeps it must add its own reference.
    IUnknown* Control() const { return control_; }

private:
    friend class wlcom::RefCounted<AxSite, IOleClientSite, IOleInPlaceSite>;
    // Private so that the site ends through its reference count, not by a direct delete.
    ~AxSite() = default;
    // Each cast picks the base whose method table matches the interface asked for. IOleWindow is
    // served through IOleInPlaceSite, which derives from it.
    IUnknown* Interface(REFIID iid) {
        if (IsEqualIID(iid, IID_IOleClientSite)) return static_cast<IOleClientSite*>(this);
        if (IsEqualIID(iid, IID_IOleWindow) || IsEqualIID(iid, IID_IOleInPlaceSite))
            return static_cast<IOleInPlaceSite*>(this);
        return nullptr;
    }

    HWND host_;
    AxFrame frame_;
    // Set and cleared by the control's own callbacks; Destroy reads it to decide whether to
    // deactivate.
    bool active_ = false;
    // This and the next two fields are separate references to the same control, each released in
    // Destroy. inPlace_ may stay null while the others are set.
    IUnknown* control_ = nullptr;
    IOleObject* ole_ = nullptr;
    IOleInPlaceObject* inPlace_ = nullptr;
};

// AxSite inherits IUnknown through both of its interfaces, so the cast names which one to use.
AxFrame::AxFrame(AxSite* site) : SharedCount(static_cast<IOleClientSite*>(site)), site_(site) {}
STDMETHODIMP AxFrame::GetWindow(HWND* out) {
    if (!out) return E_POINTER;
    *out = site_->FrameWindow();
    return *out ? S_OK : E_FAIL;
}

// Expects that no control is held yet, as the pointers are overwritten without a release. A
// failure leaves all of them null, so another attempt can follow.
HRESULT AxSite::Create(const wchar_t* name) {
    if (!name || !*name) return E_INVALIDARG;
    CLSID clsid;
    // A leading brace means a class id in text form; anything else is looked up as a ProgID.
    HRESULT hr = name[0] == L'{' ? CLSIDFromString(const_cast<LPOLESTR>(name), &clsid) : CLSIDFromProgID(name, &clsid);
    if (FAILED(hr)) return hr;
    IUnknown* control = nullptr;
    hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown, reinterpret_cast<void**>(&control));
    if (FAILED(hr) || !control) return FAILED(hr) ? hr : E_FAIL;
    IOleObject* ole = nullptr;
    hr = control->QueryInterface(IID_IOleObject, reinterpret_cast<void**>(&ole));
    if (FAILED(hr) || !ole) {
        control->Release();
        return E_NOINTERFACE;
    }
    // From here the members own both references, and a later failure is undone by Destroy instead
    // of by hand.
    control_ = control;
    ole_ = ole;

    // Controls that want the site before their state (the browser does) get it first.
    DWORD misc = 0;
    // If this call fails, misc stays 0 and the site is set after InitNew.
    ole_->GetMiscStatus(DVASPECT_CONTENT, &misc);
    if (misc & OLEMISC_SETCLIENTSITEFIRST) ole_->SetClientSite(static_cast<IOleClientSite*>(this));
    IPersistStreamInit* init = nullptr;
    if (SUCCEEDED(control_->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&init))) && init) {
        init->InitNew();
        init->Release();
    }
    if (!(misc & OLEMISC_SETCLIENTSITEFIRST)) ole_->SetClientSite(static_cast<IOleClientSite*>(this));

    RECT rc;
    GetClientRect(host_, &rc);
    // The control calls back into this site during the verb, for its window context and to report
    // activation, so the site must be set by now.
    hr = ole_->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, static_cast<IOleClientSite*>(this), 0, host_, &rc);
    if (FAILED(hr)) {
        Destroy();
        return hr;
    }
    if (FAILED(control_->QueryInterface(IID_IOleInPlaceObject, reinterpret_cast<void**>(&inPlace_)))) inPlace_ = nullptr;
    Resize();
    return S_OK;
}

void AxSite::Resize() {
    if (!inPlace_) return;
    RECT rc;
    GetClientRect(host_, &rc);
    inPlace_->SetObjectRects(&rc, &rc);
}

// Also runs after a failed Create and again at WM_DESTROY; each pointer is nulled once released,
// so a repeat does nothing. The in-place interface goes first, while the control is still open.
// Clearing the client site makes the control give up its reference to this site, which would
// otherwise keep both alive.
void AxSite::Destroy() {
    if (inPlace_) {
        if (active_) inPlace_->InPlaceDeactivate();
        inPlace_->Release();
        inPlace_ = nullptr;
    }
    if (ole_) {
        ole_->Close(OLECLOSE_NOSAVE);
        ole_->SetClientSite(nullptr);
        ole_->Release();
        ole_ = nullptr;
    }
    if (control_) {
        control_->Release();
        control_ = nullptr;
    }
}

// Null before WM_CREATE has stored the site and after WM_NCDESTROY, since Windows zeroes the extra
// bytes; callers must check.
AxSite* SiteOf(HWND wnd) { return reinterpret_cast<AxSite*>(GetWindowLongPtrW(wnd, 0)); }

LRESULT CALLBACK AxHostProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_CREATE: {
        auto* site = new AxSite(wnd);
        // Stored before Create, because activating the control can send messages to this window
        // that need the site.
        SetWindowLongPtrW(wnd, 0, reinterpret_cast<LONG_PTR>(site));
        // Create's result is dropped: when the control fails to load, the window still opens,
        // empty, and AxHostCreateControl can try again.
        const auto* cs = reinterpret_cast<const CREATESTRUCTW*>(lParam);
        // The text is a name only when it is a string, not a resource ordinal.
        if (cs->lpszName && !IS_INTRESOURCE(cs->lpszName) && *cs->lpszName) site->Create(cs->lpszName);
        return 0;
    }
    case WM_SIZE:
        if (AxSite* site = SiteOf(wnd)) site->Resize();
        return 0;
    case WM_ERASEBKGND:
        // An empty host paints its background; a control covers the whole client area.
        if (AxSite* site = SiteOf(wnd); site && site->Control()) return 1;
        break;
    // Child windows still exist at this point, so the control can shut down with its own window
    // intact.
    case WM_DESTROY:
        if (AxSite* site = SiteOf(wnd)) site->Destroy();
        break;
    case WM_NCDESTROY:
        if (AxSite* site = SiteOf(wnd)) {
            // The slot is emptied before the release, so no later lookup finds a site that may be
            // gone.
            SetWindowLongPtrW(wnd, 0, 0);
            site->Release();
        }
        break;
    default:
        break;
    }
    return DefWindowProcW(wnd, msg, wParam, lParam);
}

// Looks up the module by the address of a function in it, which works in a program or a DLL. The
// reference count is left unchanged, so there is no handle to free.
HINSTANCE ThisModule() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&AxHostProc), &module);
    return module;
}

bool RegisterNow() {
    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    HINSTANCE inst = ThisModule();
    if (GetClassInfoExW(inst, kAxHostClassName, &wc)) return true;
    wc.cbSize = sizeof wc;
    wc.style = CS_DBLCLKS;
    wc.lpfnWndProc = AxHostProc;
    // Room for the AxSite pointer that SiteOf reads at offset 0.
    wc.cbWndExtra = sizeof(LONG_PTR);
    wc.hInstance = inst;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = kAxHostClassName;
    // A class that already exists counts as success, in case it was registered after the check
    // above.
    return RegisterClassExW(&wc) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

// Guards SiteOf: another class's extra bytes would not hold an AxSite pointer. The comparison
// ignores case, as Windows does for class names.
bool IsHost(HWND wnd) {
    wchar_t cls[32];
    return wnd && IsWindow(wnd) && GetClassNameW(wnd, cls, 32) && lstrcmpiW(cls, kAxHostClassName) == 0;
}

}  // namespace

// Registration is tried once, on the first call; later calls return that same result, even a
// failure.
bool AxHostRegister() noexcept {
    static const bool registered = RegisterNow();
    return registered;
}

// A host takes one control at a time: a second request answers E_FAIL and leaves the first in
// place.
HRESULT AxHostCreateControl(HWND host, const wchar_t* name) noexcept {
    if (!IsHost(host)) return E_INVALIDARG;
    AxSite* site = SiteOf(host);
    if (!site) return E_UNEXPECTED;
    if (site->Control()) return E_FAIL;
    return site->Create(name);
}

// On success the caller owns a reference and must release it; on failure *out is null.
HRESULT AxHostGetControl(HWND host, IUnknown** out) noexcept {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!IsHost(host)) return E_INVALIDARG;
    AxSite* site = SiteOf(host);
    if (!site || !site->Control()) return E_FAIL;
    *out = site->Control();
    (*out)->AddRef();
    return S_OK;
}

}  // namespace wlwin
