// What the item buttons do by file type; the engine install queue and the item control
// threads that carry out continue, pause and cancel away from the UI thread.
//
// Threads: buttons arrive on the UI thread; the engine thread makes the install and update
// calls; one short control thread per continue, pause or cancel makes the others. The
// queues, the running list and the thread handles change under lock_, which no engine
// call is made under.
#include <algorithm>

#include "ui_handler.h"
#include "ui_util.h"

using namespace storeutil;

namespace {

enum ControlKind : LONG { kContinue = 0, kPause = 1, kCancel = 2 };

// A started item that has not reported yet is polled for at this pace (the engine also sets
// the wake event with each progress and result).
const DWORD kEngineRecheckMs = 50;

bool IsFlash(const SoftItemData* it) { return it->fileType == L"f"; }
bool IsSetup(const SoftItemData* it) { return it->fileType == L"n"; }

}  // namespace

struct CShelvantUIHandler::ItemControlRequest {
    CShelvantUIHandler* controller;
    SoftItemData* item;
    LONG kind;
};

bool CShelvantUIHandler::InRunning(const std::wstring& id) {
    EnterCriticalSection(&lock_);
    const bool in = std::any_of(running_.begin(), running_.end(), [&](const std::wstring& r) { return SameText(r, id); });
    LeaveCriticalSection(&lock_);
    return in;
}

void CShelvantUIHandler::RemoveRunning(const std::wstring& id) {
    EnterCriticalSection(&lock_);
    running_.erase(std::remove_if(running_.begin(), running_.end(), [&](const std::wstring& r) { return SameText(r, id); }),
                   running_.end());
    LeaveCriticalSection(&lock_);
}

void CShelvantUIHandler::InstallByType(SoftItemData* item) {
    if (!item) return;
    if (IsFlash(item))
        QueueFlashItem(item);
    else if (IsSetup(item))
        QueueSetupItem(item);
    else
        QueueEngineItem(item);
}

size_t CShelvantUIHandler::EngineQueueLength() {
    EnterCriticalSection(&lock_);
    const size_t n = engineQueue_.size();
    LeaveCriticalSection(&lock_);
    return n;
}

bool CShelvantUIHandler::EngineThreadRunning() {
    EnterCriticalSection(&lock_);
    const bool r = engineRunning_;
    LeaveCriticalSection(&lock_);
    return r;
}

void CShelvantUIHandler::EnsureEngineThread() {
    EnterCriticalSection(&lock_);
    const bool start = !engineRunning_ && !stopping_ && !engineQueue_.empty();
    if (start) engineRunning_ = true;
    LeaveCriticalSection(&lock_);
    if (!start) return;
    if (!engineWake_) engineWake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    DWORD tid = 0;
    HANDLE t = CreateThread(nullptr, 0, &EngineInstallThreadProc, this, 0, &tid);
    EnterCriticalSection(&lock_);
    if (engineThread_) CloseHandle(engineThread_);  // the one before has ended
    engineThread_ = t;
    if (!t) engineRunning_ = false;
    LeaveCriticalSection(&lock_);
}

void CShelvantUIHandler::QueueEngineItem(SoftItemData* item) {
    if (!item) return;
    EnterCriticalSection(&lock_);
    const bool queued = std::find(engineQueue_.begin(), engineQueue_.end(), item) != engineQueue_.end();
    if (!queued) engineQueue_.push_back(item);
    LeaveCriticalSection(&lock_);
    if (!queued) EnsureEngineThread();
}

void CShelvantUIHandler::ContinueItem(SoftItemData* item) {
    if (!item) return;
    if (InRunning(item->softId)) {
        StartItemControl(item, kContinue);
        return;
    }
    // Setup and flash work that has ended (a restart) continues in its own pipeline; engine
    // work goes back through the engine queue.
    if (IsFlash(item) || IsSetup(item)) {
        InstallByType(item);
        return;
    }
    EnterCriticalSection(&lock_);
    engineQueue_.push_back(item);
    item->downloadWaiting = true;
    LeaveCriticalSection(&lock_);
    RefreshSoftRow(item->softId);
    EnsureEngineThread();
}

void CShelvantUIHandler::PauseItem(SoftItemData* item) {
    if (item) StartItemControl(item, kPause);
}

void CShelvantUIHandler::CancelItem(SoftItemData* item) {
    if (!item) return;
    if (InRunning(item->softId)) {
        StartItemControl(item, kCancel);
        return;
    }
    item->cancelRequested = true;
    item->finished = false;
    item->busy = false;
    item->installing = false;
    item->connecting = false;
    RefreshSoftRow(item->softId);
}

void CShelvantUIHandler::StartItemControl(SoftItemData* item, int kind) {
    auto* request = new ItemControlRequest{this, item, kind};
    InterlockedIncrement(&controlThreads_);
    DWORD tid = 0;
    HANDLE t = CreateThread(nullptr, 0, &ItemControlThread, request, 0, &tid);
    if (!t) {
        InterlockedDecrement(&controlThreads_);
        delete request;
        return;
    }
    CloseHandle(t);
}

int CShelvantUIHandler::StartingCount() const {
    int n = 0;
    for (const SoftItemData* it : all_)
        if (it->connecting && !it->failed) ++n;
    return n;
}

DWORD WINAPI CShelvantUIHandler::EngineInstallThreadProc(void* self) {
    static_cast<CShelvantUIHandler*>(self)->EngineInstallThread();
    return 0;
}

void CShelvantUIHandler::EngineInstallThread() {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    for (;;) {
        EnterCriticalSection(&lock_);
        if (engineQueue_.empty() || stopping_) {
            engineRunning_ = false;
            LeaveCriticalSection(&lock_);
            break;
        }
        SoftItemData* item = engineQueue_.front();  // stays queued until it has started
        LeaveCriticalSection(&lock_);
        item->downloadWaiting = false;
        // Started before the engine is asked: a result or progress the engine reports while
        // the call still runs is then not overwritten (a result lost that way kept the item
        // connecting, and counting against the limit, for good), and the row no longer offers
        // the install button meanwhile.
        EnterCriticalSection(&lock_);
        if (std::none_of(running_.begin(), running_.end(), [&](const std::wstring& r) { return SameText(r, item->softId); }))
            running_.push_back(item->softId);
        LeaveCriticalSection(&lock_);
        item->BeginDownload(GetTickCount());
        PostSoftChanged(item->softId);
        if (checker_) {
            BstrIn b(item->softId);
            if (item->updatable)
                checker_->UpdateSoft(b.get());
            else
                checker_->InstallSoft(b.get());
        }
        EnterCriticalSection(&lock_);
        if (!engineQueue_.empty()) engineQueue_.pop_front();
        LeaveCriticalSection(&lock_);
        // No more than two items started and not yet heard of, of any type.
        while (StartingCount() >= 2 && !stopping_) WaitForSingleObject(engineWake_, kEngineRecheckMs);
    }
    CoUninitialize();
}

DWORD WINAPI CShelvantUIHandler::ItemControlThread(void* param) {
    std::unique_ptr<ItemControlRequest> request(static_cast<ItemControlRequest*>(param));
    CShelvantUIHandler* c = request->controller;
    SoftItemData* item = request->item;
    bool cancelled = false;
    if (c->InRunning(item->softId)) {
        CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        BstrIn b(item->softId);
        if (request->kind == kContinue) {
            item->paused = false;
            item->busy = true;
            item->downloading = true;
            if (IsFlash(item))
                c->QueueFlashItem(item);
            else if (IsSetup(item))
                c->QueueSetupItem(item);
            else if (c->checker_)
                c->checker_->ResumeInstall(b.get());
            c->PostSoftChanged(item->softId);
        } else if (request->kind == kPause) {
            item->downloading = false;
            item->busy = true;
            item->paused = true;
            if (IsFlash(item) || IsSetup(item))
                item->pauseRequested = true;  // the download stops at its next progress notice
            else if (c->checker_)
                c->checker_->PauseInstall(b.get());
            c->PostSoftChanged(item->softId);
        } else if (request->kind == kCancel) {
            item->cancelRequested = true;
            item->finished = false;
            item->busy = false;
            item->installing = false;
            item->connecting = false;
            item->progress = 0;
            item->startTick = 0;
            if (!IsFlash(item) && !IsSetup(item) && c->checker_) c->checker_->StopInstall(b.get());
            c->RemoveRunning(item->softId);
            c->PostSoftChanged(item->softId);
            bool busyUpdate = false;
            EnterCriticalSection(&c->lock_);
            for (SoftItemData* u : c->updates_results_)
                for (const std::wstring& r : c->running_)
                    if (SameText(r, u->softId) && !u->paused) busyUpdate = true;
            LeaveCriticalSection(&c->lock_);
            // The page is rebuilt by the UI thread, which owns its windows.
            if (!busyUpdate) PostMessageW(c->MainWnd(), WM_STORE_REBUILD_UPDATES, 0, 0);
            cancelled = true;
        }
        if (c->engineWake_) SetEvent(c->engineWake_);
        CoUninitialize();
    }
    InterlockedDecrement(&c->controlThreads_);
    // Keeps a second cancel click from racing the first one's rows; touches nothing of the
    // controller any more.
    if (cancelled) Sleep(1000);
    return 0;
}

void CShelvantUIHandler::RetryItem(SoftItemData* item, bool update) {
    if (!item) return;
    item->failed = false;
    item->busy = false;
    item->finished = false;
    item->connecting = true;
    // Setup and flash items go back to their own pipelines; only engine items to the engine.
    if (update || IsFlash(item) || IsSetup(item))
        InstallByType(item);
    else
        QueueEngineItem(item);
}

// ---------------------------------------------------------------------------------------
// The buttons of the catalogue list and the update page

void CShelvantUIHandler::OnInstallSoft(int row) {
    if (RefusedWhileUnavailable()) return;
    InstallByType(list_.FindItem(row));
}

void CShelvantUIHandler::OnUpdateSoft(int row, HWND list) {
    if (RefusedWhileUnavailable()) return;
    InstallByType(updates_.GetItem(row, list));
}

void CShelvantUIHandler::OnContinueSoft(int row) { ContinueItem(list_.FindItem(row)); }
void CShelvantUIHandler::OnPauseSoft(int row) { PauseItem(list_.FindItem(row)); }
void CShelvantUIHandler::OnCancelSoft(int row) { CancelItem(list_.FindItem(row)); }
void CShelvantUIHandler::OnRetrySoft(int row) { RetryItem(list_.FindItem(row), false); }
void CShelvantUIHandler::OnContinueSoft(int row, HWND list) { ContinueItem(updates_.GetItem(row, list)); }
void CShelvantUIHandler::OnPauseSoft(int row, HWND list) { PauseItem(updates_.GetItem(row, list)); }
void CShelvantUIHandler::OnCancelSoft(int row, HWND list) { CancelItem(updates_.GetItem(row, list)); }
void CShelvantUIHandler::OnRetrySoft(int row, HWND list) { RetryItem(updates_.GetItem(row, list), true); }
