// The COM classes of shelvant.dll and its exports. Apartment objects: counted with
// plain increments, used by one thread at a time.
#include "catalogue_engine.h"
#include "engine_log.h"
#include "engine_settings.h"
#include "error_container.h"
#include "lw_caller.h"
#include "soft_checker.h"
#include "module.h"
#include "registry.h"
#include <mutex>
#include <new>
#include <set>

extern "C" {
// The proxy/stub code generated from shelvant.idl, built with the "Prx" entry prefix.
BOOL WINAPI PrxDllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
// Each of these is called by the export of the same name without the prefix, after that export has
// dealt with this library's own part or, when unregistering, before it.
HRESULT WINAPI PrxDllGetClassObject(REFCLSID clsid, REFIID iid, void** out);
HRESULT WINAPI PrxDllCanUnloadNow();
HRESULT WINAPI PrxDllRegisterServer();
HRESULT WINAPI PrxDllUnregisterServer();
}

namespace {

// {48BF7477-0A1F-409C-9B96-FDC524E55E5E}
const GUID APPID_shelvant = {0x48BF7477, 0x0A1F, 0x409C, {0x9B, 0x96, 0xFD, 0xC5, 0x24, 0xE5, 0x5E, 0x5E}};

// Reference counting shared by the four classes; the module counts live objects.
template <class Interface>
class ComObject : public Interface {
public:
    ComObject() { wlcom::Module().ObjectCreated(); }
    virtual ~ComObject() { wlcom::Module().ObjectDestroyed(); }
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (!out) return E_POINTER;
        // Both identifiers give the same pointer, so comparing two IUnknown pointers tells whether
        // they are the same object, as COM requires.
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, __uuidof(Interface))) {
            *out = static_cast<Interface*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs_; }
    STDMETHODIMP_(ULONG) Release() override {
        if (--refs_ != 0) return refs_;
        // The destructor is virtual, so deleting through this base also destroys the members of
        // the implementing class. Nothing may touch refs_ after this, hence the literal 0 below.
        delete this;
        return 0;
    }

private:
    // Starts at zero: a new object has no owner until CreateObject takes the first reference.
    ULONG refs_ = 0;
};

// Holds a temporary reference across the query. On success the count goes 0, 1, 2, 1 and the
// caller owns the one that is left; for an unsupported interface it goes 0, 1, 0 and Release
// deletes the object.
template <class T>
HRESULT CreateObject(REFIID iid, void** out) noexcept {
    T* object = new (std::nothrow) T;
    if (!object) return E_OUTOFMEMORY;
    object->AddRef();
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
}

// Catalogue queries for the COM caller. Exceptions from the queries are swallowed, and a failed
// query shows as a null or zero output under S_OK, so callers must look at the output and not at
// the result. Of the methods added here only SetCallBack reports an error, for a null pointer.
class CShelvantImpl final : public ComObject<IShelvant> {
public:
    static HRESULT CreateInstance(REFIID iid, void** out) noexcept { return CreateObject<CShelvantImpl>(iid, out); }

    STDMETHODIMP Initialize(BSTR bstrFile) override {
        if (!bstrFile) return S_OK;
        try {
            engine_.Initialize(bstrFile);
            // The client and the error texts are set up only when the engine holds at least two
            // definitions. With fewer the call still returns S_OK.
            if (engine_.Definitions().size() >= 2) {
                CLWCaller::GetInstance();
                ProcessErrorContainer().SetupErrorInfo();
            }
        } catch (...) {
        }
        return S_OK;
    }
    STDMETHODIMP UnInitialize() override {
        CLWCaller::ReleaseInstance();
        // Only closed: the log is the whole process's, and other engine objects may write to it.
        EngineLog::GetInstance()->Close();
        ProcessErrorContainer().FreeErrorInfo();
        return S_OK;
    }
    STDMETHODIMP SetCallBack(IShelvantCallBack* callback) override {
        if (!callback) return E_POINTER;
        engine_.SetCallBack(callback);
        return S_OK;
    }
    STDMETHODIMP GetCategroy(BSTR* names, unsigned long* count) override {
        // Each output is cleared before both are required, so a caller that passes only one still
        // gets a defined value in it.
        if (names) *names = nullptr;
        if (count) *count = 0;
        if (!names || !count) return S_OK;
        try { engine_.GetCategroy(names, count); } catch (...) {}
        return S_OK;
    }
    STDMETHODIMP GetSoftCount(BSTR category, unsigned long* count) override {
        if (!count) return S_OK;
        *count = 0;
        try { engine_.GetSoftCount(category, count); } catch (...) {}
        return S_OK;
    }
    STDMETHODIMP GetAllSoft(BSTR category, IUnknown** iterator) override {
        if (!iterator) return S_OK;
        *iterator = nullptr;
        // HandOut records the chain before the caller sees it. The cast goes by way of
        // ISoftIterator because EndGet reads its token back as that type.
        try { *iterator = static_cast<ISoftIterator*>(HandOut(engine_.GetAllSoft(category))); } catch (...) {}
        return S_OK;
    }
    STDMETHODIMP SearchSoft(BSTR keyword, IUnknown** iterator) override {
        if (!iterator) return S_OK;
        *iterator = nullptr;
        try { *iterator = static_cast<ISoftIterator*>(HandOut(engine_.SearchSoft(keyword))); } catch (...) {}
        return S_OK;
    }
    // Ends a chain that GetAllSoft or SearchSoft handed out. The token is compared with the
    // recorded pointers before anything is read through it.
    STDMETHODIMP EndGet(long* token) override {
        // The token is the chain's first row as the query handed it out. Only a chain of
        // ours that is still out is freed: a repeated call, or a pointer into a marshalled
        // copy, must not free anything.
        auto* first = static_cast<CSoftIterator*>(reinterpret_cast<ISoftIterator*>(token));
        {
            std::lock_guard<std::mutex> hold(chainsLock_);
            // The erase is both the test and the claim: of two calls with the same token, one gets
            // 1 and frees the chain, the other gets 0 and returns.
            if (!first || chains_.erase(first) == 0) return S_OK;
        }
        // The chain has already left the set, so the lock is not needed while its rows are freed.
        FreeSoftRowChain(first);
        return S_OK;
    }
    STDMETHODIMP UpdateCache() override {
        // The work is recording checksums in the engine; a failure is not passed on to the caller.
        try { engine_.RecordChecksums(); } catch (...) {}
        return S_OK;
    }

private:
    // Remembers the first row of a new chain so that EndGet can recognise it. A query without rows
    // passes through as null and is not recorded, so the set never holds null.
    CSoftIterator* HandOut(CSoftIterator* first) {
        if (first) {
            std::lock_guard<std::mutex> hold(chainsLock_);
            chains_.insert(first);
        }
        return first;
    }

    CShelvantImplD engine_;
    // Guards chains_ alone; no engine query and no freeing of rows runs while it is held.
    std::mutex chainsLock_;
    std::set<CSoftIterator*> chains_;  // handed out and not yet ended
};

// The COM caller sees S_OK, except where the store must learn of a failure.
class CSoftCheckerImpl final : public ComObject<ISoftChecker> {
public:
    static HRESULT CreateInstance(REFIID iid, void** out) noexcept { return CreateObject<CSoftCheckerImpl>(iid, out); }
    // The argument is ignored: the checker settles its database folder when it is constructed.
    STDMETHODIMP Initialize(BSTR) override { return Run([&] { checker_.Initialize(); }); }
    STDMETHODIMP UnInitialize() override { return Run([&] { checker_.UnInitialize(); }); }
    STDMETHODIMP SetCallBack(IShelvantCallBack* callback) override {
        if (!callback) return E_POINTER;
        return Run([&] { checker_.SetCallBack(callback); });
    }
    // The number the checker returns is dropped here and in the similar requests below, so S_OK
    // means only that no exception was thrown, not that the client accepted the request.
    STDMETHODIMP InstallSoft(BSTR id) override { return Run([&] { checker_.InstallSoft(id); }); }
    STDMETHODIMP ReInstallSoft(BSTR id) override { return Run([&] { checker_.ReInstallSoft(id); }); }
    STDMETHODIMP UpdateSoft(BSTR id) override { return Run([&] { checker_.UpdateSoft(id); }); }
    STDMETHODIMP StopInstall(BSTR id) override { return Run([&] { checker_.StopInstall(id); }); }
    // Pausing makes the same request as stopping, and resuming makes the same request as a first
    // install.
    STDMETHODIMP PauseInstall(BSTR id) override { return Run([&] { checker_.StopInstall(id); }); }
    STDMETHODIMP ResumeInstall(BSTR id) override { return Run([&] { checker_.InstallSoft(id); }); }
    // The store takes S_OK as a finished uninstall.
    STDMETHODIMP UnInstallSoft(BSTR id) override {
        // Starts as a failure, so S_OK needs a call that ran to its end and returned 0. Without a
        // client the checker returns E_FAIL, which ends up as E_FAIL here too.
        long result = -1;
        const HRESULT hr = Run([&] { result = checker_.UnInstallSoft(id); });
        return FAILED(hr) || result != 0 ? E_FAIL : S_OK;
    }
    STDMETHODIMP LaunchSoft(BSTR id, BSTR target) override { return Run([&] { checker_.LaunchSoft(id, target); }); }
    STDMETHODIMP CheckAllInstalled() override { return Run([&] { checker_.CheckAllInstalled(); }); }
    STDMETHODIMP CheckAllInstalledCache() override { return Run([&] { checker_.CheckAllInstalledCache(); }); }
    STDMETHODIMP CheckOneInstalled(BSTR id) override {
        // E_FAIL stands for "not installed" as well as for a failed check. An empty id makes the
        // checker run the full check and answer true, which gives S_OK.
        bool installed = false;
        const HRESULT hr = Run([&] { installed = checker_.CheckOneInstalled(id); });
        return FAILED(hr) || !installed ? E_FAIL : S_OK;
    }
    STDMETHODIMP MakeInstallCache() override { return Run([&] { checker_.MakeInstallCache(); }); }
    STDMETHODIMP CheckAllUpdate() override { return Run([&] { checker_.CheckAllUpdate(); }); }
    STDMETHODIMP CheckAllUpdateCache() override { return Run([&] { checker_.CheckAllUpdateCache(); }); }
    STDMETHODIMP MakeUpdateCache() override { return Run([&] { checker_.MakeUpdateCache(); }); }
    STDMETHODIMP CheckAllUnInstall() override { return Run([&] { checker_.CheckAllUnInstall(); }); }
    // Both arguments are ignored; a request about one item reports the whole installed list.
    STDMETHODIMP CheckOneUnInstall(BSTR, BSTR) override { return Run([&] { checker_.CheckAllUnInstall(); }); }
    STDMETHODIMP MakeUnInstallCache() override { return S_OK; }

private:
    // No C++ exception may leave a COM method.
    template <class F>
    static HRESULT Run(F&& work) noexcept {
        try {
            work();
            return S_OK;
        } catch (...) {
            // Every exception becomes this code whatever its cause, so it tells the caller only
            // that the work did not finish.
            return E_OUTOFMEMORY;
        }
    }
    CSoftCheckerD checker_;
};

// Engine settings for the COM caller. The methods added here return S_OK in every case, so a load
// or save that threw cannot be told from one that worked.
class CShelvantSetting final : public ComObject<IShelvantSetting> {
public:
    static HRESULT CreateInstance(REFIID iid, void** out) noexcept { return CreateObject<CShelvantSetting>(iid, out); }
    STDMETHODIMP LoadSetting(BSTR path) override {
        try { setting_.LoadSetting(path); } catch (...) {}
        return S_OK;
    }
    STDMETHODIMP SaveSetting() override {
        try { setting_.SaveSetting(); } catch (...) {}
        return S_OK;
    }
    STDMETHODIMP GetCachePath(BSTR* path) override { return Hand(path, [&] { return setting_.GetCachePath(); }); }
    STDMETHODIMP SetCachePath(BSTR path) override {
        try { setting_.SetCachePath(path); } catch (...) {}
        return S_OK;
    }
    STDMETHODIMP GetDefaultCachePath(BSTR* path) override {
        return Hand(path, [&] { return setting_.GetDefaultCachePath(); });
    }
    STDMETHODIMP GetTaskCount(unsigned long* count) override {
        if (count) *count = setting_.GetTaskCount();
        return S_OK;
    }
    STDMETHODIMP SetTaskCount(unsigned long count) override {
        setting_.SetTaskCount(count);
        return S_OK;
    }

private:
    // An empty string rather than null when there is nothing.
    template <class F>
    static HRESULT Hand(BSTR* out, F&& get) noexcept {
        // The caller owns the string it receives and frees it with SysFreeString.
        if (!out) return S_OK;
        *out = nullptr;
        try {
            const std::wstring text = get();
            *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
        } catch (...) {
        }
        // Still null here after an exception or a failed allocation. The empty string lets callers
        // read the result as text, unless this allocation fails as well.
        if (!*out) *out = SysAllocString(L"");
        return S_OK;
    }
    CShelvantSettingD setting_;
};

// Holds no state of its own: each instance forwards to the one process-wide container, so an error
// code set through one object is what the others read.
class CErrorContainer final : public ComObject<IErrorContainer> {
public:
    static HRESULT CreateInstance(REFIID iid, void** out) noexcept { return CreateObject<CErrorContainer>(iid, out); }
    // Within this class the name hides the Win32 GetLastError; a call to that one would need the
    // :: prefix.
    STDMETHODIMP GetLastError(long* code) override {
        if (code) *code = ProcessErrorContainer().GetLastError();
        return S_OK;
    }
    STDMETHODIMP GetErrorMsg(long code, BSTR* message) override {
        if (!message) return E_POINTER;
        *message = nullptr;
        try { *message = ProcessErrorContainer().GetErrorMsg(code); } catch (...) {}
        // A code without a message and an exception during the lookup look the same to the caller:
        // E_FAIL and a null string.
        return *message ? S_OK : E_FAIL;
    }
    STDMETHODIMP SetLastError(long code) override {
        ProcessErrorContainer().SetLastError(code);
        return S_OK;
    }
    STDMETHODIMP SetupErrorInfo() override {
        try { ProcessErrorContainer().SetupErrorInfo(); } catch (...) {}
        return S_OK;
    }
    STDMETHODIMP FreeErrorInfo() override {
        ProcessErrorContainer().FreeErrorInfo();
        return S_OK;
    }
};

// Registration and unregistration both walk this table, so a row added here is covered by both.
// DllGetClassObject does not use it and needs its own branch for a new CLSID.
const wlcom::ClassRegistration kClasses[] = {
    {&CLSID_Shelvant, L"shelvant.Shelvant.1", L"shelvant.Shelvant", L"Shelvant Class", L"Apartment", &APPID_shelvant, &LIBID_shelvantLib},
    {&CLSID_SoftChecker, L"shelvant.SoftChecker.1", L"shelvant.SoftChecker", L"SoftChecker Class", L"Apartment", &APPID_shelvant, &LIBID_shelvantLib},
    {&CLSID_ShelvantSetting, L"shelvant.ShelvantSetting.1", L"shelvant.ShelvantSetting", L"ShelvantSetting Class", L"Apartment", &APPID_shelvant, &LIBID_shelvantLib},
    {&CLSID_ErrorContainer, L"shelvant.ErrorContainer.1", L"shelvant.ErrorContainer", L"ErrorContainer Class", L"Apartment", &APPID_shelvant, &LIBID_shelvantLib},
};

// The part after the last backslash: C:\Apps\shelvant.dll gives shelvant.dll. A path without a
// backslash comes back whole, and an empty path stays empty, which DllUnregisterServer tests for.
std::wstring ModuleFileName() {
    const std::wstring path = wlcom::Module().Path();
    const size_t slash = path.find_last_of(L'\\');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Sets up this library's own state on process attach, then passes every reason on to the generated
// proxy code, whose answer decides whether the load succeeds.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        wlcom::Module().Init(instance);
        ProcessErrorContainer();  // the process-wide error table lives as long as the library
    }
    return PrxDllMain(instance, reason, reserved);
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (IsEqualCLSID(clsid, CLSID_Shelvant)) return wlcom::GetFactory<CShelvantImpl>(iid, out);
    if (IsEqualCLSID(clsid, CLSID_SoftChecker)) return wlcom::GetFactory<CSoftCheckerImpl>(iid, out);
    if (IsEqualCLSID(clsid, CLSID_ShelvantSetting)) return wlcom::GetFactory<CShelvantSetting>(iid, out);
    if (IsEqualCLSID(clsid, CLSID_ErrorContainer)) return wlcom::GetFactory<CErrorContainer>(iid, out);
    // Any other CLSID may be that of the proxy/stub factory, which COM asks for when it marshals
    // these interfaces between apartments or processes.
    return PrxDllGetClassObject(clsid, iid, out);
}

// Objects and proxy code live in the same library, so both must be idle; a refusal from either
// keeps it loaded.
STDAPI DllCanUnloadNow() {
    if (wlcom::Module().CanUnloadNow() != S_OK) return S_FALSE;
    return PrxDllCanUnloadNow();
}

// Stops at the first failure and leaves in place what was registered up to then. The AppID goes
// first because every class row refers to it.
STDAPI DllRegisterServer() {
    const std::wstring path = wlcom::Module().Path();
    if (path.empty()) return E_FAIL;
    HRESULT hr = wlcom::RegisterAppId(APPID_shelvant, L"shelvant", ModuleFileName().c_str());
    if (FAILED(hr)) return hr;
    for (const auto& reg : kClasses)
        if (FAILED(hr = wlcom::RegisterInprocClass(reg, path.c_str()))) return hr;
    if (FAILED(hr = wlcom::RegisterModuleTypeLib(path.c_str()))) return hr;
    return PrxDllRegisterServer();
}

STDAPI DllUnregisterServer() {
    const std::wstring path = wlcom::Module().Path();
    // Without our own file name the AppID keys below would name the whole AppID tree.
    if (path.empty() || ModuleFileName().empty()) return E_FAIL;
    HRESULT result = S_OK;
    // Remembers only the first failure and lets the remaining steps run: results of S_OK, E_FAIL
    // and E_ACCESSDENIED in turn make the function return E_FAIL.
    auto keep = [&result](HRESULT hr) { if (FAILED(hr) && SUCCEEDED(result)) result = hr; };
    // The steps run in the reverse of the registration order, and each is tried even if an earlier
    // one failed, so that as much as possible is removed.
    keep(PrxDllUnregisterServer());
    keep(wlcom::UnregisterModuleTypeLib(path.c_str()));
    for (const auto& reg : kClasses) keep(wlcom::UnregisterInprocClass(reg));
    keep(wlcom::UnregisterAppId(APPID_shelvant, ModuleFileName().c_str()));
    return result;
}
