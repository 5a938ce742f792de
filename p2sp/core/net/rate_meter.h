// A sliding-window byte counter in tenths of a second, without allocation.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>

namespace p2s {

class RateMeter {
public:
    explicit RateMeter(int windowSeconds = 5);
    ~RateMeter();
    RateMeter(const RateMeter&) = delete;
    RateMeter& operator=(const RateMeter&) = delete;

    // Adds n bytes at the current tenth; gives the bytes in the window (without the current
    // tenth when excludeCurrent is set).
    int64_t Add(int64_t n, bool excludeCurrent);
    int Rate();
    void Reset();
    void Reset(int windowSeconds);

    uint64_t total() const { return total_; }
    int windowSeconds() const { return window_; }
    uint32_t elapsedTenths() const { return elapsed_; }
    int64_t lastSecondBytes() const { return lastSecond_; }

private:
    struct Slot {
        uint32_t tick;  // 0: empty
        int64_t bytes;
    };
    uint64_t total_ = 0;
    Slot slots_[1024];
    int window_;
    uint32_t elapsed_ = 0;
    int64_t lastSecond_ = 0;
    CRITICAL_SECTION lock_;
};

}  // namespace p2s
