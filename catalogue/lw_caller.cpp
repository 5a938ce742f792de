/*
 * Requests borrow a counted reference to the service's core, ask it for the app manager and turn
 * the HRESULT into a small code. InstallApp and UpdateApp then start a thread that polls the
 * service and reports the end to the store's callback, while the service's own events come in
 * through grydCoreEvent. StopApp and DeleteApp are joined to those other threads by events named
 * after the application id. InstanceLock guards the single instance and the service folder.
 * Initialize must succeed before a request can reach the service, and UnInitialize ends the
 * progress threads before it lets the core go.
 */
#include "lw_caller.h"
#include "archive_extractor.h"
#include "engine_clock.h"
#include "engine_log.h"
#include "machine_registry.h"
#include "section_lock.h"
#include "xmlcfg.h"
#include <algorithm>
#include <cstring>
#include <cwchar>
#include <new>

namespace {

#define LOG1(...) EngineLog::GetInstance()->Write(1, __VA_ARGS__)

constexpr DWORD kPollPeriod = 500;
// Times are in milliseconds. A deletion refused on all four tries pauses three times, 3 seconds in
// all, and never enters the 60-second wait.
constexpr DWORD kDeleteRetryPause = 1000;
constexpr DWORD kDeleteWait = 60000;
constexpr int kDeleteTries = 4;
// 1,048,576 bytes. A larger app.dsc is refused before memory is taken for it, and ReadAppInfo then
// gives an empty version.
constexpr size_t kMaxDescriptionBytes = 1 << 20;

CLWCaller* g_instance = nullptr;
std::wstring g_serviceFolder;

// The section is made on first use, so it works whatever the order of static construction. Holder
// has no destructor, so the section is never deleted and late callers can still enter it.
CRITICAL_SECTION* InstanceLock() {
    struct Holder {
        Holder() { InitializeCriticalSection(&section); }
        CRITICAL_SECTION section;
    };
    static Holder holder;
    return &holder.section;
}

// A reference held for one request.
template <class T>
class Ref {
public:
    // Takes over a reference the caller already owns and adds none; passing a borrowed pointer
    // would release it once too often. Null is allowed and gives an empty Ref.
    explicit Ref(T* p) : p_(p) {}
    ~Ref() { if (p_) p_->Release(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    T* get() const { return p_; }

private:
    T* p_;
};

// 0 for success, else the low 16 bits of the failure.
long Code(HRESULT hr) noexcept { return SUCCEEDED(hr) ? 0 : static_cast<long>(hr & 0xFFFF); }

// An empty folder stays empty instead of becoming a lone backslash, because callers test for empty
// to see that no folder was found.
std::wstring WithBackslash(std::wstring folder) {
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    return folder;
}

// A value that cannot be read and a value that is empty look the same to the caller.
std::wstring MachineString(const std::wstring& keyPath, const wchar_t* name) {
    std::wstring value;
    return ReadMachineString(keyPath, name, &value) ? value : std::wstring();
}

// Serves a byte block to the XML reader.
class MemoryStream final : public xmlcfg::InputStream {
public:
    explicit MemoryStream(std::string bytes) : bytes_(std::move(bytes)) {}
    // Hands out what is left, up to the capacity, and returns false once nothing is. With 10 bytes
    // and a capacity of 8 the calls give 8, then 2, then 0 with false.
    bool Read(void* buffer, std::uint32_t capacity, std::uint32_t* count) override {
        const size_t n = std::min<size_t>(capacity, bytes_.size() - offset_);
        memcpy(buffer, bytes_.data() + offset_, n);
        offset_ += n;
        if (count) *count = static_cast<std::uint32_t>(n);
        return n > 0;
    }

private:
    std::string bytes_;
    size_t offset_ = 0;
};

// The UTF-16 text of a file up to its first NUL code unit: the store ends app.dsc with a
// NUL, which the parser would refuse as text after the document.
bool ReadUpToNul(const std::wstring& path, std::string* bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart >= 0 &&
              static_cast<unsigned long long>(size.QuadPart) <= kMaxDescriptionBytes;
    if (ok) {
        bytes->assign(static_cast<size_t>(size.QuadPart), '\0');
        DWORD got = 0;
        // A short read counts as failure, so the parser never sees a half-filled buffer. An empty
        // file skips the read and succeeds with no bytes.
        ok = bytes->empty() || (ReadFile(file, &(*bytes)[0], static_cast<DWORD>(bytes->size()), &got, nullptr) &&
                                got == bytes->size());
    }
    CloseHandle(file);
    if (!ok) return false;
    // Steps by whole code units, since two zero bytes that straddle a boundary are no NUL: 41 00
    // 00 41 is two characters. For 3C 00 3E 00 00 00 the match is at offset 4 and four bytes
    // remain. An odd last byte is never tested.
    for (size_t i = 0; i + 1 < bytes->size(); i += 2) {
        if ((*bytes)[i] == 0 && (*bytes)[i + 1] == 0) {
            bytes->resize(i);
            break;
        }
    }
    return true;
}

}  // namespace

// --- instance ----------------------------------------------------------------------------

CLWCaller* CLWCaller::GetInstance() {
    // Held through Initialize, so two first callers cannot start the service twice. A failed start
    // still returns the object, whose requests then answer E_FAIL; null means the allocation
    // failed.
    SectionLock hold(InstanceLock());
    if (!g_instance) g_instance = new (std::nothrow) CLWCaller;
    if (g_instance && !g_instance->initialised_) g_instance->Initialize();
    return g_instance;
}

CLWCaller* CLWCaller::ExistingInstance() {
    SectionLock hold(InstanceLock());
    return g_instance;
}

void CLWCaller::ReleaseInstance() {
    CLWCaller* instance;
    {
        // The pointer is taken out under the lock but torn down outside it. UnInitialize waits for
        // the progress threads, and a callback on one of them that asked for the instance would
        // otherwise block that wait for good.
        SectionLock hold(InstanceLock());
        instance = g_instance;
        g_instance = nullptr;
    }
    if (!instance) return;
    instance->UnInitialize();
    delete instance;
}

// Read at the next Initialize that has to load the library; once gryd.dll is loaded, a new folder
// has no effect on this client.
void CLWCaller::SetServiceFolder(const std::wstring& folder) {
    SectionLock hold(InstanceLock());
    g_serviceFolder = WithBackslash(folder);
}

CLWCaller::CLWCaller() {
    InitializeCriticalSection(&lock_);
    // The service may need COM on the thread that initialises it; balanced in the
    // destructor only when that runs on the same thread.
    comInitialised_ = SUCCEEDED(CoInitialize(nullptr));
    comThread_ = GetCurrentThreadId();
}

// Lets go of whatever is still held. After UnInitialize that is normally just the store's
// callback, which UnInitialize leaves in place so that it survives a restart of the service.
CLWCaller::~CLWCaller() {
    if (callback_) callback_->Release();
    if (gameLib_) gameLib_->Release();
    if (core_) core_->Release();
    for (auto& entry : running_) {
        CloseHandle(entry.second.quit);
        CloseHandle(entry.second.thread);
    }
    for (HANDLE thread : threads_) CloseHandle(thread);
    DeleteCriticalSection(&lock_);
    if (comInitialised_ && comThread_ == GetCurrentThreadId()) CoUninitialize();
}

// Loads the library, gets the core, initialises it with the unpacked game library and publishes it
// under lock_ as the last step. A failure on the way leaves core_ as it was and initialised_
// false, so GetInstance tries again. The module is kept across UnInitialize and is not loaded a
// second time.
long CLWCaller::Initialize() {
    std::wstring folder;
    {
        // GetInstance already holds this lock on the same thread; that works because a critical
        // section may be entered again by its owner.
        SectionLock hold(InstanceLock());
        folder = g_serviceFolder;
    }
    if (folder.empty()) folder = EngineModuleFolder();
    LOG1(L"CLWCaller::Initialize Loading <gryd.dll> Begin.");
    if (!module_) {
        // By full path from the host's folder, never by plain name: a gryd.dll in the
        // current folder must not be loaded into the host.
        if (folder.empty()) return 2;
        // The altered search path makes Windows look for the library's own dependencies in its
        // folder first, instead of the host program's.
        module_ = LoadLibraryExW((folder + L"gryd.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
        if (!module_) return 2;
    }
    LOG1(L"CLWCaller::Initialize Loading <gryd.dll> End.");
    auto getService = reinterpret_cast<GrydGetServiceFunc>(
        reinterpret_cast<void (*)()>(GetProcAddress(module_, "GrydGetService")));
    if (!getService) return 559;
    IGrydCore* core = nullptr;
    HRESULT hr = getService(IID_IGrydCore, reinterpret_cast<void**>(&core));
    // A success that delivers no core counts as E_FAIL, so the answer is 0x4005, or 16389, and not
    // a misleading 0.
    if (FAILED(hr) || !core) return FAILED(hr) ? Code(hr) : Code(E_FAIL);

    const std::wstring program = WithBackslash(MachineString(kProductKeyPath, L"ProgramPath"));
    {
        ArchiveExtractor extractor;
        extractor.ExtractDocument((program + L"data\\gamelib.dat").c_str(), (program + L"data\\").c_str(),
                                  L"gamelib.xml");
    }
    const std::wstring library = program + L"data\\gamelib.xml";
    LOG1(L"CLWCaller::Initialize Calling <initGrydCore> Begins With Lib <%ls>.", library.c_str());
    // The service may call grydCoreEvent from here on, before core_ is stored. On a first start, a
    // stop request arriving that early finds no core and does nothing.
    hr = core->initGrydCore(this, L"Wareloom", library.c_str());
    IUnknown* gameLib = nullptr;
    if (SUCCEEDED(hr)) hr = core->getGameLib(&gameLib);
    if (FAILED(hr)) {
        core->uninitGrydCore();
        core->Release();
        return Code(hr);
    }
    // Deleted only after initGrydCore and getGameLib have both succeeded, as the service is given
    // this path to read its library from.
    DeleteFileW(library.c_str());
    LOG1(L"CLWCaller::Initialize Calling <initGrydCore> End.");
    // Manual reset: every progress thread must see the shutdown, not only the first.
    HANDLE shutdown = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    {
        SectionLock hold(&lock_);
        if (core_) core_->Release();
        if (gameLib_) gameLib_->Release();
        core_ = core;
        gameLib_ = gameLib;
        shutdown_ = shutdown;
    }
    initialised_ = true;
    return 0;
}

// The order matters: stop the applications while the core is still reachable, signal and join the
// progress threads, then release the game library and the core. It must not be called on a
// progress thread, which would wait for its own end.
long CLWCaller::UnInitialize() {
    LOG1(L"CLWCaller::UnInitialize Begin.");
    std::vector<std::wstring> ids;
    {
        SectionLock hold(&lock_);
        // The ids are copied so that StopApp can call the service without lock_ being held around
        // it.
        for (const auto& entry : running_) ids.push_back(entry.first);
    }
    for (const auto& id : ids) StopApp(id.c_str());
    std::vector<HANDLE> threads;
    HANDLE shutdown;
    {
        SectionLock hold(&lock_);
        // These are the map's own handles. The threads still hold their quit handles, and threads_
        // has separate thread handles to wait on.
        for (auto& entry : running_) {
            CloseHandle(entry.second.quit);
            CloseHandle(entry.second.thread);
        }
        running_.clear();
        threads.swap(threads_);
        shutdown = shutdown_;
        shutdown_ = nullptr;
    }
    // Signalled and waited for outside lock_, because a progress thread needs that lock to finish
    // its current round; holding it here would deadlock.
    if (shutdown) SetEvent(shutdown);
    // The progress threads use this object: they end within one poll, and this object
    // may be destroyed right after.
    for (HANDLE thread : threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    if (shutdown) CloseHandle(shutdown);
    IGrydCore* core;
    IUnknown* gameLib;
    {
        SectionLock hold(&lock_);
        core = core_;
        gameLib = gameLib_;
        core_ = nullptr;
        gameLib_ = nullptr;
    }
    if (gameLib) gameLib->Release();
    if (core) {
        core->uninitGrydCore();
        core->Release();
    }
    initialised_ = false;
    LOG1(L"CLWCaller::UnInitialize End.");
    return 0;
}

// The new callback gets its reference before it is stored, and the old one is released after the
// lock is left, since a last Release can run foreign code. Setting the same pointer again changes
// no count.
void CLWCaller::SetCallBack(IShelvantCallBack* callback) {
    IShelvantCallBack* old = nullptr;
    {
        SectionLock hold(&lock_);
        if (callback == callback_) return;
        if (callback) callback->AddRef();
        old = callback_;
        callback_ = callback;
    }
    if (old) old->Release();
}

// Both values change under one lock, so a progress thread never pairs a function with another
// function's context.
void CLWCaller::SetProgressFunction(LWProgressFunction function, void* context) {
    SectionLock hold(&lock_);
    progressFunction_ = function;
    progressContext_ = context;
}

void CLWCaller::ClearProgressFunction(void* context) {
    {
        // FollowProgress reads the function and records its call under this same lock. Once the
        // function is cleared here, no new call with this context can begin, and the loop below
        // has only the recorded ones to wait for. The caller must hold no lock that the progress
        // function needs.
        SectionLock hold(&lock_);
        if (progressContext_ == context) {
            progressFunction_ = nullptr;
            progressContext_ = nullptr;
        }
    }
    // The context may be destroyed once this returns: wait for calls into it that other
    // threads have begun (a call on this very thread is the caller's own).
    const DWORD self = GetCurrentThreadId();
    for (;;) {
        {
            SectionLock hold(&lock_);
            bool busy = false;
            for (const auto& call : progressCalls_) busy = busy || (call.second == context && call.first != self);
            if (!busy) return;
        }
        Sleep(1);
    }
}

// The added reference keeps the core object alive for the length of a request, even if
// UnInitialize drops core_ meanwhile.
IGrydCore* CLWCaller::Core() {
    SectionLock hold(&lock_);
    if (core_) core_->AddRef();
    return core_;
}

// Leaves the caller's reference to the core alone and touches *result only on failure. A success
// without a manager becomes the code of E_NOINTERFACE, 0x4002.
IGrydAppManager* CLWCaller::Manager(IGrydCore* core, long* result) {
    IGrydAppManager* manager = nullptr;
    const HRESULT hr = core->QueryInterface(IID_IGrydAppManager, reinterpret_cast<void**>(&manager));
    if (FAILED(hr) || !manager) {
        *result = FAILED(hr) ? Code(hr) : Code(E_NOINTERFACE);
        return nullptr;
    }
    return manager;
}

// The missing service is checked before the id, so a null id gives E_FAIL without a core and 0x57,
// or 87, with one. The core reference ends here; the manager returned carries its own.
IGrydAppManager* CLWCaller::AppManager(const wchar_t* id, long* result) {
    Ref<IGrydCore> core(Core());
    if (!core) {
        *result = E_FAIL;
        return nullptr;
    }
    if (!id) {
        *result = Code(E_INVALIDARG);
        return nullptr;
    }
    return Manager(core.get(), result);
}

IShelvantCallBack* CLWCaller::Callback() {
    SectionLock hold(&lock_);
    if (callback_) callback_->AddRef();
    return callback_;
}

// --- requests ----------------------------------------------------------------------------

namespace {
// The record passed to openApp together with the BSTR it points to. The string is freed with this
// object, so it must outlive the call, as it does as a local of InstallApp and RunApp.
struct Params {
    OpenAppParams record{nullptr, nullptr, nullptr, -1, 0, nullptr, nullptr};
    Params(const wchar_t* commandLine, std::int32_t run) {
        record.commandLine = SysAllocString(commandLine);
        record.run = run;
    }
    ~Params() { SysFreeString(record.commandLine); }
    Params(const Params&) = delete;
    Params& operator=(const Params&) = delete;
};
}  // namespace

// Unlike the other requests it has no error value: an unreachable service or a null id also reads
// as 0, not installed.
long CLWCaller::IsAppInstalled(const wchar_t* id) {
    long result = 0;
    Ref<IGrydAppManager> manager(AppManager(id, &result));
    return manager ? manager->isAppInitialized(id) : 0;
}

long CLWCaller::InstallApp(const wchar_t* id) {
    long result = 0;
    Ref<IGrydAppManager> manager(AppManager(id, &result));
    if (!manager) return result;
    Params params(id, 0);
    LOG1(L"CLWCaller::InstallApp Install <%ls>.", id);
    const HRESULT hr = manager->openApp(id, &params.record);
    if (FAILED(hr)) {
        // Nothing was started, so nothing will end: the store hears the failure now, as the
        // caller of the install drops this answer.
        LOG1(L"CLWCaller::InstallApp openApp <%ls> failed <0x%lx>.", id, static_cast<unsigned long>(hr));
        ReportInstallResult(id, 0, Code(hr));
        return Code(hr);
    }
    // Started after openApp has accepted the id, since a thread that polls before the service has
    // an entry would get S_FALSE and report a failed install at once.
    StartProgressThread(id);
    return Code(hr);
}

long CLWCaller::UpdateApp(const wchar_t* id) {
    long result = 0;
    Ref<IGrydAppManager> manager(AppManager(id, &result));
    if (!manager) return result;
    if (!manager->isAppInitialized(id)) return -1;
    LOG1(L"CLWCaller::UpdateApp Update <%ls>.", id);
    manager->updateApp(id);
    // The caller gets 0 as soon as the update is requested; how it ends reaches the store through
    // this thread's report.
    StartProgressThread(id);
    return 0;
}

long CLWCaller::RunApp(const wchar_t* id, const wchar_t* target) {
    long result = 0;
    Ref<IGrydAppManager> manager(AppManager(id, &result));
    if (!manager) return result;
    // A null target becomes an empty command line. The 1 marks a run, where InstallApp passes 0.
    Params params(target ? target : L"", 1);
    if (!manager->isAppInitialized(id)) return -1;
    LOG1(L"CLWCaller::RunApp Run <%ls>.", id);
    return Code(manager->openApp(id, &params.record));
}

long CLWCaller::StopApp(const wchar_t* id) {
    long result = 0;
    Ref<IGrydAppManager> manager(AppManager(id, &result));
    if (!manager) return result;
    {
        // Set under lock_ because StartProgressThread and UnInitialize close this handle under it.
        // Signalling before stopApp lets the progress thread leave its wait at once; unless it had
        // already seen the end, it reports success 0, error 0.
        SectionLock hold(&lock_);
        auto it = running_.find(id);
        if (it != running_.end()) SetEvent(it->second.quit);
    }
    LOG1(L"CLWCaller::StopApp Stop <%ls> Begin.", id);
    const HRESULT hr = manager->stopApp(id);
    LOG1(L"CLWCaller::StopApp Stop <%ls> End.", id);
    return Code(hr);
}

long CLWCaller::DeleteApp(const wchar_t* id) {
    const bool com = SUCCEEDED(CoInitialize(nullptr));
    // Declared before the manager, so it is destroyed after it and COM is still up when the
    // manager is released. A CoInitialize that failed, for instance over a different threading
    // model, must not be balanced.
    struct ComScope {
        bool on;
        ~ComScope() { if (on) CoUninitialize(); }
    } scope{com};
    long result = 0;
    Ref<IGrydAppManager> manager(AppManager(id, &result));
    if (!manager) return result;
    if (!manager->isAppInitialized(id)) return -1;
    LOG1(L"CLWCaller::DeleteApp Delete <%ls> Begin.", id);
    // Created before deleteApp is called: grydCoreEvent only opens an existing event, so a
    // deletion that finished earlier than this would go unnoticed. For id L"1001" the name is
    // 1001_DeleteEvent.
    HANDLE deleted = CreateEventW(nullptr, TRUE, FALSE, (std::wstring(id) + L"_DeleteEvent").c_str());
    if (deleted) ResetEvent(deleted);  // a left-over signal from an earlier deletion is no answer
    EngineClock& clock = CurrentEngineClock();
    HRESULT hr = E_FAIL;
    for (int attempt = 1; attempt <= kDeleteTries; ++attempt) {
        hr = manager->deleteApp(id);
        if (SUCCEEDED(hr)) break;
        if (attempt < kDeleteTries) clock.Sleep(kDeleteRetryPause);
    }
    if (FAILED(hr)) {
        if (deleted) CloseHandle(deleted);
        LOG1(L"CLWCaller::DeleteApp deleteApp Failed <0x%lx> Begin.", static_cast<unsigned long>(hr));
        return -1;
    }
    // Without an event there is nothing to wait on and the result is 1, the same as after a
    // timeout: deletion accepted, end not seen.
    const DWORD wait = deleted ? clock.WaitAny(&deleted, 1, kDeleteWait) : WAIT_FAILED;
    if (deleted) CloseHandle(deleted);
    LOG1(L"CLWCaller::DeleteApp Delete <%ls> End With Wait Object <%d>.", id, static_cast<int>(wait));
    return wait == WAIT_OBJECT_0 ? 0 : 1;
}

GrydConfigure* CLWCaller::Configuration() {
    Ref<IGrydCore> core(Core());
    IUnknown* object = nullptr;
    if (!core || FAILED(core->getConfigure(&object)) || !object) return nullptr;
    // The object from getConfigure is released on return; the queried interface keeps its own
    // reference, which passes to the caller.
    Ref<IUnknown> holder(object);
    GrydConfigure* configure = nullptr;
    if (FAILED(object->QueryInterface(IID_GrydConfigure, reinterpret_cast<void**>(&configure)))) return nullptr;
    return configure;
}

void CLWCaller::GetCachePath(wchar_t* buffer, size_t size) {
    if (!buffer || size == 0) return;
    Ref<GrydConfigure> configure(Configuration());
    if (!configure) return;
    BSTR folder = nullptr;
    if (SUCCEEDED(configure->getCacheDirectory(&folder, 1)) && folder) {
        // One place is kept for the terminator: with size 5, D:\Games is stored as D:\G and a NUL.
        const size_t length = std::min<size_t>(SysStringLen(folder), size - 1);
        wmemcpy(buffer, folder, length);
        buffer[length] = L'\0';
    }
    // Also right when no folder came back, as SysFreeString ignores null.
    SysFreeString(folder);
}

void CLWCaller::SetCachePath(const wchar_t* folder) {
    Ref<GrydConfigure> configure(Configuration());
    if (configure && folder) configure->setCacheDirectory(folder);
}

// Takes the folder from the first registry key that has a path and falls back to the product's key
// otherwise. A found folder without a readable app.dsc gives an empty result; the second key is
// not tried then.
std::wstring CLWCaller::ReadAppInfo(const wchar_t* id) {
    if (!id || !*id) return L"";
    std::wstring folder = WithBackslash(MachineString(std::wstring(L"SOFTWARE\\lorrow\\zavo\\apps\\") + id, L"path"));
    if (folder.empty()) folder = WithBackslash(MachineString(std::wstring(kProductKeyPath) + L"\\apps\\" + id, L"path"));
    if (folder.empty()) return L"";
    std::string bytes;
    if (!ReadUpToNul(folder + L"app.dsc", &bytes)) return L"";
    MemoryStream stream(std::move(bytes));
    xmlcfg::XmlDocument document;
    if (!document.Load(stream, nullptr, 0, L"..")) return L"";
    const xmlcfg::XmlNode* packages = document.FindElement(L"ZAVO_App.PackageList");
    if (!packages) return L"";
    for (int32_t i = 0; i < packages->childCount; ++i) {
        const wchar_t* version = nullptr;
        // The first package with a non-empty version wins. The text is copied into the returned
        // string before the document that owns it is destroyed.
        if (packages->children[i]->GetAttributeValue(L"version", &version) && version && *version) return version;
    }
    return L"";
}

// --- progress threads ----------------------------------------------------------------------

void CLWCaller::StartProgressThread(const std::wstring& id) {
    // Creating an event under an existing name opens that same event, so two threads following one
    // id share it and a stop ends both.
    HANDLE quit = CreateEventW(nullptr, TRUE, FALSE, (id + L"_QuiteEvent").c_str());
    if (!quit) return;
    // A quit event left signalled by an earlier stop must not end this install at once.
    ResetEvent(quit);
    // The thread closes its own handle when it ends, and StopApp may still signal through the map
    // after that; a duplicate keeps the map's handle valid.
    HANDLE ownQuit = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), quit, GetCurrentProcess(), &ownQuit, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        CloseHandle(quit);
        return;
    }
    auto* argument = new (std::nothrow) ProgressArgument{id, quit, this};
    // Suspended until its handles are registered, so that a stop or shutdown coming at once can
    // find it. The argument belongs to the thread from here on, or is deleted below when none was
    // made.
    HANDLE thread = argument ? CreateThread(nullptr, 0, &CLWCaller::ProgressThread, argument, CREATE_SUSPENDED, nullptr)
                             : nullptr;
    if (!thread) {
        delete argument;
        CloseHandle(quit);
        CloseHandle(ownQuit);
        return;
    }
    // A second handle to the same thread: running_ closes its own when a new install replaces the
    // entry, while threads_ needs one until the thread has ended.
    HANDLE ownThread = nullptr;
    DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &ownThread, 0, FALSE, DUPLICATE_SAME_ACCESS);
    {
        SectionLock hold(&lock_);
        Running& entry = running_[id];
        if (entry.quit) CloseHandle(entry.quit);
        if (entry.thread) CloseHandle(entry.thread);
        entry.quit = ownQuit;
        entry.thread = thread;
        // Forget threads that have ended; keep the rest for UnInitialize to wait on.
        for (auto it = threads_.begin(); it != threads_.end();) {
            // A timeout of 0 only asks whether the thread has ended, so lock_ is not held through
            // a wait.
            if (WaitForSingleObject(*it, 0) == WAIT_OBJECT_0) {
                CloseHandle(*it);
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
        if (ownThread) threads_.push_back(ownThread);
    }
    ResumeThread(thread);
}

DWORD WINAPI CLWCaller::ProgressThread(void* parameter) {
    auto* argument = static_cast<ProgressArgument*>(parameter);
    const bool com = SUCCEEDED(CoInitialize(nullptr));
    argument->client->FollowProgress(argument->id, argument->quit);
    if (com) CoUninitialize();
    CloseHandle(argument->quit);
    delete argument;
    return 0;
}

// Polls the service every 500 ms until the install completes, fails, is stopped or the client
// shuts down. Each way out of the loop leads to the one report at the end, and so does a missing
// manager, as success 0, error 0.
void CLWCaller::FollowProgress(const std::wstring& id, HANDLE quit) {
    long success = 0, error = 0;
    HANDLE events[2] = {quit, nullptr};
    {
        SectionLock hold(&lock_);
        // The copied handle stays valid while the thread runs, because UnInitialize closes it only
        // after joining the threads in its list.
        events[1] = shutdown_;
    }
    DWORD eventCount = events[1] ? 2 : 1;
    Ref<IGrydCore> core(Core());
    long ignored = 0;
    Ref<IGrydAppManager> manager(core ? Manager(core.get(), &ignored) : nullptr);
    if (manager) {
        EngineClock& clock = CurrentEngineClock();
        // The -1 remains if the loop ends before a first answer and is then stored as the last
        // percentage; the clamp below turns it into 0.
        AppProgress record{-1.0, 0, 0, 0, 0, 0, 0, 0};
        double last = 0.0;
        // The service keeps its entries under the upper-case id.
        std::wstring key = id;
        // The upper-case key is for the service alone; the maps, the progress function and the
        // store's report keep the id as given.
        if (!key.empty()) CharUpperBuffW(&key[0], static_cast<DWORD>(key.size()));
        while (clock.WaitAny(events, eventCount, 0) == WAIT_TIMEOUT) {
            // S_FALSE: the service has no entry for the id, and never will have one.
            if (manager->getAppProgress(key.c_str(), &record) != S_OK) break;
            LWProgressFunction function;
            void* context;
            {
                SectionLock hold(&lock_);
                auto it = lastPercent_.find(id);
                // Keeps the display from falling back when an install is resumed. If an earlier
                // run stored 40, a reported 25 is shown as 40 and a reported 55 as 55.
                if (it != lastPercent_.end()) last = it->second;
                function = progressFunction_;
                context = progressContext_;
                // Recorded in the same locked step that reads the function, so
                // ClearProgressFunction either prevents this call or waits for it.
                if (function) progressCalls_.emplace_back(GetCurrentThreadId(), context);
            }
            double value = record.percent > last ? record.percent : last;
            if (value < 0.0) value = 0.0;
            if (value > 100.0) value = 100.0;
            const long answer = function ? function(id.c_str(), value, context) : 0;
            if (function) {
                SectionLock hold(&lock_);
                // Found by the local context, not progressContext_, which may have been replaced
                // during the call. One entry is removed per call.
                const auto call = std::find(progressCalls_.begin(), progressCalls_.end(),
                                            std::make_pair(GetCurrentThreadId(), context));
                if (call != progressCalls_.end()) progressCalls_.erase(call);
            }
            // This ends the following, not the install: the service is not told to stop.
            if (answer != 0) break;
            if (record.percent == 100.0) {
                success = 1;
                break;
            }
            if (record.kind == 4 || record.state != 0) {
                // The service's kind is passed on as the error, so kind 4 reaches the store as
                // error 4.
                error = record.kind;
                break;
            }
            // Waiting on the events, not sleeping: a stop or the shutdown ends the wait.
            if (clock.WaitAny(events, eventCount, kPollPeriod) != WAIT_TIMEOUT) break;
        }
        if (record.percent != 100.0) {
            SectionLock hold(&lock_);
            // Stores the service's own figure, not the shown value, as the starting floor for the
            // next run of this id.
            lastPercent_[id] = record.percent;
        }
    }
    ReportInstallResult(id, success, error);
}

// Called from progress threads and, for a refused install, from the requesting thread. The
// reference keeps the callback alive if SetCallBack replaces it meanwhile. The id string is freed
// after the call, so the callback must copy what it wants to keep.
void CLWCaller::ReportInstallResult(const std::wstring& id, long success, long error) {
    Ref<IShelvantCallBack> callback(Callback());
    if (callback) {
        BSTR text = SysAllocString(id.c_str());
        callback->CBInstallResult(text, success, error);
        SysFreeString(text);
        LOG1(L"CLWCaller::GetProgressThread <%ls> End With Result <%d>.", id.c_str(), static_cast<int>(success));
    }
}

// --- IGrydCoreCallback -------------------------------------------------------------------

STDMETHODIMP CLWCaller::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IGrydCoreCallback)) {
        *out = static_cast<IGrydCoreCallback*>(this);
        AddRef();
        return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) CLWCaller::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

// Reaching 0 deletes nothing, so a service that releases its last reference cannot destroy the
// client under its own threads.
STDMETHODIMP_(ULONG) CLWCaller::Release() { return static_cast<ULONG>(InterlockedDecrement(&refs_)); }

STDMETHODIMP CLWCaller::grydCoreEvent(int code, void* param) {
    switch (code) {
        case kGrydEventDeleteFinished: {
            const auto* id = static_cast<const wchar_t*>(param);
            if (!id) break;
            const std::wstring name = std::wstring(id) + L"_DeleteEvent";
            // The event exists while a DeleteApp for this id holds it open; otherwise the open
            // fails and the signal is simply dropped.
            if (HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str())) {
                SetEvent(event);
                CloseHandle(event);
            }
            LOG1(L"CLWCaller::grydCoreEvent Receive <DeleteItemFinished> Event, Named: %ls.", name.c_str());
            break;
        }
        case kGrydEventStopRequest:
            if (param) StopApp(static_cast<const wchar_t*>(param));
            break;
        case kGrydEventProcessCreated:
        case kGrydEventProcessFailed: {
            // The parameter's type depends on the code: the id itself for a created process, a
            // record holding the id for a failed one. A null in either form ends the case without
            // a call.
            const wchar_t* id = code == kGrydEventProcessCreated
                                    ? static_cast<const wchar_t*>(param)
                                    : (param ? static_cast<GrydProcessFailedRecord*>(param)->id : nullptr);
            Ref<IShelvantCallBack> callback(Callback());
            if (!id || !callback) break;
            BSTR text = SysAllocString(id);
            if (code == kGrydEventProcessCreated)
                callback->CBProcessCreated(text);
            else
                callback->CBProcessCreatedFailed(text);
            SysFreeString(text);
            break;
        }
        case kGrydEventDepInstall: {
            auto* record = static_cast<GrydDependencyRecord*>(param);
            if (!record) break;
            // The answer goes back to the service in its own record. The name is for the log only
            // and comes from the first entry, with each pointer on the way to it tested first.
            record->answer = 0;
            const wchar_t* name =
                record->count && record->entries && record->entries[0].name ? record->entries[0].name : L"unknown";
            LOG1(L"CLWCaller::grydCoreEvent Receive <DepInstall> Event, Soft Name: %ls.", name);
            break;
        }
        default:
            break;
    }
    return S_OK;
}
