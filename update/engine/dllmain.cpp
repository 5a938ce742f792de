// zellivx.dll: the update engine's exports.
#include <windows.h>

#include "zellivx/srvcall.h"

// The class id is not looked at: EngineGetClassObject decides by the interface id alone.
extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID, REFIID iid, void** out) {
    return ZELUP::EngineGetClassObject(iid, out);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() { return S_OK; }

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    // DllMain has no work for single threads, so their notifications are switched off.
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
    return TRUE;
}
