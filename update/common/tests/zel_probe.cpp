// A DLL that does nothing: the file-in-use and module checks load it into a holder program.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD, void*) { return TRUE; }
extern "C" __declspec(dllexport) int ZelProbe() { return 1; }
