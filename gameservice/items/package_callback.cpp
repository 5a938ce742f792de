/*
 * Answers the sandbox client's calls and passes them to the event sink with the bound item as
 * first argument. A package event goes through the byte account first, then the item's download
 * flag, then the stop and cancel check, so an event that returns E_ABORT has already been counted.
 * Events of type 4 feed the account: initialDone_ picks the phase, samples and steps move that
 * phase's last value, and writeAccount turns the distance from its start value into a record. That
 * happens on a failure event and again at destruction. The secondary interfaces are members that
 * reach the same item, sink and reference count through owner_.
 */
#include "package_callback.h"

#include <cstring>
#include <new>
#include <vector>

#include "flow_stats.h"
#include "service_env.h"
#include "service_log.h"

namespace gryd {

namespace {
constexpr size_t kEntryBytes = 16;  // the client's entries of onEntries
}

// Returns null when memory runs out. Otherwise refs_ starts at 1 and that reference belongs to the
// caller, who gives it back with Release.
CPackageCallback* CPackageCallback::Create() { return new (std::nothrow) CPackageCallback(); }

CPackageCallback::CPackageCallback() = default;

CPackageCallback::~CPackageCallback() {
    // Writes what the account still holds. If a failure event has written it and no sample came
    // since, the values are zero and this call does nothing.
    writeAccount();
    if (sink_) sink_->Release();
    if (item_) item_->Release();
}

void CPackageCallback::bind(IGrydGameItem* item, ISandboxEventSink* sink) {
    // The new item gains its reference before the old one loses its own, so binding the same item
    // again cannot drop its count to zero in between.
    if (item) item->AddRef();
    if (item_) item_->Release();
    item_ = item;
    // Emptied first, so a failed getAppId leaves an empty id and not that of the item bound
    // before.
    appId_.clear();
    if (item_) {
        BSTR id = nullptr;
        if (SUCCEEDED(item_->getAppId(&id)) && id) appId_.assign(id, SysStringLen(id));
        SysFreeString(id);
    }
    // A null sink keeps the one bound earlier, whereas a null item above replaces the old item
    // with none.
    if (sink) {
        sink->AddRef();
        if (sink_) sink_->Release();
        sink_ = sink;
    }
    component_ = 3;
    retriedCount_ = 0;
}

STDMETHODIMP CPackageCallback::QueryInterface(REFIID iid, void** out) {
    if (!out) return E_POINTER;
    // The secondary tables forward QueryInterface here, so a request for IUnknown yields the same
    // pointer whichever table is asked, as COM identity demands.
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IZavoPackageCallback) ||
        IsEqualIID(iid, IID_IZavoPackageCallback2)) {
        *out = static_cast<IZavoPackageCallback*>(this);
    } else if (IsEqualIID(iid, IID_IZavoCallbackReserved)) {
        *out = static_cast<IZavoCallbackReserved*>(&reserved_);
    } else if (IsEqualIID(iid, IID_IZavoInstallCallback)) {
        *out = static_cast<IZavoInstallCallback*>(&install_);
    } else if (IsEqualIID(iid, IID_IZavoDependencyCallback)) {
        *out = static_cast<IZavoDependencyCallback*>(&dependency_);
    } else {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    AddRef();
    return S_OK;
}

STDMETHODIMP_(ULONG) CPackageCallback::AddRef() { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }

STDMETHODIMP_(ULONG) CPackageCallback::Release() {
    // The count is kept in a local because refs_ is gone once the object has deleted itself.
    const LONG n = InterlockedDecrement(&refs_);
    if (n == 0) delete this;
    return static_cast<ULONG>(n);
}

STDMETHODIMP CPackageCallback::onPackageEvent(int type, int kind, int a, int b) {
    // Must precede the accounting below, which reads initialDone_ to choose the phase. This event
    // has b == 1, so it does not also meet the closing condition, which needs b == 0.
    if (type == 4 && kind == 5 && a == 1 && b == 1) initialDone_ = 1;
    if (type == 4) {
        // Taken only before the initial download is complete. It decides whether writeAccount puts
        // the elapsed seconds in counter 7 or 6.
        if (!initialDone_ && kind == 5 && a == 2) resumeMode_ = b == 1;
        accountValue(kind, a, b);
        accountStep(kind);
        if (kind == 5 && a == 1 && b == 0 && initialDone_) closeResumePhase();
    }
    if (type == 5 && kind == 3) {
        // Set before writeAccount, which records the elapsed time only for a failed download and
        // then clears the flag.
        failed_ = 1;
        writeAccount();
    }
    if (type == 10 && item_) {
        if (kind == 1) item_->setDownloadActive(1);
        if (kind == 3) item_->setDownloadActive(0);
    }
    if (StopAllRequested() || (item_ && item_->isCancelled())) {
        LogPrintf(L"GrydGameItem", 5, L"appid=%ls ====onPackageEvent --> E_ABORT \n", appId_.c_str());
        return E_ABORT;
    }
    if (!sink_) return 0;
    return sink_->onPackageState(item_, type, kind, static_cast<UINT32>(a), static_cast<UINT32>(b), nullptr);
}

STDMETHODIMP CPackageCallback::onNotify() {
    if (sink_) sink_->onNotify(item_);
    return 0;
}

// Keeps no retry count, unlike onComponentDownloadError: a valid call gets the retry answer after
// a pause of 500 on the calling thread.
STDMETHODIMP CPackageCallback::onCommError(int processId, int* choice) {
    if (processId == 0 || !choice) return E_INVALIDARG;
    LogPrintf(L"CPackageCallback::onCommError", 5, L"appid=%ls, processID=%d\n", appId_.c_str(), processId);
    ServiceClock().Sleep(500);
    *choice = kZavoChoiceRetry;
    return S_OK;
}

STDMETHODIMP CPackageCallback::onComponentDownloadError(int component, int, int* choice) {
    // Retries are counted per run of errors from one component; another component starts again at
    // 0. Three errors from the same component are answered with retry, and the fourth with abort.
    // The count stays at 3 after that, so further errors from it abort too.
    if (component != component_) {
        component_ = component;
        retriedCount_ = 0;
    }
    if (retriedCount_ >= 3) {
        LogPrintf(L"CPackageCallback::onComponentDownloadError", 5, L"appid=%ls, component=%d, UserChoice_Abort\n",
                  appId_.c_str(), component);
        if (choice) *choice = kZavoChoiceAbort;
        return S_OK;
    }
    LogPrintf(L"CPackageCallback::onComponentDownloadError", 5, L"appid=%ls, component=%d, m_retriedCount=%d\n",
              appId_.c_str(), component, static_cast<int>(retriedCount_));
    ServiceClock().Sleep(500);
    ++retriedCount_;
    if (choice) *choice = kZavoChoiceRetry;
    return S_OK;
}

STDMETHODIMP CPackageCallback::onEntries(unsigned count, void* entries, short* answer) {
    if (sink_ && count != 0) {
        if (!entries) return E_INVALIDARG;
        // The sink gets a private copy, so what it writes there does not reach the client's array.
        // Three entries make 48 bytes.
        std::vector<unsigned char> copy;
        try {
            copy.resize(static_cast<size_t>(count) * kEntryBytes);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
        std::memcpy(copy.data(), entries, copy.size());
        return sink_->onEntries(item_, count, copy.data(), answer);
    }
    if (answer) *answer = 0;
    return S_OK;
}

STDMETHODIMP CPackageCallback::onQuery(int a, int b, double x, int c, short* answer) {
    // A cancelled item is answered with -1 without asking the sink.
    if (item_ && item_->isCancelled()) {
        if (answer) *answer = -1;
        return S_OK;
    }
    if (sink_) return sink_->onQuery(item_, a, b, x, c, answer);
    return S_OK;
}

STDMETHODIMP CPackageCallback::onSignal(short* answer) {
    if (sink_) sink_->onSignal(item_, answer);
    return 0;
}

STDMETHODIMP CPackageCallback::Install::onProgress(int phase, int step, int total, int done) {
    if (!owner_->sink_) return 0;
    return owner_->sink_->onProgress(owner_->item_, phase, step, static_cast<UINT32>(total), static_cast<UINT32>(done));
}

STDMETHODIMP CPackageCallback::Install::onQueryA(int a, int* answer) {
    // The default is set before the sink is asked, so it stands both without a sink and when the
    // sink leaves the answer alone.
    if (answer) *answer = 1;
    return owner_->sink_ ? owner_->sink_->onQueryA(owner_->item_, a, answer) : 0;
}

STDMETHODIMP CPackageCallback::Install::onQueryB(int a, int* answer) {
    if (answer) *answer = 1;
    return owner_->sink_ ? owner_->sink_->onQueryB(owner_->item_, a, answer) : 0;
}

STDMETHODIMP CPackageCallback::Dependency::onDependencies(int count, const GrydDependencyEntry* entries, int* answer) {
    if (!owner_->sink_) {
        if (answer) *answer = 4;
        return S_OK;
    }
    // Checked before the cast, which would turn -1 into 4294967295 entries.
    if (count < 0) return E_INVALIDARG;
    return owner_->sink_->onDependencies(owner_->item_, static_cast<unsigned>(count), entries, answer);
}

// --- the download account. Values are 32-bit and wrap as the client's counters do.

void CPackageCallback::accountValue(int kind, int a, int b) {
    // A kind 2 event brings two numbers: b moves the current phase now, while a waits in
    // lastValue_ for the next step. With a = 100 and b = 40 as first sample, start and last become
    // 40; a kind 3 event then moves last to 100, which makes 60 bytes.
    if (kind != 2) return;
    lastValue_ = static_cast<std::uint32_t>(a);
    const std::uint32_t value = static_cast<std::uint32_t>(b);
    if (initialDone_) {
        if (secondSample_) {
            resumeLast_ = value;
            resumeStart_ = value;
            secondSample_ = 0;
        } else {
            resumeAdjust_ = value - initialAdjust_ - resumeLast_;
            resumeLast_ = value;
        }
    } else if (firstSample_) {
        firstTick_ = ServiceClock().Ticks();
        initialStart_ = value;
        initialLast_ = value;
        firstSample_ = 0;
    } else {
        initialAdjust_ = value - resumeAdjust_ - initialLast_;
        initialLast_ = value;
    }
}

void CPackageCallback::accountStep(int kind) {
    if (kind != 3) return;
    if (initialDone_) {
        if (secondSample_) {
            resumeLast_ = lastValue_;
            // A value equal to the last one of either phase is taken as already counted and
            // changes nothing.
            secondSample_ = 0;
        } else if (lastValue_ != initialLast_ && lastValue_ != resumeLast_) {
            resumeAdjust_ = lastValue_ - initialAdjust_ - resumeLast_;
            resumeLast_ = lastValue_;
        }
    } else if (firstSample_) {
        firstTick_ = ServiceClock().Ticks();
        initialLast_ = lastValue_;
        firstSample_ = 0;
    } else if (lastValue_ != initialLast_ && lastValue_ != resumeLast_) {
        initialAdjust_ = lastValue_ - resumeAdjust_ - initialLast_;
        initialLast_ = lastValue_;
    }
}

void CPackageCallback::closeResumePhase() {
    if (secondSample_) {
        resumeLast_ = lastValue_;
        secondSample_ = 0;
    } else if (lastValue_ != initialLast_ && lastValue_ != resumeLast_) {
        resumeAdjust_ = lastValue_ - initialAdjust_ - resumeLast_;
    }
}

void CPackageCallback::writeAccount() {
    const std::uint32_t resumeBytes = resumeLast_ - resumeStart_;
    // Initial bytes are reported only when the resumed phase has none, so a record never carries
    // both.
    const std::uint32_t initialBytes = resumeBytes == 0 ? initialLast_ - initialStart_ : 0;
    if (resumeBytes == 0 && initialBytes == 0) return;
    FlowStatRecord record;
    record.SetId(appId_.c_str());
    record.counters[0] = initialBytes;
    record.counters[1] = resumeBytes;
    // The time is recorded only after a failure with more than half of initialLast_ fetched in
    // this account: 60 of 100 passes, 50 of 100 does not. The zero test guards the division, and a
    // firstTick_ of all ones means that no sample set the clock.
    if (initialLast_ != 0 && static_cast<double>(initialBytes) / static_cast<double>(initialLast_) > 0.5 &&
        firstTick_ != static_cast<DWORD>(-1) && failed_) {
        const std::uint32_t seconds = (ServiceClock().Ticks() - firstTick_) / 1000;
        record.counters[resumeMode_ ? 7 : 6] = seconds;
    }
    // Zeroing the values makes a repeated call return early. The sample flags and initialDone_
    // keep their state.
    initialAdjust_ = resumeAdjust_ = initialLast_ = resumeLast_ = initialStart_ = resumeStart_ = 0;
    firstTick_ = static_cast<DWORD>(-1);
    failed_ = 0;
    CFlowStatStack stack;
    stack.pop(record);
}

}  // namespace gryd
