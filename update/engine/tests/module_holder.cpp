// A program that holds files the way the programs of a product do: loaded as modules, which is
// the only kind of holder the program stopper can find. Tests copy it under the name of a
// program of the stopper's table (loomtray.exe, wareloom.exe).
//   module_holder.exe [DLL ...] [--window TITLE] [--seconds N]
// It loads every DLL, shows a window titled TITLE when asked, and lives N seconds (default 60)
// or until its window is closed. Started without DLLs (as the stopper starts a program again)
// it only lives. Each start appends "start <pid> <loaded count> <command line>" to
// %WARELOOM_HOLDER_JOURNAL%.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {
void Journal(const std::wstring& line) {
    wchar_t path[MAX_PATH] = {};
    const DWORD n = GetEnvironmentVariableW(L"WARELOOM_HOLDER_JOURNAL", path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    HANDLE f = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return;
    const int size = WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string bytes(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, &bytes[0], size, nullptr, nullptr);
    bytes += "\n";
    DWORD written = 0;
    WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(f);
}

LRESULT CALLBACK WindowProc(HWND wnd, UINT message, WPARAM w, LPARAM l) {
    if (message == WM_DESTROY) {
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(wnd, message, w, l);
}

void CALLBACK EndOfLife(HWND wnd, UINT, UINT_PTR, DWORD) { DestroyWindow(wnd); }
}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::wstring title;
    DWORD seconds = 60;
    int loaded = 0;
    for (int i = 1; argv && i < argc; ++i) {
        if (wcscmp(argv[i], L"--window") == 0 && i + 1 < argc) {
            title = argv[++i];
        } else if (wcscmp(argv[i], L"--seconds") == 0 && i + 1 < argc) {
            seconds = static_cast<DWORD>(wcstoul(argv[++i], nullptr, 10));
        } else if (LoadLibraryW(argv[i])) {
            ++loaded;
        }
    }
    LocalFree(argv);
    Journal(L"start " + std::to_wstring(GetCurrentProcessId()) + L" " + std::to_wstring(loaded) + L" " +
            GetCommandLineW());
    if (title.empty()) {
        Sleep(seconds * 1000);
        return 0;
    }
    WNDCLASSW wc{};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.lpszClassName = L"WareloomModuleHolder";
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    RegisterClassW(&wc);
    HWND wnd = CreateWindowW(wc.lpszClassName, title.c_str(), WS_OVERLAPPEDWINDOW | WS_VISIBLE, 40, 40, 320, 160,
                             nullptr, nullptr, instance, nullptr);
    if (!wnd) return 1;
    SetTimer(wnd, 1, seconds * 1000, EndOfLife);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
