// Source management on the virtual clock: restarts and their back-off, further connections,
// the handling of ended connections, the fast and slow picks, the hosting-site allowance
// and the split of the speed limit. Connections here have a URL no client speaks
// ("xyz://"), so a start is a thread that ends at once in state 6; a running connection is
// stood in for by an event that is never set.
#include "download_task.h"
#include "engine_settings.h"
#include "p2s_env.h"
#include "p2s_sys.h"
#include "source_manager.h"
#include "source_table.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "test_env.h"

namespace {

// Drives the source manager's decisions by hand on a clock that moves only when a test advances
// it. A test puts sources into the table, writes the states, scores and byte counts a connection
// would have left, calls one manager function, and then reads the records, the thread slots and
// the task log. Started tells whether a thread was launched and also reaps it, so it must be
// called before a slot is used again. Running fills a slot with a fake handle, which Started
// recognises through fakes_ and does not count as a launch.
class SourceManagement : public ::testing::Test {
protected:
    void SetUp() override {
        p2s::ResetEngineSettings();
        p2s::SetClock(&clock_);
        task_.reset(new p2s::DownloadTask);
        task_->proxy = &p2s::Engine().proxy;
        task_->startTick = p2s::TickMs();
        task_->ResetBlocks(0);
    }
    void TearDown() override {
        // Threads work on the task's records, so each one is waited for before the task is
        // destroyed.
        for (int i = 0; i < p2s::kSourceSlots; ++i) Started(i);
        task_.reset();
        // The clock is a member of the fixture, so the engine must let go of the pointer before
        // the fixture is destroyed.
        p2s::SetClock(nullptr);
        p2s::ResetEngineSettings();
    }

    // Every record fresh, no thread left: each case of a table starts from an empty table.
    void Fresh() {
        for (int i = 0; i < p2s::kSourceSlots; ++i) {
            Started(i);
            p2s::SourceRecord& s = task_->sources[i];
            // Assigning a new record would lose the stop event's handle, so it is carried across;
            // the index and the task pointer are set again for the same reason.
            HANDLE event = s.stopEvent;
            s = p2s::SourceRecord();
            s.stopEvent = event;
            s.ownIndex = i;
            s.task = task_.get();
        }
        task_->sourceCount = 0;
        task_->mainSourceIndex = -1;
    }
    int Add(int fromMain, const std::string& url, int parent = -1) {
        return p2s::AddSource(*task_, fromMain, url, "", "", "", parent, 0, 0);
    }
    // A connection that is still running.
    void Running(int i) {
        // The event is never signalled, so a wait on it times out just as it would on a live
        // thread.
        task_->sourceThreads[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        fakes_.insert(task_->sourceThreads[i]);
    }
    // Whether a connection thread was started for the source; its handle is closed after the
    // thread ended, and a stand-in for a running one is dropped.
    bool Started(int i) {
        // A reference, so that clearing h empties the slot in the task itself.
        HANDLE& h = task_->sourceThreads[i];
        if (p2s::IsNoHandle(h)) return false;
        // The handle leaves the set as it is closed, because Windows may give the same value to a
        // later thread, which would then pass for a fake.
        if (fakes_.erase(h)) {
            CloseHandle(h);
            h = nullptr;
            return false;
        }
        WaitForSingleObject(h, 10000);
        CloseHandle(h);
        h = nullptr;
        task_->sources[i].state = 0;  // back to waiting for the next test
        return true;
    }
    // Level, counter and source are the reading position that GetTaskLog moves on between calls.
    // The last line can arrive together with a return of 0, so the text is stored before the loop
    // is left. Lines already read do not come back in a later call, which lets a test look at the
    // new ones alone.
    std::vector<std::wstring> Log() {
        std::vector<std::wstring> lines;
        wchar_t text[4096];
        unsigned long level = 0, counter = 0;
        int source = 0;
        for (;;) {
            text[0] = 0;
            const int more = task_->GetTaskLog(text, 4096, level, counter, source);
            if (text[0]) lines.push_back(text);
            if (!more) break;
        }
        return lines;
    }
    static size_t Count(const std::vector<std::wstring>& lines, const std::wstring& part) {
        size_t n = 0;
        for (const std::wstring& l : lines)
            if (l.find(part) != std::wstring::npos) ++n;
        return n;
    }

    p2s::VirtualClock clock_;
    std::set<HANDLE> fakes_;
    std::unique_ptr<p2s::DownloadTask> task_;
};

TEST_F(SourceManagement, RestartsBackOffTwentySecondsAFailureUpToTenMinutes) {
    struct Case {
        int failures;
        // The wait is 20 s for each failure: 3 failures give 60000 ms. 30 failures reach the cap
        // of 600000 ms, and 31 stay there instead of growing to 620000. Each early time is one
        // millisecond short of the due time, so both sides of the limit are tried.
        uint32_t earlyMs, dueMs;
    } cases[] = {{0, 0, 0}, {1, 19999, 20000}, {3, 59999, 60000}, {30, 599999, 600000}, {31, 599999, 600000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failures);
        Fresh();
        ASSERT_EQ(Add(1, "xyz://main/a.bin"), 0);
        p2s::SourceRecord& s = task_->sources[0];
        s.attempts = c.failures;
        s.backOff = c.failures;
        s.lastStartTick = p2s::TickMs();
        if (c.failures == 0) {
            p2s::RestartSources(*task_, 0);
            EXPECT_TRUE(Started(0)) << "never started: at once";
            continue;
        }
        clock_.Advance(c.earlyMs);
        p2s::RestartSources(*task_, 0);
        EXPECT_FALSE(Started(0));
        // Only the remaining millisecond is added, since the clock already stands at the early
        // time.
        clock_.Advance(c.dueMs - c.earlyMs);
        p2s::RestartSources(*task_, 0);
        EXPECT_TRUE(Started(0));
    }

    // A hosting site restarts only when forced; a stopped task, or one at the thread limit,
    // starts nothing.
    task_->sources[0].backOff = 0;
    task_->sources[0].hostingSite = 1;
    p2s::RestartSources(*task_, 0);
    EXPECT_FALSE(Started(0));
    p2s::RestartSources(*task_, 1);
    EXPECT_TRUE(Started(0));
    task_->sources[0].hostingSite = 0;
    // Setting the limit to the present number of threads leaves no room for another, whatever that
    // number is.
    p2s::Engine().runningConnectionLimit = static_cast<int>(p2s::RunningSourceThreads());
    p2s::RestartSources(*task_, 1);
    EXPECT_FALSE(Started(0)) << "no restart at the running-thread limit";
    p2s::Engine().runningConnectionLimit = 100;
    task_->stopFlag = 1;
    p2s::RestartSources(*task_, 1);
    EXPECT_FALSE(Started(0));
}

TEST_F(SourceManagement, DelayedMirrorsJoinAfterFifteenSecondsWithLittleDone) {
    // 16384 is the first amount that counts as enough: with 0 bytes done the mirror joins, with
    // exactly 16384 it stays out.
    for (const uint64_t done : {uint64_t(0), uint64_t(16384)}) {
        SCOPED_TRACE(done);
        Fresh();
        task_->startTick = p2s::TickMs();
        task_->delayedMirrors = 1;
        task_->mirrorSwitch = 0;
        task_->doneBytes = done;
        ASSERT_EQ(Add(1, "xyz://main/a.bin"), 0);
        ASSERT_EQ(Add(0, "xyz://mirror/a.bin"), 1);
        p2s::RestartSources(*task_, 0);
        EXPECT_TRUE(Started(0)) << "the main URL never waits";
        EXPECT_FALSE(Started(1));
        // One millisecond past the fifteen seconds.
        clock_.Advance(15001);
        // Without a counted attempt no back-off can hold the mirror, so the outcome depends on the
        // delay and the bytes done.
        task_->sources[1].attempts = 0;
        p2s::RestartSources(*task_, 0);
        EXPECT_EQ(Started(1), done < 16384);
        EXPECT_EQ(task_->mirrorSwitch, done < 16384 ? 1 : 0);
    }
}

TEST_F(SourceManagement, FurtherConnectionsOnlyToURLsWhoseConnectionsAllDeliver) {
    struct Case {
        const char* name;
        int copies;
        int hosting;
        const char* coding;
        bool delivered;
        // The copies come on top of the source they belong to: 3 copies are four connections and
        // allow a fifth, while 4 copies are five already.
        int expectAdded;
    } cases[] = {{"one more", 3, 0, "", true, 1},
                 {"no sixth", 4, 0, "", true, 0},
                 {"a copy has nothing yet", 2, 0, "", false, 0},
                 {"hosting site keeps one", 0, 1, "", true, 0},
                 {"chunked never", 0, 0, "chunked", true, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        ASSERT_EQ(Add(0, "xyz://mirror/a.bin"), 0);
        task_->sources[0].totalBytes = 1;
        task_->sources[0].hostingSite = c.hosting;
        task_->sources[0].transferCoding = c.coding;
        for (int k = 0; k < c.copies; ++k) {
            // In the case without delivery only the first copy lacks bytes, which shows that a
            // single idle connection is enough to block a new one.
            const int i = Add(0, "xyz://mirror/a.bin", 0);
            task_->sources[i].totalBytes = (c.delivered || k > 0) ? 1 : 0;
        }
        const int before = task_->sourceCount;
        p2s::AddConnections(*task_);
        EXPECT_EQ(task_->sourceCount - before, c.expectAdded);
        if (c.expectAdded) {
            const p2s::SourceRecord& copy = task_->sources[before];
            EXPECT_EQ(copy.parentIndex, 0);
            EXPECT_EQ(copy.currentUrl, "xyz://mirror/a.bin");
        }
    }
    // The main source follows the task's connection count.
    Fresh();
    // The count includes the main source itself, so 2 allows one copy, and the second call below
    // adds none although both connections have delivered.
    task_->maxConnections = 2;
    ASSERT_EQ(Add(1, "xyz://main/a.bin"), 0);
    task_->sources[0].totalBytes = 1;
    p2s::AddConnections(*task_);
    ASSERT_EQ(task_->sourceCount, 2);
    EXPECT_EQ(task_->sources[1].fromMainUrl, 1);
    task_->sources[1].totalBytes = 1;
    p2s::AddConnections(*task_);
    EXPECT_EQ(task_->sourceCount, 2);
}

TEST_F(SourceManagement, EndedConnectionsPassThroughTheirStatesWithScores) {
    const std::wstring badRedirect = L"\x91cd\x5b9a\x5411\x5230\x975e\x6cd5\x5730\x5740";
    struct Case {
        const char* name;
        int fromMain;  // 1: the main source (index 0)
        int parent;
        int state;
        uint64_t rangeBytes, totalBytes;
        double scoreBefore;
        const char* url;
        // The value -1 marks the restarted case, where the state is not compared because the new
        // thread may or may not have ended by then.
        int expectState;  // after the review (a restart leaves 0 or 6: the thread ends at once)
        double expectScore;
        int expectBackOff;
        bool restarted;
        const wchar_t* status;
    } cases[] = {
        {"done", 0, -1, 4, 100, 100, 1.0, "xyz://m/a.bin", -1, 1.25, 0, true, nullptr},
        {"error, nothing in range", 0, -1, 5, 0, 100, 1.0, "xyz://m/a.bin", 0, 0.5, 1, false, nullptr},
        {"error, some in range", 0, -1, 5, 10, 100, 1.0, "xyz://m/a.bin", 0, 0.75, 1, false, nullptr},
        {"copy with nothing falls below 0.25", 0, 1, 5, 0, 0, 0.4, "xyz://m/a.bin", 0, -1.0, 1, false, nullptr},
        {"cancel", 0, -1, 8, 0, 0, 1.0, "xyz://m/a.bin", 0, 1.0, 0, false, nullptr},
        {"mirror stopped", 0, -1, 6, 0, 0, 1.0, "xyz://m/a.bin", 6, -1.0, 0, false, nullptr},
        {"mirror redirected to a root", 0, -1, 7, 0, 0, 1.0, "http://127.0.0.1:9/", 6, -1.0, 0, false,
         badRedirect.c_str()},
        {"mirror as the main URL", 0, -1, 5, 0, 0, 1.0, "xyz://main/a.bin", 6, -1.0, 0, false, nullptr},
        {"main redirected to a root", 1, -1, 7, 0, 0, 1.0, "http://127.0.0.1:9/", 0, -0.5, 1, false,
         badRedirect.c_str()},
        {"main stopped, no file change", 1, -1, 6, 0, 0, 1.0, "xyz://main/a.bin", 0, 0.5, 1, false, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fresh();
        ASSERT_EQ(Add(1, "xyz://main/a.bin"), 0);
        // For the mirror cases the main source must look alive, or the review would handle it too
        // and could start it.
        Running(0);
        int i = 0;
        if (!c.fromMain) {
            ASSERT_EQ(Add(0, "xyz://m/a.bin"), 1);
            if (c.parent != -1) {
                ASSERT_EQ(Add(0, "xyz://m/a.bin", 1), 2);
            }
            i = task_->sourceCount - 1;
        }
        p2s::SourceRecord& s = task_->sources[i];
        if (i == 0) Started(0);
        s.state = c.state;
        s.attempts = 1;
        s.rangeBytes = c.rangeBytes;
        s.totalBytes = c.totalBytes;
        s.score = c.scoreBefore;
        s.currentUrl = c.url;
        p2s::ReviewSources(*task_);
        EXPECT_DOUBLE_EQ(s.score, c.expectScore);
        EXPECT_EQ(s.backOff, c.expectBackOff);
        // A handle in the slot right after the review means that the review itself started the
        // source again. The other sources that go back to state 0 wait for their back-off.
        EXPECT_EQ(!p2s::IsNoHandle(task_->sourceThreads[i]), c.restarted);
        if (c.restarted) {
            EXPECT_TRUE(Started(i));
        } else {
            EXPECT_EQ(s.state, c.expectState);
        }
        if (c.status) {
            EXPECT_EQ(s.statusText, c.status);
        }
        // None of these endings may restart the whole task; that is left to a changed file, as the
        // next test shows.
        EXPECT_EQ(task_->restartFlag, 0);
    }
}

TEST_F(SourceManagement, AMainSourceWhoseFileChangedRestartsTheTaskFromTheMainURL) {
    ASSERT_EQ(Add(1, "xyz://main/a.bin"), 0);
    // The hashes are there so that their removal can be seen: those of the old file do not fit the
    // changed one.
    task_->fileIndex.partHashes.assign(32, 1);
    p2s::SourceRecord& s = task_->sources[0];
    s.state = 6;
    s.attempts = 1;
    s.fileChanged = 1;
    s.reportedSize = 200000;
    p2s::ReviewSources(*task_);
    EXPECT_EQ(task_->restartFlag, 1);
    EXPECT_EQ(task_->stopFlag, 1);
    EXPECT_EQ(task_->peerDataAllowed, 0);
    EXPECT_TRUE(task_->fileIndex.partHashes.empty());
    EXPECT_EQ(Count(Log(), L"File changed , use original url only"), 1u);
    // A caller's size means the size is the caller's: no restart.
    task_->restartFlag = 0;
    task_->callerSize = 200000;
    // The first review moved the source out of state 6, so the state is written again to give the
    // second one the same input.
    s.state = 6;
    p2s::ReviewSources(*task_);
    EXPECT_EQ(task_->restartFlag, 0);
    // With a caller's size the source just goes back to waiting, although fileChanged is still
    // set.
    EXPECT_EQ(s.state, 0);
}

TEST_F(SourceManagement, FastAndSlowPicks) {
    for (int k = 0; k < 5; ++k) ASSERT_EQ(Add(k == 0 ? 1 : 0, "xyz://m/" + std::to_string(k)), k);
    // Rank decides among the sources that qualify. Source 3 has the highest, 9.0, but its score of
    // -1.0 shuts it out, which leaves the two at 3.0.
    const double ranks[] = {1.0, 3.0, 2.0, 9.0, 3.0};
    const double scores[] = {1.0, 1.0, 1.0, -1.0, 0.2};
    for (int k = 0; k < 5; ++k) {
        p2s::SourceRecord& s = task_->sources[k];
        s.state = 2;
        s.running = 1;
        s.rank = ranks[k];
        s.score = scores[k];
        Running(k);
    }
    // Source 3 is disabled (-1.0); 1 and 4 tie at 3.0 but the first is not a copy of the main source.
    EXPECT_EQ(p2s::PickFastSource(*task_), 1);
    task_->sources[1].parentIndex = 0;  // a copy of the main source: the later one wins the tie
    EXPECT_EQ(p2s::PickFastSource(*task_), 4);
    // With ten own sources delivering, a score of 0.2 without data no longer qualifies.
    task_->sourcesWithData = 10;
    // Source 4 is out, so source 1 wins although it is still marked as a copy of the main source.
    EXPECT_EQ(p2s::PickFastSource(*task_), 1);
    task_->sources[1].running = 0;
    // Source 1 no longer runs and source 2 has left state 2, so source 0 is picked despite the
    // lowest rank.
    task_->sources[2].state = 3;
    EXPECT_EQ(p2s::PickFastSource(*task_), 0);
    // With ten sources delivering, 0.4 is too low as well; nobody is left and the answer is -1.
    task_->sources[0].score = 0.4;
    EXPECT_EQ(p2s::PickFastSource(*task_), -1);

    // The slow source: fewest bytes among the sources that hold blocks; the later one on a tie.
    ASSERT_TRUE(task_->ResetBlocks(40 * 16384));
    // No source has been given blocks yet, so there is none to call slow.
    EXPECT_EQ(p2s::PickSlowSource(*task_), -1);
    // The block table knows a source by its index plus one: 1, 2 and 3 here are sources 0, 1 and
    // 2. Sources 3 and 4 hold nothing and so cannot be picked.
    ASSERT_EQ(task_->blocks.SelectRange(1), 1);
    ASSERT_EQ(task_->blocks.SelectRange(2), 1);
    ASSERT_EQ(task_->blocks.SelectRange(3), 1);
    task_->sources[0].totalBytes = 500;
    task_->sources[1].totalBytes = 100;
    task_->sources[2].totalBytes = 100;
    EXPECT_EQ(p2s::PickSlowSource(*task_), 2);
    // One byte more breaks the tie, and source 1 now has the fewest.
    task_->sources[2].totalBytes = 101;
    EXPECT_EQ(p2s::PickSlowSource(*task_), 1);
}

TEST_F(SourceManagement, HostingSiteAllowanceFollowsTheOtherTraffic) {
    ASSERT_EQ(Add(0, "xyz://tz1/a.bin"), 0);
    ASSERT_EQ(Add(0, "xyz://tz2/a.bin"), 1);
    ASSERT_EQ(Add(0, "xyz://other/a.bin"), 2);
    for (int k = 0; k < 3; ++k) {
        task_->sources[k].hostingSite = k < 2;
        task_->sources[k].hostName = "host" + std::to_string(k);
        Running(k);
    }
    struct Case {
        int traffic;
        int allowance;
        // The figure in the line is the allowance in whole units of 1024: 52428800 gives 51200,
        // and 53600 gives 52 with the rest dropped. At 10240 the line has no figure and the
        // hosting connections are cut.
        const wchar_t* line;
    } cases[] = {{20000, 52428800, L"\x6258\x7ad9\x9650\x901f 51200 KB/s"},
                 {100000, 53600, L"\x6258\x7ad9\x9650\x901f 52 KB/s"},
                 {150000, 10240, L"\x6258\x7ad9\x7981\x7528"}};
    // The last allowance is passed in and updated by each call. This start value differs from the
    // first case, so that case counts as a change and is logged.
    int32_t last = 307200;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.traffic);
        task_->externalSpeed = c.traffic;
        EXPECT_EQ(p2s::HostingSiteLimit(*task_), c.allowance);
        p2s::ApplyHostingSiteLimit(*task_, &last);
        EXPECT_EQ(last, c.allowance);
        // Two hosting connections share the allowance equally, so 53600 gives 26800 for each.
        EXPECT_EQ(task_->hostingConnectionLimit, c.allowance / 2);
        const std::vector<std::wstring> log = Log();
        EXPECT_EQ(Count(log, c.line), 1u);
        const bool cut = c.allowance <= 10240;
        EXPECT_EQ(Count(log, L"\x65ad\x6389\x6258\x7ad9\x8fde\x63a5 host0"), cut ? 1u : 0u);
        EXPECT_EQ(Count(log, L"\x65ad\x6389\x6258\x7ad9\x8fde\x63a5 host1"), cut ? 1u : 0u);
        // The source that is not a hosting site must never be cut.
        EXPECT_EQ(Count(log, L"host2"), 0u);
    }
    // The same allowance again writes no line.
    p2s::ApplyHostingSiteLimit(*task_, &last);
    // Log has already consumed the line of the third case, so a count of 0 proves that the
    // repeated call was silent.
    EXPECT_EQ(Count(Log(), L"\x6258\x7ad9\x7981\x7528"), 0u);
}

TEST_F(SourceManagement, SpeedLimitSplitsBetweenURLSourcesAndPeers) {
    struct Case {
        int limit;
        int32_t window;
    } cases[] = {{0, 0}, {30000000, 0}, {-5, 0}, {1000000, 250000}, {20971520, 5242880}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        // A value that no case expects, so that a window of 0 must have been written by the call
        // and cannot be left over.
        task_->rateWindow.limit = 77;
        p2s::SetTaskSpeedLimit(*task_, c.limit);
        EXPECT_EQ(task_->rateWindow.limit, c.window);
    }
}

}  // namespace
