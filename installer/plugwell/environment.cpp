// Environment checks and operations: small services for the installer script. Every
// export pops into cleared buffers (a missing argument is the empty text) of 260
// characters unless said otherwise; longer texts are cut.
#include "plugwell.h"

#include <shellapi.h>
#include <shlobj.h>
#include <wbemidl.h>
#include <winioctl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace plugwell {

namespace {

constexpr size_t kPathSize = MAX_PATH;

// The buffer starts as zeros, so an untouched one gives an empty string. The result ends at the
// first zero byte.
std::string PopString(Stack& stack, size_t capacity = kPathSize) {
    std::vector<char> buffer(capacity, '\0');
    stack.Pop(buffer.data(), capacity);
    return std::string(buffer.data());
}

// 32 bytes are enough for the longest value, 19 digits with a sign.
void PushNumber(Stack& stack, long long value) {
    char text[32];
    snprintf(text, sizeof(text), "%lld", value);
    stack.Push(text);
}

// Closes the key when the scope ends, so functions may return early. Don't copy it, or two
// destructors would close the same key; the same goes for the two holders below.
struct RegKey {
    HKEY handle = nullptr;
    ~RegKey() {
        if (handle) RegCloseKey(handle);
    }
};

struct ServiceHandle {
    SC_HANDLE handle = nullptr;
    ~ServiceHandle() {
        if (handle) CloseServiceHandle(handle);
    }
};

// A failed search gives INVALID_HANDLE_VALUE and not null, hence the different empty value.
struct FindHandle {
    HANDLE handle = INVALID_HANDLE_VALUE;
    ~FindHandle() {
        if (handle != INVALID_HANDLE_VALUE) FindClose(handle);
    }
};

bool IsDotEntry(const char* name) { return strcmp(name, ".") == 0 || strcmp(name, "..") == 0; }

// The sub-folders of `folder` (with a trailing backslash), "." and ".." left out by name:
// a drive root lists neither, so skipping the first entry would drop a real one there.
bool ListSubFolders(const std::string& folder, std::vector<std::string>* names) {
    WIN32_FIND_DATAA found{};
    FindHandle find;
    find.handle = FindFirstFileA((folder + "*").c_str(), &found);
    // False means the folder could not be listed; a folder without sub-folders still gives true
    // and adds no names.
    if (find.handle == INVALID_HANDLE_VALUE) return false;
    do {
        if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !IsDotEntry(found.cFileName))
            names->push_back(found.cFileName);
    } while (FindNextFileA(find.handle, &found));
    return true;
}

// --- Detect --------------------------------------------------------------------------------

const char* const kRavServices[] = {"RsRavMon", "RsCCenter", "RfwService", "HOOKAPI", "HookCont",
                                    "HookReg",  "HookSys",   "MEMSCAN",    "FwDrv",   ""};
const char* const kKvServices[] = {"KVSrvXP", "KVDP", ""};

constexpr char kRun[] = "SOFTWARE\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\RUN";
constexpr char kRunServices[] = "SOFTWARE\\MICROSOFT\\WINDOWS\\CURRENTVERSION\\RUNSERVICES";

// Best effort: without the privilege detection simply goes on. AdjustTokenPrivileges can only
// enable what the token already holds.
void EnableDebugPrivilege() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return;
    TOKEN_PRIVILEGES privileges{};
    privileges.PrivilegeCount = 1;
    privileges.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (LookupPrivilegeValueA(nullptr, "SeDebugPrivilege", &privileges.Privileges[0].Luid))
        AdjustTokenPrivileges(token, FALSE, &privileges, sizeof(privileges), nullptr, nullptr);
    CloseHandle(token);
}

// A service counts when its configured program exists (and, for the maker's own lists,
// its display name is one of theirs).
bool ServicePresent(SC_HANDLE manager, const char* name, bool ownProduct) {
    ServiceHandle service;
    service.handle = OpenServiceA(manager, name, SERVICE_QUERY_CONFIG);
    if (!service.handle) return false;
    // QueryServiceConfig puts its texts behind the structure in this same buffer. A configuration
    // that doesn't fit makes the call fail, and the service counts as absent.
    alignas(QUERY_SERVICE_CONFIGA) char buffer[4096];
    auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer);
    DWORD needed = 0;
    if (!QueryServiceConfigA(service.handle, config, sizeof(buffer), &needed)) return false;
    // A service entry left behind after its program was removed does not count.
    if (!config->lpBinaryPathName || GetFileAttributesA(config->lpBinaryPathName) == INVALID_FILE_ATTRIBUTES)
        return false;
    if (!ownProduct) return true;
    const char* display = config->lpDisplayName ? config->lpDisplayName : "";
    // The whole name must match, including letter case.
    for (const char* own : kOwnServiceDisplayNames)
        if (strcmp(display, own) == 0) return true;
    return false;
}

bool AnyServicePresent(SC_HANDLE manager, const char* const* names, bool ownProduct) {
    // Stops at the first empty text, so each list must end with one; without it the loop would run
    // past the array.
    for (; **names; ++names)
        if (ServicePresent(manager, *names, ownProduct)) return true;
    return false;
}

// A value counts when it reads into 260 bytes and does not begin with "?".
bool ValuePresent(HKEY root, const char* subkey, const char* value) {
    RegKey key;
    if (RegOpenKeyExA(root, subkey, 0, KEY_QUERY_VALUE, &key.handle) != ERROR_SUCCESS) return false;
    // A longer value makes the query fail and counts as absent. An empty value leaves the first
    // byte 0 and so counts as present.
    BYTE data[260] = {};
    DWORD size = sizeof(data);
    if (RegQueryValueExA(key.handle, value, nullptr, nullptr, data, &size) != ERROR_SUCCESS) return false;
    return data[0] != '?';
}

bool AnyValuePresent(const RunRecord* records) {
    // Only the root marks the end, so each list needs a closing record with kEndOfRecords; its
    // null texts are never used.
    for (; records->root != kEndOfRecords; ++records)
        if (ValuePresent(records->root, records->subkey, records->value)) return true;
    return false;
}

// Returns at the first hit, so the order decides when several products are there: services before
// Run entries, and within each the lists for 1, then 6, then 56. If the service manager can't be
// opened, only the registry is checked.
int DetectCode() {
    EnableDebugPrivilege();
    ServiceHandle manager;
    manager.handle = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_LOCK);
    if (manager.handle) {
        if (AnyServicePresent(manager.handle, kRavServices, false)) return 1;
        if (AnyServicePresent(manager.handle, kKvServices, false)) return 6;
        // For these lists the service name alone is not enough: the display name has to match as
        // well.
        for (const char* const* list : kOwnServiceLists)
            if (AnyServicePresent(manager.handle, list, true)) return 56;
    }
    const RunRecord rav[] = {{HKEY_LOCAL_MACHINE, kRun, "rfwmain"},
                             {HKEY_LOCAL_MACHINE, kRun, "RavTimer"},
                             {HKEY_LOCAL_MACHINE, kRun, "RavMon"},
                             {HKEY_LOCAL_MACHINE, kRunServices, "Ravmond"},
                             {HKEY_LOCAL_MACHINE, kRunServices, "Ravmon"},
                             {HKEY_LOCAL_MACHINE, kRunServices, "Rsccenter"},
                             {HKEY_LOCAL_MACHINE, kRunServices, "Rfwservice"},
                             {kEndOfRecords, nullptr, nullptr}};
    const RunRecord kv[] = {{HKEY_CURRENT_USER, kRun, "KVMonXP"},
                            {HKEY_LOCAL_MACHINE, kRun, "KVCenter"},
                            {HKEY_CURRENT_USER, kRun, "KvXP"},
                            {HKEY_CURRENT_USER, kRun, "Kvfw"},
                            {HKEY_LOCAL_MACHINE, kRunServices, "Kvsrvxp"},
                            {kEndOfRecords, nullptr, nullptr}};
    const RunRecord kvMachine[] = {{HKEY_LOCAL_MACHINE, kRun, "KVMonXP"},
                                   {HKEY_LOCAL_MACHINE, kRunServices, "TqSrvXP"},
                                   {kEndOfRecords, nullptr, nullptr}};
    if (AnyValuePresent(rav)) return 1;
    if (AnyValuePresent(kv)) return 6;
    if (AnyValuePresent(kvMachine)) return 6;
    for (const RunRecord* list : kOwnRunLists)
        if (AnyValuePresent(list)) return 56;
    static const char* const kScriptEngines[] = {
        "CLSID\\{B54F3741-5B07-11CF-A4B0-00AA004A55E8}\\InprocServer32",
        "CLSID\\{B54F3742-5B07-11CF-A4B0-00AA004A55E8}\\InprocServer32",
        "CLSID\\{B54F3743-5B07-11CF-A4B0-00AA004A55E8}\\InprocServer32",
        "CLSID\\{F414C260-6AC0-11CF-B6D1-00AA00BBBB58}\\InprocServer32",
        "CLSID\\{F414C261-6AC0-11CF-B6D1-00AA00BBBB58}\\InprocServer32",
        "CLSID\\{F414C262-6AC0-11CF-B6D1-00AA00BBBB58}\\InprocServer32",
    };
    // Tried last, when neither a service nor a Run entry matched: the value is looked for under
    // the registrations of the script engines listed above.
    for (const char* key : kScriptEngines)
        if (ValuePresent(HKEY_CLASSES_ROOT, key, "RavSaveDll")) return 1;
    return 0;
}

// --- CheckOSVersion ----------------------------------------------------------------------

template <class T>
struct ComRelease {
    void operator()(T* p) const {
        if (p) p->Release();
    }
};
// Releases the interface at the end of its scope, so each failed step below can just fall through.
template <class T>
using ComPtr = std::unique_ptr<T, ComRelease<T>>;

// The WMI calls take BSTRs, which carry their length in front of the text, so a plain wide literal
// won't do. Don't copy it: both copies would free the same text.
struct Bstr {
    BSTR text;
    explicit Bstr(const wchar_t* t) : text(SysAllocString(t)) {}
    ~Bstr() { SysFreeString(text); }
};

// Both texts must occur in the same caption, letter case included: "Windows" and "10" match
// "Microsoft Windows 10 Pro". An empty text occurs in every caption, so a missing second argument
// leaves only the first to be tested.
bool CaptionContains(const std::string& a, const std::string& b) {
    const HRESULT init = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    // Fails, for example, if the thread already uses COM in multithreaded mode. Then
    // CoUninitialize must not be called, hence the direct return.
    if (FAILED(init)) return false;
    bool found = false;
    // Security set before (by an earlier call or by the installer) is fine: a second
    // check in the same process must not answer "0" for that alone.
    const HRESULT security = CoInitializeSecurity(nullptr, -1, nullptr, nullptr, RPC_C_AUTHN_LEVEL_DEFAULT,
                                                  RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE, nullptr);
    if (SUCCEEDED(security) || security == RPC_E_TOO_LATE) {
        IWbemLocator* rawLocator = nullptr;
        if (SUCCEEDED(CoCreateInstance(CLSID_WbemLocator, nullptr, CLSCTX_INPROC_SERVER, IID_IWbemLocator,
                                       reinterpret_cast<void**>(&rawLocator)))) {
            ComPtr<IWbemLocator> locator(rawLocator);
            IWbemServices* rawServices = nullptr;
            Bstr ns(L"ROOT\\CIMV2");
            if (SUCCEEDED(
                    locator->ConnectServer(ns.text, nullptr, nullptr, nullptr, 0, nullptr, nullptr, &rawServices))) {
                ComPtr<IWbemServices> services(rawServices);
                // Sets how calls through this proxy authenticate and lets WMI act with the
                // caller's identity for the query.
                CoSetProxyBlanket(services.get(), RPC_C_AUTHN_WINNT, RPC_C_AUTHZ_NONE, nullptr, RPC_C_AUTHN_LEVEL_CALL,
                                  RPC_C_IMP_LEVEL_IMPERSONATE, nullptr, EOAC_NONE);
                Bstr language(L"WQL"), query(L"SELECT * FROM Win32_OperatingSystem");
                IEnumWbemClassObject* rawEnum = nullptr;
                // The query returns at once and runs on in the background; Next below waits for
                // the objects.
                if (SUCCEEDED(services->ExecQuery(language.text, query.text,
                                                  WBEM_FLAG_FORWARD_ONLY | WBEM_FLAG_RETURN_IMMEDIATELY, nullptr,
                                                  &rawEnum))) {
                    ComPtr<IEnumWbemClassObject> objects(rawEnum);
                    for (;;) {
                        IWbemClassObject* rawObject = nullptr;
                        ULONG returned = 0;
                        // The end of the results comes back as S_FALSE, so anything but S_OK ends
                        // the loop.
                        if (objects->Next(WBEM_INFINITE, 1, &rawObject, &returned) != S_OK || returned == 0) break;
                        ComPtr<IWbemClassObject> object(rawObject);
                        VARIANT caption;
                        VariantInit(&caption);
                        // The property can be null; only a real text is converted.
                        if (SUCCEEDED(object->Get(L"Caption", 0, &caption, nullptr, nullptr)) &&
                            caption.vt == VT_BSTR && caption.bstrVal) {
                            char text[1024] = {};
                            // One byte less than the buffer is offered, so that the last one stays
                            // 0.
                            WideCharToMultiByte(CP_ACP, 0, caption.bstrVal, -1, text, sizeof(text) - 1, nullptr,
                                                nullptr);
                            const std::string s(text);
                            if (s.find(a) != std::string::npos && s.find(b) != std::string::npos) found = true;
                        }
                        VariantClear(&caption);
                    }
                }
            }
        }
    }
    // Comes after the block in which the COM pointers live: they must be released before COM is
    // closed for the thread.
    CoUninitialize();
    return found;
}

}  // namespace

// A value that is no registry root, used to end the record lists. It stands before the lists below
// because they copy it when they are initialised.
const HKEY kEndOfRecords = reinterpret_cast<HKEY>(static_cast<LONG_PTR>(-1));

// The maker's own earlier antivirus products: placeholders of ours in the lists' shape.
namespace {
// The texts must end with an empty one for AnyServicePresent. Which of the three lists a name
// stands in makes no difference to the result, as each leads to 56.
const char* const kOwnServicesA[] = {"QvAvSvc", "QvAvMon", ""};
const char* const kOwnServicesB[] = {"QvShield", ""};
const char* const kOwnServicesC[] = {"QvFwDrv", "QvHips", ""};
// Here the closing record is what stops AnyValuePresent. The same value name is looked for both
// per machine and per user.
const RunRecord kOwnRunA[] = {
    {HKEY_LOCAL_MACHINE, kRun, "QvAvTray"}, {HKEY_CURRENT_USER, kRun, "QvAvTray"}, {kEndOfRecords, nullptr, nullptr}};
const RunRecord kOwnRunB[] = {{HKEY_LOCAL_MACHINE, kRun, "QvShieldMon"}, {kEndOfRecords, nullptr, nullptr}};
const RunRecord kOwnRunC[] = {
    {HKEY_CURRENT_USER, kRun, "QvFwTray"}, {HKEY_LOCAL_MACHINE, kRun, "QvFwTray"}, {kEndOfRecords, nullptr, nullptr}};
}  // namespace
const char* const* const kOwnServiceLists[3] = {kOwnServicesA, kOwnServicesB, kOwnServicesC};
// ServicePresent accepts a service from the lists above only with one of these display names.
const char* const kOwnServiceDisplayNames[2] = {"Quorvane Vesko Antivirus Service", "Quorvane Vesko Monitor"};
const RunRecord* const kOwnRunLists[3] = {kOwnRunA, kOwnRunB, kOwnRunC};

void Detect(Stack& stack) { PushNumber(stack, DetectCode()); }

// Pops the path and then the wanted size in MB; pushes "1" if there is room and "0" if not.
void CheckDiskSpace(Stack& stack) {
    const std::string path = PopString(stack);
    const std::string size = PopString(stack);
    ULARGE_INTEGER callerFree{}, total{}, totalFree{};
    unsigned long long freeMb = 0;
    // Only the drive, such as "D:", is asked about, so the install folder need not exist yet. If
    // the call fails, freeMb stays 0.
    if (GetDiskFreeSpaceExA(path.substr(0, 2).c_str(), &callerFree, &total, &totalFree))
        freeMb = totalFree.QuadPart / 1024 / 1024;
    // A text that is no number gives 0, which counts as enough room.
    const long long wanted = strtoll(size.c_str(), nullptr, 10);
    // Whole megabytes are compared, rounded down: one byte less than 500 MB counts as 499 and
    // fails a wish for 500. The test for 0 and below comes first because a negative number would
    // turn into a huge unsigned one.
    stack.Push(wanted <= 0 || freeMb >= static_cast<unsigned long long>(wanted) ? "1" : "0");
}

// Pushes "1" for a network drive, "2" for a removable one, "3" for a CD drive, "4" for a disk that
// turns out to be removable or on USB, and "0" for the rest, including a drive that can't be
// opened.
void CheckFtpPath(Stack& stack) {
    const std::string path = PopString(stack);
    // GetDriveType wants the root with its backslash, "E:\", hence three characters.
    switch (GetDriveTypeA(path.substr(0, 3).c_str())) {
    case DRIVE_REMOVABLE:
        stack.Push("2");
        return;
    case DRIVE_REMOTE:
        stack.Push("1");
        return;
    case DRIVE_CDROM:
        stack.Push("3");
        return;
    default:
        break;
    }
    // The device form "\\.\E:" has no backslash at the end; with one it would name the root folder
    // and not the volume.
    const std::string device = "\\\\.\\" + path.substr(0, 2);
    HANDLE handle = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        stack.Push("0");
        return;
    }
    STORAGE_PROPERTY_QUERY query{};
    query.PropertyId = StorageDeviceProperty;
    query.QueryType = PropertyStandardQuery;
    // Smaller than a full descriptor with its texts may be; only the fixed fields at the front are
    // needed.
    alignas(STORAGE_DEVICE_DESCRIPTOR) BYTE output[40] = {};
    DWORD returned = 0;
    const bool asked = DeviceIoControl(handle, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), output,
                                       sizeof(output), &returned, nullptr) != FALSE;
    CloseHandle(handle);
    const auto* descriptor = reinterpret_cast<const STORAGE_DEVICE_DESCRIPTOR*>(output);
    // USB hard disks report themselves as fixed drives, so the bus type is asked too. It is read
    // only if the answer was long enough to contain it.
    const bool removable = asked && returned >= offsetof(STORAGE_DEVICE_DESCRIPTOR, BusType) + sizeof(DWORD) &&
                           (descriptor->RemovableMedia || descriptor->BusType == BusTypeUsb);
    stack.Push(removable ? "4" : "0");
}

// CheckInstallPath works on the popped buffer itself, and the same buffer is pushed back as the
// result.
void CheckInstallPathExport(Stack& stack) {
    std::vector<char> path(8192, '\0');
    stack.Pop(path.data(), path.size());
    CheckInstallPath(path.data());
    stack.Push(path.data());
}

// "1" means a 32-bit process on 64-bit Windows. Where the function doesn't exist, the lookup gives
// null and the answer is "0".
void CheckOSBit(Stack& stack) {
    using IsWow64Function = BOOL(WINAPI*)(HANDLE, PBOOL);
    auto isWow64 = reinterpret_cast<IsWow64Function>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32"), "IsWow64Process")));
    BOOL wow64 = FALSE;
    stack.Push(isWow64 && isWow64(GetCurrentProcess(), &wow64) && wow64 ? "1" : "0");
}

void CheckOSVersion(Stack& stack) {
    const std::string a = PopString(stack, 8192);
    const std::string b = PopString(stack, 8192);
    stack.Push(CaptionContains(a, b) ? "1" : "0");
}

void DealWithChunnelID(Stack& stack) {
    char self[kPathSize] = {};
    // A null module means the running program and not this library. The last byte is held back so
    // that a cut path still ends with 0.
    GetModuleFileNameA(nullptr, self, sizeof(self) - 1);
    stack.Push(ChannelFromProgramName(self).c_str());
}

// Pops the key name and then its parent path, and deletes parent\name below each hive loaded in
// HKEY_USERS: with "Foo" and "Software\Bar", Software\Bar\Foo of each user.
void DelRegeditAllCurrentUserKey(Stack& stack) {
    const std::string name = PopString(stack);
    const std::string parent = PopString(stack);
    // RegDeleteKeyA(key, "") deletes the key itself: without a name the parent path would go
    // in every user hive.
    if (name.empty()) return;
    RegKey users;
    if (RegOpenKeyExA(HKEY_USERS, nullptr, 0, KEY_ENUMERATE_SUB_KEYS, &users.handle) != ERROR_SUCCESS &&
        RegOpenKeyExA(HKEY_USERS, nullptr, 0, KEY_ENUMERATE_SUB_KEYS, &users.handle) != ERROR_SUCCESS)
        return;
    // Collected first: deleting while enumerating may shift the indices.
    std::vector<std::string> hives;
    char hive[256];
    for (DWORD i = 0; RegEnumKeyA(users.handle, i, hive, sizeof(hive)) == ERROR_SUCCESS; ++i) hives.push_back(hive);
    for (const std::string& h : hives) {
        // Without a parent the key is looked for directly in the hive's root.
        const std::string path = parent.empty() ? h : h + "\\" + parent;
        RegKey key;
        // Many hives will not have the parent key; those are skipped and the rest still handled.
        if (RegOpenKeyExA(users.handle, path.c_str(), 0, KEY_ALL_ACCESS, &key.handle) != ERROR_SUCCESS &&
            RegOpenKeyExA(users.handle, path.c_str(), 0, KEY_ALL_ACCESS, &key.handle) != ERROR_SUCCESS)
            continue;
        // Fails on a key that still has sub-keys; the result is not checked, and the next hive
        // follows.
        RegDeleteKeyA(key.handle, name.c_str());
    }
}

// Deletes nothing: it lists the folder's sub-folders on the stack. The count is pushed last, so
// the script pops it first and then that many names, the last one found coming first.
void DeleteNwgdFile(Stack& stack) {
    const std::string folder = WithBackslash(PopString(stack));
    std::vector<std::string> names;
    // An empty folder would list whatever the current folder is.
    if (folder.empty()) {
        PushNumber(stack, 0);
        return;
    }
    if (!ListSubFolders(folder, &names)) return;
    for (const std::string& name : names) stack.Push(name.c_str());
    PushNumber(stack, static_cast<long long>(names.size()));
}

void GetAllStartProDir(Stack& stack) {
    char folder[kPathSize] = {};
    char shortForm[kPathSize] = {};
    // FALSE means the folder is not created if it's missing. The short 8.3 form needs an existing
    // folder, so such a case ends in the failure answer.
    if (SHGetSpecialFolderPathA(nullptr, folder, CSIDL_COMMON_PROGRAMS, FALSE) &&
        GetShortPathNameA(folder, shortForm, sizeof(shortForm)) > 0) {
        stack.Push("1");
        // Lies above the flag, so the script pops the path first and then "1" or "0". The failure
        // branch pushes two texts as well to keep the stack even.
        stack.Push(shortForm);
        return;
    }
    stack.Push("0");
    stack.Push("");
}

void GetDirNoFileName(Stack& stack) {
    const std::string path = PopString(stack);
    stack.Push(DirNoFileName(path.c_str()).c_str());
}

// Pushes the start of the file, as much as one script string can hold, or an empty text if the
// file can't be opened.
void GetFileText(Stack& stack) {
    const std::string path = PopString(stack);
    const int limit = stack.StringSize() - 1;
    std::string text;
    HANDLE file = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        if (limit > 0) {
            std::vector<char> bytes(static_cast<size_t>(limit) + 1, '\0');
            DWORD got = 0;
            DWORD total = 0;
            // ReadFile may deliver less than asked for, so it is repeated until the limit is
            // reached, a read fails or the end of the file gives 0 bytes.
            while (total < static_cast<DWORD>(limit) &&
                   ReadFile(file, bytes.data() + total, static_cast<DWORD>(limit) - total, &got, nullptr) && got > 0)
                total += got;
            bytes[total] = '\0';
            // Taken as a C string: the text ends at the first zero byte in the file.
            text = bytes.data();
        }
        CloseHandle(file);
    }
    stack.Push(text.c_str());
}

void GetSetupFileName(Stack& stack) {
    char self[kPathSize] = {};
    // The full path of the running setup program, not only its name.
    GetModuleFileNameA(nullptr, self, sizeof(self) - 1);
    stack.Push(self);
}

void GetSystemDir(Stack& stack) {
    char folder[kPathSize] = {};
    GetSystemDirectoryA(folder, sizeof(folder));
    // Cut at the first backslash, so only the drive remains: "C:\Windows\system32" gives "C:".
    if (char* slash = strchr(folder, '\\')) *slash = '\0';
    stack.Push(folder);
}

// Pushes the system locale and then the system's user interface language, so the script pops the
// latter first.
void GetSystemLangue(Stack& stack) {
    char locale[16] = {};
    GetLocaleInfoA(LOCALE_SYSTEM_DEFAULT, LOCALE_ILANGUAGE, locale, sizeof(locale));
    stack.Push(locale);
    char ui[16];
    // Four hexadecimal digits with leading zeros, the form GetLocaleInfo uses for this value, so
    // that both can be compared as text: 0x804 becomes "0804".
    snprintf(ui, sizeof(ui), "%04x", static_cast<unsigned>(GetSystemDefaultUILanguage()));
    stack.Push(ui);
}

void IsWinNTPlatform(Stack& stack) {
    // Looked up by name: the headers mark GetVersionExA deprecated.
    using GetVersionFunction = BOOL(WINAPI*)(OSVERSIONINFOA*);
    auto getVersion = reinterpret_cast<GetVersionFunction>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32"), "GetVersionExA")));
    OSVERSIONINFOEXA info{};
    // The size tells the system which structure it gets. The longer one begins with the same
    // fields as OSVERSIONINFOA, which makes the cast possible.
    info.dwOSVersionInfoSize = sizeof(info);
    bool known = getVersion && getVersion(reinterpret_cast<OSVERSIONINFOA*>(&info));
    if (!known && getVersion) {
        // A system that refuses the longer structure is asked again with the shorter one, which
        // already holds the platform id.
        info.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
        known = getVersion(reinterpret_cast<OSVERSIONINFOA*>(&info));
    }
    stack.Push(known && info.dwPlatformId == VER_PLATFORM_WIN32_NT ? "1" : "0");
}

void LaunchApp(Stack& stack) {
    const std::string path = PopString(stack);
    // Opens the path with its default action and returns without waiting for the program. The
    // script gets no answer on the stack.
    ShellExecuteA(nullptr, nullptr, path.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

// Guards MoveFolder against whole drives. Slashes at the end are taken off first: "C:\" becomes
// "C:" and is refused, while "C:\App\" becomes "C:\App" and passes.
bool MovablePath(const std::string& path) {
    std::string p = path;
    while (!p.empty() && (p.back() == '\\' || p.back() == '/')) p.pop_back();
    if (p.empty()) return false;                     // "", "\" and the like
    if (p.size() == 2 && p[1] == ':') return false;  // a drive root
    return true;
}

// Pops the destination before the source.
void MoveFolder(Stack& stack) {
    const std::string destination = PopString(stack);
    std::string source = PopString(stack);
    // An empty source with an existing destination would move "\*", the drive root.
    if (!MovablePath(source) || !MovablePath(destination)) return;
    // An existing destination gets the contents of the source, "C:\Old\*"; otherwise "C:\Old"
    // itself is moved and takes the destination's name.
    if (GetFileAttributesA(destination.c_str()) != INVALID_FILE_ATTRIBUTES) source = WithBackslash(source) + "*";
    // SHFileOperation reads lists of paths closed by an extra zero. One is added here and c_str()
    // supplies the other; without it the call would read on past the path.
    std::string from = source + '\0';
    std::string to = destination + '\0';
    SHFILEOPSTRUCTA operation{};
    operation.wFunc = FO_MOVE;
    operation.pFrom = from.c_str();
    operation.pTo = to.c_str();
    operation.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR;
    SHFileOperationA(&operation);
}

// Pops the folder, the program, the command line, the word "wait" and the timeout, then starts the
// process. Nothing is pushed.
void MyCreaethread(Stack& stack) {
    const std::string folder = PopString(stack);
    const std::string program = PopString(stack);
    std::string command = PopString(stack);
    const std::string wait = PopString(stack, 20);
    const std::string timeout = PopString(stack, 20);
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process{};
    // CreateProcess wants a writable command line, hence the address of the first character below.
    // The added zero gives the string at least one character to point to.
    command.push_back('\0');
    if (!CreateProcessA(program.empty() ? nullptr : program.c_str(), command.empty() ? nullptr : &command[0], nullptr,
                        nullptr, TRUE, 0, nullptr, folder.empty() ? nullptr : folder.c_str(), &startup, &process))
        return;
    if (lstrcmpiA(wait.c_str(), "wait") == 0) {
        // "0" waits without limit and "5000" at most five seconds. An empty or non-numeric text
        // also converts to 0 but isn't equal to "0", so it does not wait at all.
        const DWORD ms = timeout == "0" ? INFINITE : static_cast<DWORD>(strtoul(timeout.c_str(), nullptr, 10));
        WaitForSingleObject(process.hProcess, ms);
    }
    // Closing the handles does not end the process; it runs on after a timeout.
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
}

// For each matching file, reads a shortcut name from its [COMMON] section and deletes that
// shortcut from the desktop and Start menu folder of each profile. The profile layout is derived
// from the two folders of the current user.
void SearchFilesIn(const std::string& folderText, const std::string& pattern, const std::string& startMenu,
                   const std::string& desktop) {
    const std::string folder = WithBackslash(folderText);
    const size_t menuSlash = startMenu.rfind('\\');
    const size_t deskSlash = desktop.rfind('\\');
    if (menuSlash == std::string::npos || deskSlash == std::string::npos) return;
    const std::string menuPart = startMenu.substr(menuSlash);  // "\Start Menu"
    // From "C:\Documents and Settings\User1\Start Menu" this gives "C:\Documents and
    // Settings\User1", and below it the root "C:\Documents and Settings\", whose sub-folders are
    // taken as the profiles.
    const std::string profile = startMenu.substr(0, menuSlash);
    const size_t profileSlash = profile.rfind('\\');
    if (profileSlash == std::string::npos) return;
    const std::string root = WithBackslash(profile.substr(0, profileSlash));
    const std::string deskPart = desktop.substr(deskSlash + 1);  // "Desktop"

    WIN32_FIND_DATAA found{};
    FindHandle find;
    find.handle = FindFirstFileA((folder + pattern).c_str(), &found);
    if (find.handle == INVALID_HANDLE_VALUE) return;
    do {
        char name[kPathSize] = {};
        // The full path matters: for a bare file name this function would look in the Windows
        // folder. "NULL" is the default that marks a file without the entry.
        GetPrivateProfileStringA("COMMON", "NAME", "NULL", name, sizeof(name), (folder + found.cFileName).c_str());
        if (strcmp(name, "NULL") == 0) continue;
        const std::string shortcut = std::string(name) + ".lnk";
        std::vector<std::string> profiles;
        if (!ListSubFolders(root, &profiles)) continue;
        for (const std::string& p : profiles) {
            // Results are not checked: most folders won't hold the shortcut, and a failed deletion
            // must not stop the others.
            DeleteFileA((root + p + "\\" + deskPart + "\\" + shortcut).c_str());
            DeleteFileA((root + p + menuPart + "\\" + shortcut).c_str());
        }
    } while (FindNextFileA(find.handle, &found));
}

// Pops the pattern and then the folder. If either special folder is unknown, nothing is deleted.
void SearchFiles(Stack& stack) {
    const std::string pattern = PopString(stack);
    const std::string folder = PopString(stack);
    char startMenu[kPathSize] = {}, desktop[kPathSize] = {};
    if (!SHGetSpecialFolderPathA(nullptr, startMenu, CSIDL_STARTMENU, FALSE) ||
        !SHGetSpecialFolderPathA(nullptr, desktop, CSIDL_DESKTOPDIRECTORY, FALSE))
        return;
    SearchFilesIn(folder, pattern, startMenu, desktop);
}

void SetIconFileAttributes(Stack& stack) {
    const std::string a = PopString(stack);
    const std::string b = PopString(stack);
    const DWORD aAttributes = GetFileAttributesA(a.c_str());
    // The check for failure is needed before the OR, because INVALID_FILE_ATTRIBUTES has all bits
    // set. The OR keeps the attributes the file already has.
    if (!a.empty() && aAttributes != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesA(a.c_str(), aAttributes | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY);
    const DWORD bAttributes = GetFileAttributesA(b.c_str());
    // The second file is only made read-only and stays visible.
    if (!b.empty() && bAttributes != INVALID_FILE_ATTRIBUTES)
        SetFileAttributesA(b.c_str(), bAttributes | FILE_ATTRIBUTE_READONLY);
}

void SetWallPaper(Stack& stack) {
    const std::string bitmap = PopString(stack);
    const std::string name = PopString(stack);
    char windows[kPathSize] = {};
    if (!GetWindowsDirectoryA(windows, sizeof(windows))) return;
    std::string copy = WithBackslash(windows) + name;
    // FALSE overwrites a file of that name. The wallpaper setting then points to the copy, so the
    // original may be deleted afterwards.
    if (!CopyFileA(bitmap.c_str(), copy.c_str(), FALSE)) return;
    // The flags store the setting in the user's profile and tell running programs about it.
    SystemParametersInfoA(SPI_SETDESKWALLPAPER, 0, &copy[0], SPIF_UPDATEINIFILE | SPIF_SENDWININICHANGE);
}

// Shows both arguments one after the other and waits for each box. "2" is pushed last, so the
// script pops it first.
void TestNsis(Stack& stack) {
    const std::string one = PopString(stack);
    const std::string two = PopString(stack);
    MessageBoxA(nullptr, one.c_str(), "", MB_OK);
    MessageBoxA(nullptr, two.c_str(), "", MB_OK);
    stack.Push("1");
    stack.Push("2");
}

}  // namespace plugwell
