// gryd.dll: the game service library. The entry itself lives in the service library.
#include <windows.h>

#include "grydservice.h"
#include "service_env.h"

// The export lives in the static service library; naming it here pulls it into the DLL.
extern "C" {
HRESULT(WINAPI* volatile g_grydEntry)(REFIID, void**) = GrydGetService;
}

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        // Later parts find the library's folder from it.
        gryd::SetLibraryModule(module);
        DisableThreadLibraryCalls(module);
    }
    return TRUE;
}
