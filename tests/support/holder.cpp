// A program that only stays alive: tests copy it where a "running application" must be,
// and look at how it ended. Arguments: [seconds to live, default 60] [file to hold open,
// shared for reading only, so it can be neither deleted nor replaced].
#include <windows.h>

#include <cwchar>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    DWORD seconds = 60;
    if (argv && argc > 1) seconds = static_cast<DWORD>(wcstoul(argv[1], nullptr, 10));
    HANDLE held = INVALID_HANDLE_VALUE;
    if (argv && argc > 2)
        held = CreateFileW(argv[2], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    LocalFree(argv);
    Sleep(seconds * 1000);
    if (held != INVALID_HANDLE_VALUE) CloseHandle(held);
    return 0;
}
