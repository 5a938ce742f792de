/*
 * Runs queued tasks in posting order on one worker thread that also dispatches window messages.
 * Start creates the locks, events and thread; Post only queues, and Kick wakes the loop and can
 * wait for its done signal. Tasks that have run are kept until CleanUp deletes them together with
 * those that never ran. Stop ends the loop, by force if it does not answer in time, and then
 * cleans up.
 */
#include "zel/task_runner.h"

#include "zel/clock.h"

namespace ZELUP {
namespace Zel {

TaskRunner::~TaskRunner() {
    if (IsRunning() && GetCurrentThreadId() != threadId_) Stop();
    // A Stop made by a task on the runner's own thread skips CleanUp, so what it left behind is
    // released here.
    if (wake_ || done_ || queueLock_ || stateLock_ || !pending_.empty() || !finished_.empty()) CleanUp();
    if (thread_) CloseHandle(thread_);
}

int TaskRunner::Prepare() {
    if (!stateLock_) stateLock_ = new KLocker;
    KLockGuard guard(*stateLock_);
    if (!queueLock_) queueLock_ = new KLocker;
    if (!wake_) wake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (!done_) done_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    InterlockedExchange(&stop_, 0);
    return wake_ && done_ ? 1 : 0;
}

void TaskRunner::ThreadMain() {
    threadId_ = GetCurrentThreadId();
    InterlockedExchange(&running_, 1);
    if (started_) SetEvent(started_);
    for (;;) {
        MSG msg;
        bool quit = false;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            if (msg.message == WM_QUIT) {
                quit = true;
                break;
            }
            DispatchMessageW(&msg);
        }
        if (quit) break;
        {
            // The swap takes the whole queue under the lock, so tasks run without it and may
            // themselves call Post.
            KLockGuard guard(*queueLock_);
            batch_.clear();
            batch_.swap(pending_);
        }
        bool ran = !batch_.empty();
        while (!batch_.empty()) {
            // The task stays in batch_ during Run, so CleanUp still finds it if Stop terminates
            // the thread there.
            Task::ITask* task = batch_.front();
            task->Run();
            batch_.pop_front();
            finished_.push_back(task);
        }
        if (ran) SetEvent(done_);
        // wake_ keeps its signal while a batch runs, so a Kick made meanwhile starts the next
        // round at once. A Post alone does not end this wait.
        DWORD w = MsgWaitForMultipleObjects(1, &wake_, FALSE, INFINITE, QS_ALLINPUT);
        if (stop_ || w == WAIT_FAILED) break;
    }
    SetEvent(done_);
    InterlockedExchange(&running_, 0);
}

int TaskRunner::Post(Task::ITask* task) {
    if (!task || !queueLock_) return 0;
    KLockGuard guard(*queueLock_);
    pending_.push_back(task);
    return 1;
}

// Fails on the runner's own thread, where waiting for done_ would block the loop that sets it. An
// empty queue gives 1 even if an earlier batch still runs.
int TaskRunner::Kick(bool wait, DWORD ms) {
    if (GetCurrentThreadId() == threadId_) return 0;
    if (!queueLock_) return 1;
    {
        KLockGuard guard(*queueLock_);
        if (pending_.empty()) return 1;
    }
    if (!SetEvent(wake_)) return 0;
    if (!wait) return 1;
    return WaitForSingleObject(done_, ms) == WAIT_OBJECT_0 ? 1 : 0;
}

int TaskRunner::Stop() {
    if (!IsRunning()) return 0;
    InterlockedExchange(&stop_, 1);
    PostThreadMessageW(threadId_, WM_QUIT, 0, 0);
    // On its own thread the runner can neither wait for itself nor clean up under its feet:
    // the loop ends after the task that asked, and the owner's Stop or destructor cleans up.
    if (GetCurrentThreadId() == threadId_) return 1;
    bool pending;
    {
        KLockGuard guard(*queueLock_);
        pending = !pending_.empty();
    }
    bool ended = true;
    if (pending) ended = SetEvent(wake_) && WaitForSingleObject(done_, stopWaitMs_) == WAIT_OBJECT_0;
    if (!ended) {
        if (HANDLE t = OpenThread(THREAD_SUSPEND_RESUME | THREAD_TERMINATE, FALSE, threadId_)) {
            SuspendThread(t);
            TerminateThread(t, static_cast<DWORD>(-1));
            CloseHandle(t);
        }
        InterlockedExchange(&running_, 0);
    } else if (thread_) {
        // The loop ends at WM_QUIT or at the stop flag; the lists are ours once it has.
        if (WaitForSingleObject(thread_, stopWaitMs_) == WAIT_TIMEOUT) {
            SuspendThread(thread_);
            TerminateThread(thread_, static_cast<DWORD>(-1));
        }
    }
    CleanUp();
    return 1;
}

void TaskRunner::CleanUp() {
    // The runner owns every task from posting on: pending tasks that never ran go too.
    for (auto* list : {&finished_, &batch_, &pending_}) {
        for (Task::ITask* t : *list) delete t;
        list->clear();
    }
    if (stateLock_) {
        // Waiters on either event are released first and get 100 ms to return before the handles
        // close. This block ends before stateLock_ is deleted, because the guard still has to
        // unlock it.
        KLockGuard guard(*stateLock_);
        if (done_) SetEvent(done_);
        if (wake_) SetEvent(wake_);
        Zel::Sleep(100);
        if (done_) CloseHandle(done_);
        if (wake_) CloseHandle(wake_);
        done_ = wake_ = nullptr;
    }
    InterlockedExchange(&running_, 0);
    threadId_ = 0;
    InterlockedExchange(&stop_, 0);
    delete queueLock_;
    queueLock_ = nullptr;
    delete stateLock_;
    stateLock_ = nullptr;
}

DWORD WINAPI TaskRunner::ThreadEntry(void* p) {
    auto* self = static_cast<TaskRunner*>(p);
    if (self->prologue_) self->prologue_(self->prologueContext_);
    self->ThreadMain();
    return 0;
}

int TaskRunner::Start(Prologue prologue, void* context) {
    if (IsRunning() || !Prepare()) return 0;
    prologue_ = prologue;
    prologueContext_ = context;
    started_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (thread_) CloseHandle(thread_);
    thread_ = CreateThread(nullptr, 0, ThreadEntry, this, 0, &createdThreadId_);
    if (!thread_) {
        CloseHandle(started_);
        started_ = nullptr;
        return 0;
    }
    // Callers post and stop right after starting: wait until the loop is there.
    HANDLE both[2] = {started_, thread_};
    // thread_ is in the set so that a thread that ends early also ends the wait. The prologue runs
    // before started_ is set, so its time counts towards the 10 seconds.
    WaitForMultipleObjects(2, both, FALSE, 10000);
    CloseHandle(started_);
    started_ = nullptr;
    return 1;
}

int TaskRunner::StopAndClose() {
    int r = Stop();
    // Stop may have cleared threadId_ by now, so the caller is compared with createdThreadId_. On
    // the runner's own thread the handle stays open for the owner to close later.
    if (thread_ && GetCurrentThreadId() != createdThreadId_) {
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    return r;
}

ThreadRegistry& GetThreadRegistry() {
    static ThreadRegistry registry;
    if (!registry.lock) registry.lock = new KLocker;
    return registry;
}

// The registry owns its handles: they are closed here, so whoever registered one must not close it
// too.
void KillRegisteredThreads() {
    ThreadRegistry& r = GetThreadRegistry();
    KLockGuard guard(*r.lock);
    for (auto& entry : r.threads) {
        SuspendThread(entry.second);
        TerminateThread(entry.second, static_cast<DWORD>(-1));
        CloseHandle(entry.second);
    }
    r.threads.clear();
}

}  // namespace Zel
}  // namespace ZELUP
