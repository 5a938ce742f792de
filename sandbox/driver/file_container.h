// The two files behind a streamed file: the block container ("PXSF" version 2: a 36-byte header,
// a table of 8-byte block entries and the stored 65536-byte blocks in the order first stored) and
// the tail file (".epd"), which holds what lies beyond the container's capacity.
#pragma once

#include "klib/kservices_fs.h"

// Fixed by the format: open rejects any other size, and create rounds with a shift by 16 that must
// agree with it.
constexpr uint32_t kBlockSize = 65536;
constexpr uint32_t kContainerHeaderBytes = 36;
// Cannot collide with a real offset: offsets are multiples of 65536 and, with at most 65535
// blocks, reach 0xFFFE0000 at most.
constexpr uint32_t kNoStorage = 0xFFFFFFFF;
constexpr uint8_t kContainerModifiedState = 11;

// Each block is in one of three states: absent, present with storage, or present without storage.
// An object can be opened again after close. The lock covers the public calls that touch the file,
// while the small getters read the members without it.
class KBlockContainerFile {
public:
    KBlockContainerFile();
    ~KBlockContainerFile() { close(); }
    KBlockContainerFile(const KBlockContainerFile&) = delete;
    KBlockContainerFile& operator=(const KBlockContainerFile&) = delete;

    bool open(const KString& path, KsFilterDevice* device);
    bool create(const KString& path, uint64_t fileSize, KsFilterDevice* device);
    void close();

    bool readBlock(uint32_t index, void* buffer);
    bool writeBlock(uint32_t index, const void* buffer);  // from the service; a present block stays
    bool readRange(uint64_t offset, uint32_t length, void* buffer, uint32_t* done);
    bool writeRange(uint64_t offset, uint32_t length, const void* buffer);
    bool setFileSize(uint64_t size);
    bool markModified();
    // Every block index of the range (from paged pool; the caller frees it with tag 0).
    bool blocksInRange(uint64_t offset, uint64_t length, uint32_t* count, uint32_t** indices);

    bool isOpen() const { return open_; }
    // The next three read the header image in memory, so they answer without disk access, also
    // when no file is open.
    uint32_t blockSize() const { return kReadLe32(header_ + 8); }
    uint32_t blockCount() const { return kReadLe32(header_ + 12); }
    uint32_t fileSize() const { return kReadLe32(header_ + 16); }
    // The most bytes the container can ever hold, fixed by its block count; fileSize() may be
    // smaller.
    uint64_t capacity() const { return capacity_; }
    uint32_t presentCount() const { return present_; }
    bool isModified() const { return open_ && header_[6] == kContainerModifiedState; }
    // The index test comes first because table_ is null when no file is open or the file has no
    // blocks.
    bool isPresent(uint32_t index) const { return index < blockCount() && (flags(index) & 1); }
    bool hasStorage(uint32_t index) const { return index < blockCount() && offsetOf(index) != kNoStorage; }
    KsFileObject* fileObject() const { return fo_; }

private:
    // Bit 0 marks a block as present. Bit 1 is added by writeRange and setFileSize but not by
    // writeBlock, so it sets local changes apart from content the service delivered.
    uint32_t flags(uint32_t i) const { return kReadLe32(table_ + 8 * i); }
    // Relative to dataStart(), or kNoStorage; add dataStart() to get a position in the file.
    uint32_t offsetOf(uint32_t i) const { return kReadLe32(table_ + 8 * i + 4); }
    uint64_t dataStart() const { return kReadLe64(header_ + 20); }
    uint64_t dataEnd() const { return kReadLe64(header_ + 28); }
    void setFlags(uint32_t i, uint32_t f) { kWriteLe32(table_ + 8 * i, f); }
    // This and the other private helpers take no lock themselves; the calling method must already
    // hold it.
    bool allocateStorage(uint32_t index);
    bool writeEntry(uint32_t index);
    bool writeHeader();
    void resetHeader();
    void dropFile();

    KsHandle handle_;
    KsFileObject* fo_;
    KLock lock_;
    bool open_;
    // The exact bytes of the file's header, little-endian, so it can be read and written in one
    // piece.
    uint8_t header_[kContainerHeaderBytes];
    uint64_t capacity_;
    // The entries as they lie on disk, 8 bytes each: flags, then offset. After open the same
    // allocation also carries the bitmap used for checking, so only the first 8 * blockCount()
    // bytes are table.
    uint8_t* table_;
    // Must match the number of entries with bit 0 set; whoever sets that bit first raises it.
    uint32_t present_;
};

// Unlike the container, it passes on the status and byte count of each transfer, and knows nothing
// of blocks or of where the tail starts in the streamed file.
class KTailFile {
public:
    KTailFile() : handle_(nullptr), fo_(nullptr), open_(false) {}
    ~KTailFile() { close(); }
    KTailFile(const KTailFile&) = delete;
    KTailFile& operator=(const KTailFile&) = delete;

    NTSTATUS openExisting(const KString& path, KsFilterDevice* device);
    NTSTATUS create(const KString& path, KsFilterDevice* device);
    NTSTATUS read(uint64_t offset, uint32_t length, void* buffer, uint32_t* done);
    NTSTATUS write(uint64_t offset, uint32_t length, const void* buffer, uint32_t* done);
    NTSTATUS setEndOfFile(uint64_t size);
    NTSTATUS queryEndOfFile(uint64_t* size);
    void close();
    bool isOpen() const { return open_; }

private:
    NTSTATUS openAs(const KString& path, KsFilterDevice* device, uint32_t disposition);

    KsHandle handle_;
    KsFileObject* fo_;
    KLock lock_;
    bool open_;
};

// What the tail file's calls return while no file is open.
constexpr NTSTATUS kStatusFileClosed = static_cast<NTSTATUS>(0xC0000128);
