// The block tables against std::map forms of the same job, in one run:
//  1. peer block assembly: RangeSet::Add of 16 pieces a block (in shuffled order) over 1M
//     blocks, against an interval set kept in a std::map;
//  2. SelectRange on a 16 GiB file (1,048,576 blocks) with 100 sources, half servers and
//     half peers, with and without a play position, against a scheduler that keeps the
//     free runs in a std::map (longest run for a server, the play position's run or the
//     first free block for a peer).
// Prints times, ratios (map / ours: above 1 means ours is faster) and table bytes per block.
#include <winsock2.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <vector>

#include "block_scheduler.h"
#include "range_set.h"
#include "source_record.h"

namespace {

double NowMs() {
    LARGE_INTEGER f, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) * 1000.0 / static_cast<double>(f.QuadPart);
}

// Heap bytes of a std::map entry: libstdc++'s node header (colour and three links) and
// the entry itself.
template <typename K, typename V>
constexpr size_t MapNodeBytes() {
    return 4 * sizeof(void*) + sizeof(std::pair<const K, V>);
}

// An interval set in a std::map (start -> end), merging on insert.
struct MapRanges {
    std::map<uint64_t, uint64_t> ranges;
    void Add(uint64_t first, uint64_t end) {
        auto it = ranges.upper_bound(first);
        if (it != ranges.begin()) {
            auto prev = std::prev(it);
            if (prev->second >= first) {
                first = prev->first;
                end = std::max(end, prev->second);
                it = ranges.erase(prev);
            }
        }
        while (it != ranges.end() && it->first <= end) {
            end = std::max(end, it->second);
            it = ranges.erase(it);
        }
        ranges.emplace(first, end);
    }
    uint64_t Total() const {
        uint64_t t = 0;
        for (const auto& r : ranges) t += r.second - r.first;
        return t;
    }
};

void BenchRangeSet() {
    const int blocks = 1 << 20;
    std::vector<std::vector<int>> orders(64);
    std::mt19937 rng(1);
    for (auto& o : orders) {
        for (int i = 0; i < 16; ++i) o.push_back(i);
        std::shuffle(o.begin(), o.end(), rng);
    }
    uint64_t check = 0;
    size_t peakOurs = 0, peakMap = 0;
    double t0 = NowMs();
    for (int b = 0; b < blocks; ++b) {
        p2s::RangeSet set;
        set.Reset(16384);
        for (int piece : orders[b & 63]) {
            set.Add(uint64_t(piece) * 1024, uint64_t(piece + 1) * 1024);
            const size_t bytes = set.ranges().capacity() * sizeof(p2s::RangeSet::Range);
            if (bytes > peakOurs) peakOurs = bytes;
        }
        check += set.TotalLength();
    }
    const double ours = NowMs() - t0;
    t0 = NowMs();
    for (int b = 0; b < blocks; ++b) {
        MapRanges set;
        for (int piece : orders[b & 63]) {
            set.Add(uint64_t(piece) * 1024, uint64_t(piece + 1) * 1024);
            const size_t bytes = set.ranges.size() * MapNodeBytes<uint64_t, uint64_t>();
            if (bytes > peakMap) peakMap = bytes;
        }
        check += set.Total();
    }
    const double map = NowMs() - t0;
    printf("rangeset_add blocks=%d pieces=16 ours_ms=%.1f map_ms=%.1f ratio=%.2f peak_bytes_per_block ours=%zu map=%zu%s\n",
           blocks, ours, map, map / ours, peakOurs, peakMap, check == uint64_t(blocks) * 2 * 16384 ? "" : " WRONG");
}

// The same job kept in maps: free runs (start -> length) and held runs (start -> length,
// holder) beside an owner array. A server takes the longest free run, else the upper half
// of the longest held run of 16 blocks or more; a peer the first free block, else the last
// block of the longest held run; with a play position, the free run that holds it first.
class MapScheduler {
public:
    explicit MapScheduler(int32_t count) : owners_(static_cast<size_t>(count), 0) { free_[0] = count; }
    size_t Bytes() const {
        return owners_.size() * sizeof(int32_t) + free_.size() * MapNodeBytes<int32_t, int32_t>() +
               held_.size() * MapNodeBytes<int32_t, Held>();
    }
    int Select(int r, bool peer, int32_t play, int32_t* start, int32_t* length) {
        if (!free_.empty()) {
            auto pick = free_.end();
            if (play >= 0) {
                pick = free_.upper_bound(play);
                if (pick != free_.begin() && std::prev(pick)->first + std::prev(pick)->second > play) --pick;
                if (pick == free_.end()) pick = free_.begin();
            } else if (peer) {
                pick = free_.begin();
            } else {
                int32_t best = -1;
                for (auto it = free_.begin(); it != free_.end(); ++it)
                    if (it->second > best) best = it->second, pick = it;
            }
            int32_t s = pick->first, l = pick->second;
            if (play >= 0 && play > s) l -= play - s, s = play;
            if (peer) l = 1;
            const int32_t runStart = pick->first, runLength = pick->second;
            free_.erase(pick);
            if (s > runStart) free_[runStart] = s - runStart;
            if (s + l < runStart + runLength) free_[s + l] = runStart + runLength - (s + l);
            Give(s, l, r);
            *start = s;
            *length = l;
            return 1;
        }
        auto best = held_.end();
        for (auto it = held_.begin(); it != held_.end(); ++it)
            if (best == held_.end() || it->second.length > best->second.length) best = it;
        if (best == held_.end() || best->second.length < (peer ? 1 : 16)) return 0;
        const int32_t runStart = best->first, runLength = best->second.length;
        const int32_t l = peer ? 1 : runLength / 2;
        const int32_t s = runStart + runLength - l;
        best->second.length = runLength - l;
        if (best->second.length == 0) held_.erase(best);
        Give(s, l, r);
        *start = s;
        *length = l;
        return 1;
    }
    void Done(int32_t start, int32_t length, int r) {
        auto it = held_.find(start);
        if (it == held_.end()) return;
        if (length > it->second.length) length = it->second.length;
        for (int32_t b = start; b < start + length; ++b) owners_[static_cast<size_t>(b)] = -r;
        const Held rest{it->second.length - length, r};
        held_.erase(it);
        if (rest.length > 0) held_[start + length] = rest;
    }

private:
    struct Held {
        int32_t length, holder;
    };
    void Give(int32_t s, int32_t l, int r) {
        for (int32_t b = s; b < s + l; ++b) owners_[static_cast<size_t>(b)] = r;
        held_[s] = Held{l, r};
    }
    std::vector<int32_t> owners_;
    std::map<int32_t, int32_t> free_;
    std::map<int32_t, Held> held_;
};

void BenchSelect(bool play) {
    const int32_t count = 1 << 20;
    const uint64_t size = uint64_t(count) * 16384;
    const int rounds = 2000;
    static p2s::SourceRecord sources[p2s::kSourceSlots];
    for (int i = 0; i < p2s::kSourceSlots; ++i) {
        sources[i] = p2s::SourceRecord();
        sources[i].ownIndex = i;
        sources[i].peerFlag = i % 2;
    }
    auto table = std::make_unique<p2s::BlockScheduler>();
    table->Reset(size, 0, sources);
    const size_t oursBytes = table->blockCount() * (sizeof(int32_t) + sizeof(uint8_t));  // owner value, hand-outs
    if (play) table->CheckRange(int64_t(size / 3), 0, true);
    int given = 0;
    double t0 = NowMs();
    for (int k = 0; k < rounds; ++k) {
        const int r = k % 100 + 1;
        if (!table->SelectRange(r)) continue;
        ++given;
        p2s::SourceRecord& s = sources[r - 1];
        // Each source fetches part of what it got: a server 64 blocks, a peer its block.
        const int64_t end = std::min<int64_t>(s.rangeEnd, s.rangeStart + 64 * 16384 - 1);
        table->MarkRangeDone(uint64_t(s.rangeStart), uint64_t(end), r);
    }
    const double ours = NowMs() - t0;

    auto baseline = std::make_unique<MapScheduler>(count);
    const size_t mapBytesStart = baseline->Bytes();
    int mapGiven = 0;
    t0 = NowMs();
    for (int k = 0; k < rounds; ++k) {
        const int r = k % 100 + 1;
        int32_t s = 0, l = 0;
        if (!baseline->Select(r, r % 2 == 0, play ? count / 3 : -1, &s, &l)) continue;
        ++mapGiven;
        baseline->Done(s, std::min(l, 64), r);
    }
    const double map = NowMs() - t0;
    const size_t mapBytes = baseline->Bytes();
    printf("select_range blocks=%d sources=100 play=%s rounds=%d given=%d/%d ours_ms=%.1f map_ms=%.1f ratio=%.2f "
           "bytes_per_block ours=%.2f map=%.2f (map at start %.2f)\n",
           count, play ? "yes" : "no", rounds, given, mapGiven, ours, map, map / ours, double(oursBytes) / count,
           double(mapBytes) / count, double(mapBytesStart) / count);
}

}  // namespace

int wmain() {
    BenchRangeSet();
    BenchSelect(false);
    BenchSelect(true);
    return 0;
}
