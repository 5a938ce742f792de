// The COM classes of shelvant.dll and its exports. Apartment objects: counted with
// plain increments, used by one thread at a time.
#include "catalogue_engine.h"
#include "engine_log.h"
#include "error_container.h"
#include "module.h"
#include "registry.h"
#include <mutex>
#include <new>
#include <set>

extern "C" {
// The proxy/stub code generated from shelvant.idl, built with the "Prx" entry prefix.
BOOL WINAPI PrxDllMain(HINSTANCE instance, DWORD reason, LPVOID reserved);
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
        delete this;
        return 0;
    }

private:
    ULONG refs_ = 0;
};

template <class T>
HRESULT CreateObject(REFIID iid, void** out) noexcept {
    T* object = new (std::nothrow) T;
    if (!object) return E_OUTOFMEMORY;
    object->AddRef();
    const HRESULT hr = object->QueryInterface(iid, out);
    object->Release();
    return hr;
}

class CShelvantImpl final : public ComObject<IShelvant> {
public:
    static HRESULT CreateInstance(REFIID iid, void** out) noexcept { return CreateObject<CShelvantImpl>(iid, out); }

    STDMETHODIMP Initialize(BSTR bstrFile) override {
        if (!bstrFile) return S_OK;
        try {
            engine_.Initialize(bstrFile);
            if (engine_.Definitions().size() >= 2) {
                // The game-service client joins here once the game service exists.
                ProcessErrorContainer().SetupErrorInfo();
            }
        } catch (...) {
        }
        return S_OK;
    }
    STDMETHODIMP UnInitialize() override {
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
        try { *iterator = HandOut(engine_.GetAllSoft(category)); } catch (...) {}
        return S_OK;
    }
    STDMETHODIMP SearchSoft(BSTR keyword, IUnknown** iterator) override {
        if (!iterator) return S_OK;
        *iterator = nullptr;
        try { *iterator = HandOut(engine_.SearchSoft(keyword)); } catch (...) {}
        return S_OK;
    }
    STDMETHODIMP EndGet(long* token) override {
        // The token is the chain's first row as the query handed it out. Only a chain of
        // ours that is still out is freed: a repeated call, or a pointer into a marshalled
        // copy, must not free anything.
        auto* first = static_cast<CSoftIterator*>(reinterpret_cast<ISoftIterator*>(token));
        {
            std::lock_guard<std::mutex> hold(chainsLock_);
            if (!first || chains_.erase(first) == 0) return S_OK;
        }
        FreeSoftRowChain(first);
        return S_OK;
    }
    STDMETHODIMP UpdateCache() override {
        try { engine_.RecordChecksums(); } catch (...) {}
        return S_OK;
    }

private:
    CSoftIterator* HandOut(CSoftIterator* first) {
        if (first) {
            std::lock_guard<std::mutex> hold(chainsLock_);
            chains_.insert(first);
        }
        return first;
    }

    CShelvantImplD engine_;
    std::mutex chainsLock_;
    std::set<CSoftIterator*> chains_;  // handed out and not yet ended
};

// Install-state checking is not part of this library yet: every method answers S_OK
// and does nothing.
class CSoftCheckerImpl final : public ComObject<ISoftChecker> {
public:
    static HRESULT CreateInstance(REFIID iid, void** out) noexcept { return CreateObject<CSoftCheckerImpl>(iid, out); }
    STDMETHODIMP Initialize(BSTR) override { return S_OK; }
    STDMETHODIMP UnInitialize() override { return S_OK; }
    STDMETHODIMP SetCallBack(IShelvantCallBack* callback) override { return callback ? S_OK : E_POINTER; }
    STDMETHODIMP InstallSoft(BSTR) override { return S_OK; }
    STDMETHODIMP ReInstallSoft(BSTR) override { return S_OK; }
    STDMETHODIMP UpdateSoft(BSTR) override { return S_OK; }
    STDMETHODIMP StopInstall(BSTR) override { return S_OK; }
    STDMETHODIMP PauseInstall(BSTR) override { return S_OK; }
    STDMETHODIMP ResumeInstall(BSTR) override { return S_OK; }
    STDMETHODIMP UnInstallSoft(BSTR) override { return S_OK; }
    STDMETHODIMP LaunchSoft(BSTR, BSTR) override { return S_OK; }
    STDMETHODIMP CheckAllInstalled() override { return S_OK; }
    STDMETHODIMP CheckAllInstalledCache() override { return S_OK; }
    STDMETHODIMP CheckOneInstalled(BSTR) override { return S_OK; }
    STDMETHODIMP MakeInstallCache() override { return S_OK; }
    STDMETHODIMP CheckAllUpdate() override { return S_OK; }
    STDMETHODIMP CheckAllUpdateCache() override { return S_OK; }
    STDMETHODIMP MakeUpdateCache() override { return S_OK; }
    STDMETHODIMP CheckAllUnInstall() override { return S_OK; }
    STDMETHODIMP CheckOneUnInstall(BSTR, BSTR) override { return S_OK; }
    STDMETHODIMP MakeUnInstallCache() override { return S_OK; }
};

// Settings are not part of this library yet: the getters answer as for a missing
// settings file (5 tasks, empty cache folder).
class CShelvantSetting final : public ComObject<IShelvantSetting> {
public:
    static HRESULT CreateInstance(REFIID iid, void** out) noexcept { return CreateObject<CShelvantSetting>(iid, out); }
    STDMETHODIMP LoadSetting(BSTR) override { return S_OK; }
    STDMETHODIMP SaveSetting() override { return S_OK; }
    STDMETHODIMP GetCachePath(BSTR* path) override { if (path) *path = SysAllocString(L""); return S_OK; }
    STDMETHODIMP SetCachePath(BSTR) override { return S_OK; }
    STDMETHODIMP GetDefaultCachePath(BSTR* path) override { if (path) *path = SysAllocString(L""); return S_OK; }
    STDMETHODIMP GetTaskCount(unsigned long* count) override { if (count) *count = 5; return S_OK; }
    STDMETHODIMP SetTaskCount(unsigned long) override { return S_OK; }
};

class CErrorContainer final : public ComObject<IErrorContainer> {
public:
    static HRESULT CreateInstance(REFIID iid, void** out) noexcept { return CreateObject<CErrorContainer>(iid, out); }
    STDMETHODIMP GetLastError(long* code) override {
        if (code) *code = ProcessErrorContainer().GetLastError();
        return S_OK;
    }
    STDMETHODIMP GetErrorMsg(long code, BSTR* message) override {
        if (!message) return E_POINTER;
        *message = nullptr;
        try { *message = ProcessErrorContainer().GetErrorMsg(code); } catch (...) {}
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

const wlcom::ClassRegistration kClasses[] = {
    {&CLSID_Shelvant, L"shelvant.Shelvant.1", L"shelvant.Shelvant", L"Shelvant Class", L"Apartment", &APPID_shelvant, &LIBID_shelvantLib},
    {&CLSID_SoftChecker, L"shelvant.SoftChecker.1", L"shelvant.SoftChecker", L"SoftChecker Class", L"Apartment", &APPID_shelvant, &LIBID_shelvantLib},
    {&CLSID_ShelvantSetting, L"shelvant.ShelvantSetting.1", L"shelvant.ShelvantSetting", L"ShelvantSetting Class", L"Apartment", &APPID_shelvant, &LIBID_shelvantLib},
    {&CLSID_ErrorContainer, L"shelvant.ErrorContainer.1", L"shelvant.ErrorContainer", L"ErrorContainer Class", L"Apartment", &APPID_shelvant, &LIBID_shelvantLib},
};

std::wstring ModuleFileName() {
    const std::wstring path = wlcom::Module().Path();
    const size_t slash = path.find_last_of(L'\\');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

}  // namespace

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
    return PrxDllGetClassObject(clsid, iid, out);
}

STDAPI DllCanUnloadNow() {
    if (wlcom::Module().CanUnloadNow() != S_OK) return S_FALSE;
    return PrxDllCanUnloadNow();
}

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
    auto keep = [&result](HRESULT hr) { if (FAILED(hr) && SUCCEEDED(result)) result = hr; };
    keep(PrxDllUnregisterServer());
    keep(wlcom::UnregisterModuleTypeLib(path.c_str()));
    for (const auto& reg : kClasses) keep(wlcom::UnregisterInprocClass(reg));
    keep(wlcom::UnregisterAppId(APPID_shelvant, ModuleFileName().c_str()));
    return result;
}
