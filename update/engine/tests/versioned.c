/* A small DLL with a version resource: the fixture script rewrites its fixed file version to
   make the installed and new program files of the analysis tests. */
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
