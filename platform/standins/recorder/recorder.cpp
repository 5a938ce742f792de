// Stand-in for a companion program: journals "<own path>\t<command line>" as one UTF-8
// line to %WARELOOM_RECORDER_JOURNAL% and ends. Several copies may start at once: the
// line goes out in one append-mode write. It ends with the exit code in
// %WARELOOM_RECORDER_EXIT_CODE% (decimal) when that is set, else as it always did. With
// %WARELOOM_RECORDER_FOLDER_JOURNAL% set, it also appends the folder it was started in there.
#include <windows.h>

#include <cwchar>
#include <string>

#include "standin_journal.h"

namespace {

// The scripted exit code, or `fallback` when none is set.
int ExitCode(int fallback) {
    wchar_t text[32];
    const DWORD n = GetEnvironmentVariableW(L"WARELOOM_RECORDER_EXIT_CODE", text, 32);
    if (n == 0 || n >= 32) return fallback;
    wchar_t* end = nullptr;
    const long code = wcstol(text, &end, 10);
    return end != text ? static_cast<int>(code) : fallback;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    wchar_t cwd[MAX_PATH];
    const DWORD cn = GetCurrentDirectoryW(MAX_PATH, cwd);
    standin::AppendLine(L"WARELOOM_RECORDER_FOLDER_JOURNAL", standin::ToUtf8(std::wstring(cwd, cn < MAX_PATH ? cn : 0)));
    wchar_t journal[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"WARELOOM_RECORDER_JOURNAL", journal, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return ExitCode(0);
    wchar_t self[MAX_PATH];
    DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::string line = standin::ToUtf8(std::wstring(self, len)) + "\t" + standin::ToUtf8(GetCommandLineW()) + "\n";
    HANDLE f = CreateFileW(journal, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return ExitCode(1);
    DWORD written = 0;
    WriteFile(f, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(f);
    return ExitCode(0);
}
