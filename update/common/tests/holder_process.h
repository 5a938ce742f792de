// Starts zel_holder.exe (beside the tests) and ends it when the holder object goes.
#pragma once

#include <windows.h>

#include <cwchar>
#include <string>

#include "test_env.h"

class HolderProcess {
public:
    // `arguments` as for zel_holder.exe, without --ready. False when it did not get ready; Failure() says why.
    bool Start(const std::wstring& arguments) {
        // A name of this process and start, so parallel test runs never share it.
        wchar_t name[96];
        swprintf(name, 96, L"zel_holder_ready_%lu_%lu_%p", GetCurrentProcessId(), ++Starts(), static_cast<void*>(this));
        ready_ = CreateEventW(nullptr, TRUE, FALSE, name);
        if (!ready_) return Fail(L"could not make the ready event");
        std::wstring exe = Beside(L"zel_holder.exe");
        std::wstring line = L"\"" + exe + L"\" " + arguments + L" --ready " + name;
        STARTUPINFOW si = {};
        si.cb = sizeof(si);
        if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi_))
            return Fail(L"zel_holder.exe did not start");
        // A first window may wait for Wine's desktop to come up: allow for a busy machine.
        const DWORD started = GetTickCount();
        HANDLE waits[2] = {ready_, pi_.hProcess};
        DWORD r = WaitForMultipleObjects(2, waits, FALSE, 60000);
        if (r == WAIT_OBJECT_0) return true;
        DWORD code = 0;
        GetExitCodeProcess(pi_.hProcess, &code);
        wchar_t why[160];
        if (r == WAIT_OBJECT_0 + 1)
            swprintf(why, 160, L"zel_holder.exe ended with %lu before it was ready", code);
        else
            swprintf(why, 160, L"zel_holder.exe did not report ready within %lu ms", GetTickCount() - started);
        return Fail(why);
    }
    const std::wstring& Failure() const { return failure_; }
    DWORD Id() const { return pi_.dwProcessId; }
    void End() {
        if (pi_.hProcess) {
            TerminateProcess(pi_.hProcess, 0);
            WaitForSingleObject(pi_.hProcess, 10000);
            CloseHandle(pi_.hProcess);
            CloseHandle(pi_.hThread);
        }
        pi_ = PROCESS_INFORMATION();
        if (ready_) CloseHandle(ready_);
        ready_ = nullptr;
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
    static unsigned long& Starts() {
        static unsigned long n = 0;
        return n;
    }
    bool Fail(const std::wstring& why) {
        failure_ = why;
        return false;
    }
    HANDLE ready_ = nullptr;
    std::wstring failure_;
    PROCESS_INFORMATION pi_ = {};
};
