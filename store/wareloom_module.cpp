/*
 * Runs the store as one instance per session and starts its helper programs. A named four-byte
 * block, shared between processes, holds the main window's handle; whether creating it finds an
 * existing one tells a first process from a later one. WareloomMain picks the route from the
 * command line, and Run makes the instance check before it starts the helpers, loads the skin and
 * shows the main dialog. A later process uses the stored handle to close the running store or
 * bring it forward.
 */
#include "wareloom_module.h"

#include <psapi.h>
#include <shellapi.h>

#include <vector>

#include "main_dlg.h"
#include "sk_resource.h"

CWareloomModule::~CWareloomModule() {
    if (instance_.view) UnmapViewOfFile(const_cast<LONG*>(instance_.view));
    if (instance_.mapping) CloseHandle(instance_.mapping);
}

CWareloomModule& CWareloomModule::Instance() {
    static CWareloomModule module;
    return module;
}

void CWareloomModule::SetShared(HWND wnd) {
    // Window handles carry 32 significant bits, so the value fits the LONG; the exchange lets
    // another process read it whole.
    if (instance_.view) InterlockedExchange(instance_.view, static_cast<LONG>(HandleToULong(wnd)));
}

void SetSharedInstanceWindow(HWND wnd) { CWareloomModule::Instance().SetShared(wnd); }

// A null or dead handle, or a process that can't be opened or named, counts as no store window.
// Otherwise the file name after the last slash decides, ignoring case.
bool IsStoreWindow(HWND wnd) {
    if (!wnd || !IsWindow(wnd)) return false;
    DWORD pid = 0;
    GetWindowThreadProcessId(wnd, &pid);
    if (!pid) return false;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (!process) return false;
    wchar_t path[MAX_PATH] = L"";
    DWORD n = GetModuleFileNameExW(process, nullptr, path, MAX_PATH);
    CloseHandle(process);
    if (n == 0) return false;
    const wchar_t* name = path;
    for (const wchar_t* p = path; *p; ++p)
        if (*p == L'\\' || *p == L'/') name = p + 1;
    return _wcsicmp(name, L"wareloom.exe") == 0;
}

// True means the caller may carry on, false that it should end. Once this process holds the block,
// a repeat call answers true whatever the command.
bool CWareloomModule::CheckSingleInstance(const wchar_t* command) {
    if (instance_.mapping) return true;
    HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4, kSingleInstanceName);
    // Read straight after the create, before another call can overwrite it: opening an existing
    // block also succeeds, and only this code shows the difference.
    const DWORD created = GetLastError();
    if (!mapping) return false;
    void* view = MapViewOfFile(mapping, FILE_MAP_ALL_ACCESS, 0, 0, 4);
    if (!view) {
        CloseHandle(mapping);
        return false;
    }
    // Kept open until the destructor runs, because the block's name lasts only while some process
    // holds it.
    instance_.mapping = mapping;
    instance_.view = static_cast<volatile LONG*>(view);
    if (created != ERROR_ALREADY_EXISTS) return true;

    // Any process of the session can write the block: its handle is acted on only when
    // the window is a store's, else this process ends as if the block held nothing.
    HWND wnd = static_cast<HWND>(ULongToHandle(static_cast<ULONG>(*instance_.view)));
    const bool store = IsStoreWindow(wnd);
    if (_wcsicmp(command, L"-killinstance") == 0) {
        if (store) SendMessageW(wnd, WM_SYSCOMMAND, SC_CLOSE, 0);
        return false;
    }
    if (_wcsicmp(command, L"-activeinstance") == 0) {
        if (store) {
            if (IsIconic(wnd)) SendMessageW(wnd, WM_SYSCOMMAND, SC_RESTORE, 0);
            SetWindowPos(wnd, HWND_TOP, 0, 0, 0, 0, SWP_SHOWWINDOW | SWP_NOACTIVATE | SWP_NOMOVE | SWP_NOSIZE);
            SetForegroundWindow(wnd);
            SetFocus(wnd);
        }
        return false;
    }
    return true;
}

namespace {

void StartCompanion(const wchar_t* file, bool silentUpdate) {
    wchar_t path[260];
    DWORD n = GetModuleFileNameW(nullptr, path, 260);
    // A result of 260 means the path was cut short, so nothing is started.
    if (n == 0 || n >= 260) return;
    wchar_t* slash = wcsrchr(path, L'\\');
    if (!slash) return;
    slash[1] = L'\0';
    if (wcslen(path) + wcslen(file) >= 260) return;
    wcscat(path, file);
    std::wstring command;
    if (silentUpdate) command = L"\"" + std::wstring(path) + L"\" -s";
    // CreateProcessW may write into its command line, hence the writable, zero-terminated copy.
    std::vector<wchar_t> buf(command.begin(), command.end());
    buf.push_back(L'\0');
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (CreateProcessW(path, silentUpdate ? buf.data() : nullptr, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                       &pi)) {
        // Closing these handles doesn't stop the new process; it only gives up this side's hold on
        // it.
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}

}  // namespace

void CWareloomModule::StartUpgradeProgram() { StartCompanion(L"zelrun.exe", true); }
void CWareloomModule::StartTrayProgram() { StartCompanion(L"loomtray.exe", false); }

INT_PTR CWareloomModule::Run() {
    // Checked first, so a later process starts no helpers and shows no dialog.
    if (!CheckSingleInstance(L"-activeinstance")) return 0;
    if (startUpgrade) StartUpgradeProgram();
    StartTrayProgram();
    SkLoadSkinResources();
    INT_PTR result;
    {
        CWareloomMainDlg dlg;
        result = dlg.DoModal(nullptr);
    }
    return result;
}

int WareloomMain(const wchar_t* commandLine) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(commandLine, &argc);
    const std::wstring first = argv && argc > 0 ? argv[0] : L"";
    if (argv) LocalFree(argv);
    CWareloomModule& module = CWareloomModule::Instance();
    if (_wcsicmp(first.c_str(), L"-killinstance") == 0) {
        module.CheckSingleInstance(L"-killinstance");
        return 0;
    }
    // Must come before Run, which reads startUpgrade; the tray program is started either way.
    if (_wcsicmp(first.c_str(), L"-bytray") == 0) module.startUpgrade = 0;
    module.Run();
    return 0;
}
