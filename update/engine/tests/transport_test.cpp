/*
 * Checks the HTTP request object, which can send a download through WinHTTP or libcurl and goes on
 * to the other when the first one fails. The tests drive it against local servers and read the
 * servers' logs to see which of the two sent a request, since their headers differ. The Events
 * sink records what was reported along the way. Proxy and transport switches are process-wide, so
 * they are reset before and after each test of the fixture.
 */
#include <gtest/gtest.h>
#include <winsock2.h>
#include <windows.h>

#include <string>
#include <vector>

#include "closed_port.h"
#include "test_env.h"
#include "zel/streams.h"
#include "zellivx/http_request.h"

namespace {
using namespace ZELUP;
using namespace ZELUP::LOGICAL;
using enginetest::ClosedPort;

// Empty lines are dropped and a last line without a line break still counts: "a\n\nb" gives a and
// b. The number of lines is thus the number of logged requests.
std::vector<std::string> Lines(const std::wstring& path) {
    std::string text;
    wltest::ReadWholeFile(path, &text);
    std::vector<std::string> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        if (end > start) out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}
bool Has(const std::string& line, const std::string& part) { return line.find(part) != std::string::npos; }

class Events : public IHttpCallBack {
public:
    // Event 2 brings the result of a failed attempt, 3 the HTTP status and 4 the body's total
    // size; other events go to progress. A successful download leaves results empty.
    int32_t STDMETHODCALLTYPE OnHttpEvent(int32_t event, int32_t value) override {
        (event == 2 ? results : event == 3 ? statuses : event == 4 ? totals : progress).push_back(value);
        return 0;
    }
    std::vector<int32_t> results, statuses, totals, progress;
};

class FailingWrite : public Zel::IKWrite {
public:
    // Takes no bytes and reports an error, which stands for a target that cannot be written.
    HRESULT Write(const void*, DWORD, DWORD* written) override {
        if (written) *written = 0;
        return E_FAIL;
    }
};

class TransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = wltest::FixturePort(L"zel_update");
        // A port of 0 means that the fixture server is not there, and the test cannot go on
        // without it.
        ASSERT_NE(port_, 0);
        site_ = wltest::FixtureFile(L"zel_update", L"sites\\transport\\");
        CreateDirectoryW(site_.c_str(), nullptr);
        body_.resize(10000);
        // Neighbouring bytes differ, so lost or shifted data shows up in the comparison: byte 40
        // is 280 & 255 = 24, byte 41 is 31.
        for (size_t i = 0; i < body_.size(); ++i) body_[i] = static_cast<char>((i * 7) & 255);
        ASSERT_TRUE(wltest::WriteWholeFile(site_ + L"body.bin", body_));
        Faults("{}");
        wltest::WriteWholeFile(Log(), "");
        // A proxy or a switched-off WinHTTP set by an earlier test would otherwise carry over to
        // this one.
        HttpTransport::Shutdown();
        HttpTransport::DisableWinHttpForTests(false);
        request_ = new KHttpRequestImpl();
        // WinHTTP's limits are in milliseconds and libcurl's in seconds, so 5000 and 5 are the
        // same connect time.
        HttpTimeouts t;
        t.connectMs = 5000;
        t.receiveMs = 10000;
        t.curlConnectS = 5;
        t.curlTotalS = 20;
        request_->SetTimeouts(t);
    }
    void TearDown() override {
        // The request goes first, before the shared transport state it may use is shut down.
        request_->Destroy(1);
        Faults("{}");
        HttpTransport::Shutdown();  // drops the process-wide WinHTTP proxy
        HttpTransport::DisableWinHttpForTests(false);
    }
    void Faults(const std::string& json) {
        wltest::WriteWholeFile(wltest::FixtureFile(L"zel_update", L"sites\\transport.faults.json"), json);
    }
    std::wstring Log() const { return wltest::FixtureFile(L"zel_update", L"requests.log"); }
    std::wstring Url(const std::wstring& name) const {
        return L"http://127.0.0.1:" + std::to_wstring(port_) + L"/transport/" + name;
    }
    // Returns 0 for success. Otherwise it is the HTTP status, such as 404, or the error code of
    // the transport tried last, such as 7 from libcurl or 12029 from WinHTTP.
    int32_t Get(const std::wstring& name, std::string* out, Events* events) {
        Zel::CMemOutStream stream(out);
        return request_->DownloadUrl(Url(name).c_str(), &stream, events);
    }

    int port_ = 0;
    std::wstring site_;
    std::string body_;
    KHttpRequestImpl* request_ = nullptr;
};

TEST_F(TransportTest, WinHttpServesAndAnswersAlone) {
    std::string got;
    Events events;
    ASSERT_EQ(Get(L"body.bin", &got, &events), 0);
    EXPECT_EQ(got, body_);
    // Here 1 stands for WinHTTP and 0, in the tests below, for libcurl.
    EXPECT_EQ(request_->CurrentTransport(), 1);
    EXPECT_EQ(events.statuses, std::vector<int32_t>{200});
    EXPECT_EQ(events.totals, std::vector<int32_t>{10000});
    ASSERT_FALSE(events.progress.empty());
    EXPECT_EQ(events.progress.back(), 10000);
    auto log = Lines(Log());
    ASSERT_EQ(log.size(), 1u);
    // The header spelled without a hyphen is sent by WinHTTP's side but not by libcurl's, so later
    // tests use it to tell the two apart in the log.
    EXPECT_TRUE(Has(log[0], "\"useragent\": \"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0;)\"")) << log[0];
    EXPECT_TRUE(Has(log[0], "\"user-agent\": \"127.0.0.1\"")) << "the agent text is the host name\n" << log[0];
    wchar_t ip[kServerIpCapacity] = {};
    EXPECT_EQ(request_->GetServerIP(ip, Url(L"body.bin").c_str()), 1);
    EXPECT_STREQ(ip, L"127.0.0.1");

    wltest::WriteWholeFile(Log(), "");
    Events missing;
    EXPECT_EQ(Get(L"missing.bin", &got, &missing), 404);
    EXPECT_EQ(Lines(Log()).size(), 1u) << "a 404 is final: libcurl is not tried";
}

// A large body comes in chunks, with one progress event each, not one per KiB.
TEST_F(TransportTest, WinHttpReadsTheBodyInLargeChunks) {
    std::string big(4 << 20, '\0');
    // The second term changes every 4096 bytes; without it the pattern would repeat every 256
    // bytes and swapped chunks would go unnoticed.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 31 + i / 4096) & 255);
    ASSERT_TRUE(wltest::WriteWholeFile(site_ + L"big.bin", big));
    std::string got;
    Events events;
    ASSERT_EQ(Get(L"big.bin", &got, &events), 0);
    EXPECT_EQ(request_->CurrentTransport(), 1);
    EXPECT_TRUE(got == big) << "the body arrives whole";
    ASSERT_FALSE(events.progress.empty());
    EXPECT_EQ(events.progress.back(), static_cast<int32_t>(big.size()));
    // 4 MiB in chunks of 64 KiB makes 64 events. The range leaves room for a few short reads,
    // while one event per KiB would give 4096.
    EXPECT_GE(events.progress.size(), 60u);
    EXPECT_LE(events.progress.size(), 70u);
    // The site folder is shared by the tests, so the large file is not left in it.
    DeleteFileW((site_ + L"big.bin").c_str());
}

TEST_F(TransportTest, FailuresFallBackToLibcurl) {
    // A 500 is tried again through libcurl, but a 206 counts as success at once. With the body cut
    // short, WinHTTP reports a connection error and libcurl its code 18 for a partial file, and
    // the later one is the result.
    struct Case {
        const char* name;
        std::string faults;
        int32_t result;
        std::vector<int32_t> reported;  // event 2 values, WinHTTP's then libcurl's
    } cases[] = {
        {"500", "{\"body.bin\": {\"status\": 500}}", 500, {500}},
        {"206", "{\"body.bin\": {\"status\": 206}}", 0, {}},
        {"cut body", "{\"body.bin\": {\"cut\": 3000}}", 18, {kWinHttpConnectionError, 18}},
    };
    for (const auto& c : cases) {
        Faults(c.faults);
        wltest::WriteWholeFile(Log(), "");
        std::string got;
        Events events;
        EXPECT_EQ(Get(L"body.bin", &got, &events), c.result) << c.name;
        EXPECT_EQ(events.results, c.reported) << c.name;
        auto log = Lines(Log());
        // Success means that the first request was enough; a failure means that both transports
        // asked the server once.
        size_t expected = c.result == 0 ? 1u : 2u;
        ASSERT_EQ(log.size(), expected) << c.name;
        if (expected == 2) {
            EXPECT_TRUE(Has(log[0], "\"useragent\"")) << log[0];
            EXPECT_TRUE(Has(log[1], "\"connection\": \"close\"")) << log[1];
            EXPECT_FALSE(Has(log[1], "\"useragent\"")) << log[1];
            EXPECT_EQ(request_->CurrentTransport(), 0);
        }
    }
    // libcurl alone: a 206 answer is a success as well.
    HttpTransport::DisableWinHttpForTests(true);
    // Made after WinHTTP was switched off, so this object has libcurl alone to work with; TearDown
    // switches WinHTTP on again.
    KHttpRequestImpl* curlOnly = new KHttpRequestImpl();
    Faults("{\"body.bin\": {\"status\": 206}}");
    std::string got;
    Zel::CMemOutStream stream(&got);
    EXPECT_EQ(curlOnly->DownloadUrl(Url(L"body.bin").c_str(), &stream, nullptr), 0);
    EXPECT_EQ(got, body_);
    curlOnly->Destroy(1);
}

TEST_F(TransportTest, WriteFailuresRefusalsAndStalls) {
    FailingWrite failing;
    Events events;
    // A failed write also leads to a second attempt, and WinHTTP's side reports it with libcurl's
    // code, so callers see one value for both.
    EXPECT_EQ(request_->DownloadUrl(Url(L"body.bin").c_str(), &failing, &events), kCurlWriteError);
    EXPECT_EQ(events.results, (std::vector<int32_t>{kCurlWriteError, kCurlWriteError}));

    Events refused;
    std::string got;
    Zel::CMemOutStream stream(&got);
    // Nothing listens on this port, so both transports are refused and report their own codes:
    // 12029 from WinHTTP, then 7 from libcurl.
    std::wstring closed = L"http://127.0.0.1:" + std::to_wstring(ClosedPort()) + L"/x";
    EXPECT_EQ(request_->DownloadUrl(closed.c_str(), &stream, &refused), 7);
    EXPECT_EQ(refused.results, (std::vector<int32_t>{12029, 7}));

    // Both limits are brought down to one second, so that the stalled answer outlasts them on
    // either transport.
    HttpTimeouts t;
    t.receiveMs = 1000;
    t.curlTotalS = 1;
    request_->SetTimeouts(t);
    Faults("{\"body.bin\": {\"stall\": 4}}");
    Events stalled;
    EXPECT_EQ(Get(L"body.bin", &got, &stalled), 28) << "libcurl's time-out";
    ASSERT_EQ(stalled.results.size(), 2u);
    // WinHTTP's exact code is left open; it just has to be a failure for libcurl to get its turn.
    EXPECT_NE(stalled.results[0], 0) << "WinHTTP gave up on the head";
}

TEST_F(TransportTest, HeadersAndTheDownloadObject) {
    request_->AddHeader(L"X-Extra: one");
    // An empty header text is accepted and does not disturb the requests that follow.
    request_->AddHeader(L"");
    // The 500 makes both transports send a request, so one download shows the extra header on each
    // of them.
    Faults("{\"body.bin\": {\"status\": 500}}");
    std::string got;
    Get(L"body.bin", &got, nullptr);
    auto log = Lines(Log());
    ASSERT_EQ(log.size(), 2u);
    for (const auto& line : log) EXPECT_TRUE(Has(line, "\"x-extra\": \"one\"")) << line;

    // Without CreateRequest there is nothing to send with: the download answers 0 and gives its
    // own code in result.
    KxDownloadFile none;
    int32_t result = 0;
    wltest::TempFolder temp;
    EXPECT_EQ(none.DownloadToFile(Url(L"body.bin"), temp.Path(L"x"), &result), 0);
    EXPECT_EQ(result, kHttpNoRequest);
    std::wstring ip;
    EXPECT_EQ(none.GetServerIP(&ip, Url(L"body.bin")), 0);

    class Progress : public IKDownloadCallBack {
    public:
        int32_t STDMETHODCALLTYPE OnDownloadError(int32_t code, UpdateEventData* d) override {
            // The payload is three 32-bit numbers, 12 bytes, copied out during the call. Later
            // events overwrite earlier ones, so the last progress is what remains.
            if (code == 9 && d->type == 2 && d->size == 12) last.assign(static_cast<int32_t*>(d->value), static_cast<int32_t*>(d->value) + 3);
            return 0;
        }
        std::vector<int32_t> last;
    } progress;
    Faults("{}");
    KxDownloadFile file;
    file.SetCallback(&progress);
    ASSERT_EQ(file.CreateRequest(), 1);
    ASSERT_EQ(file.DownloadToFile(Url(L"body.bin"), temp.Path(L"body.bin"), &result), 1);
    EXPECT_EQ(result, 0);
    std::string written;
    ASSERT_TRUE(wltest::ReadWholeFile(temp.Path(L"body.bin"), &written));
    EXPECT_EQ(written, body_);
    EXPECT_EQ(progress.last, (std::vector<int32_t>{2, 10000, 10000}));
    EXPECT_EQ(file.LastStatus(), 200);
    EXPECT_EQ(file.TotalSize(), 10000);
    EXPECT_EQ(file.GetServerIP(&ip, Url(L"body.bin")), 1);
    EXPECT_EQ(ip, L"127.0.0.1");
}

TEST_F(TransportTest, HttpProxySeesAbsoluteUrisAndLibcurlsCredentials) {
    // The proxy is a server of its own with its own log, which shows the requests as they reach
    // it, before they are passed on.
    int proxy = wltest::FixturePort(L"zel_fwdproxy");
    ASSERT_NE(proxy, 0);
    std::wstring proxyLog = wltest::FixtureFile(L"zel_fwdproxy", L"requests.log");
    wltest::WriteWholeFile(proxyLog, "");
    ASSERT_EQ(request_->SetRequestProxy(1, L"127.0.0.1", proxy, L"user", L"secret"), 1);
    // An empty host is refused and leaves the proxy set just before in force, as the two entries
    // in the proxy's log show.
    EXPECT_EQ(request_->SetRequestProxy(1, L"", proxy, nullptr, nullptr), 0);
    // The 500 brings libcurl in after WinHTTP, so both ways of using the proxy end up in the log.
    Faults("{\"body.bin\": {\"status\": 500}}");
    // Wine's WinHTTP sends a relative target when the proxy and the server have one host name.
    std::wstring url = L"http://localhost:" + std::to_wstring(port_) + L"/transport/body.bin";
    std::string got;
    Zel::CMemOutStream stream(&got);
    EXPECT_EQ(request_->DownloadUrl(url.c_str(), &stream, nullptr), 500);
    auto log = Lines(proxyLog);
    ASSERT_EQ(log.size(), 2u);
    std::string target = "\"target\": \"" + wltest::Utf8(url) + "\"";
    for (const auto& line : log) EXPECT_TRUE(Has(line, target)) << line;
    // The credentials are looked for in the second request, which is libcurl's.
    EXPECT_TRUE(Has(log[1], "\"proxy_authorization\": \"Basic dXNlcjpzZWNyZXQ=\"")) << log[1];
}

TEST_F(TransportTest, SocksGoesToLibcurlFirstAndToWinHttpAsANamedProxy) {
    int socks = wltest::FixturePort(L"zel_socks5");
    ASSERT_NE(socks, 0);
    // Type 5 is a SOCKS5 proxy and turns the order round: libcurl goes first, and here WinHTTP is
    // not needed.
    ASSERT_EQ(request_->SetRequestProxy(5, L"127.0.0.1", socks, L"", L""), 1);
    std::string got;
    Events events;
    ASSERT_EQ(Get(L"body.bin", &got, &events), 0);
    EXPECT_EQ(got, body_);
    EXPECT_EQ(request_->CurrentTransport(), 0);
    auto log = Lines(Log());
    ASSERT_EQ(log.size(), 1u);
    // The closing connection header marks the request as libcurl's.
    EXPECT_TRUE(Has(log[0], "\"proxy\": false") && Has(log[0], "\"connection\": \"close\"")) << log[0];

    // A SOCKS proxy that cannot be reached: WinHTTP gets it as a named proxy, so it cannot
    // reach the server directly either.
    request_->Destroy(1);
    request_ = new KHttpRequestImpl();
    wltest::WriteWholeFile(Log(), "");
    ASSERT_EQ(request_->SetRequestProxy(5, L"127.0.0.1", ClosedPort(), L"", L""), 1);
    Events refused;
    EXPECT_EQ(Get(L"body.bin", &got, &refused), 12029);
    // The order is the reverse of the usual one, with libcurl's 7 first and WinHTTP's 12029
    // second; the last one is the result.
    EXPECT_EQ(refused.results, (std::vector<int32_t>{7, 12029}));
    // The server saw no request, which proves that neither transport went round the proxy.
    EXPECT_TRUE(Lines(Log()).empty());
}

TEST(BrowserProxy, TextsOfTheSetting) {
    // In a list the http entry is chosen over ftp and https and gives type 1, a socks entry gives
    // type 5, and a text without a scheme counts as HTTP. Host names come back in lower case. A
    // text without a port is refused.
    struct Case {
        const wchar_t* text;
        int32_t type;
        const wchar_t* host;
        int32_t port;
        bool ok;
    } cases[] = {
        {L"ftp=f.example:21;http=Proxy.Example:8080;https=s:443", 1, L"proxy.example", 8080, true},
        {L"socks=sox.example:1080", 5, L"sox.example", 1080, true},
        {L"plain.example:3128", 1, L"plain.example", 3128, true},
        {L"noport.example", 1, L"noport.example", 0, false},
        {L"", 1, L"", 0, false},
    };
    for (const auto& c : cases) {
        // The start values differ from what a refused text leaves behind, type 1 and port 0, so
        // the checks show that the outputs are written on failure too.
        int32_t type = 0, port = -1;
        std::wstring host;
        EXPECT_EQ(ParseBrowserProxy(c.text, &type, &host, &port), c.ok) << wltest::Utf8(c.text);
        EXPECT_EQ(type, c.type) << wltest::Utf8(c.text);
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(port, c.port);
    }
}

}  // namespace
