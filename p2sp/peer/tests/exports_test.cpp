// The exports' edge cases, in-process, with the scheduler's rounds run by the test.
#include "peer_test_support.h"

#include <cstring>

using namespace peertest;

namespace {

// Calls the exported functions directly and checks their return values, out parameters, session
// state and log text. Creating or deleting a task only queues work; a Round, or RunQueue on the
// session, carries it out on the test's own thread, which lets a test look at the state in
// between. Tests that need a logged-in session call LogIn first, and some then set the session's
// state_ by hand to reach a particular branch. Only the delete test uses a second thread, because
// there the export blocks until a round has run.
class ExportsTest : public PeerCoreTest {};

// Builds a record that passes the checks. The hash is sixteen consecutive bytes from first, so
// Param(1) holds 1 to 16 and Param(50) holds 50 to 65; a different first value gives a different
// task.
P2P_TASK_PARAM Param(uint8_t first, uint64_t size = 123456) {
    P2P_TASK_PARAM p = {};
    p.size = sizeof p;
    for (int i = 0; i < 16; ++i) p.file_hash[i] = static_cast<uint8_t>(first + i);
    p.file_size = size;
    return p;
}

TEST_F(ExportsTest, TaskRecordsAreCheckedAndAHandleIsFoundFromTheNextRound) {
    LogIn(1);
    struct Case {
        const char* name;
        uint32_t size;
        bool zeroHash;
    };
    // The size must match exactly, one byte either way is refused; the last case has the right
    // size and fails on its hash alone.
    const Case refused[] = {{"size - 1", sizeof(P2P_TASK_PARAM) - 1, false},
                            {"size + 1", sizeof(P2P_TASK_PARAM) + 1, false},
                            {"zero hash", sizeof(P2P_TASK_PARAM), true}};
    for (const Case& c : refused) {
        P2P_TASK_PARAM p = Param(1);
        p.size = c.size;
        if (c.zeroHash) memset(p.file_hash, 0, 16);
        // Starts nonzero so that the check for 0 proves the refused call wrote the handle.
        P2P_HANDLE h = 99;
        // The return value is 0 for an accepted task too, so only the handle tells success from
        // refusal.
        EXPECT_EQ(create_p2p_task(&h, &p), 0) << c.name;
        EXPECT_EQ(h, 0u) << c.name;
    }
    EXPECT_EQ(create_p2p_task(nullptr, nullptr), 0);
    const P2P_TASK_PARAM p = Param(1);
    P2P_HANDLE h = 0;
    create_p2p_task(&h, &p);
    ASSERT_NE(h, 0u);
    // The same record is refused even while the first task is still waiting in the queue.
    P2P_HANDLE twin = 5;
    create_p2p_task(&twin, &p);
    EXPECT_EQ(twin, 0u);
    P2P_HANDLE_INFO info = {};
    info.size = sizeof info;
    EXPECT_EQ(p2p_get_handle_info(h, &info), 0);  // not in the map before the next round
    Round();
    EXPECT_EQ(p2p_get_handle_info(h, &info), 1);
    // A wrong record size fails although the handle is now known.
    info.size = 35;
    EXPECT_EQ(p2p_get_handle_info(h, &info), 0);
    // With a null array the call just reports the number of peers, replacing the 7 with 0; without
    // a count pointer it fails.
    unsigned count = 7;
    EXPECT_EQ(get_p2phandle_peerinfo(h, nullptr, &count), 1);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(get_p2phandle_peerinfo(h, nullptr, nullptr), 0);
    EXPECT_EQ(get_p2phandle_peerinfo(h + 1000, nullptr, &count), 0);
    EXPECT_EQ(p2p_task_limit_speed(h, -5), 1);
    EXPECT_EQ(start_p2p_task(0), 0);
    EXPECT_EQ(start_p2p_task(h), 1);
    // A second task gets another handle; handles are never given out twice.
    P2P_HANDLE other = 0;
    const P2P_TASK_PARAM q = Param(50);
    create_p2p_task(&other, &q);
    EXPECT_NE(other, 0u);
    EXPECT_NE(other, h);
    const std::string log = LogText();
    EXPECT_NE(log.find("create_p2p_task 失败"), std::string::npos);
    EXPECT_NE(log.find("p2pTask Add ok, filesize: 123456"), std::string::npos);
}

// Shared by the three callbacks below, so one number shows whether any of them ran.
volatile LONG g_callbacks = 0;
int __stdcall CountEvent(int32_t, P2P_TASK_EVENT*) {
    InterlockedIncrement(&g_callbacks);
    return 0;
}
int __stdcall CountData(void*, uint32_t, int64_t, int64_t, const void*, int32_t) {
    InterlockedIncrement(&g_callbacks);
    return 1;
}
int __stdcall CountHasBlock(void*, int64_t, int32_t, char*) {
    InterlockedIncrement(&g_callbacks);
    return 0;
}

struct DeleteArgument {
    P2P_HANDLE h;
    volatile LONG* returned;
};

DWORD WINAPI DeleteOnThread(void* a) {
    auto* x = static_cast<DeleteArgument*>(a);
    delete_p2p_task(x->h);
    // Set only after the delete has returned, so a 0 here means that the call is still blocked.
    InterlockedExchange(x->returned, 1);
    return 0;
}

TEST_F(ExportsTest, DeleteWaitsForTheSchedulerOnlyWhileLoggedIn) {
    Configure("UploadThreadCount=0\r\n");
    LogIn(1);
    // Puts the session out of the logged-in state after LogIn has done its setup, to reach the
    // branch that does not wait.
    pw::Session().state_ = 0;
    const P2P_TASK_PARAM p = Param(1);
    P2P_HANDLE h = 0;
    create_p2p_task(&h, &p);
    ASSERT_NE(h, 0u);
    EXPECT_EQ(delete_p2p_task(h), 1);  // returns at once: the scheduler is not logged in
    // The create and the delete are both still queued, as no round has run since; RunQueue then
    // handles the two together.
    EXPECT_EQ(pw::Session().queued(), 2u);
    pw::Session().RunQueue();
    EXPECT_EQ(pw::Session().queued(), 0u);

    // Logged in: the call returns only once a round has destroyed the task, also when the
    // session falls back to querying in between (a keep-alive reply with byte 2 = 2). The
    // task is stopped by the call: no callback follows it.
    pw::Session().state_ = 5;
    for (bool fallsBack : {false, true}) {
        SCOPED_TRACE(fallsBack ? "session falls back" : "still logged in");
        g_callbacks = 0;
        // A different hash for each pass keeps the two tasks distinct.
        P2P_TASK_PARAM withCallbacks = Param(fallsBack ? 2 : 3);
        withCallbacks.p2p_task_on_event = CountEvent;
        withCallbacks.p2p_task_on_data = CountData;
        withCallbacks.p2p_task_has_block = CountHasBlock;
        ASSERT_EQ(create_p2p_task(&h, &withCallbacks), 0);
        start_p2p_task(h);
        // Runs the queued create and start, so the one entry expected later can only be the
        // delete.
        Round();
        ASSERT_EQ(pw::Session().state(), 5);
        const LONG before = g_callbacks;
        volatile LONG returned = 0;
        DeleteArgument arg{h, &returned};
        // The delete blocks until a round runs, and this thread runs the rounds, so calling it
        // here would deadlock.
        HANDLE t = CreateThread(nullptr, 0, DeleteOnThread, &arg, 0, nullptr);
        // Waits up to 30 s (3000 times 10 ms) for the other thread to queue its delete.
        for (int i = 0; i < 3000 && pw::Session().queued() == 0; ++i) Sleep(10);
        ASSERT_EQ(pw::Session().queued(), 1u);
        // Gives a delete that wrongly does not wait the time to return and set the flag.
        Sleep(50);
        EXPECT_EQ(returned, 0);
        if (fallsBack) {
            std::vector<uint8_t> reply = Payload(7, 14);
            reply[2] = 2;
            Deliver("127.0.9.1", 9001, reply);
            EXPECT_EQ(pw::Session().state(), 2);
        }
        // This round has to release the waiting thread in both passes, also with the state already
        // down to 2.
        Round();
        EXPECT_EQ(WaitForSingleObject(t, 5000), WAIT_OBJECT_0);
        CloseHandle(t);
        EXPECT_EQ(returned, 1);
        EXPECT_EQ(g_callbacks, before);
        P2P_HANDLE_INFO info = {};
        info.size = sizeof info;
        EXPECT_EQ(p2p_get_handle_info(h, &info), 0);
        if (fallsBack) break;
        pw::Session().state_ = 5;
    }
}

TEST_F(ExportsTest, SettingsTakeTheirLimitsAndLogTheirLines) {
    Configure("");
    struct Speed {
        int in;
        int kb;
    };
    // Input is divided by 1024 and rounded down, then raised to at least 25 unless it is 0. So
    // 1024 gives 1 and becomes 25, 1023 gives 0, meaning no limit, and 26 * 1024 + 1023 stays 26.
    const Speed speeds[] = {{1024, 25}, {1023, 0}, {0, 0}, {-1, 0}, {25 * 1024, 25}, {26 * 1024 + 1023, 26}};
    for (const Speed& s : speeds) {
        set_p2p_upload_speed_max(s.in);
        EXPECT_EQ(pw::S().uploadLimitKb, s.kb) << s.in;
    }
    // An unknown mode falls back to 0, while 2 is kept.
    set_p2p_upload_speed_control(7);
    EXPECT_EQ(pw::S().uploadControl, 0);
    set_p2p_upload_speed_control(2);
    EXPECT_EQ(pw::S().uploadControl, 2);
    EXPECT_EQ(set_p2p_download_speed_max(-3), 0);
    EXPECT_EQ(p2p_pause_upload(0x101), 1);
    EXPECT_EQ(set_p2p_debug_supernode(nullptr, 1), 0);
    // Only the low 16 bits of the port count: 0x10000 + 81 becomes 81.
    EXPECT_EQ(set_p2p_debug_supernode("127.0.0.3", 0x10000 + 81), 1);
    EXPECT_EQ(pw::S().debugSuperNodePort, 81);
    // The channel keeps the low byte of 0x203, which is 3.
    EXPECT_EQ(set_p2p_product(0x102, 0x203), 2);
    EXPECT_EQ(pw::S().channel, 3);
    EXPECT_EQ(set_p2p_debug_flag(2), 0);
    EXPECT_EQ(pw::S().useCache, 1);
    uint32_t version = 0;
    int build = -1;
    get_p2p_version(&version, &build);
    // Compared as bytes in memory order, which read 1.0.4.5.
    EXPECT_EQ(memcmp(&version, "\x01\x00\x04\x05", 4), 0);
    const std::string log = LogText();
    EXPECT_NE(log.find("upload mode : auto\r\n"), std::string::npos);
    EXPECT_NE(log.find("upload mode : max\r\n"), std::string::npos);
    EXPECT_NE(log.find("upload speed 25 KB/s limit\r\n"), std::string::npos);
    EXPECT_NE(log.find("upload speed no limit\r\n"), std::string::npos);
    EXPECT_NE(log.find("upload use cache 1\r\n"), std::string::npos);
}

TEST_F(ExportsTest, IdentityIsKnownOnlyAfterTheLoginReply) {
    StartScheduler();
    Round();
    uint32_t id[2] = {}, user[2] = {}, pub = 1, lan = 0;
    int natClass = 9, natKind = 9, pubPort = 0, lanPort = 0;
    EXPECT_EQ(get_p2p_id(id, user, &natClass, &natKind, &pub, &pubPort, &lan, &lanPort), 0);
    EXPECT_EQ(natClass, 0);
    // PCID_NEW of MAC 00-11-22-33-44-55 and serial 0x00010002.
    EXPECT_EQ(id[1], 0x00112233u);
    // The upper half holds the last two MAC bytes, 44-55; the first four are in id[1].
    EXPECT_EQ(id[0], 0x44550003u);
    EXPECT_EQ(lan, Ip("192.168.1.5"));
    // Rebuilds the fixture by hand so that the login half starts from a fresh state; the
    // framework's own TearDown then matches this SetUp.
    TearDown();
    SetUp();
    LogIn(1, "127.0.0.1", 8600);
    // The type is split for the caller: 0x13 gives class 0x10 and kind 3.
    pw::Self().natType = 0x13;
    EXPECT_EQ(get_p2p_id(id, user, &natClass, &natKind, &pub, &pubPort, &lan, &lanPort), 1);
    EXPECT_EQ(user[0], 4242u);
    EXPECT_EQ(natClass, 0x10);
    EXPECT_EQ(natKind, 3);
    EXPECT_EQ(pub, Ip("127.0.0.1"));
    EXPECT_EQ(pubPort, 8600);
    EXPECT_EQ(lanPort, pw::MainSocket().port());
    P2P_NET_INFO net = {};
    // The online word follows the age of this receipt, so it is set to the test clock's present
    // before the first query.
    pw::St().lastMainReceipt = clock_.TickMs();
    p2p_get_netinfo(nullptr, nullptr, nullptr, nullptr, &net);
    EXPECT_EQ(net.words[2], 1u);
    clock_.Advance(65001);  // quiet for longer than twice the keep-NAT-port period + 5 s
    p2p_get_netinfo(nullptr, nullptr, nullptr, nullptr, &net);
    EXPECT_EQ(net.words[2], 0u);
}

TEST_F(ExportsTest, TurbofetchInCapitalsSetsTheSpecialMode) {
    // The hook must be in place before the scheduler starts, since the mode is expected right
    // afterwards; SchedulerEnd clears it again.
    pw::Hooks().processName = [] { return std::wstring(L"TURBOFETCH.EXE"); };
    StartScheduler();
    EXPECT_TRUE(pw::SpecialHostMode());
    pw::SchedulerEnd();
    EXPECT_FALSE(pw::SpecialHostMode());
}

}  // namespace
