#include <curl/curl.h>

#include "multi_download.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "component.h"
#include "download_log.h"
#include "file_streams.h"
#include "resume_file.h"
#include "zel/klocker.h"

namespace zeldl {

namespace {

constexpr size_t kBlockBuffer = 0x80000;
constexpr DWORD kReportInterval = 1000;
constexpr long kCurlBuffer = 512 * 1024;
// Each connection's socket receive buffer. Left to the system, it starts small and grows with
// a connection's own rate, so that with several connections each gets a small one: a read
// then brings far less than kCurlBuffer, and every read is a round of system calls (under Wine
// several trips to its server), so that N connections spent more per byte than one.
constexpr int kReceiveBuffer = 4 * 1024 * 1024;
constexpr DWORD kPumpWait = 100;
constexpr SIZE_T kStateWriterStack = 64 * 1024;
// An idle connection takes half of the running block with the most left, down to pieces of
// this size: the last blocks of a download do not keep one connection busy while the
// others wait.
constexpr int32_t kMinSplitPiece = 1 << 20;
// Requests in a row that add nothing to a block before the download gives up on it
// (a server that is down refuses at once: without a limit the loop would spin).
constexpr int kMaxFruitless = 3;

class SystemClockImpl : public Clock {
public:
    DWORD Tick() override { return GetTickCount(); }
    void Sleep(DWORD ms) override { ::Sleep(ms); }
};

int OnSocketOptions(void*, curl_socket_t socket, curlsocktype) {
    // A system that refuses the size keeps its own: no reason to fail the connection.
    setsockopt(socket, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&kReceiveBuffer), sizeof kReceiveBuffer);
    return CURL_SOCKOPT_OK;
}

bool StartsWithNoCase(const char* line, size_t len, const char* prefix) {
    size_t n = std::strlen(prefix);
    return len >= n && _strnicmp(line, prefix, n) == 0;
}

// A decimal number at p (leading blanks skipped); -1 when there is none or it overflows.
long long ParseNumber(const char* p, const char* end, const char** next = nullptr) {
    while (p < end && (*p == ' ' || *p == '\t')) ++p;
    long long v = -1;
    while (p < end && *p >= '0' && *p <= '9') {
        v = (v < 0 ? 0 : v) * 10 + (*p - '0');
        if (v > (1LL << 40)) return -1;
        ++p;
    }
    if (next) *next = p;
    return v;
}

}  // namespace

Clock* SystemClock() {
    static SystemClockImpl clock;
    return &clock;
}

std::string NoProxyList() {
    // Setting CURLOPT_NOPROXY makes libcurl ignore no_proxy: read it the way libcurl does
    // (the process environment, not the C runtime's copy) and keep it.
    static const char kLoopback[] = "127.0.0.1,localhost";
    std::string user;
    DWORD need = GetEnvironmentVariableA("no_proxy", nullptr, 0);
    if (need > 1) {
        user.resize(need);
        DWORD got = GetEnvironmentVariableA("no_proxy", &user[0], need);
        user.resize(got < need ? got : 0);
    }
    size_t a = user.find_first_not_of(" \t,");
    size_t b = user.find_last_not_of(" \t,");
    user = a == std::string::npos ? std::string() : user.substr(a, b - a + 1);
    if (user == "*") return user;
    return user.empty() ? kLoopback : user + "," + kLoopback;
}

// A block's write buffer of kBlockBuffer bytes: allocated at the first buffered write and
// released when the block's transfer ends or the block completes, so that no more buffers
// live than transfers run.
class BlockBuffer {
public:
    BlockBuffer() = default;
    BlockBuffer(const BlockBuffer&) = delete;
    BlockBuffer& operator=(const BlockBuffer&) = delete;
    ~BlockBuffer() { Release(); }

    bool empty() const { return size_ == 0; }
    size_t size() const { return size_; }
    const char* data() const { return data_; }
    void clear() { size_ = 0; }
    // false when the memory cannot be had.
    bool Append(const char* p, size_t n) {
        if (!data_) {
            data_ = new (std::nothrow) char[kBlockBuffer];
            if (!data_) return false;
            LONG live = InterlockedIncrement(&live_);
            LONG peak = InterlockedCompareExchange(&peak_, 0, 0);
            while (live > peak) {
                LONG seen = InterlockedCompareExchange(&peak_, live, peak);
                if (seen == peak) break;
                peak = seen;
            }
        }
        std::memcpy(data_ + size_, p, n);
        size_ += n;
        return true;
    }
    void Release() {
        if (!data_) return;
        delete[] data_;
        data_ = nullptr;
        size_ = 0;
        InterlockedDecrement(&live_);
    }
    static LONG Live() { return InterlockedCompareExchange(&live_, 0, 0); }
    static LONG TakePeak() { return InterlockedExchange(&peak_, Live()); }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    static volatile LONG live_;
    static volatile LONG peak_;
};
volatile LONG BlockBuffer::live_ = 0;
volatile LONG BlockBuffer::peak_ = 0;

LONG LiveBlockBuffers() { return BlockBuffer::Live(); }
LONG TakePeakBlockBuffers() { return BlockBuffer::TakePeak(); }

class KBlockTaskImpl;

// What one answer said, and whether its body may be stored.
enum class Verdict { kPending, kStore, kFail };

struct RequestRecord {
    KMultiTaskHandler* handler = nullptr;
    KBlockTaskImpl* block = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    std::string url;
    char range[32] = {};
    // The answer in progress.
    int64_t from = 0;
    int status = 0;
    long long contentLength = -1;
    long long rangeStart = -1, rangeEnd = -1, rangeTotal = -1;
    bool close = false;
    Verdict verdict = Verdict::kPending;
    bool stopped = false;  // ended by a stop or pause, not by the server
    int64_t askedEnd = -1;  // the last byte asked for; -1: the rest of the file
};

// --- request pool: process-wide, shared by every downloader ------------------------------
namespace {
ZELUP::Zel::KLocker& PoolLock() {
    static ZELUP::Zel::KLocker lock;
    return lock;
}
std::vector<RequestRecord*> g_free, g_inUse;
bool g_curlReady = false;
volatile LONG g_connectionsOpened = 0;

RequestRecord* TakeRecord() {
    ZELUP::Zel::KLockGuard guard(PoolLock());
    RequestRecord* r = nullptr;
    if (!g_free.empty()) {
        r = g_free.front();
        g_free.erase(g_free.begin());
    } else {
        if (!g_curlReady) {
            curl_global_init(CURL_GLOBAL_ALL);
            g_curlReady = true;
        }
        r = new (std::nothrow) RequestRecord;
        if (!r) return nullptr;
        r->easy = curl_easy_init();
        r->headers = curl_slist_append(nullptr, "Connection: close");
        if (!r->easy || !r->headers) {
            if (r->easy) curl_easy_cleanup(r->easy);
            curl_slist_free_all(r->headers);
            delete r;
            return nullptr;
        }
    }
    g_inUse.push_back(r);
    return r;
}

void ReturnRecord(RequestRecord* r) {
    ZELUP::Zel::KLockGuard guard(PoolLock());
    r->handler = nullptr;
    r->block = nullptr;
    g_inUse.erase(std::remove(g_inUse.begin(), g_inUse.end(), r), g_inUse.end());
    g_free.push_back(r);
}
}  // namespace

void GlobalStartup() {
    ZELUP::Zel::KLockGuard guard(PoolLock());
    if (!g_curlReady) {
        curl_global_init(CURL_GLOBAL_ALL);
        g_curlReady = true;
    }
    OpenDownloadLog();
}

void GlobalShutdown() {
    CloseDownloadLog();
    ZELUP::Zel::KLockGuard guard(PoolLock());
    for (auto* list : {&g_free, &g_inUse}) {
        for (RequestRecord* r : *list) {
            curl_easy_cleanup(r->easy);
            curl_slist_free_all(r->headers);
            delete r;
        }
        list->clear();
    }
    if (g_curlReady) curl_global_cleanup();
    g_curlReady = false;
}

size_t PoolSize() {
    ZELUP::Zel::KLockGuard guard(PoolLock());
    return g_free.size() + g_inUse.size();
}

LONG ConnectionsOpened() { return InterlockedCompareExchange(&g_connectionsOpened, 0, 0); }

// --- handler and blocks -------------------------------------------------------------------
class KMultiTaskHandler {
public:
    KMultiTaskHandler(KMultiTaskDownload* owner, const std::wstring& target)
        : owner_(owner), target_(target), resumePath_(target + L"~lw"), dataPath_(target + L"~k") {}
    ~KMultiTaskHandler();

    bool Prepare();  // false when the data file cannot be opened
    void OnAnswer(RequestRecord* r);
    void OnReceived(size_t count);
    int OnProgressQuery();
    void WriteState();
    std::vector<BlockData> OnDiskRecords() const;
    void WriteStateInBackground();
    void WaitForStateWriter();
    static DWORD WINAPI StateWriterThread(void* self);
    int Finish();
    bool MoveIntoPlace();
    void CleanRestart();
    bool WholeFile() const { return blocks_.size() == 1; }

    KMultiTaskDownload* owner_;
    TaskRecord task_;
    std::vector<KBlockTaskImpl*> blocks_;
    std::wstring target_, resumePath_, dataPath_;
    KBlockTaskImpl* first_ = nullptr;
    KCacheOutStreamImpl* stream_ = nullptr;
    LONG connections_ = 2;
    ULONG total_ = 0;
    ULONG received_ = 0;
    DWORD lastTick_ = 0;
    ULONG lastBytes_ = 0;
    bool layoutMade_ = false;  // size and layout are fixed by the first answer only
    LONG fatal_ = 0;           // an answer that ends the download (error status, size too large)
    LONG errorStatus_ = 0;     // the status of the answer that set fatal_ to an HTTP error
    bool fallback_ = false;    // a range was refused: start the file again on one connection
    bool restarted_ = false;
    bool moveFailed_ = false;  // complete, but the target could not be replaced
    // The periodic state write: the flush before it would hold up every transfer for as long
    // as the disk takes, so it runs on a thread of its own (one per download, made at the
    // first write), which reads only the data file's handle and the copies below; one write
    // at a time, and the next report waits for it.
    HANDLE stateWriter_ = nullptr;
    HANDLE stateWake_ = nullptr;  // auto-reset: a copy is ready, or the thread is to end
    HANDLE stateIdle_ = nullptr;  // manual-reset: no write in flight
    volatile LONG stateQuit_ = 0;
    TaskRecord stateTask_;
    std::vector<BlockData> stateRecords_;
};

class KBlockTaskImpl : public BlockData {
public:
    KBlockTaskImpl(const BlockData& d, KMultiTaskHandler* h) : BlockData(d), handler_(h) {}

    int64_t Limit() const { return BlockLimit(*this, handler_->WholeFile()); }
    bool Complete() const { return complete_; }
    void CheckComplete() {
        int64_t l = Limit();
        complete_ = l >= 0 && position == l && flushed == position;
    }
    // false when the data was refused (the transfer then ends).
    bool Write(const char* data, size_t length);
    bool Flush();
    // The transfer on this block ended or it is complete: its bytes go to the file and
    // its buffer is given back.
    bool FlushAndRelease() {
        bool ok = Flush();
        buffer_.Release();
        return ok;
    }
    int OnProgressQuery() {
        stopSeen_ = handler_->OnProgressQuery() != 0;
        return (stopSeen_ || complete_) ? 1 : 0;
    }

    BlockBuffer buffer_;
    KMultiTaskHandler* handler_;
    bool stopSeen_ = false;
    bool complete_ = false;
    int fruitless_ = 0;  // requests in a row that added no byte
};

bool KBlockTaskImpl::Flush() {
    if (buffer_.empty()) return true;
    KCacheOutStreamImpl* s = handler_->stream_;
    DWORD done = 0;
    if (!s || s->Seek(flushed, FILE_BEGIN) != 0 ||
        s->Write(buffer_.data(), static_cast<DWORD>(buffer_.size()), &done) != 0) {
        // Those bytes never reached the disk: the block continues from its flushed offset.
        position = flushed;
        buffer_.clear();
        return false;
    }
    flushed += static_cast<int32_t>(buffer_.size());
    buffer_.clear();
    return true;
}

bool KBlockTaskImpl::Write(const char* data, size_t length) {
    if (complete_) return false;
    int64_t limit = Limit();
    size_t take = length;
    if (limit >= 0) {
        take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(length), limit - position));
    } else if (static_cast<int64_t>(position) + static_cast<int64_t>(length) > kMaxFileSize) {
        handler_->fatal_ = CURLE_FILESIZE_EXCEEDED;  // an answer of unknown size ran past 2 GiB
        return false;
    }
    bool reachesEnd = limit >= 0 && position + static_cast<int64_t>(take) == limit;
    // Without memory for a buffer the data goes straight to the file.
    if (reachesEnd || buffer_.size() + take > kBlockBuffer || !buffer_.Append(data, take)) {
        if (!Flush()) return false;
        if (take > 0) {
            KCacheOutStreamImpl* s = handler_->stream_;
            DWORD done = 0;
            if (s->Seek(flushed, FILE_BEGIN) != 0 || s->Write(data, static_cast<DWORD>(take), &done) != 0) return false;
            flushed += static_cast<int32_t>(take);
            position += static_cast<int32_t>(take);
        }
        CheckComplete();
        if (complete_) buffer_.Release();
    } else {
        position += static_cast<int32_t>(take);
    }
    handler_->OnReceived(take);
    return true;
}

KMultiTaskHandler::~KMultiTaskHandler() {
    WaitForStateWriter();
    if (stateWriter_) {
        InterlockedExchange(&stateQuit_, 1);
        SetEvent(stateWake_);
        WaitForSingleObject(stateWriter_, INFINITE);
        CloseHandle(stateWriter_);
    }
    if (stateWake_) CloseHandle(stateWake_);
    if (stateIdle_) CloseHandle(stateIdle_);
    for (KBlockTaskImpl* b : blocks_) delete b;
    delete stream_;
}

bool KMultiTaskHandler::Prepare() {
    TaskRecord t;
    std::vector<BlockData> saved;
    bool resumed = FileExists(resumePath_) && ReadResumeFile(resumePath_, &t, &saved);
    if (resumed) {
        // Every flushed byte must be in the data file, or the state belongs to another file.
        int64_t need = 0;
        for (const BlockData& b : saved)
            if (b.flushed > b.start) need = std::max<int64_t>(need, b.flushed);
        if (FileSizeOf(dataPath_) < need) resumed = false;
    }
    if (resumed) {
        task_ = t;
        task_.extraStarted = 0;
        task_.resumed = 1;
        for (const BlockData& b : saved) {
            auto* k = new KBlockTaskImpl(b, this);
            blocks_.push_back(k);
        }
        for (KBlockTaskImpl* k : blocks_) {
            k->CheckComplete();
            if (k->position > k->start) received_ += static_cast<ULONG>(k->position - k->start);
        }
        lastBytes_ = received_;
        total_ = static_cast<ULONG>(task_.size);
        layoutMade_ = true;
    } else {
        task_ = TaskRecord();
    }
    stream_ = new (std::nothrow) KCacheOutStreamImpl;
    if (!stream_) return false;
    stream_->Open(dataPath_.c_str());
    if (resumed) return stream_->IsOpen();
    if (!stream_->IsOpen()) {
        // A read-only file or an empty folder in the way; a file that another download holds
        // open cannot be deleted and stays as it is.
        DeleteFileForce(dataPath_);
        stream_->Open(dataPath_.c_str());
        if (!stream_->IsOpen()) return false;
    }
    // Only now that the data file is ours: the state may be another download's otherwise.
    DeleteFileForce(resumePath_);
    return stream_->SetSize(0);
}

void KMultiTaskHandler::OnAnswer(RequestRecord* r) {
    r->verdict = Verdict::kFail;
    if (r->status < 200 || r->status > 299) {
        // An error page is never stored as the file.
        fatal_ = CURLE_HTTP_RETURNED_ERROR;
        if (errorStatus_ == 0) errorStatus_ = r->status;
        return;
    }
    const bool partial = r->status == 206;
    if (partial) {
        if (r->rangeStart != r->from || r->rangeEnd < r->rangeStart || r->rangeTotal <= r->rangeEnd) {
            if (r->from > 0) fallback_ = true;
            return;
        }
        if (r->contentLength >= 0 && r->contentLength != r->rangeEnd - r->rangeStart + 1) {
            fatal_ = CURLE_RANGE_ERROR;  // asking again gets the same answer
            return;
        }
    } else if (r->from > 0) {
        // The whole file again, asked for a range: it must not land at the block's offset.
        fallback_ = true;
        return;
    }
    long long size = partial ? r->rangeTotal : r->contentLength;
    if (layoutMade_) {
        if (size >= 0 && size != task_.size) {
            if (task_.resumed && !restarted_) {
                // The file on the server changed since the saved state: what is on disk belongs
                // to the old one, so start again cleanly rather than fail on every later call.
                fallback_ = true;
            } else {
                fatal_ = CURLE_RANGE_ERROR;  // another file within one download: never re-laid out
            }
            return;
        }
        r->verdict = Verdict::kStore;
        return;
    }
    if (size > kMaxFileSize) {
        fatal_ = CURLE_FILESIZE_EXCEEDED;
        return;
    }
    if (!first_ || r->block != first_) return;
    task_.ranges = partial ? 1 : 0;
    task_.statusSeen = 1;
    task_.closeSeen = r->close ? 1 : 0;
    layoutMade_ = true;
    if (size <= 0) {
        // Size unknown: one block that is complete when its transfer ends well.
        r->verdict = Verdict::kStore;
        return;
    }
    task_.size = static_cast<int32_t>(size);
    total_ = static_cast<ULONG>(size);
    std::vector<BlockRange> layout = MakeBlockLayout(task_.size, connections_, partial);
    // Blocks are written at many offsets, and the state write flushes them every second: in
    // one reserved run that flush costs about what it costs for one block written in order.
    if (layout.size() > 1) stream_->Reserve(task_.size);
    first_->end = layout[0].end;
    for (size_t i = 1; i < layout.size(); ++i) {
        BlockData d;
        d.index = static_cast<int32_t>(i);
        d.start = d.flushed = d.position = layout[i].start;
        d.end = layout[i].end;
        blocks_.push_back(new KBlockTaskImpl(d, this));
    }
    r->verdict = Verdict::kStore;
}

void KMultiTaskHandler::OnReceived(size_t count) {
    received_ += static_cast<ULONG>(count);
    DWORD now = owner_->clock_->Tick();
    if (lastTick_ == 0) {
        lastTick_ = now ? now : 1;
        return;
    }
    DWORD elapsed = now - lastTick_;
    if (elapsed <= kReportInterval) return;
    double speed = static_cast<double>(received_ - lastBytes_) * 1000.0 / (static_cast<double>(elapsed) * 1024.0);
    WaitForStateWriter();  // the report comes once the state of the one before is on disk
    if (owner_->callback_) owner_->callback_->OnSpeed(1, &speed, owner_->cookie_);
    WriteStateInBackground();
    lastTick_ = now ? now : 1;
    lastBytes_ = received_;
}

int KMultiTaskHandler::OnProgressQuery() {
    if (owner_->callback_) owner_->callback_->OnProgress(total_, received_, owner_->cookie_);
    return owner_->StopRequested() ? 1 : 0;
}

std::vector<BlockData> KMultiTaskHandler::OnDiskRecords() const {
    std::vector<BlockData> records;
    records.reserve(blocks_.size());
    for (KBlockTaskImpl* b : blocks_) {
        BlockData d = *b;
        d.position = d.flushed;  // only what is in the file
        records.push_back(d);
    }
    return records;
}

void KMultiTaskHandler::WriteState() {
    WaitForStateWriter();
    if (!layoutMade_ || task_.size <= 0) return;
    // The state names flushed offsets: those bytes must survive a power loss before it does.
    if (stream_ && stream_->IsOpen()) stream_->Flush();
    WriteResumeFile(resumePath_, task_, OnDiskRecords());
}

void KMultiTaskHandler::WriteStateInBackground() {
    WaitForStateWriter();
    if (!layoutMade_ || task_.size <= 0 || !stream_ || !stream_->IsOpen()) return;
    // What the file holds now; the flush on the writer's thread puts at least that on disk
    // before the state that names it is written.
    stateTask_ = task_;
    stateRecords_ = OnDiskRecords();
    if (!stateWriter_ && !stateWake_) {
        stateWake_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        stateIdle_ = CreateEventW(nullptr, TRUE, TRUE, nullptr);
        // A small stack: the thread only flushes and writes a few hundred bytes.
        if (stateWake_ && stateIdle_)
            stateWriter_ = CreateThread(nullptr, kStateWriterStack, StateWriterThread, this,
                                        STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    }
    if (!stateWriter_) {
        // No thread to be had: the write happens here, as it would there.
        stream_->Flush();
        WriteResumeFile(resumePath_, stateTask_, stateRecords_);
        return;
    }
    ResetEvent(stateIdle_);
    SetEvent(stateWake_);
}

DWORD WINAPI KMultiTaskHandler::StateWriterThread(void* self) {
    auto* h = static_cast<KMultiTaskHandler*>(self);
    for (;;) {
        WaitForSingleObject(h->stateWake_, INFINITE);
        if (InterlockedCompareExchange(&h->stateQuit_, 0, 0)) return 0;
        h->stream_->Flush();
        WriteResumeFile(h->resumePath_, h->stateTask_, h->stateRecords_);
        SetEvent(h->stateIdle_);
    }
}

void KMultiTaskHandler::WaitForStateWriter() {
    if (stateWriter_) WaitForSingleObject(stateIdle_, INFINITE);
}

void KMultiTaskHandler::CleanRestart() {
    WaitForStateWriter();  // it would write the old layout's state after it is gone
    for (KBlockTaskImpl* b : blocks_) delete b;
    blocks_.clear();
    first_ = nullptr;
    // The handle stays open: the data file remains this download's.
    DeleteFileForce(resumePath_);
    if (!stream_->SetSize(0)) fatal_ = CURLE_WRITE_ERROR;
    task_ = TaskRecord();
    layoutMade_ = false;
    fallback_ = false;
    restarted_ = true;
    connections_ = 1;
    total_ = received_ = lastBytes_ = 0;
    lastTick_ = 0;
}

int KMultiTaskHandler::Finish() {
    WaitForStateWriter();
    bool complete = !blocks_.empty() && fatal_ == 0;
    for (KBlockTaskImpl* b : blocks_) {
        b->FlushAndRelease();
        b->CheckComplete();
        if (!b->Complete()) complete = false;
    }
    // A data file left longer by an earlier attempt is cut to the announced size.
    if (complete && task_.size > 0 && !stream_->SetSize(task_.size)) complete = false;
    // On disk before the move or the state write below.
    stream_->Flush();
    stream_->Close();
    if (complete) {
        if (MoveIntoPlace()) {
            DeleteFileForce(resumePath_);  // only once the file is at its name
        } else {
            // Every block is on disk: the state lets a later call do just the move.
            complete = false;
            moveFailed_ = true;
            WriteState();
        }
    } else if (layoutMade_ && task_.size > 0) {
        WriteState();  // what is on disk stays good for a later call, whatever ended this one
    }
    for (KBlockTaskImpl* b : blocks_) delete b;
    blocks_.clear();
    first_ = nullptr;
    stream_->Close();
    delete stream_;
    stream_ = nullptr;
    if (!complete && (!layoutMade_ || task_.size <= 0)) {
        // Nothing worth resuming: leave no partial files behind.
        DeleteFileForce(resumePath_);
        DeleteFileForce(dataPath_);
        return 0;
    }
    return complete ? 1 : 0;
}

bool KMultiTaskHandler::MoveIntoPlace() {
    DWORD a = GetFileAttributesW(target_.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY)) {
        // An empty folder of that name goes; one that holds files is left alone, and the move fails.
        if (!DeleteFileForce(target_)) return false;
        a = INVALID_FILE_ATTRIBUTES;
    }
    // A read-only old file is replaced too; it keeps its attribute if the move fails.
    bool readOnly = a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_READONLY) && !(a & FILE_ATTRIBUTE_DIRECTORY);
    if (readOnly) {
        DWORD plain = a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
        SetFileAttributesW(target_.c_str(), plain ? plain : FILE_ATTRIBUTE_NORMAL);
    }
    if (MoveFileExW(dataPath_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    if (readOnly) SetFileAttributesW(target_.c_str(), a);
    return false;
}

// --- libcurl callbacks --------------------------------------------------------------------
namespace {

size_t OnHeader(char* line, size_t size, size_t count, void* data) {
    auto* r = static_cast<RequestRecord*>(data);
    size_t len = size * count;
    const char* end = line + len;
    if (StartsWithNoCase(line, len, "HTTP/")) {
        // A new answer (an interim one is followed by the real one).
        const char* sp = static_cast<const char*>(std::memchr(line, ' ', len));
        r->status = sp ? static_cast<int>(ParseNumber(sp, end)) : 0;
        r->contentLength = r->rangeStart = r->rangeEnd = r->rangeTotal = -1;
        r->close = false;
        r->verdict = Verdict::kPending;
    } else if (StartsWithNoCase(line, len, "Content-Length:")) {
        r->contentLength = ParseNumber(line + 15, end);
    } else if (StartsWithNoCase(line, len, "Content-Range:")) {
        const char* p = line + 14;
        while (p < end && *p == ' ') ++p;
        if (StartsWithNoCase(p, end - p, "bytes")) {
            const char* n = nullptr;
            r->rangeStart = ParseNumber(p + 5, end, &n);
            if (n < end && *n == '-') r->rangeEnd = ParseNumber(n + 1, end, &n);
            if (n < end && *n == '/') r->rangeTotal = ParseNumber(n + 1, end, &n);
        }
    } else if (StartsWithNoCase(line, len, "Connection: close")) {
        r->close = true;
    } else if ((len == 2 && line[0] == '\r') || (len == 1 && line[0] == '\n')) {
        if (r->status >= 200 && r->handler) r->handler->OnAnswer(r);
    }
    return len;
}

size_t OnData(char* data, size_t size, size_t count, void* user) {
    auto* r = static_cast<RequestRecord*>(user);
    size_t len = size * count;
    if (r->verdict != Verdict::kStore || !r->block) return len ? len - 1 : 0;
    // libcurl may hand over many buffers between two progress notices: a stop or pause
    // also ends the transfer at its next data.
    if (r->handler && r->handler->owner_->StopRequested()) {
        r->stopped = true;
        return len ? len - 1 : 0;
    }
    if (!r->block->Write(data, len)) return len ? len - 1 : 0;
    return len;
}

int OnXfer(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* r = static_cast<RequestRecord*>(user);
    if (!r->block) return 1;
    KBlockTaskImpl* b = r->block;
    const int end = b->OnProgressQuery();
    if (end && b->stopSeen_) {
        r->stopped = true;
        return 1;
    }
    // A block filled by an answer that asked for just that block ends with the answer, which
    // leaves its connection open for the next block; an answer that goes on past the block
    // (the first one, or one whose block was split) is cut here.
    if (end && !b->handler_->WholeFile() && r->askedEnd >= 0 && r->askedEnd <= b->end) return 0;
    return end;
}

}  // namespace

// --- the downloader ------------------------------------------------------------------------
struct KMultiTaskDownload::Running {
    CURL* easy;
    RequestRecord* record;
    KBlockTaskImpl* block;
};

// libcurl tells which sockets to wait on and when its next timer runs out.
struct MultiCallbacks {
    static int OnSocket(CURL*, curl_socket_t socket, int what, void* self, void*) {
        auto* d = static_cast<KMultiTaskDownload*>(self);
        if (what == CURL_POLL_REMOVE)
            d->sockets_.erase(static_cast<UINT_PTR>(socket));
        else
            d->sockets_[static_cast<UINT_PTR>(socket)] = what;
        return 0;
    }
    static int OnTimer(CURLM*, long timeoutMs, void* self) {
        auto* d = static_cast<KMultiTaskDownload*>(self);
        d->timeoutMs_ = timeoutMs;
        d->timerSet_ = GetTickCount();
        return 0;
    }
};

KMultiTaskDownload::KMultiTaskDownload() : multi_(curl_multi_init()), clock_(SystemClock()) {
    AddLiveObject();
    if (!multi_) return;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, MultiCallbacks::OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, MultiCallbacks::OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
}

KMultiTaskDownload::~KMultiTaskDownload() {
    if (multi_) curl_multi_cleanup(multi_);
    RemoveLiveObject();
}

int KMultiTaskDownload::Pause() {
    InterlockedExchange(&state_, kStatePaused);
    InterlockedExchange(&stop_, 1);
    return 1;
}

int KMultiTaskDownload::Resume() {
    InterlockedExchange(&stop_, 0);
    InterlockedExchange(&state_, kStateResumed);
    return 1;
}

int KMultiTaskDownload::Stop() {
    InterlockedExchange(&state_, kStateStopped);
    InterlockedExchange(&stop_, 1);
    return 1;
}

void KMultiTaskDownload::SetCallBack(IDownloadCallBack* callback, void* cookie) {
    callback_ = callback;
    cookie_ = cookie;
}

void KMultiTaskDownload::SetConnectionCount(LONG count) { connections_ = count; }

bool KMultiTaskDownload::Active() const {
    LONG s = State();
    return s == kStateRunning || s == kStateResumed;  // a resumed download runs like a new one
}

bool KMultiTaskDownload::MayStart() const { return Active() && handler_->fatal_ == 0 && !handler_->fallback_; }

bool KMultiTaskDownload::StartOn(KBlockTaskImpl* block, RequestRecord* reuse) {
    RequestRecord* r = reuse ? reuse : TakeRecord();
    if (!r) return false;
    r->handler = handler_;
    r->block = block;
    r->from = block->position;
    r->status = 0;
    r->verdict = Verdict::kPending;
    r->stopped = false;
    r->url.clear();
    int n = WideCharToMultiByte(CP_ACP, 0, url_.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n > 0) {
        r->url.resize(static_cast<size_t>(n));
        WideCharToMultiByte(CP_ACP, 0, url_.c_str(), -1, &r->url[0], n, nullptr, nullptr);
        r->url.resize(static_cast<size_t>(n - 1));
    }
    // The one-block layout's end is the size itself: "pos-S" asks for the rest of the file.
    r->askedEnd = block->end != 0 && block->end != -1 ? block->end : -1;
    if (r->askedEnd >= 0)
        std::snprintf(r->range, sizeof r->range, "%d-%d", block->position, block->end);
    else
        std::snprintf(r->range, sizeof r->range, "%d-", block->position);
    CURL* e = r->easy;
    curl_easy_setopt(e, CURLOPT_URL, r->url.c_str());
    // Until the layout is made the first request reads from 0 to wherever its block ends and
    // is cut there, which ends its connection anyway; every later range is asked to its end,
    // and its connection carries the next block.
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, handler_->layoutMade_ ? nullptr : r->headers);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, r);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, r);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnXfer);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, r);
    curl_easy_setopt(e, CURLOPT_RANGE, r->range);
    curl_easy_setopt(e, CURLOPT_FILETIME, 1L);
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kCurlBuffer);
    curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, OnSocketOptions);
    curl_easy_setopt(e, CURLOPT_NOPROXY, noProxy_.c_str());
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
        ReturnRecord(r);
        return false;
    }
    block->running = 1;
    running_.push_back(new Running{e, r, block});
    return true;
}

bool KMultiTaskDownload::StartFirst() {
    KBlockTaskImpl* block = nullptr;
    for (KBlockTaskImpl* b : handler_->blocks_)
        if (!b->Complete() && !b->running) {
            block = b;
            break;
        }
    if (!block) {
        if (handler_->layoutMade_) return false;  // everything is already there
        BlockData d;
        block = new KBlockTaskImpl(d, handler_);
        handler_->blocks_.push_back(block);
        handler_->first_ = block;
    }
    // Until the first answer lays the file out, this block's answer is the one that does.
    if (!handler_->layoutMade_) handler_->first_ = block;
    if (!StartOn(block)) return false;
    started_ = true;
    return true;
}

bool KMultiTaskDownload::StartFurther(RequestRecord* reuse) {
    KBlockTaskImpl* next = nullptr;
    if (handler_->layoutMade_) {
        for (KBlockTaskImpl* b : handler_->blocks_)
            if (!b->Complete() && !b->running) {
                next = b;
                break;
            }
        if (!next) next = SplitLargestRunning();
    }
    if (next) return StartOn(next, reuse);
    if (reuse) ReturnRecord(reuse);
    return false;
}

KBlockTaskImpl* KMultiTaskDownload::SplitLargestRunning() {
    KMultiTaskHandler* h = handler_;
    if (h->WholeFile() || h->task_.ranges != 1 || h->blocks_.size() >= kMaxResumeBlocks) return nullptr;
    size_t best = h->blocks_.size();
    int64_t most = 0;
    for (size_t i = 0; i < h->blocks_.size(); ++i) {
        KBlockTaskImpl* b = h->blocks_[i];
        if (!b->running || b->Complete()) continue;
        const int64_t left = b->Limit() - b->position;
        if (left > most) {
            most = left;
            best = i;
        }
    }
    if (best == h->blocks_.size() || most < 2 * static_cast<int64_t>(kMinSplitPiece)) return nullptr;
    KBlockTaskImpl* old = h->blocks_[best];
    BlockData d;
    d.start = d.flushed = d.position = static_cast<int32_t>(old->position + most / 2);
    d.end = old->end;
    auto* half = new (std::nothrow) KBlockTaskImpl(d, h);
    if (!half) return nullptr;
    // The running request still asks for the old end: its block ends before, so the write
    // stops it there.
    old->end = d.start - 1;
    h->blocks_.insert(h->blocks_.begin() + static_cast<std::ptrdiff_t>(best) + 1, half);
    for (size_t i = 0; i < h->blocks_.size(); ++i) h->blocks_[i]->index = static_cast<int32_t>(i);
    return half;
}

RequestRecord* KMultiTaskDownload::EndRequest(CURL* easy, int code, bool keep) {
    for (size_t i = 0; i < running_.size(); ++i) {
        Running* run = running_[i];
        if (run->easy != easy) continue;
        long opened = 0;
        if (curl_easy_getinfo(run->easy, CURLINFO_NUM_CONNECTS, &opened) == CURLE_OK && opened > 0)
            InterlockedExchangeAdd(&g_connectionsOpened, opened);
        curl_multi_remove_handle(multi_, run->easy);
        KBlockTaskImpl* b = run->block;
        b->running = 0;
        const bool onDisk = b->FlushAndRelease();
        if (code == CURLE_OK && run->record->verdict == Verdict::kStore && handler_->task_.size <= 0 &&
            handler_->WholeFile() && b->end == 0) {
            // Size never announced: the answer's end is the file's end.
            if (onDisk && b->position > 0) {
                handler_->task_.size = b->position;
                b->end = b->position;
                b->CheckComplete();
                handler_->total_ = static_cast<ULONG>(b->position);
            }
        }
        RequestRecord* r = run->record;
        // A transfer ended on purpose (its block is full, or a stop or pause) is no failure.
        if (!b->Complete() && !r->stopped) {
            if (code != CURLE_OK && result_ == 0) result_ = code;
            if (b->position > r->from) {
                b->fruitless_ = 0;
            } else if (!handler_->fallback_ && ++b->fruitless_ >= kMaxFruitless && handler_->fatal_ == 0) {
                handler_->fatal_ = code != CURLE_OK ? code : CURLE_GOT_NOTHING;
            }
        }
        r->handler = nullptr;
        r->block = nullptr;
        if (!keep) ReturnRecord(r);
        delete run;
        running_.erase(running_.begin() + static_cast<std::ptrdiff_t>(i));
        return keep ? r : nullptr;
    }
    return nullptr;
}

void KMultiTaskDownload::EndAllStopped() {
    // A stalled transfer would only see the stop at its next data or notice: end them all now.
    while (!running_.empty()) {
        running_.front()->record->stopped = true;
        EndRequest(running_.front()->easy, CURLE_ABORTED_BY_CALLBACK, false);
    }
}

int KMultiTaskDownload::Pump() {
    int running = 0;
    // The transfers just added: libcurl connects them once it is told that time has come.
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    for (;;) {
        if (StopRequested()) {
            EndAllStopped();
            return 1;
        }
        // One wait over every socket libcurl watches, at most until its next timer.
        DWORD wait = kPumpWait;
        if (timeoutMs_ >= 0) {
            const DWORD passed = GetTickCount() - timerSet_;
            const DWORD due = static_cast<DWORD>(timeoutMs_) > passed ? static_cast<DWORD>(timeoutMs_) - passed : 0;
            wait = std::min(wait, due);
        }
        std::vector<std::pair<curl_socket_t, int>> ready;
        if (sockets_.empty()) {
            if (wait > 0) clock_->Sleep(wait);
        } else {
            fd_set r, w, x;
            FD_ZERO(&r);
            FD_ZERO(&w);
            FD_ZERO(&x);
            for (const auto& s : sockets_) {
                const auto socket = static_cast<curl_socket_t>(s.first);
                if (s.second & CURL_POLL_IN) FD_SET(socket, &r);
                if (s.second & CURL_POLL_OUT) FD_SET(socket, &w);
                FD_SET(socket, &x);
            }
            timeval tv = {0, static_cast<long>(wait) * 1000};
            const int n = select(0, &r, &w, &x, &tv);
            if (n < 0) {
                result_ = kDlErrSelect;
                return 0;
            }
            if (n > 0) {
                for (const auto& s : sockets_) {
                    const auto socket = static_cast<curl_socket_t>(s.first);
                    int events = 0;
                    if (FD_ISSET(socket, &r)) events |= CURL_CSELECT_IN;
                    if (FD_ISSET(socket, &w)) events |= CURL_CSELECT_OUT;
                    if (FD_ISSET(socket, &x)) events |= CURL_CSELECT_ERR;
                    if (events) ready.emplace_back(socket, events);
                }
            }
        }
        // The socket callback may change the set while a socket is served.
        for (const auto& s : ready) {
            if (curl_multi_socket_action(multi_, s.first, s.second, &running) != CURLM_OK) result_ = kDlErrMultiMessage;
        }
        if (timeoutMs_ >= 0 && GetTickCount() - timerSet_ >= static_cast<DWORD>(timeoutMs_))
            curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        if (ready.empty() && !running_.empty()) {
            // Nothing arrived: a stalled transfer still gets its notice, as libcurl gives it
            // while data flows, so that the caller sees it and may stop.
            handler_->OnProgressQuery();
        }
        int left = 0;
        bool added = false;
        while (CURLMsg* m = curl_multi_info_read(multi_, &left)) {
            if (m->msg == CURLMSG_DONE) {
                CURL* easy = m->easy_handle;
                const int code = m->data.result;
                // The easy handle goes on with the next block over the connection it has.
                RequestRecord* kept = EndRequest(easy, code, MayStart());
                if (kept && StartFurther(kept)) added = true;
            } else {
                result_ = kDlErrMultiMessage;
            }
        }
        if (handler_->connections_ > 1 && started_ && !handler_->task_.extraStarted && handler_->task_.closeSeen &&
            handler_->layoutMade_ && MayStart()) {
            handler_->task_.extraStarted = 1;
            for (LONG i = 1; i < handler_->connections_; ++i)
                if (StartFurther()) added = true;
        }
        if (added) curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
        if (running_.empty()) return 1;
    }
}

int KMultiTaskDownload::Download(const wchar_t* url, const wchar_t* target, LONG* result) {
    InterlockedExchange(&state_, kStateRunning);
    InterlockedExchange(&stop_, 0);
    started_ = false;
    result_ = 0;
    errorStatus_ = 0;
    if (!multi_ || !url || !target || !*target) {
        if (result) *result = CURLE_FAILED_INIT;
        return 0;
    }
    url_ = url;
    handler_ = new (std::nothrow) KMultiTaskHandler(this, target);
    if (!handler_) {
        if (result) *result = CURLE_OUT_OF_MEMORY;
        return 0;
    }
    if (!handler_->Prepare()) {
        // Nothing was touched: the files may belong to a download running elsewhere.
        delete handler_;
        handler_ = nullptr;
        if (result) *result = CURLE_WRITE_ERROR;
        return 0;
    }
    handler_->connections_ = connections_;

    noProxy_ = NoProxyList();
    bool resumed = false;
    for (;;) {
        result_ = 0;
        if (resumed && handler_->layoutMade_) {
            // Every pass after a resume runs the full count of connections again.
            started_ = false;
            handler_->first_ = nullptr;
            handler_->task_.extraStarted = 1;
            for (LONG i = 0; i < handler_->connections_; ++i) StartFurther();
        } else {
            StartFirst();
        }
        resumed = false;
        int answer = Pump();
        if (answer == 0) break;
        if (handler_->fallback_ && !handler_->restarted_ && Active() && handler_->fatal_ == 0) {
            // The server ignored or mangled a range: what is on disk cannot be trusted to fit.
            handler_->CleanRestart();
            started_ = false;
            continue;
        }
        if (State() != kStatePaused) break;
        LONG s;
        while ((s = State()) != kStateResumed && s != kStateStopped) clock_->Sleep(500);
        if (s == kStateStopped) break;
        resumed = true;
    }
    // Transfers still attached after a failed pump end here.
    for (Running* run : running_) {
        curl_multi_remove_handle(multi_, run->easy);
        run->block->running = 0;
        run->block->FlushAndRelease();
        run->record->handler = nullptr;
        run->record->block = nullptr;
        ReturnRecord(run->record);
        delete run;
    }
    running_.clear();
    if (handler_->fatal_ != 0) {
        result_ = handler_->fatal_;
        if (result_ == CURLE_HTTP_RETURNED_ERROR) errorStatus_ = handler_->errorStatus_;
    } else if (handler_->fallback_ && result_ == 0)
        result_ = CURLE_RANGE_ERROR;
    int done = handler_->Finish();
    if (done) {
        result_ = 0;  // errors of transfers that were asked again do not outlive the success
    } else if (handler_->moveFailed_) {
        result_ = CURLE_WRITE_ERROR;
    } else if (result_ == 0) {
        // Every transfer ended well or on purpose, and still the file is not whole.
        result_ = State() == kStateStopped ? CURLE_ABORTED_BY_CALLBACK : CURLE_PARTIAL_FILE;
    }
    delete handler_;
    handler_ = nullptr;
    if (result) *result = result_;
    return done;
}

}  // namespace zeldl
