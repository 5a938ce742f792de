// STAND-IN for the sandbox's starter program starter.exe, for tests only (never shipped).
// It appends its whole command line as one UTF-8 line to the journal and ends with an exit
// code. Script: the file named by %WARELOOM_STARTER_SCRIPT% (journal: the script + ".journal"):
//   exit=N      the exit code (default 0)
//   stay=1      stay alive until the test ends the process
// Without a script the exit code is the number after "--exit" on the command line.
#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <fstream>
#include <string>

#include "standin_journal.h"

int wmain() {
    const wchar_t* line = GetCommandLineW();
    wchar_t script[MAX_PATH * 2];
    const DWORD n = GetEnvironmentVariableW(L"WARELOOM_STARTER_SCRIPT", script, MAX_PATH * 2);
    int exitCode = 0;
    bool stay = false;
    if (n && n < MAX_PATH * 2) {
        std::ifstream in(script);
        for (std::string text; std::getline(in, text);) {
            if (!text.empty() && text.back() == '\r') text.pop_back();
            if (text.compare(0, 5, "exit=") == 0) exitCode = std::atoi(text.c_str() + 5);
            if (text == "stay=1") stay = true;
        }
        const std::wstring journal = std::wstring(script, n) + L".journal";
        HANDLE f = CreateFileW(journal.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f != INVALID_HANDLE_VALUE) {
            const std::string entry = standin::ToUtf8(line) + "\n";
            DWORD written = 0;
            WriteFile(f, entry.data(), static_cast<DWORD>(entry.size()), &written, nullptr);
            CloseHandle(f);
        }
    } else if (const wchar_t* code = wcsstr(line, L"--exit ")) {
        exitCode = static_cast<int>(wcstol(code + 7, nullptr, 10));
    }
    if (stay) Sleep(INFINITE);
    return exitCode;
}
