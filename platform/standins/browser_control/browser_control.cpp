// Stand-in for the browser control, for tests of programs that host "Shell.Explorer".
// It is an in-place control with a window of its own that paints the last address it
// was given, and journals what its host does to it, one UTF-8 line per call, to the file
// named by %WARELOOM_BROWSER_JOURNAL%:
//   create | refused | SetClientSite set|null | DoVerb <verb> context=<0|1>
//   SetObjectRects <left> <top> <right> <bottom> | Navigate2 <address> | Navigate <address>
//   InPlaceDeactivate | Close | destroy
// With %WARELOOM_BROWSER_REFUSE% set to 1 the class factory refuses to create it.
// Never shipped; its registration (regsvr32) points "Shell.Explorer" at it and /u puts
// the previous class id back.
#include <windows.h>
#include <exdisp.h>
#include <ole2.h>
#include <oleidl.h>

#include <string>

#include "com_ptr.h"
#include "module.h"
#include "registry.h"

namespace {

// {73A31692-DDE6-4C3F-BD26-7F37C13CE52E}
const CLSID CLSID_StandInBrowser = {0x73a31692, 0xdde6, 0x4c3f, {0xbd, 0x26, 0x7f, 0x37, 0xc1, 0x3c, 0xe5, 0x2e}};
const wchar_t kProgIdKey[] = L"Shell.Explorer\\CLSID";
const wchar_t kSavedValue[] = L"PreviousShellExplorer";
const wchar_t kWindowClass[] = L"wareloom.standin.browser";

std::string Utf8(const std::wstring& w) {
    if (w.empty()) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), &s[0], n, nullptr, nullptr);
    return s;
}

void Journal(const std::string& line) {
    wchar_t path[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"WARELOOM_BROWSER_JOURNAL", path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    HANDLE f = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(f, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(f);
}

std::wstring VariantText(const VARIANT* v) {
    if (!v) return std::wstring();
    if (V_VT(v) == VT_BSTR) return V_BSTR(v) ? std::wstring(V_BSTR(v), SysStringLen(V_BSTR(v))) : std::wstring();
    if (V_VT(v) == (VT_BSTR | VT_BYREF) && V_BSTRREF(v) && *V_BSTRREF(v))
        return std::wstring(*V_BSTRREF(v), SysStringLen(*V_BSTRREF(v)));
    if (V_VT(v) == (VT_VARIANT | VT_BYREF)) return VariantText(V_VARIANTREF(v));
    return std::wstring();
}

LRESULT CALLBACK BrowserWndProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_PAINT) {
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(wnd, &ps);
        RECT rc;
        GetClientRect(wnd, &rc);
        FillRect(dc, &rc, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
        FrameRect(dc, &rc, static_cast<HBRUSH>(GetStockObject(GRAY_BRUSH)));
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
    if (msg == WM_ERASEBKGND) return 1;
    return DefWindowProcW(wnd, msg, wParam, lParam);
}

void RegisterWindowClass() {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = BrowserWndProc;
    wc.hInstance = wlcom::Module().Handle();
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.lpszClassName = kWindowClass;
    RegisterClassW(&wc);  // a second registration fails harmlessly
}

class StandInBrowser final : public IWebBrowser2, public IOleObject, public IOleInPlaceObject {
public:
    static HRESULT CreateInstance(const IID& iid, void** out) noexcept {
        *out = nullptr;
        wchar_t refuse[8];
        DWORD n = GetEnvironmentVariableW(L"WARELOOM_BROWSER_REFUSE", refuse, 8);
        if (n > 0 && n < 8 && lstrcmpW(refuse, L"1") == 0) {
            Journal("refused");
            return E_FAIL;
        }
        auto* b = new (std::nothrow) StandInBrowser();
        if (!b) return E_OUTOFMEMORY;
        Journal("create");
        HRESULT hr = b->QueryInterface(iid, out);
        b->Release();
        return hr;
    }

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IDispatch) || IsEqualIID(iid, IID_IWebBrowser) ||
            IsEqualIID(iid, IID_IWebBrowserApp) || IsEqualIID(iid, IID_IWebBrowser2)) {
            *out = static_cast<IWebBrowser2*>(this);
        } else if (IsEqualIID(iid, IID_IOleObject)) {
            *out = static_cast<IOleObject*>(this);
        } else if (IsEqualIID(iid, IID_IOleWindow) || IsEqualIID(iid, IID_IOleInPlaceObject)) {
            *out = static_cast<IOleInPlaceObject*>(this);
        } else {
            *out = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    STDMETHODIMP_(ULONG) Release() override {
        LONG n = InterlockedDecrement(&refs_);
        if (n == 0) delete this;
        return static_cast<ULONG>(n);
    }

    // IDispatch: no type information; callers use the vtable.
    STDMETHODIMP GetTypeInfoCount(UINT* n) override {
        if (n) *n = 0;
        return S_OK;
    }
    STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    STDMETHODIMP Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    // IWebBrowser
    STDMETHODIMP GoBack() override { return E_NOTIMPL; }
    STDMETHODIMP GoForward() override { return E_NOTIMPL; }
    STDMETHODIMP GoHome() override { return E_NOTIMPL; }
    STDMETHODIMP GoSearch() override { return E_NOTIMPL; }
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
    STDMETHODIMP put_Silent(VARIANT_BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP get_RegisterAsBrowser(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP put_RegisterAsBrowser(VARIANT_BOOL) override { return E_NOTIMPL; }
    STDMETHODIMP get_RegisterAsDropTarget(VARIANT_BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP put_RegisterAsDropTarget(VARIANT_BOOL) override { return E_NOTIMPL; }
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
    STDMETHODIMP GetClientSite(IOleClientSite** out) override {
        if (!out) return E_POINTER;
        *out = site_.Get();
        if (*out) (*out)->AddRef();
        return S_OK;
    }
    STDMETHODIMP SetHostNames(LPCOLESTR, LPCOLESTR) override { return S_OK; }
    STDMETHODIMP Close(DWORD) override {
        Journal("Close");
        DestroyOwnWindow();
        return S_OK;
    }
    STDMETHODIMP SetMoniker(DWORD, IMoniker*) override { return E_NOTIMPL; }
    STDMETHODIMP GetMoniker(DWORD, DWORD, IMoniker**) override { return E_NOTIMPL; }
    STDMETHODIMP InitFromData(IDataObject*, BOOL, DWORD) override { return E_NOTIMPL; }
    STDMETHODIMP GetClipboardData(DWORD, IDataObject**) override { return E_NOTIMPL; }
    STDMETHODIMP DoVerb(LONG verb, LPMSG, IOleClientSite* site, LONG, HWND parent, LPCRECT rc) override {
        if (site && !site_) site_.Reset(site);
        bool context = false;
        wlcom::ComPtr<IOleInPlaceSite> inPlace;
        if (site_ && SUCCEEDED(site_->QueryInterface(IID_IOleInPlaceSite, inPlace.OutVoid())) && inPlace) {
            HWND siteWnd = nullptr;
            if (inPlace->CanInPlaceActivate() == S_OK && SUCCEEDED(inPlace->GetWindow(&siteWnd)) && siteWnd) {
                inPlace->OnInPlaceActivate();
                wlcom::ComPtr<IOleInPlaceFrame> frame;
                wlcom::ComPtr<IOleInPlaceUIWindow> ui;
                RECT pos = {}, clip = {};
                OLEINPLACEFRAMEINFO info = {};
                info.cb = sizeof info;
                HWND frameWnd = nullptr;
                if (SUCCEEDED(inPlace->GetWindowContext(frame.Out(), ui.Out(), &pos, &clip, &info)) && frame &&
                    SUCCEEDED(frame->GetWindow(&frameWnd)) && frameWnd == GetAncestor(siteWnd, GA_ROOT) &&
                    info.hwndFrame == frameWnd)
                    context = true;
                if (!window_) {
                    RegisterWindowClass();
                    RECT r = rc ? *rc : pos;
                    window_ = CreateWindowExW(0, kWindowClass, address_.c_str(), WS_CHILD | WS_VISIBLE, r.left, r.top,
                                              r.right - r.left, r.bottom - r.top, parent ? parent : siteWnd, nullptr,
                                              wlcom::Module().Handle(), nullptr);
                }
                inPlaceSite_ = inPlace;
            }
        }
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
    STDMETHODIMP SetObjectRects(LPCRECT pos, LPCRECT) override {
        if (!pos) return E_POINTER;
        Journal("SetObjectRects " + std::to_string(pos->left) + " " + std::to_string(pos->top) + " " +
                std::to_string(pos->right) + " " + std::to_string(pos->bottom));
        if (window_)
            MoveWindow(window_, pos->left, pos->top, pos->right - pos->left, pos->bottom - pos->top, TRUE);
        return S_OK;
    }
    STDMETHODIMP ReactivateAndUndo() override { return E_NOTIMPL; }

private:
    StandInBrowser() { wlcom::Module().ObjectCreated(); }
    ~StandInBrowser() {
        DestroyOwnWindow();
        Journal("destroy");
        wlcom::Module().ObjectDestroyed();
    }
    StandInBrowser(const StandInBrowser&) = delete;
    StandInBrowser& operator=(const StandInBrowser&) = delete;

    HRESULT Go(const char* call, const std::wstring& address) {
        address_ = address;
        Journal(std::string(call) + " " + Utf8(address));
        if (window_) {
            SetWindowTextW(window_, address_.c_str());
            InvalidateRect(window_, nullptr, TRUE);
        }
        return S_OK;
    }
    void DestroyOwnWindow() {
        if (window_ && IsWindow(window_)) DestroyWindow(window_);
        window_ = nullptr;
    }

    volatile LONG refs_ = 1;
    wlcom::ComPtr<IOleClientSite> site_;
    wlcom::ComPtr<IOleInPlaceSite> inPlaceSite_;
    HWND window_ = nullptr;
    std::wstring address_;
};

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        wlcom::Module().Init(instance);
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
    const std::wstring path = wlcom::Module().Path();
    if (path.empty()) return E_FAIL;
    const std::wstring ours = wlcom::GuidText(CLSID_StandInBrowser);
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
        if (key.Open(HKEY_CLASSES_ROOT, ClassKey().c_str()) == ERROR_SUCCESS) key.GetString(kSavedValue, saved);
    }
    if (!saved.empty()) {
        wlcom::RegKey prog;
        if (prog.Create(HKEY_CLASSES_ROOT, kProgIdKey) == ERROR_SUCCESS) prog.SetString(nullptr, saved.c_str());
    }
    return wlcom::DeleteKeyTree(HKEY_CLASSES_ROOT, ClassKey().c_str()) == ERROR_SUCCESS ? S_OK : E_FAIL;
}
