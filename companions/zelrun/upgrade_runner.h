// zelrun's logic: one update run of the store's product through zellivx, reported by a tray
// icon and balloon texts unless silent. Its waits go through the update family's clock, so
// tests run them in virtual time.
#pragma once

#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <string>
#include <vector>

#include "zellivx/zellive.h"

namespace ZELUP {
namespace UI {

// "-S" anywhere, or "-s" followed by a blank (a blank appended first): case-sensitive.
bool IsSilentCommandLine(const std::wstring& commandLine);
// The command line, a blank when it is not empty, then " -cfg zelrun.kid -Product Wareloom".
std::wstring EngineCommandText(const std::wstring& commandLine);
// A key of section "string" of zelupd.ini, read with a growing buffer; empty when missing.
std::wstring ReadBalloonText(const std::wstring& iniPath, const wchar_t* key);

class UpgradeRunner;

class KUpvaneCallBackImpl final : public IKUpvaneCallBack {
public:
    KUpvaneCallBackImpl(UpgradeRunner* runner, const std::wstring& programFolder, bool silent);
    ~KUpvaneCallBackImpl();  // shows the final balloon and removes the icon when not silent

    int32_t STDMETHODCALLTYPE OnAnalyzeError(int32_t, UpdateEventData*) override { return 1; }
    int32_t STDMETHODCALLTYPE OnDownloadError(int32_t code, UpdateEventData* data) override;
    int32_t STDMETHODCALLTYPE OnUpdateEvent(int32_t code, UpdateEventData* data) override;
    int32_t STDMETHODCALLTYPE OnNotify(int32_t code, UpdateEventData* data) override;
    int32_t STDMETHODCALLTYPE OnSetting(int32_t, UpdateEventData*) override { return 1; }

    bool IconShown() const { return iconAdded_; }

private:
    void ShowBalloon(const wchar_t* key);

    UpgradeRunner* runner_;
    bool silent_;
    std::wstring iniPath_;
    NOTIFYICONDATAW icon_{};
    bool iconAdded_ = false;
    int alreadyNewest_ = 0;
    int finishedWithRestart_ = 0;
    int retries30_ = 0;
};

// What a run did, for tests and the log.
struct RunObservations {
    std::vector<std::wstring> balloons;  // keys of zelupd.ini, in the order shown
    int exitThreadSent = 0;
    int endedWithoutUninitialize = 0;
};

class UpgradeRunner {
public:
    // `programFolder` (with its trailing backslash): where zellivx.dll and zelupd.ini lie.
    explicit UpgradeRunner(const std::wstring& programFolder);
    ~UpgradeRunner();
    UpgradeRunner(const UpgradeRunner&) = delete;
    UpgradeRunner& operator=(const UpgradeRunner&) = delete;

    int RunUpgrade(const std::wstring& commandLine);

    // What ends the process when a worker is still inside the engine 120 s after the end of
    // the run began (the default calls ExitProcess with the code).
    using EndProcess = void (*)(int code);
    void SetEndProcess(EndProcess end) { endProcess_ = end; }

    // Called by the callbacks.
    void StartFinishThread();
    void RequestSelfUpdate(const std::wstring& folder);
    bool Silent() const { return silent_; }
    RunObservations& Observations() { return observations_; }
    const std::wstring& SelfUpdateFolder() const { return selfUpdateFolder_; }

    static constexpr uint32_t kWorkerGraceMs = 120000;

private:
    static DWORD WINAPI WorkerMain(void* self);
    static DWORD WINAPI FinishMain(void* self);
    static DWORD WINAPI CancelHelperMain(void* self);
    bool LoadEngine();
    void StartWorker(int mode);
    void FinishStep(bool force);
    void SendExitThread();
    // Returns false when the worker was still inside the engine and the process was ended.
    bool EndRun();
    void StartSelfUpdateHelper();
    bool SingleInstance();

    std::wstring programFolder_;
    bool silent_ = false;
    int selfUpdateRequested_ = 0;
    std::wstring selfUpdateFolder_;
    HANDLE mapping_ = nullptr;
    HANDLE mutex_ = nullptr;
    KUpvaneCallBackImpl* callback_ = nullptr;
    HANDLE cancelHelper_ = nullptr;
    std::atomic<int> workerDone_{0};
    HANDLE worker_ = nullptr;
    DWORD workerId_ = 0;
    int workerMode_ = 0;
    DWORD mainThreadId_ = 0;
    HMODULE engine_ = nullptr;
    IZellive* zellive_ = nullptr;
    std::vector<HANDLE> finishThreads_;
    CRITICAL_SECTION lock_;
    EndProcess endProcess_ = nullptr;
    int result_ = 0;
    RunObservations observations_;
};

// Waits for a handle through the clock source; INFINITE waits without a time-out.
bool WaitOnClock(HANDLE handle, uint32_t ms);

}  // namespace UI
}  // namespace ZELUP
