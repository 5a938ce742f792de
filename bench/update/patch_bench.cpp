// bench_zel_patch.exe MODE A B C: MODE "apply" rebuilds C from the patch A and the old file B
// through ApplyPatchFile; MODE "copy" copies the new file A to C (the plain-copy baseline).
// Prints the result, the seconds of the call alone and the process's peak working set.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <string>

#include "../bench_clock.h"
#include "zellivx/patch.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) return 2;
    std::wstring mode = argv[1];
    int result = -1;
    double start = bench::NowSeconds();
    if (mode == L"apply" && argc >= 5)
        result = ZELUP::ApplyPatchFile(argv[2], argv[3], argv[4]);
    else if (mode == L"copy")
        result = CopyFileW(argv[2], argv[3], FALSE) ? 0 : static_cast<int>(GetLastError());
    double seconds = bench::NowSeconds() - start;
    PROCESS_MEMORY_COUNTERS pmc = {};
    pmc.cb = sizeof(pmc);
    GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof(pmc));
    printf("result %d\nseconds %.6f\npeak_bytes %.0f\n", result, seconds, static_cast<double>(pmc.PeakWorkingSetSize));
    return result == 0 ? 0 : 1;
}
