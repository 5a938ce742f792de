// A clock that moves only when told to (Sleep advances it at once).
#pragma once
#include <atomic>

#include "service_env.h"

namespace grydtest {

class VirtualClock final : public gryd::Clock {
public:
    explicit VirtualClock(DWORD start = 1000) : now_(start) { gryd::SetServiceClock(this); }
    ~VirtualClock() override { gryd::SetServiceClock(nullptr); }
    DWORD Ticks() override { return now_; }
    void Sleep(DWORD ms) override { now_ += ms; }
    void Advance(DWORD ms) { now_ += ms; }

private:
    std::atomic<DWORD> now_;
};

}  // namespace grydtest
