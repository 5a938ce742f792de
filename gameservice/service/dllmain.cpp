// gryd.dll: the game service library. The entry itself lives in the service library.
#include <windows.h>

#include <string>

#include "grydservice.h"
#include "machine_identity.h"
#include "service_env.h"

// The exports live in the static libraries; naming them here pulls them into the DLL.
extern "C" {
HRESULT(WINAPI* volatile g_grydEntry)(REFIID, void**) = GrydGetService;
int(WINAPI* volatile g_genUuid)(char*, int*) = GenUUID;
}

namespace {

// A service clock whose ticks a test process keeps in a named mapping (one 32-bit count):
// the library's timers then run in the test's virtual time. Sleep and Wait last until
// the test has moved the count past their end (Sleep at most 20 ms of real time, so a
// caller that only paces itself is never held).
class MappedClock final : public gryd::Clock {
public:
    explicit MappedClock(volatile LONG* ticks) : ticks_(ticks) {}
    // An aligned 32-bit read is whole; the view is read-only, so no interlocked access.
    DWORD Ticks() override { return static_cast<DWORD>(*ticks_); }
    void Sleep(DWORD ms) override {
        const DWORD end = Ticks() + ms;
        for (int i = 0; i < 10 && static_cast<LONG>(Ticks() - end) < 0; ++i) ::Sleep(2);
    }
    bool Wait(DWORD ms, bool (*stop)(void*), void* context) override {
        const DWORD end = Ticks() + ms;
        for (;;) {
            if (stop && stop(context)) return false;
            if (static_cast<LONG>(Ticks() - end) >= 0) return true;
            ::Sleep(2);
        }
    }

private:
    volatile LONG* ticks_;
};

// Test runs give the data root, a kernel-object suffix and a virtual clock to every
// process of a scenario through the environment; an installation sets none of them.
void ApplyEnvironmentSeams() {
    wchar_t value[1024];
    DWORD n = GetEnvironmentVariableW(L"WARELOOM_GRYD_DATA_ROOT", value, 1024);
    if (n > 0 && n < 1024) gryd::SetBaseFolderOverride(value);
    n = GetEnvironmentVariableW(L"WARELOOM_GRYD_OBJECT_SUFFIX", value, 1024);
    if (n > 0 && n < 1024) gryd::SetKernelObjectSuffix(value);
    n = GetEnvironmentVariableW(L"WARELOOM_GRYD_CLOCK", value, 1024);
    if (n > 0 && n < 1024) {
        HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, value);
        void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, sizeof(LONG)) : nullptr;
        // Kept for the life of the process, like the clock itself.
        if (view) gryd::SetServiceClock(new MappedClock(static_cast<volatile LONG*>(view)));
    }
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        // Later parts find the library's folder from it.
        gryd::SetLibraryModule(module);
        DisableThreadLibraryCalls(module);
        ApplyEnvironmentSeams();
    }
    return TRUE;
}
