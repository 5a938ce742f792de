#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "test_env.h"
#include "upgrade_runner.h"
#include "zel/clock.h"

namespace {
using namespace ZELUP;

// Virtual time: every sleep moves the clock on at once (and yields), so the runner's waits of
// seconds pass in a moment.
class VirtualClock : public Zel::IClockSource {
public:
    uint32_t TickCount() override { return now_.load(); }
    void Sleep(uint32_t ms) override {
        // Each sleeping thread adds its own wait, so with two threads polling, virtual time runs
        // faster than either of them counts. A lower bound on elapsed time can be tested, an exact
        // value cannot.
        now_ += ms;
        ::Sleep(1);
    }
    // 156250 units of 100 ns are 15.625 ms.
    uint32_t TimeIncrement100ns() override { return 156250; }

private:
    // Atomic because the runner's main and finish threads read and advance it at the same time.
    std::atomic<uint32_t> now_{1000};
};

// The result of the read is dropped: the second-instance test expects a journal nobody wrote to
// compare as an empty text.
std::string Read(const std::wstring& path) {
    std::string text;
    wltest::ReadWholeFile(path, &text);
    return text;
}

// rfind with position 0 can match at the start of the line alone, so this is a starts-with test
// and does not scan the line.
size_t IndexOf(const std::vector<std::string>& lines, const std::string& prefix) {
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].rfind(prefix, 0) == 0) return i;
    return std::string::npos;
}

// Starts without an engine: SetUp copies just the ini file, and a test that needs the library
// calls WithDouble before RunUpgrade.
class RunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        Zel::SetClockSource(&clock_);
        folder_ = temp_.path() + L"\\";
        journal_ = temp_.Path(L"journal.txt");
        SetEnvironmentVariableW(L"WARELOOM_ZELDOUBLE_JOURNAL", journal_.c_str());
        SetEnvironmentVariableW(L"WARELOOM_RECORDER_JOURNAL", journal_.c_str());
        SetEnvironmentVariableW(L"WARELOOM_ZELDOUBLE_SCRIPT", temp_.Path(L"script.txt").c_str());
        std::wstring ini = std::wstring(ZELRUN_DIST_DIR) + L"\\zelupd.ini";
        ASSERT_TRUE(CopyFileW(ini.c_str(), (folder_ + L"zelupd.ini").c_str(), FALSE));
    }
    void TearDown() override {
        // The clock is a member of the fixture, so it has to be unhooked before the fixture is
        // destroyed.
        Zel::SetClockSource(nullptr);
        SetEnvironmentVariableW(L"WARELOOM_ZELDOUBLE_JOURNAL", nullptr);
        SetEnvironmentVariableW(L"WARELOOM_RECORDER_JOURNAL", nullptr);
        SetEnvironmentVariableW(L"WARELOOM_ZELDOUBLE_SCRIPT", nullptr);
    }
    // May be called again in the same test, since the copy overwrites. The library must be
    // unloaded by then, because Windows refuses to overwrite a loaded DLL.
    void WithDouble(const std::string& script) {
        std::wstring dll = std::wstring(ZELRUN_DOUBLE_DIR) + L"\\zellivx.dll";
        ASSERT_TRUE(CopyFileW(dll.c_str(), (folder_ + L"zellivx.dll").c_str(), FALSE));
        ASSERT_TRUE(wltest::WriteWholeFile(temp_.Path(L"script.txt"), script));
    }
    std::vector<std::string> Journal() const { return wltest::SplitLines(Read(journal_), true); }

    VirtualClock clock_;
    wltest::TempFolder temp_;
    std::wstring folder_;
    std::wstring journal_;
};

// "-s" at the very end counts because a blank is appended before the search; "-sx" and "-s-" have
// no blank after the s. "-S" needs none, so "-Sfoo" is silent too.
TEST(ZelrunCommandLine, SilentWordsAndEngineText) {
    struct Case {
        const wchar_t* line;
        bool silent;
    } cases[] = {
        {L"-s", true},
        {L"\"C:\\Wareloom\\zelrun.exe\" -s", true},
        {L"-s -x", true},
        {L"x -Sfoo", true},
        {L"-S", true},
        {L"-sx", false},
        {L"\"C:\\Wareloom\\zelrun.exe\"", false},
        {L"", false},
        {L"-s-", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(UI::IsSilentCommandLine(c.line), c.silent) << std::string(c.line, c.line + wcslen(c.line));
    EXPECT_EQ(UI::EngineCommandText(L""), L" -cfg zelrun.kid -Product Wareloom");
    // Two blanks follow "-s": one is added after a command line that is not empty, the other
    // begins the fixed part.
    EXPECT_EQ(UI::EngineCommandText(L"-s"), L"-s  -cfg zelrun.kid -Product Wareloom");
}

// LoadEngine fails, the result keeps its initial 0, and deleting the callback still shows the
// closing balloon. No update event came, so its key is update_finishnew.
TEST_F(RunnerTest, WithoutAnEngineTheRunGivesZeroAfterItsBalloons) {
    UI::UpgradeRunner runner(folder_);
    EXPECT_EQ(runner.RunUpgrade(L"zelrun.exe"), 0);
    EXPECT_EQ(runner.Observations().balloons, (std::vector<std::wstring>{L"update_ing", L"update_finishnew"}));
}

TEST_F(RunnerTest, ASecondInstanceGivesOneAtOnceAndLeavesTheEngineAlone) {
    WithDouble("");
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr), release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    struct Holder {
        HANDLE held, release;
    } h{held, release};
    // The mutex has to be held by another thread: ownership is per thread and recursive, so a
    // runner on the holder's own thread would get it again at once.
    HANDLE thread = CreateThread(
        nullptr, 0,
        [](void* p) -> DWORD {
            auto* h = static_cast<Holder*>(p);
            HANDLE m = CreateMutexW(nullptr, TRUE, L"Quorvane Antivirus Update Mutex Mini");
            SetEvent(h->held);
            WaitForSingleObject(h->release, INFINITE);
            ReleaseMutex(m);
            CloseHandle(m);
            return 0;
        },
        &h, 0, nullptr);
    // Without this wait the runner could create the mutex first and the test would prove nothing.
    ASSERT_EQ(WaitForSingleObject(held, 30000), WAIT_OBJECT_0);
    UI::UpgradeRunner runner(folder_);
    EXPECT_EQ(runner.RunUpgrade(L"-s"), 1);
    SetEvent(release);
    WaitForSingleObject(thread, 30000);
    CloseHandle(thread);
    CloseHandle(held);
    CloseHandle(release);
    EXPECT_EQ(Read(journal_), "") << "the engine was not even loaded";
}

// Event 3 gives update_isnew during the run, and the flags it sets select update_finish when the
// callback is deleted.
TEST_F(RunnerTest, CallsTheEngineInOrderAndShowsIsNewThenFinish) {
    WithDouble("update update:3\n");
    UI::UpgradeRunner runner(folder_);
    EXPECT_EQ(runner.RunUpgrade(L"zelrun.exe"), 1);
    EXPECT_EQ(runner.Observations().balloons,
              (std::vector<std::wstring>{L"update_ing", L"update_isnew", L"update_finish"}));
    auto lines = Journal();
    std::vector<std::string> order = {"double\tDllGetClassObject",
                                      "double\tQueryProduct {7A4B23C8-3C71-4fe0-97B2-613F8F94D0C9} 404",
                                      "double\tInitialize zelrun.exe  -cfg zelrun.kid -Product Wareloom",
                                      "double\tSetCallBack",
                                      "double\tSetOption -online",
                                      "double\tcheck begins",
                                      "double\tdownload begins",
                                      "double\tupdate begins",
                                      "double\tOnUpdateEvent 3 = 1",
                                      "double\tUninitialize",
                                      "double\tRelease",
                                      "double\tunloaded"};
    // Start of the part still to be searched. A match at index 2 of the rest moves it on by 3, so
    // every step must come after the one before it, while other lines may lie between.
    size_t at = 0;
    for (const auto& step : order) {
        size_t i = IndexOf(std::vector<std::string>(lines.begin() + at, lines.end()), step);
        ASSERT_NE(i, std::string::npos) << step << "\n" << Read(journal_);
        at += i + 1;
    }
}

// Event 6 marks the run as closed by its own balloon, so the callback's destructor adds none.
TEST_F(RunnerTest, AfterEventSixNoFinalBalloon) {
    WithDouble("update update:6\n");
    UI::UpgradeRunner runner(folder_);
    EXPECT_EQ(runner.RunUpgrade(L""), 1);
    EXPECT_EQ(runner.Observations().balloons, (std::vector<std::wstring>{L"update_ing", L"update_refinish"}));
}

TEST_F(RunnerTest, SilentRunsShowNothing) {
    WithDouble("update update:3\n");
    UI::UpgradeRunner runner(folder_);
    EXPECT_EQ(runner.RunUpgrade(L"\"C:\\Wareloom\\zelrun.exe\" -s"), 1);
    EXPECT_TRUE(runner.Observations().balloons.empty());
}

TEST_F(RunnerTest, AFailedEngineCallGivesZeroAndStillClosesTheEngine) {
    for (const char* which : {"query", "init", "callback"}) {
        // The passes share one journal path; lines of the previous pass would satisfy the checks
        // of this one.
        DeleteFileW(journal_.c_str());
        WithDouble(std::string("fail ") + which + "\n");
        UI::UpgradeRunner runner(folder_);
        EXPECT_EQ(runner.RunUpgrade(L"-s"), 0) << which;
        auto lines = Journal();
        // Whichever setup call fails, no worker is started, yet the engine is uninitialized and
        // unloaded.
        EXPECT_EQ(IndexOf(lines, "double\tcheck begins"), std::string::npos) << which;
        EXPECT_NE(IndexOf(lines, "double\tUninitialize"), std::string::npos) << which;
        EXPECT_NE(IndexOf(lines, "double\tunloaded"), std::string::npos) << which;
    }
}

TEST_F(RunnerTest, EventTwentySixStartsTheHelperAfterTheEngineIsUnloaded) {
    std::string self = std::string(temp_.path().begin(), temp_.path().end()) + "\\self\\";
    temp_.MakeFolder(L"self");
    std::wstring recorder = std::wstring(ZELRUN_STANDIN_DIR) + L"\\zelrun.exe";
    // CreateProcessW goes by the file's contents, not its extension, so a program named .DAT
    // starts.
    ASSERT_TRUE(CopyFileW(recorder.c_str(), temp_.Path(L"self\\ZelliveSelf.DAT").c_str(), FALSE));
    WithDouble("update self:" + self + "\n");
    UI::UpgradeRunner runner(folder_);
    EXPECT_EQ(runner.RunUpgrade(L"-s"), 1);
    EXPECT_EQ(runner.SelfUpdateFolder(), std::wstring(self.begin(), self.end()));
    std::vector<std::string> lines;
    // The helper is a separate process that virtual time does not reach, so this polls in real
    // time, for about 30 s (300 times 100 ms) at the least before giving up.
    for (int i = 0; i < 300; ++i) {
        lines = Journal();
        bool started = false;
        for (const auto& line : lines) started = started || line.find("ZelliveSelf.DAT") != std::string::npos;
        if (started) break;
        ::Sleep(100);
    }
    size_t unloaded = IndexOf(lines, "double\tunloaded");
    size_t helper = std::string::npos;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find("ZelliveSelf.DAT") != std::string::npos) helper = i;
    ASSERT_NE(unloaded, std::string::npos) << Read(journal_);
    ASSERT_NE(helper, std::string::npos) << Read(journal_);
    EXPECT_LT(unloaded, helper);
}

// The end-of-process hook is a plain function pointer without a context argument, so its state has
// to be global.
HANDLE g_release = nullptr;
std::atomic<int> g_endCode{-1};
// Stands in for ExitProcess: it notes the code and sets the event, which lets the stuck check
// return and the run finish inside the test process.
void ReleaseInsteadOfEnding(int code) {
    g_endCode = code;
    SetEvent(g_release);
}

// Notify 25 starts a finish thread. It waits 2500 ms, sends -exitthread, waits another 120000 ms
// and then calls the hook, all while RunUpgrade is still waiting for the worker.
TEST_F(RunnerTest, AStageThatNeverReturnsIsAskedToStopAndNeverKilled) {
    g_release = CreateEventW(nullptr, TRUE, FALSE, L"WareloomZelDoubleRelease");
    // The event is named, so the call above may open an existing one that is already set.
    ResetEvent(g_release);
    g_endCode = -1;
    WithDouble("check notify:25 stay\n");
    UI::UpgradeRunner runner(folder_);
    runner.SetEndProcess(&ReleaseInsteadOfEnding);
    uint32_t before = clock_.TickCount();
    EXPECT_EQ(runner.RunUpgrade(L"-s"), 1);
    EXPECT_GE(clock_.TickCount() - before, UI::UpgradeRunner::kWorkerGraceMs);
    EXPECT_EQ(g_endCode.load(), 1) << "the process would end with the run's code";
    EXPECT_EQ(runner.Observations().endedWithoutUninitialize, 1);
    auto lines = Journal();
    size_t begins = IndexOf(lines, "double\tcheck begins on ");
    ASSERT_NE(begins, std::string::npos) << Read(journal_);
    // The rest of the line is the worker's thread id; the -exitthread option has to name this same
    // thread.
    std::string worker = lines[begins].substr(std::string("double\tcheck begins on ").size());
    size_t exitThread = IndexOf(lines, "double\tSetOption -exitthread " + worker);
    size_t released = IndexOf(lines, "double\treleased");
    ASSERT_NE(exitThread, std::string::npos) << Read(journal_);
    ASSERT_NE(released, std::string::npos);
    EXPECT_LT(exitThread, released);
    EXPECT_NE(IndexOf(lines, "double\tcheck returns"), std::string::npos) << "the worker left on its own";
    CloseHandle(g_release);
}

TEST_F(RunnerTest, IndexRetriesAreAnsweredThreeTimesThenRefused) {
    WithDouble("check retry30\n");
    UI::UpgradeRunner runner(folder_);
    EXPECT_EQ(runner.RunUpgrade(L"-s"), 1);
    std::vector<std::string> answers;
    // The answer is the last character of the line. The counter goes 1, 2, 3, 4 and the fourth
    // value is the first above the limit.
    for (const auto& line : Journal())
        if (line.rfind("double\tOnDownloadError 30 = ", 0) == 0) answers.push_back(line.substr(line.size() - 1));
    EXPECT_EQ(answers, (std::vector<std::string>{"1", "1", "1", "0"}));
}

}  // namespace
