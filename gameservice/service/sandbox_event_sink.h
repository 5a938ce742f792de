// SandboxEventSink: the service's sink for what the game items and their package
// callbacks report. It writes status.ini values and app.log lines, fills the progress
// records through IGrydCoreEventSink and fires the caller's events. It holds no state and
// takes no lock: it runs on whichever thread reports.
#pragma once
#include "sandbox_sink.h"

namespace gryd {

class SandboxEventSink final : public ISandboxEventSink {
public:
    // One reference; `core` is not reference-counted (the service outlives the sink).
    static SandboxEventSink* Create(IGrydCoreEventSink* core);

    STDMETHODIMP QueryInterface(REFIID iid, void** out) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    STDMETHODIMP onNotify(IGrydGameItem*) override { return S_OK; }
    STDMETHODIMP reserved4(LONG_PTR, LONG_PTR, LONG_PTR, LONG_PTR) override { return S_OK; }
    STDMETHODIMP onPackageState(IGrydGameItem* app, int type, int kind, UINT32 a, UINT32 b, void* record) override;
    STDMETHODIMP onDeleteDone(int kind, const wchar_t* text) override;
    STDMETHODIMP onEntries(IGrydGameItem* app, unsigned count, void* entries, short* out) override;
    STDMETHODIMP onQuery(IGrydGameItem* app, int a, int b, double x, int c, short* out) override;
    STDMETHODIMP onSignal(IGrydGameItem* app, short* out) override;
    STDMETHODIMP onDependencies(IGrydGameItem* app, unsigned count, const ZavoDependencyEntry* entries,
                                int* out) override;
    STDMETHODIMP onProgress(IGrydGameItem* app, int phase, int step, UINT32 total, UINT32 done) override;
    STDMETHODIMP onQueryA(IGrydGameItem*, int, int*) override { return S_OK; }
    STDMETHODIMP onQueryB(IGrydGameItem*, int, int*) override { return S_OK; }

private:
    explicit SandboxEventSink(IGrydCoreEventSink* core) : core_(core) {}
    ~SandboxEventSink() = default;
    void Fire(int code, void* param);

    LONG refs_ = 1;
    IGrydCoreEventSink* core_;
};

// The overall percentage of a preparation report (phase, step); -1 when there is none.
double PreparationPercent(int phase, int step, UINT32 total, UINT32 done);

}  // namespace gryd
