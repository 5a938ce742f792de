// A critical section and its scoped hold, for the service's locks.
#pragma once
#include <windows.h>

namespace gryd {

// A critical section that lives as long as its owner.
class CriticalSection {
public:
    // A short spin first: the service lock is held for a lookup and a 36-byte copy only.
    CriticalSection() { InitializeCriticalSectionAndSpinCount(&section_, 4000); }
    ~CriticalSection() { DeleteCriticalSection(&section_); }
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void Enter() { EnterCriticalSection(&section_); }
    void Leave() { LeaveCriticalSection(&section_); }

private:
    CRITICAL_SECTION section_;
};

class Hold {
public:
    explicit Hold(CriticalSection& lock) : lock_(lock) { lock_.Enter(); }
    ~Hold() { lock_.Leave(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

private:
    CriticalSection& lock_;
};

}  // namespace gryd
