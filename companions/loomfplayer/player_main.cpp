// loomfplayer: plays one flash game in a skinned window.
//   loomfplayer -u <page address> -n <window name>
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include "flash_player.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
    if (!commandLine || !*commandLine) return -1;
    HRESULT com = CoInitialize(nullptr);
    INITCOMMONCONTROLSEX icc = {sizeof icc, ICC_WIN95_CLASSES};
    InitCommonControlsEx(&icc);
    int result = RunFlashPlayer(ParsePlayerArgs(GetCommandLineW()));
    if (SUCCEEDED(com)) CoUninitialize();
    return result;
}
