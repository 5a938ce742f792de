// Benchmarks of the game service core (see run.sh). Argument: a scratch folder.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "grydservice.h"
#include "service_env.h"
#include "service_log.h"

namespace {

using Clock = std::chrono::steady_clock;
// Measures two paths of the service against a bare peer doing the least work that could serve the
// same purpose. ProgressBench lets eight threads poll progress records while one thread updates
// them, first through the service and then through plain locked structs, both under Measure.
// LogBench times log lines through LogPrintf, through the logger library directly, and through
// LogPrintf with no library to find. The log part changes process-wide folder overrides and
// unloads the logger, so its steps depend on their order.
constexpr int kEntries = 50;
constexpr int kReaders = 8;
constexpr auto kRun = std::chrono::milliseconds(1500);

// The number is padded to 12 decimal digits, so Id(7) ends in 000000000007. The text is always 36
// characters for these indexes and fits the 40-character buffer with its terminator.
std::wstring Id(int i) {
    wchar_t id[40];
    swprintf(id, 40, L"6A1E9F62-3C4B-4D8E-9F10-%012d", i);
    return id;
}

struct Result {
    double readNs;   // per poll, averaged over the readers
    double writeNs;  // per report of the writer
};

// Runs kReaders polling threads and one writer for kRun; `read` and `write` get a counter.
template <class Read, class Write>
Result Measure(Read read, Write write) {
    std::atomic<bool> stop{false};
    std::atomic<long long> reads{0};
    // Needs no atomic: only the writer thread changes it, and it is read after that thread is
    // joined.
    long long writes = 0;
    std::vector<std::thread> readers;
    for (int t = 0; t < kReaders; ++t)
        readers.emplace_back([&, t] {
            long long n = 0;
            // Reader t starts at entry t, so the readers do not all begin on the same lock. Each
            // keeps a private count and adds it to the shared one once at the end, which keeps
            // counter traffic out of the measured loop.
            for (int i = t; !stop.load(std::memory_order_relaxed); ++i, ++n) read(i % kEntries);
            reads += n;
        });
    const auto start = Clock::now();
    std::thread writer([&] {
        for (unsigned i = 0; !stop.load(std::memory_order_relaxed); ++i, ++writes)
            write(static_cast<int>(i % kEntries), i);
    });
    std::this_thread::sleep_for(kRun);
    stop = true;
    // Both totals are complete only after the joins.
    writer.join();
    for (auto& r : readers) r.join();
    const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
    // Every reader polls for the whole time, so the time is multiplied by their number. In 1.5 s,
    // 120,000,000 polls by 8 readers make 100 ns per poll, and 15,000,000 writes by the single
    // writer also make 100 ns.
    return {ns * kReaders / static_cast<double>(reads.load()), ns / static_cast<double>(writes)};
}

void ProgressBench() {
    gryd::CGrydService* service = nullptr;
    IGrydCore* core = nullptr;
    GrydGetService(IID_IGrydCore, reinterpret_cast<void**>(&core));
    // The reference is held through core; service is the same object without a reference of its
    // own and must not be used after core is released.
    service = static_cast<gryd::CGrydService*>(core);
    std::vector<std::wstring> ids;
    for (int i = 0; i < kEntries; ++i) {
        ids.push_back(Id(i));
        // All entries exist before the threads start, and ids is not changed afterwards, so the
        // threads can read it without a lock.
        service->EnsureEntry(ids.back());
    }
    const Result svc = Measure(
        [&](int i) {
            AppProgress copy;
            service->CopyEntry(ids[i], &copy, nullptr, nullptr, nullptr);
        },
        [&](int i, unsigned n) { service->onProgress(ids[i].c_str(), n % 100, 4, 2, 1u << 30, n); });

    // The peer: one critical section and 36 bytes per entry, no lookup.
    struct Bare {
        CRITICAL_SECTION lock;
        AppProgress record;
    };
    // Sized once and never grown: a critical section must not be moved after it is initialized.
    std::vector<Bare> bare(kEntries);
    for (auto& b : bare) InitializeCriticalSection(&b.lock);
    const Result peer = Measure(
        [&](int i) {
            AppProgress copy;
            EnterCriticalSection(&bare[i].lock);
            std::memcpy(&copy, &bare[i].record, sizeof copy);
            LeaveCriticalSection(&bare[i].lock);
        },
        [&](int i, unsigned n) {
            // Filled in before the lock is taken, so the lock covers only the copy.
            AppProgress next{};
            next.percent = n % 100;
            next.done = n;
            EnterCriticalSection(&bare[i].lock);
            std::memcpy(&bare[i].record, &next, sizeof next);
            LeaveCriticalSection(&bare[i].lock);
        });
    // Measure has joined its threads by now, so no lock is held or awaited.
    for (auto& b : bare) DeleteCriticalSection(&b.lock);
    core->uninitGrydCore();
    core->Release();

    std::printf("progress records: %d entries, %d pollers, 1 reporter, %.1f s each\n", kEntries, kReaders,
                std::chrono::duration<double>(kRun).count());
    std::printf("  poll (copy under both locks)   %8.1f ns   bare copy %8.1f ns   ratio %.2f\n", svc.readNs,
                peer.readNs, svc.readNs / peer.readNs);
    std::printf("  onProgress (lookup, rate window) %6.1f ns   bare write %7.1f ns   ratio %.2f\n", svc.writeNs,
                peer.writeNs, svc.writeNs / peer.writeNs);
}

template <class Fn>
double PerLine(int lines, Fn fn) {
    // A one-time cost inside the first call is spread over the lines: 2 ms of setup adds 1000 ns
    // to each of 2000 lines.
    const auto start = Clock::now();
    for (int i = 0; i < lines; ++i) fn(i);
    return std::chrono::duration<double, std::nano>(Clock::now() - start).count() / lines;
}

void LogBench(const std::wstring& scratch) {
    constexpr int kLines = 2000;
    // Set before the first log line, so that the log goes under the scratch folder.
    gryd::SetBaseFolderOverride(scratch);
    const double withLogger =
        PerLine(kLines, [](int i) { gryd::LogPrintf(L"CGameItem::open", 5, L"open %d done (%s)", i, L"ok"); });

    // The peer: the stand-in's zsl_write_log, already prepared, called directly.
    HMODULE module =
        LoadLibraryExW((gryd::LibraryFolder() + L"simple_logger.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    // Without the library there is no direct figure to divide by, so the log results are not
    // printed.
    if (!module) {
        std::printf("simple_logger.dll not found beside the benchmark\n");
        return;
    }
    using GetLogger = void*(__cdecl*)(const char*);
    using SetDir = int(__cdecl*)(const wchar_t*);
    using Write = int(__cdecl*)(void*, int, const char*);
    auto getLogger = reinterpret_cast<GetLogger>(reinterpret_cast<void*>(GetProcAddress(module, "zsl_get_logger")));
    auto setDir = reinterpret_cast<SetDir>(reinterpret_cast<void*>(GetProcAddress(module, "zsl_set_log_dir")));
    auto write = reinterpret_cast<Write>(reinterpret_cast<void*>(GetProcAddress(module, "zsl_write_log")));
    void* logger = getLogger("CGameItem::open");
    setDir((scratch + L"\\Lorrow\\common\\log").c_str());
    const double direct = PerLine(kLines, [&](int i) {
        char line[64];
        // Formatting is part of the timed work, because LogPrintf has to format its line too.
        std::snprintf(line, sizeof line, "open %d done (ok)", i);
        write(logger, 5, line);
    });
    // Ends this function's own hold on the library; the three function pointers must not be called
    // after it.
    FreeLibrary(module);

    // LogPrintf must let go of its loaded logger before the folder changes, or the last
    // measurement could go on using it. The new folder is empty, so no library is found there.
    gryd::UnloadLogger();
    CreateDirectoryW((scratch + L"\\nolib").c_str(), nullptr);
    CreateDirectoryW((scratch + L"\\nolib\\gryd").c_str(), nullptr);
    gryd::SetLibraryFolderOverride(scratch + L"\\nolib\\gryd");
    const double without =
        PerLine(kLines, [](int i) { gryd::LogPrintf(L"CGameItem::open", 5, L"open %d done (%s)", i, L"ok"); });
    gryd::SetLibraryFolderOverride(L"");

    std::printf("log lines: %d each\n", kLines);
    std::printf("  LogPrintf with the stand-in %9.0f ns   zsl_write_log direct %9.0f ns   ratio %.2f\n", withLogger,
                direct, withLogger / direct);
    std::printf("  LogPrintf without a logger  %9.0f ns   ratio to direct %.2f\n", without, without / direct);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::printf("usage: gryd_bench <scratch folder>\n");
        return 2;
    }
    ProgressBench();
    LogBench(argv[1]);
    return 0;
}
