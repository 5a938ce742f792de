/*
 * Implements the COM root object that gives a host the game library, configuration, account and
 * sandbox connection, and that keeps progress records per application id. GrydGetService makes the
 * object and initGrydCore fills it; uninitGrydCore has to run before the last Release, because the
 * destructor lets go of only the event sink and the callback. Reports arrive through the event
 * sink methods, reach the id's entry through WithEntry and are read back with CopyEntry, while
 * events go on to the host's callback. serviceLock_ guards the state map and the host name,
 * connectLock_ the making of the sink and the connection.
 */
#include "grydservice.h"

#include <new>

#include "grydaccount.h"
#include "gryd_configure.h"
#include "grydgamelib.h"
#include "service_env.h"
#include "shared_helpers.h"

namespace gryd {
namespace {

// A percent of -1 tells a record that no report has written yet from one that stands at 0.
void ClearProgress(AppProgress* record) {
    *record = AppProgress{};
    record->percent = -1.0;
}

// The caller receives its own reference and must release it; on E_FAIL `*out` is left untouched.
template <class T>
HRESULT HandOut(T* field, IUnknown** out) {
    if (!out || !field) return E_FAIL;
    field->AddRef();
    *out = field;
    return S_OK;
}

// Cuts toward zero; a value beyond the 32-bit range (a stalled transfer's remaining time)
// stops at its limit instead of being undefined.
std::int32_t CutToInt(double value) {
    if (value >= 2147483647.0) return 2147483647;
    // Written as a subtraction because 2147483648 does not fit a 32-bit int before the minus sign
    // is applied.
    if (value <= -2147483648.0) return -2147483647 - 1;
    return static_cast<std::int32_t>(value);
}

bool IsFailureKind(int kind) { return kind == 4 || (kind >= 21 && kind <= 36); }

}  // namespace

AppStateEntry::AppStateEntry() {
    ClearProgress(&progress);
    ClearProgress(&progressEx);
    overall = AppOverallState{};
    overall.percent = -1.0;
}

// A null id gives the empty key. The text is converted in place by length, so the string keeps its
// size.
std::wstring UpperCaseId(const wchar_t* id) {
    std::wstring key = id ? id : L"";
    if (!key.empty()) CharUpperBuffW(&key[0], static_cast<DWORD>(key.size()));
    return key;
}

CGrydService::CGrydService() = default;

CGrydService::~CGrydService() {
    DropEventSink();
    ReleaseField(callback_);
}

void CGrydService::DropEventSink() {
    SandboxEventSink* sink;
    {
        // The pointer is taken out under the lock but detached outside it, so Detach never runs
        // with connectLock_ held and a second call finds null and does nothing.
        Hold hold(connectLock_);
        sink = eventSink_;
        eventSink_ = nullptr;
    }
    if (!sink) return;
    // Items and the client's package callbacks may hold the sink longer than this object
    // lives: from now on it reports nothing.
    sink->Detach();
    sink->Release();
}

// Each interface is a separate base with its own address, so the cast has to name the one asked
// for. IUnknown is answered through IGrydCore every time, which keeps COM identity comparisons
// valid.
STDMETHODIMP CGrydService::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IGrydCore)) {
        *out = static_cast<IGrydCore*>(this);
    } else if (IsEqualIID(iid, IID_IGrydAppManager)) {
        *out = static_cast<IGrydAppManager*>(this);
    } else if (IsEqualIID(iid, IID_IGrydCoreEventSink)) {
        *out = static_cast<IGrydCoreEventSink*>(this);
    } else if (IsEqualIID(iid, IID_IGrydReserved)) {
        *out = static_cast<IGrydReserved*>(this);
    } else if (IsEqualIID(iid, IID_IGrydSandboxBridge)) {
        *out = static_cast<IGrydSandboxBridge*>(this);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CGrydService::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

STDMETHODIMP_(ULONG) CGrydService::Release() {
    // The count is kept in a local because refs_ is gone once the object has deleted itself.
    const LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

// --- IGrydCore

STDMETHODIMP CGrydService::initGrydCore(IGrydCoreCallback* callback, const wchar_t* appName, const wchar_t* gameLibPath) {
    if (callback != callback_) {
        // The new callback is counted before it is stored, and the old one is released after the
        // lock is dropped, since its Release may run host code.
        if (callback) callback->AddRef();
        IGrydCoreCallback* old;
        {
            Hold hold(serviceLock_);
            old = callback_;
            callback_ = callback;
        }
        if (old) old->Release();
    }
    if (appName) {
        Hold hold(serviceLock_);
        appName_ = appName;
    }
    // The game library; its failure is silent (getGameLib then answers E_FAIL).
    CGrydGameLib* gameLib = nullptr;
    if (SUCCEEDED(CGrydGameLib::Create(static_cast<IGrydCore*>(this), gameLibPath, &gameLib))) {
        // On a repeated call the old library is released only once its replacement exists, so a
        // failed Create leaves the earlier one in use. The account, by contrast, is made once and
        // kept.
        ReleaseField(gameLib_);
        gameLib_ = static_cast<IGrydGameLib*>(gameLib);
    }
    // The account object; its failure is silent too (getAccount then answers E_FAIL).
    if (!account_) {
        CGrydAccount* account = nullptr;
        if (SUCCEEDED(CGrydAccount::Create(static_cast<IGrydCore*>(this), &account))) {
            account_ = static_cast<IGrydAccount*>(account);
            createdAccount_ = account;
        }
    }
    // The configuration object, with the sandbox event sink made first; its failure is
    // silent too (getConfigure then answers E_FAIL).
    if (EnsureEventSink()) {
        std::wstring name;
        {
            // The name is copied so that Create below runs without serviceLock_.
            Hold hold(serviceLock_);
            name = appName_;
        }
        GrydConfigureObject* configure = nullptr;
        if (SUCCEEDED(
                GrydConfigureObject::Create(static_cast<ISandboxEventSink*>(eventSink_), name.c_str(), &configure))) {
            ReleaseField(configure_);
            configure_ = static_cast<GrydConfigure*>(configure);
        }
    }
    // Only the connection's result counts.
    return EnsureConnection();
}

bool CGrydService::EnsureEventSink() {
    Hold hold(connectLock_);
    if (!eventSink_) eventSink_ = SandboxEventSink::Create(static_cast<IGrydCoreEventSink*>(this));
    return eventSink_ != nullptr;
}

SandboxEventSink* CGrydService::EventSinkForTest() {
    Hold hold(connectLock_);
    if (eventSink_) eventSink_->AddRef();
    return eventSink_;
}

HRESULT CGrydService::EnsureConnection() {
    // A second thread waits for the first one's connection instead of making its own.
    Hold hold(connectLock_);
    if (connection_) return S_OK;
    // EnsureEventSink takes connectLock_ again on this same thread, so the lock must stay one that
    // its owner can re-enter.
    if (!EnsureEventSink()) return E_FAIL;
    ISandboxConnection* connection = nullptr;
    const HRESULT hr = CreateSandboxConnection(static_cast<IGrydCore*>(this), eventSink_,
                                               static_cast<IGrydCoreEventSink*>(this), &connection);
    // After a failure connection_ stays null, so the next call tries again.
    if (SUCCEEDED(hr)) connection_ = connection;
    return hr;
}

STDMETHODIMP CGrydService::uninitGrydCore() {
    if (connection_) {
        IGrydGameManager* manager = nullptr;
        if (SUCCEEDED(connection_->getGameManager(&manager)) && manager) {
            manager->stopAll();
            // A removal that is still finishing runs code of this library.
            static_cast<GrydGameManager*>(manager)->WaitForRemovalThreads(10000);
            manager->Release();
        }
        connection_->stop();
    }
    // The connection is released only after its games and the connection itself have been stopped.
    ReleaseField(connection_);
    ReleaseField(configure_);
    // A host thread may still be inside an archive request of the account: the stop flag
    // ends its transfer, and the account's own threads are joined here.
    if (createdAccount_ && account_ == static_cast<IUnknown*>(static_cast<IGrydAccount*>(createdAccount_)))
        createdAccount_->Shutdown();
    // This pointer holds no reference and would dangle once account_ is released, so it is cleared
    // whether or not Shutdown ran.
    createdAccount_ = nullptr;
    ReleaseField(account_);
    ReleaseField(gameLib_);
    DropEventSink();
    std::map<std::wstring, std::unique_ptr<AppStateEntry>> gone;
    {
        Hold hold(serviceLock_);
        // Swapping lets the entries be destroyed after the lock is dropped. WithEntry and
        // CopyEntry hold serviceLock_ for their whole access, so neither is inside an entry at
        // this point; a later report finds no entry and does nothing.
        gone.swap(states_);
    }
    return S_OK;
}

STDMETHODIMP CGrydService::getGameLib(IUnknown** out) { return HandOut(gameLib_, out); }
STDMETHODIMP CGrydService::getConfigure(IUnknown** out) { return HandOut(configure_, out); }
STDMETHODIMP CGrydService::getAccount(IUnknown** out) { return HandOut(account_, out); }

STDMETHODIMP CGrydService::getSandboxConnection(IUnknown** out) {
    // Checked before connecting, so a call that cannot return anything does not start the
    // connection.
    if (!out) return E_FAIL;
    const HRESULT hr = EnsureConnection();
    if (FAILED(hr)) return hr;
    return HandOut(connection_, out);
}

// --- IGrydCoreEventSink

template <class Write>
HRESULT CGrydService::WithEntry(const wchar_t* id, Write write) {
    if (!id || !*id) return S_FALSE;
    Hold service(serviceLock_);
    auto it = states_.find(id);  // exactly as reported: the reporters pass the upper-cased key
    if (it == states_.end()) return S_OK;
    // CopyEntry takes the two locks in this same order; reversing it in one place could deadlock.
    // `write` runs with both held, so it should be short and must not call out to the host.
    Hold hold(it->second->entryLock);
    write(*it->second);
    return S_OK;
}

// Kinds 1 and 3 restart the rate window, kind 2 measures, and the failure kinds and 20 set the
// state. Both records of an entry share one sample window, so a restart reported for either clears
// it for both.
HRESULT CGrydService::WriteProgress(Record which, const wchar_t* id, double value, int type, int kind, UINT32 total,
                                    UINT32 done) {
    return WithEntry(id, [&](AppStateEntry& entry) {
        AppProgress& record = which == Record::Progress ? entry.progress : entry.progressEx;
        std::int32_t rate = 0;
        const bool sampled = which == Record::ProgressEx || type == 4 || type == 5;
        if (sampled && (kind == 1 || kind == 3)) {
            entry.samples.clear();
            record.remaining = 0;
        } else if (sampled && kind == 2) {
            const DWORD now = ServiceClock().Ticks();
            if (!entry.samples.empty()) {
                // A copy, not a reference, because pop_front below may remove the element while
                // its values are still needed as the baseline.
                const auto oldest = entry.samples.front();
                if (entry.samples.size() >= kRateWindow) entry.samples.pop_front();
                if (oldest.first != 0) {
                    // Unsigned subtraction survives the tick counter's wrap: from 0xFFFFFF00 to
                    // 0x100 gives 512.
                    const DWORD elapsed = now - oldest.first;
                    const DWORD delta = done - oldest.second;
                    // Either zero would lead to a division by zero below. When skipped, the rate
                    // is stored as 0 and the remaining time keeps its last value.
                    if (elapsed != 0 && delta != 0) {
                        // Example: oldest sample (1000, 2000), now tick 3000 with 12000 done of
                        // 62000. Speed is 10000 / 2000 = 5 per tick, the rate 5000 per 1000 ticks,
                        // and the remaining time 50000 / 5 / 1000 = 10.
                        const double speed = static_cast<double>(delta) / elapsed;
                        rate = CutToInt(speed * 1000);
                        record.remaining = CutToInt(static_cast<UINT32>(total - done) / speed / 1000);
                    }
                }
            }
            // Reports with nothing done are not sampled. Together with the pop above, this keeps
            // the window at no more than kRateWindow samples.
            if (done != 0) entry.samples.emplace_back(now, done);
        } else if (IsFailureKind(kind)) {
            // No branch here sets the state back to 0, so the mark outlasts later ordinary
            // reports.
            record.state = 2;
        } else if (kind == 20) {
            record.state = 1;
        }
        // Comes after the branches so that a failure reported late, after a stop request, still
        // shows as state 1 and not 2.
        if (entry.busy == kEntryStopping) record.state = 1;
        record.percent = value;
        record.type = type;
        record.kind = kind;
        record.total = total;
        record.done = done;
        record.rate = rate;
    });
}

STDMETHODIMP CGrydService::onProgress(const wchar_t* id, double value, int type, int kind, UINT32 total, UINT32 done) {
    return WriteProgress(Record::Progress, id, value, type, kind, total, done);
}

STDMETHODIMP CGrydService::onProgressEx(const wchar_t* id, double value, int type, int kind, UINT32 total,
                                        UINT32 done) {
    return WriteProgress(Record::ProgressEx, id, value, type, kind, total, done);
}

STDMETHODIMP CGrydService::onAppState(const wchar_t* id, double percent, int phase, int step, UINT32 total,
                                      UINT32 done) {
    return WithEntry(id, [&](AppStateEntry& entry) {
        AppOverallState& record = entry.overall;
        // Only phase 0 decides the state: step 3 gives 0, any other step 2. Other phases leave it
        // as it was.
        if (phase == 0) record.state = step == 3 ? 0 : 2;
        // A negative percent means no new value: after 40, a report of -1 leaves 40 in place.
        if (percent >= 0) record.percent = percent;
        record.phase = phase;
        record.step = step;
        record.total = total;
        record.done = done;
    });
}

STDMETHODIMP CGrydService::fireEvent(int code, void* param) {
    IGrydCoreCallback* callback;
    {
        Hold service(serviceLock_);
        // Only for this code is `param` read as an id string; for other codes it is passed on
        // unread.
        if (code == kGrydEventDeleteFinished && param) {
            // Entries are keyed upper-case while the event carries the id as the caller
            // gave it to deleteApp: look it up the way deleteApp stored it.
            auto it = states_.find(UpperCaseId(static_cast<const wchar_t*>(param)));
            if (it != states_.end()) it->second->busy = kEntryIdle;
        }
        callback = callback_;
        // The extra reference keeps the callback alive if initGrydCore replaces it meanwhile. The
        // call is made without serviceLock_, so the host may call back into the service or take
        // its time.
        if (callback) callback->AddRef();
    }
    if (callback) {
        callback->grydCoreEvent(code, param);
        callback->Release();
    }
    return S_OK;
}

STDMETHODIMP CGrydService::getAppName(BSTR* out) {
    if (out) {
        // Held while copying, since initGrydCore may be rewriting the name. The caller owns the
        // returned string and frees it with SysFreeString.
        Hold service(serviceLock_);
        *out = SysAllocStringLen(appName_.data(), static_cast<UINT>(appName_.size()));
    }
    return S_OK;
}

// --- IGrydSandboxBridge

STDMETHODIMP CGrydService::registerProcess(UINT32 a, UINT32 b, UINT32 c, UINT32 d, UINT32 e) {
    // Never connects for this: without a connection there is nothing to register with.
    if (!connection_) return E_FAIL;
    return connection_->registerProcess(a, b, c, d, e);
}

// Asks the account for its report interface on each call and holds that reference only while
// `report` runs. An account without the interface yields the QueryInterface error.
template <class Call>
HRESULT CGrydService::ForwardToAccount(Call report) {
    if (!account_) return E_FAIL;
    IGrydAccountReport* target = nullptr;
    HRESULT hr = account_->QueryInterface(IID_IGrydAccountReport, reinterpret_cast<void**>(&target));
    if (FAILED(hr)) return hr;
    hr = report(target);
    target->Release();
    return hr;
}

STDMETHODIMP CGrydService::reportRunSoftware(const wchar_t* id) {
    return ForwardToAccount([&](IGrydAccountReport* r) { return r->reportRunSoftware(id); });
}

STDMETHODIMP CGrydService::sendHeartbeat(const wchar_t* ids) {
    return ForwardToAccount([&](IGrydAccountReport* r) { return r->sendHeartbeat(ids); });
}

STDMETHODIMP CGrydService::setReportText(const wchar_t* text) {
    return ForwardToAccount([&](IGrydAccountReport* r) { return r->setReportText(text); });
}

// --- the state map

void CGrydService::EnsureEntry(const std::wstring& key) {
    Hold service(serviceLock_);
    // The lookup inserts an empty slot for a new key, and it is filled under the same lock, so
    // other threads never meet a null entry. An existing entry keeps its records.
    auto& slot = states_[key];
    if (!slot) slot.reset(new AppStateEntry());
}

bool CGrydService::SetBusy(const std::wstring& key, std::int32_t busy) {
    Hold service(serviceLock_);
    auto it = states_.find(key);
    if (it == states_.end()) return false;
    it->second->busy = busy;
    return true;
}

// The key must already be upper case, as the lookup is exact. Null outputs are skipped, and the
// requested records are copied under one hold of the entry's lock, so they belong to the same
// moment.
bool CGrydService::CopyEntry(const std::wstring& key, AppProgress* progress, AppProgress* progressEx,
                             AppOverallState* overall, std::int32_t* busy) {
    Hold service(serviceLock_);
    auto it = states_.find(key);
    if (it == states_.end()) return false;
    AppStateEntry& entry = *it->second;
    if (busy) *busy = entry.busy;
    Hold hold(entry.entryLock);
    if (progress) *progress = entry.progress;
    if (progressEx) *progressEx = entry.progressEx;
    if (overall) *overall = entry.overall;
    return true;
}

size_t CGrydService::EntryCount() {
    Hold service(serviceLock_);
    return states_.size();
}

}  // namespace gryd

// Each successful call makes a new, separate service. Only IGrydCore can be asked for here; the
// other interfaces are reached from it through QueryInterface.
extern "C" HRESULT WINAPI GrydGetService(REFIID iid, void** out) {
    if (!IsEqualIID(iid, IID_IGrydCore)) return E_INVALIDARG;
    if (!out) return E_POINTER;
    gryd::CGrydService* service = new (std::nothrow) gryd::CGrydService();
    if (!service) return E_INVALIDARG;
    const HRESULT hr = service->QueryInterface(iid, out);
    // The count starts at 0 and only a successful QueryInterface raises it to 1, the caller's
    // reference. After a failure nobody holds one, so the object is deleted directly.
    if (FAILED(hr)) delete service;
    return hr;
}
