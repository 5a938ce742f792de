// CP2pSession: the node's session with the super nodes (register, query, login, keep-alive,
// NAT tests, call-me and checksum answers), the task map with its command queue, and the
// scheduler that drives them. The scheduler thread owns the session's state; exports reach
// the task map under the session lock (then the queue lock, then a task's lock).
#pragma once

#include "pw_task.h"
#include "pw_upload.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <vector>

namespace pw {

struct SuperNodeEntry {
    uint8_t nodeType;
    uint32_t userId;
    uint32_t ip;  // network order
    uint16_t port;
    uint8_t natType;
};

struct P2pSchedulerCommand {
    int32_t kind;  // 0 add, 1 start, 2 delete
    HANDLE event;
    uint32_t handle;
    CP2pTask* task;  // the new task of an add
};

// Step counter and tick of the last step; fires after s, s, s, s, then n × s (n ≤ 120).
struct RetryTimer {
    uint32_t steps = 0;
    uint32_t last = 0;
    bool Fires(uint32_t now, uint32_t step);
    uint32_t NextWait(uint32_t step) const { return steps < 4 ? step : steps * step; }
    void Reset() { steps = last = 0; }
};

// The requesters (user id, address and port) that have shown they receive what is sent to
// that address: only they draw data and the system information. A grant lasts while used.
class GrantTable {
public:
    void Grant(uint64_t userId, uint32_t ip, uint16_t port, uint32_t now);
    // True (and the grant renewed) when granted and not yet expired.
    bool Granted(uint64_t userId, uint32_t ip, uint16_t port, uint32_t now);
    void Clear() { count_ = 0; }
    static constexpr int kSize = 256;
    static constexpr uint32_t kLifeMs = 600000;

private:
    struct Entry {
        uint64_t userId;
        uint32_t ip;
        uint16_t port;
        uint32_t tick;
    };
    Entry entries_[kSize] = {};
    int count_ = 0;
};

// An address that asks for data must first echo a byte it can only know by receiving what is
// sent there: this node sends it a checksum request of its own with an unpredictable byte at
// 34, which every peer copies into its hand answer. Until the echo, the address receives no
// more bytes than it sent; its early block requests are held for the proof. One probe is in
// flight per address, and a failed one pauses that address's next.
class AddressProofs {
public:
    struct Held {
        uint64_t requester;
        UPLOAD_REQUEST request;
    };
    // Bytes received from and sent to an address that has not been proven.
    void CountIn(uint32_t ip, uint16_t port, uint32_t bytes, uint32_t now);
    void CountOut(uint32_t ip, uint16_t port, uint32_t bytes, uint32_t now);
    // A block request from an unproven address: held, and a probe sent when the address's
    // byte balance allows one. `hash` names the file the probe asks about.
    void Hold(uint64_t requester, const UPLOAD_REQUEST& q, uint32_t now);
    // A hand answer from ip:port: true when it echoes that address's probe (the grant is then
    // made and the held requests come back in `released`). A wrong byte fails the probe.
    bool Match(uint32_t ip, uint16_t port, uint64_t userId, uint8_t echoed, uint32_t now, GrantTable* grants,
               std::vector<Held>* released);
    void Expire(uint32_t now);
    void Clear() { count_ = 0; }
    uint8_t probeByteForTests(uint32_t ip, uint16_t port) const;

    static constexpr int kSize = 64;
    static constexpr int kHeld = 4;
    static constexpr uint32_t kProbeLifeMs = 3000;
    static constexpr uint32_t kPauseMs = 10000;
    static constexpr uint32_t kProbeBytes = 20 + 35;

private:
    struct Entry {
        uint32_t ip;
        uint16_t port;
        uint64_t userId;  // of the probe in flight
        uint32_t in, out;
        uint8_t byte;  // 0: no probe in flight
        uint32_t probeTick, pauseTick, lastTick;
        int held;
        Held requests[kHeld];
    };
    Entry* Find(uint32_t ip, uint16_t port);
    Entry* Make(uint32_t ip, uint16_t port, uint32_t now);
    Entry entries_[kSize] = {};
    int count_ = 0;
};

// The wait before the state machine repeats attempt n: 3 s, from the 16th n × 3 s, at most 300 s.
uint32_t RetryWaitMs(uint32_t attempts);
bool SpecialHostMode();

constexpr uint16_t kSuperNodePort = 8000;
constexpr uint16_t kClientVersion = 1001;

class CP2pSession {
public:
    CP2pSession();
    ~CP2pSession();

    // --- exports' side
    void LockSession() { EnterCriticalSection(&lock_); }
    void UnlockSession() { LeaveCriticalSection(&lock_); }
    bool Queue(int kind, uint32_t handle, CP2pTask* task, HANDLE event);
    // Under the session lock; null when the handle names no task.
    CP2pTask* FindTask(uint32_t handle);
    // The task of the map with this hash (the scheduler thread may look without the lock:
    // only it changes the map).
    CP2pTask* FindTaskByHash(const uint8_t hash[16]) const;
    // Also a task still waiting in the queue for its add: refuses a second create.
    bool HashTaken(const uint8_t hash[16]);
    int state() const { return state_; }
    int step() const { return step_; }
    size_t queued() const { return queueCount_; }

    // --- scheduler's side
    void Start();  // state 0, step 1
    void RunQueue();
    void TaskRounds(uint32_t now);
    void EndTasks();
    // Session steps of one round (register, query, login and their retries; the host lookup
    // while no super-node address is known); false when the round ends here.
    bool SessionSteps(uint32_t now);
    void LoggedInWork(uint32_t now);
    void SendLogout();
    void Dispatch(const sockaddr_in& from, uint8_t type, uint16_t code, const uint8_t* payload, int length,
                  uint64_t senderUserId);
    // Address test of ipallow.csv.
    bool Allowed(uint32_t networkOrder) const;
    void LoadIpAllow(const std::wstring& path);
    size_t allowRanges() const { return allowFirst_.size(); }
    void NetworkReset();

    std::vector<uint32_t> allowFirst_, allowLast_;
    HANDLE thread_ = nullptr;
    HANDLE stopEvent_ = nullptr;
    RetryTimer lookupTimer_, natTimer_;
    int32_t state_ = -1, step_ = -1;
    uint32_t lastAttempt_ = 0, attempts_ = 0;
    uint32_t lastKeepAlive_ = 0, lastShareSubmit_ = 0, schedulerStart_ = 0;
    uint32_t lastKeepNatPort_ = 0;
    uint32_t lastResubmit_ = 0;
    uint32_t keepNatPeriod_ = 30000;
    uint32_t unansweredKeepAlives_ = 0;
    uint32_t roundWait_ = 30;
    GrantTable grants_;
    AddressProofs proofs_;

private:
    void SetState(int state, int step);
    void SendRegister(uint32_t now);
    void SendQuery(uint32_t now);
    void SendLogin(uint32_t now);
    void SendKeepAlive(uint32_t now);
    void SendKeepNatPort();
    void NatCheck(uint32_t now);
    // One more try at the current step, timed from `now`; awaitAnswer: the session waits
    // (state 6) for the super node's answer.
    void NoteAttempt(uint32_t now, bool awaitAnswer);
    bool FromSuperNodeHost(uint32_t ip, uint16_t port) const;
    bool FromListedNode(uint32_t ip, uint16_t port) const;
    bool Refuse(uint16_t code, uint32_t ip, uint16_t port);
    void OnRegisterReply(const uint8_t* p, int n);
    void OnSuperNodeList(const uint8_t* p, int n);
    void OnLoginReply(const uint8_t* p, int n);
    void OnKeepAliveReply(const uint8_t* p, int n);
    void OnKeepNatPortReply(const uint8_t* p, int n);
    void OnNatProbe(uint16_t code, const uint8_t* p, int n, uint32_t ip, uint16_t port);
    void OnNatResult(const uint8_t* p, int n);
    void OnCallMe(const uint8_t* p, int n);
    void OnChecksum(const uint8_t* p, int n, uint32_t ip, uint16_t port);
    void SendHandAnswer(const uint8_t hash[16], uint64_t size, uint8_t copied, uint8_t result, uint32_t ip,
                        uint16_t port);
    void OnSystemInformation(const uint8_t* p, int n, uint32_t ip, uint16_t port, uint64_t senderUserId);
    void OnBlockRequest(const uint8_t* p, int n, uint32_t ip, uint16_t port);
    void OnHandAnswer(const uint8_t* p, int n, uint32_t ip, uint16_t port);
    // Queues a block request for the upload pool when its address is let in; false (and the
    // request held for a proof) when not.
    bool Serve(uint64_t requester, const UPLOAD_REQUEST& q, uint32_t now);
    void OnTaskCommand(uint16_t code, const uint8_t* p, int n, uint32_t ip, uint16_t port);

    CRITICAL_SECTION lock_;
    std::map<uint32_t, CP2pTask*> tasks_;
    std::map<FileHash, CP2pTask*> byHash_;  // the same tasks by their hash
    size_t taskCount_ = 0;
    CRITICAL_SECTION queueLock_;
    std::list<P2pSchedulerCommand*> queue_;
    size_t queueCount_ = 0;
};

// The session singleton: made on first use, deleted by the last p2p_uninitialize.
CP2pSession& Session();
void DeleteSession();
bool HaveSession();

// The super-node address in use (survives a stop and a start) and the host's resolved list.
std::string& SuperNodeAddress();
std::vector<uint32_t>& ResolvedSuperNodes();
std::vector<SuperNodeEntry>& SuperNodes();
const char* SuperNodeHostName();

// The scheduler: set-up, one round, the end, and the thread that runs them.
void SchedulerSetup();
void SchedulerRound(uint32_t now);
void SchedulerEnd();
DWORD WINAPI SchedulerThread(void* argument);
// Waits up to `waitMs` for the main socket and hands what arrived to ProcessPacket (at most
// 256 datagrams); the number taken, -1 when nothing came.
int ReceiveBatch(uint32_t waitMs);
// The own swap version (48) for a file, to a peer.
void SendSwapVersion(const uint8_t hash[16], uint32_t ip, uint16_t port, uint8_t notReply);
// Packs and reads the 16 bytes of 50's answer.
constexpr int kSystemInformationAnswer = 736;

}  // namespace pw
