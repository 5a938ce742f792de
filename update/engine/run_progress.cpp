/*
 * Turns the steps of a run into a percentage, and received bytes into an estimate of the seconds
 * left. Both work on one process-wide object, so the calls of a run build on each other's totals.
 */
#include "zellivx/run_progress.h"

#include "zel/clock.h"

namespace ZELUP {

RunProgress& RunProgress::Instance() {
    static RunProgress* progress = new RunProgress();  // lives as long as the process
    return *progress;
}

namespace {
int Whole(float f) { return f <= 0 ? 0 : static_cast<int>(f); }
int AtMost(int value, int limit) { return value > limit ? limit : value; }
}  // namespace

// Each call adds one item's share of its band to accumulated: bands 1 to 4 end at 3, 10, 98 and
// 100. A band entered too low is lifted to its start: band 3 with 44 items, coming from 3, gets 5,
// so it reports 12.
int RunProgress::Advance(int band, int n) {
    int r = 0;
    switch (band) {
    case 1:
        if (n > 0) accumulated += 3.0f / static_cast<float>(n);
        r = AtMost(Whole(accumulated), 3);
        break;
    case 2:
        if (n > 0) accumulated += 7.0f / static_cast<float>(n);
        r = Whole(accumulated);
        if (r < 3) {
            r = 3 + (n > 0 ? Whole(7.0f / static_cast<float>(n)) : 0);
            accumulated = static_cast<float>(r);
        }
        r = AtMost(r, 10);
        break;
    case 3:
        if (itemTotal > 0) {
            float step = 88.0f / static_cast<float>(itemTotal);
            accumulated += step;
            r = Whole(accumulated);
            if (r < 10) {
                r = 10 + Whole(step);
                accumulated = static_cast<float>(r);
            }
        } else {
            r = Whole(accumulated);
            if (r < 10) r = 98;
        }
        r = AtMost(r, 98);
        break;
    case 4:
        if (n > 0) accumulated += 2.0f / static_cast<float>(n);
        r = Whole(accumulated);
        if (r < 98) {
            r = 98 + (n > 0 ? 2 / n : 0);
            accumulated = static_cast<float>(r);
        }
        break;
    case 5:
        r = 100;
        break;
    default:
        return 0;
    }
    return AtMost(r, 100);
}

// With 5000000 of 20000000 bytes after 2000 ms, the rate is 2500000 and 6 seconds remain. The
// product is 64-bit because bytes times 1000 soon exceeds 32 bits.
uint32_t RunProgress::Remaining(uint32_t d) {
    bytesDone += d;
    uint32_t elapsed = Zel::TickCount() - startTick;
    uint64_t rate = elapsed ? static_cast<uint64_t>(bytesDone) * 1000 / elapsed : 0;
    if (byteTotal != bytesDone && rate > 0) {
        uint32_t left = byteTotal > bytesDone ? byteTotal - bytesDone : 0;
        remainingSeconds = static_cast<uint32_t>(left / rate);
        return remainingSeconds;
    }
    return 0;
}

}  // namespace ZELUP
