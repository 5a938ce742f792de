// The tray program with the real store beside it, in a copy of the program folder whose
// update program is a recorder: the tray opens the store without an update run, brings a
// running store forward, and its exit closes the store and ends the tray.
#include <windows.h>
#include <psapi.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "test_env.h"

namespace {

using wltest::RunAndWait;
using wltest::WaitFor;

HWND FindTray() { return FindWindowExW(nullptr, nullptr, L"Wareloom_Tray", nullptr); }

bool IsStoreProcess(DWORD pid) {
    HANDLE p = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (!p) return false;
    wchar_t path[MAX_PATH] = L"";
    DWORD n = GetModuleFileNameExW(p, nullptr, path, MAX_PATH);
    CloseHandle(p);
    const wchar_t* name = wcsrchr(path, L'\\');
    return n && name && _wcsicmp(name + 1, L"wareloom.exe") == 0;
}

// Visible main windows of store processes (other suites' skinned windows may be open).
std::vector<HWND> StoreWindows() {
    std::vector<HWND> found;
    for (HWND w = nullptr; (w = FindWindowExW(nullptr, w, L"wareloom.skin.dialog", nullptr)) != nullptr;) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (IsWindowVisible(w) && IsStoreProcess(pid)) found.push_back(w);
    }
    return found;
}

class TrayWithStore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp_.path().empty());
        folder_ = tmp_.Path(L"Wareloom");
        // The shell copies the whole program folder; the source ends in a double zero.
        std::wstring from = std::wstring(TRAY_DIST_DIR) + L'\0';
        std::wstring to = folder_ + L'\0';
        SHFILEOPSTRUCTW op = {};
        op.wFunc = FO_COPY;
        op.pFrom = from.c_str();
        op.pTo = to.c_str();
        op.fFlags = FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR | FOF_NOERRORUI | FOF_SILENT;
        ASSERT_EQ(SHFileOperationW(&op), 0);
        ASSERT_TRUE(CopyFileW(TRAY_STANDIN_DIR L"\\zelrun.exe", (folder_ + L"\\zelrun.exe").c_str(), FALSE));
        journal_ = tmp_.Path(L"journal.txt");
        SetEnvironmentVariableW(L"WARELOOM_RECORDER_JOURNAL", journal_.c_str());
        ASSERT_EQ(Register(true), 0u);
    }
    void TearDown() override {
        if (tray_.hProcess) {
            if (WaitForSingleObject(tray_.hProcess, 0) == WAIT_TIMEOUT) TerminateProcess(tray_.hProcess, 99);
            CloseHandle(tray_.hProcess);
            CloseHandle(tray_.hThread);
        }
        for (HWND w : StoreWindows()) {
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            if (HANDLE p = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid)) {
                TerminateProcess(p, 99);
                WaitForSingleObject(p, 5000);
                CloseHandle(p);
            }
        }
        Register(false);
        SetEnvironmentVariableW(L"WARELOOM_RECORDER_JOURNAL", nullptr);
    }
    DWORD Register(bool on) {
        return RunAndWait(L"C:\\windows\\system32\\regsvr32.exe", std::wstring(L"regsvr32.exe /s ") + (on ? L"" : L"/u ") +
                                                               L"\"" + folder_ + L"\\shelvant.dll\"");
    }
    std::string Journal() const {
        std::string bytes;
        wltest::ReadWholeFile(journal_, &bytes);
        return bytes;
    }

    wltest::TempFolder tmp_;
    std::wstring folder_, journal_;
    PROCESS_INFORMATION tray_ = {};
};

TEST_F(TrayWithStore, OpensBringsForwardAndClosesTheStore) {
    const std::wstring exe = folder_ + L"\\loomtray.exe";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    ASSERT_TRUE(CreateProcessW(exe.c_str(), nullptr, nullptr, nullptr, FALSE, 0, nullptr, folder_.c_str(), &si, &tray_));
    HWND tray = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (tray = FindTray()) != nullptr; }, 30000));

    PostMessageW(tray, 0x413, 4096, WM_LBUTTONUP);
    ASSERT_TRUE(WaitFor([] { return StoreWindows().size() == 1; }, 30000));
    HWND store = StoreWindows()[0];
    DWORD storePid = 0;
    GetWindowThreadProcessId(store, &storePid);
    HANDLE storeProcess = OpenProcess(SYNCHRONIZE, FALSE, storePid);
    ASSERT_TRUE(storeProcess);

    // A minimised store comes back, and no second store window appears.
    ShowWindow(store, SW_MINIMIZE);
    ASSERT_TRUE(WaitFor([&] { return IsIconic(store) != FALSE; }, 5000));
    PostMessageW(tray, WM_COMMAND, 2000, 0);
    EXPECT_TRUE(WaitFor([&] { return !IsIconic(store); }, 20000));
    EXPECT_EQ(StoreWindows().size(), 1u);

    PostMessageW(tray, WM_COMMAND, 2001, 0);
    EXPECT_EQ(WaitForSingleObject(storeProcess, 20000), static_cast<DWORD>(WAIT_OBJECT_0));
    CloseHandle(storeProcess);
    ASSERT_EQ(WaitForSingleObject(tray_.hProcess, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    DWORD code = 1;
    GetExitCodeProcess(tray_.hProcess, &code);
    EXPECT_EQ(code, 0u);
    // Opened from the tray, the store never starts the update program.
    EXPECT_EQ(Journal().find("zelrun.exe"), std::string::npos) << Journal();
}

}  // namespace
