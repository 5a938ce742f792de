// CGrydService: the game service's root object. It serves IGrydCore, IGrydAppManager,
// IGrydCoreEventSink, IGrydReserved and IGrydSandboxBridge with one reference count, keeps
// the caller's callback and host name, and owns one AppStateEntry per application id.
#pragma once
#include "com_ptr.h"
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

    // IGrydAppManager (app_manager.cpp)
    STDMETHODIMP openApp(const wchar_t* id, OpenAppParams* params) override;
    STDMETHODIMP deleteApp(const wchar_t* id) override;
    STDMETHODIMP_(int) isAppInitialized(const wchar_t* id) override;
    STDMETHODIMP updateApp(const wchar_t* id) override;
    STDMETHODIMP getAppPath(const wchar_t* id, BSTR* path) override;
    STDMETHODIMP getAppProgress(const wchar_t* id, AppProgress* out) override;
    STDMETHODIMP cancelApp(const wchar_t* id) override;
    STDMETHODIMP setAppValue(const wchar_t* id, const wchar_t* text) override;
    STDMETHODIMP setAppProperty(const wchar_t* id, const wchar_t* name, const wchar_t* value) override;
    STDMETHODIMP getAppProperty(const wchar_t* id, const wchar_t* name, int* out) override;
    STDMETHODIMP isAppReady(const wchar_t* id, short* out) override;
    STDMETHODIMP getRunningApps(int* count) override;
    STDMETHODIMP copyRunningApps(unsigned count, wchar_t* entries) override;
    STDMETHODIMP stopAllApps() override;
    STDMETHODIMP getAppRunState(const wchar_t* id, int* out) override;
    STDMETHODIMP getSandboxVersion(BSTR* out) override;
    STDMETHODIMP getAppStatus(const wchar_t* id, AppStatus* out) override;
    STDMETHODIMP queryAppsInfo(wchar_t** ids, unsigned count, void** triples) override;
    STDMETHODIMP installAppFiles(const wchar_t* id, const wchar_t* folder, int wait) override;
    STDMETHODIMP getAppOverallState(const wchar_t* id, AppOverallState* out) override;
    STDMETHODIMP getAppProgressEx(const wchar_t* id, AppProgress* out) override;
    STDMETHODIMP stopApp(const wchar_t* id) override;
    STDMETHODIMP reloadApp(const wchar_t* id) override;
    STDMETHODIMP verifyAppInstalled(const wchar_t* id) override;
    STDMETHODIMP setAppInitialized(const wchar_t* id) override;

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
    // The account object the account calls go to (the service keeps a reference).
    void SetAccountForTest(IUnknown* account);
    // The sandbox event sink with a reference, or null.
    SandboxEventSink* EventSinkForTest();

private:
    enum class Record { Progress, ProgressEx };
    HRESULT WriteProgress(Record which, const wchar_t* id, double value, int type, int kind, UINT32 total, UINT32 done);
    // Runs `write` on the entry of `id` under the service lock and the entry's lock; 1 for
    // a null or empty id, S_OK (and nothing done) without an entry.
    template <class Write>
    HRESULT WithEntry(const wchar_t* id, Write write);
    // Makes the sandbox event sink when there is none; false when it cannot be made.
    bool EnsureEventSink();
    // Detaches and lets go of the event sink (at uninitGrydCore and destruction).
    void DropEventSink();
    // Makes the connection when there is none (the runtime setup may run); its result.
    HRESULT EnsureConnection();
    // Calls `call` with the connection's game manager (E_FAIL without one); the caller has
    // made the connection.
    template <class Call>
    HRESULT WithManager(Call call);
    // The game item of `key` from the connection's game manager (1 when it was made from
    // the default record).
    HRESULT GetItem(const std::wstring& key, IGrydGameItem** out);
    // One application's item as the methods find it: the connection made, the id checked,
    // the item looked up. `item` is set only when the lookup succeeded; `hr` is its result
    // (1 for an item made from the default record), or why there is no item.
    struct FoundItem {
        HRESULT hr = E_FAIL;
        std::wstring key;
        wlcom::ComPtr<IGrydGameItem> item;
    };
    FoundItem FindItem(const wchar_t* id);
    enum class Load { Open, Update, Install };
    FoundItem BeginLoad(const wchar_t* id, Load kind);
    // Copies one of the three records of the entry named exactly `id`.
    template <class Copied, class Pick>
    HRESULT CopyRecord(const wchar_t* id, Copied* out, Pick pick);
    // Marks a cancel or stop: records stopped, busy 2 unless the entry is being deleted.
    void MarkStopping(const std::wstring& key);
    // Calls `report` of the account's IGrydAccountReport; E_FAIL without an account.
    template <class Call>
    HRESULT ForwardToAccount(Call report);

    LONG refs_ = 0;
    CriticalSection objectLock_;  // the COM object's own lock; the service's code does not take it
    IUnknown* gameLib_ = nullptr;
    IUnknown* configure_ = nullptr;
    IUnknown* account_ = nullptr;
    // The account this service made (not counted; account_ holds the reference), so that
    // uninitGrydCore can end its work before letting it go.
    class CGrydAccount* createdAccount_ = nullptr;
    ISandboxConnection* connection_ = nullptr;
    SandboxEventSink* eventSink_ = nullptr;
    IGrydCoreCallback* callback_ = nullptr;
    std::map<std::wstring, std::unique_ptr<AppStateEntry>> states_;
    CriticalSection serviceLock_;
    // Makes the event sink and the connection once, whichever host thread first needs them.
    // Apart from serviceLock_: the connection's setup fires events and waits without limit.
    CriticalSection connectLock_;
    std::wstring appName_;
};

}  // namespace gryd

// The library's entry (exported by gryd.dll at ordinal 2).
extern "C" HRESULT WINAPI GrydGetService(REFIID iid, void** out);
