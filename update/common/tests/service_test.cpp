/*
 * Drives the service helpers against a real service. For each test the fixture copies the probe
 * DLL to a temporary folder and registers a service whose command line names that copy and a
 * journal file. The test then starts and stops the service and watches from outside whether the
 * DLL is held, and finally reads the journal. Registering a service needs administrator rights.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>

#include "holder_process.h"
#include "test_env.h"
#include "zel/paths.h"
#include "zel/system.h"

namespace {
using namespace ZELUP::Zel;

const wchar_t kService[] = L"ZelHolderTest";

class ServiceHolder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        dll_ = tmp_.Path(L"held.dll");
        journal_ = tmp_.Path(L"service.journal");
        ASSERT_TRUE(CopyFileW(HolderProcess::Beside(L"zel_probe.dll").c_str(), dll_.c_str(), FALSE));
        manager_ = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        ASSERT_NE(manager_, nullptr);
        // Clears a registration left by a run that never reached TearDown; CreateServiceW would
        // fail on the existing name.
        Remove();
        std::wstring exe = HolderProcess::InBuild(L"standins\\service_holder\\service_holder.exe");
        std::wstring line =
            L"\"" + exe + L"\" " + kService + L" --hold \"" + dll_ + L"\" --journal \"" + journal_ + L"\"";
        SC_HANDLE s = CreateServiceW(manager_, kService, kService, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, line.c_str(), nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
        ASSERT_NE(s, nullptr) << GetLastError();
        CloseServiceHandle(s);
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after a failed SetUp; without a manager handle no service
        // was registered.
        if (!manager_) return;
        SC_HANDLE m = manager_;
        // Stopped before removal, since DeleteService only marks a running service and its name
        // stays taken until it ends.
        StopServiceAndWait(&m, kService);
        Remove();
        CloseServiceHandle(manager_);
    }
    void Remove() {
        if (SC_HANDLE s = OpenServiceW(manager_, kService, SERVICE_ALL_ACCESS)) {
            DeleteService(s);
            CloseServiceHandle(s);
        }
    }
    bool HeldByService() {
        ProcessNameMap users;
        FindProcessesUsingModules(nullptr, {dll_}, &users);
        // Matches by program name, as the process id of the service is not known here.
        return std::any_of(users.begin(), users.end(),
                           [](const auto& e) { return _wcsicmp(e.first.c_str(), L"service_holder.exe") == 0; });
    }
    wltest::TempFolder tmp_;
    std::wstring dll_, journal_;
    SC_HANDLE manager_ = nullptr;
};

TEST_F(ServiceHolder, StartsHoldsItsLibraryAndStopsTwiceOver) {
    SC_HANDLE manager = nullptr;  // opened on first use and kept by the caller
    ASSERT_EQ(StartServiceAndWait(&manager, kService), 1);
    ASSERT_NE(manager, nullptr);
    EXPECT_TRUE(HeldByService());
    EXPECT_EQ(IsFileInUse(dll_), 1);
    EXPECT_EQ(StartServiceAndWait(&manager, kService), 1) << "already running (1056)";
    EXPECT_EQ(StopServiceAndWait(&manager, kService), 1);
    // The process may still be letting go of the DLL after the stop is reported, so it gets up to
    // 100 times 20 ms, about two seconds.
    for (int i = 0; i < 100 && IsFileInUse(dll_); ++i) Sleep(20);
    EXPECT_EQ(IsFileInUse(dll_), 0) << "the stop freed the library";
    EXPECT_FALSE(HeldByService());
    EXPECT_EQ(StopServiceAndWait(&manager, kService), 1) << "not active (1062)";
    EXPECT_EQ(StartServiceAndWait(&manager, L"ZelNoSuchService"), 0);
    CloseServiceHandle(manager);
    std::string journal;
    ASSERT_TRUE(wltest::ReadWholeFile(journal_, &journal));
    EXPECT_NE(journal.find("start ZelHolderTest"), std::string::npos) << journal;
    EXPECT_NE(journal.find(" ok\n"), std::string::npos) << journal;
    EXPECT_NE(journal.find("stop ZelHolderTest"), std::string::npos) << journal;
}

}  // namespace
