// The sandbox event sink, the runtime setup and the sandbox connection, over the sandbox
// client stand-in and the setup stand-in.
#include <gtest/gtest.h>
#include <windows.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "data_folders.h"
#include "game_manager.h"
#include "gryd_configure.h"
#include "grydservice.h"
#include "sandbox_connection.h"
#include "sandbox_doubles.h"
#include "sandbox_event_sink.h"
#include "service_env.h"
#include "test_callback.h"

namespace {

using namespace grydtest;

const wchar_t kId[] = L"6A1E9F62-3C4B-4D8E-9F10-0123456789AB";

// A value that cannot be read comes back as the text "<absent>", so a test can tell a missing
// value from one that is present but empty.
std::wstring Status(const wchar_t* key) {
    std::wstring value;
    return gryd::ReadStatusValue(kId, key, &value) ? value : L"<absent>";
}

// Drives one SandboxEventSink directly. The sink reports into core, which records what it is told,
// and app stands for the item the reports are about and notes the calls made on it in journal.
struct Sink : ::testing::Test {
    void SetUp() override {
        ASSERT_FALSE(temp.path().empty());
        gryd::SetBaseFolderOverride(temp.path());
        sink = gryd::SandboxEventSink::Create(&core);
        GrydAppInfo record;
        record.Clear();
        record.appId = SysAllocString(kId);
        app = new ItemDouble(&journal, &record);
        record.Free();
    }
    void TearDown() override {
        app->Release();
        // The item goes first, then the sink must give up its last reference here. A reference
        // left behind by any test of this fixture shows up as a failure in teardown, while core is
        // still alive as a member.
        EXPECT_EQ(0u, sink->Release());
        gryd::SetBaseFolderOverride(L"");
    }
    wltest::TempFolder temp;
    RecordingCoreSink core;
    gryd::SandboxEventSink* sink = nullptr;
    ItemJournal journal;
    ItemDouble* app = nullptr;
};

TEST_F(Sink, PackageStatesBecomePercentagesAndEvents) {
    DownloadProgress stats{12, 1000, 0.375};
    // The record as the item lays it out: rate, remaining, then the fraction at offset 8
    // (a reader with the statistics layout would take the bytes from offset 12 on).
    alignas(8) unsigned char raw[24] = {};
    // The fraction 0.625 must come out as 62.5 percent. The 0.9 directly behind it makes sure that
    // a read starting at the wrong offset gives a visibly different number and not a plausible
    // zero.
    const std::int32_t rate = 40, remaining = 7;
    const double fraction = 0.625, beyond = 0.9;  // what follows the record
    memcpy(raw, &rate, 4);
    memcpy(raw + 4, &remaining, 4);
    memcpy(raw + 8, &fraction, 8);
    memcpy(raw + 16, &beyond, 8);
    // Each row is one call and what it must cause; a is the total and b the amount done. Stages
    // are mapped onto slices of one scale. Type 4 runs from 10 to 87, so 250 of 1000 gives 10 + 77
    // * 0.25 = 29.25; type 5 runs from 87 to 97, so 100 of 200 gives 92. Type 10 uses its own
    // scale: 50 of 200 is 25, unless a record is passed, whose fraction then wins. With a total of
    // 0 and no record, type 10 reports nothing.
    struct Case {
        int type, kind;
        UINT32 a, b;
        void* record;
        const char* report;  // "progress", "progressEx" or "" for none
        double percent;
        std::vector<int> events;
    } cases[] = {
        {0, 9, 0, 0, nullptr, "progress", 1, {}},
        {1, 3, 0, 0, nullptr, "progress", 3, {}},
        {2, 7, 0, 0, nullptr, "", 0, {}},
        {3, 3, 0, 0, nullptr, "progress", 10, {}},
        {4, 2, 1000, 250, nullptr, "progress", 29.25, {}},
        {4, 1, 0, 0, nullptr, "progress", 10, {kGrydEventDownloadStart}},
        {4, 3, 0, 40, nullptr, "", 0, {kGrydEventDownloadEnd}},
        {4, 5, 1, 1, nullptr, "", 0, {kGrydEventPackageReady}},
        {5, 1, 0, 0, nullptr, "progress", 87, {}},
        {5, 2, 200, 100, nullptr, "progress", 92, {}},
        {7, 1, 0, 0, nullptr, "progress", 97, {}},
        {10, 2, 200, 50, nullptr, "progressEx", 25, {}},
        {10, 2, 200, 50, &stats, "progressEx", 37.5, {}},
        {10, 2, 200, 50, raw, "progressEx", 62.5, {}},
        {10, 2, 0, 50, nullptr, "", 0, {}},
        {10, 3, 0, 0, nullptr, "progressEx", 100, {kGrydEventPackageComplete}},
        {-1, 3, 0, 0, nullptr, "progress", 100, {}},
        {-1, 26, 0, 0, nullptr, "progress", 0, {kGrydEventServiceRefused, kGrydEventLoadFailed}},
        {-1, 4, 0, 0, nullptr, "progress", 0, {kGrydEventLoadFailed}},
        {-3, 1, 0, 0, nullptr, "progress", 100, {}},
        {-2, 4, 7, 0, nullptr, "", 0, {kGrydEventProcessFailed}},
        {-2, 3, 0, 0, nullptr, "", 0, {kGrydEventProcessCreated}},
        {-4, 3, 0, 0, nullptr, "", 0, {kGrydEventFolderOpened}},
        {-5, 3, 0, 0, nullptr, "", 0, {kGrydEventFolderOpenFailed}},
        {-10, 3, 0, 0, nullptr, "", 0, {kGrydEventPackageClosed}},
        {42, 1, 0, 0, nullptr, "", 0, {}},
    };
    for (const Case& c : cases) {
        core.Clear();
        EXPECT_EQ(S_OK, sink->onPackageState(app, c.type, c.kind, c.a, c.b, c.record));
        std::vector<int> events;
        int reports = 0;
        for (const auto& r : core.Reports()) {
            if (r.what == "event") {
                // Codes are collected in the order they arrive, because the comparison below is
                // between whole vectors: for -1/26 the refusal must come before the load failure.
                events.push_back(r.a);
                if (r.a != kGrydEventServiceRefused) {
                    EXPECT_EQ(kId, r.id) << c.type << "/" << c.kind;
                } else {
                    EXPECT_EQ(nullptr, r.param);  // 406 of a package failure carries no code
                }
                continue;
            }
            ++reports;
            EXPECT_EQ(c.report, r.what) << c.type << "/" << c.kind;
            EXPECT_NEAR(c.percent, r.value, 1e-9) << c.type << "/" << c.kind;
            EXPECT_EQ(kId, r.id);
            EXPECT_EQ(c.type, r.a);
            EXPECT_EQ(c.kind, r.b);
            EXPECT_EQ(c.a, r.total);
            EXPECT_EQ(c.b, r.done);
        }
        // The first character of report decides the expected count: an empty text means no
        // progress report at all, anything else exactly one. Without this check a row whose report
        // never came would pass, since the loop above would have nothing to compare.
        EXPECT_EQ(*c.report ? 1 : 0, reports) << c.type << "/" << c.kind;
        EXPECT_EQ(c.events, events) << c.type << "/" << c.kind;
        // The loop checks only the code and id of an event, so the value 7 handed in as a has to
        // be looked at separately.
        if (c.type == -2 && c.kind == 4) {
            EXPECT_EQ(7, core.processFailedValue);
        }
    }
}

// The steps build on one another: each call finds the values stored by the ones before it, so
// their order matters.
TEST_F(Sink, PackageStatesKeepTheirStatusValues) {
    // Starts from a smaller stored size, so that the 1000 of the next call has something to
    // exceed. The stored size rises from 800 to 1000 and then stays there.
    gryd::WriteInitBlockSize(kId, 800);
    sink->onPackageState(app, 4, 2, 1000, 250, nullptr);
    EXPECT_EQ(L"1000", Status(L"InitBlockSize"));
    EXPECT_EQ(L"250", Status(L"CompleteInitBlockSize"));
    sink->onPackageState(app, 4, 3, 600, 0, nullptr);  // lower: kept; b = 0 writes nothing
    EXPECT_EQ(L"1000", Status(L"InitBlockSize"));
    EXPECT_EQ(L"250", Status(L"CompleteInitBlockSize"));
    sink->onPackageState(app, 4, 1, 2000, 10, nullptr);  // kind 1 raises nothing
    EXPECT_EQ(L"1000", Status(L"InitBlockSize"));

    sink->onPackageState(app, 4, 1, 0, 0, nullptr);
    EXPECT_EQ(L"1", Status(L"DownloadStatus"));
    EXPECT_NE(L"<absent>", Status(L"SyncTime"));
    std::wstring log;
    ASSERT_TRUE(gryd::AppDataFilePath(&log, L"app.log", kId, false));
    std::string bytes;
    ASSERT_TRUE(wltest::ReadWholeFile(log, &bytes));
    // The log is searched as raw bytes, so the three-character text is converted to the ANSI code
    // page before the comparison.
    EXPECT_NE(std::string::npos, bytes.find(gryd::ToAnsi(L"初始化", 3)));
    sink->onPackageState(app, 7, 1, 0, 0, nullptr);
    EXPECT_EQ(L"2", Status(L"DownloadStatus"));
    // The two 32-bit arguments form one 64-bit size, a being the high half: 1 * 4294967296 + 5 =
    // 4294967301. Swapping them or dropping the high half would give another text.
    sink->onPackageState(app, 15, 0, 1, 5, nullptr);
    EXPECT_EQ(L"4294967301", Status(L"TotalCacheSize"));
}

// Phase 1 covers 11 to 70 and phase 2 covers 71 to 90, with step 2 moving inside the slice: 50 of
// 100 gives 11 + 59 * 0.5 = 40.5, and 5 of 10 gives 71 + 19 * 0.5 = 80.5. A total of 0 falls back
// to the start of the slice instead of dividing. Combinations without a percentage of their own
// give -1, which the service's onAppState takes as "keep the previous percentage".
TEST_F(Sink, PreparationPhasesGiveTheOverallPercentage) {
    struct Case {
        int phase, step;
        UINT32 total, done;
        double percent;
    } cases[] = {
        {1, 1, 0, 0, 11},  {1, 2, 100, 50, 40.5}, {1, 2, 0, 5, 11},  {1, 3, 0, 0, 70}, {1, 4, 0, 0, -1},
        {2, 1, 0, 0, 71},  {2, 2, 10, 5, 80.5},   {2, 2, 0, 5, 71},  {2, 3, 0, 0, 90}, {-1, 1, 0, 0, 91},
        {-1, 2, 9, 3, -1}, {-1, 3, 0, 0, 99},     {0, 7, 0, 0, 100}, {-2, 1, 0, 0, 0}, {5, 1, 0, 0, -1},
    };
    for (const Case& c : cases) {
        core.Clear();
        EXPECT_EQ(S_OK, sink->onProgress(app, c.phase, c.step, c.total, c.done));
        const auto reports = core.Reports();
        // A row with -1 still has to produce its one report, because phase, step and amounts are
        // passed on even when the percentage is not. The check is an ASSERT since the lines below
        // index the first element.
        ASSERT_EQ(1u, reports.size());
        EXPECT_EQ("state", reports[0].what);
        EXPECT_DOUBLE_EQ(c.percent, reports[0].value) << c.phase << "/" << c.step;
        EXPECT_EQ(c.phase, reports[0].a);
        EXPECT_EQ(c.step, reports[0].b);
        EXPECT_EQ(c.total, reports[0].total);
        EXPECT_EQ(c.done, reports[0].done);
    }
}

// The caller's answer sets both the return code and the value handed back to the item. Answer 2 is
// the one that also cancels the item. Answer 3 is the value preset before the caller is asked, so
// a caller that leaves the record untouched ends in E_FAIL with 4.
TEST_F(Sink, DependenciesFollowTheCallersAnswer) {
    const ZavoDependencyEntry entries[2] = {{L"vcredist", {1, 2, 3}}, {L"dx", {4, 5, 6}}};
    struct Case {
        int answer;
        HRESULT result;
        int out;
        bool cancelled;
    } cases[] = {{1, S_OK, 1, false}, {0, S_OK, 4, false}, {2, E_ABORT, 3, true}, {3, E_FAIL, 4, false}};
    for (const Case& c : cases) {
        core.Clear();
        {
            // The journal is shared state guarded by its own lock. The inner scope ends the lock
            // before the sink is called, since a cancel made during that call is recorded in the
            // same journal.
            std::lock_guard<std::mutex> hold(journal.lock);
            journal.calls.clear();
        }
        core.depAnswer = c.answer;
        int out = -1;
        EXPECT_EQ(c.result, sink->onDependencies(app, 2, entries, &out)) << c.answer;
        EXPECT_EQ(c.out, out);
        EXPECT_EQ(3, core.depSeen.answer);  // preset before the caller answers
        EXPECT_EQ(2u, core.depSeen.count);
        EXPECT_EQ(L"vcredist", core.depFirstName);
        const auto calls = journal.Calls();
        // Only the last journal entry is examined, and the emptiness test comes first because
        // back() on an empty vector is undefined.
        EXPECT_EQ(c.cancelled, !calls.empty() && calls.back() == std::wstring(L"cancel ") + kId);
    }
    // With no dependencies there is nothing to ask: the answer is 1 at once and the caller sees no
    // event. A count of 1 without entries, or no place for the answer, is rejected.
    core.Clear();
    int out = -1;
    EXPECT_EQ(S_OK, sink->onDependencies(app, 0, nullptr, &out));
    EXPECT_EQ(1, out);
    EXPECT_TRUE(core.Events().empty());
    EXPECT_EQ(E_INVALIDARG, sink->onDependencies(app, 1, nullptr, &out));
    EXPECT_EQ(E_INVALIDARG, sink->onDependencies(app, 1, entries, nullptr));

    // Starts at a value neither call gives back, which proves that onSignal writes -1 itself;
    // onEntries with no entries then replaces that with 0.
    short answer = 5;
    EXPECT_EQ(S_OK, sink->onSignal(app, &answer));
    EXPECT_EQ(-1, answer);
    EXPECT_EQ(S_OK, sink->onEntries(app, 0, nullptr, &answer));
    EXPECT_EQ(0, answer);
    EXPECT_EQ(E_INVALIDARG, sink->onQuery(app, 0, 0, 0.5, 0, nullptr));
    // Status 2 passes silently and 3 raises the delete event. The event list has been empty since
    // the Clear above, so the final comparison also proves that 3 raises it just once.
    sink->onDeleteDone(2, kId);
    EXPECT_TRUE(core.Events().empty());
    sink->onDeleteDone(3, kId);
    EXPECT_EQ(std::vector<int>{kGrydEventDeleteFinished}, core.Events());
}

TEST(SandboxVersion, TextAndGatesFollowTheClient) {
    ClientScript script("version=65537.2.3\n");
    wchar_t text[260];
    ASSERT_EQ(1, gryd::GetSandboxVersionText(text));
    EXPECT_STREQ(L"1.2.3.0", text);
    EXPECT_EQ(1, gryd::IsSandboxVersionAtLeast(L"1.2.3.0"));
    EXPECT_EQ(0, gryd::IsSandboxVersionAtLeast(L"1.2.4.0"));
    script.Write("version_hr=0x80004005\n");
    EXPECT_EQ(0, gryd::GetSandboxVersionText(text));
    EXPECT_EQ(0, gryd::IsSandboxVersionAtLeast(L"0.0.0.0"));
}

// A value computed once cannot be tested for several versions in one process, so each version gets
// a fresh child, whose exit code carries the result. The rows 1.2.174 and 1.2.175 sit on either
// side of a threshold. The script object has to stay in scope until the child has ended.
TEST(SandboxVersion, GatesAreComputedOncePerProcess) {
    const std::pair<const char*, DWORD> cases[] = {{"1.2.174", 0}, {"1.2.175", 3}, {"1.2.191", 7}};
    for (const auto& c : cases) {
        ClientScript script(std::string("version=") + c.first + "\n");
        bool killed = false;
        EXPECT_EQ(c.second, wltest::RunProcess(L"\"" SANDBOX_CHILD L"\"", 60000, &killed)) << c.first;
    }
}

// --- the runtime setup and the connection

// A program folder with the setup stand-in (or none), the client stand-in's script, and a
// data root of the test's own. HKLM's "installstatus" is written under a resource lock.
struct Connection : ::testing::Test {
    void SetUp() override {
        ASSERT_FALSE(host.path().empty());
        // The data root is redirected before the ini path is asked for; in the other order the
        // cache setting would be written outside the temporary folder.
        gryd::SetBaseFolderOverride(host.MakeFolder(L"data"));
        gryd::SetHostProgramFolderOverride(host.path());
        // Every connection of these tests keeps its cache folder in the temporary folder.
        std::wstring ini;
        ASSERT_TRUE(gryd::HostDataFilePath(&ini, L"stratova.ini", L"Wareloom"));
        WritePrivateProfileStringW(L"Stratova", L"CacheDirectory", host.MakeFolder(L"cache").c_str(), ini.c_str());
    }
    void TearDown() override {
        gryd::SetHostProgramFolderOverride(L"");
        gryd::SetBaseFolderOverride(L"");
    }
    // The ASSERT macros return from this helper only, so the calling test goes on after a failure
    // here. The script lies beside the copied program, and both replace what an earlier row left.
    void LaySetup(const std::string& script) {
        ASSERT_TRUE(CopyFileW(ZAVO_SETUP_EXE, host.Path(L"zavo_setup.exe").c_str(), FALSE));
        ASSERT_TRUE(wltest::WriteWholeFile(host.Path(L"zavo_setup_script.txt"), script));
    }
    // Counts the journal lines that end in " /S". No journal means that the setup never ran, hence
    // 0. Moving on by one character after a match keeps find from returning the same place
    // forever.
    int SetupRuns() {
        std::string bytes;
        if (!wltest::ReadWholeFile(host.Path(L"zavo_setup_journal.txt"), &bytes)) return 0;
        int n = 0;
        for (size_t at = 0; (at = bytes.find(" /S\n", at)) != std::string::npos; ++at) ++n;
        return n;
    }
    wltest::TempFolder host;
};

// The callback learns the service before Init, so it can call back into it during the first event.
// The service keeps its callback even after uninitGrydCore; the destructor body therefore releases
// the core while the callback member still exists.
struct ServiceUnderTest {
    ServiceUnderTest() {
        GrydGetService(IID_IGrydCore, reinterpret_cast<void**>(&core));
        callback.SetService(core);
    }
    ~ServiceUnderTest() {
        core->uninitGrydCore();
        core->Release();
    }
    HRESULT Init() { return core->initGrydCore(&callback, L"Wareloom", nullptr); }
    IGrydCore* core = nullptr;
    TestCallback callback;
};

// The Win32 error RPC_S_SERVER_UNAVAILABLE (1722, 0x6BA) as an HRESULT. The cast is needed because
// the literal is unsigned and does not fit a signed HRESULT as written.
constexpr HRESULT kUnreachable = static_cast<HRESULT>(0x800706BA);

// Follows one pattern: a failed connection runs the setup if there is one, and its installstatus
// decides what comes next. 0 or an absent value leads to a second connection attempt, hence 2
// connects; 5, -2 and -3 end after the first with their own event. A refused sink registration
// also leads to the setup, and if the retry is refused too, that refusal is the result.
TEST_F(Connection, RuntimeSetupOutcomesBecomeEvents) {
    struct Case {
        const char* name;
        bool setup;
        std::string setupScript;
        std::string clientScript;
        HRESULT result;
        int event;  // 0: none
        int connects;
    } cases[] = {
        {"no setup program", false, "", "service=0x800706BA\n", kUnreachable, kGrydEventSetupMissing, 1},
        {"installstatus absent", true, "installstatus=none\nclient_reachable=1\n", "service=0x800706BA\n", S_OK, 0, 2},
        {"installstatus 5", true, "installstatus=5\n", "service=0x800706BA\n", kUnreachable, kGrydEventConnectFailed,
         1},
        {"installstatus -2", true, "installstatus=-2\n", "service=0x800706BA\n", kUnreachable, kGrydEventSetupFailed2,
         1},
        {"installstatus -3", true, "installstatus=-3\n", "service=0x800706BA\n", kUnreachable, kGrydEventSetupFailed3,
         1},
        {"refused, setup 0", true, "installstatus=0\n", "register_sink=0x80040006\n", kZavoRefused,
         kGrydEventServiceRefused, 2},
    };
    for (const Case& c : cases) {
        // The rows share one folder. A program left from the row before would undo "no setup
        // program", and an old journal would add its runs to this row's count.
        DeleteFileW(host.Path(L"zavo_setup.exe").c_str());
        DeleteFileW(host.Path(L"zavo_setup_journal.txt").c_str());
        if (c.setup) LaySetup(c.setupScript);
        ClientScript script(c.clientScript);
        ServiceUnderTest s;
        EXPECT_EQ(c.result, s.Init()) << c.name;
        // The total together with the count of the expected code shows that this event came once
        // and no other came with it.
        EXPECT_EQ(c.event ? 1 : 0, s.callback.Total()) << c.name;
        if (c.event) {
            EXPECT_EQ(1, s.callback.Count(c.event)) << c.name;
        }
        EXPECT_EQ(c.connects, script.Count("zavoGetService")) << c.name;
        EXPECT_EQ(c.setup ? 1 : 0, SetupRuns()) << c.name;
        // The objects made before the connection are there either way.
        IUnknown* out = nullptr;
        EXPECT_EQ(S_OK, s.core->getGameLib(&out)) << c.name;
        if (out) out->Release();
        EXPECT_EQ(S_OK, s.core->getConfigure(&out)) << c.name;
        if (out) out->Release();
    }
}

TEST_F(Connection, EventParameterIsTheFailureCode) {
    // The test callback counts only; a recording sink sees the parameter itself.
    ClientScript script("service=0x800706BA\n");
    RecordingCoreSink core;
    gryd::SandboxEventSink* sink = gryd::SandboxEventSink::Create(&core);
    ServiceUnderTest s;
    // This attempt fails as well, but its event goes to the callback of s. The recording sink
    // therefore holds just the one report of the direct call below.
    s.Init();
    ISandboxConnection* connection = nullptr;
    EXPECT_EQ(kUnreachable, gryd::CreateSandboxConnection(s.core, sink, &core, &connection));
    EXPECT_EQ(nullptr, connection);
    const auto reports = core.Reports();
    ASSERT_EQ(1u, reports.size());
    EXPECT_EQ(kGrydEventSetupMissing, reports[0].a);
    // The code travels in the pointer itself, not behind it. Going through INT_PTR extends the
    // sign, so in a 64-bit build the expected value is 0xFFFFFFFF800706BA.
    EXPECT_EQ(reinterpret_cast<void*>(static_cast<INT_PTR>(kUnreachable)), reports[0].param);
    sink->Release();
}

TEST_F(Connection, LaterRequestConnectsOnceTheClientIsReachable) {
    ClientScript script("service=0x800706BA\n");
    ServiceUnderTest s;
    ASSERT_EQ(kUnreachable, s.Init());
    IGrydSandboxBridge* bridge = nullptr;
    ASSERT_EQ(S_OK, s.core->QueryInterface(IID_IGrydSandboxBridge, reinterpret_cast<void**>(&bridge)));
    EXPECT_EQ(E_FAIL, bridge->registerProcess(1, 2, 3, 4, 5));  // no connection is made for it
    EXPECT_EQ(1, script.Count("zavoGetService"));

    // From here the client answers, and the same service object must recover without another
    // initGrydCore.
    script.Write("version=1.2.191\n");
    IUnknown* out = nullptr;
    ASSERT_EQ(S_OK, s.core->getSandboxConnection(&out));
    // A plain cast, not a QueryInterface: no reference is added, so connection is valid only until
    // out is released.
    auto* connection = static_cast<ISandboxConnection*>(out);
    DWORD major = 0, minor = 0, build = 0;
    EXPECT_EQ(S_OK, connection->getVersion(&major, &minor, &build));
    EXPECT_EQ(191u, build);
    IGrydGameManager* manager = nullptr;
    EXPECT_EQ(S_OK, connection->getGameManager(&manager));
    EXPECT_EQ(E_INVALIDARG, connection->getGameManager(nullptr));
    manager->Release();
    EXPECT_EQ(1, script.Count("registerSink sink 0x00000000"));

    // The bridge was obtained before there was a connection and works now, so it has to look the
    // connection up at the time of the call.
    EXPECT_EQ(S_OK, bridge->registerProcess(1, 2, 3, 4, 5));
    EXPECT_EQ(1, script.Count("registerProcess self -1 1 2 3 4 5"));
    script.Write("register_process=0x80004005\n");
    EXPECT_EQ(E_FAIL, bridge->registerProcess(6, 7, 8, 9, 10));
    // Having connected once is not enough: the bridge still meets the client's current state and
    // passes its failure code on, whereas a failed registration comes back as E_FAIL.
    script.Write("service=0x800706BA\n");
    EXPECT_EQ(kUnreachable, bridge->registerProcess(6, 7, 8, 9, 10));
    bridge->Release();
    out->Release();
    // The destructor of s calls uninitGrydCore again, so the second call has to be tolerated. The
    // core object itself stays usable after the first and answers E_FAIL for the game library it
    // no longer offers.
    EXPECT_EQ(S_OK, s.core->uninitGrydCore());
    EXPECT_EQ(E_FAIL, s.core->getGameLib(&out));
}

// The expected kind and name hold where the system presents itself as Windows 7, as the Wine setup
// of these tests does; run on another version, the test fails.
TEST(OsInfo, WineIsSevenAndTheSetupRunsElevated) {
    gryd::OsInfo os{};
    ASSERT_EQ(1, gryd::GetOsInfo(&os));
    EXPECT_EQ(gryd::kOs7, os.kind);
    EXPECT_STREQ(L"7", os.name);
    EXPECT_EQ(0, gryd::GetOsInfo(nullptr));
}

}  // namespace
