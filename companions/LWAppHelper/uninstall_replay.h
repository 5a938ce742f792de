// Replay of an application's install log (LWAppInstall.log): the uninstaller's own files go
// first, then each logged file, folder and registry key is undone in log order, with every
// step reported to an IUninstallNotify that may cancel the run.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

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

// Where replayed "[FILE]" lines may point: inside the application folder (or the folder
// itself), or inside the desktop and start-menu folders that hold its shortcuts; never a
// well-known folder itself, never through a link.
struct ReplayRoots {
    std::wstring appFolder;                   // normalised; empty when it is unusable
    std::vector<std::wstring> shortcutRoots;  // normalised
    std::vector<std::wstring> knownFolders;   // normalised
};

// The roots for `appFolder` with the users' and the common desktop and start-menu folders.
ReplayRoots MakeReplayRoots(const std::wstring& appFolder);
// The same with the shortcut folders given (tests put theirs in a temporary folder). An
// application folder that is a drive root or a well-known folder, or holds one, is left
// out: then only the shortcut folders remain.
ReplayRoots MakeReplayRoots(const std::wstring& appFolder, const std::vector<std::wstring>& shortcutRoots);

// The normalised path a "[FILE]" line may remove, or "" when the line is refused.
std::wstring ConfinedReplayPath(const std::wstring& line, const ReplayRoots& roots);

// The work itself, without the pause, confined to the shell's folders and `appFolder`.
void UninstallWorker(IUninstallNotify& notify, const std::wstring& logPath, const std::wstring& appFolder) noexcept;
// The same with the roots given; `refused` (when given) gets the count of refused lines.
void UninstallWorker(IUninstallNotify& notify, const std::wstring& logPath, const ReplayRoots& roots,
                     int* refused = nullptr) noexcept;

// Replays UTF-16LE log text (after its mark). Gives kReplayDone or kReplayCancelled.
// Refused lines are reported like failed ones, counted in `refused` and logged.
int ReplayInstallLog(const wchar_t* text, size_t length, IUninstallNotify& notify, const ReplayRoots& roots,
                     int* refused = nullptr) noexcept;

enum class RegistryChange { Delete, Add };

// True when the replay may delete a registry key (the path below HKEY_LOCAL_MACHINE or
// HKEY_CURRENT_USER) with its subkeys, or, for Add, create it and write `valueName` into
// it. Only keys below SOFTWARE of the application's own kind pass: the system's keys, the
// shell's classes, start-up entries, policies and the keys our programs share never do.
bool IsReplayableRegistryChange(const std::wstring& subKey, RegistryChange change,
                                const std::wstring& valueName = std::wstring());

}  // namespace lwapp
