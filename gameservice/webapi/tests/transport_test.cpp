// The HTTP transport against the scripted server and the proxy stand-ins.
#include "http_transport.h"  // first: winsock2.h before windows.h

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_config.h"
#include "http_transport.h"
#include "net_test_support.h"
#include "service_env.h"
#include "test_env.h"

namespace {

using namespace gryd;
using grydtest::FixtureUrl;
using grydtest::RequestLines;
using grydtest::Tag;

// Keeps each log call as "type text", for instance "1 " followed by the message, so that one
// comparison covers both. Results are ignored.
struct LogRecorder final : CAccountCallback {
    int onResult(int, int) override { return 0; }
    void log(int type, const wchar_t* text) override { lines.push_back(std::to_wstring(type) + L" " + text); }
    std::vector<std::wstring> lines;
};

struct Transport : ::testing::Test {
    void SetUp() override {
        // A fatal failure here makes the test body be skipped, so no test runs against the real
        // data folder.
        ASSERT_FALSE(temp.path().empty());
        SetBaseFolderOverride(temp.path());
        state.callback = &recorder;
    }
    void TearDown() override { SetBaseFolderOverride(L""); }
    // server_option.ini in the common data folder.
    void WriteProxy(const std::string& body) {
        std::wstring folder = temp.MakeFolder(L"Lorrow\\common");
        ASSERT_TRUE(wltest::WriteWholeFile(folder + L"\\server_option.ini", "[Proxy]\r\n" + body));
    }
    // Members are destroyed in reverse order, so the state goes before the recorder its callback
    // points to, and the folder goes last.
    wltest::TempFolder temp;
    LogRecorder recorder;
    AccountState state;
};

TEST_F(Transport, StatusesBodiesAndTheLogLines) {
    const std::string tag = Tag();
    ResponseBuffer buffer;
    // HttpGet passes an HTTP error on as its status; -1 is for transfers that got no answer or
    // could not start.
    EXPECT_EQ(404, HttpGet(FixtureUrl(L"gryd_http", "/missing/" + tag).c_str(), &state, &buffer));
    EXPECT_EQ(200, HttpGet(FixtureUrl(L"gryd_http", "/pieces/40?" + tag).c_str(), &state, &buffer));
    // Forty pieces, appended in order and read back from the start.
    ASSERT_TRUE(buffer.SeekToStart());
    std::string back;
    // 777 does not divide the 1000-byte pieces, so reads cross their borders. 40000 bytes take 51
    // full reads and a last one of 373.
    char chunk[777];
    std::uint32_t got = 0;
    while (buffer.Read(chunk, sizeof chunk, &got)) back.append(chunk, got);
    ASSERT_EQ(40000u, back.size());
    // The pattern repeats every 251 bytes, out of step with the pieces: byte 1000 must be 247. A
    // lost or swapped piece would therefore show.
    for (size_t i = 0; i < back.size(); ++i) ASSERT_EQ(static_cast<char>(i % 251), back[i]) << i;
    ASSERT_GE(recorder.lines.size(), 2u);
    EXPECT_EQ(L"1 请求返回值：retcode=404", recorder.lines[0]);
    EXPECT_EQ(L"1 请求返回值：retcode=200", recorder.lines[1]);
    // Nothing listens on a port that was just given back.
    EXPECT_EQ(-1, HttpGet(L"http://127.0.0.1:1/", &state, &buffer));
    // 7 is libcurl's "could not connect". It appears only in the log; the caller gets -1.
    EXPECT_EQ(L"1 curl返回值：nRet=7", recorder.lines.back());
    EXPECT_EQ(-1, HttpGet(nullptr, &state, &buffer));
    EXPECT_EQ(-1, HttpGet(L"http://127.0.0.1:1/", nullptr, &buffer));
}

TEST_F(Transport, AFailedDownloadLeavesTheTargetAsItWas) {
    const std::wstring target = temp.Path(L"target.bin");
    ASSERT_TRUE(wltest::WriteWholeFile(target, "old contents"));
    // Unlike HttpGet, a download turns the 404 into -1, so an error page cannot replace the file.
    EXPECT_EQ(-1, HttpDownloadToFile(FixtureUrl(L"gryd_http", "/missing/" + Tag()).c_str(), &state, target.c_str()));
    std::string bytes;
    ASSERT_TRUE(wltest::ReadWholeFile(target, &bytes));
    EXPECT_EQ("old contents", bytes);
    EXPECT_EQ(-1, HttpDownloadToFile(FixtureUrl(L"gryd_http", "/slow/3?" + Tag()).c_str(), &state, nullptr));

    EXPECT_EQ(200, HttpDownloadToFile(FixtureUrl(L"gryd_http", "/lm/" + Tag()).c_str(), &state, target.c_str()));
    ASSERT_TRUE(wltest::ReadWholeFile(target, &bytes));
    EXPECT_EQ(3000u, bytes.size());
    // The side file that carries the target's name plus ".~dl" must not remain after a successful
    // download.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((target + L".~dl").c_str()));
    // A target that cannot be created gives a different code, but a negative one like the other
    // failures.
    EXPECT_EQ(E_OUTOFMEMORY, HttpDownloadToFile(FixtureUrl(L"gryd_http", "/lm/x").c_str(), &state,
                                                temp.Path(L"no\\such\\folder\\t.bin").c_str()));
}

TEST_F(Transport, UploadsOnePartPerFile) {
    const std::string tag = Tag();
    const std::wstring a = temp.Path(L"a.dat"), b = temp.Path(L"b.dat");
    ASSERT_TRUE(wltest::WriteWholeFile(a, std::string(1500, 'a')));
    ASSERT_TRUE(wltest::WriteWholeFile(b, std::string(20, 'b')));
    ResponseBuffer buffer;
    EXPECT_EQ(200, HttpPostFiles(FixtureUrl(L"gryd_http", "/upload?" + tag).c_str(), &state, {a, b}, &buffer));
    EXPECT_EQ("ok", buffer.Bytes());
    const auto lines = RequestLines(L"gryd_http", tag);
    ASSERT_EQ(1u, lines.size());
    // Both parts carry the same field name, so only their order and sizes tell the files apart.
    EXPECT_NE(std::string::npos, lines[0].find("[{\"name\": \"tomvek_upload_file\", \"size\": 1500}, "
                                               "{\"name\": \"tomvek_upload_file\", \"size\": 20}]"))
        << lines[0];

    // A new tag keeps the successful upload above out of the count. The pause before the check
    // gives a stray request time to reach the journal.
    const std::string none = Tag();
    EXPECT_EQ(-1, HttpPostFiles(FixtureUrl(L"gryd_http", "/upload?" + none).c_str(), &state, {}, &buffer));
    ::Sleep(200);
    EXPECT_TRUE(RequestLines(L"gryd_http", none).empty());
}

// Which way a request went, by the proxy settings.
TEST_F(Transport, ProxySettingsChooseTheRoute) {
    const int httpProxy = wltest::FixturePort(L"gryd_fwdproxy");
    const int socks = wltest::FixturePort(L"gryd_socks5");
    // A port of 0 would send the cases nowhere and make their failures misleading, so the test
    // stops here.
    ASSERT_NE(0, httpProxy);
    ASSERT_NE(0, socks);
    enum Route { kDirect, kHttp, kSocks };
    struct Case {
        std::string ini;
        Route route;
        bool credentials;
    } cases[] = {
        {"ProxyType=1\r\nProxyServer=127.0.0.1\r\nProxyPort=" + std::to_string(httpProxy) + "\r\n", kHttp, false},
        {"ProxyType=1\r\nProxyServer=127.0.0.1\r\nProxyPort=" + std::to_string(httpProxy) +
             "\r\nProxyUserName=u\r\nProxyPassword=p\r\n",
         kHttp, true},
        {"ProxyType=1\r\nProxyServer=127.0.0.1\r\nProxyPort=" + std::to_string(httpProxy) + "\r\nProxyUserName=u\r\n",
         kHttp, false},
        {"ProxyType=2\r\nProxyServer=127.0.0.1\r\nProxyPort=" + std::to_string(socks) + "\r\n", kSocks, false},
        {"ProxyType=0\r\nProxyServer=127.0.0.1\r\nProxyPort=" + std::to_string(httpProxy) + "\r\n", kDirect, false},
        {"ProxyType=1\r\nProxyServer=\r\nProxyPort=" + std::to_string(httpProxy) + "\r\n", kDirect, false},
        {"ProxyType=1\r\nProxyServer=127.0.0.1\r\n", kDirect, false},
    };
    for (const Case& c : cases) {
        WriteProxy(c.ini);
        const std::string tag = Tag();
        // The SOCKS journal is read without a tag, so the route is judged by whether it grew
        // during this request.
        const size_t socksBefore = RequestLines(L"gryd_socks5", "").size();
        ResponseBuffer buffer;
        // The answer is 200 by all three routes, so the status alone says nothing about the way
        // taken.
        EXPECT_EQ(200, HttpGet(FixtureUrl(L"gryd_http", "/lm/" + tag).c_str(), &state, &buffer)) << c.ini;
        const auto proxied = RequestLines(L"gryd_fwdproxy", tag);
        EXPECT_EQ(c.route == kHttp ? 1u : 0u, proxied.size()) << c.ini;
        // EXPECT does not stop the test, so the size is tested again before the first line is
        // used.
        if (c.route == kHttp && proxied.size() == 1) {
            // "u:p" in Basic form.
            EXPECT_EQ(c.credentials, proxied[0].find("\"proxy_authorization\": \"Basic dTpw\"") != std::string::npos)
                << proxied[0];
        }
        EXPECT_EQ(c.route == kSocks, RequestLines(L"gryd_socks5", "").size() > socksBefore) << c.ini;
    }
    ProxySetting setting;
    // Only the parsed setting is examined here; no request is made. Type 7 counts as a proxy in
    // use but not as an HTTP one, and a password without a user name yields no credentials.
    WriteProxy("ProxyType=7\r\nProxyServer=proxy.local\r\nProxyPort=8080\r\nProxyPassword=p\r\n");
    setting = ReadProxySetting();
    EXPECT_TRUE(setting.use);
    EXPECT_FALSE(setting.http);
    EXPECT_EQ("proxy.local:8080", setting.address);
    EXPECT_EQ("", setting.credentials);
}

// A program folder without libcurl.dll (nor one in its parent): the transfers fail and
// send nothing, and so does the background download.
TEST(TransportLibrary, NoLibcurlBesideTheProgramSendsNothing) {
    wltest::TempFolder temp;
    // The program sits one level down, so its parent is the fresh temporary folder, which has no
    // libcurl.dll either.
    const std::wstring folder = temp.MakeFolder(L"program");
    const std::wstring child = folder + L"\\child.exe";
    // The relative name needs the test to run from the folder that holds the child program.
    ASSERT_TRUE(CopyFileW(L"gryd_webapi_child.exe", child.c_str(), FALSE));
    const std::string tag = Tag();
    const std::wstring url = FixtureUrl(L"gryd_http", "/lm/" + tag);
    bool killed = false;
    // The child exits with 0 only when all its steps held; another value is the number of the step
    // that failed.
    EXPECT_EQ(0u, wltest::RunProcess(L"\"" + child + L"\" nocurl " + url, 30000, &killed));
    ::Sleep(200);
    EXPECT_TRUE(RequestLines(L"gryd_http", tag).empty());
}

}  // namespace
