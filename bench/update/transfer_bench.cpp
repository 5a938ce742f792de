// bench_zel_transfer.exe MODE URL PATH: one download through the update engine's transfer
// object into PATH, by MODE "winhttp" (the preferred transport) or "curl" (WinHTTP not
// loaded, so libcurl serves it); or the same work done plainly with WinHTTP, without the
// engine: "plain-winhttp" (reads into a 1 MiB buffer). Prints the result, the seconds spent
// and the process's peak working set. The plain libcurl download is bench/p2sp's plain_download.
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>
#include <winhttp.h>

#include <cstdio>
#include <string>
#include <vector>

#include "../bench_clock.h"
#include "zellivx/http_request.h"

namespace {
struct FileSink {
    HANDLE file = INVALID_HANDLE_VALUE;
    std::vector<char> buffer = std::vector<char>(1 << 20);
    size_t used = 0;
    bool ok = true;
    void Put(const char* p, size_t n) {
        while (n > 0) {
            size_t take = buffer.size() - used < n ? buffer.size() - used : n;
            memcpy(buffer.data() + used, p, take);
            used += take;
            p += take;
            n -= take;
            if (used == buffer.size()) Flush();
        }
    }
    void Flush() {
        DWORD written = 0;
        if (used && !(WriteFile(file, buffer.data(), static_cast<DWORD>(used), &written, nullptr) && written == used))
            ok = false;
        used = 0;
    }
};

int PlainWinHttp(const std::wstring& url, FileSink* sink) {
    wchar_t host[256] = {}, path[2048] = {};
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    parts.lpszHostName = host;
    parts.dwHostNameLength = 256;
    parts.lpszUrlPath = path;
    parts.dwUrlPathLength = 2048;
    if (!WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return 1;
    HINTERNET session = WinHttpOpen(L"bench", WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    HINTERNET connection = session ? WinHttpConnect(session, host, parts.nPort, 0) : nullptr;
    HINTERNET request = connection ? WinHttpOpenRequest(connection, L"GET", path, nullptr, nullptr, nullptr, 0) : nullptr;
    int result = 1;
    if (request && WinHttpSendRequest(request, nullptr, 0, nullptr, 0, 0, 0) && WinHttpReceiveResponse(request, nullptr)) {
        std::vector<char> chunk(1 << 20);
        result = 0;
        for (;;) {
            DWORD available = 0, got = 0;
            if (!WinHttpQueryDataAvailable(request, &available)) result = 1;
            if (result || available == 0) break;
            // Asked for the whole buffer, not for what is said to be available: Wine's
            // WinHTTP says only what its own small buffer holds.
            if (!WinHttpReadData(request, chunk.data(), static_cast<DWORD>(chunk.size()), &got)) result = 1;
            if (result || got == 0) break;
            sink->Put(chunk.data(), got);
        }
    }
    for (HINTERNET h : {request, connection, session})
        if (h) WinHttpCloseHandle(h);
    return result;
}
}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) return 2;
    std::wstring mode = argv[1];
    if (mode == L"plain-winhttp") {
        FileSink sink;
        sink.file = CreateFileW(argv[3], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (sink.file == INVALID_HANDLE_VALUE) return 3;
        double start = bench::NowSeconds();
        int result = PlainWinHttp(argv[2], &sink);
        sink.Flush();
        CloseHandle(sink.file);
        double seconds = bench::NowSeconds() - start;
        if (!sink.ok && result == 0) result = 23;
        PROCESS_MEMORY_COUNTERS pmc = {};
        pmc.cb = sizeof(pmc);
        GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof(pmc));
        printf("result %d\ntransport 1\nseconds %.6f\npeak_bytes %.0f\n", result, seconds,
               static_cast<double>(pmc.PeakWorkingSetSize));
        return result == 0 ? 0 : 1;
    }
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
