// plain_curl URL TARGET: the same download done plainly, as a yardstick of what Wine allows:
// one easy transfer with a 512 KiB receive buffer, its data gathered into 1 MiB before each
// WriteFile. Prints its time and the process's peak memory in the form bench_blockdl uses.
#include <winsock2.h>
#include <windows.h>
#include <psapi.h>

#include <curl/curl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs one libcurl transfer on the calling thread and writes the body to a file in large
// sequential pieces. curl hands its chunks to OnData, which appends them to the Sink passed as
// user data and calls Drain when the next chunk would push the buffer past 1 MiB. A failed write
// stays recorded in the Sink, so success needs both curl's code and that flag.
constexpr size_t kGather = 1 << 20;

struct Sink {
    HANDLE file = INVALID_HANDLE_VALUE;
    std::vector<char> buffer;
    bool failed = false;

    // A short write counts as a failure, and failed is never reset, so after one failure later
    // calls return false too. An empty buffer writes nothing.
    bool Drain() {
        DWORD done = 0;
        if (!buffer.empty() && (!WriteFile(file, buffer.data(), static_cast<DWORD>(buffer.size()), &done, nullptr) ||
                                done != buffer.size()))
            failed = true;
        buffer.clear();
        return !failed;
    }
};

// With 1,000,000 bytes held and 100,000 arriving, the sum passes 1,048,576, so the held bytes are
// written first and the buffer restarts at 100,000. Returning 0 for a non-empty chunk makes curl
// abort the transfer.
size_t OnData(char* data, size_t size, size_t count, void* user) {
    auto* sink = static_cast<Sink*>(user);
    const size_t n = size * count;
    if (sink->buffer.size() + n > kGather && !sink->Drain()) return 0;
    sink->buffer.insert(sink->buffer.end(), data, data + n);
    return n;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: plain_curl URL TARGET\n");
        return 3;
    }
    curl_global_init(CURL_GLOBAL_ALL);
    std::string url;
    // Each wide character is cut to its low byte, so the URL must be plain ASCII.
    for (const wchar_t* p = argv[1]; *p; ++p) url += static_cast<char>(*p);
    Sink sink;
    sink.buffer.reserve(kGather + 512 * 1024);
    sink.file = CreateFileW(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (sink.file == INVALID_HANDLE_VALUE) return 2;
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&a);
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // The asterisk turns off proxies, including one named in the environment.
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 512L * 1024);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink);
    const CURLcode code = curl_easy_perform(e);
    // Writes the tail that never reached the limit; it needs the open handle and belongs to the
    // measured time.
    sink.Drain();
    CloseHandle(sink.file);
    QueryPerformanceCounter(&b);
    curl_easy_cleanup(e);
    PROCESS_MEMORY_COUNTERS pmc = {};
    pmc.cb = sizeof pmc;
    GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
    std::printf("ok=%d result=%d seconds=%.4f peak_working_set=%llu\n", code == CURLE_OK && !sink.failed ? 1 : 0,
                static_cast<int>(code), static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart),
                static_cast<unsigned long long>(pmc.PeakWorkingSetSize));
    curl_global_cleanup();
    return code == CURLE_OK && !sink.failed ? 0 : 2;
}
