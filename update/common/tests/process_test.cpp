/*
 * Checks the process, window, program and library helpers against real processes and windows. The
 * listing test starts a holder process for each case, which returns from Start only once its DLL,
 * file or window is in place, and then looks for that process id in what the helpers list. The
 * other tests work inside the test process itself, with windows of their own or with a DLL beside
 * the test program.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "holder_process.h"
#include "test_env.h"
#include "zel/system.h"

namespace {
using namespace ZELUP::Zel;

bool HasId(const ProcessNameMap& map, DWORD id) {
    return std::any_of(map.begin(), map.end(), [&](const auto& e) { return e.second == id; });
}

// Gives paths the lower-case form in which the test looks them up in the module map.
std::wstring Lower(std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(towlower(c));
    return s;
}

TEST(Processes, HoldersAreFoundByTheThreeListings) {
    wltest::TempFolder tmp;
    std::wstring dll = tmp.Path(L"probe.dll");
    // The copy has a path of its own, so only a holder told to load it should turn up as its user.
    ASSERT_TRUE(CopyFileW(HolderProcess::Beside(L"zel_probe.dll").c_str(), dll.c_str(), FALSE));
    std::wstring file = tmp.Path(L"held.txt");
    const struct {
        std::wstring arguments;
        bool window;
        bool module;
    } cases[] = {
        {L"--load \"" + dll + L"\"", false, true},
        {L"--window --load \"" + dll + L"\"", true, true},
        {L"--window --open \"" + file + L"\"", true, false},
    };
    for (const auto& c : cases) {
        HolderProcess holder;
        ASSERT_TRUE(holder.Start(c.arguments)) << c.arguments << ": " << holder.Failure();

        ProcessNameMap byName, byPath, users;
        ASSERT_EQ(ListProcessesByName(&byName), 1);
        auto named = byName.equal_range(L"zel_holder.exe");
        // Several processes can share one name, so the id is searched among all entries under that
        // name.
        EXPECT_TRUE(std::any_of(named.first, named.second, [&](const auto& e) { return e.second == holder.Id(); }));
        ASSERT_EQ(ListProcessesByPath(&byPath), 1);
        auto pathed = byPath.equal_range(HolderProcess::Beside(L"zel_holder.exe"));
        EXPECT_TRUE(std::any_of(pathed.first, pathed.second, [&](const auto& e) { return e.second == holder.Id(); }));

        DWORD id = holder.Id();
        ModuleOwnerMap modules;
        ASSERT_EQ(ListModulesOf(&id, 1, &modules), 1);
        EXPECT_EQ(modules.count(Lower(dll)), c.module ? 1u : 0u);

        std::vector<std::wstring> wanted = {dll};
        EXPECT_EQ(FindProcessesUsingModules(nullptr, wanted, &users), c.module ? 1 : 0) << c.arguments;
        EXPECT_EQ(HasId(users, holder.Id()), c.module);
        ProcessNameMap onlyMine;
        std::vector<DWORD> ids = {GetCurrentProcessId()};
        // The search is limited to the test process, which has not loaded the copy, so even a
        // running holder must not appear.
        EXPECT_EQ(FindProcessesUsingModules(&ids, wanted, &onlyMine), 0);

        EXPECT_EQ(HasVisibleWindow(holder.Id()), c.window ? 1 : 0);
    }
    ProcessNameMap none;
    // With no modules wanted nothing may match; the result is 0 and the map stays empty.
    EXPECT_EQ(FindProcessesUsingModules(nullptr, {}, &none), 0);
    EXPECT_TRUE(none.empty());
}

TEST(Windows, FlashOnlyVisibleWindows) {
    HWND w = CreateWindowExW(0, L"STATIC", L"flash me", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr, nullptr,
                             nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(FlashWindowOf(w, 0), 0) << "hidden";
    // This holds only while the test process has no other visible window.
    EXPECT_EQ(HasVisibleWindow(GetCurrentProcessId()), 0);
    ShowWindow(w, SW_SHOW);
    EXPECT_EQ(HasVisibleWindow(GetCurrentProcessId()), 1);
    EXPECT_EQ(FlashWindowOf(w, 0), 1);
    EXPECT_EQ(StopFlashWindow(w), 1);
    FlashProcessWindowsParam p{GetCurrentProcessId(), 0, 1};
    // EnumWindows gives TRUE only if the callback never stops it, so this also checks that
    // FlashProcessWindows lets the walk go on to the end.
    EXPECT_TRUE(EnumWindows(FlashProcessWindows, reinterpret_cast<LPARAM>(&p)));
    DestroyWindow(w);
}

const UINT kProbeMessage = WM_APP + 7;
int g_probeSeen = 0;
LRESULT CALLBACK ProbeProc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == kProbeMessage) ++g_probeSeen;
    return DefWindowProcW(w, m, wp, lp);
}

TEST(Programs, RunProcessDispatchesMessagesWhileItWaitsAndGivesTheExitCode) {
    WNDCLASSW wc = {};
    wc.lpfnWndProc = ProbeProc;
    wc.lpszClassName = L"ZelRunProbe";
    RegisterClassW(&wc);
    HWND w = CreateWindowExW(0, wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(w, nullptr);
    PostMessageW(w, kProbeMessage, 0, 0);
    // Posting only queues the message, so resetting the counter afterwards loses nothing. The test
    // pumps no messages itself; a count of 1 must come from the wait inside RunProcess.
    g_probeSeen = 0;
    DWORD code = 0;
    // An empty program: the parameters alone are the command line.
    EXPECT_EQ(RunProcess(false, L"", L"cmd.exe /c ping -n 2 127.0.0.1 >nul & exit 7", true, &code), 0u);
    // The ping keeps cmd.exe alive for a moment so there is a wait to test, and the exit after it
    // sets the code to 7.
    EXPECT_EQ(code, 7u);
    EXPECT_EQ(g_probeSeen, 1);
    EXPECT_NE(RunProcess(false, L"C:\\no\\such\\program.exe", nullptr, true, &code), 0u);
    DestroyWindow(w);
}

TEST(Programs, Random100StaysInRange) {
    for (int i = 0; i < 200; ++i) {
        int r = Random100();
        ASSERT_GE(r, 1);
        ASSERT_LE(r, 100);
    }
}

TEST(Libraries, LoadAndUnloadClassObjects) {
    HMODULE module = nullptr;
    void* object = nullptr;
    EXPECT_EQ(GetClassObject(nullptr, IID_IUnknown, &object), E_INVALIDARG);
    EXPECT_EQ(LoadClassObject(L"C:\\no\\such.dll", &module, IID_IUnknown, &object),
              HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
    std::wstring probe = HolderProcess::Beside(L"zel_probe.dll");
    // The probe DLL loads but lacks the export, so the failure comes after loading and the helper
    // has to release the module itself, which the next check confirms.
    EXPECT_EQ(LoadClassObject(probe.c_str(), &module, IID_IUnknown, &object), E_FAIL) << "no DllGetClassObject";
    EXPECT_EQ(GetModuleHandleW(probe.c_str()), nullptr) << "unloaded again";
    EXPECT_EQ(LoadNtFunctions(), 1);
    EXPECT_EQ(LoadPsapiFunctions(), 1);
    SECURITY_ATTRIBUTES* sa = nullptr;
    ASSERT_EQ(MakeOpenSecurityAttributes(&sa), 1);
    EXPECT_TRUE(sa->bInheritHandle);
    FreeSecurityAttributes(sa);
}

}  // namespace
