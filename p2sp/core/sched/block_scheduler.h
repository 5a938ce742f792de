// The task's block table: 16,384-byte blocks, one owner value each. So far it knows the
// size, which blocks are fetched and how to copy the owner values; range hand-out comes
// with the scheduler.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <vector>

namespace p2s {

class BlockScheduler {
public:
    static constexpr int kBlockSize = 16384;
    static constexpr int32_t kFetched = -1;

    BlockScheduler();
    ~BlockScheduler();
    BlockScheduler(const BlockScheduler&) = delete;
    BlockScheduler& operator=(const BlockScheduler&) = delete;

    void Reset(uint64_t fileSize);
    void MarkAllFetched();
    uint64_t FetchedBytes();
    uint64_t BlockCount();
    // Without a buffer the block count; a negative max gives -1; else the values copied.
    int CopyStates(int max, int* states, int& blockSize);
    bool CheckRange(int64_t offset, int length, bool setPosition);

private:
    CRITICAL_SECTION lock_;
    uint64_t size_ = 0;
    std::vector<int32_t> owners_;
    int64_t playPosition_ = 0;
};

}  // namespace p2s
