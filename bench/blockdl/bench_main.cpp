// bench_blockdl URL TARGET N: one download; prints its time, the process's peak memory, the
// most block buffers that were alive at once and the connections it opened.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>

#include "multi_download.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: bench_blockdl URL TARGET CONNECTIONS\n");
        return 3;
    }
    zeldl::GlobalStartup();
    zeldl::KMultiTaskDownload d;
    d.SetConnectionCount(_wtoi(argv[3]));
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&a);
    LONG result = 0;
    int ok = d.Download(argv[1], argv[2], &result);
    QueryPerformanceCounter(&b);
    PROCESS_MEMORY_COUNTERS pmc = {};
    pmc.cb = sizeof pmc;
    GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
    std::printf(
        "ok=%d result=%ld seconds=%.4f peak_working_set=%llu peak_block_buffers=%ld connections=%ld\n", ok,
        static_cast<long>(result),
        static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart),
        static_cast<unsigned long long>(pmc.PeakWorkingSetSize), static_cast<long>(zeldl::TakePeakBlockBuffers()),
        static_cast<long>(zeldl::ConnectionsOpened()));
    return ok == 1 ? 0 : 2;
}
