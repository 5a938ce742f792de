// Lays the sandbox runtime out for the installers of nsis_driver.py, and clears it again:
//   zavo_layout up FOLDER | down FOLDER
#include "zavo_machine.h"

#include <cstdio>
#include <cwchar>

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) return 2;
    if (wcscmp(argv[1], L"up") == 0) {
        std::wstring error;
        if (zavotest::LayOut(argv[2], &error)) return 0;
        fwprintf(stderr, L"%ls\n", error.c_str());
        zavotest::Clear(argv[2]);
        return 1;
    }
    if (wcscmp(argv[1], L"down") == 0) {
        zavotest::Clear(argv[2]);
        return 0;
    }
    return 2;
}
