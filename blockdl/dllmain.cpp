// download.dll: exports DllGetClassObject (1) and DllCanUnloadNow (2).
#include <curl/curl.h>

#include <windows.h>

#include "component.h"
#include "multi_download.h"

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID, REFIID iid, LPVOID* out) {
    // libcurl's global init and the log's folder lookup may load other libraries, which the
    // loader lock forbids inside DllMain: they run on the store's first call, before its
    // download threads exist.
    zeldl::GlobalStartup();
    return zeldl::GetDownloaderObject(iid, out);
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow() { return zeldl::LiveObjectCount() == 0 ? S_OK : S_FALSE; }

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
    } else if (reason == DLL_PROCESS_DETACH && reserved == nullptr) {
        // Only on FreeLibrary: at process exit other threads are gone mid-call.
        zeldl::GlobalShutdown();
    }
    return TRUE;
}
