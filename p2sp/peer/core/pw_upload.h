// CUploadPool: serves other peers' block requests for shared files and files that local
// tasks are downloading. The session's thread queues requests; "p2p_upload" threads read the
// blocks (overlapped reads completing in their alertable waits) and send each KiB as a data
// packet; the first thread also runs the once-a-second pass that sets each requester's
// allowance. Locks: queue (requests, open files), uploader (records), cache, download paths;
// the uploader lock is taken before the queue and the cache locks, never after.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace pw {

// Map keys without an allocation: a file hash, and a requester key with a file hash (the key's
// four bytes first, in memory order, then the hash).
struct FileHash {
    uint8_t bytes[16];
    explicit FileHash(const uint8_t* h) { memcpy(bytes, h, 16); }
    bool operator<(const FileHash& o) const { return memcmp(bytes, o.bytes, 16) < 0; }
};
struct UploaderId {
    uint8_t bytes[20];
    UploaderId(uint32_t requester, const uint8_t* hash) {
        memcpy(bytes, &requester, 4);
        memcpy(bytes + 4, hash, 16);
    }
    bool operator<(const UploaderId& o) const { return memcmp(bytes, o.bytes, 20) < 0; }
};

struct UPLOAD_REQUEST {
    uint32_t requesterKey = 0;
    uint32_t ip = 0;  // network order
    uint16_t port = 0;
    uint8_t natType = 0;
    uint8_t hash[16] = {};
    uint8_t count = 0;
    uint32_t blocks[16] = {};
    uint32_t arrival = 0;
};

constexpr int kUploaderRecordSize = 509;
constexpr int kUploadSlots = 64;

// Bytes per second over the last 15 one-second samples.
struct RateMeter15 {
    uint64_t counter = 0;
    float samples[15] = {};
    float average = 0;
    void Add(uint64_t n) { counter += n; }
    void Update();
};

struct UPLOADER_ENTRY {
    uint32_t key = 0;
    uint64_t userId = 0;
    uint32_t ip = 0;
    uint16_t port = 0;
    uint8_t natType = 0;
    uint8_t privateNet = 0;
    uint8_t swapVersion[106] = {};
    uint8_t hash[16] = {};
    std::string path;
    uint64_t bytesAll = 0;
    uint32_t bytesLastSecond = 0;
    uint32_t averageRate = 0;
    uint64_t bytesNew = 0;
    uint32_t averageNewRate = 0;
    uint32_t rateSinceStart = 0;
    uint32_t lastRequest = 0;
    uint32_t firstService = 0;
    uint32_t reasked = 0;
    uint32_t reaskPercent = 0;
    uint32_t reaskRatePercent = 0;
    float factor = 0;
    uint32_t allowance = 0;  // blocks per second, 0 = none
    uint32_t admittedThisSecond = 0;
    uint32_t syncReads = 0;
    uint32_t cacheHits = 0;
    uint8_t closed = 0;
    uint8_t versionSent = 0;
    RateMeter15 requests, reasks, newBytes, allBytes, publicNewBytes;
    int32_t ring[256];
    uint32_t ringAt = 0;
    uint32_t bytesThisSecond = 0;

    UPLOADER_ENTRY();
    void Pack(uint8_t out[kUploaderRecordSize]) const;
};

class CUploadPool {
public:
    CUploadPool();
    ~CUploadPool();
    CUploadPool(const CUploadPool&) = delete;
    CUploadPool& operator=(const CUploadPool&) = delete;

    void Start();
    void Stop();
    int threadCount() const { return threadCount_; }

    void Queue(const UPLOAD_REQUEST& r);
    void RecordDownloadPath(const uint8_t hash[16], const std::string& path);
    void ForgetFile(const uint8_t hash[16]);
    // 1 when the message went to the pending table and the requester had none there before.
    int StoreSwapVersion(uint32_t requesterKey, const uint8_t hash[16], const uint8_t message[106]);
    int CopyUploadList(uint8_t* buffer, int count);
    int UserCount();
    bool HasOpenFile(const uint8_t hash[16]);
    size_t pendingSwapVersions();

    // The once-a-second pass (the first upload thread, or the scheduler without threads).
    void OncePerSecond(uint32_t now);
    // Serves one request now; the block numbers it could not admit stay in `r`.
    void Serve(UPLOAD_REQUEST& r);

    // Pool-wide state read by the exports and tests.
    uint32_t poolAllowance() const { return poolAllowance_; }
    uint32_t highestPublicRate() const { return highestPublicRate_; }
    UPLOADER_ENTRY* FindUploaderForTests(uint32_t key, const uint8_t hash[16]);

private:
public:
    // An open shared file; the table holds one reference and every read in flight another,
    // so the handle is closed only when the last of them lets go.
    struct OpenFile {
        HANDLE handle = INVALID_HANDLE_VALUE;
        uint64_t size = 0;
        uint32_t opened = 0;
        std::wstring path;
        volatile LONG refs = 1;
        void AddRef() { InterlockedIncrement(&refs); }
        void Release();
    };

private:
    struct CacheEntry {
        std::map<uint32_t, std::vector<uint8_t>> blocks;
        std::deque<uint32_t> order;
        uint32_t lastUse = 0;
    };
    static DWORD WINAPI ThreadMain(void* argument);
    void ThreadLoop(bool housekeeper);
    OpenFile* OpenFor(const uint8_t hash[16]);
    // The blocks admitted now, in order, into `out` (at most the request's 16); their number.
    int Admit(UPLOAD_REQUEST& r, uint32_t out[16]);
    void ReadAndSend(const UPLOAD_REQUEST& r, OpenFile* file, uint32_t first, uint32_t count);
    // The run's bytes from the read cache or, on a miss, read whole from the file into the
    // cache; false when the read fails or falls short.
    bool ReadCached(const UPLOAD_REQUEST& r, OpenFile* file, uint32_t first, uint8_t* data, uint32_t length,
                    bool* hit);
    void CloseAllFiles();

    HANDLE threads_[kUploadSlots] = {};
    int threadCount_ = 0;
    HANDLE stop_ = nullptr;
    HANDLE work_ = nullptr;
    CRITICAL_SECTION queueLock_, uploaderLock_, cacheLock_, pathLock_;
    std::list<UPLOAD_REQUEST> queue_;
    std::map<FileHash, OpenFile*> files_;
    std::map<UploaderId, UPLOADER_ENTRY*> uploaders_;
    std::map<UploaderId, CacheEntry> cache_;
    uint32_t lastCacheClean_ = 0;
    std::map<uint32_t, std::vector<uint8_t>> pendingSwap_;
    std::deque<uint32_t> pendingOrder_;
    std::map<FileHash, std::string> downloadPaths_;
    uint32_t publicAdmitted_ = 0;  // blocks admitted this second to non-private requesters
    uint32_t poolAllowance_ = 0;
    uint32_t highestPublicRate_ = 0;
    uint8_t* staticBuffer_ = nullptr;
};

CUploadPool& Pool();
void DeletePool();
bool HavePool();
bool PrivateAddress(uint32_t networkOrder);

}  // namespace pw
