// Test driver: one KHttpFileDownload of a URL into a target, journalling every progress call.
//   zavoupd_fetch URL TARGET [--proxy TYPE HOST PORT USER PASSWORD] [--ims "HTTP date"]
//                 [--journal FILE] [--abort-at BYTES]
// The exit code is the download's HRESULT (or E_INVALIDARG for a bad command line, 0x8000FFFF
// when the probe fails).
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "http_date.h"
#include "http_download.h"

using namespace zavoupd;

namespace {

// A null file means no journal, and abortAt 0 means the download is never aborted from here.
struct Journal {
    FILE* file = nullptr;
    uint32_t abortAt = 0;
};

// With --abort-at 1000, a report of 800 bytes answers S_OK and one of 1200 answers E_ABORT, so the
// abort comes at the first report that reaches the limit.
HRESULT WINAPI onProgress(void* context, uint32_t total, uint32_t received, uint32_t) {
    Journal* j = static_cast<Journal*>(context);
    if (j->file) {
        fprintf(j->file, "progress %u %u\n", total, received);
        // Flushed line by line, so the journal is complete up to the moment a test kills the
        // process.
        fflush(j->file);
    }
    return j->abortAt && received >= j->abortAt ? E_ABORT : S_OK;
}

// Keeps the low byte of each character, so the arguments must be ASCII to come through unchanged.
std::string narrow(const wchar_t* text) {
    std::string out;
    for (; *text; ++text) out += char(*text);
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: zavoupd_fetch URL TARGET [options]\n");
        return E_INVALIDARG;
    }
    ProxySettings proxy = {};
    bool useProxy = false;
    SYSTEMTIME ims = {};
    bool useIms = false;
    Journal journal;
    for (int i = 3; i < argc; ++i) {
        const std::wstring a = argv[i];
        // At i = 3 this reads argv[4] to argv[8], so argc must be at least 9; i then becomes 8 and
        // the loop goes on at 9. With fewer arguments the option falls through to E_INVALIDARG.
        if (a == L"--proxy" && i + 5 < argc) {
            proxy.type = uint32_t(_wtoi(argv[i + 1]));
            snprintf(proxy.server, sizeof proxy.server, "%s", narrow(argv[i + 2]).c_str());
            proxy.port = uint32_t(_wtoi(argv[i + 3]));
            snprintf(proxy.user, sizeof proxy.user, "%s", narrow(argv[i + 4]).c_str());
            snprintf(proxy.password, sizeof proxy.password, "%s", narrow(argv[i + 5]).c_str());
            useProxy = true;
            i += 5;
        } else if (a == L"--ims" && i + 1 < argc) {
            if (!parseHttpDate(narrow(argv[++i]).c_str(), &ims)) return E_INVALIDARG;
            useIms = true;
        } else if (a == L"--journal" && i + 1 < argc) {
            // If the file cannot be opened the pointer is null and the run goes on without a
            // journal.
            journal.file = _wfopen(argv[++i], L"w");
        } else if (a == L"--abort-at" && i + 1 < argc) {
            journal.abortAt = uint32_t(_wtoi(argv[++i]));
        } else {
            return E_INVALIDARG;
        }
    }
    HRESULT hr;
    {
        // The inner block ends the object before the file is closed, because its callback holds a
        // pointer to journal.
        KHttpFileDownload download;
        if (!download.prepare(useProxy ? &proxy : nullptr, argv[1], useIms ? &ims : nullptr)) {
            if (journal.file) fprintf(journal.file, "probe failed\n");
            hr = E_UNEXPECTED;
        } else {
            if (journal.file) {
                fprintf(journal.file, "probe %d %u %s:%d\n", download.status(), download.contentLength(),
                        download.host().c_str(), download.port());
                fflush(journal.file);
            }
            download.setProgressCallback(onProgress, &journal);
            download.setTargetPath(argv[2]);
            hr = download.run();
        }
    }
    if (journal.file) {
        fprintf(journal.file, "result 0x%08lX\n", static_cast<unsigned long>(hr));
        fclose(journal.file);
    }
    // The cast keeps the bits, so a parent process reads the same HRESULT from the exit code.
    return int(hr);
}
