/*
 * Downloads one file from other peers: it asks the super nodes for peers, gets block numbers from
 * the download core through callbacks, and hands arriving data back the same way. Round is the
 * periodic driver, which queries for peers, removes failed ones and ticks the rest. Datagrams
 * enter through OnCommand, TakeHand and OnData, which take the task lock before they touch the
 * peer list. Callbacks run with that lock held, so code that has called one must check stopped_
 * and the callback pointers again. Removed peers leave a record in departed_ that can keep them
 * out for half an hour.
 */
#include "pw_task.h"

#include "p2s_env.h"
#include "p2s_sys.h"
#include "peer_wire.h"
#include "pw_module.h"
#include "pw_session.h"
#include "pw_share.h"
#include "pw_transport.h"
#include "pw_upload.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace pw {
namespace {

// Remaining returns this for a limit of 0; it is large enough to pass the 8192-byte test in
// BudgetsAllow.
constexpr uint32_t kNoLimit = 0x70FFFFFFu;
constexpr int kRecordMax = static_cast<int>(sizeof(P2P_RANGE_RECORD));

// Bytes of a range record that are in use; 0 when its ranges would run past the record.
int UsedRangeBytes(const P2P_RANGE_RECORD& r) {
    // A record has 23 fixed bytes and then its ranges. Two ranges of width 8 use 23 + 16 = 39
    // bytes.
    const int used = 23 + static_cast<int>(r.count) * static_cast<int>(r.width);
    return used <= kRecordMax ? used : 0;
}

}  // namespace

// On 32-bit x86 the handle is the task's own address. Elsewhere a pointer may not fit 32 bits, so
// an interlocked counter hands out 1, 2, 3 and so on.
uint32_t NewTaskHandle(const CP2pTask* task) {
#if defined(__i386__)
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(task));
#else
    (void)task;
    static volatile LONG next = 0;
    return static_cast<uint32_t>(InterlockedIncrement(&next));
#endif
}

// The index counts single numbers, not ranges: each range holds two little-endian numbers of half
// the width. With width 8, index 3 reads the four bytes at 12 to 15, the second number of the
// second range. An unknown width or a read past the 1300 range bytes gives 0; the index must not
// be negative.
uint64_t RangeValue(const P2P_RANGE_RECORD& r, int index) {
    const int half = r.width / 2;
    if (r.width != 2 && r.width != 4 && r.width != 8 && r.width != 16) return 0;
    const int at = index * half;
    if (at + half > 1300) return 0;
    uint64_t v = 0;
    for (int i = 0; i < half; ++i) v |= static_cast<uint64_t>(r.ranges[at + i]) << (8 * i);
    return v;
}

// --- meters and budgets ------------------------------------------------------------------

void P2P_SPEED_METER::Update(uint32_t now) {
    // At most one sample is taken per second. The unsigned subtraction stays right when the
    // millisecond tick wraps.
    if (lastUpdate != 0 && now - lastUpdate < 1000) return;
    const float seconds = lastUpdate == 0 ? 1.0f : static_cast<float>(now - lastUpdate) / 1000.0f;
    // A lastUpdate of 0 means that no sample was taken yet, so a real tick of 0 is stored as 1.
    lastUpdate = now ? now : 1;
    const uint32_t values[4] = {counters[0] + counters[1], counters[2] + counters[3], counters[0], counters[2]};
    for (int c = 0; c < 4; ++c) {
        // Samples run from newest to oldest, and the shift drops the tenth.
        memmove(samples[c] + 1, samples[c], sizeof(float) * 9);
        samples[c][0] = static_cast<float>(values[c]) / seconds;
        totals[c] += values[c];
        float sum = 0;
        for (float s : samples[c]) sum += s;
        // The divisor is always 10, so the average climbs slowly after the start: a first sample
        // of 5000 bytes per second gives an average of 500.
        averages[c] = sum / 10.0f;
    }
    memset(counters, 0, sizeof counters);
}

// The caller holds the budget's lock. A window begins at the first call that comes a second or
// more after the last start, not on a fixed grid, and unused allowance is not carried into it.
void P2P_RATE_BUDGET::NextSecond(uint32_t now) {
    if (now - start < 1000) return;
    carry = 0;
    previous = current;
    start = now;
    current = 0;
}

void P2P_RATE_BUDGET::Add(uint32_t n, uint32_t now) {
    if (limit == 0) return;
    EnterCriticalSection(&lock);
    NextSecond(now);
    current += n;
    LeaveCriticalSection(&lock);
}

// With a limit of 100000 and 95000 bytes used in this window, 5000 are left, which BudgetsAllow
// treats as too little. Use above the limit gives 0 instead of wrapping the unsigned subtraction.
uint32_t P2P_RATE_BUDGET::Remaining(uint32_t now) {
    if (limit == 0) return kNoLimit;
    EnterCriticalSection(&lock);
    NextSecond(now);
    const uint32_t used = carry + current;
    const uint32_t left = used >= limit ? 0 : limit - used;
    LeaveCriticalSection(&lock);
    return left;
}

// What was already used in this window is kept, so a lowered limit takes effect at once and may
// leave nothing for the rest of the second.
void P2P_RATE_BUDGET::SetLimit(uint32_t l) {
    EnterCriticalSection(&lock);
    limit = l;
    LeaveCriticalSection(&lock);
}

// Made on first use and shared by the tasks, so their requests count together against one limit.
P2P_RATE_BUDGET& ProcessBudget() {
    static P2P_RATE_BUDGET budget;
    return budget;
}

// --- the task ----------------------------------------------------------------------------

CP2pTask::CP2pTask(const P2P_TASK_PARAM& param)
    : handle_(NewTaskHandle(this)), fileSize_(param.file_size), param_(param) {
    memcpy(hash_, param.file_hash, 16);
    // Rounded up so that a partial last block counts: 1025 bytes make 2 blocks. OnData refuses
    // block numbers from this value on.
    sizeKiB_ = static_cast<uint32_t>((param.file_size + 1023) / 1024);
    voMode_ = Cfg().debugDisablePeer ? 0 : param.vo_mode;
    kindFlag_ = param.kind_flag;
    memset(&voCache_, 0, sizeof voCache_);
    InitializeCriticalSection(&lock_);
}

// The task owns its peers and server items. No lock is taken here, so no other thread may still be
// using the task.
CP2pTask::~CP2pTask() {
    for (peer_connection* p : peers_) delete p;
    for (tagP2SServerItem* s : servers_) delete s;
    DeleteCriticalSection(&lock_);
}

// Callbacks are called under the same lock, so clearing them here means that a call from another
// thread has ended before Stop returns, and no later one starts. The peers stay in the list until
// they are removed or the task is deleted.
void CP2pTask::Stop() {
    Lock();
    stopped_ = true;
    param_.p2p_task_has_block = nullptr;
    param_.p2p_task_on_data = nullptr;
    param_.p2p_task_on_event = nullptr;
    param_.context = nullptr;
    Unlock();
}

void CP2pTask::Start() {
    Lock();
    stopped_ = false;
    // State 5 is what ProcessPeerList sets when a list arrives at a stopped task. The list was
    // taken in, so the task goes on in state 2 without a new first query.
    if (state_ == 5) state_ = 2;
    Unlock();
}

void CP2pTask::SetPeerLimit(int bytesPerSecond) {
    // Zero and negative values both become 0, which the budgets read as no limit.
    const uint32_t v = bytesPerSecond > 0 ? static_cast<uint32_t>(bytesPerSecond) : 0;
    Lock();
    budget_.SetLimit(v);
    budget2_.SetLimit(v);
    Unlock();
}

// Both the task and the process must have room for at least 8 blocks of 1 KiB. The process limit
// is copied in on each call, so a changed setting works from the next check.
bool CP2pTask::BudgetsAllow(uint32_t now) {
    P2P_RATE_BUDGET& process = ProcessBudget();
    process.SetLimit(static_cast<uint32_t>(S().downloadLimit));
    return budget_.Remaining(now) >= 8192 && process.Remaining(now) >= 8192;
}

// AskBlocks charges blocks when they are handed out for request, not when they arrive. Three
// blocks cost 3072 bytes in both budgets.
void CP2pTask::Charge(uint32_t blocks, uint32_t now) {
    ProcessBudget().SetLimit(static_cast<uint32_t>(S().downloadLimit));
    budget_.Add(blocks * 1024, now);
    ProcessBudget().Add(blocks * 1024, now);
}

// The caller must hold the task lock, and the pointer is good only while it does, since RemovePeer
// deletes peers.
peer_connection* CP2pTask::FindPeer(uint64_t userId) {
    for (peer_connection* p : peers_)
        if (p->record_.userId == userId) return p;
    return nullptr;
}

// True only when a handshake reply has come from the peer and the address asked about is still the
// one in use.
bool CP2pTask::HasHandPeer(uint64_t userId, uint32_t ip, uint16_t port) {
    Lock();
    peer_connection* p = FindPeer(userId);
    const bool yes = p && p->handFromIp_ && p->record_.ip == ip && p->record_.port == port;
    Unlock();
    return yes;
}

// Counts a peer once at most. LAN peers and those of NAT type 1 are left out, as they are from the
// listed count in ProcessPeerList.
void CP2pTask::CountConnected(peer_connection* peer) {
    if (peer->lan_ || peer->record_.natType == 1 || peer->counted_) return;
    peer->counted_ = true;
    ++natConnected_;
    ++St().natStat[1];
}

P2P_TASK_EVENT CP2pTask::PeerEvent(int event, const peer_connection* peer) const {
    P2P_TASK_EVENT e;
    memset(&e, 0, sizeof e);
    e.event = static_cast<P2P_EVENT_WORD>(event);
    e.context = param_.context;
    e.peer_handle = peer->handle();
    e.peer_key = peer->key();
    e.vo_peer = peer->vo_ ? 1 : 0;
    e.ip = peer->record_.ip;
    e.port = peer->record_.port;
    e.lan_peer = peer->lan_ ? 1 : 0;
    return e;
}

void CP2pTask::RaisePeerEvent(int event, peer_connection* peer, P2P_RANGE_RECORD* ranges) {
    if (stopped_ || !param_.p2p_task_on_event) return;
    P2P_TASK_EVENT e = PeerEvent(event, peer);
    // This array lives on the stack, so the callback must copy any block numbers it wants to keep.
    // For the two removal events at most 72 queued blocks are handed over.
    uint32_t blocks[72] = {};
    if (event == 5 || event == 6) {
        // The blocks that peer still owed, so the download core can give them to others.
        e.blocks = blocks;
        e.capacity = 72;
        size_t n = 0;
        for (const RequestEntry& r : peer->queue_)
            if (n < 72) blocks[n++] = r.block;
        e.count = n;
    }
    if (event == 4) e.ranges = ranges;
    param_.p2p_task_on_event(event, &e);
}

// The result is the check block, if it is due, followed by at most 72 blocks from the event 0
// callback, so it can hold 73. The check block is not charged to the budgets.
void CP2pTask::AskBlocks(peer_connection* peer, std::vector<uint32_t>* out, uint32_t now) {
    out->clear();
    if (stopped_ || !param_.p2p_task_on_event) return;
    // The check block goes first to a peer that has not answered it within the last minute.
    if (!peer->vo_ && checkBlock_ >= 0) {
        bool answered = false;
        // The sender may appear in several answer groups; one answer younger than a minute in any
        // of them is enough.
        for (const AnswerGroup& g : groups_) {
            auto it = g.peers.find(peer->record_.userId);
            answered = answered || (it != g.peers.end() && now - it->second < 60000);
        }
        if (!answered) out->push_back(static_cast<uint32_t>(checkBlock_));
    }
    P2P_TASK_EVENT e = PeerEvent(0, peer);
    uint32_t blocks[72] = {};
    e.blocks = blocks;
    e.capacity = 72;
    e.count = 0;
    param_.p2p_task_on_event(0, &e);
    // The callback writes the count itself, so it is cut to the array's size before the copy.
    const size_t n = std::min<size_t>(e.count, 72);
    out->insert(out->end(), blocks, blocks + n);
    Charge(static_cast<uint32_t>(n), now);
}

// The order matters: the event reads the peer's queue, so it goes out before Removed and the
// delete. The iterator is dead afterwards, so callers fetch the next one first or leave their
// loop.
void CP2pTask::RemovePeer(std::list<peer_connection*>::iterator it, int event, uint32_t now) {
    peer_connection* p = *it;
    RaisePeerEvent(event, p);
    p->Removed();
    // A peer marked noShun_ leaves no record here, so the next list may bring it back at once.
    if (!p->noShun_) departed_[p->key()] = Departed{p->record_, now};
    peers_.erase(it);
    delete p;
}

// The first call only moves state 0 to 1. In state 1 the task repeats its first query with a
// growing wait; in state 2 it has received a list and ticks its peers.
void CP2pTask::Round(uint32_t now) {
    Lock();
    if (state_ == 0) {
        state_ = 1;
        Unlock();
        return;
    }
    if (firstRound_) {
        firstRound_ = false;
        // If a fixed peer is configured, this already puts the task in state 2, so its first tick
        // comes in this same round.
        AddFixedPeer(now);
    }
    QueryDecision(now);
    if (state_ == 2 && !peers_.empty()) {
        for (auto it = peers_.begin(); it != peers_.end();) {
            peer_connection* p = *it;
            if (p->failed_) {
                // QueryDecision has already run in this round, so the early query goes out in a
                // later one.
                if (p->noShun_) queryNow_ = true;
                auto next = std::next(it);
                RemovePeer(it, 6, now);
                it = next;
                continue;
            }
            // A connected VO peer gets the finished ranges again every 30 seconds plus its own
            // jitter, which spreads the sends of different peers.
            if (p->connected_ && p->vo_ && now - p->voRangeSent_ >= 30000 + p->jitter_) {
                SendVoFinishRange(p, 1, 0, now);
                p->voRangeSent_ = now;
            }
            if (!stopped_) p->Tick(now);
            ++it;
        }
        lanMeter_.Update(now);
    }
    Unlock();
}

void CP2pTask::QueryDecision(uint32_t now) {
    if (stopped_) return;
    if (lastQueryCheck_ != 0 && now - lastQueryCheck_ < 1000) return;
    if (St().lastPeerQuery != 0 && now - St().lastPeerQuery < 1000) return;
    lastQueryCheck_ = now;
    if (state_ == 1) {
        // Counting from 0, the first query leaves at once and the next five follow about a second
        // apart. After the sixth the wait is 6 seconds, then 7, and so on up to 300.
        const uint32_t wait = backoffCount_ < 6 ? 1000 : backoffCount_ * 1000;
        if (backoffTick_ != 0 && now - backoffTick_ < wait) return;
        if (backoffCount_ < 300) ++backoffCount_;
        backoffTick_ = now;
        SendPeerQuery(now);
        requeryStart_ = now;
        return;
    }
    unsigned connected = 0;
    for (peer_connection* p : peers_) connected += (p->connected_ && !p->vo_) ? 1 : 0;
    // With a list in hand, a new query needs fewer than 15 connected ordinary peers, fewer than 40
    // peers in all and an elapsed period. queryNow_ skips these conditions, but not the one-second
    // gates above.
    if (queryNow_ || (connected < 15 && peers_.size() < 40 && now - requeryStart_ >= requeryPeriod_)) {
        queryNow_ = false;
        SendPeerQuery(now);
        requeryStart_ = now;
    }
}

void CP2pTask::SendPeerQuery(uint32_t now) {
    // With a fixed peer configured as the sole source, the super nodes are not asked.
    if (Cfg().appendUid && Cfg().appendOnlyMe) return;
    const P2pSelfInfo& self = Self();
    // The layout is code at 0, user id at 2, address at 10, NAT type at 14, file hash at 15 and
    // query counter at 31, then three constants at 32, 36 and 38, for 39 bytes in all.
    uint8_t p[39] = {};
    PutU16(p, 31);
    PutU64(p + 2, self.userId);
    PutAddress(p + 10, self.refHostAddress);
    p[14] = self.natType;
    memcpy(p + 15, hash_, 16);
    p[31] = queryCounter_;
    PutU32(p + 32, 1000);
    PutU16(p + 36, 999);
    p[38] = 1;
    const std::vector<SuperNodeEntry>& nodes = SuperNodes();
    for (size_t i = 0; i < nodes.size(); ++i) {
        const SuperNodeEntry& s = nodes[i];
        bool known = false;
        // A node is entered in the server list once per address and port, however often it is
        // queried. If the allocation fails, the query is still sent.
        for (tagP2SServerItem* item : servers_) known = known || (item->ip == s.ip && item->port == s.port);
        if (!known) {
            auto* item = new (std::nothrow) tagP2SServerItem;
            if (item) {
                memset(item, 0, sizeof *item);
                item->kind = 3;
                item->server_id = static_cast<uint32_t>(i) + 1000;
                item->ip = s.ip;
                item->port = s.port;
                const std::string text = AddressText(s.ip);
                for (size_t k = 0; k < text.size() && k < 127; ++k) item->address[k] = static_cast<wchar_t>(text[k]);
                wcscpy(item->name, L"P2PSP");
                servers_.push_back(item);
            }
        }
        SendCommand(p, sizeof p, &MainSocket(), s.ip, s.port);
        LogHash(9, hash_, "查询共享 : sp[ %s:%u ] \r\n", AddressText(s.ip).c_str(), static_cast<unsigned>(s.port));
    }
    ++queryCounter_;
    St().lastPeerQuery = now ? now : 1;
}

void CP2pTask::AddFixedPeer(uint32_t now) {
    const Config& c = Cfg();
    // Does nothing unless a user id is configured. The 63 bytes built below are 32 of header and
    // one record of 31, which is the exact length ProcessPeerList demands.
    if (!c.appendUid) return;
    // The configured peer arrives as an ordinary one-record list (event 1).
    std::vector<uint8_t> list(32 + 31);
    PutU16(list.data(), 32);
    PutU64(list.data() + 2, Self().userId);
    memcpy(list.data() + 10, hash_, 16);
    // The list carries the present server total, since ProcessPeerList takes over this field for
    // code 32; the fixed peer must not change that number.
    PutU32(list.data() + 26, onServer_);
    PutU16(list.data() + 30, 1);
    PeerRecord r;
    r.userId = c.appendUid;
    r.ip = inet_addr(c.appendPubIp.c_str());
    r.port = static_cast<uint16_t>(c.appendPubPort);
    r.lanIp = c.appendLanIp.empty() ? 0 : inet_addr(c.appendLanIp.c_str());
    r.lanPort = static_cast<uint16_t>(c.appendLanPort);
    r.natType = 3;
    r.Write(list.data() + 32);
    const uint32_t keep = onServer_;
    ProcessPeerList(32, list.data(), static_cast<int>(list.size()), now);
    onServer_ = keep;
}

void CP2pTask::ProcessPeerList(uint16_t code, const uint8_t* p, int n, uint32_t now) {
    if (n < 32) return;
    const uint16_t count = GetU16(p + 30);
    // The length must match the record count exactly: two records need 32 + 62 = 94 bytes. A
    // mismatch drops the whole list, before any state is changed.
    if (static_cast<int64_t>(n) != 32 + 31 * static_cast<int64_t>(count)) return;
    if (code == 32) onServer_ = GetU32(p + 26);
    int processed = 0, duplicates = 0, added = 0;
    std::string report;
    const uint64_t me = Self().userId;
    for (int i = 0; i < count && !Cfg().debugDisableSource; ++i) {
        PeerRecord r = PeerRecord::Read(p + 32 + 31 * i);
        ++processed;
        // Records without an id or a usable address are skipped, and so is this node itself.
        if (r.userId == 0 || r.port == 0 || r.ip == 0 || r.ip == 0xFFFFFFFFu || r.userId == me) continue;
        if (r.superNodeIp == 0 && !SuperNodes().empty()) {
            r.superNodeIp = SuperNodes()[0].ip;
            r.superNodePort = SuperNodes()[0].port;
        }
        if (FindPeer(r.userId)) {
            ++duplicates;
            continue;
        }
        auto d = departed_.find(static_cast<uint32_t>(r.userId));
        if (d != departed_.end()) {
            // A peer removed less than 30 minutes ago counts as a duplicate. After that its record
            // is dropped and it may be added again.
            if (now - d->second.tick < 1800000) {
                ++duplicates;
                continue;
            }
            departed_.erase(d);
        }
        // A list of 64 still takes one more, so lists fill it to 65. The loop goes on, which keeps
        // the totals in the log right.
        if (peers_.size() > 64) continue;
        auto* peer = new (std::nothrow) peer_connection(this, r, now);
        if (!peer) {
            LogHash(4, hash_, "new peer_connection 内存分配失败! \r\n");
            break;
        }
        peers_.push_back(peer);
        if (!peer->lan_ && r.natType != 1) {
            ++natListed_;
            ++St().natStat[0];
        }
        char line[160];
        snprintf(line, sizeof line, " [%2d]: userid = %llu, nattype = %d, ip = %s, port = %u\r\n", added,
                 static_cast<unsigned long long>(r.userId), r.natType, AddressText(r.ip).c_str(),
                 static_cast<unsigned>(r.port));
        report += line;
        ++added;
    }
    // Even an empty list ends the first-query backoff, because the state leaves 1 here.
    state_ = stopped_ ? 5 : 2;
    if (!stopped_ && param_.p2p_task_on_event) {
        P2P_TASK_EVENT e;
        memset(&e, 0, sizeof e);
        const int event = code == 32 ? 1 : 7;
        e.event = static_cast<P2P_EVENT_WORD>(event);
        e.context = param_.context;
        e.added = static_cast<P2P_EVENT_WORD>(added);
        e.in_list = peers_.size();
        e.on_server = onServer_;
        param_.p2p_task_on_event(event, &e);
    }
    LogHash(9, hash_,
            code == 32 ? "本次查询总计%d, 重复%d, 有效%d, 服务器上总计 %u\r\n%s"
                       : "本次高速源查询总计%d, 重复%d, 有效%d, 服务器上总计 %u\r\n%s",
            processed, duplicates, added, onServer_, report.c_str());
}

void CP2pTask::OnCommand(uint16_t code, const uint8_t* p, int n, uint32_t ip, uint16_t port) {
    const uint32_t now = p2s::TickMs();
    Lock();
    switch (code) {
    case 32:
        ProcessPeerList(code, p, n, now);
        break;
    case 53:
        OnVoAnswer(p, n, ip, port, now);
        break;
    default:
        break;  // 48, 50 and 52 are the session's to answer
    }
    Unlock();
}

bool CP2pTask::TakeHand(const uint8_t* p, int n, uint32_t ip, uint16_t port) {
    const uint32_t now = p2s::TickMs();
    Lock();
    const bool taken = OnHandReply(p, n, ip, port, now);
    Unlock();
    return taken;
}

bool CP2pTask::OnHandReply(const uint8_t* p, int n, uint32_t ip, uint16_t port, uint32_t now) {
    // The proof byte at 34 and the byte at 35 are read below, so 36 bytes are the least that will
    // do.
    if (n < 36) return false;
    peer_connection* peer = FindPeer(GetU64(p + 26));
    if (!peer || (peer->state_ != 32 && peer->state_ != 1)) return false;
    if (peer->record_.ip != ip || peer->record_.port != port) {
        // Anyone can name a user id: only who received our request knows its byte.
        if (peer->proof_ == 0 || p[34] != peer->proof_) {
            Count(kRefused, 1);
            return false;
        }
        peer->record_.ip = ip;
        peer->record_.port = port;
        // The mark stays until OnData receives a block from the new address.
        peer->movedTick_ = now ? now : 1;
        peer->requestsAtMove_ = peer->requestsSent_;
    }
    peer->handFromIp_ = true;
    peer->OnHand(p[35], now);
    return true;
}

void CP2pTask::OnData(const uint8_t* packet, int n, uint32_t ip, uint16_t port) {
    if (n < 36) return;
    // The tests below also bound the last block: a file of 1500 bytes has blocks 0 and 1, and
    // block 1 may carry at most 476 bytes.
    const uint32_t length = GetU16(packet + 34);
    const uint32_t block = GetU32(packet + 30);
    // A piece that does not fit its KiB, the datagram or the file never reaches the core.
    if (length < 1 || length > 1024 || 36 + static_cast<int>(length) > n || block >= sizeKiB_ ||
        static_cast<uint64_t>(block) * 1024 + length > fileSize_)
        return;
    const uint64_t sender = GetU64(packet + 21);
    const uint8_t* data = packet + 36;
    const uint32_t now = p2s::TickMs();
    Lock();
    peer_connection* peer = FindPeer(sender);
    if (!peer) {
        Unlock();
        return;
    }
    // Data count only from the address in use; only a handshake moves it.
    if (peer->record_.ip != ip || peer->record_.port != port) {
        Unlock();
        Count(kRefused, 1);
        return;
    }
    peer->movedTick_ = 0;
    peer->meter_.AddIn(length, 36);
    if (peer->lan_) lanMeter_.AddIn(length, 36);
    Shares().AddStat(peer->lan_, kStatDownBytes, length);
    peer->lastData_ = now;
    peer->lastActivity_ = now;
    peer->BookData(block, length, now);
    if (!stopped_) {
        peer->SendBlockRequest(now);
        peer->Connected(now);
        peer->Refill(now);
    }
    // Copied now because the check below may find this very sender bad and delete its peer, while
    // the data callback still needs the key.
    const uint32_t key = peer->key();
    if (stopped_ || !param_.p2p_task_on_data) {
        Unlock();
        return;
    }
    // Answer groups compare whole blocks of 1024 bytes, so a short last block takes no part.
    if (length == 1024) {
        const std::vector<uint64_t> bad = CheckAnswer(sender, block, data, false, now);
        for (uint64_t id : bad)
            for (auto it = peers_.begin(); it != peers_.end(); ++it)
                if ((*it)->record_.userId == id) {
                    RemovePeer(it, 5, now);
                    // Leaving the loop is required, since the iterator has just been erased.
                    // Reported ids that have no peer any more simply match nothing.
                    break;
                }
        // The second call repeats the same verdict for the log. The sender's data falls into the
        // group it joined before, so the vote does not change.
        if (!bad.empty()) CheckAnswer(sender, block, data, true, now);
    }
    // The event 5 callback may have stopped nothing (it must not delete), but check again.
    if (!stopped_ && param_.p2p_task_on_data) {
        // Widened before multiplying: block 5000000 lies at byte 5120000000, which 32 bits cannot
        // hold.
        const int64_t offset = static_cast<int64_t>(block) * 1024;
        if (!param_.p2p_task_on_data(param_.context, key, offset, length, data, 1))
            LogHash(1, hash_, "回写文件失败, 文件位置%I64d, 数据长度%u\r\n", static_cast<long long>(offset), length);
    }
    Unlock();
}

// Compares what different peers send for one block and returns the ids of those outvoted. Groups
// of 3 and 1 report the single peer; 1 and 1 report nobody; on 2 and 2 the group formed first wins
// and the other two ids are reported.
std::vector<uint64_t> CP2pTask::CheckAnswer(uint64_t sender, uint32_t block, const uint8_t* data, bool log,
                                            uint32_t now) {
    std::vector<uint64_t> reported;
    const bool nonZero = GetU32(data) != 0;
    // The block that has just arrived becomes the check block when there is none or the old one
    // has served for 6 minutes. It must not begin with four zero bytes, as such a group can never
    // win the vote.
    if ((checkBlock_ < 0 || now - checkStart_ > 360000) && nonZero) {
        checkBlock_ = static_cast<int32_t>(block);
        checkStart_ = now;
        groups_.clear();
    }
    if (checkBlock_ < 0 || block != static_cast<uint32_t>(checkBlock_)) return reported;
    bool matched = false;
    for (AnswerGroup& g : groups_)
        if (memcmp(g.data.data(), data, 1024) == 0) {
            g.peers[sender] = now;
            matched = true;
            break;
        }
    if (!matched) {
        AnswerGroup g;
        g.data.assign(data, data + 1024);
        g.peers[sender] = now;
        groups_.push_back(g);
    }
    if (groups_.size() <= 1) return reported;
    int good = -1;
    for (size_t i = 0; i < groups_.size(); ++i) {
        if (GetU32(groups_[i].data.data()) == 0) continue;
        if (good < 0 || groups_[i].peers.size() > groups_[static_cast<size_t>(good)].peers.size())
            good = static_cast<int>(i);
    }
    // A winner needs at least two peers behind it, so one peer's word never condemns another.
    if (good < 0 || groups_[static_cast<size_t>(good)].peers.size() <= 1) return reported;
    for (size_t i = 0; i < groups_.size(); ++i)
        if (static_cast<int>(i) != good)
            for (auto& peer : groups_[i].peers) reported.push_back(peer.first);
    if (log) {
        LogHash(9, hash_, "shit : answer groups:%d block_id:%d\r\n", static_cast<int>(groups_.size()), checkBlock_);
        for (size_t i = 0; i < groups_.size(); ++i) {
            const AnswerGroup& g = groups_[i];
            if (static_cast<int>(i) == good) {
                LogHash(9, hash_, "[%02d] good, peers: %d, buf_prefix :%X\r\n", static_cast<int>(i),
                        static_cast<int>(g.peers.size()), GetU32(g.data.data()));
            } else {
                std::string ids;
                for (auto& peer : g.peers) {
                    char t[24];
                    snprintf(t, sizeof t, "%u ", static_cast<unsigned>(peer.first));
                    ids += t;
                }
                LogHash(9, hash_, "[%02d] shit, peers: %d, buf_prefix :%X, peers_id: %s\r\n", static_cast<int>(i),
                        static_cast<int>(g.peers.size()), GetU32(g.data.data()), ids.c_str());
            }
        }
    }
    return reported;
}

// True tells the caller that the blocks asked about are present. The first missing block ends the
// search, sends the requester our ranges and bars it for 10 seconds.
bool CP2pTask::RemoteRequest(uint32_t requesterKey, uint32_t ip, uint16_t port, const uint32_t* blocks, int count) {
    const uint32_t now = p2s::TickMs();
    Lock();
    if (stopped_ || !param_.p2p_task_has_block) {
        Unlock();
        return false;
    }
    auto ban = bans_.find(requesterKey);
    if (ban != bans_.end()) {
        if (now - ban->second < 10000) {
            Unlock();
            return false;
        }
        bans_.erase(ban);
    }
    bool filled = false, missing = false;
    for (int i = 0; i < count && !missing; ++i) {
        char path[260] = {};
        // The callback gets a path buffer only until a data path is known; after that it gets
        // null.
        char* pathArgument = dataPath_[0] ? nullptr : path;
        const int has = param_.p2p_task_has_block(param_.context, static_cast<int64_t>(blocks[i]) * 1024, 1024,
                                                  pathArgument);
        if (pathArgument && path[0]) {
            path[259] = 0;
            memcpy(dataPath_, path, sizeof dataPath_);
            filled = true;
        }
        missing = !has;
        // The callback may have stopped the task, which would leave a null pointer for the next
        // pass to call.
        if (stopped_ || !param_.p2p_task_has_block) break;
    }
    if (missing) {
        P2P_RANGE_RECORD record;
        if (OwnRanges(&record, now)) {
            record.reset = 1;
            SendRangeMessage(record, 0, ip, port);
        }
        char text[96];
        snprintf(text, sizeof text, "[peer: %u, ip: %s:%u]", requesterKey, AddressText(ip).c_str(),
                 static_cast<unsigned>(port));
        LogHash(2, hash_, "send VO reset download queue to %s, BAN 10s", text);
        bans_[requesterKey] = now;
        Unlock();
        return false;
    }
    if (filled) Pool().RecordDownloadPath(hash_, dataPath_);
    Unlock();
    return !missing;
}

void CP2pTask::FetchRanges(uint32_t now) {
    if (stopped_ || !param_.p2p_task_on_event) return;
    P2P_RANGE_RECORD fresh;
    memset(&fresh, 0, sizeof fresh);
    // On the way in, the count tells the callback how many ranges fit; the callback replaces it
    // with the number it wrote.
    fresh.count = 300;
    P2P_TASK_EVENT e;
    memset(&e, 0, sizeof e);
    e.event = 3;
    e.context = param_.context;
    e.ranges = &fresh;
    param_.p2p_task_on_event(3, &e);
    // A unit of 0 means there was no answer, so the last percentages stay. The empty record is
    // cached all the same, and OwnRanges then sends nothing until the next fetch.
    if (fresh.unit != 0)
        for (int i = 0; i < 2; ++i) percent_[i] = std::min<uint32_t>(100, e.percent[i]);
    voCache_ = fresh;
    voCacheTick_ = now;
    voCacheValid_ = true;
}

// Event 3: the task's own finished ranges (cached for 14 s). False when there is nothing to
// send: no callback, a unit of 0, or ranges beyond the record's capacity.
bool CP2pTask::OwnRanges(P2P_RANGE_RECORD* record, uint32_t now) {
    if (stopped_ || !param_.p2p_task_on_event) return false;
    if (!voCacheValid_ || now - voCacheTick_ > 14000) FetchRanges(now);
    if (voCache_.unit == 0 || voCache_.count > 300 || UsedRangeBytes(voCache_) == 0) return false;
    *record = voCache_;
    return true;
}

void CP2pTask::SendVoFinishRange(peer_connection* peer, uint8_t needReply, uint8_t reset, uint32_t now) {
    P2P_RANGE_RECORD record;
    if (!OwnRanges(&record, now)) return;
    record.reset = reset;
    SendRangeMessage(record, needReply, peer->record_.ip, peer->record_.port);
    LogHash(1, hash_, "send VO finish range to %s, need_reply %d, reset %d", peer->Text().c_str(), needReply, reset);
}

void CP2pTask::OnVoAnswer(const uint8_t* p, int n, uint32_t ip, uint16_t port, uint32_t now) {
    // 71 bytes are the 48-byte header and the 23 fixed bytes of a range record.
    if (n < 71) return;
    P2P_RANGE_RECORD record;
    memset(&record, 0, sizeof record);
    // The copy is bounded by both the packet and the record. The count and width inside it are not
    // believed until the two checks that follow.
    memcpy(&record, p + 48, std::min(n - 48, kRecordMax));
    const int used = UsedRangeBytes(record);
    if (used == 0 || 48 + used > n) return;  // ranges beyond the record or the packet
    const uint64_t sender = GetU64(p + 24);
    peer_connection* peer = FindPeer(sender);
    if (!peer) {
        int vo = 0;
        for (peer_connection* x : peers_) vo += x->vo_ ? 1 : 0;
        // An unknown sender becomes a new peer only while fewer than 20 VO peers are listed.
        if (vo >= 20 || sender == 0) return;
        PeerRecord r;
        r.userId = sender;
        r.ip = ip;
        r.port = port;
        peer = new (std::nothrow) peer_connection(this, r, now);
        if (!peer) return;
        peers_.push_back(peer);
    }
    peer->Connected(now);
    peer->vo_ = true;
    peer->lastActivity_ = now;
    if (record.reset == 1) {
        LogHash(2, hash_, "recv VO download queue reset from %s", peer->Text().c_str());
        peer->ClearQueue();
    }
    RaisePeerEvent(4, peer, &record);
    if (p[32] == 1) {
        // The answer asks for no reply, so two nodes do not keep answering each other.
        SendVoFinishRange(peer, 0, 0, now);
        peer->voRangeSent_ = now;
    }
    if (peer->queue_.empty() && voMode_ == 2) peer->Refill(now);
}

void CP2pTask::SendRangeMessage(const P2P_RANGE_RECORD& record, uint8_t needReply, uint32_t ip, uint16_t port) {
    const int used = UsedRangeBytes(record);
    if (used == 0) return;
    // Just the used part of the record is sent: two ranges of width 8 make 48 + 39 = 87 bytes.
    // Header bytes not set here stay zero.
    uint8_t m[48 + kRecordMax] = {};
    PutU16(m, 52);
    memcpy(m + 2, hash_, 16);
    PutU64(m + 24, Self().userId);
    m[32] = needReply;
    memcpy(m + 48, &record, static_cast<size_t>(used));
    SendCommand(m, 48 + used, &MainSocket(), ip, port);
}

// Sends the caller's record as it stands, including its reset byte, and leaves the cached ranges
// alone.
void CP2pTask::NotifyNewFinish(const P2P_RANGE_RECORD* record) {
    if (!record) return;
    Lock();
    for (peer_connection* p : peers_)
        if (p->vo_ && p->connected_) SendRangeMessage(*record, 0, p->record_.ip, p->record_.port);
    Unlock();
}

void CP2pTask::Summary(P2P_TASK_SUMMARY* out) {
    Lock();
    // Fetches afresh whatever the age of the cache, which also restarts its 14 seconds.
    FetchRanges(p2s::TickMs());
    memcpy(out->hash, hash_, 16);
    for (int i = 0; i < 2; ++i) out->percent[i] = static_cast<uint8_t>(percent_[i]);
    out->kind = kindFlag_ ? 2 : 1;
    Unlock();
}

// --- exports' views --------------------------------------------------------------------------

void CP2pTask::FillHandleInfo(P2P_HANDLE_INFO* info) {
    Lock();
    // Departed peers are counted too, and their records go only when a later list names them after
    // the 30 minutes.
    info->peers = static_cast<uint32_t>(peers_.size() + departed_.size());
    uint32_t connected = 0;
    for (peer_connection* p : peers_) connected += p->connected_ ? 1 : 0;
    info->connected = connected;
    Unlock();
}

void CP2pTask::FillPeerInfo(P2P_PEER_INFO* buffer, unsigned count) {
    Lock();
    unsigned i = 0;
    for (peer_connection* p : peers_) {
        if (i >= count) break;
        p->FillInfo(&buffer[i++]);
    }
    Unlock();
}

int CP2pTask::CopyServerList(tagP2SServerItem* items, int max) {
    Lock();
    int n = static_cast<int>(servers_.size());
    // With a null array the full number of items is returned, so a caller can size its buffer;
    // otherwise the number copied, with a negative max taken as 0.
    if (items) {
        n = std::min(n, std::max(max, 0));
        for (int i = 0; i < n; ++i) items[i] = *servers_[static_cast<size_t>(i)];
    }
    Unlock();
    return n;
}

int CP2pTask::ServerLog(wchar_t* buffer, int size) {
    Lock();
    int connected = 0, connecting = 0, lan = 0;
    for (peer_connection* p : peers_) {
        connected += p->connected_ ? 1 : 0;
        connecting += p->state_ == 32 ? 1 : 0;
        lan += p->lan_ ? 1 : 0;
    }
    const std::wstring time = p2s::LocalTimeTextW();
    wchar_t text[512];
    const int n = _snwprintf(text, 511, L"[%ls]:服务器上总共有源:%d, 有效源:%d(连接上%d, 正在接连%d,同一局域网%d),失败的源: %d\r\n\r\n",
                             time.c_str(), static_cast<int>(onServer_), static_cast<int>(peers_.size()), connected,
                             connecting, lan, static_cast<int>(departed_.size()));
    Unlock();
    // _snwprintf writes no terminator when the text fills all 511 places and returns a negative
    // value when it is cut, so both cases are settled here.
    text[511] = 0;
    const int length = n < 0 ? 511 : n;
    // The text is copied whole or not at all, and the buffer must also have room for the
    // terminator. The length is returned either way, so a result not below size means nothing was
    // written.
    if (buffer && length < size) memcpy(buffer, text, sizeof(wchar_t) * (static_cast<size_t>(length) + 1));
    return length;
}

}  // namespace pw
