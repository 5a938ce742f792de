// STAND-IN for the game player lwgameplayer.exe, for tests only (never shipped). It
// appends its arguments, one UTF-8 line per argument after a line "run", to the file named
// by %WARELOOM_GAMEPLAYER_JOURNAL% and ends with exit code 0.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string Utf8(const wchar_t* w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, w, -1, &s[0], n, nullptr, nullptr);
    return s;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    wchar_t journal[MAX_PATH * 2];
    const DWORD n = GetEnvironmentVariableW(L"WARELOOM_GAMEPLAYER_JOURNAL", journal, MAX_PATH * 2);
    if (!n || n >= MAX_PATH * 2) return 0;
    std::string entry = "run\n";
    for (int i = 1; i < argc; ++i) entry += Utf8(argv[i]) + "\n";
    HANDLE f = CreateFileW(journal, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 0;
    DWORD written = 0;
    WriteFile(f, entry.data(), static_cast<DWORD>(entry.size()), &written, nullptr);
    CloseHandle(f);
    return 0;
}
