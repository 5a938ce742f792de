// The super-node session in virtual time: the state machine and its retries, keep-alive and
// keep-NAT-port, the NAT test per kind, call-me and checksum answers, the refusal of packets
// that do not come from the super nodes, and the statistics report.
#include "peer_test_support.h"

#include "p2s_file.h"

#include <cstring>

using namespace peertest;

namespace {

class SessionTest : public PeerCoreTest {};

// Walks the session through a whole login: state 6 while the register command waits for its reply,
// 2 once the user id has arrived, then query, node list and login up to state 5. A round follows
// each reply because the reply just changes the state and the next command leaves in the scheduler
// round.
TEST_F(SessionTest, LogInSendsEachCommandWithItsPayloadSizeAndMilestones) {
    StartScheduler();
    Round();
    std::vector<Sent> reg = Take();
    ASSERT_EQ(reg.size(), 1u);
    EXPECT_EQ(reg[0].code(), 1);
    EXPECT_EQ(reg[0].payload.size(), 23u);
    EXPECT_EQ(reg[0].ip, Ip("127.0.8.1"));
    EXPECT_EQ(reg[0].port, 8000);
    EXPECT_EQ(peerwire::GetU16(&reg[0].payload[3]), 1001);
    // Machine id: MAC, six zero bytes, the volume serial.
    const uint8_t id[16] = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0, 0, 0, 0, 0, 0, 0x02, 0x00, 0x01, 0x00};
    EXPECT_EQ(memcmp(&reg[0].payload[7], id, 16), 0);
    EXPECT_EQ(pw::Session().state(), 6);

    std::vector<uint8_t> reply = Payload(2, 12);
    PutU64(reply, 2, 4242);
    PutU16(reply, 10, 7);
    Deliver("127.0.8.1", 8000, reply);
    EXPECT_EQ(pw::Session().state(), 2);
    Round();
    std::vector<Sent> query = Take();
    ASSERT_EQ(query.size(), 1u);
    EXPECT_EQ(query[0].code(), 10);
    EXPECT_EQ(query[0].payload.size(), 13u);
    EXPECT_EQ(peerwire::GetU64(&query[0].payload[3]), 4242u);
    EXPECT_EQ(peerwire::GetU64(query[0].packet.data() + 6) == 0, false) << "the header carries the user id";

    Deliver("127.0.8.1", 8000, SuperNodeList({{"127.0.9.1", 9001}, {"127.0.9.2", 9002}, {"127.0.9.3", 9003}}));
    Round();
    std::vector<Sent> login = Take();
    // One login goes to each of the three listed nodes. A single reply, here from the second node,
    // is enough to reach state 5.
    ASSERT_EQ(login.size(), 3u);
    for (const Sent& s : login) {
        EXPECT_EQ(s.code(), 3);
        EXPECT_EQ(s.payload.size(), 44u);
    }
    EXPECT_EQ(login[2].ip, Ip("127.0.9.3"));
    EXPECT_EQ(login[2].port, 9003);
    std::vector<uint8_t> ok = Payload(4, 15);
    PutIp(ok, 3, "127.0.0.1");
    PutU16(ok, 7, 8500);
    Deliver("127.0.9.2", 9002, ok);
    EXPECT_EQ(pw::Session().state(), 5);
    const P2P_SESSION_TIMES& t = pw::St().times;
    for (int i = 0; i < 6; ++i) EXPECT_NE(t.ticks[i], 0u) << i;

    // Keep NAT port after 30 s, keep-alive after 180 s, logout: their sizes.
    Round(30001);
    std::vector<Sent> afterLogin = Take();
    // Both counters should reach 3, one packet per listed node. The keep-NAT-port command and the
    // NAT check differ in their socket: the check must leave through socket 1, the one whose
    // mapping is being tested.
    size_t keepNat = 0, natCheck = 0;
    for (const Sent& s : afterLogin) {
        if (s.code() == 18) {
            ++keepNat;
            EXPECT_EQ(s.payload.size(), 15u);
        }
        if (s.code() == 61) {
            ++natCheck;
            EXPECT_EQ(s.payload.size(), 17u);
            EXPECT_EQ(s.socketKind, 1);
        }
    }
    EXPECT_EQ(keepNat, 3u);
    EXPECT_EQ(natCheck, 3u);
    // Together with the 30001 ms above this makes 180001 ms since the login, just past the three
    // minutes of the keep-alive.
    Round(150000);
    std::vector<Sent> keepAlive = TakeCode(6);
    ASSERT_EQ(keepAlive.size(), 3u);
    EXPECT_EQ(keepAlive[0].payload.size(), 46u);
    pw::Session().SendLogout();
    std::vector<Sent> logout = TakeCode(5);
    ASSERT_EQ(logout.size(), 3u);
    EXPECT_EQ(logout[0].payload.size(), 27u);
    const std::string log = LogText();
    EXPECT_NE(log.find("send register: cp[127.0.8.1:8000]"), std::string::npos);
    EXPECT_NE(log.find("reply register: userid:4242, subnetid:7"), std::string::npos);
    EXPECT_NE(log.find("send login : sp[127.0.9.3:9003] myuserid: 4242"), std::string::npos);
    EXPECT_NE(log.find("reply login: 本机公网Ip:127.0.0.1"), std::string::npos);
    EXPECT_NE(log.find("send keeplive: sp[127.0.9.1:9001]"), std::string::npos);
}

// Measures the waits between register commands by polling in rounds of 100 ms. A wait of 3000 ms
// shows as 3100, because the timer wants more than the period and at exactly 3000 it does not fire
// yet.
TEST_F(SessionTest, RegisterRetriesFifteenTimesEveryThreeSecondsThenSlowsDown) {
    StartScheduler();
    Round();
    ASSERT_EQ(TakeCode(1).size(), 1u);
    uint32_t last = clock_.TickMs();
    std::vector<uint32_t> waits;
    while (waits.size() < 18) {
        Round(100);
        if (!TakeCode(1).empty()) {
            waits.push_back(clock_.TickMs() - last);
            last = clock_.TickMs();
        }
    }
    // The first fifteen waits are flat. From then on the wait is the retry's number times 3 s: the
    // sixteenth is 16 * 3000 = 48000 ms, seen as 48100, and the next two add 3000 each. The
    // hundredth reaches 300000 ms, which is also the ceiling, so 5000 gives the same value.
    for (int i = 0; i < 15; ++i) EXPECT_EQ(waits[i], 3100u) << i;
    EXPECT_EQ(waits[15], 48100u);
    EXPECT_EQ(waits[16], 51100u);
    EXPECT_EQ(waits[17], 54100u);
    EXPECT_EQ(pw::RetryWaitMs(100), 300000u);
    EXPECT_EQ(pw::RetryWaitMs(5000), 300000u);
}

TEST_F(SessionTest, RetryTimersFireAtOnceThenAfterFourStepsGrowToTheCap) {
    // This timer is driven by hand with its own time value, without scheduler or clock. Its first
    // call fires at once, so the waits below are counted from the second firing on.
    pw::RetryTimer nat;
    uint32_t now = 1000000;
    EXPECT_TRUE(nat.Fires(now, 30000));
    std::vector<uint32_t> waits;
    for (int i = 0; i < 130; ++i) {
        // Asks again in steps of 1000 ms until the timer fires. The refused calls must not disturb
        // it, or the wait would start over at each question. Unlike the register retry, a wait
        // that has elapsed exactly is enough, so 30000 is seen as 30000.
        uint32_t waited = 0;
        while (!nat.Fires(now + waited, 30000)) waited += 1000;
        waits.push_back(waited);
        now += waited;
    }
    // Three waits of one period, then the wait grows with its number: the fourth is 4 * 30000 =
    // 120000, the fifth 150000. The 120th reaches the cap of 3600000; the 126th would be 3780000
    // without it.
    EXPECT_EQ(waits[0], 30000u);
    EXPECT_EQ(waits[2], 30000u);
    EXPECT_EQ(waits[3], 120000u);
    EXPECT_EQ(waits[4], 150000u);
    EXPECT_EQ(waits[125], 3600000u);
    EXPECT_EQ(waits[129], 3600000u);
}

TEST_F(SessionTest, FailedHostLookupIsRetriedAfterFiveSecondsThreeTimesThenLonger) {
    // The lookup itself succeeds here, but the session treats this link-local address as a failed
    // resolve.
    namesStore_["sn.test"] = {Ip("169.254.1.1")};
    StartScheduler();
    std::vector<uint32_t> tries;
    const uint32_t start = clock_.TickMs();
    for (int i = 0; i < 80 && tries.size() < 6; ++i) {
        // Remembering the log's length makes the search below see just the lines written by this
        // round; otherwise the first failure would be found again in each later one.
        const size_t before = LogText().size();
        Round(1000);
        if (LogText().find("dns : sn.test resolve failed", before) != std::string::npos)
            tries.push_back(clock_.TickMs() - start);
    }
    ASSERT_EQ(tries.size(), 6u);
    // The steps follow the same pattern as the retry timer, with a period of 5 s: three flat
    // waits, then 4 * 5 and 5 * 5 seconds. The six tries span 60 s, so the limit of 80 rounds of
    // one second leaves room for them.
    EXPECT_EQ(tries[1] - tries[0], 5000u);
    EXPECT_EQ(tries[2] - tries[1], 5000u);
    EXPECT_EQ(tries[3] - tries[2], 5000u);
    EXPECT_EQ(tries[4] - tries[3], 20000u);
    EXPECT_EQ(tries[5] - tries[4], 25000u);
    EXPECT_EQ(pw::Session().state(), 0);
    // Without a usable address the session stays in state 0 and no register command leaves.
    EXPECT_TRUE(Take().empty());
}

TEST_F(SessionTest, MalformedSuperNodeListsChangeNothing) {
    struct Case {
        const char* name;
        std::vector<uint8_t> payload;
        const char* log;
    };
    // Says 101 entries in a payload that holds one, 17 bytes long.
    std::vector<uint8_t> count101 = SuperNodeList({{"127.0.9.1", 9001}});
    PutU16(count101, 3, 101);
    std::vector<uint8_t> short3 = SuperNodeList({{"127.0.9.1", 9001}, {"127.0.9.2", 9002}, {"127.0.9.3", 9003}});
    // Three entries need 5 + 3 * 12 = 41 bytes, so the last one is cut by a single byte.
    short3.resize(40);
    const Case cases[] = {
        {"format 2", SuperNodeList({{"127.0.9.1", 9001}}, 2), "格式不正确 2"},
        {"count 101", count101, "sp长度有误 101"},
        {"count 3 in 40 bytes", short3, "sp长度有误 3"},
    };
    LogIn(1);
    // Puts the logged-in session back to the point where it waits for the node list. The node from
    // LogIn stays listed, which lets the loop show that a refused list neither adds to nor clears
    // what is there.
    pw::Session().state_ = 6;
    pw::Session().step_ = 3;
    for (const Case& c : cases) {
        Deliver("127.0.8.1", 8000, c.payload);
        EXPECT_EQ(pw::Session().state(), 6) << c.name;
        EXPECT_EQ(pw::SuperNodes().size(), 1u) << c.name;
        EXPECT_NE(LogText().find(c.log), std::string::npos) << c.name;
    }
    // 0.0.0.0 is skipped and a listed node is not added twice.
    Deliver("127.0.8.1", 8000, SuperNodeList({{"0.0.0.0", 9005}, {"127.0.9.1", 9001}, {"127.0.9.7", 9007}}));
    ASSERT_EQ(pw::SuperNodes().size(), 2u);
    EXPECT_EQ(pw::SuperNodes()[1].ip, Ip("127.0.9.7"));
    EXPECT_EQ(pw::Session().state(), 3);
}

TEST_F(SessionTest, DebugSuperNodeReplacesEveryListedNode) {
    // Has to be set before the list arrives, because the replacement happens while the list is
    // taken in. Both entries then become the same address and port, and one node is left.
    pw::S().debugSuperNodeIp = Ip("127.0.7.7");
    pw::S().debugSuperNodePort = 7777;
    StartScheduler();
    Round();
    std::vector<uint8_t> reply = Payload(2, 12);
    PutU64(reply, 2, 4242);
    Deliver("127.0.8.1", 8000, reply);
    Round();
    Deliver("127.0.8.1", 8000, SuperNodeList({{"127.0.9.1", 9001}, {"127.0.9.2", 9002}}));
    ASSERT_EQ(pw::SuperNodes().size(), 1u);
    EXPECT_EQ(pw::SuperNodes()[0].ip, Ip("127.0.7.7"));
    EXPECT_EQ(pw::SuperNodes()[0].port, 7777);
    // Drops the register and query commands, so that the next round's packets are the logins
    // alone.
    Take();
    Round();
    const std::vector<Sent> login = TakeCode(3);
    ASSERT_EQ(login.size(), 1u);
    EXPECT_EQ(login[0].port, 7777);
}

TEST_F(SessionTest, KeepAliveEveryThreeMinutesAndSixteenUnansweredGoBackToQuery) {
    LogIn(1);
    Take();
    // No reply is ever delivered, so the count of unanswered keep-alives grows by one per round.
    // Sixteen go out; when the seventeenth is due the session gives the nodes up, sends nothing
    // and falls back to state 2, from which the next round sends the query again.
    int sent = 0;
    for (int i = 0; i < 16; ++i) {
        Round(180001);
        sent += static_cast<int>(TakeCode(6).size());
    }
    EXPECT_EQ(sent, 16);
    EXPECT_EQ(pw::Session().state(), 5);
    Round(180001);
    EXPECT_TRUE(TakeCode(6).empty());
    EXPECT_EQ(pw::Session().state(), 2);
    Round();
    EXPECT_EQ(TakeCode(10).size(), 1u);
}

TEST_F(SessionTest, KeepAliveReplyWithANewAddressRestartsTheNatCheck) {
    LogIn(1);
    // Stands for a finished NAT check. A new public address makes its result worthless, so both
    // fields must be cleared by the reply for the check to run again.
    pw::Self().natType = 0x13;
    pw::Self().refHostAddress = Ip("127.0.8.2");
    std::vector<uint8_t> reply = Payload(7, 14);
    PutIp(reply, 3, "127.0.0.9");
    PutU16(reply, 7, 8600);
    // Any value above zero will do: it shows that a reply resets the count which otherwise ends
    // the login after sixteen misses.
    pw::Session().unansweredKeepAlives_ = 3;
    Deliver("127.0.9.1", 9001, reply);
    EXPECT_EQ(pw::Self().publicIp, Ip("127.0.0.9"));
    EXPECT_EQ(pw::Self().publicPort, 8600);
    EXPECT_EQ(pw::Self().natType, 0);
    EXPECT_EQ(pw::Self().refHostAddress, 0u);
    EXPECT_EQ(pw::Session().unansweredKeepAlives_, 0u);
    reply[2] = 2;  // status 2: query and log in again
    Deliver("127.0.9.1", 9001, reply);
    EXPECT_EQ(pw::Session().state(), 2);
}

TEST_F(SessionTest, KeepNatPortReplyOnlyWithItsLengthAndCheckValue) {
    LogIn(1, "127.0.0.1", 8500);
    // Each of the first four rows misses one condition: one byte short, one byte long, a wrong
    // check value, and the port that is already known. The last row meets them all, and the keep
    // period halves from 30000 to 15000 ms.
    struct Case {
        size_t length;
        uint32_t check;
        uint16_t port;
        uint32_t period;
    };
    const Case cases[] = {
        {19, peerwire::kKeepNatPortCheck, 8501, 30000},
        {21, peerwire::kKeepNatPortCheck, 8501, 30000},
        {20, 0x12345678, 8501, 30000},
        {20, peerwire::kKeepNatPortCheck, 8500, 30000},
        {20, peerwire::kKeepNatPortCheck, 8501, 15000},
    };
    for (const Case& c : cases) {
        // Set again for each row, so that a change made by one row cannot pass for the result of
        // the next.
        pw::Session().keepNatPeriod_ = 30000;
        // Filled at the full 20 bytes and cut or extended afterwards; with 19 bytes from the
        // start, the port written at 18 would run past the end.
        std::vector<uint8_t> p = Payload(19, 20);
        PutU32(p, 2, c.check);
        PutU16(p, 18, c.port);
        p.resize(c.length);
        Deliver("127.0.9.1", 9001, p);
        EXPECT_EQ(pw::Session().keepNatPeriod_, c.period) << c.length << " " << c.port;
    }
    Take();
    Round();  // the changed port sends a keep-alive at once
    EXPECT_EQ(TakeCode(6).size(), 1u);
    EXPECT_NE(LogText().find("my NAT port changed 8500 to 8501"), std::string::npos);
}

// The super nodes' probes per NAT kind and what the node answers from its NAT-test socket.
TEST_F(SessionTest, NatTestPerKindAnswersFromTheTestSocketToTheRightPlace) {
    // The first three fields say what arrives and from where, the last three which answer must
    // leave and to which address and port. These differ on purpose: an answer sent simply to the
    // sender would pass the first row but fail the next two.
    struct Probe {
        uint16_t code;
        const char* fromIp;
        uint16_t fromPort;
        uint16_t answer;
        const char* toIp;
        uint16_t toPort;
    };
    struct Case {
        const char* kind;
        std::vector<Probe> probes;
        uint8_t result;
        const char* text;
    };
    const Case cases[] = {
        {"full cone",
         {{63, "127.0.5.5", 5555, 64, "127.0.5.5", 5555}},
         0x11,
         "recv NAT检查结果: 10:01 (Public(FullCone))"},
        {"restricted",
         {{68, "127.0.9.2", 9002, 69, "127.0.9.2", 7002}},
         0x02,
         "recv NAT检查结果: 00:02 (Inner(Restricted))"},
        {"port restricted",
         {{66, "127.0.9.1", 9001, 67, "127.0.9.2", 7102}},
         0x13,
         "recv NAT检查结果: 10:03 (Public(PortRestricted))"},
        {"symmetric", {}, 0x04, "recv NAT检查结果: 00:04 (Inner(Symmetric))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        // A determined result closes the NAT-test socket and is kept in the module's state, so
        // each kind needs a fresh login. The fixture's own SetUp and TearDown still run around the
        // whole loop.
        TearDown();
        SetUp();
        LogIn(2);
        Take();
        Round();
        const std::vector<Sent> checks = TakeCode(61);
        ASSERT_EQ(checks.size(), 2u);
        EXPECT_EQ(checks[0].socketKind, 1);
        EXPECT_EQ(checks[1].ip, Ip("127.0.9.2"));
        EXPECT_EQ(peerwire::GetU64(&checks[0].payload[9]), 4242u);
        for (const Probe& p : c.probes) {
            // Each code has its exact length, and the fields fill the payload to its end: for 66
            // the address at 16 and the port at 20 make 22 bytes, for 68 the port at 10 makes 12.
            std::vector<uint8_t> probe = Payload(p.code, p.code == 63 ? 10 : p.code == 66 ? 22 : 12);
            if (p.code == 66) {
                PutIp(probe, 16, p.toIp);
                PutU16(probe, 20, p.toPort);
            }
            if (p.code == 68) PutU16(probe, 10, p.toPort);
            Deliver(p.fromIp, p.fromPort, probe);
            const std::vector<Sent> answers = Take();
            ASSERT_EQ(answers.size(), 1u);
            EXPECT_EQ(answers[0].code(), p.answer);
            EXPECT_EQ(answers[0].payload.size(), 10u);
            EXPECT_EQ(answers[0].socketKind, 1);
            EXPECT_EQ(answers[0].ip, Ip(p.toIp));
            EXPECT_EQ(answers[0].port, p.toPort);
        }
        // A probe of the wrong length is ignored.
        Deliver("127.0.9.1", 9001, Payload(66, 21));
        EXPECT_TRUE(Take().empty());
        std::vector<uint8_t> result = Payload(71, 3);
        result[2] = c.result;
        Deliver("127.0.9.1", 9001, result);
        EXPECT_EQ(pw::Self().natType, c.result);
        // Zero stands for a closed socket: once the kind is known the test socket has no more use.
        EXPECT_EQ(pw::NatSocket().socket(), 0u);
        EXPECT_NE(LogText().find(c.text), std::string::npos);
        // With the socket closed the answers are not sent.
        Deliver("127.0.5.5", 5555, Payload(63, 10));
        EXPECT_TRUE(Take().empty());
    }
}

TEST_F(SessionTest, UndeterminedNatResultRunsTheCheckAgainWhenItsTimerFires) {
    LogIn(1);
    Round();
    ASSERT_EQ(TakeCode(61).size(), 1u);
    std::vector<uint8_t> result = Payload(71, 3);
    // High digit 1 and low digit 0: public, but the kind is unknown. Such a result does not end
    // the check.
    result[2] = 0x10;
    Deliver("127.0.9.1", 9001, result);
    EXPECT_NE(LogText().find("(Public(Unknown))"), std::string::npos);
    // The check went out in the round before, so 29000 ms is still inside the 30 s wait, while the
    // further 1100 bring it to 30100.
    Round(29000);
    EXPECT_TRUE(TakeCode(61).empty());
    Round(1100);
    EXPECT_EQ(TakeCode(61).size(), 1u);
}

// One row of the answer table. `wanted` is the size the request asks for, with 0 for no particular
// size, and `onDisk` the size the share lookup reports. `size` and `result` are what the answer
// must carry: 0 for shared, 1 for refused, 2 for busy, 5 for a file still being transferred.
struct HandCase {
    const char* name;
    uint16_t code;  // 9 call-me, 14 checksum
    bool shared;
    uint64_t onDisk, wanted;
    bool busy, transferring, allowed;
    uint8_t result;
    uint64_t size;
};

// The lookups below capture nothing and read these globals, so they can be installed once and each
// row just changes the values.
bool g_shared = false;
uint64_t g_onDisk = 0;
bool g_busy = false, g_transferring = false;

TEST_F(SessionTest, CallMeAndChecksumAnswersOverTheLookups) {
    // The two commands rank the reasons differently. When the node is busy and the file is also
    // being transferred, a call-me gets 5 but a checksum request gets 2. Outside the allowed range
    // both get 1, yet the call-me answer still carries the size 5000 and the checksum answer 0.
    const HandCase cases[] = {
        {"call-me shared", 9, true, 5000, 0, false, false, true, 0, 5000},
        {"call-me shared size asked", 9, true, 5000, 5000, false, false, true, 0, 5000},
        {"call-me other size on disk", 9, true, 4000, 5000, false, false, true, 1, 0},
        {"call-me not shared", 9, false, 0, 0, false, false, true, 1, 0},
        {"call-me outside ipallow", 9, true, 5000, 0, false, false, false, 1, 5000},
        {"call-me busy", 9, true, 5000, 0, true, false, true, 2, 5000},
        {"call-me busy, transferring", 9, true, 5000, 0, true, true, true, 5, 7777},
        {"call-me not shared, transferring", 9, false, 0, 0, false, true, true, 5, 7777},
        {"checksum shared", 14, true, 5000, 0, false, false, true, 0, 5000},
        {"checksum other size", 14, true, 4000, 5000, false, false, true, 1, 0},
        {"checksum transferring", 14, false, 0, 0, false, true, true, 5, 7777},
        {"checksum busy, transferring", 14, true, 5000, 0, true, true, true, 2, 5000},
        {"checksum outside ipallow", 14, true, 5000, 0, false, false, false, 1, 0},
    };
    pw::Look().findShare = [](const uint8_t*, uint64_t* size) {
        *size = g_onDisk;
        return g_shared;
    };
    // 500 uploading users are enough to count as busy, 3 are not.
    pw::Look().uploadUsers = [] { return g_busy ? 500 : 3; };
    // A size of its own, so that 7777 in an answer proves it came from this lookup and not from
    // the share's 5000.
    pw::Look().transferringTask = [](const uint8_t*, uint64_t* size) {
        *size = 7777;
        return g_transferring;
    };
    LogIn(1);
    for (const HandCase& c : cases) {
        SCOPED_TRACE(c.name);
        g_shared = c.shared;
        g_onDisk = c.onDisk;
        g_busy = c.busy;
        g_transferring = c.transferring;
        wltest::WriteWholeFile(appFolder_ + L"ipallow.csv",
                               c.allowed ? "127.0.0.1,127.0.0.9\r\n" : "10.0.0.1 , 10.0.0.9\r\n");
        pw::Session().LoadIpAllow(appFolder_ + L"ipallow.csv");
        Take();
        std::vector<uint8_t> p;
        if (c.code == 9) {
            p = Payload(9, 47);
            PutU64(p, 2, 900);
            PutIp(p, 10, "127.0.0.5");
            PutU16(p, 14, 6500);
            for (int i = 0; i < 16; ++i) p[22 + i] = static_cast<uint8_t>(0xA0 + i);
            PutU64(p, 38, c.wanted);
            p[46] = 0x5C;
            Deliver("127.0.9.1", 9001, p);
        } else {
            p = Payload(14, 35);
            for (int i = 0; i < 16; ++i) p[2 + i] = static_cast<uint8_t>(0xA0 + i);
            PutU64(p, 18, c.wanted);
            PutU64(p, 26, 901);
            p[34] = 0x5C;
            Deliver("127.0.0.5", 6501, p, 901);
        }
        const std::vector<Sent> answers = Take();
        ASSERT_EQ(answers.size(), 1u);
        const Sent& a = answers[0];
        EXPECT_EQ(a.code(), 15);
        ASSERT_EQ(a.payload.size(), 36u);
        EXPECT_EQ(a.socketKind, 0);
        EXPECT_EQ(a.ip, Ip("127.0.0.5"));
        EXPECT_EQ(a.port, c.code == 9 ? 6500 : 6501);
        // The answer repeats the 16 bytes at offset 2 and the byte 0x5C of the request, so the
        // asker can match it, and carries the node's own user id 4242 at offset 26.
        EXPECT_EQ(a.payload[2], 0xA0);
        EXPECT_EQ(peerwire::GetU64(&a.payload[18]), c.size);
        EXPECT_EQ(peerwire::GetU64(&a.payload[26]), 4242u);
        EXPECT_EQ(a.payload[34], 0x5C);
        EXPECT_EQ(a.payload[35], c.result);
    }
    EXPECT_NE(LogText().find("incoming callme! [peer: 900, Inner(Unknown), ip: 127.0.0.5      : 6500] checkresult:0"),
              std::string::npos);
}

TEST_F(SessionTest, IpAllowRangesFromTheCsvFile) {
    struct Case {
        const char* text;
        const char* address;
        bool allowed;
    };
    const Case cases[] = {
        {"10.0.0.1 , 10.0.0.9\r\n", "10.0.0.9", true},
        {"10.0.0.1 , 10.0.0.9\r\n", "10.0.0.10", false},
        {"10.0.0.1 , 10.0.0.9\r\n", "10.0.0.1", true},
        {"10.0.0.1\r\n", "192.168.3.3", true},       // nothing loaded: everything allowed
        {"10.0.0.9,10.0.0.1\n", "10.0.0.5", false},  // first above last allows nothing
        {"x,10.0.0.1\n255.255.255.255,10.0.0.1\n", "1.2.3.4", true},
    };
    for (const Case& c : cases) {
        wltest::WriteWholeFile(appFolder_ + L"ipallow.csv", c.text);
        pw::Session().LoadIpAllow(appFolder_ + L"ipallow.csv");
        EXPECT_EQ(pw::Session().Allowed(Ip(c.address)), c.allowed) << c.text << c.address;
    }
    // A missing file acts like an empty one: no ranges, so no address is refused.
    pw::Session().LoadIpAllow(appFolder_ + L"missing.csv");
    EXPECT_TRUE(pw::Session().Allowed(Ip("8.8.8.8")));
}

// Session packets count only from the super nodes; the system information only for a peer
// that was let in lately.
TEST_F(SessionTest, PacketsFromOthersThanTheSuperNodesChangeNothingAndGetNothing) {
    LogIn(2);
    // The share is always found, so a call-me that got past the sender check would draw an answer
    // and fail the test.
    pw::Look().findShare = [](const uint8_t*, uint64_t* size) {
        *size = 100;
        return true;
    };
    Take();
    struct Case {
        const char* name;
        const char* ip;
        uint16_t port;
        std::vector<uint8_t> payload;
    };
    std::vector<uint8_t> reg = Payload(2, 12);
    PutU64(reg, 2, 666);
    std::vector<uint8_t> login = Payload(4, 15);
    PutIp(login, 3, "6.6.6.6");
    std::vector<uint8_t> keep = Payload(7, 14);
    keep[2] = 2;
    std::vector<uint8_t> nat = Payload(71, 3);
    nat[2] = 0x11;
    std::vector<uint8_t> callMe = Payload(9, 47);
    PutIp(callMe, 10, "127.0.0.5");
    PutU16(callMe, 14, 6500);
    std::vector<uint8_t> probe66 = Payload(66, 22);
    PutIp(probe66, 16, "127.0.0.5");
    PutU16(probe66, 20, 6500);
    std::vector<uint8_t> peers = Payload(32, 26);
    PutU64(peers, 2, 4242);
    const Case cases[] = {
        {"register reply, other address", "127.0.8.9", 8000, reg},
        {"register reply, other port", "127.0.8.1", 8001, reg},
        {"list from a listed node", "127.0.9.1", 9001, SuperNodeList({{"127.0.6.6", 6666}})},
        {"login reply, unlisted", "127.0.9.1", 9002, login},
        {"keep-alive reply, unlisted", "127.0.6.6", 9001, keep},
        {"NAT result, unlisted", "127.0.6.6", 6666, nat},
        {"call-me, unlisted", "127.0.6.6", 6666, callMe},
        {"call-me test, unlisted", "127.0.6.6", 6666, probe66},
        {"peer list, unlisted", "127.0.6.6", 6666, peers},
        {"system information, unknown peer", "127.0.0.5", 6500, Payload(50, 40)},
    };
    // Opens the socket from which a code 66 probe is answered. With it closed no answer would
    // leave in any case, and the row would prove nothing.
    pw::NatSocket().StartSocketLibrary();
    pw::NatSocket().Bind(0);
    for (const Case& c : cases) {
        const uint64_t refused = Refused();
        Deliver(c.ip, c.port, c.payload, 900);
        EXPECT_TRUE(Take().empty()) << c.name;
        EXPECT_EQ(Refused(), refused + 1) << c.name;
        EXPECT_EQ(pw::Session().state(), 5) << c.name;
        EXPECT_EQ(pw::Self().userId, 4242u) << c.name;
        EXPECT_EQ(pw::Self().natType, 0) << c.name;
        EXPECT_EQ(pw::SuperNodes().size(), 2u) << c.name;
    }
    EXPECT_NE(LogText().find("refused command 2 from [127.0.8.9:8000]"), std::string::npos);
    // A hand answer alone lets nobody in; a peer that has shown it receives at its address
    // (user 900 at 127.0.0.5:6500 echoes the probe its block request drew) gets the 736 bytes.
    PutU64(callMe, 2, 900);
    Deliver("127.0.9.1", 9001, callMe);
    ASSERT_EQ(TakeCode(15).size(), 1u);
    Deliver("127.0.0.5", 6500, Payload(50, 40), 900);
    EXPECT_TRUE(Take().empty());
    // The block request makes the node send a code 14 probe to the peer's address. Whoever can
    // return byte 34 of that probe has received it there, and so has not merely written the
    // address into its packets.
    std::vector<uint8_t> request = Payload(16, 29 + 64);
    PutU64(request, 18, 900);
    request[28] = 16;
    Deliver("127.0.0.5", 6500, request, 900);
    std::vector<Sent> probe = TakeCode(14);
    ASSERT_EQ(probe.size(), 1u);
    std::vector<uint8_t> echo = Payload(15, 36);
    PutU64(echo, 26, 900);
    echo[34] = probe[0].payload[34];
    // The result byte says not shared; the echoed byte is what counts for letting the peer in.
    echo[35] = 1;
    Deliver("127.0.0.5", 6500, echo, 900);
    Take();
    Deliver("127.0.0.5", 6500, Payload(50, 40), 900);
    std::vector<Sent> info = Take();
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].code(), 50);
    EXPECT_EQ(info[0].payload.size(), 736u);
    // The answer is a 40-byte head and the information itself: 40 + 696 = 736.
    EXPECT_EQ(peerwire::GetU32(&info[0].payload[32]), 696u);
    // Another user at the same address, or the same user ten minutes later, gets nothing.
    Deliver("127.0.0.5", 6500, Payload(50, 40), 901);
    EXPECT_TRUE(Take().empty());
    // One millisecond past the ten minutes for which the peer stays let in.
    clock_.Advance(600001);
    Deliver("127.0.0.5", 6500, Payload(50, 40), 900);
    EXPECT_TRUE(Take().empty());
    // A length that does not match the information size is logged and dropped.
    std::vector<uint8_t> bad = Payload(50, 44);
    // Claims a size that cannot fit the 4 bytes left after the head. The peer's time has run out
    // by now, so the log line also shows that the length is tested before the sender.
    PutU32(bad, 36, 0xFFFFFFFFu);
    Deliver("127.0.0.5", 6500, bad, 900);
    EXPECT_NE(LogText().find("incoming bad sysinfo packet_size = 44"), std::string::npos);
}

TEST_F(SessionTest, RuntimeStatisticsGoToTallycastOnceASecond) {
    const std::wstring journal = appFolder_ + L"tallycast.log";
    SetEnvironmentVariableW(L"WARELOOM_TALLYCAST_JOURNAL", journal.c_str());
    // Points the library search at the folder of the test library, which writes its calls to the
    // journal named in the environment. Both must be set before BindStatistics; the folder is put
    // back right after it, since the library is loaded by then.
    p2s::SetOwnModuleFolderForTests(std::wstring(PEER_STANDIN_DIR) + L"\\tallycast");
    pw::BindStatistics();
    p2s::SetOwnModuleFolderForTests(L"");
    LogIn(1);
    for (int i = 0; i < 40; ++i) Round(100);  // four seconds
    pw::UnbindStatistics();
    SetEnvironmentVariableW(L"WARELOOM_TALLYCAST_JOURNAL", nullptr);
    const std::string text = ReadFileText(journal);
    EXPECT_EQ(text.find("Stat_Set_P2PVersion(0x05040001, "), 0u) << text.substr(0, 200);
    EXPECT_NE(text.find("Stat_Set_P2P_UserID(4242, 0)"), std::string::npos);
    size_t updates = 0;
    for (size_t at = text.find("Stat_Runtime_P2P_Update("); at != std::string::npos;
         at = text.find("Stat_Runtime_P2P_Update(", at + 1)) {
        ++updates;
        // The session times start with 36, the totals with 104.
        EXPECT_EQ(text.substr(at + 24, 8), "24000000");
        // The arguments are logged as hex digits, two per byte and low byte first, so 24000000 is
        // 36 and 68000000 is 104. The call's name with its bracket takes 24 characters, the
        // 36-byte block 72 digits and the separator 2, which puts the second block at 24 + 72 + 2.
        EXPECT_EQ(text.substr(at + 24 + 72 + 2, 8), "68000000");
    }
    // The rounds cover 4000 ms and the login about 90 more, so one update per second gives four or
    // five, depending on where the first one falls.
    EXPECT_GE(updates, 4u);
    EXPECT_LE(updates, 5u);
    // The per-code totals count the commands sent (register: code 1, query: 10, login: 3).
    const size_t last = text.rfind("Stat_Runtime_P2P_Update(");
    // Skips the 104-byte block, 208 digits, and its separator as well. The 2048 digits taken are
    // 256 counters of 8 digits, indexed by command code: code 10 starts at digit 80.
    const std::string codes = text.substr(last + 24 + 72 + 2 + 208 + 2, 2048);
    EXPECT_EQ(codes.substr(8 * 1, 8), "01000000");
    EXPECT_EQ(codes.substr(8 * 10, 8), "01000000");
    EXPECT_EQ(codes.substr(8 * 2, 8), "01000000");  // received: the register reply
}

}  // namespace

namespace {

// tallycast.dll comes from peerweave's own folder only, never from the current folder.
TEST_F(SessionTest, StatisticsLibraryInTheCurrentFolderIsNotLoaded) {
    // The library lies in `current` while `own` stays empty, so a load that fell back to the
    // current folder would succeed and be noticed.
    const std::wstring current = folder_.MakeFolder(L"current");
    const std::wstring own = folder_.MakeFolder(L"own");
    ASSERT_TRUE(CopyFileW((std::wstring(PEER_STANDIN_DIR) + L"\\tallycast\\tallycast.dll").c_str(),
                          (current + L"\\tallycast.dll").c_str(), FALSE));
    // The current folder belongs to the whole process. It is restored at the end for the tests
    // that follow, and because Windows does not delete a folder that is still some process's
    // current one.
    wchar_t before[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, before);
    SetCurrentDirectoryW(current.c_str());
    p2s::SetOwnModuleFolderForTests(own);
    pw::BindStatistics();
    // Looks the module up without loading it. The check covers the whole process, so a copy left
    // loaded by an earlier test would fail it too.
    EXPECT_EQ(GetModuleHandleW(L"tallycast.dll"), nullptr);
    pw::UnbindStatistics();
    p2s::SetOwnModuleFolderForTests(L"");
    SetCurrentDirectoryW(before);
}

}  // namespace
