/*
 * Keeps a peer-to-peer client logged in to its super nodes and answers the commands that super
 * nodes and other peers send it. SessionSteps walks from host lookup through registration, super
 * node query and login; each reply handler moves the state on with SetState, and LoggedInWork then
 * runs the periodic jobs. Dispatch checks the source of super node commands before passing them to
 * handlers. Tasks enter and leave through a command queue that RunQueue drains, taking the session
 * lock before the queue lock. Block requests from unknown addresses are held by AddressProofs
 * until the address echoes a probe byte, after which GrantTable remembers it for a while.
 */
#include "pw_session.h"

#include "p2s_adapter.h"
#include "p2s_env.h"
#include "p2s_file.h"
#include "p2s_text.h"
#include "pw_module.h"
#include "pw_share.h"
#include "pw_transport.h"
#include "pw_upload.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <cstring>

namespace pw {
namespace {

CP2pSession* g_session = nullptr;
// Dotted text of the super node host in use, one pick out of g_resolved. While it is empty
// SessionSteps does a lookup; once set, a new Start skips the lookup and keeps the address.
std::string g_superNodeAddress;
std::vector<uint32_t> g_resolved;
// Filled by OnSuperNodeList, which only adds entries, so nodes from earlier replies stay listed
// after a new query. Logins and keep-alives go to all of them, and FromListedNode accepts commands
// from them.
std::vector<SuperNodeEntry> g_superNodes;

// 0 for 255/8 and 169.254/16, as the host lookups refuse them; first byte 0 too.
bool UsableLookupAddress(uint32_t networkOrder) {
    const auto* b = reinterpret_cast<const unsigned char*>(&networkOrder);
    return b[0] != 0 && p2s::Ipv4Class(b) != 0;
}

// Parses the text again on each call, so a switch to another resolved address takes effect with
// the next send. The result is in network byte order, like the ip fields it is compared with.
uint32_t SuperNodeIp() { return inet_addr(g_superNodeAddress.c_str()); }

// A delete's waiter gave the command its own copy of the event, which goes with the command.
void SignalDone(P2pSchedulerCommand* c) {
    // Commands nobody waits for carry no event. The event is set before this copy of the handle is
    // closed, and clearing the field keeps a second call from closing it twice.
    if (!c->event) return;
    SetEvent(c->event);
    CloseHandle(c->event);
    c->event = nullptr;
}

// What a login and a keep-alive say alike at the same places (bytes 3 to 23): the user, its
// LAN address, the reference host's address, the NAT type and the client version.
void PutPresence(uint8_t* p, const P2pSelfInfo& self) {
    PutU64(p + 3, self.userId);
    PutAddress(p + 11, self.lanIp);
    PutU16(p + 15, self.lanPort);
    PutAddress(p + 17, self.refHostAddress);
    p[21] = self.natType;
    PutU16(p + 22, kClientVersion);
}

// Sends a command to every listed super node; note(address, port) logs each send.
template <typename Note>
void ToEveryNode(const uint8_t* payload, int length, CSimpleUdpServer* socket, Note note) {
    for (const SuperNodeEntry& e : g_superNodes) {
        SendCommand(payload, length, socket, e.ip, e.port);
        // The address text is a temporary that ends with this statement, so note may use the
        // pointer but must not keep it.
        note(AddressText(e.ip).c_str(), e.port);
    }
}

}  // namespace

CP2pSession& Session() {
    // The session is created on first use, so a caller that must not create one asks HaveSession
    // first. References obtained here are dead after DeleteSession.
    if (!g_session) g_session = new CP2pSession();
    return *g_session;
}
void DeleteSession() {
    delete g_session;
    g_session = nullptr;
}
bool HaveSession() { return g_session != nullptr; }

std::string& SuperNodeAddress() { return g_superNodeAddress; }
std::vector<uint32_t>& ResolvedSuperNodes() { return g_resolved; }
std::vector<SuperNodeEntry>& SuperNodes() { return g_superNodes; }
const char* SuperNodeHostName() { return S().tempMode ? S().tempSuperNodeHost.c_str() : S().superNodeHost.c_str(); }

// The wait stays at 3 seconds for the first 15 attempts and then grows with the count up to a cap.
// For example 15 attempts give 3000 ms, 16 give 48000 ms, and 100 or more give 300000 ms.
uint32_t RetryWaitMs(uint32_t attempts) {
    const uint32_t m = attempts < 16 ? 1 : (attempts <= 100 ? attempts : 100);
    return m * 3000;
}

bool RetryTimer::Fires(uint32_t now, uint32_t step) {
    // A tick count lower than the last one means the clock wrapped. Without this the unsigned
    // difference would come out huge and the timer would fire at once; instead the wait starts
    // over from now.
    if (now < last) last = now;
    if (now - last < NextWait(step)) return false;
    // The step count stops at 120, so a timer that goes on firing for days cannot run it up
    // without bound. NextWait works from this count.
    if (steps < 120) ++steps;
    last = now;
    return true;
}

// Refreshes the entry for the same user, address and port if there is one, else takes a free slot,
// else overwrites the entry with the oldest tick. Repeating a grant therefore never uses up a
// second slot.
void GrantTable::Grant(uint64_t userId, uint32_t ip, uint16_t port, uint32_t now) {
    int slot = -1, oldest = 0;
    for (int i = 0; i < count_; ++i) {
        if (entries_[i].userId == userId && entries_[i].ip == ip && entries_[i].port == port) {
            slot = i;
            break;
        }
        // Compares ages rather than ticks: the unsigned subtraction still gives the right age when
        // the tick count has wrapped between the two entries.
        if (now - entries_[i].tick > now - entries_[oldest].tick) oldest = i;
    }
    if (slot < 0) slot = count_ < kSize ? count_++ : oldest;
    entries_[slot] = {userId, ip, port, now};
}

// User, address and port must all match, so the same user behind a new port has to prove itself
// again. A hit renews the entry, which makes the lifetime count from the last use, not from the
// grant.
bool GrantTable::Granted(uint64_t userId, uint32_t ip, uint16_t port, uint32_t now) {
    for (int i = 0; i < count_; ++i) {
        Entry& e = entries_[i];
        if (e.userId != userId || e.ip != ip || e.port != port) continue;
        // An expired entry stays in the table but no longer counts. Grant can renew it in place or
        // reuse its slot as the oldest.
        if (now - e.tick > kLifeMs) return false;
        e.tick = now;
        return true;
    }
    return false;
}

AddressProofs::Entry* AddressProofs::Find(uint32_t ip, uint16_t port) {
    for (int i = 0; i < count_; ++i)
        if (entries_[i].ip == ip && entries_[i].port == port) return &entries_[i];
    return nullptr;
}

// Finds or creates the entry and so does not return null, but on a full table it may drop another
// address together with its balance and held requests. A pointer from an earlier call should not
// be relied on after this one.
AddressProofs::Entry* AddressProofs::Make(uint32_t ip, uint16_t port, uint32_t now) {
    if (Entry* e = Find(ip, port)) return e;
    int slot = count_;
    if (count_ < kSize) {
        ++count_;
    } else {
        // Full: the longest-idle address without a probe in flight gives way (else the oldest).
        slot = 0;
        for (int i = 1; i < count_; ++i) {
            const bool idle = entries_[i].byte == 0, slotIdle = entries_[slot].byte == 0;
            // An idle entry beats one with a probe in flight whatever their ages; between two of
            // the same sort the one with the longer silence is chosen. Dropping an entry with a
            // probe out would make the peer's honest echo count for nothing.
            if ((idle && !slotIdle) ||
                (idle == slotIdle && now - entries_[i].lastTick > now - entries_[slot].lastTick))
                slot = i;
        }
    }
    Entry& e = entries_[slot];
    e = Entry{};
    e.ip = ip;
    e.port = port;
    e.lastTick = now;
    return &e;
}

// Together with CountOut this keeps a balance of bytes per address. Hold sends a probe only if the
// balance covers it, so an address that merely appears as a sender is not sent more by way of
// probes than came from it.
void AddressProofs::CountIn(uint32_t ip, uint16_t port, uint32_t bytes, uint32_t now) {
    Entry* e = Make(ip, port, now);
    e->in += bytes;
    e->lastTick = now;
}

void AddressProofs::CountOut(uint32_t ip, uint16_t port, uint32_t bytes, uint32_t now) {
    Entry* e = Make(ip, port, now);
    e->out += bytes;
    e->lastTick = now;
}

// Stores a block request from an unproved address and, if allowed, sends one probe to that
// address. The probe has the form of command 14, which the peer's OnChecksum answers with command
// 15, copying byte 34; OnHandAnswer then passes that byte to Match.
void AddressProofs::Hold(uint64_t requester, const UPLOAD_REQUEST& q, uint32_t now) {
    Entry* e = Make(q.ip, q.port, now);
    e->lastTick = now;
    // Requests beyond kHeld are dropped. Those stored stay even if no probe goes out now, and a
    // later request from the same address may bring the probe that releases them.
    if (e->held < kHeld) e->requests[e->held++] = Held{requester, q};
    // A nonzero byte marks a probe in flight, and one is enough: more requests just join the held
    // ones. After a failed probe, pauseTick holds back the next one for kPauseMs.
    if (e->byte != 0) return;
    if (e->pauseTick != 0 && now - e->pauseTick < kPauseMs) return;
    // The probe is paid for in advance out of the bytes the address has sent, and is added to the
    // out count below once it is due to go.
    if (e->out + kProbeBytes > e->in) return;
    uint8_t probe[35] = {};
    PutU16(probe, 14);
    memcpy(probe + 2, q.hash, 16);
    // Bytes 18 to 25, where OnChecksum reads the wanted size, stay zero, which it takes as any
    // size.
    PutU64(probe + 26, Self().userId);
    probe[34] = ProofByte();
    e->byte = probe[34];
    // The echo must come from this requester. Requests held for other users at the same address
    // are not released by it.
    e->userId = requester;
    e->probeTick = now;
    e->pauseTick = 0;
    e->out += kProbeBytes;
    SendCommand(probe, sizeof probe, &MainSocket(), q.ip, q.port);
}

// Turns a correct echo into a grant and hands back the held requests. With no probe in flight it
// returns false and changes nothing, so a stray hand answer costs the address nothing.
bool AddressProofs::Match(uint32_t ip, uint16_t port, uint64_t userId, uint8_t echoed, uint32_t now,
                          GrantTable* grants, std::vector<Held>* released) {
    Entry* e = Find(ip, port);
    if (!e || e->byte == 0) return false;
    if (echoed != e->byte || userId != e->userId) {
        // A guess: the address waits before it may be probed again.
        e->byte = 0;
        e->held = 0;
        // Zero in pauseTick means no pause, so a pause that begins at tick 0 is stored as 1.
        e->pauseTick = now ? now : 1;
        return false;
    }
    grants->Grant(userId, ip, port, now);
    // The requests are copied out because the entry is removed right after the loop: the last
    // entry moves into its place, and e must not be used for this address any more.
    for (int i = 0; i < e->held; ++i)
        if (e->requests[i].requester == userId) released->push_back(e->requests[i]);
    *e = entries_[--count_];
    return true;
}

// Ends probes that got no echo within kProbeLifeMs and starts their pause, then forgets idle
// entries. An entry whose probe has just failed is kept until its pause is over, since forgetting
// it sooner would also forget the pause.
void AddressProofs::Expire(uint32_t now) {
    for (int i = 0; i < count_;) {
        Entry& e = entries_[i];
        if (e.byte != 0 && now - e.probeTick > kProbeLifeMs) {
            e.byte = 0;
            e.held = 0;
            e.pauseTick = now ? now : 1;
        }
        // Idle addresses are forgotten after the pause; their balance starts again.
        if (e.byte == 0 && now - e.lastTick > kPauseMs && (e.pauseTick == 0 || now - e.pauseTick > kPauseMs)) {
            // The last entry fills the gap, so the index stays where it is and the moved entry is
            // examined next; advancing here would skip it.
            e = entries_[--count_];
            continue;
        }
        ++i;
    }
}

uint8_t AddressProofs::probeByteForTests(uint32_t ip, uint16_t port) const {
    for (int i = 0; i < count_; ++i)
        if (entries_[i].ip == ip && entries_[i].port == port) return entries_[i].byte;
    // Zero stands both for an unknown address and for one with no probe in flight.
    return 0;
}

CP2pSession::CP2pSession() {
    InitializeCriticalSection(&lock_);
    InitializeCriticalSection(&queueLock_);
}

CP2pSession::~CP2pSession() {
    // Commands still queued own their event copies, and add commands also own their task. Waiters
    // are signalled here so that none hangs on a delete that will not run any more.
    for (P2pSchedulerCommand* c : queue_) {
        if (c->kind == 0) delete c->task;
        SignalDone(c);
        delete c;
    }
    DeleteCriticalSection(&queueLock_);
    DeleteCriticalSection(&lock_);
}

// Changes state and step together under the lock and clears the attempt count, so each new step
// starts with the short retry wait. States are 0 idle, 1 resolved, 2 has a user id, 3 has super
// nodes, 5 logged in and 6 waiting for a reply.
void CP2pSession::SetState(int state, int step) {
    LockSession();
    state_ = state;
    step_ = step;
    attempts_ = 0;
    lastAttempt_ = 0;
    UnlockSession();
}

void CP2pSession::Start() { SetState(0, 1); }

// --- task map and command queue ----------------------------------------------------------

bool CP2pSession::Queue(int kind, uint32_t handle, CP2pTask* task, HANDLE event) {
    auto* c = new (std::nothrow) P2pSchedulerCommand{kind, event, handle, task};
    if (!c) return false;
    EnterCriticalSection(&queueLock_);
    queue_.push_back(c);
    ++queueCount_;
    LeaveCriticalSection(&queueLock_);
    return true;
}

CP2pTask* CP2pSession::FindTask(uint32_t handle) {
    auto it = tasks_.find(handle);
    return it == tasks_.end() ? nullptr : it->second;
}

CP2pTask* CP2pSession::FindTaskByHash(const uint8_t hash[16]) const {
    auto it = byHash_.find(FileHash(hash));
    return it == byHash_.end() ? nullptr : it->second;
}

// A task whose add is still queued is in neither map, so the queue is searched as well. Looking
// only at the map would let two adds of the same hash through before RunQueue has run.
bool CP2pSession::HashTaken(const uint8_t hash[16]) {
    if (FindTaskByHash(hash)) return true;
    EnterCriticalSection(&queueLock_);
    bool found = false;
    for (P2pSchedulerCommand* c : queue_)
        if (c->kind == 0 && c->task && memcmp(c->task->hash(), hash, 16) == 0) found = true;
    LeaveCriticalSection(&queueLock_);
    return found;
}

// Runs the commands in the order they were queued, so an add takes effect before a start or delete
// queued after it. Both locks are held throughout, session lock first; EndTasks takes them in the
// same order, and reversing it in one place could deadlock.
void CP2pSession::RunQueue() {
    LockSession();
    EnterCriticalSection(&queueLock_);
    while (!queue_.empty()) {
        P2pSchedulerCommand* c = queue_.front();
        queue_.pop_front();
        --queueCount_;
        if (c->kind == 0) {
            if (c->task && tasks_.emplace(c->handle, c->task).second) {
                ++taskCount_;
                byHash_.emplace(FileHash(c->task->hash()), c->task);
            }
        } else if (c->kind == 1) {
            if (CP2pTask* t = FindTask(c->handle)) t->Start();
        } else if (c->kind == 2) {
            if (CP2pTask* t = FindTask(c->handle)) {
                // The task is stopped while still in the maps, then taken out of both, and deleted
                // last, so that no lookup can return a deleted task.
                t->Stop();
                tasks_.erase(c->handle);
                auto h = byHash_.find(FileHash(t->hash()));
                // The hash entry may belong to another task: emplace keeps the first task when a
                // second one has the same hash. It is erased only if it points to the task being
                // deleted.
                if (h != byHash_.end() && h->second == t) byHash_.erase(h);
                --taskCount_;
                delete t;
            }
            // Signalled after the delete, so the waiter wakes with the task gone. An unknown
            // handle is signalled too, or its waiter would wait for nothing.
            SignalDone(c);
        }
        delete c;
    }
    LeaveCriticalSection(&queueLock_);
    UnlockSession();
}

void CP2pSession::TaskRounds(uint32_t now) {
    LockSession();
    for (auto& t : tasks_) t.second->Round(now);
    UnlockSession();
}

void CP2pSession::EndTasks() {
    LockSession();
    tasks_.clear();
    byHash_.clear();
    taskCount_ = 0;
    EnterCriticalSection(&queueLock_);
    for (P2pSchedulerCommand* c : queue_) {
        // A task still waiting for its add never reached the map: it goes with its command.
        if (c->kind == 0) delete c->task;
        SignalDone(c);
        delete c;
    }
    queue_.clear();
    queueCount_ = 0;
    LeaveCriticalSection(&queueLock_);
    UnlockSession();
}

// --- ipallow.csv and the network reset ---------------------------------------------------

bool CP2pSession::Allowed(uint32_t networkOrder) const {
    if (allowFirst_.empty()) return true;
    const uint32_t a = ntohl(networkOrder);
    for (size_t i = 0; i < allowFirst_.size(); ++i)
        if (allowFirst_[i] <= a && a <= allowLast_[i]) return true;
    return false;
}

// Replaces the list with one range per line in the form first,last. Lines without a comma or with
// an address that does not parse are skipped; if no line is good the list is empty and Allowed
// lets everyone in.
void CP2pSession::LoadIpAllow(const std::wstring& path) {
    allowFirst_.clear();
    allowLast_.clear();
    std::string text = p2s::ReadTextFile(path);
    size_t start = 0;
    auto trim = [](std::string s) {
        const size_t b = s.find_first_not_of(" \t");
        const size_t e = s.find_last_not_of(" \t");
        return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
    };
    auto dotted = [](const std::string& s, uint32_t* out) {
        if (s.empty() || s == "255.255.255.255") return false;
        const unsigned long a = inet_addr(s.c_str());
        if (a == INADDR_NONE) return false;
        *out = ntohl(a);
        return true;
    };
    // The last line needs no newline at its end: end becomes the text size and start then moves
    // past it, which ends the loop.
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        line.erase(std::remove(line.begin(), line.end(), '\r'), line.end());
        const size_t comma = line.find(',');
        uint32_t first, last;
        if (comma != std::string::npos && dotted(trim(line.substr(0, comma)), &first) &&
            dotted(trim(line.substr(comma + 1)), &last)) {
            // The two vectors are filled as a pair and must stay the same length, since Allowed
            // reads both with one index.
            allowFirst_.push_back(first);
            allowLast_.push_back(last);
        }
        start = end + 1;
    }
}

void CP2pSession::NetworkReset() {
    const p2s::AdapterChoice a = p2s::ChooseAdapter();
    Machine& m = Mach();
    memcpy(m.mac, a.mac, 6);
    memcpy(m.machineId, a.machineId, 16);
    m.description = a.description;
    m.pcid = a.pcid;
    m.pcidNew = a.pcidNew;
    m.noPublicAdapter = a.noPublicAdapter;
    Log(2, "using network interface: [%s], ip [%s]\r\n", a.description.c_str(), AddressText(a.address).c_str());
    char mac[20];
    snprintf(mac, sizeof mac, "%02X%02X-%02X%02X-%02X%02X", a.mac[0], a.mac[1], a.mac[2], a.mac[3], a.mac[4], a.mac[5]);
    Log(9, "MAC:%s IP:%s Serial:%08X PCID:%s PCID_NEW:%08X-%08X\r\n", mac, AddressText(a.address).c_str(),
        a.volumeSerial, a.pcid.c_str(), static_cast<unsigned>(a.pcidNew >> 32), static_cast<unsigned>(a.pcidNew));
    P2pSelfInfo& self = Self();
    // Wiping the whole record also clears the public address, the NAT type, the reference host and
    // the logged-in mark, so all of these are found out again. The user id comes back from the
    // configuration; if that is zero, SessionSteps registers for a new one.
    self = P2pSelfInfo();
    self.userId = Cfg().userId;
    self.lanIp = a.address;
    self.lanPort = MainSocket().port();
    self.subnetId = Cfg().subnetId;
    Log(9, "bind port: %d\r\n", self.lanPort);
}

// --- sending -----------------------------------------------------------------------------

void CP2pSession::SendRegister(uint32_t now) {
    uint8_t p[23] = {};
    PutU16(p, 1);
    PutU16(p + 3, kClientVersion);
    PutU16(p + 5, Self().subnetId);
    memcpy(p + 7, Mach().machineId, 16);
    SendCommand(p, sizeof p, &MainSocket(), SuperNodeIp(), kSuperNodePort);
    // The tick slots go in pairs, the send in an even slot and its reply in the next odd one: 0
    // and 1 for register, 2 and 3 for the query, 4 and 5 for login, 6 and 7 for the NAT check.
    St().times.ticks[0] = now;
    Log(9, "send register: cp[%s:%d] \r\n", g_superNodeAddress.c_str(), kSuperNodePort);
}

void CP2pSession::SendQuery(uint32_t now) {
    uint8_t p[13] = {};
    PutU16(p, 10);
    PutU64(p + 3, Self().userId);
    PutU16(p + 11, Self().subnetId);
    SendCommand(p, sizeof p, &MainSocket(), SuperNodeIp(), kSuperNodePort);
    St().times.ticks[2] = now;
    Log(9, "query spnode: cp[%s:%d] \r\n", g_superNodeAddress.c_str(), kSuperNodePort);
}

void CP2pSession::SendLogin(uint32_t now) {
    const P2pSelfInfo& self = Self();
    uint8_t p[44] = {};
    PutU16(p, 3);
    // Fills bytes 3 to 23, so the fields written here must start at byte 24 or later.
    PutPresence(p, self);
    PutU16(p + 24, self.subnetId);
    PutU16(p + 26, static_cast<uint16_t>(Cfg().bwU / 1024));
    memcpy(p + 28, Mach().machineId, 16);
    ToEveryNode(p, sizeof p, &MainSocket(), [&](const char* address, uint16_t port) {
        Log(9, "send login : sp[%s:%d] myuserid: %I64u\r\n", address, port, self.userId);
    });
    St().times.ticks[4] = now;
}

void CP2pSession::SendKeepAlive(uint32_t now) {
    const P2pSelfInfo& self = Self();
    uint8_t p[46] = {};
    PutU16(p, 6);
    PutPresence(p, self);
    // Unlike in a login, bytes 24 to 27 stay zero and the subnet follows at byte 28.
    PutU16(p + 28, self.subnetId);
    memcpy(p + 30, Mach().machineId, 16);
    ToEveryNode(p, sizeof p, &MainSocket(), [](const char* address, uint16_t port) {
        Log(1, "send keeplive: sp[%s:%u] \r\n", address, static_cast<unsigned>(port));
    });
    // Counts rounds, not nodes: one round to five super nodes adds 1, and a reply from a single
    // one of them sets the count back to zero.
    ++unansweredKeepAlives_;
    lastKeepAlive_ = now;
}

void CP2pSession::SendKeepNatPort() {
    uint8_t p[15] = {};
    PutU16(p, 18);
    PutU64(p + 2, Self().userId);
    PutAddress(p + 10, Self().refHostAddress);
    ToEveryNode(p, sizeof p, &MainSocket(),
                [](const char* address, uint16_t port) { Log(1, "send keep_NAT_port: sp[%s:%d] \r\n", address, port); });
}

void CP2pSession::SendLogout() {
    uint8_t p[27] = {};
    PutU16(p, 5);
    PutU64(p + 3, Self().userId);
    memcpy(p + 11, Mach().machineId, 16);
    ToEveryNode(p, sizeof p, &MainSocket(),
                [](const char* address, uint16_t port) { Log(9, "send logout: sp[%s:%d] \r\n", address, port); });
}

void CP2pSession::NatCheck(uint32_t now) {
    // The low half of natType is zero until a result has arrived, and the check repeats only until
    // then. The timer is asked second, so it does not step once the type is known.
    if ((Self().natType & 0x0F) != 0 || !natTimer_.Fires(now, 30000)) return;
    CSimpleUdpServer& nat = NatSocket();
    // Each check starts with a newly bound socket of its own, apart from the main one. It stays
    // open after the send because OnNatProbe must answer through it; OnNatResult closes it.
    nat.Close();
    if (!nat.StartSocketLibrary() || !nat.Bind(0)) return;
    const P2pSelfInfo& self = Self();
    uint8_t p[17] = {};
    PutU16(p, 61);
    PutAddress(p + 2, self.lanIp);
    PutU16(p + 6, self.lanPort);
    p[8] = self.natType;
    PutU64(p + 9, self.userId);
    ToEveryNode(p, sizeof p, &nat, [&](const char* address, uint16_t port) {
        Log(9, "check nat: from [port:%d] to sp[%s:%d] \r\n", nat.port(), address, port);
    });
    St().times.ticks[6] = now;
}

// --- the state machine -------------------------------------------------------------------

void CP2pSession::NoteAttempt(uint32_t now, bool awaitAnswer) {
    LockSession();
    if (awaitAnswer) state_ = 6;
    ++attempts_;
    lastAttempt_ = now;
    UnlockSession();
}

// Advances as far as it can in one call: the steps are tested in order, so a finished lookup can
// go straight on to registering or querying. Returns true only when logged in, which is state 5.
bool CP2pSession::SessionSteps(uint32_t now) {
    if (state_ == 0 && step_ == 1) {
        if (g_superNodeAddress.empty()) {
            // Rounds are slowed to 1000 while there is no address and go back to 30 once the
            // lookup has succeeded.
            roundWait_ = 1000;
            if (!lookupTimer_.Fires(now, 5000)) return false;
            const char* host = SuperNodeHostName();
            std::vector<uint32_t> found;
            uint32_t picked = 0;
            if (p2s::LookupHost(host, &found) && !found.empty()) {
                g_resolved = found;
                // A random pick spreads clients over the addresses of the host. All of them are
                // kept in g_resolved for later retries.
                picked = found[static_cast<size_t>(rand()) % found.size()];
            }
            if (!UsableLookupAddress(picked)) {
                Log(9, "dns : %s resolve failed. wait %d seconds retry...\r\n", host,
                    static_cast<int>(lookupTimer_.NextWait(5000) / 1000));
                return false;
            }
            g_superNodeAddress = AddressText(picked);
            Log(9, "dns : %s is %s\r\n", host, g_superNodeAddress.c_str());
            roundWait_ = 30;
            // The same timer serves the reference host lookup below, which should not inherit the
            // waits built up by failures here.
            lookupTimer_.Reset();
        }
        NetworkReset();
        SetState(1, 2);
    }
    // The reference web host, looked up once per public address.
    if (state_ > 0 && Self().refHostAddress == 0 && lookupTimer_.Fires(now, 5000)) {
        const char* host = S().refHost.c_str();
        std::vector<uint32_t> found;
        uint32_t a = 0xFFFFFFFFu;
        if (p2s::LookupHost(host, &found) && !found.empty()) a = found[0];
        if (!UsableLookupAddress(a))
            Log(9, "dns : %s resolve failed. wait %d seconds retry...\r\n", host,
                static_cast<int>(lookupTimer_.NextWait(5000) / 1000));
        Log(9, "dns : %s is %s\r\n", host, AddressText(a).c_str());
        Self().refHostAddress = a;
    }
    if (state_ == 1 && step_ == 2) {
        if (Self().userId == 0) {
            NoteAttempt(now, true);
            SendRegister(now);
            return false;
        }
        // A user id known from the configuration makes registration unnecessary, so the session
        // goes right to the query.
        ReportUserId();
        SetState(2, 3);
    }
    if (state_ == 2 && step_ == 3) {
        NoteAttempt(now, true);
        SendQuery(now);
        return false;
    }
    if (state_ == 3 && step_ == 4) {
        NoteAttempt(now, true);
        SendLogin(now);
        return false;
    }
    // No reply came within the wait, which grows with attempts_. The step tells which of the three
    // requests is sent again, and the state stays 6.
    if (state_ == 6 && now - lastAttempt_ > RetryWaitMs(attempts_)) {
        NoteAttempt(now, false);
        if (step_ == 4) {
            SendLogin(now);
        } else {
            // Register and query go to a single host, so a retry may try another of its addresses.
            // A login already goes to every listed node and has nothing to switch.
            if (!g_resolved.empty())
                g_superNodeAddress = AddressText(g_resolved[static_cast<size_t>(rand()) % g_resolved.size()]);
            if (step_ == 2) SendRegister(now);
            if (step_ == 3) SendQuery(now);
        }
        return false;
    }
    return state_ == 5;
}

void CP2pSession::LoggedInWork(uint32_t now) {
    NatCheck(now);
    if (now - lastKeepAlive_ > 180000) {
        // Gives up after 16 rounds without a reply: with one round every 3 minutes that is about
        // 48 minutes after the first unanswered one. The session then goes back to the query step
        // and logs in again.
        if (unansweredKeepAlives_ > 15) {
            SetState(2, 3);
            unansweredKeepAlives_ = 0;
            return;
        }
        SendKeepAlive(now);
    }
    if (now - lastKeepNatPort_ > keepNatPeriod_) {
        SendKeepNatPort();
        lastKeepNatPort_ = now;
    }
    CShareManager& shares = Shares();
    if (S().uploaderMode) {
        // Zero in lastShareSubmit_ means submit now; OnKeepAliveReply sets it when a super node
        // asks for the list. That is why a submit at tick 0 is recorded as 1. Uploader mode
        // reloads and submits every minute, other modes check every 2 hours.
        if (lastShareSubmit_ == 0 || now - lastShareSubmit_ > 60000) {
            shares.Load();
            shares.Submit(false);
            lastShareSubmit_ = now ? now : 1;
        }
    } else if (lastShareSubmit_ == 0 || now - lastShareSubmit_ > 7200000) {
        shares.PeriodicCheck(lastShareSubmit_ != 0);
        lastShareSubmit_ = now ? now : 1;
    }
    if (now - lastResubmit_ > (SpecialHostMode() ? 20000u : 300000u)) {
        shares.Submit(true);
        lastResubmit_ = now;
    }
    TaskRounds(now);
}

// --- receiving ---------------------------------------------------------------------------

bool CP2pSession::FromSuperNodeHost(uint32_t ip, uint16_t port) const {
    // Besides the address in use, each resolved address is accepted: a retry may have switched to
    // another one while the reply to the earlier send was still on its way.
    if (port != kSuperNodePort) return false;
    if (!g_superNodeAddress.empty() && ip == SuperNodeIp()) return true;
    for (uint32_t a : g_resolved)
        if (a == ip) return true;
    return false;
}

bool CP2pSession::FromListedNode(uint32_t ip, uint16_t port) const {
    for (const SuperNodeEntry& e : g_superNodes)
        if (e.ip == ip && e.port == port) return true;
    return false;
}

bool CP2pSession::Refuse(uint16_t code, uint32_t ip, uint16_t port) {
    Log(3, "refused command %u from [%s:%u]: not a super node\r\n", static_cast<unsigned>(code),
        AddressText(ip).c_str(), static_cast<unsigned>(port));
    Count(kRefused, 1);
    return true;
}

// Routes one received payload by its code. The first switch settles who may send what: 2 and 11
// must come from the super node host, the listed codes from a node in g_superNodes. The remaining
// codes pass with any source, since ordinary peers send them, and a new super node command must be
// added to both switches.
void CP2pSession::Dispatch(const sockaddr_in& from, uint8_t type, uint16_t code, const uint8_t* p, int n,
                           uint64_t senderUserId) {
    const uint32_t ip = from.sin_addr.s_addr;
    const uint16_t port = ntohs(from.sin_port);
    if (type == peerwire::kData) {
        // The scheduler thread is the only one that changes the task map: no session lock.
        if (CP2pTask* t = FindTaskByHash(p + 5)) t->OnData(p, n, ip, port);
        return;
    }
    switch (code) {
    case 2:
    case 11:
        if (!FromSuperNodeHost(ip, port)) {
            Refuse(code, ip, port);
            return;
        }
        if (code == 2)
            OnRegisterReply(p, n);
        else
            OnSuperNodeList(p, n);
        return;
    case 4:
    case 7:
    case 19:
    case 71:
    case 13:
    case 9:
    case 32:
    case 66:
    case 68:
        if (!FromListedNode(ip, port)) {
            Refuse(code, ip, port);
            return;
        }
        break;
    default:
        break;
    }
    switch (code) {
    case 4:
        OnLoginReply(p, n);
        break;
    case 7:
        OnKeepAliveReply(p, n);
        break;
    case 19:
        OnKeepNatPortReply(p, n);
        break;
    // Code 63 is not in the source check above because a full cone test has to arrive from an
    // address the NAT has not been used with.
    case 63:
    case 66:
    case 68:
        OnNatProbe(code, p, n, ip, port);
        break;
    case 71:
        OnNatResult(p, n);
        break;
    case 9:
        OnCallMe(p, n);
        break;
    case 14:
        OnChecksum(p, n, ip, port);
        break;
    case 50:
        OnSystemInformation(p, n, ip, port, senderUserId);
        break;
    case 13:
        Shares().Accept(PayloadReader(p, n).U32(3));
        break;
    case 16:
        OnBlockRequest(p, n, ip, port);
        break;
    case 15:
        OnHandAnswer(p, n, ip, port);
        break;
    case 32:
    case 48:
    case 52:
    case 53:
        OnTaskCommand(code, p, n, ip, port);
        break;
    default:
        break;  // 97 and unknown codes do nothing
    }
}

void CP2pSession::OnRegisterReply(const uint8_t* p, int n) {
    const PayloadReader r(p, n);
    P2pSelfInfo& self = Self();
    self.userId = r.U64(2);
    self.subnetId = r.U16(10);
    // The configuration gets the id too, since NetworkReset rebuilds Self from it; without this a
    // later reset would register again.
    Cfg().userId = static_cast<uint32_t>(self.userId);
    Cfg().subnetId = self.subnetId;
    St().times.ticks[1] = p2s::TickMs();
    if (!S().tempMode) {
        WriteNetcard();
        WriteUserId();
    }
    ReportUserId();
    SetState(2, 3);
    Log(9, "reply register: userid:%I64u, subnetid:%u\r\n", self.userId, static_cast<unsigned>(self.subnetId));
}

void CP2pSession::OnSuperNodeList(const uint8_t* p, int n) {
    const PayloadReader r(p, n);
    const uint8_t format = r.U8(2);
    if (format != 1) {
        Log(3, "CP2pSession::incoming_spinfo处理sp地址返回包错误,格式不正确 %d \r\n", format);
        return;
    }
    const uint16_t count = r.U16(3);
    // The list has a 5-byte head and 12 bytes per node, so 3 nodes need at least 41 bytes. The
    // length is checked against the count before an entry is read.
    if (count == 0 || count > 100 || static_cast<int64_t>(n) < 5 + 12 * static_cast<int64_t>(count)) {
        Log(3, "CP2pSession::incoming_spinfo处理sp地址返回包时, sp长度有误 %d \r\n", count);
        return;
    }
    for (int i = 0; i < count; ++i) {
        const int at = 5 + 12 * i;
        SuperNodeEntry e{r.U8(at), r.U32(at + 1), r.Address(at + 5), r.U16(at + 9), r.U8(at + 11)};
        // With a debug node set, each entry is turned into that node, and the duplicate test below
        // then leaves a single one in the list.
        if (S().debugSuperNodePort != 0) {
            e.ip = S().debugSuperNodeIp;
            e.port = S().debugSuperNodePort;
        }
        if (e.ip == 0 || e.ip == 0xFFFFFFFFu) continue;
        bool listed = false;
        for (const SuperNodeEntry& x : g_superNodes) listed = listed || (x.ip == e.ip && x.port == e.port);
        if (listed) continue;
        g_superNodes.push_back(e);
        Log(9, "reply spnode: ip[%s:%u], userid: %u, nodetype:%d, nattype:%d \r\n", AddressText(e.ip).c_str(),
            static_cast<unsigned>(e.port), e.userId, e.nodeType, e.natType);
    }
    St().times.ticks[3] = p2s::TickMs();
    // The session goes on to login even if no entry was new, as the nodes listed before are still
    // there to log in to.
    SetState(3, 4);
}

void CP2pSession::OnLoginReply(const uint8_t* p, int n) {
    const PayloadReader r(p, n);
    P2pSelfInfo& self = Self();
    self.publicIp = r.Address(3);
    self.publicPort = r.U16(7);
    self.subnetId = r.U16(13);
    self.loggedIn = 1;
    St().net.words[2] = 1;
    St().times.ticks[5] = p2s::TickMs();
    if (!S().tempMode) WriteNetcard();
    SetState(5, 8);
    Log(9, "reply login: 本机公网Ip:%s, Port:%#d, subnetid:%#d \r\n", AddressText(self.publicIp).c_str(),
        self.publicPort, self.subnetId);
}

void CP2pSession::OnKeepAliveReply(const uint8_t* p, int n) {
    const PayloadReader r(p, n);
    P2pSelfInfo& self = Self();
    const uint32_t ip = r.Address(3);
    const uint16_t port = r.U16(7);
    // A new public address makes the earlier findings void. A natType of zero lets NatCheck run
    // again, and a refHostAddress of zero brings a new lookup in SessionSteps.
    if (ip != self.publicIp || port != self.publicPort) {
        self.publicIp = ip;
        self.lanIp = p2s::ChooseAdapter().address;
        self.natType = 0;
        self.refHostAddress = 0;
    }
    // A nonzero byte 13 asks for the share list, and a value of 2 in byte 2 sends the session back
    // to query and login. Both clear lastShareSubmit_ so that the shares are submitted as soon as
    // the session is logged in.
    if (r.U8(13)) lastShareSubmit_ = 0;
    if (r.U8(2) == 2) {
        SetState(2, 3);
        lastShareSubmit_ = 0;
    }
    self.publicPort = port;
    unansweredKeepAlives_ = 0;
}

void CP2pSession::OnKeepNatPortReply(const uint8_t* p, int n) {
    if (n != 20) return;
    const PayloadReader r(p, n);
    if (r.U32(2) != peerwire::kKeepNatPortCheck) return;
    // The period is 60 seconds if the high half of natType is 1, else 30. If the node saw another
    // port than the one on record, it drops to 15 seconds.
    keepNatPeriod_ = (Self().natType >> 4) == 1 ? 60000 : 30000;
    const uint16_t seen = r.U16(18);
    if (seen != Self().publicPort) {
        keepNatPeriod_ = 15000;
        // Makes a keep-alive overdue. Its reply brings the new address and port, and
        // OnKeepAliveReply is what stores them; publicPort is left as it is here.
        lastKeepAlive_ = 0;
        Log(3, "my NAT port changed %d to %u", Self().publicPort, static_cast<unsigned>(seen));
    }
}

// Answers the three NAT tests from the test socket, each with the code one higher than it came
// with. Test 63 is answered to its sender, 66 to the address and port named in the payload, and 68
// to the sender's address but the port in the payload. Other lengths are ignored.
void CP2pSession::OnNatProbe(uint16_t code, const uint8_t* p, int n, uint32_t ip, uint16_t port) {
    const PayloadReader r(p, n);
    CSimpleUdpServer& nat = NatSocket();
    const uint64_t me = Self().userId;
    uint8_t answer[10] = {};
    PutU64(answer + 2, me);
    if (code == 63 && n == 10) {
        Log(9, "recv NAT_fullcone_test: uid %I64u from %s:%u \r\n", me, AddressText(ip).c_str(),
            static_cast<unsigned>(port));
        // The test socket is closed once a result is in, so late probes find none and are dropped.
        if (!nat.socket()) return;
        PutU16(answer, 64);
        SendCommand(answer, sizeof answer, &nat, ip, port);
    } else if (code == 66 && n == 22) {
        const uint32_t toIp = r.Address(16);
        const uint16_t toPort = r.U16(20);
        Log(9, "recv NAT_callme_test: uid %I64u from %s:%u LocalPort:%u\r\n", me, AddressText(toIp).c_str(),
            static_cast<unsigned>(toPort), static_cast<unsigned>(nat.port()));
        if (!nat.socket()) return;
        PutU16(answer, 67);
        SendCommand(answer, sizeof answer, &nat, toIp, toPort);
    } else if (code == 68 && n == 12) {
        const uint16_t toPort = r.U16(10);
        Log(9, "recv NAT_restricted_test: uid %I64u from %s:%u \r\n", me, AddressText(ip).c_str(),
            static_cast<unsigned>(toPort));
        if (!nat.socket()) return;
        PutU16(answer, 69);
        SendCommand(answer, sizeof answer, &nat, ip, toPort);
    }
}

void CP2pSession::OnNatResult(const uint8_t* p, int n) {
    const PayloadReader r(p, n);
    // Only the first result is timed; later checks leave the slot alone.
    if (St().times.ticks[7] == 0) St().times.ticks[7] = p2s::TickMs();
    P2pSelfInfo& self = Self();
    self.natType = r.U8(2);
    ReportNatType();
    Log(9, "recv NAT检查结果: %02X:%02X (%s) \r\n", self.natType & 0xF0, self.natType & 0x0F,
        NatText(self.natType).c_str());
    NatSocket().Close();
    NatSocket().EndSocketLibrary();
}

void CP2pSession::SendHandAnswer(const uint8_t hash[16], uint64_t size, uint8_t copied, uint8_t result, uint32_t ip,
                                 uint16_t port) {
    uint8_t a[36] = {};
    PutU16(a, 15);
    memcpy(a + 2, hash, 16);
    PutU64(a + 18, size);
    PutU64(a + 26, Self().userId);
    a[34] = copied;
    a[35] = result;
    SendCommand(a, sizeof a, &MainSocket(), ip, port);
    // Answers count against the address, here 56 bytes for 36 of payload. The same 20 are added to
    // incoming messages, so both sides of the balance are measured alike.
    proofs_.CountOut(ip, port, 20 + sizeof a, p2s::TickMs());
}

namespace {

std::string PeerText(uint64_t userId, uint8_t natType, uint32_t ip, uint16_t port) {
    char text[160];
    snprintf(text, sizeof text, "[peer: %lld, %s, ip: %-15s:%5d]", static_cast<long long>(userId),
             NatText(natType).c_str(), AddressText(ip).c_str(), port);
    return text;
}

// The share list, the upload pool and the tasks answer these; tests may put others in place.
bool FindShare(const uint8_t hash[16], uint64_t* size) {
    if (Look().findShare) return Look().findShare(hash, size);
    std::string path;
    if (!Shares().Find(nullptr, hash, nullptr, nullptr, &path)) return false;
    const std::wstring wide = WidePath(path);
    if (!p2s::FileExists(wide)) return false;
    *size = p2s::FileSizeOf(wide);
    return true;
}

int UploadUsers() {
    if (Look().uploadUsers) return Look().uploadUsers();
    return HavePool() ? Pool().UserCount() : 0;
}

bool TransferringTask(const uint8_t hash[16], uint64_t* size) {
    uint64_t s = 0;
    if (Look().transferringTask) {
        if (!Look().transferringTask(hash, &s)) return false;
        *size = s;
        return true;
    }
    CP2pSession& session = Session();
    // The lock covers both the lookup and the reads from the task. On false the size is left
    // alone, so callers keep the value they had.
    session.LockSession();
    CP2pTask* t = session.FindTaskByHash(hash);
    const bool yes = t && t->Transferring();
    if (yes) *size = t->fileSize();
    session.UnlockSession();
    return yes;
}

}  // namespace

// Tells a caller, at the address the super node passed on, whether a file can be had. Result 0
// means yes, 1 no, 2 that the upload places are full and 5 that a local task is transferring the
// file.
void CP2pSession::OnCallMe(const uint8_t* p, int n) {
    const PayloadReader r(p, n);
    const uint64_t caller = r.U64(2);
    const uint32_t callerIp = r.Address(10);
    const uint16_t callerPort = r.U16(14);
    const uint8_t callerNat = r.U8(16);
    uint8_t hash[16];
    r.Bytes(22, hash, 16);
    const uint64_t wanted = r.U64(38);
    uint64_t onDisk = 0;
    bool found = FindShare(hash, &onDisk);
    // A wanted size of zero accepts any size; another value must equal the size on disk.
    if (found && wanted != 0 && wanted != onDisk) found = false;
    uint64_t size = found ? onDisk : 0;
    uint8_t result = found ? 0 : 1;
    if (wanted != 0 && wanted != size) {
        size = 0;
        result = 1;
    }
    if (!Allowed(callerIp)) result = 1;
    if (UploadUsers() >= Cfg().uploadUserMax) result = 2;
    // This runs last, so a transferring task turns both 1 and 2 into 5. OnChecksum orders it the
    // other way: there, with the places full, the result is 2 even if a task is transferring.
    if (result != 0) {
        if (TransferringTask(hash, &size)) result = 5;
    }
    // The caller is let in only once its address has echoed a probe (see OnBlockRequest).
    SendHandAnswer(hash, size, r.U8(46), result, callerIp, callerPort);
    LogHash(1, hash, "incoming callme! %s checkresult:%d", PeerText(caller, callerNat, callerIp, callerPort).c_str(),
            result);
}

void CP2pSession::OnChecksum(const uint8_t* p, int n, uint32_t ip, uint16_t port) {
    const PayloadReader r(p, n);
    uint8_t hash[16];
    r.Bytes(2, hash, 16);
    const uint64_t wanted = r.U64(18);
    const uint64_t asker = r.U64(26);
    uint64_t onDisk = 0;
    bool found = FindShare(hash, &onDisk) && (wanted == 0 || wanted == onDisk);
    if (!Allowed(ip)) found = false;
    uint64_t size = found ? onDisk : 0;
    uint8_t result = found ? 0 : 1;
    if (!found) {
        if (TransferringTask(hash, &size)) result = 5;
    }
    if (UploadUsers() >= Cfg().uploadUserMax) result = 2;
    // Counted before the answer goes out. Bytes received here are what may later pay for a probe
    // to the same address.
    proofs_.CountIn(ip, port, 20 + static_cast<uint32_t>(n), p2s::TickMs());
    // Copying byte 34 back is also how this node proves its own address to a peer that has sent it
    // a probe.
    SendHandAnswer(hash, size, r.U8(34), result, ip, port);
    LogHash(1, hash, "incoming checksum! %s checkresult:%d", PeerText(asker, 0, ip, port).c_str(), result);
}

void CP2pSession::OnSystemInformation(const uint8_t* p, int n, uint32_t ip, uint16_t port, uint64_t senderUserId) {
    const PayloadReader r(p, n);
    // The length must be exactly the 40-byte head plus the size it states: a stated size of 696
    // needs 736 bytes. The sum is done in 64 bits so that a huge stated size cannot wrap round to
    // a match.
    if (n < 40 || static_cast<int64_t>(n) != 40 + static_cast<int64_t>(r.U32(36))) {
        Log(3, "incoming bad sysinfo packet_size = %d, info_size = %d", n, static_cast<int>(r.U32(36)));
        return;
    }
    uint8_t hash[16];
    r.Bytes(2, hash, 16);
    LockSession();
    CP2pTask* t = FindTaskByHash(hash);
    if (t) t->OnCommand(50, p, n, ip, port);
    UnlockSession();
    // After the unlock t serves only as a yes or no and must not be followed.
    if (t) return;
    // 736 bytes for a few: only to a peer this node has lately let in.
    if (!grants_.Granted(senderUserId, ip, port, p2s::TickMs())) {
        Count(kRefused, 1);
        return;
    }
    uint8_t a[kSystemInformationAnswer] = {};
    PutU16(a, 50);
    memcpy(a + 2, hash, 16);
    PutU64(a + 24, Self().userId);
    PutU32(a + 32, 696);
    SendCommand(a, sizeof a, &MainSocket(), ip, port);
}

void CP2pSession::OnBlockRequest(const uint8_t* p, int n, uint32_t ip, uint16_t port) {
    if (n < 29) return;
    // At most 16 blocks are taken, whatever the count byte says. The payload must hold those, so
    // 16 blocks need 93 bytes; anything beyond is ignored.
    const int count = std::min<int>(p[28], 16);
    if (n < 29 + 4 * count) {
        Count(kRefused, 1);
        return;
    }
    const PayloadReader r(p, n);
    const uint64_t requester = r.U64(18);
    uint8_t hash[16];
    r.Bytes(2, hash, 16);
    const uint32_t now = p2s::TickMs();
    UPLOAD_REQUEST q;
    q.requesterKey = static_cast<uint32_t>(requester);
    q.ip = ip;
    q.port = port;
    q.natType = r.U8(26);
    memcpy(q.hash, hash, 16);
    for (int i = 0; i < count; ++i) {
        const uint32_t b = r.U32(29 + 4 * i);
        // Slots holding 0xFFFFFFFF are left out, so q.count can be lower than the count in the
        // payload.
        if (b != 0xFFFFFFFFu) q.blocks[q.count++] = b;
    }
    q.arrival = now;
    Serve(requester, q, now);
}

// Decides whether a block request is served now or held. OnBlockRequest calls it first, and
// OnHandAnswer calls it again for the requests that an echo has released; by then the grant exists
// and they pass. Returns false if the request was not let through.
bool CP2pSession::Serve(uint64_t requester, const UPLOAD_REQUEST& q, uint32_t now) {
    LockSession();
    CP2pTask* t = FindTaskByHash(q.hash);
    // Only an address that has echoed a probe, or a peer of a local task whose handshake came
    // from there, is served or told to reset: anywhere else draws no more than it sent.
    const bool known =
        grants_.Granted(requester, q.ip, q.port, now) || (t && t->HasHandPeer(requester, q.ip, q.port));
    if (!known) {
        UnlockSession();
        Count(kRefused, 1);
        // The bytes must be counted before Hold runs, since Hold checks the balance to see if a
        // probe may be sent. A request for 4 blocks counts as 20 + 29 + 16 = 65.
        proofs_.CountIn(q.ip, q.port, 20 + 29 + 4 * static_cast<uint32_t>(q.count), now);
        proofs_.Hold(requester, q, now);
        return false;
    }
    // Works on a copy because q is the caller's. Without a local task the request goes straight to
    // the upload pool; with one, the task's RemoteRequest decides.
    UPLOAD_REQUEST served = q;
    const bool serve = !t || t->RemoteRequest(served.requesterKey, served.ip, served.port, served.blocks, served.count);
    UnlockSession();
    // Queued after the session lock is released, so the pool is not entered with it held. A
    // request without blocks is accepted but queues nothing.
    if (serve && served.count > 0) Pool().Queue(served);
    return true;
}

// A hand answer can mean two things: a reply to a local task's handshake, or the echo of a probe
// from Hold. The task is asked first, and only what it does not take is tried as an echo.
void CP2pSession::OnHandAnswer(const uint8_t* p, int n, uint32_t ip, uint16_t port) {
    if (n < 36) return;
    const PayloadReader r(p, n);
    const uint32_t now = p2s::TickMs();
    LockSession();
    CP2pTask* t = FindTaskByHash(p + 2);
    const bool taken = t && t->TakeHand(p, n, ip, port);
    UnlockSession();
    if (taken) return;
    // Else it may echo this node's probe: that address is let in and its held requests are
    // served. (A wrong byte ends the probe.)
    std::vector<AddressProofs::Held> released;
    if (proofs_.Match(ip, port, r.U64(26), r.U8(34), now, &grants_, &released)) {
        // Match has already granted this user and address with the same tick, so Serve finds them
        // known and does not hold the requests again.
        for (const AddressProofs::Held& h : released) Serve(h.requester, h.request, now);
        return;
    }
    if (!t)
        LogHash(2, p + 2, "hand [userid:%I64u, ip:%s, port:%u] FAIL:%s", r.U64(26), AddressText(ip).c_str(),
                static_cast<unsigned>(port), "NO Handle");
}

void SendSwapVersion(const uint8_t hash[16], uint32_t ip, uint16_t port, uint8_t notReply) {
    uint8_t m[106] = {};
    PutU16(m, 48);
    memcpy(m + 2, hash, 16);
    PutU64(m + 18, Self().userId);
    PutU32(m + 26, 1);
    PutU32(m + 30, static_cast<uint32_t>(BuildNumber()));
    const std::string name = AnsiPath(HostProcessName().c_str());
    // The name is cut to 30 bytes, filling bytes 42 to 71 at most. Bytes 72 and 73 stay zero, so
    // even a cut name ends in a zero before the flag at byte 74.
    memcpy(m + 42, name.data(), std::min<size_t>(name.size(), 30));
    m[74] = notReply;
    PutU32(m + 75, S().channel);
    SendCommand(m, sizeof m, &MainSocket(), ip, port);
}

void CP2pSession::OnTaskCommand(uint16_t code, const uint8_t* p, int n, uint32_t ip, uint16_t port) {
    const PayloadReader r(p, n);
    uint8_t hash[16];
    // Command 32 carries the id of the user it is meant for in bytes 2 to 9, which moves its hash
    // to byte 10. If the id is not this node's, the command is dropped.
    r.Bytes(code == 32 ? 10 : 2, hash, 16);
    if (code == 32 && r.U64(2) != Self().userId) return;
    if (code == 52 || code == 53) {
        if (n < 71) {
            if (code == 52) Log(2, "finish range packet too small %d", n);
            return;
        }
        // A 71-byte head is followed by records, their size at byte 59 and their number at byte
        // 61. One record of 16 bytes makes 87, the length of the answer built below.
        if (static_cast<int64_t>(n) != 71 + static_cast<int64_t>(r.U16(61)) * r.U16(59)) return;
    }
    if (code == 48 && n < 106) return;
    LockSession();
    CP2pTask* t = FindTaskByHash(hash);
    // Read while the lock is held, because the log lines after the unlock must not follow t.
    const uint32_t handle = t ? t->handle() : 0u;
    if (code == 52)
        Log(1, "incoming VO finish range handle = %x, overwrite=%d, reset=%d", handle, r.U8(49), r.U8(50));
    if (t) t->OnCommand(code, p, n, ip, port);
    UnlockSession();
    if (!t && code == 48) {
        // Without a task the pool keeps the version, and a reply goes out only if it returns 1.
        // That reply has the not-reply flag set to 1.
        if (Pool().StoreSwapVersion(static_cast<uint32_t>(r.U64(18)), hash, p) == 1)
            SendSwapVersion(hash, ip, port, 1);
    }
    if (code == 48)
        Log(1, "incoming swap ver[%d.%d] uid %I64u, not_reply:%d handle = %x", static_cast<int>(r.U32(26)),
            static_cast<int>(r.U32(30)), static_cast<unsigned long long>(r.U64(18)), r.U8(74), handle);
    if (!t && code == 52) {
        uint64_t size = 0;
        // A size of zero is left out, as the last byte position, size - 1, would wrap to a huge
        // number. For 1000 bytes the single range runs from 0 to 999, both ends included.
        if (Shares().Find(nullptr, hash, &size, nullptr, nullptr) && size > 0) {
            // A complete sharer without a task of its own: the whole file, in bytes.
            uint8_t a[87] = {};
            PutU16(a, 53);
            memcpy(a + 2, hash, 16);
            PutU64(a + 24, Self().userId);
            a[48] = 2;
            a[49] = 1;
            PutU32(a + 51, 1);
            PutU16(a + 59, 16);
            PutU16(a + 61, 1);
            PutU64(a + 71, 0);
            PutU64(a + 79, size - 1);
            SendCommand(a, sizeof a, &MainSocket(), ip, port);
        }
    }
}

}  // namespace pw
