/*
 * Carries one application through load, launch, update, close and data removal on a worker thread.
 * The public calls set the cancel and pause flags and start that worker under threadLock_; an item
 * has one worker at a time, and a start while it runs is refused with E_INVALIDARG. The worker
 * holds its own reference to the item and owns the copied request. The steps reach the sandbox
 * through loadApp, either as a full load with reports or as a quiet open, and close the package
 * before the application.
 */
#include "game_item.h"

#include <objbase.h>

#include <cwchar>
#include <fstream>
#include <new>
#include <vector>

#include "data_folders.h"
#include "flow_stats.h"
#include "package_callback.h"
#include "sandbox_version.h"
#include "service_env.h"
#include "service_log.h"
#include "shared_helpers.h"

namespace gryd {
namespace {

// Writes *out only on success; CreateGameItem has set it to null before, so a failure leaves null.
HRESULT MakeRealItem(const GameItemLinks& links, const GrydAppInfo* record, IGrydGameItem** out) {
    CGrydGameItem* item = nullptr;
    const HRESULT hr = CGrydGameItem::Create(links, record, &item);
    if (SUCCEEDED(hr)) *out = item;
    return hr;
}

// CreateGameItem calls through this pointer, so SetGameItemFactory can put another item class
// behind it; passing null there restores MakeRealItem.
GameItemFactory g_factory = MakeRealItem;
// Shared by all items. WorkerMain reads it once, before the work begins, so raising it does not by
// itself interrupt a worker that is past that test.
volatile LONG g_stopAll = 0;

const wchar_t kOpenAppDir[] = L"lw_open_app_dir";
const wchar_t kLog[] = L"GrydGameItem";

// A null text is a success with a null *out, so S_OK does not promise a string.
HRESULT CopyText(BSTR text, BSTR* out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!text) return S_OK;
    *out = SysAllocStringLen(text, SysStringLen(text));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Copies by the stored length, so embedded zero characters survive.
BSTR Dup(BSTR text) { return text ? SysAllocStringLen(text, SysStringLen(text)) : nullptr; }
bool Empty(const wchar_t* text) { return !text || !*text; }

// Only for copies made by CopyRequest, which own their seven strings. Null is accepted, so the
// kinds of work without a request share the same cleanup.
void FreeRequest(LaunchRequest* request) {
    if (!request) return;
    for (BSTR text : {request->commandLine, request->arguments, request->dataServers, request->serverExtra1,
                      request->serverExtra2, request->upsServer, request->initialBlocksServer})
        SysFreeString(text);
    delete request;
}

// The struct copy takes the plain values and, for a moment, the caller's string pointers; each is
// then replaced by a copy. A new string field needs a line here and in FreeRequest, or both
// records would hold the same string.
LaunchRequest* CopyRequest(const LaunchRequest& from) {
    LaunchRequest* copy = new (std::nothrow) LaunchRequest(from);
    if (!copy) return nullptr;
    copy->commandLine = Dup(from.commandLine);
    copy->arguments = Dup(from.arguments);
    copy->dataServers = Dup(from.dataServers);
    copy->serverExtra1 = Dup(from.serverExtra1);
    copy->serverExtra2 = Dup(from.serverExtra2);
    copy->upsServer = Dup(from.upsServer);
    copy->initialBlocksServer = Dup(from.initialBlocksServer);
    return copy;
}

// Files and folders both pass; only existence counts.
bool NamesExistingPath(const VARIANT& value) {
    return value.vt == VT_BSTR && value.bstrVal && *value.bstrVal &&
           GetFileAttributesW(value.bstrVal) != INVALID_FILE_ATTRIBUTES;
}

// The VARIANT owns the new string, and VariantClear frees it after the call whatever the result.
HRESULT SetTextProperty(IZavoService* root, const GuidWords& g, const wchar_t* name, const wchar_t* text) {
    VARIANT value;
    VariantInit(&value);
    value.vt = VT_BSTR;
    value.bstrVal = SysAllocString(text ? text : L"");
    const HRESULT hr = root->setAppProperty(g.w[0], g.w[1], g.w[2], g.w[3], name, &value);
    VariantClear(&value);
    return hr;
}

}  // namespace

// Gives the kind number that a failure report carries. The first cases do not rise in step with
// their codes, so they cannot be folded into the range below.
int ErrorKindFromResult(HRESULT hr) {
    const auto code = static_cast<std::uint32_t>(hr);
    switch (code) {
    case 0x80004004u:
        return 20;
    case 0x80040001u:
        return 22;
    case 0x80040002u:
        return 21;
    case 0x80040003u:
        return 24;
    case 0x80040004u:
        return 23;
    default:
        // The range counts up from 25: 0x80040007 gives 27 and 0x80040010 gives 36. Other codes,
        // E_FAIL among them, give 4.
        if (code >= 0x80040005u && code <= 0x80040010u) return 25 + static_cast<int>(code - 0x80040005u);
        return 4;
    }
}

// Heap block passed to the new thread. WorkerMain frees it; StartWorkerLocked does so only when no
// thread could be created.
struct CGrydGameItem::ThreadStart {
    CGrydGameItem* item;
    Work work;
    LaunchRequest* request;
};

// links.sinks is read without a test, because Create has refused a null one before. The references
// taken here are given back in the destructor.
CGrydGameItem::CGrydGameItem(const GameItemLinks& links) : links_(links) {
    info_.Clear();
    eventSink_ = links.sinks->eventSink;
    gameLib_ = links.sinks->gameLib;
    if (eventSink_) eventSink_->AddRef();
    if (gameLib_) gameLib_->AddRef();
    if (links_.configure) links_.configure->AddRef();
}

CGrydGameItem::~CGrydGameItem() {
    // A worker that does not end within a second is cut off: the item is going and no
    // one waits for its result. The last reference may be the worker's own.
    if (workerThread_) {
        if (workerThreadId_ != GetCurrentThreadId() && WaitForSingleObject(workerThread_, 1000) == WAIT_TIMEOUT)
            TerminateThread(workerThread_, 1);
        CloseHandle(workerThread_);
    }
    // Comes before the releases, so that the status thread has been told to stop before the fields
    // go.
    StopStatusThread();
    info_.Free();
    ReleaseField(eventSink_);
    ReleaseField(gameLib_);
    ReleaseField(links_.configure);
}

HRESULT CGrydGameItem::Create(const GameItemLinks& links, const GrydAppInfo* record, CGrydGameItem** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    // Checked here once, since later code uses links_.configure without a test. links.service is
    // not among them and may be null: removeLocalData tests it.
    if (!links.sinks || !links.configure || !links.downloadWorker || !links.hostLookup || !record) return E_INVALIDARG;
    CGrydGameItem* item = new (std::nothrow) CGrydGameItem(links);
    if (!item) return E_OUTOFMEMORY;
    if (!item->info_.CopyFrom(*record)) {
        item->Release();
        return E_OUTOFMEMORY;
    }
    *out = item;
    return S_OK;
}

// Decimal text read up to the first other character: "128" gives 0x80, and text that starts with
// no number gives 0.
DWORD CGrydGameItem::OpenFlags() const {
    return info_.openOptions ? static_cast<DWORD>(wcstol(info_.openOptions, nullptr, 10)) : 0;
}

STDMETHODIMP CGrydGameItem::getAppId(BSTR* out) { return CopyText(info_.appId, out); }
STDMETHODIMP CGrydGameItem::getAppName(BSTR* out) { return CopyText(info_.name, out); }

// A full load sets the value to 1 and back to 0 at its end; quiet opens leave it alone.
STDMETHODIMP CGrydGameItem::getLoadState(int* out) {
    if (!out) return E_INVALIDARG;
    *out = loading_;
    return S_OK;
}

// --- worker threads

HRESULT CGrydGameItem::StartWorkerLocked(Work work, LaunchRequest* request) {
    // The caller holds threadLock_. The handle of a finished worker is closed only here, at the
    // next start, or in the destructor; a worker still running means E_INVALIDARG, which
    // removeData takes as "wait and try again".
    if (workerThread_) {
        if (WaitForSingleObject(workerThread_, 0) == WAIT_TIMEOUT) return E_INVALIDARG;
        CloseHandle(workerThread_);
        workerThread_ = nullptr;
        workerThreadId_ = 0;
    }
    ThreadStart* start = new (std::nothrow) ThreadStart{this, work, request};
    if (!start) return E_OUTOFMEMORY;
    AddRef();  // the thread's
    // Set under the same lock under which WaitForWorkerEnd reads it, so the work and the thread
    // handle belong together.
    workerWork_ = work;
    workerThread_ = CreateThread(nullptr, 0, WorkerMain, start, 0, &workerThreadId_);
    // On failure the request stays with the caller, and run frees it; on success it belongs to the
    // thread.
    if (!workerThread_) {
        delete start;
        Release();
        return E_FAIL;
    }
    return S_OK;
}

// Both ways out free the request and give back the reference taken in StartWorkerLocked.
DWORD WINAPI CGrydGameItem::WorkerMain(void* param) {
    ThreadStart* start = static_cast<ThreadStart*>(param);
    CGrydGameItem* item = start->item;
    LaunchRequest* request = start->request;
    const Work work = start->work;
    delete start;
    // While every application is being stopped only the close runs.
    if (work != Work::Close && StopAllRequested()) {
        FreeRequest(request);
        item->Release();
        return 0;
    }
    // The worker is a fresh thread and needs COM for itself. CoUninitialize is called only when
    // this succeeded, as COM requires the two to be paired.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    switch (work) {
    case Work::Run:
        item->RunThread(request);
        // RunThread has freed the request; the null keeps FreeRequest below from freeing it again.
        request = nullptr;
        break;
    case Work::Close:
        item->closeApp();
        break;
    case Work::Remove:
        item->removeLocalData();
        break;
    case Work::Update:
        // No one takes the package here, so ensurePackage gets no out pointer and releases it
        // itself.
        item->ensurePackage(1, 1, nullptr);
        break;
    case Work::Install:
        item->runInstall();
        break;
    }
    FreeRequest(request);
    if (SUCCEEDED(com)) CoUninitialize();
    // This may be the last reference, in which case the destructor runs on this thread; the item
    // must not be touched afterwards.
    item->Release();
    return 0;
}

bool CGrydGameItem::WorkerRunningForTest() {
    Hold hold(threadLock_);
    return workerThread_ && WaitForSingleObject(workerThread_, 0) == WAIT_TIMEOUT;
}

STDMETHODIMP CGrydGameItem::run(LaunchRequest* request) {
    // A cancel or pause left from an earlier call would otherwise still hold for this load.
    InterlockedExchange(&cancelled_, 0);
    InterlockedExchange(&downloadPaused_, 0);
    // Used for a null request: no strings, and -1, which loadApp reads as "not given" for the open
    // options and the protocol.
    LaunchRequest defaults = {nullptr, nullptr, -1, 1, nullptr, -1, nullptr, nullptr, nullptr, nullptr};
    Hold hold(threadLock_);
    // Tested ahead of StartWorkerLocked so that a busy item is refused before the request is
    // copied.
    if (workerThread_ && WaitForSingleObject(workerThread_, 0) == WAIT_TIMEOUT) return E_INVALIDARG;
    // The worker goes on after this call has returned, when the caller's strings may be gone, so
    // it gets its own copies.
    LaunchRequest* copy = CopyRequest(request ? *request : defaults);
    if (!copy) return E_OUTOFMEMORY;
    const HRESULT hr = StartWorkerLocked(Work::Run, copy);
    if (FAILED(hr)) FreeRequest(copy);
    return hr;
}

void CGrydGameItem::RunThread(LaunchRequest* request) {
    HRESULT hr = S_OK;
    {
        // Holds the download-status thread off the package while it is reopened.
        Hold hold(statusLock_);
        IZavoApp* app = nullptr;
        hr = loadApp(&app, 1, request, 2);
        // Gives back the reference only. Neither closePackage nor close is called, since the
        // program started below needs the open package.
        ReleaseField(app);
        if (FAILED(hr)) {
            // loadApp has already reported the failure itself with type -1. A request to open the
            // application folder gets this report in addition, with kind 3, the kind a successful
            // load carries too.
            if (request->commandLine && wcscmp(request->commandLine, kOpenAppDir) == 0) Report(-5, 3, 0, 0);
        } else {
            if (ReadDownloadStatus(Id()) == 2) WriteDownloadStatus(Id(), 3);
            if (request->runAfterLoad) startProgram(request);
        }
    }
    if (SUCCEEDED(hr)) StartStatusThread();
    FreeRequest(request);
}

// prepare runs under threadLock_ when no worker is running and before the new one starts, so it
// can change what the worker will read. With wait set the call returns only after the work has
// ended.
HRESULT CGrydGameItem::StartWorker(Work work, bool settle, int wait, const std::function<void()>& prepare) {
    HANDLE thread = nullptr;
    {
        Hold hold(threadLock_);
        // Gives a worker that is just ending ten waits of 100 ms, about one second, before the
        // start is refused. The lock stays held, so no other start slips in between.
        for (int i = 0; settle && i < 10 && workerThread_ && WaitForSingleObject(workerThread_, 100) == WAIT_TIMEOUT;
             ++i) {
        }
        if (workerThread_ && WaitForSingleObject(workerThread_, 0) == WAIT_TIMEOUT) return E_INVALIDARG;
        if (prepare) prepare();
        const HRESULT hr = StartWorkerLocked(work, nullptr);
        if (FAILED(hr)) return hr;
        // The wait below needs a handle of its own: once the lock is released, a later start may
        // close workerThread_.
        if (wait) DuplicateHandle(GetCurrentProcess(), workerThread_, GetCurrentProcess(), &thread, SYNCHRONIZE, FALSE, 0);
    }
    if (thread) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    return S_OK;
}

STDMETHODIMP CGrydGameItem::close(int wait) {
    // Raised before the wait for the old worker, so that a load in progress can notice it and end
    // within that time.
    InterlockedExchange(&cancelled_, 1);
    return StartWorker(Work::Close, true, wait);
}

// Loops because another worker may have started by the time the wait ends. On the worker itself it
// returns at once, since a thread cannot wait for its own end; with closeOnly, work other than a
// close is not waited for.
void CGrydGameItem::WaitForWorkerEnd(bool closeOnly) {
    for (;;) {
        HANDLE running = nullptr;
        {
            Hold hold(threadLock_);
            if (!workerThread_ || workerThreadId_ == GetCurrentThreadId() ||
                WaitForSingleObject(workerThread_, 0) != WAIT_TIMEOUT || (closeOnly && workerWork_ != Work::Close))
                return;
            if (!DuplicateHandle(GetCurrentProcess(), workerThread_, GetCurrentProcess(), &running, SYNCHRONIZE,
                                 FALSE, 0))
                return;
        }
        WaitForSingleObject(running, INFINITE);
        CloseHandle(running);
    }
}

// With wait set this is not for the item's own worker: WaitForWorkerEnd returns at once there, and
// each start would be refused.
STDMETHODIMP CGrydGameItem::removeData(int wait) {
    InterlockedExchange(&cancelled_, 1);
    if (!wait) return StartWorker(Work::Remove, true, 0);
    // A removal that waits is the deletion of the application: it must not be passed over
    // because a close or a cancelled load is still ending (a stop asked during the deletion
    // starts one), or the deletion would be reported done with the data still there.
    for (;;) {
        WaitForWorkerEnd();
        // No settling time, as the wait has just been done. E_INVALIDARG here means that another
        // worker started in between, so the loop waits again; other results are final.
        const HRESULT hr = StartWorker(Work::Remove, false, wait);
        if (hr != E_INVALIDARG) return hr;
    }
}

STDMETHODIMP CGrydGameItem::update(int) {
    InterlockedExchange(&cancelled_, 0);
    InterlockedExchange(&downloadPaused_, 0);
    // Never waits: the caller starts polling the progress as soon as this returns.
    return StartWorker(Work::Update, false, 0);
}

STDMETHODIMP CGrydGameItem::cancel() {
    InterlockedExchange(&cancelled_, 1);
    return S_OK;
}

// The flag itself is the result: 0 (S_OK) when not cancelled, 1 (S_FALSE) when cancelled.
// SUCCEEDED is true for both, so compare the value.
STDMETHODIMP CGrydGameItem::isCancelled() { return cancelled_; }

// Each loadApp sets this back to -1, quiet opens such as the one in isIdle included, so a value
// lasts only until the next load.
STDMETHODIMP CGrydGameItem::setDownloadActive(int value) {
    InterlockedExchange(&downloadActive_, value);
    return S_OK;
}

// Only raises a flag; run and update clear it, so a pause does not carry over into a new start.
STDMETHODIMP CGrydGameItem::pauseDownload() {
    InterlockedExchange(&downloadPaused_, 1);
    return S_OK;
}

STDMETHODIMP CGrydGameItem::resumeDownload() {
    InterlockedExchange(&downloadPaused_, 0);
    return S_OK;
}

// The answer is the HRESULT: 1 for ready, 0 for not ready, so SUCCEEDED tells nothing. A yValue of
// 2 counts only when IsDevServerAddress() holds.
STDMETHODIMP CGrydGameItem::isReady() {
    if (info_.yValue == 1) return 1;
    if (IsDevServerAddress() && info_.yValue == 2) return 1;
    return 0;
}

// --- reports and links

void CGrydGameItem::Report(int type, int kind, UINT32 a, UINT32 b) {
    if (eventSink_) eventSink_->onPackageState(this, type, kind, a, b, nullptr);
}

// Success means a path that is not empty, since an empty answer is turned into E_FAIL. *out is
// left untouched on failure.
HRESULT CGrydGameItem::CacheDirectory(std::wstring* out) {
    GrydConfigure* configure = nullptr;
    HRESULT hr = links_.configure->QueryInterface(IID_GrydConfigure, reinterpret_cast<void**>(&configure));
    if (FAILED(hr) || !configure) return FAILED(hr) ? hr : E_FAIL;
    BSTR path = nullptr;
    hr = configure->getCacheDirectory(&path, 1);
    configure->Release();
    if (SUCCEEDED(hr) && !Empty(path))
        out->assign(path, SysStringLen(path));
    else if (SUCCEEDED(hr))
        hr = E_FAIL;
    SysFreeString(path);
    return hr;
}

// --- the load

HRESULT CGrydGameItem::loadApp(IZavoApp** appOut, int full, const LaunchRequest* request, int mode) {
    // With full set, this reports, opens the package and closes the application again on failure.
    // Without it, the application is only opened, silently, for a caller that goes on with it. On
    // success the caller owns *appOut; with a null appOut the reference is dropped.
    if (appOut) *appOut = nullptr;
    InterlockedExchange(&downloadActive_, -1);
    int flags = static_cast<int>(OpenFlags());
    // Only -1 means "no override"; 0 replaces the record's options like any other number.
    if (request && request->openOptionsOverride != -1) flags = request->openOptionsOverride;
    if (full) {
        InterlockedExchange(&loading_, 1);
        Report(0, 1, 0, 0);
    }

    IZavoService* root = nullptr;
    IZavoApp* app = nullptr;
    IZavoPackage* package = nullptr;
    CPackageCallback* callback = nullptr;
    GUID guid = {};
    GuidWords g = {};
    const bool withPath = SandboxHasAppPathProperty() != 0;
    PackageServerInfo servers = {};
    IGrydSettings* settings = nullptr;

    IUnknown* rootObject = nullptr;
    HRESULT hr = zavoGetService(nullptr, &rootObject);
    if (SUCCEEDED(hr) && !rootObject) hr = E_FAIL;
    if (SUCCEEDED(hr)) {
        // A plain cast without QueryInterface: root takes over the one reference, which is
        // released once at the end.
        root = static_cast<IZavoService*>(rootObject);
        // An id that is not GUID text ends the load before anything is stored; a full load then
        // reports kind 4.
        if (!ParseGuid(info_.appId, &guid)) hr = E_FAIL;
    }
    if (SUCCEEDED(hr)) {
        g = SplitGuid(guid);
        // The server record: the request's values where it gives them, else the settings'.
        if (gameLib_ && FAILED(gameLib_->getSettings(reinterpret_cast<void**>(&settings)))) settings = nullptr;
        int protocol = 0;
        if (settings) settings->getProtocolType(&protocol);
        // The request's data server counts only together with its protocol. If either is not
        // given, both come from the settings, so an address is never paired with the other
        // source's protocol.
        if (request && !Empty(request->dataServers) && request->protocol != -1) {
            protocol = request->protocol;
            servers.dataServers = Dup(request->dataServers);
        } else if (settings) {
            settings->getDataServer(&servers.dataServers);
        }
        // The bit 0x01000000 is set whatever the protocol: 1 becomes 0x01000001.
        servers.protocol = static_cast<std::uint32_t>(protocol) | 0x01000000u;
        if (request && !Empty(request->upsServer))
            servers.upsServer = Dup(request->upsServer);
        else if (settings)
            settings->getUpsServer(&servers.upsServer);
        servers.urlPath = SysAllocString(L"/v2/");
        // These two have no counterpart in the settings: without a request they stay null.
        servers.serverExtra1 = request ? Dup(request->serverExtra1) : nullptr;
        servers.serverExtra2 = request ? Dup(request->serverExtra2) : nullptr;

        // The properties; their failures are ignored.
        if (withPath) {
            VARIANT value;
            VariantInit(&value);
            const HRESULT read = root->getAppProperty(g.w[0], g.w[1], g.w[2], g.w[3], L"path", &value);
            // A stored path is kept as long as it exists on disk. Otherwise it is set to the cache
            // folder plus the GUID text, and if there is no cache folder it stays as it was.
            if (FAILED(read) || !NamesExistingPath(value)) {
                std::wstring cache;
                if (SUCCEEDED(CacheDirectory(&cache)))
                    SetTextProperty(root, g, L"path", (cache + L"\\" + GuidToString(guid)).c_str());
            }
            VariantClear(&value);
        }
        if (SandboxHasInitialBlocksProperty() && request && !Empty(request->initialBlocksServer))
            SetTextProperty(root, g, L"initial_blocks_server", request->initialBlocksServer);
        if (SandboxHasAppDataServerProperty() && settings) {
            BSTR server = nullptr;
            if (settings->getAppDataServer(&server) == S_OK && !Empty(server))
                SetTextProperty(root, g, L"app_data_server", server);
            SysFreeString(server);
        }

        LogPrintf(kLog, 5, L"appid=%ls ====Start __loadApp---openApp", Id());
        // Follows the property writes, so that the path and servers are in place when the
        // application opens. mode is handed on as it is: 2 for the calls here, except the second
        // open of an update, which uses 0.
        hr = root->openApp(g.w[0], g.w[1], g.w[2], g.w[3], &servers, mode, &app);
        LogPrintf(kLog, 5, L"appid=%ls ====End __loadApp---openApp, hr = %d", Id(), static_cast<int>(hr));
        if (SUCCEEDED(hr) && !app) hr = E_FAIL;
    }

    if (SUCCEEDED(hr) && full) {
        callback = CPackageCallback::Create();
        if (!callback) hr = E_OUTOFMEMORY;
    }
    if (SUCCEEDED(hr) && full) {
        callback->bind(this, eventSink_);
        GUID current = {};
        if (SUCCEEDED(app->getCurrentPackageId(&current)) && current != GUID{})
            WriteCurrentPackageId(Id(), GuidToString(current).c_str());
        // A package the application already holds is opened again with the new callback; only
        // without one does openPackage run, and only there do the flags matter.
        if (SUCCEEDED(app->getPackage(&package)) && package) {
            LogPrintf(kLog, 5, L"appid=%ls ====__loadApp---app->getPackage", Id());
            hr = package->open(static_cast<IZavoPackageCallback*>(callback), 0);
        } else {
            package = nullptr;
            LogPrintf(kLog, 5, L"appid=%ls ====Start __loadApp---app->openPackage()", Id());
            hr = app->openPackage(static_cast<DWORD>(flags), GetCurrentProcessId(),
                                  static_cast<IZavoPackageCallback*>(callback));
            LogPrintf(kLog, 5, L"appid=%ls ====End __loadApp---app->openPackage(), hr = %d", Id(), static_cast<int>(hr));
            if (FAILED(hr))
                WriteAppLog(Id(), L"【异常】打开数据终止(%d)", static_cast<int>(hr));
            else if (FAILED(app->getPackage(&package)))
                package = nullptr;
        }
        // openPackage may succeed and getPackage still give nothing. The load then counts as done,
        // but there is no package to measure or activate, and packageOpen_ is not set.
        if (SUCCEEDED(hr) && package) {
            updateCacheStatus(package);
            package->activate();
            // isIdle tests this flag first and answers "idle" without asking the sandbox while it
            // is 0.
            InterlockedExchange(&packageOpen_, 1);
            hr = S_OK;
        }
    }

    if (full) {
        if (hr == kZavoAppDataMissing && root) {
            // The sandbox lost the application's data: drop the stale folder so that the
            // next load builds a new one in the cache folder.
            if (withPath) {
                VARIANT value;
                VariantInit(&value);
                if (SUCCEEDED(root->getAppProperty(g.w[0], g.w[1], g.w[2], g.w[3], L"path", &value)) &&
                    value.vt == VT_BSTR && !Empty(value.bstrVal)) {
                    const DWORD attributes = GetFileAttributesW(value.bstrVal);
                    // Only a folder is deleted; a path that is gone or names a file is left alone.
                    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
                        DeleteDirectoryTree(value.bstrVal, 1);
                }
                VariantClear(&value);
            }
            SetTextProperty(root, g, L"path", L"");
        }
        // An abort that nobody asked for must not look like the user's own cancel: it becomes
        // 0x80040004 and is reported as kind 23, while a real cancel stays E_ABORT, kind 20.
        if (hr == E_ABORT && !cancelled_) hr = static_cast<HRESULT>(0x80040004);
        // Cleared before the closing report, so a listener that asks getLoadState on hearing it
        // reads 0.
        InterlockedExchange(&loading_, 0);
        if (FAILED(hr)) {
            Report(-1, ErrorKindFromResult(hr), 0, 0);
            if (app) {
                // The counters are read while the package is still open.
                if (package) pushFlowStatistics(package);
                LogPrintf(kLog, 5, L"appid=%ls ====Start __loadApp---app->close()", Id());
                app->closePackage();
                app->close();
                LogPrintf(kLog, 5, L"appid=%ls ====End __loadApp---app->close()", Id());
            }
        } else {
            WriteAppInitialized(Id(), 1);
            WriteAppName(info_.name ? info_.name : L"", Id());
            WriteAppType(info_.category ? info_.category : L"", Id());
            // A full load ends with one report of type -1: kind 3 here, or the error's kind above.
            Report(-1, 3, 0, 0);
        }
    }

    ReleaseField(package);
    ReleaseField(callback);
    ReleaseField(settings);
    // SysFreeString accepts null, so fields that were not filled need no test.
    for (BSTR text : {servers.upsServer, servers.dataServers, servers.urlPath, servers.serverExtra1, servers.serverExtra2})
        SysFreeString(text);
    ReleaseField(root);
    // The reference passes to the caller only on success and when asked for; otherwise it is
    // dropped here.
    if (SUCCEEDED(hr) && appOut)
        *appOut = app;
    else
        ReleaseField(app);
    return hr;
}

// Opens the package without a full load. For an update it also makes the latest package the
// current one first. The caller owns *out on success.
HRESULT CGrydGameItem::ensurePackage(int update, int startStatusThread, IZavoPackage** out) {
    if (out) *out = nullptr;
    CPackageCallback* plain = CPackageCallback::Create();
    CPackageCallback* reporting = CPackageCallback::Create();
    if (!plain || !reporting) {
        ReleaseField(plain);
        ReleaseField(reporting);
        return E_OUTOFMEMORY;
    }
    // plain is bound without a sink; reporting has one and serves only the final open of an
    // update.
    plain->bind(this, nullptr);
    reporting->bind(this, eventSink_);

    IZavoApp* app = nullptr;
    HRESULT hr = loadApp(&app, 0, nullptr, 2);
    if (SUCCEEDED(hr) && update) {
        // An update opens twice: the application opened with mode 2 is closed before it is opened
        // again with mode 0.
        app->close();
        ReleaseField(app);
        hr = loadApp(&app, 0, nullptr, 0);
    }
    if (FAILED(hr)) {
        // The update's failure reaches the caller's progress record like any other.
        if (update) Report(-1, ErrorKindFromResult(hr), 0, 0);
        plain->Release();
        reporting->Release();
        return hr;
    }
    DWORD flags = OpenFlags();
    const DWORD self = GetCurrentProcessId();
    if (update) {
        // Both ids must be readable and differ; otherwise nothing is switched and the package is
        // simply opened below.
        GUID latest = {}, current = {};
        if (SUCCEEDED(app->getLatestPackageId(&latest)) && SUCCEEDED(app->getCurrentPackageId(&current)) &&
            latest != current) {
            IZavoPackage* open = nullptr;
            if (SUCCEEDED(app->getPackage(&open)) && open) {
                open->Release();
                app->closePackage();
            }
            // The result is not looked at: the switch to the latest package is tried either way.
            app->openPackage(0x80, self, static_cast<IZavoPackageCallback*>(plain));
            app->closePackage();
            // Added to the record's options for the final open: options of 1 give 0x101.
            flags += 0x100;
            const GuidWords w = SplitGuid(latest);
            if (SUCCEEDED(app->setCurrentPackageId(w.w[0], w.w[1], w.w[2], w.w[3]))) {
                // Stored only after the sandbox has accepted the switch, so the record does not
                // run ahead of it.
                WriteCurrentPackageId(Id(), GuidToString(latest).c_str());
                BSTR first = nullptr, second = nullptr;
                // The result needs no test: the strings start as null, and a missing version
                // selects the log line without one.
                app->getPackageVersion(w.w[0], w.w[1], w.w[2], w.w[3], &first, &second);
                if (!Empty(first))
                    WriteAppLog(Id(), L"版本升级(%ls)", first);
                else
                    WriteAppLog(Id(), L"%ls", L"版本升级");
                SysFreeString(first);
                SysFreeString(second);
            }
        }
    }
    hr = app->openPackage(flags, self, static_cast<IZavoPackageCallback*>(update ? reporting : plain));
    if (FAILED(hr)) {
        if (update) Report(-1, ErrorKindFromResult(hr), 0, 0);
        app->close();
    } else {
        if (update) Report(-1, 3, 0, 0);
        IZavoPackage* package = nullptr;
        // Success does not promise a package, so getEntryPath and WithProperties test the pointer
        // they get.
        if (SUCCEEDED(app->getPackage(&package)) && package) {
            InterlockedExchange(&packageOpen_, 1);
            if (out)
                *out = package;
            else
                package->Release();
        }
        if (startStatusThread) StartStatusThread();
    }
    app->Release();
    plain->Release();
    reporting->Release();
    return hr;
}

// --- close and removal

void CGrydGameItem::StopStatusThread() {
    if (!statusThread_) return;
    InterlockedExchange(&statusStop_, 1);
    // Its waits end on the flag; one that hangs in the client is cut off. Never waits on itself.
    if (statusThreadId_ != GetCurrentThreadId() && WaitForSingleObject(statusThread_, 10000) == WAIT_TIMEOUT)
        TerminateThread(statusThread_, 1);
    CloseHandle(statusThread_);
    // Makes a second call do nothing, as when the destructor follows a close.
    statusThread_ = nullptr;
}

// Must run before closePackage, because the counters and the process count come from the package.
// The exit line is logged only if processes were still there, so closing an idle application
// leaves none.
void CGrydGameItem::NoteRunEnd(IZavoApp* app) {
    IZavoPackage* package = nullptr;
    if (FAILED(app->getPackage(&package)) || !package) return;
    pushFlowStatistics(package);
    int count = 0;
    if (SUCCEEDED(package->getProcessCount(&count)) && count != 0) WriteAppLog(Id(), L"%ls", L"退出程序");
    package->Release();
}

void CGrydGameItem::closeApp() {
    // The status thread goes first, so that it does not work on the package while that is being
    // closed.
    StopStatusThread();
    IZavoApp* app = nullptr;
    // A quiet open: its failure sends no report, and the -10 report below is not sent either.
    if (FAILED(loadApp(&app, 0, nullptr, 2))) return;
    NoteRunEnd(app);
    LogPrintf(kLog, 5, L"appid=%ls ====Start spApp->closePackage()", Id());
    app->closePackage();
    LogPrintf(kLog, 5, L"appid=%ls ====End spApp->closePackage()", Id());
    Report(-10, 3, static_cast<UINT32>(-1), static_cast<UINT32>(-1));
    LogPrintf(kLog, 5, L"appid=%ls ====Start spApp->close()", Id());
    app->close();
    LogPrintf(kLog, 5, L"appid=%ls ====End spApp->close()", Id());
    app->Release();
}

void CGrydGameItem::deleteAppFolder() {
    std::wstring folder;
    if (AppDataFilePath(&folder, nullptr, Id(), false)) DeleteDirectoryTree(folder.c_str(), 1);
}

void CGrydGameItem::removeLocalData() {
    // Ahead of the id check, so this folder goes even when one of the returns below ends the
    // removal early.
    deleteAppFolder();
    StopStatusThread();
    // Paths come from the parsed id only: an id that is not GUID text names nothing here.
    GUID guid;
    if (!ParseGuid(Id(), &guid)) return;
    IGrydAppManager* manager = nullptr;
    if (!links_.service ||
        FAILED(links_.service->QueryInterface(IID_IGrydAppManager, reinterpret_cast<void**>(&manager))) || !manager)
        return;
    std::wstring dataPath;
    BSTR path = nullptr;
    if (SUCCEEDED(manager->getAppPath(Id(), &path)) && !Empty(path)) dataPath.assign(path, SysStringLen(path));
    SysFreeString(path);
    manager->Release();
    std::wstring cache;
    if (SUCCEEDED(CacheDirectory(&cache))) {
        // The manager's path comes first and the cache folder plus GUID text is the fallback; with
        // neither, the removal ends.
        if (dataPath.empty()) dataPath = cache + L"\\" + GuidToString(guid);
    } else if (dataPath.empty()) {
        return;
    }

    IZavoApp* app = nullptr;
    // The application is closed before its files are deleted, as open files could block that. If
    // it cannot be opened, the deletion goes on all the same.
    if (SUCCEEDED(loadApp(&app, 0, nullptr, 2))) {
        NoteRunEnd(app);
        app->closePackage();
        app->close();
        app->Release();
    }

    // The prefetch list names files the sandbox fetched ahead; only those inside the
    // application's data path or the cache folder are ours to delete.
    std::vector<std::wstring> roots;
    std::wstring root;
    // Roots and listed names both pass through FullPath, so the comparison below works on like
    // forms.
    if (FullPath(dataPath, &root)) roots.push_back(root);
    if (!cache.empty() && FullPath(cache, &root)) roots.push_back(root);
    std::string bytes;
    {
        // Read now because the list lies in the folder deleted below; the block closes the file
        // before that. A missing file gives no bytes, and the loop then has nothing to do.
        std::ifstream in((dataPath + L"\\install_prefetch.log").c_str(), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // Two bytes make one character, low byte first: 41 00 gives 0x0041, "A". An odd last byte is
    // dropped.
    std::wstring text(bytes.size() / 2, L'\0');
    for (size_t i = 0; i < text.size(); ++i)
        text[i] = static_cast<wchar_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       static_cast<unsigned char>(bytes[2 * i + 1]) << 8);
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find(L'\n', start);
        // The last line may lack a line feed; start then becomes size + 1 and ends the loop.
        if (end == std::wstring::npos) end = text.size();
        std::wstring line = text.substr(start, end - start);
        start = end + 1;
        const size_t first = line.find_first_not_of(L" \t\r\n");
        if (first == std::wstring::npos) continue;
        // For two spaces, "a.bin" and a carriage return, first is 2 and the last kept position 6,
        // so 6 - 2 + 1 = 5 characters remain.
        line = line.substr(first, line.find_last_not_of(L" \t\r\n") - first + 1);
        std::wstring full;
        if (!FullPath(line, &full)) continue;
        // A name equal to a root is passed over, as it must be longer than the root. The break
        // stops a second delete when both roots cover the file.
        for (const std::wstring& base : roots)
            if (full.size() > base.size() && IsPathSameOrBelow(base.c_str(), full.c_str())) {
                DeleteFileW(full.c_str());
                break;
            }
    }
    DeleteDirectoryTree(dataPath.c_str(), 1);
    // Done again because steps since the first call, such as the log line in NoteRunEnd, may have
    // written application data anew.
    deleteAppFolder();
}

// --- package helpers

void CGrydGameItem::updateCacheStatus(IZavoPackage* package) {
    // Both stored values only grow; one that cannot be read counts as 0.
    PackageStatistics stats = {};
    if (FAILED(package->getStatistics(&stats))) return;
    std::int64_t stored = 0;
    if (!ReadTotalCacheSize(Id(), &stored)) stored = 0;
    if (static_cast<std::int64_t>(stats.totalBytes) > stored)
        WriteTotalCacheSize(Id(), static_cast<std::int64_t>(stats.totalBytes));
    // The cast cuts the fraction: 0.567 gives 56, and a stored 60 would then stay.
    const int percent = static_cast<int>(stats.fraction * 100);
    int kept = 0;
    if (!ReadCachePercentage(Id(), &kept)) kept = 0;
    if (kept < percent) WriteCachePercentage(Id(), percent);
}

void CGrydGameItem::pushFlowStatistics(IZavoPackage* package) {
    IUnknown* object = nullptr;
    if (FAILED(package->getFlowCounters(&object)) || !object) return;
    IZavoFlowCounters* counters = static_cast<IZavoFlowCounters*>(object);
    UINT32 a = 0, b = 0, c = 0, d = 0;
    // With these three at zero nothing is recorded, whatever the fourth value is.
    if (SUCCEEDED(counters->getCounters(&a, &b, &c)) && (a || b || c)) {
        counters->getValue(&d);
        FlowStatRecord record;
        record.SetId(Id());
        record.counters[2] = a;
        record.counters[3] = b;
        record.counters[4] = c;
        record.counters[5] = d;
        CFlowStatStack stack;
        stack.pop(record);
    }
    counters->Release();
}

void CGrydGameItem::endPackageProcesses(IZavoPackage* package) {
    int count = 0;
    if (FAILED(package->getProcessCount(&count)) || count == 0) return;
    // Repeated because a pass handles at most 64 processes and others may remain or start. There
    // is no result: the caller goes on even if some are left after the last pass.
    for (int pass = 0; pass < kEndProcessPasses; ++pass) {
        DWORD ids[64];
        int n = 0;
        if (SUCCEEDED(package->getProcessIds(64, ids, &n)))
            for (int i = 0; i < n && i < 64; ++i) package->terminateProcess(ids[i]);
        if (FAILED(package->getProcessCount(&count)) || count == 0) return;
        if (pass + 1 < kEndProcessPasses) ServiceClock().Sleep(500);
    }
}

// Doubt counts as idle: *out stays 1 when no package was opened or when the application or package
// cannot be reached.
STDMETHODIMP CGrydGameItem::isIdle(int* out) {
    if (!out) return E_INVALIDARG;
    *out = 1;
    if (!packageOpen_) return S_OK;
    IZavoApp* app = nullptr;
    if (FAILED(loadApp(&app, 0, nullptr, 2))) return S_OK;
    IZavoPackage* package = nullptr;
    if (SUCCEEDED(app->getPackage(&package)) && package) {
        int count = 0;
        const HRESULT hr = package->getProcessCount(&count);
        // kZavoProcessesRun means busy by itself, without a look at the count.
        if (hr == kZavoProcessesRun || (SUCCEEDED(hr) && count != 0)) *out = 0;
        package->Release();
    }
    app->Release();
    return S_OK;
}

// Entries are compared without regard to case, and the first one is the fallback. With entries A,
// B and C, "b" gives B's path, while an unknown or empty name gives A's.
STDMETHODIMP CGrydGameItem::getEntryPath(BSTR name, BSTR* out) {
    if (out) *out = nullptr;
    IZavoPackage* package = nullptr;
    HRESULT hr = ensurePackage(0, 0, &package);
    if (FAILED(hr)) return hr;
    if (!package) return E_FAIL;
    BSTR firstPath = nullptr, found = nullptr;
    for (int index = 0;; ++index) {
        BSTR entryName = nullptr, path = nullptr, third = nullptr;
        EntryLaunch launch = {};
        hr = package->enumEntries(index, &entryName, &path, &third, &launch);
        // These are not used, but must be freed for each entry, before any of the exits below.
        SysFreeString(third);
        SysFreeString(launch.hostAppId);
        SysFreeString(launch.hostEntryName);
        SysFreeString(launch.launchArguments);
        if (FAILED(hr)) {
            SysFreeString(entryName);
            SysFreeString(path);
            break;
        }
        const bool match = !Empty(name) && entryName && _wcsicmp(entryName, name) == 0;
        SysFreeString(entryName);
        // The first path is kept as the fallback, and path is cleared so that it has one owner.
        if (index == 0) {
            firstPath = path;
            path = nullptr;
        }
        if (match) {
            // A match at index 0 has just handed its path to firstPath, and a later one may have
            // none; both get a copy, because firstPath itself is tested and freed below.
            found = path ? path : Dup(firstPath);
            break;
        }
        SysFreeString(path);
        if (Empty(name)) break;
    }
    package->Release();
    // With no entries this returns the enumeration's error; a first entry without a path gives
    // E_FAIL.
    if (!firstPath) return FAILED(hr) ? hr : E_FAIL;
    if (!found) {
        found = firstPath;
        firstPath = nullptr;
    }
    SysFreeString(firstPath);
    if (out)
        *out = found;
    else
        SysFreeString(found);
    return S_OK;
}

// Opens the package, starts its status thread and lends package and properties to call, which must
// not keep them without a reference of its own. When a step fails, call does not run and that
// step's error is returned.
template <class Call>
HRESULT CGrydGameItem::WithProperties(Call call) {
    IZavoPackage* package = nullptr;
    IUnknown* object = nullptr;
    HRESULT hr = ensurePackage(0, 1, &package);
    if (SUCCEEDED(hr) && !package) hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = package->getPropertyObject(&object);
    if (SUCCEEDED(hr) && !object) hr = E_FAIL;
    if (SUCCEEDED(hr)) hr = call(package, static_cast<IZavoPackageProperties*>(object));
    ReleaseField(object);
    ReleaseField(package);
    return hr;
}

// Takes over both strings and frees them even when the package could not be opened, so the caller
// must not use them again. getEntryPath, in contrast, leaves its name alone.
STDMETHODIMP CGrydGameItem::setPackageProperty(BSTR name, BSTR value) {
    const HRESULT hr = WithProperties([&](IZavoPackage*, IZavoPackageProperties* properties) {
        return properties->setTextProperty(name, value);
    });
    SysFreeString(name);
    SysFreeString(value);
    return hr;
}

STDMETHODIMP CGrydGameItem::setPackageValue(BSTR text) {
    const HRESULT hr = WithProperties([&](IZavoPackage* package, IZavoPackageProperties* properties) {
        // The processes are told to end before the value is written; it is written even if some
        // remain.
        endPackageProcesses(package);
        return properties->setValueText(text);
    });
    SysFreeString(text);
    return hr;
}

// Frees name like the setters. When the package or its properties cannot be had, *out is not
// written.
STDMETHODIMP CGrydGameItem::getPackageProperty(BSTR name, int* out) {
    const HRESULT hr = WithProperties(
        [&](IZavoPackage*, IZavoPackageProperties* properties) { return properties->getNumber(name, out); });
    SysFreeString(name);
    return hr;
}

HRESULT CreateGameItem(const GameItemLinks& links, const GrydAppInfo* record, IGrydGameItem** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    return g_factory(links, record, out);
}

void SetGameItemFactory(GameItemFactory factory) { g_factory = factory ? factory : MakeRealItem; }

// Exchanging 0 for 0 changes nothing, so this is an atomic read.
bool StopAllRequested() { return InterlockedCompareExchange(&g_stopAll, 0, 0) != 0; }
void SetStopAllRequested(bool on) { InterlockedExchange(&g_stopAll, on ? 1 : 0); }

}  // namespace gryd
