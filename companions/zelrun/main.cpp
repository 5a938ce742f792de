// zelrun.exe: the store's upgrade program. One update run of the store's product through the
// engine beside it; the exit code is the run's result (1 made or another instance runs, 0 no
// engine or no run).
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>

#include "upgrade_runner.h"
#include "zel/paths.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    CoInitialize(nullptr);
    INITCOMMONCONTROLSEX controls{sizeof(controls), ICC_BAR_CLASSES};
    InitCommonControlsEx(&controls);
    std::wstring folder;
    ZELUP::Zel::GetProcessFolder(&folder);
    int result = 0;
    {
        ZELUP::UI::UpgradeRunner runner(folder);
        // The whole command line: the store starts it both as a quoted path with " -s" and
        // as a bare "-s" with the path as the application name.
        result = runner.RunUpgrade(GetCommandLineW());
    }
    CoUninitialize();
    return result;
}
