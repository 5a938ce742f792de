// plain_download URL TARGET: the same download done plainly under Wine, as the platform's own
// limit beside the download core: libcurl with a 512 KiB receive buffer, writes gathered into
// 1 MiB before WriteFile. Prints its time, CPU times and peak working set as one JSON line.
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <curl/curl.h>

#include <cstdio>
#include <vector>

namespace {

// Gathers received bytes and writes them in large pieces. Once failed is set it stays set, so one
// bad write marks the whole run as failed.
struct Sink {
    HANDLE file = INVALID_HANDLE_VALUE;
    std::vector<char> gathered;
    bool failed = false;
    void Put() {
        DWORD done = 0;
        // An empty buffer is skipped, and a write that takes fewer bytes than asked counts as a
        // failure.
        if (!gathered.empty() && (!WriteFile(file, gathered.data(), static_cast<DWORD>(gathered.size()), &done, nullptr) ||
                                  done != gathered.size()))
            failed = true;
        gathered.clear();
    }
};

// The libcurl write callback. Returning n accepts the data; returning 0 for a non-empty piece
// makes libcurl stop the transfer with a write error.
size_t Take(char* data, size_t size, size_t count, void* context) {
    Sink* sink = static_cast<Sink*>(context);
    const size_t n = size * count;
    sink->gathered.insert(sink->gathered.end(), data, data + n);
    if (sink->gathered.size() >= (1u << 20)) sink->Put();
    return sink->failed ? 0 : n;
}

// FILETIME counts units of 100 ns, so 15,000,000 gives 1.5 seconds. The high half is widened
// before the shift because a 32-bit value can't be shifted by 32.
double Seconds(const FILETIME& t) {
    return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 1e7;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: plain_download URL TARGET\n");
        return 3;
    }
    char url[4096];
    WideCharToMultiByte(CP_UTF8, 0, argv[1], -1, url, sizeof url, nullptr, nullptr);
    curl_global_init(CURL_GLOBAL_ALL);
    Sink sink;
    // Less than 1 MiB is held before a piece is added, so with pieces of up to 512 KiB the buffer
    // stays under 1.5 MiB and never has to grow.
    sink.gathered.reserve(2u << 20);
    sink.file = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (sink.file == INVALID_HANDLE_VALUE) return 2;
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&a);
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url);
    curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 524288L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Take);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    // The asterisk turns proxies off for every host, those from the environment included.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    const CURLcode code = curl_easy_perform(curl);
    // Writes the tail that never reached 1 MiB. It must come before the handle is closed and
    // before failed is read for the result.
    sink.Put();
    curl_easy_cleanup(curl);
    CloseHandle(sink.file);
    QueryPerformanceCounter(&b);
    FILETIME created, ended, kernel, user;
    // CPU times cover the whole process, start-up and curl_global_init included, while the wall
    // time starts only after the target file is created.
    GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user);
    PROCESS_MEMORY_COUNTERS pmc = {};
    pmc.cb = sizeof pmc;
    GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
    std::printf("{\"ok\":%d,\"seconds\":%.4f,\"user\":%.3f,\"system\":%.3f,\"peak_working_set\":%llu}\n",
                code == CURLE_OK && !sink.failed ? 1 : 0,
                static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart), Seconds(user),
                Seconds(kernel), static_cast<unsigned long long>(pmc.PeakWorkingSetSize));
    curl_global_cleanup();
    return code == CURLE_OK && !sink.failed ? 0 : 1;
}
