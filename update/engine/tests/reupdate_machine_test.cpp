// The re-update pass on the real machine: the program stopper finds the service that holds a
// pending file loaded as a module, stops it through the service manager, moves the file in and
// starts the service again; the engine's update service (played by the service stand-in under
// the image name tqeupsrv.exe) is started when it is not running.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>
#include <string>
#include <vector>

#include "fake_stopper_actions.h"
#include "engine_doubles.h"
#include "test_env.h"
#include "zel/paths.h"
#include "zel/registry.h"
#include "zel/system.h"
#include "zellivx/reupdate_pass.h"
#include "zellivx/update_record.h"

namespace {
using namespace ZELUP;
using namespace ZELUP::LOGICAL;

const wchar_t kHolderService[] = L"ZelReUpdateHolder";

// Keeps one service manager handle for its whole life and remembers the name of each service it
// made, so that the destructor leaves none registered, even when an assertion ends the test early.
class Services {
public:
    Services() : manager_(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {}
    ~Services() {
        // Removal works through the manager handle, so it comes before that handle is closed.
        for (const std::wstring& name : made_) Remove(name);
        if (manager_) CloseServiceHandle(manager_);
    }
    // A service left registered by a run that broke off would make CreateServiceW fail, so the
    // name is removed first. The service is made for start on demand: nothing runs until the test
    // or the pass starts it.
    bool Make(const std::wstring& name, const std::wstring& line) {
        Remove(name);
        SC_HANDLE s = CreateServiceW(manager_, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                     SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE, line.c_str(), nullptr, nullptr,
                                     nullptr, nullptr, nullptr);
        if (!s) return false;
        // Closing the handle leaves the service registered, while a handle kept open would hold
        // back its deletion later.
        CloseServiceHandle(s);
        made_.push_back(name);
        return true;
    }
    // False also covers a service that cannot be opened or queried and one still in a pending
    // state, so a caller that expects a start has to poll.
    bool Running(const std::wstring& name) {
        SC_HANDLE s = OpenServiceW(manager_, name.c_str(), SERVICE_QUERY_STATUS);
        if (!s) return false;
        SERVICE_STATUS status{};
        const bool running = QueryServiceStatus(s, &status) && status.dwCurrentState == SERVICE_RUNNING;
        CloseServiceHandle(s);
        return running;
    }
    // Stops before deleting, because DeleteService only marks the entry: it goes away once the
    // service has stopped and the last handle to it is closed. A name that is not registered is
    // simply skipped.
    void Remove(const std::wstring& name) {
        SC_HANDLE m = manager_;
        Zel::StopServiceAndWait(&m, name.c_str());
        if (SC_HANDLE s = OpenServiceW(manager_, name.c_str(), SERVICE_ALL_ACCESS)) {
            DeleteService(s);
            CloseServiceHandle(s);
        }
    }
    SC_HANDLE manager() const { return manager_; }

private:
    SC_HANDLE manager_;
    std::vector<std::wstring> made_;
};

// The read result is ignored, so a journal that its service has not created yet can be polled with
// WaitFor.
std::string Journal(const std::wstring& path) {
    std::string text;
    wltest::ReadWholeFile(path, &text);
    return text;
}

TEST(ReUpdateOnTheMachine, AServiceHoldingTheFileIsStoppedAndStartedAgainAndTheUpdateServiceStarted) {
    enginetest::ClearRestartValues();
    // The pass makes its key itself (it holds nothing but the pass's values).
    const LONG deleted = RegDeleteKeyW(HKEY_LOCAL_MACHINE, kReUpdateKey);
    ASSERT_TRUE(deleted == ERROR_SUCCESS || deleted == ERROR_FILE_NOT_FOUND) << deleted;
    wltest::TempFolder folder;
    // Declared after the folder and so destroyed before it: the services are stopped before the
    // files they hold open are cleaned up.
    Services services;
    ASSERT_NE(services.manager(), nullptr);
    const std::wstring target = folder.Path(L"held.dll"), source = target + L"0";
    ASSERT_TRUE(CopyFileW(ENGINE_TESTBIN_DIR L"\\zel_versioned.dll", target.c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(ENGINE_TESTBIN_DIR L"\\versioned_b\\zel_versioned_b.dll", source.c_str(), FALSE));
    // The new bytes are read now, because the pass moves the source file away.
    std::string fresh;
    ASSERT_TRUE(wltest::ReadWholeFile(source, &fresh));

    const std::wstring holderJournal = folder.Path(L"holder.journal");
    // The inner quotes keep paths with spaces whole on the service's command line.
    ASSERT_TRUE(services.Make(kHolderService, L"\"" ENGINE_STANDIN_DIR L"\\service_holder\\service_holder.exe\" " +
                                                  std::wstring(kHolderService) + L" --hold \"" + target +
                                                  L"\" --journal \"" + holderJournal + L"\""));
    // The update service: the service stand-in under the image name the stopper looks for.
    const std::wstring image = folder.Path(L"tqeupsrv.exe"), upJournal = folder.Path(L"tqeupsrv.journal");
    ASSERT_TRUE(CopyFileW(ENGINE_STANDIN_DIR L"\\standin_service.exe", image.c_str(), FALSE));
    ASSERT_TRUE(wltest::WriteWholeFile(folder.Path(L"tqeupsrv.script"), "journal " + wltest::Utf8(upJournal) + "\n"));
    ASSERT_TRUE(services.Make(L"TqEUpSrv", L"\"" + image + L"\" TqEUpSrv"));

    SC_HANDLE m = services.manager();
    ASSERT_EQ(Zel::StartServiceAndWait(&m, kHolderService), 1);
    // A started service need not have loaded the library yet. Without this wait the pass could
    // find the file free and move it without stopping anything.
    ASSERT_TRUE(wltest::WaitFor([&] { return Zel::IsFileInUse(target) != 0; }, 30000)) << "the service holds the file";

    KUpdateRecord2 record(folder.Path(L"REUPDATE.DAT"));
    ASSERT_TRUE(record.Load());
    UpdateRecordItem item;
    SetRecordPaths(&item, target, source);
    ASSERT_TRUE(record.PutReplaceItem(&item));
    // The folder stands for the product's: the pass moves nothing outside the engine's roots.
    ReUpdatePass::SetDestinationRootsForTests({folder.path()}, MacroFolders());
    ReUpdatePass pass(&record, nullptr);
    enginetest::PassEvents events;
    pass.SetCallBack(&events);
    // The row ties the holder's image name to a stop and a start through the service manager, with
    // the service name given once for each.
    pass.Stopper().LoadTable(stoppertest::Table(
        {{L"service_holder.exe", L"servicestop", L"servicestart", kHolderService, kHolderService, L"", L""}}));
    int result = -1;
    // Both flags begin as true, so the check below proves that the pass cleared them.
    ApplyFlags flags{true, true};
    ASSERT_TRUE(pass.ReUpdate(0, &flags, &result));
    ReUpdatePass::ClearDestinationRootsForTests();

    // The single item gives 42:0 before it and 42:100 after it; the second 42:100 belongs to the
    // end of the pass, before the result event 44.
    EXPECT_EQ(events.events, (std::vector<std::string>{"40", "42:0", "42:100", "42:100", "44:0,1", "41"}));
    EXPECT_EQ(result, 0);
    EXPECT_FALSE(flags.restart || flags.failure) << "nothing is left pending";
    std::string installed;
    ASSERT_TRUE(wltest::ReadWholeFile(target, &installed));
    EXPECT_TRUE(installed == fresh) << "the new library is in place";
    EXPECT_EQ(record.GetReplaceCount(), 0u);
    EXPECT_TRUE(wltest::WaitFor([&] { return services.Running(kHolderService); }, 30000)) << "started again";
    const std::string held = Journal(holderJournal), name = wltest::Utf8(kHolderService);
    auto count = [&](const std::string& what) {
        size_t n = 0;
        for (size_t at = held.find(what); at != std::string::npos; at = held.find(what, at + 1)) ++n;
        return n;
    };
    // The first start is the test's own and the second the pass's. The only stop is the pass's,
    // since Services removes the holder after this check.
    EXPECT_EQ(count("start " + name), 2u) << held;
    EXPECT_EQ(count("stop " + name), 1u) << held;
    EXPECT_TRUE(wltest::WaitFor([&] { return Journal(upJournal).find("start TqEUpSrv") != std::string::npos; }, 30000))
        << "tqeupsrv.exe was not running: the update service is started";

    // The pending mark lives in the engine's volatile key.
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kReUpdateKey, 0, KEY_READ, &key), ERROR_SUCCESS);
    // 99 is neither of the values used for the mark, so a query that wrote nothing would show.
    DWORD value = 99, size = sizeof value, type = 0;
    EXPECT_EQ(RegQueryValueExW(key, kReUpdatePendingValue, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size),
              ERROR_SUCCESS);
    EXPECT_EQ(value, 0u);
    RegCloseKey(key);
    // Volatile: gone with the next start of the machine, so no child may outlive it.
    HKEY child = nullptr;
    const std::wstring probe = std::wstring(kReUpdateKey) + L"\\probe";
    // Windows refuses a lasting subkey under a volatile key, so this error proves that the key is
    // volatile without a restart of the machine.
    EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, probe.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ,
                              nullptr, &child, nullptr),
              ERROR_CHILD_MUST_BE_VOLATILE);
    // Reached only if the subkey could be made after all; it is deleted so that the key can be
    // removed by the next run.
    if (child) {
        RegCloseKey(child);
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, probe.c_str());
    }
    record.Unload();
    enginetest::ClearRestartValues();
}

}  // namespace
