// The HTTP source client against tests/servers/p2sp_http.py: what it asks, how it reads the
// answers, and how each answer ends the source.
#include "data_file_store.h"
#include "data_intake.h"
#include "download_task.h"
#include "engine_settings.h"
#include "http_client.h"
#include "p2s_env.h"
#include "p2s_sys.h"
#include "p2s_text.h"
#include "source_manager.h"
#include "source_table.h"
#include "url_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "source_client_fixture.h"
#include "swarmget_test_support.h"
#include "test_env.h"

namespace {

const wchar_t kFixture[] = L"swarmget_http";
constexpr uint64_t kPeriod = 65521;

// The byte depends only on its absolute offset, so a received range can be checked without the
// bytes before it. Offset 0 gives 0 and offset 1 gives (1103527590 >> 16) & 255 = 198. The period
// is no multiple of a power of two, so data written 65536 bytes off is compared with the pattern
// moved by 15 and does not match.
uint8_t PatternByte(uint64_t i) {
    const uint64_t k = i % kPeriod;
    return static_cast<uint8_t>(((k * 1103515245 + 12345) >> 16) & 255);
}

// Builds the expected content of a range: Pattern(16384, 23616) is what a source that began at
// 16384 must have written up to the end of a 40000-byte file.
std::string Pattern(uint64_t start, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(PatternByte(start + i));
    return s;
}

std::string RequestLog() {
    std::string text;
    wltest::ReadWholeFile(wltest::FixtureFile(kFixture, L"requests.log"), &text);
    return text;
}

// Where the log stood when the case began: a case run again finds only its own requests.
size_t g_logStart = 0;

// The request heads the server logged for one case tag in this case, oldest first.
std::vector<std::string> RequestHeads(const std::string& tag) {
    const std::string text = RequestLog();
    std::vector<std::string> heads;
    // A log shorter than the mark was started anew since SetUp, so it is read from its beginning.
    size_t at = g_logStart <= text.size() ? g_logStart : 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        // The tag must be followed by a quote or an ampersand, so that a tag which is the
        // beginning of a longer one does not pick up the other's requests.
        if (line.find("c=" + tag + "\"") == std::string::npos && line.find("c=" + tag + "&") == std::string::npos)
            continue;
        // The nine characters skipped are the key with its quotes, colon, space and opening quote.
        // The head runs up to the last quote of the line, so it has to be the last quoted text
        // there.
        const size_t h = line.find("\"head\": \"");
        std::string head = line.substr(h + 9, line.rfind('"') - h - 9);
        // The log holds line ends as four literal characters, backslash r backslash n. They become
        // one newline here, which is why the expected heads in the tests end their lines with \n
        // alone.
        p2s::ReplaceAll(&head, "\\r\\n", "\n");
        heads.push_back(head);
    }
    return heads;
}

std::vector<int64_t> g_callbackOffsets;
int g_callbackBytes = 0;
// Checks each delivered chunk against the pattern at its own offset. A mismatch returns 0 before
// the length is added, so g_callbackBytes counts only chunks that were right from end to end.
int __stdcall Collect(intptr_t, int, int64_t offset, int length, const char* data) {
    g_callbackOffsets.push_back(offset);
    for (int i = 0; i < length; ++i)
        if (static_cast<uint8_t>(data[i]) != PatternByte(static_cast<uint64_t>(offset) + i)) return 0;
    g_callbackBytes += length;
    return 1;
}

class HttpClient : public swtest::SourceClientCase {
protected:
    HttpClient() : SourceClientCase(kFixture) {}
    void SetUp() override {
        SourceClientCase::SetUp();
        // A fatal failure in the base SetUp returns from that function alone; without this check
        // the case would go on with a fixture that is not ready.
        ASSERT_FALSE(HasFatalFailure());
        // Taken before the case sends anything, so that RequestHeads skips what earlier cases and
        // runs logged.
        g_logStart = RequestLog().size();
        task_.reset(new p2s::DownloadTask);
        task_->saveDir = temp_.path() + L"\\";
        task_->fileName = L"data.bin";
        // Size 0 stands for a size not known yet; cases that know the size call ResetBlocks again
        // with it.
        task_->ResetBlocks(0);
    }
    std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    // Adds a source and runs one client on this thread with its flags already cleared.
    p2s::SourceRecord& RunSource(const std::string& url, bool main = true, const std::string& user = "",
                                 const std::string& password = "", const std::string& referrer = "") {
        p2s::SourceRecord& s = ReadySource(main, url, referrer, user, password);
        p2s::HttpSourceClient client;
        client.Run(&s);
        return s;
    }
    std::string DataFile() {
        // No path means that no data file was opened, which the cases read as zero bytes written.
        if (task_->dataFilePath.empty()) return std::string();
        // The store may still hold written data, so it is flushed before the file is read by its
        // path.
        p2s::Store().FlushFile(task_->dataFilePath, true);
        std::string bytes;
        wltest::ReadWholeFile(task_->dataFilePath, &bytes);
        return bytes;
    }
    std::vector<std::wstring> TaskLog() { return swtest::DrainTaskLog(*task_); }
};

// One answer of the server and how the source ends.
struct AnswerCase {
    // Serves three ends: the trace of a failure, the name of the data file and the c= value in the
    // request.
    const char* tag;
    const char* path;         // "?c=TAG" is appended
    int64_t rangeStart;
    uint64_t expectedSize;    // 0 = not known yet
    bool main;
    // As the table uses them, 4 is a transfer that ended whole, 5 covers the cut transfers, the
    // overlong head and the statuses 403 and 503, and 6 covers answers that cannot serve this
    // file.
    int state;
    const wchar_t* status;    // nullptr: not checked
    uint64_t reported;
    // Counted from rangeStart, not from the start of the file: the range row expects 23616 written
    // bytes in a file of 16384 + 23616 = 40000.
    int64_t written;          // bytes in the data file, -1: not checked
    int simple;
    // Expected to be 1 where the answer contradicts a known size or range: a 416, a whole file in
    // place of the range, or another total size.
    int fileChanged;
};

TEST_F(HttpClient, AnswersEndTheSourceAsTheyShould) {
    // The table keeps only c_str() pointers to these texts, so they have to be declared before it
    // and live as long.
    const std::wstring noResume = L"\x4e0d\x652f\x6301\x65ad\x70b9\x7eed\x4f20";
    const std::wstring changed = L"\x8d44\x6e90\x5185\x5bb9\x4e0d\x540c";
    const std::wstring webPage = changed + L"\xff08\x670d\x52a1\x5668\x8fd4\x56de\x7f51\x9875\xff09";
    const std::wstring deleted = L"\x670d\x52a1\x5668\x6587\x4ef6\x5df2\x5220\x9664";
    // In the plus row the part from 16384 on is 40000 - 16384 = 23616 bytes long, and that length
    // becomes the reported size. The rows without a length show what the main flag decides: a main
    // source takes such a body in simple mode, while another source ends with state 6 and writes
    // nothing.
    const AnswerCase cases[] = {
        {"whole", "/file/40000", 0, 0, true, 4, L"", 40000, 40000, 0, 0},
        {"range", "/file/40000", 16384, 40000, false, 4, L"", 40000, 23616, 0, 0},
        // "+41000" falls back to the Content-Length, taken as the whole size.
        {"plus", "/plus/40000", 16384, 0, false, 4, L"", 23616, -1, 0, 0},
        {"hugetotal", "/hugetotal/40000", 16384, 0, false, 6, nullptr, 0, 0, 0, 0},
        {"badlength", "/badlength/1", 0, 0, true, 6, L"http 200", 0, 0, 0, 0},
        // A 206 of another start would put its bytes at the offset asked for: nothing written.
        {"wrongstart", "/wrongstart/40000", 16384, 40000, false, 6, L"http 206", 0, 0, 0, 0},
        {"simple", "/nolength/30000", 0, 0, true, 4, L"", 0, 30000, 1, 0},  // the close ends it whole
        {"webpage", "/nolength/300?type=text/html", 0, 0, false, 6, webPage.c_str(), 0, 0, 0, 0},
        {"noresume", "/nolength/300", 0, 0, false, 6, noResume.c_str(), 0, 0, 0, 0},
        {"accept", "/accept/20000", 0, 0, true, 4, L"", 20000, 20000, 1, 0},
        {"acceptcut", "/acceptcut/20000/7000", 0, 0, true, 5, L"", 20000, 7000, 1, 0},  // short of its length
        {"chunked", "/chunked/23000", 0, 0, true, 4, L"", 0, 23000, 1, 0},
        {"400", "/status/400", 0, 0, true, 6, L"http 400", 0, 0, 0, 0},
        {"404", "/status/404", 0, 0, true, 6, deleted.c_str(), 0, 0, 0, 0},
        {"410", "/status/410", 0, 0, true, 6, deleted.c_str(), 0, 0, 0, 0},
        {"416", "/status/416", 0, 0, true, 6, changed.c_str(), 0, 0, 0, 1},
        {"503", "/status/503", 0, 0, true, 5, L"http 503", 0, 0, 0, 0},
        {"403", "/status/403", 0, 0, true, 5, L"http 403", 0, 0, 0, 0},
        {"cut", "/cut/40000/20000", 0, 0, true, 5, nullptr, 40000, 20000, 0, 0},
        {"ignored", "/ignore/40000", 16384, 40000, true, 6, noResume.c_str(), 40000, 0, 0, 1},
        {"sizechange", "/file/50000", 16384, 40000, true, 6, changed.c_str(), 50000, 0, 0, 1},
        {"longhead", "/longhead/100", 0, 0, true, 5, L"http 0", 0, 0, 0, 0},
        {"slow", "/slow/200000", 0, 0, true, 4, L"", 200000, 200000, 0, 0},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.tag);
        // A new task for each row, so that blocks, sources and the data file path of the row
        // before cannot influence this one.
        task_.reset(new p2s::DownloadTask);
        task_->saveDir = temp_.path() + L"\\";
        // Each row has its own file name; a file left by an earlier row would otherwise be
        // measured as this row's result. The tags are plain ASCII, so widening them character by
        // character is enough.
        task_->fileName = std::wstring(L"data-") + std::wstring(c.tag, c.tag + strlen(c.tag)) + L".bin";
        task_->ResetBlocks(c.expectedSize);
        // The row's single source has another index than 99, so it is not taken for the main one.
        if (!c.main) task_->mainSourceIndex = 99;  // a main source exists elsewhere
        std::string path = c.path;
        // A path that already has a query, as in the webpage row, gets the tag with an ampersand;
        // the others get a question mark.
        path += (path.find('?') == std::string::npos ? "?c=" : "&c=") + std::string(c.tag);
        const int i = p2s::AddSource(*task_, c.main ? 1 : 0, Url(path), "", "", "", -1, 0, 0);
        p2s::SourceRecord& s = task_->sources[i];
        s.stopEvent = p2s::CreateManualEvent();
        // Run is called directly on this thread and nobody else would clear these flags, so the
        // source must be free to start before the call.
        s.running = s.hold = 0;
        s.networkTimeoutMs = 20000;
        s.expectedSize = c.expectedSize;
        s.rangeStart = c.rangeStart;
        // The end is inclusive: a size of 40000 gives 39999. With an unknown size the value set by
        // AddSource stays.
        if (c.expectedSize) s.rangeEnd = int64_t(c.expectedSize) - 1;
        p2s::HttpSourceClient client;
        client.Run(&s);
        EXPECT_EQ(s.state, c.state);
        if (c.status) {
            // statusText is a string object, so this compares the characters and not the pointers.
            EXPECT_EQ(s.statusText, c.status);
        }
        EXPECT_EQ(s.reportedSize, c.reported);
        EXPECT_EQ(s.simpleMode, c.simple);
        EXPECT_EQ(s.fileChanged, c.fileChanged);
        EXPECT_EQ(s.controlSocket, 0u);  // the client closes what it opened
        const std::string data = DataFile();
        if (c.written >= 0) {
            // When nothing is to be written the file must be empty or absent, even for a row that
            // asked from 16384 on; a file already grown to the start of the range would fail here.
            EXPECT_EQ(data.size(), static_cast<size_t>(c.written ? c.rangeStart + c.written : 0));
            if (!data.empty()) {
                // Only the part from rangeStart on is compared, because this source has not
                // supplied the bytes before it.
                EXPECT_EQ(data.substr(size_t(c.rangeStart)), Pattern(uint64_t(c.rangeStart), data.size() - size_t(c.rangeStart)));
            }
        }
        // The store works by path and outlives the task, so the file is closed here before the
        // next row replaces the task.
        if (!task_->dataFilePath.empty()) p2s::Store().CloseFile(task_->dataFilePath);
    }
}

TEST_F(HttpClient, RangeAnswersMarkTheirBlocks) {
    task_->ResetBlocks(100000);
    const int i = p2s::AddSource(*task_, 1, Url("/file/100000?c=marks"), "", "", "", -1, 0, 0);
    p2s::SourceRecord& s = task_->sources[i];
    s.stopEvent = p2s::CreateManualEvent();
    s.running = s.hold = 0;
    s.expectedSize = 100000;
    // Selects blocks for source 1 as the task would before a run, so the arriving data has a
    // selection to be marked in.
    ASSERT_EQ(task_->blocks.SelectRange(1), 1);
    // With blocks of 16384 bytes this is the start of block 2. The range end is not set, hence the
    // open-ended Range line expected below.
    s.rangeStart = 32768;  // as if the table had given the upper part
    p2s::HttpSourceClient client;
    client.Run(&s);
    EXPECT_EQ(s.state, 4);
    task_->blocks.Lock();
    // 100000 bytes make seven blocks, 0 to 6, and the last holds 100000 - 98304 = 1696 bytes. The
    // range from 32768 leaves out the first two, so five are counted. The count is read under the
    // block lock.
    EXPECT_EQ(task_->blocks.CountOwned(-1), 5);  // blocks 2..6, the short last one included
    task_->blocks.Unlock();
    const std::vector<std::string> heads = RequestHeads("marks");
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_NE(heads[0].find("Range: bytes=32768-\n"), std::string::npos);
}

// The allowance the task gives hosting sites holds back only their connections: on the
// virtual clock a connection waits only while its window is spent, so the clock's advance
// during one transfer shows whether it was held to the allowance.
TEST_F(HttpClient, HostingSiteConnectionsKeepToTheirAllowance) {
    struct Case {
        const char* tag;
        bool hostingAddress;   // 127.0.0.1 on the hosting-site list
        int64_t otherTraffic;  // the task's other traffic, as the allowance reads it
        bool held;
    };
    const Case cases[] = {
        {"hostingheld", true, 100000, true},     // allowance 53,600 bytes a second
        {"hostingfree", true, 20000, false},     // little other traffic: 52,428,800, no limit
        {"otherhost", false, 100000, false},     // not a hosting site: the allowance is not its
    };
    const uint64_t size = 262144;
    // Declared outside the loop because the engine keeps a pointer to it until SetClock(nullptr)
    // at the end.
    p2s::VirtualClock clock;
    p2s::SetClock(&clock);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        // The same address is on the list in one row and off it in another, so the list alone
        // decides whether the source counts as a hosting site.
        p2s::SetHostingSites(c.hostingAddress ? std::vector<uint32_t>{inet_addr("127.0.0.1")} : std::vector<uint32_t>{});
        task_.reset(new p2s::DownloadTask);
        task_->saveDir = temp_.path() + L"\\";
        task_->fileName = L"hosting-" + std::wstring(c.tag, c.tag + strlen(c.tag)) + L".bin";
        task_->ResetBlocks(size);
        // Has to be set before ApplyHostingSiteLimit, which works out the task's allowance from
        // it.
        task_->externalSpeed = c.otherTraffic;
        int32_t last = 0;
        p2s::ApplyHostingSiteLimit(*task_, &last);
        const int i = p2s::AddSource(*task_, 1, Url("/file/262144?c=" + std::string(c.tag)), "", "", "", -1, 0, 0);
        p2s::SourceRecord& s = task_->sources[i];
        s.stopEvent = p2s::CreateManualEvent();
        s.running = s.hold = 0;
        s.networkTimeoutMs = 20000;
        s.expectedSize = size;
        // The range covers the whole file in one request, so the time measured belongs to a single
        // transfer.
        s.rangeEnd = static_cast<int64_t>(size) - 1;
        ASSERT_EQ(task_->blocks.SelectRange(1), 1);
        const uint32_t before = clock.TickMs();
        p2s::HttpSourceClient client;
        client.Run(&s);
        // Unsigned subtraction gives the right distance even if the tick count wraps between the
        // two readings.
        const uint32_t waited = clock.TickMs() - before;
        EXPECT_EQ(s.state, 4);
        EXPECT_EQ(s.hostingSite, c.hostingAddress ? 1 : 0);
        EXPECT_EQ(s.rangeBytes, size);
        // One window passes at most 26,800 + 32,768 = 59,568 bytes, so four pass at most 238,272,
        // which is less than 262,144. A fifth window is needed, and reaching it takes four waits
        // of 500 ms, hence 2000.
        if (c.held) {
            // 26,800 bytes a 500 ms window, overrun by at most one 32 KiB read each time.
            EXPECT_GE(waited, 2000u);
        } else {
            EXPECT_EQ(waited, 0u);
        }
        // Holding the connection back must delay the data without losing or moving any of it.
        EXPECT_EQ(DataFile(), Pattern(0, size));
        p2s::Store().CloseFile(task_->dataFilePath);
    }
    // The site list and the clock are shared by the whole process, and the clock object is about
    // to go out of scope, so both are put back.
    p2s::SetHostingSites({});
    p2s::SetClock(nullptr);
}

TEST_F(HttpClient, RequestLinesOrderAndMaskedLogs) {
    const std::string tag = "order";
    p2s::SourceRecord& s = RunSource(Url("/file/1000?c=" + tag), true, "user", "secret", "http://ref.example/page");
    EXPECT_EQ(s.state, 4);
    const std::vector<std::string> heads = RequestHeads(tag);
    ASSERT_EQ(heads.size(), 1u);
    // The complete head is compared, so an added, missing or moved line fails, not just a wrong
    // value.
    const std::string expected = "GET /file/1000?c=order HTTP/1.1\nHost: 127.0.0.1:" + std::to_string(port_) +
                                 "\nAccept: */*\nReferer: http://ref.example/page\n"
                                 "User-Agent: Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)\n"
                                 "Authorization: Basic dXNlcjpzZWNyZXQ=\nConnection: Keep-Alive\n";
    EXPECT_EQ(heads[0], expected);
    // The server received the encoded credentials, as the head above shows, but both the source's
    // own log and the task's log must hold asterisks in their place.
    EXPECT_EQ(s.protocolLog.find("dXNlcjpzZWNyZXQ="), std::string::npos);
    EXPECT_NE(s.protocolLog.find("Authorization: ******\r\n"), std::string::npos);
    // Finding no credentials would also be true of an empty log, so the masked line itself has to
    // turn up at least once.
    bool logged = false;
    for (const std::wstring& line : TaskLog()) {
        EXPECT_EQ(line.find(L"dXNlcjpzZWNyZXQ="), std::wstring::npos);
        if (line.find(L"Authorization: ******") != std::wstring::npos) logged = true;
    }
    EXPECT_TRUE(logged);
    // The mask also applies to the proxy form of the field and leaves the other lines and the line
    // ends as they were.
    EXPECT_EQ(p2s::HttpSourceClient::MaskAuthorization("A: 1\r\nProxy-Authorization: Basic eA==\r\n"),
              "A: 1\r\nProxy-Authorization: ******\r\n");

    // Through an HTTP proxy (the server itself): the whole URL and the proxy's credentials.
    p2s::EngineProxy& proxy = p2s::Engine().proxy;
    proxy.enabled = 1;
    proxy.type = 1;
    strcpy(proxy.host, "127.0.0.1");
    proxy.port = static_cast<uint32_t>(port_);
    strcpy(proxy.user, "pu");
    strcpy(proxy.password, "pp");
    task_->proxy = &proxy;
    // The URL names port 9, while the log belongs to the server on port_. The request can appear
    // there only if the connection went to the proxy and not to the address in the URL.
    p2s::SourceRecord& viaProxy = RunSource("http://127.0.0.1:9/file/10?c=proxy");
    EXPECT_EQ(viaProxy.state, 4);
    const std::vector<std::string> proxied = RequestHeads("proxy");
    ASSERT_EQ(proxied.size(), 1u);
    EXPECT_EQ(proxied[0].substr(0, proxied[0].find('\n')), "GET http://127.0.0.1:9/file/10?c=proxy HTTP/1.1");
    EXPECT_NE(proxied[0].find("Proxy-Authorization: Basic cHU6cHA=\n"), std::string::npos);
    EXPECT_NE(viaProxy.protocolLog.find("Proxy-Authorization: ******"), std::string::npos);
    EXPECT_EQ(viaProxy.protocolLog.find("cHU6cHA="), std::string::npos);
}

TEST_F(HttpClient, GatewayPiecesAndKeepAliveWithACallback) {
    // Gateway form: 16 bytes first while the size is unknown, then 1,048,577-byte pieces.
    p2s::Engine().proxy.carrierGateway = 1;
    task_->proxy = &p2s::Engine().proxy;
    // The task was reset with size 0, so the client asks for the first 16 bytes to learn the size.
    // That short answer counts as a finished source, state 4.
    p2s::SourceRecord& probe = RunSource(Url("/file/3000000?c=gw1"));
    EXPECT_EQ(probe.state, 4);
    std::vector<std::string> heads = RequestHeads("gw1");
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_NE(heads[0].find("Range: bytes=0-15\n"), std::string::npos);
    EXPECT_NE(heads[0].find("User-Agent: openwave/1.0\n"), std::string::npos);

    // With the size known the client moves on to full pieces.
    task_->ResetBlocks(3000000);
    const int i = p2s::AddSource(*task_, 0, Url("/file/3000000?c=gw2"), "", "", "", -1, 0, 0);
    p2s::SourceRecord& piece = task_->sources[i];
    piece.stopEvent = p2s::CreateManualEvent();
    piece.running = piece.hold = 0;
    piece.expectedSize = 3000000;
    p2s::HttpSourceClient client;
    client.Run(&piece);
    heads = RequestHeads("gw2");
    ASSERT_EQ(heads.size(), 1u);
    // Both ends of a range are inclusive, so 0-1048576 is 1,048,577 bytes, the number expected in
    // rangeBytes.
    EXPECT_NE(heads[0].find("Range: bytes=0-1048576\n"), std::string::npos);
    EXPECT_EQ(piece.rangeBytes, 1048577u);
    p2s::Engine().proxy.carrierGateway = 0;

    // Keep-alive with a data callback: each piece is asked on the same connection once the
    // running flag is cleared again; the last one ends at the size.
    task_->dataCallback = Collect;
    g_callbackOffsets.clear();
    g_callbackBytes = 0;
    const int k = p2s::AddSource(*task_, 0, Url("/file/3000000?c=keep"), "", "", "", -1, 0, 0);
    p2s::SourceRecord& kept = task_->sources[k];
    kept.stopEvent = p2s::CreateManualEvent();
    kept.running = kept.hold = 0;
    kept.expectedSize = 3000000;
    kept.rangeStart = 100000;
    // The range given reaches the end of the file, yet each request is cut to one piece. The first
    // is 100000 to 100000 + 1048577 - 1 = 1148576.
    kept.rangeEnd = 2999999;
    // Run blocks this thread until the source ends, so the task's side has to be played by a
    // second thread.
    std::thread feeder([&] {
        // The task's part: each time the source waits again, hand it the next piece; after
        // the last one, stop it.
        const DWORD start = GetTickCount();
        // Counting starts at 1 because the first piece was set before the client started. The loop
        // also ends when the source does, or after a minute, so that a failure cannot hang the
        // join.
        for (int pieces = 1; GetTickCount() - start < 60000 && kept.state < 4;) {
            // State 2 with the running flag set again means that the client has finished its piece
            // and waits for another.
            if (kept.state == 2 && kept.running == 1) {
                if (pieces == 3) {
                    p2s::StopSource(k, *task_);
                    break;
                }
                // The new start must be in place before the running flag is cleared, since
                // clearing it is what lets the client go on. Piece 2 starts at 1148577 and piece 3
                // at 2197154.
                kept.rangeStart = 100000 + int64_t(pieces) * 1048577;
                kept.running = 0;
                ++pieces;
            }
            Sleep(5);
        }
    });
    p2s::HttpSourceClient keepClient;
    keepClient.Run(&kept);
    // The thread uses locals of this function by reference, so it has to end before a failed
    // assertion can return from here.
    feeder.join();
    // State 8 is the end brought about by StopSource, unlike the 4 of a source that finishes by
    // itself.
    EXPECT_EQ(kept.state, 8);
    // The three pieces are 1048577, 1048577 and 802846 bytes, together 2900000. Since Collect
    // counts matching chunks only, the total confirms the content as well.
    EXPECT_EQ(g_callbackBytes, 3000000 - 100000);
    heads = RequestHeads("keep");
    ASSERT_EQ(heads.size(), 3u);
    EXPECT_NE(heads[0].find("Range: bytes=100000-1148576\n"), std::string::npos);
    EXPECT_NE(heads[1].find("Range: bytes=1148577-2197153\n"), std::string::npos);
    EXPECT_NE(heads[2].find("Range: bytes=2197154-2999999\n"), std::string::npos);

    // A chunked body cannot be handed to a callback.
    p2s::SourceRecord& chunked = RunSource(Url("/chunked/1000?c=chunkcb"));
    EXPECT_EQ(chunked.state, 6);
    task_->dataCallback = nullptr;
}

TEST_F(HttpClient, RedirectsCookiesAndNames) {
    struct Redirect {
        const char* tag;
        const char* path;
        const char* target;  // the start of the new URL
    };
    const Redirect redirects[] = {{"rel", "/rel/10", "/file/10?c=rel"}, {"abs", "/abs/10", "/file/10?c=abs"}};
    for (const Redirect& r : redirects) {
        p2s::SourceRecord& s = RunSource(Url(std::string(r.path) + "?c=" + r.tag));
        // The client does not follow a redirect within the run. It stores the absolute target in
        // currentUrl and ends with state 7, and the record has to be run again to fetch it.
        EXPECT_EQ(s.state, 7) << r.tag;
        EXPECT_EQ(s.currentUrl, Url(r.target)) << r.tag;
    }

    // To another host: the credentials and cookies stay behind.
    task_->cookie = "tok=1";
    p2s::SourceRecord& away = RunSource(Url("/otherhost/10?c=host"), true, "user", "secret");
    EXPECT_EQ(away.state, 7);
    // Both names lead to the same server here, but the host text differs, and that is enough to
    // count as another host.
    EXPECT_EQ(away.currentUrl, "http://localhost:" + std::to_string(port_) + "/file/10?c=host");
    EXPECT_TRUE(away.userName.empty());
    EXPECT_TRUE(away.cookies.empty());
    p2s::HttpSourceClient again;
    // The flags are cleared by hand before the same record is used for a second run; the task
    // would do this otherwise.
    away.running = away.hold = 0;
    again.Run(&away);
    EXPECT_EQ(away.state, 4);
    std::vector<std::string> heads = RequestHeads("host");
    // Both hosts reach one server and one log, so the request before the redirect and the one
    // after it stand side by side.
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_NE(heads[0].find("Authorization: Basic"), std::string::npos);
    EXPECT_NE(heads[0].find("Cookie: tok=1\n"), std::string::npos);
    EXPECT_NE(heads[1].find("Host: localhost:"), std::string::npos);
    EXPECT_EQ(heads[1].find("Authorization"), std::string::npos);
    EXPECT_EQ(heads[1].find("Cookie"), std::string::npos);
    // The cookie belongs to the task; left in place it would join the cookies the next server
    // answer sets and spoil the exact Cookie line expected below.
    task_->cookie.clear();

    // Set-Cookie attributes are not cookies; the next request sends both values.
    p2s::SourceRecord& c = RunSource(Url("/cookies/10?c=cookie"));
    EXPECT_EQ(c.state, 4);
    ASSERT_EQ(c.cookies.size(), 2u);
    c.running = c.hold = 0;
    p2s::HttpSourceClient second;
    second.Run(&c);
    heads = RequestHeads("cookie");
    ASSERT_EQ(heads.size(), 2u);
    EXPECT_NE(heads[1].find("Cookie: a=1; b=2\n"), std::string::npos);

    // Referrers: empty gives an empty line, "HTTP://" none, one with a line break none.
    struct Ref {
        const char* tag;
        const char* referrer;
        const char* line;  // nullptr: no Referer line
    };
    const Ref refs[] = {{"refempty", "", "Referer: \n"}, {"refscheme", "HTTP://", nullptr},
                        {"refcrlf", "http://a/\r\nX-Injected: 1", nullptr}};
    for (const Ref& r : refs) {
        RunSource(Url(std::string("/file/10?c=") + r.tag), true, "", "", r.referrer);
        heads = RequestHeads(r.tag);
        ASSERT_EQ(heads.size(), 1u) << r.tag;
        if (r.line) {
            EXPECT_NE(heads[0].find(r.line), std::string::npos) << r.tag;
        } else {
            // An unusable referrer drops the whole line. Cutting it at the line break would still
            // leave a Referer line and fail here.
            EXPECT_EQ(heads[0].find("Referer"), std::string::npos) << r.tag;
        }
        EXPECT_EQ(heads[0].find("X-Injected"), std::string::npos) << r.tag;
    }

    // A URL or credentials with a line break send nothing.
    p2s::SourceRecord& bad = RunSource(Url("/file/10?c=badurl\r\nX: 1"));
    // State 6 without a logged request shows that the text is checked before anything is sent.
    EXPECT_EQ(bad.state, 6);
    p2s::SourceRecord& badUser = RunSource(Url("/file/10?c=baduser"), true, "u\r\nX: 1", "p");
    EXPECT_EQ(badUser.state, 6);
    EXPECT_TRUE(RequestHeads("badurl").empty());
    EXPECT_TRUE(RequestHeads("baduser").empty());

    // Content-Disposition names never leave the save folder.
    struct Name {
        const char* variant;
        const wchar_t* name;
    };
    // Variants 3 and 4 are reduced to the bare file name, variant 5 gets an underscore because CON
    // is a reserved device name on Windows, and variant 6 leaves no name at all while the transfer
    // still succeeds.
    const Name names[] = {{"1", L"quoted name.bin"}, {"3", L"x.bin"}, {"4", L"x.bin"}, {"5", L"_CON"}, {"6", L""}};
    for (const Name& n : names) {
        p2s::SourceRecord& s = RunSource(Url(std::string("/disp/") + n.variant + "/10?c=disp" + n.variant));
        EXPECT_EQ(s.state, 4) << n.variant;
        EXPECT_EQ(s.dispositionName, n.name) << n.variant;
    }
    p2s::SourceRecord& utf8 = RunSource(Url("/disp/2/10?c=disp2"));
    // The name passes through the OEM code page, which may lack these characters, so the expected
    // text is made by the same conversion instead of being fixed.
    std::string oem = p2s::WideToCodePage(L"\x65e5\x672c.bin", CP_OEMCP);
    p2s::SanitizeFileName(&oem);
    const std::wstring expected = p2s::AnsiToWide(oem);
    EXPECT_EQ(utf8.dispositionName, expected);
}

TEST(SwarmgetHttpHeader, SizesAndFieldLookup) {
    uint64_t v = 0;
    EXPECT_TRUE(p2s::HttpSourceClient::ParseSize("9223372036854775807", &v));
    EXPECT_EQ(v, 9223372036854775807ull);
    // The limit is the largest signed 64-bit value: one more is refused although it fits the
    // unsigned result, and twenty nines would overflow even that. Signs, spaces, trailing letters
    // and an empty text are refused as well.
    for (const char* bad : {"", "9223372036854775808", "+1", "-1", "12x", " 1", "99999999999999999999"})
        EXPECT_FALSE(p2s::HttpSourceClient::ParseSize(bad, &v)) << bad;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=x\r\nX-Transfer-Encoding: no\r\n";
    // With true the value ends at the semicolon, with false it keeps its parameters. The name is
    // matched without regard to case.
    EXPECT_EQ(p2s::HttpSourceClient::HeaderValue(head, "content-type", true), "text/html");
    EXPECT_EQ(p2s::HttpSourceClient::HeaderValue(head, "Content-Type", false), "text/html; charset=x");
    // The leading newline ties the name to the start of a line. Without it the text would also be
    // found inside X-Transfer-Encoding and the answer taken for a chunked one.
    EXPECT_EQ(p2s::HttpSourceClient::HeaderValue(head, "\nTransfer-Encoding", true), "");
}

}  // namespace
