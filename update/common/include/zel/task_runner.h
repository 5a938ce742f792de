// The message-pumping task runner of the update family, and the process-wide thread registry.
// The runner thread owns the batch and finished lists; the queue lock guards the pending list.
#pragma once

#include <windows.h>

#include <list>
#include <map>

#include "zel/klocker.h"

namespace ZELUP {
namespace Task {
class ITask {
public:
    virtual ~ITask() = default;
    virtual void Run() = 0;
};
}  // namespace Task

namespace Zel {

class TaskRunner {
public:
    TaskRunner() = default;
    ~TaskRunner();
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;

    int Prepare();
    // The thread body; the caller's thread entry impersonates first when asked (see Start).
    void ThreadMain();
    int Post(Task::ITask* task);
    int Kick(bool wait, DWORD ms);
    int Stop();

    // Prepare, then a thread that runs `prologue` (the engine impersonates the desktop user
    // there) and ThreadMain. 1 when the thread was made. The owner ends it with StopAndClose.
    using Prologue = void (*)(void* context);
    int Start(Prologue prologue, void* context);
    // Stop, then close the thread handle.
    int StopAndClose();

    bool IsRunning() const { return running_ != 0; }
    DWORD ThreadId() const { return threadId_; }
    HANDLE ThreadHandle() const { return thread_; }
    // Test seam: how long Stop waits for a pending batch.
    void SetStopWaitMs(DWORD ms) { stopWaitMs_ = ms; }

private:
    static DWORD WINAPI ThreadEntry(void* self);
    void CleanUp();

    std::list<Task::ITask*> pending_;
    std::list<Task::ITask*> batch_;
    std::list<Task::ITask*> finished_;
    Zel::KLocker* queueLock_ = nullptr;
    Zel::KLocker* stateLock_ = nullptr;
    HANDLE wake_ = nullptr;
    HANDLE done_ = nullptr;
    volatile LONG stop_ = 0;
    volatile LONG running_ = 0;
    volatile DWORD threadId_ = 0;
    HANDLE thread_ = nullptr;
    HANDLE started_ = nullptr;
    DWORD createdThreadId_ = 0;
    Prologue prologue_ = nullptr;
    void* prologueContext_ = nullptr;
    DWORD stopWaitMs_ = 1000;
};

// Registered worker threads; made with its lock on first use.
struct ThreadRegistry {
    KLocker* lock = nullptr;
    std::map<DWORD, HANDLE> threads;
};
ThreadRegistry& GetThreadRegistry();
void KillRegisteredThreads();

}  // namespace Zel
}  // namespace ZELUP
