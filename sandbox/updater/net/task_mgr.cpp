/*
 * Shares the blocks of one store among the workers and writes what they receive. getWork() claims
 * a run of missing blocks or, when none is left, takes the upper half of the largest listed range.
 * A range belongs to the manager until releaseWork() deletes it; its worker refers to it through
 * the work item, and onData() advances it. One lock guards these steps, so splitting, writing and
 * releasing cannot interleave.
 */
#include "task_mgr.h"

#include <algorithm>

namespace zavoupd {
namespace {

class Lock {
public:
    explicit Lock(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
    ~Lock() { LeaveCriticalSection(cs_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    CRITICAL_SECTION* cs_;
};

}  // namespace

KDefaultHttpTaskMgr::KDefaultHttpTaskMgr(ZavoDownload* store, uint32_t blocksPerClaim)
    : store_(store), blocksPerClaim_(blocksPerClaim ? blocksPerClaim : 1) {
    InitializeCriticalSection(&lock_);
    blockSize_ = store_ && store_->mappedArea() ? store_->blockSize() : kPreferredBlockSize;
    blockCount_ = store_ && store_->mappedArea() ? store_->blockCount() : 0;
}

KDefaultHttpTaskMgr::~KDefaultHttpTaskMgr() {
    for (HttpRange* r : ranges_) delete r;
    DeleteCriticalSection(&lock_);
}

uint8_t* KDefaultHttpTaskMgr::states() const {
    uint8_t* area = store_ ? store_->mappedArea() : nullptr;
    // One state byte per block, starting 8 bytes into the mapped area; null when nothing is
    // mapped.
    return area ? area + 8 : nullptr;
}

void KDefaultHttpTaskMgr::fill(HttpRange* range, HttpWorkItem* item) const {
    item->range = range;
    item->startOffset = range->startOffset;
    item->bytesDone = 0;
    item->blockSize = blockSize_;
}

bool KDefaultHttpTaskMgr::getWork(HttpWorkItem* item) {
    Lock lock(&lock_);
    if (status_ != 0 || !item) return false;
    return takeRetry(item) || claimFreeBlocks(item) || splitLargestRange(item);
}

bool KDefaultHttpTaskMgr::takeRetry(HttpWorkItem*) { return false; }

bool KDefaultHttpTaskMgr::claimFreeBlocks(HttpWorkItem* item) {
    uint8_t* s = states();
    if (!s || blockCount_ == 0) return false;
    for (int pass = 0; pass < 2; ++pass) {
        uint32_t i = cursor_;
        while (i < blockCount_ && s[i] != kBlockMissing) ++i;
        uint32_t first = i, taken = 0;
        // With 200 missing blocks and 80 per claim, successive calls take 0 to 79, 80 to 159 and
        // 160 to 199. Marking them in progress keeps them from being claimed twice.
        while (i < blockCount_ && s[i] == kBlockMissing && taken < blocksPerClaim_) {
            s[i++] = kBlockInProgress;
            ++taken;
        }
        cursor_ = i;
        if (taken) {
            HttpRange* r = new HttpRange{first, first + taken - 1, uint64_t(first) * blockSize_, 0};
            ranges_.push_back(r);
            fill(r, item);
            return true;
        }
        cursor_ = 0;  // reached the end without a free block: look once more from the start
    }
    return false;
}

bool KDefaultHttpTaskMgr::splitLargestRange(HttpWorkItem* item) {
    HttpRange* best = nullptr;
    for (HttpRange* r : ranges_) {
        if (r->first < r->last && (!best || r->last - r->first > best->last - best->first)) best = r;
    }
    if (!best) return false;
    // Blocks 10 to 14 give n = 5 and h = 2: the new range gets 12 to 14, the old one keeps 10 and
    // 11. Its owner thus keeps the block it may be receiving, and meets the new end in a later
    // onData().
    const uint32_t n = best->last - best->first + 1;
    const uint32_t h = n / 2;
    if (h == 0) return false;
    HttpRange* r = new HttpRange{best->first + h, best->last, uint64_t(best->first + h) * blockSize_, 0};
    best->last = best->first + h - 1;
    ranges_.push_back(r);
    fill(r, item);
    return true;
}

bool KDefaultHttpTaskMgr::acceptUnrangedRetry(const HttpWorkItem&) { return false; }

HRESULT KDefaultHttpTaskMgr::onData(HttpWorkItem* item, const void* bytes, uint32_t count) {
    Lock lock(&lock_);
    // The pointer is looked up before it is followed, because a released range has been deleted.
    if (!item || !item->range || std::find(ranges_.begin(), ranges_.end(), item->range) == ranges_.end()) return E_FAIL;
    HttpRange* r = item->range;
    uint32_t written = 0;
    HRESULT hr = store_->write(r->startOffset + r->bytesWritten, bytes, count, &written);
    if (written) {
        r->bytesWritten += written;
        item->bytesDone += written;
        // Only whole blocks move `first`: a shorter last piece adds 0, and that range ends with
        // the body instead.
        r->first += written / blockSize_;
    }
    if (r->first > r->last || r->first >= blockCount_) hr = S_FALSE;
    return hr;
}

HRESULT KDefaultHttpTaskMgr::releaseWork(const HttpWorkItem& item) {
    Lock lock(&lock_);
    auto it = std::find(ranges_.begin(), ranges_.end(), item.range);
    if (it == ranges_.end()) return E_FAIL;
    delete *it;
    ranges_.erase(it);
    return S_OK;
}

bool KDefaultHttpTaskMgr::getStatus(HRESULT* status) {
    if (status) *status = HRESULT(status_);
    return store_ && store_->isComplete();
}

void KDefaultHttpTaskMgr::setStatus(HRESULT status) {
    // Set before the close, so that getWork() hands out nothing more from a closed store.
    InterlockedExchange(&status_, LONG(status));
    if (status < 0 && store_) {
        // Under the lock: a worker may be writing into the views that closing unmaps.
        Lock lock(&lock_);
        store_->close();
    }
}

}  // namespace zavoupd
