// SandboxEventSink: the service's sink for what the game items and their package
// callbacks report. It writes status.ini values and app.log lines, fills the progress
// records through IGrydCoreEventSink and fires the caller's events. It runs on whichever
// thread reports; its one lock guards only the service pointer.
#pragma once
#include "com_object.h"
#include "critical_section.h"
#include "sandbox_sink.h"

namespace gryd {

class SandboxEventSink final : public wlcom::RefCounted<SandboxEventSink, ISandboxEventSink> {
public:
    // One reference. `core` is not counted while the sink waits (the service owns the sink);
    // each report holds a reference to it, so a report under way keeps the service alive.
    static SandboxEventSink* Create(IGrydCoreEventSink* core);
    // The service is going: later reports reach nothing (items and package callbacks may
    // hold the sink longer).
    void Detach();

    bool Answers(REFIID iid) const { return IsEqualIID(iid, IID_SandboxEventSink); }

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
    friend class wlcom::RefCounted<SandboxEventSink, ISandboxEventSink>;
    ~SandboxEventSink() = default;
    // The service with a reference, or null once detached.
    IGrydCoreEventSink* Core();
    static void Fire(IGrydCoreEventSink* core, int code, void* param);

    CriticalSection coreLock_;
    IGrydCoreEventSink* core_;
};

// The overall percentage of a preparation report (phase, step); -1 when there is none.
double PreparationPercent(int phase, int step, UINT32 total, UINT32 done);

}  // namespace gryd
