// IGrydAppManager of the service object over real game items and the sandbox client's
// stand-in: the state entries and their marks, the hand-over to the items, the status
// values and the connection rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <utility>

#include "account_calls.h"
#include "client_script.h"
#include "data_folders.h"
#include "game_item.h"
#include "grydservice.h"
#include "sandbox_event_sink.h"
#include "sandbox_version.h"
#include "shared_helpers.h"
#include "service_env.h"
#include "test_callback.h"
#include "test_env.h"

namespace {

using grydtest::ClientScript;
using grydtest::TestCallback;

// One GUID in both cases. The service keeps its entries under the upper-case text, so tests pass
// the lower-case form in and read the result back under the upper-case one.
const wchar_t kId[] = L"6A1E9F62-3C4B-4D8E-9F10-0123456789AB";
const wchar_t kLower[] = L"6a1e9f62-3c4b-4d8e-9f10-0123456789ab";

// The account calls the application manager makes, journalled; the rest of the account
// answers E_NOTIMPL.
class AccountDouble final : public IGrydAccount {
public:
    STDMETHODIMP QueryInterface(REFIID iid, void** out) override {
        if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, IID_IGrydAccount)) {
            *out = static_cast<IGrydAccount*>(this);
            AddRef();
            return S_OK;
        }
        *out = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&refs_)); }
    // Counts only and never deletes: the object is a member of the fixture, and its lifetime does
    // not depend on the references the service holds.
    STDMETHODIMP_(ULONG) Release() override { return static_cast<ULONG>(InterlockedDecrement(&refs_)); }
    STDMETHODIMP syncSoftware(const wchar_t* id, const wchar_t* commandLine) override {
        // A null command line is written as "<null>", so that the journal tells it from an empty
        // one.
        calls.push_back(L"sync " + std::wstring(id) + L" " + (commandLine ? commandLine : L"<null>"));
        return S_OK;
    }
    STDMETHODIMP deleteSyncedSoftware(const wchar_t* id, const wchar_t* target) override {
        calls.push_back(L"delete " + std::wstring(id) + L" " + (target ? target : L"<null>"));
        return S_OK;
    }
    STDMETHODIMP setOAuthServer(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP login(const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP logout() override { return E_NOTIMPL; }
    STDMETHODIMP getSyncAppStatus() override { return E_NOTIMPL; }
    STDMETHODIMP getLoginInfo(LoginInfoRecord*) override { return E_NOTIMPL; }
    STDMETHODIMP freeLoginInfo(LoginInfoRecord*) override { return E_NOTIMPL; }
    STDMETHODIMP getAutoLogin(int*) override { return E_NOTIMPL; }
    STDMETHODIMP setAutoLogin(int) override { return E_NOTIMPL; }
    STDMETHODIMP getArchives(int*, int*) override { return E_NOTIMPL; }
    STDMETHODIMP getArchiveList(int, ArchiveRecord*, int*) override { return E_NOTIMPL; }
    STDMETHODIMP comparisonDownload(const wchar_t*, const wchar_t*, int*) override { return E_NOTIMPL; }
    STDMETHODIMP downloadArchive(const wchar_t*, const wchar_t*, int*) override { return E_NOTIMPL; }
    STDMETHODIMP uploadArchive(const wchar_t*, const wchar_t*, const wchar_t*, const wchar_t*, int*) override {
        return E_NOTIMPL;
    }
    STDMETHODIMP changeVersionName(const wchar_t*, const wchar_t*, int*) override { return E_NOTIMPL; }
    STDMETHODIMP getLoginJumpUrl(const wchar_t*, BSTR*) override { return E_NOTIMPL; }
    STDMETHODIMP getDesktopApps(unsigned*, GrydAppInfo**) override { return E_NOTIMPL; }
    STDMETHODIMP freeAppInfoArray(GrydAppInfo*) override { return E_NOTIMPL; }
    STDMETHODIMP autoLogin() override { return E_NOTIMPL; }
    STDMETHODIMP requestAuthorization(const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP completeAuthorization(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP setClientStrings(const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP sendClientInfo(const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP sendFeedback(const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }
    STDMETHODIMP markInfoShown(const wchar_t*) override { return E_NOTIMPL; }
    // One line per call, in the order of the calls; tests compare the whole list, so an extra call
    // fails them too.
    std::vector<std::wstring> calls;

private:
    volatile LONG refs_ = 0;
};

// Gives each test a service object over a temporary data folder and a game library with one item.
// The service is not yet initialised: a test first writes the client's script where it needs one,
// then calls Init itself, because the script decides how the connection and the loads behave.
struct Apps : ::testing::Test {
    void SetUp() override {
        ASSERT_FALSE(data.path().empty());
        gryd::SetBaseFolderOverride(data.path());
        // What is remembered about the client is shared by the whole process. It is forgotten
        // before and after each test, so that one test's client version does not decide the next
        // one's results.
        gryd::ForgetSandboxGatesForTest();
        std::wstring stratova;
        ASSERT_TRUE(gryd::HostDataFilePath(&stratova, L"stratova.ini", L"Wareloom"));
        // Points the cache at the temporary folder, so that the deletes in these tests touch
        // nothing outside it.
        WritePrivateProfileStringW(L"Stratova", L"CacheDirectory", data.Path(L"cache").c_str(), stratova.c_str());
        document = data.Path(L"gamelib.xml");
        // The library's single item carries the id kId; its y="1" is what isAppReady reports
        // later.
        ASSERT_TRUE(wltest::WriteWholeFile(
            document, "<GameLib Version=\"1\"><GameList><Item i=\"6A1E9F62-3C4B-4D8E-9F10-0123456789AB\" "
                      "n=\"Demo\" c=\"RPG\" o=\"5\" y=\"1\"/></GameList></GameLib>"));
        ASSERT_EQ(S_OK, GrydGetService(IID_IGrydCore, reinterpret_cast<void**>(&core)));
        ASSERT_EQ(S_OK, core->QueryInterface(IID_IGrydAppManager, reinterpret_cast<void**>(&apps)));
        // Borrowed from `core` without a reference of its own, for the test-only methods that the
        // interfaces do not offer.
        object = static_cast<gryd::CGrydService*>(core);
        callback.SetService(core);
    }
    void TearDown() override {
        if (apps) apps->Release();
        // Null when SetUp stopped at an early assertion.
        if (core) {
            core->uninitGrydCore();
            // `apps` was released above, so this must be the last reference. A count above 0 means
            // that a test or the service itself still holds the object.
            EXPECT_EQ(0u, core->Release());
        }
        gryd::ForgetSandboxGatesForTest();
        gryd::SetBaseFolderOverride(L"");
    }
    HRESULT Init() { return core->initGrydCore(&callback, L"Wareloom", document.c_str()); }
    // Passes the id as the command line too, in the letter case given, which is why the account's
    // journal can show an upper-case id beside a lower-case command line.
    HRESULT Open(const wchar_t* id, int run = 0) {
        BSTR command = SysAllocString(id);
        OpenAppParams params = {command, nullptr, nullptr, -1, run, nullptr, nullptr};
        const HRESULT hr = apps->openApp(id, &params);
        SysFreeString(command);
        return hr;
    }
    AppProgress Progress(const wchar_t* id = kId) {
        AppProgress p = {};
        // No progress the tests expect has this value, so a call that fills nothing in cannot pass
        // for "nothing reported" (-1) or for 0 %.
        p.percent = -2;
        apps->getAppProgress(id, &p);
        return p;
    }
    bool Loaded() {
        // True once 100 % is seen, false when the wait runs out. The item's worker may still be
        // running then; tests that need it finished wait for WorkerRunningForTest as well.
        return wltest::WaitFor([&] { return Progress().percent == 100.0; });
    }
    // The real item of the id, through the connection's game manager.
    gryd::CGrydGameItem* Item() {
        // Works only once there is a connection, so after a successful Init. Every reference taken
        // here is given back, and the caller gets a borrowed pointer that it must not release.
        IUnknown* connection = nullptr;
        EXPECT_EQ(S_OK, core->getSandboxConnection(&connection));
        IGrydGameManager* manager = nullptr;
        static_cast<ISandboxConnection*>(connection)->getGameManager(&manager);
        IGrydGameItem* item = nullptr;
        manager->getItem(kId, &item);
        manager->Release();
        connection->Release();
        item->Release();  // the manager's list keeps it
        return static_cast<gryd::CGrydGameItem*>(item);
    }
    // Manual reset and not set at first: the client's script stops at it, and once it is set every
    // later wait on it passes as well, until the handle is closed.
    HANDLE Gate(const std::wstring& name) { return CreateEventW(nullptr, TRUE, FALSE, name.c_str()); }
    std::wstring GateName(const wchar_t* what) {
        // The process id keeps test runs side by side from opening each other's gates.
        return std::wstring(L"i17_") + what + L"_" + std::to_wstring(GetCurrentProcessId());
    }

    // Declared first and so destroyed last: the folder outlives the members below that work in it.
    wltest::TempFolder data;
    ClientScript client;
    TestCallback callback;
    AccountDouble account;  // outlives the service, which may hold it
    std::wstring document;
    IGrydCore* core = nullptr;
    IGrydAppManager* apps = nullptr;
    gryd::CGrydService* object = nullptr;
};

TEST_F(Apps, AnOpenLoadsAndThePollSeesThePercentages) {
    const std::wstring gate = GateName(L"load");
    HANDLE event = Gate(gate);
    // The first event brings the load to 10 %, where the gate holds it. The two events after the
    // gate finish it, so the test can look at a half-done load for as long as it likes.
    client.Write("play=event 4 1 0 0;gate " + wltest::Utf8(gate) + ";event 4 2 100 50;event 4 3 0 100\n");
    ASSERT_EQ(S_OK, Init());
    {
        // The run thread reports the load's start (1 %) before it reaches the client: held
        // off, so that the poll sees what the open itself left.
        gryd::Hold load(Item()->LoadLockForTest());
        // Opened by the lower-case id, while the polls below read the upper-case one.
        ASSERT_EQ(S_OK, Open(kLower));
        // Nothing reported yet: -1.0; the entry is kept under the upper-case key only.
        const AppProgress first = Progress();
        EXPECT_EQ(-1.0, first.percent);
        EXPECT_EQ(0, first.state);
        AppProgress out = {};
        // S_FALSE must leave the caller's record alone; a value that no load reports shows whether
        // it did.
        out.percent = -7;
        EXPECT_EQ(S_FALSE, apps->getAppProgress(kLower, &out));
        EXPECT_EQ(-7.0, out.percent);
    }
    // The lock was given back at the end of the block above, so the run thread now gets through to
    // the client and stops at the gate.
    EXPECT_TRUE(wltest::WaitFor([&] { return Progress().percent == 10.0; }));
    int state = 0;
    EXPECT_EQ(S_OK, apps->getAppRunState(kId, &state));
    EXPECT_EQ(1, state);
    SetEvent(event);
    ASSERT_TRUE(Loaded());
    EXPECT_EQ(1, callback.Count(kGrydEventDownloadStart));
    EXPECT_EQ(1, callback.Count(kGrydEventDownloadEnd));
    EXPECT_EQ(1, apps->isAppInitialized(kId));
    short ready = 0;
    EXPECT_EQ(S_OK, apps->isAppReady(kId, &ready));  // y="1" in the game library
    EXPECT_EQ(1, ready);
    // Far longer than a GUID, so both calls must refuse it.
    const std::wstring key(260, L'A');
    EXPECT_EQ(E_INVALIDARG, Open(key.c_str()));
    EXPECT_EQ(E_INVALIDARG, apps->cancelApp(key.c_str()));

    // A stop closes the package on the item's worker: event 7; the entry stays stopped
    // until the next open.
    ASSERT_EQ(S_OK, apps->stopApp(kLower));
    ASSERT_TRUE(wltest::WaitFor([&] { return callback.Count(kGrydEventPackageClosed) == 1; }));
    // State 1 marks the entry as stopped; 0 means that it is in use.
    EXPECT_EQ(1, Progress().state);
    EXPECT_EQ(1, client.Count("app.closePackage"));
    // The script's gate is passed on every load: the event stays set, and open so that it
    // still exists, for the second one.
    ASSERT_EQ(S_OK, Open(kId));
    // The open itself clears the stopped mark, before its load has reported anything.
    EXPECT_EQ(0, Progress().state);
    ASSERT_TRUE(wltest::WaitFor([&] { return !Item()->WorkerRunningForTest(); }));
    CloseHandle(event);
}

TEST_F(Apps, AnOpenDuringADeleteIsRefusedUntilTheDeletionEnds) {
    ASSERT_EQ(S_OK, Init());
    ASSERT_EQ(S_OK, Open(kId));
    ASSERT_TRUE(Loaded());
    const std::wstring gate = GateName(L"delete");
    HANDLE event = Gate(gate);
    // Replaces the script once the load is done: from now on closing the package waits at the
    // gate, which keeps the deletion unfinished for as long as the test needs.
    client.Write("close_gate=" + wltest::Utf8(gate) + "\n");
    ASSERT_EQ(S_OK, apps->deleteApp(kId));
    // Both marks change within the deleteApp call, not when the deletion ends.
    EXPECT_EQ(0, apps->isAppInitialized(kId));
    EXPECT_EQ(1, Progress().state);

    // The callback answers event 2 with stopApp, which must not end the deleting mark.
    EXPECT_EQ(E_FAIL, Open(kId));
    // Each refused open reports event 2 once with the id, so the count goes up by one per attempt.
    EXPECT_EQ(1, callback.Count(kGrydEventStopRequest));
    EXPECT_EQ(kId, callback.LastText(kGrydEventStopRequest));
    EXPECT_EQ(E_FAIL, Open(kId));
    EXPECT_EQ(2, callback.Count(kGrydEventStopRequest));
    // An install is refused during a deletion too, but with S_FALSE where an open gets E_FAIL.
    EXPECT_EQ(S_FALSE, apps->installAppFiles(kId, data.path().c_str(), 0));
    EXPECT_EQ(3, callback.Count(kGrydEventStopRequest));

    SetEvent(event);
    ASSERT_TRUE(wltest::WaitFor([&] { return callback.Count(kGrydEventDeleteFinished) == 1; }));
    CloseHandle(event);
    // The gate's handle is closed, so the script must stop naming it before the package is closed
    // again.
    client.Write("");
    EXPECT_EQ(S_OK, Open(kId));
    // Still 3: this open was taken without asking for a stop.
    EXPECT_EQ(3, callback.Count(kGrydEventStopRequest));
    ASSERT_TRUE(Loaded());
}

TEST_F(Apps, CancelAndStopDuringALoad) {
    const std::wstring gate = GateName(L"cancel");
    HANDLE event = Gate(gate);
    // The gate holds the load at 10 % while the test opens a second time and cancels. No finishing
    // event follows, because the load is meant to end as cancelled.
    client.Write("play=event 4 1 0 0;gate " + wltest::Utf8(gate) + ";event 4 2 100 50\n");
    ASSERT_EQ(S_OK, Init());
    ASSERT_EQ(S_OK, Open(kId));
    ASSERT_TRUE(wltest::WaitFor([&] { return Progress().percent == 10.0; }));
    // A second open while the first still loads: event 11, and still S_OK.
    EXPECT_EQ(S_OK, Open(kId));
    EXPECT_EQ(1, callback.Count(kGrydEventStartRefused));
    EXPECT_EQ(S_OK, apps->cancelApp(kId));
    // The item is marked at once, while the client is still held at the gate; the load itself ends
    // only after the gate opens.
    EXPECT_EQ(1, Item()->isCancelled());
    SetEvent(event);
    // Kind 20 is how the entry shows the load that ended without success; event 8 or any other
    // number is not looked at here, only the failure count below.
    ASSERT_TRUE(wltest::WaitFor([&] { return Progress().kind == 20; }));
    CloseHandle(event);
    EXPECT_EQ(1, Progress().state);
    EXPECT_EQ(1, callback.Count(kGrydEventLoadFailed));
}

TEST_F(Apps, ABackgroundDownloadIsPausedAndResumed) {
    ASSERT_EQ(S_OK, Init());
    ASSERT_EQ(S_OK, Open(kId));
    ASSERT_TRUE(Loaded());
    // Status 3 makes cancelApp pause the download and leave the item alone. Status 1, written at
    // the end of this test, makes the same call cancel the item.
    gryd::WriteDownloadStatus(kId, 3);
    ASSERT_EQ(S_OK, apps->cancelApp(kId));
    EXPECT_EQ(0, Item()->isCancelled());  // the program keeps running
    EXPECT_TRUE(Item()->DownloadPausedForTest());
    EXPECT_EQ(1, Progress().state);
    // The journal already holds the first open, so the reload is recognised by a count above this
    // one.
    const int opens = client.Count("openApp ");
    ASSERT_EQ(S_OK, apps->reloadApp(kId));
    EXPECT_FALSE(Item()->DownloadPausedForTest());
    EXPECT_EQ(0, Progress().state);
    // Waits for the worker as well, so that the status written next is not changed by a load still
    // running.
    EXPECT_TRUE(wltest::WaitFor([&] { return client.Count("openApp ") > opens && !Item()->WorkerRunningForTest(); }));

    gryd::WriteDownloadStatus(kId, 1);
    ASSERT_EQ(S_OK, apps->cancelApp(kId));
    EXPECT_EQ(1, Item()->isCancelled());
}

TEST_F(Apps, StatusComesFromTheStatusFile) {
    struct Case {
        int status;
        std::int64_t total, complete;
        int percent;
        // The size downloaded depends on the status. For 3 and 4 it is the percentage of the
        // total: 50 % of 300 gives 150. For 1 and 2 it is the completed initial size as stored,
        // 120 or 130. For 5 and 0 it is 0, whatever the other values say.
        std::uint64_t downloaded;
    } cases[] = {
        {3, 300, 0, 50, 150},
        {4, 10000000000LL, 0, 75, 7500000000ULL},  // above 2^32: formed in 64 bits
        {1, 300, 120, 50, 120},
        {2, 300, 130, 50, 130},
        {5, 300, 120, 50, 0},
        {0, 300, 120, 50, 0},
    };
    for (const Case& c : cases) {
        gryd::WriteDownloadStatus(kId, c.status);
        gryd::WriteTotalCacheSize(kId, c.total);
        gryd::WriteInitBlockSize(kId, 64);
        gryd::WriteCompleteInitBlockSize(kId, c.complete);
        gryd::WriteCachePercentage(kId, c.percent);
        AppStatus status;
        // Filled with a pattern, so that a field the call leaves unwritten does not pass for 0.
        memset(&status, 0x5A, sizeof status);
        ASSERT_EQ(S_OK, apps->getAppStatus(kId, &status));
        EXPECT_EQ(c.status, status.downloadStatus);
        EXPECT_EQ(static_cast<std::uint64_t>(c.total), status.totalCacheSize);
        EXPECT_EQ(64u, status.initBlockSize);
        EXPECT_EQ(c.downloaded, status.downloadedSize) << c.status;
    }
    AppStatus status;
    // An empty id and a null record both give E_FAIL here, where other methods answer
    // E_INVALIDARG.
    EXPECT_EQ(E_FAIL, apps->getAppStatus(L"", &status));
    EXPECT_EQ(E_FAIL, apps->getAppStatus(kId, nullptr));
}

// Values no load writes read as absent, and the next load puts the real ones in.
TEST_F(Apps, OutOfRangeStatusValuesReadAsAbsentUntilALoadRepairsThem) {
    std::wstring file;
    ASSERT_TRUE(gryd::AppDataFilePath(&file, L"status.ini", kId, true));
    // Writes the raw text into the file, because the Write functions take numbers and could not
    // store values such as "12abc".
    const auto write = [&](const wchar_t* total, const wchar_t* percent) {
        WritePrivateProfileStringW(L"Status", L"TotalCacheSize", total, file.c_str());
        WritePrivateProfileStringW(L"Status", L"CachePercentage", percent, file.c_str());
    };
    const struct {
        const wchar_t* total;
        const wchar_t* percent;
        std::uint64_t reportedTotal, downloaded;
    } cases[] = {
        {L"-5", L"50", 0, 0},
        {L"99999999999999999999", L"999999999", 0, 0},
        {L"18446744073709551611", L"50", 0, 0},
        {L"12abc", L"50", 0, 0},
        {L"300", L"101", 300, 0},
        {L"300", L"-1", 300, 0},
        {L"9223372036854775807", L"100", 9223372036854775807ULL, 9223372036854775807ULL},
        {L"9223372036854775807", L"37", 9223372036854775807ULL, 3412647653636267048ULL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(wltest::Utf8(std::wstring(c.total) + L" " + c.percent));
        gryd::WriteDownloadStatus(kId, 3);
        write(c.total, c.percent);
        AppStatus status = {};
        ASSERT_EQ(S_OK, apps->getAppStatus(kId, &status));
        EXPECT_EQ(c.reportedTotal, status.totalCacheSize);
        EXPECT_EQ(c.downloaded, status.downloadedSize);
    }

    // The client reports a total of 1000 and a share of 0.5, which the load must store over the
    // bad values: 50 % of 1000 gives the 500 expected below.
    client.Write("stats=1000:0.5\n");
    write(L"99999999999999999999", L"999999999");
    ASSERT_EQ(S_OK, Init());
    ASSERT_EQ(S_OK, Open(kId));
    ASSERT_TRUE(Loaded());
    // Set again after the load, so that the downloaded size is formed from the percentage.
    gryd::WriteDownloadStatus(kId, 3);
    AppStatus status = {};
    ASSERT_EQ(S_OK, apps->getAppStatus(kId, &status));
    EXPECT_EQ(1000u, status.totalCacheSize);
    EXPECT_EQ(500u, status.downloadedSize);
}

// Two host threads that find no connection: the second takes the first one's.
TEST_F(Apps, TwoThreadsWithoutAConnectionMakeOne) {
    // Initialised while the client cannot be reached: the connection is left to the first
    // need. No setup program beside the host, so none runs.
    gryd::SetHostProgramFolderOverride(data.path());
    client.Write("service=0x800706BA\n");
    EXPECT_TRUE(FAILED(Init()));
    const std::wstring gate = GateName(L"service");
    HANDLE event = Gate(gate);
    client.Write("service_gate=" + wltest::Utf8(gate) + "\n");
    // isAppReady is one of the methods that connect when there is no connection, so both threads
    // come to the same point.
    const auto ready = [&] {
        short out = 0;
        apps->isAppReady(kId, &out);
    };
    std::thread first(ready);
    // The second thread starts only when the first is known to be inside the client, held at the
    // gate; otherwise the two might simply run one after the other.
    ASSERT_TRUE(wltest::WaitFor([&] { return client.Count("zavoGetService gate") == 1; }));
    std::thread second(ready);
    // Without the connection's own lock the second thread would reach the client too.
    wltest::WaitFor([&] { return client.Count("zavoGetService gate") > 1; }, 1000);
    SetEvent(event);
    first.join();
    second.join();
    gryd::SetHostProgramFolderOverride(L"");
    EXPECT_EQ(1, client.Count("zavoGetService gate"));
    // One connection also means one registered sink: the second thread took over the finished
    // connection.
    EXPECT_EQ(1, client.Count("registerSink"));
    client.Write("");  // the tear-down's own calls pass ungated
    CloseHandle(event);
}

// Items and the client's package callbacks may hold the sandbox event sink past the host's
// last Release: what reaches it then goes nowhere, with or without uninitGrydCore first.
TEST_F(Apps, ASinkHeldPastTheServiceReportsNothing) {
    for (bool uninit : {true, false}) {
        SCOPED_TRACE(uninit ? "after uninitGrydCore" : "Release alone");
        TestCallback heard;
        // A second service object beside the fixture's, so that its last Release can be tested
        // here without upsetting TearDown.
        IGrydCore* other = nullptr;
        ASSERT_EQ(S_OK, GrydGetService(IID_IGrydCore, reinterpret_cast<void**>(&other)));
        other->initGrydCore(&heard, L"Wareloom", document.c_str());
        // Comes with a reference of its own, given back at the end of the round. That reference
        // keeps the sink alive after the service object is gone.
        gryd::SandboxEventSink* sink = static_cast<gryd::CGrydService*>(other)->EventSinkForTest();
        ASSERT_TRUE(sink);
        if (uninit) other->uninitGrydCore();
        EXPECT_EQ(0u, other->Release());
        // Taken after the service's end, so that only what the sink passes on afterwards would
        // change it.
        const int before = heard.Count(kGrydEventDepInstall);
        EXPECT_EQ(S_OK, sink->onProgress(nullptr, -2, 1, 0, 0));
        GrydDependencyEntry entry = {};
        int answer = 0;
        EXPECT_EQ(S_OK, sink->onDependencies(nullptr, 1, &entry, &answer));
        // The client still gets an answer to its dependency question, 1, although no host is left
        // to ask.
        EXPECT_EQ(1, answer);
        EXPECT_EQ(before, heard.Count(kGrydEventDepInstall));
        sink->Release();
    }
}

TEST_F(Apps, RunningApplicationsAreCopiedOnlyForTheRightCount) {
    // The script gives the package one running process, so the application counts as running.
    client.Write("processes=4242\n");
    ASSERT_EQ(S_OK, Init());
    ASSERT_EQ(S_OK, Open(kId));
    ASSERT_TRUE(Loaded());
    int count = 0;
    ASSERT_EQ(S_OK, apps->getRunningApps(&count));
    ASSERT_EQ(1, count);
    // Room for two entries of 260 characters each, filled with a mark so that any write by a
    // refused call shows up.
    std::vector<wchar_t> entries(2 * 260, L'#');
    // The count must equal the one reported by getRunningApps, here 1: a smaller and a larger one
    // are both refused before anything is copied.
    EXPECT_EQ(E_NOINTERFACE, apps->copyRunningApps(0, entries.data()));
    EXPECT_EQ(E_NOINTERFACE, apps->copyRunningApps(2, entries.data()));
    EXPECT_TRUE(std::all_of(entries.begin(), entries.end(), [](wchar_t c) { return c == L'#'; }));
    ASSERT_EQ(S_OK, apps->copyRunningApps(1, entries.data()));
    EXPECT_STREQ(kId, entries.data());
    EXPECT_EQ(E_INVALIDARG, apps->copyRunningApps(1, nullptr));
    BSTR version = nullptr;
    EXPECT_EQ(S_OK, apps->getSandboxVersion(&version));
    EXPECT_STREQ(L"1.2.191.0", version);
    SysFreeString(version);
}

TEST_F(Apps, OnlySomeMethodsConnect) {
    client.Write("service=0x800706BA\n");
    // Init hands back the client's own failure and leaves the service without a connection, which
    // is where the calls below start.
    EXPECT_EQ(static_cast<HRESULT>(0x800706BA), Init());
    client.Write("");
    // Starts the journal afresh, so that the attempt made by Init does not count below.
    DeleteFileW((client.path() + L".journal").c_str());
    int state = 0, count = 0;
    EXPECT_EQ(E_NOINTERFACE, apps->getAppRunState(kId, &state));
    EXPECT_EQ(E_INVALIDARG, apps->getRunningApps(&count));
    EXPECT_EQ(0, apps->isAppInitialized(kId));
    EXPECT_EQ(S_OK, apps->setAppInitialized(kId));
    EXPECT_EQ(1, apps->isAppInitialized(kId));
    // None of the calls so far went to the client, not even those that failed for want of a
    // connection.
    EXPECT_EQ(0, client.Count("zavoGetService"));
    short ready = 0;
    // This one connects first; after it getAppRunState succeeds, where it failed above.
    EXPECT_EQ(S_OK, apps->isAppReady(kId, &ready));
    EXPECT_EQ(1, client.Count("registerSink"));
    EXPECT_EQ(S_OK, apps->getAppRunState(kId, &state));
    EXPECT_EQ(0, state);
}

TEST_F(Apps, AnOldClientHasNoPathSoTheStatusIsRemoved) {
    struct Case {
        const char* version;
        bool kept;
    } cases[] = {{"1.2.174", false}, {"1.2.191", true}};
    const std::wstring folder = data.MakeFolder(L"appdata");
    for (const Case& c : cases) {
        // The version found in the previous round must not be used again for this one.
        gryd::ForgetSandboxGatesForTest();
        client.Write(std::string("version=") + c.version + "\nprop.path=" + wltest::Utf8(folder) + "\n");
        // Set before the check, so that there is a mark to remove: with the old client no path can
        // be had and verifyAppInstalled clears it, with the newer one the folder is there and the
        // mark stays.
        gryd::WriteAppInitialized(kId, 1);
        BSTR path = nullptr;
        EXPECT_EQ(c.kept ? S_OK : E_NOTIMPL, apps->getAppPath(kId, &path));
        SysFreeString(path);
        // S_OK in both rounds: the outcome shows only in the mark, not in the result.
        EXPECT_EQ(S_OK, apps->verifyAppInstalled(kId));
        EXPECT_EQ(c.kept ? 1 : 0, apps->isAppInitialized(kId)) << c.version;
    }
    BSTR path = nullptr;
    EXPECT_EQ(E_INVALIDARG, apps->getAppPath(L"not-a-guid", &path));
    EXPECT_EQ(E_INVALIDARG, apps->getAppPath(kId, nullptr));
}

// Every method that builds a path or a key from an id takes GUID text only: a host's
// "..\\Victim" must not become a folder beside the cache folder.
TEST_F(Apps, IdsThatAreNoGuidTextAreRefusedByEveryMethod) {
    ASSERT_EQ(S_OK, Init());
    // Lies beside the cache folder, exactly where "..\Victim" would lead from inside it. The file
    // in it must still be there at the end.
    const std::wstring victim = data.MakeFolder(L"Victim");
    ASSERT_TRUE(wltest::WriteWholeFile(victim + L"\\precious.txt", "p"));
    const std::wstring folder = data.MakeFolder(L"target");
    using Call = std::function<HRESULT(const wchar_t*)>;
    // Wraps each method to take just the id and give an HRESULT, with every other argument valid,
    // so that a refusal can only come from the id.
    const std::pair<const char*, Call> methods[] = {
        {"openApp", [&](const wchar_t* id) { return Open(id); }},
        {"updateApp", [&](const wchar_t* id) { return apps->updateApp(id); }},
        {"deleteApp", [&](const wchar_t* id) { return apps->deleteApp(id); }},
        {"cancelApp", [&](const wchar_t* id) { return apps->cancelApp(id); }},
        {"stopApp", [&](const wchar_t* id) { return apps->stopApp(id); }},
        {"reloadApp", [&](const wchar_t* id) { return apps->reloadApp(id); }},
        {"setAppValue", [&](const wchar_t* id) { return apps->setAppValue(id, L"v"); }},
        {"setAppProperty", [&](const wchar_t* id) { return apps->setAppProperty(id, L"lang", L"ja"); }},
        {"getAppProperty", [&](const wchar_t* id) { int n = 0; return apps->getAppProperty(id, L"level", &n); }},
        {"isAppReady", [&](const wchar_t* id) { short r = 0; return apps->isAppReady(id, &r); }},
        {"getAppRunState", [&](const wchar_t* id) { int r = 0; return apps->getAppRunState(id, &r); }},
        {"getAppPath", [&](const wchar_t* id) { BSTR p = nullptr; const HRESULT hr = apps->getAppPath(id, &p); SysFreeString(p); return hr; }},
        // An empty id has always answered E_FAIL here.
        {"getAppStatus", [&](const wchar_t* id) {
             AppStatus st;
             const HRESULT hr = apps->getAppStatus(id, &st);
             // Maps only that one case, the empty id with E_FAIL, to the common answer; every
             // other result is passed on as it is.
             return *id || hr != E_FAIL ? hr : E_INVALIDARG;
         }},
        {"installAppFiles", [&](const wchar_t* id) { return apps->installAppFiles(id, folder.c_str(), 0); }},
        {"verifyAppInstalled", [&](const wchar_t* id) { return apps->verifyAppInstalled(id); }},
        {"setAppInitialized", [&](const wchar_t* id) { return apps->setAppInitialized(id); }},
        {"isAppInitialized", [&](const wchar_t* id) { return apps->isAppInitialized(id) ? S_OK : E_INVALIDARG; }},
    };
    // Steps to a parent folder, an absolute path, an empty text, one longer than any path buffer
    // of 260, and a braced GUID with a path behind it, which a check of the beginning alone would
    // let through.
    const std::wstring ids[] = {L"..\\Victim", L"..\\..\\Windows", L"C:\\x", L"", std::wstring(300, L'A'),
                                std::wstring(L"{") + kId + L"}\\..\\..\\Victim"};
    for (const std::wstring& id : ids)
        for (const auto& method : methods)
            EXPECT_EQ(E_INVALIDARG, method.second(id.c_str())) << method.first << " " << wltest::Utf8(id);
    EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((victim + L"\\precious.txt").c_str()));
    // None of the refused opens got as far as the client.
    EXPECT_EQ(0, client.Count("openApp "));

    // A lower-case GUID is GUID text: taken, and the same application as its upper case.
    EXPECT_EQ(S_OK, apps->setAppInitialized(kLower));
    EXPECT_EQ(1, apps->isAppInitialized(kId));
    AppStatus status;
    EXPECT_EQ(S_OK, apps->getAppStatus(kLower, &status));
    EXPECT_EQ(S_OK, Open(kLower));
    ASSERT_TRUE(Loaded());
}

TEST_F(Apps, TheAccountHearsOfOpensAndDeletesWhenThereIsOne) {
    ASSERT_EQ(S_OK, Init());
    ASSERT_EQ(S_OK, Open(kLower));  // no account object: nothing to call
    ASSERT_TRUE(Loaded());
    // Set only now, after an open without an account has gone through, so the journal starts with
    // the next call.
    object->SetAccountForTest(&account);
    ASSERT_EQ(S_OK, Open(kLower));
    ASSERT_TRUE(wltest::WaitFor([&] { return !Item()->WorkerRunningForTest(); }));
    ASSERT_EQ(S_OK, apps->deleteApp(kLower));
    ASSERT_TRUE(wltest::WaitFor([&] { return callback.Count(kGrydEventDeleteFinished) == 1; }));
    // The sync call gets the id in upper case and the command line as it was given. The delete
    // call gets the id in the host's own letter case and no target.
    EXPECT_EQ((std::vector<std::wstring>{std::wstring(L"sync ") + kId + L" " + kLower,
                                         std::wstring(L"delete ") + kLower + L" <null>"}),
              account.calls);
    // Taken out again, so that the tear-down runs without an account.
    object->SetAccountForTest(nullptr);
}

TEST_F(Apps, PropertiesGoToThePackage) {
    // Gives the package a number to read back and one running process, which must be terminated
    // exactly once in the course of the calls below.
    client.Write("package_number.level=9\nprocesses=1\n");
    ASSERT_EQ(S_OK, Init());
    EXPECT_EQ(S_OK, apps->setAppProperty(kId, L"lang", L"ja"));
    int number = 0;
    EXPECT_EQ(S_OK, apps->getAppProperty(kId, L"level", &number));
    EXPECT_EQ(9, number);
    EXPECT_EQ(S_OK, apps->setAppValue(kId, L"v"));
    EXPECT_EQ(1, client.Count("package.setTextProperty lang=ja"));
    EXPECT_EQ(1, client.Count("package.terminateProcess 1"));
    EXPECT_EQ(1, client.Count("package.setValueText v"));
    // A null property name and a null id are refused like an id that is no GUID.
    EXPECT_EQ(E_INVALIDARG, apps->setAppProperty(kId, nullptr, L"x"));
    EXPECT_EQ(E_INVALIDARG, apps->stopApp(nullptr));
}

// The shell's folders for links, in the test's own folder.
class LinkFolders final : public gryd::ShellSeam {
public:
    // Does nothing, so that a test does not make the real desktop redraw. OpenFolder and
    // NotifyPathChanged are not replaced and stay those of the base class.
    void NotifyAssocChanged() override {}
    std::vector<std::wstring> OpenWindowLocations() override { return {}; }
    bool DesktopFolder(std::wstring* out) override {
        *out = desktop;
        return true;
    }
    bool ProgramsFolder(std::wstring* out) override {
        *out = desktop;
        return true;
    }
    // Serves as both the desktop and the programs folder. Set it before the seam is put in place:
    // the service asks for it from then on.
    std::wstring desktop;
};

// An install asked for while a load runs is refused, not dropped in silence.
TEST_F(Apps, InstallAppFilesDuringALoadIsRefused) {
    const std::wstring gate = GateName(L"load_install");
    HANDLE event = Gate(gate);
    const std::wstring target = data.Path(L"Games\\Held");
    // The script could carry out an install, so its absence at the end comes from the refusal and
    // not from the client.
    client.Write("install_files=game.exe\nplay=event 4 1 0 0;gate " + wltest::Utf8(gate) + ";event 4 3 0 100\n");
    ASSERT_EQ(S_OK, Init());
    ASSERT_EQ(S_OK, Open(kId));
    ASSERT_TRUE(wltest::WaitFor([&] { return Progress().percent == 10.0; }));  // held at the gate
    const DWORD start = GetTickCount();
    EXPECT_EQ(E_INVALIDARG, apps->installAppFiles(kId, target.c_str(), 0));
    EXPECT_LT(GetTickCount() - start, 2000u);  // wait 0 never waits through the load
    EXPECT_EQ(1, callback.Count(kGrydEventStartRefused));
    AppOverallState state = {};
    // The phase stays out of the install's range only if the refused call left no trace in the
    // entry.
    state.percent = -2;
    apps->getAppOverallState(kId, &state);
    EXPECT_NE(-2, state.phase);  // no install phase
    SetEvent(event);
    ASSERT_TRUE(Loaded());
    // The worker has ended before the journal is read, so an install merely put off until after
    // the load would be seen too.
    ASSERT_TRUE(wltest::WaitFor([&] { return !Item()->WorkerRunningForTest(); }));
    CloseHandle(event);
    EXPECT_EQ(0, client.Count("package.install"));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(target.c_str()));
}

TEST_F(Apps, InstallAppFilesReportsTheInstallsPhases) {
    LinkFolders shell;
    shell.desktop = data.Path(L"desktop");
    CreateDirectoryW(shell.desktop.c_str(), nullptr);
    // The service keeps this pointer and does not own the object, so the real shell is put back
    // before `shell` goes out of scope.
    gryd::SetShellSeam(&shell);
    // Two gates stop the install at two points, once while the package is opened and once while it
    // is closed, so that each phase can be read before it passes.
    const std::wstring open = GateName(L"install_open"), close = GateName(L"install_close");
    HANDLE openGate = Gate(open), closeGate = Gate(close);
    const std::wstring target = data.Path(L"Games\\Demo");
    client.Write("entries=Game|" + wltest::Utf8(target) + "\\game.exe\ninstall_files=game.exe\nplay=gate " +
                 wltest::Utf8(open) + "\nclose_gate=" + wltest::Utf8(close) + "\n");
    ASSERT_EQ(S_OK, Init());
    auto overall = [&] {
        AppOverallState state = {};
        state.percent = -2;
        apps->getAppOverallState(kId, &state);
        return state;
    };
    // With a wait of 0 the call returns while the work is still held at the first gate.
    ASSERT_EQ(S_OK, apps->installAppFiles(kId, target.c_str(), 0));
    // Asked for: 0 % while the package is reopened for the install.
    AppOverallState state = overall();
    EXPECT_EQ(0.0, state.percent);
    // The phase moves from -2 (asked for) over -1 (files installed, sandbox copy still there) to 0
    // (done), while the step goes from 1 to 3.
    EXPECT_EQ(-2, state.phase);
    EXPECT_EQ(1, state.step);
    SetEvent(openGate);
    // Installed, the sandbox copy being removed: 91 %.
    ASSERT_TRUE(wltest::WaitFor([&] { return overall().percent == 91.0; }));
    EXPECT_EQ(-1, overall().phase);
    SetEvent(closeGate);
    // The phase is waited for and not the percentage, because 0 is what marks the end of the whole
    // install.
    ASSERT_TRUE(wltest::WaitFor([&] { return overall().phase == 0; }));
    state = overall();
    EXPECT_EQ(100.0, state.percent);
    EXPECT_EQ(3, state.step);
    EXPECT_EQ(0, state.state);
    EXPECT_TRUE(wltest::WaitFor([&] { return !Item()->WorkerRunningForTest(); }));
    // The files were installed once, not again after the sandbox copy was removed.
    EXPECT_EQ(1, client.Count("package.install 0 "));
    client.Write("");  // the service's end closes the application again: no gate then
    gryd::SetShellSeam(nullptr);
    CloseHandle(openGate);
    CloseHandle(closeGate);
}

}  // namespace
