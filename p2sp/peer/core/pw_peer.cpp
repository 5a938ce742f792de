// peer_connection: one remote peer of a task: the handshake through the super nodes, the
// request queue with its pacing and resends, the response-time estimate and the failure rules.
#include "p2s_env.h"
#include "peer_wire.h"
#include "pw_module.h"
#include "pw_session.h"
#include "pw_share.h"
#include "pw_task.h"
#include "pw_transport.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace pw {
namespace {

// The seed is fixed, so each run yields the same sequence. That is enough to spread the jitter;
// the proof byte comes from ProofByte instead. The shift drops the low bits, the weakest of such a
// generator.
uint32_t NextRandom() {
    static uint32_t state = 0x2545F491u;
    state = state * 1103515245u + 12345u;
    return state >> 8;
}

// Addresses are held in network order, so the leading octets are the first bytes in memory; octets
// must not exceed 4.
bool SameFirst(uint32_t a, uint32_t b, int octets) {
    return memcmp(&a, &b, static_cast<size_t>(octets)) == 0;
}

// The codes mean: 1 file does not exist, 2 channels full, 3 going offline, 4 BT source with an
// incomplete file, 5 uploading while still downloading. OnHand gets here with 5 only when the
// task's voMode is 0.
const char* HandText(uint8_t result) {
    switch (result) {
    case 1:
        return "文件不存在";
    case 2:
        return "通道满";
    case 3:
        return "下线";
    case 4:
        return "BT源,文件不完整";
    case 5:
        return "边下边上";
    default:
        return "";
    }
}

}  // namespace

// The record takes 31 bytes on the wire, the last field being the port at 29, and p must have that
// many. There is no length check here.
PeerRecord PeerRecord::Read(const uint8_t* p) {
    PeerRecord r;
    r.userId = GetU64(p);
    r.ip = peerwire::GetAddress(p + 8);
    r.port = GetU16(p + 12);
    r.lanIp = peerwire::GetAddress(p + 14);
    r.lanPort = GetU16(p + 18);
    memcpy(r.extra, p + 20, 4);
    r.natType = p[24];
    r.superNodeIp = peerwire::GetAddress(p + 25);
    r.superNodePort = GetU16(p + 29);
    return r;
}

// Mirrors the offsets of Read; a change to one must be made in both.
void PeerRecord::Write(uint8_t* p) const {
    PutU64(p, userId);
    PutAddress(p + 8, ip);
    PutU16(p + 12, port);
    PutAddress(p + 14, lanIp);
    PutU16(p + 18, lanPort);
    memcpy(p + 20, extra, 4);
    p[24] = natType;
    PutAddress(p + 25, superNodeIp);
    PutU16(p + 29, superNodePort);
}

peer_connection::peer_connection(CP2pTask* task, const PeerRecord& record, uint32_t now)
    : task_(task), record_(record) {
    jitter_ = (7 * now + NextRandom()) % 5000;
    proof_ = ProofByte();
    lastActivity_ = now;
    const P2pSelfInfo& self = Self();
    const uint32_t loopback = inet_addr("127.0.0.1");
    const bool nearPublic = SameFirst(record.ip, self.publicIp, 3) || record.ip == loopback;
    // Same first three octets in public and first two in LAN address suggest a shared local
    // network, so the LAN address is tried first. The public one is saved, and Tick returns to it
    // if the LAN address stays silent.
    if (nearPublic && record.lanIp != 0 && SameFirst(record.lanIp, self.lanIp, 2)) {
        savedIp_ = record.ip;
        savedPort_ = record.port;
        record_.ip = record.lanIp;
        record_.port = record.lanPort;
        lan_ = true;
    }
}

peer_connection::~peer_connection() = default;

uint32_t peer_connection::handle() const {
    // Serves as an identifier only: a 64-bit build cuts off the upper half, so it cannot be turned
    // back into a pointer.
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(this));
}

std::string peer_connection::Text() const {
    char text[160];
    snprintf(text, sizeof text, "[peer: %lld, %s, ip: %-15s:%5d]", static_cast<long long>(record_.userId),
             NatText(record_.natType).c_str(), AddressText(record_.ip).c_str(), record_.port);
    return text;
}

void peer_connection::MarkFailed() {
    // State 2 makes Tick return early, so a failed peer sends no more requests from there. The
    // queue is left as it is.
    state_ = 2;
    failed_ = true;
    waiting_ = false;
    connected_ = false;
}

// Drives the peer by its state: 1 sends the first hello and moves to 32, which waits and retries;
// an accepted handshake sets 8, and queued blocks raise that to 16, where requests flow. State 2
// is failure. Times are unsigned differences, so they stay right when the tick counter wraps.
void peer_connection::Tick(uint32_t now) {
    if (state_ == 1) {
        state_ = 32;
        state32Tick_ = now;
        uint8_t p[35] = {};
        // Command 14, 35 bytes: command, file hash at 2, file size at 18, our user id at 26 and
        // the proof byte at 34.
        PutU16(p, 14);
        memcpy(p + 2, task_->hash(), 16);
        PutU64(p + 18, task_->fileSize());
        PutU64(p + 26, Self().userId);
        p[34] = proof_;
        SendCommand(p, sizeof p, &MainSocket(), record_.ip, record_.port);
        waiting_ = true;
        Shares().AddStat(lan_, kStatDownTries, 1);
        return;
    }
    if (state_ == 32) {
        // Tries are just over 10 s apart. A LAN peer gets its LAN address at about 0, 10 and 20 s;
        // at 30 s retries_ is 2 and the saved public address takes over, and at 40 s the peer
        // fails.
        if (now - state32Tick_ <= 10000) return;
        if (retries_ == 2 && savedIp_ != 0) {
            record_.ip = savedIp_;
            record_.port = savedPort_;
            lan_ = false;
        }
        if (retries_ >= 3) {
            MarkFailed();
            LogHash(9, task_->hash(), "%s 尝试次数已达上限", Text().c_str());
            return;
        }
        state32Tick_ = now;
        const P2pSelfInfo& self = Self();
        // Command 8 asks the super nodes to relay a call-me, naming our public endpoint, the
        // peer's user id and its super node. A LAN peer skips this until it has fallen back to its
        // public address.
        if (!lan_) {
            uint8_t p[61] = {};
            PutU16(p, 8);
            PutU64(p + 2, self.userId);
            PutAddress(p + 10, lan_ ? self.lanIp : self.publicIp);
            PutU16(p + 14, lan_ ? self.lanPort : self.publicPort);
            p[16] = self.natType;
            PutAddress(p + 17, self.refHostAddress);
            memcpy(p + 22, task_->hash(), 16);
            PutU64(p + 38, task_->fileSize());
            p[46] = proof_;
            PutU64(p + 47, record_.userId);
            PutAddress(p + 55, record_.superNodeIp);
            PutU16(p + 59, record_.superNodePort);
            for (const SuperNodeEntry& s : SuperNodes()) SendCommand(p, sizeof p, &MainSocket(), s.ip, s.port);
        }
        // A public node cannot open a symmetric NAT's new port: only the relayed call-me helps.
        if (!((self.natType >> 4) == 1 && (record_.natType & 0x0F) == 4)) {
            uint8_t p[35] = {};
            PutU16(p, 14);
            memcpy(p + 2, task_->hash(), 16);
            PutU64(p + 18, task_->fileSize());
            PutU64(p + 26, self.userId);
            p[34] = proof_;
            SendCommand(p, sizeof p, &MainSocket(), record_.ip, record_.port);
        }
        ++retries_;
        LogHash(9, task_->hash(), "重试连接 %s (双向) 尝试: %#u", Text().c_str(), retries_);
        return;
    }
    if (state_ == 2) return;
    // Taken over by whoever guessed the byte, or moved to where nothing answers: let go
    // without a shun, so that the peer's next listing is tried afresh.
    if (movedTick_ != 0 && requestsSent_ > requestsAtMove_ && now - movedTick_ > 5000) {
        LogHash(2, task_->hash(), "%s moved and sends nothing", Text().c_str());
        MarkFailed();
        noShun_ = true;
        return;
    }
    // A repeated handshake answer sets the state back to 8 while blocks are still queued; this
    // returns it to 16.
    if (state_ == 8 && !queue_.empty()) {
        state_ = 16;
        waiting_ = false;
        connected_ = true;
    }
    if (connected_ && state_ == 16 && requestsSent_ == 0) {
        if (!estimatorReady_) {
            lastSample_ = 0;
            smoothed_ = 0;
            // Without a sample yet, start from 100 ms, the smallest base Estimate can give (twice
            // its floor of 50).
            resendBase_ = 100;
            estimatorReady_ = true;
        }
        resendBaseInUse_ = resendBase_;
        SendBlockRequest(now);
        return;
    }
    if (!vo_ && lastData_ != 0) {
        const uint32_t silence = now - lastData_;
        longestSilence_ = std::max(longestSilence_, silence);
        if (silence > 5000) {
            // Silence counts as a slow answer and stretches the resend wait: a smoothed value of
            // 50 becomes (15 * 50 + 1000) / 16 = 109, the base 218. Estimate itself takes at most
            // one sample a second.
            Estimate(1000, now);
            resendBaseInUse_ = resendBase_;
        }
        if (silence > 180000) {
            MarkFailed();
            return;
        }
    }
    // A vo_ peer is not judged by the data it sends but by its last activity, with the same limit
    // of three minutes.
    if (vo_ && now - lastActivity_ > 180000) {
        MarkFailed();
        return;
    }
    if (now - last100_ >= 100) {
        last100_ = now;
        // Refill comes first, so that new blocks can leave in the same step. It also sets the
        // window that SendBlockRequest uses.
        if (requestsSent_ > 0) Refill(now);
        SendBlockRequest(now);
    }
    if (now - lastSecond_ >= 1000) {
        lastSecond_ = now;
        requestsPrevious_ = requestsCurrent_;
        requestsCurrent_ = 0;
    }
    if (connected_) meter_.Update(now);
}

void peer_connection::Connected(uint32_t now) {
    state_ = 8;
    waiting_ = false;
    connected_ = true;
    lastActivity_ = now;
    // What follows runs once per peer, so that a repeated handshake does not count the connection
    // twice or restart its clock.
    if (everConnected_) return;
    everConnected_ = true;
    firstConnect_ = now;
    lastData_ = now;
    Shares().AddStat(lan_, kStatDownOk, 1);
    task_->CountConnected(this);
}

void peer_connection::OnHand(uint8_t result, uint32_t now) {
    if (result == 0) {
        vo_ = false;
        // Must come before AddBlocks: it sets state 8, which AddBlocks then raises to 16.
        Connected(now);
        if (!task_->stopped() && task_->hasEventCallback() && task_->BudgetsAllow(now)) {
            std::vector<uint32_t> blocks;
            task_->AskBlocks(this, &blocks, now);
            if (!blocks.empty()) AddBlocks(blocks.data(), static_cast<int>(blocks.size()));
        }
        SendSwapVersionTo(now);
        LogHash(2, task_->hash(), "HAND %s", Text().c_str());
        return;
    }
    // Such a peer is itself still downloading, so it is told our finished range here and no blocks
    // are asked of it yet.
    if (result == 5 && task_->voMode() != 0) {
        vo_ = true;
        Connected(now);
        task_->SendVoFinishRange(this, 1, 0, now);
        voRangeSent_ = now;
        SendSwapVersionTo(now);
        LogHash(2, task_->hash(), "HAND_VO %s", Text().c_str());
        return;
    }
    MarkFailed();
    LogHash(9, task_->hash(), "HAND %s FAIL:%s", Text().c_str(), HandText(result));
}

void peer_connection::SendSwapVersionTo(uint32_t now) {
    if (swapSent_ != 0 && now - swapSent_ < 5000) return;
    // Zero stands for "never sent", so a tick of 0 is stored as 1. The last argument below is 1
    // once the peer's own swap version is known.
    swapSent_ = now ? now : 1;
    static const uint8_t kNone[106] = {};
    SendSwapVersion(task_->hash(), record_.ip, record_.port, memcmp(swapVersion_, kNone, 106) != 0 ? 1 : 0);
}

// Keeps a running mean with a weight of 1/16 for the new sample: from 100, a sample of 500 gives
// (1500 + 500) / 16 = 125 and a base of 250. The first sample is taken whole. Callers copy
// resendBase_ into resendBaseInUse_ themselves.
void peer_connection::Estimate(uint32_t sample, uint32_t now) {
    if (sampledOnce_ && now - lastSampleTick_ < 1000) return;
    lastSampleTick_ = now;
    if (sample > 1000) sample = 1000;
    lastSample_ = sample;
    smoothed_ = sampledOnce_ ? (15 * smoothed_ + sample) / 16 : sample;
    sampledOnce_ = true;
    smoothed_ = std::min<uint32_t>(6000, std::max<uint32_t>(50, smoothed_));
    resendBase_ = 2 * smoothed_;
    estimatorReady_ = true;
}

// Picks the queue length from the peer's payload rate and, as a side effect, sets window_, the
// most blocks one request may carry. At 40 KB/s the window is 16 and the target 64. A LAN peer
// returns early and leaves window_ alone.
size_t peer_connection::QueueTarget() {
    if (lan_) return 16;
    const float r = meter_.PayloadRate() / 1024.0f;
    size_t target = 16;
    window_ = 4;
    if (r > 10) {
        window_ = 8;
        target = 32;
    }
    if (r > 32) {
        window_ = 16;
        target = 64;
    }
    if (r > 64) target = 96;
    if (r > 128) target = 128;
    // A fast LAN source is busy with this file: leave the public peers one block each.
    if (task_->lanMeter().PayloadRate() > 200.0f * 1024.0f) target = 1;
    return target;
}

void peer_connection::Refill(uint32_t now) {
    const size_t target = QueueTarget();
    // The target decides whether to ask, not how many blocks are taken: whatever AskBlocks gives
    // is passed on.
    if (queue_.size() >= target || task_->stopped() || !task_->hasEventCallback() || !task_->BudgetsAllow(now))
        return;
    std::vector<uint32_t> blocks;
    task_->AskBlocks(this, &blocks, now);
    if (!blocks.empty()) AddBlocks(blocks.data(), static_cast<int>(blocks.size()));
}

void peer_connection::AddBlocks(const uint32_t* blocks, int count) {
    for (int i = 0; i < count; ++i) {
        // Skipped blocks use up a number too, so a distance in SendBlockRequest counts blocks
        // handed out, not entries queued.
        const uint32_t sequence = nextSequence_++;
        // Blocks are 1 KiB each, so sizeKiB is the first number past the end; all ones stands for
        // no block.
        if (blocks[i] == 0xFFFFFFFFu || blocks[i] >= task_->sizeKiB()) continue;
        queue_.push_back(RequestEntry{sequence, blocks[i], 0, 0, 0});
    }
    if (!queue_.empty()) {
        state_ = 16;
        waiting_ = false;
        connected_ = true;
    }
}

void peer_connection::ClearQueue() {
    queue_.clear();
    unanswered_ = 0;
    // Numbering may restart only because the queue is empty; an older entry would get a wrapped
    // distance.
    nextSequence_ = 0;
}

// Walks the queue oldest first and gathers new blocks and overdue ones into a single datagram.
// Once the window is full, the rest waits for a later call.
bool peer_connection::SendBlockRequest(uint32_t now) {
    if (queue_.empty()) return false;
    // The cap of 16 also protects picked and the packet buffer, which hold no more.
    const size_t limit = std::min<size_t>(16, window_);
    uint32_t picked[16];
    size_t n = 0;
    for (RequestEntry& e : queue_) {
        if (n >= limit) break;
        const uint32_t distance = nextSequence_ - e.sequence;
        largestDistance_ = std::max(largestDistance_, distance);
        if (distance > 256) e.resends = 0;
        if (e.state == 0) {
            e.state = 1;
            e.sentTick = now;
            ++unanswered_;
            picked[n++] = e.block;
        } else if (e.state == 1) {
            if (e.resends >= 8) e.resends = 0;
            // The wait grows from 4 to 7.5 times the base: with a base of 100 ms it is 400, 450
            // and so on up to 750, then the count of 8 resets and it is 400 again.
            if (now - e.sentTick > resendBaseInUse_ * (e.resends + 8u) / 2u) {
                ++e.resends;
                ++resends_;
                e.sentTick = now;
                picked[n++] = e.block;
            }
        }
    }
    if (n == 0) return false;
    // Command 16: the count sits at 28 and the block numbers start at 29, four bytes each, so
    // three blocks make 41 bytes.
    uint8_t p[29 + 64] = {};
    PutU16(p, 16);
    memcpy(p + 2, task_->hash(), 16);
    PutU64(p + 18, Self().userId);
    p[26] = Self().natType;
    p[28] = static_cast<uint8_t>(n);
    for (size_t i = 0; i < n; ++i) PutU32(p + 29 + 4 * i, picked[i]);
    const bool sent = SendCommand(p, static_cast<int>(29 + 4 * n), &MainSocket(), record_.ip, record_.port);
    // Counts blocks, not datagrams, and includes resends. A failed send counts too; its blocks are
    // already marked as asked and go out again when their wait is over.
    requestsSent_ += static_cast<uint32_t>(n);
    requestsCurrent_ += static_cast<uint32_t>(n);
    return sent;
}

void peer_connection::BookData(uint32_t block, uint32_t length, uint32_t now) {
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
        if (it->block != block || it->state == 255) continue;
        // Measured from the latest ask, and read before erase makes the iterator invalid.
        const uint32_t sample = it->state == 1 ? now - it->sentTick : 0;
        queue_.erase(it);
        Estimate(sample, now);
        resendBaseInUse_ = resendBase_;
        ++answers_;
        payloadBytes_ += length;
        // An entry not yet asked for was never counted as unanswered; the test keeps the counter
        // from wrapping below zero.
        if (unanswered_) --unanswered_;
        return;
    }
    // No entry waits for this block, as when both an ask and its resend are answered. It is
    // counted here but adds nothing to the payload.
    ++unmatched_;
}

void peer_connection::Removed() {
    if (!everConnected_ && payloadBytes_ == 0) {
        LogHash(1, task_->hash(), "删除 %s 未连接", Text().c_str());
        return;
    }
    const uint32_t now = p2s::TickMs();
    // At least 1 for a peer that connected, however briefly.
    const int seconds = everConnected_ ? std::max<int>(1, static_cast<int>((now - firstConnect_) / 1000)) : 0;
    // The percentage is resends among all blocks asked: 10 of 200 gives 5. It is 0 when nothing
    // was asked, which avoids a division by zero.
    LogHash(2, task_->hash(), "删除 %s time: %4ds   down: %7s KB  ask/reask %3u%% = %5u / %u", Text().c_str(), seconds,
            GroupedNumberText(payloadBytes_ / 1024).c_str(), requestsSent_ ? resends_ * 100 / requestsSent_ : 0,
            requestsSent_, resends_);
}

void peer_connection::FillInfo(P2P_PEER_INFO* info) const {
    memset(info, 0, sizeof *info);
    info->user_id = record_.userId;
    info->connection = handle();
    memcpy(info->swap_version, swapVersion_, 106);
    info->nat_type = record_.natType;
    info->lan = lan_ ? 1 : 0;
    // The address in use, which is the LAN one while lan_ is set, so it can equal lan_ip.
    info->ip = record_.ip;
    info->port = record_.port;
    info->lan_ip = record_.lanIp;
    info->lan_port = record_.lanPort;
    info->connected = connected_ ? 1 : 0;
    info->payload_bytes = payloadBytes_;
    info->queued = static_cast<uint32_t>(queue_.size());
    info->unanswered = unanswered_;
    info->resent = resends_;
    info->unmatched = unmatched_;
    info->rate = static_cast<uint32_t>(meter_.averages[2]);
    info->previous_rate = static_cast<uint32_t>(meter_.samples[2][0]);
    info->response_ms = smoothed_;
    info->vo_peer = vo_ ? 1 : 0;
}

}  // namespace pw
