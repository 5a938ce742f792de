// The package callback: retries, aborts, forwarding and the download account.
#include <gtest/gtest.h>

#include "item_doubles.h"
#include "package_callback.h"
#include "service_env.h"
#include "virtual_clock.h"

namespace {

using gryd::CPackageCallback;
using namespace grydtest;

const wchar_t kId[] = L"6A1E9F62-3C4B-4D8E-9F10-0123456789AB";

// Runs one callback against a double item, a recording sink and a virtual clock, so that retry
// waits cost no real time. Item and sink are members, and TearDown releases the callback before
// they are destroyed.
struct Callback : ::testing::Test {
    void SetUp() override {
        ASSERT_FALSE(base.path().empty());
        gryd::SetBaseFolderOverride(base.path());
        // lwflow.dat's mutex of our own (it is waited on for 1 ms only).
        gryd::SetKernelObjectSuffix(L"_" + std::to_wstring(GetCurrentProcessId()));
        callback = CPackageCallback::Create();
        callback->bind(&item, &sink);
    }
    void TearDown() override {
        // Has to precede the resets below: the last Release can write the flow record, which must
        // still go to this test's folder and use its own mutex.
        if (callback) callback->Release();
        // The stop request is shared by the whole process, so it is cleared here even when a test
        // ends early with it set.
        gryd::SetStopAllRequested(false);
        gryd::SetBaseFolderOverride(L"");
        gryd::SetKernelObjectSuffix(L"");
    }
    // Releasing the callback in mid-test makes it write its account, which can then be read. The
    // null keeps TearDown from releasing it again.
    void Drop() {
        callback->Release();
        callback = nullptr;
    }
    int Component(int component) {
        // Starts at 0, which is neither retry (2) nor abort (3), so an answer that was not written
        // is noticed.
        int choice = 0;
        EXPECT_EQ(S_OK, callback->onComponentDownloadError(component, 0, &choice));
        return choice;
    }
    wltest::TempFolder base;
    VirtualClock clock;
    CallbackItem item{kId};
    RecordingSink sink;
    CPackageCallback* callback = nullptr;
};

// Only the count of the latest component is kept: 7 is given up after three retries, one error of
// 8 takes its place, and the next error of 7 is retried as if it were the first.
TEST_F(Callback, ComponentErrorsAreRetriedThreeTimesPerComponent) {
    struct Case {
        int component;
        int choice;
    } cases[] = {
        {3, 2}, {3, 2}, {3, 2}, {3, 3},  // binding set component 3: its first error continues that count
        {7, 2}, {7, 2}, {7, 2}, {7, 3}, {7, 3},
        {8, 2},  // another component starts again
        {7, 2},
    };
    for (const Case& c : cases) {
        const DWORD before = clock.Ticks();
        EXPECT_EQ(c.choice, Component(c.component)) << c.component;
        // A retry waits 500 ms on the service clock, an abort does not wait.
        EXPECT_EQ(c.choice == 2 ? 500u : 0u, clock.Ticks() - before);
    }
    callback->bind(&item, nullptr);  // a new binding starts at component 3 with no tries
    EXPECT_EQ(2, Component(3));
}

TEST_F(Callback, CommunicationErrorsAreAlwaysRetried) {
    // Twelve errors in a row go far past the three retries that a component gets.
    for (int i = 0; i < 12; ++i) {
        int choice = 0;
        ASSERT_EQ(S_OK, callback->onCommError(4711, &choice));
        EXPECT_EQ(2, choice);
    }
    // The virtual clock starts at 1000 and each of the 12 retries waits 500 ms, which makes 7000.
    EXPECT_EQ(1000u + 12 * 500, clock.Ticks());
    int choice = 0;
    // Error code 0 is turned down, as is a missing place for the answer.
    EXPECT_EQ(E_INVALIDARG, callback->onCommError(0, &choice));
    EXPECT_EQ(E_INVALIDARG, callback->onCommError(1, nullptr));
}

TEST_F(Callback, EventsGoToTheSinkUntilTheItemIsCancelled) {
    // An unusual value shows that the sink's own result is passed on, not a general success.
    sink.stateAnswer = 0x1234;
    EXPECT_EQ(0x1234, callback->onPackageEvent(4, 1, 0, 0));
    ASSERT_EQ(1u, sink.States().size());
    EXPECT_EQ(kId, sink.States()[0].id);

    item.cancelled = 1;
    EXPECT_EQ(E_ABORT, callback->onPackageEvent(4, 2, 100, 50));
    // The download flag is set before the check.
    EXPECT_EQ(E_ABORT, callback->onPackageEvent(10, 1, 0, 0));
    EXPECT_EQ(1, item.downloadActive);
    short answer = 0;
    // A cancelled item makes the callback answer -1 by itself, with S_OK; the sink would have
    // answered 6.
    EXPECT_EQ(S_OK, callback->onQuery(1, 2, 0.5, 3, &answer));
    EXPECT_EQ(-1, answer);
    // Still the one event from before the cancel: the aborted ones did not reach the sink.
    EXPECT_EQ(1u, sink.States().size());

    item.cancelled = 0;
    // The process-wide stop aborts events just as a cancelled item does, and again the download
    // flag is updated first, this time to 0.
    gryd::SetStopAllRequested(true);
    EXPECT_EQ(E_ABORT, callback->onPackageEvent(10, 3, 0, 0));
    EXPECT_EQ(0, item.downloadActive);
    gryd::SetStopAllRequested(false);
    EXPECT_EQ(0x1234, callback->onPackageEvent(1, 1, 0, 0));
    EXPECT_EQ(2u, sink.States().size());
}

// Runs the same questions with a sink and then without one, and afterwards checks that all the
// callback's interfaces belong to one object.
TEST_F(Callback, QuestionsGoToTheSinkOrGetFixedAnswers) {
    unsigned char entries[32] = {};
    short answer = 0;
    EXPECT_EQ(S_OK, callback->onEntries(2, entries, &answer));
    EXPECT_EQ(5, answer);
    EXPECT_EQ(S_OK, callback->onQuery(1, 2, 0.5, 3, &answer));
    EXPECT_EQ(6, answer);
    EXPECT_EQ(0, callback->onSignal(&answer));
    EXPECT_EQ(-1, answer);

    IZavoDependencyCallback* deps = nullptr;
    ASSERT_EQ(S_OK, callback->QueryInterface(IID_IZavoDependencyCallback, reinterpret_cast<void**>(&deps)));
    GrydDependencyEntry entry{L"runtime", {0, 0, 0}};
    int depAnswer = 0;
    EXPECT_EQ(S_OK, deps->onDependencies(1, &entry, &depAnswer));
    EXPECT_EQ(1, depAnswer);
    deps->Release();
    EXPECT_EQ((std::vector<std::string>{"entries 2", "query", "signal", "deps 1"}), sink.Notes());

    // Without a sink: entries 0, the install questions 1, dependencies 4.
    CPackageCallback* plain = CPackageCallback::Create();
    plain->bind(&item, nullptr);
    // A value other than the expected 0, so the check below proves that an answer was written.
    answer = 9;
    EXPECT_EQ(S_OK, plain->onEntries(2, entries, &answer));
    EXPECT_EQ(0, answer);
    EXPECT_EQ(0, plain->onPackageEvent(4, 1, 0, 0));
    int value = 0;
    EXPECT_EQ(0, plain->installTable()->onQueryA(1, &value));
    EXPECT_EQ(1, value);
    value = 0;
    EXPECT_EQ(0, plain->installTable()->onQueryB(1, &value));
    EXPECT_EQ(1, value);
    EXPECT_EQ(S_OK, plain->dependencyTable()->onDependencies(1, &entry, &value));
    EXPECT_EQ(4, value);
    plain->Release();
    // Unchanged, so the callback without a sink did not reach the one bound to the other.
    EXPECT_EQ(4u, sink.Notes().size());

    // Every table answers for the same object.
    const GUID* ids[] = {&IID_IZavoPackageCallback, &IID_IZavoPackageCallback2, &IID_IZavoCallbackReserved,
                         &IID_IZavoInstallCallback, &IID_IZavoDependencyCallback};
    // COM requires that asking any interface of an object for IUnknown gives the same pointer.
    // With several tables in one object, a wrong cast in QueryInterface would break that.
    for (const GUID* id : ids) {
        IUnknown* table = nullptr;
        ASSERT_EQ(S_OK, callback->QueryInterface(*id, reinterpret_cast<void**>(&table)));
        IUnknown* identity = nullptr;
        table->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity));
        EXPECT_EQ(static_cast<IUnknown*>(callback), identity);
        identity->Release();
        table->Release();
    }
}

TEST_F(Callback, AFailureAfterMostOfTheInitialDownloadRecordsItsSeconds) {
    struct Case {
        bool resume;
        int counter;
    } cases[] = {{false, 6}, {true, 7}};
    for (const Case& c : cases) {
        // Both rounds write to the same file, so each needs its own id to find its record again.
        const std::wstring id = c.resume ? L"11111111-2222-3333-4444-555555555555" : kId;
        CallbackItem other(id.c_str());
        CPackageCallback* account = CPackageCallback::Create();
        account->bind(&other, nullptr);
        if (c.resume) account->onPackageEvent(4, 5, 2, 1);  // resume mode on
        // The first sample only sets the starting point: 1000 - 100 gives the 900 bytes expected
        // below.
        account->onPackageEvent(4, 2, 1, 100);               // first sample
        // 7500 ms are recorded as 7, whole seconds only.
        clock.Advance(7500);
        account->onPackageEvent(4, 2, 1, 1000);
        account->onPackageEvent(5, 3, 0, 0);  // failure: written now, 900 of 1000 bytes
        account->Release();                   // the account was reset: nothing more
        bool seen = false;
        for (const auto& r : FlowRecords(base.path()))
            if (id == r.id) {
                seen = true;
                EXPECT_EQ(900u, r.counters[0]);
                EXPECT_EQ(0u, r.counters[1]);
                // The seconds go to counter 6 for an initial download and to counter 7 in resume
                // mode; the other one must stay 0. The 900 bytes stand in counter 0 either way.
                EXPECT_EQ(7u, r.counters[c.counter]);
                EXPECT_EQ(0u, r.counters[c.counter == 6 ? 7 : 6]);
            }
        EXPECT_TRUE(seen) << c.counter;
    }
}

TEST_F(Callback, BytesAfterTheInitialDownloadCountAsResumed) {
    callback->onPackageEvent(4, 2, 1, 100);
    callback->onPackageEvent(4, 2, 1, 400);
    callback->onPackageEvent(4, 5, 1, 1);  // the initial download is complete
    // The first sample after completion is a new starting point: 1600 - 1000 gives 600, and the
    // step from 400 to 1000 is not counted.
    callback->onPackageEvent(4, 2, 1, 1000);
    callback->onPackageEvent(4, 2, 1, 1600);
    // No failure was reported, so the account is written only when the callback is released.
    Drop();
    const auto records = FlowRecords(base.path());
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ(0u, records[0].counters[0]);  // with resumed bytes the initial ones are not counted
    EXPECT_EQ(600u, records[0].counters[1]);
    EXPECT_EQ(0u, records[0].counters[6]);  // no failure
}

// Events of other kinds, a completed download and even a failure leave no record as long as no (4,
// 2) sample has come in.
TEST_F(Callback, NothingIsWrittenWithoutByteCounts) {
    callback->onPackageEvent(4, 1, 0, 0);
    callback->onPackageEvent(4, 5, 1, 1);
    callback->onPackageEvent(5, 3, 0, 0);
    callback->onPackageEvent(10, 2, 5, 5);
    Drop();
    EXPECT_TRUE(FlowRecords(base.path()).empty());
    // FlowRecords cannot tell an empty file from a missing one, so the file is looked for
    // directly.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(base.Path(L"Lorrow\\common\\lwflow.dat").c_str()));
}

}  // namespace
