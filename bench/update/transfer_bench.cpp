// bench_zel_transfer.exe MODE URL PATH: one download through the update engine's transfer
// object into PATH, by MODE "winhttp" (the preferred transport) or "curl" (WinHTTP not
// loaded, so libcurl serves it). Prints the result, the seconds spent in DownloadToFile and
// the process's peak working set.
#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <string>

#include "../bench_clock.h"
#include "zellivx/http_request.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) return 2;
    std::wstring mode = argv[1];
    using namespace ZELUP::LOGICAL;
    if (mode == L"curl") HttpTransport::DisableWinHttpForTests(true);
    KxDownloadFile file;
    if (!file.CreateRequest()) return 3;
    int32_t result = -1;
    double start = bench::NowSeconds();
    file.DownloadToFile(argv[2], argv[3], &result);
    double seconds = bench::NowSeconds() - start;
    auto* request = static_cast<KHttpRequestImpl*>(file.Request());
    PROCESS_MEMORY_COUNTERS pmc = {};
    pmc.cb = sizeof(pmc);
    GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof(pmc));
    printf("result %d\ntransport %d\nseconds %.6f\npeak_bytes %.0f\n", result, request->CurrentTransport(), seconds,
           static_cast<double>(pmc.PeakWorkingSetSize));
    return result == 0 ? 0 : 1;
}
