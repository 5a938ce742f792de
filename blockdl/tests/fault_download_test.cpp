// Against the scripted fault server: none of its faults may end with a wrong file
// reported complete.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include <algorithm>
#include <vector>

#include "download_test_support.h"
#include "resume_file.h"
#include "test_env.h"

namespace {

using namespace dltest;

class FaultDownload : public ::testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so without the server each test
    // fails here with one clear message.
    void SetUp() override {
        port_ = wltest::FixturePort(L"blockdl_faults");
        ASSERT_NE(port_, 0) << "fault server is not running";
    }
    std::wstring U(const std::string& path) const { return Url(port_, path); }
    // Nothing partial or final of a failed download is left behind as a file.
    void ExpectNothingLeft(const std::wstring& target) {
        EXPECT_FALSE(Exists(target));
        EXPECT_FALSE(Exists(target + L"~k"));
        EXPECT_FALSE(Exists(target + L"~lw"));
    }
    int port_ = 0;
    TempDir dir_;
};

// Download blocks the thread that called it, so the resume has to come from a second one. The 1200
// ms outlast two of the download loop's 500 ms waits, so the loop really stays paused for a while.
DWORD WINAPI ResumeLater(void* p) {
    Sleep(1200);
    static_cast<zeldl::KMultiTaskDownload*>(p)->Resume();
    return 0;
}

// Downloads with one pause, taken once more than `threshold` bytes have arrived and
// resumed from another thread; `paused` tells whether the pause happened.
Outcome DownloadWithOnePause(const std::wstring& url, const std::wstring& target, LONG connections, ULONG threshold,
                             zeldl::KMultiTaskDownload* d, RecordingCallBack* cb, bool* paused) {
    HANDLE resumer = nullptr;
    *paused = false;
    // The notice runs inside Download. The flag is set before Pause, so further notices above the
    // threshold neither pause again nor start a second thread.
    cb->onProgress = [&](ULONG, ULONG received) {
        if (!*paused && received > threshold) {
            *paused = true;
            d->Pause();
            resumer = CreateThread(nullptr, 0, ResumeLater, d, 0, nullptr);
        }
    };
    Outcome o = RunDownload(url, target, connections, cb, d);
    // The thread still uses the caller's downloader, so it must have ended before this returns and
    // the caller may destroy that object. The handle stays null if the threshold was never passed.
    if (resumer) {
        WaitForSingleObject(resumer, INFINITE);
        CloseHandle(resumer);
    }
    return o;
}

// Stops the download once `seconds` have passed.
void StopAfter(RecordingCallBack* cb, zeldl::KMultiTaskDownload* d, DWORD ms) {
    // The time runs from this call, before the download begins, so connecting counts too. Both
    // pointers and the start are captured by value because the callback outlives this function,
    // and the unsigned difference stays right when the tick count wraps.
    DWORD start = GetTickCount();
    cb->onProgress = [=](ULONG, ULONG) {
        if (GetTickCount() - start > ms) d->Stop();
    };
}

TEST_F(FaultDownload, ErrorStatusIsNeverStoredAsTheFile) {
    // A 302 has to end like the 404 and the 500: as an error status, with nothing of its body
    // stored.
    for (int status : {404, 500, 302}) {
        SCOPED_TRACE(status);
        std::wstring target = dir_.File((L"status" + std::to_wstring(status)).c_str());
        // The downloader is passed in because the one RunDownload makes for itself is gone on
        // return, and with it the status asked for below.
        zeldl::KMultiTaskDownload d;
        Outcome o = RunDownload(U("/status/" + std::to_string(status)), target, 2, nullptr, &d);
        EXPECT_EQ(o.ok, 0);
        EXPECT_EQ(o.result, CURLE_HTTP_RETURNED_ERROR);
        // The caller tells an answer that no retry mends from a passing fault.
        EXPECT_EQ(d.GetErrorStatus(), status);
        ExpectNothingLeft(target);
    }
}

TEST_F(FaultDownload, AnswerWithoutLengthEndsWhereTheServerCloses) {
    const int size = 900019;
    std::wstring target = dir_.File(L"nolength");
    Outcome o = RunDownload(U("/nolength/" + std::to_string(size)), target, 2);
    ASSERT_EQ(o.ok, 1) << o.result;
    // The compare sits inside EXPECT_TRUE so that a failure does not print some 900000 bytes
    // twice, as EXPECT_EQ would try to.
    EXPECT_TRUE(Read(target) == Pattern(0, size));
    EXPECT_FALSE(Exists(target + L"~lw"));
}

TEST_F(FaultDownload, SizesOf2GiBAndMoreAreRefused) {
    std::wstring target = dir_.File(L"huge");
    Outcome o = RunDownload(U("/huge"), target, 2);
    EXPECT_EQ(o.ok, 0);
    EXPECT_EQ(o.result, CURLE_FILESIZE_EXCEEDED);
    ExpectNothingLeft(target);
}

TEST_F(FaultDownload, RangeAnsweredWithWrongRangeRestartsCleanlyOnOneConnection) {
    const int size = 3000017;
    std::wstring target = dir_.File(L"badrange");
    Outcome o = RunDownload(U("/badrange/" + std::to_string(size)), target, 2);
    ASSERT_EQ(o.ok, 1) << o.result;
    // A download can end with ok and still hold bytes of the wrong range at a block's offset, so
    // the whole content is compared and not just the outcome.
    EXPECT_TRUE(Read(target) == Pattern(0, size));
}

TEST_F(FaultDownload, ConnectionCutAfterKBytesIsRequestedAgainFromWhereItStopped) {
    const int size = 2000003;
    for (int n : {1, 3}) {
        SCOPED_TRACE(n);
        std::wstring target = dir_.File((L"cut" + std::to_wstring(n)).c_str());
        // With one connection the cut comes after 700002 of 2000003 bytes, which leaves 1300001
        // bytes that only a further request can bring.
        Outcome o = RunDownload(U("/cut/" + std::to_string(size) + "/" + std::to_string(700001 + n)), target, n);
        ASSERT_EQ(o.ok, 1) << o.result;
        EXPECT_EQ(o.result, 0) << "the cut request was asked again with success";
        EXPECT_TRUE(Read(target) == Pattern(0, size));
    }
}

TEST_F(FaultDownload, StallThenStopKeepsFlushedStateAndResumeAnswered200Restarts) {
    const int size = 1500007, k = 600000;
    std::wstring target = dir_.File(L"stall");
    zeldl::KMultiTaskDownload d;
    RecordingCallBack cb;
    DWORD reached = 0;
    // Notices must go on coming while no data flows, or the stop would never be asked for. The
    // first one at k bytes or more sets the start, and the stop follows once another 1500 ms have
    // passed.
    cb.onProgress = [&](ULONG, ULONG received) {
        if (received < static_cast<ULONG>(k)) return;
        if (!reached) reached = GetTickCount();
        if (GetTickCount() - reached > 1500) d.Stop();
    };
    // One connection gives one block that begins at offset 0, so its flushed offset below must
    // equal exactly the k bytes sent before the stall.
    Outcome o = RunDownload(U("/stall/" + std::to_string(size) + "/" + std::to_string(k)), target, 1, &cb, &d);
    ASSERT_EQ(o.ok, 0);
    EXPECT_FALSE(Exists(target));
    zeldl::TaskRecord task;
    std::vector<zeldl::BlockData> blocks;
    ASSERT_TRUE(zeldl::ReadResumeFile(target + L"~lw", &task, &blocks));
    ASSERT_EQ(blocks.size(), 1u);
    EXPECT_EQ(blocks[0].flushed, k);
    // The state may claim only what is in the data file, so the k bytes it calls done are compared
    // as well as counted.
    EXPECT_TRUE(Read(target + L"~k") == Pattern(0, k));

    // The server now ignores ranges: the 200 must not be written at offset k.
    Outcome again = RunDownload(U("/norange/" + std::to_string(size)), target, 1);
    ASSERT_EQ(again.ok, 1) << again.result;
    // Had the 200 answer been appended at offset 600000, the file would start its content anew
    // there and fail this compare.
    EXPECT_TRUE(Read(target) == Pattern(0, size));
    EXPECT_FALSE(Exists(target + L"~lw"));
}

TEST_F(FaultDownload, WrongContentLengthNeverCompletes) {
    std::wstring target = dir_.File(L"wronglen");
    zeldl::KMultiTaskDownload d;
    RecordingCallBack cb;
    // A stop ends with another result than CURLE_RANGE_ERROR, so the check below also shows that
    // the download gave up before the 2500 ms were over.
    StopAfter(&cb, &d, 2500);
    Outcome o = RunDownload(U("/wronglen/400009"), target, 2, &cb, &d);
    EXPECT_EQ(o.ok, 0);
    EXPECT_EQ(o.result, CURLE_RANGE_ERROR);
    EXPECT_FALSE(Exists(target));
}

TEST_F(FaultDownload, LaterAnswersNeverChangeTheSizeOrLayout) {
    const int size = 800011;
    std::wstring target = dir_.File(L"changing");
    zeldl::KMultiTaskDownload d;
    RecordingCallBack cb;
    StopAfter(&cb, &d, 1500);
    Outcome o = RunDownload(U("/changing/" + std::to_string(size)), target, 2, &cb, &d);
    EXPECT_EQ(o.ok, 0);
    EXPECT_EQ(o.result, CURLE_RANGE_ERROR) << "ends by itself, not by the stop";
    EXPECT_FALSE(Exists(target));
    // The total reported to the callback is still the one from the first answer, even though a
    // later answer named another.
    EXPECT_EQ(cb.lastTotal, static_cast<ULONG>(size));
    zeldl::TaskRecord task;
    std::vector<zeldl::BlockData> blocks;
    // This failure keeps the state on disk, unlike an error status on a fresh download, because
    // the blocks already stored remain usable for the next call.
    ASSERT_TRUE(zeldl::ReadResumeFile(target + L"~lw", &task, &blocks));
    EXPECT_EQ(task.size, size);
    ASSERT_EQ(blocks.size(), 2u);
    // The offsets count from the start of the file, not of the block, so a block without any data
    // has flushed equal to start and not to 0.
    EXPECT_EQ(blocks[1].flushed, blocks[1].start) << "nothing of the other file was stored";
    // the honest server finishes what is there
    Outcome again = RunDownload(U("/file/" + std::to_string(size)), target, 2);
    ASSERT_EQ(again.ok, 1);
    EXPECT_TRUE(Read(target) == Pattern(0, size));
}

TEST_F(FaultDownload, DamagedStateFileIsTreatedAsAbsent) {
    const int size = 1200001;
    struct Case {
        const wchar_t* name;
        std::string state;
        std::string data;
    };
    zeldl::TaskRecord t;
    t.ranges = 1;
    t.size = size;
    t.closeSeen = 1;
    zeldl::BlockData whole;
    whole.end = size;
    // The state claims 900000 of 1200001 bytes done, while the data files below hold 5000 or 1000
    // filler bytes. If a claim were believed, the filler and a gap after it would end up in the
    // finished file.
    whole.flushed = whole.position = 900000;
    const Case cases[] = {
        {L"garbage", std::string(300, '\xAB'), std::string(5000, 'j')},
        {L"truncated", zeldl::EncodeResumeState(t, {whole}).substr(0, 120), std::string(5000, 'j')},
        // a sound state whose data file is shorter than what it claims
        {L"shortdata", zeldl::EncodeResumeState(t, {whole}), std::string(1000, 'j')},
    };
    for (const Case& c : cases) {
        // Copying each wide character into a narrow one works here because the case names are
        // plain ASCII.
        SCOPED_TRACE(std::string(c.name, c.name + wcslen(c.name)));
        std::wstring target = dir_.File(c.name);
        // Both files must be in place before the call, under the names where the download looks
        // for its own earlier work.
        ASSERT_TRUE(WriteFileBytes(target + L"~lw", c.state));
        ASSERT_TRUE(WriteFileBytes(target + L"~k", c.data));
        Outcome o = RunDownload(U("/file/" + std::to_string(size)), target, 2);
        ASSERT_EQ(o.ok, 1) << o.result;
        EXPECT_TRUE(Read(target) == Pattern(0, size));
    }
}

TEST_F(FaultDownload, PauseEndsTransfersAndResumeRunsOnePass) {
    const int size = 2500013;
    std::wstring target = dir_.File(L"pause");
    zeldl::KMultiTaskDownload d;
    RecordingCallBack cb;
    bool paused = false;
    Outcome o = DownloadWithOnePause(U("/slow/" + std::to_string(size)), target, 2, 300000, &d, &cb, &paused);
    // If the file had arrived before the threshold was seen, the checks below would prove nothing
    // about pausing.
    ASSERT_TRUE(paused);
    // The state stays at resumed after the download has ended, so it shows here that the pause was
    // taken back and that no stop came in between.
    EXPECT_EQ(d.State(), zeldl::kStateResumed);
    if (o.ok == 1) {
        EXPECT_TRUE(Read(target) == Pattern(0, size));
    } else {
        // the resumed pass ended without every block: the next call finishes it
        Outcome again = RunDownload(U("/file/" + std::to_string(size)), target, 2);
        ASSERT_EQ(again.ok, 1);
        EXPECT_TRUE(Read(target) == Pattern(0, size));
    }
    EXPECT_GE(cb.speedCalls, 1) << "a slow download reports its speed";
    EXPECT_EQ(cb.lastKind, 1);
}

// A saved state of `blocks` blocks for a file of `size` bytes: the first block has
// `firstFlushed` bytes done, the others none; `~k` holds `data`.
void WriteFreshState(const std::wstring& target, int size, int blocks, int firstFlushed = 0,
                     const std::string& data = std::string()) {
    // This has to be a state that the downloader accepts as sound, since the tests that use it are
    // about what happens after it was read.
    zeldl::TaskRecord t;
    t.ranges = 1;
    t.size = size;
    t.statusSeen = t.closeSeen = 1;
    std::vector<zeldl::BlockData> records;
    for (const auto& r : zeldl::MakeBlockLayout(size, blocks, true)) {
        zeldl::BlockData b;
        b.index = static_cast<int32_t>(records.size());
        // All three offsets at the block's start mean that nothing is done; each block is then
        // asked for from its first byte.
        b.start = b.flushed = b.position = r.start;
        b.end = r.end;
        records.push_back(b);
    }
    // The layout decides how many blocks it makes, so a size too small for the wanted count is
    // caught here, before records[0] is used. A failed ASSERT leaves only this helper, not the
    // test that called it.
    ASSERT_EQ(records.size(), static_cast<size_t>(blocks));
    // With firstFlushed 1000 the first block goes on at its start plus 1000. The caller's data
    // must reach that far, or the pair becomes the short data case of the damaged states.
    records[0].flushed = records[0].position = records[0].start + firstFlushed;
    ASSERT_TRUE(WriteFileBytes(target + L"~lw", zeldl::EncodeResumeState(t, records)));
    ASSERT_TRUE(WriteFileBytes(target + L"~k", data));
}

// Share mode 0 makes every other open of the file fail until the handle is closed. OPEN_ALWAYS
// creates a missing file but keeps the content of an existing one, which the tests compare
// afterwards.
HANDLE HoldExclusive(const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
}

TEST_F(FaultDownload, DataFileHeldByAnotherDownloadFailsAndTouchesNothing) {
    const int size = 400009;
    // A sound state would be resumed and a foreign one thrown away. In both cases the held data
    // file has to be noticed before the state is touched.
    for (bool soundState : {false, true}) {
        SCOPED_TRACE(soundState ? "sound state" : "foreign state");
        std::wstring target = dir_.File(soundState ? L"held-sound" : L"held-foreign");
        if (soundState)
            WriteFreshState(target, size, 2);
        else
            ASSERT_TRUE(WriteFileBytes(target + L"~lw", std::string(200, 'x')));
        // Taken before the download so that the compare at the end covers the whole content, not
        // just that the file still exists.
        const std::string state = Read(target + L"~lw");
        HANDLE other = HoldExclusive(target + L"~k");
        ASSERT_NE(other, INVALID_HANDLE_VALUE);
        Outcome o = RunDownload(U("/file/" + std::to_string(size)), target, 2);
        // Released before the checks, so the temp folder can be emptied whatever they find.
        CloseHandle(other);
        EXPECT_EQ(o.ok, 0);
        EXPECT_EQ(o.result, CURLE_WRITE_ERROR);
        EXPECT_FALSE(Exists(target));
        EXPECT_TRUE(Read(target + L"~lw") == state) << "the other download's state was changed";
    }
}

TEST_F(FaultDownload, TargetThatCannotBeReplacedKeepsThePartsForTheNextCall) {
    const int size = 700001;
    std::wstring target = dir_.File(L"busy");
    ASSERT_TRUE(WriteFileBytes(target, "old"));
    // The target is held but its parts are not, so the transfer itself can finish and just the
    // last step, putting the file in place, fails.
    HANDLE holder = HoldExclusive(target);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    Outcome o = RunDownload(U("/file/" + std::to_string(size)), target, 2);
    CloseHandle(holder);
    EXPECT_EQ(o.ok, 0);
    EXPECT_NE(o.result, 0);
    EXPECT_EQ(Read(target), "old");
    EXPECT_TRUE(Read(target + L"~k") == Pattern(0, size));
    ASSERT_TRUE(Exists(target + L"~lw"));
    // only the move is left to do: a server that is gone is not asked
    Outcome again = RunDownload(U("/status/500"), target, 2);
    // A request to this address would end with CURLE_HTTP_RETURNED_ERROR, so success shows that
    // the saved parts alone were enough.
    ASSERT_EQ(again.ok, 1) << again.result;
    EXPECT_EQ(again.result, 0);
    EXPECT_TRUE(Read(target) == Pattern(0, size));
    EXPECT_FALSE(Exists(target + L"~k"));
    EXPECT_FALSE(Exists(target + L"~lw"));
}

TEST_F(FaultDownload, ResumeAfterPauseStartsEveryBlockThatIsLeft) {
    const int size = 600011;
    std::wstring target = dir_.File(L"pause4");
    WriteFreshState(target, size, 4);  // more blocks than the one connection
    zeldl::KMultiTaskDownload d;
    RecordingCallBack cb;
    bool paused = false;
    // Threshold 0 pauses at the first notice with any data. The single connection cannot have
    // begun all four blocks by then, so the resumed pass must also start blocks that never had a
    // transfer.
    Outcome o = DownloadWithOnePause(U("/slow/" + std::to_string(size)), target, 1, 0, &d, &cb, &paused);
    ASSERT_TRUE(paused);
    ASSERT_EQ(o.ok, 1) << o.result;
    EXPECT_EQ(o.result, 0);
    EXPECT_TRUE(Read(target) == Pattern(0, size));
}

TEST_F(FaultDownload, ResumeOfAFileThatChangedSizeOnTheServerStartsAgainCleanly) {
    const int oldSize = 500009, newSize = 700001;
    std::wstring target = dir_.File(L"changed");
    // The state and its data file fit each other, with 1000 bytes done and 500009 present, so
    // nothing but the size in the server's answer can show that they are out of date.
    WriteFreshState(target, oldSize, 2, 1000, Pattern(0, oldSize));
    Outcome o = RunDownload(U("/file/" + std::to_string(newSize)), target, 2);
    ASSERT_EQ(o.ok, 1) << o.result;
    EXPECT_EQ(o.result, 0);
    EXPECT_TRUE(Read(target) == Pattern(0, newSize));
    EXPECT_FALSE(Exists(target + L"~lw"));
}

// The download loop's 500 ms wait while paused resumes at once: pause cycles cost no time.
class ResumingClock : public zeldl::Clock {
public:
    explicit ResumingClock(zeldl::KMultiTaskDownload* d) : d_(d) {}
    DWORD Tick() override { return GetTickCount(); }
    void Sleep(DWORD ms) override {
        // Both conditions are needed: other waits must really sleep, and a 500 ms wait outside a
        // pause must not resume anything. If the loop's paused wait changes its length, this must
        // follow, or the paused download is never resumed.
        if (ms == 500 && d_->State() == zeldl::kStatePaused) {
            ++resumes;
            // Resume is called from the download's own thread, inside its wait, so no second
            // thread is needed and the moment does not depend on timing.
            d_->Resume();
            return;
        }
        ::Sleep(ms);
    }
    int resumes = 0;

private:
    zeldl::KMultiTaskDownload* d_;
};

TEST_F(FaultDownload, EveryResumeBringsAllConnectionsBack) {
    const int size = 4000037;
    const LONG n = 4;
    std::wstring target = dir_.File(L"pause-cycles");
    zeldl::KMultiTaskDownload d;
    ResumingClock clock(&d);
    d.SetClock(&clock);
    RecordingCallBack cb;
    // Two pauses, each once all four connections run; after each resume, how many run at
    // the first notice.
    const ULONG pauseAfter[] = {400000, 1000000};
    size_t pauses = 0;
    std::vector<size_t> runningAfterResume;
    // Past 400000 bytes with four requests running, pauses becomes 1. The clock then sets resumes
    // to 1, and the next notice records the running count. Only then are pauses and recorded
    // counts equal again, which allows the second pause past 1000000 bytes.
    cb.onProgress = [&](ULONG, ULONG received) {
        if (clock.resumes > static_cast<int>(runningAfterResume.size()))
            runningAfterResume.push_back(d.RunningRequests());
        // The test for pauses < 2 comes first because it also guards the index into pauseAfter.
        // Comparing pauses with the recorded counts keeps a second pause from coming before the
        // first resume was measured.
        if (pauses < 2 && d.State() != zeldl::kStatePaused && pauses == runningAfterResume.size() &&
            received > pauseAfter[pauses] && d.RunningRequests() == static_cast<size_t>(n)) {
            ++pauses;
            d.Pause();
        }
    };
    Outcome o = RunDownload(U("/slow/" + std::to_string(size)), target, n, &cb, &d);
    // Fewer than two resumes would mean that a pause was never reached, and the counts below would
    // then say nothing about resuming.
    ASSERT_EQ(clock.resumes, 2);
    EXPECT_EQ(runningAfterResume, (std::vector<size_t>{4, 4}));
    ASSERT_EQ(o.ok, 1) << o.result;
    EXPECT_TRUE(Read(target) == Pattern(0, size));
}

TEST_F(FaultDownload, LiveBlockBuffersNeverOutnumberTheConnections) {
    const int size = 2000003;
    std::wstring target = dir_.File(L"buffers");
    WriteFreshState(target, size, 8);  // eight blocks for two connections
    // The returned value is dropped on purpose: a peak left by earlier tests must not count for
    // this download.
    zeldl::TakePeakBlockBuffers();
    Outcome o = RunDownload(U("/file/" + std::to_string(size)), target, 2);
    ASSERT_EQ(o.ok, 1) << o.result;
    EXPECT_TRUE(Read(target) == Pattern(0, size));
    const LONG most = zeldl::TakePeakBlockBuffers();
    // The lower bound shows that buffers are counted at all; with a counter stuck at 0 the upper
    // bound would always hold.
    EXPECT_GE(most, 1);
    EXPECT_LE(most, 2);
    // After the call every block has given its buffer back, including those of the six blocks that
    // had to wait for a connection.
    EXPECT_EQ(zeldl::LiveBlockBuffers(), 0);
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        char buf[4096];
        DWORD n = GetEnvironmentVariableA(name, buf, sizeof buf);
        // The call returns 0 for a missing variable and the needed size when the buffer is too
        // small, so just a value of 1 to 4095 characters is kept for restoring.
        had_ = n > 0 && n < sizeof buf;
        if (had_) old_.assign(buf, n);
        SetEnvironmentVariableA(name, value.c_str());
    }
    // A null value deletes the variable, which is how one that was not there before is put back.
    ~ScopedEnv() { SetEnvironmentVariableA(name_, had_ ? old_.c_str() : nullptr); }

private:
    // Only the pointer is kept, so the name must outlive the object, as the string literals used
    // here do.
    const char* name_;
    bool had_ = false;
    std::string old_;
};

TEST_F(FaultDownload, UsersOwnNoProxyListStaysBesideTheLoopbackException) {
    // The fault server as the proxy: a request sent through it arrives as an absolute URL
    // and is answered 404.
    ScopedEnv proxy("http_proxy", "http://127.0.0.1:" + std::to_string(port_));
    ScopedEnv noProxy("no_proxy", "127.0.0.2");
    Outcome direct = RunDownload(U("/file/70001"), dir_.File(L"loopback"), 1);
    EXPECT_EQ(direct.ok, 1) << "loopback went through the proxy: " << direct.result;
    // Nothing listens on 127.0.0.2: asked directly, the connection is refused.
    Outcome listed =
        RunDownload(Widen("http://127.0.0.2:" + std::to_string(port_) + "/file/70001"), dir_.File(L"listed"), 1);
    EXPECT_EQ(listed.ok, 0);
    // Sent through the proxy, the request would be answered 404 and end with
    // CURLE_HTTP_RETURNED_ERROR; a refused connection proves that it went out directly.
    EXPECT_EQ(listed.result, CURLE_COULDNT_CONNECT) << "a host of the user's no_proxy went through the proxy";
}

// A port where nothing listens: connections are refused at once.
int DeadPort() {
    WSADATA wsa;
    // Winsock counts its startups, so this pair of calls does not end the use that libcurl makes
    // of it in the same process.
    WSAStartup(MAKEWORD(2, 2), &wsa);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // The zeroed port lets the system pick a free one at bind, and getsockname then tells which.
    // If either call fails, port stays 0 and the caller's ASSERT reports it.
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), len) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    closesocket(s);
    WSACleanup();
    return port;
}

TEST_F(FaultDownload, BlocksThatNeverProgressEndTheDownloadByThemselves) {
    const int size = 500009;
    const int dead = DeadPort();
    ASSERT_NE(dead, 0);
    struct Case {
        const wchar_t* name;
        std::wstring url;
        LONG result;
    };
    // One case never gets a connection and the other gets answers that do not fit the saved
    // layout. Each must run out of attempts and return the reason of its own failure.
    const Case cases[] = {
        {L"down", Url(dead, "/file/" + std::to_string(size)), CURLE_COULDNT_CONNECT},
        {L"wronglen-resumed", U("/wronglen/" + std::to_string(size)), CURLE_RANGE_ERROR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name, c.name + wcslen(c.name)));
        std::wstring target = dir_.File(c.name);
        WriteFreshState(target, size, 2);  // the layout exists before the first answer
        zeldl::KMultiTaskDownload d;
        RecordingCallBack cb;
        StopAfter(&cb, &d, 20000);  // only a safety net: a stop would end with another result
        Outcome o = RunDownload(c.url, target, 2, &cb, &d);
        EXPECT_EQ(o.ok, 0);
        EXPECT_EQ(o.result, c.result);
        EXPECT_FALSE(Exists(target));
        EXPECT_TRUE(Exists(target + L"~lw")) << "kept for a later call";
    }
}

}  // namespace
