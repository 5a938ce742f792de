// purgel: deletes the folder trees named on its command line; what is in use goes at the
// next restart. No window, no messages: the installer that starts it reads the exit code.
#include <windows.h>

#include "delete_tree.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const int result = purgel::RunPurgel(argc, argv);
    LocalFree(argv);
    return result;
}
