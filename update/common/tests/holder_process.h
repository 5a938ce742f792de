// Starts zel_holder.exe (beside the tests) and ends it when the holder object goes.
#pragma once

#include <windows.h>

#include <string>

#include "test_env.h"

class HolderProcess {
public:
    // `arguments` as for zel_holder.exe, without --ready. False when it did not get ready.
    bool Start(const std::wstring& arguments) {
        ready_ = folder_.Path(L"ready");
        std::wstring exe = Beside(L"zel_holder.exe");
        std::wstring line = L"\"" + exe + L"\" " + arguments + L" --ready \"" + ready_ + L"\"";
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_)) return false;
        // A first window may wait for Wine's desktop to come up: allow for a busy machine.
        for (DWORD start = GetTickCount(); GetTickCount() - start < 60000;) {
            if (GetFileAttributesW(ready_.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
            if (WaitForSingleObject(pi_.hProcess, 10) == WAIT_OBJECT_0) return false;
        }
        return false;
    }
    DWORD Id() const { return pi_.dwProcessId; }
    void End() {
        if (pi_.hProcess) {
            TerminateProcess(pi_.hProcess, 0);
            WaitForSingleObject(pi_.hProcess, 10000);
            CloseHandle(pi_.hProcess);
            CloseHandle(pi_.hThread);
        }
        pi_ = PROCESS_INFORMATION();
    }
    ~HolderProcess() { End(); }

    // A file beside the test program.
    static std::wstring Beside(const wchar_t* name) {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring path = self;
        return path.substr(0, path.rfind(L'\\') + 1) + name;
    }

    // A path below the build tree (the folder above the tests' own).
    static std::wstring InBuild(const wchar_t* relative) {
        std::wstring joined = Beside(L"..\\") + relative;
        wchar_t full[MAX_PATH];
        DWORD n = GetFullPathNameW(joined.c_str(), MAX_PATH, full, nullptr);
        return n > 0 && n < MAX_PATH ? std::wstring(full, n) : joined;
    }

private:
    wltest::TempFolder folder_;
    std::wstring ready_;
    PROCESS_INFORMATION pi_ = {};
};
