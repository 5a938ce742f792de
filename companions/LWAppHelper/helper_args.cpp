/*
 * Turns the helper's command line into a mode with its values, builds the line for the second
 * stage, and lists the processes that run from a folder. ParseHelperArgs reads back what
 * WorkerCommandLine writes, so the word order of the two must stay in step: switch, log, folder,
 * name. Failed look-ups come back as empty strings or an empty list instead of errors, and callers
 * have to treat empty as "not known".
 */
#include "helper_args.h"

#include <tlhelp32.h>

#include "command_line.h"
#include "delete_tree.h"

namespace lwapp {

const wchar_t kDefaultDisplayName[] = L"\u5e94\u7528\u7a0b\u5e8f";

HelperArgs ParseHelperArgs(int argc, const wchar_t* const* argv) {
    HelperArgs args;
    if (!argv) return args;
    for (int i = 1; i < argc; ++i) {
        const wchar_t* a = argv[i];
        if (a[0] != L'-' && a[0] != L'/') continue;
        if (_wcsicmp(a + 1, L"uninstall") == 0) {
            args.mode = HelperMode::Uninstall;
            // Three words are program, switch and key; with any other count the key stays empty
            // and the default name is used.
            if (argc == 3) args.uninstallKey = argv[2];
            break;
        }
        if (_wcsicmp(a + 1, L"uniswork") == 0) {
            if (argc < 4) break;  // mode stays None: nothing to do
            args.mode = HelperMode::Worker;
            args.logPath = argv[2];
            args.appFolder = argv[3];
            // An empty name word leaves the default in place.
            if (argc == 5 && argv[4][0]) args.displayName = argv[4];
            break;
        }
    }
    return args;
}

std::wstring LookUpDisplayName(const std::wstring& key) {
    // An empty key would open the Uninstall key itself rather than one entry.
    if (key.empty()) return {};
    HKEY uninstall = nullptr;
    const std::wstring path = L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &uninstall) != ERROR_SUCCESS) return {};
    wchar_t name[200 + 1] = {};  // 400 bytes of text at most
    DWORD size = 400, type = 0;
    const LONG rc = RegQueryValueExW(uninstall, L"DisplayName", nullptr, &type, reinterpret_cast<BYTE*>(name), &size);
    RegCloseKey(uninstall);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    // Registry text need not end in a zero, so one is put in. The size is in bytes: 12 bytes give
    // index 6, and the full 400 give index 200, the spare element.
    name[size / sizeof(wchar_t) < 200 ? size / sizeof(wchar_t) : 200] = L'\0';
    return name;
}

std::wstring QuoteArgument(const std::wstring& argument) { return wlwin::QuoteArgument(argument); }

std::wstring WorkerCommandLine(const std::wstring& programCopy, const std::wstring& logCopy,
                               const std::wstring& appFolder, const std::wstring& displayName) {
    return QuoteArgument(programCopy) + L" /uniswork " + QuoteArgument(logCopy) + L" " + QuoteArgument(appFolder) +
           L" " + QuoteArgument(displayName);
}

bool IsInFolder(const std::wstring& modulePath, const std::wstring& folder) {
    std::wstring base = folder;
    while (!base.empty() && base.back() == L'\\') base.pop_back();
    return purgel::IsInsideFolder(modulePath, base);
}

namespace {

// The path of a process's main module through PSAPI, looked up at run time.
std::wstring MainModulePath(HANDLE process) {
    using GetName = DWORD(WINAPI*)(HANDLE, HMODULE, LPWSTR, DWORD);
    // Looked up once and kept; the library is not freed, since the pointer goes on being used.
    static GetName getName = [] {
        HMODULE psapi = LoadLibraryW(L"psapi.dll");
        return psapi ? reinterpret_cast<GetName>(reinterpret_cast<void*>(GetProcAddress(psapi, "GetModuleFileNameExW")))
                     : nullptr;
    }();
    if (!getName) return {};
    wchar_t path[MAX_PATH];
    const DWORD n = getName(process, nullptr, path, MAX_PATH);
    // A result that fills the buffer may be cut short, so it counts as unknown.
    return n > 0 && n < MAX_PATH ? std::wstring(path, n) : std::wstring();
}

}  // namespace

std::vector<FolderProcess> FindProcessesInFolder(const std::wstring& folder) {
    std::vector<FolderProcess> found;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return found;
    PROCESSENTRY32W entry = {};
    // Process32FirstW fails unless the size is set beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == GetCurrentProcessId()) continue;
        HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, entry.th32ProcessID);
        // Processes that refuse this access are left out of the list.
        if (!process) continue;
        const std::wstring path = MainModulePath(process);
        CloseHandle(process);
        if (!IsInFolder(path, folder)) continue;
        const std::wstring name = path.substr(path.rfind(L'\\') + 1);
        // Leaves out other running instances of the helper as well, which the id test above does
        // not catch.
        if (_wcsicmp(name.c_str(), L"LWAppHelper.exe") == 0) continue;
        found.push_back({entry.th32ProcessID, name});
    }
    CloseHandle(snapshot);
    return found;
}

}  // namespace lwapp
