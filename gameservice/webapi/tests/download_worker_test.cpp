// DownloadWorker against the scripted server.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "download_worker.h"
#include "net_test_support.h"
#include "test_env.h"
#include "virtual_clock.h"

namespace {

using namespace gryd;
using grydtest::FixtureUrl;
using grydtest::RequestLines;
using grydtest::Tag;

// Last-Modified of the server's /lm/ files.
constexpr std::int64_t kServerTime = 1623233894;  // Wed, 09 Jun 2021 10:18:14 GMT

// Holds its own copies of the texts, so a recorded completion does not depend on the sink's
// pointers once the call has returned.
struct Completion {
    int code;
    std::wstring name;
    std::wstring destination;
};

// Collects completions for the test thread to poll. Each access to done_ takes lock_, because a
// job can complete while the test is counting.
class RecordingSink final : public DownloadSink {
public:
    // Both texts are turned into strings here, so neither pointer may be null; the jobs in these
    // tests that reach the sink all carry a name.
    HRESULT onDownloadDone(int code, const wchar_t* name, const wchar_t* destination) override {
        std::lock_guard<std::mutex> hold(lock_);
        done_.push_back({code, name, destination});
        return S_OK;
    }
    // Returns as soon as at least `count` completions are in, so a test that wants an exact number
    // has to check Count() afterwards. The unsigned subtraction stays right when the tick counter
    // wraps.
    bool WaitFor(size_t count, DWORD ms = 20000) {
        const DWORD start = GetTickCount();
        while (Count() < count) {
            if (GetTickCount() - start > ms) return false;
            Sleep(20);
        }
        return true;
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(lock_);
        return done_.size();
    }
    // Returns a copy, which stays valid while more completions are added; an index not yet
    // recorded throws.
    Completion At(size_t i) {
        std::lock_guard<std::mutex> hold(lock_);
        return done_.at(i);
    }

private:
    std::mutex lock_;
    std::vector<Completion> done_;
};

// The last write time in Unix seconds, or -1 when the file cannot be queried, which no expected
// time here equals.
std::int64_t LastWrite(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    const ULONGLONG t = (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                        data.ftLastWriteTime.dwLowDateTime;
    // A FILETIME counts 100 ns steps from 1601. Dividing by 10000000 gives whole seconds, and
    // 11644473600 is the number of seconds from 1601 to 1970. For kServerTime: 13267707494 -
    // 11644473600 = 1623233894.
    return static_cast<std::int64_t>(t / 10000000ULL) - 11644473600LL;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

std::string Contents(const std::wstring& path) {
    std::string bytes;
    wltest::ReadWholeFile(path, &bytes);
    return bytes;
}

struct Worker : ::testing::Test {
    void SetUp() override { ASSERT_FALSE(temp.path().empty()); }
    // Posts one job and waits for its completion.
    Completion RunOne(const std::string& path, const std::wstring& destination, std::int64_t since) {
        // Post takes the time as two halves, low first. Times below 4294967296, such as
        // 1623233894, fit in the low half and leave the high one 0.
        const HRESULT posted = worker.Post(FixtureUrl(L"gryd_http", path).c_str(), destination.c_str(), L"job",
                                           static_cast<DWORD>(since), static_cast<DWORD>(since >> 32), &sink);
        EXPECT_EQ(S_OK, posted);
        const size_t before = sink.Count();
        EXPECT_TRUE(sink.WaitFor(before + 1));
        return sink.Count() > before ? sink.At(before) : Completion{-1, L"", L""};
    }
    // Members are destroyed in reverse order: the worker goes first, while the sink it calls and
    // the folder it writes to still exist.
    wltest::TempFolder temp;
    RecordingSink sink;
    DownloadWorker worker;
};

TEST_F(Worker, OutcomesByAnswer) {
    // The test makes neither "sub" nor "dir", so the first success also shows that missing folders
    // are created.
    const std::wstring dest = temp.Path(L"sub\\dir\\file.bin");
    // A completed transfer: the partial file renamed into place, the server's time kept.
    Completion done = RunOne("/lm/" + Tag(), dest, 0);
    EXPECT_EQ(kDownloadDone, done.code);
    EXPECT_EQ(L"job", done.name);
    EXPECT_EQ(dest, done.destination);
    EXPECT_EQ(3000u, Contents(dest).size());
    EXPECT_FALSE(Exists(dest + L".dt!"));
    EXPECT_EQ(kServerTime, LastWrite(dest));

    // Not newer than the condition: nothing touched.
    ASSERT_TRUE(wltest::WriteWholeFile(dest, "kept"));
    // A fresh tag in the address lets the search of the server's log find this one request and no
    // earlier one.
    const std::string tag = Tag();
    EXPECT_EQ(kDownloadNotModified, RunOne("/lm/" + tag, dest, kServerTime).code);
    EXPECT_EQ("kept", Contents(dest));
    const auto asked = RequestLines(L"gryd_http", tag);
    ASSERT_EQ(1u, asked.size());
    EXPECT_NE(std::string::npos, asked[0].find("\"ims\": \"Wed, 09 Jun 2021 10:18:14 GMT\"")) << asked[0];

    // No server time: the condition's time is given to the file.
    const std::wstring other = temp.Path(L"nolm.bin");
    EXPECT_EQ(kDownloadDone, RunOne("/nolm/" + Tag(), other, 1500000000).code);
    EXPECT_EQ(1500000000, LastWrite(other));

    // An empty body makes no partial file: the destination stays, the job is done.
    EXPECT_EQ(kDownloadDone, RunOne("/empty?" + Tag(), dest, 0).code);
    EXPECT_EQ("kept", Contents(dest));
    EXPECT_FALSE(Exists(dest + L".dt!"));

    // A redirect is not followed to a success: it fails just as a missing path does, and "kept"
    // has to survive both.
    EXPECT_EQ(kDownloadFailed, RunOne("/r301?" + Tag(), dest, 0).code);
    EXPECT_EQ(kDownloadFailed, RunOne("/missing/" + Tag(), dest, 0).code);
    EXPECT_EQ("kept", Contents(dest));
    // The refusal is the return value of Post itself, so there is no completion to wait for.
    EXPECT_EQ(E_INVALIDARG, worker.Post(nullptr, dest.c_str(), nullptr, 0, 0, &sink));
    EXPECT_EQ(E_INVALIDARG, worker.Post(L"http://x/", nullptr, nullptr, 0, 0, &sink));
}

TEST_F(Worker, QueuedDuplicatesAreDroppedAndTransfersNeverOverlap) {
    const std::string tag = Tag();
    const std::wstring slowUrl = FixtureUrl(L"gryd_http", "/slow/15?" + tag);
    const std::wstring slowDest = temp.Path(L"slow.bin");
    ASSERT_EQ(S_OK, worker.Post(slowUrl.c_str(), slowDest.c_str(), L"slow", 0, 0, &sink));
    // Under way once its first bytes are here (the server logs a request when it ends).
    for (int i = 0; i < 500 && !Exists(slowDest + L".dt!"); ++i) Sleep(10);
    ASSERT_TRUE(Exists(slowDest + L".dt!"));
    // These match the job already in transfer and must all vanish: 1 slow job and the 20 different
    // ones below make the 21 completions expected.
    for (int i = 0; i < 100; ++i) worker.Post(slowUrl.c_str(), slowDest.c_str(), L"slow", 0, 0, &sink);
    for (int i = 0; i < 20; ++i) {
        // The number makes each address different, while the shared tag lets one search collect
        // all 21 requests.
        const std::wstring url = FixtureUrl(L"gryd_http", "/lm/" + std::to_string(i) + "?" + tag);
        worker.Post(url.c_str(), temp.Path(L"f" + std::to_wstring(i)).c_str(), L"fast", 0, 0, &sink);
    }
    ASSERT_TRUE(sink.WaitFor(21, 30000));
    // The wait above ends at the 21st completion; this pause gives a duplicate that slipped
    // through time to show before the exact count.
    Sleep(300);
    EXPECT_EQ(21u, sink.Count());
    auto lines = RequestLines(L"gryd_http", tag);
    ASSERT_EQ(21u, lines.size());
    std::vector<std::pair<double, double>> spans;
    for (const std::string& line : lines) spans.emplace_back(grydtest::Field(line, "start"), grydtest::Field(line, "end"));
    std::sort(spans.begin(), spans.end());
    // With the spans sorted by start, each must begin no earlier than the previous end, less 0.05
    // for inexact times. After an end at 2.00, a start at 1.96 passes and one at 1.90 fails.
    for (size_t i = 1; i < spans.size(); ++i) EXPECT_GE(spans[i].first, spans[i - 1].second - 0.05) << i;
    EXPECT_EQ(L"slow", sink.At(0).name);
}

TEST_F(Worker, StopInAReceivingTransferCallsNoSink) {
    const std::wstring dest = temp.Path(L"stopped.bin");
    ASSERT_TRUE(wltest::WriteWholeFile(dest, "before"));
    const std::string tag = Tag();
    ASSERT_EQ(S_OK, worker.Post(FixtureUrl(L"gryd_http", "/slow/40?" + tag).c_str(), dest.c_str(), L"job", 0, 0,
                                &sink));
    // The partial file shows that data is arriving, so Stop meets a running transfer and not a job
    // still in the queue.
    for (int i = 0; i < 200 && !Exists(dest + L".dt!"); ++i) Sleep(20);
    ASSERT_TRUE(Exists(dest + L".dt!"));
    const DWORD start = GetTickCount();
    worker.Stop();
    EXPECT_LT(GetTickCount() - start, 3000u);
    // Leaves time for a late callback before the sink is checked.
    Sleep(200);
    EXPECT_EQ(0u, sink.Count());
    EXPECT_EQ("before", Contents(dest));
    // A stopped worker takes no more jobs.
    EXPECT_EQ(S_OK, worker.Post(FixtureUrl(L"gryd_http", "/lm/" + tag).c_str(), dest.c_str(), L"job", 0, 0, &sink));
    EXPECT_EQ(0u, worker.QueuedForTest());
}

// A transfer held inside its write step is waited for, however long: a thread ended by
// force would keep its partial file open (and could hold libcurl's or the heap's locks).
TEST_F(Worker, StopWaitsForATransferHeldInItsWriteStep) {
    // Static, because the hook below captures nothing and could not reach local variables.
    static HANDLE entered, release;
    entered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Manual-reset, so once set it stays set and later write steps pass the hook without stopping.
    release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DownloadTransfer::SetWriteHookForTest([] {
        SetEvent(entered);
        // The limit is well above the 6000 ms checked below, yet lets the transfer go on if the
        // test never sets the event.
        WaitForSingleObject(release, 30000);
    });
    const std::wstring dest = temp.Path(L"held.bin");
    ASSERT_EQ(S_OK, worker.Post(FixtureUrl(L"gryd_http", "/slow/40?" + Tag()).c_str(), dest.c_str(), L"job", 0, 0,
                                &sink));
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(entered, 20000));
    HANDLE stopped = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Stop blocks until the transfer ends, and this thread has to release it, so the call needs a
    // thread of its own.
    std::thread stopper([&] {
        worker.Stop();
        SetEvent(stopped);
    });
    // Longer than any bound a forced end would use.
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(stopped, 6000));
    SetEvent(release);
    stopper.join();
    // Removed only after the join, when Stop has returned, and before the handles the hook uses
    // are closed.
    DownloadTransfer::SetWriteHookForTest(nullptr);
    // The transfer closed its partial file on its way out.
    EXPECT_TRUE(!Exists(dest + L".dt!") || DeleteFileW((dest + L".dt!").c_str()));
    EXPECT_EQ(0u, sink.Count());
    for (HANDLE h : {entered, release, stopped}) CloseHandle(h);
}

TEST_F(Worker, ANetworkErrorIsTriedTwiceOneSecondApart) {
    // Set up before the job is posted, so that the pause between the tries is counted on this
    // clock.
    grydtest::VirtualClock clock;
    const DWORD before = clock.Ticks();
    const std::string tag = Tag();
    EXPECT_EQ(kDownloadFailed, RunOne("/reset?" + tag, temp.Path(L"reset.bin"), 0).code);
    EXPECT_EQ(2u, RequestLines(L"gryd_http", tag).size());
    // Exactly one pause for two tries; another after the second try would make it 2000.
    EXPECT_EQ(1000u, clock.Ticks() - before);
    EXPECT_FALSE(Exists(temp.Path(L"reset.bin")));
}

}  // namespace
