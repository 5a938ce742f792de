// "p2p_scheduler": network set-up, the 30 ms rounds, the per-second roll-over and the end.
#include "p2s_env.h"
#include "p2s_sys.h"
#include "pw_module.h"
#include "pw_session.h"
#include "pw_share.h"
#include "pw_transport.h"
#include "pw_upload.h"

#include <cstring>

namespace pw {
namespace {

uint32_t g_lastRound = 0;
uint32_t g_lastSecond = 0;
bool g_specialHost = false;
uint8_t g_receive[65536];

int ReceiveOne(CSimpleUdpServer& s, bool main) {
    sockaddr_in from = {};
    int fromLength = sizeof from;
    const int n = recvfrom(s.socket(), reinterpret_cast<char*>(g_receive), sizeof g_receive, 0,
                           reinterpret_cast<sockaddr*>(&from), &fromLength);
    if (main) St().lastMainReceipt = p2s::TickMs();
    if (n > 0) ProcessPacket(from, n, g_receive);
    return n;
}

}  // namespace

int ReceiveBatch(uint32_t waitMs) {
    CSimpleUdpServer& main = MainSocket();
    // Alertable: a pool without threads completes its overlapped reads on this thread.
    if (!main.socket() || p2s::WaitOne(main.event(), waitMs, true) != WAIT_OBJECT_0) return -1;
    // The event is auto-reset: take what else is waiting (the socket does not block) before
    // the next wait, a bounded batch so that rounds keep their pace.
    int taken = 0;
    while (taken < 256 && ReceiveOne(main, true) > 0) ++taken;
    return taken;
}

void SchedulerSetup() {
    CP2pSession& session = Session();
    Pool().Start();
    Log(9, "network init...");
    CSimpleUdpServer& main = MainSocket();
    main.kind = 0;
    if (main.StartSocketLibrary()) main.Bind(8500);
    Self().lanPort = main.port();
    if (!S().tempMode) WriteNetcard();
    if (_wcsicmp(HostProcessName().c_str(), L"turbofetch.exe") == 0) {
        g_specialHost = true;
        Log(9, "turbofetch special mode enabled.");
    }
    session.LoadIpAllow(S().appFolder + L"ipallow.csv");
    if (session.allowRanges() > 0) Log(9, "load ip allow %d items...", static_cast<int>(session.allowRanges()));
    Log(9, "channel id is %d\r\n", S().channel);
    Shares().Load();
    Shares().LoadStatistics();
    const uint32_t now = p2s::TickMs();
    session.lastResubmit_ = now;
    session.schedulerStart_ = now;
    session.lastKeepAlive_ = now;
    session.lastKeepNatPort_ = now;
    session.lastShareSubmit_ = 0;
    session.roundWait_ = 30;
    g_lastSecond = now;
    g_lastRound = 0;
}

bool SpecialHostMode() { return g_specialHost; }

void SchedulerRound(uint32_t now) {
    CP2pSession& session = Session();
    if (now - g_lastSecond >= 1000) {
        g_lastSecond = now;
        memcpy(St().shareRunStats, Shares().runBlock(), sizeof St().shareRunStats);
        RollOverSecond();
        if (HavePool() && Pool().threadCount() == 0) Pool().OncePerSecond(now);
    }
    session.proofs_.Expire(now);
    // Adds and deletes run whatever the session's state: a delete waits for this.
    session.RunQueue();
    if (!session.SessionSteps(now)) return;
    session.LoggedInWork(now);
}

void SchedulerEnd() {
    CP2pSession& session = Session();
    ResolvedSuperNodes().clear();
    session.EndTasks();
    DeletePool();
    Shares().SaveStatistics();
    if (!S().tempMode) {
        WriteNetcard();
        WriteUserId();
    }
    Log(9, "ul bandwidth max : %d KB\r\n", Cfg().bwMaxThisRun / 1024);
    DeleteShares();
    g_specialHost = false;
}

DWORD WINAPI SchedulerThread(void*) {
    p2s::NameCurrentThread("p2p_scheduler");
    CP2pSession& session = Session();
    SchedulerSetup();
    for (;;) {
        CSimpleUdpServer& nat = NatSocket();
        if (nat.socket() && WaitForSingleObject(nat.event(), 0) == WAIT_OBJECT_0) ReceiveOne(nat, false);
        const bool haveMain = MainSocket().socket() != 0;
        if (haveMain) ReceiveBatch(session.roundWait_);
        if (!haveMain) p2s::SleepMs(10);
        const uint32_t now = p2s::TickMs();
        if (now - g_lastRound < session.roundWait_) continue;
        // The stop is looked at once a round, not after every batch of datagrams.
        if (!session.stopEvent_ || WaitForSingleObject(session.stopEvent_, 0) != WAIT_TIMEOUT) {
            if (session.state() == 5 || session.state() == 6) {
                session.SendLogout();
                p2s::SleepMs(100);
            }
            break;
        }
        g_lastRound = now;
        SchedulerRound(now);
    }
    SchedulerEnd();
    return 0;
}

}  // namespace pw
