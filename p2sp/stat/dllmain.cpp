/*
 * Passes DLL unload on to the library's cleanup; a non-null `reserved` means process exit.
 */
#include "stat_log.h"

#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    if (reason == DLL_PROCESS_DETACH) tally::UnloadLibrary(reserved != nullptr);
    return TRUE;
}
