// The task's block table and range scheduler: 16 KiB blocks, one owner value and one
// hand-out count each; server sources get long runs, peers one block at a time, pulled
// towards the player's read position in player mode. Operations marked "caller holds the
// lock" are entered with Lock() held or before any source thread runs.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "source_record.h"

namespace p2s {

// Owner values: 0 free, n > 0 fetched now by source n, -n fetched by source n, -255 from the
// resume record. Negative is fetched.
constexpr int32_t kRestoredOwner = -255;

struct RunCandidate {
    int32_t source;
    uint16_t kind;  // ' ' free, 'P' peer, 'S' server
    int32_t start;
    int32_t length;
    int32_t nget;
    uint64_t totalBytes;
    int32_t transferMs;
    int32_t secondsLeft;
};

// Receives each block-selection log entry (8-bit text).
using SelectLogSink = void (*)(void* context, const std::string& text);

class BlockScheduler {
public:
    static constexpr int kBlockSize = 16384;

    BlockScheduler();
    ~BlockScheduler();
    BlockScheduler(const BlockScheduler&) = delete;
    BlockScheduler& operator=(const BlockScheduler&) = delete;

    // Caller holds the lock. False when the tables for that size cannot be had: the table is
    // then empty (size 0), as after a reset to 0.
    bool Reset(uint64_t size, int blockSize, SourceRecord* table);
    int SelectRange(int n);
    int MarkRangeDone(uint64_t first, uint64_t last, int n);
    void ReleaseSource(int n);
    void ReleaseSourceBlocks(int n, std::vector<int32_t>* freed);
    int HandRunBack(int n);
    int MarkRangesDone(const std::vector<std::pair<uint64_t, uint64_t>>& ranges);
    void ListDoneRanges(std::vector<std::pair<uint64_t, uint64_t>>* ranges);
    uint64_t DoneBytes();
    int CountOwned(int32_t value);
    int FindRun(int32_t value, int32_t* start, int32_t* length);
    bool IsDoneAt(uint64_t offset);
    bool CheckRange(int64_t offset, int length, bool setPosition);
    int CopyStates(int max, int* states, int& blockSize);
    void ChunkBitmap(uint32_t chunkBytes, std::vector<uint8_t>* bits);
    uint64_t RemainingBytes(int slot);
    bool IsAtPlayWindow(int n);
    void PlayWindow(int32_t* first, int32_t* last);
    void BlockMapText(std::string* text);

    void Lock() { EnterCriticalSection(&lock_); }
    void Unlock() { LeaveCriticalSection(&lock_); }
    void SetSelectLog(SelectLogSink sink, void* context) {
        logSink_ = sink;
        logContext_ = context;
    }
    // The assignment tick of source n (1..100); the data intake sets it for peers.
    void SetTick(int n, uint32_t tick);

    uint64_t fileSize() const { return size_; }
    uint64_t blockCount() const { return count_; }
    int blockSize() const { return blockSize_; }
    int32_t playPosition() const { return playPos_; }
    int32_t OwnerAt(uint64_t block) const { return block < count_ ? owners_[block] : 0; }
    uint8_t NgetAt(uint64_t block) const { return block < count_ ? nget_[block] : 0; }
    size_t PeerCacheSize() const { return peerCache_.size(); }

private:
    enum ListKind { kOpen, kBusy };
    struct Step {
        const char* name;
        ListKind list;
        int minLength, minSecondsLeft;
        bool peersAllowed;
        int order;
        bool fromEdge;
    };
    int SelectForServer(int r);
    int SelectForPeer(int r);
    int PickRun(const Step& step, int r);
    void AssignRun(int32_t start, int32_t length, int r);
    void ListOpenRuns();
    void ListBusyRuns(int minLength, int minSecondsLeft, bool peersAllowed, int r);
    void WriteSelectLog(const char* step, int order, const std::string& result);
    uint64_t BlockBytes(uint64_t block) const;
    SourceRecord* Source(int n) const { return (table_ && n >= 1 && n <= kSourceSlots) ? &table_[n - 1] : nullptr; }
    bool IsPeer(int n) const {
        SourceRecord* s = Source(n);
        return s && s->peerFlag;
    }

    uint64_t size_ = 0;
    uint64_t count_ = 0;
    int32_t playPos_ = -1;
    int blockSize_ = kBlockSize;
    std::vector<int32_t> owners_;
    std::vector<uint8_t> nget_;
    SourceRecord* table_ = nullptr;
    std::vector<int32_t> peerCache_;
    uint32_t ticks_[kSourceSlots + 1] = {};
    CRITICAL_SECTION lock_;
    std::vector<RunCandidate> candidates_;
    SelectLogSink logSink_ = nullptr;
    void* logContext_ = nullptr;
};

// 'a'..'z', 'A'..'Z', then "(n)"; "[ERR]" below 0.
std::string SourceLetter(int n);

}  // namespace p2s
