#include "test_env.h"

#include <windows.h>

#include <atomic>
#include <vector>

namespace wltest {

namespace {
std::atomic<unsigned> g_folderCounter{0};
}  // namespace

void RemoveTree(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") {
                continue;
            }
            const std::wstring full = folder + L"\\" + name;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(full);
            } else {
                SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(full.c_str());
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
}

TempFolder::TempFolder() {
    wchar_t base[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH, base);
    std::wstring root(base, n);
    while (!root.empty() && root.back() == L'\\') {
        root.pop_back();
    }
    for (;;) {
        const std::wstring candidate = root + L"\\wareloom-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                       std::to_wstring(GetTickCount()) + L"-" + std::to_wstring(++g_folderCounter);
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            path_ = candidate;
            return;
        }
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            return;  // path_ stays empty; tests check it
        }
    }
}

TempFolder::~TempFolder() {
    if (!path_.empty()) {
        RemoveTree(path_);
    }
}

std::wstring TempFolder::Path(const std::wstring& relative) const {
    return path_ + L"\\" + relative;
}

std::wstring TempFolder::MakeFolder(const std::wstring& relative) const {
    std::wstring built = path_;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find(L'\\', start);
        if (end == std::wstring::npos) {
            end = relative.size();
        }
        if (end > start) {
            built += L"\\" + relative.substr(start, end - start);
            CreateDirectoryW(built.c_str(), nullptr);
        }
        start = end + 1;
    }
    return built;
}

std::wstring EnvVar(const wchar_t* name) {
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return std::wstring();
    std::vector<wchar_t> buf(n);
    n = GetEnvironmentVariableW(name, buf.data(), n);
    return std::wstring(buf.data(), n);
}

bool ReadWholeFile(const std::wstring& path, std::string* bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bytes->clear();
    char buf[65536];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ReadFile(h, buf, sizeof buf, &got, nullptr) != 0) && got > 0) bytes->append(buf, got);
    CloseHandle(h);
    return ok;
}

std::wstring FixtureFile(const wchar_t* fixture, const wchar_t* name) {
    return EnvVar(L"WARELOOM_SERVERS") + L"\\" + fixture + L"\\" + name;
}

int FixturePort(const wchar_t* fixture) {
    std::string text;
    if (!ReadWholeFile(EnvVar(L"WARELOOM_SERVERS") + L"\\" + fixture + L".port", &text)) return 0;
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        port = port * 10 + (c - '0');
        if (port > 65535) return 0;
    }
    return port;
}

std::wstring SourcePath(const wchar_t* relative) {
    return EnvVar(L"WARELOOM_SOURCE") + L"\\" + relative;
}

unsigned long RunProcess(std::wstring commandLine, unsigned long killAfterMs, bool* killed, unsigned long waitMs) {
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (killed) *killed = false;
    if (!CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        return DWORD(-1);
    CloseHandle(pi.hThread);
    if (killAfterMs && WaitForSingleObject(pi.hProcess, killAfterMs) == WAIT_TIMEOUT) {
        TerminateProcess(pi.hProcess, 99);
        if (killed) *killed = true;
    }
    WaitForSingleObject(pi.hProcess, waitMs);
    DWORD code = DWORD(-1);
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return code;
}

}  // namespace wltest
