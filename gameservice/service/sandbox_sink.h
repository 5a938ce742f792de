// What the game items and their package callbacks report to: the sandbox event sink's
// interface, the pair of links the sandbox connection hands every item, and the records
// of those reports. The sink itself (sandbox_event_sink.h) turns them into status.ini
// values, app.log lines, progress records and caller events.
#pragma once
#include <windows.h>
#include <unknwn.h>

#include <cstddef>
#include <cstdint>

#include "gryd_core.h"

struct IGrydGameItem;

// {A192BAAA-75A0-4DB5-AE06-085BB12191A8}
inline constexpr GUID IID_SandboxEventSink = {
    0xA192BAAA, 0x75A0, 0x4DB5, {0xAE, 0x06, 0x08, 0x5B, 0xB1, 0x21, 0x91, 0xA8}};

#pragma pack(push, 4)

// One dependency as the sandbox client lists it; event 9 passes the same entries on.
using ZavoDependencyEntry = GrydDependencyEntry;

// The background download's progress (the record of a type 10 kind 2 report). Not the
// package's statistics record: that one keeps its fraction at offset 12.
struct DownloadProgress {
    std::int32_t rate;       // kilobytes (1000 bytes) per second
    std::int32_t remaining;  // seconds
    double fraction;         // 0 to 1
};

#pragma pack(pop)

static_assert(offsetof(DownloadProgress, remaining) == 4 && offsetof(DownloadProgress, fraction) == 8 &&
                  sizeof(DownloadProgress) == 16,
              "DownloadProgress layout");

// The sink's slots after IUnknown, in order. `app` is the reporting game item.
struct ISandboxEventSink : public IUnknown {
    STDMETHOD(onNotify)(IGrydGameItem* app) = 0;
    STDMETHOD(reserved4)(LONG_PTR, LONG_PTR, LONG_PTR, LONG_PTR) = 0;
    STDMETHOD(onPackageState)(IGrydGameItem* app, int type, int kind, UINT32 a, UINT32 b, void* record) = 0;
    STDMETHOD(onDeleteDone)(int kind, const wchar_t* text) = 0;
    STDMETHOD(onEntries)(IGrydGameItem* app, unsigned count, void* entries, short* out) = 0;
    STDMETHOD(onQuery)(IGrydGameItem* app, int a, int b, double x, int c, short* out) = 0;
    STDMETHOD(onSignal)(IGrydGameItem* app, short* out) = 0;
    STDMETHOD(onDependencies)(IGrydGameItem* app, unsigned count, const ZavoDependencyEntry* entries, int* out) = 0;
    STDMETHOD(onProgress)(IGrydGameItem* app, int phase, int step, UINT32 total, UINT32 done) = 0;
    STDMETHOD(onQueryA)(IGrydGameItem* app, int a, int* answer) = 0;
    STDMETHOD(onQueryB)(IGrydGameItem* app, int a, int* answer) = 0;
};

// The sandbox connection's pair; game items keep a pointer to it. Either may be null.
struct SandboxSinkPair {
    ISandboxEventSink* eventSink;
    IGrydGameLib* gameLib;
};
