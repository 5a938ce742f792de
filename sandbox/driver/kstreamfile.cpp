/*
 * Answers file-system requests on a file whose content arrives block by block, keeping it in two
 * store files: a block container up to a fixed capacity and a tail for the bytes beyond it.
 * onCreate opens both, and the later data paths use them directly. A read or write finds the
 * missing blocks, queues requests for them with the sandbox and sleeps until serviceWriteBlock
 * stores them and wakes the waiters. Setting modified_ is final: from then on reads, writes,
 * queries and new opens are no longer answered from the stores. waitLock_ guards both the waiter
 * list and the list of open file objects.
 */
#include "kstreamfile.h"

#include "kdriver.h"
#include "ksandbox.h"
#include "ksandbox_mgr.h"

namespace {

// Marker offsets a request can carry instead of a byte position. transfer turns the first into the
// file object's current offset on synchronous objects, and the second into the current end of file
// on writes.
constexpr uint64_t kUseFilePointer = 0xFFFFFFFFFFFFFFFEull;
constexpr uint64_t kWriteToEnd = 0xFFFFFFFFFFFFFFFFull;
// Passing this count adds a debug line to a rename; the rename itself goes on.
constexpr uint32_t kTooBigBlocks = 2000;

// Rounds up to 65536-byte blocks: 65536 gives 1, 65537 gives 2. Zero is handled apart because size
// - 1 would wrap.
uint32_t blocksOf(uint64_t size) { return size ? uint32_t(((size - 1) >> 16) + 1) : 0; }

}  // namespace

// Plain memory takes precedence over the IRP and is copied without a bounds check, so the caller
// must keep at + n inside it. With neither target the result is false.
bool KIoBuffer::put(uint32_t at, const void* data, uint32_t n) const {
    if (memory) {
        kCopy(memory + at, data, n);
        return true;
    }
    return irp && ks::irpCopyOut(irp, at, data, n);
}

bool KIoBuffer::get(uint32_t at, void* data, uint32_t n) const {
    if (memory) {
        kCopy(data, memory + at, n);
        return true;
    }
    return irp && ks::irpCopyIn(irp, at, data, n);
}

KStreamFile::KStreamFile()
    : modified_(false),
      waitLock_(nullptr),
      sandbox_(nullptr),
      id_(0),
      size_(0),
      remembered_(0),
      openObjects_(KPool::NonPaged),
      fileContext_(nullptr),
      deletePending_(false),
      waiters_(KPool::NonPaged) {
    name_.init();
    storeName_.init();
}

KStreamFile::~KStreamFile() { teardown(); }

// Both names are stored before the size check, so teardown frees them even when init fails. Sizes
// from 1 to 0xFFFFFFFF pass; zero and anything needing more than 32 bits are refused before the
// sandbox and lock pointers are set.
NTSTATUS KStreamFile::init(KLock* waitLock, KSandbox* sandbox, KString name, KString storeName, uint32_t id,
                           uint64_t size) {
    name_ = name;
    storeName_ = storeName;
    if (size == 0 || size >> 32) return kst::UNSUCCESSFUL;
    waitLock_ = waitLock;
    sandbox_ = sandbox;
    id_ = id;
    size_ = size;
    return kst::SUCCESS;
}

void KStreamFile::teardown() {
    container_.close();
    tail_.close();
    openObjects_.clear();
    waiters_.clear();
    fileContext_ = nullptr;
    name_.free();
    storeName_.free();
}

// Until the container is open the count is derived from the size given to init. A modified file
// reports 0, as it is no longer streamed.
uint32_t KStreamFile::totalBlocks() const {
    if (modified_) return 0;
    if (container_.isOpen()) return container_.blockCount();
    return blocksOf(size_);
}

// remembered_ stands in for the container's own count until the container is open.
uint32_t KStreamFile::presentBlocks() const {
    if (modified_) return 0;
    if (container_.isOpen()) return container_.presentCount();
    return remembered_;
}

// The early return makes repeated calls harmless: the container is marked and the id handed to the
// sandbox's list once per object. Nothing here sets the flag back.
void KStreamFile::markModified() {
    if (modified_) return;
    modified_ = true;
    (void)container_.markModified();
    if (sandbox_) (void)sandbox_->addModifiedFile(id_);
}

// Once both stores are open, the container's size field replaces size_, since writes and cuts move
// it. The tail counts only when the container is full; otherwise the file ends inside the
// container. A full container of 65536 bytes and a tail of 100 give 65636.
void KStreamFile::querySizes(KStreamSizes* out) {
    uint64_t eof = size_;
    if (container_.isOpen() && tail_.isOpen()) {
        eof = container_.fileSize();
        uint64_t tailSize = 0;
        if (eof == container_.capacity() && ntSuccess(tail_.queryEndOfFile(&tailSize))) eof += tailSize;
    }
    out->endOfFile = eof;
    // The 4096 fallback also keeps the division below from dividing by zero. An end of file of
    // 5000 then gives an allocation of 8192.
    uint64_t cluster = sandbox_ && sandbox_->clusterSize() ? sandbox_->clusterSize() : 4096;
    out->allocation = uint32_t((eof + cluster - 1) / cluster * cluster);
}

// Builds folder, backslash, middle and optional tail. On failure the partial string is freed here;
// on success the caller must free it.
NTSTATUS KStreamFile::storePath(const wchar_t* tail, const KString& middle, KString* out) {
    out->init();
    NTSTATUS s = out->append(sandbox_->storeFolder(), KPool::Paged, false);
    if (ntSuccess(s)) s = out->append(L"\\", 2, KPool::Paged, false);
    if (ntSuccess(s)) s = out->append(middle, KPool::Paged, false);
    if (ntSuccess(s) && tail) s = out->append(tail, -1, KPool::Paged, false);
    if (!ntSuccess(s)) out->free();
    return s;
}

// Opens the stored container or creates a new one, and does nothing but the modified check when it
// is already open. It can return true and have just set modified_, so onCreate tests that flag
// again afterwards.
bool KStreamFile::ensureContainer() {
    if (!container_.isOpen()) {
        if (!sandbox_) return false;
        KString path;
        if (!ntSuccess(storePath(nullptr, storeName_, &path))) return false;
        KsFilterDevice* device = filterOfPath(path);
        bool opened = container_.open(path, device);
        // A container of another block count holds an earlier size of the file, whose blocks are
        // not this one's. Only the count tells: writes and cuts within the capacity move the size
        // field of a sound one. A container that records the file as changed stays, since that is
        // final.
        if (opened && !container_.isModified() && container_.blockCount() != blocksOf(size_)) {
            container_.close();
            opened = false;
        }
        if (!opened) {
            // The folders must exist before the container file can be created in them. The result
            // of create is not looked at, because isOpen at the end decides.
            createFolderChain(path, sandbox_->storeFolder().chars(), device);
            (void)container_.create(path, size_, device);
        }
        path.free();
    }
    // Carries the mark recorded in the container over to this object, so a file changed in an
    // earlier session is treated as changed again.
    if (container_.isModified()) markModified();
    return container_.isOpen();
}

// Same open-or-create pattern as the container, but the path is built from name_ plus a suffix
// instead of storeName_, and there is no size to compare.
bool KStreamFile::ensureTail() {
    if (tail_.isOpen()) return true;
    if (!sandbox_) return false;
    KString path;
    if (!ntSuccess(storePath(L".epd", name_, &path))) return false;
    KsFilterDevice* device = filterOfPath(path);
    if (!ntSuccess(tail_.openExisting(path, device))) {
        createFolderChain(path, sandbox_->storeFolder().chars(), device);
        (void)tail_.create(path, device);
    }
    path.free();
    return tail_.isOpen();
}

// --- blocks from the service -------------------------------------------------------------------------

bool KStreamFile::stopWaiting() {
    // Either the deleting flag or the signaled teardown event ends a wait. A sandbox without an
    // event counts as not signaled.
    if (sandbox_->isDeleting()) return true;
    KsEvent* e = sandbox_->teardownEvent();
    return e && ks::eventIsSignaled(e);
}

// Takes at most four records, the size of the event array. The records live on the stack of
// requestBlocks, so they must be out of waiters_ before this returns, on success and failure
// alike.
NTSTATUS KStreamFile::waitBatch(KBlockWaiter* records, uint32_t n) {
    ks::KsLocalEvent* events[4];
    for (uint32_t i = 0; i < n; ++i) {
        events[i] = &records[i].event;
        waitLock_->acquireExclusive();
        // Linked before the request is queued, so that an answer arriving at once already finds
        // the record.
        NTSTATUS s = waiters_.append(&records[i]);
        waitLock_->release();
        if (!ntSuccess(s)) {
            // Without a list entry completeWaiters cannot reach this record; signaling it here
            // keeps the wait for all events from hanging on it.
            records[i].result = s;
            ks::localEventSet(&records[i].event);
        }
        if (ntSuccess(s))
            (void)sandbox_->queueBlockRequest(records[i].processId, records[i].threadId, id_, records[i].block);
    }
    for (;;) {
        // The 500 ms limit turns the wait into a poll, so teardown and blocks whose wake-up was
        // missed are noticed.
        NTSTATUS w = ks::localEventWaitAll(events, n, 500);
        if (w == kst::SUCCESS) break;
        if (w != kst::TIMEOUT) {
            for (uint32_t i = 0; i < n; ++i) records[i].result = kst::UNSUCCESSFUL;
            break;
        }
        if (stopWaiting()) {
            // The results of the whole batch are overwritten, including those of blocks that had
            // already arrived.
            for (uint32_t i = 0; i < n; ++i) records[i].result = kst::INVALID_DEVICE_REQUEST;
            break;
        }
        // A block may have been stored for another waiter meanwhile.
        for (uint32_t i = 0; i < n; ++i) {
            // This also covers a block stored after requestBlocks found it missing but before its
            // record was linked, for which no wake-up came.
            if (!container_.isPresent(records[i].block)) continue;
            records[i].result = kst::SUCCESS;
            ks::localEventSet(&records[i].event);
        }
    }
    // Taking the lock exclusively waits out a completeWaiters that is still walking the list, so
    // nobody touches the records afterwards. A record whose append failed is simply not found.
    waitLock_->acquireExclusive();
    for (uint32_t i = 0; i < n; ++i) {
        KLink* l = waiters_.find(&records[i]);
        if (l != waiters_.end()) waiters_.erase(l);
    }
    waitLock_->release();
    for (uint32_t i = 0; i < n; ++i)
        if (!ntSuccess(records[i].result)) return records[i].result;
    return kst::SUCCESS;
}

// Skips present blocks and asks for the rest in groups of four, waiting for one group before
// starting the next: ten missing blocks go as 4, 4 and 2. A failed group abandons the remainder.
NTSTATUS KStreamFile::requestBlocks(uint32_t pid, uint32_t tid, const uint32_t* indices, uint32_t count) {
    KBlockWaiter records[4];
    uint32_t n = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (container_.isPresent(indices[i])) continue;
        KBlockWaiter& r = records[n++];
        r.init();
        r.block = indices[i];
        r.processId = pid;
        r.threadId = tid;
        if (n == 4) {
            NTSTATUS s = waitBatch(records, n);
            if (!ntSuccess(s)) return s;
            n = 0;
        }
    }
    return n ? waitBatch(records, n) : kst::SUCCESS;
}

// blocksInRange hands back an allocated index list, which is released here whatever the outcome of
// the wait.
NTSTATUS KStreamFile::requestRange(uint32_t pid, uint32_t tid, uint64_t offset, uint64_t length) {
    uint32_t count = 0;
    uint32_t* indices = nullptr;
    if (!container_.blocksInRange(offset, length, &count, &indices)) return kst::ACCESS_DENIED;
    NTSTATUS s = requestBlocks(pid, tid, indices, count);
    if (indices) ks::poolFree(indices, 0);
    return s;
}

NTSTATUS KStreamFile::fetchAllBlocks(uint32_t pid, uint32_t tid) {
    if (!container_.fileSize()) return kst::SUCCESS;
    return requestRange(pid, tid, 0, container_.fileSize());
}

// Does not stop at the first match, since several threads may wait for the same block. The result
// is written before the event is set, so a woken thread reads the final value. A shared lock is
// enough because the list itself is not changed.
void KStreamFile::completeWaiters(uint32_t block, NTSTATUS result) {
    waitLock_->acquireShared();
    for (KLink* l = waiters_.begin(); l != waiters_.end(); l = l->next) {
        KBlockWaiter* w = KList<KBlockWaiter*>::at(l);
        if (w->block != block) continue;
        w->result = result;
        ks::localEventSet(&w->event);
    }
    waitLock_->release();
}

bool KStreamFile::serviceWriteBlock(uint32_t index, const void* buffer) {
    if (modified_) return true;
    // A null buffer reports that the block cannot be supplied: its waiters fail at once instead of
    // waiting on.
    if (!buffer) {
        completeWaiters(index, kst::UNSUCCESSFUL);
        return true;
    }
    // The block is stored before anyone is woken, because the woken threads read it from the
    // container.
    if (!ensureContainer() || !container_.writeBlock(index, buffer)) return false;
    completeWaiters(index, kst::SUCCESS);
    return true;
}

// When the block cannot be read the buffer is zeroed, so the caller does not see old memory; the
// two earlier exits leave it untouched.
bool KStreamFile::serviceReadBlock(uint32_t index, void* buffer) {
    if (modified_) return false;
    if (!ensureContainer()) return false;
    if (container_.readBlock(index, buffer)) return true;
    kZero(buffer, kBlockSize);
    return false;
}

// Bits past the last block are set as if present, so the padding of the last byte does not look
// missing. Ten blocks need two bytes, and bits 10 to 15 are set without entering the count.
bool KStreamFile::buildBitmap(uint32_t length, uint8_t* buffer, uint32_t* missing) {
    if (modified_ || !ensureContainer()) return false;
    uint32_t count = container_.blockCount(), bytes = (count + 7) / 8;
    if (length < bytes) return false;
    kZero(buffer, bytes);
    *missing = 0;
    for (uint32_t b = 0; b < bytes * 8; ++b) {
        if (b >= count || container_.isPresent(b))
            buffer[b / 8] = uint8_t(buffer[b / 8] | (1u << (b % 8)));
        else
            ++*missing;
    }
    return true;
}

// --- data ----------------------------------------------------------------------------------------------

NTSTATUS KStreamFile::readData(uint32_t pid, uint32_t tid, uint64_t offset, uint32_t length, const KIoBuffer& out,
                               uint32_t* done) {
    *done = 0;
    // S is the current file size and C the container's capacity; tail offset 0 is file offset C.
    // With both at 65536, a read of 1000 bytes at 65000 takes 536 from the container and 464 from
    // the tail.
    uint64_t S = container_.fileSize(), C = container_.capacity();
    uint64_t partEnd = 0, tailOffset = 0;
    uint32_t tailLength = 0;
    bool containerPart = offset < S;
    if (containerPart) {
        partEnd = offset + length < S ? offset + length : S;
        if (offset + length > S && S == C) tailLength = uint32_t(offset + length - S);
    } else {
        // When S is below C the file ends inside the container, so there is no tail to read.
        if (S != C) return kst::END_OF_FILE;
        tailOffset = offset - C;
        tailLength = length;
    }
    uint32_t fromContainer = 0;
    if (containerPart) {
        uint64_t n = partEnd - offset;
        // The whole container part is fetched before any copying; a refused or abandoned wait
        // reaches the caller as ACCESS_DENIED.
        NTSTATUS s = requestRange(pid, tid, offset, n);
        if (!ntSuccess(s)) return kst::ACCESS_DENIED;
        uint8_t* bounce = static_cast<uint8_t*>(ks::poolAlloc(KPool::NonPaged, kBlockSize, 0));
        if (!bounce) return kst::INSUFFICIENT_RESOURCES;
        for (uint64_t at = 0; at < n;) {
            uint32_t piece = n - at < kBlockSize ? uint32_t(n - at) : kBlockSize, got = 0;
            // After the fetch the bytes must be there, so a short container read is an error. In
            // the tail loop below a short read just marks the end of the file.
            if (!container_.readRange(offset + at, piece, bounce, &got) || got != piece ||
                !out.put(uint32_t(at), bounce, piece)) {
                ks::poolFree(bounce, 0);
                return kst::ACCESS_DENIED;
            }
            at += piece;
        }
        ks::poolFree(bounce, 0);
        fromContainer = uint32_t(n);
    }
    uint32_t fromTail = 0;
    if (tailLength) {
        uint8_t* bounce = static_cast<uint8_t*>(ks::poolAlloc(KPool::NonPaged, kBlockSize, 0));
        if (!bounce) {
            // Bytes already copied from the container are returned as a short but successful read.
            if (!containerPart) return kst::INSUFFICIENT_RESOURCES;
            *done = fromContainer;
            return kst::SUCCESS;
        }
        NTSTATUS s = kst::SUCCESS;
        while (fromTail < tailLength) {
            uint32_t piece = tailLength - fromTail < kBlockSize ? tailLength - fromTail : kBlockSize, got = 0;
            s = tail_.read(tailOffset + fromTail, piece, bounce, &got);
            if (!ntSuccess(s) || !got) break;
            if (!out.put(fromContainer + fromTail, bounce, got)) {
                s = kst::ACCESS_DENIED;
                break;
            }
            fromTail += got;
            if (got < piece) break;
        }
        ks::poolFree(bounce, 0);
        // A tail error matters only if nothing at all was read; otherwise the bytes gathered so
        // far are reported as success.
        if (!ntSuccess(s) && !fromTail) {
            if (!containerPart) return s;
            // The container's bytes stand; the tail adds nothing.
        }
    }
    *done = fromContainer + fromTail;
    return kst::SUCCESS;
}

NTSTATUS KStreamFile::writeData(uint32_t pid, uint32_t tid, uint64_t offset, uint32_t length, const KIoBuffer& in,
                                uint32_t* done) {
    *done = 0;
    // The split is at the capacity, not the current size, so a write past the end of a shortened
    // file still lands in the container. length must not be zero, because partEnd - 1 below would
    // name the wrong block; onReadWrite filters that out.
    uint64_t C = container_.capacity();
    uint64_t partEnd = 0, tailOffset = 0;
    uint32_t tailLength = 0, fromContainer = 0;
    if (offset >= C) {
        tailOffset = offset - C;
        tailLength = length;
    } else {
        partEnd = offset + length < C ? offset + length : C;
        if (offset + length > C) tailLength = uint32_t(offset + length - C);
        // Only the edge blocks can be partly overwritten and need their old content; those between
        // are replaced whole. With 65536-byte blocks, 150000 bytes at 60000 fetch blocks 0 and 3,
        // while 1 and 2 are not requested.
        uint32_t first = uint32_t(offset / kBlockSize), last = uint32_t((partEnd - 1) / kBlockSize);
        uint32_t need[2] = {first, last};
        NTSTATUS s = requestBlocks(pid, tid, need, first == last ? 1 : 2);
        if (!ntSuccess(s)) return kst::ACCESS_DENIED;
        uint64_t n = partEnd - offset;
        uint8_t* bounce = static_cast<uint8_t*>(ks::poolAlloc(KPool::NonPaged, kBlockSize, 0));
        if (!bounce) return kst::INSUFFICIENT_RESOURCES;
        for (uint64_t at = 0; at < n;) {
            // Pieces end on block boundaries so that each needs only blocks already present.
            uint64_t pos = offset + at;
            // In the same example the pieces are 5536, 65536, 65536 and 13392 bytes.
            uint32_t room = kBlockSize - uint32_t(pos % kBlockSize);
            uint32_t piece = n - at < room ? uint32_t(n - at) : room;
            if (!in.get(uint32_t(at), bounce, piece) || !container_.writeRange(pos, piece, bounce)) {
                ks::poolFree(bounce, 0);
                return kst::ACCESS_DENIED;
            }
            at += piece;
        }
        ks::poolFree(bounce, 0);
        fromContainer = uint32_t(n);
    }
    uint32_t fromTail = 0;
    if (tailLength) {
        uint8_t* bounce = static_cast<uint8_t*>(ks::poolAlloc(KPool::NonPaged, kBlockSize, 0));
        if (!bounce) return kst::INSUFFICIENT_RESOURCES;
        NTSTATUS s = kst::SUCCESS;
        while (fromTail < tailLength) {
            uint32_t piece = tailLength - fromTail < kBlockSize ? tailLength - fromTail : kBlockSize, put = 0;
            if (!in.get(fromContainer + fromTail, bounce, piece)) {
                s = kst::ACCESS_DENIED;
                break;
            }
            s = tail_.write(tailOffset + fromTail, piece, bounce, &put);
            if (!ntSuccess(s)) break;
            fromTail += put;
            if (put < piece) break;
        }
        ks::poolFree(bounce, 0);
        // Unlike in readData, a tail error fails the whole request and *done stays 0, even if the
        // container part is already stored.
        if (!ntSuccess(s)) return s;
    }
    *done = fromContainer + fromTail;
    return kst::SUCCESS;
}

// --- IRPs ----------------------------------------------------------------------------------------------

NTSTATUS KStreamFile::transfer(FILTER_IRP_CONTEXT* ctx, KsIrp* irp, bool write) {
    ks::IrpInfo info;
    ks::irpInfo(irp, &info);
    uint64_t offset = info.offset;
    bool sync = ks::foSynchronous(info.file);
    if (sync && offset == kUseFilePointer) offset = ks::foCurrentOffset(info.file);
    uint32_t length = info.length;
    if (write && offset == kWriteToEnd) {
        KStreamSizes sz;
        querySizes(&sz);
        offset = sz.endOfFile;
    }
    // Paging writes must not extend the file. One that starts at or past the end succeeds with 0
    // bytes, and one that crosses it is cut: with an end of 5000, 4096 bytes at 4096 become 904.
    if (write && info.paging) {
        KStreamSizes sz;
        querySizes(&sz);
        if (offset >= sz.endOfFile) {
            completeHandled(ctx, irp, kst::SUCCESS, 0);
            return kst::SUCCESS;
        }
        if (offset + length > sz.endOfFile) length = uint32_t(sz.endOfFile - offset);
    }
    if (!ks::irpHasBuffer(irp)) {
        completeHandled(ctx, irp, kst::ACCESS_DENIED, 0);
        return kst::ACCESS_DENIED;
    }
    KIoBuffer buffer{irp, nullptr};
    uint32_t done = 0;
    NTSTATUS s = write ? writeData(ctx->processId, ctx->threadId, offset, length, buffer, &done)
                       : readData(ctx->processId, ctx->threadId, offset, length, buffer, &done);
    if (!ntSuccess(s)) {
        completeHandled(ctx, irp, s, 0);
        return s;
    }
    // Paging I/O must leave the file position alone.
    if (sync && !info.paging) ks::foSetCurrentOffset(info.file, offset + done);
    // The IRP has to be marked before it is completed, as it may be gone afterwards; a marked IRP
    // obliges the dispatch path to report pending, hence the status set below.
    ks::irpMarkPending(irp);
    completeHandled(ctx, irp, s, done);
    ctx->status = kStatusPending;
    return s;
}

// Reads and writes of the whole stream are answered from the block container; a zero-length
// request completes at once without touching it.
bool KStreamFile::onReadWrite(FILTER_IRP_CONTEXT* ctx, KsIrp* irp, bool write) {
    ks::IrpInfo info;
    ks::irpInfo(irp, &info);
    // Returning false means the IRP has not been completed here. Requests with a minor function
    // are left alone in the same way.
    if (modified_ || info.minor != 0) return false;
    if (info.length == 0) {
        completeHandled(ctx, irp, kst::SUCCESS, 0);
        return true;
    }
    // The thread's top-level IRP is cleared while the transfer does I/O of its own on the store
    // files, and must be put back before returning.
    void* top = ks::topLevelIrpExchange(nullptr);
    (void)transfer(ctx, irp, write);
    ks::topLevelIrpExchange(top);
    return true;
}

bool KStreamFile::onRead(FILTER_IRP_CONTEXT* ctx, KsIrp* irp) { return onReadWrite(ctx, irp, false); }

bool KStreamFile::onWrite(FILTER_IRP_CONTEXT* ctx, KsIrp* irp) { return onReadWrite(ctx, irp, true); }

// The file below answers first and supplies the other fields; then the two sizes are overwritten
// with those of the streamed content. A buffer overflow is accepted because the fixed part is
// filled in even then.
bool KStreamFile::onQueryInformation(FILTER_IRP_CONTEXT* ctx, KsIrp* irp) {
    if (modified_) return false;
    ks::IrpInfo info;
    ks::irpInfo(irp, &info);
    NTSTATUS s = ks::irpForwardAndWait(ctx->device, irp);
    uint8_t* b = static_cast<uint8_t*>(ks::irpSystemBuffer(irp));
    if (b && (ntSuccess(s) || s == kStatusBufferOverflow)) {
        KStreamSizes sz;
        querySizes(&sz);
        uint32_t at = 0xFFFFFFFF;  // where allocation size and end of file lie
        // The length checks ensure that both 8-byte fields fit: at offset 40 they end at 56, well
        // within 104.
        if (info.infoClass == 5 && info.length >= 24) at = 0;
        if (info.infoClass == 18 && info.length >= 104) at = 40;
        if (info.infoClass == 34 && info.length >= 56) at = 32;
        if (at != 0xFFFFFFFF) {
            kWriteLe64(b + at, sz.allocation);
            kWriteLe64(b + at + 8, sz.endOfFile);
        }
    }
    completeHandled(ctx, irp, s, ks::irpInformation(irp));
    return true;
}

// Emptying the tail on a cut keeps its old bytes from reappearing when the file grows again. With
// a capacity of 65536, a size of 70000 fills the container and leaves 4464 in the tail; 40000
// leaves the tail empty.
NTSTATUS KStreamFile::setEndOfFileTo(uint64_t size) {
    uint64_t C = container_.capacity();
    if (size <= C) {
        (void)container_.setFileSize(size);
        return tail_.setEndOfFile(0);
    }
    (void)container_.setFileSize(C);
    return tail_.setEndOfFile(size - C);
}

bool KStreamFile::onSetInformation(FILTER_IRP_CONTEXT* ctx, KsIrp* irp) {
    if (modified_) return false;
    ks::IrpInfo info;
    ks::irpInfo(irp, &info);
    const uint8_t* b = static_cast<const uint8_t*>(ks::irpSystemBuffer(irp));
    NTSTATUS answer;
    switch (info.infoClass) {
    case 13:  // disposition
        if (info.length == 0 || !b) {
            answer = kStatusInfoLengthMismatch;
            break;
        }
        answer = ks::irpForwardAndWait(ctx->device, irp);
        // Recorded after the file below has accepted it, and a zero byte withdraws an earlier
        // request. onClose acts on the flag when the last object goes.
        if (ntSuccess(answer)) deletePending_ = b[0] != 0;
        break;
    case 20:  // end of file
        if (info.length < 8 || !b) {
            answer = kStatusInfoLengthMismatch;
            break;
        }
        // The memory manager can refuse a new size while the file is mapped, so it is asked before
        // either store changes.
        if (!ks::foCanTruncate(info.file, kReadLe64(b))) {
            answer = kStatusUserMappedFile;
            break;
        }
        answer = setEndOfFileTo(kReadLe64(b));
        break;
    case 19: {  // allocation
        ks::debugPrintName("[ZAVODRV] File(", name_, ") try to SetInformation FileAllocationInformation\n");
        if (info.length < 8 || !b) {
            answer = kStatusInfoLengthMismatch;
            break;
        }
        KStreamSizes sz;
        querySizes(&sz);
        uint64_t want = kReadLe64(b);
        answer = kst::SUCCESS;
        // A smaller allocation cuts the file, while a larger one succeeds without reserving
        // anything: with an end of 5000, 4096 cuts and 8192 changes nothing.
        if (want < sz.endOfFile) {
            if (!ks::foCanTruncate(info.file, want))
                answer = kStatusUserMappedFile;
            else
                (void)setEndOfFileTo(want);
        }
        break;
    }
    case 11:  // link
    case 39:  // valid data length
        answer = kst::NOT_SUPPORTED;
        break;
    case 14:  // position
        if (info.length < 8 || !b) {
            answer = kStatusInfoLengthMismatch;
            break;
        }
        ks::foSetCurrentOffset(info.file, kReadLe64(b));
        answer = kst::SUCCESS;
        break;
    case 10: {  // rename
        ks::debugPrintName("[ZAVODRV] File(", name_, ") try to SetInformation FileRenameInformation\n");
        // Every block first: a rename that cannot be filled must not leave a renamed empty file.
        answer = fetchAllBlocks(ctx->processId, ctx->threadId);
        if (!ntSuccess(answer)) break;
        answer = ks::irpForwardAndWait(ctx->device, irp);
        if (!ntSuccess(answer)) break;
        uint32_t blocks = container_.blockCount();
        // Marked after the rename has succeeded but before the copy, so from here on requests are
        // no longer served from the stores. If the copy fails, its status becomes the answer while
        // the rename and the mark stand.
        markModified();
        if (blocks > kTooBigBlocks)
            ks::debugPrintName("[ZAVODRV] File(", name_, ") try to SetInformation FileRenameInformation : Too Big\n");
        NTSTATUS m = materialise(ctx->device, info.file);
        if (!ntSuccess(m)) answer = m;
        break;
    }
    default:
        return false;
    }
    completeHandled(ctx, irp, answer, 0);
    return true;
}

// Copies the container and then the tail into the real file. It requests no blocks itself, so
// fetchAllBlocks must have succeeded first; a missing block ends the copy with an error.
NTSTATUS KStreamFile::materialise(KsFilterDevice* device, KsFileObject* fo) {
    uint8_t* buffer = static_cast<uint8_t*>(ks::poolAlloc(KPool::NonPaged, kBlockSize, 0));
    if (!buffer) return kst::INSUFFICIENT_RESOURCES;
    uint64_t S = container_.fileSize(), C = container_.capacity();
    uint32_t piece = 0;
    NTSTATUS s = kst::SUCCESS;
    for (uint64_t at = 0; at < S && ntSuccess(s); at += kBlockSize) {
        // Pauses 50 ms after every 500 pieces; the counter runs on through the tail loop. 2000
        // pieces give four pauses.
        if (++piece % 500 == 0) ks::sleepMs(50);
        uint32_t n = S - at < kBlockSize ? uint32_t(S - at) : kBlockSize, got = 0, put = 0;
        if (!container_.readRange(at, n, buffer, &got) || got != n) {
            s = kst::UNSUCCESSFUL;
            break;
        }
        s = ks::sendWrite(device, fo, at, n, buffer, &put);
    }
    if (ntSuccess(s) && S == C) {
        for (uint64_t at = 0;; at += kBlockSize) {
            if (++piece % 500 == 0) ks::sleepMs(50);
            uint32_t got = 0, put = 0;
            NTSTATUS r = tail_.read(at, kBlockSize, buffer, &got);
            // A tail whose length is an exact multiple of the piece size ends here, on an empty
            // read; other lengths end at the short piece below.
            if (r == kst::END_OF_FILE || (ntSuccess(r) && !got)) break;
            if (!ntSuccess(r)) {
                s = r;
                break;
            }
            s = ks::sendWrite(device, fo, C + at, got, buffer, &put);
            if (!ntSuccess(s) || got < kBlockSize) break;
        }
    }
    ks::poolFree(buffer, 0);
    return s;
}

bool KStreamFile::onCreate(FILTER_IRP_CONTEXT* ctx, KsIrp* irp) {
    if (modified_) return false;
    KSandboxMgr* mgr = g_driver.sandboxMgr;
    ks::IrpInfo info;
    ks::irpInfo(irp, &info);
    if (mgr->isPlaceholderProgram()) {
        KString path;
        // This copies the buffer pointer, not the text, so path must not be freed here.
        mgr->getPlaceholderPath(&path);
        // The reparse status makes the I/O manager start the open again under the new name. This
        // comes before the stores are opened, so such a program does not cause them to be created.
        if (path.length && ks::foReplaceName(info.file, path))
            completeHandled(ctx, irp, kStatusReparse, 0);
        else
            completeHandled(ctx, irp, kst::ACCESS_DENIED, 0);
        return true;
    }
    if (!ensureContainer() || !ensureTail()) {
        completeHandled(ctx, irp, kst::ACCESS_DENIED, 0);
        return true;
    }
    if (modified_) return false;  // the container said so
    // Such an open is for the parent directory, not for the file's content.
    if (info.stackFlags & ks::kSlOpenTargetDirectory) return false;
    // The disposition sits in the top 8 bits; the lower 24 hold the option flags.
    uint32_t disposition = info.createOptions >> 24;
    bool willChange = disposition == ks::kSupersede || disposition == ks::kOverwrite || disposition == ks::kOverwriteIf;
    bool deleteOnClose = (info.createOptions & ks::kFileDeleteOnClose) != 0;
    NTSTATUS s = ks::irpForwardAndWait(ctx->device, irp);
    if (ntSuccess(s)) {
        uint64_t realSize = 0;
        // A real length above zero means the file below holds content of its own, so the stores no
        // longer speak for it.
        if (ntSuccess(queryEndOfFile(info.file, &realSize)) && realSize) willChange = true;
        waitLock_->acquireExclusive();
        if (willChange) {
            markModified();
        } else {
            if (deleteOnClose) deletePending_ = true;
            (void)openObjects_.append(info.file);
            // Registered for the first open and kept until the last close. If registration fails
            // the field stays null and the next open tries again.
            if (!fileContext_) {
                void* context = ks::foFsContext(info.file);
                if (context && ntSuccess(sandbox_->registerFileContext(context, this))) fileContext_ = context;
            }
        }
        waitLock_->release();
    }
    completeHandled(ctx, irp, s, ks::irpInformation(irp));
    return true;
}

// Does not test modified_, so objects opened before the file was changed still leave the list. The
// IRP is not completed here, hence the constant false.
bool KStreamFile::onClose(FILTER_IRP_CONTEXT*, KsIrp* irp) {
    ks::IrpInfo info;
    ks::irpInfo(irp, &info);
    waitLock_->acquireExclusive();
    KLink* l = openObjects_.find(info.file);
    if (l != openObjects_.end()) {
        openObjects_.erase(l);
        if (openObjects_.empty()) {
            if (fileContext_) sandbox_->unregisterFileContext(fileContext_);
            fileContext_ = nullptr;
            // The delete takes effect with the last close, after which the stored blocks must not
            // be served for a new file of that name.
            if (deletePending_) markModified();
        }
    }
    waitLock_->release();
    return false;
}
