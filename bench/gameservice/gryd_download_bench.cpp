// Downloads one URL through DownloadWorker a few times and prints the best time:
//   gryd_download_bench URL DESTINATION ROUNDS
// Output: "worker_ms <best> bytes <size>".
#include "http_transport.h"  // first: winsock2.h before windows.h

#include <cstdio>
#include <cwchar>
#include <string>

#include "download_worker.h"

namespace {

// The code is stored before the event is set, so whoever wakes from the wait reads the code of the
// round just ended.
struct Sink final : gryd::DownloadSink {
    HRESULT onDownloadDone(int c, const wchar_t*, const wchar_t*) override {
        code = c;
        SetEvent(done);
        return S_OK;
    }
    int code = -1;
    // Auto-reset: one wait uses up one signal, so the next round starts unsignalled and really
    // waits for its own callback.
    HANDLE done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: gryd_download_bench URL DESTINATION ROUNDS\n");
        return 2;
    }
    const int rounds = _wtoi(argv[3]);
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    double best = 1e300;
    Sink sink;
    gryd::DownloadWorker worker;
    for (int i = 0; i < rounds; ++i) {
        // Removes the file of the round before, so that each round starts without a destination
        // file.
        DeleteFileW(argv[2]);
        LARGE_INTEGER start, end;
        QueryPerformanceCounter(&start);
        worker.Post(argv[1], argv[2], L"bench", 0, 0, &sink);
        WaitForSingleObject(sink.done, INFINITE);
        QueryPerformanceCounter(&end);
        if (sink.code != gryd::kDownloadDone) {
            fprintf(stderr, "download failed (%d)\n", sink.code);
            return 1;
        }
        // Ticks to milliseconds: at 10,000,000 ticks a second, 25,000,000 ticks give 2500.0.
        const double ms = (end.QuadPart - start.QuadPart) * 1000.0 / frequency.QuadPart;
        if (ms < best) best = ms;
    }
    printf("worker_ms %.1f bytes %lu\n", best, gryd::FileSize32(argv[2]));
    return 0;
}
