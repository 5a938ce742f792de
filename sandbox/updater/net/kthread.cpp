/*
 * Wraps one Win32 thread: start() creates it, threadMain() calls the virtual run(), and its result
 * becomes the exit code.
 */
#include "kthread.h"

namespace zavoupd {

KThread::~KThread() {
    // Closing the handle does not end the thread, so a derived class must wait in its own
    // destructor.
    if (handle_) CloseHandle(handle_);
}

DWORD WINAPI KThread::threadMain(void* self) {
    // No C++ exception may leave a thread procedure.
    try {
        return DWORD(static_cast<KThread*>(self)->run());
    } catch (...) {
        return DWORD(-1);
    }
}

bool KThread::start() {
    if (handle_) CloseHandle(handle_);
    threadId_ = 0;
    reserved_ = 0;
    handle_ = CreateThread(nullptr, 0, threadMain, this, 0, &threadId_);
    return handle_ != nullptr;
}

bool KThread::wait(DWORD ms) { return !handle_ || WaitForSingleObject(handle_, ms) == WAIT_OBJECT_0; }

bool KThread::isRunning() const { return handle_ && WaitForSingleObject(handle_, 0) == WAIT_TIMEOUT; }

}  // namespace zavoupd
