#include "streamed_hashes.h"

#include "index_record.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace p2s {

StreamedPartHashes::StreamedPartHashes() {
    InitializeCriticalSection(&lock_);
    drained_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    for (Worker& w : workers_) w.owner = this;
}

StreamedPartHashes::~StreamedPartHashes() {
    EnterCriticalSection(&lock_);
    quit_ = true;
    LeaveCriticalSection(&lock_);
    for (Worker& w : workers_) {
        if (w.thread) {
            SetEvent(w.wake);
            WaitForSingleObject(w.thread, INFINITE);
            CloseHandle(w.thread);
        }
        if (w.wake) CloseHandle(w.wake);
        if (w.room) CloseHandle(w.room);
    }
    if (drained_) CloseHandle(drained_);
    DeleteCriticalSection(&lock_);
}

DWORD WINAPI StreamedPartHashes::WorkerMain(void* worker) {
    Worker* w = static_cast<Worker*>(worker);
    w->owner->Work(*w);
    return 0;
}

void StreamedPartHashes::Work(Worker& w) {
    EnterCriticalSection(&lock_);
    for (;;) {
        if (w.slices.empty()) {
            if (drainWaiting_) SetEvent(drained_);
            if (quit_) break;
            w.asleep = true;
            LeaveCriticalSection(&lock_);
            WaitForSingleObject(w.wake, INFINITE);
            EnterCriticalSection(&lock_);
            w.asleep = false;
            continue;
        }
        const Slice s = w.slices.front();
        Part& p = parts_[s.part];
        w.busy = true;
        LeaveCriticalSection(&lock_);
        // The ring's bytes of a queued slice stay until it is popped; the part's MD5 is only
        // this worker's (parts go to one worker each).
        p.md5.Update(w.ring.data() + s.at, s.length);
        unsigned char digest[16];
        if (s.last) p.md5.Final(digest);
        EnterCriticalSection(&lock_);
        w.busy = false;
        w.slices.pop_front();
        w.used -= s.held;
        --p.queued;
        if (s.last && p.state == 0) {
            memcpy(p.digest, digest, 16);
            p.state = 1;
        }
        if (w.roomWaiters) SetEvent(w.room);
    }
    LeaveCriticalSection(&lock_);
}

bool StreamedPartHashes::Idle() const {
    if (hashingHere_) return false;
    for (const Worker& w : workers_)
        if (!w.slices.empty() || w.busy) return false;
    return true;
}

void StreamedPartHashes::DrainLocked() {
    while (!Idle()) {
        ResetEvent(drained_);
        ++drainWaiting_;
        LeaveCriticalSection(&lock_);
        WaitForSingleObject(drained_, INFINITE);
        EnterCriticalSection(&lock_);
        --drainWaiting_;
    }
}

// With lock_ held. Copies the bytes into the ring of the part's worker, waiting for room.
void StreamedPartHashes::Queue(size_t part, const unsigned char* bytes, size_t n, bool last) {
    Worker& w = workers_[part % kWorkers];
    if (!w.thread) {
        try {
            if (w.ring.empty()) w.ring.resize(kRingBytes);
        } catch (const std::bad_alloc&) {
            parts_[part].state = 2;  // read back at the finish instead
            return;
        }
        if (!w.wake) w.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (!w.room) w.room = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (w.wake && w.room)
            w.thread = CreateThread(nullptr, 65536, WorkerMain, &w, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
        if (!w.thread) {
            parts_[part].state = 2;
            return;
        }
    }
    const uint32_t generation = generation_;
    while (n > 0) {
        const size_t piece = std::min(n, kSliceBytes);
        for (;;) {
            // A slice is one stretch of the ring; one that does not fit before the ring's end
            // starts at its start, and the skipped tail is freed with it.
            const bool wraps = w.head + piece > kRingBytes;
            const size_t skip = wraps ? kRingBytes - w.head : 0;
            if (w.used + skip + piece <= kRingBytes) {
                const size_t at = wraps ? 0 : w.head;
                memcpy(w.ring.data() + at, bytes, piece);
                w.used += skip + piece;
                w.head = at + piece;
                w.slices.push_back(Slice{part, at, piece, skip + piece, last && piece == n});
                ++parts_[part].queued;
                // Each event call is a round trip to the Wine server: only a sleeper is woken,
                // and once (it is no sleeper from then on).
                if (w.asleep) {
                    w.asleep = false;
                    SetEvent(w.wake);
                }
                break;
            }
            // The ring holds none of this part: no order to keep with it, so no reason to wait.
            if (parts_[part].queued == 0) {
                HashHere(part, bytes, n, last);
                return;
            }
            ResetEvent(w.room);
            ++w.roomWaiters;
            LeaveCriticalSection(&lock_);
            WaitForSingleObject(w.room, INFINITE);
            EnterCriticalSection(&lock_);
            --w.roomWaiters;
            if (generation != generation_) return;  // reset meanwhile: these bytes are another pass's
        }
        bytes += piece;
        n -= piece;
    }
}

// With lock_ held, the part having nothing queued: its MD5 is the caller's until it is done
// (Feed leaves a part being hashed here out of order rather than queue behind it).
void StreamedPartHashes::HashHere(size_t part, const unsigned char* bytes, size_t n, bool last) {
    Part& p = parts_[part];
    p.here = true;
    ++hashingHere_;
    LeaveCriticalSection(&lock_);
    p.md5.Update(bytes, n);
    unsigned char digest[16];
    if (last) p.md5.Final(digest);
    EnterCriticalSection(&lock_);
    p.here = false;
    --hashingHere_;
    if (last && p.state == 0) {
        memcpy(p.digest, digest, 16);
        p.state = 1;
    }
    if (drainWaiting_ && Idle()) SetEvent(drained_);
}

void StreamedPartHashes::Reset(uint64_t size) {
    EnterCriticalSection(&lock_);
    DrainLocked();
    ++generation_;
    size_ = size;
    partSize_ = PartSize(size);
    parts_.clear();
    for (Worker& w : workers_) w.head = w.used = 0;
    if (partSize_) {
        try {
            parts_.resize(static_cast<size_t>((size + partSize_ - 1) / partSize_));
            for (size_t i = 0; i < parts_.size(); ++i) parts_[i].next = static_cast<uint64_t>(i) * partSize_;
        } catch (const std::bad_alloc&) {
            parts_.clear();
        }
    }
    LeaveCriticalSection(&lock_);
}

void StreamedPartHashes::Feed(uint64_t offset, const void* data, size_t length) {
    EnterCriticalSection(&lock_);
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    while (length > 0 && partSize_ && offset < size_) {
        const size_t i = static_cast<size_t>(offset / partSize_);
        if (i >= parts_.size()) break;
        Part& p = parts_[i];
        const uint64_t end = std::min(size_, (static_cast<uint64_t>(i) + 1) * partSize_);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length, end - offset));
        if (p.state == 0 && p.next == offset && !p.here) {
            p.next += n;
            Queue(i, bytes, n, p.next == end);
        } else {
            p.state = 2;
        }
        offset += n;
        bytes += n;
        length -= n;
    }
    LeaveCriticalSection(&lock_);
}

bool StreamedPartHashes::Take(uint64_t size, std::vector<unsigned char>* flags, std::vector<unsigned char>* hashes) {
    EnterCriticalSection(&lock_);
    DrainLocked();
    const bool same = size == size_ && !parts_.empty();
    if (same) {
        flags->assign(parts_.size(), 0);
        hashes->assign(parts_.size() * 16, 0);
        for (size_t i = 0; i < parts_.size(); ++i) {
            if (parts_[i].state != 1) continue;
            (*flags)[i] = 1;
            std::copy(parts_[i].digest, parts_[i].digest + 16, hashes->begin() + static_cast<std::ptrdiff_t>(16 * i));
        }
    }
    LeaveCriticalSection(&lock_);
    return same;
}

}  // namespace p2s
