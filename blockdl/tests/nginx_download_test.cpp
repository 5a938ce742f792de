// Against real nginx on loopback: whole files over 1, 2 and 4 range connections, the
// requests that the block layout predicts, and stop and resume.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "download_test_support.h"
#include "resume_file.h"
#include "test_env.h"

namespace {

using namespace dltest;

constexpr int32_t kSize = 10498105;  // not a multiple of anything the layout uses

std::string ServedFile() {
    static std::string bytes;
    if (bytes.empty()) bytes = Read(Widen(BLOCKDL_NGINX_ROOT) + L"\\s10.bin");
    return bytes;
}

// The log outlives a run: every run asks for paths of its own.
std::string RunTag() {
    static const std::string tag = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount());
    return tag;
}

// The Range headers nginx logged for one request path, in order.
std::vector<std::string> LoggedRanges(const std::string& uri) {
    std::string log;
    wltest::ReadWholeFile(wltest::FixtureFile(L"blockdl_nginx", L"access.log"), &log);
    std::vector<std::string> out;
    std::istringstream in(log);
    std::string line;
    const std::string prefix = "GET " + uri + " ";
    while (std::getline(in, line)) {
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        size_t a = line.find("range=\"");
        size_t b = line.find('"', a + 7);
        if (a != std::string::npos && b != std::string::npos) out.push_back(line.substr(a + 7, b - a - 7));
    }
    return out;
}

// A connection left without a block takes half of the rest of a running one: its request
// lies inside the range that another request asked for ("bytes=0-" asks up to firstEnd).
// Without those, what was asked is what the layout or the saved state predicts.
std::vector<std::string> WithoutSplitOffs(const std::vector<std::string>& ranges, int64_t firstEnd) {
    struct Range {
        int64_t from, to;
    };
    std::vector<Range> asked;
    for (const std::string& r : ranges) {
        const size_t dash = r.find('-');
        const int64_t from = std::stoll(r.substr(6, dash - 6));
        asked.push_back({from, dash + 1 < r.size() ? std::stoll(r.substr(dash + 1)) : firstEnd});
    }
    std::vector<std::string> out;
    for (size_t i = 0; i < asked.size(); ++i) {
        bool inside = false;
        for (size_t j = 0; j < asked.size(); ++j)
            inside = inside || (asked[j].from < asked[i].from && asked[i].to <= asked[j].to);
        if (!inside) out.push_back(ranges[i]);
    }
    return out;
}

class NginxDownload : public ::testing::Test {
protected:
    void SetUp() override {
        port_ = wltest::FixturePort(L"blockdl_nginx");
        ASSERT_NE(port_, 0) << "nginx fixture is not running";
        ASSERT_EQ(ServedFile().size(), static_cast<size_t>(kSize));
    }
    int port_ = 0;
    TempDir dir_;
};

TEST_F(NginxDownload, OneTwoAndFourConnectionsGiveTheIdenticalFile) {
    for (int n : {1, 2, 4}) {
        SCOPED_TRACE("connections " + std::to_string(n));
        std::string uri = "/s10.bin?c=" + std::to_string(n) + "-" + RunTag();
        std::wstring target = dir_.File((L"s10-" + std::to_wstring(n) + L".bin").c_str());
        RecordingCallBack cb;
        int cookie = 0;
        cb.expectCookie = &cookie;
        Outcome o = RunDownload(Url(port_, uri), target, n, &cb);
        ASSERT_EQ(o.ok, 1) << "result " << o.result;
        EXPECT_EQ(o.result, 0) << "a transfer ended on purpose is no failure";
        ASSERT_TRUE(Read(target) == ServedFile()) << "file differs";
        EXPECT_FALSE(Exists(target + L"~k"));
        EXPECT_FALSE(Exists(target + L"~lw"));
        EXPECT_EQ(cb.lastTotal, static_cast<ULONG>(kSize));
        EXPECT_EQ(cb.maxReceived, static_cast<ULONG>(kSize));
        EXPECT_FALSE(cb.cookieMismatch);

        std::vector<std::string> want = {"bytes=0-"};
        auto layout = zeldl::MakeBlockLayout(kSize, n, true);
        for (size_t i = 1; i < layout.size(); ++i)
            want.push_back("bytes=" + std::to_string(layout[i].start) + "-" + std::to_string(layout[i].end));
        std::vector<std::string> got = WithoutSplitOffs(LoggedRanges(uri), layout[0].end);
        std::sort(want.begin(), want.end());
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);
    }
}

TEST_F(NginxDownload, WhatStandsAtTheTargetNameIsReplacedUnlessItHoldsFiles) {
    struct Case {
        const wchar_t* name;
        enum { kReadOnlyFile, kEmptyFolder, kFullFolder } what;
    };
    const Case cases[] = {{L"readonly.bin", Case::kReadOnlyFile},
                          {L"emptyfolder.bin", Case::kEmptyFolder},
                          {L"fullfolder.bin", Case::kFullFolder}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + wcslen(c.name)));
        std::wstring target = dir_.File(c.name);
        if (c.what == Case::kReadOnlyFile) {
            ASSERT_TRUE(WriteFileBytes(target, "old content"));
            SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_READONLY);
        } else {
            ASSERT_TRUE(CreateDirectoryW(target.c_str(), nullptr));
            if (c.what == Case::kFullFolder) {
                ASSERT_TRUE(WriteFileBytes(target + L"\\keep.txt", "mine"));
            }
        }
        Outcome o = RunDownload(Url(port_, "/s10.bin?replace-" + RunTag()), target, 2);
        if (c.what != Case::kFullFolder) {
            ASSERT_EQ(o.ok, 1) << o.result;
            EXPECT_EQ(o.result, 0);
            EXPECT_TRUE(Read(target) == ServedFile());
            continue;
        }
        // A folder with files is the user's: it stays, and the finished parts wait beside it.
        EXPECT_EQ(o.ok, 0);
        EXPECT_EQ(o.result, CURLE_WRITE_ERROR);
        EXPECT_EQ(Read(target + L"\\keep.txt"), "mine");
        EXPECT_TRUE(Read(target + L"~k") == ServedFile());
        EXPECT_TRUE(Exists(target + L"~lw"));
    }
}

// libcurl hands the body over in pieces of at most 16 KiB; its progress notice comes once it
// has read what the socket holds, which on loopback is many pieces.
TEST_F(NginxDownload, ProgressIsReportedAtLibcurlsNoticesNotAtEveryWrite) {
    for (int n : {1, 4}) {
        SCOPED_TRACE("connections " + std::to_string(n));
        std::wstring target = dir_.File((L"rate-" + std::to_wstring(n) + L".bin").c_str());
        RecordingCallBack cb;
        Outcome o = RunDownload(Url(port_, "/s10.bin?rate-" + std::to_string(n) + "-" + RunTag()), target, n, &cb);
        ASSERT_EQ(o.ok, 1) << o.result;
        // One call per piece would be at least this many (seen: 9 at N=1, 28 at N=4).
        const int pieces = (kSize + 16383) / 16384;
        EXPECT_LT(cb.progressCalls, pieces / 2);
        EXPECT_EQ(cb.maxReceived, static_cast<ULONG>(kSize));
    }
}

// Each reading of the clock moves it 400 ms on: the reports follow virtual time only.
class SteppingClock : public zeldl::Clock {
public:
    DWORD Tick() override { return now_ += 400; }
    void Sleep(DWORD ms) override { ::Sleep(ms); }
    DWORD Now() const { return now_; }
    int Readings() const { return static_cast<int>((now_ - 5000) / 400); }

private:
    DWORD now_ = 5000;
};

// A stop asked for between two progress notices (here from the speed report, which comes
// with the data) ends the transfer at its next write.
class StopOnSpeed : public RecordingCallBack {
public:
    HRESULT STDMETHODCALLTYPE OnSpeed(LONG kind, double* speed, void* cookie) override {
        RecordingCallBack::OnSpeed(kind, speed, cookie);
        if (speedCalls == 1) d->Stop();
        return S_OK;
    }
    zeldl::KMultiTaskDownload* d = nullptr;
};

TEST_F(NginxDownload, StopIsSeenAtTheNextWriteAndTheNextDownloadContinues) {
    for (int n : {1, 4}) {
        SCOPED_TRACE("connections " + std::to_string(n));
        std::string uri = "/s10.bin?stop=" + std::to_string(n) + "-" + RunTag();
        std::wstring target = dir_.File((L"stop-" + std::to_wstring(n) + L".bin").c_str());
        SteppingClock clock;  // the fourth piece of data brings the first speed report
        zeldl::KMultiTaskDownload d;
        d.SetClock(&clock);
        StopOnSpeed cb;
        cb.d = &d;
        Outcome o = RunDownload(Url(port_, uri), target, n, &cb, &d);
        ASSERT_EQ(o.ok, 0);
        EXPECT_EQ(o.result, CURLE_ABORTED_BY_CALLBACK);
        EXPECT_EQ(d.State(), zeldl::kStateStopped);
        EXPECT_FALSE(Exists(target));
        zeldl::TaskRecord task;
        std::vector<zeldl::BlockData> blocks;
        ASSERT_TRUE(zeldl::ReadResumeFile(target + L"~lw", &task, &blocks));
        EXPECT_EQ(task.size, kSize);
        ASSERT_EQ(blocks.size(), zeldl::MakeBlockLayout(kSize, n, true).size());
        const std::string partial = Read(target + L"~k");
        const std::string& served = ServedFile();
        std::vector<std::string> expectResumed;
        int64_t stored = 0;
        for (const auto& b : blocks) {
            if (b.flushed > b.start) {
                // everything the state calls done is on disk and correct
                stored += b.flushed - b.start;
                ASSERT_LE(static_cast<size_t>(b.flushed), partial.size());
                ASSERT_TRUE(partial.compare(b.start, b.flushed - b.start, served, b.start, b.flushed - b.start) == 0)
                    << "block " << b.index;
            }
            // Asked from the flushed offset to the block's end; the one-block layout's end is
            // the size itself (a last byte past the file means the rest).
            if (b.flushed < zeldl::BlockLimit(b, blocks.size() == 1))
                expectResumed.push_back("bytes=" + std::to_string(b.flushed) + "-" + std::to_string(b.end));
        }
        EXPECT_GT(stored, 0) << "what arrived before the stop was not kept";
        EXPECT_LE(stored, 4 * 16384) << "data was stored after the stop";

        size_t before = LoggedRanges(uri).size();
        Outcome again = RunDownload(Url(port_, uri), target, n);
        ASSERT_EQ(again.ok, 1) << "result " << again.result;
        EXPECT_EQ(again.result, 0);
        EXPECT_TRUE(Read(target) == served);
        EXPECT_FALSE(Exists(target + L"~lw"));
        std::vector<std::string> later = LoggedRanges(uri);
        later.erase(later.begin(), later.begin() + static_cast<std::ptrdiff_t>(before));
        later = WithoutSplitOffs(later, kSize);
        std::sort(later.begin(), later.end());
        std::sort(expectResumed.begin(), expectResumed.end());
        EXPECT_EQ(later, expectResumed);
    }
}

class SpeedRecorder : public RecordingCallBack {
public:
    HRESULT STDMETHODCALLTYPE OnSpeed(LONG kind, double* speed, void* cookie) override {
        RecordingCallBack::OnSpeed(kind, speed, cookie);
        ticks.push_back(clock->Now());
        speeds.push_back(*speed);
        stateSeen.push_back(Exists(target + L"~lw"));
        return S_OK;
    }
    SteppingClock* clock = nullptr;
    std::wstring target;
    std::vector<DWORD> ticks;
    std::vector<double> speeds;
    std::vector<bool> stateSeen;
};

TEST_F(NginxDownload, SpeedAndStateWritesFollowTheOneSecondInterval) {
    SteppingClock clock;
    zeldl::KMultiTaskDownload d;
    d.SetClock(&clock);
    SpeedRecorder cb;
    cb.clock = &clock;
    cb.target = dir_.File(L"speed.bin");
    Outcome o = RunDownload(Url(port_, "/s10.bin?speed-" + RunTag()), cb.target, 1, &cb, &d);
    ASSERT_EQ(o.ok, 1);
    // The first arrival starts the clock; then a report once more than 1000 ms have passed:
    // every third reading of a clock that steps 400 ms.
    const int readings = clock.Readings();
    ASSERT_GT(readings, 4);
    EXPECT_EQ(cb.speedCalls, (readings - 1) / 3);
    for (size_t i = 1; i < cb.ticks.size(); ++i) EXPECT_EQ(cb.ticks[i] - cb.ticks[i - 1], 1200u);
    for (double v : cb.speeds) EXPECT_GT(v, 0.0);
    EXPECT_EQ(cb.lastKind, 1);
    // The state file is written right after each report while the download runs.
    ASSERT_GE(cb.stateSeen.size(), 2u);
    EXPECT_FALSE(cb.stateSeen[0]);
    EXPECT_TRUE(cb.stateSeen[1]);
    EXPECT_FALSE(Exists(cb.target + L"~lw"));
}

// Range requests keep their connections: sixteen saved blocks over two connections are
// sixteen requests on two connections, not a connection per block.
TEST_F(NginxDownload, BlocksFollowEachOtherOnTheConnectionsThatAreOpen) {
    const std::wstring target = dir_.File(L"kept.bin");
    zeldl::TaskRecord task;
    task.ranges = task.statusSeen = task.closeSeen = 1;
    task.size = kSize;
    std::vector<zeldl::BlockData> blocks;
    for (const auto& r : zeldl::MakeBlockLayout(kSize, 16, true)) {
        zeldl::BlockData b;
        b.index = static_cast<int32_t>(blocks.size());
        b.start = b.flushed = b.position = r.start;
        b.end = r.end;
        blocks.push_back(b);
    }
    ASSERT_EQ(blocks.size(), 16u);
    ASSERT_TRUE(WriteFileBytes(target + L"~lw", zeldl::EncodeResumeState(task, blocks)));
    ASSERT_TRUE(WriteFileBytes(target + L"~k", std::string()));
    const std::string uri = "/s10.bin?kept-" + RunTag();
    const LONG before = zeldl::ConnectionsOpened();
    Outcome o = RunDownload(Url(port_, uri), target, 2);
    ASSERT_EQ(o.ok, 1) << o.result;
    EXPECT_TRUE(Read(target) == ServedFile());
    EXPECT_EQ(LoggedRanges(uri).size(), 16u);
    EXPECT_EQ(zeldl::ConnectionsOpened() - before, 2);
}

TEST_F(NginxDownload, NullResultPointerIsAllowed) {
    zeldl::KMultiTaskDownload d;
    std::wstring target = dir_.File(L"nullresult.bin");
    d.SetConnectionCount(2);
    EXPECT_EQ(d.Download(Url(port_, "/s10.bin?null").c_str(), target.c_str(), nullptr), 1);
    // the same downloader serves a second download
    EXPECT_EQ(d.Download(Url(port_, "/missing.bin").c_str(), dir_.File(L"m.bin").c_str(), nullptr), 0);
    EXPECT_FALSE(Exists(dir_.File(L"m.bin")));
    EXPECT_FALSE(Exists(dir_.File(L"m.bin~k")));
}

}  // namespace
