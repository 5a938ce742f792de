/*
 * Computes file identifiers and part hashes, asks the index server about a URL, and reports
 * records to it from a background thread. QueueReport appends to a queue shared by the whole
 * process; the thread copies the front record, sends it through CommitReport and removes it only
 * when it is finished with. StartReportThread creates the events and the thread, and
 * StopReportThread lets the queue drain for a limited time before forcing the end. The hashing
 * functions stand apart from the queue and work on the file alone.
 */
#include "index_record.h"

#include <cstdio>
#include <cstring>
#include <deque>

#include "connect.h"
#include "engine_bindings.h"
#include "index_client.h"
#include "p2s_digest.h"
#include "p2s_env.h"
#include "p2s_file.h"
#include "p2s_sys.h"
#include "url_text.h"

namespace p2s {

namespace {

// Engine log texts are GBK, whatever the user's code page.
std::string Gbk(const wchar_t* text) {
    // The length -1 makes the count include the terminating null, which is why n - 1 characters
    // are kept below. A count of 1 or less means empty text or a failed conversion.
    const int n = WideCharToMultiByte(936, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return WideToAnsi(text);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(936, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

// p2s_speedup.log beside swarmget, written only when someone made it.
class SpeedupLog {
public:
    explicit SpeedupLog(bool writeThrough) {
        const std::wstring path = ModuleFilePath(L"p2s_speedup.log");
        if (!FileExists(path)) return;
        // Append access puts each write at the file's current end, so logs opened by a query and
        // by the report thread at the same time do not overwrite each other.
        file_ = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                            writeThrough ? FILE_FLAG_WRITE_THROUGH : 0, nullptr);
        // CreateFileW reports failure with INVALID_HANDLE_VALUE; turning it into null leaves a
        // single "no file" value to test for.
        if (file_ == INVALID_HANDLE_VALUE) file_ = nullptr;
    }
    ~SpeedupLog() { CloseFileHandle(&file_); }
    bool open() const { return file_ != nullptr; }
    void Write(const std::string& text) {
        if (file_) {
            WriteAll(file_, text.data(), static_cast<uint32_t>(text.size()));
            FlushHandle(file_);
        }
    }

private:
    HANDLE file_ = nullptr;
};

// The lock guards records. The draining flag is read and set with interlocked calls instead, and
// socket is shared so that stopping can close it under a running exchange.
struct ReportQueue {
    ReportQueue() { InitializeCriticalSection(&lock); }
    CRITICAL_SECTION lock;
    std::deque<FileIndexRecord> records;
    HANDLE stop = nullptr;
    HANDLE wake = nullptr;        // a record queued, or the engine quitting
    volatile LONG draining = 0;  // quitting: send what is queued, then end
    HANDLE thread = nullptr;
    SOCKET socket = 0;
};

ReportQueue& Queue() {
    static ReportQueue* queue = new ReportQueue;  // lives to the end of the process
    return *queue;
}

std::string Hex(const unsigned char* bytes, size_t n) { return BytesToHex(bytes, n); }

DWORD WINAPI ReportThreadProc(void*) {
    NameCurrentThread("p2s_report");
    ReportQueue& q = Queue();
    for (;;) {
        if (IsNoHandle(q.stop) || WaitEvent(q.stop, 0)) return 0;
        // Read before the queue is examined. In the opposite order, a record queued after the look
        // but before the flag was set would be lost when the thread ends.
        const bool draining = InterlockedCompareExchange(&q.draining, 0, 0) != 0;
        FileIndexRecord front;
        EnterCriticalSection(&q.lock);
        const bool any = !q.records.empty();
        // A copy, so the lock is not held during the network exchange and a failed record keeps
        // its place at the front.
        if (any) front = q.records.front();
        LeaveCriticalSection(&q.lock);
        if (!any) {
            if (draining) return 0;
            if (WaitEventOrHandle(q.stop, q.wake, 1000) == 1) return 0;
            // The queue is looked at again right after the reset, so a record whose signal is
            // erased here is still found.
            SetEventState(q.wake, false);
            continue;
        }
        // Other kinds are not sent at all. Records under 81920 bytes count as done because
        // CommitReport returns 0 for them each time and they would otherwise block the queue.
        const bool done = front.kind != 4 || CommitReport(front) || front.size < 81920;
        // While quitting a failed commit is not tried again: the engine is going.
        if (done || InterlockedCompareExchange(&q.draining, 0, 0)) {
            EnterCriticalSection(&q.lock);
            // StopReportThread may have cleared the queue meanwhile, hence the test.
            if (!q.records.empty()) q.records.pop_front();
            LeaveCriticalSection(&q.lock);
            continue;
        }
        // The record stays at the front for another attempt; a signal on wake, as at quitting,
        // cuts the wait short.
        if (WaitEventOrHandle(q.stop, q.wake, 60000) == 1) return 0;
    }
}

}  // namespace

bool HasControlCharacter(const std::string& text) {
    // Unsigned characters keep bytes from 0x80 up, as in multibyte text, from looking negative and
    // being taken for control characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F) return true;
    return false;
}

bool UsableMirrorUrl(const std::string& url) {
    if (url.empty() || HasControlCharacter(url)) return false;
    auto starts = [&](const char* scheme) { return _strnicmp(url.c_str(), scheme, strlen(scheme)) == 0; };
    return starts("http://") || starts("ftp://");
}

// Returns 0 for empty input and leaves the digest untouched.
int Md5Of(const void* data, size_t length, unsigned char digest[16]) {
    if (!data || !digest || length == 0) return 0;
    Md5Buffer(data, length, digest);
    return 1;
}

uint32_t PartSize(uint64_t s) {
    if (s == 0) return 0;
    if (s <= 4294967296ull) {
        // Doubles the part size until at most 512 units remain. For 100,000,000 bytes u goes 1526,
        // 763, 381 and p ends at 262144.
        uint64_t u = (s - 1) / 65536 + 1, p = 65536;
        while (u > 512) {
            p *= 2;
            u /= 2;
        }
        // The cap matters near the top of this range: at exactly 4 GiB the loop reaches 8388608,
        // which is cut to 1048576 and gives 4096 parts.
        return static_cast<uint32_t>(p > 1048576 ? 1048576 : p);
    }
    // Larger files start from 1 MiB and aim at 4096 units. For 10 GiB u goes 10240, 5120, 2560 and
    // the part size is 4194304.
    uint64_t u = (s - 1) / 1048576 + 1, p = 1048576;
    while (u > 4096) {
        p *= 2;
        u /= 2;
    }
    return static_cast<uint32_t>(p);
}

// Returns 1 with all three results filled in, or 0 with them empty. The stop handle is required:
// once a part has been read, a missing handle counts as a stop request.
int ComputePartHashes(HANDLE stop, float* progress, const std::wstring& path, uint64_t size, std::string* sampleId,
                      std::vector<unsigned char>* hashes, std::string* fileId,
                      const std::vector<unsigned char>* knownFlags, const std::vector<unsigned char>* knownHashes) {
    float ignored = 0;
    if (!progress) progress = &ignored;
    *progress = 0.0f;
    sampleId->clear();
    hashes->clear();
    fileId->clear();
    const uint32_t part = PartSize(size);
    if (size == 0 || part == 0) return 0;
    HANDLE file = nullptr;
    if (!OpenForReading(&file, path)) return 0;
    LARGE_INTEGER actual;
    // The part size follows from the expected size, so a file of another length would be cut at
    // the wrong places.
    if (!GetFileSizeEx(file, &actual) || static_cast<uint64_t>(actual.QuadPart) != size) {
        CloseFileHandle(&file);
        return 0;
    }
    // Rounded up for a short last part: 100,000,000 bytes in parts of 262144 make 382.
    const size_t n = static_cast<size_t>((size + part - 1) / part);
    hashes->assign(n * 16, 0);
    // Earlier hashes are used only if the flags cover exactly these parts; otherwise the whole
    // file is read.
    const bool reuse = knownFlags && knownHashes && knownFlags->size() == n && knownHashes->size() >= n * 16;
    std::vector<unsigned char> buffer(part);
    for (size_t i = 0; i < n; ++i) {
        *progress = static_cast<float>(i) / static_cast<float>(n);
        if (reuse && (*knownFlags)[i]) {
            memcpy(hashes->data() + 16 * i, knownHashes->data() + 16 * i, 16);
            const uint64_t next = static_cast<uint64_t>(i + 1) * part;
            // Reads are sequential, so a skipped part must move the file position too, or the next
            // hash would cover the wrong bytes. After the last part there is nothing left to read.
            if (next < size) SeekHandle(file, next);
            continue;
        }
        const uint32_t got = ReadSome(file, buffer.data(), part);
        if (got == 0 || got == 0xFFFFFFFFu) {
            CloseFileHandle(&file);
            hashes->clear();
            return 0;
        }
        // Only the bytes actually read are hashed, which is what makes the short last part come
        // out right.
        Md5Buffer(buffer.data(), got, hashes->data() + 16 * i);
        if (IsNoHandle(stop) || WaitEvent(stop, 0)) {
            CloseFileHandle(&file);
            hashes->clear();
            return 0;
        }
    }
    *progress = 1.0f;
    CloseFileHandle(&file);
    unsigned char digest[16];
    // The file id is the MD5 of the raw part hashes joined in order, so it can be recomputed from
    // them without the file.
    Md5Buffer(hashes->data(), hashes->size(), digest);
    *fileId = Hex(digest, 16);
    const size_t middle = n / 2;
    // Up to 524288 bytes the middle part stands in for the last: 8 parts use hashes 0, 4 and 4,
    // while 9 parts use 0, 4 and 8.
    const size_t last = size <= 524288 ? middle : n - 1;
    const std::string sample = Hex(hashes->data(), 16) + Hex(hashes->data() + 16 * middle, 16) +
                               Hex(hashes->data() + 16 * last, 16);
    // Unlike the file id, this digest is taken over the hex text of the three hashes, 96
    // characters.
    Md5Buffer(sample.data(), sample.size(), digest);
    *sampleId = Hex(digest, 16);
    return 1;
}

int IndexFromFile(FileIndexRecord& record, int kind, const std::wstring& path, const FileIndexRecord* related,
                  const std::vector<unsigned char>* relatedFlags, float* progress, HANDLE stop) {
    record.Clear();
    record.kind = kind;
    record.size = FileSizeOf(path);
    // Other kinds get only the kind and the size, without any hashing.
    if (kind != 4) return 1;
    record.hashLength = 16;
    record.partSize = PartSize(record.size);
    return ComputePartHashes(stop, progress, path, record.size, &record.sampleId, &record.partHashes, &record.fileId,
                             relatedFlags, related ? &related->partHashes : nullptr);
}

// Returns 1 when the exchange ran its course, even if the server knew nothing, and 0 when it was
// stopped. The outcome itself is in the record.
int QueryIndexServer(const std::string& url, HANDLE stop, SOCKET* socket, int kind, FileIndexRecord& record) {
    record.Clear();
    record.kind = kind;
    if (kind != 4) return 1;
    record.hashLength = 16;
    record.status = 0;
    std::string text = url;
    // CommitReport makes the same replacement, so a URL is looked up in the form in which it is
    // reported.
    ReplaceAll(&text, "%20", " ");
    int result = 0;
    {
        CP2SClient client(socket);
        client.QueryByUrl(text);
        client.Exchange(stop);
        CloseSocket(socket);
        if (!IsNoHandle(stop) && !WaitEvent(stop, 0)) {
            record.status = client.status();
            // The found status is 0 and the failures are negative.
            if (record.status >= 0) {
                uint64_t tValue = 0;
                client.GetFileInfo(&record.fileId, &record.size, &tValue, &record.partHashes);
                record.tValue = static_cast<int64_t>(tValue);
                record.partSize = PartSize(record.size);
                SpeedupLog log(false);
                if (log.open())
                    log.Write("[" + LocalTimeText() + "]\r\n  search_url: " + text + "\r\n  FID: " + record.fileId +
                              ", filesize: " + std::to_string(record.size) + "\r\n");
                int number = 0;
                for (const URL& source : client.info().C.items) {
                    char head[16];
                    snprintf(head, sizeof head, "[%02d]", number++);
                    if (log.open())
                        log.Write(std::string(head) + " url:" + source.I.value + " ref:" + source.R.value + "\r\n");
                    if (!UsableMirrorUrl(source.I.value)) continue;
                    // The map is keyed by URL, so a repeated source keeps its last referrer. A
                    // referrer with control characters is blanked, but the mirror itself is kept.
                    record.mirrors[source.I.value] = HasControlCharacter(source.R.value) ? std::string() : source.R.value;
                }
            }
            result = 1;
        }
    }
    // A record without a size is emptied entirely, while the return value still tells whether the
    // exchange ran.
    if (record.size == 0) record.Clear();
    return result;
}

int QueueReport(const FileIndexRecord& record) {
    ReportQueue& q = Queue();
    EnterCriticalSection(&q.lock);
    q.records.push_back(record);
    LeaveCriticalSection(&q.lock);
    // Signalled after the record is in the queue, so the woken thread finds it.
    SetEventState(q.wake, true);
    return 1;
}

size_t ReportQueueCount() {
    ReportQueue& q = Queue();
    EnterCriticalSection(&q.lock);
    const size_t n = q.records.size();
    LeaveCriticalSection(&q.lock);
    return n;
}

int CommitReport(const FileIndexRecord& record) {
    if (record.size < 81920) return 0;
    ReportQueue& q = Queue();
    // Using the queue's socket variable lets StopReportThread close the connection from another
    // thread.
    CP2SClient client(&q.socket);
    client.SetFileInfo(record.fileId, record.partHashes, record.size, static_cast<uint64_t>(record.tValue));
    EngineLog(64, nullptr, 0, Gbk(L"开始汇报任务"));
    SpeedupLog log(true);
    if (log.open())
        log.Write("[" + LocalTimeText() + "]\r\n  report to server FID: " + record.fileId + ", filesize: " +
                  std::to_string(record.size) + ", fullhash_bytes: " + std::to_string(record.partHashes.size()) + "\r\n");
    for (const auto& entry : record.reported) {
        // The index server never learns user information: such a source is not reported.
        if (HasUserInfo(entry.first)) continue;
        std::string url = entry.first;
        ReplaceAll(&url, "%20", " ");
        const int k = entry.second.kind;
        const uint32_t code = k == 0 ? 200 : k == 2 ? 501 : k == 99 ? 502 : 400;
        if (log.open()) {
            char line[64];
            snprintf(line, sizeof line, "  %3d, %10u bytes, ", static_cast<int>(code),
                     static_cast<unsigned>(entry.second.bytes & 0xFFFFFFFFu));
            log.Write(line + url + "\r\n");
        }
        URL source;
        source.I.value = url;
        source.R.value = entry.second.referrer;
        source.S.value = code;
        unsigned char digest[16];
        // Hashed after the replacement above, so two entries that differ only in "%20" against a
        // space get equal U bytes and AddSource merges them.
        Md5Text(url.size(), url.data(), true, digest);
        source.U.value.Set(digest, 16);
        client.AddSource(source);
    }
    EngineLog(64, nullptr, 0, Gbk(L"汇报任务 - 与服务器通讯"));
    // Comes after the loop because it turns the collected sources into request bytes; a source
    // added later would not be sent.
    client.Commit();
    client.Exchange(q.stop);
    CloseSocket(&q.socket);
    if (!IsNoHandle(q.stop) && !WaitEvent(q.stop, 0)) {
        if (log.open()) log.Write("  Report ok " + LocalTimeText() + "\r\n");
        EngineLog(64, nullptr, 0, Gbk(L"汇报任务 - 成功"));
        return 1;
    }
    if (log.open()) log.Write("  FAILED Report");
    EngineLog(64, nullptr, 0, Gbk(L"汇报任务 - 错误"));
    return 0;
}

void StartReportThread() {
    StartNetGlobals();
    ReportQueue& q = Queue();
    // An existing stop event means the thread was already started, so a second call does not start
    // another.
    if (q.stop) return;
    q.stop = CreateManualEvent();
    if (!q.wake) q.wake = CreateManualEvent();
    // A previous stop leaves the flag set; without this reset a restarted thread would end at its
    // first empty queue.
    InterlockedExchange(&q.draining, 0);
    q.thread = StartThread(ReportThreadProc, nullptr);
}

void StopReportThread() {
    ReportQueue& q = Queue();
    // A commit queued by a download that just finished still goes out, within a bound: a
    // silent index server must not hold the host's quit.
    InterlockedExchange(&q.draining, 1);
    // Set after the flag, so the woken thread sees that it is quitting.
    SetEventState(q.wake, true);
    if (q.thread && !WaitThread(q.thread, kQuitReportMs)) {
        // The time allowed is over: the event ends the thread's waits and closing the socket
        // breaks off an exchange in progress.
        if (q.stop) SetEventState(q.stop, true);
        CloseSocket(&q.socket);
        WaitThread(q.thread, 5000);
    }
    if (q.stop) SetEventState(q.stop, true);
    CloseSocket(&q.socket);
    CloseHandleSlot(&q.thread);
    CloseHandleSlot(&q.stop);
    EnterCriticalSection(&q.lock);
    // Records still unsent at this point are dropped.
    q.records.clear();
    LeaveCriticalSection(&q.lock);
    WSACleanup();
}

int ComputeContentId(const wchar_t* path, unsigned char id[20]) {
    if (!path || !id) return 0;
    // Cleared first, so a failure leaves an all-zero id.
    memset(id, 0, 20);
    const std::wstring file = path;
    const uint64_t size = FileSizeOf(file);
    if (size == 0) return 0;
    std::vector<unsigned char> bytes;
    if (size < 61440) {
        bytes.resize(static_cast<size_t>(size));
        if (ReadFilePart(file, 0, bytes.data(), static_cast<uint32_t>(size)) != size) return 0;
    } else {
        bytes.resize(61440);
        // Start, one third and end: a file of 90000 bytes is sampled at 0, 30000 and 69520. At
        // exactly 61440 bytes the three samples meet and cover the whole file.
        const uint64_t offsets[3] = {0, size / 3, size - 20480};
        uint32_t total = 0;
        for (int k = 0; k < 3; ++k) total += ReadFilePart(file, offsets[k], bytes.data() + 20480 * k, 20480);
        if (total != 61440) return 0;
    }
    Sha1Buffer(bytes.data(), bytes.size(), id);
    return 1;
}

}  // namespace p2s
