// The index-server client against tests/servers/p2s_index.py: statuses of each way an
// exchange can end, the request it sends (through a recording HTTP proxy too), what an answer
// may put into a record, the report queue and p2s_speedup.log; file ids and content ids of
// files on disk; the exports that query and report without a task.
#include "connect.h"
#include "engine_settings.h"
#include "index_client.h"
#include "index_record.h"
#include "p2s_digest.h"
#include "p2s_file.h"
#include "p2s_sys.h"
#include "p2s_text.h"
#include "share_link.h"
#include "swarmget.h"
#include "swarmget_test_support.h"
#include "url_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_env.h"

namespace {

const wchar_t kIndex[] = L"swarmget_index";

// Gives 32 upper-case hex digits. The text is hashed byte for byte, so binary hashes packed into a
// string can be passed too.
std::string Md5Hex(const std::string& text) {
    unsigned char d[16];
    p2s::Md5Buffer(text.data(), text.size(), d);
    return p2s::DigestText(d, 16);
}

std::string HexOf(const std::vector<unsigned char>& bytes) { return p2s::DigestText(bytes.data(), bytes.size()); }

class IndexServer : public ::testing::Test {
protected:
    // The network has to be started before a test opens a socket, and the host override must be in
    // place before a client builds its request, which contains the address.
    void SetUp() override {
        p2s::StartNetGlobals();
        port_ = wltest::FixturePort(kIndex);
        ASSERT_GT(port_, 0);
        p2s::SetIndexHostForTests("127.0.0.1:" + std::to_string(port_));
    }
    // The host override is global to the process, so the configured hosts are loaded again for the
    // tests that follow.
    void TearDown() override { p2s::ReloadHostSettings(); }

    // The answer the server gives for a query id text (a URL as sent, or a file id in hex).
    void Scenario(const std::string& key, const std::string& json) {
        const std::wstring folder = wltest::FixtureFile(kIndex, L"scenario");
        // The file is named by the MD5 of the key because a URL has characters that a file name
        // cannot hold. The key must equal the sent id to the letter, or the server finds no
        // scenario for it.
        ASSERT_TRUE(wltest::WriteWholeFile(folder + L"\\" + p2s::AnsiToWide(Md5Hex(key)) + L".json", json));
    }
    // The logged requests whose text holds `part`.
    std::vector<std::string> Requests(const std::string& part) {
        std::string text;
        wltest::ReadWholeFile(wltest::FixtureFile(kIndex, L"requests.log"), &text);
        std::vector<std::string> out;
        for (const std::string& line : wltest::SplitLines(text))
            if (line.find(part) != std::string::npos) out.push_back(line);
        return out;
    }
    std::string Unique(const char* what) {
        // Earlier requests stay in the log, so each test recognises its own by a URL made of
        // process id and tick count. Two calls within one tick differ only through the text passed
        // in, so calls close together need different ones.
        return std::string("http://files.example/") + what + "/" + std::to_string(GetCurrentProcessId()) + "_" +
               std::to_string(GetTickCount()) + ".bin";
    }
    int port_ = 0;
};

TEST_F(IndexServer, ClientStatuses) {
    const std::string found = R"({"result": 1, "F": "00112233445566778899AABBCCDDEEFF", "Z": 5000})";
    struct Case {
        const char* name;
        std::string scenario;
        int status;
    } cases[] = {
        {"found", found, p2s::kIndexFound},
        {"no record", R"({"result": 2})", p2s::kIndexNoRecord},
        {"server failure", R"({"result": 7})", p2s::kIndexBadAnswer},
        {"bad check value", R"({"result": 1, "mode": "badcheck"})", p2s::kIndexBadAnswer},
        {"closed early", R"({"result": 1, "mode": "close"})", p2s::kIndexTransferFailed},
        {"length 0", R"({"result": 1, "mode": "length0"})", p2s::kIndexTransferFailed},
        {"length 5242881", R"({"result": 1, "mode": "hugelength"})", p2s::kIndexTransferFailed},
        {"head over 2049", R"({"result": 1, "mode": "longhead"})", p2s::kIndexTransferFailed},
    };
    // Answers that arrive complete but cannot be used, a failure result or a wrong check value,
    // give kIndexBadAnswer. Breaks of the transfer itself give kIndexTransferFailed, and so do the
    // lengths 0 and 5242881, the latter one byte over 5 MiB.
    for (const Case& c : cases) {
        const std::string url = Unique(c.name);
        Scenario(url, c.scenario);
        p2s::CP2SClient client;
        // This only builds the request and returns 0 when that worked; nothing is sent before
        // Exchange.
        ASSERT_EQ(client.QueryByUrl(url), 0);
        HANDLE stop = p2s::CreateManualEvent();
        // Blocks until the exchange is over. The outcome is read from status(), and the stop event
        // stays unset here, so it has no part in any of the results.
        client.Exchange(stop);
        CloseHandle(stop);
        EXPECT_EQ(client.status(), c.status) << c.name;
        // The request: an absolute POST, no Host header.
        const std::vector<std::string> seen = Requests(url);
        // Exactly one logged request also shows that a failed exchange is not repeated by the
        // client itself.
        ASSERT_EQ(seen.size(), 1u) << c.name;
        // The request line carries the full address even though no proxy is set.
        EXPECT_NE(seen[0].find("\"head\": \"POST http://127.0.0.1:" + std::to_string(port_) + "/sul HTTP/1.1"),
                  std::string::npos);
        EXPECT_EQ(seen[0].find("Host:"), std::string::npos) << seen[0];
        if (c.status == p2s::kIndexFound) {
            std::string id;
            uint64_t size = 0, t = 0;
            std::vector<unsigned char> hashes;
            client.GetFileInfo(&id, &size, &t, &hashes);
            EXPECT_EQ(id, "00112233445566778899AABBCCDDEEFF");
            EXPECT_EQ(size, 5000u);
        }
    }
}

TEST_F(IndexServer, NoServerAndCutShort) {
    {
        // A port nobody listens on: no connection.
        SOCKET probe = 0;
        // Binding to a free port, reading its number and closing the socket yields a port with no
        // listener behind it.
        p2s::NewSocket(&probe);
        p2s::BindAnyPort(&probe);
        const int freePort = p2s::LocalPort(&probe);
        p2s::CloseSocket(&probe);
        p2s::SetIndexHostForTests("127.0.0.1:" + std::to_string(freePort));
        p2s::CP2SClient client;
        client.QueryByUrl(Unique("nobody"));
        HANDLE stop = p2s::CreateManualEvent();
        client.Exchange(stop);
        CloseHandle(stop);
        EXPECT_EQ(client.status(), p2s::kIndexNoConnection);
        // The second half needs the real fixture server again.
        p2s::SetIndexHostForTests("127.0.0.1:" + std::to_string(port_));
    }
    // A stalled server; another thread closes the shared socket, as a shutdown does.
    const std::string url = Unique("stall");
    Scenario(url, R"({"result": 1, "mode": "stall"})");
    SOCKET shared = 0;
    // The client works on a socket variable owned by the caller, which is what allows another
    // thread to close the connection under it.
    p2s::CP2SClient client(&shared);
    client.QueryByUrl(url);
    HANDLE stop = p2s::CreateManualEvent();
    std::thread cutter([&] {
        // Closing earlier could hit the connection while it is still being set up. Once the
        // request is in the server's log, the client has sent it and can only be waiting for the
        // answer.
        wltest::WaitFor([&] { return !Requests(url).empty(); });
        Sleep(100);
        p2s::CloseSocket(&shared);
    });
    // The stop event is never set, so the closed socket alone has to end this call.
    client.Exchange(stop);
    // The thread refers to locals of the test, so it is joined before they go away.
    cutter.join();
    CloseHandle(stop);
    EXPECT_EQ(client.status(), p2s::kIndexTransferFailed);
}

TEST_F(IndexServer, ProxyAuthorizationOnlyWithUserName) {
    std::string ports;
    ASSERT_TRUE(wltest::ReadWholeFile(wltest::FixtureFile(L"swarmget_proxies", L"ports.json"), &ports));
    const size_t at = ports.find("\"http\": ");
    ASSERT_NE(at, std::string::npos);
    // The eight characters skipped are the quoted key, the colon and the space; atoi stops at the
    // first character that is no digit.
    const int proxyPort = atoi(ports.c_str() + at + 8);
    // The password is the same in both rounds, so the user name alone decides whether the header
    // is sent.
    for (const char* user : {"u", ""}) {
        p2s::EngineProxy& p = p2s::Engine().proxy;
        // Resetting to defaults first keeps values of the previous round or of another test out of
        // this one.
        p = p2s::EngineProxy{};
        p.enabled = 1;
        p.type = p2s::kProxyHttp;
        strcpy(p.host, "127.0.0.1");
        p.port = static_cast<uint32_t>(proxyPort);
        strcpy(p.user, user);
        strcpy(p.password, "p");
        const std::string url = Unique(*user ? "proxyuser" : "proxynouser");
        Scenario(url, R"({"result": 2})");
        p2s::CP2SClient client;
        // The proxy settings must be complete by now, because the head, including the proxy's
        // header, is built here and not in Exchange.
        client.QueryByUrl(url);
        // Read from the client before sending, which shows the head as the client made it, before
        // the proxy has handled it.
        const std::string head(client.requestBytes().begin(), client.requestBytes().end());
        HANDLE stop = p2s::CreateManualEvent();
        client.Exchange(stop);
        CloseHandle(stop);
        EXPECT_EQ(client.status(), p2s::kIndexNoRecord) << user;
        const bool carries = head.find("Proxy-Authorization: Basic dTpw\r\n") != std::string::npos;  // "u:p"
        EXPECT_EQ(carries, *user != 0) << head.substr(0, 300);
        const std::vector<std::string> seen = Requests(url);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_EQ(seen[0].find("Host:"), std::string::npos);
    }
    // The proxy settings are engine-wide and would otherwise send the later tests through the
    // proxy.
    p2s::Engine().proxy = p2s::EngineProxy{};
}

TEST_F(IndexServer, QueryFillsRecordWithWhatIsSound) {
    // Two part hashes of 16 bytes each, written as 64 hex digits. They fit the size in the answer:
    // 99999 bytes in parts of 65536 make two parts.
    const std::string hashes = std::string(32, 'A') + std::string(32, 'B');
    struct Case {
        const char* name;
        std::string extra;
        // A bad file id makes the whole answer worthless, while bad hashes are dropped alone and
        // the rest of the record stays. The ragged case has 48 digits, 24 bytes, which is no
        // multiple of 16; the long one has 65552 bytes, one hash too many.
        bool idKept, hashesKept;
    } cases[] = {
        {"sound", R"("F": "00112233445566778899AABBCCDDEEFF", "H": ")" + hashes + "\"", true, true},
        {"short F", R"("F": "00112233445566778899AABBCCDDEE", "H": ")" + hashes + "\"", false, false},
        {"ragged H", R"("F": "00112233445566778899AABBCCDDEEFF", "H": ")" + hashes.substr(0, 48) + "\"", true, false},
        {"H over 65536", R"("F": "00112233445566778899AABBCCDDEEFF", "H": ")" + std::string(2 * 65552, 'C') + "\"",
         true, false},
    };
    for (const Case& c : cases) {
        // The query goes out without the user information of the URL.
        const std::string plain = Unique(c.name);
        std::string withUser = plain;
        withUser.insert(7, "joe:secret@");
        // The scenario is stored under the plain URL, so a query that still carried the user
        // information would miss it and the checks below would fail.
        Scenario(plain, R"({"result": 1, "Z": 99999, "T": 7, )" + c.extra +
                            R"(, "C": [{"I": "http://m1/a", "R": "http://ref/"},
                                       {"I": "ftp://m2/a", "R": "http://bad\nref/"},
                                       {"I": "gopher://m3/a", "R": ""},
                                       {"I": "http://m4/\u0001a", "R": ""}]})");
        p2s::FileIndexRecord record;
        HANDLE stop = p2s::CreateManualEvent();
        SOCKET socket = 0;
        // Returns 1 even for the answer whose file id is unusable, so a caller has to look into
        // the record and cannot rely on the return value.
        EXPECT_EQ(p2s::QueryIndexServer(withUser, stop, &socket, 4, record), 1) << c.name;
        CloseHandle(stop);
        ASSERT_EQ(Requests("secret").size(), 0u);
        if (!c.idKept) {
            // An answer without a usable file id is no answer: the record is cleared.
            EXPECT_EQ(record.size, 0u) << c.name;
            EXPECT_TRUE(record.mirrors.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(record.status, 0) << c.name;
        EXPECT_EQ(record.size, 99999u) << c.name;
        EXPECT_EQ(record.tValue, 7) << c.name;
        // The answer carries no part size; it follows from the file size, and 99999 bytes are
        // within the smallest step.
        EXPECT_EQ(record.partSize, 65536u) << c.name;
        EXPECT_EQ(record.partHashes.empty(), !c.hashesKept) << c.name;
        if (c.hashesKept) {
            EXPECT_EQ(HexOf(record.partHashes), hashes);
        }
        // Two of four mirrors remain. The gopher address and the one with a control character are
        // dropped; the ftp mirror is kept, but its referrer contains a line break and is emptied.
        std::map<std::string, std::string> want{{"http://m1/a", "http://ref/"}, {"ftp://m2/a", ""}};
        EXPECT_EQ(record.mirrors, want) << c.name;
    }
}

// A file of `size` pattern bytes in a fresh folder.
std::wstring PatternFile(const wltest::TempFolder& folder, const wchar_t* name, size_t size, std::string* bytes) {
    bytes->resize(size);
    // The term i * 31 alone repeats after 256 bytes, which would make all full parts of 65536
    // bytes equal and hide a mix-up of parts. Adding i / 977 shifts the pattern slowly, so
    // neighbouring parts differ.
    for (size_t i = 0; i < size; ++i) (*bytes)[i] = static_cast<char>((i * 31 + i / 977) & 0xFF);
    const std::wstring path = folder.Path(name);
    EXPECT_TRUE(wltest::WriteWholeFile(path, *bytes));
    return path;
}

// The sizes sit on both sides of the steps. 33554432 bytes are 512 parts of 65536, and one byte
// more doubles the part size. From 1 MiB on the parts may number 4096, as 4294967296 shows, and
// again one more byte doubles the size.
TEST(FileIds, PartSizes) {
    const struct {
        uint64_t size;
        uint32_t part;
    } cases[] = {{0, 0},
                 {1, 65536},
                 {33554432, 65536},
                 {33554433, 131072},
                 {536870912, 1048576},
                 {4294967296ull, 1048576},
                 {4294967297ull, 2097152},
                 {17179869185ull, 4194304}};
    for (const auto& c : cases) EXPECT_EQ(p2s::PartSize(c.size), c.part) << c.size;
}

TEST(FileIds, ContentIds) {
    wltest::TempFolder folder;
    // The limit is 61440, three samples of 20480 bytes. One byte below it the whole file is
    // hashed; exactly at it the samples start at 0, 20480 and 40960 and cover the file without gap
    // or overlap; at 200000 they start at 0, 66666 and 179520.
    for (size_t size : {size_t(61439), size_t(61440), size_t(200000)}) {
        std::string bytes;
        const std::wstring path = PatternFile(folder, (L"c" + std::to_wstring(size)).c_str(), size, &bytes);
        std::string sampled;
        if (size < 61440)
            sampled = bytes;
        else
            sampled = bytes.substr(0, 20480) + bytes.substr(size / 3, 20480) + bytes.substr(size - 20480, 20480);
        unsigned char want[20], got[20];
        p2s::Sha1Buffer(sampled.data(), sampled.size(), want);
        ASSERT_EQ(p2s::ComputeContentId(path.c_str(), got), 1) << size;
        EXPECT_EQ(memcmp(want, got, 20), 0) << size;
    }
    unsigned char got[20];
    // A missing file and a null path both give 0.
    EXPECT_EQ(p2s::ComputeContentId(folder.Path(L"missing").c_str(), got), 0);
    EXPECT_EQ(p2s_hash_cid(nullptr, got), 0);
}

TEST(FileIds, PartHashesFileAndSampleIds) {
    wltest::TempFolder folder;
    struct Case {
        size_t size;
        // These are part indexes. The last one need not be the final part: 524288 bytes make parts
        // 0 to 7, yet part 4 is used twice, while one more byte adds part 8 and selects it. Files
        // of a single part use part 0 three times.
        size_t middle, last;  // the parts behind the sample id
    } cases[] = {{524288, 4, 4}, {524289, 4, 8}, {65536, 0, 0}, {1000, 0, 0}};
    for (const Case& c : cases) {
        std::string bytes;
        const std::wstring path = PatternFile(folder, (L"p" + std::to_wstring(c.size)).c_str(), c.size, &bytes);
        std::vector<unsigned char> want;
        for (size_t at = 0; at < c.size; at += 65536) {
            unsigned char d[16];
            // substr stops at the end of the data, so the last part may be short: for 524289 bytes
            // the ninth part is a single byte.
            const std::string part = bytes.substr(at, 65536);
            p2s::Md5Buffer(part.data(), part.size(), d);
            want.insert(want.end(), d, d + 16);
        }
        p2s::FileIndexRecord record;
        // Starts outside the range of a real progress value, so the 1.0 checked below must have
        // been written by the call.
        float progress = -1;
        HANDLE stop = p2s::CreateManualEvent();
        ASSERT_EQ(p2s::IndexFromFile(record, 4, path, nullptr, nullptr, &progress, stop), 1) << c.size;
        CloseHandle(stop);
        EXPECT_EQ(progress, 1.0f);
        EXPECT_EQ(record.size, c.size);
        EXPECT_EQ(record.partHashes, want) << c.size;
        // The file id is the MD5 of the binary part hashes joined in order, so it changes with any
        // part.
        EXPECT_EQ(record.fileId, Md5Hex(std::string(want.begin(), want.end()))) << c.size;
        const auto hex = [&](size_t i) { return p2s::DigestText(want.data() + 16 * i, 16); };
        // Unlike the file id, the sample id is taken over the hex text of three part hashes, 96
        // characters, and not over their 48 bytes.
        EXPECT_EQ(record.sampleId, Md5Hex(hex(0) + hex(c.middle) + hex(c.last))) << c.size;
    }
    // A set stop event ends the hashing after its first part; known good parts are reused.
    std::string bytes;
    const std::wstring path = PatternFile(folder, L"stop.bin", 300000, &bytes);
    HANDLE stop = p2s::CreateManualEvent();
    SetEvent(stop);
    p2s::FileIndexRecord stopped;
    EXPECT_EQ(p2s::IndexFromFile(stopped, 4, path, nullptr, nullptr, nullptr, stop), 0);
    // A manual event stays set until it is reset; left as it is, it would stop the next run too.
    ResetEvent(stop);
    p2s::FileIndexRecord known;
    // 300000 bytes make five parts, four full ones and one of 37856 bytes. The bytes 0xEE are no
    // real hashes, so finding them in the result proves a copy and not a calculation.
    known.partHashes.assign(5 * 16, 0xEE);
    // One flag per part: only part 1 counts as known good, which is bytes 16 to 31 of the hash
    // list. Part 0 has to be hashed from the file again.
    const std::vector<unsigned char> flags{0, 1, 0, 0, 0};
    p2s::FileIndexRecord reused;
    ASSERT_EQ(p2s::IndexFromFile(reused, 4, path, &known, &flags, nullptr, stop), 1);
    EXPECT_EQ(std::vector<unsigned char>(reused.partHashes.begin() + 16, reused.partHashes.begin() + 32),
              std::vector<unsigned char>(16, 0xEE));
    EXPECT_NE(reused.partHashes[0], 0xEE);
    CloseHandle(stop);
}

TEST_F(IndexServer, ReportQueueAndSpeedupLog) {
    wltest::TempFolder folder;
    // The log is read from this folder below, so the folder and the empty log file are set up
    // before the report thread starts.
    p2s::SetOwnModuleFolderForTests(folder.path() + L"\\");
    ASSERT_TRUE(wltest::WriteWholeFile(folder.Path(L"p2s_speedup.log"), std::string()));
    auto record = [](const char* id, uint64_t size) {
        p2s::FileIndexRecord r;
        r.fileId = id;
        r.size = size;
        r.hashLength = 16;
        r.partHashes.assign(32, 0x11);
        // The values are the referrer, the bytes received and a third number. With 5 bytes and 0 a
        // mirror is reported as 200, with no bytes and 99 as 502. The mirror with user information
        // in its URL is left out of the report.
        p2s::FileIndexRecord::Reported worked{"http://ref/", 5, 0}, gone{"", 0, 99}, userInfo{"", 9, 0};
        r.reported["http://mirror.example/a%20b.bin"] = worked;
        r.reported["http://mirror.example/gone.bin"] = gone;
        r.reported["http://joe:pw@mirror.example/x.bin"] = userInfo;
        return r;
    };
    const std::string small = Md5Hex(Unique("small")), big = Md5Hex(Unique("big"));
    p2s::StartReportThread();
    // 81920 bytes, 80 KiB, is the smallest size reported, so this record is taken from the queue
    // without being sent.
    p2s::QueueReport(record(small.c_str(), 81919));
    p2s::QueueReport(record(big.c_str(), 81920));
    // The small record was queued first. Once the big one is logged and the queue is empty, the
    // small one has been dealt with as well, and its absence from the log means something.
    ASSERT_TRUE(wltest::WaitFor([&] { return !Requests(big).empty() && p2s::ReportQueueCount() == 0; }));
    p2s::StopReportThread();
    EXPECT_TRUE(Requests(small).empty());
    const std::string line = Requests(big)[0];
    EXPECT_NE(line.find("\"kind\": 3"), std::string::npos);
    EXPECT_NE(line.find("\"Z\": 81920"), std::string::npos);
    // The address is sent with %20 turned back into a space, and U is the MD5 of that decoded
    // address in upper case.
    EXPECT_NE(line.find("{\"I\": \"http://mirror.example/a b.bin\", \"R\": \"http://ref/\", \"S\": 200, \"U\": \"" +
                        Md5Hex("HTTP://MIRROR.EXAMPLE/A B.BIN") + "\"}"),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("\"S\": 502"), std::string::npos);
    EXPECT_EQ(line.find("joe"), std::string::npos) << "user information reached the index server";

    // A query, logged with its mirrors.
    const std::string url = Unique("logged");
    Scenario(url, R"({"result": 1, "F": "00112233445566778899AABBCCDDEEFF", "Z": 123, "C": [{"I": "http://m/1", "R": "r"}]})");
    p2s::FileIndexRecord found;
    HANDLE stop = p2s::CreateManualEvent();
    SOCKET socket = 0;
    p2s::QueryIndexServer(url, stop, &socket, 4, found);
    CloseHandle(stop);
    std::string log;
    // Read while the module folder still points to the temporary one, after both the report and
    // the query have written their entries.
    wltest::ReadWholeFile(folder.Path(L"p2s_speedup.log"), &log);
    p2s::SetOwnModuleFolderForTests(std::wstring());
    // The 32 is the length of partHashes in bytes, two hashes of 16, not a count of parts.
    EXPECT_NE(log.find("  report to server FID: " + big + ", filesize: 81920, fullhash_bytes: 32\r\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find("  200,          5 bytes, http://mirror.example/a b.bin\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("  Report ok "), std::string::npos);
    EXPECT_NE(log.find("  search_url: " + url + "\r\n  FID: 00112233445566778899AABBCCDDEEFF, filesize: 123\r\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("[00] url:http://m/1 ref:r\r\n"), std::string::npos);
}

TEST_F(IndexServer, SearchTestFillsTheResultRecord) {
    std::vector<unsigned char> hashes(48);
    for (size_t i = 0; i < hashes.size(); ++i) hashes[i] = static_cast<unsigned char>(i);
    // Made the way a file id is made, as the MD5 of the joined part hashes, so id and hashes in
    // the answer belong together.
    const std::string id = Md5Hex(std::string(hashes.begin(), hashes.end()));
    std::string mirrors;
    // Numbers from 100 to 154 keep the addresses equally long. There are 55 of them, five more
    // than the result record can hold.
    for (int i = 0; i < 55; ++i) mirrors += std::string(i ? "," : "") + R"({"I": "http://m/)" + std::to_string(100 + i) + R"(", "R": "ref"})";
    // A 32-character id goes out as the placeholder share link: a file-id query.
    Scenario(id, R"({"result": 1, "F": ")" + id + R"(", "H": ")" + HexOf(hashes) + R"(", "Z": 4000000, "C": [)" +
                     mirrors + "]}");
    // The structure is more than 160 KB, so it is put on the heap and not on the stack.
    auto result = std::make_unique<P2S_SEARCH_RESULT>();
    memset(result.get(), 0, sizeof *result);
    P2SP::SearchTest(p2s::AnsiToWide(id).c_str(), *result);
    // Callers depend on the byte layout, so the fields are read by offset and not by name. The
    // hash length at 65568 follows 65536 bytes of hashes from 32 on; from 65572 to the count at
    // 167972 there are 102400 bytes, fifty entries of 2048, each a URL and, 1024 bytes further,
    // its referrer.
    const auto* raw = reinterpret_cast<const unsigned char*>(result.get());
    int32_t r;
    uint64_t size;
    uint32_t hashLength, count;
    memcpy(&r, raw, 4);
    memcpy(&size, raw + 8, 8);
    memcpy(&hashLength, raw + 65568, 4);
    memcpy(&count, raw + 167972, 4);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(size, 4000000u);
    EXPECT_EQ(p2s::DigestText(raw + 16, 16), id);
    EXPECT_EQ(hashLength, 48u);
    EXPECT_EQ(memcmp(raw + 32, hashes.data(), 48), 0);
    // The surplus mirrors are cut off and the count is that of the stored entries, so a caller
    // looping up to it stays inside the array.
    EXPECT_EQ(count, 50u);
    EXPECT_STREQ(reinterpret_cast<const char*>(raw + 65572), "http://m/100");
    EXPECT_STREQ(reinterpret_cast<const char*>(raw + 65572 + 1024), "ref");
    const std::vector<std::string> seen = Requests(id);
    ASSERT_FALSE(seen.empty());
    EXPECT_NE(seen[0].find("\"kind\": 2, \"idtype\": 1"), std::string::npos) << seen[0];
}

TEST_F(IndexServer, ReportUrlFileIdRounds) {
    const std::string id = Md5Hex(Unique("fid"));
    struct Case {
        const char* name;
        // Which of the two lookups the server can answer: the one by URL or the one by file id.
        bool urlKnown, idKnown;
        int result;
        bool returned;
    } cases[] = {{"url known", true, true, 1, false}, {"id known", false, true, 2, true}, {"neither", false, false, 0, false}};
    for (const Case& c : cases) {
        const std::string url = Unique(c.name), caseId = Md5Hex(url);
        // Without a scenario file the server has no answer prepared for the key, which is how the
        // unknown cases arise.
        if (c.urlKnown) Scenario(url, R"({"result": 1, "F": ")" + caseId + R"(", "Z": 100000})");
        if (c.idKnown) Scenario(caseId, R"({"result": 1, "F": ")" + caseId + R"(", "Z": 100000})");
        // The export only queues its report; this thread has to run for the report to reach the
        // server.
        p2s::StartReportThread();
        int result = -1;
        const bool returned = p2s_report_url_fid(p2s::AnsiToWide(caseId).c_str(), p2s::AnsiToWide(url).c_str(),
                                                 L"http://page/", &result);
        // True is returned only for a report that was made. A URL the server already knows gives
        // false as well, and the result value 1 tells it apart from the 0 of a failure.
        EXPECT_EQ(returned, c.returned) << c.name;
        EXPECT_EQ(result, c.result) << c.name;
        // Matching the "id" key counts queries alone; a report holds the same URL under "I" and is
        // left out.
        const size_t urlQueries = Requests("\"id\": \"" + url + "\"").size();
        // A URL that is found, or a known file id, settles the matter after one URL query. With
        // neither known the URL is asked three times before the export gives up.
        EXPECT_EQ(urlQueries, c.urlKnown || c.idKnown ? 1u : 3u) << c.name;
        if (c.result == 2) {
            // The report travels on the other thread after the export has returned, so its arrival
            // must be waited for before the thread is stopped.
            ASSERT_TRUE(wltest::WaitFor([&] { return !Requests("\"F\": \"" + caseId + "\"").empty(); })) << c.name;
            const std::string commit = Requests("\"F\": \"" + caseId + "\"")[0];
            EXPECT_NE(commit.find("\"I\": \"" + url + "\", \"R\": \"http://page/\", \"S\": 200"), std::string::npos)
                << commit;
        }
        p2s::StopReportThread();
    }
    // A null file id is refused, and the null result pointer passed along with it is accepted.
    EXPECT_FALSE(p2s_report_url_fid(nullptr, L"http://x/", nullptr, nullptr));
}

TEST(IndexExports, AsyncReportPartHash) {
    std::vector<unsigned char> hashes(32, 0x42);
    unsigned char id[16];
    p2s::Md5Buffer(hashes.data(), hashes.size(), id);
    unsigned char wrong[16] = {};
    // 4112 bytes are 257 hashes, a whole number but one more than 4096 bytes hold. The matching id
    // is computed for it too, so the length is the one thing wrong in that case.
    std::vector<unsigned char> tooLong(4112, 0x42);
    unsigned char longId[16];
    p2s::Md5Buffer(tooLong.data(), tooLong.size(), longId);
    // Other tests may have left records in the queue, so the difference is checked and not the
    // total. No report thread is started here, so an accepted record stays countable.
    const size_t before = p2s::ReportQueueCount();
    struct Case {
        const char* name;
        unsigned char* id;
        long long size;
        unsigned char* hashes;
        int length;
        int want;
    } cases[] = {
        {"good", id, 100000, hashes.data(), 32, 1},
        {"md5 mismatch", wrong, 100000, hashes.data(), 32, 0},
        {"4112 bytes", longId, 100000, tooLong.data(), 4112, 0},
        {"ragged", id, 100000, hashes.data(), 31, 0},
        {"no size", id, 0, hashes.data(), 32, 0},
        {"no hashes", id, 100000, nullptr, 32, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(P2SP::AsyncReportPartHash(c.id, nullptr, c.size, c.hashes, c.length), c.want) << c.name;
    // One more record in total: the refused calls must leave nothing behind in the queue.
    EXPECT_EQ(p2s::ReportQueueCount(), before + 1);
}

TEST(IndexExports, ShareLinkAndUpload) {
    swtest::PeerJournal journal;
    wltest::TempFolder folder;
    std::string bytes;
    const std::wstring path = PatternFile(folder, L"shared_name.bin", 200000, &bytes);
    // The scripted size of 1000 differs from the 200000 bytes on disk, and the id is in lower
    // case. The link below shows 1000 and the id in upper case, so its values come from this
    // answer and are not worked out from the file.
    journal.Script("share " + wltest::Utf8(path) + " 1000 00112233445566778899aabbccddeeff\n");
    std::vector<wchar_t> out(70000);
    ASSERT_EQ(p2s_get_sharefile_url(path.c_str(), out.data()), 1);
    std::string link = p2s::WideToAnsi(out.data());
    ASSERT_EQ(link.rfind("vodpxp://", 0), 0u);
    std::vector<unsigned char> wrapped(link.size());
    // Carries the buffer's capacity into the call and the decoded length out of it. Base64 text is
    // longer than what it encodes, so a buffer of the link's length is enough.
    size_t n = wrapped.size();
    ASSERT_EQ(p2s::Base64Decode(link.c_str() + 9, link.size() - 9, wrapped.data(), &n), 1);
    const std::string inner = "vopxp://|file|" + p2s::Base64Text("shared_name.bin") +
                              "|1000|00112233445566778899AABBCCDDEEFF|privateshare|/";
    EXPECT_EQ(std::string(wrapped.begin(), wrapped.begin() + n), "[VODPXP]" + inner + "[VODPXP]");
    // No share is scripted for this path. The call returns 0 and also empties the buffer, so the
    // link of the previous call cannot be mistaken for its result.
    EXPECT_EQ(p2s_get_sharefile_url(folder.Path(L"other.bin").c_str(), out.data()), 0);
    EXPECT_EQ(out[0], L'\0');

    HANDLE stop = nullptr;
    // Written by the upload's own thread while this one polls it; volatile makes each poll read
    // the memory again.
    volatile float progress = -1;
    // Returns 1 once the work is started. The end is seen by the progress value, which becomes 200
    // and not 100 when the upload has been set up.
    ASSERT_EQ(p2s_make_upload(path.c_str(), &stop, const_cast<float*>(&progress)), 1);
    ASSERT_TRUE(wltest::WaitFor([&] { return progress == 200.0f; }));
    int shares = 0;
    for (const std::string& line : journal.Lines())
        if (line.find("p2p_add_share(") == 0) ++shares;
    EXPECT_EQ(shares, 1);
    EXPECT_EQ(p2s_make_upload(nullptr, &stop, const_cast<float*>(&progress)), 0);
}

}  // namespace
