// peerweave.dll: the application folder starts as the module's own folder.
#include "pw_module.h"

#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        wchar_t path[MAX_PATH] = {};
        const DWORD n = GetModuleFileNameW(module, path, MAX_PATH);
        std::wstring folder(path, n < MAX_PATH ? n : 0);
        const size_t slash = folder.find_last_of(L'\\');
        if (slash != std::wstring::npos && slash >= 2) folder.resize(slash + 1);
        pw::S().appFolder = folder.substr(0, 259);
        DisableThreadLibraryCalls(module);
    } else if (reason == DLL_PROCESS_DETACH) {
        // Let the profile functions drop their cached copy of the configuration file.
        WritePrivateProfileStringW(nullptr, nullptr, nullptr, pw::IniPathW().c_str());
    }
    return TRUE;
}
