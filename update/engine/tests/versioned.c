/* A small DLL with a version resource: the fixture script rewrites its fixed file version to
   make the installed and new program files of the analysis tests. A second build
   (VERSIONED_B) differs in code and version resource, as two releases of one DLL do, for the
   delta patch round trips. */
#include <windows.h>

#ifdef VERSIONED_B
__declspec(dllexport) int WINAPI VersionedChecksum(const unsigned char* data, int length) {
    int sum = 7;
    for (int i = 0; i < length; ++i) sum = sum * 31 + data[i];
    return sum;
}
#endif

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reserved;
#ifdef VERSIONED_B
    if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(instance);
#else
    (void)reason;
#endif
    return TRUE;
}
