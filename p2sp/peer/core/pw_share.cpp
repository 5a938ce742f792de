/*
 * Keeps the list of shared files with their upload counters and the node's global transfer
 * statistics, stores both on disk, and announces the file hashes to the super nodes. Load merges
 * the list files and admits a record only if the file on disk still has its size; Submit then
 * sends the hashes in batches, and Accept closes a batch once it is acknowledged. Entries and
 * counters are shared state, touched between Lock and Unlock. Load must precede LoadStatistics,
 * which looks entries up by hash, and SaveStatistics must follow the last Save, because it empties
 * the list.
 */
#include "pw_share.h"

#include "p2s_env.h"
#include "p2s_file.h"
#include "peer_wire.h"
#include "pw_module.h"
#include "pw_session.h"
#include "pw_transport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pw {
namespace {

CShareManager* g_shares = nullptr;

// Both the list files and the statistics files begin with these four bytes, so they do not tell
// the two kinds apart.
constexpr uint8_t kMagic[4] = {'V', 'Q', 0x00, 0x01};

// data is filled only for sizes from 13 bytes to kMaxShareFile; outside that range size is still
// set but data stays empty. Callers therefore test size and shortRead before they index into data.
struct FileBytes {
    bool exists = false;
    uint64_t size = 0;
    std::vector<uint8_t> data;
    bool shortRead = false;
};

// Reads a whole file when it is at most kMaxShareFile bytes long.
FileBytes ReadWhole(const std::wstring& path) {
    FileBytes f;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return f;
    f.exists = true;
    LARGE_INTEGER size = {};
    GetFileSizeEx(h, &size);
    f.size = static_cast<uint64_t>(size.QuadPart);
    if (f.size > 12 && f.size <= kMaxShareFile) {
        f.data.resize(static_cast<size_t>(f.size));
        DWORD got = 0;
        // Fewer bytes than the size taken above, for instance because the file shrank in between,
        // count as a failed read.
        if (!ReadFile(h, f.data.data(), static_cast<DWORD>(f.size), &got, nullptr) || got != f.size) f.shortRead = true;
    }
    CloseHandle(h);
    return f;
}

// A state file goes to a temporary name first and is renamed over the old one, so a reader
// never meets a half-written copy.
bool WriteWhole(const std::wstring& path, const std::vector<uint8_t>& data) {
    // The temporary name lies in the same folder, so the rename stays on one volume; MoveFileExW
    // without the copy flag could not cross to another.
    const std::wstring temp = path + L".tmp";
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    // Flushed before the rename, so the final name is not given to data that is still only in the
    // cache.
    const bool ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
                    written == data.size() && FlushFileBuffers(h);
    CloseHandle(h);
    if (!ok || !MoveFileExW(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        // On failure the old file is left as it was and only the temporary one goes.
        DeleteFileW(temp.c_str());
        return false;
    }
    return true;
}

// Builds the stored form of a body: magic at 0, key at 4, check value at 8, scrambled body from
// 12. An empty body gives a 12-byte file, which the readers report as having no data.
std::vector<uint8_t> SealFile(const std::vector<uint8_t>& body) {
    std::vector<uint8_t> out(12 + body.size());
    memcpy(out.data(), kMagic, 4);
    const uint32_t key = p2s::TickMs();
    memcpy(out.data() + 12, body.data(), body.size());
    // Scrambles in place, so the body has to be copied into out first. The key and the returned
    // check value go into the header because UnscrambleFileBody needs both.
    const uint32_t check = peerwire::ScrambleFileBody(out.data() + 12, body.size(), key);
    PutU32(out.data() + 4, key);
    PutU32(out.data() + 8, check);
    return out;
}

bool CurrentFile(const std::string& path, uint64_t* size, uint64_t* lastWrite) {
    FILETIME t = {};
    if (!p2s::FileTimeAndSize(WidePath(path), &t, size)) return false;
    *lastWrite = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    return true;
}

std::string TimeText(uint64_t fileTime) {
    FILETIME ft;
    ft.dwLowDateTime = static_cast<DWORD>(fileTime);
    ft.dwHighDateTime = static_cast<DWORD>(fileTime >> 32);
    return p2s::FileTimeText(ft);
}

// Compares bytes, so case matters. Stored paths have at most 254 bytes, which puts their
// terminator inside the 255 compared: a longer path that merely starts the same does not match.
bool SamePath(const std::string& a, const std::string& b) {
    return strncmp(a.c_str(), b.c_str(), 255) == 0;
}

uint32_t U32At(const uint8_t* block, int at) { return GetU32(block + at); }
uint64_t U64At(const uint8_t* block, int at) { return GetU64(block + at); }

}  // namespace

std::string AnsiPath(const wchar_t* path) {
    if (!path || !*path) return std::string();
    char buffer[1024] = {};
    // Without a default-character report, characters missing from the ANSI code page are replaced
    // silently. A path that does not fit the buffer makes the call return 0 and the result empty.
    const int n = WideCharToMultiByte(CP_ACP, 0, path, -1, buffer, sizeof buffer - 1, nullptr, nullptr);
    return n > 0 ? std::string(buffer) : std::string();
}

std::wstring WidePath(const std::string& ansi) {
    if (ansi.empty()) return std::wstring();
    wchar_t buffer[1024] = {};
    const int n = MultiByteToWideChar(CP_ACP, 0, ansi.c_str(), -1, buffer, 1023);
    return n > 0 ? std::wstring(buffer) : std::wstring();
}

// Layout: size at 0, hash at 8, last write time at 28, paused at 36, path length at 37, path from
// 38. Bytes 24 to 27 stay zero. The path is cut at 254 bytes so that a zero from the memset still
// ends it.
void ShareRecord::Pack(uint8_t out[kShareRecordSize]) const {
    memset(out, 0, kShareRecordSize);
    PutU64(out, size);
    memcpy(out + 8, hash, 16);
    PutU64(out + 28, lastWrite);
    out[36] = paused;
    const size_t n = std::min<size_t>(path.size(), 254);
    out[37] = static_cast<uint8_t>(n);
    memcpy(out + 38, path.data(), n);
}

// Finds the path's end by its terminator and ignores the length byte at 37. The fields are
// assigned only after that check, so a refused record leaves the object unchanged.
bool ShareRecord::Unpack(const uint8_t in[kShareRecordSize]) {
    const char* text = reinterpret_cast<const char*>(in + 38);
    const size_t n = strnlen(text, 255);
    if (n >= 255) return false;  // no terminator: the path would run into the next record
    size = GetU64(in);
    memcpy(hash, in + 8, 16);
    lastWrite = GetU64(in + 28);
    paused = in[36];
    path.assign(text, n);
    return true;
}

// Creates the manager on first use. A reference obtained here dies with DeleteShares, and a later
// call makes a new, empty manager.
CShareManager& Shares() {
    if (!g_shares) g_shares = new CShareManager();
    return *g_shares;
}
void DeleteShares() {
    delete g_shares;
    g_shares = nullptr;
}
// Lets a caller ask without creating the manager, which Shares would do.
bool HaveShares() { return g_shares != nullptr; }

CShareManager::CShareManager() { InitializeCriticalSection(&lock_); }
CShareManager::~CShareManager() { DeleteCriticalSection(&lock_); }

// The caller holds the lock, and uses the pointer only while holding it: it points into entries_,
// which other calls erase from and append to.
ShareEntry* CShareManager::FindByPath(const std::string& path) {
    for (ShareEntry& e : entries_)
        if (SamePath(e.record.path, path)) return &e;
    return nullptr;
}

ShareEntry* CShareManager::FindByHash(const uint8_t hash[16]) {
    for (ShareEntry& e : entries_)
        if (memcmp(e.record.hash, hash, 16) == 0) return &e;
    return nullptr;
}

size_t CShareManager::Count() {
    Lock();
    const size_t n = entries_.size();
    Unlock();
    return n;
}

// Returns 1 only when the list changed; 0 means refused or already known with the same path and
// hash. The path is looked up first, then the hash, so a known file gets its entry updated rather
// than a second one.
int CShareManager::AddOrUpdate(uint64_t recordedTime, const uint8_t hash[16], const std::string& path,
                               uint64_t size, uint8_t paused) {
    // 254 bytes is the longest path that survives Pack and Unpack; a longer one would come back
    // cut off from the list file.
    if (!hash || path.empty() || path.size() > 254) return 0;
    uint64_t nowSize = 0, nowTime = 0;
    // The file must exist with exactly the stated size; its content is not hashed here. The disk
    // is asked before the lock is taken.
    if (!CurrentFile(path, &nowSize, &nowTime) || nowSize != size) return 0;
    int result = 0;
    bool timeDiffers = false;
    Lock();
    if (ShareEntry* e = FindByPath(path)) {
        if (memcmp(e->record.hash, hash, 16) != 0) {
            memcpy(e->record.hash, hash, 16);
            e->record.size = nowSize;
            e->record.lastWrite = nowTime;
            // New content under a known path: state 0 makes the next Submit announce the new hash.
            e->state = 0;
            e->submitTick = 0;
            result = 1;
        }
    } else if (ShareEntry* m = FindByHash(hash)) {
        // Same content under another path: the entry moves to the new path and keeps its state,
        // since the super nodes are sent only the hash.
        if (!SamePath(m->record.path, path)) {
            m->record.path = path;
            m->record.size = nowSize;
            m->record.lastWrite = nowTime;
            result = 1;
        }
    } else {
        ShareEntry e;
        e.record.size = size;
        memcpy(e.record.hash, hash, 16);
        e.record.path = path;
        e.record.paused = paused ? 1 : 0;
        // A recorded time from a list file is kept even if the disk shows another; the difference
        // is only logged, after the lock is released. Zero means no recorded time, and the current
        // one is taken.
        e.record.lastWrite = recordedTime ? recordedTime : nowTime;
        timeDiffers = recordedTime != 0 && recordedTime != nowTime;
        entries_.push_back(e);
        result = 1;
    }
    Unlock();
    if (timeDiffers)
        Log(9, "load_share : 记载文件修改时间[%s]与实际值[%s]不同 [%s]\r\n", TimeText(recordedTime).c_str(),
            TimeText(nowTime).c_str(), path.c_str());
    return result;
}

// Submits even when the list could not be written; the return value then reports the failed save.
// An add that changes nothing returns 0 without saving or submitting.
int CShareManager::Add(const std::string& path, uint64_t size, const uint8_t hash[16]) {
    if (AddOrUpdate(0, hash, path, size, 0) != 1) return 0;
    const bool saved = Save();
    Submit(false);
    return saved ? 1 : 0;
}

// Removes the entry, not the file itself. The list is written again even when no entry matched.
int CShareManager::Delete(const std::string& path) {
    Lock();
    bool found = false;
    for (auto it = entries_.begin(); it != entries_.end(); ++it)
        if (SamePath(it->record.path, path)) {
            entries_.erase(it);
            found = true;
            break;
        }
    Unlock();
    Save();
    return found ? 1 : 0;
}

// Changes the list only: the file must already lie at newPath with the recorded size, or Add
// refuses it.
int CShareManager::Move(const std::string& oldPath, const std::string& newPath) {
    uint8_t hash[16];
    uint64_t size = 0;
    Lock();
    ShareEntry* e = FindByPath(oldPath);
    if (e) {
        // Hash and size are copied out under the lock because Delete destroys the entry; after
        // Unlock, e is only tested for null.
        memcpy(hash, e->record.hash, 16);
        size = e->record.size;
    }
    Unlock();
    if (!e) return 0;
    Delete(oldPath);
    return Add(newPath, size, hash);
}

// Not saved here, and ReadListFile clears the flag of every record it reads, so a pause lasts for
// the current run only.
int CShareManager::Pause(const std::string& path, int paused) {
    Lock();
    ShareEntry* e = FindByPath(path);
    if (e) e->record.paused = paused ? 1 : 0;
    Unlock();
    return e ? 1 : 0;
}

// A given path decides alone; the hash is used only when path is null. Each output may be null,
// and results are copied under the lock so the caller holds no pointer into the list.
bool CShareManager::Find(const std::string* path, const uint8_t* hash, uint64_t* size, uint8_t outHash[16],
                         std::string* outPath) {
    Lock();
    ShareEntry* e = path ? FindByPath(*path) : (hash ? FindByHash(hash) : nullptr);
    if (e) {
        if (size) *size = e->record.size;
        if (outHash) memcpy(outHash, e->record.hash, 16);
        if (outPath) *outPath = e->record.path;
    }
    Unlock();
    return e != nullptr;
}

// With a null buffer or max of 0 or less, returns the number of entries; otherwise the number
// copied. With 5 entries, max 3 returns 3. Both buffers need room for max items, and item i of one
// belongs to item i of the other.
int CShareManager::CopyOut(uint8_t* records, uint8_t* stats, int max) {
    Lock();
    const int n = static_cast<int>(entries_.size());
    int copied = 0;
    if (records && stats && max > 0) {
        for (const ShareEntry& e : entries_) {
            if (copied >= max) break;
            e.record.Pack(records + copied * kShareRecordSize);
            memcpy(stats + copied * kShareStatSize, e.upload, kShareStatSize);
            ++copied;
        }
    }
    Unlock();
    return (records && stats && max > 0) ? copied : n;
}

// --- share-list files --------------------------------------------------------------------

void CShareManager::ReadListFile(const std::wstring& path, std::vector<ShareRecord>* records) {
    // Appends to records without clearing it, which lets Load merge two files. A file that fails a
    // check adds nothing.
    const std::string name = AnsiPath(path.c_str());
    const FileBytes f = ReadWhole(path);
    // Covers a missing file too, whose size stays 0. A list saved empty has exactly 12 bytes and
    // also ends here.
    if (f.size <= 12) {
        Log(3, f.exists ? "load_share : %s 无数据" : "load_share : %s 文件不存在", name.c_str());
        return;
    }
    // Must come before the magic is compared: data is empty for an oversized file.
    if (f.size > kMaxShareFile) return;
    if (f.shortRead) {
        Log(3, "load_share : %s 文件读取失败", name.c_str());
        return;
    }
    if (memcmp(f.data.data(), kMagic, 4) != 0 || f.size < 12 + kShareRecordSize) {
        Log(3, "load_share : %s 文件大小错误: %I64d", name.c_str(), static_cast<long long>(f.size));
        return;
    }
    std::vector<uint8_t> body(f.data.begin() + 12, f.data.end());
    if (!peerwire::UnscrambleFileBody(body.data(), body.size(), GetU32(&f.data[4]), GetU32(&f.data[8]))) {
        Log(3, "load_share : %s 文件校验错误", name.c_str());
        return;
    }
    int added = 0;
    // A record that Unpack refuses is skipped alone, and an incomplete one at the end is ignored.
    for (size_t at = 0; at + kShareRecordSize <= body.size(); at += kShareRecordSize) {
        ShareRecord r;
        if (!r.Unpack(&body[at])) continue;
        r.paused = 0;
        bool known = false;
        // The system and application copies usually hold the same items; one is dropped only if
        // both path and hash match.
        for (const ShareRecord& x : *records)
            known = known || (SamePath(x.path, r.path) && memcmp(x.hash, r.hash, 16) == 0);
        if (known) continue;
        records->push_back(r);
        ++added;
    }
    Log(9, "load_share : %s, %d new items", name.c_str(), added);
}

// Fills the list from disk but neither saves nor submits it. With localShare set, the copy in the
// system folder is not read.
void CShareManager::Load() {
    std::vector<ShareRecord> records;
    if (!S().localShare) ReadListFile(SystemFolderPath() + L"vqsecushr.dat", &records);
    ReadListFile(S().appFolder + L"vqpup.dat", &records);
    const size_t keep = SpecialHostMode() ? 10000 : 600;
    if (records.size() > keep) {
        // Over the limit, the largest files are kept: of 700 records in normal mode the 100
        // smallest are dropped. The cut comes before AddOrUpdate checks the disk, so records of
        // vanished files count towards it.
        std::stable_sort(records.begin(), records.end(),
                         [](const ShareRecord& a, const ShareRecord& b) { return a.size > b.size; });
        records.resize(keep);
    }
    int good = 0;
    for (const ShareRecord& r : records)
        if (AddOrUpdate(r.lastWrite, r.hash, r.path, r.size, r.paused) == 1) ++good;
    Log(9, "good share: %d items\r\n", good);
}

// The lock is held from sizing the body to the last Pack, so the entry count cannot change between
// them.
std::vector<uint8_t> CShareManager::BuildListFile() {
    Lock();
    std::vector<uint8_t> body(entries_.size() * kShareRecordSize);
    size_t at = 0;
    for (const ShareEntry& e : entries_) {
        e.record.Pack(&body[at]);
        at += kShareRecordSize;
    }
    std::vector<uint8_t> file = SealFile(body);
    Unlock();
    return file;
}

bool CShareManager::WriteFileCopies(const std::vector<uint8_t>& data, const wchar_t* appName,
                                    const wchar_t* systemName, const char* failureFormat) {
    // The application folder's copy decides the result. failureFormat must take exactly one
    // string, the path.
    const std::wstring appPath = S().appFolder + appName;
    if (!WriteWhole(appPath, data)) {
        Log(3, failureFormat, AnsiPath(appPath.c_str()).c_str());
        return false;
    }
    // The system folder's copy is an extra; failing to write it does not fail the save.
    if (!S().localShare) WriteWhole(SystemFolderPath() + systemName, data);
    // In tempMode nothing stays behind in the application folder.
    if (S().tempMode) DeleteFileW(appPath.c_str());
    return true;
}

bool CShareManager::Save() {
    // An empty list is written too (the header alone): leaving the old file would share the
    // last deleted file again at the next start.
    const std::vector<uint8_t> file = BuildListFile();
    const bool ok = WriteFileCopies(file, L"vqpup.dat", L"vqsecushr.dat", "save_share 写入失败: %s\r\n");
    Log(9, "save_share : %d items\r\n", static_cast<int>((file.size() - 12) / kShareRecordSize));
    return ok;
}

// --- statistics files --------------------------------------------------------------------

void CShareManager::LoadStatistics() {
    // Restores the history totals and the per-file counters. Entries must be loaded already, since
    // counters whose hash finds no entry are dropped.
    std::wstring path;
    const std::wstring systemPath = SystemFolderPath() + L"vqsecustat.dat";
    const std::wstring appPath = S().appFolder + L"vqpstat.dat";
    if (!S().localShare && p2s::FileSizeOf(systemPath) >= kStatBlockSize)
        path = systemPath;
    else if (p2s::FileSizeOf(appPath) >= kStatBlockSize)
        path = appPath;
    if (!path.empty()) {
        const std::string name = AnsiPath(path.c_str());
        const FileBytes f = ReadWhole(path);
        if (f.size <= 12) {
            Log(3, f.exists ? "load_stat : %s 无数据" : "load_stat : %s 文件不存在", name.c_str());
        } else if (f.size > kMaxShareFile) {
        } else if (f.shortRead) {
            Log(3, "load_stat 文件读取失败! \r\n");
        } else {
            std::vector<uint8_t> body(f.data.begin() + 12, f.data.end());
            if (memcmp(f.data.data(), kMagic, 4) != 0 ||
                !peerwire::UnscrambleFileBody(body.data(), body.size(), GetU32(&f.data[4]), GetU32(&f.data[8]))) {
                Log(3, "load_stat : 文件校验错误");
            } else {
                Lock();
                memset(history_, 0, sizeof history_);
                // The size test above includes the 12-byte header, so the body can be up to 12
                // bytes shorter than the block. The memset leaves zeros for the part not covered.
                memcpy(history_, body.data(), std::min<size_t>(body.size(), kStatBlockSize));
                for (size_t at = kStatBlockSize; at + kShareStatSize <= body.size(); at += kShareStatSize) {
                    ShareEntry* e = FindByHash(&body[at]);
                    if (!e) continue;
                    // Only the lasting counters, at 16 and 32, are taken from the file; those at
                    // 20, 24 and 40 start again from zero with each run.
                    memcpy(e->upload + 16, &body[at + 16], 4);
                    memcpy(e->upload + 32, &body[at + 32], 8);
                    memset(e->upload + 20, 0, 8);
                    memset(e->upload + 40, 0, 8);
                }
                Unlock();
            }
        }
    }
    Log(9, "%s", GlobalStatText().c_str());
}

// A closing step: it clears the share list at the end, even when writing failed. A Save after it
// would write an empty list over the real one.
bool CShareManager::SaveStatistics() {
    Lock();
    std::vector<uint8_t> body(kStatBlockSize + entries_.size() * kShareStatSize);
    memcpy(body.data(), history_, kStatBlockSize);
    size_t at = kStatBlockSize;
    for (const ShareEntry& e : entries_) {
        memcpy(&body[at], e.upload, kShareStatSize);
        // The hash is put over the block's first 16 bytes because LoadStatistics finds the entry
        // by it.
        memcpy(&body[at], e.record.hash, 16);
        at += kShareStatSize;
    }
    const std::vector<uint8_t> file = SealFile(body);
    Unlock();
    const bool ok = WriteFileCopies(file, L"vqpstat.dat", L"vqsecustat.dat", "save_stat 写入失败: %s\r\n");
    Log(9, "%s", GlobalStatText().c_str());
    Clear();
    return ok;
}

// Drops the entries only; history_ and run_ stay, and nothing is written.
void CShareManager::Clear() {
    Lock();
    entries_.clear();
    Unlock();
}

// --- submission ----------------------------------------------------------------------------

void CShareManager::PeriodicCheck(bool laterRun) {
    // Drops entries whose file is gone or has another size, then announces the rest. A changed
    // write time alone does not remove an entry.
    Lock();
    bool removed = false;
    for (auto it = entries_.begin(); it != entries_.end();) {
        uint64_t size = 0, time = 0;
        if (CurrentFile(it->record.path, &size, &time) && size == it->record.size) {
            // Also resets accepted entries, so the Submit below announces the whole remaining list
            // again.
            it->state = 0;
            ++it;
        } else {
            it = entries_.erase(it);
            removed = true;
        }
    }
    Unlock();
    // When laterRun is false the removals stay in memory and the list file is not touched.
    if (removed && laterRun) Save();
    Submit(false);
}

// State 0 is waiting to be sent, 1 sent but not acknowledged, 2 acknowledged or not to be sent.
// With resubmit, unacknowledged entries go back to 0 first; if there are none the call ends
// without sending.
void CShareManager::Submit(bool resubmit) {
    if (resubmit) {
        Lock();
        bool any = false;
        for (ShareEntry& e : entries_)
            if (e.state == 1) {
                e.state = 0;
                any = true;
            }
        Unlock();
        if (!any) return;
    }
    // Each pass sends one batch of at most 60 and the loop ends when a pass finds nothing: 130
    // entries go as 60, 60 and 10.
    for (;;) {
        std::vector<uint8_t> hashes;
        uint32_t batchId = 0;
        int n = 0;
        Lock();
        for (ShareEntry& e : entries_) {
            if (e.state != 0) continue;
            if (S().noSubmit) {
                e.state = 2;
                continue;
            }
            if (S().downloaderMode) {
                bool mine = false;
                // Taken while the share lock is held; code that needs both must take them in this
                // order or risk a deadlock.
                EnterCriticalSection(DownloaderParamsLock());
                for (const P2P_TASK_PARAM& p : DownloaderParams())
                    mine = mine || memcmp(p.file_hash, e.record.hash, 16) == 0;
                LeaveCriticalSection(DownloaderParamsLock());
                // In downloaderMode only hashes among the downloader's parameters are announced.
                // The others go to 2, so later passes skip them until PeriodicCheck resets them.
                if (!mine) {
                    e.state = 2;
                    continue;
                }
            }
            if (n == 60) break;
            // The id is drawn only when the batch gets its first entry. A repeated entry gets a
            // new id, so a late answer to its old batch no longer matches.
            if (n == 0) batchId = ++lastBatchId_;
            e.batchId = batchId;
            e.submitTick = p2s::TickMs();
            // Set before the packet leaves, so a quick answer already finds the entry in state 1.
            e.state = 1;
            hashes.insert(hashes.end(), e.record.hash, e.record.hash + 16);
            ++n;
        }
        Unlock();
        if (n == 0) return;
        // Command 12: code at 0, user id at 3, batch id at 11, hashes from 15. A full batch takes
        // 15 + 60 × 16 = 975 bytes.
        std::vector<uint8_t> p(15 + hashes.size());
        peerwire::PutU16(p.data(), 12);
        PutU64(p.data() + 3, Self().userId);
        PutU32(p.data() + 11, batchId);
        memcpy(p.data() + 15, hashes.data(), hashes.size());
        // Sent outside the lock. With no super node known nothing goes out, and the entries wait
        // in state 1 for a resubmit.
        for (const SuperNodeEntry& s : SuperNodes())
            SendCommand(p.data(), static_cast<int>(p.size()), &MainSocket(), s.ip, s.port);
        Log(9, "send_share : %d items, batch_id %u, retrans %d\r\n", n, batchId, resubmit ? 1 : 0);
    }
}

// Entries that were reset or sent again under another id since then are left alone.
void CShareManager::Accept(uint32_t batchId) {
    Lock();
    for (ShareEntry& e : entries_)
        if (e.state == 1 && e.batchId == batchId) e.state = 2;
    Unlock();
    Log(9, "server_accept_share : batch_id %u\r\n", batchId);
}

// --- statistics ----------------------------------------------------------------------------

void CShareManager::AddStat(bool lan, StatField field, uint64_t n) {
    // A block has two halves, public at 0 and LAN at 96; field is itself the byte offset within a
    // half.
    const int at = (lan ? 96 : 0) + field;
    Lock();
    for (uint8_t* block : {history_, run_}) {
        // Byte totals are 64 bits wide, the other counters 32 bits, so the accessor has to match
        // the field or it would overwrite its neighbour.
        if (field == kStatDownBytes || field == kStatUpBytes)
            PutU64(block + at, GetU64(block + at) + n);
        else
            PutU32(block + at, GetU32(block + at) + static_cast<uint32_t>(n));
    }
    Unlock();
}

// first is for the start of an upload and raises the three counts once; bytes are added on every
// call. A hash that is no longer shared is ignored.
void CShareManager::AddUpload(const uint8_t hash[16], bool first, uint32_t bytes) {
    Lock();
    if (ShareEntry* e = FindByHash(hash)) {
        if (first)
            for (int at : {16, 20, 24}) PutU32(e->upload + at, GetU32(e->upload + at) + 1);
        PutU64(e->upload + 32, GetU64(e->upload + 32) + bytes);
        // This counter has 32 bits and wraps after 4 GiB, unlike the 64-bit total above.
        PutU32(e->upload + 40, GetU32(e->upload + 40) + bytes);
    }
    Unlock();
}

std::string CShareManager::GlobalStatText() {
    const std::string rule(55, '-');
    uint8_t run[kStatBlockSize], history[kStatBlockSize];
    Lock();
    // Copied under the lock so both lines come from one moment and the formatting runs without
    // holding it.
    memcpy(run, run_, sizeof run);
    memcpy(history, history_, sizeof history);
    Unlock();
    // Takes offsets within the public half and adds 96 for the LAN columns, so one call prints
    // both.
    auto line = [](const char* name, const uint8_t* b, int okAt, int tryAt, int bytesAt) {
        char text[160];
        snprintf(text, sizeof text, "%-9s| %5d/%-5d %8s | %5d/%-5d %8s\r\n", name, static_cast<int>(U32At(b, okAt)),
                 static_cast<int>(U32At(b, tryAt)), SizeText(U64At(b, bytesAt)).c_str(),
                 static_cast<int>(U32At(b, 96 + okAt)), static_cast<int>(U32At(b, 96 + tryAt)),
                 SizeText(U64At(b, 96 + bytesAt)).c_str());
        return std::string(text);
    };
    std::string t = "Global stat\r\n";
    t += "download | PUB ok/try   bytes   | LAN ok/try    bytes  \r\n";
    t += rule + "\r\n";
    t += line("session", run, kStatDownOk, kStatDownTries, kStatDownBytes);
    t += line("history", history, kStatDownOk, kStatDownTries, kStatDownBytes);
    t += rule + "\r\n\r\n";
    t += "upload   | PUB ok/try   bytes   | LAN ok/try    bytes  \r\n";
    t += rule + "\r\n";
    t += line("session", run, kStatUpOk, kStatUpTries, kStatUpBytes);
    t += line("history", history, kStatUpOk, kStatUpTries, kStatUpBytes);
    t += rule + "\r\n";
    return t;
}

}  // namespace pw
