// installaide's six exports (standard calling convention, UTF-16 arguments).
#include "cleanup.h"
#include "progress_tip.h"

#include <windows.h>

extern "C" HANDLE WINAPI InitProgressTip(const wchar_t* text) { return aide::InitProgressTip(text); }
extern "C" void WINAPI StartProgressTip() { aide::StartProgressTip(); }
extern "C" void WINAPI UnInitProgressTip() { aide::UnInitProgressTip(); }
// The argument is not used: the applications come from the install list in the program folder.
extern "C" void WINAPI DelLorrowApps(const wchar_t*) { aide::DelLorrowApps(); }
extern "C" void WINAPI DelLorrowCache() { aide::DelLorrowCache(); }
extern "C" void WINAPI GetLorrowCache(wchar_t* buffer) { aide::GetLorrowCache(buffer); }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        // Stored at load, before an export can be called, because the tip's thread loads its
        // dialog from this module.
        aide::SetTipModule(instance);
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}
