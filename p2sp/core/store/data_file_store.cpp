#include "data_file_store.h"

#include "engine_settings.h"
#include "p2s_env.h"
#include "p2s_guard.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace p2s {

StoreFileLayer& StoreFiles() {
    static StoreFileLayer layer;
    return layer;
}

DataFileStore& Store() {
    static DataFileStore store;
    return store;
}

DataFileStore::DataFileStore() {
    InitializeCriticalSection(&lock_);
    InitializeCriticalSection(&jobsLock_);
}

DataFileStore::~DataFileStore() {
    for (auto& item : entries_) CloseHandles(item.second);
    if (writer_) {
        EnterCriticalSection(&jobsLock_);
        writerQuit_ = true;
        LeaveCriticalSection(&jobsLock_);
        SetEvent(writerWake_);
        // Bounded: at process exit the thread may be gone, or unable to end under the loader.
        WaitForSingleObject(writer_, 5000);
        CloseHandle(writer_);
    }
    if (writerWake_) CloseHandle(writerWake_);
    DeleteCriticalSection(&jobsLock_);
    DeleteCriticalSection(&lock_);
}

DWORD WINAPI DataFileStore::WriterMain(void* store) {
    static_cast<DataFileStore*>(store)->WriterLoop();
    return 0;
}

void DataFileStore::WriterLoop() {
    HANDLE own = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EnterCriticalSection(&jobsLock_);
    for (;;) {
        if (jobs_.empty()) {
            if (writerQuit_) break;
            writerAsleep_ = true;
            LeaveCriticalSection(&jobsLock_);
            WaitForSingleObject(writerWake_, INFINITE);
            EnterCriticalSection(&jobsLock_);
            writerAsleep_ = false;
            continue;
        }
        const WriteJob job = jobs_.front();
        jobs_.erase(jobs_.begin());
        LeaveCriticalSection(&jobsLock_);
        OVERLAPPED at{};
        at.Offset = job.at->Offset;
        at.OffsetHigh = job.at->OffsetHigh;
        at.hEvent = own;
        if (own) ResetEvent(own);
        DWORD done = 0;
        BOOL ok = StoreFiles().writeFile(job.file, job.data, job.length, &done, &at);
        if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(job.file, &at, &done, TRUE);
        // Status and count under the jobs' lock; the entry's event is set only for a thread
        // that waits for this write (WaitQueued): each event call is a round trip to the Wine
        // server, and a streaming download waits for none of its writes.
        EnterCriticalSection(&jobsLock_);
        job.at->InternalHigh = ok ? done : 0;
        job.at->Internal = ok ? 0 : static_cast<ULONG_PTR>(0xC0000001L);  // STATUS_UNSUCCESSFUL
        if (*job.waited) SetEvent(job.at->hEvent);
    }
    LeaveCriticalSection(&jobsLock_);
    if (own) CloseHandle(own);
}

// With lock_ held: e.overlapped names the offset and the event. False when there is no writer
// thread (the write is then made here, as before).
bool DataFileStore::Issue(Entry& e, const CacheBytes& bytes) {
    if (!e.event) return false;
    EnterCriticalSection(&jobsLock_);
    if (!writer_ && !writerQuit_) {
        if (!writerWake_) writerWake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (writerWake_)
            writer_ = CreateThread(nullptr, 65536, WriterMain, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    }
    bool queued = false, wake = false;
    if (writer_) {
        try {
            jobs_.push_back(WriteJob{e.file, bytes.data(), static_cast<DWORD>(bytes.size()), &e.overlapped, &e.waited});
            e.overlapped.Internal = static_cast<ULONG_PTR>(0x103);  // STATUS_PENDING
            e.overlapped.InternalHigh = 0;
            e.waited = false;
            queued = true;
            // Each event call is a round trip to the Wine server: only a sleeping writer is woken.
            wake = writerAsleep_;
            writerAsleep_ = false;
        } catch (const std::bad_alloc&) {
        }
    }
    LeaveCriticalSection(&jobsLock_);
    if (wake) SetEvent(writerWake_);
    return queued;
}

// With lock_ held: whether the writer thread's job of the entry has ended (waiting for it
// with `wait`); *done its bytes written.
bool DataFileStore::WaitQueued(Entry& e, bool wait, DWORD* done) {
    EnterCriticalSection(&jobsLock_);
    while (wait && e.overlapped.Internal == 0x103) {
        // Reset before the writer can see the flag: its set then ends this wait.
        ResetEvent(e.event);
        e.waited = true;
        LeaveCriticalSection(&jobsLock_);
        WaitForSingleObject(e.event, INFINITE);
        EnterCriticalSection(&jobsLock_);
    }
    const bool ended = e.overlapped.Internal != 0x103;
    if (ended) {
        e.waited = false;
        *done = e.overlapped.Internal == 0 ? static_cast<DWORD>(e.overlapped.InternalHigh) : 0;
    }
    LeaveCriticalSection(&jobsLock_);
    return ended;
}

int DataFileStore::writeMode() const { return Engine().writeCacheOn ? 1 : 0; }
int DataFileStore::cacheLimit() const { return Engine().writeCacheSize; }

DataFileStore::Entry& DataFileStore::MakeEntry(const std::wstring& path) {
    auto it = entries_.find(path);
    if (it != entries_.end()) return it->second;
    Entry& e = entries_[path];
    e.mode = writeMode();
    return e;
}

bool DataFileStore::IsLent(const Entry& e, uint64_t key) {
    for (const LentRoom& l : e.lent)
        if (!l.own && l.key == key) return true;
    return false;
}

void DataFileStore::Drop(Entry& e, std::map<uint64_t, CacheBytes>::iterator it) {
    e.cachedBytes -= static_cast<int32_t>(it->second.size());
    // A written block a receive is filling leaves the cache but stays the receive's: its
    // bytes stay where they are (a vector moves without moving them).
    for (LentRoom& l : e.lent) {
        if (!l.own && l.key == it->first) {
            l.own = true;
            l.block = std::move(it->second);
            break;
        }
    }
    Recycle(e, it->second);
    e.cache.erase(it);
    if (e.cache.empty()) e.cachedBytes = 0;
}

bool DataFileStore::Open(Entry& e, const std::wstring& path) {
    if (e.file != INVALID_HANDLE_VALUE) return true;
    const DWORD flags = e.mode == 1 ? FILE_FLAG_OVERLAPPED : FILE_ATTRIBUTE_NORMAL;
    e.file = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, flags, nullptr);
    if (e.file == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    GetFileSizeEx(e.file, &size);
    e.size = static_cast<uint64_t>(size.QuadPart);
    // Blocks kept from a failed write stay counted: they are still to be written.
    int32_t kept = 0;
    for (const auto& b : e.cache) kept += static_cast<int32_t>(b.second.size());
    e.cachedBytes = kept;
    if (!e.event) e.event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (e.mode == 0 && e.size > mappingThreshold) {
        e.mapping = CreateFileMappingW(e.file, nullptr, PAGE_READWRITE, 0, 0, nullptr);
        SYSTEM_INFO info;
        GetSystemInfo(&info);
        e.granularity = info.dwAllocationGranularity ? info.dwAllocationGranularity : 65536;
    }
    return true;
}

void DataFileStore::CloseHandles(Entry& e) {
    if (e.pending) CompletePending(e, true);
    if (e.mapping) {
        CloseHandle(e.mapping);
        e.mapping = nullptr;
    } else if (e.file != INVALID_HANDLE_VALUE) {
        FlushFileBuffers(e.file);
    }
    if (e.file != INVALID_HANDLE_VALUE) CloseHandle(e.file);
    e.file = INVALID_HANDLE_VALUE;
    if (e.event) CloseHandle(e.event);
    e.event = nullptr;
}

// A completed write whose bytes all went out frees its block; a failed or short one keeps
// it for the next flush.
void DataFileStore::CompletePending(Entry& e, bool wait) {
    if (!e.pending) return;
    DWORD done = 0;
    if (e.queued) {
        if (!WaitQueued(e, wait, &done)) return;
    } else if (!GetOverlappedResult(e.file, &e.overlapped, &done, wait ? TRUE : FALSE)) {
        if (GetLastError() == ERROR_IO_INCOMPLETE) return;
        done = 0;
    }
    e.pending = false;
    auto it = e.cache.find(e.pendingOffset);
    if (it != e.cache.end() && done == it->second.size()) Drop(e, it);
}

void DataFileStore::OverlappedStep(Entry& e, uint64_t from, uint64_t until) {
    if (e.pending) return;  // one write at a time: its OVERLAPPED and its block are in use
    for (auto it = e.cache.lower_bound(from); it != e.cache.end() && it->first < until;) {
        const uint64_t offset = it->first;
        CacheBytes& bytes = it->second;
        e.overlapped = OVERLAPPED{};
        e.overlapped.Offset = static_cast<DWORD>(offset);
        e.overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
        e.overlapped.hEvent = e.event;
        if (Issue(e, bytes)) {
            e.pending = e.queued = true;
            e.pendingOffset = offset;
            return;
        }
        e.queued = false;
        if (e.event) ResetEvent(e.event);
        DWORD done = 0;
        if (StoreFiles().writeFile(e.file, bytes.data(), static_cast<DWORD>(bytes.size()), &done, &e.overlapped)) {
            // Completed at once; a short write keeps the block.
            auto next = std::next(it);
            if (done == bytes.size()) Drop(e, it);
            it = next;
            continue;
        }
        if (GetLastError() == ERROR_IO_PENDING) {
            e.pending = true;
            e.pendingOffset = offset;
            return;
        }
        ++it;  // failed: kept for the next flush
    }
    if (e.cache.empty()) e.cachedBytes = 0;
}

void DataFileStore::FullOverlappedFlush(Entry& e) {
    // The sweep goes on after a write still under way; blocks that arrived below it meanwhile
    // (peers deliver out of order) are taken by a second sweep up to where the first began.
    uint64_t start = 0;
    if (e.pending) {
        start = e.pendingOffset + 1;
        CompletePending(e, true);
    }
    for (const auto& sweep : {std::make_pair(start, UINT64_MAX), std::make_pair(uint64_t{0}, start)}) {
        OverlappedStep(e, sweep.first, sweep.second);
        while (e.pending) {
            const uint64_t from = e.pendingOffset + 1;
            CompletePending(e, true);
            OverlappedStep(e, from, sweep.second);
        }
    }
}

bool DataFileStore::MappedWrite(Entry& e, uint64_t offset, const CacheBytes& bytes) {
    const uint64_t g = e.granularity;
    const uint64_t start = offset / g * g;
    uint64_t length = (bytes.size() + g - 1) / g * g;
    while (start + length < offset + bytes.size()) length += g;
    SIZE_T viewLength = static_cast<SIZE_T>(length);
    if (start + length >= e.size) viewLength = 0;  // to the end of the file
    void* view = StoreFiles().mapView(e.mapping, FILE_MAP_WRITE, static_cast<DWORD>(start >> 32),
                                      static_cast<DWORD>(start), viewLength);
    if (!view) return false;
    const bool ok = GuardedCopy(static_cast<uint8_t*>(view) + (offset - start), bytes.data(), bytes.size());
    StoreFiles().unmapView(view);
    return ok;
}

void DataFileStore::SynchronousFlush(Entry& e) {
    for (auto it = e.cache.begin(); it != e.cache.end();) {
        bool ok;
        if (e.mapping) {
            ok = it->first + it->second.size() <= e.size && MappedWrite(e, it->first, it->second);
        } else {
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>(it->first);
            at.OffsetHigh = static_cast<DWORD>(it->first >> 32);
            DWORD done = 0;
            ok = StoreFiles().writeFile(e.file, it->second.data(), static_cast<DWORD>(it->second.size()), &done, &at) &&
                 done == it->second.size();
        }
        auto next = std::next(it);
        if (ok) Drop(e, it);
        it = next;
    }
    if (e.cache.empty()) e.cachedBytes = 0;
}

bool DataFileStore::FlushEntry(Entry& e, const std::wstring& path, bool close) {
    // Blocks kept from a failed write reopen a closed file to go out again.
    if (e.file == INVALID_HANDLE_VALUE && !e.cache.empty()) Open(e, path);
    if (e.file != INVALID_HANDLE_VALUE) {
        if (e.mode == 1)
            FullOverlappedFlush(e);
        else
            SynchronousFlush(e);
    }
    if (close) CloseHandles(e);
    return e.cache.empty();
}

void DataFileStore::RegisterFile(const std::wstring& path, const std::wstring& referencePath) {
    EnterCriticalSection(&lock_);
    MakeEntry(path).referencePath = referencePath;
    LeaveCriticalSection(&lock_);
}

void DataFileStore::SetWriteThrough(const std::wstring& path) {
    FlushFile(path, true);
    EnterCriticalSection(&lock_);
    if (entries_.find(path) == entries_.end()) {
        Entry& e = entries_[path];
        e.mode = 0;
        e.writeThrough = true;
    }
    LeaveCriticalSection(&lock_);
}

// Cached blocks never overlap: bytes over a cached stretch go into its block (the newer bytes
// win, as on disk: a part fetched again replaces the damaged one), and only the stretches no
// block holds get new bytes. A piece that continues a block joins it, up to kGatherBytes, so
// the disk gets large writes instead of one per receive (small writes are slow under Wine).
bool DataFileStore::CachePiece(Entry& e, uint64_t offset, const uint8_t* from, int length) {
    uint64_t at = offset;
    const uint64_t end = offset + static_cast<uint64_t>(length);
    try {
        while (at < end) {
            auto next = e.cache.upper_bound(at);
            if (next != e.cache.begin()) {
                auto holder = std::prev(next);
                const uint64_t holderEnd = holder->first + holder->second.size();
                if (at < holderEnd) {
                    // The block under an overlapped write is its buffer: it must not change yet.
                    if (e.pending && e.pendingOffset == holder->first) {
                        CompletePending(e, true);
                        continue;  // it may have gone
                    }
                    const uint64_t n = std::min(end, holderEnd) - at;
                    std::copy(from + (at - offset), from + (at - offset + n),
                              holder->second.begin() + static_cast<std::ptrdiff_t>(at - holder->first));
                    at += n;
                    continue;
                }
                // A free stretch right after this block: it grows into it.
                const uint64_t room = holder->second.size() < kGatherBytes ? kGatherBytes - holder->second.size() : 0;
                if (holderEnd == at && room && !(e.pending && e.pendingOffset == holder->first) &&
                    !IsLent(e, holder->first)) {
                    uint64_t n = std::min(end, next == e.cache.end() ? end : next->first) - at;
                    if (n > room) n = room;
                    if (holder->second.capacity() < kGatherBytes) holder->second.reserve(kGatherBytes);
                    Append(holder->second, from + (at - offset), static_cast<size_t>(n));
                    e.cachedBytes += static_cast<int32_t>(n);
                    at += n;
                    continue;
                }
            }
            const uint64_t n = std::min(end, next == e.cache.end() ? end : next->first) - at;
            e.cache.emplace(at, NewBlock(from + (at - offset), static_cast<size_t>(n)));
            e.cachedBytes += static_cast<int32_t>(n);
            at += n;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

void DataFileStore::StartFullBlock(Entry& e) {
    CompletePending(e, false);
    if (e.pending) return;
    for (const auto& block : e.cache) {
        if (block.second.size() < kGatherBytes) continue;
        OverlappedStep(e, block.first, block.first + 1);
        return;
    }
}

// A vector's insert copies through its allocator's construct, one byte at a time with ours:
// that was half of an FTP connection's receiving thread. Growing leaves the bytes as they are,
// and one copy fills them.
void DataFileStore::Append(CacheBytes& block, const uint8_t* from, size_t length) {
    const size_t had = block.size();
    block.resize(had + length);
    std::memcpy(block.data() + had, from, length);
}

void DataFileStore::Recycle(const Entry& e, CacheBytes& block) {
    if (!e.streamed || block.capacity() != kGatherBytes || spares_.size() >= kSpareBlocks) return;
    try {
        spares_.push_back(std::move(block));
    } catch (const std::bad_alloc&) {
    }
}

bool DataFileStore::TakeSpare(CacheBytes* block) {
    if (spares_.empty()) return false;
    *block = std::move(spares_.back());
    spares_.pop_back();
    block->clear();
    return true;
}

CacheBytes DataFileStore::NewBlock(const uint8_t* from, size_t length) {
    CacheBytes block;
    // A large piece is a stream's: its block is made to take the pieces that follow (a spare
    // one where there is). A small one (a peer's) gets a block of its size: scattered pieces
    // each in a spare megabyte held the spares' worth of memory.
    const bool stream = StreamPiece(length) && length <= kGatherBytes;
    if (stream && !TakeSpare(&block)) block.reserve(kGatherBytes);
    Append(block, from, length);
    return block;
}

int DataFileStore::WriteCached(const std::wstring& path, uint64_t offset, const void* bytes, int length) {
    if (length <= 0 || !bytes) return 0;
    EnterCriticalSection(&lock_);
    int result = 0;
    Entry& e = MakeEntry(path);
    if (Open(e, path) && !(e.size != 0 && offset + static_cast<uint64_t>(length) > e.size)) {
        e.lastWriteTick = TickMs();
        if (e.cachedBytes > cacheLimit() || e.writeThrough) {
            if (e.mode == 1) {
                // Above the limit the caller waits for the disk: with late completions a mere
                // poll would let the cache grow with the file.
                CompletePending(e, false);
                if (!e.pending) OverlappedStep(e, 0);
                while (e.cachedBytes > cacheLimit()) {
                    const int32_t before = e.cachedBytes;
                    if (e.pending) CompletePending(e, true);
                    if (!e.pending) OverlappedStep(e, 0);
                    if (!e.pending && e.cachedBytes >= before) break;  // failed writes stay for the next flush
                }
            } else {
                SynchronousFlush(e);
            }
        }
        if (StreamPiece(static_cast<size_t>(length))) e.streamed = true;
        result = CachePiece(e, offset, static_cast<const uint8_t*>(bytes), length) ? length : 0;
        if (result && e.writeThrough) SynchronousFlush(e);
        // A full block goes out now, while the cache still has room: the connection goes on
        // receiving during the write instead of waiting at the limit for all of them.
        if (result && e.mode == 1 && !e.writeThrough) StartFullBlock(e);
    }
    LeaveCriticalSection(&lock_);
    return result;
}

uint8_t* DataFileStore::Lend(const std::wstring& path, uint64_t offset, int want, int* room) {
    *room = 0;
    if (want <= 0) return nullptr;
    EnterCriticalSection(&lock_);
    uint8_t* at = nullptr;
    Entry& e = MakeEntry(path);
    if (Open(e, path) && e.mode == 1 && !e.writeThrough && e.cachedBytes <= cacheLimit() &&
        !(e.size != 0 && offset >= e.size)) {
        uint64_t n = static_cast<uint64_t>(want);
        if (e.size != 0 && n > e.size - offset) n = e.size - offset;
        // Room never reaches into another lend's or a cached block: blocks do not overlap.
        bool free = true;
        for (const LentRoom& l : e.lent) {
            if (offset >= l.start && offset < l.start + l.room) free = false;
            if (l.start > offset && l.start - offset < n) n = l.start - offset;
        }
        auto next = e.cache.upper_bound(offset);
        if (next != e.cache.end() && next->first - offset < n) n = next->first - offset;
        auto holder = next == e.cache.begin() ? e.cache.end() : std::prev(next);
        const uint64_t holderEnd = holder == e.cache.end() ? 0 : holder->first + holder->second.size();
        if (holder != e.cache.end() && holderEnd > offset) free = false;  // bytes over cached ones
        try {
            if (free && n > 0) {
                e.streamed = true;
                LentRoom l;
                l.start = offset;
                if (holder != e.cache.end() && holderEnd == offset && holder->second.capacity() == kGatherBytes &&
                    holder->second.size() < kGatherBytes && !(e.pending && e.pendingOffset == holder->first) &&
                    !IsLent(e, holder->first)) {
                    l.key = holder->first;
                    l.room = static_cast<size_t>(std::min<uint64_t>(n, kGatherBytes - holder->second.size()));
                    at = holder->second.data() + holder->second.size();
                } else {
                    l.own = true;
                    l.key = offset;
                    l.room = static_cast<size_t>(std::min<uint64_t>(n, kGatherBytes));
                    if (!TakeSpare(&l.block)) l.block.reserve(kGatherBytes);
                    at = l.block.data();
                }
                e.lent.push_back(std::move(l));
                *room = static_cast<int>(e.lent.back().room);
            }
        } catch (const std::bad_alloc&) {
            at = nullptr;
        }
    }
    LeaveCriticalSection(&lock_);
    return at;
}

int DataFileStore::Return(const std::wstring& path, uint64_t offset, int length) {
    EnterCriticalSection(&lock_);
    int result = 0;
    auto found = entries_.find(path);
    if (found != entries_.end()) {
        Entry& e = found->second;
        Open(e, path);  // a closing flush during the receive closed it
        auto l = std::find_if(e.lent.begin(), e.lent.end(), [&](const LentRoom& r) { return r.start == offset; });
        if (l != e.lent.end()) {
            const size_t n = length > 0 ? std::min(static_cast<size_t>(length), l->room) : 0;
            // Bytes another writer cached meanwhile over the lent stretch: the cache took the
            // stretch from the first one, and the rest goes in as a copy (the newer bytes win).
            auto next = e.cache.lower_bound(offset);
            size_t kept = n;
            if (next != e.cache.end() && next->first - offset < kept) kept = static_cast<size_t>(next->first - offset);
            bool ok = true;
            if (l->own && l->start != l->key) {
                // Its block was written and left the cache during the receive: the new bytes
                // go in as a copy.
                if (n > 0) ok = CachePiece(e, offset, l->block.data() + (offset - l->key), static_cast<int>(n));
                Recycle(e, l->block);
            } else if (l->own) {
                auto holder = next == e.cache.begin() ? e.cache.end() : std::prev(next);
                if (holder != e.cache.end() && holder->first + holder->second.size() > offset) kept = 0;
                const uint8_t* const bytes = l->block.data();  // stays put when the block joins the cache
                if (kept > 0) {
                    l->block.resize(kept);
                    ok = e.cache.try_emplace(offset, std::move(l->block)).second;
                    if (ok) e.cachedBytes += static_cast<int32_t>(kept);
                    else kept = 0;
                }
                // The rest lies over a block that begins where the kept bytes end: copied into it.
                if (ok && n > kept) ok = CachePiece(e, offset + kept, bytes + kept, static_cast<int>(n - kept));
                Recycle(e, l->block);
            } else {
                CacheBytes& block = e.cache[l->key];
                const size_t had = block.size();
                block.resize(had + kept);  // the receive's bytes are there already (KeepBytesAllocator)
                e.cachedBytes += static_cast<int32_t>(kept);
                // Still lent while the rest is copied: the block must not grow over its source.
                if (n > kept) ok = CachePiece(e, offset + kept, block.data() + had + kept, static_cast<int>(n - kept));
            }
            e.lent.erase(std::find_if(e.lent.begin(), e.lent.end(), [&](const LentRoom& r) { return r.start == offset; }));
            if (ok) result = static_cast<int>(n);
            if (n > 0) {
                e.lastWriteTick = TickMs();
                StartFullBlock(e);
            }
        }
    }
    LeaveCriticalSection(&lock_);
    return result;
}

int DataFileStore::ReadAt(const std::wstring& path, uint64_t offset, void* buffer, int length) {
    if (length <= 0 || !buffer) return 0;
    FlushFile(path, false);
    EnterCriticalSection(&lock_);
    int result = 0;
    Entry& e = MakeEntry(path);
    if (Open(e, path)) {
        // The size taken at open does not follow writes into a file that was empty then.
        LARGE_INTEGER now{};
        GetFileSizeEx(e.file, &now);
        const uint64_t size = e.size > static_cast<uint64_t>(now.QuadPart) ? e.size : static_cast<uint64_t>(now.QuadPart);
        if (offset + static_cast<uint64_t>(length) <= size) {
            OVERLAPPED at{};
            at.Offset = static_cast<DWORD>(offset);
            at.OffsetHigh = static_cast<DWORD>(offset >> 32);
            HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            at.hEvent = event;
            DWORD done = 0;
            if (!ReadFile(e.file, buffer, static_cast<DWORD>(length), &done, &at)) {
                if (GetLastError() != ERROR_IO_PENDING || !GetOverlappedResult(e.file, &at, &done, TRUE)) done = 0;
            }
            if (event) CloseHandle(event);
            result = static_cast<int>(done);
        }
    }
    LeaveCriticalSection(&lock_);
    return result;
}

int DataFileStore::FlushFile(const std::wstring& path, bool close) {
    EnterCriticalSection(&lock_);
    int result = 0;
    auto it = entries_.find(path);
    if (it != entries_.end()) {
        Entry& e = it->second;
        const bool whole = FlushEntry(e, path, close);
        result = whole ? 1 : 0;
        // An entry with unwritten blocks stays, whatever it is.
        // So does one with room lent to a receive: the room is the entry's.
        if (close && whole && e.referencePath.empty() && !e.writeThrough && e.lent.empty()) entries_.erase(it);
        // A closed file's download is over: its spare blocks go (a shared file's entry stays
        // for its uploads, which need none).
        if (close || entries_.empty()) std::vector<CacheBytes>().swap(spares_);
    }
    LeaveCriticalSection(&lock_);
    return result;
}

int DataFileStore::CloseFile(const std::wstring& path) {
    EnterCriticalSection(&lock_);
    int result = 0;
    auto it = entries_.find(path);
    if (it != entries_.end()) {
        if (FlushEntry(it->second, path, true)) {
            if (it->second.lent.empty()) entries_.erase(it);
            result = 1;
        }
        std::vector<CacheBytes>().swap(spares_);
    }
    LeaveCriticalSection(&lock_);
    return result;
}

int DataFileStore::CachedBytes(const std::wstring& path) {
    EnterCriticalSection(&lock_);
    auto it = entries_.find(path);
    const int n = it == entries_.end() ? 0 : it->second.cachedBytes;
    LeaveCriticalSection(&lock_);
    return n;
}

bool DataFileStore::HasEntry(const std::wstring& path) {
    EnterCriticalSection(&lock_);
    const bool has = entries_.find(path) != entries_.end();
    LeaveCriticalSection(&lock_);
    return has;
}

size_t DataFileStore::SpareBlocks() {
    EnterCriticalSection(&lock_);
    const size_t n = spares_.size();
    LeaveCriticalSection(&lock_);
    return n;
}

int DataFileStore::EntryMode(const std::wstring& path) {
    EnterCriticalSection(&lock_);
    auto it = entries_.find(path);
    const int mode = it == entries_.end() ? -1 : it->second.mode;
    LeaveCriticalSection(&lock_);
    return mode;
}

}  // namespace p2s
