// Entry point of swarmget.dll: keeps the module handle, and turns thread notifications off
// at the first thread attach.
#include <winsock2.h>
#include <windows.h>

namespace {
HMODULE g_module = nullptr;
bool g_threadCallsOff = false;
}  // namespace

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_module = instance;
    } else if (reason == DLL_THREAD_ATTACH && !g_threadCallsOff) {
        g_threadCallsOff = true;
        DisableThreadLibraryCalls(g_module);
    }
    return TRUE;
}
