// Peer tasks, peer connections and the block exchange in virtual time, with a test host in
// the download core's place: queries and their back-off, peer lists, handshakes and their
// retries, requests, resends and the estimator, data packets and their refusals, the
// answer-group check, remote requests for a file still downloading, VO finish ranges.
#include "peer_test_support.h"

#include "pw_share.h"
#include "pw_task.h"
#include "pw_upload.h"

#include <algorithm>
#include <cstring>
#include <set>

using namespace peertest;

namespace {

// The download core's side: a file of known bytes, which KiBs it has, and a journal.
struct Host {
    // 262,144 bytes make 256 blocks of 1 KiB, numbered 0 to 255, so block 256 is the first one
    // past the file. Param copies this value into the task record, so a test that wants another
    // size must set it before MakeTask.
    uint64_t size = 256 * 1024;
    std::set<uint32_t> have;   // KiBs that has_block answers for
    // Good for one event 0 only: OnEvent clears it after answering. A test fills it right before
    // the hand that raises the event.
    std::vector<uint32_t> give;  // what event 0 answers
    std::vector<int> events;
    // Runs parallel to events: words[i] is the raw record of events[i], so an event's fields are
    // looked up by its position in the other vector.
    std::vector<std::vector<P2P_EVENT_WORD>> words;
    struct Data {
        uint32_t key;
        int64_t offset;
        int64_t length;
        std::vector<uint8_t> bytes;
        int flag;
    };
    std::vector<Data> data;
    std::vector<int64_t> asked;
    std::string path;
    P2P_RANGE_RECORD ranges = {};
    bool fillRanges = true;
    int overfill = 0;
};

// Journals the offset before it looks at the answer, so an empty asked list proves that the core
// was not consulted at all, not merely that it said no. The path goes out whenever a buffer is
// given, even for a block that is then denied.
int __stdcall HasBlock(void* context, int64_t offset, int32_t length, char* path) {
    Host* h = static_cast<Host*>(context);
    h->asked.push_back(offset);
    EXPECT_EQ(length, 1024);
    if (path) strcpy(path, h->path.c_str());
    return h->have.count(static_cast<uint32_t>(offset / 1024)) ? 1 : 0;
}

// Copies the bytes into the journal so that a test can compare them after the callback has
// returned, without relying on how long the packet buffer lives.
int __stdcall OnData(void* context, uint32_t key, int64_t offset, int64_t length, const void* data, int32_t flag) {
    Host* h = static_cast<Host*>(context);
    const auto* b = static_cast<const uint8_t*>(data);
    h->data.push_back({key, offset, length, std::vector<uint8_t>(b, b + length), flag});
    return 1;
}

// Plays the core's event handler. The record is copied into the journal as 32 raw words before any
// answer is written, so the words show what the task passed in and not what the host filled in
// afterwards. Event 0 is answered with block numbers, event 3 with finish ranges and percentages.
int __stdcall OnEvent(int32_t event, P2P_TASK_EVENT* e) {
    Host* h = static_cast<Host*>(e->context);
    h->events.push_back(event);
    const P2P_EVENT_WORD* w = reinterpret_cast<const P2P_EVENT_WORD*>(e);
    h->words.emplace_back(w, w + 32);
    if (event == 0) {
        // Never writes more than the capacity the task offered; numbers in give beyond that are
        // lost with the clear below. With an empty give the count becomes 0, which means no blocks
        // to ask for.
        size_t n = 0;
        for (uint32_t b : h->give)
            if (n < e->capacity) e->blocks[n++] = b;
        e->count = n;
        h->give.clear();
    }
    if (event == 3 && h->fillRanges) {
        // On entry the count field holds the room the task offers, and the assignment below
        // overwrites the whole record, so it must be read first. With overfill 1 the host then
        // claims one range more than fits.
        const uint16_t capacity = e->ranges->count;
        *e->ranges = h->ranges;
        if (h->overfill) e->ranges->count = static_cast<uint16_t>(capacity + h->overfill);
        // Above 100 on purpose: the task summary has to clamp it, while the 40 must come through
        // unchanged.
        e->percent[0] = 150;
        e->percent[1] = 40;
    }
    return 0;
}

// The shifted term makes the KiBs differ: 13 x 1024 is a multiple of 256, so i * 13 alone would
// give the same bytes in each block, and data stored at a wrong block would pass. Byte 7 of block
// 4 is 7 x 13 + 4 = 95.
uint8_t ByteOf(uint64_t i) { return static_cast<uint8_t>((i * 13 + (i >> 10)) & 0xFF); }

class TaskTest : public PeerCoreTest {
protected:
    void SetUp() override {
        PeerCoreTest::SetUp();
        // Sixteen bytes from 0x30 to 0x3F. They must not all be zero, because create_p2p_task
        // refuses such a hash.
        for (int i = 0; i < 16; ++i) hash_[i] = static_cast<uint8_t>(0x30 + i);
    }
    void TearDown() override {
        // The task goes before the base class takes the core down. A test that deletes its task
        // itself must set handle_ to 0, or the delete would run a second time here.
        if (handle_) DeleteTask();
        PeerCoreTest::TearDown();
    }
    // Logs in and makes a started task whose first round has run (state 1).
    void MakeTask(uint32_t voMode = 0, const std::string& ini = "") {
        Configure("UploadThreadCount=0\r\n" + ini);
        LogIn(2);
        const P2P_TASK_PARAM p = Param(voMode);
        create_p2p_task(&handle_, &p);
        // A failed ASSERT leaves just this helper, not the calling test, which then goes on with
        // task_ still unset. That is why Find checks task_ for null.
        ASSERT_NE(handle_, 0u);
        start_p2p_task(handle_);
        Round();
        // Creating only queues the task; it enters the session's map when the queue runs. Looked
        // up before the round above, the handle would give null.
        task_ = pw::Session().FindTask(handle_);
        ASSERT_NE(task_, nullptr);
        EXPECT_EQ(task_->state(), 1);
    }
    // The task record of the test host's file.
    P2P_TASK_PARAM Param(uint32_t voMode = 0) {
        P2P_TASK_PARAM p = {};
        p.size = sizeof p;
        p.kind_flag = 1;
        p.vo_mode = voMode;
        p.p2p_task_has_block = HasBlock;
        p.p2p_task_on_data = OnData;
        p.p2p_task_on_event = OnEvent;
        // The callbacks get the address of the fixture's host, so a test may assign a fresh Host
        // to host_ between tasks, but the object itself must outlive the task.
        p.context = &host_;
        memcpy(p.file_hash, hash_, 16);
        p.file_size = host_.size;
        return p;
    }
    // Builds a super node's answer: user id at 2, file hash at 10, total number of sources at 26,
    // record count at 30, then 31 bytes a peer from 32. Two peers give 32 + 62 = 94 bytes. With
    // extra, trailing bytes are added that the count does not cover, which makes the length wrong.
    std::vector<uint8_t> PeerList(const std::vector<pw::PeerRecord>& peers, uint16_t code = 32, int extra = 0) {
        std::vector<uint8_t> p = Payload(code, 32 + 31 * peers.size() + extra);
        PutU64(p, 2, 4242);
        memcpy(&p[10], hash_, 16);
        // The number of sources the server claims to know, independent of how many records follow.
        // It comes back in event 1 and in the server log text.
        PutU32(p, 26, 77);
        PutU16(p, 30, static_cast<uint16_t>(peers.size()));
        for (size_t i = 0; i < peers.size(); ++i) peers[i].Write(&p[32 + 31 * i]);
        return p;
    }
    static pw::PeerRecord Peer(uint64_t id, const char* ip = "127.0.7.1", uint16_t port = 5000, uint8_t nat = 3) {
        pw::PeerRecord r;
        r.userId = id;
        r.ip = Ip(ip);
        r.port = port;
        r.natType = nat;
        return r;
    }
    // A hand answer; it copies the byte of the connection's checksum as a peer does, unless
    // `echo` names another.
    void Hand(uint64_t id, uint8_t result, const char* ip = "127.0.7.1", uint16_t port = 5000, int echo = -1) {
        std::vector<uint8_t> p = Payload(15, 36);
        memcpy(&p[2], hash_, 16);
        PutU64(p, 26, id);
        pw::peer_connection* c = Find(id);
        // An explicit echo wins, 0 included, which is why the default is -1. Otherwise the
        // connection's own byte is copied, and a hand for an unknown user id carries 0.
        p[34] = static_cast<uint8_t>(echo >= 0 ? echo : (c ? c->proof_ : 0));
        p[35] = result;
        Deliver(ip, port, p);
    }
    // Builds a whole datagram: type at 0, check at 1, hash at 5, sender at 21, block at 30, length
    // at 34, data from 36. A declared length other than -1 may contradict the real one, and flip
    // alters each data byte while the check stays valid, so such a packet is wrong only in
    // content.
    std::vector<uint8_t> DataPacket(uint64_t sender, uint32_t block, int length, int declared = -1,
                                    uint8_t flip = 0) {
        std::vector<uint8_t> p(36 + length);
        p[0] = 2;
        memcpy(&p[5], hash_, 16);
        PutU64(p, 21, sender);
        PutU32(p, 30, block);
        PutU16(p, 34, static_cast<uint16_t>(declared < 0 ? length : declared));
        for (int i = 0; i < length; ++i) p[36 + i] = ByteOf(block * 1024ull + i) ^ flip;
        // Must come last: the check covers everything from byte 5 to the end, so a field written
        // after it would make the packet fail for the wrong reason.
        PutU32(p, 1, peerwire::PacketCheck(&p[5], p.size() - 5));
        return p;
    }
    // Goes straight to the packet dispatcher, since DataPacket already returns a complete datagram
    // and not a payload.
    void SendData(const std::vector<uint8_t>& packet, const char* ip = "127.0.7.1", uint16_t port = 5000) {
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = Ip(ip);
        from.sin_port = htons(port);
        pw::ProcessPacket(from, static_cast<int>(packet.size()), packet.data());
    }
    pw::peer_connection* Find(uint64_t id) {
        if (!task_) return nullptr;
        // A linear search by user id. A null result is also how the tests prove that a peer has
        // been removed, so look a peer up again after a step that may drop it.
        for (pw::peer_connection* p : task_->peersForTests())
            if (p->record_.userId == id) return p;
        return nullptr;
    }
    // delete_p2p_task while logged in waits for the scheduler thread, which these tests drive
    // themselves: the stop runs here, the destroy at the next queue run.
    void DeleteTask() {
        const int32_t state = pw::Session().state_;
        // The state is changed only around the delete call and restored before the queue runs, so
        // the queued destroy runs under the same session state as the rest of the test.
        pw::Session().state_ = 4;
        EXPECT_EQ(delete_p2p_task(handle_), 1);
        pw::Session().state_ = state;
        pw::Session().RunQueue();
        handle_ = 0;
    }
    int EventCount(int e) const { return static_cast<int>(std::count(host_.events.begin(), host_.events.end(), e)); }

    Host host_;
    uint8_t hash_[16];
    P2P_HANDLE handle_ = 0;
    pw::CP2pTask* task_ = nullptr;
};

// Checks the refusals one at a time: an all-zero hash, a record size one byte too small or too
// large, and a second task for a hash already in use. A refusal has to show in the handle written
// back.
TEST_F(TaskTest, CreateRefusesBadRecordsAndASecondTaskForOneHash) {
    Configure("");
    P2P_TASK_PARAM p = {};
    p.size = sizeof p;
    p.file_size = 10;
    // A non-zero start value, so that a 0 afterwards proves that the refusing call wrote it.
    P2P_HANDLE h = 5;
    create_p2p_task(&h, &p);
    EXPECT_EQ(h, 0u) << "all-zero hash";
    memcpy(p.file_hash, hash_, 16);
    for (uint32_t size : {static_cast<uint32_t>(sizeof p - 1), static_cast<uint32_t>(sizeof p + 1)}) {
        p.size = size;
        h = 5;
        create_p2p_task(&h, &p);
        EXPECT_EQ(h, 0u) << size;
    }
    p.size = sizeof p;
    create_p2p_task(&handle_, &p);
    ASSERT_NE(handle_, 0u);
    // The first task is still waiting in the queue here, as the FindTask check below shows, so the
    // search for duplicates has to cover queued tasks as well as those in the map.
    create_p2p_task(&h, &p);
    EXPECT_EQ(h, 0u);
    EXPECT_NE(LogText().find("create_p2p_task 失败 filesize 10"), std::string::npos);
    EXPECT_EQ(pw::Session().FindTask(handle_), nullptr) << "in the map from the next round on";
    pw::Session().RunQueue();
}

// Steps virtual time in 100 ms rounds for 30 s, notes when the first super node is queried, and
// compares the gaps. Then it delivers a list and measures the long interval.
TEST_F(TaskTest, QueriesBackOffThenComeEveryTenMinutes) {
    MakeTask();
    Take();
    std::vector<uint32_t> at;
    const uint32_t start = clock_.TickMs();
    for (int i = 0; i < 300; ++i) {
        Round(100);
        for (const Sent& s : TakeCode(31)) {
            // The task queries both super nodes. Counting one of them gives one time stamp for
            // each query; with both, the gaps would be mixed with zeros.
            if (s.ip != Ip("127.0.9.1")) continue;
            ASSERT_EQ(s.payload.size(), 39u);
            EXPECT_EQ(peerwire::GetU64(&s.payload[2]), 4242u);
            EXPECT_EQ(memcmp(&s.payload[15], hash_, 16), 0);
            // Starts at 0 for the first query seen, so it also shows that none was sent and thrown
            // away before the loop began.
            EXPECT_EQ(s.payload[31], at.size()) << "the query counter";
            EXPECT_EQ(peerwire::GetU32(&s.payload[32]), 1000u);
            EXPECT_EQ(peerwire::GetU16(&s.payload[36]), 999);
            EXPECT_EQ(s.payload[38], 1);
            at.push_back(clock_.TickMs() - start);
        }
    }
    ASSERT_GE(at.size(), 9u);
    // Five gaps of one second, after which the gap grows with the number of queries sent: 6 s
    // after the sixth, 7 s after the seventh. Together they take 26 s, which fits the 30 s loop.
    // The tolerance of 100 ms is the length of one round.
    const uint32_t gaps[] = {1000, 1000, 1000, 1000, 1000, 6000, 7000, 8000};
    for (size_t i = 0; i < 8; ++i) EXPECT_NEAR(static_cast<double>(at[i + 1] - at[i]), gaps[i], 100.0) << i;
    tagP2SServerItem items[4];
    // A null buffer asks for the number of entries; the second call fills an array that has more
    // room than needed and still returns 2.
    EXPECT_EQ(get_p2phandle_serverlist(handle_, nullptr, 0), 2);
    ASSERT_EQ(get_p2phandle_serverlist(handle_, items, 4), 2);
    EXPECT_EQ(items[1].kind, 3u);
    EXPECT_EQ(items[1].server_id, 1001u);
    EXPECT_EQ(std::wstring(items[1].address), L"127.0.9.2");
    EXPECT_EQ(std::wstring(items[1].name), L"P2PSP");

    // A list moves the task on; with few peers it asks again only after ten minutes.
    Deliver("127.0.9.1", 9001, PeerList({}));
    EXPECT_EQ(task_->state(), 2);
    Take();
    const uint32_t last = start + at.back();
    uint32_t again = 0;
    // Zero in again means not seen yet. The 700 rounds bound the wait, so a query that never comes
    // ends the loop with 0 and fails the lower limit.
    for (int i = 0; i < 700 && !again; ++i) {
        Round(1000);
        if (!TakeCode(31).empty()) again = clock_.TickMs() - last;
    }
    EXPECT_GE(again, 600000u);
    // Rounds are a full second apart here, so a query due at 600,000 ms may be noticed up to one
    // round later; the last 100 ms are slack.
    EXPECT_LE(again, 601100u);
}

// Covers which records of a list become peers, how duplicates and the limit are counted in the
// log, and how the handle queries report the result.
TEST_F(TaskTest, PeerListsAddPeersOnceAndKeepBannedPeersAway) {
    MakeTask();
    std::vector<pw::PeerRecord> list = {Peer(0), Peer(11, "127.0.7.1", 0), Peer(12, "0.0.0.0"),
                                        Peer(13, "255.255.255.255"), Peer(4242), Peer(21), Peer(22, "127.0.7.2")};
    Deliver("127.0.9.1", 9001, PeerList(list, 32, 1));
    EXPECT_EQ(task_->PeerCount(), 0u) << "one byte too long: ignored";
    Deliver("127.0.9.1", 9001, PeerList(list));
    EXPECT_EQ(task_->PeerCount(), 2u);
    ASSERT_EQ(EventCount(1), 1);
    EXPECT_EQ(host_.words.back()[11], 2u);
    EXPECT_EQ(host_.words.back()[12], 2u);
    EXPECT_EQ(host_.words.back()[13], 77u);
    EXPECT_EQ(Find(21)->record_.superNodeIp, Ip("127.0.9.1")) << "zero super node: the first listed";
    // Lists of another code (high-speed sources) raise event 7.
    const std::vector<uint8_t> other = PeerList({Peer(21)}, 33);
    // ProcessPeerList is called directly instead of through a delivered packet, so the test has to
    // hold the task's lock itself.
    task_->Lock();
    task_->ProcessPeerList(33, other.data(), static_cast<int>(other.size()), clock_.TickMs());
    task_->Unlock();
    EXPECT_EQ(EventCount(7), 1);
    EXPECT_NE(LogText().find("本次高速源查询总计1, 重复1, 有效0"), std::string::npos);

    // A list holds at most 46 records in one datagram: two lists of 40 and 30.
    std::vector<pw::PeerRecord> many, more;
    for (uint64_t i = 0; i < 40; ++i) many.push_back(Peer(100 + i));
    for (uint64_t i = 40; i < 70; ++i) more.push_back(Peer(100 + i));
    Deliver("127.0.9.1", 9001, PeerList(many));
    Deliver("127.0.9.1", 9001, PeerList(more));
    // The task stops at 65 peers. It held 2, the first list brings it to 42, and of the next 30
    // just 65 - 42 = 23 are taken. The rest are neither duplicates nor valid in the log.
    EXPECT_EQ(task_->PeerCount(), 65u);
    EXPECT_NE(LogText().find("本次查询总计30, 重复0, 有效23"), std::string::npos);
    P2P_HANDLE_INFO info = {};
    info.size = sizeof info;
    EXPECT_EQ(p2p_get_handle_info(handle_, &info), 1);
    EXPECT_EQ(info.peers, 65u);
    unsigned count = 0;
    EXPECT_EQ(get_p2phandle_peerinfo(handle_, nullptr, &count), 1);
    EXPECT_EQ(count, 65u);
    std::vector<P2P_PEER_INFO> peers(3);
    // On input the count is the room in the array, on output the number of peers. The first three
    // come in the order they were added: 21, 22, 100.
    count = 3;
    EXPECT_EQ(get_p2phandle_peerinfo(handle_, peers.data(), &count), 1);
    EXPECT_EQ(peers[2].user_id, 100u);
    EXPECT_EQ(peers[2].nat_type, 3);
    int listed = 0, connected = 0;
    p2p_get_handle_natstat(handle_, &listed, &connected);
    EXPECT_EQ(listed, 65);
    wchar_t text[400];
    // With a null buffer the call returns the length needed, which must equal what the filling
    // call returns.
    const int n = get_p2phandle_serverlog(handle_, nullptr, 0);
    EXPECT_EQ(get_p2phandle_serverlog(handle_, text, 400), n);
    EXPECT_NE(std::wstring(text).find(L"服务器上总共有源:77, 有效源:65"), std::wstring::npos);
}

// Lets a listed peer stay silent until the task gives it up, for three network situations, and
// counts the checksum requests (14) and call-me requests (8). In the public case the first try
// sends a checksum alone and three retries send both, hence 4 and 3.
TEST_F(TaskTest, APeerThatNeverAnswersIsTriedFourTimesThenShunnedForThirtyMinutes) {
    struct Case {
        const char* name;
        uint32_t lanIp;
        uint8_t ownNat, peerNat;
        int checksums, callmes;
        const char* lastIp;
    } cases[] = {
        {"public peer", 0, 0x03, 3, 4, 3, "127.0.7.1"},
        {"LAN peer", inet_addr("192.168.7.9"), 0x03, 3, 4, 1, "127.0.7.1"},
        {"public node, symmetric peer", 0, 0x13, 4, 1, 3, "127.0.7.1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MakeTask();
        pw::Self().natType = c.ownNat;
        pw::Self().publicIp = Ip("127.0.7.200");
        pw::PeerRecord r = Peer(31, "127.0.7.1", 5000, c.peerNat);
        r.lanIp = c.lanIp;
        r.lanPort = 6000;
        Deliver("127.0.9.1", 9001, PeerList({r}));
        Take();
        int checksums = 0, callmes = 0;
        std::string lastChecksumTo;
        // Ends as soon as the task drops the peer; the 50 rounds only keep a peer that is never
        // dropped from looping for ever.
        for (int i = 0; i < 50 && task_->PeerCount() == 1; ++i) {
            Round(1000);
            for (const Sent& s : Take()) {
                if (s.code() == 14) {
                    ++checksums;
                    EXPECT_EQ(s.payload.size(), 35u);
                    lastChecksumTo = pw::AddressText(s.ip);
                }
                // Call-me requests go through the super nodes, not to the peer. Counting those to
                // one super node gives one for each retry.
                if (s.code() == 8 && s.ip == Ip("127.0.9.1")) {
                    ++callmes;
                    ASSERT_EQ(s.payload.size(), 61u);
                    EXPECT_EQ(peerwire::GetU64(&s.payload[47]), 31u);
                    EXPECT_EQ(memcmp(&s.payload[22], hash_, 16), 0);
                }
            }
        }
        EXPECT_EQ(checksums, c.checksums);
        EXPECT_EQ(callmes, c.callmes);
        // The symmetric case sends a single checksum, so there is no last retry whose address
        // could be compared.
        if (c.checksums > 1) {
            EXPECT_EQ(lastChecksumTo, c.lastIp);
        }
        EXPECT_EQ(task_->PeerCount(), 0u);
        EXPECT_EQ(EventCount(6), 1);
        EXPECT_NE(LogText().find("尝试次数已达上限"), std::string::npos);
        // Listed again within 30 minutes: a duplicate; after that, a new peer.
        Deliver("127.0.9.1", 9001, PeerList({r}));
        EXPECT_EQ(task_->PeerCount(), 0u);
        // Exactly 30 minutes in milliseconds. Together with the time since the drop the shun has
        // run out, and the same record counts as a new peer.
        clock_.Advance(1800000);
        Deliver("127.0.9.1", 9001, PeerList({r}));
        EXPECT_EQ(task_->PeerCount(), 1u);
        // MakeTask configures and logs in anew for the next case, so the state of this one is
        // taken down by hand, the task first. DeleteTask also clears handle_, so TearDown has
        // nothing left to delete after the last case.
        DeleteTask();
        host_ = Host();
        pw::DeleteShares();
        pw::DeletePool();
        pw::MainSocket().Close();
        pw::MainSocket().EndSocketLibrary();
        pw::SuperNodes().clear();
    }
}

// Follows one peer from list to hand to request to data, then sends packets that differ from a
// good one in one respect each.
TEST_F(TaskTest, AHandOpensTheWayForRequestsAndDataReachTheCore) {
    MakeTask();
    Deliver("127.0.9.1", 9001, PeerList({Peer(41)}));
    Round();
    Take();
    // Set before the hand, because the hand itself raises event 0. Blocks 3, 4 and 5 exist;
    // 1,000,000 lies past the 256 blocks of the file, and 0xFFFFFFFF is -1.
    host_.give = {3, 4, 5, 1000000, 0xFFFFFFFF};
    Hand(41, 0, "127.0.7.50", 5050);  // from another address than listed: taken
    pw::peer_connection* p = Find(41);
    ASSERT_NE(p, nullptr);
    EXPECT_TRUE(p->connected_);
    EXPECT_EQ(p->record_.ip, Ip("127.0.7.50"));
    ASSERT_EQ(EventCount(0), 1);
    EXPECT_EQ(host_.words.back()[3], 41u);
    EXPECT_EQ(host_.words.back()[9], 72u);
    EXPECT_EQ(p->queue_.size(), 3u) << "numbers past the file and -1 are dropped";
    EXPECT_EQ(TakeCode(48).size(), 1u) << "a swap version after the hand";
    Round();
    std::vector<Sent> requests = TakeCode(16);
    ASSERT_EQ(requests.size(), 1u);
    const std::vector<uint8_t>& q = requests[0].payload;
    // A request has 29 fixed bytes with the block count at 28, then four bytes a block: 41 bytes
    // for the three blocks.
    ASSERT_EQ(q.size(), 29u + 4 * 3);
    EXPECT_EQ(q[28], 3);
    EXPECT_EQ(peerwire::GetU32(&q[29]), 3u);
    EXPECT_EQ(requests[0].ip, Ip("127.0.7.50"));

    SendData(DataPacket(41, 4, 1024), "127.0.7.50", 5050);
    ASSERT_EQ(host_.data.size(), 1u);
    EXPECT_EQ(host_.data[0].key, 41u);
    EXPECT_EQ(host_.data[0].offset, 4 * 1024);
    EXPECT_EQ(host_.data[0].length, 1024);
    EXPECT_EQ(host_.data[0].flag, 1);
    EXPECT_EQ(host_.data[0].bytes[7], ByteOf(4 * 1024 + 7));
    EXPECT_EQ(p->answers_, 1u);
    // The counters in the shared run block move with the delivery: 1,024 bytes, one success and
    // one try.
    EXPECT_EQ(peerwire::GetU64(pw::Shares().runBlock() + pw::kStatDownBytes), 1024u);
    EXPECT_EQ(peerwire::GetU32(pw::Shares().runBlock() + pw::kStatDownOk), 1u);
    EXPECT_EQ(peerwire::GetU32(pw::Shares().runBlock() + pw::kStatDownTries), 1u);

    // What the core must never see: refused before any bookkeeping.
    struct Bad {
        // Block 5 was requested and still has not been answered, so a refusal here comes from the
        // named defect and not from an unwanted block. Block 256 starts at byte 262,144, exactly
        // the file size. The declared case claims 200 data bytes in a datagram that carries 100.
        const char* name;
        std::vector<uint8_t> packet;
    } bad[] = {
        {"length 0", DataPacket(41, 5, 0)},
        {"length 1025", DataPacket(41, 5, 1025)},
        {"declared beyond the datagram", DataPacket(41, 5, 100, 200)},
        {"block past the file", DataPacket(41, 256, 10)},
        {"unknown sender", DataPacket(99, 5, 1024)},
    };
    for (Bad& b : bad) {
        SCOPED_TRACE(b.name);
        SendData(b.packet, "127.0.7.50", 5050);
        EXPECT_EQ(host_.data.size(), 1u);
        EXPECT_EQ(p->answers_, 1u);
    }
    // A 1,000-byte piece is delivered but takes no part in the check.
    SendData(DataPacket(41, 3, 1000), "127.0.7.50", 5050);
    // Delivery accepts any length from 1 to 1,024 that fits the file, so the short piece is passed
    // on with its real length.
    EXPECT_EQ(host_.data.size(), 2u);
    EXPECT_EQ(host_.data[1].length, 1000);
}

TEST_F(TaskTest, DataPastTheEndOfASmallFileIsRefused) {
    // Makes block 10 the last one, with 100 bytes in it. The limit is therefore offset plus length
    // against the file size: 10,240 + 101 is one too many, 10,240 + 100 just fits.
    host_.size = 10 * 1024 + 100;
    MakeTask();
    Deliver("127.0.9.1", 9001, PeerList({Peer(41)}));
    Hand(41, 0);
    SendData(DataPacket(41, 10, 101));
    EXPECT_TRUE(host_.data.empty()) << "101 bytes where the file holds 100";
    SendData(DataPacket(41, 10, 100));
    EXPECT_EQ(host_.data.size(), 1u);
}

// With VO mode 0 a hand with result 5 is a failure like any other; a task made with VO mode 2
// turns the same answer into a VO peer.
TEST_F(TaskTest, HandResultsOtherThanZeroFailTheConnection) {
    MakeTask(0);
    Deliver("127.0.9.1", 9001, PeerList({Peer(51), Peer(52)}));
    Round();
    Hand(51, 5);
    Hand(52, 2);
    EXPECT_TRUE(Find(51)->failed_);
    EXPECT_TRUE(Find(52)->failed_);
    const std::string log = LogText();
    EXPECT_NE(log.find("HAND [peer: 51, Inner(PortRestricted), ip: 127.0.7.1      : 5000] FAIL:边下边上"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("FAIL:通道满"), std::string::npos);
    // The hand only marks the connection as failed, which is why Find still returned both above.
    // The next round removes them and raises event 6 once for each.
    Round(1000);
    EXPECT_EQ(task_->PeerCount(), 0u);
    EXPECT_EQ(EventCount(6), 2);
}

// Drives two connections that live on the stack and are not in the task's peer list, so the clock
// values passed in are the only time they see.
TEST_F(TaskTest, TheEstimatorAndTheResendSchedule) {
    MakeTask();
    pw::peer_connection p(task_, Peer(61), clock_.TickMs());
    uint32_t now = clock_.TickMs();
    for (int i = 0; i < 50; ++i) p.Estimate(0, now += 1000);
    // Fifty samples of 0 do not bring the estimate to 0: it stays at 50, and the resend base at
    // twice that. Without such a floor a very quick peer would be sent resends almost
    // continuously.
    EXPECT_EQ(p.smoothed_, 50u);
    EXPECT_EQ(p.resendBase_, 100u);
    for (int i = 0; i < 200; ++i) p.Estimate(1000, now += 1000);
    EXPECT_GT(p.smoothed_, 980u) << "approaches 1,000 in integer steps";
    const uint32_t before = p.smoothed_;
    // Comes 10 ms after the last sample taken, so it is ignored; the 50 would otherwise pull the
    // estimate down.
    p.Estimate(50, now + 10);
    EXPECT_EQ(p.smoothed_, before) << "one sample a second";

    // Resends after 4, 4.5, ... 7.5 times the base, then the series starts again.
    pw::peer_connection q(task_, Peer(62), now);
    q.resendBaseInUse_ = 100;
    const uint32_t block = 7;
    q.AddBlocks(&block, 1);
    Take();
    // The first call sends the original request and not a resend, so resends_ must equal the
    // number of gaps collected below.
    ASSERT_TRUE(q.SendBlockRequest(now));
    std::vector<uint32_t> gaps;
    uint32_t last = now;
    for (uint32_t t = now + 1; t < now + 9000; ++t)
        if (q.SendBlockRequest(t)) {
            gaps.push_back(t - last);
            last = t;
        }
    ASSERT_GE(gaps.size(), 10u);
    // With a base of 100 the waits are 400, 450 and so on up to 750 ms, and a resend goes out only
    // once more than that has passed. Stepping by 1 ms therefore gives 401, 451 and so on, and
    // after eight steps 401 again.
    const uint32_t want[] = {401, 451, 501, 551, 601, 651, 701, 751, 401, 451};
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(gaps[i], want[i]) << i;
    EXPECT_EQ(q.resends_, gaps.size());
}

// Sets the measured rate directly and reads back how many blocks the connection wants queued.
// QueueTarget also updates window_, so it must be called before the window is compared.
TEST_F(TaskTest, QueueTargetsFollowTheReceiveRate) {
    MakeTask();
    pw::peer_connection p(task_, Peer(71), clock_.TickMs());
    struct Case {
        float kibPerSecond;
        size_t target;
        uint8_t window;
    } cases[] = {{5, 16, 4}, {11, 32, 8}, {33, 64, 16}, {65, 96, 16}, {129, 128, 16}};
    for (const Case& c : cases) {
        // The meter counts bytes per second, so 11 KiB/s is stored as 11,264.
        p.meter_.averages[2] = c.kibPerSecond * 1024;
        EXPECT_EQ(p.QueueTarget(), c.target) << c.kibPerSecond;
        EXPECT_EQ(p.window_, c.window) << c.kibPerSecond;
    }
    // Fast traffic on the task's LAN meter reduces a peer outside the LAN to one block. The peer's
    // own rate is still 129 KiB/s from the last case, yet once marked as LAN it gets 16 and not
    // 128.
    task_->lanMeter().averages[2] = 201 * 1024;
    EXPECT_EQ(p.QueueTarget(), 1u);
    p.lan_ = true;
    EXPECT_EQ(p.QueueTarget(), 16u);
}

// Checks the task's own limit and the process-wide one separately. Charge counts in KiB, while
// both limits are in bytes per second.
TEST_F(TaskTest, BudgetsStopTheAskingBelowEightKiB) {
    MakeTask();
    const uint32_t now = clock_.TickMs();
    EXPECT_TRUE(task_->BudgetsAllow(now));
    p2p_task_limit_speed(handle_, 100000);
    task_->Charge(89, now);
    EXPECT_TRUE(task_->BudgetsAllow(now)) << "100,000 - 91,136 = 8,864 left";
    // Leaves 7,840 bytes, less than the 8,192 that must remain before more is asked for.
    task_->Charge(1, now);
    EXPECT_FALSE(task_->BudgetsAllow(now));
    EXPECT_TRUE(task_->BudgetsAllow(now + 1000)) << "a new second";
    // 0 lifts the task's limit, so from here on only the process-wide limit can refuse: 9,000 is
    // enough, but 9,000 - 1,024 = 7,976 is not.
    p2p_task_limit_speed(handle_, 0);
    set_p2p_download_speed_max(9000);
    EXPECT_TRUE(task_->BudgetsAllow(now + 1000));
    task_->Charge(1, now + 1000);
    EXPECT_FALSE(task_->BudgetsAllow(now + 1000)) << "the process-wide budget";
    // This setting belongs to the process and not to the task, so it would slow down the tests
    // that follow.
    set_p2p_download_speed_max(0);
}

// Three peers answer the same block, one with different bytes. Peers are judged by how many gave
// the same answer, since the task cannot tell which bytes are right.
TEST_F(TaskTest, ThePeersOutsideTheLargestAnswerGroupAreRemoved) {
    MakeTask();
    Deliver("127.0.9.1", 9001, PeerList({Peer(81, "127.0.7.1"), Peer(82, "127.0.7.2"), Peer(83, "127.0.7.3")}));
    Hand(81, 0, "127.0.7.1");
    Hand(82, 0, "127.0.7.2");
    Hand(83, 0, "127.0.7.3");
    SendData(DataPacket(81, 9, 1024), "127.0.7.1");
    // The first full block that arrives becomes the one whose answers are compared.
    EXPECT_EQ(task_->checkBlock(), 9);
    SendData(DataPacket(83, 9, 1024, -1, 0x55), "127.0.7.3");
    EXPECT_EQ(task_->PeerCount(), 3u) << "two groups of one: nobody is reported";
    // Now 81 and 82 form a group of two against 83 alone, so the tie is broken and the smaller
    // group goes.
    SendData(DataPacket(82, 9, 1024), "127.0.7.2");
    EXPECT_EQ(task_->PeerCount(), 2u);
    EXPECT_EQ(Find(83), nullptr);
    ASSERT_EQ(EventCount(5), 1);
    // Finds the position of event 5 instead of taking the last record, because other events may
    // follow it.
    const size_t at = std::find(host_.events.begin(), host_.events.end(), 5) - host_.events.begin();
    EXPECT_EQ(host_.words[at][3], 83u);
    EXPECT_EQ(host_.words[at][9], 72u);
    EXPECT_NE(LogText().find("shit : answer groups:2 block_id:9"), std::string::npos);
    EXPECT_NE(LogText().find("shit, peers: 1, buf_prefix"), std::string::npos);
    // Listed again: a duplicate for 30 minutes.
    Deliver("127.0.9.1", 9001, PeerList({Peer(83, "127.0.7.3")}));
    EXPECT_EQ(task_->PeerCount(), 2u);
    EXPECT_NE(LogText().find("重复1, 有效0"), std::string::npos);
    // The check block goes first to a peer that has not answered it.
    Deliver("127.0.9.1", 9001, PeerList({Peer(84, "127.0.7.4")}));
    host_.give = {20, 21};
    Hand(84, 0, "127.0.7.4");
    ASSERT_NE(Find(84), nullptr);
    // The host gave two blocks, 20 and 21; the third entry is the check block 9, which the task
    // puts in front by itself.
    ASSERT_EQ(Find(84)->queue_.size(), 3u);
    EXPECT_EQ(Find(84)->queue_.front().block, 9u);
}

// Requests from others for the file that this task is still downloading. A requester first has to
// return a probe byte sent to its address; then each block is looked up with the core, and a
// missing one ends in a reset and a ban.
TEST_F(TaskTest, RemoteRequestsAreServedOnlyToKnownRequestersAndWhatTheCoreHas) {
    MakeTask(0, "SyncIO=1\r\n");
    const std::wstring data = appFolder_ + L"part.vqtp";
    std::string bytes(256 * 1024, '\0');
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(ByteOf(i));
    ASSERT_TRUE(wltest::WriteWholeFile(data, bytes));
    // HasBlock hands this path to the task, so the bytes served come from the partly downloaded
    // file and not from a shared one.
    host_.path = pw::AnsiPath(data.c_str());
    host_.have = {1, 2, 3};
    host_.ranges.kind = 2;
    host_.ranges.unit = 16384;
    host_.ranges.width = 8;
    host_.ranges.count = 1;
    Take();
    auto request = [&](uint64_t who, std::vector<uint32_t> blocks, int cut = 0, const char* ip = "127.0.6.1") {
        std::vector<uint8_t> p = Payload(16, 29 + 4 * blocks.size() - cut);
        memcpy(&p[2], hash_, 16);
        PutU64(p, 18, who);
        p[28] = static_cast<uint8_t>(blocks.size());
        // With cut the payload is shorter than the count says, and the last condition keeps the
        // helper inside it. Three blocks with cut 1 leave 40 bytes, so blocks 1 and 2 are written
        // and the third, at 37 to 40, is not.
        for (size_t i = 0; i < blocks.size() && 29 + 4 * i + 4 <= p.size(); ++i) PutU32(p, 29 + 4 * i, blocks[i]);
        Deliver(ip, 7000, p);
    };
    auto dataSent = [&] {
        size_t n = 0;
        // Take empties the journal of sent packets, so anything else a test wants to see from the
        // same step must be taken before this is called.
        for (const Sent& s : Take()) n += (!s.packet.empty() && s.packet[0] == 2) ? 1 : 0;
        return n;
    };
    // Addresses that never answer the probe, or answer it with a wrong byte, draw no data
    // and receive no more bytes than they sent (a reflection would multiply them).
    struct Victim {
        const char* ip;
        bool guesses;
    } victims[] = {{"127.0.6.77", false}, {"127.0.6.78", true}};
    for (const Victim& v : victims) {
        SCOPED_TRACE(v.ip);
        size_t in = 0, out = 0, data = 0;
        std::vector<uint8_t> c = Payload(14, 35);
        memcpy(&c[2], hash_, 16);
        PutU64(c, 26, 92);
        Deliver(v.ip, 7000, c);
        in += 20 + 35;
        for (int i = 0; i < 4; ++i) {
            std::vector<uint32_t> sixteen;
            for (uint32_t b = 0; b < 16; ++b) sixteen.push_back(b);
            request(92, sixteen, 0, v.ip);
            in += 20 + 29 + 64;
            if (v.guesses) {
                std::vector<uint8_t> h = Payload(15, 36);
                memcpy(&h[2], hash_, 16);
                PutU64(h, 26, 92);
                // Flipping one bit of the right byte makes the guess wrong for certain; a fixed
                // value could match by chance.
                h[34] = static_cast<uint8_t>(pw::Session().proofs_.probeByteForTests(Ip(v.ip), 7000) ^ 0x80);
                Deliver(v.ip, 7000, h);
                in += 20 + 36;
            }
            // Lets timed sends happen between requests, so that repeated probes are counted in the
            // bytes sent as well.
            Round(500);
        }
        for (const Sent& s : Take())
            if (s.ip == Ip(v.ip)) {
                out += s.packet.size();
                data += s.packet[0] == 2 ? 1 : 0;
            }
        EXPECT_EQ(data, 0u);
        // The silent address sent 55 bytes and four requests of 113, 507 in all, and must not get
        // more than that back. Both sums include the 20-byte header of each packet.
        EXPECT_LE(out, in);
        EXPECT_TRUE(host_.asked.empty());
    }
    // A requester that asked the checksum question (hand 5: downloading while uploading), then
    // echoes the probe that its first request drew: the held request is served.
    std::vector<uint8_t> c = Payload(14, 35);
    memcpy(&c[2], hash_, 16);
    PutU64(c, 26, 91);
    Deliver("127.0.6.1", 7000, c);
    std::vector<Sent> hand = TakeCode(15);
    ASSERT_EQ(hand.size(), 1u);
    EXPECT_EQ(hand[0].payload[35], 5);
    request(91, {1, 2, 3}, 1);
    EXPECT_TRUE(host_.asked.empty()) << "29 + 4 x 3 bytes do not fit";
    request(91, {1, 2, 3});
    EXPECT_TRUE(host_.asked.empty()) << "served before the proof";
    std::vector<Sent> probe = TakeCode(14);
    ASSERT_EQ(probe.size(), 1u);
    EXPECT_EQ(probe[0].ip, Ip("127.0.6.1"));
    EXPECT_EQ(probe[0].port, 7000);
    // Must differ from 0, the value that stands in the field when a hand fills in nothing.
    EXPECT_NE(probe[0].payload[34], 0);
    EXPECT_EQ(memcmp(&probe[0].payload[2], hash_, 16), 0);
    std::vector<uint8_t> echo = Payload(15, 36);
    memcpy(&echo[2], hash_, 16);
    PutU64(echo, 26, 91);
    echo[34] = probe[0].payload[34];
    // The result is not 0, so it is the echoed byte that lets the requester in and not a
    // successful hand.
    echo[35] = 1;
    Deliver("127.0.6.1", 7000, echo);
    // The request held back earlier is now carried out without being sent again: blocks 1, 2 and
    // 3, beginning at offset 1,024.
    EXPECT_EQ(host_.asked.size(), 3u);
    EXPECT_EQ(host_.asked[0], 1024);
    EXPECT_EQ(dataSent(), 3u);
    // Let in, the next request is served at once.
    host_.asked.clear();
    request(91, {1}, 0, "127.0.6.1");
    EXPECT_EQ(host_.asked.size(), 1u);
    EXPECT_EQ(dataSent(), 1u);
    host_.asked.clear();
    // A block the core lacks: told to reset, banned for 10 s.
    host_.asked.clear();
    request(91, {2, 9});
    std::vector<Sent> reset = TakeCode(52);
    ASSERT_EQ(reset.size(), 1u);
    // 48 bytes of packet header, 23 of range record header, and the single range of 8 bytes the
    // host reports.
    EXPECT_EQ(reset[0].payload.size(), 48u + 23 + 8);
    EXPECT_EQ(reset[0].payload[48 + 2], 1) << "reset";
    EXPECT_EQ(reset[0].payload[32], 0) << "no reply wanted";
    EXPECT_NE(LogText().find("send VO reset download queue to"), std::string::npos);
    host_.asked.clear();
    // Five seconds into the ban the requester gets silence, not even another reset, and the core
    // is not asked. The next step brings the total to 10,001 ms, just past the ban, and the
    // earlier proof still holds.
    clock_.Advance(5000);
    request(91, {1});
    EXPECT_TRUE(host_.asked.empty());
    EXPECT_TRUE(Take().empty());
    clock_.Advance(5001);
    request(91, {1});
    EXPECT_EQ(host_.asked.size(), 1u);
    EXPECT_EQ(dataSent(), 1u);
}

// Starts with the reading of single values from a range record, then follows the finish ranges
// that VO peers exchange with 52 and 53.
TEST_F(TaskTest, RangeRecordsAndVoFinishRanges) {
    P2P_RANGE_RECORD r = {};
    r.width = 16;
    r.unit = 1;
    r.count = 1;
    // With width 16 a range is two values of 8 bytes, so index 1 is found 8 bytes in and reads
    // 9,999, while the untouched index 0 reads 0. A width that is not supported, such as 3, yields
    // 0.
    peerwire::PutU64(r.ranges + 8, 9999);
    EXPECT_EQ(pw::RangeValue(r, 0), 0u);
    EXPECT_EQ(pw::RangeValue(r, 1), 9999u);
    r.width = 3;
    EXPECT_EQ(pw::RangeValue(r, 1), 0u);

    MakeTask(2);
    Deliver("127.0.9.1", 9001, PeerList({Peer(95), Peer(96, "127.0.7.2")}));
    Round();
    host_.ranges.kind = 2;
    host_.ranges.unit = 0;  // nothing finished: never sent
    host_.ranges.width = 8;
    Take();
    Hand(95, 5);
    EXPECT_TRUE(Find(95)->vo_);
    EXPECT_TRUE(TakeCode(52).empty());
    // A record that the core fills beyond its capacity is not sent either.
    host_.ranges.unit = 16384;
    host_.ranges.count = 1;
    host_.overfill = 1;
    clock_.Advance(15000);
    Hand(96, 5, "127.0.7.2");
    EXPECT_TRUE(TakeCode(52).empty());
    host_.overfill = 0;
    clock_.Advance(15000);
    Round();
    // Clears whatever the round before it sent, so that the packets counted below come from the
    // single round after the 36 s.
    Take();
    clock_.Advance(36000);
    Round();
    std::vector<Sent> sent = TakeCode(52);
    // One for each VO peer, 95 and 96. These timed ones ask for a reply, unlike the ones sent by
    // p2p_notify_new_finish.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload.size(), 48u + 23 + 8);
    EXPECT_EQ(sent[0].payload[32], 1) << "need reply";
    EXPECT_EQ(peerwire::GetU32(&sent[0].payload[48 + 3]), 16384u);

    // A 53 from a VO peer: event 4 with its ranges; its reset empties the queue.
    Find(95)->queue_.push_back(pw::RequestEntry{1, 3, 0, 0, 0});
    std::vector<uint8_t> a = Payload(53, 71 + 16);
    memcpy(&a[2], hash_, 16);
    PutU64(a, 24, 95);
    // The range record begins at 48: kind here, the reset flag at 50, unit at 51, width at 59,
    // count at 61 and the ranges from 71. The end value of the first 16-byte range therefore
    // stands at 79.
    a[48] = 2;
    a[50] = 1;
    PutU32(a, 51, 1);
    PutU16(a, 59, 16);
    PutU16(a, 61, 1);
    PutU64(a, 79, 9999);
    const size_t before = host_.events.size();
    Deliver("127.0.7.1", 5000, a);
    ASSERT_GT(host_.events.size(), before);
    EXPECT_EQ(host_.events[before], 4);
    EXPECT_TRUE(Find(95)->queue_.empty());
    EXPECT_NE(LogText().find("recv VO download queue reset from"), std::string::npos);
    // Width x count past the packet: dropped by the session; past the record: by the task.
    PutU16(a, 61, 200);
    const size_t seen = host_.events.size();
    Deliver("127.0.7.1", 5000, a);
    EXPECT_EQ(host_.events.size(), seen);
    // A 53 from an unknown sender makes a VO peer.
    PutU16(a, 61, 1);
    PutU64(a, 24, 97);
    Deliver("127.0.7.9", 5009, a);
    ASSERT_NE(Find(97), nullptr);
    EXPECT_TRUE(Find(97)->vo_);

    // p2p_notify_new_finish sends the record as it is to every VO peer.
    P2P_RANGE_RECORD mine = host_.ranges;
    mine.reset = 1;
    Take();
    EXPECT_EQ(p2p_notify_new_finish(handle_, &mine), 1);
    sent = TakeCode(52);
    // Peers 95 and 96 became VO peers by their hands and 97 by its own 53, so the record goes out
    // three times, with the reset flag as the caller set it.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].payload[48 + 2], 1);
    EXPECT_EQ(sent[0].payload[32], 0);

    // The task summary asks event 3 afresh (the cache is not used): the percentages clamped
    // to 100, kind 2 for the kind flag the record set.
    const size_t asked = static_cast<size_t>(std::count(host_.events.begin(), host_.events.end(), 3));
    pw::P2P_TASK_SUMMARY summary = {};
    task_->Summary(&summary);
    EXPECT_EQ(static_cast<size_t>(std::count(host_.events.begin(), host_.events.end(), 3)), asked + 1);
    EXPECT_EQ(memcmp(summary.hash, hash_, 16), 0);
    EXPECT_EQ(summary.percent[0], 100);
    EXPECT_EQ(summary.percent[1], 40);
    EXPECT_EQ(summary.kind, 2);
}

// Stops the task by the same steps as DeleteTask but leaves out the queue run, so that a packet
// can arrive between the stop and the destroy.
TEST_F(TaskTest, NoCallbackFollowsADelete) {
    MakeTask();
    Deliver("127.0.9.1", 9001, PeerList({Peer(41)}));
    host_.give = {1, 2};
    Hand(41, 0);
    const size_t events = host_.events.size();
    const P2P_HANDLE h = handle_;
    const int32_t state = pw::Session().state_;
    pw::Session().state_ = 4;
    EXPECT_EQ(delete_p2p_task(h), 1);
    pw::Session().state_ = state;
    SendData(DataPacket(41, 1, 1024));  // the task is stopped: nothing reaches the core
    // This round runs the queue and destroys the task, after which the handle leads nowhere. No
    // event may be raised on the way either.
    Round(1000);
    EXPECT_TRUE(host_.data.empty());
    EXPECT_EQ(host_.events.size(), events);
    EXPECT_EQ(pw::Session().FindTask(h), nullptr);
    handle_ = 0;
}

// A data packet names its sender by a user id that anyone can write: only the address and
// port in use count, and nothing moves the connection but a handshake.
TEST_F(TaskTest, DataFromAnyOtherAddressThanTheOneInUseIsDroppedAndCounted) {
    MakeTask();
    Deliver("127.0.9.1", 9001, PeerList({Peer(41)}));
    Round();
    host_.give = {3, 4, 5};
    Hand(41, 0);
    pw::peer_connection* p = Find(41);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->connected_);
    Take();
    // Other address with the right port, right address with another port, and both different: each
    // part alone has to be enough for a refusal.
    struct Forger {
        const char* ip;
        uint16_t port;
    } forgers[] = {{"127.0.7.66", 5000}, {"127.0.7.1", 5001}, {"127.0.0.1", 40000}};
    for (const Forger& f : forgers) {
        SCOPED_TRACE(std::string(f.ip) + ":" + std::to_string(f.port));
        const uint64_t refused = Refused();
        // Known sender, requested block and valid check, so nothing but the source can stop this
        // packet. The altered bytes would show if they got through.
        SendData(DataPacket(41, 4, 1024, -1, 0x5A), f.ip, f.port);
        EXPECT_TRUE(host_.data.empty()) << "forged bytes reached the file";
        EXPECT_EQ(p->answers_, 0u);
        EXPECT_EQ(Refused(), refused + 1);
        EXPECT_EQ(p->record_.ip, Ip("127.0.7.1"));
        EXPECT_EQ(p->record_.port, 5000);
        Round(200);
        for (const Sent& s : Take()) EXPECT_FALSE(s.ip == Ip(f.ip) && s.port == f.port) << "the forger got code " << s.code();
    }
    // The peer's own data still count.
    SendData(DataPacket(41, 4, 1024));
    ASSERT_EQ(host_.data.size(), 1u);
    EXPECT_EQ(host_.data[0].bytes[7], ByteOf(4 * 1024 + 7));
}

// A hand from a new address moves a connection only when it echoes the byte of our checksum
// and call-me requests, which only who received them knows.
TEST_F(TaskTest, AHandFromANewAddressMustEchoTheRequestsByte) {
    MakeTask();
    // The same values as in the public peer case above, in which retries send call-me requests as
    // well as checksums.
    pw::Self().natType = 0x03;
    pw::Self().publicIp = Ip("127.0.7.200");
    Deliver("127.0.9.1", 9001, PeerList({Peer(41)}));
    Take();
    Round();
    pw::peer_connection* p = Find(41);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(p->proof_, 0);
    std::vector<Sent> checksum = TakeCode(14);
    ASSERT_EQ(checksum.size(), 1u);
    EXPECT_EQ(checksum[0].payload[34], p->proof_);
    Round(10001);  // the first retry: a call-me through each super node and a checksum
    std::vector<Sent> callme = TakeCode(8);
    ASSERT_FALSE(callme.empty());
    EXPECT_EQ(callme[0].payload[46], p->proof_);

    const uint64_t refused = Refused();
    // Changing the lowest bit guarantees a wrong byte. The refusal has to leave the connection as
    // it was, so that the right hand from the same new address can still succeed below.
    Hand(41, 0, "127.0.7.66", 6000, p->proof_ ^ 0x01);
    EXPECT_FALSE(p->connected_);
    EXPECT_EQ(p->state_, 32u);
    EXPECT_EQ(p->record_.ip, Ip("127.0.7.1"));
    EXPECT_EQ(Refused(), refused + 1);
    Hand(41, 0, "127.0.7.66", 6000);
    EXPECT_TRUE(p->connected_);
    EXPECT_EQ(p->record_.ip, Ip("127.0.7.66"));
    EXPECT_EQ(p->record_.port, 6000);
}

// If a guess of the byte wins the only peer anyway, the task lets the moved connection go once
// it draws no data for 5 s, without the 30-minute shun, and asks the super nodes again at once.
TEST_F(TaskTest, AMovedConnectionThatStaysSilentIsDroppedAndThePeerComesBack) {
    MakeTask();
    Deliver("127.0.9.1", 9001, PeerList({Peer(41)}));
    Round();
    host_.give = {3, 4, 5};
    Hand(41, 0, "127.0.7.66", 6000);  // the right byte, from where nothing will answer
    pw::peer_connection* p = Find(41);
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(p->connected_);
    // Gives the connection a round to send its requests to the new address, where they stay
    // unanswered.
    Round(1000);
    Take();
    // Together with the round before this makes 5 s since the hand, and the peer must still be
    // there. The next loop allows three more seconds for the drop.
    for (int i = 0; i < 4; ++i) Round(1000);
    EXPECT_EQ(task_->PeerCount(), 1u) << "dropped before 5 s";
    for (int i = 0; i < 3 && task_->PeerCount() == 1; ++i) Round(1000);
    EXPECT_EQ(task_->PeerCount(), 0u);
    EXPECT_EQ(EventCount(6), 1);
    Round(1000);
    // After a list the next query would normally wait ten minutes; losing the only peer in this
    // way brings it forward.
    EXPECT_FALSE(TakeCode(31).empty()) << "no new peer query";
    Deliver("127.0.9.1", 9001, PeerList({Peer(41)}));
    EXPECT_EQ(task_->PeerCount(), 1u) << "the peer was shunned";
}

// Dispatch sees only the task map: a task that was created but not yet added by the scheduler
// does not take data or commands, which are handled as with no task.
TEST_F(TaskTest, ATaskStillInTheQueueTakesNothing) {
    Configure("UploadThreadCount=0\r\n");
    LogIn(2);
    // The file is shared too: a finish range (52) for it gets the whole file (53) without a task.
    const std::wstring file = appFolder_ + L"shared.bin";
    ASSERT_TRUE(wltest::WriteWholeFile(file, std::string(host_.size, 'x')));
    ASSERT_EQ(pw::Shares().AddOrUpdate(0, hash_, pw::AnsiPath(file.c_str()), host_.size, 0), 1);
    const P2P_TASK_PARAM param = Param();
    P2P_HANDLE queued = 0;
    ASSERT_EQ(create_p2p_task(&queued, &param), 0);
    ASSERT_NE(queued, 0u);
    // Confirms the premise: the task is in the queue and not in the map. Calling Round before the
    // end of the checks would add it and defeat the test.
    ASSERT_EQ(pw::Session().queued(), 1u);
    Take();
    // Builds a packet of full length for each code with the task's hash in it, so that being
    // ignored cannot be put down to a malformed packet. 52 and 53 share the last branch because
    // both carry a range record.
    auto command = [&](uint16_t code) {
        std::vector<uint8_t> p;
        if (code == 15) {
            p = Payload(15, 36);
            memcpy(&p[2], hash_, 16);
            PutU64(p, 26, 41);
        } else if (code == 16) {
            p = Payload(16, 33);
            memcpy(&p[2], hash_, 16);
            PutU64(p, 18, 41);
            p[28] = 1;
        } else if (code == 32) {
            p = PeerList({Peer(41)});
        } else if (code == 48) {
            p = Payload(48, 106);
            memcpy(&p[2], hash_, 16);
            PutU64(p, 18, 41);
        } else if (code == 50) {
            p = Payload(50, 40);
            memcpy(&p[2], hash_, 16);
        } else {
            p = Payload(code, 71 + 8);
            memcpy(&p[2], hash_, 16);
            PutU64(p, 24, 41);
            p[48] = 2;
            PutU32(p, 51, 1);
            PutU16(p, 59, 8);
            PutU16(p, 61, 1);
        }
        return p;
    };
    struct Case {
        uint16_t code;
        uint16_t answer;  // what a node without the task sends back (0: nothing)
    } cases[] = {{15, 0}, {16, 0}, {32, 0}, {48, 0}, {50, 0}, {52, 53}, {53, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        Deliver("127.0.7.1", 5000, command(c.code));
        std::vector<Sent> sent = Take();
        if (c.answer) {
            ASSERT_EQ(sent.size(), 1u);
            EXPECT_EQ(sent[0].code(), c.answer);
        }
        // No other code may draw a 53, and the answer to 52 comes from the shared file, not from
        // the task's host.
        for (const Sent& s : sent) EXPECT_EQ(s.code() == 53, c.answer == 53);
    }
    SendData(DataPacket(41, 1, 1024));
    EXPECT_TRUE(host_.data.empty());
    EXPECT_TRUE(host_.events.empty());
    EXPECT_TRUE(host_.asked.empty());
    // Now the task enters the map, and its peer count shows whether anything delivered earlier was
    // kept for it.
    pw::Session().RunQueue();
    pw::CP2pTask* t = pw::Session().FindTask(queued);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->PeerCount(), 0u) << "the peer list reached the queued task";
    // Handed to the fixture only now, so that TearDown deletes the task.
    handle_ = queued;
}

}  // namespace
