// The process-wide store of open data files with a write cache per file ordered by offset.
// Writes go out overlapped (the default) or synchronously, through mapped views for files
// above the mapping threshold. One lock covers the whole store, file I/O included, but for
// the overlapped writes: a thread of the store's own makes them (see Issue).
// A block that could not be written stays cached and goes out again at the next flush.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "p2s_file.h"

namespace p2s {

// The file calls of the store, replaceable so that tests can make them fail.
struct StoreFileLayer {
    decltype(&::WriteFile) writeFile = ::WriteFile;
    decltype(&::MapViewOfFile) mapView = ::MapViewOfFile;
    decltype(&::UnmapViewOfFile) unmapView = ::UnmapViewOfFile;
    // Creates a data file at its full size; gives the system error (0 on success).
    DWORD (*preallocate)(const std::wstring& path, uint64_t size) = PreallocateFile;
};
StoreFileLayer& StoreFiles();

// The bytes of a cached block. Growing one leaves the new bytes as they are: a lent stretch
// (see Lend) already holds them when the block grows over it.
template <class T>
struct KeepBytesAllocator : std::allocator<T> {
    KeepBytesAllocator() = default;
    template <class U>
    KeepBytesAllocator(const KeepBytesAllocator<U>&) noexcept {}
    template <class U>
    struct rebind {
        using other = KeepBytesAllocator<U>;
    };
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
};
using CacheBytes = std::vector<uint8_t, KeepBytesAllocator<uint8_t>>;

class DataFileStore {
public:
    DataFileStore();
    ~DataFileStore();
    DataFileStore(const DataFileStore&) = delete;
    DataFileStore& operator=(const DataFileStore&) = delete;

    void RegisterFile(const std::wstring& path, const std::wstring& referencePath);
    void SetWriteThrough(const std::wstring& path);
    int WriteCached(const std::wstring& path, uint64_t offset, const void* bytes, int length);
    // A stream's receive goes straight into the cache: Lend gives the free room (at most
    // `want` bytes) of the block that takes bytes at `offset`, a gather block of the cache,
    // and Return caches the first `length` bytes the receive put there (0: none), as
    // WriteCached would have. Copying each receive into the cache cost about as much as the
    // receive itself. Until its return a lent block grows by nothing else, and a flush that
    // writes it hands it to the receive (no lent byte is freed or written early). Null (nothing lent) when the cache cannot lend: a
    // written-through or synchronous file, a cache over its limit, bytes over cached ones.
    uint8_t* Lend(const std::wstring& path, uint64_t offset, int want, int* room);
    int Return(const std::wstring& path, uint64_t offset, int length);
    int ReadAt(const std::wstring& path, uint64_t offset, void* buffer, int length);
    // 1 when the path has an entry and nothing is left unwritten; 0 otherwise.
    int FlushFile(const std::wstring& path, bool close);
    int CloseFile(const std::wstring& path);

    // Settings (the write mode and cache limit follow P2SP::SetCacheSize).
    int writeMode() const;
    int cacheLimit() const;
    uint64_t mappingThreshold = 8388608;

    // For tests.
    int CachedBytes(const std::wstring& path);
    bool HasEntry(const std::wstring& path);
    int EntryMode(const std::wstring& path);
    size_t SpareBlocks();

private:
    // Cached pieces that follow each other are gathered into blocks of up to this size.
    static constexpr size_t kGatherBytes = 1048576;
    // A piece this large is a stream's (a URL source's receive), not a peer's.
    static bool StreamPiece(size_t length) { return length >= kGatherBytes / 16; }
    // Room lent to a receive: the free end of a cached block (`key` its offset), or a block of
    // its own for bytes at `start` that joins the cache on return (with key != start: a
    // cached block the receive was filling, written and taken out of the cache meanwhile).
    struct LentRoom {
        uint64_t key = 0, start = 0;
        size_t room = 0;
        bool own = false;
        CacheBytes block;  // own only
    };
    struct Entry {
        HANDLE file = INVALID_HANDLE_VALUE;
        uint64_t size = 0;
        int mode = 1;
        HANDLE mapping = nullptr;
        uint32_t granularity = 65536;
        bool pending = false;
        bool queued = false;  // the pending write is the writer thread's
        bool waited = false;  // a thread waits for it (under jobsLock_)
        uint64_t pendingOffset = 0;
        OVERLAPPED overlapped{};
        HANDLE event = nullptr;
        std::map<uint64_t, CacheBytes> cache;
        std::vector<LentRoom> lent;
        int32_t cachedBytes = 0;
        uint32_t lastWriteTick = 0;
        std::wstring referencePath;
        bool writeThrough = false;
        // A stream's pieces came (a lend, or a piece of a gather block's sixteenth or more):
        // only then are its written blocks kept as spares. A peer's small pieces never take
        // one, and twelve spares kept for them were twelve megabytes held for nothing.
        bool streamed = false;
    };
    Entry& MakeEntry(const std::wstring& path);
    bool Open(Entry& e, const std::wstring& path);
    void CloseHandles(Entry& e);
    void CompletePending(Entry& e, bool wait);
    // Writes the cached blocks at [from, until) in order until one stays under way.
    void OverlappedStep(Entry& e, uint64_t from, uint64_t until = UINT64_MAX);
    void FullOverlappedFlush(Entry& e);
    void SynchronousFlush(Entry& e);
    bool MappedWrite(Entry& e, uint64_t offset, const CacheBytes& bytes);
    bool FlushEntry(Entry& e, const std::wstring& path, bool close);
    void Drop(Entry& e, std::map<uint64_t, CacheBytes>::iterator it);
    static bool IsLent(const Entry& e, uint64_t key);
    bool CachePiece(Entry& e, uint64_t offset, const uint8_t* from, int length);
    CacheBytes NewBlock(const uint8_t* from, size_t length);
    // Starts the write of the first full gather block when none is under way.
    void StartFullBlock(Entry& e);

    // Overlapped writes of regular files complete at once under Wine, inside WriteFile: the
    // connection that filled the cache wrote it, and its receive waited for the disk. The
    // store's writer thread makes them overlapped in fact: Issue queues the write, and the
    // thread completes the entry's OVERLAPPED (status, bytes, event) as the system would.
    struct WriteJob {
        HANDLE file;
        const uint8_t* data;
        DWORD length;
        OVERLAPPED* at;
        const bool* waited;
    };
    bool Issue(Entry& e, const CacheBytes& bytes);
    bool WaitQueued(Entry& e, bool wait, DWORD* done);
    static DWORD WINAPI WriterMain(void* store);
    void WriterLoop();
    CRITICAL_SECTION jobsLock_;
    std::vector<WriteJob> jobs_;
    HANDLE writer_ = nullptr;
    HANDLE writerWake_ = nullptr;  // auto-reset: a job was queued, or the end is asked
    bool writerQuit_ = false;
    bool writerAsleep_ = false;

    // Written gather blocks kept for the next ones, while the store has files. A fresh megabyte
    // is fresh pages: touching them cost as much as the receive itself under Wine, and more
    // when a receive lands in them (Wine reads and writes each page of a receive buffer first,
    // and each page's second fault flushes the TLBs of every CPU running one of the process's
    // threads: at five connections that was a third of the receiving thread and slowed the
    // writer as much). Enough for a busy download's blocks in flight: up to the cache limit
    // waiting or under write, and one being filled per connection. No more blocks are kept
    // than were in use at once, so the pool never raises the peak.
    static constexpr size_t kSpareBlocks = 12;
    static void Append(CacheBytes& block, const uint8_t* from, size_t length);
    // A block of kGatherBytes of a streamed entry goes to the spares, if there is room.
    void Recycle(const Entry& e, CacheBytes& block);
    bool TakeSpare(CacheBytes* block);
    std::vector<CacheBytes> spares_;
    CRITICAL_SECTION lock_;
    std::map<std::wstring, Entry> entries_;
};

DataFileStore& Store();

}  // namespace p2s
