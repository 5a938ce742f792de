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
    // Background waits last until the test moves the clock past their end.
    bool Wait(DWORD ms, bool (*stop)(void*), void* context) override {
        const DWORD end = now_ + ms;
        waitEnd_ = end;
        ++entered_;
        ++waiting_;
        bool done = true;
        while (static_cast<LONG>(now_ - end) < 0) {
            if (stop && stop(context)) {
                done = false;
                break;
            }
            ::Sleep(2);
        }
        --waiting_;
        return done && !(stop && stop(context));
    }
    // How many threads wait in Wait.
    int Waiting() const { return waiting_; }
    // How many waits began, and where the last one ends.
    int WaitsEntered() const { return entered_; }
    DWORD WaitEnd() const { return waitEnd_; }

private:
    std::atomic<DWORD> now_;
    std::atomic<int> waiting_{0};
    std::atomic<int> entered_{0};
    std::atomic<DWORD> waitEnd_{0};
};

}  // namespace grydtest
