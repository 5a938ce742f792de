// The block task manager over a real store: claims, splits, resumed blocks, status.
#include <gtest/gtest.h>

#include <vector>

#include "task_mgr.h"
#include "test_env.h"

using namespace zavoupd;

namespace {

// Runs the task manager against a real store in a temporary folder, with blocks of 524,288 bytes.
// A test opens the store with a block count, then claims ranges with getWork, feeds bytes through
// onData and reads the outcome from the ranges, the block states and getStatus. The manager works
// on the store it was given, so the store has to be open first.
constexpr uint32_t B = 524288;

class TaskMgr : public ::testing::Test {
protected:
    void open(uint32_t blocks, uint64_t tail = 0) {
        ASSERT_FALSE(dir.path().empty());
        time.wYear = 2020;
        time.wMonth = 1;
        time.wDay = 2;
        // A tail makes the last block short: open(4, 100) gives 3 * 524,288 + 100 = 1,572,964
        // bytes, still four blocks.
        const uint64_t L = uint64_t(blocks - (tail ? 1 : 0)) * B + tail;
        ASSERT_TRUE(store.open(&time, dir.Path(L"f.bin").c_str(), "/f", L));
    }
    wltest::TempFolder dir;
    SYSTEMTIME time = {};
    ZavoDownload store;
    std::vector<char> block = std::vector<char>(B, 'x');
};

}  // namespace

TEST_F(TaskMgr, SecondWorkerSplitsTheFirstRange) {
    open(10);
    KDefaultHttpTaskMgr mgr(&store, 80);
    HttpWorkItem a, b;
    ASSERT_TRUE(mgr.getWork(&a));
    EXPECT_EQ(a.range->first, 0u);
    EXPECT_EQ(a.range->last, 9u);
    EXPECT_EQ(a.blockSize, B);
    // The first claim took all ten blocks, so the second halves it. The item points to its range,
    // so the new end shows in a without another call.
    ASSERT_TRUE(mgr.getWork(&b));
    EXPECT_EQ(a.range->last, 4u);
    EXPECT_EQ(b.range->first, 5u);
    EXPECT_EQ(b.range->last, 9u);
    EXPECT_EQ(b.startOffset, 5ull * B);
    // State 2 marks a claimed block; it becomes 1 once its data is written, as checked for block 5
    // below.
    for (uint32_t i = 0; i < 10; ++i) EXPECT_EQ(store.blockState(i), 2);
    // The first worker's data runs into the split point: its range ends there.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(mgr.onData(&a, block.data(), B), S_OK);
    EXPECT_EQ(mgr.onData(&a, block.data(), B), S_FALSE);
    EXPECT_EQ(a.bytesDone, 5ull * B);
    EXPECT_EQ(mgr.releaseWork(a), S_OK);
    EXPECT_EQ(mgr.releaseWork(a), E_FAIL);
    EXPECT_EQ(mgr.onData(&b, block.data(), B), S_OK);
    EXPECT_EQ(store.blockState(5), 1);
}

TEST_F(TaskMgr, OneBlockRangesAreNeverSplit) {
    open(2);
    KDefaultHttpTaskMgr mgr(&store, 80);
    HttpWorkItem a, b, c;
    ASSERT_TRUE(mgr.getWork(&a));
    ASSERT_TRUE(mgr.getWork(&b));  // 0..1 split into 0 and 1
    EXPECT_EQ(a.range->last, 0u);
    EXPECT_EQ(b.range->first, 1u);
    EXPECT_FALSE(mgr.getWork(&c));
}

TEST_F(TaskMgr, ClaimsTakeAtMostTheLimitAndSkipDoneBlocks) {
    open(200);
    {
        // The scope ends the manager before its store is closed and opened again.
        KDefaultHttpTaskMgr mgr(&store, 80);
        HttpWorkItem w[3];
        const uint32_t want[3][2] = {{0, 79}, {80, 159}, {160, 199}};
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(mgr.getWork(&w[i]));
            EXPECT_EQ(w[i].range->first, want[i][0]);
            EXPECT_EQ(w[i].range->last, want[i][1]);
        }
    }
    store.close();
    // A resumed store with blocks 0-2 and 6 done: claims take 3-5, then 7-79...
    SYSTEMTIME t = time;
    ZavoDownload again;
    ASSERT_TRUE(again.open(&t, dir.Path(L"f.bin").c_str(), "/f", 200ull * B));
    uint32_t w;
    // Written straight to the store before a manager exists, so the manager has to learn of the
    // finished blocks from the store.
    for (uint64_t i : {0, 1, 2, 6}) ASSERT_EQ(again.write(i * B, block.data(), B, &w), S_OK);
    KDefaultHttpTaskMgr mgr(&again, 80);
    HttpWorkItem a, b;
    ASSERT_TRUE(mgr.getWork(&a));
    EXPECT_EQ(a.range->first, 3u);
    EXPECT_EQ(a.range->last, 5u);
    ASSERT_TRUE(mgr.getWork(&b));
    EXPECT_EQ(b.range->first, 7u);
    // The limit counts from the range's own start: 7 + 80 - 1 = 86.
    EXPECT_EQ(b.range->last, 86u);
}

TEST_F(TaskMgr, NegativeStatusStopsWorkAndClosesTheStore) {
    open(4, 100);
    KDefaultHttpTaskMgr mgr(&store, 80);
    HttpWorkItem a, b;
    ASSERT_TRUE(mgr.getWork(&a));
    // Preset to 1 so the check below shows that getStatus wrote S_OK while returning false for
    // unfinished work.
    HRESULT status = 1;
    EXPECT_FALSE(mgr.getStatus(&status));
    EXPECT_EQ(status, S_OK);
    mgr.setStatus(E_ABORT);
    EXPECT_FALSE(mgr.getWork(&b));
    EXPECT_FALSE(store.isOpen());
    // A range claimed before the abort gives no right to write after it.
    EXPECT_EQ(mgr.onData(&a, block.data(), B), E_FAIL);
    EXPECT_FALSE(mgr.getStatus(&status));
    EXPECT_EQ(status, E_ABORT);
}

TEST_F(TaskMgr, ShortLastBlockCompletesTheStore) {
    open(2, 100);
    KDefaultHttpTaskMgr mgr(&store, 80);
    HttpWorkItem a;
    ASSERT_TRUE(mgr.getWork(&a));
    EXPECT_EQ(mgr.onData(&a, block.data(), B), S_OK);
    // A short last block ends the data but not the range (first moves by whole blocks only).
    EXPECT_EQ(mgr.onData(&a, block.data(), 100), S_OK);
    HRESULT status;
    EXPECT_TRUE(mgr.getStatus(&status));
    EXPECT_EQ(store.downloadedBytes(), uint64_t(B) + 100);
}
