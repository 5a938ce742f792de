// How fast a stop reaches the store: StopApp to CBInstallResult for 100 installs one by one,
// and UnInitialize to the last of 100 CBInstallResults, each against a reference thread (or
// 100) blocking on the same kind of event, set at the same moment. Uses the stand-in
// gryd.dll in the given folder. Prints the means, their ratio and the ratio to the 500 ms
// polling period.
//   stop_bench.exe GRYD-FOLDER PROGRAM-FOLDER     (PROGRAM-FOLDER holds data\gamelib.dat)
#include "../bench_clock.h"
#include "engine_log.h"
#include "lw_caller.h"
#include "machine_registry.h"
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int kInstalls = 100;

double NowMs() { return bench::NowSeconds() * 1000.0; }

std::wstring Id(int i) {
    wchar_t text[64];
    _snwprintf(text, 64, L"{B0000000-0000-4000-8000-%012d}", i);
    text[63] = 0;
    return text;
}

class Results final : public IShelvantCallBack {
public:
    STDMETHODIMP QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CBInstalled(BSTR) override { return S_OK; }
    STDMETHODIMP CBInstalledCache(BSTR) override { return S_OK; }
    STDMETHODIMP CBUpdated(IUnknown*) override { return S_OK; }
    STDMETHODIMP CBUpdatedCache(IUnknown*) override { return S_OK; }
    STDMETHODIMP CBUnInstalled(IUnknown*) override { return S_OK; }
    STDMETHODIMP CBProgress(BSTR, double, LONG*) override { return S_OK; }
    STDMETHODIMP CBInstallResult(BSTR, LONG, LONG) override {
        std::lock_guard<std::mutex> hold(lock);
        ++count;
        last = NowMs();
        SetEvent(arrived);
        return S_OK;
    }
    STDMETHODIMP CBProcessCreated(BSTR) override { return S_OK; }
    STDMETHODIMP CBProcessCreatedFailed(BSTR) override { return S_OK; }

    std::mutex lock;
    int count = 0;
    double last = 0;
    HANDLE arrived = CreateEventW(nullptr, FALSE, FALSE, nullptr);
};

std::mutex g_reportLock;
int g_reports = 0;
long Reported(const wchar_t*, double, void*) {
    std::lock_guard<std::mutex> hold(g_reportLock);
    ++g_reports;
    return 0;
}
int Reports() {
    std::lock_guard<std::mutex> hold(g_reportLock);
    return g_reports;
}

struct Waiter {
    HANDLE event;
    double woke = 0;
};
DWORD WINAPI Wait(void* p) {
    auto* waiter = static_cast<Waiter*>(p);
    WaitForSingleObject(waiter->event, INFINITE);
    waiter->woke = NowMs();
    return 0;
}

// Mean time from setting an event to the wake-up of `threads` threads blocked on it (the
// latest of them), over `rounds` rounds.
double Reference(int rounds, int threads) {
    double total = 0;
    for (int r = 0; r < rounds; ++r) {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::vector<Waiter> waiters(static_cast<size_t>(threads), Waiter{event, 0});
        std::vector<HANDLE> handles;
        for (auto& w : waiters) handles.push_back(CreateThread(nullptr, 0, Wait, &w, 0, nullptr));
        Sleep(20);  // all blocked
        const double set = NowMs();
        SetEvent(event);
        double latest = set;
        for (size_t i = 0; i < handles.size(); ++i) {
            WaitForSingleObject(handles[i], INFINITE);
            CloseHandle(handles[i]);
            if (waiters[i].woke > latest) latest = waiters[i].woke;
        }
        CloseHandle(event);
        total += latest - set;
    }
    return total / rounds;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3) {
        fwprintf(stderr, L"usage: stop_bench GRYD-FOLDER PROGRAM-FOLDER\n");
        return 2;
    }
    WriteMachineString(kProductKeyPath, L"ProgramPath", argv[2]);
    // Every install keeps reporting 10 % until it is stopped.
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring script = std::wstring(temp) + L"stop_bench_script.txt";
    FILE* f = _wfopen(script.c_str(), L"wb");
    if (!f) return 3;
    for (int i = 0; i < kInstalls; ++i) fwprintf(f, L"poll %ls 10 0 0\n", Id(i).c_str());
    fclose(f);
    SetEnvironmentVariableW(L"WARELOOM_GRYD_SCRIPT", script.c_str());
    CoInitialize(nullptr);
    CLWCaller::SetServiceFolder(argv[1]);
    Results results;

    // StopApp, one install at a time.
    CLWCaller* client = CLWCaller::GetInstance();
    if (!client || !client->IsInitialized()) {
        fwprintf(stderr, L"the game service did not start\n");
        return 4;
    }
    client->SetCallBack(&results);
    client->SetProgressFunction(&Reported, nullptr);
    double stopTotal = 0;
    for (int i = 0; i < kInstalls; ++i) {
        const int before = Reports();
        client->InstallApp(Id(i).c_str());
        while (Reports() == before) Sleep(1);
        Sleep(5);  // the thread is between polls now
        const double t0 = NowMs();
        client->StopApp(Id(i).c_str());
        WaitForSingleObject(results.arrived, 10000);
        std::lock_guard<std::mutex> hold(results.lock);
        stopTotal += results.last - t0;
    }
    const double stopMs = stopTotal / kInstalls;
    const double stopRef = Reference(kInstalls, 1);

    // UnInitialize with 100 installs running.
    {
        std::lock_guard<std::mutex> hold(results.lock);
        results.count = 0;
    }
    const int before = Reports();
    for (int i = 0; i < kInstalls; ++i) client->InstallApp(Id(i).c_str());
    while (Reports() < before + kInstalls) Sleep(1);
    Sleep(5);
    const double t0 = NowMs();
    CLWCaller::ReleaseInstance();
    double uninitMs;
    {
        std::lock_guard<std::mutex> hold(results.lock);
        uninitMs = results.count == kInstalls ? results.last - t0 : -1;
    }
    const double uninitRef = Reference(5, kInstalls);
    EngineLog::DestroyInstance();
    DeleteFileW(script.c_str());
    wprintf(L"stop:    StopApp->CBInstallResult %.2f ms, reference %.2f ms, ratio %.2f, of the 500 ms period %.4f\n",
            stopMs, stopRef, stopRef > 0 ? stopMs / stopRef : 0.0, stopMs / 500.0);
    wprintf(L"uninit:  UnInitialize->last of %d CBInstallResult %.2f ms, reference %.2f ms, ratio %.2f, of the 500 ms "
            L"period %.4f\n",
            kInstalls, uninitMs, uninitRef, uninitRef > 0 ? uninitMs / uninitRef : 0.0, uninitMs / 500.0);
    CoUninitialize();
    return 0;
}
