#include "run_installer.h"

#include <shellapi.h>
#include <tlhelp32.h>
#include <wincrypt.h>

#include <set>
#include <vector>

#ifndef CALG_SHA_256  // the headers name it for newer systems only; XP SP3 has it too
#define CALG_SHA_256 (ALG_CLASS_HASH | ALG_TYPE_ANY | 12)
#endif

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
    std::set<DWORD> tree = {GetProcessId(sei.hProcess)};
    if (waitProcess) {
        while (WaitForSingleObject(sei.hProcess, 200) == WAIT_TIMEOUT) {}
    }
    while (waitTree) {
        std::set<DWORD> next;
        HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snap != INVALID_HANDLE_VALUE) {
            PROCESSENTRY32W pe = {};
            pe.dwSize = sizeof pe;
            for (BOOL ok = Process32FirstW(snap, &pe); ok; ok = Process32NextW(snap, &pe)) {
                if (tree.count(pe.th32ProcessID) || tree.count(pe.th32ParentProcessID)) next.insert(pe.th32ProcessID);
            }
            CloseHandle(snap);
        }
        tree.swap(next);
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
