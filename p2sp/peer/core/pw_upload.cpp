/*
 * Serves blocks of local files to remote peers from a pool of threads. Queue hands a request to a
 * thread, where Serve opens the file, Admit decides how many of the blocks the requester may have
 * now, and ReadAndSend reads each consecutive run and has SendRun put it on the main socket as 1
 * KiB packets. Once a second the first thread runs OncePerSecond, which turns the counters kept by
 * Admit into the allowances that Admit applies during the next second. Uploader entries live under
 * uploaderLock_, open files and the queue under queueLock_; where both are needed uploaderLock_ is
 * taken first.
 */
#include "pw_upload.h"

#include "p2s_env.h"
#include "p2s_file.h"
#include "p2s_sys.h"
#include "peer_wire.h"
#include "pw_module.h"
#include "pw_session.h"
#include "pw_share.h"
#include "pw_transport.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace pw {
namespace {

CUploadPool* g_pool = nullptr;
constexpr int kDataHeader = 36;

struct Locked {
    explicit Locked(CRITICAL_SECTION* c) : c_(c) { EnterCriticalSection(c_); }
    ~Locked() { LeaveCriticalSection(c_); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    CRITICAL_SECTION* c_;
};


// The key the upload list shows: the requester key plus the hash's four 32-bit words (it can
// collide, so the table itself is keyed by requester and hash).
uint32_t ListedKey(uint32_t requester, const uint8_t hash[16]) {
    // Unsigned addition, so the sum simply wraps at 32 bits.
    uint32_t k = requester;
    for (int i = 0; i < 4; ++i) k += peerwire::GetU32(hash + 4 * i);
    return k;
}

// Sends the KiBs of one run read into `buffer` + 36. Each packet's header is written just in
// front of its own KiB, over the tail of the KiB before it that has already gone out, so no
// data is copied.
void SendRun(uint8_t* buffer, uint32_t readLength, uint32_t first, const uint8_t hash[16], uint32_t ip,
             uint16_t port, uint32_t requested) {
    if (readLength == 0 || !MainSocket().hasSocketLibrary()) return;
    // 2,500 bytes make 3 packets: two of 1,024 bytes and a last one of 452.
    const uint32_t kibs = (readLength + 1023) / 1024;
    for (uint32_t i = 0; i < kibs; ++i) {
        uint32_t length = 1024;
        if (i == kibs - 1 && readLength % 1024) length = readLength % 1024;
        // Packet i starts at i * 1024 while its data starts 36 bytes later, so the header lands on
        // the last 36 bytes of KiB i - 1. The packets must therefore go out in ascending order,
        // and the buffer no longer holds the file's data afterwards.
        uint8_t* p = buffer + i * 1024;
        p[0] = peerwire::kData;
        memcpy(p + 5, hash, 16);
        PutU64(p + 21, Self().userId);
        p[29] = 0;
        PutU32(p + 30, first + i);
        PutU16(p + 34, static_cast<uint16_t>(length));
        // Computed last, because it covers the header from byte 5 on (31 of its 36 bytes) as well
        // as the data.
        PutU32(p + 1, peerwire::PacketCheck(p + 5, 31 + length));
        // A packet that fails is left out of the counters and the rest of the run still goes out.
        if (RawSend(p, kDataHeader + static_cast<int>(length), &MainSocket(), ip, port) > 0) {
            Count(kDataBytesOut, kDataHeader + length);
            Count(kDataPacketsOut, 1);
        }
    }
    Count(kTimeSum, p2s::TickMs() - requested);
    Count(kTimeEvents, 1);
}

// Everything an asynchronous read needs after ReadAndSend has returned, when the request itself
// may be gone. It owns the buffer and one reference to the file until ReadDone frees them.
struct ReadContext {
    OVERLAPPED overlapped;  // first: the completion routine gets its address
    CUploadPool::OpenFile* file;
    uint8_t hash[16];
    uint32_t ip;
    uint16_t port;
    uint32_t first;
    uint32_t requested;
    uint8_t* buffer;
};

// Windows runs this on the thread that issued the read, and only while that thread waits
// alertably. A failed or cancelled read sends nothing but still gives up its file reference,
// buffer and context here; a short read sends the bytes that came.
void CALLBACK ReadDone(DWORD error, DWORD bytes, OVERLAPPED* overlapped) {
    auto* c = reinterpret_cast<ReadContext*>(overlapped);
    if (error == 0 && bytes > 0) SendRun(c->buffer, bytes, c->first, c->hash, c->ip, c->port, c->requested);
    c->file->Release();
    delete[] c->buffer;
    delete c;
}

void NotifyRead(uint64_t offset, uint32_t length) {
    if (Hooks().fileRead) Hooks().fileRead(offset, length);
}

// The position travels in the OVERLAPPED, so threads sharing one handle do not disturb each other
// through a common file pointer. It expects a handle opened without FILE_FLAG_OVERLAPPED, which
// OpenFor provides when syncIo is set.
bool ReadAt(HANDLE h, uint64_t offset, uint8_t* data, uint32_t length, DWORD* got) {
    OVERLAPPED o = {};
    o.Offset = static_cast<DWORD>(offset);
    o.OffsetHigh = static_cast<DWORD>(offset >> 32);
    NotifyRead(offset, length);
    return ReadFile(h, data, length, got, &o) != 0;
}

}  // namespace

bool PrivateAddress(uint32_t networkOrder) {
    const auto* b = reinterpret_cast<const uint8_t*>(&networkOrder);
    // The mask keeps 172.16 to 172.31: 172.20 passes since 20 & 0xF0 is 16, and 172.32 gives 32
    // and does not.
    return b[0] == 10 || b[0] == 127 || (b[0] == 172 && (b[1] & 0xF0) == 16) || (b[0] == 192 && b[1] == 168);
}

// Called once a second: the count since the last call becomes the newest sample and the oldest
// falls out. The sum is divided by 15 even while the meter is young, so 15,000 bytes in one second
// with the other samples at zero read as 1,000 per second.
void RateMeter15::Update() {
    memmove(samples + 1, samples, sizeof samples - sizeof samples[0]);
    samples[0] = static_cast<float>(counter);
    counter = 0;
    float sum = 0;
    for (float s : samples) sum += s;
    average = sum / 15.0f;
}

UPLOADER_ENTRY::UPLOADER_ENTRY() {
    // 0 is a real block number, so an empty slot has to hold something else or the first request
    // for block 0 would look like a repeat.
    for (int32_t& r : ring) r = -1;
}

// Writes fields at fixed, partly unaligned byte offsets, which readers of the record depend on.
// The memset supplies the gaps and the zero after the path, which is cut at 255 bytes.
void UPLOADER_ENTRY::Pack(uint8_t o[kUploaderRecordSize]) const {
    memset(o, 0, kUploaderRecordSize);
    PutU32(o, key);
    PutU64(o + 4, userId);
    peerwire::PutAddress(o + 12, ip);
    PutU16(o + 16, port);
    o[18] = natType;
    o[19] = privateNet;
    memcpy(o + 20, swapVersion, 106);
    memcpy(o + 126, hash, 16);
    memcpy(o + 142, path.data(), std::min<size_t>(path.size(), 255));
    PutU64(o + 402, bytesAll);
    PutU32(o + 410, bytesLastSecond);
    PutU32(o + 414, averageRate);
    PutU64(o + 418, bytesNew);
    PutU32(o + 426, averageNewRate);
    PutU32(o + 430, rateSinceStart);
    PutU32(o + 434, lastRequest);
    PutU32(o + 438, firstService);
    PutU32(o + 443, reasked);
    PutU32(o + 447, reaskPercent);
    PutU32(o + 451, reaskRatePercent);
    memcpy(o + 455, &factor, 4);
    PutU32(o + 459, allowance);
    PutU32(o + 463, admittedThisSecond);
    PutU32(o + 467, syncReads);
    PutU32(o + 471, cacheHits);
    o[475] = closed;
    o[476] = versionSent;
}

// Dropping the last reference closes the handle and deletes the object, so a caller must not touch
// it after its own Release.
void CUploadPool::OpenFile::Release() {
    if (InterlockedDecrement(&refs) != 0) return;
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
    delete this;
}

CUploadPool& Pool() {
    // Made on first use without a lock: the first call has to be over before a second thread may
    // make one.
    if (!g_pool) g_pool = new CUploadPool();
    return *g_pool;
}
void DeletePool() {
    if (g_pool) g_pool->Stop();
    delete g_pool;
    g_pool = nullptr;
}
bool HavePool() { return g_pool != nullptr; }

CUploadPool::CUploadPool() {
    InitializeCriticalSection(&queueLock_);
    InitializeCriticalSection(&uploaderLock_);
    InitializeCriticalSection(&cacheLock_);
    InitializeCriticalSection(&pathLock_);
}

CUploadPool::~CUploadPool() {
    // The threads use the locks and the entries freed below, so they have to be gone first.
    Stop();
    for (auto& u : uploaders_) delete u.second;
    delete[] staticBuffer_;
    DeleteCriticalSection(&pathLock_);
    DeleteCriticalSection(&cacheLock_);
    DeleteCriticalSection(&uploaderLock_);
    DeleteCriticalSection(&queueLock_);
}

// Allocated by Start and deleted by the new thread; when no thread could be started, Start deletes
// it.
struct ThreadStart {
    CUploadPool* pool;
    bool housekeeper;
};

DWORD WINAPI CUploadPool::ThreadMain(void* argument) {
    p2s::NameCurrentThread("p2p_upload");
    ThreadStart* start = static_cast<ThreadStart*>(argument);
    CUploadPool* pool = start->pool;
    const bool housekeeper = start->housekeeper;
    delete start;
    pool->ThreadLoop(housekeeper);
    return 0;
}

void CUploadPool::Start() {
    // stop_ exists from Start until Stop, so a second Start does nothing even when the pool was
    // started with no threads.
    if (threadCount_ > 0 || stop_) return;
    // The pool has 64 slots; more threads than that are taken as 64.
    const int wanted = std::min(Cfg().uploadThreadCount, kUploadSlots);
    Log(2, "create upload thread %d", wanted);
    stop_ = p2s::CreateManualEvent();
    // An auto-reset event: one SetEvent wakes one thread, and several while nobody waits count as
    // one. ThreadLoop therefore takes the whole queue at each wake.
    work_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    for (int i = 0; i < wanted; ++i) {
        // The first two threads start at once, the others 100 ms apart on the caller's time: 64
        // threads keep Start busy for about 6.2 s.
        if (i >= 2) p2s::SleepMs(100);
        // Exactly one thread, the first, does the once-a-second work.
        auto* start = new (std::nothrow) ThreadStart{this, i == 0};
        if (!start) break;
        HANDLE h = p2s::StartThread(ThreadMain, start);
        if (p2s::IsNoHandle(h)) {
            delete start;
            break;
        }
        threads_[threadCount_++] = h;
    }
}

void CUploadPool::Stop() {
    if (stop_) SetEvent(stop_);
    // Waits without limit, so a thread must not need anything held by the caller of Stop. The
    // files and both events are released only after all threads have ended.
    if (threadCount_ > 0) WaitForMultipleObjects(static_cast<DWORD>(threadCount_), threads_, TRUE, INFINITE);
    for (int i = 0; i < threadCount_; ++i) CloseHandle(threads_[i]);
    threadCount_ = 0;
    CloseAllFiles();
    p2s::CloseHandleSlot(&stop_);
    p2s::CloseHandleSlot(&work_);
}

void CUploadPool::CloseAllFiles() {
    Locked q(&queueLock_);
    for (auto& f : files_) {
        // CancelIo reaches only reads issued by the calling thread. A read begun by another thread
        // keeps the file open through its own reference until ReadDone drops it.
        if (f.second->handle != INVALID_HANDLE_VALUE) CancelIo(f.second->handle);
        f.second->Release();
    }
    files_.clear();
    queue_.clear();
}

void CUploadPool::ThreadLoop(bool housekeeper) {
    // Requests this thread could serve only in part; no other thread sees them, so they need no
    // lock.
    std::list<UPLOAD_REQUEST> deferred;
    uint32_t lastSecond = p2s::TickMs();
    for (;;) {
        HANDLE handles[2] = {stop_, work_};
        // The wait has to be alertable, or the ReadDone calls of this thread's reads would never
        // run. The 100 ms limit keeps the second check below going when no requests arrive.
        const DWORD w = p2s::GetClock().Wait(2, handles, 100, true);
        if (w == WAIT_OBJECT_0) break;
        std::list<UPLOAD_REQUEST> taken;
        {
            Locked q(&queueLock_);
            // Swapping empties the queue in one step, so the lock is not held while files are read
            // and packets sent.
            taken.swap(queue_);
        }
        for (UPLOAD_REQUEST& r : taken) {
            Serve(r);
            if (r.count > 0) deferred.push_back(r);
        }
        const uint32_t now = p2s::TickMs();
        // The unsigned difference stays right when the tick counter wraps.
        if (now - lastSecond >= 1000) {
            lastSecond = now;
            if (housekeeper) OncePerSecond(now);
            // On the housekeeper this comes after OncePerSecond has started a new second's
            // allowances. A request gets only this one further pass: with 16 blocks and an
            // allowance of 10, ten go at first, six wait for this pass, and what is still refused
            // here is dropped.
            for (UPLOAD_REQUEST& r : deferred) Serve(r);
            deferred.clear();
        }
    }
    SleepEx(0, TRUE);  // completions already queued still run, so their buffers are freed
}

// While uploads are paused the request is dropped, not kept. With no threads it is served on the
// caller's own thread, from a copy because Serve changes it, and blocks not admitted are lost as
// there is no deferred pass.
void CUploadPool::Queue(const UPLOAD_REQUEST& r) {
    if (S().uploadPaused) return;
    if (threadCount_ == 0) {
        UPLOAD_REQUEST now = r;
        Serve(now);
        return;
    }
    {
        Locked q(&queueLock_);
        queue_.push_back(r);
    }
    SetEvent(work_);
}

// The fallback that OpenFor uses for a hash the share list does not know; a later path for the
// same hash replaces the earlier one.
void CUploadPool::RecordDownloadPath(const uint8_t hash[16], const std::string& path) {
    Locked p(&pathLock_);
    downloadPaths_[FileHash(hash)] = path;
}

void CUploadPool::ForgetFile(const uint8_t hash[16]) {
    {
        // The path goes before the open file: in the other order OpenFor could find it between the
        // two steps and open the file again.
        Locked p(&pathLock_);
        downloadPaths_.erase(FileHash(hash));
    }
    Locked q(&queueLock_);
    auto it = files_.find(FileHash(hash));
    if (it == files_.end()) return;
    if (it->second->handle != INVALID_HANDLE_VALUE) CancelIo(it->second->handle);
    it->second->Release();
    files_.erase(it);
}

bool CUploadPool::HasOpenFile(const uint8_t hash[16]) {
    Locked q(&queueLock_);
    return files_.count(FileHash(hash)) != 0;
}

// Returns 1 only when the message is the first one kept for a requester with no uploader entry for
// this hash. Such a message waits in pendingSwap_ under the requester alone, until Admit makes an
// entry and moves it there.
int CUploadPool::StoreSwapVersion(uint32_t requesterKey, const uint8_t hash[16], const uint8_t message[106]) {
    Locked u(&uploaderLock_);
    auto it = uploaders_.find(UploaderId(requesterKey, hash));
    if (it != uploaders_.end()) {
        memcpy(it->second->swapVersion, message, 106);
        return 0;
    }
    const bool had = pendingSwap_.count(requesterKey) != 0;
    pendingSwap_[requesterKey].assign(message, message + 106);
    // A requester already waiting keeps its place in pendingOrder_, so its key is in the list just
    // once.
    if (had) return 0;
    // Any sender fills this table: it keeps at most UploadUserMax requesters, oldest first out.
    pendingOrder_.push_back(requesterKey);
    while (pendingOrder_.size() > static_cast<size_t>(Cfg().uploadUserMax)) {
        pendingSwap_.erase(pendingOrder_.front());
        pendingOrder_.pop_front();
    }
    return 1;
}

size_t CUploadPool::pendingSwapVersions() {
    Locked u(&uploaderLock_);
    return pendingSwap_.size();
}

int CUploadPool::UserCount() {
    Locked u(&uploaderLock_);
    return static_cast<int>(uploaders_.size());
}

UPLOADER_ENTRY* CUploadPool::FindUploaderForTests(uint32_t key, const uint8_t hash[16]) {
    Locked u(&uploaderLock_);
    auto it = uploaders_.find(UploaderId(key, hash));
    return it == uploaders_.end() ? nullptr : it->second;
}

int CUploadPool::CopyUploadList(uint8_t* buffer, int count) {
    Locked u(&uploaderLock_);
    // A null buffer asks for the number of uploaders, so the caller can provide
    // kUploaderRecordSize bytes for each. The number may change before the second call, which is
    // why the copy stops at `count`.
    if (!buffer) return static_cast<int>(uploaders_.size());
    int n = 0;
    for (auto& e : uploaders_) {
        if (n >= count) break;
        if (e.second->firstService == 0) continue;
        e.second->Pack(buffer + n * kUploaderRecordSize);
        ++n;
    }
    return n;
}

// Returns the file with a reference that the caller must release, or null when the hash has no
// path or the file is missing or empty. The disk is touched with no lock held, so the table is
// checked again before the new file goes in.
CUploadPool::OpenFile* CUploadPool::OpenFor(const uint8_t hash[16]) {
    const FileHash key(hash);
    {
        Locked q(&queueLock_);
        auto it = files_.find(key);
        if (it != files_.end()) {
            it->second->AddRef();
            return it->second;
        }
    }
    std::string path;
    if (!Shares().Find(nullptr, hash, nullptr, nullptr, &path)) {
        Locked p(&pathLock_);
        auto it = downloadPaths_.find(key);
        if (it != downloadPaths_.end()) path = it->second;
    }
    if (path.empty()) return nullptr;
    const std::wstring wide = WidePath(path);
    // The mode is fixed here for the life of the handle, and ReadAndSend picks its kind of read
    // from the same setting.
    const DWORD flags = FILE_FLAG_RANDOM_ACCESS | (Cfg().syncIo ? 0 : FILE_FLAG_OVERLAPPED);
    // Sharing write and delete lets others go on writing, renaming or deleting the file while it
    // is served.
    HANDLE h = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    LARGE_INTEGER size = {};
    if (!GetFileSizeEx(h, &size) || size.QuadPart <= 0) {
        CloseHandle(h);
        return nullptr;
    }
    auto* f = new (std::nothrow) OpenFile;
    if (!f) {
        CloseHandle(h);
        return nullptr;
    }
    f->handle = h;
    // Taken once: a file that grows meanwhile is served only up to this size until OncePerSecond
    // closes it and a later request opens it anew.
    f->size = static_cast<uint64_t>(size.QuadPart);
    f->opened = p2s::TickMs();
    f->path = wide;
    Locked q(&queueLock_);
    auto it = files_.find(key);
    if (it != files_.end()) {  // another thread opened it meanwhile
        f->Release();
        it->second->AddRef();
        return it->second;
    }
    files_[key] = f;
    // The count a new OpenFile starts with belongs to files_; this one is the caller's.
    f->AddRef();
    return f;
}

// Copies the blocks allowed now to `admitted`, leaves those to be tried later at the front of
// r.blocks and returns how many were admitted. The request must not hold more than 16 blocks. A
// full uploader table or a closed entry empties the request, so it is not deferred either.
int CUploadPool::Admit(UPLOAD_REQUEST& r, uint32_t admitted[16]) {
    int n = 0;
    Locked u(&uploaderLock_);
    const UploaderId key(r.requesterKey, r.hash);
    auto it = uploaders_.find(key);
    UPLOADER_ENTRY* e = nullptr;
    if (it == uploaders_.end()) {
        if (static_cast<int>(uploaders_.size()) >= Cfg().uploadUserMax) {
            r.count = 0;
            return 0;
        }
        e = new (std::nothrow) UPLOADER_ENTRY;
        if (!e) {
            r.count = 0;
            return 0;
        }
        e->key = ListedKey(r.requesterKey, r.hash);
        e->privateNet = PrivateAddress(r.ip) ? 1 : 0;
        auto p = pendingSwap_.find(r.requesterKey);
        if (p != pendingSwap_.end()) {
            memcpy(e->swapVersion, p->second.data(), 106);
            pendingSwap_.erase(p);
            // The order list has to lose the key together with the map, or a later message from
            // this requester could be thrown out by the stale place.
            pendingOrder_.erase(std::remove(pendingOrder_.begin(), pendingOrder_.end(), r.requesterKey),
                                pendingOrder_.end());
        }
        uploaders_[key] = e;
    } else {
        e = it->second;
    }
    if (e->closed) {
        r.count = 0;
        return 0;
    }
    const bool isPrivate = e->privateNet != 0;
    const uint32_t limit = static_cast<uint32_t>(S().uploadLimitKb);
    int i = 0;
    for (; i < r.count; ++i) {
        // An allowance of 0 means no limit. Blocks are 1 KiB, so the counts of one second compare
        // directly with limits in KiB/s.
        if (e->allowance && e->admittedThisSecond >= e->allowance) break;
        // Private addresses neither count toward the public limit nor are stopped by it.
        if (!isPrivate && limit && publicAdmitted_ >= limit) break;
        // The pool's allowance binds only uploaders that have one of their own.
        if (poolAllowance_ && e->allowance && publicAdmitted_ > poolAllowance_) break;
        admitted[n++] = r.blocks[i];
        ++e->admittedThisSecond;
        if (!isPrivate) ++publicAdmitted_;
    }
    // Keep what was not admitted for the deferred pass.
    int left = r.count - i;
    // With so small an allowance the remainder is dropped instead of deferred; the requester has
    // to ask again.
    if (e->allowance >= 1 && e->allowance <= 4) left = 0;
    // With an allowance of 50 and 44 already admitted, a request of 16 gets 6 and the other 10
    // move to the front.
    memmove(r.blocks, r.blocks + i, sizeof(uint32_t) * static_cast<size_t>(std::max(left, 0)));
    r.count = static_cast<uint8_t>(std::max(left, 0));

    uint32_t fresh = 0, again = 0;
    for (int k = 0; k < n; ++k) {
        const uint32_t b = admitted[k];
        bool seen = false;
        // The ring remembers the last 256 different blocks of this uploader. A repeat is not
        // entered again, so a block asked for over and over still ages out.
        for (int32_t x : e->ring)
            if (x == static_cast<int32_t>(b)) {
                seen = true;
                break;
            }
        if (seen) {
            ++again;
        } else {
            e->ring[e->ringAt] = static_cast<int32_t>(b);
            e->ringAt = (e->ringAt + 1) % 256;
            ++fresh;
        }
    }
    // Counted at admission and as full KiBs, even for the short last block of a file; the actual
    // read comes later.
    const uint32_t bytes = static_cast<uint32_t>(n) * 1024;
    e->requests.Add(static_cast<uint64_t>(n));
    e->reasks.Add(again);
    e->newBytes.Add(fresh * 1024ull);
    e->allBytes.Add(bytes);
    if (!isPrivate) e->publicNewBytes.Add(fresh * 1024ull);
    e->reasked += again;
    e->bytesNew += fresh * 1024ull;
    e->bytesThisSecond += bytes;

    const uint32_t now = p2s::TickMs();
    const bool first = e->firstService == 0;
    if (first) {
        e->userId = r.requesterKey;
        // The entry keeps the address of the first request, which OncePerSecond uses for the swap
        // version; data goes to the address of the request being served.
        e->ip = r.ip;
        e->port = r.port;
        e->natType = r.natType;
        memcpy(e->hash, r.hash, 16);
        // 0 stands for not served yet, so a tick of 0 is stored as 1.
        e->firstService = now ? now : 1;
        Shares().Find(nullptr, r.hash, nullptr, nullptr, &e->path);
    }
    if (first || bytes) Shares().AddUpload(r.hash, first, bytes);
    if (bytes) {
        if (first) Shares().AddStat(isPrivate, kStatUpOk, 1);
        Shares().AddStat(isPrivate, kStatUpBytes, bytes);
    }
    if (first) {
        char text[160];
        snprintf(text, sizeof text, "[peer: %u, %s, ip: %-15s:%5d]", r.requesterKey, NatText(r.natType).c_str(),
                 AddressText(r.ip).c_str(), r.port);
        Log(2, "upload begin %s", text);
    }
    e->bytesAll += bytes;
    e->lastRequest = now;
    return n;
}

// Opens the file before asking Admit, so a request for a file that cannot be opened neither
// creates an uploader entry nor uses up an allowance.
void CUploadPool::Serve(UPLOAD_REQUEST& r) {
    OpenFile* f = OpenFor(r.hash);
    if (!f) {
        r.count = 0;
        return;
    }
    uint32_t blocks[16];
    const int count = Admit(r, blocks);
    // Neighbouring blocks are read together: 5, 6, 7, 9 become one read of three blocks and one of
    // a single block.
    for (int i = 0; i < count;) {
        int j = i + 1;
        while (j < count && blocks[j] == blocks[j - 1] + 1) ++j;
        ReadAndSend(r, f, blocks[i], static_cast<uint32_t>(j - i));
        i = j;
    }
    // Only this call's reference; reads still under way hold their own.
    f->Release();
}

// The cache belongs to one requester and file, so it pays off when a requester asks again for
// blocks it was sent. cacheLock_ is held across the disk read, so cached reads go one at a time.
bool CUploadPool::ReadCached(const UPLOAD_REQUEST& r, OpenFile* file, uint32_t first, uint8_t* data,
                             uint32_t length, bool* hit) {
    *hit = false;
    const uint32_t now = p2s::TickMs();
    const UploaderId key(r.requesterKey, r.hash);
    Locked c(&cacheLock_);
    // Stale caches are looked for at most every 10 s, and only when a cached read comes in, so an
    // unused one can outlive its 30 s.
    if (now - lastCacheClean_ >= 10000) {
        lastCacheClean_ = now;
        for (auto it = cache_.begin(); it != cache_.end();)
            it = now - it->second.lastUse > 30000 ? cache_.erase(it) : std::next(it);
    }
    CacheEntry& entry = cache_[key];
    entry.lastUse = now;
    const uint32_t kibs = (length + 1023) / 1024;
    // All or nothing: one missing block makes the whole run come from disk.
    bool all = true;
    for (uint32_t i = 0; i < kibs && all; ++i) all = entry.blocks.count(first + i) != 0;
    if (all) {
        for (uint32_t i = 0; i < kibs; ++i) {
            const std::vector<uint8_t>& b = entry.blocks[first + i];
            memcpy(data + i * 1024, b.data(), std::min<size_t>(b.size(), length - i * 1024));
        }
        *hit = true;
        return true;
    }
    DWORD got = 0;
    if (!ReadAt(file->handle, static_cast<uint64_t>(first) * 1024, data, length, &got) || got != length) return false;
    // The copies have to be taken here, before SendRun writes packet headers over the buffer.
    for (uint32_t i = 0; i < kibs; ++i) {
        // A block already cached is skipped, which keeps each number in `order` once and the
        // eviction below in step with the map.
        if (entry.blocks.count(first + i)) continue;
        const uint32_t n = std::min<uint32_t>(1024, length - i * 1024);
        entry.blocks[first + i].assign(data + i * 1024, data + i * 1024 + n);
        entry.order.push_back(first + i);
    }
    // The oldest 20 go at once: 120 cached blocks plus a run of 16 new ones make 136, and 116
    // remain.
    if (entry.order.size() > 128)
        for (int k = 0; k < 20 && !entry.order.empty(); ++k) {
            entry.blocks.erase(entry.order.front());
            entry.order.pop_front();
        }
    return true;
}

// Reads one run and sends it, within this call for synchronous files, from ReadDone otherwise.
void CUploadPool::ReadAndSend(const UPLOAD_REQUEST& r, OpenFile* file, uint32_t first, uint32_t count) {
    const uint64_t offset = static_cast<uint64_t>(first) * 1024;
    if (offset >= file->size) return;
    // Cut at the end of the file: 4 blocks from block 8 of a 10,000-byte file start at 8,192 and
    // give 1,808 bytes.
    const uint32_t length = static_cast<uint32_t>(std::min<uint64_t>(count * 1024ull, file->size - offset));
    const bool sync = Cfg().syncIo != 0;
    uint8_t* buffer = nullptr;
    const size_t bufferSize = kDataHeader + 16 * 1024;
    // A pool of at most one thread reuses one buffer. It has room for 16 KiB behind the header,
    // which relies on a run being no longer than the 16 blocks that Serve holds.
    if (sync && threadCount_ <= 1) {
        if (!staticBuffer_) staticBuffer_ = new (std::nothrow) uint8_t[bufferSize];
        buffer = staticBuffer_;
    } else {
        buffer = new (std::nothrow) uint8_t[kDataHeader + length];
    }
    if (!buffer) return;
    const bool ownBuffer = buffer != staticBuffer_;
    if (!sync) {
        auto* c = new (std::nothrow) ReadContext{};
        if (!c) {
            delete[] buffer;
            return;
        }
        c->overlapped.Offset = static_cast<DWORD>(offset);
        c->overlapped.OffsetHigh = static_cast<DWORD>(offset >> 32);
        c->file = file;
        memcpy(c->hash, r.hash, 16);
        c->ip = r.ip;
        c->port = r.port;
        c->first = first;
        c->requested = r.arrival;
        c->buffer = buffer;
        // The read's own reference, so that Serve's Release or a removal from files_ cannot close
        // the handle under it.
        file->AddRef();
        NotifyRead(offset, length);
        // When the read cannot be started ReadDone is not called, so its cleanup is done here.
        // Once it has started, the context and buffer belong to ReadDone.
        if (!ReadFileEx(file->handle, buffer + kDataHeader, length, &c->overlapped, ReadDone)) {
            file->Release();
            delete[] buffer;
            delete c;
        }
        return;
    }
    bool ok = false;
    DWORD got = 0;
    bool hit = false;
    if (S().useCache) {
        // A read that fails or falls short (the file shrank since it was opened) sends nothing.
        ok = ReadCached(r, file, first, buffer + kDataHeader, length, &hit);
        got = ok ? length : 0;
    } else {
        ok = ReadAt(file->handle, offset, buffer + kDataHeader, length, &got);
    }
    {
        Locked u(&uploaderLock_);
        // Looked up afresh, since the housekeeper may have deleted the entry after Admit let go of
        // the lock.
        auto it = uploaders_.find(UploaderId(r.requesterKey, r.hash));
        if (it != uploaders_.end()) {
            ++it->second->syncReads;
            if (hit) ++it->second->cacheHits;
        }
    }
    if (ok && got > 0) SendRun(buffer, got, first, r.hash, r.ip, r.port, r.arrival);
    if (ownBuffer) delete[] buffer;
}

// Ages and judges the uploaders, sets the allowances for the next second, publishes the totals and
// closes old files. Allowances rest on the averages refreshed in this pass, but closing uses the
// percentages of the pass before.
void CUploadPool::OncePerSecond(uint32_t now) {
    uint64_t totalNew = 0, totalAll = 0;
    {
        Locked u(&uploaderLock_);
        for (auto it = uploaders_.begin(); it != uploaders_.end();) {
            UPLOADER_ENTRY* e = it->second;
            if (!e->versionSent && e->firstService) {
                e->versionSent = 1;
                SendSwapVersion(e->hash, e->ip, e->port, 0);
            }
            if (e->firstService == 0) {
                ++it;
                continue;
            }
            const uint32_t idle = now - e->lastRequest;
            // A silent uploader is forgotten after 35 s, a closed one after 10 minutes. Admit does
            // not renew lastRequest for a closed entry, so further requests do not lengthen the
            // closure; once the entry is gone the requester starts anew.
            if ((!e->closed && idle > 35000) || (e->closed && idle > 600000)) {
                delete e;
                it = uploaders_.erase(it);
                continue;
            }
            const uint32_t served = now - e->firstService;
            if (served > 30000) {
                // After 30 s of service an uploader asking mostly for blocks it was already sent
                // is closed: 90 repeats in 100 blocks are 90 percent and close it. Mode 1 is
                // stricter and also closes at lower shares when the rate of new data is poor.
                if (e->reaskPercent > 85) e->closed = 1;
                if (S().uploadControl == 1 && ((e->reaskPercent > 50 && e->rateSinceStart < 1024) ||
                                               (e->reaskPercent > 70 && e->rateSinceStart < 3072)))
                    e->closed = 1;
            }
            e->bytesLastSecond = e->bytesThisSecond;
            e->bytesThisSecond = 0;
            for (RateMeter15* m : {&e->requests, &e->reasks, &e->newBytes, &e->allBytes, &e->publicNewBytes})
                m->Update();
            e->averageRate = static_cast<uint32_t>(e->allBytes.average);
            e->averageNewRate = static_cast<uint32_t>(e->newBytes.average);
            // During the first 8 s the bytes are divided by 8, which avoids a zero divisor and
            // inflated early rates: 16,384 bytes after one second read as 2,048 per second. A
            // closed entry keeps its last value.
            if (!e->closed)
                e->rateSinceStart = served < 8000 ? static_cast<uint32_t>(e->bytesNew / 8)
                                                  : static_cast<uint32_t>(e->bytesNew / (served / 1000));
            const uint64_t kib = e->bytesAll / 1024;
            e->reaskPercent = kib ? static_cast<uint32_t>(e->reasked * 100ull / kib) : 0;
            // At least 1, so an uploader without recent requests does not divide by zero.
            const float requestRate = std::max(1.0f, e->requests.average);
            const uint32_t t = static_cast<uint32_t>(e->reasks.average * 100.0f / requestRate);
            e->reaskRatePercent = t;
            // Private addresses, and others during their first 2 s, have no allowance limit.
            if (e->privateNet || served < 2000) {
                e->factor = 0;
                e->allowance = 0;
            } else {
                e->factor = t > 50 ? 1.0f : 1.0f + static_cast<float>(50 - t) / 100.0f;
                // The recent rate of new data in KiB, times the factor: at 103,000 bytes per
                // second and 25 percent repeats the factor is 1.25 and the result 125 blocks.
                uint32_t a = static_cast<uint32_t>(static_cast<float>(e->averageNewRate) / (1024.0f / e->factor));
                // Fewer than 5 percent repeats lifts the limit. Above that each band has a floor,
                // lower as repeats grow, so that a slow uploader can still speed up: 3,000 bytes
                // per second at 45 percent give 3, raised to 8.
                if (t < 5)
                    a = 0;
                else if (t < 10)
                    a = std::max(a, 99u);
                else if (t < 20)
                    a = std::max(a, 50u);
                else if (t < 40)
                    a = std::max(a, 20u);
                else if (t < 70)
                    a = std::max(a, 8u);
                else if (t < 90)
                    a = std::max(a, 4u);
                else
                    a = std::max(a, 2u);
                e->allowance = a;
                if (Cfg().debugUpSpeedPeer) e->allowance = static_cast<uint32_t>(Cfg().debugUpSpeedPeer);
            }
            // Mode 2, and mode 0 once the best public rate has passed 300 KiB/s, undo the limits
            // and any closing decided above. That best rate only rises in this function, so a slow
            // spell does not bring the limits back.
            if (S().uploadControl == 2 || (S().uploadControl == 0 && highestPublicRate_ > 307200)) {
                e->allowance = 0;
                e->factor = 0;
                e->closed = 0;
            }
            e->admittedThisSecond = 0;
            totalNew += e->averageNewRate;
            totalAll += e->averageRate;
            const uint32_t publicRate = static_cast<uint32_t>(e->publicNewBytes.average);
            if (publicRate > highestPublicRate_) highestPublicRate_ = publicRate;
            ++it;
        }
        const int mode = S().uploadControl;
        // In mode 0 the pool's allowance ends at a best public rate above 128 KiB/s, while the
        // uploaders' own allowances last until 300 KiB/s.
        if ((highestPublicRate_ <= 131072 || mode != 0) && mode != 2) {
            // 1.2 or 1.4 times the total first-time rate in KiB/s, in integers.
            const uint64_t tenths = mode == 1 ? 12 : 14;
            const uint32_t minimum = mode == 1 ? 8 : 20;
            // 102,400 new bytes per second give 120 blocks in mode 1 and 140 otherwise. The
            // minimum lets a pool that is sending nothing get going.
            poolAllowance_ = std::max<uint32_t>(minimum, static_cast<uint32_t>(tenths * totalNew / 10240));
        } else {
            poolAllowance_ = 0;
        }
        publicAdmitted_ = 0;
        P2P_NET_INFO& net = St().net;
        net.words[0] = static_cast<uint32_t>(totalNew);
        net.words[1] = static_cast<uint32_t>(totalAll);
        // Refreshed only while it is nonzero, hence the floor of 1: a 0 written here would stop
        // all later updates.
        if (net.words[2] != 0) net.words[2] = std::max<uint32_t>(1, totalAll ? net.words[0] * 100 / net.words[1] : 1);
        net.words[3] = poolAllowance_;
        net.words[4] = highestPublicRate_;
        net.words[5] = static_cast<uint32_t>(uploaders_.size());
        if (static_cast<int>(highestPublicRate_) > Cfg().bwMaxThisRun) Cfg().bwMaxThisRun = static_cast<int>(highestPublicRate_);

        // uploaderLock_ is still held, so code holding queueLock_ must never wait for
        // uploaderLock_.
        Locked q(&queueLock_);
        for (auto it = files_.begin(); it != files_.end();) {
            OpenFile* f = it->second;
            const bool exists = p2s::FileExists(f->path);
            // Even a file in use is closed after a minute; the next request opens it again and so
            // picks up its present path and size.
            if (exists && now - f->opened < 60001) {
                ++it;
                continue;
            }
            if (!exists) Log(9, "when uploading, share file is not exist: %s", AnsiPath(f->path.c_str()).c_str());
            if (f->handle != INVALID_HANDLE_VALUE) CancelIo(f->handle);
            f->Release();
            it = files_.erase(it);
        }
    }
}

}  // namespace pw
