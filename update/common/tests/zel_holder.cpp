// Holds what the checks of running programs must find, until it is ended:
//   zel_holder.exe [--open FILE] [--load DLL] [--window] --ready EVENT
// --open keeps FILE open for writing without sharing, --load keeps DLL loaded, --window shows
// a top-level window. When all is in place it sets the named event of --ready.
#include <windows.h>

#include <string>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::wstring open, load, ready;
    bool window = false;
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        if (a == L"--window") window = true;
        if (i + 1 >= argc) continue;
        if (a == L"--open")
            open = argv[++i];
        else if (a == L"--load")
            load = argv[++i];
        else if (a == L"--ready")
            ready = argv[++i];
    }
    LocalFree(argv);
    if (!open.empty() && CreateFileW(open.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                     nullptr) == INVALID_HANDLE_VALUE)
        return 3;
    if (!load.empty() && !LoadLibraryW(load.c_str())) return 4;
    if (window) {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = instance;
        wc.lpszClassName = L"ZelHolderWindow";
        RegisterClassW(&wc);
        HWND w = CreateWindowExW(0, wc.lpszClassName, L"zel holder", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 240, 120,
                                 nullptr, nullptr, instance, nullptr);
        if (!w) return 5;
    }
    if (!ready.empty()) {
        HANDLE e = OpenEventW(EVENT_MODIFY_STATE, FALSE, ready.c_str());
        if (!e) return 6;
        SetEvent(e);
        CloseHandle(e);
    }
    for (;;) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageW(&msg);
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 1000, QS_ALLINPUT);
    }
}
