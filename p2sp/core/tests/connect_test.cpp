// Outbound connections against the recording proxies, the rate meter on the virtual clock,
// the limited receive and the line reader.
#include "connect.h"
#include "engine_settings.h"
#include "p2s_env.h"
#include "p2s_sys.h"
#include "p2s_text.h"
#include "rate_meter.h"

#include <gtest/gtest.h>

#include <cstring>

#include "swarmget_test_support.h"
#include "test_env.h"

namespace {

// A connected pair of loopback sockets.
struct SocketPair {
    // One thread can play both ends because the system completes the connection in the listener's
    // backlog, before the accept is called. The listener can close afterwards without disturbing
    // the pair.
    SocketPair() {
        p2s::NetworkStart();
        SOCKET listener = 0;
        p2s::NewSocket(&listener);
        p2s::BindAnyPort(&listener);
        p2s::ListenOne(&listener);
        const int port = p2s::LocalPort(&listener);
        p2s::NewSocket(&a);
        p2s::ConnectWithTimeout(&a, htonl(INADDR_LOOPBACK), static_cast<uint16_t>(port));
        int result = 0;
        SOCKET s = p2s::AcceptWithTimeout(&listener, nullptr, nullptr, &result);
        p2s::AdoptSocket(&b, s);
        p2s::CloseSocket(&listener);
    }
    ~SocketPair() {
        p2s::CloseSocket(&a);
        p2s::CloseSocket(&b);
    }
    void Send(const std::string& bytes) { p2s::SendWithTimeout(1000, &a, bytes.data(), static_cast<int>(bytes.size())); }
    SOCKET a = 0, b = 0;
};

TEST(SwarmgetRateMeter, WindowRatesOnTheVirtualClock) {
    p2s::VirtualClock clock;
    p2s::SetClock(&clock);
    p2s::RateMeter meter(5);
    meter.Add(10000, false);
    clock.Advance(1000);
    EXPECT_EQ(meter.Rate(), 11111);  // 10,000 x 10 / 9: the current tenth left out
    // Seven seconds after the bytes were added the five-second window holds none of them, while
    // the total keeps them.
    clock.Advance(6000);
    EXPECT_EQ(meter.Rate(), 0);
    EXPECT_EQ(meter.total(), 10000u);
    p2s::RateMeter second(1);
    second.Add(500, false);
    clock.Advance(300);
    // Three tenths have passed and the current one is left out: 500 x 10 / 2.
    EXPECT_EQ(second.Rate(), 2500);
    // The clock is a local of the test, so it must be taken out before it goes out of scope.
    p2s::SetClock(nullptr);
}

TEST(SwarmgetReceive, GlobalLimitCutsLargeReceivesAndLinesEnd) {
    SocketPair pair;
    p2s::VirtualClock clock;
    p2s::SetClock(&clock);
    p2s::StartNetGlobals();
    p2s::SetGlobalDownloadLimit(20000);
    p2s::GlobalRateMeter().Add(10000, false);
    pair.Send(std::string(4096, 'd'));
    // Real time for all 4096 bytes to arrive, so that the 1024 below is the limiter's cut and not
    // a partial arrival.
    Sleep(50);
    char buffer[4096];
    EXPECT_EQ(p2s::RecvLimited(nullptr, &pair.b, buffer, sizeof buffer, 2000), 1024);
    // The virtual clock stands still, so these bytes come on top of the first 10,000 and put the
    // meter over the limit of 20,000.
    p2s::GlobalRateMeter().Add(20000, false);
    EXPECT_EQ(p2s::RecvLimited(nullptr, &pair.b, buffer, sizeof buffer, 2000), -2);  // no stop event
    p2s::SetGlobalDownloadLimit(0);
    // A limit of 0 lifts the restriction. The refused call took nothing from the socket: 4096 -
    // 1024 = 3072.
    EXPECT_EQ(p2s::RecvLimited(nullptr, &pair.b, buffer, sizeof buffer, 2000), 3072);
    p2s::SetClock(nullptr);

    // One send holds both kinds of line ending, a line too long for the buffer and the start of a
    // body, so the reader has to keep what each call leaves over.
    pair.Send("abc\r\nxyz\nlonger line\nbody");
    p2s::SocketReader reader;
    // Room for seven characters and the terminator, which is why "longer line" comes in two
    // pieces.
    char line[8];
    const auto next = [&](int capacity) { return reader.ReadLine(&pair.b, nullptr, 2000, line, capacity); };
    EXPECT_EQ(next(sizeof line), 3);
    EXPECT_STREQ(line, "abc");
    EXPECT_EQ(next(sizeof line), 3);
    EXPECT_STREQ(line, "xyz");
    EXPECT_EQ(next(sizeof line), 7);
    EXPECT_STREQ(line, "longer ");
    // A capacity of 1 has room for the terminator alone. The call must consume nothing, as the
    // next one still finds "line" whole.
    EXPECT_EQ(next(1), 0);
    EXPECT_EQ(next(sizeof line), 4);  // "line"
    // What came after the last line is the body's, read before the socket.
    pair.Send("more");
    Sleep(50);
    char body[16] = {};
    // Only the four kept bytes come back although the buffer has room for "more" as well; that
    // waits for the next call.
    EXPECT_EQ(reader.Read(&pair.b, nullptr, 2000, body, sizeof body), 4);
    EXPECT_EQ(std::string(body, 4), "body");
    EXPECT_EQ(reader.Read(&pair.b, nullptr, 2000, body, sizeof body), 4);
    EXPECT_EQ(reader.ReadLine(&pair.b, nullptr, 100, line, sizeof line), -1);  // silent: timed out
}

// The delay lets the test enter its first wait before the event is set, so that a wait in progress
// is what gets ended.
DWORD WINAPI SetAfterAWhile(void* event) {
    Sleep(200);
    SetEvent(static_cast<HANDLE>(event));
    return 0;
}

// A silent peer: a set stop event ends every wait at once, not after its time-out.
TEST(SwarmgetReceive, StopEndsASilentWait) {
    SocketPair pair;
    HANDLE stop = p2s::CreateManualEvent();
    HANDLE setter = p2s::StartThread(SetAfterAWhile, stop);
    p2s::SocketReader reader;
    char line[64];
    const DWORD began = GetTickCount();
    EXPECT_EQ(reader.ReadLine(&pair.b, stop, 60000, line, sizeof line), -1);
    // The event is set after about 200 ms and the time-out is 60 s, so a second tells them apart
    // with room for a slow machine. The unsigned difference stays right when the tick count wraps.
    EXPECT_LT(GetTickCount() - began, 1000u);
    char buffer[64];
    // The event is manual-reset and still set, so this receive and the read below end without
    // another signal. They report a stop as -2, where ReadLine gives -1.
    EXPECT_EQ(p2s::RecvWithTimeout(60000, &pair.b, buffer, sizeof buffer, stop), -2);
    EXPECT_EQ(reader.Read(&pair.b, stop, 60000, buffer, sizeof buffer), -2);
    // The thread uses the stop handle, so it must have ended before that handle is closed.
    p2s::WaitThread(setter, INFINITE);
    CloseHandle(setter);
    CloseHandle(stop);
}

// Proxies recorded by tests/servers/proxy_recorder.py; the target is the echo server.
class ProxyConnect : public ::testing::Test {
protected:
    void SetUp() override {
        p2s::StartNetGlobals();
        echoPort_ = wltest::FixturePort(L"swarmget_echo");
        ASSERT_GT(echoPort_, 0);
        std::string ports;
        ASSERT_TRUE(wltest::ReadWholeFile(wltest::FixtureFile(L"swarmget_proxies", L"ports.json"), &ports));
        for (const char* mode : {"http", "socks4", "socks5", "socks5m1"}) {
            // The search text includes the closing quote and the colon, so "socks5" does not match
            // the entry of "socks5m1". It also expects exactly one space before the number.
            const std::string key = std::string("\"") + mode + "\": ";
            const size_t at = ports.find(key);
            ASSERT_NE(at, std::string::npos) << mode;
            ports_[mode] = atoi(ports.c_str() + at + key.size());
        }
    }

    // The structure starts zeroed and strncpy leaves the last byte alone, so a cut user name or
    // password still ends in a zero.
    p2s::EngineProxy Proxy(int type, const char* mode, const char* user = "", const char* password = "") {
        p2s::EngineProxy p{};
        p.enabled = 1;
        p.type = type;
        strcpy(p.host, "127.0.0.1");
        p.port = static_cast<uint32_t>(ports_[mode]);
        strncpy(p.user, user, sizeof p.user - 1);
        strncpy(p.password, password, sizeof p.password - 1);
        return p;
    }

    // Connects, asks the echo server for the tag through the connection and gives the
    // status line, or the connect result as text.
    std::string Fetch(const p2s::EngineProxy& proxy, const char* host, const std::string& tag, bool absolute = false) {
        SOCKET s = 0;
        uint32_t address = 0;
        // Stays unset: ProxyConnect gets a stop event here, but no test of this fixture stops it.
        HANDLE stop = p2s::CreateManualEvent();
        const int r = p2s::ProxyConnect(host, &s, stop, &address, static_cast<uint16_t>(echoPort_), proxy);
        CloseHandle(stop);
        if (r != 0) {
            p2s::CloseSocket(&s);
            return "connect " + std::to_string(r);
        }
        // An HTTP proxy learns the target from the full URL in the request line. Through the other
        // proxies, or without one, the connection already leads to the echo server and the path is
        // enough.
        const std::string target = absolute ? "http://127.0.0.1:" + std::to_string(echoPort_) : "";
        const std::string request = "GET " + target + "/echo/" + tag + " HTTP/1.0\r\nHost: x\r\n\r\n";
        p2s::SendWithTimeout(5000, &s, request.data(), static_cast<int>(request.size()));
        char line[256] = {};
        p2s::SocketReader reader;
        reader.ReadLine(&s, nullptr, 60000, line, sizeof line);
        p2s::CloseSocket(&s);
        return line;
    }

    // The bytes the client sent on the recorded connection that carried the tag.
    std::string Sent(const std::string& tag) {
        // The log holds the sent bytes as hex digits, so the tag is searched in that form: "four"
        // is 666f7572.
        std::string hexTag;
        for (unsigned char c : tag) {
            char two[3];
            snprintf(two, sizeof two, "%02x", c);
            hexTag += two;
        }
        // The proxy writes its line when the connection has ended.
        std::string log;
        // The first look is immediate; after that the log is read again every 20 ms, for about two
        // seconds in all.
        for (int i = 0; i < 100 && log.find(hexTag) == std::string::npos; ++i) {
            if (i) Sleep(20);
            wltest::ReadWholeFile(wltest::FixtureFile(L"swarmget_proxies", L"requests.log"), &log);
        }
        // The first match counts. The digits of "four" also begin those of "foura", so the shorter
        // tag has to be logged first.
        const size_t at = log.find(hexTag);
        if (at == std::string::npos) return std::string();
        // Goes back from the tag to the start of its own record's field; 9 is the length of the
        // searched text, so the result begins at the first hex digit.
        const size_t start = log.rfind("\"sent\": \"", at) + 9;
        return log.substr(start, log.find('"', start) - start);
    }

    int echoPort_ = 0;
    std::map<std::string, int> ports_;
};

TEST_F(ProxyConnect, DirectAndHttp) {
    swtest::PeerJournal journal;  // loopback-only resolver
    p2s::EngineProxy none{};
    EXPECT_EQ(Fetch(none, "localhost", "direct"), "HTTP/1.1 200 OK");
    EXPECT_EQ(Fetch(none, "refused.test", "x"), "connect -4");
    const std::string tag = "viahttp";
    // The absolute URL in the request names the echo server, so the host given to ProxyConnect
    // plays no part in the answer.
    EXPECT_EQ(Fetch(Proxy(1, "http"), "ignored.test", tag, true), "HTTP/1.1 200 OK");
    // Nothing of ours before the request: the connection starts with "GET ".
    EXPECT_EQ(Sent(tag).compare(0, 8, "47455420"), 0);
}

TEST_F(ProxyConnect, Socks4AndSocks4a) {
    swtest::PeerJournal journal;
    EXPECT_EQ(Fetch(Proxy(2, "socks4", "bob"), "127.0.0.1", "four"), "HTTP/1.1 200 OK");
    char expected[64];
    snprintf(expected, sizeof expected, "0401%04x7f000001626f6200", echoPort_);
    EXPECT_EQ(Sent("four").compare(0, strlen(expected), expected), 0) << Sent("four");
    // Plain SOCKS4 can carry only an address, so a name that does not resolve here ends the
    // attempt.
    EXPECT_EQ(Fetch(Proxy(2, "socks4"), "unknown.test", "x"), "connect -1");
    // SOCKS4A hands the proxy the name it cannot resolve itself.
    p2s::Hooks().lookup = [](const char*, std::vector<uint32_t>*) { return false; };
    EXPECT_EQ(Fetch(Proxy(8, "socks4"), "localhost", "foura"), "HTTP/1.1 200 OK");
    snprintf(expected, sizeof expected, "0401%04x0000000100", echoPort_);
    EXPECT_EQ(Sent("foura").compare(0, strlen(expected), expected), 0) << Sent("foura");
    // The hex digits of "localhost" and its closing zero.
    EXPECT_NE(Sent("foura").find("6c6f63616c686f737400"), std::string::npos);
}

TEST_F(ProxyConnect, Socks5Variants) {
    swtest::PeerJournal journal;
    EXPECT_EQ(Fetch(Proxy(4, "socks5"), "127.0.0.1", "five"), "HTTP/1.1 200 OK");
    // Without a user name the greeting offers one method, 00, no authentication.
    EXPECT_EQ(Sent("five").compare(0, 6, "050100"), 0);
    EXPECT_EQ(Fetch(Proxy(4, "socks5", "u", "p"), "127.0.0.1", "fiveauth"), "HTTP/1.1 200 OK");
    // The greeting offers two methods, none (00) and user name with password (02). Then come the
    // login, version 1 with "u" and "p" each behind a length of 1, and the 05 that opens the
    // connect request.
    EXPECT_EQ(Sent("fiveauth").compare(0, 20, "05020002010175017005"), 0) << Sent("fiveauth");
    EXPECT_EQ(Fetch(Proxy(4, "socks5", "u", "wrong"), "127.0.0.1", "x"), "connect -1");
    EXPECT_EQ(Fetch(Proxy(4, "socks5m1"), "127.0.0.1", "x"), "connect -1");
    // Type 3: the host name goes to the proxy.
    p2s::Hooks().lookup = [](const char*, std::vector<uint32_t>*) { return false; };
    EXPECT_EQ(Fetch(Proxy(4, "socks5"), "localhost", "fivename"), "HTTP/1.1 200 OK");
    // A connect request with address type 3, the length 9 and the nine bytes of "localhost". The
    // two literals join into one string.
    EXPECT_NE(Sent("fivename").find("0501000309" "6c6f63616c686f7374"), std::string::npos) << Sent("fivename");
}

TEST_F(ProxyConnect, RefusedBeforeAnythingIsSent) {
    swtest::PeerJournal journal;
    // A listener of our own as the proxy: nothing may even connect to it.
    SOCKET listener = 0;
    p2s::NewSocket(&listener);
    p2s::BindAnyPort(&listener);
    p2s::ListenOne(&listener);
    // SOCKS5 gives the user name's length in one byte, so 256 characters cannot be expressed; 255
    // is the most.
    p2s::EngineProxy proxy = Proxy(4, "socks5", std::string(256, 'n').c_str(), "p");
    proxy.port = static_cast<uint32_t>(p2s::LocalPort(&listener));
    EXPECT_EQ(Fetch(proxy, "127.0.0.1", "x"), "connect -1");
    strcpy(proxy.user, "u");
    // The host name has the same one-byte length. The lookup is made to fail so that the name
    // itself would have to be sent.
    std::string longHost(256, 'h');
    p2s::Hooks().lookup = [](const char*, std::vector<uint32_t>*) { return false; };
    EXPECT_EQ(Fetch(proxy, longHost.c_str(), "x"), "connect -1");
    // The other tests use the types 1, 2, 4 and 8; 3 is none of them and must be refused as well.
    proxy.type = 3;
    EXPECT_EQ(Fetch(proxy, "127.0.0.1", "x"), "connect -1");
    // Shortened because the accept below is expected to time out.
    p2s::Timeouts().acceptMs = 200;
    int result = 0;
    // A connection made by any of the three attempts would still wait in the backlog and be
    // accepted here, so the time-out shows that none was made.
    EXPECT_EQ(p2s::AcceptWithTimeout(&listener, nullptr, nullptr, &result), INVALID_SOCKET);
    EXPECT_EQ(result, -3);
    // The time-outs are shared by the whole process, so later tests need the long value back.
    p2s::Timeouts().acceptMs = 60000;
    p2s::CloseSocket(&listener);

    p2s::SetConnectAttemptsForTests(30);
    SOCKET s = 0;
    uint32_t address = 0;
    // With the attempt count set to 30 and no stop event to wait on, the call gives up at once
    // instead of connecting.
    EXPECT_EQ(p2s::ConnectLimited(nullptr, &address, &s, "127.0.0.1", static_cast<uint16_t>(echoPort_)), -2);
    HANDLE stop = p2s::CreateManualEvent();
    SetEvent(stop);
    EXPECT_EQ(p2s::ConnectLimited(stop, &address, &s, "127.0.0.1", static_cast<uint16_t>(echoPort_)), -2);
    CloseHandle(stop);
    // With the count cleared, the -4 below comes from the failed lookup and not from the limit on
    // attempts.
    p2s::SetConnectAttemptsForTests(0);
    EXPECT_EQ(p2s::ConnectLimited(nullptr, &address, &s, "refused.test", 80), -4);
    EXPECT_EQ(address, 0u);
    p2s::CloseSocket(&s);
}

}  // namespace
