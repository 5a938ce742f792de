// Holds a critical section for one scope.
#pragma once
#include <windows.h>

// Enters the critical section when constructed and leaves it on any scope exit; uncopyable, so one
// entry gets one leave.
class SectionLock {
public:
    explicit SectionLock(CRITICAL_SECTION* section) noexcept : section_(section) { EnterCriticalSection(section_); }
    ~SectionLock() { LeaveCriticalSection(section_); }
    SectionLock(const SectionLock&) = delete;
    SectionLock& operator=(const SectionLock&) = delete;

private:
    CRITICAL_SECTION* section_;
};
