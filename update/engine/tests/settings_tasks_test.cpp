/*
 * Tests that settings are read and written on runner threads, which take on the desktop user's
 * identity before their first task. A double of the service interface notes which slot is called
 * on which thread, and a small task notes where and when it ran. The service call must be set
 * before Start, because the runners use it as they start up. Reads and writes go by row number of
 * a registry table and fall back to the caller's value once the runners have stopped.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "zel/registry.h"
#include "zellivx/settings_tasks.h"

namespace {
using namespace ZELUP;

// Records which of its slots were called, on which thread.
class SrvCallDouble : public IZelUpSrvCall {
public:
    struct Call {
        int slot;
        DWORD thread;
    };
    std::vector<Call> calls;
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // The double lives on the test's stack, so the counts are constant and nothing is ever freed
    // through them.
    ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    void STDMETHODCALLTYPE Destroy(int) override {}
    HRESULT STDMETHODCALLTYPE Initialize(IServiceCallClient*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE Uninitialize() override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RunInCurrentSession(const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RunProgram(const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE RunElevated(const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE StartUpdateService(const wchar_t*, const wchar_t*) override { return E_NOTIMPL; }
    // The numbers are the methods' places in this interface, counted from 0 at QueryInterface;
    // that makes RevertToSelf 10.
    HRESULT STDMETHODCALLTYPE RevertToSelf() override { return Record(10); }
    HRESULT STDMETHODCALLTYPE ImpersonateDesktopUser() override { return Record(11); }
    // Fails after being recorded, and Start below still returns 1, so a runner does not give up
    // over this result.
    HRESULT STDMETHODCALLTYPE CloseCurrentUserKey() override {
        Record(12);
        return E_FAIL;
    }
    HRESULT STDMETHODCALLTYPE IsHelperMissing(int*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE GetServiceCallClient(IServiceCallClient**) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsElevated(int*) override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE IsServiceAvailable(int*) override { return E_NOTIMPL; }

private:
    // Notes the calling thread, which is how the test later tells the two runners apart.
    HRESULT Record(int slot) {
        calls.push_back({slot, GetCurrentThreadId()});
        return S_OK;
    }
};

// The task is a plain function without arguments, so it reports through these globals.
DWORD g_taskThread = 0;
size_t g_callsBeforeTask = 0;
SrvCallDouble* g_double = nullptr;
// Runs on a runner and keeps the number of service calls made before it, which proves that the
// identity change came first.
void NoteTask() {
    g_taskThread = GetCurrentThreadId();
    g_callsBeforeTask = g_double->calls.size();
}

TEST(SettingsTasks, RunnersImpersonateBeforeAnyTaskAndReadThroughTheTable) {
    SrvCallDouble srv;
    g_double = &srv;
    SettingsTaskRunner::SetServiceCall(&srv);
    ASSERT_EQ(SettingsTaskRunner::Start(), 1);
    // Waits for the task to end, so the globals it fills can be read afterwards.
    ASSERT_EQ(SettingsTaskRunner::RunAndWait(new Task::RunnableFunction<void (*)()>(&NoteTask)), 1);
    DWORD runner = SettingsTaskRunner::First().ThreadId();
    EXPECT_EQ(g_taskThread, runner);
    // At least two, not exactly: the runner's own two calls are certain, while the other runner
    // may have made its own by then or not.
    ASSERT_GE(g_callsBeforeTask, 2u);
    std::vector<int> onRunner;
    for (const auto& c : srv.calls)
        if (c.thread == runner) onRunner.push_back(c.slot);
    // Impersonation comes first, then the closing of the cached user key. In this order, the next
    // use of HKEY_CURRENT_USER opens the desktop user's hive.
    EXPECT_EQ(onRunner, (std::vector<int>{11, 12}));
    EXPECT_EQ(srv.calls.size(), 4u) << "both runners";

    // Row 16 (HKLM ...\antivirus\vxa32) is never touched: the default, though a value is there.
    ASSERT_EQ(Zel::WriteTableNumber(L"Probe", 99, 16, nullptr), S_OK);
    EXPECT_EQ(ReadConfigDword(16, nullptr, L"Probe", 5), 5u);
    EXPECT_EQ(WriteConfigDword(16, nullptr, L"Probe", 1), 0);
    std::wstring text = L"kept";
    EXPECT_EQ(ReadConfigString(16, nullptr, L"Probe", &text), 0);
    EXPECT_EQ(text, L"kept");
    // Still 99, so the refused write of 1 did not reach the registry.
    EXPECT_EQ(Zel::ReadTableNumber(0, L"Probe", 16, nullptr, nullptr), 99);

    // Rows 10 and 14 read HKCU's zelcommon\Update key, with the sub-key below it.
    ASSERT_EQ(WriteConfigDword(1, L"SOFTWARE\\Quorvane\\zelcommon\\Update\\WlTest", L"Level", 42), 1);
    EXPECT_EQ(ReadConfigDword(10, L"WlTest", L"Level", 5), 42u);
    EXPECT_EQ(ReadConfigDword(14, L"WlTest", L"Missing", 5), 5u);
    EXPECT_EQ(ReadConfigDword(1, L"SOFTWARE\\Quorvane\\zelcommon\\Update\\WlTest", L"Level", 5), 42u);
    EXPECT_EQ(ReadConfigString(1, L"SOFTWARE\\Quorvane\\zelcommon\\Update\\WlTest", L"Level", &text), 1);
    // A stored number that is read as text comes back in decimal.
    EXPECT_EQ(text, L"42");

    EXPECT_EQ(SettingsTaskRunner::Stop(), 1);
    // The 42 is still in the registry, so getting 5 shows that nothing was read.
    EXPECT_EQ(ReadConfigDword(1, L"SOFTWARE\\Quorvane\\zelcommon\\Update\\WlTest", L"Level", 5), 5u)
        << "no runner: the initial value";
    RegDeleteKeyW(HKEY_CURRENT_USER, L"SOFTWARE\\Quorvane\\zelcommon\\Update\\WlTest");
    HKEY row16 = Zel::OpenTableKey(16, true);
    RegDeleteValueW(row16, L"Probe");
    RegCloseKey(row16);
    // Withdraws the pointer before the double goes out of scope.
    SettingsTaskRunner::SetServiceCall(nullptr);
}

}  // namespace
