/*
 * Wraps Windows calls for starting programs, listing processes and modules, flashing windows,
 * controlling services and loading class objects. The groups are independent, except that the
 * process part shares function pointers resolved at run time and a remembered privilege result,
 * all in globals used without locking. FindProcessesUsingModules joins that part together: it
 * lists processes by name, collects the modules of the chosen ones and maps matching owners back
 * to names. Functions returning int give 1 for success, RunProcess returns a Win32 error with 0
 * for success, and the class object loaders return an HRESULT.
 */
#include "zel/system.h"

#include <winternl.h>

#include <cstdlib>
#include <ctime>
#include <set>
#include <vector>

#include "zel/clock.h"

namespace ZELUP {
namespace Zel {

// Returns 0 once the program has started, otherwise the error from CreateProcessW. `exitCode` is
// filled just when `wait` is set.
DWORD RunProcess(bool show, const wchar_t* program, const wchar_t* parameters, bool wait, DWORD* exitCode) {
    std::wstring line;
    // Quoting keeps a path with spaces together as the first argument, since no separate
    // application name is passed below.
    if (program && *program) line = L"\"" + std::wstring(program) + L"\" ";
    if (parameters && *parameters) line += parameters;
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = show ? SW_SHOW : SW_HIDE;
    PROCESS_INFORMATION pi = {};
    // CreateProcessW may modify the command line, so it gets the string's own writable buffer. The
    // TRUE lets the program inherit this process's inheritable handles.
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return GetLastError();
    if (wait) {
        // Keep this thread's windows answering while the program runs.
        DWORD tick = GetClockTickMs();
        // A timeout of 0 would return at once and turn the loop below into a busy spin.
        if (tick == 0) tick = 1;
        while (WaitForSingleObject(pi.hProcess, tick) == WAIT_TIMEOUT) {
            MSG msg;
            // The queue is drained after each timeout, so a message may wait up to one tick.
            while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&msg);
                DispatchMessageW(&msg);
            }
        }
        if (exitCode) GetExitCodeProcess(pi.hProcess, exitCode);
    }
    // Closing the handles does not end the program; without a wait it simply runs on.
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return 0;
}

int ShellOpen(const wchar_t* program, const wchar_t* parameters) {
    HMODULE shell = LoadLibraryW(L"Shell32.dll");
    if (!shell) return 0;
    using Fn = HINSTANCE(WINAPI*)(HWND, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, INT);
    auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(shell, "ShellExecuteW")));
    int ok = 0;
    // ShellExecuteW signals success with a value above 32; smaller values are error codes.
    if (fn) ok = reinterpret_cast<INT_PTR>(fn(nullptr, L"open", program, parameters, nullptr, SW_SHOW)) > 32;
    FreeLibrary(shell);
    return ok;
}

// Returns 1 to 100: a rand() of 250 gives 250 % 100 + 1 = 51. Each call reseeds the C library
// generator, which disturbs any sequence other code draws from it on this thread.
int Random100() {
    GUID g = {};
    CoCreateGuid(&g);
    uint32_t now = static_cast<uint32_t>(time(nullptr));
    srand(static_cast<unsigned>(g.Data3 ^ (g.Data2 | (now & g.Data1))));
    return rand() % 100 + 1;
}

// --- processes and modules -------------------------------------------------------------
namespace {
using NtQuerySystemInformationFn = NTSTATUS(NTAPI*)(ULONG, PVOID, ULONG, PULONG);
struct NtFunctions {
    NtQuerySystemInformationFn querySystemInformation = nullptr;
    FARPROC queryObject = nullptr, queryInformationThread = nullptr, queryInformationFile = nullptr,
            queryInformationProcess = nullptr;
    // -1 means not tried yet, 0 means something was not found, 1 means all are present. A failure
    // is remembered, so later calls do not retry.
    int loaded = -1;
} g_nt;

struct PsapiFunctions {
    HMODULE module = nullptr;
    BOOL(WINAPI* enumProcessModules)(HANDLE, HMODULE*, DWORD, LPDWORD) = nullptr;
    BOOL(WINAPI* enumProcesses)(DWORD*, DWORD, LPDWORD) = nullptr;
    DWORD(WINAPI* getModuleBaseName)(HANDLE, HMODULE, LPWSTR, DWORD) = nullptr;
    DWORD(WINAPI* getModuleFileNameEx)(HANDLE, HMODULE, LPWSTR, DWORD) = nullptr;
} g_psapi;

// Negative until the first attempt; afterwards it holds the result, so enabling the privilege is
// tried once per process.
int g_debugPrivilege = -1;

template <typename T>
void Resolve(HMODULE m, const char* name, T* fn) {
    *fn = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(m, name)));
}

bool HaveDebugPrivilege() {
    if (g_debugPrivilege < 0) g_debugPrivilege = EnableDebugPrivilege();
    return g_debugPrivilege == 1;
}

void UnloadPsapi() {
    if (g_psapi.module) FreeLibrary(g_psapi.module);
    // Resetting the pointers with the handle matters: LoadPsapiFunctions takes set pointers as
    // proof that the library is loaded.
    g_psapi = PsapiFunctions();
}

// Needs the PSAPI pointers to be resolved already. A process that cannot be opened adds nothing,
// and the caller is not told.
void ListModulesOfProcess(DWORD id, ModuleOwnerMap* out) {
    HANDLE p = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, id);
    if (!p) return;
    DWORD needed = 0;
    if (g_psapi.enumProcessModules(p, nullptr, 0, &needed) && needed > 0) {
        // The first call gave the size needed; 16 spare slots allow for modules loaded before the
        // second call.
        std::vector<HMODULE> modules(needed / sizeof(HMODULE) + 16);
        DWORD bytes = static_cast<DWORD>(modules.size() * sizeof(HMODULE));
        if (g_psapi.enumProcessModules(p, modules.data(), bytes, &needed)) {
            size_t count = needed / sizeof(HMODULE);
            // The second call reports what it would have needed, which can exceed the array if
            // more modules appeared.
            if (count > modules.size()) count = modules.size();
            for (size_t i = 0; i < count; ++i) {
                wchar_t path[520] = {};
                DWORD n = g_psapi.getModuleFileNameEx(p, modules[i], path, 520);
                if (n == 0) continue;
                // Paths are stored in lower case, so lookups in this map must use lower case too.
                std::wstring lower(path, n);
                for (auto& c : lower) c = static_cast<wchar_t>(towlower(c));
                out->emplace(lower, id);
            }
        }
    }
    CloseHandle(p);
}
}  // namespace

int LoadNtFunctions() {
    if (g_nt.loaded >= 0) return g_nt.loaded;
    // This takes no reference on the library, so there is nothing to free later.
    HMODULE nt = GetModuleHandleW(L"ntdll.dll");
    // Set before the early return so that a missing library is remembered as a failure.
    g_nt.loaded = 0;
    if (!nt) return 0;
    Resolve(nt, "NtQuerySystemInformation", &g_nt.querySystemInformation);
    g_nt.queryObject = GetProcAddress(nt, "NtQueryObject");
    g_nt.queryInformationThread = GetProcAddress(nt, "NtQueryInformationThread");
    g_nt.queryInformationFile = GetProcAddress(nt, "NtQueryInformationFile");
    g_nt.queryInformationProcess = GetProcAddress(nt, "NtQueryInformationProcess");
    g_nt.loaded = g_nt.querySystemInformation && g_nt.queryObject && g_nt.queryInformationThread &&
                  g_nt.queryInformationFile && g_nt.queryInformationProcess;
    return g_nt.loaded;
}

// Does nothing if the functions are already resolved. Unlike the NT table, a failure is not
// remembered and the next call tries again.
int LoadPsapiFunctions() {
    if (g_psapi.module && g_psapi.enumProcessModules) return 1;
    if (!g_psapi.module) g_psapi.module = LoadLibraryW(L"PSAPI.DLL");
    if (!g_psapi.module) return 0;
    Resolve(g_psapi.module, "EnumProcessModules", &g_psapi.enumProcessModules);
    Resolve(g_psapi.module, "EnumProcesses", &g_psapi.enumProcesses);
    Resolve(g_psapi.module, "GetModuleBaseNameW", &g_psapi.getModuleBaseName);
    Resolve(g_psapi.module, "GetModuleFileNameExW", &g_psapi.getModuleFileNameEx);
    // All four or none: a partial set is unloaded, so callers need not test single pointers.
    if (g_psapi.enumProcessModules && g_psapi.enumProcesses && g_psapi.getModuleBaseName && g_psapi.getModuleFileNameEx)
        return 1;
    UnloadPsapi();
    return 0;
}

int ListProcessesByName(ProcessNameMap* out) {
    if (!LoadNtFunctions() || !HaveDebugPrivilege()) return 0;
    std::vector<uint8_t> buffer(10240);
    ULONG needed = 0;
    NTSTATUS st = g_nt.querySystemInformation(5, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
    if (st < 0) {
        // A failure that does not ask for more room has another cause, so a larger buffer would
        // not help.
        if (needed <= buffer.size()) return 0;
        buffer.resize(needed + 4096);  // the list may grow between the two calls
        st = g_nt.querySystemInformation(5, buffer.data(), static_cast<ULONG>(buffer.size()), &needed);
        if (st < 0) return 0;
    }
    size_t offset = 0;
    for (;;) {
        if (offset + sizeof(SYSTEM_PROCESS_INFORMATION) > buffer.size()) break;
        auto* e = reinterpret_cast<SYSTEM_PROCESS_INFORMATION*>(buffer.data() + offset);
        // Entries without an image name, such as the idle process, are skipped.
        if (e->ImageName.Buffer && e->ImageName.Length) {
            // Length counts bytes and excludes any terminator: 22 means 11 characters, as in
            // "notepad.exe".
            std::wstring name(e->ImageName.Buffer, e->ImageName.Length / sizeof(wchar_t));
            DWORD id = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(e->UniqueProcessId));
            auto first = out->find(name);
            // Skips a pair when the entry found for this name already has the same id, as happens
            // when a filled map is passed in again.
            if (first == out->end() || first->second != id) out->emplace(name, id);
        }
        if (e->NextEntryOffset == 0) break;
        // The offset is relative to the current entry, and 0 marks the last one.
        offset += e->NextEntryOffset;
    }
    return 1;
}

// Fills the same map type as ListProcessesByName, but the keys are full executable paths.
int ListProcessesByPath(ProcessNameMap* out) {
    if (!LoadPsapiFunctions() || !HaveDebugPrivilege()) return 0;
    // At most 1024 ids are received; processes beyond that are not listed.
    DWORD ids[1024];
    DWORD bytes = 0;
    if (!g_psapi.enumProcesses(ids, sizeof(ids), &bytes)) return 0;
    for (DWORD i = 0; i < bytes / sizeof(DWORD); ++i) {
        HANDLE p = OpenProcess(PROCESS_ALL_ACCESS, FALSE, ids[i]);
        if (!p) continue;
        wchar_t path[MAX_PATH] = {};
        // A null module asks for the path of the process's executable.
        if (g_psapi.getModuleFileNameEx(p, nullptr, path, MAX_PATH)) out->emplace(path, ids[i]);
        CloseHandle(p);
    }
    return 1;
}

int ListModulesOf(const DWORD* ids, size_t count, ModuleOwnerMap* out) {
    if (!LoadPsapiFunctions()) return 0;
    for (size_t i = 0; i < count; ++i) ListModulesOfProcess(ids[i], out);
    // The library is released after the batch, so ListModulesOfProcess must not be called later
    // without loading it again.
    UnloadPsapi();
    return 1;
}

// `modules` must hold full paths in lower case to match the collected keys. Null or empty `ids`
// means that all named processes are searched.
int FindProcessesUsingModules(const std::vector<DWORD>* ids, const std::vector<std::wstring>& modules,
                              ProcessNameMap* out) {
    if (modules.empty()) return 0;
    ProcessNameMap names;
    if (!ListProcessesByName(&names)) return 0;
    std::vector<DWORD> look;
    if (ids && !ids->empty()) {
        look = *ids;
    } else {
        std::set<DWORD> seen;
        // One id can appear under several entries, so the set keeps each from being scanned twice.
        // The scan stops collecting at 1024.
        for (auto& e : names)
            if (seen.insert(e.second).second && look.size() < 1024) look.push_back(e.second);
    }
    if (look.size() > 1024) look.resize(1024);
    ModuleOwnerMap owners;
    ListModulesOf(look.data(), look.size(), &owners);
    int found = 0;
    for (const auto& wanted : modules) {
        auto range = owners.equal_range(wanted);
        for (auto it = range.first; it != range.second; ++it) {
            // Set on a module match alone, so 1 can be returned with nothing added to `out` if the
            // owner is missing from the name list.
            found = 1;
            for (auto& n : names)
                if (n.second == it->second) out->emplace(n.first, n.second);
        }
    }
    return found;
}

// --- windows ---------------------------------------------------------------------------
namespace {
struct VisibleSearch {
    DWORD id;
    bool found;
};
BOOL CALLBACK FindVisible(HWND w, LPARAM p) {
    auto* s = reinterpret_cast<VisibleSearch*>(p);
    DWORD owner = 0;
    GetWindowThreadProcessId(w, &owner);
    if (owner == s->id && IsWindowVisible(w)) {
        s->found = true;
        // FALSE ends the enumeration at the first match. EnumWindows then reports failure as well,
        // so HasVisibleWindow reads `found` instead of its result.
        return FALSE;
    }
    return TRUE;
}

int Flash(HWND window, DWORD flags, UINT count, DWORD timeout) {
    // Hidden windows are refused for stopping as well as for starting.
    if (!window || !IsWindowVisible(window)) return 0;
    FLASHWINFO info = {sizeof(info), window, flags, count, timeout};
    FlashWindowEx(&info);
    return 1;
}
}  // namespace

int HasVisibleWindow(DWORD processId) {
    VisibleSearch s{processId, false};
    EnumWindows(FindVisible, reinterpret_cast<LPARAM>(&s));
    return s.found ? 1 : 0;
}

// 15 is FLASHW_ALL | FLASHW_TIMERNOFG: caption and taskbar button flash until the window comes to
// the foreground.
int FlashWindowOf(HWND window, DWORD timeout) { return Flash(window, 15, 3000000, timeout); }
int StopFlashWindow(HWND window) { return Flash(window, 0, 0, 0); }

// An enumeration callback whose `param` points to a FlashProcessWindowsParam that must outlive the
// enumeration. It returns TRUE throughout, so all windows of the process are reached.
BOOL CALLBACK FlashProcessWindows(HWND window, LPARAM param) {
    auto* p = reinterpret_cast<FlashProcessWindowsParam*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (p && owner == p->processId) {
        if (p->flash)
            FlashWindowOf(window, p->timeout);
        else
            StopFlashWindow(window);
    }
    return TRUE;
}

// --- services --------------------------------------------------------------------------
namespace {
// Opens the manager on first use and leaves it in `*manager` for further calls; nothing here
// closes it, so that falls to the caller.
int ControlAndWait(SC_HANDLE* manager, const wchar_t* name, bool start) {
    if (!manager || !name) return 0;
    if (!*manager) {
        *manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
        // Without full rights on the manager, plain connect access is still enough to open a
        // service.
        if (!*manager) *manager = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT);
        if (!*manager) return 0;
    }
    SC_HANDLE service = OpenServiceW(*manager, name, SERVICE_ALL_ACCESS);
    if (!service) return 0;
    SERVICE_STATUS status = {};
    BOOL ok = start ? StartServiceW(service, 0, nullptr) : ControlService(service, SERVICE_CONTROL_STOP, &status);
    int result = 0;
    if (ok) {
        const DWORD pending = start ? SERVICE_START_PENDING : SERVICE_STOP_PENDING;
        const DWORD wanted = start ? SERVICE_RUNNING : SERVICE_STOPPED;
        // Polls every 100 ms while pending, for at most kServicePollLimitMs.
        for (DWORD waited = 0;; waited += 100) {
            if (!QueryServiceStatus(service, &status)) break;
            // A service still pending at the limit leaves the loop and gives 0, as does one that
            // settled in another state. The limit counts the sleeps, not the time spent in
            // queries.
            if (status.dwCurrentState != pending || waited >= kServicePollLimitMs) break;
            Zel::Sleep(100);
        }
        result = status.dwCurrentState == wanted;
    } else {
        DWORD e = GetLastError();
        // A service already in the requested state counts as success.
        result = start ? e == ERROR_SERVICE_ALREADY_RUNNING : e == ERROR_SERVICE_NOT_ACTIVE;
    }
    CloseServiceHandle(service);
    return result;
}
}  // namespace

int StartServiceAndWait(SC_HANDLE* manager, const wchar_t* name) { return ControlAndWait(manager, name, true); }
int StopServiceAndWait(SC_HANDLE* manager, const wchar_t* name) { return ControlAndWait(manager, name, false); }

// --- security --------------------------------------------------------------------------
int EnableDebugPrivilege() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return 0;
    TOKEN_PRIVILEGES tp = {};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    // The lookup must come first, because it fills in the LUID that the adjustment then reads from
    // `tp`.
    int ok = LookupPrivilegeValueW(nullptr, L"SeDebugPrivilege", &tp.Privileges[0].Luid) &&
             AdjustTokenPrivileges(token, FALSE, &tp, sizeof(tp), nullptr, nullptr);
    CloseHandle(token);
    return ok ? 1 : 0;
}

// On success the caller owns two LocalAlloc blocks, the attributes and the descriptor they point
// to, and frees both with FreeSecurityAttributes.
int MakeOpenSecurityAttributes(SECURITY_ATTRIBUTES** out) {
    if (!out) return 0;
    auto* sa = static_cast<SECURITY_ATTRIBUTES*>(LocalAlloc(LPTR, sizeof(SECURITY_ATTRIBUTES)));
    auto* sd = static_cast<SECURITY_DESCRIPTOR*>(LocalAlloc(LPTR, SECURITY_DESCRIPTOR_MIN_LENGTH));
    // Either allocation may have failed alone, so the cleanup tests both pointers. `*out` stays
    // untouched on this path.
    if (!sa || !sd || !InitializeSecurityDescriptor(sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(sd, TRUE, nullptr, FALSE)) {
        if (sa) LocalFree(sa);
        if (sd) LocalFree(sd);
        return 0;
    }
    sa->nLength = sizeof(*sa);
    sa->lpSecurityDescriptor = sd;
    sa->bInheritHandle = TRUE;
    *out = sa;
    return 1;
}

void FreeSecurityAttributes(SECURITY_ATTRIBUTES* attributes) {
    if (!attributes) return;
    // The descriptor goes first, as its pointer is stored in the block freed next.
    if (attributes->lpSecurityDescriptor) LocalFree(attributes->lpSecurityDescriptor);
    LocalFree(attributes);
}

int IsSystemAccount() {
    wchar_t name[260] = {};
    DWORD n = 260;
    return GetUserNameW(name, &n) && _wcsicmp(name, L"SYSTEM") == 0 ? 1 : 0;
}

// --- libraries -------------------------------------------------------------------------
HRESULT GetClassObject(HMODULE module, REFIID iid, void** object) {
    if (!module || !object) return E_INVALIDARG;
    using Fn = HRESULT(WINAPI*)(REFCLSID, REFIID, void**);
    Fn fn = nullptr;
    Resolve(module, "DllGetClassObject", &fn);
    if (!fn) return E_FAIL;
    void* got = nullptr;
    // The class id passed is GUID_NULL, so the library has to accept that in place of a real one.
    // `*object` changes on success alone.
    HRESULT hr = fn(GUID_NULL, iid, &got);
    if (SUCCEEDED(hr)) *object = got;
    return hr;
}

// On success the caller holds both an object and a module reference, to be handed back together to
// UnloadClassObject. On failure the library is freed again and `*module` is not set.
HRESULT LoadClassObject(const wchar_t* path, HMODULE* module, REFIID iid, void** object) {
    if (!module || !object) return E_INVALIDARG;
    HMODULE m = LoadLibraryW(path);
    if (!m) return HRESULT_FROM_WIN32(GetLastError());
    HRESULT hr = GetClassObject(m, iid, object);
    if (FAILED(hr)) {
        FreeLibrary(m);
        return hr;
    }
    *module = m;
    return hr;
}

void UnloadClassObject(IUnknown* object, HMODULE module) {
    // The object is released while its library is still loaded, because Release runs code inside
    // it. A null object counts as no references left, so a module can be passed alone.
    ULONG left = object ? object->Release() : 0;
    if (!module) return;
    // A library whose objects are still referenced stays: unloading it would leave them
    // pointing into freed code.
    if (left != 0) return;
    using Fn = HRESULT(WINAPI*)();
    Fn canUnload = nullptr;
    Resolve(module, "DllCanUnloadNow", &canUnload);
    if (canUnload && FAILED(canUnload())) return;
    FreeLibrary(module);
}

}  // namespace Zel
}  // namespace ZELUP
