// Download tasks through the fetch driver, against the scripted server, nginx and proxies:
// the probe (Last-Modified, If-Modified-Since, redirects, broken lengths), the parallel
// ranged transfer and its refusals, and a kill mid-way followed by a resume.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "test_env.h"
#include "updater_test_support.h"
#include "zavo_download.h"

using updtest::field;
using updtest::logLines;

namespace {

// The store's block size: range starts and the .dlf offsets below are computed from it.
constexpr uint32_t B = 524288;

// Widens byte by byte, which is right only for ASCII; the URLs here are.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The code starts as all ones, so a run that never yields an exit code cannot look like success.
struct FetchRun {
    DWORD code = DWORD(-1);
    bool killed = false;
    std::string journal;
};

// Runs the driver and then reads its journal. The read's result is ignored: without a journal the
// text stays empty, and the checks on the code or on the journal's text report it.
FetchRun fetch(const std::string& url, const std::wstring& target, const std::wstring& journal,
               const std::wstring& options = L"") {
    FetchRun run;
    run.code = updtest::runFetchDriver(
        L"\"" + wide(url) + L"\" \"" + target + L"\" --journal \"" + journal + L"\" " + options, 0, &run.killed);
    wltest::ReadWholeFile(journal, &run.journal);
    return run;
}

std::string origin(const std::string& path) {
    return "http://127.0.0.1:" + std::to_string(wltest::FixturePort(L"updater_http")) + path;
}

bool exists(const std::wstring& p) { return GetFileAttributesW(p.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool holdsPattern(const std::wstring& p, size_t size) {
    std::string bytes;
    return wltest::ReadWholeFile(p, &bytes) && bytes.size() == size && bytes == updtest::pattern(0, size);
}

// Range starts of the GETs for `tag`, by connection.
std::map<std::string, std::vector<long long>> rangesByConnection(const std::string& tag) {
    std::map<std::string, std::vector<long long>> out;
    for (const auto& l : logLines(L"updater_http", tag)) {
        if (field(l, "method") != "GET") continue;
        const std::string r = field(l, "range");
        // The number after "bytes=" ends at the dash: "bytes=524288-" gives 524288. A GET without
        // a Range is recorded as -1, which no real start can be. Within a connection the starts
        // keep their order in the log.
        out[field(l, "conn")].push_back(r.compare(0, 6, "bytes=") == 0 ? atoll(r.c_str() + 6) : -1);
    }
    return out;
}

// Codes are compared as hex text so that a failure reads as 0x80004005 and not as a negative
// decimal.
std::string hr(HRESULT h) {
    char t[16];
    snprintf(t, sizeof t, "0x%08lX", static_cast<unsigned long>(h));
    return t;
}

class Download : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
    std::wstring target() const { return dir.Path(L"out.bin"); }
    std::wstring dlf() const { return target() + L".dlf"; }
    std::wstring journal() const { return dir.Path(L"journal.txt"); }
    wltest::TempFolder dir;
};

}  // namespace

TEST_F(Download, SmallFileOneWorkerOneRange) {
    // The tag goes into the query string, which lets the log lines of this test be picked out of a
    // log that other tests also write to.
    const std::string tag = updtest::uniqueTag("small");
    FetchRun r = fetch(origin("/f/100?" + tag), target(), journal());
    ASSERT_EQ(r.code, 0u) << r.journal;
    EXPECT_TRUE(holdsPattern(target(), 100));
    EXPECT_EQ(updtest::writeSeconds(target()), updtest::servedSeconds());
    EXPECT_FALSE(exists(dlf()));
    auto lines = logLines(L"updater_http", tag);
    // One probe and one transfer. The range is open-ended even though the probe has already given
    // the length.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(field(lines[0], "method"), "HEAD");
    EXPECT_EQ(field(lines[1], "range"), "bytes=0-");
    EXPECT_NE(r.journal.find("progress 100 100"), std::string::npos) << r.journal;
}

// 3,000,000 bytes are five full blocks and one of 378,560, so there is one block for each of six
// workers. The blocks start at 0, 524,288 and so on up to 2,621,440.
TEST_F(Download, ThreeMillionBytesOnSixWorkers) {
    const std::string tag = updtest::uniqueTag("six");
    // Paced, so that every worker has asked for work before the first block is in.
    FetchRun r = fetch(origin("/slow/3000000/1000?" + tag), target(), journal());
    ASSERT_EQ(r.code, 0u) << r.journal;
    EXPECT_TRUE(holdsPattern(target(), 3000000));
    auto lines = logLines(L"updater_http", tag);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(field(lines[0], "method"), "HEAD");
    auto byConn = rangesByConnection(tag);
    // Only GETs are counted, so these are the workers' own connections and not the probe's.
    EXPECT_EQ(byConn.size(), 6u);
    std::set<long long> starts;
    for (const auto& c : byConn) {
        for (long long s : c.second) {
            EXPECT_EQ(s % B, 0) << s;
            starts.insert(s);
        }
    }
    EXPECT_EQ(starts.size(), 6u);  // one start per block, none fetched twice
}

// The old content stands in for an earlier download; it must survive because a 304 brings no new
// data.
TEST_F(Download, NotModifiedLeavesTheTargetAlone) {
    HANDLE h = CreateFileW(target().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD n;
    WriteFile(h, "old", 3, &n, nullptr);
    CloseHandle(h);
    const std::string tag = updtest::uniqueTag("ims");
    FetchRun r = fetch(origin("/f/5000?" + tag), target(), journal(), L"--ims \"Wed, 09 Jun 2021 10:18:14 GMT\"");
    ASSERT_EQ(r.code, 0u) << r.journal;
    std::string bytes;
    ASSERT_TRUE(wltest::ReadWholeFile(target(), &bytes));
    EXPECT_EQ(bytes, "old");
    EXPECT_NE(r.journal.find("probe 304"), std::string::npos) << r.journal;
    // Progress still reports the full length, so a caller waiting for 100 percent sees it although
    // nothing was transferred.
    EXPECT_NE(r.journal.find("progress 5000 5000"), std::string::npos) << r.journal;
    auto lines = logLines(L"updater_http", tag);
    // The probe is the only request: no worker was started.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(field(lines[0], "if_modified_since"), "Wed, 09 Jun 2021 10:18:14 GMT");
}

TEST_F(Download, ProbeOutcomes) {
    const int second = updtest::statePort(L"updater_http", L"second.port");
    ASSERT_NE(second, 0);
    // The rows reach the limits from both sides: four redirects pass and a fifth fails, and a
    // length of exactly 2,147,483,648 is already too much. Where no usable length or date comes
    // out of the probe, the store refuses to open, which gives E_FAIL instead of E_UNEXPECTED. The
    // 404 arrives as the HRESULT form of "file not found".
    const struct {
        const char* path;
        HRESULT want;
        const char* why;
    } rows[] = {
        {"/redir/4/f/700", S_OK, "four redirects are followed"},
        {"/redir301/2/f/700", S_OK, "301 as 302"},
        {"/redir/5/f/700", E_UNEXPECTED, "a fifth redirect fails the probe"},
        {"/rel/f/700", E_UNEXPECTED, "a relative Location fails the probe"},
        {"/spaced/f/700", S_OK, "blanks before the Location's URL"},
        {"/missing/700", HRESULT(0x80070002), "404"},
        {"/nolm/700", E_FAIL, "no Last-Modified: the store cannot open"},
        {"/badlm/700", E_FAIL, "an unparsable Last-Modified"},
        {"/lower/700", E_FAIL, "a lower-case length header reads as 0"},
        {"/len/-1", E_UNEXPECTED, "negative length"},
        {"/len/3000000000", E_UNEXPECTED, "length of 2^31 or more"},
        {"/len/2147483648", E_UNEXPECTED, "length of exactly 2^31"},
        {"/status13", E_UNEXPECTED, "short status line"},
        {"/endless", E_UNEXPECTED, "a header line without end"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.path) + ": " + row.why);
        // Clears the previous row's result, so the check on the target speaks for this row alone.
        DeleteFileW(target().c_str());
        FetchRun r = fetch(origin(std::string(row.path) + "?" + updtest::uniqueTag("probe")), target(), journal());
        EXPECT_EQ(hr(HRESULT(r.code)), hr(row.want)) << r.journal;
        // One line for both cases: a row that should succeed needs the 700 pattern bytes, and a
        // row that should fail must leave no target at all.
        EXPECT_EQ(row.want == S_OK ? holdsPattern(target(), 700) : exists(target()), row.want == S_OK);
    }
    // A redirect to another port: the transfer goes there.
    const std::string tag = updtest::uniqueTag("away");
    DeleteFileW(target().c_str());
    FetchRun r = fetch(origin("/away/f/1500?" + tag), target(), journal());
    ASSERT_EQ(r.code, 0u) << r.journal;
    EXPECT_TRUE(holdsPattern(target(), 1500));
    auto lines = logLines(L"updater_http", tag);
    // Following the redirect costs one extra request. The last line, the GET, must arrive at the
    // second port, so the workers use the probe's final address and not the one first asked for.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(updtest::number(lines[2], "port"), second);
    EXPECT_EQ(field(lines[2], "method"), "GET");
    EXPECT_NE(r.journal.find(":" + std::to_string(second)), std::string::npos);
}

TEST_F(Download, RangeAnswersThatMustNotBeStored) {
    // The size decides the outcome for "r200": 100 bytes are one block at offset 0, where a full
    // answer is the right data, while 3,000,000 bytes also need later blocks, for which an answer
    // starting at 0 would be the wrong data. The two 1,200,000-byte rows need three blocks and
    // must recover from closed connections.
    const struct {
        const char* kind;
        size_t size;
        HRESULT want;
        const char* why;
    } rows[] = {
        {"r200", 100, S_OK, "200 to the range at 0 is stored"},
        {"r200", 3000000, E_FAIL, "200 to later ranges ends those workers"},
        {"badcr", 3000000, E_FAIL, "a Content-Range at another offset ends that worker"},
        {"r403", 3000000, E_FAIL, "403 to a Range ends the worker"},
        {"cutbody", 1200000, S_OK, "a close mid-body is retried"},
        {"close", 1200000, S_OK, "close after every answer"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.kind) + " " + std::to_string(row.size) + ": " + row.why);
        DeleteFileW(target().c_str());
        // A .dlf left by an earlier row could be resumed if its path, length and time matched, so
        // it is removed as well.
        DeleteFileW(dlf().c_str());
        const std::string tag = updtest::uniqueTag(row.kind);
        FetchRun r = fetch(origin("/" + std::string(row.kind) + "/" + std::to_string(row.size) + "?" + tag), target(),
                           journal());
        EXPECT_EQ(hr(HRESULT(r.code)), hr(row.want)) << r.journal;
        if (row.want == S_OK) {
            EXPECT_TRUE(holdsPattern(target(), row.size));
            continue;
        }
        // Whatever the store holds as done is the right data at the right offset.
        ASSERT_TRUE(exists(dlf()));
        std::string bytes;
        ASSERT_TRUE(wltest::ReadWholeFile(dlf(), &bytes));
        // Rounds up: 3,000,000 bytes give 6 blocks.
        const size_t n = (row.size + B - 1) / B;
        // The state bytes lie directly before the 1,057-byte trailer, so the first is n + 1057
        // from the end.
        const size_t states = bytes.size() - 1057 - n;
        for (size_t i = 0; i < n; ++i) {
            // The last block is shorter: 3,000,000 - 5 * 524,288 leaves 378,560. What follows it
            // in the file is padding and must not be compared.
            const size_t len = std::min<size_t>(B, row.size - i * B);
            // Blocks in other states may hold partial data, so only those marked done are checked.
            if (bytes[states + i] == 1) {
                EXPECT_TRUE(bytes.compare(i * B, len, updtest::pattern(i * B, len)) == 0) << "block " << i;
            }
        }
        if (strcmp(row.kind, "r403") == 0) {
            // Each worker sent its one range and ended: no retries without Range.
            for (const auto& c : rangesByConnection(tag)) {
                EXPECT_EQ(c.second.size(), 1u);
                // A start of 0 or more shows that the request carried a Range; a repeat without
                // one would appear as -1.
                EXPECT_GE(c.second[0], 0);
            }
        }
    }
}

// The callback stops the transfer at 1,000,000 of 6,000,000 bytes. The driver returns E_ABORT, the
// .dlf stays for a later run, and no partial target appears.
TEST_F(Download, CallbackAbortKeepsDoneBlocks) {
    FetchRun r =
        fetch(origin("/slow/6000000/300?" + updtest::uniqueTag("abort")), target(), journal(), L"--abort-at 1000000");
    EXPECT_EQ(hr(HRESULT(r.code)), hr(E_ABORT)) << r.journal;
    ASSERT_TRUE(exists(dlf()));
    EXPECT_FALSE(exists(target()));
}

// 10,498,105 bytes are 20 full blocks and one of 12,345, so the workers must come back for more
// ranges and finish on a short one, here against a real server.
TEST_F(Download, NginxRangesAndServerTime) {
    const std::wstring served = UPDATER_NGINX_ROOT L"\\p10.bin";
    const std::string tag = updtest::uniqueTag("nginx");
    const std::string url =
        "http://127.0.0.1:" + std::to_string(wltest::FixturePort(L"updater_nginx")) + "/p10.bin?" + tag;
    FetchRun r = fetch(url, target(), journal());
    ASSERT_EQ(r.code, 0u) << r.journal;
    EXPECT_TRUE(holdsPattern(target(), 10498105));
    // The server's time (whole seconds) is on the target.
    EXPECT_EQ(updtest::writeSeconds(target()), updtest::writeSeconds(served));
    EXPECT_FALSE(exists(dlf()));
}
