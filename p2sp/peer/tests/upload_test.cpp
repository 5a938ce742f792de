// The upload pool on the calling thread (no upload threads) in virtual time: one read per run
// of blocks, the data packets, admission with its limits and allowances, the once-a-second
// pass, open files and the pending swap versions.
#include "peer_test_support.h"

#include "pw_share.h"
#include "pw_upload.h"

#include <cstring>

using namespace peertest;

namespace {

// Points at the running fixture's reads_ from SetUp to TearDown. The read hook is a plain function
// without a context argument, so this is its way back to the fixture; while it is null, CountRead
// drops what it is told.
std::vector<std::pair<uint64_t, uint32_t>>* g_reads = nullptr;
void CountRead(uint64_t offset, uint32_t length) {
    if (g_reads) g_reads->emplace_back(offset, length);
}

// The i / 1024 term makes neighbouring blocks differ. 1024 * 7 is a multiple of 256, so without it
// each block would hold the same bytes and a packet with the wrong block's data would pass.
// ByteAt(0) is 3 and ByteAt(1024) is 4.
uint8_t ByteAt(uint64_t i) { return static_cast<uint8_t>((i * 7 + i / 1024 + 3) & 0xFF); }

// Each test calls Start, hands requests to the pool with Queue or Serve, collects the answers with
// DataPackets and moves time with Second. Nothing advances on its own: the clock is virtual and
// the pool's pass runs when a test calls it.
class UploadTest : public PeerCoreTest {
protected:
    void SetUp() override {
        PeerCoreTest::SetUp();
        g_reads = &reads_;
        for (int i = 0; i < 16; ++i) hash_[i] = static_cast<uint8_t>(0xA0 + i);
    }
    void TearDown() override {
        g_reads = nullptr;
        PeerCoreTest::TearDown();
    }
    // Writes the shared file from ByteAt and registers it under hash_. A test may call this again
    // once it has deleted the pool and the shares and closed the socket. An ASSERT that fails in
    // here leaves Start alone, and the test body goes on.
    void Start(const std::string& ini, uint64_t fileSize = 64 * 1024) {
        Configure("UploadThreadCount=0\r\n" + ini);
        StartScheduler();
        pw::Hooks().fileRead = CountRead;
        std::string data(static_cast<size_t>(fileSize), '\0');
        for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(ByteAt(i));
        const std::wstring path = appFolder_ + L"shared.bin";
        ASSERT_TRUE(wltest::WriteWholeFile(path, data));
        ASSERT_EQ(pw::Shares().AddOrUpdate(0, hash_, pw::AnsiPath(path.c_str()), fileSize, 0), 1);
        // Drops whatever was sent during startup, so that later counts hold upload packets alone.
        Take();
    }
    // Stamps the request with the virtual time of the call, so build it after advancing the clock,
    // not before. The default address is a loopback one, which the pool treats as local; tests of
    // limits pass a public address instead.
    pw::UPLOAD_REQUEST Request(std::vector<uint32_t> blocks, uint32_t key = 77, const char* ip = "127.0.0.5") {
        pw::UPLOAD_REQUEST r;
        r.requesterKey = key;
        r.ip = Ip(ip);
        r.port = 4000;
        memcpy(r.hash, hash_, 16);
        // There is no bound check on r.blocks here; the longest list in these tests is 16 blocks.
        for (uint32_t b : blocks) r.blocks[r.count++] = b;
        r.arrival = clock_.TickMs();
        return r;
    }
    // The data packets sent since the last call, after overlapped completions have run.
    std::vector<Sent> DataPackets(size_t expect = 0) {
        // Packets pile up over the rounds, and those whose first byte is not 2 are thrown away.
        // With expect 0 the condition already holds after the first round, so a check that nothing
        // was sent rests on one short alertable wait.
        std::vector<Sent> out;
        wltest::WaitFor(
            [&] {
                // The wait has to be alertable: completion routines of overlapped reads run on the
                // thread that issued them, and only while it waits this way. With no upload
                // threads that is this thread.
                SleepEx(10, TRUE);
                for (const Sent& s : Take())
                    if (!s.packet.empty() && s.packet[0] == 2) out.push_back(s);
                return out.size() >= expect;
            },
            expect ? 20000 : 50);
        return out;
    }
    // The clock moves before the pass, so the pass sees the second as over. Requests queued before
    // the call belong to the second that it closes.
    void Second(int n = 1) {
        for (int i = 0; i < n; ++i) {
            clock_.Advance(1000);
            pw::Pool().OncePerSecond(clock_.TickMs());
        }
    }
    std::vector<std::pair<uint64_t, uint32_t>> reads_;
    uint8_t hash_[16];
};

// Blocks 5, 6, 7 and 9 make two runs, since 8 is absent: one read of 3072 bytes at 5120 and one of
// 1024 at 9216. The four packets must be the same for overlapped reads, synchronous reads and
// synchronous reads through the cache.
TEST_F(UploadTest, EachRunOfBlocksIsOneReadAndEachKiBOnePacket) {
    struct Mode {
        const char* ini;
    } modes[] = {{""}, {"SyncIO=1\r\n"}, {"SyncIO=1\r\nUseCache=1\r\n"}};
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.ini);
        Start(m.ini);
        // The vector outlives each mode, so the reads of the one before must go.
        reads_.clear();
        pw::UPLOAD_REQUEST r = Request({5, 6, 7, 9});
        pw::Pool().Queue(r);
        const std::vector<Sent> packets = DataPackets(4);
        ASSERT_EQ(reads_.size(), 2u);
        EXPECT_EQ(reads_[0].first, 5u * 1024);
        EXPECT_EQ(reads_[0].second, 3u * 1024);
        EXPECT_EQ(reads_[1].first, 9u * 1024);
        EXPECT_EQ(reads_[1].second, 1024u);
        ASSERT_EQ(packets.size(), 4u);
        const uint32_t blocks[] = {5, 6, 7, 9};
        for (size_t i = 0; i < 4; ++i) {
            const std::vector<uint8_t>& p = packets[i].packet;
            // A data packet is a 36-byte header and the data: type at 0, check at 1 over
            // everything from byte 5, file hash at 5, sender's user id at 21, block number at 30,
            // data length at 34.
            ASSERT_EQ(p.size(), 36u + 1024);
            EXPECT_EQ(packets[i].ip, Ip("127.0.0.5"));
            EXPECT_EQ(packets[i].port, 4000);
            EXPECT_EQ(peerwire::GetU32(&p[1]), peerwire::PacketCheck(&p[5], p.size() - 5));
            EXPECT_EQ(memcmp(&p[5], hash_, 16), 0);
            EXPECT_EQ(peerwire::GetU64(&p[21]), pw::Self().userId);
            EXPECT_EQ(peerwire::GetU32(&p[30]), blocks[i]);
            EXPECT_EQ(peerwire::GetU16(&p[34]), 1024);
            bool same = true;
            for (int k = 0; k < 1024; ++k) same = same && p[36 + k] == ByteAt(blocks[i] * 1024ull + k);
            EXPECT_TRUE(same) << "block " << blocks[i];
        }
        // Asking again for a run that was just read must give three packets without touching the
        // file. The hit counter goes up once for the run, not once per block.
        if (std::string(m.ini).find("UseCache") != std::string::npos) {
            reads_.clear();
            pw::UPLOAD_REQUEST again = Request({5, 6, 7});
            pw::Pool().Queue(again);
            EXPECT_EQ(DataPackets(3).size(), 3u);
            EXPECT_TRUE(reads_.empty()) << "served from the read cache";
            EXPECT_EQ(pw::Pool().FindUploaderForTests(77, hash_)->cacheHits, 1u);
        }
        // Undoes Start, so that the next mode's settings meet a new pool, share list and socket.
        pw::DeletePool();
        pw::DeleteShares();
        pw::MainSocket().Close();
        pw::MainSocket().EndSocketLibrary();
    }
}

// A file of 10340 bytes leaves 100 bytes for block 10, which starts at 10240. At 11264 bytes block
// 10 is full, and block 11 starts exactly at the end, so it gives no packet at all rather than an
// empty one.
TEST_F(UploadTest, TheLastPacketOfAFileCarriesItsRemainder) {
    struct Case {
        uint64_t fileSize;
        uint32_t block;
        size_t packets;
        int lastLength;
    } cases[] = {{10 * 1024 + 100, 10, 1, 100}, {11 * 1024, 10, 1, 1024}, {11 * 1024, 11, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileSize);
        Start("SyncIO=1\r\n", c.fileSize);
        pw::UPLOAD_REQUEST r = Request({c.block});
        pw::Pool().Queue(r);
        const std::vector<Sent> p = DataPackets(c.packets);
        ASSERT_EQ(p.size(), c.packets);
        // Where no packet is expected there is no p[0] to look at.
        if (c.packets) {
            EXPECT_EQ(peerwire::GetU16(&p[0].packet[34]), c.lastLength);
            EXPECT_EQ(p[0].packet.size(), 36u + c.lastLength);
        }
        pw::DeletePool();
        pw::DeleteShares();
        pw::MainSocket().Close();
        pw::MainSocket().EndSocketLibrary();
    }
}

// The file shrinks under an open share: a read that falls short sends what it read and no
// more, from the read cache's path as from the plain one (which sent the buffer whole).
TEST_F(UploadTest, AReadThatFallsShortSendsNoMoreThanItRead) {
    for (const char* ini : {"SyncIO=1\r\n", "SyncIO=1\r\nUseCache=1\r\n"}) {
        SCOPED_TRACE(ini);
        Start(ini);
        // Has the pool open the file while it still has its full size, so that the cut below
        // happens under a file in use.
        pw::UPLOAD_REQUEST first = Request({0});
        pw::Pool().Queue(first);
        ASSERT_EQ(DataPackets(1).size(), 1u);
        // All three share flags are given because the pool may still hold its own handle; without
        // read sharing this open would fail against a handle that reads.
        HANDLE h = CreateFileW((appFolder_ + L"shared.bin").c_str(), GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        LARGE_INTEGER at;
        // The new end is 10440: block 10 keeps 200 bytes, while 11 and 12 lie wholly behind the
        // end.
        at.QuadPart = 10 * 1024 + 200;
        ASSERT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN));
        ASSERT_TRUE(SetEndOfFile(h));
        CloseHandle(h);
        pw::UPLOAD_REQUEST r = Request({10, 11, 12});
        pw::Pool().Queue(r);
        const std::vector<Sent> p = DataPackets();
        for (const Sent& s : p) {
            const uint32_t block = peerwire::GetU32(&s.packet[30]);
            const uint16_t length = peerwire::GetU16(&s.packet[34]);
            EXPECT_EQ(block, 10u);
            EXPECT_EQ(length, 200u);
            // The size is compared first, and the loop runs only if it matched, so the index stays
            // inside the packet.
            bool same = length <= 1024 && s.packet.size() == 36u + length;
            for (int k = 0; same && k < length; ++k) same = s.packet[36 + k] == ByteAt(10 * 1024ull + k);
            EXPECT_TRUE(same) << "block " << block;
        }
        pw::DeletePool();
        pw::DeleteShares();
        pw::MainSocket().Close();
        pw::MainSocket().EndSocketLibrary();
    }
}

// The settings leave UploadUserMax alone, and 500 different keys fill the default. Requester 501
// goes through Serve directly, because Serve leaves the blocks it puts off in the request itself:
// a count of 0 says that none are waiting.
TEST_F(UploadTest, TheRequesterBeyondUploadUserMaxIsServedNothing) {
    Start("SyncIO=1\r\n");
    for (uint32_t k = 1; k <= 500; ++k) {
        pw::UPLOAD_REQUEST r = Request({1}, k);
        pw::Pool().Queue(r);
    }
    EXPECT_EQ(DataPackets(500).size(), 500u);
    pw::UPLOAD_REQUEST r = Request({1}, 501);
    pw::Pool().Serve(r);
    EXPECT_TRUE(DataPackets().empty());
    EXPECT_EQ(r.count, 0) << "nothing deferred either";
    EXPECT_EQ(pw::Pool().UserCount(), 500);
    P2P_NET_INFO info;
    Second();
    p2p_get_netinfo(nullptr, nullptr, nullptr, nullptr, &info);
    EXPECT_EQ(info.words[5], 500u);
}

// Only the first request asks for anything new: after 29 seconds 280 of 290 blocks are repeats,
// about 97 percent. That is far over the 85 checked here, yet the record stays open until it is
// more than 30 seconds old.
TEST_F(UploadTest, ARequesterAskingTheSameBlocksIsClosedAndRefusedForTenMinutes) {
    Start("SyncIO=1\r\n");
    std::vector<uint32_t> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    for (int s = 0; s < 29; ++s) {
        pw::UPLOAD_REQUEST r = Request(ten);
        pw::Pool().Queue(r);
        Second();
    }
    pw::UPLOADER_ENTRY* e = pw::Pool().FindUploaderForTests(77, hash_);
    ASSERT_NE(e, nullptr);
    EXPECT_GT(e->reaskPercent, 85u);
    EXPECT_EQ(e->closed, 0) << "never closed in its first 30 s";
    // Three more seconds take the record from 29 to 32 seconds of age, past the period of grace.
    for (int s = 0; s < 3; ++s) {
        pw::UPLOAD_REQUEST r = Request(ten);
        pw::Pool().Queue(r);
        Second();
    }
    EXPECT_EQ(e->closed, 1);
    // Clears the packets sent before the closing, so that the empty result below speaks for the
    // refused request.
    Take();
    pw::UPLOAD_REQUEST r = Request(ten);
    pw::Pool().Serve(r);
    EXPECT_TRUE(DataPackets().empty());
    // Still refused 9 minutes after the last request, gone after 10.
    clock_.Advance(540000);
    pw::Pool().OncePerSecond(clock_.TickMs());
    EXPECT_NE(pw::Pool().FindUploaderForTests(77, hash_), nullptr);
    // Now 601 seconds after the refused request and 602 after the last queued one, so ten minutes
    // are over by either count. The pointer e must not be used after the pass that follows.
    clock_.Advance(61000);
    pw::Pool().OncePerSecond(clock_.TickMs());
    EXPECT_EQ(pw::Pool().FindUploaderForTests(77, hash_), nullptr);
}

TEST_F(UploadTest, AllowancesFollowTheReAskRateButNeverLimitPrivateRequesters) {
    Start("SyncIO=1\r\n");
    // Half of each request asks again: t = 50 gives factor 1 and at least 8 blocks a second.
    struct Case {
        const char* ip;
        bool limited;
    } cases[] = {{"192.168.1.5", false}, {"169.254.1.1", true}, {"10.1.2.3", false}, {"8.8.4.4", true}};
    // Raised before use, so the four cases get keys 101 to 104; the checks after the loop use 104,
    // the public address 8.8.4.4.
    uint32_t key = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ip);
        ++key;
        uint32_t next = 0;
        for (int s = 0; s < 5; ++s) {
            // Second 0 asks for blocks 0 to 7, second 1 for 0 to 3 and 8 to 11, and so on: four
            // old and four new each time after the first.
            pw::UPLOAD_REQUEST r = Request({0, 1, 2, 3, next + 4, next + 5, next + 6, next + 7}, key, c.ip);
            next += 4;
            pw::Pool().Queue(r);
            Second();
        }
        pw::UPLOADER_ENTRY* e = pw::Pool().FindUploaderForTests(key, hash_);
        ASSERT_NE(e, nullptr);
        // Link-local 169.254 addresses count as limited, unlike 192.168 and 10. A private record
        // keeps allowance 0, which stands for no limit.
        EXPECT_EQ(e->privateNet, c.limited ? 0 : 1);
        if (c.limited) {
            EXPECT_GE(e->allowance, 8u);
            EXPECT_GT(e->factor, 0.0f);
        } else {
            EXPECT_EQ(e->allowance, 0u);
        }
    }
    // DebugUpSpeedPeer replaces a limited requester's allowance; the max mode clears it.
    pw::Cfg().debugUpSpeedPeer = 3;
    Second();
    EXPECT_EQ(pw::Pool().FindUploaderForTests(104, hash_)->allowance, 3u);
    DataPackets();
    pw::UPLOAD_REQUEST r = Request({20, 21, 22, 23, 24, 25}, 104, "8.8.4.4");
    pw::Pool().Serve(r);
    EXPECT_EQ(DataPackets(3).size(), 3u) << "three a second";
    EXPECT_EQ(r.count, 0) << "an allowance of 1..4 defers nothing";
    set_p2p_upload_speed_control(2);
    Second();
    EXPECT_EQ(pw::Pool().FindUploaderForTests(104, hash_)->allowance, 0u);
}

// With nothing uploaded yet, the allowance is a fixed value for each mode: 8 blocks, 20 in auto
// mode, and 0 in the max mode. The second half shows it following the measured speed.
TEST_F(UploadTest, ThePoolWideAllowanceAndTheUploadLimit) {
    struct Case {
        int mode;
        uint32_t expected;
    } cases[] = {{1, 8}, {0, 20}, {2, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Start("SyncIO=1\r\n");
        set_p2p_upload_speed_control(c.mode);
        Second();
        EXPECT_EQ(pw::Pool().poolAllowance(), c.expected);
        pw::DeletePool();
        pw::DeleteShares();
        pw::MainSocket().Close();
        pw::MainSocket().EndSocketLibrary();
    }
    // 40 new KiB a second for 15 s: 1.4 x 40 = 56 blocks a second in auto mode.
    Start("SyncIO=1\r\n", 1024 * 1024);
    set_p2p_upload_speed_control(0);
    for (uint32_t s = 0; s < 15; ++s) {
        std::vector<uint32_t> b;
        // Each second takes 40 fresh blocks, split 16, 16 and 8 over three requests. The last
        // second ends at block 599, well inside the file's 1024, and none is asked for twice, so
        // all of it counts as new.
        for (uint32_t i = 0; i < 16; ++i) b.push_back(s * 40 + i);
        pw::UPLOAD_REQUEST r1 = Request(b, 9, "127.0.0.9");
        pw::Pool().Queue(r1);
        b.clear();
        for (uint32_t i = 16; i < 32; ++i) b.push_back(s * 40 + i);
        pw::UPLOAD_REQUEST r2 = Request(b, 9, "127.0.0.9");
        pw::Pool().Queue(r2);
        b.clear();
        for (uint32_t i = 32; i < 40; ++i) b.push_back(s * 40 + i);
        pw::UPLOAD_REQUEST r3 = Request(b, 9, "127.0.0.9");
        pw::Pool().Queue(r3);
        Second();
    }
    EXPECT_EQ(pw::Pool().poolAllowance(), 56u);
    P2P_NET_INFO info;
    p2p_get_netinfo(nullptr, nullptr, nullptr, nullptr, &info);
    // The info words are in bytes while the allowance is in blocks: 40 blocks are 40960 bytes a
    // second, and 56 blocks are 57344.
    EXPECT_EQ(info.words[0], 40u * 1024);
    EXPECT_EQ(info.words[3], 56u << 10);

    // An upload limit of 25 KiB/s holds a public requester to 25 blocks in a second.
    DataPackets();
    set_p2p_upload_speed_max(25 * 1024);
    uint32_t sent = 0;
    // Four requests ask for 64 blocks, 700 to 763, with neither a clock step nor a pass between
    // them, so they share one second's budget. A call to Second inside the loop would break the
    // count of 25.
    for (int i = 0; i < 4; ++i) {
        std::vector<uint32_t> b;
        for (uint32_t k = 0; k < 16; ++k) b.push_back(700 + 16 * i + k);
        pw::UPLOAD_REQUEST r = Request(b, 55, "8.8.8.8");
        pw::Pool().Serve(r);
        sent += static_cast<uint32_t>(DataPackets().size());
    }
    EXPECT_EQ(sent, 25u);
}

TEST_F(UploadTest, OpenFilesCloseAfterAMinuteAndVanishedFilesAreLogged) {
    Start("SyncIO=1\r\n");
    pw::UPLOAD_REQUEST r = Request({1});
    pw::Pool().Queue(r);
    DataPackets(1);
    EXPECT_TRUE(pw::Pool().HasOpenFile(hash_));
    // 59 seconds without use keep the file open; the further 1.5 seconds make 60.5 and the pass
    // closes it.
    clock_.Advance(59000);
    pw::Pool().OncePerSecond(clock_.TickMs());
    EXPECT_TRUE(pw::Pool().HasOpenFile(hash_));
    clock_.Advance(1500);
    pw::Pool().OncePerSecond(clock_.TickMs());
    EXPECT_FALSE(pw::Pool().HasOpenFile(hash_));
    // Reopened by the next request; a file that disappears is closed at the next pass.
    pw::UPLOAD_REQUEST again = Request({2});
    pw::Pool().Queue(again);
    EXPECT_EQ(DataPackets(1).size(), 1u);
    EXPECT_TRUE(pw::Pool().HasOpenFile(hash_));
    pw::DeletePool();  // closes the handle so the file can go
    ASSERT_TRUE(DeleteFileW((appFolder_ + L"shared.bin").c_str()));
    // The share entry is still there but its file is not: the request is answered with nothing,
    // and no handle is left behind.
    pw::UPLOAD_REQUEST gone = Request({2});
    pw::Pool().Queue(gone);
    EXPECT_TRUE(DataPackets().empty());
    EXPECT_FALSE(pw::Pool().HasOpenFile(hash_));
}

TEST_F(UploadTest, PausedUploadsAndPendingSwapVersions) {
    Start("SyncIO=1\r\nUploadUserMax=3\r\n");
    p2p_pause_upload(1);
    pw::UPLOAD_REQUEST r = Request({1});
    pw::Pool().Queue(r);
    EXPECT_TRUE(DataPackets().empty());
    p2p_pause_upload(0);
    uint8_t message[106] = {48};
    // With room for three, storing keys 4 and 5 pushes out 1 and 2, which leaves 3, 4 and 5. The
    // result is 1 for a requester without a message and 0 when one is replaced.
    for (uint32_t k = 1; k <= 5; ++k) EXPECT_EQ(pw::Pool().StoreSwapVersion(k, hash_, message), 1);
    EXPECT_EQ(pw::Pool().StoreSwapVersion(5, hash_, message), 0) << "the requester had one already";
    EXPECT_EQ(pw::Pool().pendingSwapVersions(), 3u) << "at most UploadUserMax, the oldest dropped";
    // A new uploader record takes its requester's pending message.
    message[50] = 0x5A;
    // Key 4 is still pending, so this replaces its message. Its first served request then moves
    // the message into the new uploader record, and the pending count falls from 3 to 2.
    pw::Pool().StoreSwapVersion(4, hash_, message);
    pw::UPLOAD_REQUEST q = Request({1}, 4);
    pw::Pool().Queue(q);
    DataPackets(1);
    EXPECT_EQ(pw::Pool().FindUploaderForTests(4, hash_)->swapVersion[50], 0x5A);
    EXPECT_EQ(pw::Pool().pendingSwapVersions(), 2u);
    EXPECT_EQ(pw::Pool().StoreSwapVersion(4, hash_, message), 0) << "now kept in its record";
    // The upload list shows served records only, 509 bytes each.
    uint8_t list[509 * 4] = {};
    // The result is the number of records, and the second argument is the room in records. It is 1
    // because the request made during the pause was not served.
    EXPECT_EQ(p2p_get_uplist(nullptr, 0), 1);
    EXPECT_EQ(p2p_get_uplist(list, 4), 1);
    EXPECT_EQ(peerwire::GetU64(list + 4), 4u);
    // Within a record the requester's key is at 4, the 106 bytes of the swap message at 20, the
    // hash at 126, the path at 142 and the bytes uploaded at 402.
    EXPECT_EQ(memcmp(list + 126, hash_, 16), 0);
    EXPECT_EQ(list[20 + 50], 0x5A);
    EXPECT_EQ(peerwire::GetU64(list + 402), 1024u);
    EXPECT_NE(std::string(reinterpret_cast<char*>(list + 142)).find("shared.bin"), std::string::npos);
    // The share entry counted the upload.
    const pw::ShareEntry& e = pw::Shares().entriesForTests().front();
    EXPECT_EQ(peerwire::GetU32(e.upload + 16), 1u);
    EXPECT_EQ(peerwire::GetU64(e.upload + 32), 1024u);
    EXPECT_EQ(peerwire::GetU32(pw::Shares().runBlock() + 96 + pw::kStatUpOk), 1u) << "127/8 is the LAN half";
}

}  // namespace
