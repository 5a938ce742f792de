// Cases that need a process of their own: update.cfg is read once per process, and
// libcurl once loaded stays. Exit code 0 when the case held, else the failing step.
//   child cfg FOLDER VALUE         update.cfg in FOLDER gives gamelib/url VALUE, also from 8 threads
//   child nourl FOLDER             gamelib without url: false with the default
//   child late FOLDER SOURCE       missing first; SOURCE copied in is read; a later change is not
//   child nocurl URL               (run from a folder without libcurl) transfers fail, send nothing
#include "http_transport.h"  // first: winsock2.h before windows.h

#include <cwchar>
#include <string>

#include "client_config.h"
#include "download_worker.h"
#include "http_transport.h"
#include "service_env.h"

namespace {

using namespace gryd;

DWORD WINAPI QueryThread(void* expected) {
    std::wstring value;
    return ReadUpdateCfg(L"dflt", &value, L"gamelib", L"url") && value == static_cast<const wchar_t*>(expected) ? 0 : 1;
}

struct Sink final : DownloadSink {
    HRESULT onDownloadDone(int c, const wchar_t*, const wchar_t*) override {
        code = c;
        SetEvent(done);
        return S_OK;
    }
    int code = -1;
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) return 100;
    const std::wstring mode = argv[1];
    std::wstring value;
    if (mode == L"nocurl") {
        CurlApi api;
        if (!FindCurlLibrary().empty()) return 1;
        if (LoadCurlApi(FindCurlLibrary().c_str(), &api) != E_FAIL) return 2;
        AccountState state;
        ResponseBuffer buffer;
        if (HttpGet(argv[2], &state, &buffer) >= 0) return 3;
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        const std::wstring target = std::wstring(temp) + L"gryd_nocurl.bin";
        if (HttpDownloadToFile(argv[2], &state, target.c_str()) >= 0) return 4;
        Sink sink;
        DownloadWorker worker;
        worker.Post(argv[2], target.c_str(), L"job", 0, 0, &sink);
        if (WaitForSingleObject(sink.done, 10000) != WAIT_OBJECT_0 || sink.code != kDownloadFailed) return 5;
        return 0;
    }
    SetLibraryFolderOverride(argv[2]);
    const std::wstring cfg = std::wstring(argv[2]) + L"\\update.cfg";
    if (mode == L"cfg" && argc == 4) {
        HANDLE threads[8];
        for (HANDLE& t : threads) t = CreateThread(nullptr, 0, &QueryThread, argv[3], 0, nullptr);
        WaitForMultipleObjects(8, threads, TRUE, 10000);
        for (HANDLE t : threads) {
            DWORD code = 1;
            GetExitCodeThread(t, &code);
            CloseHandle(t);
            if (code != 0) return 11;
        }
        return 0;
    }
    if (mode == L"nourl") {
        if (ReadUpdateCfg(L"dflt", &value, L"gamelib", L"url") || value != L"dflt") return 21;
        if (!ReadUpdateCfg(nullptr, &value, L"api", L"url") || value != L"http://api.example/") return 22;
        if (ReadUpdateCfg(nullptr, &value, L"nothing", L"url") || !value.empty()) return 23;
        return 0;
    }
    if (mode == L"late" && argc == 4) {
        if (ReadUpdateCfg(L"dflt", &value, L"gamelib", L"url") || value != L"dflt") return 31;
        if (!CopyFileW(argv[3], cfg.c_str(), FALSE)) return 32;
        if (!ReadUpdateCfg(L"dflt", &value, L"gamelib", L"url") || value != L"http://late.example/lib/") return 33;
        HANDLE file = CreateFileW(cfg.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        if (file == INVALID_HANDLE_VALUE) return 34;
        const char changed[] = "<update_cfg><gamelib url=\"http://changed/\"/></update_cfg>";
        DWORD written = 0;
        WriteFile(file, changed, sizeof changed - 1, &written, nullptr);
        CloseHandle(file);
        if (!ReadUpdateCfg(L"dflt", &value, L"gamelib", L"url") || value != L"http://late.example/lib/") return 35;
        return 0;
    }
    return 101;
}
