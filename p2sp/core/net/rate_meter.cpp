/*
 * Bytes are counted in slots of a tenth of a second. Add() files the new bytes and in the same
 * pass drops expired slots, then leaves elapsed_ and lastSecond_ behind for Rate(). Rate() is
 * itself an Add() of zero bytes, so asking for the rate also moves the window on.
 */
#include "rate_meter.h"

#include "p2s_env.h"

#include <cstring>

namespace p2s {

RateMeter::RateMeter(int windowSeconds) {
    InitializeCriticalSection(&lock_);
    Reset(windowSeconds);
}

RateMeter::~RateMeter() { DeleteCriticalSection(&lock_); }

void RateMeter::Reset() {
    EnterCriticalSection(&lock_);
    memset(slots_, 0, sizeof slots_);
    total_ = 0;
    elapsed_ = 0;
    lastSecond_ = 0;
    LeaveCriticalSection(&lock_);
}

void RateMeter::Reset(int windowSeconds) {
    if (windowSeconds < 1) windowSeconds = 1;
    // 102 seconds need 1020 slots, the largest whole number of seconds that fits the 1024 in
    // slots_.
    if (windowSeconds > 102) windowSeconds = 102;
    window_ = windowSeconds;
    Reset();
}

int64_t RateMeter::Add(int64_t n, bool exclude) {
    EnterCriticalSection(&lock_);
    total_ += static_cast<uint64_t>(n);
    const uint32_t t = TickMs() / 100;
    const uint32_t span = static_cast<uint32_t>(window_) * 10;
    lastSecond_ = 0;
    bool found = false;
    Slot* oldest = nullptr;
    for (uint32_t i = 0; i < span; ++i) {
        Slot& s = slots_[i];
        if (s.tick != 0 && (s.tick > t || t - s.tick > span)) s = Slot{0, 0};
        if (s.tick != 0 && s.tick == t) {
            s.bytes += n;
            found = true;
        }
        if (s.tick != 0 && t - s.tick <= 10) lastSecond_ += s.bytes;
        if (!oldest || s.tick < oldest->tick) oldest = &s;
    }
    // An empty slot has tick 0, so it counts as the oldest and is taken first; in a full table the
    // oldest tenth is overwritten.
    if (!found && oldest && (n != 0 || t - oldest->tick > span)) *oldest = Slot{t, n};
    int64_t sum = 0;
    uint32_t smallest = 0;
    for (uint32_t i = 0; i < span; ++i) {
        const Slot& s = slots_[i];
        if (s.tick == 0 || (exclude && s.tick == t)) continue;
        sum += s.bytes;
        if (smallest == 0 || s.tick < smallest) smallest = s.tick;
    }
    if (smallest == 0) {
        elapsed_ = 0;
    } else {
        uint32_t e = t - smallest;
        if (exclude) e = e > 0 ? e - 1 : 0;
        elapsed_ = e;
    }
    LeaveCriticalSection(&lock_);
    return sum;
}

int RateMeter::Rate() {
    const int64_t s = Add(0, true);
    const uint32_t e = elapsed_;
    if (e == 0) return 0;
    // Tenths to seconds: 5000 bytes over 20 tenths give 2500 per second.
    const int64_t r = s * 10 / e;
    if (window_ > 1 && e <= 48 && r < lastSecond_) return static_cast<int>(lastSecond_);
    return static_cast<int>(r);
}

}  // namespace p2s
