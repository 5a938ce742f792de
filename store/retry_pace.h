// The pace at which a failed item download is tried again, shared by the setup and the flash
// pipelines so that neither can hammer a server: 1 s, doubling up to a minute, and a file that
// comes back with the same wrong size three times in a row ends the install as failed.
#pragma once

#include <windows.h>

#include <algorithm>

class RetryPace {
public:
    static constexpr DWORD kFirstMs = 1000;
    static constexpr DWORD kLastMs = 60000;
    static constexpr int kEqualMismatches = 3;

    // The wait before the next try; each call doubles the next one.
    DWORD NextDelay() {
        const DWORD d = delay_;
        delay_ = std::min(delay_ * 2, kLastMs);
        return d;
    }

    // Counts a download that ended with `got` bytes where another size was expected; true
    // once the same size has come back kEqualMismatches times in a row (retrying is futile).
    bool Mismatch(long long got) {
        equal_ = (equal_ > 0 && got == lastSize_) ? equal_ + 1 : 1;
        lastSize_ = got;
        return equal_ >= kEqualMismatches;
    }

private:
    DWORD delay_ = kFirstMs;
    long long lastSize_ = -1;
    int equal_ = 0;
};
