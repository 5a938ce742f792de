// Times the catalogue load of a program folder: the first load into a new database and
// the reload with unchanged archives. Prints "first_ms=<n> reload_ms=<n> items=<n>".
//   catalogue_bench.exe PROGRAM-FOLDER
#include "../bench_clock.h"
#include "catalogue_engine.h"
#include "engine_log.h"
#include <cstdio>
#include <cwchar>

namespace {
double NowMs() { return bench::NowSeconds() * 1000.0; }
}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        fwprintf(stderr, L"usage: catalogue_bench PROGRAM-FOLDER\n");
        return 2;
    }
    std::wstring folder = argv[1];
    if (folder.back() != L'\\') folder += L'\\';
    const std::wstring database = folder + L"SoftData\\";
    DeleteFileW((database + L"loomsdb").c_str());
    CoInitialize(nullptr);
    double first = 0, reload = 0;
    std::wstring items;
    {
        const double t0 = NowMs();
        CShelvantImplD engine(database);
        engine.Initialize(folder.c_str());
        first = NowMs() - t0;
    }
    {
        const double t0 = NowMs();
        CShelvantImplD engine(database);
        engine.Initialize(folder.c_str());
        reload = NowMs() - t0;
        unsigned long count = 0;
        engine.GetSoftCount(nullptr, &count);
        items = std::to_wstring(count);
    }
    EngineLog::DestroyInstance();
    CoUninitialize();
    wprintf(L"first_ms=%.1f reload_ms=%.1f items=%ls\n", first, reload, items.c_str());
    return 0;
}
