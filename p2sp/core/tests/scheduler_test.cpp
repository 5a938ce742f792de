// The task's tables on the virtual clock: the range set, the block and range scheduler, the
// speed meters and statistics snapshots, and peer block assembly.
#include "block_scheduler.h"
#include "data_intake.h"
#include "download_task.h"
#include "engine_settings.h"
#include "p2s_env.h"
#include "range_set.h"
#include "transfer_stats.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// The block size the tables in these tests work with. A 40000-byte file has three blocks, the last
// of 7232 bytes.
constexpr uint64_t kBs = 16384;

// ---- range set ------------------------------------------------------------------------

struct RangeCase {
    const char* name;
    // Ranges are half-open, first byte and end, so {0, 100} and {100, 200} touch without
    // overlapping and must become one range.
    std::vector<std::pair<uint64_t, uint64_t>> adds;
    std::vector<std::pair<uint64_t, uint64_t>> expected;  // in any order
};

// Besides plain joins, the cases cover one addition that meets several stored ranges at once: 5 to
// 45 overlaps 0 to 10, 20 to 30 and 40 to 50 and must leave the single range 0 to 50.
TEST(SwarmgetRangeSet, AddKeepsRangesDisjoint) {
    const RangeCase cases[] = {
        {"touching", {{0, 100}, {100, 200}}, {{0, 200}}},
        {"apart", {{0, 100}, {150, 200}}, {{0, 100}, {150, 200}}},
        {"bridges two", {{0, 100}, {200, 300}, {50, 250}}, {{0, 300}}},
        {"bridges three", {{0, 10}, {20, 30}, {40, 50}, {5, 45}}, {{0, 50}}},
        {"covers all, out of order", {{40, 50}, {0, 10}, {60, 70}, {20, 30}, {0, 1000}}, {{0, 1000}}},
        {"outside the bounds", {{2000, 3000}}, {}},
        {"cut at the upper bound", {{900, 1500}}, {{900, 1000}}},
        {"inside one", {{0, 100}, {10, 20}}, {{0, 100}}},
    };
    for (const RangeCase& c : cases) {
        p2s::RangeSet set;
        // The upper bound for additions: a range that starts beyond it is dropped, and 900 to 1500
        // is cut to 900 to 1000.
        set.Reset(1000);
        for (const auto& a : c.adds) set.Add(a.first, a.second);
        std::vector<std::pair<uint64_t, uint64_t>> got;
        uint64_t expectedTotal = 0;
        for (const auto& r : set.ranges()) got.emplace_back(r.first, r.end);
        for (const auto& e : c.expected) expectedTotal += e.second - e.first;
        // The set promises no order, so its result is sorted before the comparison. The expected
        // ranges are compared as written and need to stand in ascending order.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, c.expected) << c.name;
        // Checks the total against the expected ranges, which would show bytes counted twice after
        // a merge.
        EXPECT_EQ(set.TotalLength(), expectedTotal) << c.name;
    }
    p2s::RangeSet set;
    set.Reset(1000);
    EXPECT_FALSE(set.Contains(10, 20));
    set.Add(0, 100);
    EXPECT_TRUE(set.Contains(10, 20));
    // The end is exclusive: 90 to 101 asks for byte 100, one past the stored range.
    EXPECT_FALSE(set.Contains(90, 101));
}

// ---- block scheduler ------------------------------------------------------------------

class Scheduler : public ::testing::Test {
protected:
    // The clock is global to the process, so time in these tests moves only by Advance.
    void SetUp() override {
        p2s::SetClock(&clock_);
        // Slots count from 0 but the table numbers sources from 1, so source 1 is sources_[0].
        // Number 0 means a free block.
        for (int i = 0; i < p2s::kSourceSlots; ++i) sources_[i].ownIndex = i;
    }
    // The clock is a member and goes away with the fixture, so the global pointer must be dropped
    // first.
    void TearDown() override { p2s::SetClock(nullptr); }
    // The table writes the runs it hands out into sources_, where the tests read them. Flags a
    // test sets there are its own to clear when it resets the table.
    void Reset(uint64_t size) { ASSERT_TRUE(table_.Reset(size, 0, sources_)); }
    void MarkBlocks(uint64_t from, uint64_t count, int n) {
        // Turns a block count into the inclusive byte range the table takes: 883 blocks from 117
        // end at byte 1000 * 16384 - 1.
        table_.MarkRangeDone(from * kBs, (from + count) * kBs - 1, n);
    }
    std::string Owners(uint64_t from, uint64_t count) {
        std::string s;
        for (uint64_t b = from; b < from + count; ++b) s += std::to_string(table_.OwnerAt(b)) + " ";
        return s;
    }

    p2s::VirtualClock clock_;
    p2s::SourceRecord sources_[p2s::kSourceSlots];
    p2s::BlockScheduler table_;
};

TEST_F(Scheduler, EmptyAndWholeTables) {
    Reset(0);
    EXPECT_EQ(table_.blockCount(), 0u);
    EXPECT_EQ(table_.SelectRange(1), 0);
    // Source 2 becomes a peer, so the checks from here on go through both ways of choosing, the
    // server's and the peer's.
    sources_[1].peerFlag = 1;
    EXPECT_EQ(table_.SelectRange(2), 0);

    // One size is a whole number of blocks, the other ends in a short block, whose last byte is
    // size - 1 and not a block boundary.
    for (uint64_t size : {10 * kBs, 40000ull}) {
        Reset(size);
        table_.MarkRangeDone(0, size - 1, 1);
        std::vector<std::pair<uint64_t, uint64_t>> done;
        table_.ListDoneRanges(&done);
        ASSERT_EQ(done.size(), 1u);
        EXPECT_EQ(done[0], std::make_pair(0ull, size - 1));
        EXPECT_EQ(table_.DoneBytes(), size);
        EXPECT_EQ(table_.SelectRange(1), 0);
        EXPECT_EQ(table_.SelectRange(2), 0);
    }

    // Block indices are 32-bit: a size beyond them leaves the table empty and says so.
    EXPECT_FALSE(table_.Reset(1ull << 62, 0, sources_));
    // 2^62 bytes in blocks of 2^14 would be 2^48 blocks. The refused reset also has to clear the
    // 40000-byte table left by the loop.
    EXPECT_EQ(table_.blockCount(), 0u);
    EXPECT_EQ(table_.fileSize(), 0u);
    EXPECT_EQ(table_.SelectRange(1), 0);

    // Resume runs: only whole blocks inside each pair, the short last block included.
    Reset(40000);
    // The first pair lacks byte 0, so block 0 stays free. The second covers block 1 and the short
    // block 2, which ends at 39999. Blocks restored this way have the owner value -255.
    EXPECT_EQ(table_.MarkRangesDone({{1, 16383}, {16384, 39999}}), 2);
    EXPECT_EQ(Owners(0, 3), "0 -255 -255 ");
}

TEST_F(Scheduler, ServerSplitOfASeventeenBlockRun) {
    Reset(1000 * kBs);
    MarkBlocks(0, 100, 3);
    // Blocks 100 to 116 are now the one free run, with fetched blocks on both sides.
    MarkBlocks(117, 883, 3);
    ASSERT_EQ(table_.SelectRange(1), 1);  // "p2s free": the whole free run
    EXPECT_EQ(sources_[0].rangeStart, int64_t(100 * kBs));
    EXPECT_EQ(sources_[0].rangeEnd, int64_t(117 * kBs - 1));
    // One second is well under the ten after which a holder counts as idle, so the run is split
    // and not taken away whole.
    clock_.Advance(1000);
    std::string log;
    table_.SetSelectLog([](void* context, const std::string& text) { *static_cast<std::string*>(context) += text; },
                        &log);
    // Half of 17 rounds down to 8: source 2 gets blocks 109 to 116 and source 1 keeps the nine
    // from 100 to 108.
    ASSERT_EQ(table_.SelectRange(2), 1);  // "p2s working": the upper half
    table_.SetSelectLog(nullptr, nullptr);
    // "p2s free" found nothing and logs nothing; the log names sources by their number.
    EXPECT_EQ(log.substr(0, log.find("\r\n") + 2), "* p2s working     order_by_size_desc   ret   109*8    (for c)\r\n");
    // The row shows source 1 with its run as it was before the split. It appears as b because the
    // log passes the number itself to the letters, where 0 is a; the block map counts from the
    // slot and shows source 2 as b. The last column is the largest 32-bit signed value, for a
    // holder without an estimate.
    EXPECT_NE(log.find("  S    100x17   b           -     0 K     0s  2147483647\r\n"), std::string::npos) << log;
    EXPECT_EQ(sources_[1].rangeStart, int64_t(109 * kBs));
    EXPECT_EQ(sources_[1].rangeEnd, int64_t(117 * kBs - 1));
    // The holder's end moves down together with the split, or both sources would fetch the upper
    // half.
    EXPECT_EQ(sources_[0].rangeEnd, int64_t(109 * kBs - 1));
    EXPECT_EQ(table_.CountOwned(1), 9);
    EXPECT_EQ(table_.CountOwned(2), 8);
    EXPECT_EQ(table_.OwnerAt(108), 1);
    EXPECT_EQ(table_.OwnerAt(109), 2);

    // A run of one block is no work to share for a server; a peer helps when the holder's
    // estimate is 6 s or more, or there is none.
    Reset(1000 * kBs);
    MarkBlocks(0, 500, 3);
    MarkBlocks(501, 499, 3);
    ASSERT_EQ(table_.SelectRange(1), 1);
    EXPECT_EQ(table_.SelectRange(2), 0);
    // Source 1 has delivered nothing and so has no estimate, which lets the peer take the same
    // single block that server 2 was refused.
    sources_[2].peerFlag = 1;
    ASSERT_EQ(table_.SelectRange(3), 1);
    EXPECT_EQ(table_.OwnerAt(500), 3);
}

// Tests both sides of the limit: at 9999 ms the holder keeps the lower half, and at exactly 10000
// ms it loses everything.
TEST_F(Scheduler, IdleHolderLosesItsRunAfterTenSeconds) {
    for (const uint32_t idle : {9999u, 10000u}) {
        Reset(64 * kBs);
        ASSERT_EQ(table_.SelectRange(1), 1);
        clock_.Advance(idle);
        ASSERT_EQ(table_.SelectRange(2), 1);
        if (idle < 10000) {
            EXPECT_EQ(sources_[1].rangeStart, int64_t(32 * kBs)) << idle;  // split
        } else {
            EXPECT_EQ(sources_[1].rangeStart, 0) << idle;  // offered whole by "p2s free"
            EXPECT_EQ(sources_[1].rangeEnd, int64_t(64 * kBs - 1));
            EXPECT_EQ(table_.CountOwned(2), 64);
        }
    }
}

TEST_F(Scheduler, CheckRangeIncludesTheBlockAfterTheRange) {
    Reset(10 * kBs);
    MarkBlocks(0, 2, 1);
    // The last block checked is (start + length) / 16384. 32767 gives block 1, which is there;
    // 32768 gives block 2, which is not.
    EXPECT_TRUE(table_.CheckRange(0, int(2 * kBs - 1), false));
    EXPECT_FALSE(table_.CheckRange(0, int(2 * kBs), false));  // ends on a boundary: needs block 2
    MarkBlocks(2, 1, 1);
    EXPECT_TRUE(table_.CheckRange(0, int(2 * kBs), false));
    EXPECT_FALSE(table_.CheckRange(int64_t(10 * kBs), 1, false));
    // The third argument makes the call set the play position. That happens even though the answer
    // is false, and && makes sure the call runs before the position is read.
    EXPECT_TRUE(table_.CheckRange(int64_t(3 * kBs), 0, true) == false && table_.playPosition() == 3);
    // A negative start clears the play position even without the flag.
    EXPECT_FALSE(table_.CheckRange(-1, 0, false));
    EXPECT_EQ(table_.playPosition(), -1);
}

TEST_F(Scheduler, PlayWindowWrapsAndPullsTheServer) {
    Reset(100 * kBs);
    int32_t first = 0, last = 0;
    // With no play position the window is the whole file.
    table_.PlayWindow(&first, &last);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 99);
    table_.CheckRange(int64_t(50 * kBs), 0, true);
    MarkBlocks(50, 50, 1);
    MarkBlocks(0, 10, 1);
    table_.PlayWindow(&first, &last);
    EXPECT_EQ(first, 10);  // everything after the position is there: from block 0 again
    // The window spans 17 blocks from the first missing one: 10 to 26.
    EXPECT_EQ(last, 26);
    ASSERT_EQ(table_.SelectRange(2), 1);
    EXPECT_EQ(sources_[1].rangeStart, int64_t(10 * kBs));
    // The free run reaches block 49, but the server's share ends with the window, so that playback
    // gets its blocks first.
    EXPECT_EQ(sources_[1].rangeEnd, int64_t(27 * kBs - 1));
    EXPECT_FALSE(table_.IsAtPlayWindow(3));
    // With these the file is complete; no block is missing and the window falls back to the whole
    // file.
    MarkBlocks(10, 40, 1);
    table_.PlayWindow(&first, &last);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(last, 99);
}

TEST_F(Scheduler, PeerCacheAndTheNgetRule) {
    Reset(1000 * kBs);
    sources_[1].peerFlag = sources_[2].peerFlag = 1;
    ASSERT_EQ(table_.SelectRange(2), 1);  // "p2p free" takes the edge and fills the cache
    EXPECT_EQ(table_.OwnerAt(0), 2);
    // The cache holds the next free blocks for peers. Block 0 went to source 2 directly, so 100
    // entries remain, and source 3 then uses up one for block 1.
    EXPECT_EQ(table_.PeerCacheSize(), 100u);
    ASSERT_EQ(table_.SelectRange(3), 1);
    EXPECT_EQ(table_.OwnerAt(1), 3);
    EXPECT_EQ(sources_[2].rangeStart, int64_t(kBs));
    EXPECT_EQ(sources_[2].rangeEnd, int64_t(2 * kBs - 1));
    EXPECT_EQ(table_.PeerCacheSize(), 99u);

    // A VO peer takes the first free block it holds inside the window; a bad index ends it.
    Reset(100 * kBs);
    sources_[3].peerFlag = sources_[3].voPeer = 1;
    sources_[3].heldBlocks = {{2, 3}, {5, 7}};
    MarkBlocks(2, 2, 1);
    ASSERT_EQ(table_.SelectRange(4), 1);
    // Blocks 2 and 3 are held but already fetched, and block 4 is free but not held, so 5 is the
    // first that fits.
    EXPECT_EQ(table_.OwnerAt(5), 4);
    sources_[3].heldBlocks = {{-1, 3}};
    EXPECT_EQ(table_.SelectRange(4), 0);
    // Clears the slot so that the VO peer and its bad index do not reach into the next part.
    sources_[3] = p2s::SourceRecord();

    // One block, held by a fast server: peers take turns at it until its count reaches 4;
    // then a peer waits while a lower-numbered source was served within the last second.
    Reset(kBs);
    sources_[0].connectionMs = 2000;
    // 2^40 bytes in 2000 ms put the estimate for one block near 0 s, so the first peer does not
    // get in by the rule for slow holders.
    sources_[0].totalBytes = 1ull << 40;
    ASSERT_EQ(table_.SelectRange(1), 1);
    int requester = 2;
    for (int nget = 1; nget <= 4; ++nget) {
        // A full second between picks keeps the wait for recently served sources out of the way
        // while the count climbs to 4.
        clock_.Advance(1000);
        ASSERT_EQ(table_.SelectRange(requester), 1) << nget;
        EXPECT_EQ(table_.NgetAt(0), nget);
        requester = requester == 2 ? 3 : 2;
    }
    table_.SetTick(2, p2s::TickMs());     // source 2 delivered just now
    // The count is 4 and source 2, the lower number, was served at this very tick, so source 3 has
    // to wait. After exactly 1000 ms the wait is over.
    EXPECT_EQ(table_.SelectRange(3), 0);
    clock_.Advance(1000);
    EXPECT_EQ(table_.SelectRange(3), 1);
    EXPECT_EQ(table_.NgetAt(0), 5);
}

TEST_F(Scheduler, BlockMapTextFoldsRepeatedLines) {
    Reset(350 * kBs);
    std::string text;
    table_.BlockMapText(&text);
    // A line shows 100 blocks. The number after the star counts the repeats beyond the line
    // printed: three equal lines become one line and "* 2". The shorter last line stands by
    // itself.
    EXPECT_EQ(text, std::string(100, '?') + " * 2\r\n" + std::string(50, '?') + "\r\n");

    MarkBlocks(0, 1, 1);
    ASSERT_EQ(table_.SelectRange(2), 1);  // blocks 1..349 to source 2, letter 'b'
    // The text is replaced, not appended to: the same string is used again and compared whole.
    table_.BlockMapText(&text);
    const std::string line2(100, 'b');
    EXPECT_EQ(text, "." + std::string(99, 'b') + "\r\n" + line2 + " * 1\r\n" + std::string(50, 'b') + "\r\n");

    EXPECT_EQ(p2s::SourceLetter(0), "a");
    // Indices 0 to 25 give small letters and 26 to 51 capitals; from 52 on the number itself
    // stands in brackets.
    EXPECT_EQ(p2s::SourceLetter(26), "A");
    EXPECT_EQ(p2s::SourceLetter(52), "(52)");
    EXPECT_EQ(p2s::SourceLetter(-1), "[ERR]");
}

TEST_F(Scheduler, ChunkBitmapMarksWholeChunks) {
    Reset(5 * kBs);
    std::vector<uint8_t> bits;
    // A chunk size of 0 gives an empty result, which also avoids dividing by it.
    table_.ChunkBitmap(0, &bits);
    EXPECT_TRUE(bits.empty());
    MarkBlocks(0, 3, 1);
    table_.ChunkBitmap(2 * kBs, &bits);
    // Five blocks in chunks of two make three chunks. Blocks 0 and 1 complete the first, block 2
    // fills half of the second, and the last holds only block 4. Each chunk takes a byte, not a
    // bit.
    EXPECT_EQ(bits, (std::vector<uint8_t>{1, 0, 0}));
}

TEST_F(Scheduler, HandRunBackGivesTheRunToTheServerBefore) {
    Reset(100 * kBs);
    ASSERT_EQ(table_.SelectRange(1), 1);
    clock_.Advance(1000);
    ASSERT_EQ(table_.SelectRange(2), 1);  // 50..99
    EXPECT_EQ(sources_[0].rangeEnd, int64_t(50 * kBs - 1));
    // Source 2's blocks 50 to 99 join the run that ends right before them, and the end stored for
    // source 1 grows to match.
    table_.HandRunBack(2);
    EXPECT_EQ(table_.CountOwned(1), 100);
    EXPECT_EQ(sources_[0].rangeEnd, int64_t(100 * kBs - 1));
    std::vector<int32_t> freed;
    MarkBlocks(0, 3, 1);
    table_.ReleaseSourceBlocks(1, &freed);
    // All 100 blocks come free, including the three that source 1 had already fetched: releasing a
    // source also gives up what it delivered.
    EXPECT_EQ(freed.size(), 100u);
    EXPECT_EQ(table_.CountOwned(0), 100);
}

// ---- speed meters and statistics ------------------------------------------------------

TEST(SwarmgetTransferStats, SpeedMeterWindows) {
    p2s::VirtualClock clock;
    p2s::SetClock(&clock);
    p2s::SpeedMeter meter(1000);
    // No time has passed, so the floor applies: 1000 bytes in 500 ms are 2000 bytes per second.
    // After 100 ms the floor still holds and the rate stays the same.
    EXPECT_EQ(meter.Add(1000), 2000u);  // the elapsed time is at least 500 ms
    clock.Advance(100);
    EXPECT_EQ(meter.Add(0), 2000u);
    p2s::SpeedMeter big(1000);
    // Opens the window at the current time, so the bytes added one second later are measured over
    // a full 1000 ms.
    big.Add(0);
    clock.Advance(1000);
    EXPECT_EQ(big.Add(2000000), 2000000u);
    clock.Advance(2001);
    EXPECT_EQ(big.Rate(), 0u);  // an idle window closes at 0
    // The clock is local to this test; the global pointer must not outlive it.
    p2s::SetClock(nullptr);
}

TEST(SwarmgetTransferStats, ListMergesPrunesAndCopiesSnapshots) {
    p2s::TaskStatsList list;
    p2s::StatsSnapshot a;
    // Snapshots merge by id: the second one with this id adds to the first and does not take a new
    // place.
    a.id[0] = 7;
    a.downloadSeconds = 20;
    a.downloadKb = 100;
    a.phaseEnd = 5;
    EXPECT_TRUE(list.Merge(a));
    a.phaseEnd = 9;
    EXPECT_TRUE(list.Merge(a));
    p2s::StatsSnapshot nothing;
    EXPECT_FALSE(list.Merge(nothing));
    p2s::StatsSnapshot small;
    small.id[0] = 8;
    small.downloadSeconds = 30;
    // With 30 seconds but just 63 KB this entry goes at the prune, while the merged one, at 40
    // seconds and 200 KB, stays.
    small.downloadKb = 63;
    EXPECT_TRUE(list.Merge(small));
    EXPECT_EQ(list.Count(), 2u);
    list.Prune();
    ASSERT_EQ(list.Count(), 1u);
    // Room for two snapshots of 68 bytes although one remains, so that a write past the first
    // would show at byte 68.
    uint8_t bytes[68 * 2] = {};
    // One byte short of a snapshot: the copy is refused.
    EXPECT_FALSE(list.CopyOut(bytes, 67));
    ASSERT_TRUE(list.CopyOut(bytes, sizeof bytes));
    EXPECT_EQ(bytes[2], 7);
    EXPECT_EQ(bytes[32], 9);   // the later phase end
    EXPECT_EQ(bytes[36], 40);  // durations summed
    EXPECT_EQ(bytes[44], 200);  // KB summed
    EXPECT_EQ(bytes[68], 0);
}

TEST(SwarmgetTransferStats, TaskAssemblesSourceSnapshots) {
    auto task = std::make_unique<p2s::DownloadTask>();
    task->sourceCount = 3;
    task->sources[0].stats.AddDownload(100000);
    task->sources[0].stats.downloadSeconds = 30;  // a long-running connection
    task->sources[1].stats.AddDownload(1000);     // too little: pruned
    task->sources[2].peerFlag = 1;
    task->sources[2].peerKey = 0x11223344;
    task->sources[2].stats.AddDownload(70000);
    task->sources[2].stats.downloadSeconds = 12;
    const std::vector<uint8_t> report = task->AssembleStatistics();
    // A head of 159 bytes, then 68 for each source that survives the pruning, here sources 1 and
    // 3. Byte 155 of the head holds their number.
    ASSERT_EQ(report.size(), 159u + 2 * 68u);
    EXPECT_EQ(report[0], 3);
    EXPECT_EQ(report[155], 2);
    EXPECT_EQ(report[159 + 1], 5);       // more flags
    EXPECT_EQ(report[159 + 68], 5 | 32);  // kind 5, peer
    // The id starts at offset 2 of a snapshot, and a peer's key is stored there low byte first.
    EXPECT_EQ(report[159 + 68 + 2], 0x44);
    task->StatisticsTick();
}

TEST(SwarmgetTransferStats, SnapshotBytesAreLittleEndian) {
    p2s::StatsSnapshot s;
    // The two parts add up to 67, the first byte expected below.
    s.kindFlags = 3 | 64;
    s.moreFlags = 5;
    for (int i = 0; i < 20; ++i) s.id[i] = static_cast<uint8_t>(0xA0 + i);
    s.address = 0x0100007F;  // 127.0.0.1 as held in network order
    s.port = 0x1F90;
    s.firstTime = 0x11223344;
    s.phaseEnd = 0x55667788;
    s.downloadSeconds = 61;
    s.uploadSeconds = 2;
    s.downloadKb = 0x01020304;
    s.uploadKb = 9;
    for (int i = 0; i < 6; ++i) s.rates[i] = static_cast<uint16_t>(0x0100 + i);
    const auto b = s.Bytes();
    const uint8_t head[] = {67, 5, 0xA0, 0xA1};
    EXPECT_EQ(memcmp(b.data(), head, 4), 0);
    const uint8_t tail[] = {127, 0, 0, 1, 0x90, 0x1F, 0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55, 61, 0, 0, 0,
                            2, 0, 0, 0, 4, 3, 2, 1, 9, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 2, 1, 3, 1, 4, 1, 5, 1};
    // The tail starts behind the two flag bytes and the 20-byte id. Its 46 bytes are address 4,
    // port 2, six 32-bit fields 24, four zero bytes, and six 16-bit rates 12.
    ASSERT_EQ(sizeof tail, 68u - 22u);
    EXPECT_EQ(memcmp(b.data() + 22, tail, sizeof tail), 0);

    // A connection's snapshot ends its phases and starts the next one from zero bytes.
    p2s::ConnectionStats stats;
    stats.SetId(0x04030201);
    stats.AddDownload(5000);
    p2s::StatsSnapshot out;
    ASSERT_TRUE(stats.Snapshot(&out));
    EXPECT_EQ(out.id[0], 1);
    EXPECT_EQ(out.id[3], 4);
    EXPECT_EQ(out.downloadKb, 5u);
    // Taking the snapshot resets the byte count, so the same bytes are not reported again in the
    // next one.
    EXPECT_EQ(stats.downloaded, 0u);
    EXPECT_FALSE(stats.Snapshot(nullptr));
}

// ---- peer block assembly and peer sources ---------------------------------------------

TEST(SwarmgetDataIntake, AssemblesBlocksFromPieces) {
    p2s::BlockAssembly map;
    p2s::SetUpAssembly(&map, 16384, 40000);
    std::vector<uint8_t> source(40000);
    // The factor 7 is odd, so 256 neighbouring bytes all differ and a piece copied to a wrong
    // place nearby would fail the comparison.
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(i * 7);
    std::vector<uint8_t> block;
    int64_t start = 0;
    // The last block is 7,232 bytes, pieces in reverse order.
    p2s::AssembleBlock(&map, 39000, &source[39000], 1000, &block, &start);
    EXPECT_EQ(start, -1);
    // 6232 bytes from 32768 reach exactly to 39000, where the first piece began. A start of -1
    // means the block is still incomplete; otherwise it is the block's file offset.
    p2s::AssembleBlock(&map, 32768, &source[32768], 6232, &block, &start);
    ASSERT_EQ(start, 32768);
    ASSERT_EQ(block.size(), 7232u);
    EXPECT_EQ(memcmp(block.data(), &source[32768], 7232), 0);

    // A piece across a block boundary is ignored.
    p2s::AssembleBlock(&map, 16000, &source[16000], 1000, &block, &start);
    EXPECT_EQ(start, -1);
    // Overlapping pieces count once.
    p2s::AssembleBlock(&map, 0, &source[0], 10000, &block, &start);
    // The two pieces add up to 20000 bytes but cover only 0 to 15000, so a plain sum of lengths
    // would finish the block too early.
    p2s::AssembleBlock(&map, 5000, &source[5000], 10000, &block, &start);
    EXPECT_EQ(start, -1);
    // Runs from 3000 to 16384 and closes the gap at the end of the block.
    p2s::AssembleBlock(&map, 3000, &source[3000], 13384, &block, &start);
    ASSERT_EQ(start, 0);
    EXPECT_EQ(memcmp(block.data(), &source[0], 16384), 0);
    // Finished blocks leave the map, and the ignored piece across the boundary left no entry
    // behind.
    EXPECT_TRUE(map.entries.empty());
}

TEST(SwarmgetDataIntake, PeerSourcesFollowTheRemainingSize) {
    p2s::ResetEngineSettings();
    p2s::Engine().peerSourceAllowance = 30;
    // With an allowance of 30, the 100 MiB task accepts twice that number and the 3 MiB task half
    // of it. The 80 keys offered exceed both limits.
    for (const auto& c : {std::make_pair(100ull << 20, 60), std::make_pair(3ull << 20, 15)}) {
        auto task = std::make_unique<p2s::DownloadTask>();
        task->fileSize = c.first;
        int added = 0;
        for (uint32_t key = 1; key <= 80; ++key)
            if (p2s::AddPeerSource(*task, key, 0) >= 0) ++added;
        EXPECT_EQ(added, c.second);
        EXPECT_TRUE(p2s::IsNoHandle(task->sourceThreads[0]));  // peers have no thread
        EXPECT_EQ(task->sources[0].state, p2s::kSourceConnected);
        EXPECT_TRUE(task->sources[0].hostName.empty());
        // A flag and not a count: it is 1 however many peers were added.
        EXPECT_EQ(task->peersPresent, 1);
    }

    auto task = std::make_unique<p2s::DownloadTask>();
    task->fileSize = 40000;
    task->ResetBlocks(40000);
    const char piece[100] = {};
    EXPECT_EQ(p2s::AddPeerSource(*task, 11, 1), 0);
    EXPECT_EQ(task->sources[0].currentUrl, "lan");
    EXPECT_EQ(task->sources[0].urlPresent, 1);
    p2s::ReleasePeerSources(*task);
    // Key 11 stays barred after its release although slot 0 can be reused, as key 12 shows below.
    EXPECT_EQ(p2s::AddPeerSource(*task, 11, 0), -1);  // released: no place
    EXPECT_EQ(p2s::TakeData(*task, 0, piece, 100, 11), 0);
    // The return value is 0 whether data is dropped or taken, so the tests look at the dropped
    // bytes, which add up over both causes: 100 here and 200 at the end.
    EXPECT_EQ(task->droppedBytes, 100u);
    EXPECT_EQ(p2s::AddPeerSource(*task, 12, 0), 0);  // a new peer takes the released slot over
    task->fileSize = 0;
    EXPECT_EQ(p2s::TakeData(*task, 0, piece, 100, 12), 0);  // no size yet: dropped
    EXPECT_EQ(task->droppedBytes, 200u);
    // The engine settings are global, and the allowance of 30 must not carry over into other
    // tests.
    p2s::ResetEngineSettings();
}

}  // namespace
