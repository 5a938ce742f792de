/*
 * Runs one update: it claims the single-instance mutex and file mapping, loads the engine library,
 * hands it a callback object and lets a low-priority worker thread go through the engine's stages.
 * Engine events come back through the callback, which shows balloons, notes a requested
 * self-update and starts finish threads that watch over a slow worker. EndRun then joins the
 * threads before it uninitializes and unloads the engine, and gives up the mutex last. The
 * callback is deleted after that, which shows the closing balloon. Handles, thread id and flags in
 * UpgradeRunner are shared by these threads; the lock guards the list of finish threads, the
 * cancel helper and one counter.
 */
#include "upgrade_runner.h"

#include <vector>

#include "zel/clock.h"
#include "zel/paths.h"

namespace ZELUP {
namespace UI {

namespace {
const wchar_t kMutexName[] = L"Quorvane Antivirus Update Mutex Mini";
const wchar_t kMappingName[] = L"Quorvane Antivirus Update File Mapping Mini";
constexpr DWORD kStateBlockSize = 60;
constexpr UINT kIconId = 201;
// Step of the waits: a signalled handle is noticed up to about 50 ms late, and a time-out may
// overshoot by as much.
constexpr uint32_t kPollMs = 50;

// Set by update events 3 and 14, cleared by 15: whether the final balloon says "finished".
int g_filesUpdated = 0;

// Cuts the text to fit and always terminates it: a field of 64 takes at most 63 characters. The
// capacity must be at least 1, or the subtraction wraps.
void CopyInto(wchar_t* field, size_t capacity, const std::wstring& text) {
    size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    wmemcpy(field, text.c_str(), n);
    field[n] = 0;
}

void DefaultEndProcess(int code) { ExitProcess(static_cast<UINT>(code)); }
}  // namespace

bool WaitOnClock(HANDLE handle, uint32_t ms) {
    // No handle counts as finished, so a worker that could not be created holds nobody up.
    if (!handle) return true;
    uint32_t start = Zel::TickCount();
    for (;;) {
        // Looked at before the time-out, so even a wait of 0 ms tests the handle once. A failed
        // wait also ends the loop as done.
        if (WaitForSingleObject(handle, 0) != WAIT_TIMEOUT) return true;
        // The unsigned difference stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // gives 32 ms.
        if (ms != INFINITE && Zel::TickCount() - start >= ms) return false;
        Zel::Sleep(kPollMs);
    }
}

bool IsSilentCommandLine(const std::wstring& commandLine) {
    std::wstring text = commandLine + L" ";
    return text.find(L"-S") != std::wstring::npos || text.find(L"-s ") != std::wstring::npos;
}

std::wstring EngineCommandText(const std::wstring& commandLine) {
    std::wstring text = commandLine;
    if (!text.empty()) text += L" ";
    return text + L" -cfg zelrun.kid -Product Wareloom";
}

std::wstring ReadBalloonText(const std::wstring& iniPath, const wchar_t* key) {
    std::vector<wchar_t> buffer(259);
    DWORD n = GetPrivateProfileStringW(L"string", key, L"", buffer.data(), 259, iniPath.c_str());
    // A result of size minus one means the text may have been cut. A text of exactly 258
    // characters is therefore read again with room for 519, where 258 is below 518 and ends the
    // loop.
    if (n >= 258) {
        size_t room = 519;
        for (;;) {
            buffer.assign(room, 0);
            n = GetPrivateProfileStringW(L"string", key, L"", buffer.data(), static_cast<DWORD>(room), iniPath.c_str());
            // Beyond 65536 characters it stops growing and takes what was read.
            if (n < room - 1 || room > 65536) break;
            room += 260;
        }
    }
    return std::wstring(buffer.data(), n);
}

// ---- callbacks and the tray icon ----

KUpvaneCallBackImpl::KUpvaneCallBackImpl(UpgradeRunner* runner, const std::wstring& programFolder, bool silent)
    : runner_(runner), silent_(silent), iniPath_(programFolder + L"zelupd.ini") {
    icon_.cbSize = sizeof(icon_);
    // Window and id together identify the icon, so later changes and the removal must use this
    // same structure.
    icon_.hWnd = GetDesktopWindow();
    icon_.uID = kIconId;
    icon_.uFlags = NIF_ICON | NIF_TIP | NIF_INFO;
    icon_.uCallbackMessage = 0x401;  // not enabled by the flags: the icon takes no clicks
    icon_.hIcon = LoadIconW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kIconId));
    icon_.uTimeout = 10000;
    icon_.dwInfoFlags = NIIF_INFO;
    // 64, 256 and 128 are the lengths of these fields in NOTIFYICONDATAW.
    CopyInto(icon_.szInfoTitle, 64, ReadBalloonText(iniPath_, L"title"));
    CopyInto(icon_.szInfo, 256, ReadBalloonText(iniPath_, L"update_ing"));
    CopyInto(icon_.szTip, 128, ReadBalloonText(iniPath_, L"update_program"));
    if (silent_) return;
    iconAdded_ = Shell_NotifyIconW(NIM_ADD, &icon_) != FALSE;
    // Noted whether or not the shell accepted the icon, so the list does not depend on a running
    // taskbar.
    runner_->Observations().balloons.push_back(L"update_ing");
}

KUpvaneCallBackImpl::~KUpvaneCallBackImpl() {
    if (silent_) return;
    // The condition groups as (updated or already newest), then the choice of key. After event 14
    // alone the run ends with update_finish; after 14 and then 15, with update_finishnew.
    if (!finishedWithRestart_) ShowBalloon(g_filesUpdated || alreadyNewest_ ? L"update_finish" : L"update_finishnew");
    Shell_NotifyIconW(NIM_DELETE, &icon_);
    iconAdded_ = false;
}

void KUpvaneCallBackImpl::ShowBalloon(const wchar_t* key) {
    CopyInto(icon_.szInfo, 256, ReadBalloonText(iniPath_, key));
    Shell_NotifyIconW(NIM_MODIFY, &icon_);
    runner_->Observations().balloons.push_back(key);
    // Leaves the text up before the next balloon or the icon's removal. The caller is held for
    // these 2 s, including an engine thread that reported an event.
    Zel::Sleep(2000);
}

int32_t KUpvaneCallBackImpl::OnDownloadError(int32_t code, UpdateEventData*) {
    // The index download repeats a failed download for as long as 30 is answered 1: three
    // more tries per run are enough.
    if (code == 30) return ++retries30_ <= 3 ? 1 : 0;
    return 1;
}

int32_t KUpvaneCallBackImpl::OnNotify(int32_t code, UpdateEventData* data) {
    if (code == 26) {
        // Type, size and pointer are checked before the cast. A payload of another shape is
        // ignored, but the finish thread below starts all the same.
        if (data && data->type == 8 && data->size == static_cast<int32_t>(sizeof(EventText)) && data->value) {
            const auto* text = static_cast<const EventText*>(data->value);
            // The text is copied into a string here, so it need not outlive the callback.
            if (text->text) runner_->RequestSelfUpdate(text->text);
        }
        runner_->StartFinishThread();
    } else if (code == 25) {
        runner_->StartFinishThread();
    }
    return 1;
}

int32_t KUpvaneCallBackImpl::OnUpdateEvent(int32_t code, UpdateEventData*) {
    switch (code) {
    case 3:
        if (!silent_) ShowBalloon(L"update_isnew");
        g_filesUpdated = 1;
        // Keeps a later event 15 from clearing the updated flag, so event 3 followed by 15 still
        // ends with update_finish.
        alreadyNewest_ = 1;
        runner_->StartFinishThread();
        break;
    case 6:
        if (!silent_) {
            finishedWithRestart_ = 1;
            ShowBalloon(L"update_refinish");
        }
        break;
    case 14:
        g_filesUpdated = 1;
        break;
    case 15:
        if (!alreadyNewest_) g_filesUpdated = 0;
        break;
    default:
        break;
    }
    return 1;
}

// ---- the run ----

UpgradeRunner::UpgradeRunner(const std::wstring& programFolder)
    : programFolder_(programFolder), endProcess_(&DefaultEndProcess) {
    // File names are appended to the folder directly, so it must end in a backslash.
    Zel::EnsureTrailingBackslash(&programFolder_);
    InitializeCriticalSection(&lock_);
}

// Closes what EndRun did not get to, such as mutex and mapping after the engine failed to load.
UpgradeRunner::~UpgradeRunner() {
    for (HANDLE h : finishThreads_) CloseHandle(h);
    if (worker_) CloseHandle(worker_);
    if (cancelHelper_) CloseHandle(cancelHelper_);
    if (mapping_) CloseHandle(mapping_);
    if (mutex_) CloseHandle(mutex_);
    DeleteCriticalSection(&lock_);
}

// Both the mutex and a newly created mapping are needed. A fresh mutex is owned twice, once by
// creation and once by the wait, and `owned` counts this so that a failure gives back exactly as
// many.
bool UpgradeRunner::SingleInstance() {
    int owned = 0;
    mutex_ = CreateMutexW(nullptr, TRUE, kMutexName);
    if (mutex_) {
        // Must be read right after the creation, before another call changes the last error. An
        // existing mutex is not owned through creation.
        if (GetLastError() != ERROR_ALREADY_EXISTS) ++owned;
        DWORD w = WaitForSingleObject(mutex_, 0);
        // Abandoned means that the last owner ended without releasing it; ownership passes to this
        // thread all the same.
        if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) {
            ++owned;
        } else {
            while (owned-- > 0) ReleaseMutex(mutex_);
            owned = 0;
            CloseHandle(mutex_);
            mutex_ = nullptr;
        }
    }
    bool ours = mutex_ != nullptr;
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, kStateBlockSize, kMappingName);
    bool existed = GetLastError() == ERROR_ALREADY_EXISTS;
    // A mapping that already existed belongs to another run, so it is let go even when the mutex
    // was free.
    if (mapping_ && (existed || !ours)) {
        CloseHandle(mapping_);
        mapping_ = nullptr;
    }
    if (mapping_ && ours) return true;
    if (mutex_) {
        while (owned-- > 0) ReleaseMutex(mutex_);
        CloseHandle(mutex_);
        mutex_ = nullptr;
    }
    return false;
}

bool UpgradeRunner::LoadEngine() {
    engine_ = LoadLibraryW((programFolder_ + L"zellivx.dll").c_str());
    if (!engine_) return false;
    auto get =
        reinterpret_cast<DllGetClassObjectFn>(reinterpret_cast<void*>(GetProcAddress(engine_, "DllGetClassObject")));
    IZellive* object = nullptr;
    // On failure the library is unloaded again, so engine_ and zellive_ are either both set or
    // both null afterwards.
    if (!get || FAILED(get(kIidZellive, kIidZellive, reinterpret_cast<void**>(&object))) || !object) {
        FreeLibrary(engine_);
        engine_ = nullptr;
        return false;
    }
    zellive_ = object;
    return true;
}

// Gives 1 for a second instance and for a run that reached the worker, whatever its stages
// returned, and 0 when the engine does not load or refuses its setup.
int UpgradeRunner::RunUpgrade(const std::wstring& commandLine) {
    silent_ = IsSilentCommandLine(commandLine);
    // Shared by the whole process, so a value left by an earlier run would choose the wrong
    // closing balloon.
    g_filesUpdated = 0;
    callback_ = new KUpvaneCallBackImpl(this, programFolder_, silent_);
    BYTE stateBlock[kStateBlockSize] = {};
    std::wstring text = EngineCommandText(commandLine);
    mainThreadId_ = GetCurrentThreadId();
    int result = 0;
    if (!SingleInstance()) {
        result = 1;
    } else if (LoadEngine()) {
        // Preset to 404, so a query that succeeds without filling in the answer counts as a
        // failure.
        int32_t answer[2] = {404, 0};
        HRESULT hr = zellive_->QueryProduct(kStoreProductId, answer, 0);
        // Stops at the first failure: Initialize is not called after a failed query, nor
        // SetCallBack after a failed Initialize.
        bool ready = SUCCEEDED(hr) && answer[0] != 404 && SUCCEEDED(zellive_->Initialize(text.c_str())) &&
                     SUCCEEDED(zellive_->SetCallBack(callback_));
        if (!ready) {
            EndRun();
            if (selfUpdateRequested_) StartSelfUpdateHelper();
            result = 0;
        } else {
            result_ = 1;  // the run is made: what an early end of the process exits with
            if (void* view = MapViewOfFile(mapping_, FILE_MAP_WRITE, 0, 0, kStateBlockSize)) {
                memcpy(view, stateBlock, kStateBlockSize);
                UnmapViewOfFile(view);
            }
            StartWorker(5);
            WaitOnClock(worker_, INFINITE);
            bool ended = EndRun();
            // The helper waits for the engine's unloading; when the worker never left, it is not
            // started.
            if (ended && selfUpdateRequested_) StartSelfUpdateHelper();
            result = 1;
        }
    }
    // Comes after EndRun because the engine was given this pointer and may call it until it is
    // shut down.
    delete callback_;
    callback_ = nullptr;
    return result;
}

void UpgradeRunner::StartWorker(int mode) {
    if (worker_) {
        WaitOnClock(worker_, INFINITE);
        CloseHandle(worker_);
        worker_ = nullptr;
    }
    workerDone_ = 0;
    workerMode_ = mode;
    // Created suspended so that worker_, workerId_ and the priority are set before the first
    // engine callback can need them.
    worker_ = CreateThread(nullptr, 0, &WorkerMain, this, CREATE_SUSPENDED, &workerId_);
    if (!worker_) {
        workerDone_ = 1;
        return;
    }
    SetThreadPriority(worker_, THREAD_PRIORITY_IDLE);
    ResumeThread(worker_);
}

DWORD WINAPI UpgradeRunner::WorkerMain(void* self) {
    auto* runner = static_cast<UpgradeRunner*>(self);
    IZellive* z = runner->zellive_;
    switch (runner->workerMode_) {
    case 0:
        z->CheckUpdate();
        break;
    case 1:
        z->DownloadFiles();
        break;
    case 2:
        z->UpdateFiles();
        break;
    case 3:
        z->ReUpdate(1);
        break;
    case 5:
        // Results are not looked at: a failed check does not keep the download and update calls
        // from being made.
        z->SetOption(L"-online");
        z->CheckUpdate();
        z->DownloadFiles();
        z->UpdateFiles();
        break;
    default:
        break;
    }
    runner->workerDone_ = 1;
    return 0;
}

// A callback may arrive on the worker itself, which cannot wait for its own end, so the waiting
// moves to a new thread. Its handle is kept for EndRun to join.
void UpgradeRunner::StartFinishThread() {
    HANDLE h = CreateThread(nullptr, 0, &FinishMain, this, 0, nullptr);
    if (!h) return;
    EnterCriticalSection(&lock_);
    finishThreads_.push_back(h);
    LeaveCriticalSection(&lock_);
}

DWORD WINAPI UpgradeRunner::FinishMain(void* self) {
    static_cast<UpgradeRunner*>(self)->FinishStep(false);
    return 0;
}

DWORD WINAPI UpgradeRunner::CancelHelperMain(void* self) {
    auto* runner = static_cast<UpgradeRunner*>(self);
    if (!WaitOnClock(runner->worker_, kWorkerGraceMs)) runner->FinishStep(true);
    return 0;
}

void UpgradeRunner::SendExitThread() {
    wchar_t option[48];
    swprintf(option, 48, L"-exitthread %lu", static_cast<unsigned long>(workerId_));
    EnterCriticalSection(&lock_);
    ++observations_.exitThreadSent;
    LeaveCriticalSection(&lock_);
    if (zellive_) zellive_->SetOption(option);
}

// A thread inside the engine is never ended by force: it may hold the debug log's lock or the
// record file, and Uninitialize would hang on them. It is asked to stop; when it has not left
// 120 s later, the process ends without Uninitialize.
void UpgradeRunner::FinishStep(bool force) {
    if (workerMode_ == 1 && !workerDone_) {
        SendExitThread();
        EnterCriticalSection(&lock_);
        // Tested and created under the lock, so two callers cannot both start a helper.
        if (!cancelHelper_) cancelHelper_ = CreateThread(nullptr, 0, &CancelHelperMain, this, 0, nullptr);
        LeaveCriticalSection(&lock_);
        return;
    }
    // The worker would wait for itself until the time-out.
    if (GetCurrentThreadId() == workerId_) return;
    // A worker that leaves within 2.5 s is not asked to stop. Otherwise it gets the request and
    // another 120 s.
    if (!force && WaitOnClock(worker_, 2500)) return;
    SendExitThread();
    if (WaitOnClock(worker_, kWorkerGraceMs)) return;
    observations_.endedWithoutUninitialize = 1;
    endProcess_(result_);
}

// The order matters: worker first, then the threads that watch it, then the engine, then mapping
// and mutex. With the mutex given up last, no other instance gets in while the engine is still
// loaded.
bool UpgradeRunner::EndRun() {
    if (worker_ && !WaitOnClock(worker_, 5000)) {
        SendExitThread();
        if (!WaitOnClock(worker_, kWorkerGraceMs)) {
            observations_.endedWithoutUninitialize = 1;
            endProcess_(result_);
            return false;
        }
    }
    if (worker_) {
        CloseHandle(worker_);
        worker_ = nullptr;
    }
    // The finish threads and the cancel helper only wait for the worker, which is gone now.
    EnterCriticalSection(&lock_);
    // Taken out under the lock but waited for outside it: a finish thread takes the same lock in
    // SendExitThread, and waiting while holding it would deadlock.
    std::vector<HANDLE> finishing = finishThreads_;
    finishThreads_.clear();
    HANDLE helper = cancelHelper_;
    cancelHelper_ = nullptr;
    LeaveCriticalSection(&lock_);
    if (helper) {
        WaitOnClock(helper, INFINITE);
        CloseHandle(helper);
    }
    for (HANDLE h : finishing) {
        WaitOnClock(h, INFINITE);
        CloseHandle(h);
    }
    if (zellive_) {
        zellive_->Uninitialize();
        // The object's code lies in the library, so it is released before FreeLibrary.
        zellive_->Release();
        zellive_ = nullptr;
    }
    if (engine_) {
        FreeLibrary(engine_);
        engine_ = nullptr;
    }
    if (mapping_) {
        CloseHandle(mapping_);
        mapping_ = nullptr;
    }
    if (mutex_) {
        // Two releases match the two ownerships SingleInstance takes on a fresh mutex.
        ReleaseMutex(mutex_);
        ReleaseMutex(mutex_);
        CloseHandle(mutex_);
        mutex_ = nullptr;
    }
    return true;
}

// Just stores the request; RunUpgrade acts on it after the engine is unloaded. The folder must end
// in a separator, since the program name is appended as it is.
void UpgradeRunner::RequestSelfUpdate(const std::wstring& folder) {
    selfUpdateFolder_ = folder;
    selfUpdateRequested_ = 1;
}

void UpgradeRunner::StartSelfUpdateHelper() {
    std::wstring program = selfUpdateFolder_ + L"ZelliveSelf.DAT";
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    // Passes this process's own window settings on to the helper.
    GetStartupInfoW(&startup);
    PROCESS_INFORMATION info{};
    if (CreateProcessW(program.c_str(), nullptr, nullptr, nullptr, FALSE, NORMAL_PRIORITY_CLASS, nullptr, nullptr,
                       &startup, &info)) {
        // The helper is not waited for; closing the handles does not end it.
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
    }
}

}  // namespace UI
}  // namespace ZELUP
