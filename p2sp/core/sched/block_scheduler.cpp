/*
 * Keeps one owner value per block and hands each asking source its next byte range. SelectRange()
 * tries a fixed list of steps for a server or a peer; each step fills candidates_ with runs of
 * equal owner, PickRun() sorts them and chooses, and AssignRun() writes the owner values and the
 * ranges in the source records. MarkRangeDone() later turns the owner negative, while the release
 * calls set blocks back to 0. The private selection methods rely on the lock that SelectRange()
 * takes, since they share candidates_, peerCache_ and ticks_. Reset() must give the table its size
 * before there is anything to select.
 */
#include "block_scheduler.h"

#include "p2s_env.h"
#include "url_text.h"

#include <algorithm>
#include <cstdarg>
#include <climits>
#include <cstdio>
#include <new>

namespace p2s {
namespace {

// Indexed by Step::order, so the sequence must match the cases of the switch in PickRun().
const char* const kOrderNames[] = {"order_by_size_asc", "order_by_size_desc", "order_by_nget_asc"};

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
    // Longer output is cut at 511 characters, so long texts are put together from several calls.
    char text[512];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return text;
}

}  // namespace

std::string SourceLetter(int n) {
    if (n < 0) return "[ERR]";
    if (n < 26) return std::string(1, static_cast<char>('a' + n));
    if (n < 52) return std::string(1, static_cast<char>('A' + n - 26));
    return Format("(%d)", n);
}

BlockScheduler::BlockScheduler() { InitializeCriticalSection(&lock_); }
BlockScheduler::~BlockScheduler() { DeleteCriticalSection(&lock_); }

// The block count is rounded up: 40000 bytes in blocks of 16384 make 3 blocks, the last of 7232
// bytes. The log sink survives a reset; play position, peer cache and ticks do not.
bool BlockScheduler::Reset(uint64_t size, int blockSize, SourceRecord* table) {
    owners_.clear();
    owners_.shrink_to_fit();
    nget_.clear();
    nget_.shrink_to_fit();
    peerCache_.clear();
    candidates_.clear();
    for (uint32_t& t : ticks_) t = 0;
    playPos_ = -1;
    blockSize_ = blockSize > 0 ? blockSize : kBlockSize;
    table_ = table;
    // Both stay 0 until the two tables are allocated, so each early return leaves an empty table
    // that the loops over count_ simply skip.
    size_ = 0;
    count_ = 0;
    if (size == 0) return true;
    // Block indices are signed 32-bit everywhere (owner runs, candidates, the play position).
    const uint64_t count = (size + static_cast<uint64_t>(blockSize_) - 1) / static_cast<uint64_t>(blockSize_);
    if (count > static_cast<uint64_t>(INT32_MAX)) return false;
    try {
        owners_.assign(static_cast<size_t>(count), 0);
        nget_.assign(static_cast<size_t>(count), 0);
    } catch (const std::bad_alloc&) {
        owners_.clear();
        owners_.shrink_to_fit();
        nget_.clear();
        nget_.shrink_to_fit();
        return false;
    }
    size_ = size;
    count_ = count;
    return true;
}

uint64_t BlockScheduler::BlockBytes(uint64_t block) const {
    if (block + 1 == count_) return size_ - block * static_cast<uint64_t>(blockSize_);
    return static_cast<uint64_t>(blockSize_);
}

void BlockScheduler::SetTick(int n, uint32_t tick) {
    if (n >= 1 && n <= kSourceSlots) ticks_[n] = tick;
}

// Gives 1 when something was assigned, with the range in the source's rangeStart and rangeEnd, and
// 0 when no step found work.
int BlockScheduler::SelectRange(int n) {
    Lock();
    const int result = IsPeer(n) ? SelectForPeer(n) : SelectForServer(n);
    Unlock();
    return result;
}

// Expects first on a block boundary, because first / bs rounds down. A block filled only in part
// at the end of the range is not marked and stays with its present owner.
int BlockScheduler::MarkRangeDone(uint64_t first, uint64_t last, int n) {
    Lock();
    if (n >= 1 && n <= kSourceSlots) ticks_[n] = TickMs();
    if (last >= first && count_) {
        const uint64_t bs = static_cast<uint64_t>(blockSize_);
        uint64_t blocks = (last - first + 1) / bs;
        // The file's last block may be short: with 40000 bytes, the range 32768..39999 holds no
        // full block, yet it completes block 2.
        if (last + 1 == size_ && (last - first + 1) % bs) ++blocks;
        for (uint64_t b = first / bs, i = 0; i < blocks && b < count_; ++i, ++b) owners_[b] = -n;
    }
    Unlock();
    return 1;
}

// Gives up the fetched blocks of the source as well as those under way, so all of them will be
// fetched again. Blocks from the resume record carry their own owner value and stay.
void BlockScheduler::ReleaseSource(int n) {
    Lock();
    for (int32_t& o : owners_)
        if (o == n || o == -n) o = 0;
    Unlock();
}

// Works like ReleaseSource() and also appends the freed block indices to the list, without
// clearing it first; the list may be null.
void BlockScheduler::ReleaseSourceBlocks(int n, std::vector<int32_t>* freed) {
    Lock();
    for (size_t i = 0; i < owners_.size(); ++i) {
        if (owners_[i] != n && owners_[i] != -n) continue;
        owners_[i] = 0;
        if (freed) freed->push_back(static_cast<int32_t>(i));
    }
    Unlock();
}

// Undoes a split: the first run of source n goes back to the server that is fetching the block
// just before it, or becomes free when there is no such server. Further runs of n are left alone.
int BlockScheduler::HandRunBack(int n) {
    Lock();
    int32_t start = 0, length = 0;
    if (FindRun(n, &start, &length)) {
        int32_t receiver = 0;
        if (start > 0) {
            const int32_t before = owners_[static_cast<size_t>(start - 1)];
            if (before > 0 && !IsPeer(before)) receiver = before;
        }
        for (int32_t i = 0; i < length; ++i) owners_[static_cast<size_t>(start + i)] = receiver;
        if (SourceRecord* s = Source(receiver)) {
            if (static_cast<uint64_t>(start) + length >= count_)
                s->rangeEnd = static_cast<int64_t>(size_) - 1;
            else
                s->rangeEnd += static_cast<int64_t>(length) * blockSize_;
        }
    }
    Unlock();
    return 1;
}

// Rounds inwards, so only blocks wholly inside a range count as fetched: 1000..49999 marks blocks
// 1 and 2. It takes no lock, so call it with Lock() held or before source threads run. Overlapping
// ranges count a block twice in the result.
int BlockScheduler::MarkRangesDone(const std::vector<std::pair<uint64_t, uint64_t>>& ranges) {
    int marked = 0;
    const uint64_t bs = static_cast<uint64_t>(blockSize_);
    for (const auto& r : ranges) {
        if (r.second < r.first) continue;
        const uint64_t from = (r.first + bs - 1) / bs;
        uint64_t to = (r.second + 1) / bs;  // exclusive
        if (r.second + 1 == size_ && size_ % bs) to = count_;
        for (uint64_t b = from; b < to && b < count_; ++b) {
            owners_[b] = kRestoredOwner;
            ++marked;
        }
    }
    return marked;
}

// Neighbouring fetched blocks merge into one range whoever fetched them. Both ends are inclusive
// and the list is appended to; a complete file of 40000 bytes gives 0..39999.
void BlockScheduler::ListDoneRanges(std::vector<std::pair<uint64_t, uint64_t>>* ranges) {
    Lock();
    const uint64_t bs = static_cast<uint64_t>(blockSize_);
    for (uint64_t b = 0; b < count_;) {
        if (owners_[b] >= 0) {
            ++b;
            continue;
        }
        uint64_t e = b;
        uint64_t bytes = 0;
        while (e < count_ && owners_[e] < 0) bytes += BlockBytes(e++);
        ranges->emplace_back(b * bs, b * bs + bytes - 1);
        b = e;
    }
    Unlock();
}

uint64_t BlockScheduler::DoneBytes() {
    uint64_t bytes = 0;
    for (uint64_t b = 0; b < count_; ++b)
        if (owners_[b] < 0) bytes += BlockBytes(b);
    return bytes;
}

int BlockScheduler::CountOwned(int32_t value) {
    int n = 0;
    for (int32_t o : owners_)
        if (o == value) ++n;
    return n;
}

// Finds the run with the lowest start. On 0 the two outputs are left untouched, so the caller has
// to set them beforehand.
int BlockScheduler::FindRun(int32_t value, int32_t* start, int32_t* length) {
    for (uint64_t b = 0; b < count_; ++b) {
        if (owners_[b] != value) continue;
        uint64_t e = b;
        while (e < count_ && owners_[e] == value) ++e;
        *start = static_cast<int32_t>(b);
        *length = static_cast<int32_t>(e - b);
        return 1;
    }
    return 0;
}

bool BlockScheduler::IsDoneAt(uint64_t offset) {
    const uint64_t b = offset / static_cast<uint64_t>(blockSize_);
    return b < count_ && owners_[b] < 0;
}

// Offset -1 with length 0 leaves player mode. Otherwise it answers whether the blocks of the range
// are all fetched; a length of 0 answers false but can still move the play position.
bool BlockScheduler::CheckRange(int64_t offset, int length, bool setPosition) {
    if (offset == -1 && length == 0) {
        Lock();
        playPos_ = -1;
        Unlock();
        return false;
    }
    if (offset < 0 || static_cast<uint64_t>(offset) >= size_ || blockSize_ == 0) return false;
    Lock();
    const uint64_t bs = static_cast<uint64_t>(blockSize_);
    if (setPosition) playPos_ = static_cast<int32_t>(static_cast<uint64_t>(offset) / bs);
    bool all = false;
    if (length > 0) {
        uint64_t e = static_cast<uint64_t>(offset) + static_cast<uint64_t>(length);
        // Keeps the last block index inside owners_ when the range runs past the end of the file.
        if (e > size_ - 1) e = size_ - 1;
        all = true;
        for (uint64_t b = static_cast<uint64_t>(offset) / bs; all && b <= e / bs; ++b) all = owners_[b] < 0;
    }
    Unlock();
    return all;
}

int BlockScheduler::CopyStates(int max, int* states, int& blockSize) {
    blockSize = blockSize_;
    Lock();
    int result;
    // A null array asks only for the block count, so a caller can size its buffer first.
    if (!states) {
        result = static_cast<int>(count_);
    } else if (max < 0) {
        result = -1;
    } else {
        result = static_cast<uint64_t>(max) < count_ ? max : static_cast<int>(count_);
        for (int i = 0; i < result; ++i) states[i] = owners_[static_cast<size_t>(i)];
    }
    Unlock();
    return result;
}

// Holds one byte per chunk, starting at 1; a single unfetched block clears its chunk. The step is
// worked out from 16384 and not from blockSize_, so it fits tables with the default block size:
// chunks of 65536 take 4 blocks each.
void BlockScheduler::ChunkBitmap(uint32_t chunkBytes, std::vector<uint8_t>* bits) {
    bits->clear();
    if (chunkBytes == 0) return;
    bits->assign(static_cast<size_t>((size_ + chunkBytes - 1) / chunkBytes), 1);
    const uint64_t per = chunkBytes / 16384 ? chunkBytes / 16384 : 1;
    for (uint64_t b = 0; b < count_; ++b)
        if (owners_[b] >= 0 && b / per < bits->size()) (*bits)[b / per] = 0;
}

uint64_t BlockScheduler::RemainingBytes(int slot) {
    Lock();
    uint64_t left = 0;
    // Slots count from 0, owner values and Source() from 1.
    if (SourceRecord* s = Source(slot + 1)) {
        if (s->rangeEnd == kOpenEnd)
            left = s->reportedSize - static_cast<uint64_t>(s->rangeStart);
        else
            left = static_cast<uint64_t>(s->rangeEnd - s->rangeStart + 1);
    }
    Unlock();
    return left;
}

bool BlockScheduler::IsAtPlayWindow(int n) {
    Lock();
    bool at = true;
    if (playPos_ >= 0) {
        int32_t first = 0, last = 0;
        PlayWindow(&first, &last);
        const int64_t w = static_cast<int64_t>(first) * blockSize_;
        SourceRecord* s = Source(n);
        // True when the first missing block of the window lies between rangeStart and rangeStart +
        // rangeBytes + 20. With a start of 0 and 32750 bytes, block 2 at 32768 still passes, as
        // the bound is 32770.
        at = s && s->rangeStart <= w && w <= s->rangeStart + static_cast<int64_t>(s->rangeBytes) + 20;
    }
    Unlock();
    return at;
}

// Gives the blocks worth fetching first, both ends inclusive. Outside player mode that is the
// whole file; an empty table gives 0 and -1, so loops up to last do not run.
void BlockScheduler::PlayWindow(int32_t* first, int32_t* last) {
    const int32_t count = static_cast<int32_t>(count_);
    *first = 0;
    *last = count - 1;
    if (playPos_ < 0) return;
    int32_t f = playPos_, skipped = 0;
    while (f < count && owners_[static_cast<size_t>(f)] < 0) ++f, ++skipped;
    // Nothing is missing from the play position to the end, so the search starts again at block 0.
    // If that part is complete too, the window is the whole file.
    if (f >= count) {
        f = 0;
        skipped = 0;
        while (f <= playPos_ && f < count && owners_[static_cast<size_t>(f)] < 0) ++f, ++skipped;
        if (f >= playPos_) {
            *first = 0;
            *last = count - 1;
            return;
        }
    }
    *first = f;
    // The more blocks are already there ahead of the player, the wider the window, from 16 to 256.
    // Position 100 with blocks 100..139 fetched gives 140..180.
    const int32_t extra = skipped < 16 ? 16 : (skipped > 256 ? 256 : skipped);
    *last = f + extra < count - 1 ? f + extra : count - 1;
}

// Lists runs that may be taken whole: free ones, and ones whose source has had no new tick for 10
// seconds. Runs are clipped to the play window.
void BlockScheduler::ListOpenRuns() {
    candidates_.clear();
    if (count_ == 0) return;
    int32_t first = 0, last = 0;
    PlayWindow(&first, &last);
    const uint32_t now = TickMs();
    for (int32_t b = first; b <= last;) {
        const int32_t owner = owners_[static_cast<size_t>(b)];
        int32_t e = b + 1;
        if (owner < 0) {
            b = e;
            continue;
        }
        while (e <= last && owners_[static_cast<size_t>(e)] == owner) ++e;
        RunCandidate c{0, ' ', b, e - b, nget_[static_cast<size_t>(b)], 0, 0, 0};
        if (owner > 0) {
            if (owner > kSourceSlots) {
                b = e;
                continue;
            }
            uint32_t& tick = ticks_[owner];
            // No tick has been noted for this owner yet. Its 10 seconds start now, so it isn't
            // taken for stale at first sight.
            if (tick == 0) {
                tick = now;
                b = e;
                continue;
            }
            if (now - tick < 10000) {
                b = e;
                continue;
            }
            SourceRecord* s = Source(owner);
            c.source = owner;
            c.kind = s && s->peerFlag ? 'P' : 'S';
            if (s) {
                c.totalBytes = s->totalBytes;
                c.transferMs = s->connectionMs;
            }
        }
        candidates_.push_back(c);
        b = e;
    }
}

// Lists runs now being fetched, as work to share. In player mode it begins at the play window but
// goes on to the end of the file.
void BlockScheduler::ListBusyRuns(int minLength, int minSecondsLeft, bool peersAllowed, int r) {
    candidates_.clear();
    if (count_ == 0) return;
    const bool player = playPos_ >= 0 && !IsPeer(1);
    int32_t first = 0, last = 0;
    if (player) PlayWindow(&first, &last);
    const int32_t count = static_cast<int32_t>(count_);
    for (int32_t b = player ? first : 0; b < count;) {
        const int32_t owner = owners_[static_cast<size_t>(b)];
        int32_t e = b + 1;
        if (owner <= 0) {
            b = e;
            continue;
        }
        while (e < count && owners_[static_cast<size_t>(e)] == owner) ++e;
        const int32_t length = e - b;
        SourceRecord* s = Source(owner);
        const bool peer = s && s->peerFlag;
        RunCandidate c{owner, static_cast<uint16_t>(peer ? 'P' : 'S'), b, length, nget_[static_cast<size_t>(b)],
                       s ? s->totalBytes : 0, s ? s->connectionMs : 0, INT32_MAX};
        // Under two seconds of transfer, secondsLeft stays at INT32_MAX, so a run of unknown speed
        // passes the time test below. Bytes per millisecond serve as KB per second: 10000000 bytes
        // in 5000 ms are 2000, and 1000 blocks of 16 KB then take 8 seconds.
        if (c.transferMs >= 2000) {
            const int64_t rate = static_cast<int64_t>(c.totalBytes) / c.transferMs;
            if (rate > 0) {
                const int64_t left = static_cast<int64_t>(blockSize_ / 1024) * length / rate;
                c.secondsLeft = left > INT32_MAX ? INT32_MAX : static_cast<int32_t>(left);
            }
        }
        b = e;
        if (length < minLength) continue;
        if (peer && !peersAllowed) continue;
        if (c.secondsLeft < minSecondsLeft) continue;
        if (player && owner == r) continue;
        candidates_.push_back(c);
    }
}

// Runs one step of a selection list and gives 1 if it assigned something. The sorts are stable, so
// among equals the run nearest the start of the file wins.
int BlockScheduler::PickRun(const Step& step, int r) {
    if (step.list == kOpen)
        ListOpenRuns();
    else
        ListBusyRuns(step.minLength, step.minSecondsLeft, step.peersAllowed, r);
    if (candidates_.empty()) return 0;
    switch (step.order) {
    case 0:
        std::stable_sort(candidates_.begin(), candidates_.end(),
                         [](const RunCandidate& a, const RunCandidate& b) { return a.length < b.length; });
        break;
    case 1:
        std::stable_sort(candidates_.begin(), candidates_.end(),
                         [](const RunCandidate& a, const RunCandidate& b) { return a.length > b.length; });
        break;
    case 2:
        std::stable_sort(candidates_.begin(), candidates_.end(),
                         [](const RunCandidate& a, const RunCandidate& b) { return a.nget < b.nget; });
        break;
    default:
        return 0;
    }
    int32_t s = candidates_[0].start, length = candidates_[0].length;
    bool ok = true;
    if (step.fromEdge) {
        // An open run is used from its front. A busy one is used from its back, which its holder,
        // working forwards, reaches last.
        const int32_t chosen = step.list == kOpen ? s : s + length - 1;
        const int32_t dir = step.list == kOpen ? 1 : -1;
        // Stores the blocks next to the chosen one, so the following peer requests can skip the
        // listing and sorting. A run of 256 blocks stores 25. They are pushed farthest first
        // because SelectForPeer() pops from the back.
        if (playPos_ < 0 && length >= 256 && peerCache_.empty()) {
            const int32_t k = length / 10 < 128 ? length / 10 : 128;
            for (int32_t i = k; i >= 1; --i) peerCache_.push_back(chosen + i * dir);
        }
        if (step.order == 2) {
            uint8_t& nget = nget_[static_cast<size_t>(chosen)];
            // After four extra hand-outs the block is refused while a source with a lower number
            // than r has a tick less than a second old.
            if (nget >= 4) {
                const uint32_t now = TickMs();
                for (int n = 1; n < r && n <= kSourceSlots && ok; ++n)
                    if (ticks_[n] != 0 && now - ticks_[n] < 1000) ok = false;
            }
            if (ok && nget < 255) ++nget;
        }
        s = chosen;
        length = 1;
    } else {
        // The run at the start of the play window takes precedence over the sort order.
        if (playPos_ >= 0) {
            int32_t first = 0, last = 0;
            PlayWindow(&first, &last);
            for (const RunCandidate& c : candidates_) {
                if (c.start <= first && first <= c.start + c.length) {
                    s = c.start;
                    length = c.length;
                    break;
                }
            }
        }
        if (step.list == kBusy) {
            if (length < 2) {
                ok = false;
            } else {
                // The holder keeps the front half and the odd block: a run of 17 from block 100
                // leaves it 100..108 and gives r 109..116.
                s = s + length / 2 + length % 2;
                length = length / 2;
            }
        }
    }
    if (ok) AssignRun(s, length, r);
    if (logSink_) {
        const std::string result =
            ok ? Format("  ret %5d*%-4d (for %s)", s, length, SourceLetter(r).c_str()) : std::string("NOTHING");
        WriteSelectLog(step.name, step.order, result);
    }
    return ok ? 1 : 0;
}

// The run must have a single owner, since only the holder of its first block has its range
// shortened. For blocks 109..116 of 16384 bytes, r gets 1785856..1916927 and the holder now ends
// at 1785855.
void BlockScheduler::AssignRun(int32_t start, int32_t length, int r) {
    if (r >= 1 && r <= kSourceSlots) ticks_[r] = TickMs();
    // Has to be read before the loop below overwrites it.
    const int32_t p = owners_[static_cast<size_t>(start)];
    for (int32_t i = 0; i < length; ++i) owners_[static_cast<size_t>(start + i)] = r;
    const int64_t bs = blockSize_;
    if (SourceRecord* s = Source(r)) {
        s->rangeStart = start * bs;
        s->rangeEnd = static_cast<uint64_t>(start) + length >= count_ ? static_cast<int64_t>(size_) - 1
                                                                       : (start + static_cast<int64_t>(length)) * bs - 1;
    }
    // A source that takes back its own stale run keeps the range it was just given.
    if (p > 0 && p != r)
        if (SourceRecord* holder = Source(p)) holder->rangeEnd = start * bs - 1;
}

// Takes the longest open run whole. Failing that, it splits the longest busy run of at least 16
// blocks with 6 seconds or more to go, so that both halves are worth a request.
int BlockScheduler::SelectForServer(int r) {
    static const Step steps[] = {{"p2s free", kOpen, 0, 0, true, 1, false},
                                 {"p2s working", kBusy, 16, 6, true, 1, false}};
    if (count_ == 0) return 0;
    for (const Step& step : steps)
        if (PickRun(step, r)) return 1;
    return 0;
}

// Hands out one block per call, so a slow peer ties up little of the file.
int BlockScheduler::SelectForPeer(int r) {
    if (count_ == 0) return 0;
    SourceRecord* self = Source(r);
    // Such a peer is offered only free blocks from its heldBlocks that lie in the play window. It
    // never falls through to the general steps, which could choose a block outside that list.
    if (self && self->voPeer) {
        int32_t first = 0, last = 0;
        PlayWindow(&first, &last);
        for (const auto& range : self->heldBlocks) {
            for (int64_t b = range.first; b <= range.second; ++b) {
                if (b < 0 || static_cast<uint64_t>(b) >= count_) return 0;
                if (b < first || b > last || owners_[static_cast<size_t>(b)] != 0) continue;
                AssignRun(static_cast<int32_t>(b), 1, r);
                if (logSink_)
                    logSink_(logContext_, Format("* p2p VO                             ret %5d (for %s\r\n",
                                                 static_cast<int>(b), SourceLetter(r).c_str()));
                return 1;
            }
        }
        return 0;
    }
    if (playPos_ < 0) {
        while (!peerCache_.empty()) {
            const int32_t b = peerCache_.back();
            peerCache_.pop_back();
            // A cached block may have been fetched since it was stored, and is then dropped. One
            // that another source is fetching is still given out, and AssignRun() cuts that
            // source's range.
            if (b < 0 || static_cast<uint64_t>(b) >= count_ || owners_[static_cast<size_t>(b)] < 0) continue;
            AssignRun(b, 1, r);
            if (logSink_)
                logSink_(logContext_,
                         Format("* p2p cache                           ret %5d (for %s\r\n", b, SourceLetter(r).c_str()));
            return 1;
        }
    }
    // The shortest open run comes first, which closes small gaps. Next is the tail of a server's
    // run with at least 6 seconds left, and last a block already under way, fewest extra hand-outs
    // first.
    static const Step steps[] = {{"p2p free", kOpen, 0, 0, true, 0, true},
                                 {"p2p help p2s", kBusy, 1, 6, false, 1, true},
                                 {"p2p nget", kBusy, 1, 0, true, 2, true}};
    for (const Step& step : steps)
        if (PickRun(step, r)) return 1;
    return 0;
}

// Needs a sink to be set, which PickRun() checks. The sink is called while SelectRange() holds the
// lock, so it must not wait for a thread that needs the scheduler.
void BlockScheduler::WriteSelectLog(const char* step, int order, const std::string& result) {
    std::string text = Format("* %-15s %-15s %s\r\n", step, order >= 0 && order < 3 ? kOrderNames[order] : "", result.c_str());
    text += Format("     %5s %-4s %-2s %2s %7s %7s %5s  %s", "block", "size", "ID", "NG", "speed", "total", "time",
                   "time_left\r\n");
    for (const RunCandidate& c : candidates_) {
        const int seconds = c.transferMs / 1000;
        // Below two full seconds a dash is shown, which also keeps the divisor above zero.
        const std::string speed =
            seconds > 1 ? WideToAnsi(SizeText(static_cast<int64_t>(c.totalBytes / static_cast<uint64_t>(seconds)))) : "-";
        const std::string holder = c.source ? SourceLetter(c.source) : "-";
        const std::string nget = c.nget ? Format("%d", c.nget) : "";
        text += Format("  %c  %5dx%-4d %-2s %2s %7s %7s %5ds  %d\r\n", static_cast<char>(c.kind), c.start, c.length,
                       holder.c_str(), nget.c_str(), speed.c_str(),
                       WideToAnsi(SizeText(static_cast<int64_t>(c.totalBytes))).c_str(), seconds, c.secondsLeft);
    }
    text += "\r\n";
    logSink_(logContext_, text);
}

// Draws 100 blocks per line: a dot for fetched, a question mark for free, the source's letter for
// under way, or the hand-out count once it reaches 2. Takes no lock itself.
void BlockScheduler::BlockMapText(std::string* text) {
    text->clear();
    std::string line, previous;
    int repeats = 0;
    bool havePrevious = false;
    auto flushPrevious = [&]() {
        *text += previous;
        if (repeats > 0) *text += Format(" * %d", repeats);
        *text += "\r\n";
    };
    for (uint64_t b = 0; b < count_; ++b) {
        const int32_t o = owners_[b];
        if (o < 0)
            line += '.';
        else if (o == 0)
            line += '?';
        else if (nget_[b] < 2)
            line += SourceLetter(o - 1);
        else
            line += Format("%d", nget_[b]);
        if ((b + 1) % 100 == 0) {
            // Equal lines are folded into one: three in a row print once, followed by " * 2".
            if (havePrevious && line == previous) {
                ++repeats;
            } else {
                if (havePrevious) flushPrevious();
                previous = line;
                havePrevious = true;
                repeats = 0;
            }
            line.clear();
        }
    }
    // The last full line is still held back for the repeat count, so it has to go out before the
    // unfinished one.
    flushPrevious();
    *text += line;
    *text += "\r\n";
}

}  // namespace p2s
