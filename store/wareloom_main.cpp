// wareloom.exe: the store program. Libraries are looked up in the program's own folder and
// the system's, never in the current folder.
#include <windows.h>

#include <commctrl.h>
#include <objbase.h>

#include "wareloom_module.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    SetDllDirectoryW(L"");
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_LISTVIEW_CLASSES};
    if (!InitCommonControlsEx(&icc)) {
        CoUninitialize();
        return -1;
    }
    const int code = WareloomMain(GetCommandLineW());
    CoUninitialize();
    return code;
}
