// The program start of a game item: the entry the caller named, its command line (direct
// or through a host application such as the game player) and the start through the
// sandbox's starter program, so that the new process belongs to the package's sandbox.
#include "game_item.h"

#include <objbase.h>
#include <shellapi.h>

#include <atomic>
#include <cstdlib>

#include <cwchar>
#include <string>

#include "data_folders.h"
#include "service_env.h"
#include "service_log.h"
#include "shared_helpers.h"

namespace gryd {
namespace {

const wchar_t kOpenAppDir[] = L"lw_open_app_dir";
// The room is counted in characters and includes the terminator, so a full command line of 519
// characters still fits and one of 520 is refused.
constexpr size_t kCommandLineChars = 520;  // 519 and the terminator

bool Empty(const wchar_t* text) { return !text || !*text; }

// Frees what one entry query returned and nulls each pointer, so calling it again on the same
// variables, or on an entry that was never filled, does nothing.
void FreeEntry(BSTR& name, BSTR& path, BSTR& third, EntryLaunch& launch) {
    for (BSTR* text : {&name, &path, &third, &launch.hostAppId, &launch.hostEntryName, &launch.launchArguments}) {
        SysFreeString(*text);
        *text = nullptr;
    }
}

// The command line names the entry itself or one of its shortcut kinds.
bool EntryMatches(const wchar_t* commandLine, const wchar_t* name) {
    // An entry without a name matches nothing; otherwise an empty command line would equal the
    // empty name plus the empty suffix.
    if (Empty(name)) return false;
    const std::wstring base = name;
    // The comparison ignores case: for an entry named Chess, both "chess" and "CHESS_DESK" match,
    // while "chess_tray" does not.
    for (const wchar_t* suffix : {L"", L"_desk", L"_start", L"_quick", L"_web"})
        if (_wcsicmp(commandLine, (base + suffix).c_str()) == 0) return true;
    return false;
}

// Cuts at the last backslash and drops it, so the result has no trailing separator. A null path,
// or one without a backslash, gives an empty string.
std::wstring FolderOfEntry(const wchar_t* path) {
    const std::wstring text = path ? path : L"";
    const size_t at = text.find_last_of(L'\\');
    return at == std::wstring::npos ? std::wstring() : text.substr(0, at);
}

bool IsFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    // A folder that happens to carry the file's name does not count.
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

// Looks for the starter in the registered install folder first and beside this library second. A
// missing or unusable registry value, or a registered folder without the program, falls through to
// the second place. The output is written only on success.
bool FindStarter(std::wstring* out) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Lorrow\\zavo", 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        wchar_t value[261] = {};
        // The size passed in is one character short of the buffer, which leaves room for the
        // terminator set below.
        DWORD type = 0, size = sizeof value - sizeof(wchar_t);
        const LONG read = RegQueryValueExW(key, L"installdir", nullptr, &type, reinterpret_cast<BYTE*>(value), &size);
        RegCloseKey(key);
        if (read == ERROR_SUCCESS && (type == REG_SZ || type == REG_EXPAND_SZ)) {
            // Registry strings may be stored without a terminator, so one is put right after the
            // bytes read; the index is capped at 260, the last element of the buffer.
            value[size / sizeof(wchar_t) < 260 ? size / sizeof(wchar_t) : 260] = L'\0';
            std::wstring folder = value;
            if (type == REG_EXPAND_SZ) {
                wchar_t expanded[MAX_PATH * 2];
                const DWORD n = ExpandEnvironmentStringsW(value, expanded, MAX_PATH * 2);
                // The call returns the characters needed, terminator included: 0 means failure and
                // more than the buffer holds means the text did not fit. Both give an empty folder
                // and so lead to the fallback.
                folder = n && n <= MAX_PATH * 2 ? expanded : L"";
            }
            if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
            if (!folder.empty() && IsFile(folder + L"starter.exe")) {
                *out = folder + L"starter.exe";
                return true;
            }
        }
    }
    // The name is appended directly, so the library folder has to come with its trailing
    // separator.
    const std::wstring beside = LibraryFolder() + L"starter.exe";
    if (!IsFile(beside)) return false;
    *out = beside;
    return true;
}

namespace {
// How long a start waits for the starter to end with a failure code; a test whose starter
// must be seen failing waits longer, as a loaded machine may take more than the two
// seconds to start and end the stand-in.
std::atomic<DWORD> g_starterWaitMs{2000};
}  // namespace

// Passing 0 restores the default of two seconds.
void SetStarterWaitForTest(DWORD ms) { g_starterWaitMs = ms ? ms : 2000; }

// Starts the command line through the starter and returns 1 when it counts as started, else 0. The
// exit code is non-zero only when the starter itself ended early with a code from 1 to 32; the
// other failures leave it at 0.
int CGrydGameItem::createProcess(const std::wstring& commandLine, IZavoPackage* package, DWORD* exitCode) {
    *exitCode = 0;
    int started = 0;
    std::wstring starter;
    if (!FindStarter(&starter)) return 0;
    const std::wstring full = L"\"" + starter + L"\" " + commandLine;
    // A command line that does not fit is refused whole: a cut one would start something else.
    if (full.size() < kCommandLineChars) {
        // CreateProcessW may write into its command line, so it gets a writable copy instead of
        // the string's own text.
        wchar_t buffer[kCommandLineChars];
        wcscpy(buffer, full.c_str());
        STARTUPINFOW startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        // Created suspended so that the process can be added to the package before it runs a
        // single instruction; resuming it first would let it start outside the sandbox.
        if (!CreateProcessW(nullptr, buffer, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr, &startup,
                            &process)) {
            WriteAppLog(Id(), L"%ls", L"【异常】运行程序失败");
        } else {
            if (FAILED(package->addProcess(process.dwProcessId))) {
                // Outside the sandbox the program must not run at all.
                TerminateProcess(process.hProcess, 1);
            } else {
                ResumeThread(process.hThread);
                started = 1;
                // A starter still running when the wait ends counts as a success, so a good start
                // can hold the caller for the full wait.
                if (WaitForSingleObject(process.hProcess, g_starterWaitMs) == WAIT_OBJECT_0) {
                    DWORD code = 0;
                    GetExitCodeProcess(process.hProcess, &code);
                    // Follows the old Windows convention in which results up to 32 are errors. An
                    // early end with 2 is a failed start that reports 2, while an early end with
                    // 33 or more keeps the start as successful.
                    if (code <= 32) {
                        started = 0;
                        *exitCode = code;
                    }
                }
            }
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
            WriteAppLog(Id(), L"%ls", started ? L"启动程序" : L"【异常】运行程序失败");
        }
    }
    // The command line is split only to log its first word, the program; the arguments stay out of
    // this log entry.
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(commandLine.c_str(), &argc);
    LogPrintf(L"CGrydGameItem.__createProcess", 5, L"Finished createprocess： %ls \r\n",
              argv && argc > 0 ? argv[0] : L"");
    if (argv) LocalFree(argv);
    return started;
}

namespace {
// Zero means the registry has not been read yet; a value once read is at least 60000, so it cannot
// be mistaken for that.
std::atomic<DWORD> g_idleTime{0};
}

// Gives the milliseconds a package may stay without processes before it is closed. The result is
// kept after the first call, so a later registry change is not seen until the kept value is
// forgotten.
DWORD IdleTime() {
    DWORD kept = g_idleTime;
    if (kept) return kept;
    DWORD value = 0, size = sizeof value, type = 0;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Lorrow\\LW\\debug", 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
        if (RegQueryValueExW(key, L"normalapptime", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
                ERROR_SUCCESS ||
            type != REG_DWORD)
            value = 0;
        RegCloseKey(key);
    }
    // One minute is the floor: a setting of 5000 gives 60000 and one of 120000 stays as it is. A
    // missing value or one of another type was set to 0 and also ends up at 60000.
    kept = value >= 60000 ? value : 60000;
    g_idleTime = kept;
    return kept;
}

void ForgetIdleTimeForTest() { g_idleTime = 0; }

namespace {
volatile LONG g_statusThreadOff = 0;
}  // namespace

void EnableStatusThreadForTest(bool enabled) { InterlockedExchange(&g_statusThreadOff, enabled ? 0 : 1); }

namespace {
// The stop test handed to the clock's wait. It only reads flags, which matters because the wait
// runs without statusLock_.
bool StatusStopped(void* context) {
    CGrydGameItem* item = static_cast<CGrydGameItem*>(context);
    return StopAllRequested() || item->isCancelled() != 0 || item->StatusStopRequested();
}
}  // namespace

// The thread holds statusLock_ except while it waits: a run takes the lock for its load, so
// the thread never calls the package while it is reopened (and is never suspended inside
// the client or a heap lock).
bool CGrydGameItem::StatusWait(DWORD ms) {
    // The caller must hold the lock on entry and holds it again on return, whether the wait ran
    // out or was stopped.
    statusLock_.Leave();
    const bool going = ServiceClock().Wait(ms, StatusStopped, this);
    statusLock_.Enter();
    return going;
}

// Keeps at most one status thread per item: a running one is left alone, and the handle of one
// that has ended is closed before a new thread is made. If creation fails the handle is null, so
// the next call tries again.
void CGrydGameItem::StartStatusThread() {
    if (StopAllRequested() || g_statusThreadOff) return;
    if (statusThread_) {
        if (WaitForSingleObject(statusThread_, 0) == WAIT_TIMEOUT) return;
        CloseHandle(statusThread_);
        statusThread_ = nullptr;
    }
    // Cleared before the thread exists; a stop request left from an earlier thread would end the
    // new one at its first wait.
    InterlockedExchange(&statusStop_, 0);
    statusThread_ = CreateThread(nullptr, 0, StatusMain, this, 0, &statusThreadId_);
}

// The thread gets a bare pointer and takes no reference, so the item has to outlive it.
DWORD WINAPI CGrydGameItem::StatusMain(void* item) {
    static_cast<CGrydGameItem*>(item)->StatusThread();
    return 0;
}

// Decides whether the package has been without processes for longer than the idle time. It relies
// on being called repeatedly, since the first empty count only starts the clock. A failed count
// leaves the idle state untouched and asks for no close.
void CGrydGameItem::checkIdle(int* closeNow, IZavoPackage* package) {
    *closeNow = 0;
    int count = 0;
    if (FAILED(package->getProcessCount(&count))) return;
    // Logs the exit once, on the change from some processes to none.
    if (lastProcessCount_ != 0 && count == 0) WriteAppLog(Id(), L"%ls", L"退出程序");
    lastProcessCount_ = count;
    if (count != 0) {
        idleSince_ = 0;
        return;
    }
    const DWORD now = ServiceClock().Ticks();
    if (idleSince_ == 0) {
        // Zero marks "not idle", so a tick count of exactly 0 is stored as 1.
        idleSince_ = now ? now : 1;
        return;
    }
    // Unsigned subtraction stays right when the tick count wraps. With the 60000 minimum, a check
    // that starts the clock and another 62 seconds later give 62000, which is enough to close.
    if (now - idleSince_ > IdleTime()) *closeNow = 1;
}

// Runs in two stages: it reports the download until that completes or stops, then watches for an
// idle package and closes it. The lock is held throughout except inside StatusWait, so every
// package call here is made under it.
void CGrydGameItem::StatusThread() {
    if (StopAllRequested()) return;
    const HRESULT com = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    Hold hold(statusLock_);
    idleSince_ = 0;
    IZavoApp* app = nullptr;
    IZavoPackage* package = nullptr;
    // The thread loads its own references to the application and package, so it does not depend on
    // those startProgram releases. Without an event sink neither stage runs.
    if (SUCCEEDED(loadApp(&app, 0, nullptr, 2)) && SUCCEEDED(app->getPackage(&package)) && package && eventSink_) {
        bool paused = false;
        // Only a pause already in force is applied here; otherwise the limits stay untouched until
        // the pause flag changes.
        if (downloadPaused_) {
            package->setTransferLimit(1, 0);
            package->setTransferLimit(2, 0);
            paused = true;
        }
        PackageStatistics stats = {};
        package->getStatistics(&stats);
        // Kept as the baseline: speed and remaining time are averages since this thread began, not
        // since the download began.
        const double startFraction = stats.fraction;
        if (startFraction < 0.9999) WriteSyncTime(Id());
        const DWORD startTicks = ServiceClock().Ticks();
        DownloadProgress progress = {0, 0, stats.fraction};
        bool complete = false;
        bool going = StatusWait(1000);
        for (unsigned pass = 0; going && downloadActive_ != 0 && !cancelled_; ++pass) {
            const bool nowPaused = downloadPaused_ != 0;
            // The limits are set only when the flag flips, so a pause or resume takes effect at
            // the next pass, about two seconds later at most.
            if (nowPaused != paused) {
                const DWORD limit = nowPaused ? 0 : 0x7FFFFFFF;
                package->setTransferLimit(1, limit);
                package->setTransferLimit(2, limit);
                paused = nowPaused;
            }
            // Real statistics are read on passes 0, 5, 10 and so on, about every ten seconds. The
            // passes between reuse the last fraction, so completion is also noticed only on such a
            // pass.
            if (pass % 5 == 0) {
                package->getStatistics(&stats);
                const double elapsed = static_cast<double>((ServiceClock().Ticks() - startTicks) / 1000);
                const double gained = stats.fraction - startFraction;
                // Nothing to divide by yet: no speed and no remaining time.
                progress.rate = elapsed > 0 && gained > 0
                                    ? static_cast<std::int32_t>(gained / elapsed * static_cast<double>(stats.totalBytes) / 1000)
                                    : 0;
                // Going from 0.25 to 0.5 in 11 seconds with 440000000 bytes in total gives a rate
                // of about 10000, in thousands of bytes per second, and 11 / 0.25 * 0.5 = 22
                // seconds remaining.
                progress.remaining =
                    elapsed > 0 && gained > 0 ? static_cast<std::int32_t>(elapsed / gained * (1 - stats.fraction)) : 0;
                progress.fraction = stats.fraction;
                updateCacheStatus(package);
                // Written only when the stored status differs, which spares a write on each
                // reading.
                if (stats.fraction < 1 && ReadDownloadStatus(Id()) != 3) WriteDownloadStatus(Id(), 3);
            } else if (progress.rate != 0) {
                // Between readings the shown rate drifts by -5 to +4. A rate of 100 with r = 9
                // becomes 104; a rate of 3 with r = 1 gives the sum 4 and is held at 1, so it
                // never reaches 0 or wraps below it.
                const unsigned r = static_cast<unsigned>(std::rand() % 10);
                const unsigned sum = static_cast<unsigned>(progress.rate) + r;
                progress.rate = sum < 6 ? 1 : static_cast<std::int32_t>(sum - 5);
            }
            eventSink_->onPackageState(this, 10, 2, static_cast<UINT32>(stats.totalBytes),
                                       static_cast<UINT32>(static_cast<std::uint64_t>(
                                           static_cast<double>(stats.totalBytes) * stats.fraction)),
                                       &progress);
            // A fraction just short of 1 is accepted as finished. A loop left through its
            // condition or a stopped wait leaves complete false, so status 4 is not written for
            // it.
            if (stats.fraction >= 0.9999 || downloadActive_ == 0) {
                complete = true;
                break;
            }
            going = StatusWait(2000);
        }
        updateCacheStatus(package);
        if (complete) {
            WriteDownloadStatus(Id(), 4);
            Report(10, 3, 100, 0);
        }
        std::wstring folder;
        BSTR name = nullptr, path = nullptr, third = nullptr;
        // If the entry cannot be read the folder stays empty, and the shell-window test below is
        // then skipped.
        if (SUCCEEDED(package->getEntry(0, &name, &path, &third))) {
            folder = FolderOfEntry(path);
            const size_t at = folder.find_last_of(L'\\');
            const std::wstring last = at == std::wstring::npos ? folder : folder.substr(at + 1);
            // A program in a bin or start subfolder stands for the folder above it:
            // C:\Games\Chess\bin\chess.exe gives C:\Games\Chess.
            if (_wcsicmp(last.c_str(), L"bin") == 0 || _wcsicmp(last.c_str(), L"start") == 0) folder = FolderOfEntry(folder.c_str());
        }
        SysFreeString(name);
        SysFreeString(path);
        SysFreeString(third);
        // The idle watch is left out for items whose sText is "1", after a cancel, and when
        // startProgram could not read entry 0 and cleared entryFound_.
        if (!(info_.sText && _wcsicmp(info_.sText, L"1") == 0) && entryFound_ && !cancelled_) {
            // The first check after 60 seconds, then every 62.
            for (unsigned pass = 1; StatusWait(2000);) {
                // pass starts at 1, so 30 waits of two seconds bring it to 31, and each further 31
                // waits to the next multiple.
                if (++pass % 31 != 0) continue;
                // While the user has the application's folder open the package is not closed;
                // idleSince_ keeps its value during that time.
                if (!folder.empty() && IsFolderShownInShellWindow(folder.c_str())) continue;
                int closeNow = 0;
                checkIdle(&closeNow, package);
                // An item with a non-zero rValue is still checked, so its exit is logged, but it
                // is never closed here.
                if (closeNow && info_.rValue == 0) {
                    LogPrintf(L"CGrydGameItem::__threadBackgroundDownloadStatus", 5,
                              L"start closePackage for normal app ===> appid=%ls", Id());
                    // The statistics are taken from the package, so they are pushed before it is
                    // closed.
                    pushFlowStatistics(package);
                    app->closePackage();
                    app->close();
                    Report(-10, 3, static_cast<UINT32>(-1), static_cast<UINT32>(-1));
                    break;
                }
            }
        }
    }
    if (package) package->Release();
    if (app) app->Release();
    // Balances only a successful initialisation, and comes after the COM objects are released.
    if (SUCCEEDED(com)) CoUninitialize();
}

// Picks the entry, builds its command line and starts it, reporting the outcome through Report.
// One special command line only opens the application's folder. Whichever path is taken, the
// status thread is started at the end.
HRESULT CGrydGameItem::startProgram(const LaunchRequest* request) {
    HRESULT result = S_OK;
    IZavoApp* app = nullptr;
    IZavoPackage* package = nullptr;
    if (SUCCEEDED(loadApp(&app, 0, nullptr, 2)) && SUCCEEDED(app->getPackage(&package)) && package) {
        const wchar_t* commandLine = request && request->commandLine ? request->commandLine : L"";
        BSTR name = nullptr, path = nullptr, third = nullptr;
        EntryLaunch launch = {};
        if (wcscmp(commandLine, kOpenAppDir) == 0) {
            if (SUCCEEDED(package->getEntry(0, &name, &path, &third))) Shell().OpenFolder(FolderOfEntry(path));
            Report(-4, 3, 0, 0);
        } else if (FAILED(package->enumEntries(0, &name, &path, &third, &launch))) {
            Report(-2, 3, 0, 0);
            // Tells the status thread there is no program to watch, so it leaves out the idle
            // stage.
            InterlockedExchange(&entryFound_, 0);
        } else {
            // The entry the command line names; entry 0 when it names none.
            if (*commandLine && !EntryMatches(commandLine, name)) {
                BSTR n = nullptr, p = nullptr, t = nullptr;
                EntryLaunch l = {};
                // Starts at 1 because entry 0 is already loaded and was just compared; it stays
                // the choice if no later entry matches.
                for (int index = 1; SUCCEEDED(package->enumEntries(index, &n, &p, &t, &l)); ++index) {
                    if (EntryMatches(commandLine, n)) {
                        FreeEntry(name, path, third, launch);
                        // Ownership moves to the outer variables, whose old strings were freed
                        // just before. The loop's own pointers are then cleared, or the FreeEntry
                        // after the loop would free strings still in use.
                        name = n, path = p, third = t, launch = l;
                        n = p = t = nullptr;
                        l = EntryLaunch{};
                        break;
                    }
                    FreeEntry(n, p, t, l);
                }
                FreeEntry(n, p, t, l);
            }
            std::wstring command;
            bool ready = true;
            if (!Empty(launch.hostAppId)) {
                BSTR hostPath = nullptr;
                result = links_.hostLookup->lookupEntryPath(launch.hostAppId, launch.hostEntryName, &hostPath);
                if (FAILED(result) || Empty(hostPath)) {
                    // A lookup that succeeds without giving a path is turned into a failure, since
                    // there is no host to start.
                    if (SUCCEEDED(result)) result = E_FAIL;
                    ready = false;
                } else {
                    const std::wstring host(hostPath, SysStringLen(hostPath));
                    // The entry's own launch arguments follow the quoted host path; arguments from
                    // the request are used only in the direct form below.
                    command = L"\"" + host + L"\" " + (launch.launchArguments ? launch.launchArguments : L"");
                    const std::wstring player = L"lwgameplayer.exe";
                    // Compares the last 16 characters, case-sensitively; the length test comes
                    // first because the subtraction would wrap for a shorter path. The player also
                    // gets the item's name and identifier, each in quotes.
                    if (host.size() >= player.size() && host.compare(host.size() - player.size(), player.size(), player) == 0)
                        command += L" \"" + std::wstring(info_.name ? info_.name : L"") + L"\" \"" + Id() + L"\"";
                }
                SysFreeString(hostPath);
            } else {
                // Quoted in both forms: the starter splits its command line at blanks.
                command = L"\"" + std::wstring(path ? path : L"") + L"\"";
                if (request && !Empty(request->arguments)) command += L" " + std::wstring(request->arguments);
            }
            if (ready) {
                DWORD exitCode = 0;
                if (createProcess(command, package, &exitCode)) {
                    Report(-2, 3, 0, 0);
                } else {
                    Report(-2, 4, exitCode, 0);
                    result = E_FAIL;
                }
            }
        }
        FreeEntry(name, path, third, launch);
    }
    // Comes after the start so that the new process can already be counted. If a status thread is
    // still running from an earlier start, it carries on and no second one is made.
    StartStatusThread();
    if (package) package->Release();
    if (app) app->Release();
    return result;
}

}  // namespace gryd
