// The framing and the transport: packet check, scrambling, ProcessPacket's refusals, the bind
// loop, sends refused for now and the send path's lack of allocation.
#include "peer_test_support.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

using namespace peertest;

namespace {
// Atomic because tests here run threads of their own. The count is for the whole program, so it
// means something only as a difference over a stretch of code.
std::atomic<long> g_allocations{0};
}  // namespace

// Counts every allocation of the test program (HeapAlloc underneath, so no malloc/free pair
// for the compiler to mismatch).
void* operator new(size_t n) {
    // The array and nothrow forms forward here by default and are counted too; direct calls of
    // malloc or HeapAlloc are not.
    ++g_allocations;
    // A request for zero bytes must still return a usable, distinct pointer, so at least one byte
    // is asked for.
    if (void* p = HeapAlloc(GetProcessHeap(), 0, n ? n : 1)) return p;
    throw std::bad_alloc();
}
// Both forms of delete give the memory back to the process heap that operator new takes it from.
// The two sides must change together, or blocks would be freed to the wrong heap.
void operator delete(void* p) noexcept {
    if (p) HeapFree(GetProcessHeap(), 0, p);
}
void operator delete(void* p, size_t) noexcept {
    if (p) HeapFree(GetProcessHeap(), 0, p);
}

namespace {

TEST(PeerWire, PacketCheckIsTheReflectedCrcFromOurStartValue) {
    // Known answers, shared with tests/servers/peerwire.py.
    const uint8_t text[] = "123456789";
    uint32_t reg = peerwire::kCheckStart;
    for (int i = 0; i < 9; ++i) reg = peerwire::CrcTable()[(reg ^ text[i]) & 0xFF] ^ (reg >> 8);
    // The loop above uses the same table and start value as the code under test, so it would agree
    // even if both were wrong. The literal below pins them. There is no final inversion, which is
    // why length 0 returns the start value itself.
    EXPECT_EQ(peerwire::PacketCheck(text, 9), reg);
    EXPECT_EQ(peerwire::PacketCheck(text, 9), 0x2B89E1E1u);
    EXPECT_EQ(peerwire::CrcTable()[1], 0x77073096u);
    EXPECT_EQ(peerwire::PacketCheck(text, 0), peerwire::kCheckStart);
    // Eight bytes a step gives the byte-wise value at every length and alignment.
    std::vector<uint8_t> bytes(1100);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 131 + (i >> 3));
    // The lengths sit around the 8-byte step, with tails of 0, 1 and 7 bytes; 1060 is a full data
    // packet and 1055 is the part its check covers. The furthest byte read is 1064, inside the
    // 1100.
    for (size_t start : {0u, 1u, 3u, 5u})
        for (size_t length : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 1055u, 1060u}) {
            uint32_t bytewise = peerwire::kCheckStart;
            for (size_t i = 0; i < length; ++i)
                bytewise = peerwire::CrcTable()[(bytewise ^ bytes[start + i]) & 0xFF] ^ (bytewise >> 8);
            EXPECT_EQ(peerwire::PacketCheck(bytes.data() + start, length), bytewise) << start << " " << length;
        }
    peerwire::BuildScrambleStream();
    const uint8_t* stream = peerwire::ScrambleStream();
    // Entry 13 of the table is 0x7EB17CBD, and its low byte 0xBD is the first of the four literal
    // bytes below. Both ends must produce the same stream, so those literals must not change.
    EXPECT_EQ(stream[0], static_cast<uint8_t>(peerwire::CrcTable()[13]));
    EXPECT_EQ(stream[5], static_cast<uint8_t>(peerwire::CrcTable()[48] >> 8));
    const uint8_t firstFour[] = {0xBD, 0xD4, 0x65, 0xD5};
    EXPECT_EQ(memcmp(stream, firstFour, 4), 0);
}

// ScramblePacket works in place and returns the check of the plain bytes, which the receiver needs
// both to undo the scrambling and to verify the result.
TEST(PeerWire, ScrambleRoundTripsAndAFlippedByteFailsTheCheck) {
    peerwire::BuildScrambleStream();
    std::vector<uint8_t> plain(200);
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i * 31);
    for (size_t flip = 0; flip < plain.size(); flip += 37) {
        std::vector<uint8_t> p(plain);
        const uint32_t check = peerwire::ScramblePacket(p.data(), p.size());
        EXPECT_EQ(check, peerwire::PacketCheck(plain.data(), plain.size()));
        // Unscrambling overwrites its input, so the good case runs on a copy and p stays scrambled
        // for the flip.
        std::vector<uint8_t> ok(p);
        EXPECT_TRUE(peerwire::UnscramblePacket(ok.data(), ok.size(), check));
        EXPECT_EQ(ok, plain);
        p[flip] ^= 0x40;
        EXPECT_FALSE(peerwire::UnscramblePacket(p.data(), p.size(), check)) << flip;
    }
}

class TransportTest : public PeerCoreTest {};

// Each datagram is built by hand and judged by the return value and three counters. The cases show
// that being counted as received, refused and dispatched are separate matters.
TEST_F(TransportTest, ProcessPacketRefusesBadLengthsAndChecksAndIgnoresStatistics) {
    Configure("");
    struct Case {
        const char* name;
        std::vector<uint8_t> datagram;
        bool dispatched;
        uint64_t refused, commandsIn, dataIn;
    };
    // A sealed command with no payload is just its 20-byte header. That is the shortest accepted,
    // one byte more than the "19 bytes" case.
    std::vector<uint8_t> command20 = Seal({});
    std::vector<uint8_t> version7 = Seal(Payload(97, 2));
    version7[1] = 7;  // not covered by the check
    std::vector<uint8_t> flipped = Seal(Payload(97, 30));
    // Byte 25 is in the scrambled part, which starts at byte 6, so the check no longer matches.
    // The version at byte 1 lies before it and can change freely.
    flipped[25] ^= 1;
    // The two sizes lie on either side of the 36-byte header. Both carry a valid check, so only
    // the length tells them apart: 35 is counted as data but neither dispatched nor refused, 36 is
    // dispatched even without data.
    std::vector<uint8_t> data35(35), data36(36);
    for (auto* d : {&data35, &data36}) {
        (*d)[0] = 2;
        peerwire::PutU32(d->data() + 1, peerwire::PacketCheck(d->data() + 5, d->size() - 5));
    }
    std::vector<uint8_t> badData(data36);
    // A data packet with a bad check counts twice, as received data and as refused.
    badData[30] ^= 1;
    // tallycast's records: user id 0, the record argument as sequence.
    std::vector<uint8_t> stat = Seal(Payload(3, 40), 0, 77);
    // The type byte is outside the check, so it can be changed after sealing.
    stat[0] = 3;
    {
        // Looks into a copy, because the case table needs stat still scrambled. The user id comes
        // first in the plain part, at 6, followed by the sequence at 14.
        std::vector<uint8_t> plain(stat);
        ASSERT_TRUE(peerwire::UnscramblePacket(plain.data() + 6, plain.size() - 6, peerwire::GetU32(plain.data() + 2)));
        EXPECT_EQ(peerwire::GetU64(plain.data() + 6), 0u);
        EXPECT_EQ(peerwire::GetU32(plain.data() + 14), 77u);
    }
    const Case cases[] = {
        {"19 bytes", std::vector<uint8_t>(19, 1), false, 1, 0, 0},
        {"1501 bytes", std::vector<uint8_t>(1501, 1), false, 1, 0, 0},
        {"empty command", command20, true, 0, 1, 0},
        {"version 7", version7, true, 0, 1, 0},
        {"flipped byte", flipped, false, 1, 0, 0},
        {"data 35", data35, false, 0, 0, 1},
        {"data 36", data36, true, 0, 0, 1},
        {"data bad check", badData, false, 1, 0, 1},
        {"statistics", stat, true, 0, 0, 0},
    };
    for (const Case& c : cases) {
        // Starts each case from zero, so the expected numbers need no differences.
        pw::St().current = P2P_TRAFFIC_INFO{104, 0, {}};
        sockaddr_in from = {};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = Ip("127.0.0.1");
        from.sin_port = htons(4000);
        EXPECT_EQ(pw::ProcessPacket(from, static_cast<int>(c.datagram.size()), c.datagram.data()), c.dispatched)
            << c.name;
        EXPECT_EQ(pw::St().current.counters[pw::kRefused], c.refused) << c.name;
        EXPECT_EQ(pw::St().current.counters[pw::kCommandPacketsIn], c.commandsIn) << c.name;
        EXPECT_EQ(pw::St().current.counters[pw::kDataPacketsIn], c.dataIn) << c.name;
    }
    const std::string log = LogText();
    // The logged length is that of the whole datagram: 20 bytes of header and 30 of payload.
    EXPECT_NE(log.find("收到命令包 crc error, len=50 from [127.0.0.1:4000]"), std::string::npos) << log;
    EXPECT_NE(log.find("收到数据包 crc error, len=36 from [127.0.0.1:4000]"), std::string::npos);
    EXPECT_NE(log.find("CSimpleUdpServer::ProcessPacket收到一无效数据包, 包长19"), std::string::npos);
}

TEST_F(TransportTest, SendingTheSamePayloadTwiceChangesSequenceAndCheck) {
    StartScheduler();
    Take();
    const std::vector<uint8_t> payload = Payload(97, 40);
    ASSERT_TRUE(pw::SendCommand(payload.data(), 40, &pw::MainSocket(), Ip("127.0.0.1"), 5000));
    ASSERT_TRUE(pw::SendCommand(payload.data(), 40, &pw::MainSocket(), Ip("127.0.0.1"), 5000));
    const std::vector<Sent> sent = Take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload, payload);
    EXPECT_EQ(sent[1].payload, payload);
    // The sequence lies inside the scrambled part, so a copy has to be unscrambled with its own
    // check before it can be read.
    auto sequence = [](const Sent& s) {
        std::vector<uint8_t> plain(s.packet);
        peerwire::UnscramblePacket(plain.data() + 6, plain.size() - 6, peerwire::GetU32(plain.data() + 2));
        return peerwire::GetU32(plain.data() + 14);
    };
    EXPECT_EQ(sequence(sent[1]), sequence(sent[0]) + 1);
    EXPECT_NE(peerwire::GetU32(sent[1].packet.data() + 2), peerwire::GetU32(sent[0].packet.data() + 2));
    int same = 0;
    // Compares the 54 bytes behind the check. A scrambling that did not vary from packet to packet
    // would leave the 40 payload bytes equal; when it does vary, a few can still match by chance,
    // hence a bound of 8 and not 0.
    for (size_t i = 6; i < sent[0].packet.size(); ++i) same += sent[0].packet[i] == sent[1].packet[i];
    EXPECT_LT(same, 8);
    // Without its socket library a socket object sends nothing.
    pw::CSimpleUdpServer bare;
    EXPECT_FALSE(pw::SendCommand(payload.data(), 40, &bare, Ip("127.0.0.1"), 5000));
    // The broadcast address and port 0 return 0, unlike a failed send, which returns SOCKET_ERROR.
    // Nothing is handed on for sending.
    EXPECT_EQ(pw::RawSend(payload.data(), 40, &pw::MainSocket(), 0xFFFFFFFFu, 5000), 0);
    EXPECT_EQ(pw::RawSend(payload.data(), 40, &pw::MainSocket(), Ip("127.0.0.1"), 0), 0);
    EXPECT_TRUE(Take().empty());
}

TEST_F(TransportTest, BindingFromATakenPortMovesUpToTheFirstFreeOne) {
    pw::CSimpleUdpServer a, b, c;
    ASSERT_TRUE(a.StartSocketLibrary());
    ASSERT_TRUE(b.StartSocketLibrary());
    ASSERT_TRUE(c.StartSocketLibrary());
    // Find P with P..P+2 free, then hold P and P+1.
    uint16_t p = 0;
    for (int attempt = 0; attempt < 20 && !p; ++attempt) {
        // Port 0 lets the system choose a free port; only its number is wanted, so the socket is
        // closed again.
        ASSERT_TRUE(a.Bind(0));
        const uint16_t base = a.port();
        a.Close();
        // Keeps base + 1 and base + 2 from running past the 16-bit range.
        if (base > 65000) continue;
        // Bind moves up by itself when a port is taken, so success alone does not mean the port
        // asked for; the actual one must be compared.
        if (a.Bind(base) && a.port() == base && b.Bind(static_cast<uint16_t>(base + 1)) && b.port() == base + 1)
            p = base;
        else {
            // a may already hold base when b ends up elsewhere, so both are released before the
            // next attempt.
            a.Close();
            b.Close();
        }
    }
    ASSERT_NE(p, 0);
    ASSERT_TRUE(c.Bind(p));
    EXPECT_GE(c.port(), p + 2);
    EXPECT_EQ(c.port(), p + 2);  // unless something else took P+2 meanwhile
    a.Close(), b.Close(), c.Close();
    a.EndSocketLibrary(), b.EndSocketLibrary(), c.EndSocketLibrary();
}

// A send the socket refuses for now is tried again, a few times only; and two threads
// sending on one socket (an upload thread and the scheduler) lose nothing to each other.
int g_refusals = 0;
int g_sendCalls = 0;
// Takes the place of the socket's send and fails the way the socket does, with SOCKET_ERROR and
// WSAEWOULDBLOCK. A positive g_refusals counts down to success, 0 accepts at once and a negative
// one refuses for good.
int RefusingTap(int, const uint8_t*, int length, uint32_t, uint16_t) {
    ++g_sendCalls;
    if (g_refusals != 0) {
        if (g_refusals > 0) --g_refusals;
        WSASetLastError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    return length;
}

TEST_F(TransportTest, ASendRefusedForNowIsTriedAgainAndAStuckSocketGivesUp) {
    Configure("");
    const std::vector<uint8_t> packet(60, 7);
    pw::Hooks().sendTap = RefusingTap;
    struct Case {
        int refusals;  // -1: every time
        int result, calls;
        uint64_t failed;
    };
    // Three refusals cost four calls and are not counted as a failure. A socket that stays stuck
    // ends after kSendTries calls and counts one failure for the whole send, not one per try.
    // kSendTries must therefore be at least 4.
    const Case cases[] = {{0, 60, 1, 0}, {3, 60, 4, 0}, {-1, SOCKET_ERROR, pw::CSimpleUdpServer::kSendTries, 1}};
    for (const Case& c : cases) {
        g_refusals = c.refusals;
        g_sendCalls = 0;
        const uint64_t before = pw::St().current.counters[pw::kSendFailed];
        EXPECT_EQ(pw::RawSend(packet.data(), 60, &pw::MainSocket(), Ip("127.0.0.1"), 5000), c.result) << c.refusals;
        EXPECT_EQ(g_sendCalls, c.calls) << c.refusals;
        EXPECT_EQ(pw::St().current.counters[pw::kSendFailed] - before, c.failed) << c.refusals;
    }
}

// One thread's send that the socket refuses for a while (well within the retries' 20 ms) does
// not hold up another thread's.
std::atomic<DWORD> g_refusedThread{0};
std::atomic<int> g_refusedCalls{0};
std::atomic<LONGLONG> g_refuseUntil{0};
// Numbers the accepted sends in the order they got through: the thread with the lower number was
// first.
std::atomic<int> g_order{0};
std::atomic<int> g_otherAt{0}, g_refusedAt{0};
// Real time, not the fixture's virtual clock, since the retries of a refused send wait in real
// time.
LONGLONG NowUs() {
    LARGE_INTEGER c, f;
    QueryPerformanceCounter(&c);
    QueryPerformanceFrequency(&f);
    return c.QuadPart * 1000000 / f.QuadPart;
}
int SlowThreadTap(int, const uint8_t*, int length, uint32_t, uint16_t) {
    if (GetCurrentThreadId() == g_refusedThread.load()) {
        // Counted before the time is looked at, because the main thread waits for this count to
        // know that the refused send is under way.
        ++g_refusedCalls;
        if (NowUs() < g_refuseUntil.load()) {
            WSASetLastError(WSAEWOULDBLOCK);
            return SOCKET_ERROR;
        }
        g_refusedAt = ++g_order;
        return length;
    }
    g_otherAt = ++g_order;
    return length;
}

TEST_F(TransportTest, ARefusedSendWaitsOutsideTheLock) {
    Configure("");
    pw::Hooks().sendTap = SlowThreadTap;
    const std::vector<uint8_t> packet(60, 7);
    std::thread refused([&] {
        // The id and the end of the refusals must be set before RawSend, since the tap uses them
        // to recognise this thread. The 12 ms run from here, not from the start of the test.
        g_refusedThread = GetCurrentThreadId();
        g_refuseUntil = NowUs() + 12000;
        EXPECT_EQ(pw::RawSend(packet.data(), 60, &pw::MainSocket(), Ip("127.0.0.1"), 5000), 60);
    });
    while (g_refusedCalls.load() == 0) Sleep(0);
    // Starts once the other thread has been refused at least once. If the lock were held during
    // the waits between tries, this send would get through second and the comparison below would
    // fail.
    EXPECT_EQ(pw::RawSend(packet.data(), 60, &pw::MainSocket(), Ip("127.0.0.1"), 5001), 60);
    refused.join();
    EXPECT_LT(g_otherAt.load(), g_refusedAt.load()) << "the other send waited for the refused one";
}

TEST_F(TransportTest, TwoThreadsSendingOnOneSocketLoseNothing) {
    Configure("");
    pw::Hooks().sendTap = nullptr;  // real sends to a local port nobody reads
    pw::CSimpleUdpServer s, sink;
    ASSERT_TRUE(s.StartSocketLibrary());
    ASSERT_TRUE(sink.StartSocketLibrary());
    ASSERT_TRUE(s.Bind(0));
    ASSERT_TRUE(sink.Bind(0));
    const std::vector<uint8_t> packet(1060, 2);
    std::atomic<int> failed{0};
    // Each thread sends 3000 packets, and each send must report bytes sent. This checks the
    // sending side only: sink is bound to give the packets a port that exists, and UDP may drop
    // what nobody reads.
    auto sender = [&] {
        for (int i = 0; i < 3000; ++i)
            if (pw::RawSend(packet.data(), 1060, &s, Ip("127.0.0.1"), sink.port()) <= 0) ++failed;
    };
    std::thread first(sender), second(sender);
    first.join();
    second.join();
    EXPECT_EQ(failed.load(), 0);
    s.Close();
    sink.Close();
    s.EndSocketLibrary();
    sink.EndSocketLibrary();
}

TEST_F(TransportTest, NeitherSendNorReceiveAllocatesPerPacket) {
    Configure("");
    pw::Hooks().sendTap = nullptr;  // real sends to a local port nobody reads
    pw::CSimpleUdpServer s;
    ASSERT_TRUE(s.StartSocketLibrary());
    ASSERT_TRUE(s.Bind(0));
    // Both buffers are built before the count begins, so that their own memory is not charged to
    // the packets.
    const std::vector<uint8_t> payload = Payload(97, 100);
    const std::vector<uint8_t> incoming = Seal(Payload(97, 100));
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = Ip("127.0.0.1");
    from.sin_port = htons(4000);
    pw::Session();  // made once, not per packet
    // One packet goes through before the baseline is taken, so that anything set up on first use
    // does not show as an allocation in the loop.
    pw::ProcessPacket(from, static_cast<int>(incoming.size()), incoming.data());
    const long before = g_allocations.load();
    for (int i = 0; i < 200; ++i) {
        // The socket sends to its own port, so no second socket is needed.
        pw::SendCommand(payload.data(), 100, &s, Ip("127.0.0.1"), s.port());
        pw::ProcessPacket(from, static_cast<int>(incoming.size()), incoming.data());
    }
    // The counter sees all threads, so a background thread that allocates during the loop would
    // fail this too.
    EXPECT_EQ(g_allocations.load() - before, 0);
    s.Close();
    s.EndSocketLibrary();
}

}  // namespace
