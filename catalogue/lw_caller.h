// CLWCaller: the catalogue engine's client of the game service gryd.dll. It loads the
// service, initialises it with itself as callback, forwards the requests for virtual
// items, runs one progress thread per install or update and receives the service's
// events. One instance per process.
//
// Threads: requests come from the host's threads, events from the service's threads,
// progress reports from the progress threads. lock_ guards the two maps, the callback and
// the progress function; it is never held while the service or a callback is called.
#pragma once
#include "gryd_core.h"
#include "shelvant.h"
#include <map>
#include <string>
#include <utility>
#include <vector>

// Called by the progress threads: application id, percentage (0 to 100), context. A
// non-zero answer ends the polling of that install.
using LWProgressFunction = long (*)(const wchar_t* id, double percent, void* context);

class CLWCaller final : public IGrydCoreCallback {
public:
    // The process-wide client, made on first use; Initialize runs whenever it is not
    // initialised, so a failed start is tried again at the next use.
    static CLWCaller* GetInstance();
    // The client if it exists, without making or initialising it.
    static CLWCaller* ExistingInstance();
    // UnInitialize and destroy the client.
    static void ReleaseInstance();
    // The folder gryd.dll is loaded from (with trailing backslash); by default the folder
    // of the module this code is linked into. Never the current folder.
    static void SetServiceFolder(const std::wstring& folder);

    // 0, 2 (library not loaded), 559 (export missing) or the low 16 bits of the failure.
    long Initialize();
    long UnInitialize();
    bool IsInitialized() const noexcept { return initialised_; }

    void SetCallBack(IShelvantCallBack* callback);
    void SetProgressFunction(LWProgressFunction function, void* context);
    // Drops the progress function when it was set with this context, and returns once no
    // other thread is still inside a call with it.
    void ClearProgressFunction(void* context);

    // Request results: 0 success, -1 not initialised in the service, E_FAIL without a
    // service, else the low 16 bits of the failing HRESULT.
    long IsAppInstalled(const wchar_t* id);
    long InstallApp(const wchar_t* id);
    long UpdateApp(const wchar_t* id);
    long RunApp(const wchar_t* id, const wchar_t* target);
    long StopApp(const wchar_t* id);
    // 0 when the service reported the end of the deletion, 1 when it did not within 60 s.
    long DeleteApp(const wchar_t* id);
    // The service's cache folder, cut to size - 1 characters; the buffer is left alone
    // when the service or its configuration cannot be reached.
    void GetCachePath(wchar_t* buffer, size_t size);
    void SetCachePath(const wchar_t* folder);
    // The installed version from the application's app.dsc; empty when there is none.
    std::wstring ReadAppInfo(const wchar_t* id);

    // IGrydCoreCallback. The count only counts: the instance is destroyed by
    // ReleaseInstance.
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;
    STDMETHODIMP grydCoreEvent(int code, void* param) override;

private:
    struct Running {
        HANDLE quit = nullptr;    // our own duplicate of the thread's quit event
        HANDLE thread = nullptr;
    };
    struct ProgressArgument {
        std::wstring id;
        HANDLE quit;
        CLWCaller* client;
    };

    CLWCaller();
    ~CLWCaller();
    CLWCaller(const CLWCaller&) = delete;
    CLWCaller& operator=(const CLWCaller&) = delete;

    // The service's core with a reference, or null.
    IGrydCore* Core();
    // IGrydAppManager of the core with a reference, or null with *result set.
    IGrydAppManager* Manager(IGrydCore* core, long* result);
    // The manager for one request about `id`, or null with *result set (E_FAIL without a
    // service).
    IGrydAppManager* AppManager(const wchar_t* id, long* result);
    IShelvantCallBack* Callback();
    // The service's configuration object with a reference, or null.
    GrydConfigure* Configuration();
    void StartProgressThread(const std::wstring& id);
    static DWORD WINAPI ProgressThread(void* argument);
    void FollowProgress(const std::wstring& id, HANDLE quit);
    // Tells the store how an install ended.
    void ReportInstallResult(const std::wstring& id, long success, long error);

    CRITICAL_SECTION lock_;
    HANDLE shutdown_ = nullptr;
    void* progressContext_ = nullptr;
    LWProgressFunction progressFunction_ = nullptr;
    std::map<std::wstring, double> lastPercent_;
    std::vector<std::pair<DWORD, void*>> progressCalls_;  // (thread, context) of calls under way
    IGrydCore* core_ = nullptr;
    IUnknown* gameLib_ = nullptr;
    IShelvantCallBack* callback_ = nullptr;
    std::map<std::wstring, Running> running_;
    std::vector<HANDLE> threads_;  // every progress thread not yet known to have ended
    LONG refs_ = 0;
    bool initialised_ = false;
    HMODULE module_ = nullptr;
    bool comInitialised_ = false;
    DWORD comThread_ = 0;
};
