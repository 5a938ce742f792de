// The HTTP client against the scripted server and proxies: request heads, answer heads
// (borderline and broken), kept-alive and reconnected connections, CONNECT through a
// refusing proxy and through tinyproxy, SOCKS5 byte by byte and through microsocks, and the
// cancellable connect against a listener that never accepts.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "http_client.h"
#include "net_diag.h"
#include "test_env.h"
#include "updater_test_support.h"

using namespace zavoupd;
using updtest::field;

namespace {

int originPort() { return wltest::FixturePort(L"updater_http"); }

// Zeroing the struct first gives each field not set here a known value. snprintf cuts user and
// password to their fields and still terminates them. The empty defaults mean a proxy without
// credentials.
ProxySettings makeProxy(uint32_t type, int port, const char* user = "", const char* password = "") {
    ProxySettings p = {};
    p.type = type;
    strcpy(p.server, "127.0.0.1");
    p.port = uint32_t(port);
    snprintf(p.user, sizeof p.user, "%s", user);
    snprintf(p.password, sizeof p.password, "%s", password);
    return p;
}

// One GET or HEAD of `path` on a connected client; the body is read when asked.
bool exchange(HTTPClient& c, int method, const std::string& path, std::string* body = nullptr) {
    if (!c.sendRequest(nullptr, method, path.c_str(), int(path.size()), 0)) return false;
    int status = 0;
    int64_t length = 0;
    if (!c.recvResponseHeader(nullptr, &status, nullptr, &length)) return false;
    // Callers leave `body` null for HEAD, because a HEAD answer announces a length but carries no
    // bytes, and a read would wait for data that does not come. With a body, exactly the announced
    // number of bytes is taken, which leaves the connection at the start of the next answer.
    if (body) {
        body->assign(size_t(length), '\0');
        if (length && !c.read(&(*body)[0], size_t(length))) return false;
    }
    return true;
}

// Atomic so that the count stays right whichever thread sends.
std::atomic<int> g_sends{0};
// It has the signature of Winsock's send so that setSendFunction can install it, and it passes the
// call on unchanged, so the real exchange still takes place while being counted.
int WSAAPI countingSend(SOCKET s, const char* b, int n, int f) {
    ++g_sends;
    return ::send(s, b, n, f);
}

}  // namespace

TEST(HttpRequest, AbsoluteUriHostAndKeepAlive) {
    HTTPClient c;
    ASSERT_FALSE(c.connect(nullptr, "127.0.0.1", 1, nullptr));  // stores host and port, then fails
    // Port 80 is left out of the request URI and 8080 is written into it, while the generated Host
    // line carries no port in either case. A Host line among the extra headers replaces the
    // generated one and stands after Connection. A path that is already an absolute URI is sent as
    // given, yet Host still names the connected machine.
    const struct {
        int port;
        const char* extra;
        int method;
        const char* path;
        const char* want;
    } rows[] = {
        {80, nullptr, kHttpGet, "/a/b.dat",
         "GET http://127.0.0.1/a/b.dat HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Connection: Keep-Alive\r\n\r\n"},
        {8080, "Range: bytes=5-\r\n", kHttpHead, "/x",
         "HEAD http://127.0.0.1:8080/x HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Keep-Alive\r\n"
         "Range: bytes=5-\r\n\r\n"},
        {8080, "Host: other\r\n", kHttpGet, "/x",
         "GET http://127.0.0.1:8080/x HTTP/1.1\r\nConnection: Keep-Alive\r\nHost: other\r\n\r\n"},
        {80, nullptr, kHttpGet, "http://elsewhere:81/y",
         "GET http://elsewhere:81/y HTTP/1.1\r\nHost: 127.0.0.1\r\n"
         "Connection: Keep-Alive\r\n\r\n"},
    };
    for (const auto& r : rows) {
        // buildRequest takes host and port from the last connect call, so each row calls it again,
        // even though the attempt is expected to fail.
        ASSERT_FALSE(c.connect(nullptr, "127.0.0.1", r.port, nullptr));
        EXPECT_EQ(c.buildRequest(r.extra, r.method, r.path, -1, -1), r.want);
    }
}

TEST(HttpRequest, OneSendPerRequestHeadAndKeptAliveConnection) {
    // The tag travels in the query string and ends up in the server's log, which lets the test
    // pick out its own requests from those of other tests.
    const std::string tag = updtest::uniqueTag("keep");
    HTTPClient c;
    ASSERT_TRUE(c.connect(nullptr, "127.0.0.1", originPort(), nullptr));
    // Installed after the connection stands, so the counter sees just the request traffic.
    SendFunction old = setSendFunction(countingSend);
    g_sends = 0;
    std::string body;
    ASSERT_TRUE(exchange(c, kHttpGet, "/f/1000?" + tag, &body));
    EXPECT_EQ(g_sends.load(), 1);
    EXPECT_EQ(body, updtest::pattern(0, 1000));
    // This works on the same connection because the 1000 body bytes were read off above; leftovers
    // would be taken for the start of this answer.
    ASSERT_TRUE(exchange(c, kHttpHead, "/f/1000?" + tag));
    EXPECT_EQ(g_sends.load(), 2);
    setSendFunction(old);
    EXPECT_EQ(c.status(), 200);
    EXPECT_EQ(c.contentLength(), 1000);
    // SYSTEMTIME counts weekdays from Sunday as 0 and months from 1, so 3 and 6 mean a Wednesday
    // in June.
    EXPECT_EQ(c.lastModified().wDayOfWeek, 3);
    EXPECT_EQ(c.lastModified().wMonth, 6);
    auto lines = updtest::logLines(L"updater_http", tag);
    ASSERT_EQ(lines.size(), 2u);
    // Equal connection numbers in the server's log show that the second request reused the first
    // socket.
    EXPECT_EQ(field(lines[0], "conn"), field(lines[1], "conn"));
    EXPECT_EQ(field(lines[0], "connection"), "Keep-Alive");
    EXPECT_EQ(field(lines[0], "host"), "127.0.0.1");
    // The absolute form of the URI is used even when no proxy is involved.
    EXPECT_EQ(field(lines[0], "target"), "http://127.0.0.1:" + std::to_string(originPort()) + "/f/1000?" + tag);
}

TEST(HttpRequest, ReconnectsWhenTheServerClosedTheConnection) {
    const std::string tag = updtest::uniqueTag("close");
    HTTPClient c;
    ASSERT_TRUE(c.connect(nullptr, "127.0.0.1", originPort(), nullptr));
    std::string body;
    ASSERT_TRUE(exchange(c, kHttpGet, "/close/300?" + tag, &body));
    Sleep(100);  // the server's close arrives
    // There is no connect call in between: sending has to notice the dead socket and open a new
    // one from the stored host and port.
    ASSERT_TRUE(exchange(c, kHttpGet, "/close/300?" + tag, &body));
    EXPECT_EQ(body, updtest::pattern(0, 300));
    auto lines = updtest::logLines(L"updater_http", tag);
    ASSERT_EQ(lines.size(), 2u);
    // Two log lines with different connection numbers mean that each request arrived once, on a
    // socket of its own.
    EXPECT_NE(field(lines[0], "conn"), field(lines[1], "conn"));
}

TEST(HttpAnswer, StatusLinesAndHeaders) {
    // `length` is compared just for rows that succeed, `status` for all of them. 3000000000 is
    // above 2147483647 and would not survive a signed 32-bit length. An empty `diag` means that
    // nothing may be reported, even where the call fails.
    const struct {
        const char* path;
        bool ok;
        int status;
        int64_t length;
        const char* diag;
        const char* location;
    } rows[] = {
        {"/status14", true, 200, 5, "", ""},
        {"/status13", false, 0, 0, "HTTPClient::recvResponseHeader(...) - Invalid status line!\n", ""},
        {"/http2", false, 0, 0, "HTTPClient::recvResponseHeader(...) - Invalid HTTP version!\n", ""},
        {"/lower/77", true, 200, 0, "", ""},
        {"/spaced/f/10", true, 302, 0, "", "/f/10"},
        {"/rel/f/10", true, 302, 0, "", "/f/10"},
        {"/len/-1", true, 200, -1, "", ""},
        {"/len/3000000000", true, 200, 3000000000ll, "", ""},
        {"/endless", false, 200, 0, "", ""},  // the status line was fine; the header line never ends
        {"/bighead", false, 200, 0, "", ""},  // every line short, the head over 64 KiB
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.path);
        updtest::DiagCapture diag;
        HTTPClient c;
        ASSERT_TRUE(c.connect(nullptr, "127.0.0.1", originPort(), nullptr));
        const std::string path = r.path;
        // HEAD lets the server announce any length without having to send a body of that size.
        ASSERT_TRUE(c.sendRequest(nullptr, kHttpHead, path.c_str(), int(path.size()), 0));
        // The start values differ from every expected result, so a value the call did not write
        // shows up: a bad status line must leave 0 rather than -1, and -7 cannot be mistaken for
        // the announced length of -1.
        int status = -1;
        int64_t length = -7;
        SYSTEMTIME lm;
        EXPECT_EQ(c.recvResponseHeader(nullptr, &status, &lm, &length), r.ok);
        EXPECT_EQ(status, r.status);
        if (r.ok) {
            EXPECT_EQ(length, r.length);
        }
        EXPECT_EQ(diag.text(), r.diag);
        if (*r.location) {
            // The two redirects are expected in different forms: for /rel/f/10 the value keeps its
            // leading blank and stays relative, for the other it is a full URL on the origin
            // server.
            const std::string want = strcmp(r.path, "/rel/f/10") == 0
                                         ? std::string(" /f/10")
                                         : "http://127.0.0.1:" + std::to_string(originPort()) + r.location;
            EXPECT_EQ(c.location(), want);
        }
    }
}

TEST(HttpProxy, RefusedConnectFallsBackToForwarding) {
    const std::string tag = updtest::uniqueTag("fwd");
    const ProxySettings proxy = makeProxy(kProxyHttp, wltest::FixturePort(L"updater_fwdproxy"), "ann", "s3cret");
    HTTPClient c;
    // The connect succeeds although the proxy refuses the tunnel, and the GET that follows is
    // handed to the proxy to forward.
    ASSERT_TRUE(c.connect(&proxy, "127.0.0.1", originPort(), nullptr));
    std::string body;
    ASSERT_TRUE(exchange(c, kHttpGet, "/f/2000?" + tag, &body));
    EXPECT_EQ(body, updtest::pattern(0, 2000));
    // A CONNECT names just host and port and so carries no tag. It has to be looked for in the
    // whole log, while the forwarded GET can be found by its tag.
    auto all = updtest::logLines(L"updater_fwdproxy", "");
    // The CONNECT just before our forwarded request, byte for byte.
    auto forwarded = updtest::logLines(L"updater_fwdproxy", tag);
    ASSERT_EQ(forwarded.size(), 1u);
    EXPECT_EQ(field(forwarded[0], "method"), "GET");
    // The Basic value is the base64 form of user, colon and password as given to makeProxy above,
    // so it changes with them.
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(originPort()) +
                                " HTTP/1.1\r\n"
                                "Proxy-Authorization: Basic YW5uOnMzY3JldA==\r\n"
                                "Accept: */*\r\nContent-Type: text/html\r\nProxy-Connection: Keep-Alive\r\n"
                                "Content-length: 0\r\n\r\n";
    bool seen = false;
    for (const auto& line : all) seen = seen || field(line, "raw") == connect;
    EXPECT_TRUE(seen);
}

TEST(HttpProxy, ConnectWithoutUserSendsNoAuthorization) {
    // Nothing needs to listen on port 1: the failed connect still stores the target and the proxy
    // settings from which buildConnectRequest works.
    ProxySettings proxy = makeProxy(kProxyHttp, 1);
    HTTPClient c;
    ASSERT_FALSE(c.connect(&proxy, "example.test", 8080, nullptr));
    EXPECT_EQ(c.buildConnectRequest(),
              "CONNECT example.test:8080 HTTP/1.1\r\nAccept: */*\r\nContent-Type: text/html\r\n"
              "Proxy-Connection: Keep-Alive\r\nContent-length: 0\r\n\r\n");
    // The port belongs to a proxy that does listen, so the failure comes from the type and not
    // from a refused connection.
    ProxySettings bad = makeProxy(7, wltest::FixturePort(L"updater_fwdproxy"));
    EXPECT_FALSE(c.connect(&bad, "127.0.0.1", originPort(), nullptr));  // unknown proxy type
}

TEST(HttpProxy, TinyproxyTunnelWithCredentials) {
    const int port = wltest::FixturePort(L"updater_tinyproxy");
    ASSERT_NE(port, 0);
    const ProxySettings good = makeProxy(kProxyHttp, port, "wl", "secret");
    HTTPClient c;
    ASSERT_TRUE(c.connect(&good, "127.0.0.1", originPort(), nullptr));
    std::string body;
    ASSERT_TRUE(exchange(c, kHttpGet, "/f/5000?tiny", &body));
    EXPECT_EQ(body, updtest::pattern(0, 5000));
    ASSERT_TRUE(exchange(c, kHttpGet, "/f/5000?tiny2", &body));  // the tunnel stays
    // The client still has a working tunnel at this point. The new connect must not fall back on
    // it, and the proxy's rejection of the password has to make the call fail.
    const ProxySettings wrong = makeProxy(kProxyHttp, port, "wl", "nope");
    EXPECT_FALSE(c.connect(&wrong, "127.0.0.1", originPort(), nullptr));
}

TEST(Socks5, HandshakeResults) {
    // Bytes are in hex. 050100 offers one method, no authentication; 05020002 offers two, none and
    // user with password. 0101750170 is version 1, length 1, "u", length 1, "p". The `want` codes
    // tell at which step the handshake ended, with 0 for an open tunnel.
    const struct {
        const char* mode;
        const char* user;
        int want;
        const char* greeting;
        const char* auth;
    } rows[] = {
        {"normal", "", 0, "050100", ""},   {"normal", "u", 0, "05020002", "0101750170"},
        {"choose2", "", -5, "050100", ""}, {"choose1", "", -2, "050100", ""},
        {"none", "", -4, "050100", ""},    {"badauth", "u", -5, "05020002", "0101750170"},
        {"refuse", "", -6, "050100", ""},  {"atyp3", "", 0, "050100", ""},
        {"atyp4", "", 0, "050100", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.mode) + " user=" + r.user);
        const int port = updtest::jsonPort(L"updater_socks5", r.mode);
        ASSERT_NE(port, 0);
        HTTPClient c;
        // The qualified call takes the base class's plain TCP connect to the proxy, so that the
        // handshake below is driven by Socks5Client alone.
        ASSERT_TRUE(c.ClientTCPSocket::connect("127.0.0.1", port, nullptr));
        Socks5Client socks(&c, "127.0.0.1", port);
        // Adding credentials is what changes the greeting from one offered method to two.
        if (*r.user) socks.addUserPassword(r.user, "p");
        EXPECT_EQ(socks.connect("127.0.0.1", originPort()), r.want);
        if (r.want == 0) {
            // The tunnel carries HTTP: the bound address was read off completely.
            const std::string req = "GET /f/10 HTTP/1.1\r\nHost: x\r\n\r\n";
            ASSERT_TRUE(c.write(req.data(), req.size()) && c.flushOutputBuffer());
            int status = 0;
            int64_t length = 0;
            EXPECT_TRUE(c.recvResponseHeader(nullptr, &status, nullptr, &length));
            EXPECT_EQ(status, 200);
        }
        c.close();
        // The log is read after the connection has been closed and the server has had a moment to
        // write its entry.
        Sleep(50);
        auto lines = updtest::logLines(L"updater_socks5", std::string("\"mode\": \"") + r.mode + "\"");
        ASSERT_FALSE(lines.empty());
        bool seen = false;
        // The log can hold several entries for one mode, as "normal" is used by two rows, so one
        // entry matching both fields is enough.
        for (const auto& l : lines) {
            seen = seen || (field(l, "greeting") == r.greeting && field(l, "auth") == r.auth);
        }
        EXPECT_TRUE(seen);
    }
    // No proxy listening: -1.
    HTTPClient c;
    // Unlike in the rows above, the socket is handed over unconnected.
    Socks5Client socks(&c, "127.0.0.1", 1);
    EXPECT_EQ(socks.connect("127.0.0.1", originPort()), -1);
}

TEST(Socks5, ConnectRequestBytes) {
    const int port = updtest::jsonPort(L"updater_socks5", "refuse");
    HTTPClient c;
    ASSERT_TRUE(c.ClientTCPSocket::connect("127.0.0.1", port, nullptr));
    Socks5Client socks(&c, "127.0.0.1", port);
    // 0x1F90 is port 8080, chosen because its two bytes differ: a port sent in the wrong byte
    // order would appear as 901f. Result -6 means that the proxy answered the request with a
    // refusal, so it did receive it.
    EXPECT_EQ(socks.connect("127.0.0.1", 0x1F90), -6);
    c.close();
    Sleep(50);
    bool seen = false;
    for (const auto& l : updtest::logLines(L"updater_socks5", "\"mode\": \"refuse\"")) {
        seen = seen || field(l, "connect") == "050100017f0000011f90";
    }
    EXPECT_TRUE(seen);
}

TEST(Socks5, MicrosocksWithUserAndPassword) {
    const int port = wltest::FixturePort(L"updater_microsocks");
    ASSERT_NE(port, 0);
    ProxySettings proxy = makeProxy(kProxySocks5, port, "wl", "secret");
    HTTPClient c;
    ASSERT_TRUE(c.connect(&proxy, "127.0.0.1", originPort(), nullptr));
    std::string body;
    ASSERT_TRUE(exchange(c, kHttpGet, "/f/3000?socks", &body));
    EXPECT_EQ(body, updtest::pattern(0, 3000));
    ProxySettings anonymous = makeProxy(kProxySocks5, port);
    // The same proxy without credentials has to be reported as a failed connect, although this
    // client had a working tunnel a moment ago.
    EXPECT_FALSE(c.connect(&anonymous, "127.0.0.1", originPort(), nullptr));
}

TEST(CancellableConnect, FullBacklogWaitsTenSecondsOrUntilCancelled) {
    const int port = wltest::FixturePort(L"updater_backlog");
    ASSERT_NE(port, 0);
    ClientTCPSocket s;
    // Nonzero means cancel. The connect call gets its address and watches it while waiting.
    volatile char flag = 1;
    DWORD t0 = GetTickCount();
    EXPECT_FALSE(s.connect("127.0.0.1", port, &flag));
    EXPECT_LT(GetTickCount() - t0, 100u);  // set before: at once

    flag = 0;
    // The thread sets the flag while the main thread is blocked inside connect, about 400 ms after
    // the start.
    std::thread canceller([&] {
        Sleep(400);
        flag = 1;
    });
    t0 = GetTickCount();
    EXPECT_FALSE(s.connect("127.0.0.1", port, &flag));
    const DWORD cancelled = GetTickCount() - t0;
    // The time is taken before the join, so it covers the connect alone. The join must come before
    // the flag is cleared again, since the thread writes to that same local variable.
    canceller.join();
    // The lower bound sits a little under 400 ms because GetTickCount advances in coarse steps.
    // The upper one shows that the flag is noticed long before the ten-second limit.
    EXPECT_GE(cancelled, 350u);
    EXPECT_LT(cancelled, 1500u);

    flag = 0;
    t0 = GetTickCount();
    EXPECT_FALSE(s.connect("127.0.0.1", port, &flag));
    const DWORD bounded = GetTickCount() - t0;
    // With the flag left at zero, the connect's own limit of about ten seconds has to end the
    // wait.
    EXPECT_GE(bounded, 9500u);
    EXPECT_LT(bounded, 12000u);
    EXPECT_FALSE(s.isOpen());
}
