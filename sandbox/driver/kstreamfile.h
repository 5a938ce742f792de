// A streamed file of a sandbox: an application file that applications see at full size while its
// blocks arrive from the sandbox service on demand. Its bytes live in a block container and a tail
// file in the sandbox's store folder; readers of missing blocks queue requests and wait for them.
#pragma once

#include "file_container.h"
#include "file_filter.h"

class KSandbox;

struct KStreamSizes {
    uint64_t endOfFile;
    uint64_t allocation;  // end of file rounded up to the sandbox's cluster size
};

// One reader's or writer's wait for a block (on the waiting thread's stack).
struct KBlockWaiter {
    uint32_t block;
    uint32_t processId;
    uint32_t threadId;
    NTSTATUS result;
    ks::KsLocalEvent event;
    void init() {
        block = 0xFFFFFFFF;
        processId = threadId = 0;
        result = kst::UNSUCCESSFUL;
        ks::localEventInit(&event);
    }
};

// Where a read's bytes go or a write's come from: an IRP's buffer or plain memory.
struct KIoBuffer {
    KsIrp* irp;
    uint8_t* memory;
    bool put(uint32_t at, const void* data, uint32_t n) const;
    bool get(uint32_t at, void* data, uint32_t n) const;
};

class KStreamFile {
public:
    KStreamFile();
    ~KStreamFile();
    KStreamFile(const KStreamFile&) = delete;
    KStreamFile& operator=(const KStreamFile&) = delete;

    // Takes `name` and `storeName` (both owned from now on, also on failure). A size of 0 or of
    // 4 GiB and more is kst::UNSUCCESSFUL.
    NTSTATUS init(KLock* waitLock, KSandbox* sandbox, KString name, KString storeName, uint32_t id, uint64_t size);
    void teardown();

    uint32_t id() const { return id_; }
    const KString& name() const { return name_; }
    const KString& storeName() const { return storeName_; }
    uint64_t size() const { return size_; }
    bool modified() const { return modified_; }
    void markModified();

    uint32_t totalBlocks() const;
    uint32_t presentBlocks() const;
    void setRememberedPresentCount(uint32_t n) {
        if (!modified_) remembered_ = n;
    }
    // The sizes a directory listing or a size query shows; always succeeds.
    void querySizes(KStreamSizes* out);
    bool ensureContainer();
    bool ensureTail();

    // The service's block codes.
    bool serviceWriteBlock(uint32_t index, const void* buffer);  // null: fail the waiters of the block
    bool serviceReadBlock(uint32_t index, void* buffer);
    bool buildBitmap(uint32_t length, uint8_t* buffer, uint32_t* missing);

    // The filter's requests (handled: the IRP was completed and ctx->status holds the answer).
    bool onCreate(FILTER_IRP_CONTEXT* ctx, KsIrp* irp);
    bool onRead(FILTER_IRP_CONTEXT* ctx, KsIrp* irp);
    bool onWrite(FILTER_IRP_CONTEXT* ctx, KsIrp* irp);
    bool onQueryInformation(FILTER_IRP_CONTEXT* ctx, KsIrp* irp);
    bool onSetInformation(FILTER_IRP_CONTEXT* ctx, KsIrp* irp);
    bool onClose(FILTER_IRP_CONTEXT* ctx, KsIrp* irp);

    NTSTATUS readData(uint32_t pid, uint32_t tid, uint64_t offset, uint32_t length, const KIoBuffer& buffer,
                      uint32_t* done);
    NTSTATUS writeData(uint32_t pid, uint32_t tid, uint64_t offset, uint32_t length, const KIoBuffer& buffer,
                       uint32_t* done);
    NTSTATUS requestBlocks(uint32_t pid, uint32_t tid, const uint32_t* indices, uint32_t count);
    NTSTATUS fetchAllBlocks(uint32_t pid, uint32_t tid);
    NTSTATUS materialise(KsFilterDevice* device, KsFileObject* fo);

    KBlockContainerFile& container() { return container_; }
    KTailFile& tail() { return tail_; }

private:
    NTSTATUS requestRange(uint32_t pid, uint32_t tid, uint64_t offset, uint64_t length);
    NTSTATUS waitBatch(KBlockWaiter* records, uint32_t n);
    void completeWaiters(uint32_t block, NTSTATUS result);
    bool stopWaiting();
    NTSTATUS storePath(const wchar_t* tail, const KString& middle, KString* out);
    NTSTATUS setEndOfFileTo(uint64_t size);
    bool onReadWrite(FILTER_IRP_CONTEXT* ctx, KsIrp* irp, bool write);
    NTSTATUS transfer(FILTER_IRP_CONTEXT* ctx, KsIrp* irp, bool write);

    bool modified_;
    KLock* waitLock_;
    KSandbox* sandbox_;
    KString name_;
    KString storeName_;
    uint32_t id_;
    uint64_t size_;
    uint32_t remembered_;
    KBlockContainerFile container_;
    KTailFile tail_;
    KList<KsFileObject*> openObjects_;
    void* fileContext_;
    bool deletePending_;
    KList<KBlockWaiter*> waiters_;
};
