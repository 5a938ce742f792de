#include "zavo_machine.h"

#include "plugin_harness.h"

#include <windows.h>
#include <shlwapi.h>

namespace zavotest {

// Runs parallel to kFiles: the service at an index is registered with the file at the same index,
// so both must keep their order.
const wchar_t* const kServices[3] = {L"ZAVOSVC", L"ZAVOUPD", L"ZAVODRV"};
const wchar_t* const kFiles[3] = {L"zavosvc.exe", L"zavoupd.exe", L"zavodrv.sys"};
const wchar_t* const kComKeys[4] = {
    L"Software\\Classes\\CLSID\\{7B2DFAA6-BAC8-42C4-80AE-177D9C808A93}",
    L"Software\\Classes\\APPID\\{4D67567A-8F87-4F24-A787-56BFC0EDCBA9}",
    L"Software\\Classes\\CLSID\\{cffd24e4-e240-46cf-8c07-4276f2cc6f9a}",
    L"Software\\Classes\\APPID\\{2dfb6059-396c-4e5f-a037-c534c6f53db2}",
};

namespace {

// Holds the service manager's handle for one scope. If opening failed the handle is null, and
// LayOut checks for that.
class Manager {
public:
    Manager() : handle_(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {}
    ~Manager() {
        if (handle_) CloseServiceHandle(handle_);
    }
    SC_HANDLE get() const { return handle_; }

private:
    SC_HANDLE handle_;
};

// Asks at least once, then every 50 ms; with 10000 that makes up to 201 queries. A failed query
// ends the wait at once.
bool WaitForState(SC_HANDLE service, DWORD state, DWORD ms) {
    for (DWORD waited = 0; waited <= ms; waited += 50) {
        SERVICE_STATUS status{};
        if (!QueryServiceStatus(service, &status)) return false;
        if (status.dwCurrentState == state) return true;
        Sleep(50);
    }
    return false;
}
}  // namespace

// Creates the key along with missing parents. A null name writes the key's default value, as
// LayOut does for the COM keys.
bool SetMachineString(const std::wstring& key, const wchar_t* name, const std::wstring& value) {
    HKEY handle = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &handle, nullptr) !=
        ERROR_SUCCESS)
        return false;
    // The size is in bytes and includes the terminator: "1" is stored as 4 bytes.
    const LONG rc = RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(handle);
    return rc == ERROR_SUCCESS;
}

bool DeleteMachineValue(const std::wstring& key, const wchar_t* name) {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_ALL_ACCESS, &handle) != ERROR_SUCCESS) return false;
    const LONG rc = RegDeleteValueW(handle, name);
    RegCloseKey(handle);
    return rc == ERROR_SUCCESS;
}

// Takes subkeys along. A key that is not there gives false, which Clear ignores.
bool DeleteMachineTree(const std::wstring& key) {
    return SHDeleteKeyW(HKEY_LOCAL_MACHINE, key.c_str()) == ERROR_SUCCESS;
}

bool StartService(const wchar_t* name) {
    Manager manager;
    SC_HANDLE service = OpenServiceW(manager.get(), name, SERVICE_ALL_ACCESS);
    if (!service) return false;
    // A service that already runs counts as started, so a repeated call succeeds.
    bool ok = StartServiceW(service, 0, nullptr) || GetLastError() == ERROR_SERVICE_ALREADY_RUNNING;
    ok = ok && WaitForState(service, SERVICE_RUNNING, 10000);
    CloseServiceHandle(service);
    return ok;
}

bool StopService(const wchar_t* name) {
    Manager manager;
    SC_HANDLE service = OpenServiceW(manager.get(), name, SERVICE_ALL_ACCESS);
    if (!service) return false;
    SERVICE_STATUS status{};
    // The result is ignored because a stopped service refuses the request; the wait then finds it
    // stopped on its first query.
    ControlService(service, SERVICE_CONTROL_STOP, &status);
    const bool ok = WaitForState(service, SERVICE_STOPPED, 10000);
    CloseServiceHandle(service);
    return ok;
}

// Returns 0 if the service cannot be opened or queried; real states begin at 1, so the two cannot
// be confused.
unsigned long ServiceState(const wchar_t* name) {
    Manager manager;
    SC_HANDLE service = OpenServiceW(manager.get(), name, SERVICE_QUERY_STATUS);
    if (!service) return 0;
    SERVICE_STATUS status{};
    const DWORD state = QueryServiceStatus(service, &status) ? status.dwCurrentState : 0;
    CloseServiceHandle(service);
    return state;
}

bool DeleteService(const wchar_t* name) {
    Manager manager;
    SC_HANDLE service = OpenServiceW(manager.get(), name, SERVICE_ALL_ACCESS);
    if (!service) return true;
    SERVICE_STATUS status{};
    // Waits only if the stop was accepted, which spares a service that is not running the ten
    // seconds.
    if (ControlService(service, SERVICE_CONTROL_STOP, &status)) WaitForState(service, SERVICE_STOPPED, 10000);
    // The leading :: names the Win32 function, not this one. Windows only marks the service here;
    // its entry goes once it has stopped and the last handle to it is closed.
    const bool ok = ::DeleteService(service) != FALSE;
    CloseServiceHandle(service);
    return ok;
}

bool LayOut(const std::wstring& folder, std::wstring* error) {
    auto fail = [&](const std::wstring& what) {
        *error = what + L" (error " + std::to_wstring(GetLastError()) + L")";
        return false;
    };
    CreateDirectoryW(folder.c_str(), nullptr);
    const std::wstring service = harness::StandinPath(L"standin_service.exe");
    for (const wchar_t* file : kFiles)
        if (!CopyFileW(service.c_str(), (folder + L"\\" + file).c_str(), FALSE)) return fail(L"copy " + std::wstring(file));
    if (!CopyFileW(harness::StandinPath(L"zelrun.exe").c_str(), (folder + L"\\diag_repair.exe").c_str(), FALSE))
        return fail(L"copy diag_repair.exe");
    if (!SetMachineString(kRuntimeKey, L"version", kRegisteredVersion) ||
        !SetMachineString(kRuntimeKey, L"installdir", folder))
        return fail(L"runtime key");
    for (const wchar_t* key : kComKeys)
        if (!SetMachineString(key, nullptr, L"stand-in")) return fail(std::wstring(L"COM key ") + key);
    Manager manager;
    if (!manager.get()) return fail(L"service manager");
    for (int i = 0; i < 3; ++i) {
        // A leftover from an earlier run would make CreateServiceW fail, since the name would be
        // taken.
        DeleteService(kServices[i]);
        // The quotes keep a folder with blanks in one piece. For D:\my box the first command is
        // "D:\my box\zavosvc.exe" ZAVOSVC; the name is passed along because all three files are
        // copies of one program.
        const std::wstring command = L"\"" + folder + L"\\" + kFiles[i] + L"\" " + kServices[i];
        SC_HANDLE created = CreateServiceW(manager.get(), kServices[i], kServices[i], SERVICE_ALL_ACCESS,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_IGNORE,
                                           command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
        if (!created) return fail(std::wstring(L"create service ") + kServices[i]);
        CloseServiceHandle(created);
    }
    return true;
}

void Clear(const std::wstring& folder) {
    // Services go first, because Windows does not delete the file of a running program. Results
    // are ignored throughout, so this also works after a LayOut that stopped halfway. The folder
    // itself stays.
    for (const wchar_t* name : kServices) DeleteService(name);
    DeleteMachineTree(L"Software\\Lorrow\\zavo");
    for (const wchar_t* key : kComKeys) DeleteMachineTree(key);
    for (const wchar_t* file : kFiles) DeleteFileW((folder + L"\\" + file).c_str());
    DeleteFileW((folder + L"\\diag_repair.exe").c_str());
}

}  // namespace zavotest
