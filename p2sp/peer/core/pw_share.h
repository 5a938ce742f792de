// CShareManager: the files this node offers to other peers (the share list), their two file
// copies, their submission to the super nodes, and the download and upload totals kept across
// runs (the statistics files). One instance, made on first use, deleted at the end of the
// scheduler thread. Every walk or change of the list holds the list lock; files are read and
// written outside it, on a copy.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

namespace pw {

constexpr int kShareRecordSize = 293;
constexpr int kShareStatSize = 48;
constexpr int kStatBlockSize = 192;
constexpr uint32_t kMaxShareFile = 4194304;

// The 293-byte record of one shared file as the files and p2p_get_share_filelist hold it.
struct ShareRecord {
    uint64_t size = 0;
    uint8_t hash[16] = {};
    uint64_t lastWrite = 0;  // system file time
    uint8_t paused = 0;
    std::string path;  // ANSI, at most 255 characters

    void Pack(uint8_t out[kShareRecordSize]) const;
    // False when the path field has no terminator within its 255 bytes.
    bool Unpack(const uint8_t in[kShareRecordSize]);
};

struct ShareEntry {
    ShareRecord record;
    uint32_t batchId = 0;
    uint32_t submitTick = 0;
    uint32_t state = 0;  // 0 pending, 1 submitted, 2 acknowledged or not to be submitted
    uint8_t upload[kShareStatSize] = {};
};

// Counters of a statistics block half (PUB first, then LAN, 96 bytes each).
enum StatField { kStatDownBytes = 0, kStatUpBytes = 8, kStatDownTries = 16, kStatDownOk = 20, kStatUpTries = 24,
                 kStatUpOk = 28 };

class CShareManager {
public:
    CShareManager();
    ~CShareManager();
    CShareManager(const CShareManager&) = delete;
    CShareManager& operator=(const CShareManager&) = delete;

    void Lock() { EnterCriticalSection(&lock_); }
    void Unlock() { LeaveCriticalSection(&lock_); }

    // Under the lock (callers hold it).
    ShareEntry* FindByPath(const std::string& path);
    ShareEntry* FindByHash(const uint8_t hash[16]);

    // Hash required; `recordedTime` 0 = none. 1 when an entry was added or changed.
    int AddOrUpdate(uint64_t recordedTime, const uint8_t hash[16], const std::string& path, uint64_t size,
                    uint8_t paused);
    // The export operations.
    int Add(const std::string& path, uint64_t size, const uint8_t hash[16]);
    int Delete(const std::string& path);
    int Move(const std::string& oldPath, const std::string& newPath);
    int Pause(const std::string& path, int paused);
    // Size, hash and path of the entry with that path (or hash); false when not shared.
    bool Find(const std::string* path, const uint8_t* hash, uint64_t* size, uint8_t outHash[16], std::string* outPath);
    int CopyOut(uint8_t* records, uint8_t* stats, int max);
    size_t Count();

    // Files.
    void Load();
    bool Save();
    void LoadStatistics();
    bool SaveStatistics();
    // Reads one share-list file into `records` (appending what is new there).
    void ReadListFile(const std::wstring& path, std::vector<ShareRecord>* records);

    // Submission to the super nodes.
    void PeriodicCheck(bool laterRun);
    void Submit(bool resubmit);
    void Accept(uint32_t batchId);

    // Statistics counters of the download and upload code.
    void AddStat(bool lan, StatField field, uint64_t n);
    // A share entry's upload statistics block (offsets 16..47); nothing when not shared.
    void AddUpload(const uint8_t hash[16], bool first, uint32_t bytes);
    const uint8_t* runBlock() const { return run_; }
    const uint8_t* historyBlock() const { return history_; }
    std::string GlobalStatText();
    void Clear();
    uint32_t lastBatchId() const { return lastBatchId_; }
    std::list<ShareEntry>& entriesForTests() { return entries_; }

private:
    std::vector<uint8_t> BuildListFile();
    bool WriteFileCopies(const std::vector<uint8_t>& data, const wchar_t* appName, const wchar_t* systemName,
                         const char* failureFormat);
    void SendBatch(const std::vector<const ShareEntry*>& batch, uint32_t batchId, bool resubmit);

    uint8_t history_[kStatBlockSize] = {};
    uint8_t run_[kStatBlockSize] = {};
    std::list<ShareEntry> entries_;
    CRITICAL_SECTION lock_;
    uint32_t lastBatchId_ = 0;
};

CShareManager& Shares();
void DeleteShares();
bool HaveShares();

// ANSI form of a wide path (the share list compares and stores ANSI paths).
std::string AnsiPath(const wchar_t* path);
std::wstring WidePath(const std::string& ansi);

}  // namespace pw
