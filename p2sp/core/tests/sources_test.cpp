// The source table and its connection threads, and end to end a harness in the place of the
// task's main thread: the main source first, then four more connections handed ranges by
// the block table, against nginx and the scripted server's slow and cutting modes.
#include "data_file_store.h"
#include "data_intake.h"
#include "download_task.h"
#include "engine_settings.h"
#include "p2s_env.h"
#include "p2s_sys.h"
#include "p2s_text.h"
#include "source_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_env.h"

namespace {

// Exercises the source table and real connection threads, from adding a source to a complete file
// on disk. RunHarness plays the main thread: the first source finds out the size, then the block
// table and the data file are made, and further connections get ranges until every byte is done.
// An ended connection returns its blocks before it asks for new ones. The downloaded bytes are
// compared with PatternByte, which computes what the servers send for each position. The fixture
// stops all threads before it closes the file and frees the task.
constexpr uint64_t kPeriod = 65521;
uint8_t PatternByte(uint64_t i) {
    // The period is prime, so it never lines up with the 16384-byte blocks, and a block written in
    // the place of another shows up as a mismatch. Position 65521 has the same byte as position 0.
    const uint64_t k = i % kPeriod;
    // The product stays far below 64 bits, and bits 16 to 23 of the sum become the byte: k = 0
    // gives 0, k = 1 gives 198.
    return static_cast<uint8_t>(((k * 1103515245 + 12345) >> 16) & 255);
}

bool WaitFor(const std::function<bool()>& condition, DWORD ms = 30000) {
    const DWORD start = GetTickCount();
    while (!condition()) {
        // The unsigned difference stays right when the tick count wraps round to zero.
        if (GetTickCount() - start > ms) return false;
        Sleep(10);
    }
    return true;
}

class Sources : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        p2s::NetworkStart();
        p2s::Hooks().lookup = p2s::LoopbackOnlyLookup;
        p2s::ResetEngineSettings();
        task_.reset(new p2s::DownloadTask);
        task_->saveDir = temp_.path() + L"\\";
        task_->fileName = L"data.bin";
        task_->proxy = &p2s::Engine().proxy;
        task_->ResetBlocks(0);
    }
    void TearDown() override {
        if (task_) {
            // The threads write to the data file and use the task's records, so they must have
            // ended before either goes away.
            task_->StopAndWait();
            if (!task_->dataFilePath.empty()) p2s::Store().CloseFile(task_->dataFilePath);
        }
        task_.reset();
        p2s::Hooks().lookup = nullptr;
        p2s::ResetEngineSettings();
    }
    std::vector<std::wstring> TaskLog() {
        std::vector<std::wstring> lines;
        wchar_t buffer[4096];
        unsigned long level = 0, counter = 0;
        int source = 0;
        for (int more = 1; more;) {
            buffer[0] = 0;
            more = task_->GetTaskLog(buffer, 4096, level, counter, source);
            // The text is kept before the loop tests the return value, because the last line can
            // come with a 0.
            if (buffer[0]) lines.push_back(buffer);
        }
        return lines;
    }

    wltest::TempFolder temp_;
    std::unique_ptr<p2s::DownloadTask> task_;
};

TEST_F(Sources, TableLimitsKindsAndThreads) {
    // The returned index must equal i, so the slots are filled in order; after 100 of them the
    // table is full and refuses with -1.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(p2s::AddSource(*task_, i == 0, "http://127.0.0.1:9/f" + std::to_string(i), "", "", "", -1, 0, 0), i);
    EXPECT_EQ(p2s::AddSource(*task_, 0, "http://127.0.0.1:9/more", "", "", "", -1, 0, 0), -1);
    EXPECT_EQ(task_->sources[0].isMain, 1);
    EXPECT_EQ(task_->mainSourceIndex, 0);
    EXPECT_EQ(task_->sources[0].mainOrdinal, 1);

    // rtsp ends at once with its message; ftp runs the FTP client, whose connection to a
    // port where nothing listens fails.
    task_.reset(new p2s::DownloadTask);
    ASSERT_EQ(p2s::AddSource(*task_, 1, "rtsp://127.0.0.1/live", "", "", "", -1, 0, 0), 0);
    ASSERT_EQ(p2s::AddSource(*task_, 1, "ftp://127.0.0.1:9/file", "", "", "", -1, 0, 0), 1);
    // The ordinal counts main sources from 1, so the second one added gets 2.
    EXPECT_EQ(task_->sources[1].mainOrdinal, 2);
    for (int i = 0; i < 2; ++i) {
        task_->sourceThreads[i] = p2s::StartSourceThread(i, *task_);
        ASSERT_FALSE(p2s::IsNoHandle(task_->sourceThreads[i]));
        p2s::WaitSourceThread(*task_, i);
        // An unsupported protocol ends in state 6, a failed connection in state 5. The harness
        // below tries again after 5 but not after 6.
        EXPECT_EQ(task_->sources[i].state, i == 0 ? 6 : 5) << i;
    }
    EXPECT_EQ(task_->sources[0].hostName, "127.0.0.1");
    bool logged = false;
    for (const std::wstring& line : TaskLog())
        if (line.find(L"Protocol not supported : rtsp://127.0.0.1/live") != std::wstring::npos) logged = true;
    EXPECT_TRUE(logged);
    EXPECT_EQ(p2s::RunningSourceThreads(), 0);

    // A stopped task starts no thread.
    task_->StopAsync();
    EXPECT_TRUE(p2s::IsNoHandle(p2s::StartSourceThread(0, *task_)));

    // Hosting sites: a /24 entry (last octet 0) or one address.
    p2s::SetHostingSites({inet_addr("10.1.2.0"), inet_addr("192.168.0.7")});
    EXPECT_EQ(p2s::IsHostingSite(inet_addr("10.1.2.99")), 1);
    EXPECT_EQ(p2s::IsHostingSite(inet_addr("10.1.3.99")), 0);
    EXPECT_EQ(p2s::IsHostingSite(inet_addr("192.168.0.7")), 1);
    EXPECT_EQ(p2s::IsHostingSite(inet_addr("192.168.0.8")), 0);
    // The list does not belong to the task, so it is emptied here for the tests that follow.
    p2s::SetHostingSites({});
}

TEST_F(Sources, StopShutsTheSocketsAndTheTaskWaitsForTheThread) {
    const int port = wltest::FixturePort(L"swarmget_http");
    ASSERT_NE(port, 0);
    // The body is large and sent slowly, so the connection is still receiving when the stop comes.
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/slow/100000000?c=stopwait";
    ASSERT_EQ(p2s::AddSource(*task_, 1, url, "", "", "", -1, 0, 0), 0);
    p2s::SourceRecord& s = task_->sources[0];
    s.hold = 0;
    task_->sourceThreads[0] = p2s::StartSourceThread(0, *task_);
    s.running = 0;
    // Bytes must have arrived first, otherwise the stop could hit a connection that is not yet in
    // its receive loop.
    ASSERT_TRUE(WaitFor([&] { return s.state == 3 && s.totalBytes > 0; }));
    EXPECT_EQ(p2s::RunningSourceThreads(), 1);
    task_->StopAndWait();  // shuts the socket down; the client closes it and ends
    EXPECT_TRUE(p2s::IsNoHandle(task_->sourceThreads[0]));
    EXPECT_EQ(s.state, 8);
    EXPECT_EQ(s.controlSocket, 0u);
    EXPECT_EQ(p2s::RunningSourceThreads(), 0);
}

// The harness: what the main thread's cycles will do with the table and the sources.
struct HarnessResult {
    bool done = false;
    uint64_t size = 0;
    std::string data;
};

// Each early return leaves done false, so a caller that checks done first does not look at
// incomplete data.
HarnessResult RunHarness(p2s::DownloadTask& task, const std::string& url, int copies) {
    HarnessResult r;
    if (p2s::AddSource(task, 1, url, "", "", "", -1, 0, 0) != 0) return r;
    task.sourceThreads[0] = p2s::StartSourceThread(0, task);
    task.sources[0].running = 0;  // the first source goes on at once
    // States above 3 end the wait too, so a source that failed is noticed at once instead of after
    // the time-out; the second test then turns it away.
    if (!WaitFor([&] { return task.sources[0].state >= 3; }) || task.sources[0].state != 3) return r;
    const uint64_t size = task.sources[0].reportedSize;
    r.size = size;
    task.fileSize = size;
    if (!task.ResetBlocks(size) || !p2s::AllocateDataFile(task, 0)) return r;
    if (task.blocks.SelectRange(1) != 1) return r;
    task.sources[0].expectedSize = size;
    // The hold is lifted last: by now the size, the block table, the data file and the source's
    // own range are in place for the bytes it receives.
    task.sources[0].hold = 0;
    auto start = [&](int i) {
        // The expected size and the hold are set before the thread exists, so it sees them from
        // its first step.
        p2s::SourceRecord& s = task.sources[i];
        s.expectedSize = size;
        s.hold = 0;
        task.sourceThreads[i] = p2s::StartSourceThread(i, task);
        s.running = 0;
    };
    for (int k = 0; k < copies; ++k) {
        const int i = p2s::AddSource(task, 1, url, "", "", "", 0, 0, 0);
        if (i < 0) return r;
        // Block owners are numbered from 1, hence i + 1. A copy that gets no range is not started.
        if (task.blocks.SelectRange(i + 1)) start(i);
    }
    const DWORD begin = GetTickCount();
    for (;;) {
        // Connection threads change the block table while this loop runs, so the count is read
        // under its lock.
        task.blocks.Lock();
        const uint64_t done = task.blocks.DoneBytes();
        task.blocks.Unlock();
        if (done == size) break;
        if (GetTickCount() - begin > 60000) return r;
        for (int i = 0; i < task.sourceCount; ++i) {
            HANDLE& thread = task.sourceThreads[i];
            if (!p2s::IsNoHandle(thread)) {
                // A wait of 0 only asks whether the thread has ended. If it has, its handle is
                // closed and the slot emptied, so that start can fill it again.
                if (!p2s::WaitThread(thread, 0)) continue;
                p2s::CloseHandleSlot(&thread);
            }
            p2s::SourceRecord& s = task.sources[i];
            // Only a finished range (4) or an error (5) leads to another request; a source in any
            // other state is left as it is.
            if (s.state != 4 && s.state != 5) continue;
            // An ended connection gives back what it still holds, then asks again.
            task.blocks.Lock();
            int32_t first = 0, length = 0;
            const bool holds = task.blocks.FindRun(i + 1, &first, &length) != 0;
            task.blocks.Unlock();
            // Blocks still marked as held would be given to nobody else and the download could
            // never complete, so they go back before the next range is chosen.
            if (holds) task.blocks.HandRunBack(i + 1);
            if (task.blocks.SelectRange(i + 1)) start(i);
        }
        Sleep(20);
    }
    // All writers must have ended before the file is closed and read back.
    task.StopAndWaitSources();
    p2s::Store().CloseFile(task.dataFilePath);
    r.done = wltest::ReadWholeFile(task.dataFilePath, &r.data);
    return r;
}

size_t FirstMismatch(const std::string& data) {
    for (size_t i = 0; i < data.size(); ++i)
        if (static_cast<uint8_t>(data[i]) != PatternByte(i)) return i;
    return std::string::npos;
}

TEST_F(Sources, HarnessDownloadsFromNginxInDisjointRanges) {
    const int port = wltest::FixturePort(L"swarmget_nginx");
    ASSERT_NE(port, 0);
    // The log outlives the fixture's runs: this run's requests carry a tag of their own.
    const std::string tag = "/big.bin?run=" + std::to_string(GetTickCount()) + "-" + std::to_string(GetCurrentProcessId());
    const HarnessResult r = RunHarness(*task_, "http://127.0.0.1:" + std::to_string(port) + tag, 4);
    ASSERT_TRUE(r.done);
    EXPECT_EQ(r.size, 64ull << 20);
    // FirstMismatch looks only at the bytes that are there, so a file cut short would pass it; the
    // length is checked first.
    ASSERT_EQ(r.data.size(), r.size);
    EXPECT_EQ(FirstMismatch(r.data), std::string::npos);
    // The first source and its four copies must each have delivered something.
    for (int i = 0; i < 5; ++i) EXPECT_GT(task_->sources[i].totalBytes, 0u) << i;

    // nginx saw each start once: no two connections asked the same range.
    std::string log;
    wltest::ReadWholeFile(wltest::FixtureFile(L"swarmget_nginx", L"access.log"), &log);
    std::istringstream in(log);
    std::multiset<uint64_t> starts;
    for (std::string line; std::getline(in, line);) {
        // The space after the tag keeps a process number from matching a longer one that begins
        // with the same digits.
        if (line.find(tag + " ") == std::string::npos) continue;
        const size_t at = line.find("range=\"bytes=");
        // The searched text is 13 characters long, so the number begins right behind it and stoull
        // stops at the dash. A request without a range counts as starting at 0.
        starts.insert(at == std::string::npos ? 0 : std::stoull(line.substr(at + 13)));
    }
    EXPECT_GE(starts.size(), 5u);
    // The multiset keeps repeated values, so a start requested twice has a count of 2.
    for (uint64_t s : starts) {
        EXPECT_EQ(starts.count(s), 1u) << s;
        EXPECT_EQ(s % 16384, 0u) << s;
    }
}

TEST_F(Sources, HarnessSurvivesSlowAndCuttingServers) {
    const int port = wltest::FixturePort(L"swarmget_http");
    ASSERT_NE(port, 0);
    for (const char* path : {"/slow/3000000", "/cutting/6000000/700000"}) {
        // Each path gets a new task, because the sources and blocks of the previous run would
        // still be in the old one.
        task_.reset(new p2s::DownloadTask);
        task_->saveDir = temp_.path() + L"\\";
        // Both files go into the same folder; the letter after the slash chooses a different name
        // for each.
        task_->fileName = std::wstring(L"h") + (path[1] == 's' ? L"slow" : L"cut");
        task_->proxy = &p2s::Engine().proxy;
        task_->ResetBlocks(0);
        const HarnessResult r = RunHarness(*task_, "http://127.0.0.1:" + std::to_string(port) + path, 4);
        ASSERT_TRUE(r.done) << path;
        ASSERT_EQ(r.data.size(), r.size) << path;
        EXPECT_EQ(FirstMismatch(r.data), std::string::npos) << path;
    }
}

}  // namespace
