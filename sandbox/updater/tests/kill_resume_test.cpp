// A download killed mid-way resumes from its .dlf: only the missing blocks are asked for,
// the target ends byte-identical with the server's time, and a later run with
// If-Modified-Since leaves it alone. Directly with six workers, and through tinyproxy and
// microsocks with credentials.
#include <gtest/gtest.h>

#include <set>

#include "test_env.h"
#include "updater_test_support.h"
#include "zavo_download.h"

using updtest::field;

namespace {

// Block size of the download, 512 KiB. The tests use it to turn byte offsets into block numbers.
constexpr uint32_t B = 524288;

// Widens byte by byte, which is right for ASCII text such as the URLs built here.
std::wstring wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// True once the .dlf's block table shows a finished block (the table sits just before the
// 1057-byte trailer that ends in "ZAVO-DLF2").
bool aBlockIsDone(const std::wstring& dlf, size_t blocks) {
    // All three sharing modes are granted because the downloading process has the file open and
    // may write, rename or delete it while this check looks at it.
    HANDLE h = CreateFileW(dlf.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    // The file may not exist yet; the caller polls, so this just means "not now".
    if (h == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size = {};
    // Table and trailer are read in one piece, which makes tail[i] the state of block i.
    std::string tail(blocks + 1057, '\0');
    DWORD got = 0;
    // A file shorter than table and trailer would give a negative seek position.
    bool ok = GetFileSizeEx(h, &size) && size.QuadPart >= LONGLONG(tail.size());
    if (ok) {
        LARGE_INTEGER at;
        at.QuadPart = size.QuadPart - LONGLONG(tail.size());
        ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && ReadFile(h, &tail[0], DWORD(tail.size()), &got, nullptr) &&
             got == tail.size();
    }
    CloseHandle(h);
    // Without the closing mark the bytes in front of it cannot be taken for a block table.
    if (!ok || tail.compare(tail.size() - 9, 9, "ZAVO-DLF2") != 0) return false;
    for (size_t i = 0; i < blocks; ++i)
        if (uint8_t(tail[i]) == zavoupd::kBlockDone) return true;
    return false;
}

// Kill (as soon as a block is done, however slowly this machine starts the program), inspect,
// resume, check, then ask again with If-Modified-Since.
void killAndResume(const char* name, size_t size, int kbps, const std::wstring& proxyArgs, size_t wantConnections) {
    wltest::TempFolder dir;
    ASSERT_FALSE(dir.path().empty());
    const std::wstring target = dir.Path(L"big.bin");
    const std::wstring dlf = target + L".dlf";
    const std::string tag = updtest::uniqueTag(name);
    const std::string path = "/slow/" + std::to_string(size) + "/" + std::to_string(kbps) + "?" + tag;
    const std::string url = "http://127.0.0.1:" + std::to_string(wltest::FixturePort(L"updater_http")) + path;
    const std::wstring args = L"\"" + wide(url) + L"\" \"" + target + L"\" " + proxyArgs;

    // Rounds up so that a partial last block counts: 50000000 bytes give 96 blocks, 6000000 give
    // 12.
    const size_t n = (size + B - 1) / B;
    bool killed = false;
    updtest::runFetchDriverUntil(args, [&] { return aBlockIsDone(dlf, n); }, &killed);
    ASSERT_TRUE(killed) << "the first run ended before the kill";
    std::string bytes;
    ASSERT_TRUE(wltest::ReadWholeFile(dlf, &bytes));
    ASSERT_GT(bytes.size(), 9u);
    EXPECT_EQ(bytes.substr(bytes.size() - 9), "ZAVO-DLF2");
    // These are the blocks the second run must not ask for again. At least one has to be done and
    // at least one missing, or the resume would prove nothing.
    std::set<size_t> done;
    for (size_t i = 0; i < n; ++i) {
        if (bytes[bytes.size() - 1057 - n + i] == zavoupd::kBlockDone) done.insert(i);
    }
    EXPECT_FALSE(done.empty());
    EXPECT_LT(done.size(), n);
    std::set<long long> firstRunConnections;
    const auto firstRun = updtest::logLines(L"updater_http", tag);
    for (const auto& l : firstRun) {
        // HEAD requests are left out, so the set holds just the connections that carried block
        // data.
        if (field(l, "method") == "GET") firstRunConnections.insert(updtest::number(l, "conn"));
    }
    EXPECT_EQ(firstRunConnections.size(), wantConnections);
    {
        // Reopened, nothing is left in progress and the done blocks are kept.
        zavoupd::ZavoDownload store;
        // The store is opened with the server's time, the path and the size of the interrupted
        // download. It lives in its own scope so that it is gone before the second run works on
        // the same file.
        const SYSTEMTIME st = updtest::servedTime();
        ASSERT_TRUE(store.open(&st, target.c_str(), path.c_str(), size));
        for (size_t i = 0; i < n; ++i) {
            // State 0 is expected for each block that was not finished, including those a worker
            // was busy with when the process died.
            EXPECT_EQ(store.blockState(uint32_t(i)), done.count(i) ? 1 : 0) << "block " << i;
        }
    }

    const DWORD code = updtest::runFetchDriver(args, 0, &killed);
    ASSERT_EQ(code, 0u);
    const auto all = updtest::logLines(L"updater_http", tag);
    // The log grows at its end, so starting at the first run's line count leaves just the requests
    // of the resumed run.
    for (size_t i = firstRun.size(); i < all.size(); ++i) {
        if (field(all[i], "method") != "GET") continue;
        // Skips the six characters of "bytes=". A range starting at 1048576 leaves no remainder
        // and is block 2.
        const long long start = atoll(field(all[i], "range").c_str() + 6);
        EXPECT_EQ(start % B, 0);
        EXPECT_EQ(done.count(size_t(start / B)), 0u) << "asked again for done block " << start / B;
        EXPECT_EQ(field(all[i], "target").compare(0, 7, "http://"), 0);
    }
    // A finished download leaves no .dlf behind.
    EXPECT_FALSE(GetFileAttributesW(dlf.c_str()) != INVALID_FILE_ATTRIBUTES);
    ASSERT_TRUE(wltest::ReadWholeFile(target, &bytes));
    EXPECT_EQ(bytes.size(), size);
    EXPECT_TRUE(bytes == updtest::pattern(0, size));
    EXPECT_EQ(updtest::writeSeconds(target), updtest::servedSeconds());

    const size_t before = updtest::logLines(L"updater_http", tag).size();
    EXPECT_EQ(updtest::runFetchDriver(args + L" --ims \"Wed, 09 Jun 2021 10:18:14 GMT\"", 0, &killed), 0u);
    const auto third = updtest::logLines(L"updater_http", tag);
    // Exactly one more request, a HEAD, means that the server was asked about the date and no data
    // was fetched.
    ASSERT_EQ(third.size(), before + 1);
    EXPECT_EQ(field(third.back(), "method"), "HEAD");
    EXPECT_EQ(updtest::writeSeconds(target), updtest::servedSeconds());
    std::string again;
    ASSERT_TRUE(wltest::ReadWholeFile(target, &again));
    EXPECT_TRUE(again == bytes);
}

}  // namespace

// Six workers show up as six data connections in the server's log; the two proxy tests below
// expect a single one.
TEST(KillAndResume, FiftyMegabytesOnSixWorkers) { killAndResume("kill6", 50000000, 1500, L"", 6); }

TEST(KillAndResume, ThroughTinyproxyWithCredentials) {
    const int port = wltest::FixturePort(L"updater_tinyproxy");
    ASSERT_NE(port, 0);
    killAndResume("killtiny", 6000000, 2000, L"--proxy 1 127.0.0.1 " + std::to_wstring(port) + L" wl secret", 1);
}

TEST(KillAndResume, ThroughMicrosocksWithCredentials) {
    const int port = wltest::FixturePort(L"updater_microsocks");
    ASSERT_NE(port, 0);
    killAndResume("killsocks", 6000000, 2000, L"--proxy 2 127.0.0.1 " + std::to_wstring(port) + L" wl secret", 1);
}
