/*
 * Joins a download task to the peer core: it describes the file when the peer task is created and
 * hands over three callbacks that speak for the task from then on. Event 0 chooses a block for a
 * peer and answers with KiB numbers; the bytes come back through PeerTaskOnData, which sets aside
 * check pieces and duplicates and passes the rest to TakeData. Events 3 and 4 trade records of
 * what each side holds. Each callback first goes through Usable, so a stopping task answers 0. The
 * callbacks share the source slots, the block table and the assembly entries, which are keyed by a
 * block's first byte.
 */
#include "peer_bridge.h"

#include <cstring>
#include <vector>

#include "download_task.h"
#include "engine_settings.h"
#include "p2s_env.h"
#include "part_check.h"
#include "range_set.h"
#include "source_table.h"
#include "url_text.h"

namespace p2s {

namespace {

constexpr int kBlock = BlockScheduler::kBlockSize;
constexpr int kKiB = 1024;
constexpr int kRangeHeader = 23;
constexpr int kRangeBytes = static_cast<int>(sizeof(P2P_RANGE_RECORD)) - kRangeHeader;  // 1,300
// At four bytes a run, 300 runs take 1,200 bytes and fit the range area. Wider runs need the
// tighter bound worked out in TakeAnnouncedRanges.
constexpr int kMostRanges = 300;

// Turns a callback's context back into the task, or gives null when there is none or its stop flag
// is set. The compare-exchange of 0 with 0 is an atomic read that leaves the flag as it was.
DownloadTask* Usable(void* context) {
    auto* t = static_cast<DownloadTask*>(context);
    if (!t || InterlockedCompareExchange(&t->stopFlag, 0, 0)) return nullptr;
    return t;
}

std::wstring HostText(const SourceRecord& s) {
    return s.hostName.empty() ? Ipv4Text(s.peerAddress) : AnsiToWide(s.hostName);
}

// Frees the blocks a peer holds, with their partly assembled pieces; gives how many.
int ReleasePeerBlocks(DownloadTask& t, int index) {
    std::vector<int32_t> freed;
    // The block table numbers sources from 1, so slot 0 is source 1. The freed blocks' assembly
    // entries must go too: left behind, their ranges would make another peer's pieces for the same
    // block count as duplicates.
    t.blocks.ReleaseSourceBlocks(index + 1, &freed);
    for (int32_t b : freed) t.assembly.entries.erase(static_cast<uint64_t>(b) * kBlock);
    return static_cast<int>(freed.size());
}

// The peer of an event's record, found or added; -1 when it has no place.
int EventPeer(DownloadTask& t, const P2P_TASK_EVENT& e) {
    const uint32_t key = static_cast<uint32_t>(e.peer_key);
    if (key == 0) return -1;
    const int i = AddPeerSource(t, key, e.lan_peer ? 1 : 0);
    if (i < 0) return -1;
    SourceRecord& s = t.sources[i];
    // Rewritten at each event, so a peer already in the table takes on its newest address, port
    // and LAN mark.
    s.peerAddress = static_cast<uint32_t>(e.ip);
    s.peerPort = static_cast<uint16_t>(e.port);
    s.lanPeer = e.lan_peer ? 1 : 0;
    return i;
}

// Event 0: the KiB numbers the peer is to send next.
int AnswerBlocks(DownloadTask& t, P2P_TASK_EVENT& e) {
    // Cleared first, so that every early exit offers no numbers, including the one after a failed
    // selection, which still returns 1.
    e.count = 0;
    const int i = EventPeer(t, e);
    if (i < 0 || !e.blocks || e.capacity == 0) return 0;
    SourceRecord& s = t.sources[i];
    t.blocks.Lock();
    const uint64_t blockCount = t.blocks.blockCount();
    const uint64_t size = t.blocks.fileSize();
    t.blocks.Unlock();
    if (blockCount == 0) return 0;
    if (e.vo_peer) s.voPeer = 1;
    // The VO mark stays once set, here or by an announcement. Such a peer gets no blocks unless
    // the mode is 2, even when a later event leaves the flag out.
    if (s.voPeer && Engine().voMode != 2) return 0;
    const uint32_t now = TickMs();
    // Now and then the peer is asked for the part we know is good, to catch one that lies.
    if (t.firstGoodPart >= 0 && now - s.lastCheckTick >= 60000) {
        // The time is noted when asking, not when the reply comes, so a silent peer can still get
        // ordinary blocks for the next 60 seconds. PeerTaskOnData knows the reply by its offset.
        s.lastCheckTick = now;
        e.blocks[0] = static_cast<uint32_t>(static_cast<uint64_t>(t.firstGoodPart) / kKiB);
        e.count = 1;
        return 1;
    }
    if (!t.blocks.SelectRange(i + 1)) return 1;
    const uint64_t start = static_cast<uint64_t>(s.rangeStart);
    // Rounded up so a short tail keeps a number: a file of 40,000 bytes has 40, from 0 to 39. A
    // block starting at 32,768 then offers 32 to 39 and stops at the file's end.
    const uint64_t kibInFile = (size + kKiB - 1) / kKiB;
    const size_t most = e.capacity < 16 ? static_cast<size_t>(e.capacity) : 16;
    std::vector<uint32_t> all, missing;
    for (uint64_t k = start / kKiB; k < start / kKiB + 16 && k < kibInFile; ++k) all.push_back(static_cast<uint32_t>(k));
    // When the block is partly assembled, only the KiBs not yet in are asked for. The end is cut
    // to the entry's length, or the tail could not count as held: with 7,232 bytes in the entry,
    // the KiB at 7,168 is looked up as 7,168 to 7,232, not to 8,192.
    const auto entry = t.assembly.entries.find(start);
    if (entry != t.assembly.entries.end()) {
        for (uint32_t k : all) {
            const uint64_t d = static_cast<uint64_t>(k) * kKiB - start;
            uint64_t end = d + kKiB;
            if (end > entry->second.length) end = entry->second.length;
            if (!entry->second.ranges.Contains(d, end)) missing.push_back(k);
        }
    }
    // Nothing missing means there is no entry yet or its ranges are full; both cases ask for the
    // whole list.
    const std::vector<uint32_t>& answer = missing.empty() ? all : missing;
    for (size_t k = 0; k < answer.size() && k < most; ++k) e.blocks[k] = answer[k];
    e.count = answer.size() < most ? answer.size() : most;
    return 1;
}

// A little-endian value of `bytes` bytes at `at` of the record's range area; 0 outside it.
uint64_t RangeAreaValue(const P2P_RANGE_RECORD& r, size_t at, size_t bytes) {
    if (at + bytes > static_cast<size_t>(kRangeBytes)) return 0;
    uint64_t v = 0;
    // Goes from the highest byte down, so the bytes 34 12 (hex) give 0x1234. A length of 0 gives
    // 0.
    for (size_t k = bytes; k-- > 0;) v = (v << 8) | r.ranges[at + k];
    return v;
}

// value × unit in 64 bits, less the wrap once when it reaches it, never above `cap`.
uint64_t ScaledValue(uint64_t value, uint32_t unit, uint32_t wrap, uint64_t cap) {
    if (unit == 0) return 0;
    // Tested by division before multiplying, since the product itself could overflow and come out
    // small. For example, 3 × 65,536 is 196,608; a wrap of 100,000 leaves 96,608, and a cap of
    // 50,000 would then give 50,000.
    if (value > UINT64_MAX / unit) return cap;
    uint64_t v = value * unit;
    if (wrap && v >= wrap) v -= wrap;
    return v < cap ? v : cap;
}

// Event 4: the blocks a VO peer says it holds.
int TakeAnnouncedRanges(DownloadTask& t, P2P_TASK_EVENT& e) {
    const int i = EventPeer(t, e);
    if (i < 0 || !e.ranges) return 0;
    t.blocks.Lock();
    const uint64_t count = t.blocks.blockCount();
    const uint64_t size = t.blocks.fileSize();
    t.blocks.Unlock();
    if (count < 2) return 0;
    SourceRecord& s = t.sources[i];
    s.voPeer = 1;
    // The record comes from another machine: take its header by bytes and read no range
    // beyond what the record holds.
    P2P_RANGE_RECORD r;
    memcpy(&r, e.ranges, sizeof r);
    const size_t width = r.width;
    // The width covers both numbers of a range, so 4 means two 16-bit values. At width 16 the area
    // holds 81 ranges, so the count is cut below 300; at width 4 it would hold 325 and the limit
    // of 300 stands.
    const bool known = width == 2 || width == 4 || width == 8 || width == 16;
    size_t ranges = r.count;
    if (ranges > kMostRanges) ranges = kMostRanges;
    if (known && ranges > static_cast<size_t>(kRangeBytes) / width) ranges = static_cast<size_t>(kRangeBytes) / width;
    RangeSet held;
    held.Reset(count);
    t.blocks.Lock();
    // Without the overwrite mark the new ranges add to what the peer announced before. The slot
    // keeps inclusive last blocks while RangeSet takes an exclusive end, hence the + 1 here and
    // the - 1 when storing.
    if (!r.overwrite)
        for (const auto& b : s.heldBlocks) held.Add(static_cast<uint64_t>(b.first), static_cast<uint64_t>(b.second) + 1);
    for (size_t k = 0; k < ranges; ++k) {
        const size_t half = known ? width / 2 : 0;
        const uint64_t first = known ? RangeAreaValue(r, 2 * k * half, half) : 0;
        const uint64_t last = known ? RangeAreaValue(r, (2 * k + 1) * half, half) : 0;
        if (r.unit == 0) continue;
        const uint64_t start = ScaledValue(first, r.unit, r.wrap, size);
        uint64_t end = ScaledValue(last, r.unit, r.wrap, size);
        // The last unit is inclusive, so one unit is added to reach its end. ScaledValue has
        // capped the value at the file size, so the subtraction cannot go below zero. An end of
        // size - 1 marks a range that reaches the end of the file, whose short last block then
        // counts as whole.
        end = size - end <= r.unit ? size - 1 : end + r.unit;
        // The start rounds up and the end rounds down, so a block held in part is not credited to
        // the peer. If blocks were 16,384 bytes, a range from 20,000 to 65,536 would give blocks 2
        // to 3.
        const uint64_t firstBlock = (start + kBlock - 1) / kBlock;
        if (end != size - 1 && end < kBlock) continue;  // not one whole block
        const uint64_t lastBlock = end == size - 1 ? count - 1 : end / kBlock - 1;
        // Blocks firstBlock..lastBlock, both held whole.
        if (firstBlock < lastBlock) held.Add(firstBlock, lastBlock + 1);
    }
    // The old list was read and the new one is stored under the same lock, so code that takes the
    // lock does not meet a half-built list.
    s.heldBlocks.clear();
    for (const RangeSet::Range& b : held.ranges())
        s.heldBlocks.emplace_back(static_cast<int64_t>(b.first), static_cast<int64_t>(b.end) - 1);
    // A fraction of the file's blocks, not a percentage: 50 of 200 gives 0.25.
    s.announcedShare = static_cast<float>(static_cast<double>(held.TotalLength()) / static_cast<double>(count));
    t.blocks.Unlock();
    return 1;
}

// Event 5: a peer that sent bad data is let go with what it held.
int DropBadPeer(DownloadTask& t, const P2P_TASK_EVENT& e) {
    const uint32_t key = static_cast<uint32_t>(e.peer_key);
    const int i = key ? AddPeerSource(t, key, 0) : -1;
    if (i < 0) return 0;
    SourceRecord& s = t.sources[i];
    s.peerReleased = 1;
    const int released = ReleasePeerBlocks(t, i);
    t.TaskLog(64, 0, Say(L"检测到垃圾源: %ls:%u, 移除块数: %d", L"Detect malfunction peer: %ls:%u, removed data block: %d"),
              HostText(s).c_str(), key, released);
    // Counted in whole blocks, even where only some pieces of a block had come in.
    t.droppedBytes += static_cast<uint64_t>(released) * kBlock;
    DropLyingPeer(t, key);
    return 1;
}

// Event 1 and event 2 have their own wording and any other number gets the third. The Chinese text
// takes two lines, the second without the server total. A changed format must keep its count and
// order of %d, as the arguments are passed by position.
void LogPeersFound(DownloadTask& t, int32_t event, const P2P_TASK_EVENT& e) {
    const int added = static_cast<int>(e.added), inList = static_cast<int>(e.in_list),
              onServer = static_cast<int>(e.on_server);
    if (!UseChineseMessages()) {
        const wchar_t* line = event == 1   ? L"Found %d peers from xserver , now have %d peers , %d potential peers"
                              : event == 2 ? L"Found %d download peers from xserver, now have %d peers, %d potential peers"
                                           : L"Found %d super peers from xserver, now have %d peers, %d potential peers";
        t.TaskLog(64, 0, line, added, inList, onServer);
        return;
    }
    const wchar_t* first = event == 1   ? L"查询到 %d 个P2P 源（总计 %d 个），服务器上总计 %d"
                           : event == 2 ? L"查询到 %d 个P2P 边下边上源（总计 %d 个），服务器上总计 %d"
                                        : L"查询到 %d 个P2P 高速源（总计 %d 个），服务器上总计 %d";
    const wchar_t* second = event == 1   ? L"查询到 %d 个候选资源（总计 %d 个）"
                            : event == 2 ? L"查询到 %d 个候选资源  （总计 %d 个）"
                                         : L"查询到 %d 个高速候选资源（总计 %d 个）";
    t.TaskLog(64, 0, first, added, inList, onServer);
    t.TaskLog(64, 0, second, added, inList);
}

}  // namespace

void FillPeerTaskParam(const DownloadTask& t, const std::string& fileId, uint64_t size, P2P_TASK_PARAM* p) {
    memset(p, 0, sizeof *p);
    p->size = sizeof *p;  // 56 on i686, where the record has its 32-bit layout
    p->kind_flag = 1;
    // VO mode is off for a task with delayed mirrors or a file below the minimum size, whatever
    // the engine setting says.
    p->vo_mode = t.delayedMirrors || size < kVoModeMinimumSize ? 0 : Engine().voMode;
    p->p2p_task_has_block = PeerTaskHasBlock;
    p->p2p_task_on_data = PeerTaskOnData;
    p->p2p_task_on_event = PeerTaskOnEvent;
    // The callbacks get this pointer back and change the task through it, so the task has to
    // outlive the peer task.
    p->context = const_cast<DownloadTask*>(&t);
    HexToBytes(fileId, p->file_hash, sizeof p->file_hash);
    p->file_size = size;
}

void CreatePeerTask(DownloadTask& t, const std::string& fileId, uint64_t size) {
    P2P_TASK_PARAM param;
    FillPeerTaskParam(t, fileId, size, &param);
    // Starts at 0, so the task holds 0 if the core sets no handle.
    P2P_HANDLE handle = 0;
    PeerCore().create(&handle, &param);
    t.peerTask = handle;
}

int __stdcall PeerTaskHasBlock(void* context, int64_t offset, int32_t length, char* path) {
    DownloadTask* t = Usable(context);
    if (!t || !t->peerDataAllowed || length <= 0 || offset < 0) return 0;
    t->blocks.Lock();
    const bool done = static_cast<uint64_t>(offset) / kBlock <= t->blocks.blockCount() &&
                      t->blocks.IsDoneAt(static_cast<uint64_t>(offset));
    t->blocks.Unlock();
    if (!done) return 0;
    if (path) {
        std::string ansi = WideToAnsi(t->dataFilePath);
        // The caller's buffer must have room for 260 bytes: up to 259 of path and the closing
        // zero. A longer path is cut.
        if (ansi.size() > 259) ansi.resize(259);
        memcpy(path, ansi.c_str(), ansi.size() + 1);
    }
    return 1;
}

int __stdcall PeerTaskOnData(void* context, uint32_t peerKey, int64_t offset, int64_t length, const void* data,
                             int32_t) {
    DownloadTask* t = Usable(context);
    // A piece is at most one block; anything else is not what the peer core hands out.
    if (!t || !t->peerDataAllowed || length <= 0 || length > kBlock || offset < 0 || !data) return 0;
    const int n = static_cast<int>(length);
    // A piece at this offset is a check, not new data: the part is already verified, so the bytes
    // count as dropped and are not stored, whether they match or not. At most the first KiB is
    // compared.
    if (t->firstGoodPart >= 0 && offset == t->firstGoodPart) {
        t->droppedBytes += static_cast<uint64_t>(n);
        const size_t compared = n < kKiB ? static_cast<size_t>(n) : static_cast<size_t>(kKiB);
        if (memcmp(data, t->goodPartCopy, compared) != 0) {
            const int i = AddPeerSource(*t, peerKey, 0);
            if (i >= 0) {
                SourceRecord& s = t->sources[i];
                const int released = ReleasePeerBlocks(*t, i);
                t->TaskLog(64, 0,
                           Say(L"检测到垃圾源(外置): %ls:%u, 移除块数: %d", L"Detected malfunction peer (ext): %ls:%u, remove data block: %d"),
                           HostText(s).c_str(), peerKey, released);
                s.peerReleased = 1;
            }
            // Outside the slot test, so a peer that found no place in the table is still recorded
            // as dropped.
            DropLyingPeer(*t, peerKey);
        }
        return 0;
    }
    t->blocks.Lock();
    bool duplicate = t->blocks.IsDoneAt(static_cast<uint64_t>(offset));
    t->blocks.Unlock();
    const uint64_t start = static_cast<uint64_t>(offset) - static_cast<uint64_t>(offset) % kBlock;
    const auto entry = t->assembly.entries.find(start);
    // A block not yet done may still hold this piece in its assembly entry. A piece starting at or
    // past the entry's length gives d >= end after the cut, and is not looked up as a backwards
    // range.
    if (!duplicate && entry != t->assembly.entries.end()) {
        const uint64_t d = static_cast<uint64_t>(offset) - start;
        uint64_t end = d + static_cast<uint64_t>(n);
        if (end > entry->second.length) end = entry->second.length;
        duplicate = d < end && entry->second.ranges.Contains(d, end);
    }
    if (duplicate) {
        t->droppedBytes += static_cast<uint64_t>(n);
        // A duplicate is reported as taken, unlike a check piece or refused input, which return 0.
        return 1;
    }
    TakeData(*t, offset, data, n, peerKey);
    return 1;
}

int __stdcall PeerTaskOnEvent(int32_t event, P2P_TASK_EVENT* record) {
    if (!record) return 0;
    DownloadTask* t = Usable(record->context);
    if (!t) return 0;
    t->peerEvent = event;
    switch (event) {
    case 0:
        return AnswerBlocks(*t, *record);
    case 1:
        t->serverSources = static_cast<uint32_t>(record->on_server);
        LogPeersFound(*t, event, *record);
        return 1;
    case 2:
        t->serverVoSources = static_cast<uint32_t>(record->on_server);
        LogPeersFound(*t, event, *record);
        return 1;
    case 7:
        LogPeersFound(*t, event, *record);
        return 1;
    case 3: {
        if (!record->ranges) return 0;
        // The capacity the record claims is cut to what it holds (four bytes a run).
        uint8_t* r = reinterpret_cast<uint8_t*>(record->ranges);
        // FillFinishedRuns reads this field as its limit, so the cut must be written back before
        // the call. A claim of 1,000 becomes 300, stored as the bytes 44 and 1.
        const unsigned capacity = static_cast<unsigned>(r[13]) | (static_cast<unsigned>(r[14]) << 8);
        const unsigned most = capacity < kMostRanges ? capacity : kMostRanges;
        r[13] = static_cast<uint8_t>(most);
        r[14] = static_cast<uint8_t>(most >> 8);
        FillFinishedRuns(*t, r, &record->percent[0], &record->percent[1]);
        return 1;
    }
    case 4:
        return TakeAnnouncedRanges(*t, *record);
    case 5:
        return DropBadPeer(*t, *record);
    default:
        return 0;
    }
}

}  // namespace p2s
