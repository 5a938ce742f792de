// CGrydService: the game service's root object. It serves IGrydCore, IGrydAppManager,
// IGrydCoreEventSink, IGrydReserved and IGrydSandboxBridge with one reference count, keeps
// the caller's callback and host name, and owns one AppStateEntry per application id.
#pragma once
#include "critical_section.h"
#include "gryd_core.h"
#include "sandbox_connection.h"
#include "sandbox_event_sink.h"

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>

namespace gryd {

// The state of one application. Records are read and written under the service lock and
// then entryLock; the marks (busy, record states) under the service lock alone.
struct AppStateEntry {
    AppStateEntry();
    AppProgress progress;
    AppProgress progressEx;
    AppOverallState overall;
    CriticalSection entryLock;
    std::int32_t busy = 0;                        // 0 idle, 1 deleting, 2 cancel or stop requested
    std::deque<std::pair<DWORD, DWORD>> samples;  // (tick, done), oldest first, at most 60
};

enum : std::int32_t { kEntryIdle = 0, kEntryDeleting = 1, kEntryStopping = 2 };
constexpr size_t kRateWindow = 60;

// The id as the state map keys it: upper case.
std::wstring UpperCaseId(const wchar_t* id);

class CGrydService final : public IGrydCore,
                           public IGrydAppManager,
                           public IGrydCoreEventSink,
                           public IGrydReserved,
                           public IGrydSandboxBridge {
public:
    CGrydService();
    ~CGrydService();
    CGrydService(const CGrydService&) = delete;
    CGrydService& operator=(const CGrydService&) = delete;

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IGrydCore
    STDMETHODIMP initGrydCore(IGrydCoreCallback* callback, const wchar_t* appName, const wchar_t* gameLibPath) override;
    STDMETHODIMP uninitGrydCore() override;
    STDMETHODIMP getGameLib(IUnknown** out) override;
    STDMETHODIMP getConfigure(IUnknown** out) override;
    STDMETHODIMP getAccount(IUnknown** out) override;
    STDMETHODIMP getSandboxConnection(IUnknown** out) override;

    // IGrydAppManager: served by the application manager, not yet part of this library.
    STDMETHODIMP openApp(const wchar_t*, OpenAppParams*) override { return E_NOTIMPL; }
    STDMETHODIMP deleteApp(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP_(int) isAppInitialized(const wchar_t*) override { return 0; }
    STDMETHODIMP updateApp(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP getAppPath(const wchar_t*, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP getAppProgress(const wchar_t*, AppProgress*) override { return E_NOTIMPL; }
    STDMETHODIMP cancelApp(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP setAppValue(const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP setAppProperty(const wchar_t*, const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP getAppProperty(const wchar_t*, const wchar_t*, int*) override { return E_NOTIMPL; }
    STDMETHODIMP isAppReady(const wchar_t*, short*) override { return E_NOTIMPL; }
    STDMETHODIMP getRunningApps(int*) override { return E_NOTIMPL; }
    STDMETHODIMP copyRunningApps(unsigned, wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP stopAllApps() override { return E_NOTIMPL; }
    STDMETHODIMP getAppRunState(const wchar_t*, int*) override { return E_NOTIMPL; }
    STDMETHODIMP getSandboxVersion(BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP getAppStatus(const wchar_t*, AppStatus*) override { return E_NOTIMPL; }
    STDMETHODIMP queryAppsInfo(wchar_t**, unsigned, void**) override { return E_NOTIMPL; }
    STDMETHODIMP installAppFiles(const wchar_t*, const wchar_t*, int) override { return E_NOTIMPL; }
    STDMETHODIMP getAppOverallState(const wchar_t*, AppOverallState*) override { return E_NOTIMPL; }
    STDMETHODIMP getAppProgressEx(const wchar_t*, AppProgress*) override { return E_NOTIMPL; }
    STDMETHODIMP stopApp(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP reloadApp(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP verifyAppInstalled(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP setAppInitialized(const wchar_t*) override { return E_NOTIMPL; }

    // IGrydCoreEventSink
    STDMETHODIMP onProgress(const wchar_t* id, double value, int type, int kind, UINT32 total, UINT32 done) override;
    STDMETHODIMP onAppState(const wchar_t* id, double percent, int phase, int step, UINT32 total, UINT32 done) override;
    STDMETHODIMP onProgressEx(const wchar_t* id, double value, int type, int kind, UINT32 total, UINT32 done) override;
    STDMETHODIMP fireEvent(int code, void* param) override;
    STDMETHODIMP getAppName(BSTR* out) override;

    // IGrydReserved
    STDMETHODIMP reserved(LONG_PTR) override { return E_NOTIMPL; }

    // IGrydSandboxBridge
    STDMETHODIMP registerProcess(UINT32 a, UINT32 b, UINT32 c, UINT32 d, UINT32 e) override;
    STDMETHODIMP reportRunSoftware(const wchar_t* id) override;
    STDMETHODIMP sendHeartbeat(const wchar_t* ids) override;
    STDMETHODIMP setReportText(const wchar_t* text) override;

    // --- for the application manager (and tests): the state map under its locks.
    // The entry under `key` (already upper case), made when missing.
    void EnsureEntry(const std::wstring& key);
    // Sets an entry's busy mark; false without the entry.
    bool SetBusy(const std::wstring& key, std::int32_t busy);
    // Copies an entry's three records and its busy mark; false without the entry.
    bool CopyEntry(const std::wstring& key, AppProgress* progress, AppProgress* progressEx, AppOverallState* overall,
                   std::int32_t* busy);
    size_t EntryCount();

private:
    enum class Record { Progress, ProgressEx };
    HRESULT WriteProgress(Record which, const wchar_t* id, double value, int type, int kind, UINT32 total, UINT32 done);
    // Runs `write` on the entry of `id` under the service lock and the entry's lock; 1 for
    // a null or empty id, S_OK (and nothing done) without an entry.
    template <class Write>
    HRESULT WithEntry(const wchar_t* id, Write write);
    // Makes the sandbox event sink when there is none; false when it cannot be made.
    bool EnsureEventSink();
    // Makes the connection when there is none (the runtime setup may run); its result.
    HRESULT EnsureConnection();
    // Calls `report` of the account's IGrydAccountReport; E_FAIL without an account.
    template <class Call>
    HRESULT ForwardToAccount(Call report);

    LONG refs_ = 0;
    CriticalSection objectLock_;  // the COM object's own lock; the service's code does not take it
    IUnknown* gameLib_ = nullptr;
    IUnknown* configure_ = nullptr;
    IUnknown* account_ = nullptr;
    ISandboxConnection* connection_ = nullptr;
    SandboxEventSink* eventSink_ = nullptr;
    IGrydCoreCallback* callback_ = nullptr;
    std::map<std::wstring, std::unique_ptr<AppStateEntry>> states_;
    CriticalSection serviceLock_;
    std::wstring appName_;
};

}  // namespace gryd

// The library's entry (exported by gryd.dll at ordinal 2).
extern "C" HRESULT WINAPI GrydGetService(REFIID iid, void** out);
