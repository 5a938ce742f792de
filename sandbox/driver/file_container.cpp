/*
 * Keeps a streamed file on disk in two parts: a container that holds only the blocks stored so
 * far, and a tail file read and written at plain offsets. The container works from memory images
 * of its header and block table, which open or create must fill before any block call succeeds.
 * Data goes to disk first, then the block's table entry, then the header. A lock in each object is
 * taken shared for transfers that leave the members alone and exclusive for changes, so close
 * cannot pull the file object away during a transfer.
 */
#include "file_container.h"

#include "file_io.h"

KBlockContainerFile::KBlockContainerFile()
    : handle_(nullptr), fo_(nullptr), open_(false), capacity_(0), table_(nullptr), present_(0) {
    resetHeader();
}

// Leaves a block count of zero, which makes every index check fail while no file is open, but
// keeps the block size readable.
void KBlockContainerFile::resetHeader() {
    kZero(header_, sizeof header_);
    kWriteLe32(header_ + 8, kBlockSize);
}

// Also cleans up after a half-finished open or create, so each resource is tested on its own. The
// caller holds the lock exclusively. Resetting the header matters as much as the releases: with a
// block count of 0, isPresent and hasStorage answer false before they would reach the null table.
void KBlockContainerFile::dropFile() {
    if (table_) ks::poolFree(table_, 0);
    table_ = nullptr;
    if (fo_) ks::foDereference(fo_);
    fo_ = nullptr;
    if (handle_) ks::handleClose(handle_);
    handle_ = nullptr;
    open_ = false;
    present_ = 0;
    capacity_ = 0;
    resetHeader();
}

// An object that is already open returns true without looking at path. Otherwise nothing in the
// file is believed until the header, the sizes and each table entry have been checked against each
// other and against the real end of file.
bool KBlockContainerFile::open(const KString& path, KsFilterDevice* device) {
    KLockHold hold(lock_, true);
    if (open_) return true;
    if (!ntSuccess(openWithObject(path, device, ks::kShareRead, ks::kOpen, &handle_, &fo_))) return false;
    uint64_t eof = 0;
    bool ok = ntSuccess(queryEndOfFile(fo_, &eof)) && eof >= kContainerHeaderBytes &&
              readExactly(fo_, 0, kContainerHeaderBytes, header_);
    uint32_t count = ok ? blockCount() : 0;
    uint64_t start = ok ? dataStart() : 0, end = ok ? dataEnd() : 0;
    if (ok) {
        // start <= end is tested before the subtraction, which would wrap otherwise. The data may
        // not begin inside the table: with 3 blocks, start must be at least 36 + 24 = 60. A count
        // below 65536 keeps the capacity at or under 0xFFFF0000, so sizes and storage offsets fit
        // their 32-bit fields.
        ok = header_[0] == 'P' && header_[1] == 'X' && header_[2] == 'S' && header_[3] == 'F' && header_[4] == 2 &&
             header_[5] == 0 && blockSize() == kBlockSize && count < 65536 && start <= end && end <= eof &&
             start >= kContainerHeaderBytes + 8ull * count && (end - start) % kBlockSize == 0;
    }
    // Storage is appended once per block and never moves: a sound file stores no more blocks than
    // it has, gives each stored block to one entry and keeps its size within the capacity. What
    // breaks that would send writes and reads wherever its table points.
    uint64_t stored = ok ? (end - start) / kBlockSize : 0;
    ok = ok && stored <= count && fileSize() <= uint64_t(kBlockSize) * count;
    // One bit per stored block rides in the table's own request: a failed open rebuilds the
    // container, so a second allocation that could fail would throw good blocks away.
    uint32_t tableBytes = 8 * count, usedBytes = uint32_t((stored + 7) / 8);
    // A file with no blocks is accepted and leaves table_ null; the loops over the count then
    // never run.
    if (ok && count) {
        table_ = static_cast<uint8_t*>(ks::poolAlloc(KPool::Paged, tableBytes + usedBytes, 0));
        ok = table_ && readExactly(fo_, kContainerHeaderBytes, tableBytes, table_);
    }
    if (ok) {
        uint8_t* used = table_ ? table_ + tableBytes : nullptr;
        if (usedBytes) kZero(used, usedBytes);
        present_ = 0;
        for (uint32_t i = 0; i < count && ok; ++i) {
            uint32_t at = offsetOf(i);
            if (at != kNoStorage) {
                uint32_t slot = at / kBlockSize;
                uint8_t bit = uint8_t(1u << (slot % 8));
                // The order of the tests counts: slot must be known to lie below stored before it
                // may index the bitmap. An entry of 196608 gives slot 3 and bit 8 of the first
                // byte; a second entry with the same offset finds that bit set and fails the open.
                if (at % kBlockSize || slot >= stored || (used[slot / 8] & bit))
                    ok = false;
                else
                    used[slot / 8] = uint8_t(used[slot / 8] | bit);
            }
            if (flags(i) & 1) ++present_;
        }
    }
    if (!ok) {
        dropFile();
        return false;
    }
    capacity_ = uint64_t(kBlockSize) * count;
    open_ = true;
    return true;
}

// Builds an empty container: every block absent, none with storage, and the data area of zero
// length directly behind the table. Like open, it returns true at once when a file is already
// open, whatever size was asked for.
bool KBlockContainerFile::create(const KString& path, uint64_t fileSize, KsFilterDevice* device) {
    KLockHold hold(lock_, true);
    if (open_) return true;
    if (fileSize == 0 || fileSize >> 32) return false;
    // Rounds up without overflowing: 65536 bytes give 1 block and 65537 give 2. Size 0 was refused
    // above, since the subtraction would wrap.
    uint32_t count = uint32_t(((fileSize - 1) >> 16) + 1);
    // Tested before the file is opened, because kOverwriteIf would already have emptied an
    // existing file by the time a size was refused.
    if (count >= 65536) return false;
    if (!ntSuccess(openWithObject(path, device, ks::kShareRead, ks::kOverwriteIf, &handle_, &fo_))) return false;
    resetHeader();
    header_[0] = 'P';
    header_[1] = 'X';
    header_[2] = 'S';
    header_[3] = 'F';
    header_[4] = 2;
    kWriteLe32(header_ + 12, count);
    kWriteLe32(header_ + 16, uint32_t(fileSize));
    uint64_t start = kContainerHeaderBytes + 8ull * count;
    kWriteLe64(header_ + 20, start);
    // Start and end are equal while nothing is stored; allocateStorage moves only the end.
    kWriteLe64(header_ + 28, start);
    table_ = static_cast<uint8_t*>(ks::poolAlloc(KPool::Paged, 8 * count, 0));
    bool ok = table_ != nullptr;
    for (uint32_t i = 0; ok && i < count; ++i) {
        setFlags(i, 0);
        kWriteLe32(table_ + 8 * i + 4, kNoStorage);
    }
    ok = ok && writeExactly(fo_, 0, kContainerHeaderBytes, header_) &&
         writeExactly(fo_, kContainerHeaderBytes, 8 * count, table_);
    if (!ok) {
        dropFile();
        return false;
    }
    capacity_ = uint64_t(kBlockSize) * count;
    present_ = 0;
    open_ = true;
    return true;
}

void KBlockContainerFile::close() {
    KLockHold hold(lock_, true);
    dropFile();
}

// Appends room for one block at the end of the data and records its offset relative to dataStart.
// With start 60 and two blocks stored, end is 131132 and the new entry gets 131072. Only the
// memory images change here, so the caller must write the entry and the header afterwards. If the
// file cannot grow, nothing has changed.
bool KBlockContainerFile::allocateStorage(uint32_t index) {
    uint64_t end = dataEnd();
    if (!ntSuccess(setEndOfFile(fo_, end + kBlockSize))) return false;
    kWriteLe32(table_ + 8 * index + 4, uint32_t(end - dataStart()));
    kWriteLe64(header_ + 28, end + kBlockSize);
    return true;
}

bool KBlockContainerFile::writeEntry(uint32_t index) {
    return writeExactly(fo_, kContainerHeaderBytes + 8ull * index, 8, table_ + 8 * index);
}

bool KBlockContainerFile::writeHeader() { return writeExactly(fo_, 0, kContainerHeaderBytes, header_); }

bool KBlockContainerFile::readBlock(uint32_t index, void* buffer) {
    KLockHold hold(lock_, false);
    if (!open_ || index >= blockCount() || !(flags(index) & 1)) return false;
    if (offsetOf(index) == kNoStorage) return true;
    return readExactly(fo_, dataStart() + offsetOf(index), kBlockSize, buffer);
}

// The buffer must hold a full 65536 bytes, even for the last block of the file. If the data write
// fails after storage was allocated, the entry keeps that storage and a later attempt uses it
// again instead of appending more.
bool KBlockContainerFile::writeBlock(uint32_t index, const void* buffer) {
    KLockHold hold(lock_, true);
    if (!open_ || index >= blockCount()) return false;
    // A block already present may hold local writes, so late data from the service is dropped and
    // reported as success.
    if (flags(index) & 1) return true;
    if (offsetOf(index) == kNoStorage && !allocateStorage(index)) return false;
    if (!writeExactly(fo_, dataStart() + offsetOf(index), kBlockSize, buffer)) return false;
    setFlags(index, flags(index) | 1);
    ++present_;
    return writeEntry(index) && writeHeader();
}

// Fails unless the whole range lies within the file size and all its blocks are present; there is
// no short read at the end of the file. When a disk read fails midway, *done tells how many bytes
// were filled before it.
bool KBlockContainerFile::readRange(uint64_t offset, uint32_t length, void* buffer, uint32_t* done) {
    KLockHold hold(lock_, false);
    *done = 0;
    if (!open_) return false;
    if (length == 0) return true;
    // last is inclusive, which is why length 0 had to leave earlier. The next test catches an
    // offset and length that wrap past 64 bits.
    uint64_t last = offset + length - 1;
    if (last < offset || last >= fileSize()) return false;
    uint32_t first = uint32_t(offset / kBlockSize), lastBlock = uint32_t(last / kBlockSize);
    // Presence is checked for all blocks before any is read, so a missing block never leaves a
    // partly filled buffer.
    for (uint32_t b = first; b <= lastBlock; ++b)
        if (!(flags(b) & 1)) return false;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    for (uint32_t b = first; b <= lastBlock; ++b) {
        // Only the first and last blocks can be partial. Offset 65530 with length 10 gives last =
        // 65539: block 0 supplies bytes 65530 to 65535 (6 bytes) and block 1 supplies 0 to 3 (4
        // bytes).
        uint32_t from = b == first ? uint32_t(offset % kBlockSize) : 0;
        uint32_t to = b == lastBlock ? uint32_t(last % kBlockSize) : kBlockSize - 1;
        uint32_t n = to - from + 1;
        if (offsetOf(b) == kNoStorage) {
            // Known content without storage: what a cut left behind reads as zeros.
            kZero(out + *done, n);
        } else if (!readExactly(fo_, dataStart() + offsetOf(b) + from, n, out + *done)) {
            return false;
        }
        *done += n;
    }
    return true;
}

// The limit is the block count, not the file size, so a write may extend the file up to the
// capacity. Blocks finished before a failure stay written and present.
bool KBlockContainerFile::writeRange(uint64_t offset, uint32_t length, const void* buffer) {
    KLockHold hold(lock_, true);
    if (!open_) return false;
    if (length == 0) return true;
    uint64_t last = offset + length - 1;
    if (last < offset || last / kBlockSize >= blockCount()) return false;
    uint32_t first = uint32_t(offset / kBlockSize), lastBlock = uint32_t(last / kBlockSize);
    // A partial write needs a block that is already present, since marking it present would
    // otherwise pass off its unwritten bytes as content. Writing 100 bytes at 65536 ends at byte
    // 99 of block 1, so it is refused while block 1 is absent. Blocks covered in full need no such
    // check.
    if (offset % kBlockSize && !(flags(first) & 1)) return false;
    if (last % kBlockSize != kBlockSize - 1 && !(flags(lastBlock) & 1)) return false;
    const uint8_t* in = static_cast<const uint8_t*>(buffer);
    uint32_t at = 0;
    for (uint32_t b = first; b <= lastBlock; ++b) {
        uint32_t from = b == first ? uint32_t(offset % kBlockSize) : 0;
        uint32_t to = b == lastBlock ? uint32_t(last % kBlockSize) : kBlockSize - 1;
        uint32_t n = to - from + 1;
        if (offsetOf(b) == kNoStorage && !allocateStorage(b)) return false;
        if (!writeExactly(fo_, dataStart() + offsetOf(b) + from, n, in + at)) return false;
        // Present only once its bytes are on disk: a failed write leaves no block readable as content.
        if (!(flags(b) & 1)) ++present_;
        setFlags(b, flags(b) | 3);
        if (!writeEntry(b)) return false;
        at += n;
    }
    if (last >= fileSize()) kWriteLe32(header_ + 16, uint32_t(offset + length));
    // Needed even when the size stays the same, because allocateStorage may have moved the data
    // end in the header.
    return writeHeader();
}

// Changes the logical size only; the container file keeps its length and blocks keep their
// storage. The size cannot exceed the block count times 65536, and 0 is allowed.
bool KBlockContainerFile::setFileSize(uint64_t size) {
    KLockHold hold(lock_, true);
    if (!open_) return false;
    if (size && (size - 1) / kBlockSize >= blockCount()) return false;
    kWriteLe32(header_ + 16, uint32_t(size));
    for (uint32_t b = 0; b < blockCount(); ++b) {
        // A block that starts before the new end is left alone. With size 70000, blocks 0 and 1
        // stay as they are and block 2, starting at 131072, is marked. Marked blocks count as
        // present, so writeBlock no longer fills them with the service's data for a region that
        // was cut.
        if (uint64_t(b) * kBlockSize < size) continue;
        if (!(flags(b) & 1)) ++present_;
        setFlags(b, flags(b) | 3);
    }
    // Many entries may have changed, so the table goes out in one write. Without blocks there is
    // no table to write.
    return writeHeader() && (!blockCount() || writeExactly(fo_, kContainerHeaderBytes, 8 * blockCount(), table_));
}

// The state byte goes to disk at once, and open does not reset it, so isModified still answers
// true after the container is reopened.
bool KBlockContainerFile::markModified() {
    KLockHold hold(lock_, true);
    if (!open_) return false;
    header_[6] = kContainerModifiedState;
    return writeHeader();
}

// Lists blocks whether or not they are present; callers must filter for themselves. The range is
// held to the block count, which also keeps 4 * n far from overflowing.
bool KBlockContainerFile::blocksInRange(uint64_t offset, uint64_t length, uint32_t* count, uint32_t** indices) {
    KLockHold hold(lock_, false);
    *count = 0;
    *indices = nullptr;
    if (!open_) return false;
    if (length == 0) return true;
    uint64_t last = offset + length - 1;
    if (last < offset || last / kBlockSize >= blockCount()) return false;
    uint32_t first = uint32_t(offset / kBlockSize), n = uint32_t(last / kBlockSize) - first + 1;
    uint32_t* list = static_cast<uint32_t*>(ks::poolAlloc(KPool::Paged, 4 * n, 0));
    if (!list) return false;
    for (uint32_t i = 0; i < n; ++i) list[i] = first + i;
    *count = n;
    *indices = list;
    return true;
}

// --- KTailFile ---------------------------------------------------------------------------------------

NTSTATUS KTailFile::openAs(const KString& path, KsFilterDevice* device, uint32_t disposition) {
    KLockHold hold(lock_, true);
    // An open object reports success for either disposition, so calling create on it does not
    // empty the file.
    if (open_) return kst::SUCCESS;
    NTSTATUS s = openWithObject(path, device, 0, disposition, &handle_, &fo_);
    if (ntSuccess(s)) open_ = true;
    return s;
}

NTSTATUS KTailFile::openExisting(const KString& path, KsFilterDevice* device) {
    return openAs(path, device, ks::kOpen);
}
NTSTATUS KTailFile::create(const KString& path, KsFilterDevice* device) {
    return openAs(path, device, ks::kOverwriteIf);
}

NTSTATUS KTailFile::read(uint64_t offset, uint32_t length, void* buffer, uint32_t* done) {
    // A shared hold is enough for writes too: they change no member, and the hold only has to keep
    // close from releasing fo_ during the transfer.
    KLockHold hold(lock_, false);
    *done = 0;
    if (!open_) return kStatusFileClosed;
    return ks::sendRead(nullptr, fo_, offset, length, buffer, done);
}

NTSTATUS KTailFile::write(uint64_t offset, uint32_t length, const void* buffer, uint32_t* done) {
    KLockHold hold(lock_, false);
    *done = 0;
    if (!open_) return kStatusFileClosed;
    return ks::sendWrite(nullptr, fo_, offset, length, buffer, done);
}

NTSTATUS KTailFile::setEndOfFile(uint64_t size) {
    KLockHold hold(lock_, false);
    if (!open_) return kStatusFileClosed;
    // The :: is required, since the member of the same name hides the free function.
    return ::setEndOfFile(fo_, size);
}

NTSTATUS KTailFile::queryEndOfFile(uint64_t* size) {
    KLockHold hold(lock_, false);
    if (!open_) return kStatusFileClosed;
    return ::queryEndOfFile(fo_, size);
}

// Clearing the members makes a repeated call harmless, such as the one from the destructor after
// an explicit close.
void KTailFile::close() {
    KLockHold hold(lock_, true);
    if (fo_) ks::foDereference(fo_);
    if (handle_) ks::handleClose(handle_);
    fo_ = nullptr;
    handle_ = nullptr;
    open_ = false;
}
