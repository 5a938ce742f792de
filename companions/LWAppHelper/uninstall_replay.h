// Replay of an application's install log (LWAppInstall.log): the uninstaller's own files go
// first, then each logged file, folder and registry key is undone in log order, with every
// step reported to an IUninstallNotify that may cancel the run.
#pragma once

#include <windows.h>

#include <string>

namespace lwapp {

class IUninstallNotify {
public:
    virtual ~IUninstallNotify() = default;
    // After each undone entry, with its log line; false cancels the run.
    virtual bool OnProgress(const wchar_t* line) = 0;
    // Once at the end: kReplay* below.
    virtual void OnFinish(int result) = 0;
};

constexpr int kReplayDamaged = 0;    // log missing or not UTF-16 with its mark
constexpr int kReplayDone = 1;       // every line processed
constexpr int kReplayCancelled = 2;  // OnProgress asked to stop

// The worker's waits go through this, so tests run them in virtual time.
class IReplayClock {
public:
    virtual ~IReplayClock() = default;
    virtual void Sleep(DWORD ms) = 0;
};
IReplayClock& RealReplayClock() noexcept;

// Pause before the worker touches the application folder: the first uninstaller process
// must have ended and let go of its program file.
constexpr DWORD kWorkerStartPause = 800;

// Runs the whole replay. With `onThread` the work runs on a new thread after the pause and
// the call returns at once; without, this thread pauses and works before returning. False
// when an argument is missing or the thread cannot be made (nothing was done then).
bool StartUninstallWorker(IUninstallNotify* notify, const wchar_t* logPath, const wchar_t* appFolder, bool onThread,
                          IReplayClock& clock = RealReplayClock()) noexcept;

// The work itself, without the pause.
void UninstallWorker(IUninstallNotify& notify, const std::wstring& logPath, const std::wstring& appFolder) noexcept;

// Replays UTF-16LE log text (after its mark). Gives kReplayDone or kReplayCancelled.
int ReplayInstallLog(const wchar_t* text, size_t length, IUninstallNotify& notify) noexcept;

// Removes a folder with everything in it. Links (reparse points) are removed themselves,
// never entered; a path that does not fit MAX_PATH is left alone rather than cut.
void DeleteFolderTree(const std::wstring& folder) noexcept;

// True when a registry key (the path below HKEY_LOCAL_MACHINE or HKEY_CURRENT_USER) may be
// deleted: it lies below SOFTWARE and neither is nor contains a key that other programs
// or the system share.
bool IsDeletableRegistryKey(const std::wstring& subKey);

}  // namespace lwapp
