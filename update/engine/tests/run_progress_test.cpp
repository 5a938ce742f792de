/*
 * Checks how a run's progress is turned into a percentage and a remaining time. Advance moves
 * through numbered bands, each with its own stretch of the scale, and Remaining gathers the bytes
 * reported so far and sets them against a manual clock.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine_doubles.h"
#include "zel/clock.h"
#include "zellivx/run_progress.h"

namespace {
using namespace ZELUP;

std::vector<int> Steps(RunProgress& p, int band, int n, int count) {
    std::vector<int> out;
    for (int i = 0; i < count; ++i) out.push_back(p.Advance(band, n));
    return out;
}

TEST(RunProgressTest, BandsAndTheirStarts) {
    RunProgress p;
    EXPECT_EQ(Steps(p, 1, 2, 2), (std::vector<int>{1, 3}));
    EXPECT_EQ(Steps(p, 2, 4, 4), (std::vector<int>{4, 6, 8, 10}));
    RunProgress q;
    // Both rows fit steps of 7/4 cut to whole numbers: 4.75, 6.5, 8.25 and 10 after band 1 ended
    // at 3, but 4, 5.75, 7.5 and 9.25 when band 1 was left out.
    EXPECT_EQ(Steps(q, 2, 4, 4), (std::vector<int>{4, 5, 7, 9})) << "without band 1";

    RunProgress r;
    r.itemTotal = 88;
    // 88 items fill 11 to 98 exactly, one percent each.
    std::vector<int> band3 = Steps(r, 3, 0, 88);
    EXPECT_EQ(band3.front(), 11);
    for (size_t i = 1; i < band3.size(); ++i) EXPECT_EQ(band3[i], band3[i - 1] + 1) << i;
    EXPECT_EQ(band3.back(), 98);
    EXPECT_EQ(Steps(r, 4, 2, 2), (std::vector<int>{99, 100}));
    EXPECT_EQ(r.Advance(3, 0), 98) << "capped";
    EXPECT_EQ(r.Advance(4, 2), 100) << "capped";
    EXPECT_EQ(r.Advance(5, 0), 100);
    EXPECT_EQ(r.Advance(6, 1), 0);

    RunProgress empty;
    EXPECT_EQ(empty.Advance(3, 0), 98) << "no items";
    RunProgress start4;
    EXPECT_EQ(start4.Advance(4, 2), 99);
    RunProgress none4;
    EXPECT_EQ(none4.Advance(4, 0), 98);
}

TEST(RunProgressTest, RemainingTime) {
    enginetest::ManualClock clock;
    Zel::SetClockSource(&clock);
    RunProgress p;
    p.byteTotal = 10000;
    p.startTick = clock.now;
    EXPECT_EQ(p.Remaining(1000), 0u) << "no time has passed";
    clock.now += 1000;
    // The bytes of the call before count as well.
    EXPECT_EQ(p.Remaining(1000), 4u) << "2000 bytes in 1 s, 8000 left";
    clock.now += 1000;
    EXPECT_EQ(p.Remaining(8000), 0u) << "all done";
    EXPECT_EQ(p.remainingSeconds, 4u) << "the stored estimate stays";
    RunProgress big;
    big.byteTotal = 0xFFFFFFFF;
    big.startTick = clock.now;
    clock.now += 1;
    EXPECT_EQ(big.Remaining(0xF0000000u), 0u) << "bytes x 1000 does not overflow";
    Zel::SetClockSource(nullptr);
}

}  // namespace
