// The download-status thread of a game item in virtual time: the background download's
// progress records, pause and resume, completion and the idle close of the package.
#include <gtest/gtest.h>

#include <algorithm>

#include "data_folders.h"
#include "download_worker.h"
#include "game_item.h"
#include "grydservice.h"
#include "item_doubles.h"
#include "sandbox_version.h"
#include "service_env.h"
#include "shared_helpers.h"
#include "item_fixture.h"
#include "virtual_clock.h"

namespace {

using gryd::CGrydGameItem;
using namespace grydtest;

// The same id goes into run() and into ReadDownloadStatus(), so the stored status is looked up for
// the item that ran.
const wchar_t* const kId = kItemId;

BSTR B(const wchar_t* text) { return Bstr(text); }

// Stands in for the desktop's open folder windows. A test fills `locations` before the status
// thread runs, and an empty list means that no folder is shown.
class WindowShell final : public gryd::ShellSeam {
public:
    void NotifyAssocChanged() override {}
    std::vector<std::wstring> OpenWindowLocations() override { return locations; }
    std::vector<std::wstring> locations;
};

// Drives the status thread step by step. Its waits run on the virtual clock, which moves only when
// NextWait() advances it, while the WaitFor() calls take real time until the thread has caught up.
struct Status : ItemCase {
    void SetUp() override {
        ItemCase::SetUp();
        gryd::SetShellSeam(&shell);
        // IdleTime() keeps the first value it reads, so it is dropped before and after each test;
        // otherwise one test's registry value would last into the next.
        gryd::ForgetIdleTimeForTest();
    }
    void TearDown() override {
        ItemCase::TearDown();
        gryd::SetShellSeam(nullptr);
        gryd::ForgetIdleTimeForTest();
    }
    void Make(const wchar_t* sText = nullptr, int rValue = 0) {
        GrydAppInfo record = Record();
        record.sText = B(sText);
        record.rValue = rValue;
        MakeItem(record);
    }
    // Loads the package; the status thread then parks in its first wait.
    void Load(const std::string& script) {
        // The script has to be in place before run() opens the package: once the thread keeps the
        // package open, a newly written script would not be read.
        client.Write(script);
        Make();
        LoadAgain();
    }
    void LoadAgain() {
        LaunchRequest request = {B(kId), nullptr, -1, 0, nullptr, -1, nullptr, nullptr, nullptr, nullptr};
        ASSERT_EQ(S_OK, item->run(&request));
        SysFreeString(request.commandLine);
        // Two steps are awaited: the run's worker has ended, and the status thread is parked.
        // NextWait() returns false when nothing is waiting, so a test that started earlier could
        // take a slow thread for an ended one.
        ASSERT_TRUE(wltest::WaitFor([&] { return !item->WorkerRunningForTest(); }));
        ASSERT_TRUE(wltest::WaitFor([&] { return clock.Waiting() > 0; }));
    }
    // Ends the status thread's current wait and waits until it parks in the next one (or
    // has ended); false when it had ended already.
    bool NextWait() {
        if (clock.Waiting() == 0) return false;
        // Taken before the clock moves, because the thread may enter its next wait as soon as
        // Advance() releases it.
        const int entered = clock.WaitsEntered();
        const DWORD end = clock.WaitEnd();
        // Moves exactly to the end of the wait. With the clock at 1000 and the wait ending at 3000
        // it advances by 2000, so the thread wakes at the tick it asked for.
        clock.Advance(end - clock.Ticks());
        // Waiting() alone could still count the old wait, so the number of entered waits must have
        // grown as well. Ended() stops the polling when the thread leaves instead of parking
        // again.
        const bool parked =
            wltest::WaitFor([&] { return (clock.WaitsEntered() > entered && clock.Waiting() > 0) || Ended(); });
        return parked && !Ended();
    }
    // The thread ended: nothing waits and no further wait began for a while.
    bool Ended() { return !item->StatusThreadRunningForTest(); }
    // Kind 2 is a progress record; the completion report has the same type 10 but kind 3, so it is
    // left out here.
    std::vector<RecordingSink::State> Progress() {
        std::vector<RecordingSink::State> out;
        for (const auto& s : sink.States())
            if (s.type == 10 && s.kind == 2) out.push_back(s);
        return out;
    }
    bool Reported(const std::string& text) {
        const auto texts = sink.StateTexts();
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    // Runs up to `seconds` of virtual time; the tick of the idle close, or 0.
    DWORD RunUntilClosed(DWORD seconds) {
        // The limit is checked between waits, so the last step may carry the clock past it by part
        // of one wait.
        const DWORD until = clock.Ticks() + seconds * 1000;
        while (clock.Ticks() < until) {
            if (!NextWait()) break;
        }
        // The idle close is recognised by its report, with both values all ones. After a close the
        // thread ends and the clock stands still, so the current tick is the tick of the close.
        for (const auto& state : sink.States())
            if (state.type == -10 && state.kind == 3 && state.a == 0xFFFFFFFFu && state.b == 0xFFFFFFFFu)
                return clock.Ticks();
        return 0;
    }

    VirtualClock clock;
    WindowShell shell;
};

TEST_F(Status, TheBackgroundDownloadReportsItsProgressUntilComplete) {
    // The first part is the total size, then come the fractions that successive reads return. The
    // listed process keeps the package in use, so no idle close cuts the run short.
    Load("stats=1000000:0.1,0.1,0.3,0.3,0.5,0.5,0.9999\nentries=Game|C:\\g\\bin\\game.exe\nprocesses=7\n");
    sink.Clear();
    // The first pass one second after the start, then one every two seconds.
    for (int i = 0; i < 12 && NextWait(); ++i) {
    }
    const auto progress = Progress();
    // Passes at 1, 3, 5 and so on up to 21 s give eleven records. The loop allows a twelfth step,
    // which shows that no progress follows completion.
    ASSERT_EQ(11u, progress.size());
    // Statistics every fifth pass: 0.3 after 1 s, 0.5 after 11 s, 0.9999 after 21 s.
    EXPECT_EQ(static_cast<int>((0.3 - 0.1) / 1 * 1000000 / 1000), progress[0].progress.rate);
    // Speed and remaining time are measured from the first fraction, 0.1, over the whole time
    // since the start. Here 0.2 in 1 s leaves 0.7, which takes 3.5 s and is cut to 3.
    EXPECT_EQ(static_cast<int>(1 / (0.3 - 0.1) * (1 - 0.3)), progress[0].progress.remaining);
    EXPECT_DOUBLE_EQ(0.3, progress[0].progress.fraction);
    EXPECT_EQ(1000000u, progress[0].a);
    EXPECT_EQ(static_cast<UINT32>(1000000 * 0.3), progress[0].b);
    // After 11 s the gain is 0.4 of 1000000: 400000 / 11 / 1000 is 36.36, cut to 36. The remaining
    // half takes 11 / 0.4 * 0.5 = 13.75 s, cut to 13.
    EXPECT_EQ(static_cast<int>((0.5 - 0.1) / 11 * 1000000 / 1000), progress[5].progress.rate);
    EXPECT_EQ(static_cast<int>(11 / (0.5 - 0.1) * (1 - 0.5)), progress[5].progress.remaining);
    EXPECT_DOUBLE_EQ(0.9999, progress[10].progress.fraction);
    // Between reads the speed drifts by -5 to +4 and never below 1.
    for (size_t i = 1; i < 10; ++i) {
        // Record 5 comes from a fresh read, where the speed falls from about 200 to 36, so the
        // drift limits do not apply to it. The loop stops before record 10 for the same reason.
        if (i == 5) continue;
        const int step = progress[i].progress.rate - progress[i - 1].progress.rate;
        EXPECT_GE(progress[i].progress.rate, 1) << i;
        if (progress[i].progress.rate > 1) {
            EXPECT_GE(step, -5) << i;
        }
        EXPECT_LE(step, 4) << i;
        EXPECT_EQ(progress[i].progress.fraction, progress[i - 1].progress.fraction) << i;
    }
    // Completion is reported although the script goes no higher than 0.9999, so the thread does
    // not wait for exactly 1.
    EXPECT_TRUE(Reported("10 3 100 0"));
    EXPECT_EQ(4, gryd::ReadDownloadStatus(kId));
    const auto texts = sink.StateTexts();
    EXPECT_EQ(1, std::count(texts.begin(), texts.end(), std::string("10 3 100 0")));
}

TEST_F(Status, PauseAndResumeSetTheTransferLimits) {
    Load("stats=1000:0.1\n");
    // Drops the calls made while loading, so that the journal holds only what pause and resume
    // cause.
    DeleteFileW((client.path() + L".journal").c_str());
    item->pauseDownload();
    // The thread gets a full pass to act on the pause before the resume is requested; without it
    // both requests could meet in one pass.
    ASSERT_TRUE(NextWait());
    item->resumeDownload();
    ASSERT_TRUE(NextWait());
    const auto journal = client.Journal();
    std::vector<std::string> limits;
    for (const auto& line : journal)
        if (line.rfind("package.setTransferLimit", 0) == 0) limits.push_back(line);
    // Pausing sets both limits to 0, and resuming sets both to the largest signed 32-bit number,
    // in the order 1, then 2.
    EXPECT_EQ((std::vector<std::string>{"package.setTransferLimit 1 0", "package.setTransferLimit 2 0",
                                        "package.setTransferLimit 1 2147483647",
                                        "package.setTransferLimit 2 2147483647"}),
              limits);
}

TEST_F(Status, AnIdlePackageClosesAfterTheIdleTime) {
    Load("stats=1000:1\nentries=Game|C:\\g\\bin\\game.exe\n");
    ASSERT_TRUE(NextWait());  // the first pass finds the download complete
    ASSERT_TRUE(Reported("10 3 100 0"));
    const DWORD complete = clock.Ticks();
    // Checks 60 s after completion (the idle time starts) and 62 s later (past 60000 ms).
    const DWORD closed = RunUntilClosed(600);
    ASSERT_NE(0u, closed);
    EXPECT_EQ(122000u, closed - complete);
    EXPECT_TRUE(Ended());
    EXPECT_TRUE(client.Count("app.closePackage") >= 1);
}

TEST_F(Status, SomePackagesStayOpenHoweverLongTheyAreIdle) {
    // Each case changes one thing against the idle package that does close: a record field, a
    // running process or an open folder window.
    struct Case {
        const char* name;
        const wchar_t* sText;
        int rValue;
        const char* script;
        bool folderShown;
    } cases[] = {
        {"sText 1", L"1", 0, "stats=1000:1\nentries=Game|C:\\g\\game.exe\n", false},
        {"rValue", nullptr, 3, "stats=1000:1\nentries=Game|C:\\g\\game.exe\n", false},
        {"running", nullptr, 0, "stats=1000:1\nentries=Game|C:\\g\\game.exe\nprocesses=9\n", false},
        {"folder shown", nullptr, 0, "stats=1000:1\nentries=Game|C:\\g\\start\\game.exe\n", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shell.locations.clear();
        // The window shows C:\g\sub while the entry lies in C:\g\start. They share only the parent
        // C:\g, so a window outside the entry's own folder also keeps the package open.
        if (c.folderShown) shell.locations.push_back(L"file:///C:/g/sub");
        client.Write(c.script);
        Make(c.sText, c.rValue);
        LaunchRequest request = {B(kId), nullptr, -1, 0, nullptr, -1, nullptr, nullptr, nullptr, nullptr};
        ASSERT_EQ(S_OK, item->run(&request));
        SysFreeString(request.commandLine);
        ASSERT_TRUE(wltest::WaitFor([&] { return !item->WorkerRunningForTest(); }));
        ASSERT_TRUE(wltest::WaitFor([&] { return clock.Waiting() > 0; }));
        EXPECT_EQ(0u, RunUntilClosed(600));
        EXPECT_EQ(0, client.Count("app.closePackage"));
        // Closing the item ends the thread's wait at once.
        ASSERT_EQ(S_OK, item->close(1));
        // Checked without waiting: close() must not return before the thread has ended.
        EXPECT_TRUE(Ended());
        // A count of 0 shows that no thread still holds the item. The pointer is then cleared
        // because the object is gone.
        EXPECT_EQ(0u, item->Release());
        item = nullptr;
        // RunUntilClosed() searches all reports in the sink, so those of this case must not reach
        // the next one. The journal is deleted likewise, as the closePackage count has to start at
        // 0.
        sink.Clear();
        DeleteFileW((client.path() + L".journal").c_str());
    }
}

TEST_F(Status, TheIdleTimeComesFromTheRegistryWhenLongEnough) {
    struct Case {
        // 30000 is below the minimum, so 60000 is used instead; 120000 is long enough and taken as
        // it is.
        DWORD value, expected;
    } cases[] = {{30000, 60000}, {120000, 120000}};
    HKEY key = nullptr;
    // Writing below HKEY_LOCAL_MACHINE needs administrator rights; without them the test stops
    // here.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Lorrow\\LW\\debug", 0, nullptr, 0,
                                             KEY_SET_VALUE, nullptr, &key, nullptr));
    for (const Case& c : cases) {
        RegSetValueExW(key, L"normalapptime", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&c.value), sizeof c.value);
        gryd::ForgetIdleTimeForTest();
        EXPECT_EQ(c.expected, gryd::IdleTime()) << c.value;
        // Read once: a later change is not seen.
        const DWORD other = 500000;
        RegSetValueExW(key, L"normalapptime", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&other), sizeof other);
        EXPECT_EQ(c.expected, gryd::IdleTime()) << c.value;
    }
    RegDeleteValueW(key, L"normalapptime");
    RegCloseKey(key);
    gryd::ForgetIdleTimeForTest();
    EXPECT_EQ(60000u, gryd::IdleTime());
}

}  // namespace
