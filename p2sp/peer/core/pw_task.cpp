#include "pw_task.h"

#include <cstring>

namespace pw {

uint32_t NewTaskHandle(const CP2pTask* task) {
#if defined(__i386__)
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(task));
#else
    (void)task;
    static volatile LONG next = 0;
    return static_cast<uint32_t>(InterlockedIncrement(&next));
#endif
}

CP2pTask::CP2pTask(const P2P_TASK_PARAM& param) : handle_(NewTaskHandle(this)), param_(param) {
    InitializeCriticalSection(&lock_);
}

CP2pTask::~CP2pTask() { DeleteCriticalSection(&lock_); }

void CP2pTask::Stop() {
    Lock();
    stopped_ = true;
    param_.p2p_task_has_block = nullptr;
    param_.p2p_task_on_data = nullptr;
    param_.p2p_task_on_event = nullptr;
    param_.context = nullptr;
    Unlock();
}

void CP2pTask::Start() {
    Lock();
    stopped_ = false;
    if (state_ == 5) state_ = 2;
    Unlock();
}

void CP2pTask::SetPeerLimit(int bytesPerSecond) {
    const int v = bytesPerSecond > 0 ? bytesPerSecond : 0;
    Lock();
    peerLimit_[0] = v;
    Unlock();
    Lock();
    peerLimit_[1] = v;
    Unlock();
}

}  // namespace pw
