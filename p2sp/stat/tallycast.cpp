// tallycast: statistics records of the P2SP family over UDP to port 8000 of the statistics
// server. No thread of its own: the download core's task threads and the peer core's
// scheduler call in directly. Everything is process-wide and static, so a late call from
// another thread after Stat_Terminate finds a cleared live flag, never freed memory.
#include "tallycast.h"

#include "p2s_env.h"
#include "p2s_fields.h"
#include "p2s_file.h"
#include "p2s_text.h"
#include "peer_wire.h"
#include "stat_log.h"
#include "stat_packet.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

// Used when p2sp.ini names no host or its host does not resolve: a placeholder that never
// resolves, so an unconfigured installation sends nothing anywhere.
const char kBuiltInHost[] = "stat.wareloom.invalid";
constexpr uint16_t kFirstPort = 8000;
constexpr int kPortTries = 50;
constexpr DWORD kAckWaitMs = 600;
constexpr uint32_t kRecordBuffer = 1400;
constexpr int kReceiveBuffer = 65536;

// The UDP endpoint: made on the first Stat_Initialize, kept until the library unloads. The
// lock covers replacing the socket and every send, so that a send from another thread never
// meets a socket that is closed or not yet bound (Windows would bind it to any port).
struct Endpoint {
    peerwire::UdpSocket udp;
    uint16_t port = 0;
    bool socketLayer = false;  // this object's own WSAStartup
    CRITICAL_SECTION lock;
    // The turn to wait for an acknowledgement: it names no record, so only one record may
    // be waiting at a time.
    HANDLE ackTurn;
    Endpoint() {
        InitializeCriticalSection(&lock);
        ackTurn = CreateSemaphoreW(nullptr, 1, 1, nullptr);
    }
};

struct EndpointHold {
    EndpointHold();
    ~EndpointHold();
};

// The network guard: its live flag is what Stat_IsAlive reports.
struct Guard {
    volatile LONG live = 0;
    bool socketLayer = false;
};

struct Counters {
    volatile LONG live = 0;
    volatile LONG created = 0;
    volatile LONG finished = 0;
    volatile LONG failed = 0;
    volatile LONG startTick = 0;
};

struct Identity {
    volatile LONG product = 0, subProduct = 0;
    volatile LONG p2sVersion = 0, p2sBuild = 0, p2pVersion = 0, p2pBuild = 0;
    volatile LONG userLow = 0, userHigh = 0;
    volatile LONG netType = 0;
};

// The peer core's runtime figures, copied whole; the size words are set from the start.
struct Runtime {
    CRITICAL_SECTION lock;
    uint8_t timing[kStatTimingBytes] = {};
    uint8_t network[kStatNetworkBytes] = {};
    uint8_t counters[kStatCounterBytes] = {};
    uint8_t share[kStatShareBytes] = {};
    Runtime() {
        InitializeCriticalSection(&lock);
        peerwire::PutU32(timing, kStatTimingBytes);
        peerwire::PutU32(network, kStatNetworkBytes);
    }
};

Endpoint g_endpoint;
Guard g_guard;
Counters g_counters;
Identity g_identity;
Runtime g_runtime;
volatile LONG g_server = 0;  // IPv4, network order

uint32_t Server() { return static_cast<uint32_t>(InterlockedCompareExchange(&g_server, 0, 0)); }
bool Alive() { return InterlockedCompareExchange(&g_guard.live, 0, 0) != 0; }
bool CountersLive() { return InterlockedCompareExchange(&g_counters.live, 0, 0) != 0; }
LONG Get(volatile LONG* v) { return InterlockedCompareExchange(v, 0, 0); }

const char* RecordName(int type) {
    if (type == kStatTaskRecord) return "stat_task";
    if (type == kStatRuntimeRecord) return "stat_runtime";
    return "";
}

std::string SettingsHost(const std::wstring& folder) {
    const std::wstring ini = folder + L"p2sp.ini";
    if (!p2s::FileExists(ini)) return std::string();
    wchar_t host[261] = {};
    GetPrivateProfileStringW(L"p2sp_stat", L"SvrHost", L"", host, 261, ini.c_str());
    char narrow[1024] = {};
    WideCharToMultiByte(CP_ACP, 0, host, -1, narrow, sizeof narrow - 1, nullptr, nullptr);
    return narrow;
}

bool UsableAddress(uint32_t a) { return a != 0 && a != INADDR_NONE; }

EndpointHold::EndpointHold() { EnterCriticalSection(&g_endpoint.lock); }
EndpointHold::~EndpointHold() { LeaveCriticalSection(&g_endpoint.lock); }

// Binds from port 8000 upwards. False only for a failure other than "port in use".
bool BindEndpoint() {
    if (!g_endpoint.socketLayer) g_endpoint.socketLayer = p2s::NetworkStart() == 0;
    {
        // A socket of an earlier run holds its port: give it back before binding again.
        EndpointHold hold;
        peerwire::CloseUdpSocket(&g_endpoint.udp);
        g_endpoint.port = 0;
    }
    uint16_t port = kFirstPort;
    for (int i = 0; i < kPortTries; ++i, ++port) {
        peerwire::UdpSocket fresh;
        if (!peerwire::CreateUdpSocket(&fresh)) return false;
        const int bound = peerwire::BindUdpSocket(&fresh, port);
        if (bound == peerwire::kBound) {
            peerwire::SetUdpSocketBuffers(&fresh);
            EndpointHold hold;
            g_endpoint.udp = fresh;
            g_endpoint.port = port ? port : peerwire::BoundPort(fresh);
            return true;
        }
        peerwire::CloseUdpSocket(&fresh);
        if (bound != peerwire::kPortInUse) return false;
    }
    return true;  // every port taken: the library goes on without a socket
}

// One packet of a record; true when the whole datagram went out.
bool SendRecord(int type, int argument, const uint8_t* payload, int length) {
    if (!payload || length <= 0 || length > kStatMaxPayload) return false;
    const char* name = RecordName(type);
    tally::LogMessage(name);
    tally::LogPayload(payload, static_cast<uint32_t>(length));
    uint8_t packet[peerwire::kMaxPacket];
    const int size = tally::BuildPacket(type, argument, payload, length, packet);
    bool sent = false;
    const uint32_t server = Server();
    if (Alive() && UsableAddress(server)) {
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(tally::kServerPort);
        to.sin_addr.s_addr = server;
        EndpointHold hold;
        if (g_endpoint.udp.socket)
            sent = sendto(g_endpoint.udp.socket, reinterpret_cast<const char*>(packet), size, 0,
                          reinterpret_cast<const sockaddr*>(&to), sizeof to) == size;
    }
    tally::LogMessage((std::string("send ") + name + (sent ? " stat success." : " stat failed.")).c_str());
    return sent;
}

// Drops what is already waiting on the socket: a late acknowledgement belongs to an earlier
// record, not to the next one.
void DrainAnswers(uint8_t* buffer) {
    for (int i = 0; i < 256; ++i) {
        sockaddr_in from = {};
        int fromLength = sizeof from;
        if (recvfrom(g_endpoint.udp.socket, reinterpret_cast<char*>(buffer), kReceiveBuffer, 0,
                     reinterpret_cast<sockaddr*>(&from), &fromLength) < 0)
            return;
    }
}

// Waits for the server's acknowledgement: 1 acknowledged, 0 not (time-out or another
// answer), -1 the read failed. Datagrams from anyone but the server's port 8000 are dropped.
// The caller holds the turn.
int AwaitAck(uint8_t* buffer) {
    const uint32_t start = p2s::TickMs();
    for (;;) {
        const uint32_t spent = p2s::TickMs() - start;
        if (spent >= kAckWaitMs) return 0;
        if (p2s::WaitOne(g_endpoint.udp.event, kAckWaitMs - spent) != WAIT_OBJECT_0) return 0;
        for (;;) {
            sockaddr_in from = {};
            int fromLength = sizeof from;
            const int n = recvfrom(g_endpoint.udp.socket, reinterpret_cast<char*>(buffer), kReceiveBuffer, 0,
                                   reinterpret_cast<sockaddr*>(&from), &fromLength);
            if (n < 0) {
                if (WSAGetLastError() == WSAEWOULDBLOCK) break;  // drained: wait for the next one
                return -1;
            }
            if (from.sin_addr.s_addr != Server() || ntohs(from.sin_port) != tally::kServerPort) continue;
            return tally::IsAcknowledgement(buffer, n) ? 1 : 0;
        }
    }
}

void AddRuntimeRecord(p2s::TypedFieldGroups* r) {
    r->AddU8(256, static_cast<uint8_t>(Get(&g_identity.product)));
    r->AddU8(257, static_cast<uint8_t>(Get(&g_identity.subProduct)));
    EnterCriticalSection(&g_runtime.lock);
    for (uint16_t key = 0; key < 256; ++key) {
        const uint32_t v = peerwire::GetU32(g_runtime.counters + 4 * key);
        if (v) r->AddU32(key, v);
    }
    const uint8_t* t = g_runtime.timing;
    const uint8_t* s = g_runtime.share;
    auto word = [](const uint8_t* p, int index) { return peerwire::GetU32(p + 4 * index); };
    r->AddU32(258, static_cast<uint32_t>(Get(&g_identity.p2sVersion)));
    r->AddU32(262, static_cast<uint32_t>(Get(&g_identity.p2sBuild)));
    r->AddU32(259, static_cast<uint32_t>(Get(&g_identity.p2pVersion)));
    r->AddU32(263, static_cast<uint32_t>(Get(&g_identity.p2pBuild)));
    r->AddU32(261, static_cast<uint32_t>(Get(&g_identity.netType)));
    r->AddU32(513, static_cast<uint32_t>(Get(&g_counters.startTick)));
    r->AddU32(514, p2s::TickMs());
    r->AddU32(515, static_cast<uint32_t>(Get(&g_counters.created)));
    r->AddU32(516, static_cast<uint32_t>(Get(&g_counters.finished)));
    r->AddU32(517, static_cast<uint32_t>(Get(&g_counters.failed)));
    for (int pair = 0; pair < 4; ++pair) r->AddU32(518 + pair, word(t, 2 + 2 * pair) - word(t, 1 + 2 * pair));
    static const int kShareWords[] = {16, 20, 112, 116, 24, 28, 120, 124};
    for (int i = 0; i < 8; ++i) r->AddU32(526 + i, peerwire::GetU32(s + kShareWords[i]));
    const uint64_t user = static_cast<uint32_t>(Get(&g_identity.userLow)) |
                          (static_cast<uint64_t>(static_cast<uint32_t>(Get(&g_identity.userHigh))) << 32);
    r->AddU64(260, user);
    static const int kShareWides[] = {0, 96, 8, 104};
    for (int i = 0; i < 4; ++i) r->AddU64(522 + i, peerwire::GetU64(s + kShareWides[i]));
    LeaveCriticalSection(&g_runtime.lock);
}

// Packets of 1,400 bytes with arguments 0, 1, ... until the record is out.
void SendRuntimeRecord() {
    p2s::TypedFieldGroups record;
    AddRuntimeRecord(&record);
    uint8_t buffer[kRecordBuffer];
    for (int argument = 0;; ++argument) {
        uint32_t length = kRecordBuffer;
        const int rc = record.Pack(buffer, &length);
        if (length) SendRecord(kStatRuntimeRecord, argument, buffer, static_cast<int>(length));
        if (rc != p2s::TypedFieldGroups::kFull || length == 0) return;
    }
}

void Count(volatile LONG* counter, int kind) {
    if (kind == 1 && CountersLive()) InterlockedIncrement(counter);
}

}  // namespace

namespace tally {

void UnloadLibrary(bool processEnding) {
    CloseLog();
    if (processEnding) return;  // the system takes the socket; no calls into ws2_32 now
    {
        EndpointHold hold;
        peerwire::CloseUdpSocket(&g_endpoint.udp);
    }
    if (g_endpoint.socketLayer) WSACleanup();
    g_endpoint.socketLayer = false;
}

}  // namespace tally

int __cdecl Stat_Initialize() {
    const std::wstring folder = p2s::GetHostProgramFolder();
    uint32_t server = 0;
    const std::string configured = SettingsHost(folder);
    if (!configured.empty()) server = p2s::ResolveHostAddress(configured.c_str());
    if (!UsableAddress(server)) server = p2s::ResolveHostAddress(kBuiltInHost);
    if (!UsableAddress(server)) return 0;
    InterlockedExchange(&g_server, static_cast<LONG>(server));

    const std::wstring logPath = folder + L"p2sp_stat.log";
    if (p2s::FileExists(logPath)) tally::OpenLog(logPath);

    if (!Alive()) {
        const int rc = p2s::NetworkStart();
        g_guard.socketLayer = rc == 0;
        if (rc != 0) tally::LogMessage(("X_SockInit() Error(" + std::to_string(rc) + ")").c_str());
        InterlockedExchange(&g_guard.live, 1);
    }
    peerwire::BuildScrambleStream();
    if (!BindEndpoint()) return 0;

    InterlockedExchange(&g_counters.created, 0);
    InterlockedExchange(&g_counters.finished, 0);
    InterlockedExchange(&g_counters.failed, 0);
    InterlockedExchange(&g_counters.startTick, static_cast<LONG>(p2s::TickMs()));
    InterlockedExchange(&g_counters.live, 1);
    return 1;
}

void __cdecl Stat_Terminate() {
    if (CountersLive()) SendRuntimeRecord();
    tally::CloseLog();
    InterlockedExchange(&g_counters.live, 0);
    if (InterlockedExchange(&g_guard.live, 0) && g_guard.socketLayer) {
        g_guard.socketLayer = false;
        WSACleanup();
    }
}

int __cdecl Stat_IsAlive() { return Alive() ? 1 : 0; }

int __cdecl Stat_Set_Product(int product, int subProduct) {
    InterlockedExchange(&g_identity.product, product & 0xFF);
    InterlockedExchange(&g_identity.subProduct, subProduct & 0xFF);
    return product;
}

int __cdecl Stat_Set_P2SVersion(uint32_t version, uint32_t build) {
    InterlockedExchange(&g_identity.p2sVersion, static_cast<LONG>(version));
    InterlockedExchange(&g_identity.p2sBuild, static_cast<LONG>(build));
    return static_cast<int>(version);
}

int __cdecl Stat_Set_P2PVersion(uint32_t version, uint32_t build) {
    InterlockedExchange(&g_identity.p2pVersion, static_cast<LONG>(version));
    InterlockedExchange(&g_identity.p2pBuild, static_cast<LONG>(build));
    return static_cast<int>(version);
}

int __cdecl Stat_Set_P2P_UserID(uint32_t low, uint32_t high) {
    InterlockedExchange(&g_identity.userLow, static_cast<LONG>(low));
    InterlockedExchange(&g_identity.userHigh, static_cast<LONG>(high));
    return static_cast<int>(low);
}

int __cdecl Stat_Set_P2P_NetType(int32_t type) {
    InterlockedExchange(&g_identity.netType, type);
    return type;
}

void __cdecl Stat_Task_Create(int kind) { Count(&g_counters.created, kind); }
void __cdecl Stat_Task_Finish(int kind) { Count(&g_counters.finished, kind); }
void __cdecl Stat_Task_Error(int kind) { Count(&g_counters.failed, kind); }

int __cdecl Stat_Task_P2S(int type, int argument, const void* data, int length) {
    if (!Alive() || !data || length <= 0 || length > kStatMaxPayload) return 0;
    if (!g_endpoint.udp.socket) return 2;
    const uint8_t* payload = static_cast<const uint8_t*>(data);
    // A caller that cannot have the turn in time still sends its record, unacknowledged.
    if (!g_endpoint.ackTurn || WaitForSingleObject(g_endpoint.ackTurn, kAckWaitMs) != WAIT_OBJECT_0) {
        SendRecord(type, argument, payload, length);
        return 0;
    }
    static uint8_t buffer[kReceiveBuffer];  // used only while holding the turn
    DrainAnswers(buffer);
    SendRecord(type, argument, payload, length);
    const int result = AwaitAck(buffer);
    ReleaseSemaphore(g_endpoint.ackTurn, 1, nullptr);
    return result;
}

int __cdecl Stat_Runtime_P2P_Update(const void* timing, const void* network, const void* counters, const void* share) {
    if (!CountersLive()) return 0;
    EnterCriticalSection(&g_runtime.lock);
    if (timing) memcpy(g_runtime.timing, timing, kStatTimingBytes);
    if (network) memcpy(g_runtime.network, network, kStatNetworkBytes);
    if (counters) memcpy(g_runtime.counters, counters, kStatCounterBytes);
    if (share) memcpy(g_runtime.share, share, kStatShareBytes);
    LeaveCriticalSection(&g_runtime.lock);
    return 1;
}
