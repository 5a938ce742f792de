// ZelliveSelf: the self-update helper, written by the engine as "ZelliveSelf.DAT" into the
// update folder and started by the upgrade program after it unloaded the engine. No window.
#include <windows.h>

#include <string>

#include "self_update.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self);
    folder.resize(folder.find_last_of(L'\\') == std::wstring::npos ? 0 : folder.find_last_of(L'\\'));
    ZELUP::Self::Hooks hooks;
    hooks.sleep = [](uint32_t ms) { Sleep(ms); };
    hooks.start = [](const std::wstring& commandLine) {
        std::wstring line = commandLine;
        STARTUPINFOW si{};
        GetStartupInfoW(&si);
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr, nullptr, &si,
                            &pi))
            return false;
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return true;
    };
    hooks.message = [](const std::wstring& text, const std::wstring& title) {
        MessageBoxW(nullptr, text.c_str(), title.c_str(), MB_OK);
    };
    return ZELUP::Self::RunSelfUpdate(folder + L"\\ZelliveSelf.info", hooks).exitCode;
}
