/*
 * Connects the service to the sandbox client and repairs a missing runtime along the way.
 * CreateSandboxConnection builds an object and runs its Connect; if that fails it runs
 * RunRuntimeSetup, tries a second, fresh object when the setup answered 0, and otherwise turns the
 * setup's status into an event. Connect fills the fields step by step and undoes nothing itself:
 * releasing the failed object lets the destructor give back what was gathered. The game manager
 * receives the addresses of members of the connection, so those members are filled before it is
 * created and outlive it.
 */
#include "sandbox_connection.h"

#include <shellapi.h>

#include <atomic>
#include <cwchar>
#include <new>

#include "com_object.h"
#include "download_worker.h"
#include "gryd_configure.h"
#include "service_env.h"
#include "service_log.h"
#include "shared_helpers.h"

namespace gryd {
namespace {

// Exists so that the sandbox client holds a live object of this process.
class SandboxKeepAliveSink final : public wlcom::RefCounted<SandboxKeepAliveSink, IUnknown> {
public:
    bool Answers(REFIID iid) const { return IsEqualIID(iid, IID_SandboxKeepAliveSink); }
    virtual STDMETHODIMP slot3() { return E_NOTIMPL; }
    virtual STDMETHODIMP slot4(LONG_PTR, LONG_PTR) { return E_NOTIMPL; }

private:
    // The destructor is private and the base a friend, so the object ends through its reference
    // count and cannot be deleted directly or placed on the stack.
    friend class wlcom::RefCounted<SandboxKeepAliveSink, IUnknown>;
    ~SandboxKeepAliveSink() = default;
};

class SandboxConnection final : public wlcom::RefCounted<SandboxConnection, ISandboxConnection> {
public:
    // The pair has no initialisers of its own. Nulling it here means a Connect that stops early
    // leaves null, not garbage, for the destructor to find.
    SandboxConnection() { sinks_ = SandboxSinkPair{nullptr, nullptr}; }
    bool Answers(REFIID iid) const { return IsEqualIID(iid, IID_SandboxConnection); }

    STDMETHODIMP getVersion(DWORD* major, DWORD* minor, DWORD* build) override {
        return zavoVersion(major, minor, build);
    }
    // The caller receives its own reference and must release it. E_INVALIDARG covers both a null
    // `out` and a connection that has no manager yet; `out` is not written then.
    STDMETHODIMP getGameManager(IGrydGameManager** out) override {
        if (!out || !gameManager_) return E_INVALIDARG;
        gameManager_->AddRef();
        *out = gameManager_;
        return S_OK;
    }
    // The destructor stops the worker again, so DownloadWorker::Stop has to bear a second call.
    STDMETHODIMP stop() override {
        downloadWorker_.Stop();
        stopped_ = 1;
        return S_OK;
    }
    // Fetches the root object anew instead of using root_, and releases both interfaces before
    // returning. The five values pass through unchanged behind this process's id and -1.
    STDMETHODIMP registerProcess(UINT32 a, UINT32 b, UINT32 c, UINT32 d, UINT32 e) override {
        IUnknown* root = nullptr;
        HRESULT hr = zavoGetService(nullptr, &root);
        if (FAILED(hr)) return hr;
        IZavoProcessRegistry* registry = nullptr;
        hr = root->QueryInterface(IID_IZavoProcessRegistry, reinterpret_cast<void**>(&registry));
        if (SUCCEEDED(hr) && registry) {
            hr = registry->registerProcess(GetCurrentProcessId(), -1, a, b, c, d, e);
            registry->Release();
        }
        root->Release();
        return hr;
    }

    // Meant for one call per object: a second would overwrite the held pointers without releasing
    // them. On failure the caller just releases the connection.
    HRESULT Connect(IGrydCore* service, ISandboxEventSink* sink) {
        service_ = service;
        IUnknown* rootObject = nullptr;
        HRESULT hr = zavoGetService(nullptr, &rootObject);
        if (FAILED(hr)) return hr;
        if (!rootObject) return E_FAIL;
        // root_ takes over the reference that zavoGetService returned, so there is no AddRef here
        // and one release in the destructor.
        root_ = static_cast<IZavoService*>(rootObject);
        SandboxKeepAliveSink* keepAlive = new (std::nothrow) SandboxKeepAliveSink();
        if (keepAlive) {
            hr = root_->registerSink(keepAlive);
            // Drops the creating reference; from here the sink lives on whatever references the
            // client holds.
            keepAlive->Release();
            // Refusal is the one registration result that ends the attempt. Any other failure is
            // passed over, and `hr` is overwritten by the next step.
            if (hr == kZavoRefused) return hr;  // the sandbox service refuses this client
        }
        IUnknown* gameLib = nullptr;
        hr = service->getGameLib(&gameLib);
        if (FAILED(hr)) return hr;
        hr = gameLib->QueryInterface(IID_IGrydGameLib, reinterpret_cast<void**>(&sinks_.gameLib));
        gameLib->Release();
        if (FAILED(hr)) return hr;
        // Counted here because the destructor releases it; the null check follows once the
        // configure object has been fetched.
        if (sink) sink->AddRef();
        sinks_.eventSink = sink;
        hr = service->getConfigure(&configure_);
        if (FAILED(hr)) return hr;
        if (!sinks_.eventSink || !configure_) return E_FAIL;
        GrydGameManager* manager = nullptr;
        // The manager gets pointers to sinks_ and downloadWorker_ themselves, not copies, so both
        // sinks must be in place by now. Whatever Create answers on failure, the caller sees
        // E_FAIL.
        if (FAILED(GrydGameManager::Create(&sinks_, configure_, &downloadWorker_, service, &manager)) || !manager)
            return E_FAIL;
        gameManager_ = manager;
        return S_OK;
    }

private:
    friend class wlcom::RefCounted<SandboxConnection, ISandboxConnection>;
    // Also runs after a Connect that failed midway, when later fields are still null.
    ~SandboxConnection() {
        // The manager goes first: its items and removal threads point into this object.
        ReleaseField(gameManager_);
        ReleaseField(sinks_.eventSink);
        ReleaseField(sinks_.gameLib);
        ReleaseField(root_);
        downloadWorker_.Stop();
        ReleaseField(configure_);
    }

    SandboxSinkPair sinks_;
    IGrydGameManager* gameManager_ = nullptr;
    IUnknown* configure_ = nullptr;
    // Borrowed: stored without AddRef and not released by the destructor.
    IGrydCore* service_ = nullptr;
    DownloadWorker downloadWorker_;
    int stopped_ = 0;
    IZavoService* root_ = nullptr;
};

// The cast through INT_PTR keeps the sign: on 64-bit, E_FAIL (0x80004005) travels as
// 0xFFFFFFFF80004005, and cutting it to 32 bits gives the HRESULT back.
void Fire(IGrydCoreEventSink* core, int code, HRESULT failure) {
    // The failure code itself is the parameter, not a text.
    if (core) core->fireEvent(code, reinterpret_cast<void*>(static_cast<INT_PTR>(failure)));
}


}  // namespace

// A null argument returns at once, with no setup run and no event. `core` may be null; the events
// are then dropped.
HRESULT CreateSandboxConnection(IGrydCore* service, ISandboxEventSink* sink, IGrydCoreEventSink* core,
                                ISandboxConnection** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!service || !sink) return E_FAIL;
    // One attempt: a new connection handed out when it connects, let go when it does not.
    // True when it is over: connected, or no memory for the object.
    HRESULT hr = S_OK;
    // `hr` is captured by reference, so a second attempt replaces the first one's failure and the
    // events below carry the latest one.
    auto connect = [&]() {
        SandboxConnection* connection = new (std::nothrow) SandboxConnection();
        if (!connection) {
            hr = E_OUTOFMEMORY;
            return true;
        }
        hr = connection->Connect(service, sink);
        if (SUCCEEDED(hr)) {
            *out = connection;
            hr = S_OK;
            return true;
        }
        connection->Release();
        return false;
    };
    if (connect()) return hr;
    LogPrintf(L"SandboxConnection::connect", 2, L"connect failed! hr=%d", static_cast<int>(hr));

    // Runs after any failed first attempt, a refusal included. Running out of memory has already
    // returned above, since setup could not help there.
    const int status = RunRuntimeSetup();
    if (status == 0) {
        if (connect()) return hr;
    }
    // The default branch takes status 0 after a failed second attempt and also any other number
    // the setup left, such as 5. For -1 to -4 there was no second attempt, so `hr` is still the
    // first failure.
    switch (status) {
    case -1:
    case -4:
        Fire(core, kGrydEventSetupMissing, hr);
        break;
    case -2:
        Fire(core, kGrydEventSetupFailed2, hr);
        break;
    case -3:
        Fire(core, kGrydEventSetupFailed3, hr);
        break;
    default:
        Fire(core, hr == kZavoRefused ? kGrydEventServiceRefused : kGrydEventConnectFailed, hr);
        break;
    }
    return hr;
}

// Blocks the calling thread until the setup ends, with no time limit. The answer comes from the
// registry, not from the exit code of the process.
int RunRuntimeSetup() {
    const std::wstring path = HostProgramFolder() + L"zavo_setup.exe";
    const DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) return -4;
    OsInfo os = {};
    GetOsInfo(&os);
    SHELLEXECUTEINFOW start = {};
    start.cbSize = sizeof start;
    // The first flag makes the shell return a process handle to wait on, the second completes the
    // launch before the call returns, and the third suppresses the shell's error boxes.
    start.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_DDEWAIT | SEE_MASK_FLAG_NO_UI;
    start.lpVerb = (os.kind == kOsVista || os.kind == kOs7) ? L"runas" : L"open";
    start.lpFile = path.c_str();
    start.lpParameters = L"/S";
    start.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&start)) return -4;
    // The shell can succeed without giving a handle; the registry is then read without waiting.
    if (start.hProcess) {
        WaitForSingleObject(start.hProcess, INFINITE);
        CloseHandle(start.hProcess);
    }
    HKEY key;
    // A missing key counts as 0, which lets the caller try to connect again.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Lorrow\\zavo", 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    DWORD value = 0, type = 0, size = sizeof value;
    const LONG read = RegQueryValueExW(key, L"installstatus", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    // The DWORD is read as signed: a stored 0xFFFFFFFE becomes -2 and leads to
    // kGrydEventSetupFailed2. A value of another type counts as 0.
    return read == ERROR_SUCCESS && type == REG_DWORD ? static_cast<int>(value) : 0;
}

}  // namespace gryd
