#include "block_scheduler.h"

namespace p2s {

BlockScheduler::BlockScheduler() { InitializeCriticalSection(&lock_); }
BlockScheduler::~BlockScheduler() { DeleteCriticalSection(&lock_); }

void BlockScheduler::Reset(uint64_t fileSize) {
    EnterCriticalSection(&lock_);
    size_ = fileSize;
    owners_.assign(static_cast<size_t>((fileSize + kBlockSize - 1) / kBlockSize), 0);
    playPosition_ = 0;
    LeaveCriticalSection(&lock_);
}

void BlockScheduler::MarkAllFetched() {
    EnterCriticalSection(&lock_);
    for (int32_t& o : owners_) o = kFetched;
    LeaveCriticalSection(&lock_);
}

uint64_t BlockScheduler::FetchedBytes() {
    EnterCriticalSection(&lock_);
    uint64_t bytes = 0;
    for (size_t i = 0; i < owners_.size(); ++i) {
        if (owners_[i] != kFetched) continue;
        const uint64_t start = static_cast<uint64_t>(i) * kBlockSize;
        bytes += (size_ - start < kBlockSize) ? size_ - start : kBlockSize;
    }
    LeaveCriticalSection(&lock_);
    return bytes;
}

uint64_t BlockScheduler::BlockCount() {
    EnterCriticalSection(&lock_);
    const uint64_t n = owners_.size();
    LeaveCriticalSection(&lock_);
    return n;
}

int BlockScheduler::CopyStates(int max, int* states, int& blockSize) {
    blockSize = kBlockSize;
    EnterCriticalSection(&lock_);
    int result;
    if (!states) {
        result = static_cast<int>(owners_.size());
    } else if (max < 0) {
        result = -1;
    } else {
        result = max < static_cast<int>(owners_.size()) ? max : static_cast<int>(owners_.size());
        for (int i = 0; i < result; ++i) states[i] = owners_[static_cast<size_t>(i)];
    }
    LeaveCriticalSection(&lock_);
    return result;
}

bool BlockScheduler::CheckRange(int64_t offset, int length, bool setPosition) {
    EnterCriticalSection(&lock_);
    bool all = offset >= 0 && length >= 0 && static_cast<uint64_t>(offset) + length <= size_;
    if (setPosition) playPosition_ = length == 0 ? 0 : offset;
    for (int64_t at = offset; all && at < offset + length; at += kBlockSize - at % kBlockSize)
        all = owners_[static_cast<size_t>(at / kBlockSize)] == kFetched;
    LeaveCriticalSection(&lock_);
    return all;
}

}  // namespace p2s
