// peer_host: a host program for peerweave.dll, linked as swarmget links it (p2p_initialize
// and p2p_uninitialize by ordinal). It runs a command script (first argument), one command a
// line, and writes one JSON line per command to the file named by the second argument:
//   init | uninit                  p2p_initialize, p2p_uninitialize
//   wait_login MS | wait_nat MS    polls get_p2p_id every 20 ms until a public address, or a
//                                  NAT kind, is known
//   id                             get_p2p_id's values
//   netinfo                        p2p_get_netinfo: online word and the totals' packet counts
//   version                        get_p2p_version
//   sleep MS
//   share PATH SIZE HASH           p2p_add_share (HASH as 32 hex digits)
//   task HASH SIZE VOMODE PATH     create_p2p_task and start_p2p_task; the download core's side
//                                  is played here over the data file PATH (see CoreSide)
//   wait_done MS | wait_event N MS polls until every KiB is written, or event N was raised
//   events | peers | uplist | sharelist | netstats   what the task and the exports report
//   notify                         p2p_notify_new_finish with the finished ranges
//   delete                         delete_p2p_task; then counts callbacks that still came
//   wait_file PATH MS              polls until the file exists
// A third argument names a journal: one JSON line per callback, with its words (an event's
// as the callback leaves them), thread and tick (event 4 also with the header and first
// range of the VO peer's record).
#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "peerweave.h"

namespace {

FILE* g_out = nullptr;
FILE* g_journal = nullptr;

// The download core's side of one peer task, over a data file: which KiBs are written, what
// event 0 hands out (the missing KiBs of the next unfinished 16 KiB block) and what event 3
// reports (the finished 16 KiB blocks). Callbacks run on the peer core's scheduler thread.
struct CoreSide {
    std::string path;
    HANDLE file = INVALID_HANDLE_VALUE;
    uint64_t size = 0;
    uint32_t kibs = 0;
    std::vector<uint8_t> done;
    std::deque<std::pair<uint32_t, DWORD>> handedOut;  // in the order handed out
    uint32_t frontier = 0;  // the first KiB never handed out
    volatile LONG doneCount = 0;
    volatile LONG events[8] = {};
    volatile LONG callbacks = 0;
    DWORD thread = 0;
    bool threadSame = true;
};
CoreSide g_core;
P2P_HANDLE g_task = 0;

void Journal(const char* kind, int code, const P2P_TASK_EVENT* e) {
    InterlockedIncrement(&g_core.callbacks);
    const DWORD tid = GetCurrentThreadId();
    if (g_core.thread == 0) g_core.thread = tid;
    if (tid != g_core.thread) g_core.threadSame = false;
    if (!g_journal) return;
    fprintf(g_journal, "{\"cb\":\"%s\",\"code\":%d,\"thread\":%lu,\"ms\":%lu", kind, code,
            static_cast<unsigned long>(tid), static_cast<unsigned long>(GetTickCount()));
    if (e) {
        const P2P_EVENT_WORD* w = reinterpret_cast<const P2P_EVENT_WORD*>(e);
        fprintf(g_journal, ",\"words\":[");
        for (int i = 0; i < 16; ++i) fprintf(g_journal, "%s%llu", i ? "," : "", static_cast<unsigned long long>(w[i]));
        fprintf(g_journal, "]");
        if (code == 4 && e->ranges) {
            // A VO peer's finished ranges: the header and the first range.
            const P2P_RANGE_RECORD* r = e->ranges;
            uint64_t first = 0, last = 0;
            const unsigned half = r->width / 2u;
            if (r->count > 0 && (r->width == 2 || r->width == 4 || r->width == 8 || r->width == 16)) {
                memcpy(&first, r->ranges, std::min(half, 8u));
                memcpy(&last, r->ranges + half, std::min(half, 8u));
            }
            fprintf(g_journal,
                    ",\"ranges\":{\"kind\":%u,\"overwrite\":%u,\"reset\":%u,\"unit\":%u,\"width\":%u,"
                    "\"count\":%u,\"first\":%llu,\"last\":%llu}",
                    r->kind, r->overwrite, r->reset, r->unit, r->width, r->count, static_cast<unsigned long long>(first),
                    static_cast<unsigned long long>(last));
        }
    }
    fprintf(g_journal, "}\n");
    fflush(g_journal);
}

// KiBs are gathered in memory, 64 a chunk, and a chunk goes to the file in one write when
// it is whole, before a has_block answer that names it, and at the end: a write per KiB
// would cost the receiver more than the datagram did.
constexpr uint32_t kChunkKibs = 64;
struct Chunk {
    std::vector<uint8_t> bytes = std::vector<uint8_t>(kChunkKibs * 1024);
    uint32_t filled = 0;
    uint8_t have[kChunkKibs] = {};
};
std::map<uint32_t, Chunk> g_chunks;
CRITICAL_SECTION g_chunkLock;

// Writes the KiBs of one chunk that arrived, in runs; true when all went to the file.
bool FlushChunk(std::map<uint32_t, Chunk>::iterator it) {
    const Chunk& c = it->second;
    bool ok = true;
    for (uint32_t k = 0; k < kChunkKibs;) {
        if (!c.have[k]) {
            ++k;
            continue;
        }
        uint32_t end = k;
        while (end < kChunkKibs && c.have[end]) ++end;
        const uint64_t offset = (static_cast<uint64_t>(it->first) * kChunkKibs + k) * 1024;
        const uint64_t last = std::min<uint64_t>((static_cast<uint64_t>(it->first) * kChunkKibs + end) * 1024, g_core.size);
        OVERLAPPED o = {};
        o.Offset = static_cast<DWORD>(offset);
        o.OffsetHigh = static_cast<DWORD>(offset >> 32);
        DWORD written = 0;
        const DWORD length = static_cast<DWORD>(last - offset);
        ok = WriteFile(g_core.file, c.bytes.data() + k * 1024, length, &written, &o) && written == length && ok;
        k = end;
    }
    g_chunks.erase(it);
    return ok;
}

void FlushAll() {
    EnterCriticalSection(&g_chunkLock);
    while (!g_chunks.empty()) FlushChunk(g_chunks.begin());
    LeaveCriticalSection(&g_chunkLock);
}

int __stdcall HasBlock(void*, int64_t offset, int32_t length, char* path) {
    Journal("has_block", static_cast<int>(offset / 1024), nullptr);
    EnterCriticalSection(&g_chunkLock);
    auto pending = g_chunks.find(static_cast<uint32_t>(static_cast<uint64_t>(offset) / 1024 / kChunkKibs));
    if (pending != g_chunks.end()) FlushChunk(pending);
    LeaveCriticalSection(&g_chunkLock);
    if (path) {
        strncpy(path, g_core.path.c_str(), 259);
        path[259] = 0;
    }
    const uint64_t kib = static_cast<uint64_t>(offset) / 1024;
    return length == 1024 && kib < g_core.kibs && g_core.done[kib] ? 1 : 0;
}

int __stdcall OnData(void*, uint32_t, int64_t offset, int64_t length, const void* data, int32_t flag) {
    Journal("on_data", static_cast<int>(offset / 1024), nullptr);
    const uint64_t kib = static_cast<uint64_t>(offset) / 1024;
    if (flag != 1 || length <= 0 || length > 1024 || kib >= g_core.kibs) return 0;
    if (g_core.done[kib]) return 1;
    EnterCriticalSection(&g_chunkLock);
    const uint32_t chunk = static_cast<uint32_t>(kib / kChunkKibs), at = static_cast<uint32_t>(kib % kChunkKibs);
    Chunk& c = g_chunks[chunk];
    memcpy(c.bytes.data() + at * 1024, data, static_cast<size_t>(length));
    if (!c.have[at]) ++c.filled;
    c.have[at] = 1;
    const uint32_t whole = std::min<uint64_t>(kChunkKibs, g_core.kibs - static_cast<uint64_t>(chunk) * kChunkKibs);
    const bool ok = c.filled < whole || FlushChunk(g_chunks.find(chunk));
    LeaveCriticalSection(&g_chunkLock);
    if (!ok) return 0;
    g_core.done[kib] = 1;
    InterlockedIncrement(&g_core.doneCount);
    return 1;
}

// The finished 16 KiB blocks as ranges of unit 16,384 (width 8), at most the capacity that
// the record's count holds on the way in.
void FillOwnRanges(P2P_RANGE_RECORD* r) {
    const uint16_t capacity = r->count;
    r->kind = 2;
    r->unit = 16384;
    r->width = 8;
    uint16_t count = 0;
    const uint32_t blocks = (g_core.kibs + 15) / 16;
    auto finished = [](uint32_t b) {
        for (uint32_t k = b * 16; k < b * 16 + 16 && k < g_core.kibs; ++k)
            if (!g_core.done[k]) return false;
        return true;
    };
    for (uint32_t b = 0; b < blocks && count < capacity;) {
        if (!finished(b)) {
            ++b;
            continue;
        }
        uint32_t last = b;
        while (last + 1 < blocks && finished(last + 1)) ++last;
        memcpy(r->ranges + count * 8, &b, 4);
        memcpy(r->ranges + count * 8 + 4, &last, 4);
        ++count;
        b = last + 1;
    }
    r->count = count;
}

int __stdcall OnEvent(int32_t event, P2P_TASK_EVENT* e) {
    if (event >= 0 && event < 8) InterlockedIncrement(&g_core.events[event]);
    if (event == 0) {
        // The missing KiBs of the next unfinished 16 KiB block: first those handed out more
        // than 3 s ago and still missing (oldest first), else the rest of the block at the
        // frontier. Bounded work per call, however large the file.
        const DWORD now = GetTickCount();
        size_t n = 0;
        while (!g_core.handedOut.empty() && n < e->capacity && n < 16) {
            const auto front = g_core.handedOut.front();
            if (g_core.done[front.first]) {
                g_core.handedOut.pop_front();
                continue;
            }
            if (now - front.second < 3000) break;
            g_core.handedOut.pop_front();
            g_core.handedOut.emplace_back(front.first, now);
            e->blocks[n++] = front.first;
        }
        if (n == 0) {
            const uint32_t end = std::min<uint32_t>(g_core.kibs, (g_core.frontier / 16 + 1) * 16);
            while (g_core.frontier < end && n < e->capacity) {
                const uint32_t k = g_core.frontier++;
                if (g_core.done[k]) continue;
                g_core.handedOut.emplace_back(k, now);
                e->blocks[n++] = k;
            }
        }
        e->count = n;
    } else if (event == 3) {
        FillOwnRanges(e->ranges);
        e->percent[0] = static_cast<uint8_t>(g_core.kibs ? g_core.doneCount * 100 / g_core.kibs : 0);
        e->percent[1] = e->percent[0];
    }
    // Journalled with the answer filled in (event 0's count in word 10).
    Journal("event", event, e);
    return 0;
}

bool ParseHash(const char* text, uint8_t hash[16]) {
    if (!text || strlen(text) < 32) return false;
    for (int i = 0; i < 16; ++i) {
        unsigned v = 0;
        if (sscanf(text + 2 * i, "%2x", &v) != 1) return false;
        hash[i] = static_cast<uint8_t>(v);
    }
    return true;
}

std::wstring Wide(const std::string& s) {
    wchar_t w[1024] = {};
    MultiByteToWideChar(CP_ACP, 0, s.c_str(), -1, w, 1023);
    return w;
}

void Emit(const char* format, ...) {
    va_list args;
    va_start(args, format);
    vfprintf(g_out, format, args);
    va_end(args);
    fputc('\n', g_out);
    fflush(g_out);
}

struct Id {
    uint32_t id[2] = {}, user[2] = {}, pub = 0, lan = 0;
    int natClass = 0, natKind = 0, pubPort = 0, lanPort = 0, result = 0;
    void Read() { result = get_p2p_id(id, user, &natClass, &natKind, &pub, &pubPort, &lan, &lanPort); }
};

std::string Dotted(uint32_t a) {
    const auto* b = reinterpret_cast<const unsigned char*>(&a);
    char text[20];
    snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

bool Poll(unsigned ms, bool (*done)(const Id&)) {
    const DWORD start = GetTickCount();
    for (;;) {
        Id id;
        id.Read();
        if (done(id)) return true;
        if (GetTickCount() - start > ms) return false;
        Sleep(20);
    }
}

void Run(char* line) {
    char* arg = strchr(line, ' ');
    if (arg) *arg++ = 0;
    const unsigned n = arg ? static_cast<unsigned>(strtoul(arg, nullptr, 10)) : 0;
    if (!strcmp(line, "init")) {
        Emit("{\"op\":\"init\",\"result\":%d}", p2p_initialize());
    } else if (!strcmp(line, "uninit")) {
        p2p_uninitialize();
        Emit("{\"op\":\"uninit\"}");
    } else if (!strcmp(line, "wait_login")) {
        Emit("{\"op\":\"wait_login\",\"ok\":%s}", Poll(n, [](const Id& i) { return i.pub != 0; }) ? "true" : "false");
    } else if (!strcmp(line, "wait_nat")) {
        Emit("{\"op\":\"wait_nat\",\"ok\":%s}", Poll(n, [](const Id& i) { return i.natKind != 0; }) ? "true" : "false");
    } else if (!strcmp(line, "id")) {
        Id i;
        i.Read();
        Emit(
            "{\"op\":\"id\",\"result\":%d,\"user\":%u,\"nat_class\":%d,\"nat_kind\":%d,\"public_ip\":\"%s\","
            "\"public_port\":%d,\"lan_port\":%d,\"pcid_high\":%u}",
            i.result, i.user[0], i.natClass, i.natKind, Dotted(i.pub).c_str(), i.pubPort, i.lanPort, i.id[1]);
    } else if (!strcmp(line, "netinfo")) {
        P2P_TRAFFIC_INFO totals = {};
        P2P_NET_INFO info = {};
        const int result = p2p_get_netinfo(nullptr, &totals, nullptr, nullptr, &info);
        Emit("{\"op\":\"netinfo\",\"result\":%d,\"online\":%u,\"size\":%u,\"commands_in\":%llu,\"commands_out\":%llu}",
             result, info.words[2], totals.size, static_cast<unsigned long long>(totals.counters[3]),
             static_cast<unsigned long long>(totals.counters[7]));
    } else if (!strcmp(line, "version")) {
        uint32_t v = 0;
        int build = 0;
        get_p2p_version(&v, &build);
        Emit("{\"op\":\"version\",\"version\":\"%s\",\"build\":%d}", Dotted(v).c_str(), build);
    } else if (!strcmp(line, "share")) {
        char path[600] = {}, hashText[64] = {};
        unsigned long long size = 0;
        uint8_t hash[16] = {};
        const bool parsed = arg && sscanf(arg, "%599s %llu %63s", path, &size, hashText) == 3 && ParseHash(hashText, hash);
        Emit("{\"op\":\"share\",\"result\":%d}", parsed ? p2p_add_share(Wide(path).c_str(), size, hash) : -1);
    } else if (!strcmp(line, "task")) {
        char path[600] = {}, hashText[64] = {};
        unsigned long long size = 0;
        unsigned vo = 0;
        P2P_TASK_PARAM p = {};
        const bool parsed = arg && sscanf(arg, "%63s %llu %u %599s", hashText, &size, &vo, path) == 4 &&
                            ParseHash(hashText, p.file_hash);
        if (parsed) {
            g_core.path = path;
            g_core.size = size;
            g_core.kibs = static_cast<uint32_t>((size + 1023) / 1024);
            g_core.done.assign(g_core.kibs, 0);
            g_core.file = CreateFileA(path, GENERIC_WRITE | GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
            p.size = sizeof p;
            p.kind_flag = 1;
            p.vo_mode = vo;
            p.p2p_task_has_block = HasBlock;
            p.p2p_task_on_data = OnData;
            p.p2p_task_on_event = OnEvent;
            p.context = &g_core;
            p.file_size = size;
            create_p2p_task(&g_task, &p);
            if (g_task) start_p2p_task(g_task);
        }
        Emit("{\"op\":\"task\",\"ok\":%s}", g_task ? "true" : "false");
    } else if (!strcmp(line, "wait_done")) {
        const DWORD start = GetTickCount();
        while (g_core.doneCount < static_cast<LONG>(g_core.kibs) && GetTickCount() - start < n) Sleep(20);
        const DWORD ms = GetTickCount() - start;
        FlushAll();
        Emit("{\"op\":\"wait_done\",\"ok\":%s,\"kibs\":%ld,\"ms\":%lu}",
             g_core.kibs && g_core.doneCount == static_cast<LONG>(g_core.kibs) ? "true" : "false", g_core.doneCount,
             static_cast<unsigned long>(ms));
    } else if (!strcmp(line, "wait_event")) {
        unsigned event = 0, ms = 0;
        if (arg) sscanf(arg, "%u %u", &event, &ms);
        const DWORD start = GetTickCount();
        while (event < 8 && g_core.events[event] == 0 && GetTickCount() - start < ms) Sleep(20);
        Emit("{\"op\":\"wait_event\",\"ok\":%s}", event < 8 && g_core.events[event] ? "true" : "false");
    } else if (!strcmp(line, "events")) {
        Emit("{\"op\":\"events\",\"e0\":%ld,\"e1\":%ld,\"e3\":%ld,\"e4\":%ld,\"e5\":%ld,\"e6\":%ld,\"one_thread\":%s}",
             g_core.events[0], g_core.events[1], g_core.events[3], g_core.events[4], g_core.events[5], g_core.events[6],
             g_core.threadSame ? "true" : "false");
    } else if (!strcmp(line, "peers")) {
        P2P_HANDLE_INFO info = {};
        info.size = sizeof info;
        int listed = 0, connected = 0;
        const int r = p2p_get_handle_info(g_task, &info);
        p2p_get_handle_natstat(g_task, &listed, &connected);
        unsigned count = 0, vo = 0;
        get_p2phandle_peerinfo(g_task, nullptr, &count);
        std::vector<P2P_PEER_INFO> peers(count ? count : 1);
        if (count && get_p2phandle_peerinfo(g_task, peers.data(), &count))
            for (unsigned i = 0; i < count; ++i) vo += peers[i].vo_peer ? 1 : 0;
        Emit("{\"op\":\"peers\",\"result\":%d,\"peers\":%u,\"connected\":%u,\"nat_listed\":%d,\"vo\":%u}", r,
             info.peers, info.connected, listed, vo);
    } else if (!strcmp(line, "netstats")) {
        P2P_TRAFFIC_INFO totals = {};
        p2p_get_netinfo(nullptr, &totals, nullptr, nullptr, nullptr);
        unsigned count = 0;
        get_p2phandle_peerinfo(g_task, nullptr, &count);
        std::vector<P2P_PEER_INFO> peers(count ? count : 1);
        unsigned resent = 0, unmatched = 0;
        if (count && get_p2phandle_peerinfo(g_task, peers.data(), &count))
            for (unsigned i = 0; i < count; ++i) {
                resent += peers[i].resent;
                unmatched += peers[i].unmatched;
            }
        Emit("{\"op\":\"netstats\",\"data_in\":%llu,\"commands_out\":%llu,\"data_out\":%llu,\"resent\":%u,"
             "\"unmatched\":%u}",
             static_cast<unsigned long long>(totals.counters[1]), static_cast<unsigned long long>(totals.counters[7]),
             static_cast<unsigned long long>(totals.counters[5]), resent, unmatched);
    } else if (!strcmp(line, "uplist")) {
        std::vector<uint8_t> records(509 * 8);
        const int count = p2p_get_uplist(records.data(), 8);
        unsigned long long bytes = 0, user = 0;
        if (count > 0) {
            memcpy(&bytes, &records[402], 8);
            memcpy(&user, &records[4], 8);
        }
        Emit("{\"op\":\"uplist\",\"count\":%d,\"all\":%d,\"user\":%llu,\"bytes\":%llu}", count,
             p2p_get_uplist(nullptr, 0), user, bytes);
    } else if (!strcmp(line, "sharelist")) {
        std::vector<uint8_t> records(293 * 8), stats(48 * 8);
        const int count = p2p_get_share_filelist(records.data(), stats.data(), 8);
        unsigned uploads = 0;
        unsigned long long bytes = 0;
        if (count > 0) {
            memcpy(&uploads, &stats[16], 4);
            memcpy(&bytes, &stats[32], 8);
        }
        Emit("{\"op\":\"sharelist\",\"count\":%d,\"uploads\":%u,\"bytes\":%llu}", count, uploads, bytes);
    } else if (!strcmp(line, "notify")) {
        P2P_RANGE_RECORD r = {};
        r.count = 300;
        FillOwnRanges(&r);
        Emit("{\"op\":\"notify\",\"result\":%d,\"ranges\":%u}", p2p_notify_new_finish(g_task, &r), r.count);
    } else if (!strcmp(line, "delete")) {
        const int r = delete_p2p_task(g_task);
        const LONG before = g_core.callbacks;
        Sleep(1000);
        Emit("{\"op\":\"delete\",\"result\":%d,\"after\":%ld}", r, g_core.callbacks - before);
        g_task = 0;
        FlushAll();
        if (g_core.file != INVALID_HANDLE_VALUE) CloseHandle(g_core.file);
        g_core.file = INVALID_HANDLE_VALUE;
    } else if (!strcmp(line, "wait_file")) {
        char path[600] = {};
        unsigned ms = 0;
        if (arg) sscanf(arg, "%599s %u", path, &ms);
        const DWORD start = GetTickCount();
        while (GetFileAttributesA(path) == INVALID_FILE_ATTRIBUTES && GetTickCount() - start < ms) Sleep(20);
        Emit("{\"op\":\"wait_file\",\"ok\":%s}", GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES ? "true" : "false");
    } else if (!strcmp(line, "sleep")) {
        Sleep(n);
        Emit("{\"op\":\"sleep\"}");
    } else if (*line) {
        Emit("{\"error\":\"unknown command\",\"command\":\"%s\"}", line);
    }
}

}  // namespace

int main(int argc, char** argv) {
    InitializeCriticalSection(&g_chunkLock);
    if (argc < 3) return 2;
    FILE* script = fopen(argv[1], "rb");
    g_out = fopen(argv[2], "wb");
    if (argc > 3) g_journal = fopen(argv[3], "wb");
    if (!script || !g_out) return 3;
    char line[512];
    while (fgets(line, sizeof line, script)) {
        line[strcspn(line, "\r\n")] = 0;
        Run(line);
    }
    fclose(script);
    fclose(g_out);
    if (g_journal) fclose(g_journal);
    FlushAll();
    if (g_core.file != INVALID_HANDLE_VALUE) CloseHandle(g_core.file);
    return 0;
}
