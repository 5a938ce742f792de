// CP2pTask: one file that the download core fetches from peers, with its peer_connection per
// remote peer, its block requests and answers, the answer-group check that catches peers
// sending wrong data, and the VO finish ranges. Everything here runs on the scheduler thread
// under the task lock; the exports read under the session lock, then the task lock.
#pragma once

#include "peerweave.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace pw {

class CP2pTask;

// Four byte counters, four channels of 10 one-second samples and their averages.
struct P2P_SPEED_METER {
    uint32_t counters[4] = {};
    float samples[4][10] = {};
    uint64_t totals[4] = {};
    float averages[4] = {};
    uint32_t lastUpdate = 0;
    // payload and overhead of the first direction (channel 0 and 2)
    void AddIn(uint32_t payload, uint32_t overhead) {
        counters[0] += payload;
        counters[1] += overhead;
    }
    void Update(uint32_t now);
    float PayloadRate() const { return averages[2]; }
};

struct P2P_RATE_BUDGET {
    uint32_t start = 0, previous = 0, current = 0, limit = 0, carry = 0;
    CRITICAL_SECTION lock;
    P2P_RATE_BUDGET() { InitializeCriticalSection(&lock); }
    ~P2P_RATE_BUDGET() { DeleteCriticalSection(&lock); }
    P2P_RATE_BUDGET(const P2P_RATE_BUDGET&) = delete;
    P2P_RATE_BUDGET& operator=(const P2P_RATE_BUDGET&) = delete;
    void Add(uint32_t n, uint32_t now);
    uint32_t Remaining(uint32_t now);
    void SetLimit(uint32_t l);

private:
    // A second since `start`: the count starts again (under the lock).
    void NextSecond(uint32_t now);
};

P2P_RATE_BUDGET& ProcessBudget();

// The 31-byte peer record of a peer list.
struct PeerRecord {
    uint64_t userId = 0;
    uint32_t ip = 0;  // network order
    uint16_t port = 0;
    uint32_t lanIp = 0;
    uint16_t lanPort = 0;
    uint8_t extra[4] = {};
    uint8_t natType = 0;
    uint32_t superNodeIp = 0;
    uint16_t superNodePort = 0;
    static PeerRecord Read(const uint8_t* p);
    void Write(uint8_t* p) const;
};

struct RequestEntry {
    uint32_t sequence;
    uint32_t block;
    uint32_t sentTick;
    uint8_t resends;
    uint32_t state;  // 0 new, 1 sent, 255 answered
};

class peer_connection {
public:
    peer_connection(CP2pTask* task, const PeerRecord& record, uint32_t now);
    ~peer_connection();

    void Tick(uint32_t now);
    void OnHand(uint8_t result, uint32_t now);
    // Book keeping of one data block from this peer; true when it answered a request.
    void BookData(uint32_t block, uint32_t length, uint32_t now);
    void AddBlocks(const uint32_t* blocks, int count);
    bool SendBlockRequest(uint32_t now);
    void Refill(uint32_t now);
    // The queue length that a refill aims at (and the request window), by receive rate.
    size_t QueueTarget();
    void Connected(uint32_t now);  // state 8 with the first-connect bookkeeping
    void MarkFailed();
    void ClearQueue();
    void Removed();  // the log line of a removal
    void SendSwapVersionTo(uint32_t now);
    void Estimate(uint32_t sample, uint32_t now);
    void FillInfo(P2P_PEER_INFO* info) const;
    std::string Text() const;
    uint32_t key() const { return static_cast<uint32_t>(record_.userId); }
    uint32_t handle() const;

    CP2pTask* task_;
    PeerRecord record_;
    uint32_t savedIp_ = 0;
    uint16_t savedPort_ = 0;
    uint8_t swapVersion_[106] = {};
    uint32_t swapSent_ = 0;
    bool lan_ = false, failed_ = false, waiting_ = false, connected_ = false, vo_ = false;
    bool everConnected_ = false, counted_ = false, handFromIp_ = false;
    // The byte of its checksum (34) and call-me (46) requests: a hand from another address
    // than the one in use moves the connection only when it echoes it.
    uint8_t proof_ = 0;
    // When a hand moved the address, with the requests sent until then: a moved connection
    // that draws no data for 5 s is dropped without a shun, and the task asks again.
    uint32_t movedTick_ = 0, requestsAtMove_ = 0;
    bool noShun_ = false;
    uint32_t voRangeSent_ = 0, voPeriod_ = 30000, jitter_ = 0;
    uint32_t lastActivity_ = 0, firstConnect_ = 0, lastData_ = 0, longestSilence_ = 0;
    uint32_t state_ = 1, state32Tick_ = 0;
    std::list<RequestEntry> queue_;
    uint32_t unanswered_ = 0, nextSequence_ = 0;
    uint8_t window_ = 4;
    uint32_t lastSample_ = 0, smoothed_ = 0, resendBase_ = 0;
    bool estimatorReady_ = false;
    uint32_t lastSampleTick_ = 0, resendBaseInUse_ = 0;
    bool sampledOnce_ = false;
    P2P_SPEED_METER meter_;
    uint32_t payloadBytes_ = 0, answers_ = 0, requestsSent_ = 0, resends_ = 0;
    uint32_t last100_ = 0, lastSecond_ = 0, requestsPrevious_ = 0, requestsCurrent_ = 0;
    uint32_t largestDistance_ = 0, retries_ = 0, unmatched_ = 0;
    uint32_t checkAnswered_ = 0;  // tick of its last answer to the check block
};

// The check of one designated block answered by several peers.
struct AnswerGroup {
    std::vector<uint8_t> data;
    std::map<uint64_t, uint32_t> peers;  // user id -> tick
};

// What a task tells the scheduler's report of itself.
struct P2P_TASK_SUMMARY {
    uint8_t hash[16];
    uint8_t percent[2];  // the download core's two percentages (event 3)
    uint8_t kind;        // 2 when the record's kind flag was set, else 1
};

class CP2pTask {
public:
    explicit CP2pTask(const P2P_TASK_PARAM& param);
    ~CP2pTask();
    CP2pTask(const CP2pTask&) = delete;
    CP2pTask& operator=(const CP2pTask&) = delete;

    uint32_t handle() const { return handle_; }
    const uint8_t* hash() const { return hash_; }
    uint64_t fileSize() const { return fileSize_; }
    uint32_t sizeKiB() const { return sizeKiB_; }

    void Lock() { EnterCriticalSection(&lock_); }
    void Unlock() { LeaveCriticalSection(&lock_); }

    void Stop();
    void Start();
    void SetPeerLimit(int bytesPerSecond);
    bool stopped() const { return stopped_; }
    int state() const { return static_cast<int>(state_); }
    // A task that is downloading its file (answers "downloading while uploading").
    bool Transferring() const { return !stopped_ && param_.p2p_task_has_block != nullptr; }
    int peerLimit() const { return static_cast<int>(budget_.limit); }
    unsigned PeerCount() const { return static_cast<unsigned>(peers_.size()); }
    int natListed() const { return natListed_; }
    int natConnected() const { return natConnected_; }
    const P2P_TASK_PARAM& param() const { return param_; }

    // Scheduler thread.
    void Round(uint32_t now);
    void OnCommand(uint16_t code, const uint8_t* payload, int length, uint32_t ip, uint16_t port);
    // A hand answer (15); true when one of this task's connections took it.
    bool TakeHand(const uint8_t* payload, int length, uint32_t ip, uint16_t port);
    void OnData(const uint8_t* packet, int length, uint32_t ip, uint16_t port);
    // A remote block request for this file; true when the upload pool may serve it.
    bool RemoteRequest(uint32_t requesterKey, uint32_t ip, uint16_t port, const uint32_t* blocks, int count);
    // A peer of this task whose hand reply came from that address and port.
    bool HasHandPeer(uint64_t userId, uint32_t ip, uint16_t port);
    void ProcessPeerList(uint16_t code, const uint8_t* p, int n, uint32_t now);

    // Exports (under the task lock).
    void FillHandleInfo(P2P_HANDLE_INFO* info);
    void FillPeerInfo(P2P_PEER_INFO* buffer, unsigned count);
    int CopyServerList(tagP2SServerItem* items, int max);
    int ServerLog(wchar_t* buffer, int size);
    void NotifyNewFinish(const P2P_RANGE_RECORD* record);
    // Scheduler thread (it raises event 3 to refresh the two percentages; a stopped task
    // keeps the last ones).
    void Summary(P2P_TASK_SUMMARY* out);

    // Used by peer_connection.
    bool BudgetsAllow(uint32_t now);
    void Charge(uint32_t blocks, uint32_t now);
    // Event 0 for a peer; the numbers asked for come back in `out`.
    void AskBlocks(peer_connection* peer, std::vector<uint32_t>* out, uint32_t now);
    void SendVoFinishRange(peer_connection* peer, uint8_t needReply, uint8_t reset, uint32_t now);
    // An event record about `peer`: its handle, key, address and kind; no blocks or ranges.
    P2P_TASK_EVENT PeerEvent(int event, const peer_connection* peer) const;
    void RaisePeerEvent(int event, peer_connection* peer, P2P_RANGE_RECORD* ranges = nullptr);
    void CountConnected(peer_connection* peer);
    int32_t checkBlock() const { return checkBlock_; }
    uint32_t voMode() const { return voMode_; }
    P2P_SPEED_METER& lanMeter() { return lanMeter_; }
    bool hasEventCallback() const { return param_.p2p_task_on_event != nullptr; }

    // Tests.
    std::list<peer_connection*>& peersForTests() { return peers_; }
    size_t departedCount() const { return departed_.size(); }
    const std::vector<AnswerGroup>& groupsForTests() const { return groups_; }

private:
    void QueryDecision(uint32_t now);
    void SendPeerQuery(uint32_t now);
    void AddFixedPeer(uint32_t now);
    void RemovePeer(std::list<peer_connection*>::iterator it, int event, uint32_t now);
    peer_connection* FindPeer(uint64_t userId);
    bool OnHandReply(const uint8_t* p, int n, uint32_t ip, uint16_t port, uint32_t now);
    bool queryNow_ = false;  // a moved peer fell silent: query at the next decision
    void OnVoAnswer(const uint8_t* p, int n, uint32_t ip, uint16_t port, uint32_t now);
    // The peers reported by the answer-group check.
    std::vector<uint64_t> CheckAnswer(uint64_t sender, uint32_t block, const uint8_t* data, bool log, uint32_t now);
    bool OwnRanges(P2P_RANGE_RECORD* record, uint32_t now);
    // Event 3 into the range cache, which also takes the two percentages.
    void FetchRanges(uint32_t now);
    // A VO finish range (52) with the used part of `record`, to ip:port.
    void SendRangeMessage(const P2P_RANGE_RECORD& record, uint8_t needReply, uint32_t ip, uint16_t port);

    uint32_t handle_;
    P2P_RATE_BUDGET budget_, budget2_;
    uint8_t hash_[16];
    uint64_t fileSize_;
    uint32_t sizeKiB_;
    P2P_TASK_PARAM param_;
    char dataPath_[260] = {};
    uint32_t voMode_ = 0;
    uint32_t percent_[2] = {};
    std::map<uint32_t, uint32_t> bans_;  // peer key -> tick
    uint8_t kindFlag_ = 0;
    uint32_t state_ = 0;
    bool stopped_ = true;
    uint8_t queryCounter_ = 0;
    uint32_t lastQueryCheck_ = 0;
    uint32_t onServer_ = 0;
    uint32_t backoffCount_ = 0, backoffTick_ = 0;
    bool backoffStarted_ = false;
    uint32_t requeryStart_ = 0, requeryPeriod_ = 600000;
    std::list<peer_connection*> peers_;
    struct Departed {
        PeerRecord record;
        uint32_t tick;
    };
    std::map<uint32_t, Departed> departed_;
    CRITICAL_SECTION lock_;
    std::vector<tagP2SServerItem*> servers_;
    int32_t checkBlock_ = -1;
    uint32_t checkStart_ = 0;
    std::vector<AnswerGroup> groups_;
    P2P_SPEED_METER lanMeter_;
    P2P_RANGE_RECORD voCache_;
    uint32_t voCacheTick_ = 0;
    bool voCacheValid_ = false;
    int natListed_ = 0, natConnected_ = 0;
    bool firstRound_ = true;
};

// The task a handle names. On i686 the handle is the object's address, as the client has
// always known it; elsewhere it is a 32-bit id that is never given out twice.
uint32_t NewTaskHandle(const CP2pTask* task);

// Value `index` of a range record (a position beyond byte 1,300 or a bad width reads 0).
uint64_t RangeValue(const P2P_RANGE_RECORD& r, int index);

}  // namespace pw
