#include "run_installer.h"

#include <shellapi.h>
#include <tlhelp32.h>
#include <wincrypt.h>

#include <map>
#include <set>
#include <vector>

#ifndef CALG_SHA_256  // the headers name it for newer systems only; XP SP3 has it too
#define CALG_SHA_256 (ALG_CLASS_HASH | ALG_TYPE_ANY | 12)
#endif

ProcessTree NextProcessTree(const ProcessTree& tree, const std::vector<ProcessEntry>& snapshot) {
    // Ids are handed out again as soon as a process is gone, so an id alone names nothing:
    // a long-running program whose own parent ended long ago would otherwise join the tree
    // of any setup that happened to get that parent's old id, and the wait would never end.
    // A process counts only where it started no earlier than the one it is counted under.
    // An unknown start time (0: the process could not be asked, as when it was just ending)
    // is taken on trust, but only for itself: an entry whose start was unknown is no longer
    // the process seen under its id once that one has a start time, and a tree id held by
    // another process brings none of that one's children.
    const auto same = [](ULONGLONG counted, ULONGLONG seen) {
        return counted == 0 ? seen == 0 : (seen == 0 || seen == counted);
    };
    std::set<DWORD> taken;
    for (const ProcessEntry& e : snapshot) {
        const auto self = tree.find(e.id);
        if (self != tree.end() && !same(self->second, e.started)) taken.insert(e.id);
    }
    ProcessTree next;
    for (const ProcessEntry& e : snapshot) {
        const auto self = tree.find(e.id);
        if (self != tree.end() && !taken.count(e.id)) {
            next[e.id] = e.started ? e.started : self->second;
            continue;
        }
        const auto parent = tree.find(e.parent);
        if (parent != tree.end() && !taken.count(e.parent) &&
            (parent->second == 0 || e.started == 0 || e.started >= parent->second))
            next[e.id] = e.started;
    }
    return next;
}

namespace {

// When a process started (as a FILETIME count), or 0 when it cannot be asked.
ULONGLONG StartTimeOf(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!process || !GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

ULONGLONG StartTimeOf(DWORD id) {
    // The limited right is what a non-elevated caller gets for an elevated setup; XP knows
    // only the full one.
    constexpr DWORD kQueryLimited = 0x1000;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, id);
    if (!process) process = OpenProcess(kQueryLimited, FALSE, id);
    if (!process) return 0;
    const ULONGLONG started = StartTimeOf(process);
    CloseHandle(process);
    return started;
}

}  // namespace

bool RunInstaller(const std::wstring& file, const std::wstring& parameters, bool elevate, bool waitProcess,
                  bool waitTree) {
    SHELLEXECUTEINFOW sei = {};
    sei.cbSize = sizeof sei;
    // No error window of the shell: a failed start is the caller's to report.
    sei.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    sei.lpVerb = elevate ? L"runas" : nullptr;
    sei.lpFile = file.c_str();
    sei.lpParameters = parameters.empty() ? nullptr : parameters.c_str();
    sei.nShow = SW_SHOWNORMAL;
    if (!ShellExecuteExW(&sei)) return false;
    if (!sei.hProcess) return true;
    // The setup's handle stays open to the end, so its id is not handed out again meanwhile.
    ProcessTree tree = {{GetProcessId(sei.hProcess), StartTimeOf(sei.hProcess)}};
    if (waitProcess) {
        while (WaitForSingleObject(sei.hProcess, 200) == WAIT_TIMEOUT) {}
    }
    while (waitTree) {
        std::vector<ProcessEntry> snapshot;
        HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snap != INVALID_HANDLE_VALUE) {
            PROCESSENTRY32W pe = {};
            pe.dwSize = sizeof pe;
            for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
                // Only a process the tree may hold is asked for its start time.
                if (tree.count(pe.th32ProcessID) || tree.count(pe.th32ParentProcessID))
                    snapshot.push_back({pe.th32ProcessID, pe.th32ParentProcessID, StartTimeOf(pe.th32ProcessID)});
            }
            CloseHandle(snap);
        }
        tree = NextProcessTree(tree, snapshot);
        if (tree.empty()) break;
        Sleep(100);
    }
    CloseHandle(sei.hProcess);
    return true;
}

std::wstring FileSha256(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return std::wstring();
    std::wstring hex;
    HCRYPTPROV prov = 0;
    HCRYPTHASH hash = 0;
    if (CryptAcquireContextW(&prov, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) &&
        CryptCreateHash(prov, CALG_SHA_256, 0, 0, &hash)) {
        // One buffer per call: download threads hash their setups at the same time.
        std::vector<BYTE> buf(64 * 1024);
        bool ok = true;
        DWORD n = 0;
        for (;;) {
            if (!ReadFile(file, buf.data(), static_cast<DWORD>(buf.size()), &n, nullptr)) {
                ok = false;
                break;
            }
            if (n == 0) break;
            if (!CryptHashData(hash, buf.data(), n, 0)) {
                ok = false;
                break;
            }
        }
        BYTE digest[32];
        DWORD len = sizeof digest;
        if (ok && CryptGetHashParam(hash, HP_HASHVAL, digest, &len, 0) && len == 32) {
            static const wchar_t kHex[] = L"0123456789abcdef";
            for (BYTE b : digest) {
                hex += kHex[b >> 4];
                hex += kHex[b & 15];
            }
        }
    }
    if (hash) CryptDestroyHash(hash);
    if (prov) CryptReleaseContext(prov, 0);
    CloseHandle(file);
    return hex;
}

bool CreateFolderTree(const std::wstring& folder) {
    if (folder.empty()) return false;
    DWORD a = GetFileAttributesW(folder.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) return (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
    const size_t slash = folder.find_last_of(L"\\/");
    if (slash != std::wstring::npos && slash > 0) {
        std::wstring parent = folder.substr(0, slash);
        if (parent.back() == L':') parent += L'\\';
        if (parent != folder) CreateFolderTree(parent);
    }
    CreateDirectoryW(folder.c_str(), nullptr);
    a = GetFileAttributesW(folder.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) != 0;
}
