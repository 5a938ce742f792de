/*
 * Answers an installer's questions about the installed runtime from the registry, file version
 * resources and the service manager, and runs its repair tool. The version checks parse the wanted
 * version and compare it with the one in the runtime key; CheckZavoSvcVersion then tests files,
 * services and COM keys against the registered version. The meaning of the int differs by check: 1
 * permits in the two "Can" checks, while 0 from CheckZavoSvcVersion means an intact set that is
 * not older than wanted. Nothing is remembered between calls.
 */
#include "zavo_checks.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace zavo {
namespace {

constexpr char kRuntimeKey[] = "Software\\Lorrow\\zavo";
constexpr char kSessionManagerKey[] = "SYSTEM\\CurrentControlSet\\Control\\Session Manager";
constexpr char kServiceAppsKey[] = "SYSTEM\\CurrentControlSet\\services\\ZAVOSVC\\Apps";
constexpr char kUninstallMarker[] = "zavouninst.tmp";
constexpr size_t kValueBytes = 260;

// The four COM registrations: the sandbox service's class and application, then those
// of the update service.
constexpr const char* kComKeys[] = {
    "CLSID\\{7B2DFAA6-BAC8-42C4-80AE-177D9C808A93}",
    "APPID\\{4D67567A-8F87-4F24-A787-56BFC0EDCBA9}",
    "CLSID\\{CFFD24E4-E240-46cf-8C07-4276F2CC6F9A}",
    "APPID\\{2DFB6059-396C-4e5f-A037-C534C6F53DB2}",
};

// Owns one registry handle and closes it at scope end, so the early returns below need no cleanup.
// Out() is for a single open: a second one would overwrite the first handle without closing it.
class Key {
public:
    Key() = default;
    ~Key() {
        if (key_) RegCloseKey(key_);
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    HKEY* Out() noexcept { return &key_; }
    HKEY get() const noexcept { return key_; }

private:
    HKEY key_ = nullptr;
};

// Takes the result of an open call as it is, null included, so callers must test get() before use.
// Copying is barred because two owners would close the same handle twice.
class ServiceHandle {
public:
    explicit ServiceHandle(SC_HANDLE handle) : handle_(handle) {}
    ~ServiceHandle() {
        if (handle_) CloseServiceHandle(handle_);
    }
    ServiceHandle(const ServiceHandle&) = delete;
    ServiceHandle& operator=(const ServiceHandle&) = delete;
    SC_HANDLE get() const noexcept { return handle_; }

private:
    SC_HANDLE handle_;
};

// A string value of the runtime key into `buffer` (kValueBytes), always NUL-ended: the
// stored data need not end with one.
bool ReadRuntimeValue(const char* name, char* buffer) noexcept {
    Key key;
    if (RegOpenKeyA(HKEY_LOCAL_MACHINE, kRuntimeKey, key.Out()) != ERROR_SUCCESS) return false;
    DWORD type = 0;
    // One byte less than the buffer: together with the zero fill, even 259 bytes stored without a
    // NUL end properly. A longer value makes the query fail and the function return false.
    DWORD size = kValueBytes - 1;
    memset(buffer, 0, kValueBytes);
    if (RegQueryValueExA(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) != ERROR_SUCCESS)
        return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    buffer[kValueBytes - 1] = '\0';
    return true;
}

bool FileExists(const std::string& path) noexcept {
    const DWORD attributes = GetFileAttributesA(path.c_str());
    // A folder of the same name does not count as the file.
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool ServiceFileMatches(const std::string& folder, const char* file, const char* service, SC_HANDLE manager,
                        const Version& version) noexcept {
    const std::string path = folder + file;
    if (!FileExists(path)) return false;
    std::uint16_t parts[3];
    if (!ReadFileVersionParts(path.c_str(), parts)) return false;
    if (parts[0] != version.major || parts[1] != version.minor || parts[2] != version.build) return false;
    // Opening the service only proves that it is registered; it need not be running.
    ServiceHandle handle(OpenServiceA(manager, service, SERVICE_QUERY_STATUS));
    return handle.get() != nullptr;
}

bool ComRegistrationPresent() noexcept {
    for (const char* path : kComKeys) {
        Key key;
        if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path, 0, KEY_READ, key.Out()) != ERROR_SUCCESS) return false;
    }
    return true;
}

bool Equal(const Version& a, const Version& b) noexcept {
    return a.major == b.major && a.minor == b.minor && a.build == b.build && a.revision == b.revision;
}

bool Greater(const Version& a, const Version& b) noexcept {
    const std::uint16_t left[] = {a.major, a.minor, a.build, a.revision};
    const std::uint16_t right[] = {b.major, b.minor, b.build, b.revision};
    for (int i = 0; i < 4; ++i)
        if (left[i] != right[i]) return left[i] > right[i];
    return false;
}

}  // namespace

bool ParseVersion(const char* text, Version* version) noexcept {
    *version = Version{};
    if (!text) return false;
    int parts[4] = {0, 0, 0, 0};
    const int read = sscanf(text, "%d.%d.%d.%d", &parts[0], &parts[1], &parts[2], &parts[3]);
    // "3.2.1" yields three numbers and passes with revision 0; "3.2" yields two and fails, leaving
    // the cleared version.
    if (read < 3) return false;
    if (read < 4) parts[3] = 0;
    version->major = static_cast<std::uint16_t>(parts[0]);
    version->minor = static_cast<std::uint16_t>(parts[1]);
    version->build = static_cast<std::uint16_t>(parts[2]);
    version->revision = static_cast<std::uint16_t>(parts[3]);
    return true;
}

bool ReadRuntimeVersion(Version* version) noexcept {
    char text[kValueBytes];
    if (!ReadRuntimeValue("version", text) || !ParseVersion(text, version)) {
        *version = Version{};
        // Needed when the registry read fails: ParseVersion has then not run, and the caller's old
        // contents would remain.
        return false;
    }
    return true;
}

bool ReadFileVersionParts(const char* path, std::uint16_t parts[3]) noexcept {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    if (size == 0) return false;
    std::vector<char> data;
    try {
        data.resize(size);
    } catch (...) {
        return false;
    }
    if (!GetFileVersionInfoA(path, 0, size, data.data())) return false;
    // VerQueryValueA points `info` into `data`, so the parts are copied out before the vector goes
    // away.
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    if (!VerQueryValueA(data.data(), "\\", reinterpret_cast<void**>(&info), &length) || !info ||
        length < sizeof(VS_FIXEDFILEINFO))
        return false;
    // Each DWORD packs two parts. MS 0x00020005 and LS 0x001E0007 give 2, 5 and 30; the low word
    // of LS, the revision 7, is left out.
    parts[0] = HIWORD(info->dwFileVersionMS);
    parts[1] = LOWORD(info->dwFileVersionMS);
    parts[2] = HIWORD(info->dwFileVersionLS);
    return true;
}

bool InstalledSetIntact(const Version& version) noexcept {
    char folderText[kValueBytes];
    if (!ReadRuntimeValue("installdir", folderText)) return false;
    std::string folder;
    try {
        folder = folderText;
        folder += '\\';
    } catch (...) {
        return false;
    }
    // One manager handle serves all three service lookups. It outlives them because each
    // ServiceFileMatches call closes its own service handle before returning.
    ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager.get()) return false;
    // The repair tool only has to exist; its version is not looked at.
    if (!FileExists(folder + "diag_repair.exe")) return false;
    return ServiceFileMatches(folder, "zavosvc.exe", "ZAVOSVC", manager.get(), version) &&
           ServiceFileMatches(folder, "zavoupd.exe", "ZAVOUPD", manager.get(), version) &&
           ServiceFileMatches(folder, "zavodrv.sys", "ZAVODRV", manager.get(), version) && ComRegistrationPresent();
}

int CheckCanInstall() noexcept {
    Key key;
    // Every failure to read the pending list answers 1, so only a marker actually found holds an
    // installation back.
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_ALL_ACCESS, key.Out()) != ERROR_SUCCESS)
        return 1;
    DWORD type = 0, size = 0;
    // A null data pointer asks for the type and size alone, which sets the size of the buffer for
    // the second query.
    if (RegQueryValueExA(key.get(), "PendingFileRenameOperations", nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
        size == 0 || type != REG_MULTI_SZ)
        return 1;
    std::vector<char> value;
    try {
        value.assign(size + 2, '\0');  // room for the list's end even when the data lacks it
    } catch (...) {
        return 1;
    }
    if (RegQueryValueExA(key.get(), "PendingFileRenameOperations", nullptr, &type, reinterpret_cast<BYTE*>(value.data()),
                         &size) != ERROR_SUCCESS)
        return 1;
    // Steps through NUL-separated texts. For "ab", "cd" and the closing empty text, size is 7 and
    // `at` goes 0, 3, 6, 7. The + 1 moves past empty entries too, so the loop always ends.
    for (size_t at = 0; at < size;) {
        const char* entry = value.data() + at;
        // The marker may stand anywhere in an entry, since entries hold full paths; the match is
        // case-sensitive.
        if (strstr(entry, kUninstallMarker)) return 0;
        at += strlen(entry) + 1;
    }
    return 1;
}

int CheckCanUninstall() noexcept {
    Key key;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kServiceAppsKey, 0, KEY_ALL_ACCESS, key.Out()) != ERROR_SUCCESS) return 1;
    DWORD values = 0;
    if (RegQueryInfoKeyA(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                         nullptr, nullptr) != ERROR_SUCCESS)
        return 1;
    // Each value under the key blocks the removal; subkeys are not counted. A key that cannot be
    // opened has already answered 1.
    return values == 0 ? 1 : 0;
}

int CheckZavoSvcNeedReboot(const char* versionText) noexcept {
    Version wanted, registered;
    const bool parsed = ParseVersion(versionText, &wanted);
    // All four parts must agree to skip the driver check. An unreadable version on either side
    // does not end the function; the driver's state then decides.
    if (parsed && ReadRuntimeVersion(&registered) && Equal(wanted, registered)) return 0;
    ServiceHandle manager(OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager.get()) return 0;
    ServiceHandle driver(OpenServiceA(manager.get(), "ZAVODRV", SERVICE_QUERY_STATUS));
    if (!driver.get()) return 0;
    SERVICE_STATUS status{};
    if (!QueryServiceStatus(driver.get(), &status)) return 0;
    // Any state other than stopped gives 1, including a driver still starting or stopping.
    return status.dwCurrentState != 0 && status.dwCurrentState != SERVICE_STOPPED ? 1 : 0;
}

int CheckZavoSvcVersion(const char* versionText) noexcept {
    Version wanted, registered;
    if (!ParseVersion(versionText, &wanted) || !ReadRuntimeVersion(&registered)) return 1;
    if (Greater(wanted, registered)) return 1;
    return InstalledSetIntact(registered) ? 0 : 1;
}

int CheckOSVersion() noexcept {
    OSVERSIONINFOA info{};
    // GetVersionExA fails unless the size is set beforehand; a failure is reported as 0.
    info.dwOSVersionInfoSize = sizeof(info);
    if (!GetVersionExA(&info)) return 0;
    return static_cast<int>(info.dwMajorVersion);
}

int CheckProcessorArch() noexcept {
    SYSTEM_INFO info{};
    GetSystemInfo(&info);
    // The results equal the Windows constants, 0 for x86 and 9 for x64; other processors give -1.
    switch (info.wProcessorArchitecture) {
        case PROCESSOR_ARCHITECTURE_INTEL: return 0;
        case PROCESSOR_ARCHITECTURE_AMD64: return 9;
        default: return -1;
    }
}

int RepairZavoService(const char* path) noexcept {
    // The path is quoted on the command line: a quote inside it would end the program
    // name early and pass the rest as the repair tool's arguments.
    if (!path || strchr(path, '"')) return 0;
    std::string command;
    try {
        command = std::string("\"") + path + "\" /repair /nowait";
    } catch (...) {
        return 0;
    }
    STARTUPINFOA startup{};
    startup.cb = sizeof(startup);
    // Without this flag wShowWindow is ignored and the window would show.
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION process{};
    // With no application name given, Windows takes the program from the quoted start of the
    // command line, so spaces in the path are harmless. The text is passed as a writable buffer,
    // as the parameter demands.
    if (!CreateProcessA(nullptr, &command[0], nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE, nullptr, nullptr, &startup,
                        &process)) {
        printf("CreateProcess failed (%lu)\n", GetLastError());
        fflush(stdout);
        return 0;
    }
    // There is no time limit: the calling script stands still until the tool ends.
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    // 0 also stands for a tool that could not start, so a caller cannot tell that from an exit
    // code of 0.
    if (!GetExitCodeProcess(process.hProcess, &code)) code = 0;
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

}  // namespace zavo
