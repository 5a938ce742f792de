// loomtray: the store's notification-area icon. It reads no command line.
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include "tray_window.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    HRESULT com = CoInitialize(nullptr);
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_BAR_CLASSES};
    InitCommonControlsEx(&icc);
    int result;
    {
        CWareloomTrayModule module;
        result = module.Main();
    }
    if (SUCCEEDED(com)) CoUninitialize();
    return result;
}
