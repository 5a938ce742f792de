/*
 * Translates the numeric reports of game items into stored status values, percentages and events
 * for the service. Each report that reaches the service first takes its own counted reference
 * through Core() and works with that to its end, so the lock is never held while the service is
 * called. After Detach that reference is null: events and progress go nowhere, while
 * onPackageState still writes its status values. Package reports are mapped to percentages inside
 * onPackageState, preparation reports by PreparationPercent.
 */
#include "sandbox_event_sink.h"

#include <new>
#include <vector>

#include "com_ptr.h"
#include "data_folders.h"
#include "game_item.h"

namespace gryd {
namespace {

// The application id of a report, as a BSTR freed on every return.
class AppIdText {
public:
    explicit AppIdText(IGrydGameItem* app) {
        // Without an app the id stays null, and null is what the writers and event handlers below
        // receive.
        if (app) app->getAppId(&id_);
    }
    ~AppIdText() { SysFreeString(id_); }
    // A copy would free the same BSTR twice.
    AppIdText(const AppIdText&) = delete;
    AppIdText& operator=(const AppIdText&) = delete;
    const wchar_t* get() const { return id_; }
    // Points into this object, so an event handler that wants to keep the id must copy it before
    // returning.
    void* param() const { return id_; }

private:
    BSTR id_ = nullptr;
};

bool IsErrorKind(int kind) { return kind == 4 || (kind >= 20 && kind <= 36); }

// Callers make sure `whole` is not 0. Both sides become double first, since integer division would
// turn 1 of 4 into 0 instead of 0.25.
double Ratio(UINT32 part, UINT32 whole) { return static_cast<double>(part) / static_cast<double>(whole); }

}  // namespace

SandboxEventSink* SandboxEventSink::Create(IGrydCoreEventSink* core) {
    return new (std::nothrow) SandboxEventSink(core);
}

// The reference is added under the lock so that Detach cannot slip in between reading the pointer
// and counting it. The caller owns the result, hence Attach and not a plain assignment at the call
// sites.
IGrydCoreEventSink* SandboxEventSink::Core() {
    Hold hold(coreLock_);
    if (core_) core_->AddRef();
    return core_;
}

// Nothing is released because core_ was never counted. A report already past Core() continues with
// its own reference.
void SandboxEventSink::Detach() {
    Hold hold(coreLock_);
    core_ = nullptr;
}

void SandboxEventSink::Fire(IGrydCoreEventSink* core, int code, void* param) {
    if (core) core->fireEvent(code, param);
}

// `percent` stays -1 when a report has no place on the scale, and no progress call is made then.
// Events fired inside the switch reach the service before the progress of the same report; those
// for types -2, -4 and -5 come after it.
STDMETHODIMP SandboxEventSink::onPackageState(IGrydGameItem* app, int type, int kind, UINT32 a, UINT32 b,
                                              void* record) {
    AppIdText id(app);
    wlcom::ComPtr<IGrydCoreEventSink> core;
    core.Attach(Core());
    // This report goes on into the switch, where kind 5 leaves case 4 at once. Otherwise a = b = 1
    // would be taken for a finished download and shown as 87 percent.
    if (type == 4 && kind == 5 && a == 1 && b == 1) Fire(core.Get(), kGrydEventPackageReady, id.param());
    if (type == -10) {
        Fire(core.Get(), kGrydEventPackageClosed, id.param());
        return S_OK;
    }
    double percent = -1;
    // Types 0 to 7 share one scale: small fixed steps up to 10, type 4 from 10 to 87, type 5 from
    // 87 to 97, then 97 and 98. Type 10 has a 0 to 100 scale of its own.
    switch (type) {
    case 0:
        percent = 1;
        break;
    case 1:
        percent = kind == 1 ? 2 : kind == 3 ? 3 : -1;
        break;
    case 2:
        percent = kind == 1 ? 4 : kind == 3 ? 5 : -1;
        break;
    case 3:
        percent = kind == 1 ? 6 : kind == 3 ? 10 : -1;
        break;
    case 4:
        if (kind == 5) break;
        if (a != 0) {
            // `a` is the total and `b` the part done: 50 of 200 gives 10 + 77 * 0.25 = 29.25.
            percent = 10 + 77 * Ratio(b, a);
            if (kind == 2 || kind == 3) {
                std::int64_t stored = 0;
                if (!ReadInitBlockSize(id.get(), &stored)) stored = 0;
                // The stored total can grow but not shrink here; an unreadable one counts as 0 and
                // is replaced.
                if (stored < static_cast<std::int64_t>(a)) WriteInitBlockSize(id.get(), a);
                // A zero is not written, so it cannot wipe out an earlier completed size.
                if (b != 0) WriteCompleteInitBlockSize(id.get(), b);
            }
        } else if (kind == 1) {
            // A start report without a total: besides the percentage it stamps the sync time, logs
            // the start and sets download status 1, which type 7 kind 1 later raises to 2.
            percent = 10;
            WriteSyncTime(id.get());
            WriteAppLog(id.get(), L"%ls", L"初始化");
            WriteDownloadStatus(id.get(), 1);
            Fire(core.Get(), kGrydEventDownloadStart, id.param());
        } else if (kind == 3) {
            // Reached only when the total is 0. A kind 3 report with a total takes the first
            // branch and fires no end event.
            Fire(core.Get(), kGrydEventDownloadEnd, id.param());
            if (b != 0) WriteCompleteInitBlockSize(id.get(), b);
        } else if (kind == 2) {
            if (b != 0) WriteCompleteInitBlockSize(id.get(), b);
        }
        break;
    case 5:
        // With a total, 5 of 20 gives 87 + 10 * 0.25 = 89.5.
        if (a != 0)
            percent = 87 + 10 * Ratio(b, a);
        else if (kind == 1)
            percent = 87;
        break;
    case 7:
        if (kind == 1) {
            percent = 97;
            WriteDownloadStatus(id.get(), 2);
        } else if (kind == 3) {
            percent = 98;
        }
        break;
    case 10:
        if (kind == 1) {
            percent = 0;
        } else if (kind == 2) {
            // The record's fraction wins over the two counts. With neither a record nor a total
            // there is no percentage.
            if (record)
                percent = 100 * static_cast<const DownloadProgress*>(record)->fraction;
            else if (a != 0)
                percent = 100 * Ratio(b, a);
        } else if (kind == 3) {
            percent = 100;
            Fire(core.Get(), kGrydEventPackageComplete, id.param());
        }
        break;
    case 15:
        // `a` is the high half and `b` the low half: a = 1, b = 2 gives 4294967298. The widening
        // comes first because a 32-bit value cannot be shifted by 32.
        WriteTotalCacheSize(id.get(), static_cast<std::int64_t>(static_cast<std::uint64_t>(a) << 32 | b));
        break;
    case -1:
        if (kind == 3) {
            percent = 100;
        } else if (IsErrorKind(kind)) {
            percent = 0;
            // Kind 26 fires two events, the refusal without a parameter and then the load failure
            // with the id.
            if (kind == 26) Fire(core.Get(), kGrydEventServiceRefused, nullptr);
            Fire(core.Get(), kGrydEventLoadFailed, id.param());
        }
        break;
    case -3:
        percent = 100;
        break;
    default:
        break;
    }
    if (percent >= 0 && core) {
        if (type == 10)
            core->onProgressEx(id.get(), percent, type, kind, a, b);
        else
            core->onProgress(id.get(), percent, type, kind, a, b);
    }
    if (type == -2 && kind == 4) {
        // Lives on the stack for the length of the call, so the handler must copy what it needs.
        // `a` is passed on as a signed number.
        GrydProcessFailedRecord failed{id.get(), static_cast<std::int32_t>(a)};
        Fire(core.Get(), kGrydEventProcessFailed, &failed);
    } else if (type == -2) {
        Fire(core.Get(), kGrydEventProcessCreated, id.param());
    } else if (type == -4) {
        Fire(core.Get(), kGrydEventFolderOpened, id.param());
    } else if (type == -5) {
        Fire(core.Get(), kGrydEventFolderOpenFailed, id.param());
    }
    return S_OK;
}

STDMETHODIMP SandboxEventSink::onDeleteDone(int kind, const wchar_t* text) {
    wlcom::ComPtr<IGrydCoreEventSink> core;
    core.Attach(Core());
    if (kind == 3) Fire(core.Get(), kGrydEventDeleteFinished, const_cast<wchar_t*>(text));
    return S_OK;
}

STDMETHODIMP SandboxEventSink::onEntries(IGrydGameItem*, unsigned, void*, short* out) {
    if (!out) return E_INVALIDARG;
    *out = 0;
    return S_OK;
}

STDMETHODIMP SandboxEventSink::onQuery(IGrydGameItem*, int, int, double, int, short* out) {
    if (!out) return E_INVALIDARG;
    *out = 0;
    return S_OK;
}

STDMETHODIMP SandboxEventSink::onSignal(IGrydGameItem*, short* out) {
    if (!out) return E_INVALIDARG;
    *out = -1;
    return S_OK;
}

// Puts the question to the service's event handler and waits: the handler's reply is read from the
// record once fireEvent returns. With no entries, or no service to ask, the answer is 1 straight
// away.
STDMETHODIMP SandboxEventSink::onDependencies(IGrydGameItem* app, unsigned count, const ZavoDependencyEntry* entries,
                                              int* out) {
    if (!out || (count != 0 && !entries)) return E_INVALIDARG;
    wlcom::ComPtr<IGrydCoreEventSink> core;
    core.Attach(Core());
    if (count == 0 || !core) {
        *out = 1;
        return S_OK;
    }
    std::vector<GrydDependencyEntry> copy;
    try {
        // The handler gets an array of its own, since `entries` is const; it lasts until this
        // method returns. Lack of memory becomes a return code so that the exception does not
        // cross the interface.
        copy.assign(entries, entries + count);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    GrydDependencyRecord record{3, count, copy.data()};
    Fire(core.Get(), kGrydEventDepInstall, &record);
    switch (record.answer) {
    case 1:
        *out = 1;
        return S_OK;
    case 0:
        *out = 4;
        return S_OK;
    // The one reply that also cancels the item, and it ends in E_ABORT. Unknown replies give the
    // same `out` as reply 0 but with E_FAIL.
    case 2:
        *out = 3;
        if (app) app->cancel();
        return E_ABORT;
    default:
        *out = 4;
        return E_FAIL;
    }
}

// Phase 1 runs from 11 to 70, phase 2 from 71 to 90 and phase -1 from 91 to 99. In phase 2, 50
// done of 200 gives 71 + 19 * 0.25 = 75.75; a full count lands exactly on the phase's end value.
double PreparationPercent(int phase, int step, UINT32 total, UINT32 done) {
    switch (phase) {
    case 1:
    case 2: {
        const double start = phase == 1 ? 11 : 71, span = phase == 1 ? 59 : 19, end = phase == 1 ? 70 : 90;
        if (step == 1) return start;
        // A step-2 report without a total stays at the step's start.
        if (step == 2) return total ? start + span * Ratio(done, total) : start;
        if (step == 3) return end;
        return -1;
    }
    case -1:
        return step == 1 ? 91 : step == 3 ? 99 : -1;
    case 0:
        return 100;
    case -2:
        return 0;
    default:
        return -1;
    }
}

STDMETHODIMP SandboxEventSink::onProgress(IGrydGameItem* app, int phase, int step, UINT32 total, UINT32 done) {
    AppIdText id(app);
    wlcom::ComPtr<IGrydCoreEventSink> core;
    core.Attach(Core());
    // Unlike package reports, a report without a percentage is passed on too, with -1, so the
    // service still sees its phase and step.
    if (core) core->onAppState(id.get(), PreparationPercent(phase, step, total, done), phase, step, total, done);
    return S_OK;
}

}  // namespace gryd
