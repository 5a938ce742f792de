/*
 * Chooses, creates and remembers a host's cache folder, relays proxy and sandbox settings to the
 * zavo client, and answers partner-code and system-version queries. Create runs Initialise, which
 * takes the folder from the ini file or else picks a fixed drive and writes that choice back; the
 * folder on a newly picked drive is made later, by getCacheDirectory or setCacheDirectory. The
 * settings methods go through WithSandboxSettings, which fetches the settings object anew for each
 * call. Partner codes and the system description are process-wide values, each kept behind its own
 * mutex once read.
 */
#include "gryd_configure.h"

#include <cstdio>
#include <cwchar>
#include <mutex>
#include <new>
#include <vector>

#include "client_config.h"
#include "data_folders.h"
#include "hash_routines.h"
#include "service_env.h"
#include "service_log.h"
#include "zavo_client.h"

namespace gryd {
namespace {

const wchar_t kSection[] = L"Stratova";
const wchar_t kKey[] = L"CacheDirectory";
// 5000 MiB. A drive D with at least this much free is taken by Initialise even when another drive
// has more.
constexpr std::uint64_t kPreferredDFreeBytes = 0x138800000ull;  // 5,242,880,000

// The failure value has every bit set, so it would pass the directory test; it has to be ruled out
// first.
bool IsFolder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool IsFile(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// An empty folder stays empty: a lone backslash would name the root of the current drive.
std::wstring WithSlash(std::wstring folder) {
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    return folder;
}

// Marks the cache folder for the shell; an existing desktop.ini is left as it is.
void WriteDesktopIni(const std::wstring& folder) {
    const std::wstring game = LibraryFolder() + L"lwgame.exe";
    wchar_t text[4096];
    const int n =
        _snwprintf(text, 4096,
                   L"[.ShellClassInfo]\r\nConfirmFileOp=0\r\nIconFile=%ls\r\nIconIndex=%d\r\nIconResource=%ls,%d\r\n"
                   L"InfoTip=%ls",
                   game.c_str(), 1, game.c_str(), 1, L"QuorvaneLorrow游戏世界缓存目录");
    // A negative count means the text was cut, and exactly 4096 leaves no room for the terminator;
    // neither is written. Otherwise n counts wide characters, so the file gets n * 2 bytes and no
    // terminator.
    if (n < 0 || n >= 4096) return;
    // CREATE_NEW fails when the file exists, which is what protects an earlier desktop.ini.
    HANDLE file = CreateFileW((WithSlash(folder) + L"desktop.ini").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                              FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    // The UTF-16 little-endian mark; without it the shell would not read the Chinese tip text as
    // Unicode.
    const unsigned char bom[2] = {0xFF, 0xFE};
    DWORD written = 0;
    const bool ok = WriteFile(file, bom, 2, &written, nullptr) &&
                    WriteFile(file, text, static_cast<DWORD>(n * sizeof(wchar_t)), &written, nullptr);
    CloseHandle(file);
    if (!ok) return;
    // The shell honours desktop.ini only in a folder marked system or read-only. The present
    // attributes are read first so that the others survive.
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) SetFileAttributesW(folder.c_str(), attributes | FILE_ATTRIBUTE_SYSTEM);
}

// The root object's settings object, handed to `call`; the first failure or its result.
template <class Call>
HRESULT WithSandboxSettings(Call call, bool logFailures) {
    // Both references obtained here are released on every path, so `call` must not keep the
    // settings pointer without its own AddRef. The service pointer is cast rather than queried. A
    // success code that comes with a null pointer is turned into E_FAIL.
    IUnknown* rootObject = nullptr;
    HRESULT hr = zavoGetService(nullptr, &rootObject);
    if (FAILED(hr) || !rootObject) {
        // The message names putServerProxyInfo because that method alone passes logFailures as
        // true.
        if (logFailures) LogPrintf(L"GrydConfigure", 2, L"putServerProxyInfo failed! hr=%d", static_cast<int>(hr));
        return FAILED(hr) ? hr : E_FAIL;
    }
    IZavoService* root = static_cast<IZavoService*>(rootObject);
    IZavoSettings* settings = nullptr;
    hr = root->getSettings(&settings);
    if (FAILED(hr) || !settings) {
        if (logFailures) LogPrintf(L"GrydConfigure", 2, L"putServerProxyInfo failed! hr=%d", static_cast<int>(hr));
        root->Release();
        return FAILED(hr) ? hr : E_FAIL;
    }
    hr = call(settings);
    if (FAILED(hr) && logFailures)
        LogPrintf(L"GrydConfigure", 2, L"putServerProxyInfo failed! hr=%d", static_cast<int>(hr));
    settings->Release();
    root->Release();
    return hr;
}

}  // namespace

bool BuildCacheFolderAccess(EXPLICIT_ACCESSW* entry, PSID* sid) {
    if (!entry || !sid) return false;
    // One sub-authority under the NT authority gives S-1-5-11, the same on every machine, whereas
    // the group's display name depends on the system language.
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    *sid = nullptr;
    if (!AllocateAndInitializeSid(&nt, 1, SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0, 0, sid)) return false;
    ZeroMemory(entry, sizeof *entry);
    entry->grfAccessPermissions = kCacheFolderRights;
    entry->grfAccessMode = GRANT_ACCESS;
    entry->grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
    entry->Trustee.TrusteeForm = TRUSTEE_IS_SID;
    entry->Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
    // With TRUSTEE_IS_SID this field holds the SID pointer itself, not a name. The entry therefore
    // stays usable only until the caller frees `sid`.
    entry->Trustee.ptstrName = static_cast<LPWSTR>(*sid);
    return true;
}

bool CreateCacheFolder(const std::wstring& path) {
    if (path.empty()) return false;
    // The access list is touched only when this call made the folder; one that already existed
    // keeps the rights it has.
    if (CreateDirectoryW(path.c_str(), nullptr)) {
        // The folder keeps what it inherits and gets one more inheritable entry.
        EXPLICIT_ACCESSW entry;
        PSID sid = nullptr;
        if (BuildCacheFolderAccess(&entry, &sid)) {
            PACL inherited = nullptr, merged = nullptr;
            PSECURITY_DESCRIPTOR descriptor = nullptr;
            // `inherited` points into `descriptor`, so it is not freed by itself, and the
            // descriptor must live until the merge is done.
            if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      &inherited, nullptr, &descriptor) == ERROR_SUCCESS &&
                SetEntriesInAclW(1, &entry, inherited, &merged) == ERROR_SUCCESS) {
                // The unprotected flag keeps the folder inheriting from its parent; replacing the
                // list alone could cut that link. A failure here is not reported: the folder then
                // has just its inherited rights.
                SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | UNPROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                      nullptr, merged, nullptr);
            }
            if (merged) LocalFree(merged);
            if (descriptor) LocalFree(descriptor);
            FreeSid(sid);
        }
    }
    return IsFolder(path);
}

HRESULT GrydConfigureObject::Create(IUnknown* eventSink, const wchar_t* hostName, GrydConfigureObject** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!eventSink || !hostName || !*hostName) return E_INVALIDARG;
    GrydConfigureObject* object = new (std::nothrow) GrydConfigureObject();
    if (!object) return E_OUTOFMEMORY;
    // The object holds its own reference on the sink, given back in the destructor. The folder
    // name and ini path must be set before Initialise, which reads both.
    eventSink->AddRef();
    object->eventSink_ = eventSink;
    object->folderName_ = std::wstring(hostName) + L"Cache";
    HostDataFilePath(&object->iniPath_, L"stratova.ini", hostName);
    UseUpdateCfgForDevAddress();
    object->Initialise();
    *out = object;
    return S_OK;
}

GrydConfigureObject::~GrydConfigureObject() {
    if (eventSink_) eventSink_->Release();
}

void GrydConfigureObject::Initialise() {
    wchar_t value[261] = {};
    // The marker as default tells a missing key from a stored value. A missing key, an empty value
    // and an empty ini path all leave value[0] at zero and lead to the choice of a drive below.
    if (!iniPath_.empty()) GetPrivateProfileStringW(kSection, kKey, kMissingValueMarker, value, 261, iniPath_.c_str());
    if (wcscmp(value, kMissingValueMarker) == 0) value[0] = L'\0';
    if (value[0]) {
        cachePath_ = value;
        if (!IsFolder(cachePath_)) CreateCacheFolder(cachePath_);
        if (IsFolder(cachePath_)) {
            if (IsFile(LibraryFolder() + L"lwgame.exe")) WriteDesktopIni(cachePath_);
            return;
        }
        // The configured folder cannot be made: choose a drive anew.
    }
    std::vector<FixedDriveInfo> drives;
    EnumFixedDrives(&drives);
    const FixedDriveInfo* best = nullptr;
    // The first D drive above the threshold ends the search; otherwise the drive with the most
    // free bytes wins, the earlier one on a tie. With 6,000,000,000 bytes free on D and
    // 50,000,000,000 on E, D is taken; with 4,000,000,000 on D, E is.
    for (const FixedDriveInfo& drive : drives) {
        if ((drive.drive[0] == L'D' || drive.drive[0] == L'd') && drive.freeBytes >= kPreferredDFreeBytes) {
            best = &drive;
            break;
        }
        if (!best || drive.freeBytes > best->freeBytes) best = &drive;
    }
    // Without a fixed drive the path stays empty and getCacheDirectory answers E_FAIL. The empty
    // value written to the ini file counts as not configured at the next start.
    cachePath_.clear();
    if (best) cachePath_ = std::wstring(1, best->drive[0]) + L":\\" + folderName_;
    if (!iniPath_.empty()) WritePrivateProfileStringW(kSection, kKey, cachePath_.c_str(), iniPath_.c_str());
}

std::wstring GrydConfigureObject::CachePath() {
    // Returns a copy made under the lock, so callers can do slow disk work on it without holding
    // the lock.
    Hold hold(lock_);
    return cachePath_;
}

STDMETHODIMP GrydConfigureObject::ensureCacheDirectory() {
    BSTR path = nullptr;
    const HRESULT hr = getCacheDirectory(&path, 1);
    SysFreeString(path);
    return hr;
}

STDMETHODIMP GrydConfigureObject::setCacheDirectory(const wchar_t* path) {
    if (!path || !*path) return E_INVALIDARG;
    const wchar_t letter = path[0];
    if (!((letter >= L'A' && letter <= L'Z') || (letter >= L'a' && letter <= L'z'))) return E_INVALIDARG;
    // Only the drive letter is taken: the folder is always "<letter>:\<host>Cache".
    const std::wstring folder = std::wstring(1, letter) + L":\\" + folderName_;
    // The folder is made before anything is stored, so a failure leaves the earlier path in force,
    // in memory and in the ini file. For host "Abc", "e:\Games" gives "e:\AbcCache". Nothing is
    // moved over from the former folder.
    if (!CreateCacheFolder(folder)) return E_INVALIDARG;
    {
        Hold hold(lock_);
        cachePath_ = folder;
    }
    if (!iniPath_.empty()) WritePrivateProfileStringW(kSection, kKey, folder.c_str(), iniPath_.c_str());
    return S_OK;
}

STDMETHODIMP GrydConfigureObject::getCacheDirectory(BSTR* out, int create) {
    if (!out) return E_POINTER;
    *out = nullptr;
    const std::wstring path = CachePath();
    if (path.empty()) return E_FAIL;
    if (create && !IsFolder(path)) CreateCacheFolder(path);
    *out = SysAllocStringLen(path.data(), static_cast<UINT>(path.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP GrydConfigureObject::getServerProxyInfo(ServerProxyInfo* out) {
    if (!out) return E_INVALIDARG;
    return WithSandboxSettings(
        [&](IZavoSettings* settings) {
            // Filled locally first, so the caller's record is unchanged when the client fails.
            ServerProxyInfo values = {};
            const HRESULT hr = settings->getServerProxy(&values);
            if (SUCCEEDED(hr)) *out = values;
            return hr;
        },
        false);
}

STDMETHODIMP GrydConfigureObject::putServerProxyInfo(ServerProxyInfo* in) {
    if (!in) return E_INVALIDARG;
    return WithSandboxSettings(
        [&](IZavoSettings* settings) {
            return settings->putServerProxy(in->values[0], in->values[1], in->values[2], in->values[3], in->values[4]);
        },
        true);
}

STDMETHODIMP GrydConfigureObject::putSandboxSetting(LONG_PTR value) {
    if (value == 0) return E_INVALIDARG;
    return WithSandboxSettings([&](IZavoSettings* settings) { return settings->putSetting(value); }, false);
}

STDMETHODIMP GrydConfigureObject::setSandboxSwitch(int value) {
    return WithSandboxSettings([&](IZavoSettings* settings) { return settings->setSwitch(value); }, false);
}

// --- process-wide services

namespace {

std::mutex g_partnerLock;
bool g_partnerRead = false;
unsigned g_partnerCode = 0;
int g_partnerCode1 = 0;

DWORD ReadMachineDword(HKEY key, const wchar_t* name) {
    // A value that is absent, of another type or too large reads as 0, the same as a stored 0.
    DWORD value = 0, type = 0, size = sizeof value;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        return 0;
    return value;
}

class SystemOsVersion final : public OsVersionSeam {
public:
    bool ExtendedVersion(OSVERSIONINFOEXW* out) override {
        ZeroMemory(out, sizeof *out);
        // GetVersionExW tells the two structures apart by this size and refuses a call in which it
        // is not set.
        out->dwOSVersionInfoSize = sizeof *out;
        return GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(out)) != FALSE;
    }
    bool BasicVersion(OSVERSIONINFOW* out) override {
        ZeroMemory(out, sizeof *out);
        out->dwOSVersionInfoSize = sizeof *out;
        return GetVersionExW(out) != FALSE;
    }
    bool ProductOptions(std::wstring* productType, std::wstring* productSuite) override {
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\ProductOptions", 0, KEY_READ,
                          &key) != ERROR_SUCCESS)
            return false;
        *productType = Read(key, L"ProductType");
        *productSuite = Read(key, L"ProductSuite");
        RegCloseKey(key);
        return true;
    }

private:
    // A text or the first text of a list; empty when absent.
    static std::wstring Read(HKEY key, const wchar_t* name) {
        wchar_t value[256] = {};
        // Two wide characters are held back from the size, because the registry does not promise a
        // terminator: the zeroed tail ends the text in any case. That leaves 508 bytes, or 254
        // characters; a longer value fails the query and reads as empty.
        DWORD type = 0, size = sizeof value - sizeof(wchar_t) * 2;
        if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) != ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_MULTI_SZ))
            return std::wstring();
        return value;
    }
};

const wchar_t* OsName(std::uint32_t kind) {
    switch (kind) {
    case kOs95:
        return L"95";
    case kOs98:
        return L"98";
    case kOs98SE:
        return L"98SE";
    case kOsMe:
        return L"ME";
    case kOs2000:
        return L"2000";
    case kOsXp:
        return L"XP";
    case kOsNt4:
        return L"NT4";
    case kOs2003:
        return L"2003";
    case kOsVista:
        return L"Vista";
    case kOs7:
        return L"7";
    default:
        return L"";
    }
}

std::mutex g_osLock;
bool g_osKnown = false;
OsInfo g_os;

}  // namespace

int GetPartnerCodes(unsigned* code, int* code1) {
    std::lock_guard<std::mutex> hold(g_partnerLock);
    if (!g_partnerRead) {
        HKEY key;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Lorrow\\LWGame", 0, KEY_READ, &key) == ERROR_SUCCESS) {
            g_partnerCode = ReadMachineDword(key, L"PartnerCode");
            g_partnerCode1 = static_cast<int>(ReadMachineDword(key, L"PartnerCode1"));
            RegCloseKey(key);
        }
        // Set even when the key did not open, so the zeros are kept and the registry is not asked
        // again until ForgetPartnerCodesForTest.
        g_partnerRead = true;
    }
    if (code) *code = g_partnerCode;
    if (code1) *code1 = g_partnerCode1;
    return 1;
}

void ForgetPartnerCodesForTest() {
    std::lock_guard<std::mutex> hold(g_partnerLock);
    g_partnerRead = false;
    g_partnerCode = 0;
    g_partnerCode1 = 0;
}

void UseUpdateCfgForDevAddress() {
    SetUpdateHostUrlSource([] {
        std::wstring url;
        ReadUpdateCfg(L"/pelv/client/mini/bin4/", &url, L"ServerInfo", L"HostUrl");
        return url;
    });
}

int DescribeOs(OsVersionSeam& seam, OsInfo* out) {
    if (!out) return 0;
    *out = OsInfo{};
    OSVERSIONINFOEXW ex;
    bool extended = seam.ExtendedVersion(&ex);
    if (!extended) {
        OSVERSIONINFOW basic;
        if (!seam.BasicVersion(&basic)) return 0;
        // The basic structure is laid out as the beginning of the extended one, so it can be
        // copied over it. Product type and suite mask stay 0, which is why `extended` is tested
        // again before they are used.
        ZeroMemory(&ex, sizeof ex);
        memcpy(&ex, &basic, sizeof basic);
    }
    out->major = ex.dwMajorVersion;
    out->minor = ex.dwMinorVersion;
    out->build = ex.dwBuildNumber;
    wcsncpy(out->servicePackText, ex.szCSDVersion, 127);
    out->servicePackText[127] = L'\0';
    int answer = 1;
    if (ex.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS) {
        // The 95 family packs the version into the high word: 0x040A08AE is 4.10 with build
        // 0x08AE, 2222.
        out->build &= 0xFFFF;
        if (ex.dwMinorVersion == 0)
            out->kind = kOs95;
        else if (ex.dwMinorVersion == 10)
            out->kind = out->servicePackText[1] == L'A' ? kOs98SE : kOs98;
        else if (ex.dwMinorVersion == 90)
            out->kind = kOsMe;
        out->edition = -1;
    } else if (ex.dwPlatformId == VER_PLATFORM_WIN32_NT) {
        const DWORD major = ex.dwMajorVersion, minor = ex.dwMinorVersion;
        // Versions above 6.1 match no branch and keep kind 0, which gives an empty name.
        if (major <= 4)
            out->kind = kOsNt4;
        else if (major == 5 && minor == 0)
            out->kind = kOs2000;
        else if (major == 5 && minor == 1)
            out->kind = kOsXp;
        else if (major == 5 && minor == 2)
            out->kind = kOs2003;
        else if (major == 6 && minor == 0)
            out->kind = kOsVista;
        else if (major == 6 && minor == 1)
            out->kind = kOs7;
        std::wstring type, suite;
        const bool keyOpened = seam.ProductOptions(&type, &suite);
        const bool personal = _wcsicmp(suite.c_str(), L"personal") == 0;
        // Without the extended structure the product type has to come from the registry text. An
        // unknown text leaves the edition at 0, as an unopened key does.
        if (major <= 4 || !extended) {
            if (!keyOpened || type.empty())
                out->edition = 0;
            else if (_wcsicmp(type.c_str(), L"WINNT") == 0)
                out->edition = personal ? 2 : 8;
            else if (_wcsicmp(type.c_str(), L"LANMANNT") == 0)
                out->edition = 16;
            else if (_wcsicmp(type.c_str(), L"SERVERNT") == 0)
                out->edition = 64;
        } else if (ex.wProductType == VER_NT_WORKSTATION) {
            out->edition = !keyOpened ? 0 : personal ? 2 : 8;
        } else {
            // Datacenter is tested first, so a mask carrying both suite bits gives 32 and not 64.
            out->edition = (ex.wSuiteMask & VER_SUITE_DATACENTER)   ? 32
                           : (ex.wSuiteMask & VER_SUITE_ENTERPRISE) ? 64
                                                                    : 16;
        }
    } else {
        out->kind = static_cast<std::uint32_t>(-1);
        out->edition = -1;
        out->servicePack = -1;
        return 0;
    }
    // There is no break, so the highest number found stays. "Service Pack 2" gives 2; a text
    // without a match leaves the 0 set at the start.
    for (int n = 1; n <= 4; ++n) {
        wchar_t text[20];
        _snwprintf(text, 20, L"Service Pack %d", n);
        if (wcsstr(out->servicePackText, text)) out->servicePack = n;
    }
    // At most 49 characters are copied into 50 zeroed ones, so the name is always terminated.
    wcsncpy(out->name, OsName(out->kind), 49);
    return answer;
}

int GetOsInfo(OsInfo* out) {
    if (!out) return 0;
    std::lock_guard<std::mutex> hold(g_osLock);
    if (!g_osKnown) {
        SystemOsVersion system;
        // A failure is not remembered: the next call asks the system again, and the caller's
        // record is left as it was.
        if (!DescribeOs(system, &g_os)) return 0;
        g_osKnown = true;
    }
    *out = g_os;
    return 1;
}

}  // namespace gryd
