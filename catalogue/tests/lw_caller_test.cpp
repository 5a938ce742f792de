// The game-service client against the stand-in gryd.dll: start, progress threads, delete
// and run requests, the service's events and the installed version from app.dsc. Timed
// waits run on the virtual clock unless a case measures real time.
#include "engine_log.h"
#include "lw_caller.h"
#include "registry.h"
#include "service_test_support.h"
#include "xmlcfg.h"
#include <gtest/gtest.h>
#include <algorithm>
#include <atomic>

using namespace cattest;
using namespace svctest;

namespace {

const wchar_t kId[] = L"{6F1C2A10-0000-4000-8000-000000000001}";
// The same id as kId in narrow characters. Script lines and journal lines are matched by their
// text, so the two spellings have to stay identical, braces and upper case included.
const char kIdA[] = "{6F1C2A10-0000-4000-8000-000000000001}";

class GameServiceClient : public ServiceTest {
protected:
    // The script has to be in place before GetInstance, because that call already starts the
    // service. A client whose start failed is still returned with both callbacks set, so tests
    // check IsInitialized themselves.
    CLWCaller* Start(const std::string& script) {
        standIn.Script(script);
        CLWCaller* client = CLWCaller::GetInstance();
        if (client) {
            client->SetCallBack(&callback);
            client->SetProgressFunction(&GameServiceClient::Record, this);
        }
        return client;
    }
    // Called by the client while it follows an install, outside the test's own thread, hence the
    // lock around the list. The fixture arrives as the context pointer, and a non-zero return
    // value ends the following.
    static long Record(const wchar_t*, double percent, void* context) {
        auto* self = static_cast<GameServiceClient*>(context);
        std::lock_guard<std::mutex> hold(self->lock);
        self->reported.push_back(percent);
        return self->answer;
    }
    // Hands out a copy made under the lock, so a test can compare it while another report is being
    // added.
    std::vector<double> Reported() {
        std::lock_guard<std::mutex> hold(lock);
        return reported;
    }
    // Keeps the calls whose first 15 characters are "CBInstallResult", in the order they came, so
    // back() is the latest result.
    std::vector<std::wstring> Results() {
        std::vector<std::wstring> out;
        for (const auto& call : callback.Calls())
            if (call.compare(0, 15, L"CBInstallResult") == 0) out.push_back(call);
        return out;
    }
    // Builds the line the callback records for kId: Result(0, 0) ends in " 0 0", success first and
    // then the error.
    std::wstring Result(long success, long error) {
        return std::wstring(L"CBInstallResult ") + kId + L" " + std::to_wstring(success) + L" " + std::to_wstring(error);
    }

    // Declared before clockScope, which takes its address: members are built in this order and
    // destroyed in reverse, so the clock outlives the scope.
    VirtualClock clock;
    ClockScope clockScope{&clock};
    std::mutex lock;
    std::vector<double> reported;
    long answer = 0;
};

TEST_F(GameServiceClient, InitializeHandsTheServiceItsCallbackAndTheUnpackedGameLibrary) {
    CLWCaller* client = Start("");
    ASSERT_TRUE(client && client->IsInitialized());
    const auto init = standIn.JournalLines("initGrydCore");
    ASSERT_EQ(1u, init.size());
    EXPECT_EQ("initGrydCore callback=set app=Wareloom lib=" + Utf8(program.root.Path()) + "data\\gamelib.xml exists=1",
              init[0]);
    EXPECT_FALSE(FileExists(program.Data(L"gamelib.xml")));  // deleted once the service has read it
    CLWCaller::ReleaseInstance();
    EXPECT_EQ(1u, standIn.JournalLines("uninitGrydCore").size());
    EXPECT_EQ(1u, standIn.JournalLines("release service").size());
}

TEST_F(GameServiceClient, FailedStartIsTriedAgainAtTheNextUse) {
    // A failed start still gives a client object, and it is this same use of GetInstance that
    // tries again once the script no longer fails. The two initGrydCore lines are the failed and
    // the successful attempt.
    CLWCaller* client = Start("initfail 80004005\n");
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->IsInitialized());
    EXPECT_EQ(E_FAIL, client->InstallApp(kId));  // no service object
    standIn.Script("");
    EXPECT_TRUE(CLWCaller::GetInstance()->IsInitialized());
    EXPECT_EQ(2u, standIn.JournalLines("initGrydCore").size());
}

// Only from the folder the host names: a gryd.dll in the current folder is never loaded.
TEST_F(GameServiceClient, WithoutTheLibraryInTheServiceFolderNothingIsLoaded) {
    TempFolder empty;
    CLWCaller::SetServiceFolder(empty.Path());
    wchar_t saved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved);
    ASSERT_TRUE(SetCurrentDirectoryW(standIn.Folder().c_str()));
    CLWCaller* client = CLWCaller::GetInstance();
    const long again = client ? client->Initialize() : 0;
    SetCurrentDirectoryW(saved);
    ASSERT_TRUE(client);
    EXPECT_FALSE(client->IsInitialized());
    EXPECT_EQ(2, again);
    EXPECT_TRUE(standIn.Journal().empty());
}

// One scripted follow. A poll line gives the id, the percentage, the state and the error kind; the
// remaining fields are what the store must see.
struct ProgressCase {
    const char* label;
    std::string script;
    std::vector<double> reported;  // by the second install when there are two
    long success, error;
    int installs;
    // In the openfail case the HRESULT 80004005 comes back as its low 16 bits, 0x4005, both from
    // InstallApp and in the result.
    long installResult = 0;  // of the last InstallApp
    bool polled = true;
    const wchar_t* id = kId;  // what the store installs
};

// GoogleTest finds this overload by name and prints the label in failure messages instead of the
// bytes of the struct.
void PrintTo(const ProgressCase& c, std::ostream* out) { *out << c.label; }

class ProgressPolling : public GameServiceClient, public ::testing::WithParamInterface<ProgressCase> {};

TEST_P(ProgressPolling, ReportsClampedValuesAndEndsAsTheRecordSays) {
    const ProgressCase& c = GetParam();
    CLWCaller* client = Start(c.script);
    ASSERT_TRUE(client && client->IsInitialized());
    for (int i = 1; i <= c.installs; ++i) {
        {
            // Cleared before each install, so the comparison after the loop sees the last install
            // alone. A follow may not be running here, since the previous turn waited for its
            // result.
            std::lock_guard<std::mutex> hold(lock);
            reported.clear();
        }
        EXPECT_EQ(c.installResult, client->InstallApp(c.id));
        // The callback counts results over the whole test, so turn i waits for i of them, and the
        // second install cannot start before the first has ended.
        ASSERT_TRUE(callback.WaitForResults(static_cast<size_t>(i)));
    }
    EXPECT_EQ(c.reported, Reported());
    EXPECT_EQ(std::wstring(L"CBInstallResult ") + c.id + L" " + std::to_wstring(c.success) + L" " +
                  std::to_wstring(c.error),
              Results().back());
    EXPECT_EQ(c.polled, !standIn.JournalLines("getAppProgress").empty());
}

// KeptPercentageWins: the first install uses up the two 60 lines, the second reads 40, reports the
// kept 60 and then 100. AboveHundredIsHundred: 150 is reported as 100 but does not end the follow,
// so the end is judged by the service's own number; the next poll, with kind 4, ends it and gives
// the second 100. Kind 4 fails even in state 0, while state 2 passes its kind on, here 26. A
// failing poll or a missing entry reports no percentage and ends with 0 0.
INSTANTIATE_TEST_SUITE_P(Cases, ProgressPolling, ::testing::Values(
    // The first install ends at 60 (stopped); the second starts from the kept 60.
    ProgressCase{"KeptPercentageWins",
                 std::string("poll ") + kIdA + " 60 0 0\npoll " + kIdA + " 60 1 20\npoll " + kIdA + " 40 0 0\npoll " + kIdA +
                     " 100 0 0\n",
                 {60, 100}, 1, 0, 2},
    ProgressCase{"AboveHundredIsHundred", std::string("poll ") + kIdA + " 150 0 0\npoll " + kIdA + " 150 0 4\n",
                 {100, 100}, 0, 4, 1},
    ProgressCase{"NegativeIsZero", std::string("poll ") + kIdA + " -5 0 0\npoll " + kIdA + " 100 0 0\n", {0, 100}, 1, 0, 1},
    ProgressCase{"ExactlyHundredSucceeds", std::string("poll ") + kIdA + " 100 0 0\n", {100}, 1, 0, 1},
    ProgressCase{"KindFourFails", std::string("poll ") + kIdA + " 30 0 4\n", {30}, 0, 4, 1},
    ProgressCase{"FailedStatePassesTheKind", std::string("poll ") + kIdA + " 30 2 26\n", {30}, 0, 26, 1},
    ProgressCase{"FailingPollEndsWithNothing", std::string("poll ") + kIdA + " fail\n", {}, 0, 0, 1},
    // openApp fails: nothing was started, the failure is the end, at once
    ProgressCase{"FailedOpenIsReportedAtOnce",
                 std::string("openfail ") + kIdA + " 80004005\npoll " + kIdA + " 10 2 21\n", {}, 0, 0x4005, 1, 0x4005,
                 false},
    // S_FALSE: the service has no entry for the id
    ProgressCase{"NoEntryEndsTheFollow", "poll {B} 30 0 0\n", {}, 0, 0, 1},
    // the service keeps its entries under the upper-case id
    ProgressCase{"LowerCaseIdIsFollowedToItsEnd", std::string("poll ") + kIdA + " 100 0 0\n", {100}, 1, 0, 1, 0, true,
                 L"{6f1c2a10-0000-4000-8000-000000000001}"}),
    [](const ::testing::TestParamInfo<ProgressCase>& info) { return std::string(info.param.label); });

TEST_F(GameServiceClient, NonZeroProgressAnswerEndsTheFollowing) {
    CLWCaller* client = Start(std::string("poll ") + kIdA + " 20 0 0\n");
    ASSERT_TRUE(client && client->IsInitialized());
    // Set before InstallApp so that the very first report already gets it. A percentage of 20
    // would not end the follow by itself, and the single recorded value shows that no second
    // report came.
    answer = 1;
    client->InstallApp(kId);
    ASSERT_TRUE(callback.WaitForResults(1));
    EXPECT_EQ(std::vector<double>{20}, Reported());
    EXPECT_EQ(Result(0, 0), Results().back());
}

// The checker that gave the progress function may be destroyed right after it took the
// function back: no call into it may still be under way then.
TEST_F(GameServiceClient, TakingTheProgressFunctionBackWaitsForACallUnderWay) {
    // Sleep in the callback below is real time, so the client's waits must be real as well.
    ClockScope real(nullptr);
    CLWCaller* client = Start(std::string("poll ") + kIdA + " 20 0 0\n");
    struct Slow {
        // Written by the progress thread and read by the test, hence atomic. Equal counts mean
        // that no call is inside the function.
        std::atomic<int> entered{0}, left{0};
        static long Call(const wchar_t*, double, void* context) {
            auto* self = static_cast<Slow*>(context);
            ++self->entered;
            Sleep(300);
            ++self->left;
            return 0;
        }
    } slow;
    // Takes the place of the Record function that Start has set.
    client->SetProgressFunction(&Slow::Call, &slow);
    client->InstallApp(kId);
    ASSERT_TRUE(WaitUntil([&] { return slow.entered.load() > 0; }));
    // The context pointer names the function to take back. Without the wait inside this call,
    // entered would be 1 and left still 0 in the next line.
    client->ClearProgressFunction(&slow);
    EXPECT_EQ(slow.entered.load(), slow.left.load());
    const int calls = slow.entered.load();
    Sleep(700);  // the thread keeps polling, without the function
    EXPECT_EQ(calls, slow.entered.load());
    // Ends the follow and waits for its result, so no progress thread is left running when the
    // test ends.
    client->StopApp(kId);
    ASSERT_TRUE(callback.WaitForResults(1, 5000));
}

TEST_F(GameServiceClient, StopEndsTheProgressThreadWithinOnePeriod) {
    ClockScope real(nullptr);  // real waits: the thread must not sleep through the stop
    CLWCaller* client = Start(std::string("poll ") + kIdA + " 20 0 0\n");
    client->InstallApp(kId);
    // Waits for a first report, so that the stop meets a running thread and not one still
    // starting.
    ASSERT_TRUE(WaitUntil([&] { return !Reported().empty(); }));
    const DWORD before = GetTickCount();
    EXPECT_EQ(0, client->StopApp(kId));
    ASSERT_TRUE(callback.WaitForResults(1, 5000));
    // Less than the 500 ms between two polls: the stop has to wake the waiting thread, not be
    // noticed after the wait.
    EXPECT_LT(GetTickCount() - before, 500u);
    EXPECT_EQ(Result(0, 0), Results().back());
    EXPECT_EQ(1u, standIn.JournalLines(std::string("stopApp ") + kIdA).size());
    // A stop without a running thread still reaches the service.
    EXPECT_EQ(0, client->StopApp(L"{6F1C2A10-0000-4000-8000-0000000000FF}"));
    EXPECT_EQ(1u, standIn.JournalLines("stopApp {6F1C2A10-0000-4000-8000-0000000000FF}").size());
}

TEST_F(GameServiceClient, UnInitializeEndsEveryProgressThreadAndReportsIt) {
    ClockScope real(nullptr);
    CLWCaller* client = Start(std::string("poll ") + kIdA + " 20 0 0\npoll {B} 30 0 0\n");
    client->InstallApp(kId);
    client->InstallApp(L"{B}");
    ASSERT_TRUE(WaitUntil([&] { return Reported().size() >= 2; }));
    CLWCaller::ReleaseInstance();  // returns only when both threads are gone
    // Read without waiting: each thread delivers its result before it ends, and ReleaseInstance
    // has waited for both.
    EXPECT_EQ(2u, Results().size());
    EXPECT_EQ(1u, standIn.JournalLines("uninitGrydCore").size());
}

struct DeleteCase {
    const char* label;
    std::string script;
    long result;
    ULONGLONG virtualMs;  // at least this much virtual time passed
    size_t deleteCalls;
};

void PrintTo(const DeleteCase& c, std::ostream* out) { *out << c.label; }

class DeleteRequests : public GameServiceClient, public ::testing::WithParamInterface<DeleteCase> {};

TEST_P(DeleteRequests, RetryAndWaitAsTheServiceAnswers) {
    const DeleteCase& c = GetParam();
    CLWCaller* client = Start(c.script);
    const ULONGLONG before = clock.Now();
    EXPECT_EQ(c.result, client->DeleteApp(kId));
    // DeleteApp's waits advance the virtual clock, so the minute of the longest case costs no real
    // minute. The upper bound, one second more, catches an extra retry.
    EXPECT_GE(clock.Now() - before, c.virtualMs);
    EXPECT_LT(clock.Now() - before, c.virtualMs + 1000);
    EXPECT_EQ(c.deleteCalls, standIn.JournalLines(std::string("deleteApp ") + kIdA).size());
}

const std::string kInitialised = std::string("initialised ") + kIdA + "\n";

// Tries are one second apart and there are at most four: three failures cost three waits, 3000 ms,
// and the fourth call succeeds. With four failures the calls and the time are the same, but the
// answer is -1 and no fifth try follows. An accepted delete whose end event never comes answers 1
// after 60000 ms and is not repeated.
INSTANTIATE_TEST_SUITE_P(Cases, DeleteRequests, ::testing::Values(
    DeleteCase{"EndEventAnswersZero", kInitialised, 0, 0, 1},
    DeleteCase{"ThreeFailuresThenSuccess", kInitialised + "deletefail " + kIdA + " 3\n", 0, 3000, 4},
    DeleteCase{"FourFailuresAnswerMinusOne", kInitialised + "deletefail " + kIdA + " 4\n", -1, 3000, 4},
    DeleteCase{"NoEndEventAnswersOneAfterAMinute", kInitialised + "deletedone " + kIdA + " never\n", 1, 60000, 1},
    DeleteCase{"NotInitialisedAnswersMinusOne", "", -1, 0, 0}),
    [](const ::testing::TestParamInfo<DeleteCase>& info) { return std::string(info.param.label); });

TEST_F(GameServiceClient, RunAndUpdateOfAnUninitialisedApplicationCallNothing) {
    CLWCaller* client = Start("");
    EXPECT_EQ(-1, client->RunApp(kId, L"game.exe"));
    EXPECT_EQ(-1, client->UpdateApp(kId));
    EXPECT_TRUE(standIn.JournalLines("openApp").empty());
    EXPECT_TRUE(standIn.JournalLines("updateApp").empty());
    standIn.Script(kInitialised);
    // The client is released so that the second half runs against a service started anew with the
    // initialised line.
    CLWCaller::ReleaseInstance();
    client = Start(kInitialised);
    EXPECT_EQ(0, client->RunApp(kId, L"game.exe -w"));
    // The command line arrives whole, arguments included, and the refused call above has left no
    // openApp line of its own.
    EXPECT_EQ(std::vector<std::string>{std::string("openApp ") + kIdA + " cmd=game.exe -w run=1"},
              standIn.JournalLines("openApp"));
}

TEST_F(GameServiceClient, EventsReachTheStoreCallbackAndTheService) {
    CLWCaller* client = Start(std::string("onopen ") + kIdA + " 3\nonopen " + kIdA + " 10\nonopen " + kIdA +
                              " 9 DirectX9\nonopen " + kIdA + " 2\nonopen " + kIdA + " 9\npoll " + kIdA + " 100 0 0\n");
    client->InstallApp(kId);
    ASSERT_TRUE(callback.WaitForResults(1));
    const auto calls = callback.Calls();
    EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), std::wstring(L"CBProcessCreated ") + kId));
    EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), std::wstring(L"CBProcessCreatedFailed ") + kId));
    // The dependency question is answered 0, with or without a name.
    EXPECT_EQ((std::vector<std::string>{"event 9 answer=0", "event 9 answer=0"}), standIn.JournalLines("event 9 answer"));
    // A stop request is passed back to the service.
    EXPECT_EQ(1u, standIn.JournalLines(std::string("stopApp ") + kIdA).size());
}

// One arrangement of registry and file. A null key writes no path at all, and an empty document
// writes no app.dsc.
struct AppInfoCase {
    const char* label;
    const wchar_t* key;  // where "path" is written
    std::wstring document;
    bool trailingNul;
    const wchar_t* version;
};

void PrintTo(const AppInfoCase& c, std::ostream* out) { *out << c.label; }

class ApplicationDescription : public GameServiceClient, public ::testing::WithParamInterface<AppInfoCase> {};

TEST_P(ApplicationDescription, GivesTheFirstNonEmptyVersion) {
    const AppInfoCase& c = GetParam();
    MachineKey lorrow(std::wstring(L"SOFTWARE\\lorrow\\zavo\\apps\\") + kId);
    MachineKey own(std::wstring(L"SOFTWARE\\Meridax\\Wareloom\\apps\\") + kId);
    TempFolder folder;
    if (c.key) {
        wlcom::RegKey key;
        ASSERT_EQ(ERROR_SUCCESS, key.Create(HKEY_LOCAL_MACHINE, (std::wstring(c.key) + kId).c_str()));
        std::wstring path = folder.Path();
        path.pop_back();  // the client adds the backslash
        ASSERT_EQ(ERROR_SUCCESS, key.SetString(L"path", path.c_str()));
    }
    if (!c.document.empty()) {
        // The byte order mark goes first, and as wchar_t has two bytes on Windows the file is
        // UTF-16 little-endian. Mode "wb" below keeps the runtime from changing line ends inside
        // it.
        std::wstring text = L"\xFEFF" + c.document;
        // The string counts this null in its size, so fwrite puts it in the file; the reader has
        // to cope with a document that ends in one.
        if (c.trailingNul) text += L'\0';
        FILE* f = _wfopen((folder / L"app.dsc").c_str(), L"wb");
        ASSERT_TRUE(f);
        fwrite(text.data(), sizeof(wchar_t), text.size(), f);
        fclose(f);
    }
    CLWCaller* client = Start("");
    EXPECT_EQ(std::wstring(c.version), client->ReadAppInfo(kId));
}

// The empty version is passed over and 2.1 is taken because it comes first, although 3.0 is
// higher.
const std::wstring kDescription =
    L"<?xml version=\"1.0\" encoding=\"UTF-16\"?><ZAVO_App><PackageList><Package version=\"\"/>"
    L"<Package version=\"2.1\"/><Package version=\"3.0\"/></PackageList></ZAVO_App>";

// A case fills at most one of the two keys, so the first two show that either is enough. In NoFile
// the path leads to a folder without app.dsc, in NoKey the file exists but nothing points to it;
// both give an empty version.
INSTANTIATE_TEST_SUITE_P(Cases, ApplicationDescription, ::testing::Values(
    AppInfoCase{"LorrowKey", L"SOFTWARE\\lorrow\\zavo\\apps\\", kDescription, false, L"2.1"},
    AppInfoCase{"FallbackKey", L"SOFTWARE\\Meridax\\Wareloom\\apps\\", kDescription, false, L"2.1"},
    AppInfoCase{"NulEndedFile", L"SOFTWARE\\Meridax\\Wareloom\\apps\\", kDescription, true, L"2.1"},
    AppInfoCase{"NoFile", L"SOFTWARE\\Meridax\\Wareloom\\apps\\", L"", false, L""},
    AppInfoCase{"NoKey", nullptr, kDescription, false, L""}),
    [](const ::testing::TestParamInfo<AppInfoCase>& info) { return std::string(info.param.label); });

TEST_F(GameServiceClient, CachePathComesFromTheServiceConfiguration) {
    CLWCaller* client = Start("cache C:\\GameCache\n");
    // Filled beforehand so that a call which writes nothing fails the comparison.
    wchar_t buffer[260] = L"untouched";
    client->GetCachePath(buffer, 260);
    EXPECT_STREQ(L"C:\\GameCache", buffer);
    // Room for four characters and the null: the path is cut to "C:\G" and still terminated, not
    // refused.
    wchar_t small[5];
    client->GetCachePath(small, 5);
    EXPECT_STREQ(L"C:\\G", small);
    client->SetCachePath(L"D:\\Other");
    EXPECT_EQ(1u, standIn.JournalLines("setCacheDirectory D:\\Other").size());
}

}  // namespace
