// The task's index-server search on the virtual clock against tests/servers/p2s_index.py:
// the retry rhythm of a failing query, a "no record" answer ending a text, the mirror cap,
// and what the main thread makes of resumed part hashes and of a size unlike the resumed one.
#include "connect.h"
#include "download_task.h"
#include "engine_settings.h"
#include "index_client.h"
#include "mirror_search.h"
#include "p2s_digest.h"
#include "p2s_env.h"
#include "p2s_sys.h"
#include "p2s_text.h"
#include "peer_task.h"
#include "swarmget_test_support.h"
#include "url_text.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "test_env.h"

namespace {

const wchar_t kIndex[] = L"swarmget_index";

std::string Md5Hex(const std::string& text) {
    unsigned char d[16];
    p2s::Md5Buffer(text.data(), text.size(), d);
    return p2s::DigestText(d, 16);
}

class MirrorSearch : public ::testing::Test {
protected:
    void SetUp() override {
        p2s::StartNetGlobals();
        p2s::Engine().language = 1;  // English texts
        const int port = wltest::FixturePort(kIndex);
        ASSERT_GT(port, 0);
        p2s::SetIndexHostForTests("127.0.0.1:" + std::to_string(port));
        p2s::SetClock(&clock_);
        task_.reset(new p2s::DownloadTask);
        task_->proxy = &p2s::Engine().proxy;
        task_->fileIndex.kind = 4;
    }
    void TearDown() override {
        if (task_) {
            p2s::SetEventState(task_->stopEvent, true);
            if (!p2s::IsNoHandle(task_->mirrorThread)) WaitForSingleObject(task_->mirrorThread, INFINITE);
            p2s::CloseHandleSlot(&task_->mirrorThread);
            task_.reset();
        }
        p2s::SetClock(nullptr);
        p2s::ReloadHostSettings();
        p2s::ResetEngineSettings();
    }
    void Scenario(const std::string& key, const std::string& json) {
        const std::wstring folder = wltest::FixtureFile(kIndex, L"scenario");
        ASSERT_TRUE(wltest::WriteWholeFile(folder + L"\\" + p2s::AnsiToWide(Md5Hex(key)) + L".json", json));
    }
    std::string Unique(const char* what) {
        return std::string("http://search.example/") + what + "/" + std::to_string(GetCurrentProcessId()) + ".bin";
    }
    // Takes results as the main thread does, until `count` were taken; gives the virtual
    // start time of each query and its result code.
    std::vector<std::pair<uint32_t, int>> Take(size_t count) {
        std::vector<std::pair<uint32_t, int>> seen;
        const DWORD until = GetTickCount() + 120000;
        while (seen.size() < count && GetTickCount() < until) {
            if (InterlockedCompareExchange(&task_->resultReady, 0, 0)) {
                seen.emplace_back(task_->lastQueryTick, task_->searchRecord.status);
                p2s::ConsumeSearchResult(*task_, 0);
            } else {
                Sleep(0);
            }
        }
        return seen;
    }
    std::vector<std::string> Log() {
        std::vector<std::string> lines;
        wchar_t text[4096];
        unsigned long level = 0, counter = 0;
        int source = 0;
        for (;;) {
            const int more = task_->GetTaskLog(text, 4096, level, counter, source);
            if (text[0]) lines.push_back(wltest::Utf8(text));
            if (!more) break;
        }
        return lines;
    }
    // Reading the task log takes its lines: they are kept here.
    bool Logged(const std::string& part) {
        for (const std::string& line : Log()) seenLog_.push_back(line);
        for (const std::string& line : seenLog_)
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    std::vector<std::string> seenLog_;

    p2s::VirtualClock clock_;
    std::unique_ptr<p2s::DownloadTask> task_;
};

// A task freed while its search thread waits on a stalled index server (no main thread
// running: it never ran, or it ended and its handle was closed) ends that thread first.
TEST_F(MirrorSearch, AFreedTaskEndsItsSearchThreadFirst) {
    const std::string stalled = Unique("stalled");
    Scenario(stalled, R"({"result": 2, "mode": "stall"})");
    p2s::StartMirrorThread(*task_);
    p2s::QueueMirrorQuery(*task_, stalled);
    ASSERT_TRUE(wltest::WaitFor([&] { return task_->lastQueryTick != 0; }, 30000));
    HANDLE thread = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), task_->mirrorThread, GetCurrentProcess(), &thread, SYNCHRONIZE,
                                FALSE, 0));
    EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    task_.reset();
    EXPECT_EQ(WaitForSingleObject(thread, 0), static_cast<DWORD>(WAIT_OBJECT_0));
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

TEST_F(MirrorSearch, FailingQueryRhythmAndNoRecord) {
    const std::string failing = Unique("failing"), none = Unique("none");
    Scenario(failing, R"({"result": 1, "mode": "close"})");
    Scenario(none, R"({"result": 2})");
    p2s::StartMirrorThread(*task_);
    p2s::QueueMirrorQuery(*task_, none);
    p2s::QueueMirrorQuery(*task_, failing);
    const uint32_t start = clock_.TickMs();
    const auto seen = Take(6);
    ASSERT_EQ(seen.size(), 6u);
    // "No record" at once ends its text; the failing one follows after 10 s, then twice more
    // 10 s apart, then every 600 s.
    EXPECT_EQ(seen[0].second, p2s::kIndexNoRecord);
    EXPECT_LE(seen[0].first - start, 400u);
    const uint32_t gaps[] = {10000, 10000, 10000, 600000, 600000};
    for (size_t i = 1; i < seen.size(); ++i) {
        EXPECT_EQ(seen[i].second, p2s::kIndexTransferFailed) << i;
        const uint32_t gap = seen[i].first - seen[i - 1].first;
        EXPECT_GE(gap, gaps[i - 1]) << i;
        EXPECT_LE(gap, gaps[i - 1] + 400) << i;
    }
    EXPECT_TRUE(Logged("P2SP server : no record"));
    EXPECT_TRUE(Logged("P2SP server : server busy"));
    EnterCriticalSection(&task_->searchLock);
    EXPECT_EQ(task_->mirrorQueue.size(), 1u);  // the failing text stays
    LeaveCriticalSection(&task_->searchLock);
}

TEST_F(MirrorSearch, NoQueueWith21MirrorsKnown) {
    for (int i = 0; i < 21; ++i) task_->fileIndex.mirrors["http://m/" + std::to_string(i)] = "";
    p2s::QueueMirrorQuery(*task_, Unique("capped"));
    EXPECT_TRUE(task_->mirrorQueue.empty());
    task_->fileIndex.mirrors.erase("http://m/0");
    p2s::QueueMirrorQuery(*task_, Unique("capped"));
    EXPECT_EQ(task_->mirrorQueue.size(), 1u);
}

TEST_F(MirrorSearch, ResumedHashesAndSizes) {
    // Resumed part hashes whose MD5 is not the file id are dropped.
    p2s::StartMirrorThread(*task_);
    task_->callerSize = 70000;
    task_->partHashes.assign(32, 0x33);
    task_->fileIndex.fileId = "00112233445566778899AABBCCDDEEFF";
    p2s::ConsumeSearchResult(*task_, 0);
    EXPECT_TRUE(Logged("放弃分块校验"));
    EXPECT_TRUE(task_->partHashes.empty());
    EXPECT_TRUE(task_->fileIndex.partHashes.empty());

    // A search size unlike the resumed download's: the peer path is off, the record cleared;
    // the same size starts the peer task.
    p2s::Engine().language = 1;
    p2s::SetIndexHostForTests("127.0.0.1:" + std::to_string(wltest::FixturePort(kIndex)));
    task_->peerSwitch = 1;
    for (const uint64_t resumed : {2000000ull, 1000000ull}) {
        SCOPED_TRACE(resumed);
        const bool agree = resumed == 2000000;
        swtest::PeerJournal journal;
        const std::string url = Unique(("othersize" + std::to_string(resumed)).c_str());
        Scenario(url, R"({"result": 1, "F": "00112233445566778899AABBCCDDEEFF", "Z": 2000000})");
        task_->callerSize = 0;
        task_->fileIndex.Clear();
        task_->resumeLoaded = 1;
        task_->fileSize = resumed;
        clock_.Advance(20000);  // past the pause between queries
        p2s::QueueMirrorQuery(*task_, url);
        ASSERT_EQ(Take(1).size(), 1u);
        EXPECT_EQ(Logged("File size is different from original server's size , p2p will be disabled"), !agree);
        EXPECT_EQ(task_->fileIndex.size, agree ? 2000000u : 0u);
        size_t created = 0;
        for (const std::string& line : journal.Lines())
            if (line.find("create_p2p_task") != std::string::npos) ++created;
        EXPECT_EQ(created, agree ? 1u : 0u);
        p2s::DeletePeerTask(*task_);
    }
}

}  // namespace
