// LWAppHelper end to end: a temporary application folder with the helper, its icon, a log
// and a running program, uninstalled through both processes.
#include <windows.h>
#include <shlwapi.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "install_log.h"
#include "test_env.h"

using lwtest::Exists;
using lwtest::InstallLog;
using lwtest::Touch;

namespace {

std::wstring BuildFolder() {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring path = self;
    path.resize(path.rfind(L'\\'));  // testbin
    path.resize(path.rfind(L'\\'));
    return path;
}
std::wstring DistFile(const wchar_t* name) { return BuildFolder() + L"\\dist\\" + name; }
std::wstring TestBinFile(const wchar_t* name) { return BuildFolder() + L"\\testbin\\" + name; }

HANDLE Start(const std::wstring& program, const std::wstring& arguments, WORD show) {
    std::wstring line = L"\"" + program + L"\" " + arguments;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = show;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return nullptr;
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

DWORD WaitExit(HANDLE process, DWORD ms = 30000) {
    if (!process) return 0xDEAD;
    DWORD code = 0xBEEF;
    if (WaitForSingleObject(process, ms) == WAIT_OBJECT_0) GetExitCodeProcess(process, &code);
    return code;
}

// The running temporary copies ("LW*.tmp"), as handles to wait on.
std::vector<HANDLE> WorkerCopies() {
    std::vector<HANDLE> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    PROCESSENTRY32W e = {};
    e.dwSize = sizeof e;
    for (BOOL more = Process32FirstW(snapshot, &e); more; more = Process32NextW(snapshot, &e)) {
        const std::wstring name = e.szExeFile;
        if (name.size() > 6 && _wcsnicmp(name.c_str(), L"LW", 2) == 0 && _wcsicmp(name.c_str() + name.size() - 4, L".tmp") == 0) {
            HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE, FALSE, e.th32ProcessID);
            if (h) found.push_back(h);
        }
    }
    CloseHandle(snapshot);
    return found;
}

std::vector<std::wstring> PendingCopies() {
    std::vector<std::wstring> copies;
    for (const std::wstring& p : wltest::PendingDeletes()) {
        const std::wstring name = p.substr(p.rfind(L'\\') + 1);
        if (name.size() > 6 && _wcsnicmp(name.c_str(), L"LW", 2) == 0 && _wcsicmp(name.c_str() + name.size() - 4, L".tmp") == 0)
            copies.push_back(p);
    }
    return copies;
}

class HelperRunTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        app_ = temp_.MakeFolder(L"Apps\\Game");
        sibling_ = temp_.MakeFolder(L"Apps\\Game2");
        ASSERT_TRUE(CopyFileW(DistFile(L"LWAppHelper.exe").c_str(), (app_ + L"\\LWAppHelper.exe").c_str(), FALSE));
        ASSERT_TRUE(CopyFileW(DistFile(L"LWAppHelper.ico").c_str(), (app_ + L"\\LWAppHelper.ico").c_str(), FALSE));
        ASSERT_TRUE(CopyFileW(TestBinFile(L"wareloom_holder.exe").c_str(), (app_ + L"\\Game.exe").c_str(), FALSE));
        ASSERT_TRUE(CopyFileW(TestBinFile(L"wareloom_holder.exe").c_str(), (sibling_ + L"\\Game.exe").c_str(), FALSE));
        temp_.MakeFolder(L"Apps\\Game\\data");
        temp_.MakeFolder(L"Apps\\Game\\zavo_icon_cache");
        ASSERT_TRUE(Touch(app_ + L"\\data\\level1.dat"));
        ASSERT_TRUE(Touch(app_ + L"\\zavo_icon_cache\\1.ico"));
        ASSERT_TRUE(Touch(app_ + L"\\unlisted.sav"));
        key_ = L"SOFTWARE\\WareloomHelperRunTest\\" + std::to_wstring(GetCurrentProcessId()) + L"_" +
               std::to_wstring(GetTickCount());
        HKEY k = nullptr;
        ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, (key_ + L"\\Gone\\Child").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                  nullptr, &k, nullptr),
                  ERROR_SUCCESS);
        RegCloseKey(k);
        before_ = PendingCopies();
    }
    void TearDown() override {
        for (HANDLE h : holders_) {
            TerminateProcess(h, 0);
            CloseHandle(h);
        }
        SHDeleteKeyW(HKEY_CURRENT_USER, key_.c_str());
        RegDeleteKeyW(HKEY_CURRENT_USER, L"SOFTWARE\\WareloomHelperRunTest");
        for (const std::wstring& copy : PendingCopies()) {
            if (std::find(before_.begin(), before_.end(), copy) != before_.end()) continue;
            DeleteFileW(copy.c_str());
            wltest::DropPendingOperationsUnder(copy);
        }
    }
    bool WriteLog() const {
        return InstallLog()
            .Line(L"[FILE]")
            .Line(app_ + L"\\Game.exe")
            .Line(app_ + L"\\data\\level1.dat")
            .Line(app_ + L"\\data")
            .Line(L"[REG_KEY]")
            .Line(L"HKEY_CURRENT_USER\\" + key_ + L"\\Gone")
            .Line(L"[REG_KEY_EX]")
            .Line(L"\"HKEY_CURRENT_USER\" \"" + key_ + L"\\Written\" \"add\" \"REG_SZ\" \"Uninstalled\" \"yes\"")
            .Write(app_ + L"\\LWAppInstall.log");
    }
    HANDLE StartHolder(const std::wstring& folder) {
        HANDLE h = Start(folder + L"\\Game.exe", L"60", SW_HIDE);
        if (h) holders_.push_back(h);
        return h;
    }
    // Waits for the temporary copies that the first stage started.
    void WaitForWorkers() {
        for (HANDLE h : WorkerCopies()) {
            EXPECT_EQ(WaitForSingleObject(h, 20000), WAIT_OBJECT_0);
            CloseHandle(h);
        }
    }

    wltest::TempFolder temp_;
    std::wstring app_, sibling_, key_;
    std::vector<HANDLE> holders_;
    std::vector<std::wstring> before_;
};

TEST_F(HelperRunTest, SilentRunRemovesTheApplicationAndEndsItsPrograms) {
    ASSERT_TRUE(WriteLog());
    HANDLE inFolder = StartHolder(app_);
    HANDLE inSibling = StartHolder(sibling_);
    ASSERT_TRUE(inFolder && inSibling);
    Sleep(300);  // let both reach their wait

    EXPECT_EQ(WaitExit(Start(app_ + L"\\LWAppHelper.exe", L"/uninstall 1234", SW_HIDE)), 0u);
    WaitForWorkers();

    EXPECT_EQ(WaitExit(inFolder, 1000), static_cast<DWORD>(-1));
    EXPECT_EQ(WaitForSingleObject(inSibling, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    for (const wchar_t* gone : {L"\\Game.exe", L"\\data", L"\\LWAppHelper.exe", L"\\LWAppHelper.ico",
                                L"\\LWAppInstall.log", L"\\zavo_icon_cache"})
        EXPECT_FALSE(Exists(app_ + gone)) << testing::PrintToString(std::wstring(gone));
    EXPECT_TRUE(Exists(app_ + L"\\unlisted.sav"));
    EXPECT_TRUE(Exists(sibling_ + L"\\Game.exe"));
    HKEY k = nullptr;
    EXPECT_NE(RegOpenKeyExW(HKEY_CURRENT_USER, (key_ + L"\\Gone").c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
    wchar_t value[16] = {};
    DWORD size = sizeof value;
    EXPECT_EQ(SHGetValueW(HKEY_CURRENT_USER, (key_ + L"\\Written").c_str(), L"Uninstalled", nullptr, value, &size),
              static_cast<DWORD>(ERROR_SUCCESS));
    EXPECT_EQ(std::wstring(value), L"yes");
    // Both temporary copies wait for the next restart.
    std::vector<std::wstring> added;
    for (const std::wstring& copy : PendingCopies())
        if (std::find(before_.begin(), before_.end(), copy) == before_.end()) added.push_back(copy);
    EXPECT_EQ(added.size(), 2u);
}

TEST_F(HelperRunTest, SilentRunWithoutItsLogChangesNothing) {
    HANDLE inFolder = StartHolder(app_);
    ASSERT_TRUE(inFolder);
    Sleep(300);
    EXPECT_EQ(WaitExit(Start(app_ + L"\\LWAppHelper.exe", L"/uninstall 1234", SW_HIDE)), 0u);
    EXPECT_TRUE(WorkerCopies().empty());
    EXPECT_TRUE(Exists(app_ + L"\\LWAppHelper.exe"));
    EXPECT_TRUE(Exists(app_ + L"\\zavo_icon_cache\\1.ico"));
    EXPECT_TRUE(Exists(app_ + L"\\data\\level1.dat"));
}

TEST_F(HelperRunTest, SilentWorkerWithADamagedLogLeavesTheUninstallerInPlace) {
    ASSERT_TRUE(InstallLog().Line(L"[FILE]").Line(app_ + L"\\unlisted.sav").Write(app_ + L"\\LWAppInstall.log", false));
    EXPECT_EQ(WaitExit(Start(app_ + L"\\LWAppHelper.exe", L"/uninstall 1234", SW_HIDE)), 0u);
    WaitForWorkers();
    EXPECT_TRUE(Exists(app_ + L"\\LWAppHelper.exe"));
    EXPECT_TRUE(Exists(app_ + L"\\LWAppInstall.log"));
    EXPECT_TRUE(Exists(app_ + L"\\unlisted.sav"));
}

}  // namespace
