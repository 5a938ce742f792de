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

// Test runs give the data root and a kernel-object suffix to every process of a scenario
// through the environment; an installation sets neither.
void ApplyEnvironmentSeams() {
    wchar_t value[1024];
    DWORD n = GetEnvironmentVariableW(L"WARELOOM_GRYD_DATA_ROOT", value, 1024);
    if (n > 0 && n < 1024) gryd::SetBaseFolderOverride(value);
    n = GetEnvironmentVariableW(L"WARELOOM_GRYD_OBJECT_SUFFIX", value, 1024);
    if (n > 0 && n < 1024) gryd::SetKernelObjectSuffix(value);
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
