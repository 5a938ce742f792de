// The service object, its entry and the core event sink.
#include <gtest/gtest.h>

#include <thread>

#include "grydservice.h"
#include "service_env.h"
#include "test_callback.h"
#include "test_env.h"
#include "virtual_clock.h"

namespace {

using gryd::CGrydService;
using grydtest::TestCallback;

const wchar_t kId[] = L"6A1E9F62-3C4B-4D8E-9F10-0123456789AB";

// A service as GrydGetService makes it, reached through its C++ class for the state map.
// Its data folders (stratova.ini, the game list) live in a temporary folder.
struct Service {
    Service() {
        gryd::SetBaseFolderOverride(data.path());
        EXPECT_EQ(S_OK, GrydGetService(IID_IGrydCore, reinterpret_cast<void**>(&core)));
        object = static_cast<CGrydService*>(core);
        core->QueryInterface(IID_IGrydCoreEventSink, reinterpret_cast<void**>(&sink));
    }
    ~Service() {
        sink->Release();
        core->uninitGrydCore();
        EXPECT_EQ(0u, core->Release());
        gryd::SetBaseFolderOverride(L"");
    }
    wltest::TempFolder data;
    IGrydCore* core = nullptr;
    IGrydCoreEventSink* sink = nullptr;
    CGrydService* object = nullptr;
};

std::wstring AppName(IGrydCoreEventSink* sink) {
    BSTR name = nullptr;
    EXPECT_EQ(S_OK, sink->getAppName(&name));
    std::wstring text = name ? std::wstring(name, SysStringLen(name)) : L"<null>";
    SysFreeString(name);
    return text;
}

TEST(GrydGetService, AnswersOnlyForTheCoreInterface) {
    struct Case {
        const GUID* iid;
        bool out;
        HRESULT expected;
    } cases[] = {
        {&IID_IGrydAppManager, true, E_INVALIDARG},
        {&IID_IGrydCoreEventSink, true, E_INVALIDARG},
        {&IID_IUnknown, true, E_INVALIDARG},
        {&IID_IGrydCore, false, E_POINTER},
        {&IID_IGrydCore, true, S_OK},
    };
    for (const Case& c : cases) {
        void* out = reinterpret_cast<void*>(1);
        const HRESULT hr = GrydGetService(*c.iid, c.out ? &out : nullptr);
        EXPECT_EQ(c.expected, hr);
        if (hr == S_OK) {
            ASSERT_NE(nullptr, out);
            EXPECT_EQ(0u, static_cast<IUnknown*>(out)->Release());  // the first reference was the only one
        }
    }
}

TEST(GrydGetService, TwoCallsGiveIndependentObjects) {
    Service a, b;
    EXPECT_NE(a.core, b.core);
    a.core->initGrydCore(nullptr, L"First", nullptr);
    EXPECT_EQ(L"First", AppName(a.sink));
    EXPECT_EQ(L"", AppName(b.sink));
    a.object->EnsureEntry(kId);
    EXPECT_EQ(1u, a.object->EntryCount());
    EXPECT_EQ(0u, b.object->EntryCount());
}

TEST(CGrydService, FiveInterfacesShareOneCountAndOneIdentity) {
    Service s;
    const GUID* iids[] = {&IID_IGrydCore, &IID_IGrydAppManager, &IID_IGrydCoreEventSink, &IID_IGrydReserved,
                          &IID_IGrydSandboxBridge};
    IUnknown* held[5] = {};
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(S_OK, s.core->QueryInterface(*iids[i], reinterpret_cast<void**>(&held[i])));
        IUnknown* identity = nullptr;
        ASSERT_EQ(S_OK, held[i]->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)));
        EXPECT_EQ(static_cast<IUnknown*>(s.core), identity);
        identity->Release();
    }
    // One count: the core, the sink of the fixture and the five held here.
    EXPECT_EQ(8u, s.core->AddRef());
    s.core->Release();
    for (IUnknown* p : held) p->Release();
    void* other = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, s.core->QueryInterface(IID_IGrydCoreCallback, &other));
    EXPECT_EQ(nullptr, other);
    EXPECT_EQ(E_POINTER, s.core->QueryInterface(IID_IGrydCore, nullptr));
}

TEST(CGrydService, WhatIsMissingAnswersPlainly) {
    Service s;
    TestCallback callback;
    // Without a game library the connection cannot be made, and no setup program lies
    // beside this program: event 401 and the failure.
    EXPECT_EQ(E_FAIL, s.core->initGrydCore(&callback, L"Wareloom", L"C:\\none\\gamelib.xml"));
    EXPECT_EQ(1, callback.Count(kGrydEventSetupMissing));
    IUnknown* out = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(E_FAIL, s.core->getGameLib(&out));
    ASSERT_EQ(S_OK, s.core->getConfigure(&out));
    out->Release();
    // The account does not need the connection.
    ASSERT_EQ(S_OK, s.core->getAccount(&out));
    out->Release();
    EXPECT_EQ(E_FAIL, s.core->getAccount(nullptr));
    EXPECT_EQ(E_FAIL, s.core->getSandboxConnection(nullptr));
    EXPECT_EQ(E_FAIL, s.core->getSandboxConnection(&out));  // tried again
    EXPECT_EQ(2, callback.Count(kGrydEventSetupMissing));

    IGrydReserved* reserved = nullptr;
    ASSERT_EQ(S_OK, s.core->QueryInterface(IID_IGrydReserved, reinterpret_cast<void**>(&reserved)));
    EXPECT_EQ(E_NOTIMPL, reserved->reserved(0));
    EXPECT_EQ(E_NOTIMPL, reserved->reserved(-1));
    reserved->Release();

    IGrydSandboxBridge* bridge = nullptr;
    ASSERT_EQ(S_OK, s.core->QueryInterface(IID_IGrydSandboxBridge, reinterpret_cast<void**>(&bridge)));
    EXPECT_EQ(E_FAIL, bridge->registerProcess(1, 2, 3, 4, 5));
    // The bridge reaches the account's report interface.
    EXPECT_EQ(S_OK, bridge->reportRunSoftware(kId));
    EXPECT_EQ(S_OK, bridge->sendHeartbeat(kId));
    EXPECT_EQ(S_OK, bridge->setReportText(L"x"));
    bridge->Release();

    IGrydAppManager* apps = nullptr;
    ASSERT_EQ(S_OK, s.core->QueryInterface(IID_IGrydAppManager, reinterpret_cast<void**>(&apps)));
    AppProgress progress{};
    // Without a connection the requests answer the connection's failure (tried again).
    EXPECT_EQ(E_FAIL, apps->openApp(kId, nullptr));
    EXPECT_EQ(S_FALSE, apps->getAppProgress(kId, &progress));
    EXPECT_EQ(E_FAIL, apps->stopApp(kId));
    EXPECT_EQ(0, apps->isAppInitialized(kId));
    apps->Release();
}

TEST(CGrydService, CallbackAndNameAreKeptAndReplaced) {
    Service s;
    TestCallback first, second;
    EXPECT_EQ(L"", AppName(s.sink));
    EXPECT_EQ(S_OK, s.sink->getAppName(nullptr));

    ASSERT_EQ(S_OK, s.core->initGrydCore(&first, L"Wareloom", nullptr));
    EXPECT_EQ(1, first.refs());
    EXPECT_EQ(L"Wareloom", AppName(s.sink));
    s.core->initGrydCore(&first, nullptr, nullptr);  // same callback: no second reference
    EXPECT_EQ(1, first.refs());
    EXPECT_EQ(L"Wareloom", AppName(s.sink));  // a null name keeps the previous one

    s.core->initGrydCore(&second, L"Setup", nullptr);
    EXPECT_EQ(0, first.refs());
    EXPECT_EQ(1, second.refs());
    s.sink->fireEvent(kGrydEventPackageClosed, const_cast<wchar_t*>(kId));
    EXPECT_EQ(0, first.Total());
    EXPECT_EQ(1, second.Count(kGrydEventPackageClosed));

    s.core->initGrydCore(nullptr, nullptr, nullptr);  // drops the callback: events go nowhere
    EXPECT_EQ(0, second.refs());
    s.sink->fireEvent(kGrydEventPackageClosed, const_cast<wchar_t*>(kId));
    EXPECT_EQ(1, second.Total());
    EXPECT_EQ(L"Setup", AppName(s.sink));

    s.core->initGrydCore(&first, nullptr, nullptr);
    s.object->EnsureEntry(kId);
    EXPECT_EQ(S_OK, s.core->uninitGrydCore());
    EXPECT_EQ(0u, s.object->EntryCount());
    EXPECT_EQ(1, first.refs());  // uninit keeps the callback and the name
    EXPECT_EQ(L"Setup", AppName(s.sink));
}

// --- the event sink

struct Sink : ::testing::Test {
    void SetUp() override {
        s.core->initGrydCore(&callback, L"Wareloom", nullptr);
        callback.SetService(s.core);
        s.object->EnsureEntry(kId);
    }
    AppProgress Progress() {
        AppProgress p{};
        EXPECT_TRUE(s.object->CopyEntry(kId, &p, nullptr, nullptr, nullptr));
        return p;
    }
    AppProgress ProgressEx() {
        AppProgress p{};
        EXPECT_TRUE(s.object->CopyEntry(kId, nullptr, &p, nullptr, nullptr));
        return p;
    }
    AppOverallState Overall() {
        AppOverallState o{};
        EXPECT_TRUE(s.object->CopyEntry(kId, nullptr, nullptr, &o, nullptr));
        return o;
    }
    grydtest::VirtualClock clock;
    TestCallback callback;
    Service s;
};

TEST_F(Sink, NewEntryHasNoPercentage) {
    const AppProgress p = Progress();
    EXPECT_EQ(-1.0, p.percent);
    EXPECT_EQ(0, p.state);
    EXPECT_EQ(-1.0, Overall().percent);
}

TEST_F(Sink, RateIsMeasuredAgainstTheOldestSample) {
    EXPECT_EQ(S_OK, s.sink->onProgress(kId, 10, 4, 2, 6000000, 2000000));
    AppProgress p = Progress();
    EXPECT_EQ(0, p.rate);  // an empty window measures nothing
    EXPECT_EQ(0, p.remaining);
    clock.Advance(2000);
    EXPECT_EQ(S_OK, s.sink->onProgress(kId, 20, 4, 2, 6000000, 4000000));
    p = Progress();
    EXPECT_EQ(1000000, p.rate);
    EXPECT_EQ(2, p.remaining);
    EXPECT_EQ(20.0, p.percent);
    EXPECT_EQ(4, p.type);
    EXPECT_EQ(2, p.kind);
    EXPECT_EQ(6000000u, p.total);
    EXPECT_EQ(4000000u, p.done);

    // A report without measure keeps the remaining time but gives rate 0; kind 3 clears both.
    s.sink->onProgress(kId, 20, 4, 0, 6000000, 4000000);
    EXPECT_EQ(0, Progress().rate);
    EXPECT_EQ(2, Progress().remaining);
    s.sink->onProgress(kId, 100, 4, 3, 6000000, 6000000);
    EXPECT_EQ(0, Progress().remaining);
}

TEST_F(Sink, WindowHoldsAtMostSixtySamples) {
    // One byte per ms for 100 reports: the rate stays 1000 whichever sample is the oldest,
    // so the window shows only after a jump.
    for (DWORD i = 1; i <= 100; ++i) {
        clock.Advance(1000);
        s.sink->onProgress(kId, 1, 5, 2, 1u << 30, i * 1000);
    }
    EXPECT_EQ(1000, Progress().rate);
    clock.Advance(1000);
    s.sink->onProgress(kId, 1, 5, 2, 1u << 30, 100 * 1000 + 61000);
    // Measured against report 41 (60 s and 120000 bytes back): 2000 bytes per second; an
    // unbounded window would measure against report 1 and give 1600.
    EXPECT_EQ(2000, Progress().rate);
}

TEST_F(Sink, KindsSetTheRecordState) {
    struct Case {
        int kind;
        std::int32_t state;
    } cases[] = {{0, 0}, {4, 2}, {5, 0}, {20, 1}, {21, 2}, {26, 2}, {36, 2}, {37, 0}, {19, 0}};
    for (const Case& c : cases) {
        gryd::CGrydService* object = s.object;
        const std::wstring id = std::wstring(L"K") + std::to_wstring(c.kind);
        object->EnsureEntry(id);
        s.sink->onProgress(id.c_str(), 0, 1, c.kind, 0, 0);
        AppProgress p{};
        object->CopyEntry(id, &p, nullptr, nullptr, nullptr);
        EXPECT_EQ(c.state, p.state) << "kind " << c.kind;
    }
    // After a cancel or stop any report marks the record cancelled.
    s.object->SetBusy(kId, gryd::kEntryStopping);
    s.sink->onProgress(kId, 0, 1, 26, 0, 0);
    EXPECT_EQ(1, Progress().state);
    s.sink->onProgressEx(kId, 0, 1, 0, 0, 0);
    EXPECT_EQ(1, ProgressEx().state);
}

TEST_F(Sink, TypeOneIsSampledOnlyByTheExtendedRecord) {
    s.sink->onProgress(kId, 0, 1, 2, 1000000, 1000);
    clock.Advance(1000);
    s.sink->onProgress(kId, 0, 1, 2, 1000000, 2000);
    EXPECT_EQ(0, Progress().rate);
    s.sink->onProgressEx(kId, 0, 1, 2, 1000000, 3000);
    clock.Advance(1000);
    s.sink->onProgressEx(kId, 0, 1, 2, 1000000, 5000);
    EXPECT_EQ(2000, ProgressEx().rate);
    // The two records share one window: onProgress of type 4 measures against it.
    clock.Advance(2000);
    s.sink->onProgress(kId, 0, 4, 2, 1000000, 9000);  // against (+1000 ms, 3000)
    EXPECT_EQ(2000, Progress().rate);
}

TEST_F(Sink, AppStateKeepsPercentForNegativeValues) {
    EXPECT_EQ(S_OK, s.sink->onAppState(kId, 40, 0, 3, 10, 4));
    AppOverallState o = Overall();
    EXPECT_EQ(40.0, o.percent);
    EXPECT_EQ(0, o.state);
    EXPECT_EQ(S_OK, s.sink->onAppState(kId, -1, 1, 7, 20, 5));
    o = Overall();
    EXPECT_EQ(40.0, o.percent);
    EXPECT_EQ(1, o.phase);
    EXPECT_EQ(7, o.step);
    EXPECT_EQ(20u, o.total);
    EXPECT_EQ(5u, o.done);
    EXPECT_EQ(0, o.state);  // only phase 0 sets the state
    s.sink->onAppState(kId, -1, 0, 2, 0, 0);
    EXPECT_EQ(2, Overall().state);
}

TEST_F(Sink, ReportsWithoutAnEntryOrIdChangeNothing) {
    for (auto report :
         {&IGrydCoreEventSink::onProgress, &IGrydCoreEventSink::onProgressEx, &IGrydCoreEventSink::onAppState}) {
        EXPECT_EQ(S_FALSE, (s.sink->*report)(nullptr, 1, 4, 2, 1, 1));
        EXPECT_EQ(S_FALSE, (s.sink->*report)(L"", 1, 4, 2, 1, 1));
        EXPECT_EQ(S_OK, (s.sink->*report)(L"6a1e9f62-3c4b-4d8e-9f10-0123456789ab", 50, 4, 2, 1, 1));
    }
    EXPECT_EQ(-1.0, Progress().percent);  // the lower-case id is another key
    EXPECT_EQ(1u, s.object->EntryCount());
}

TEST_F(Sink, EventOneClearsTheDeletingMarkWhateverTheCase) {
    s.object->SetBusy(kId, gryd::kEntryDeleting);
    wchar_t lower[] = L"6a1e9f62-3c4b-4d8e-9f10-0123456789ab";
    const std::wstring name = std::wstring(lower) + L"_DeleteEvent";
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    ASSERT_NE(nullptr, event);
    EXPECT_EQ(S_OK, s.sink->fireEvent(kGrydEventDeleteFinished, lower));
    std::int32_t busy = -1;
    ASSERT_TRUE(s.object->CopyEntry(kId, nullptr, nullptr, nullptr, &busy));
    EXPECT_EQ(gryd::kEntryIdle, busy);
    // The caller sees its own text: the "<id>_DeleteEvent" it waits on is set.
    EXPECT_EQ(lower, callback.LastText(kGrydEventDeleteFinished));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 0));
    CloseHandle(event);
    // Without a callback the mark is still cleared.
    s.core->initGrydCore(nullptr, nullptr, nullptr);
    s.object->SetBusy(kId, gryd::kEntryDeleting);
    s.sink->fireEvent(kGrydEventDeleteFinished, lower);
    ASSERT_TRUE(s.object->CopyEntry(kId, nullptr, nullptr, nullptr, &busy));
    EXPECT_EQ(gryd::kEntryIdle, busy);
    EXPECT_EQ(1, callback.Count(kGrydEventDeleteFinished));
}

TEST_F(Sink, CallbackMayReenterFromAnyThread) {
    // Code 2 makes the callback call stopApp and the sink (taking the service lock) on the
    // firing thread; reports on other threads go on meanwhile.
    std::thread reporter([&] {
        for (int i = 0; i < 2000; ++i) s.sink->onProgress(kId, i, 4, 2, 100000, i);
    });
    for (int i = 0; i < 200; ++i) EXPECT_EQ(S_OK, s.sink->fireEvent(kGrydEventStopRequest, const_cast<wchar_t*>(kId)));
    reporter.join();
    EXPECT_EQ(200, callback.Count(kGrydEventStopRequest));
    EXPECT_EQ(kId, callback.LastText(kGrydEventStopRequest));

    GrydDependencyRecord deps{7, 0, nullptr};
    s.sink->fireEvent(kGrydEventDepInstall, &deps);
    EXPECT_EQ(0, deps.answer);
    EXPECT_EQ(S_OK, s.sink->fireEvent(12345, nullptr));  // unknown codes pass through too
    EXPECT_EQ(1, callback.Count(12345));
}

}  // namespace
