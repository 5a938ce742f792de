// Part hashes taken from a download's bytes as they reach the store: a part whose bytes all
// came in order, each once, has its MD5 when the last one arrives, so that the finish check
// reads back only the other parts (hashing the whole file at the end cost about 0.65 s per
// 256 MiB, a third of such a download). Any byte out of order or again (a second source over
// the same stretch, a re-fetched part, a resume) leaves its part to be read back. Source
// threads and peer callbacks feed it; the main thread resets and takes it.
//
// The MD5 itself runs on two hashing threads of its own (parts alternate between them), fed
// through a ring each: on the receiving thread it cost a third of a one-connection download,
// and a connection's receive, the store's copy and the disk write are all the thread can do at
// that speed. A full ring makes the feeder wait, so a slow hash slows the download instead of
// holding its bytes; but a feeder whose part has nothing in the ring hashes its bytes itself
// (several connections outrun two hashers, and each of their waits cost three Wine server
// round trips per slice).
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <deque>
#include <vector>

#include "p2s_digest.h"

namespace p2s {

class StreamedPartHashes {
public:
    StreamedPartHashes();
    ~StreamedPartHashes();
    StreamedPartHashes(const StreamedPartHashes&) = delete;
    StreamedPartHashes& operator=(const StreamedPartHashes&) = delete;

    // Forgets everything; parts follow PartSize(size) (0: nothing is hashed).
    void Reset(uint64_t size);
    void Feed(uint64_t offset, const void* data, size_t length);
    // One flag a part (1: hashed whole) and 16 bytes of hash a part; false when the parts are
    // not those of `size`. Waits for the bytes fed so far to be hashed.
    bool Take(uint64_t size, std::vector<unsigned char>* flags, std::vector<unsigned char>* hashes);

private:
    static constexpr int kWorkers = 2;
    // A ring holds a whole part of a large file (parts go up to a megabyte): with half of
    // that, one connection's feeder waited for the hash of every part's second half.
    static constexpr size_t kRingBytes = 1048576;
    static constexpr size_t kSliceBytes = kRingBytes / 4;
    struct Part {
        Md5 md5;
        uint64_t next = 0;  // the offset the next byte must have
        uint8_t state = 0;  // 0 hashing, 1 whole, 2 out of order
        bool here = false;  // a feeder hashes its bytes itself (HashHere)
        unsigned queued = 0;  // slices of its worker's not hashed yet
        unsigned char digest[16] = {};
    };
    struct Slice {
        size_t part, at, length;
        size_t held;  // ring bytes freed when hashed
        bool last;    // the part's last bytes
    };
    struct Worker {
        StreamedPartHashes* owner = nullptr;
        HANDLE thread = nullptr;
        HANDLE wake = nullptr;  // auto-reset: a slice was queued, or the end is asked
        HANDLE room = nullptr;  // manual-reset: a slice was hashed
        std::vector<unsigned char> ring;
        size_t head = 0, used = 0;  // where the next byte goes, bytes held
        std::deque<Slice> slices;
        bool busy = false;    // hashing a slice outside the lock
        bool asleep = false;  // waiting for wake
        int roomWaiters = 0;  // feeders waiting for room
    };
    static DWORD WINAPI WorkerMain(void* worker);
    void Work(Worker& w);
    void Queue(size_t part, const unsigned char* bytes, size_t n, bool last);
    void HashHere(size_t part, const unsigned char* bytes, size_t n, bool last);
    bool Idle() const;
    void DrainLocked();  // with lock_ held; returns with it held

    CRITICAL_SECTION lock_;
    uint64_t size_ = 0, partSize_ = 0;
    std::vector<Part> parts_;
    Worker workers_[kWorkers];
    HANDLE drained_ = nullptr;  // manual-reset: a worker found its queue empty
    uint32_t generation_ = 0;   // of Reset
    int drainWaiting_ = 0;      // threads waiting for drained_
    int hashingHere_ = 0;       // feeders in HashHere
    bool quit_ = false;
};

}  // namespace p2s
