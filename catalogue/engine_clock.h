// The clock and the waits of the engine's timer-driven code (progress polling, delete
// retries and waits, the check lock's back-off), injectable so that tests run them in
// virtual time.
#pragma once
#include <windows.h>

class EngineClock {
public:
    virtual ~EngineClock() = default;
    // Milliseconds since an arbitrary start.
    virtual ULONGLONG Now() = 0;
    virtual void Sleep(DWORD ms) = 0;
    // WAIT_OBJECT_0 + index of a signalled handle, WAIT_TIMEOUT after `ms`, or WAIT_FAILED.
    virtual DWORD WaitAny(const HANDLE* handles, DWORD count, DWORD ms) = 0;
};

// The clock in use: the real one unless a test set another.
EngineClock& CurrentEngineClock() noexcept;
// Null puts the real clock back. The clock must outlive every use.
void SetEngineClock(EngineClock* clock) noexcept;
