// Hands out the blocks of one resumable store to the block workers: runs of free blocks
// first, then halves of the largest unfinished run, so every worker stays busy to the end.
// It also stores each received block, under its lock, so store writes never overlap.
#pragma once

#include <winsock2.h>  // before windows.h, which would bring the old winsock.h
#include <windows.h>

#include <cstdint>
#include <vector>

#include "zavo_download.h"

namespace zavoupd {

struct HttpRange {
    uint32_t first;        // first block not yet written
    uint32_t last;         // inclusive
    uint64_t startOffset;  // first block × block size when the range was made
    uint64_t bytesWritten;
};
static_assert(sizeof(HttpRange) == 24, "HttpRange layout");

struct HttpWorkItem {
    HttpRange* range = nullptr;
    uint64_t startOffset = 0;
    uint64_t bytesDone = 0;
    uint32_t blockSize = 0;
};

class IKHttpTaskMgr {
public:
    virtual bool getWork(HttpWorkItem* item) = 0;
    virtual bool acceptUnrangedRetry(const HttpWorkItem& item) = 0;
    // S_OK stored, S_FALSE range finished (or block already there), E_FAIL refused.
    virtual HRESULT onData(HttpWorkItem* item, const void* bytes, uint32_t count) = 0;
    virtual HRESULT releaseWork(const HttpWorkItem& item) = 0;
    // True when the download is complete; *status gets the overall status.
    virtual bool getStatus(HRESULT* status) = 0;
    virtual void setStatus(HRESULT status) = 0;
    virtual ~IKHttpTaskMgr() = default;
};

class KDefaultHttpTaskMgr : public IKHttpTaskMgr {
public:
    KDefaultHttpTaskMgr(ZavoDownload* store, uint32_t blocksPerClaim);
    ~KDefaultHttpTaskMgr() override;

    bool getWork(HttpWorkItem* item) override;
    bool acceptUnrangedRetry(const HttpWorkItem& item) override;
    HRESULT onData(HttpWorkItem* item, const void* bytes, uint32_t count) override;
    HRESULT releaseWork(const HttpWorkItem& item) override;
    bool getStatus(HRESULT* status) override;
    void setStatus(HRESULT status) override;

    size_t rangeCount() const { return ranges_.size(); }

protected:
    virtual bool takeRetry(HttpWorkItem* item);
    virtual bool claimFreeBlocks(HttpWorkItem* item);
    virtual bool splitLargestRange(HttpWorkItem* item);

private:
    void fill(HttpRange* range, HttpWorkItem* item) const;
    uint8_t* states() const;

    ZavoDownload* store_;
    CRITICAL_SECTION lock_;
    uint32_t cursor_ = 0;
    uint32_t blocksPerClaim_;
    volatile LONG status_ = 0;
    std::vector<HttpRange*> ranges_;
    uint32_t blockSize_;
    uint32_t blockCount_;
};

}  // namespace zavoupd
