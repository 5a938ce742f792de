// The small thread base of the block workers: start() runs run() on a new thread.
#pragma once

#include <winsock2.h>  // before windows.h, which would bring the old winsock.h
#include <windows.h>

namespace zavoupd {

class KThread {
public:
    KThread() = default;
    virtual ~KThread();
    KThread(const KThread&) = delete;
    KThread& operator=(const KThread&) = delete;

    virtual int run() { return 0; }

    bool start();
    // True when the thread ended within `ms` (or never started).
    bool wait(DWORD ms);
    bool isRunning() const;
    HANDLE handle() const { return handle_; }

private:
    static DWORD WINAPI threadMain(void* self);

    DWORD threadId_ = 0;
    HANDLE handle_ = nullptr;
    DWORD reserved_ = 0;
};

}  // namespace zavoupd
