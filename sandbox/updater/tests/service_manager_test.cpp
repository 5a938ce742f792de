// zavoupd.exe under Wine's service manager: install, reinstall from another folder, removal,
// the instance guard and the file version. Each test lays its own program folder.
#include <gtest/gtest.h>

#include <winsock2.h>
#include <windows.h>

#include <string>

#include "test_env.h"
#include "update_service.h"
#include "update_signature.h"
#include "updater_test_support.h"

namespace {

// Checks the installed program from outside: the tests start the real executable as a child
// process, then compare its exit code and printed text with what the service manager and the
// registry hold. The fixture lays two copies of the program in separate folders, so a reinstall
// from another path can be told from a repeated one, and its teardown removes services and keys
// that a failed test left. One test instead calls uninstall in process, through a subclass with
// its own service name and clock, so that a long wait takes no real time.
const wchar_t kClassKey[] = L"CLSID\\{cffd24e4-e240-46cf-8c07-4276f2cc6f9a}";
const wchar_t kAppKey[] = L"APPID\\{2dfb6059-396c-4e5f-a037-c534c6f53db2}";

struct ProgramRun {
    // Stays at -2 when the pipe or the process cannot be made, which keeps that case apart from
    // the program's own -1.
    DWORD code = DWORD(-2);
    std::string out;
};

// Runs the program with its standard output on a pipe.
ProgramRun runProgram(const std::wstring& exe, const std::wstring& args) {
    ProgramRun r;
    // The TRUE makes both pipe ends inheritable, which the child needs for its output handles.
    SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) return r;
    // The child must not inherit the read end; it belongs to this process alone.
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = writeEnd;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    // The path is quoted because a folder may contain spaces. The string is a local copy because
    // CreateProcessW may write into its command line buffer.
    std::wstring cmd = L"\"" + exe + L"\" " + args;
    PROCESS_INFORMATION pi = {};
    const BOOL started = CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi);
    // Must come before the read loop: while this process holds a write end, the pipe never reports
    // its end and ReadFile would block after the child has exited.
    CloseHandle(writeEnd);
    if (started) {
        char buffer[4096];
        // Reads until the last write end closes, and before the wait below, so a child that prints
        // more than the pipe holds cannot block on a reader that is itself waiting.
        for (DWORD got = 0; ReadFile(readEnd, buffer, sizeof buffer, &got, nullptr) && got;) r.out.append(buffer, got);
        WaitForSingleObject(pi.hProcess, 60000);
        GetExitCodeProcess(pi.hProcess, &r.code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    CloseHandle(readEnd);
    return r;
}

bool copyProgram(const std::wstring& folder) {
    return CopyFileW(DIST_DIR L"\\zavoupd.exe", (folder + L"\\zavoupd.exe").c_str(), FALSE) != 0;
}

// Gives a marker text in place of an error, so a test can tell a missing key from a key without
// the value.
std::wstring readString(const wchar_t* key, const wchar_t* name) {
    HKEY k;
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key, 0, KEY_READ, &k) != ERROR_SUCCESS) return L"<no key>";
    wchar_t text[256] = {};
    // One character is held back: 512 - 2 = 510 bytes. The array starts zeroed, so the text is
    // terminated even if the stored value is not.
    DWORD size = sizeof text - sizeof(wchar_t);
    const LONG r = RegQueryValueExW(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(text), &size);
    RegCloseKey(k);
    return r == ERROR_SUCCESS ? std::wstring(text) : L"<no value>";
}

struct Config {
    bool found = false;
    DWORD type = 0, start = 0;
    std::wstring path, account, display;
};

// Returns found == false when the manager or the service cannot be opened or the query fails; the
// other fields then keep their defaults.
Config queryConfig() {
    Config c;
    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE service = manager ? OpenServiceW(manager, L"ZAVOUPD", SERVICE_QUERY_CONFIG) : nullptr;
    DWORD needed = 0;
    // The first call has no buffer and must fail with ERROR_INSUFFICIENT_BUFFER; it serves to
    // learn the size, which covers the structure and the strings behind it.
    if (service && !QueryServiceConfigW(service, nullptr, 0, &needed) && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
        std::vector<BYTE> buffer(needed);
        auto* q = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
        if (QueryServiceConfigW(service, q, needed, &needed)) {
            c.found = true;
            c.type = q->dwServiceType;
            c.start = q->dwStartType;
            // The string pointers lead into the local buffer, so the text is copied out before the
            // buffer goes.
            c.path = q->lpBinaryPathName ? q->lpBinaryPathName : L"";
            c.account = q->lpServiceStartName ? q->lpServiceStartName : L"";
            c.display = q->lpDisplayName ? q->lpDisplayName : L"";
        }
    }
    if (service) CloseServiceHandle(service);
    if (manager) CloseServiceHandle(manager);
    return c;
}

class ServiceManager : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir.path().empty());
        first = dir.MakeFolder(L"first");
        second = dir.MakeFolder(L"second");
        ASSERT_TRUE(copyProgram(first));
        ASSERT_TRUE(copyProgram(second));
    }
    // Whatever a failed test left behind goes.
    void TearDown() override {
        // Results are ignored here, since after a passing test the service and the keys may
        // already be gone.
        SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        if (SC_HANDLE service = manager ? OpenServiceW(manager, L"ZAVOUPD", DELETE | SERVICE_STOP) : nullptr) {
            SERVICE_STATUS status;
            // The stop goes before the delete because Windows keeps a deleted service registered
            // until it has stopped and its open handles are closed.
            ControlService(service, SERVICE_CONTROL_STOP, &status);
            DeleteService(service);
            CloseServiceHandle(service);
        }
        if (manager) CloseServiceHandle(manager);
        updtest::removeStandInService(L"ZAVOSVC");
        RegDeleteKeyW(HKEY_CLASSES_ROOT, kClassKey);
        RegDeleteKeyW(HKEY_CLASSES_ROOT, kAppKey);
    }
    std::wstring exe(const std::wstring& folder) const { return folder + L"\\zavoupd.exe"; }

    wltest::TempFolder dir;
    std::wstring first, second;
};

// The update service under another name, on a virtual clock that only sleeps move.
class ClockedUninstall : public zavoupd::KUpdateServiceImpl {
public:
    const wchar_t* getServiceName() override { return L"ZAVOSVC"; }
    DWORD now = 0xFFFF0000u;  // wraps during the wait
    std::vector<DWORD> sleeps;

protected:
    DWORD tickCount() override { return now; }
    void sleep(DWORD ms) override {
        sleeps.push_back(ms);
        // The first 99 sleeps move the clock by what was asked; from the 100th on each adds
        // 100,000 ms. A loop that asks for 0 ms would otherwise never reach its limit.
        now += sleeps.size() < 100 ? ms : 100000;  // a loop that never sleeps still ends
    }
    void print(const char*) override {}
};

}  // namespace

// A service that stays in STOP_PENDING: uninstall gives up once more than 60,000 ms have
// passed and leaves it registered.
TEST_F(ServiceManager, UninstallGivesUpOnAServiceStuckStopping) {
    const std::wstring journal = dir.path() + L"\\zavosvc.journal";
    ASSERT_TRUE(
        updtest::startStandInService(L"ZAVOSVC", STANDIN_DIR L"\\standin_service.exe", first,
                                     "journal " + std::string(journal.begin(), journal.end()) + "\nstop pending\n"));
    ClockedUninstall service;
    const DWORD start = service.now;
    EXPECT_FALSE(service.uninstall());
    // Unsigned subtraction gives the time passed even if the counter has gone through zero.
    const DWORD elapsed = service.now - start;
    ASSERT_FALSE(service.sleeps.empty());
    // Fewer than 100 sleeps shows that the wait ended on its own steps and not through the clock's
    // jump.
    EXPECT_LT(service.sleeps.size(), 100u);
    EXPECT_GT(elapsed, 60000u);
    // Before the last sleep the limit was not yet passed. With sleeps of 1,000 ms, for example,
    // elapsed would be 61,000 and this difference 60,000.
    EXPECT_LE(elapsed - service.sleeps.back(), 60000u) << "gave up only after the limit";

    SC_HANDLE manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
    SC_HANDLE stuck = OpenServiceW(manager, L"ZAVOSVC", SERVICE_QUERY_STATUS);
    SERVICE_STATUS status = {};
    EXPECT_TRUE(stuck && QueryServiceStatus(stuck, &status));
    EXPECT_EQ(status.dwCurrentState, DWORD(SERVICE_STOP_PENDING));
    if (stuck) CloseServiceHandle(stuck);
    CloseServiceHandle(manager);
    std::string lines;
    EXPECT_TRUE(wltest::ReadWholeFile(journal, &lines));
    // The journal proves that uninstall did ask for the stop and did not just wait.
    EXPECT_NE(lines.find("stop-request ZAVOSVC\n"), std::string::npos) << lines;
}

TEST_F(ServiceManager, InstallReinstallAndRemove) {
    ProgramRun r = runProgram(exe(first), L"-install -noconsole");
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.out, "Lorrow Runtime Update Service.\n\nInstall complete.\n");
    Config c = queryConfig();
    ASSERT_TRUE(c.found);
    // 0x110 is SERVICE_WIN32_OWN_PROCESS (0x10) with SERVICE_INTERACTIVE_PROCESS (0x100).
    EXPECT_EQ(c.type, 0x110u);
    EXPECT_EQ(c.start, DWORD(SERVICE_DEMAND_START));
    EXPECT_EQ(c.path, L"\"" + exe(first) + L"\" -service");
    EXPECT_EQ(c.display, L"Lorrow Runtime Update Service");
    EXPECT_EQ(_wcsicmp(c.account.c_str(), L"LocalSystem"), 0) << std::string(c.account.begin(), c.account.end());
    EXPECT_EQ(readString(kClassKey, L"AppID"), L"{2dfb6059-396c-4e5f-a037-c534c6f53db2}");
    EXPECT_EQ(readString(kAppKey, L"LocalService"), L"ZAVOUPD");

    // Again from the same folder: the service stays and the keys are written again.
    RegDeleteKeyW(HKEY_CLASSES_ROOT, kAppKey);
    r = runProgram(exe(first), L"-install -noconsole");
    EXPECT_EQ(r.out, "Lorrow Runtime Update Service.\n\nInstall complete.\n");
    EXPECT_EQ(readString(kAppKey, L"LocalService"), L"ZAVOUPD");

    // From another folder: the old registration is replaced.
    r = runProgram(exe(second), L"-install -noconsole");
    EXPECT_EQ(r.out, "Lorrow Runtime Update Service.\n\nInstall complete.\n");
    EXPECT_EQ(queryConfig().path, L"\"" + exe(second) + L"\" -service");

    r = runProgram(exe(second), L"-uninstall -noconsole");
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.out, "Lorrow Runtime Update Service.\n\nUninstall complete.\n");
    EXPECT_FALSE(queryConfig().found);
    EXPECT_EQ(readString(kClassKey, L"AppID"), L"<no key>");
    EXPECT_EQ(readString(kAppKey, L"LocalService"), L"<no key>");

    // With nothing registered, both the reason and the failure line are printed.
    r = runProgram(exe(second), L"-uninstall -noconsole");
    EXPECT_EQ(r.out, "Lorrow Runtime Update Service.\n\nUninstall service failed : Can't open service\nUninstall failed!\n");
}

TEST_F(ServiceManager, InstanceGuardAndVersion) {
    // Holding the named event makes this test look like a running instance. The handle must stay
    // open until the program has ended, because the name goes with its last handle.
    HANDLE held = CreateEventW(nullptr, TRUE, TRUE, L"ZAVOUpdateServiceInstance");
    ASSERT_NE(held, nullptr);
    const ProgramRun r = runProgram(exe(first), L"-noconsole");
    CloseHandle(held);
    EXPECT_EQ(r.code, DWORD(-1));
    EXPECT_EQ(r.out, "Lorrow Runtime Update Service.\n\nERROR: another instance is running\n");

    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(exe(first).c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(exe(first).c_str(), 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    wchar_t text[64];
    // Each half of the two DWORDs is one part of the version: 0x00010002 in the upper one gives
    // 1.2. The result points into info, which must outlive it.
    swprintf(text, 64, L"%u.%u.%u.%u", HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
             HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS));
    EXPECT_STREQ(text, RUNTIME_VERSION);
}

// A console run without a console: a setup whose list is not signed never runs, even when its
// SHA-256 matches, and the pass ends by itself.
TEST_F(ServiceManager, ConsoleRunRefusesAnUnsignedList) {
    const std::wstring update = first + L"\\update";
    ASSERT_TRUE(CreateDirectoryW(update.c_str(), nullptr));
    std::string setup;
    ASSERT_TRUE(wltest::ReadWholeFile(STANDIN_DIR L"\\zavo_setup.exe", &setup));
    ASSERT_TRUE(wltest::WriteWholeFile(update + L"\\zavo_setup.exe", setup));
    // Takes ASCII text only: each character is followed by a zero byte, after the FF FE byte order
    // mark.
    auto utf16 = [](const std::string& text) {
        std::string bytes("\xFF\xFE", 2);
        for (char ch : text) bytes += std::string{ch, '\0'};
        return bytes;
    };
    ASSERT_TRUE(wltest::WriteWholeFile(
        update + L"\\version.dat",
        utf16("<?xml version=\"1.0\"?><update_info installer_url=\"http://127.0.0.1:1/x\" version=\"9.0.0.0\" "
              "type=\"forced\" sha256=\"" + zavoupd::sha256OfBytes(setup.data(), setup.size()) + "\"></update_info>")));
    // 256 bytes is the length of an RSA-2048 signature, so the length alone does not give it away.
    ASSERT_TRUE(wltest::WriteWholeFile(update + L"\\version.dat.sig", std::string(256, 'x')));
    ASSERT_TRUE(wltest::WriteWholeFile(
        first + L"\\server_list.dat",
        utf16("<?xml version=\"1.0\"?><server_list update_url=\"http://127.0.0.1:1/zavo_update.dat\"></server_list>")));
    ASSERT_TRUE(wltest::WriteWholeFile(first + L"\\zavo_setup_script.txt", "exit=0\n"));

    const ProgramRun r = runProgram(exe(first), L"-noconsole");
    EXPECT_EQ(r.code, 0u);
    EXPECT_EQ(r.out, "Lorrow Runtime Update Service.\n\nService is running...\n");
    std::string journal;
    EXPECT_FALSE(wltest::ReadWholeFile(first + L"\\zavo_setup_journal.txt", &journal)) << journal;
    EXPECT_TRUE(wltest::ReadWholeFile(update + L"\\zavo_setup.exe", &journal)) << "a refused setup stays";
}
