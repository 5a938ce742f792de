// The configuration object: the cache folder's choice on a machine of the test's own, the
// folder and its desktop.ini, the sandbox settings through the client stand-in; the
// partner codes and the system's description.
#include <gtest/gtest.h>
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "client_script.h"
#include "data_folders.h"
#include "fake_drives.h"
#include "gryd_configure.h"
#include "service_env.h"
#include "service_log.h"
#include "test_env.h"

namespace {

using namespace grydtest;
using gryd::GrydConfigureObject;

// A decimal gigabyte, not 2^30 bytes: 6 * kGB is 6,000,000,000 bytes of free space.
constexpr std::uint64_t kGB = 1000000000ull;

// Stands in for the service that Create requires. The counts are constants and nothing is deleted,
// so the fixture can hold it as a plain member while objects under test add and release
// references.
struct Dummy final : IUnknown {
    STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
};

// Folds the result code and the path into one string, so a single comparison covers both. A
// failure with E_FAIL reads <-2147467259>, which no real path can equal, and success with a null
// path reads <0>.
std::wstring CacheOf(GrydConfigureObject* object) {
    BSTR path = nullptr;
    const HRESULT hr = object->getCacheDirectory(&path, 0);
    std::wstring text = SUCCEEDED(hr) && path ? std::wstring(path) : L"<" + std::to_wstring(hr) + L">";
    SysFreeString(path);
    return text;
}

// The default text tells a missing key from an empty one. The case without a usable drive relies
// on this: it expects an empty value, which shows that the key was written.
std::wstring IniValue(const std::wstring& ini) {
    wchar_t value[300] = {};
    GetPrivateProfileStringW(L"Stratova", L"CacheDirectory", L"<absent>", value, 300, ini.c_str());
    return value;
}

// Gives each test its own data and library folders, so the ini file, lwgame.exe and the logger are
// found in a temporary place. The overrides live outside the fixture, so TearDown replaces them
// before the temporary folder goes away.
struct Configure : ::testing::Test {
    void SetUp() override {
        ASSERT_FALSE(temp.path().empty());
        gryd::SetBaseFolderOverride(temp.MakeFolder(L"data"));
        gryd::SetLibraryFolderOverride(temp.MakeFolder(L"lib"));
    }
    void TearDown() override {
        gryd::SetBaseFolderOverride(L"");
        gryd::SetLibraryFolderOverride(L"");
    }
    // Uses EXPECT because the ASSERT macros return without a value and do not compile in a
    // function that returns one. The result can therefore be null after a failure. The caller owns
    // one reference and must release it.
    GrydConfigureObject* Make(const wchar_t* host) {
        GrydConfigureObject* object = nullptr;
        EXPECT_EQ(S_OK, GrydConfigureObject::Create(&sink, host, &object));
        return object;
    }
    // Gives the path of the ini file for a host name. Tests use it to plant a configured folder
    // before Make and to read back what the object stored.
    std::wstring Ini(const wchar_t* host) {
        std::wstring path;
        gryd::HostDataFilePath(&path, L"stratova.ini", host);
        return path;
    }
    wltest::TempFolder temp;
    Dummy sink;
};

TEST_F(Configure, ChoosesTheCacheDriveByFreeSpace) {
    using D = FakeDrives::Drive;
    // An empty path means that no drive qualifies. The first two cases show that D is preferred
    // with 6 GB although C has 20, but not with 4 GB, where the larger C wins. In the fourth case
    // C, D and E each have 90 GB and fail on file system, type or flags, so F is taken with only 1
    // GB: FAT32 is accepted, and so little space does not rule out the last candidate.
    struct Case {
        const char* name;
        std::map<wchar_t, D> drives;
        const wchar_t* path;
    } cases[] = {
        {"D with 6 GB",
         {{L'C', D{DRIVE_FIXED, 0, L"NTFS", 20 * kGB}}, {L'D', D{DRIVE_FIXED, 0, L"NTFS", 6 * kGB}}},
         L"D:\\XCache"},
        {"D with 4 GB",
         {{L'C', D{DRIVE_FIXED, 0, L"NTFS", 20 * kGB}}, {L'D', D{DRIVE_FIXED, 0, L"NTFS", 4 * kGB}}},
         L"C:\\XCache"},
        {"a tie keeps the earlier",
         {{L'C', D{DRIVE_FIXED, 0, L"NTFS", 9 * kGB}}, {L'E', D{DRIVE_FIXED, 0, L"NTFS", 9 * kGB}}},
         L"C:\\XCache"},
        {"FAT, removable and read-only never",
         {{L'C', D{DRIVE_FIXED, 0, L"FAT", 90 * kGB}},
          {L'D', D{DRIVE_REMOVABLE, 0, L"NTFS", 90 * kGB}},
          {L'E', D{DRIVE_FIXED, FILE_READ_ONLY_VOLUME, L"NTFS", 90 * kGB}},
          {L'F', D{DRIVE_FIXED, 0, L"FAT32", 1 * kGB}}},
         L"F:\\XCache"},
        {"no usable drive", {{L'C', D{DRIVE_FIXED, 0, L"exFAT", 90 * kGB}}}, L""},
    };
    for (const Case& c : cases) {
        // The choice is stored in the ini file, and a configured folder is kept on the next start,
        // so without this a case could see the result of the one before.
        DeleteFileW(Ini(L"X").c_str());
        // Replaces the machine's drives until the end of this pass, which covers both the creation
        // and the question for the folder.
        FakeDrives machine(c.drives);
        GrydConfigureObject* object = Make(L"X");
        ASSERT_NE(nullptr, object);
        // For the case without a drive the expected text is the E_FAIL form that CacheOf builds.
        EXPECT_EQ(*c.path ? std::wstring(c.path) : L"<" + std::to_wstring(E_FAIL) + L">", CacheOf(object)) << c.name;
        EXPECT_EQ(c.path, IniValue(Ini(L"X"))) << c.name;
        object->Release();
    }
    EXPECT_EQ(E_INVALIDARG, GrydConfigureObject::Create(nullptr, L"X", nullptr));
    GrydConfigureObject* none = nullptr;
    EXPECT_EQ(E_INVALIDARG, GrydConfigureObject::Create(nullptr, L"X", &none));
    EXPECT_EQ(E_INVALIDARG, GrydConfigureObject::Create(&sink, nullptr, &none));
}

// Runs several starts against one ini file. The steps build on each other: the second start needs
// the lwgame.exe written before it, and the third needs the desktop.ini left by the second.
TEST_F(Configure, ConfiguredFolderIsKeptAndMarkedOnce) {
    const std::wstring cache = temp.MakeFolder(L"cache");
    WritePrivateProfileStringW(L"Stratova", L"CacheDirectory", cache.c_str(), Ini(L"X").c_str());
    // Without lwgame.exe beside the library: kept, not marked.
    GrydConfigureObject* object = Make(L"X");
    EXPECT_EQ(cache, CacheOf(object));
    object->Release();
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((cache + L"\\desktop.ini").c_str()));

    // Two bytes are enough, since the test needs the file to be there and never runs it.
    ASSERT_TRUE(wltest::WriteWholeFile(temp.Path(L"lib\\lwgame.exe"), "MZ"));
    object = Make(L"X");
    object->Release();
    std::string bytes;
    ASSERT_TRUE(wltest::ReadWholeFile(cache + L"\\desktop.ini", &bytes));
    const std::wstring game = temp.Path(L"lib\\lwgame.exe");
    const std::wstring text = L"[.ShellClassInfo]\r\nConfirmFileOp=0\r\nIconFile=" + game +
                              L"\r\nIconIndex=1\r\nIconResource=" + game +
                              L",1\r\nInfoTip=QuorvaneLorrow游戏世界缓存目录";
    // The file is compared byte for byte: the UTF-16 little-endian mark FF FE, then the text as
    // two-byte characters, with no terminator and no line break after the last entry.
    std::string expected("\xFF\xFE");
    expected.append(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(wchar_t));
    EXPECT_EQ(expected, bytes);
    const DWORD attributes = GetFileAttributesW((cache + L"\\desktop.ini").c_str());
    EXPECT_EQ(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM,
              attributes & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM));
    // The Windows shell reads desktop.ini only in a folder marked read-only or system, so the
    // folder's own attribute matters as much as the file's.
    EXPECT_TRUE(GetFileAttributesW(cache.c_str()) & FILE_ATTRIBUTE_SYSTEM);

    // Written once: a later start leaves the file as it finds it.
    SetFileAttributesW((cache + L"\\desktop.ini").c_str(), FILE_ATTRIBUTE_NORMAL);
    // The attributes were reset just before because Windows can refuse to overwrite a file that is
    // hidden or system.
    ASSERT_TRUE(wltest::WriteWholeFile(cache + L"\\desktop.ini", "mine"));
    object = Make(L"X");
    object->Release();
    ASSERT_TRUE(wltest::ReadWholeFile(cache + L"\\desktop.ini", &bytes));
    EXPECT_EQ("mine", bytes);

    // A configured folder that is missing is made; one that cannot be made is replaced.
    const std::wstring missing = temp.Path(L"later");
    // Only the last part of this path is missing, so creating one folder is enough. The path used
    // further down lacks its parents as well and cannot be made that way.
    WritePrivateProfileStringW(L"Stratova", L"CacheDirectory", missing.c_str(), Ini(L"X").c_str());
    object = Make(L"X");
    EXPECT_EQ(missing, CacheOf(object));
    EXPECT_TRUE(GetFileAttributesW(missing.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    object->Release();
    WritePrivateProfileStringW(L"Stratova", L"CacheDirectory", temp.Path(L"no\\such\\parent").c_str(),
                               Ini(L"X").c_str());
    // From here on the object has to choose a drive itself, so the machine is replaced by one with
    // a single suitable drive and the answer is known in advance.
    FakeDrives machine({{L'C', FakeDrives::Drive{DRIVE_FIXED, 0, L"NTFS", 9 * kGB}}});
    object = Make(L"X");
    EXPECT_EQ(L"C:\\XCache", CacheOf(object));
    // The replacement is also stored, so the unusable path is gone from the ini file.
    EXPECT_EQ(L"C:\\XCache", IniValue(Ini(L"X")));
    object->Release();
}

TEST_F(Configure, SetCacheDirectoryTakesOnlyTheDriveLetter) {
    // A host name of this run's own: the folder lands at the root of C:.
    const std::wstring host = L"T" + std::to_wstring(GetCurrentProcessId()) + L"x" + std::to_wstring(GetTickCount());
    // The expected folder is the given drive letter, in the given case, followed by the host name
    // and Cache. The rest of the argument, \games\cache, leaves no trace.
    const std::wstring folder = L"c:\\" + host + L"Cache";
    GrydConfigureObject* object = Make(host.c_str());
    ASSERT_NE(nullptr, object);
    EXPECT_EQ(S_OK, object->setCacheDirectory(L"c:\\games\\cache"));
    EXPECT_EQ(folder, CacheOf(object));
    EXPECT_EQ(folder, IniValue(Ini(host.c_str())));
    EXPECT_TRUE(GetFileAttributesW(folder.c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    // None of these begins with a drive letter: a digit, an empty string and a network path.
    for (const wchar_t* bad : {L"9:\\games", L"", L"\\\\server\\share"}) {
        EXPECT_EQ(E_INVALIDARG, object->setCacheDirectory(bad)) << bad;
    }
    EXPECT_EQ(E_INVALIDARG, object->setCacheDirectory(nullptr));
    // A drive that is not there: refused, nothing changes.
    if (GetLogicalDrives() & (1u << ('Q' - 'A'))) GTEST_SKIP() << "this machine has a Q: drive";
    // Drive Q is bit 16 of the mask tested above, counted from A as bit 0.
    EXPECT_EQ(E_INVALIDARG, object->setCacheDirectory(L"q:\\games\\cache"));
    // The refused call must leave both the folder in memory and the stored one as the first,
    // successful call set them.
    EXPECT_EQ(folder, CacheOf(object));
    EXPECT_EQ(folder, IniValue(Ini(host.c_str())));
    object->Release();
    // This folder lies outside the temporary one, so the fixture does not remove it.
    // RemoveDirectoryW takes only an empty folder.
    RemoveDirectoryW(folder.c_str());
}

// The first allowing entry of `sid` in the folder's access list, copied into `out`.
bool FindEntry(const std::wstring& folder, PSID sid, ACCESS_ALLOWED_ACE* out = nullptr) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    // The list returned here points into the descriptor, so the descriptor is freed only after the
    // search. A folder can also have no list at all; the null check in the loop then makes the
    // answer false.
    if (GetNamedSecurityInfoW(folder.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &descriptor) != ERROR_SUCCESS)
        return false;
    bool found = false;
    for (DWORD i = 0; dacl && i < dacl->AceCount && !found; ++i) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE)
            continue;
        // A SID has variable length and is stored in place at the end of the entry. SidStart is
        // its first part, so its address is the address of the SID.
        if (!EqualSid(reinterpret_cast<PSID>(&ace->SidStart), sid)) continue;
        found = true;
        // Copies the fixed part only: header, mask and the start of the SID. The copy serves for
        // flags and rights, not for another SID comparison.
        if (out) *out = *ace;
    }
    LocalFree(descriptor);
    return found;
}

TEST_F(Configure, CacheFolderGetsOneInheritableEntryForAuthenticatedUsers) {
    EXPLICIT_ACCESSW entry;
    PSID sid = nullptr;
    // The entry names its trustee by SID, so sid has to stay allocated until the entry has been
    // used for the last time. Each way out below therefore frees it late.
    ASSERT_TRUE(gryd::BuildCacheFolderAccess(&entry, &sid));
    LPWSTR text = nullptr;
    ASSERT_TRUE(ConvertSidToStringSidW(sid, &text));
    // This is the well-known SID of Authenticated Users.
    EXPECT_STREQ(L"S-1-5-11", text);
    LocalFree(text);
    EXPECT_EQ(gryd::kCacheFolderRights, entry.grfAccessPermissions);
    // Full file access is 0x1F01FF. Taking away WRITE_DAC and WRITE_OWNER (0xC0000) and
    // FILE_DELETE_CHILD (0x40) leaves 0x1301BF.
    EXPECT_EQ(0x1301BFu, entry.grfAccessPermissions);  // modify: no WRITE_DAC, WRITE_OWNER
    EXPECT_EQ(GRANT_ACCESS, entry.grfAccessMode);
    EXPECT_EQ(static_cast<DWORD>(SUB_CONTAINERS_AND_OBJECTS_INHERIT), entry.grfInheritance);
    EXPECT_EQ(TRUSTEE_IS_SID, entry.Trustee.TrusteeForm);

    // As read back: only where Wine keeps an access list for a folder (it needs extended
    // attributes on the host's file system), which a probe folder shows.
    const std::wstring probe = temp.Path(L"probe");
    ASSERT_TRUE(CreateDirectoryW(probe.c_str(), nullptr));
    PACL probeAcl = nullptr;
    // With no old list given, the new one holds just this entry. It is allocated by the call and
    // has to be released with LocalFree.
    ASSERT_EQ(ERROR_SUCCESS, SetEntriesInAclW(1, &entry, nullptr, &probeAcl));
    const DWORD set = SetNamedSecurityInfoW(const_cast<LPWSTR>(probe.c_str()), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION, nullptr, nullptr, probeAcl, nullptr);
    LocalFree(probeAcl);
    // A successful set is not taken as proof; the entry must also be found when the list is read
    // back.
    const bool kept = set == ERROR_SUCCESS && FindEntry(probe, sid);

    const std::wstring folder = temp.Path(L"acl");
    // Runs before the skip, so the creation of the folder is checked even where access lists are
    // not kept.
    ASSERT_TRUE(gryd::CreateCacheFolder(folder));
    if (!kept) {
        // GTEST_SKIP returns from the test, so the SID is freed first.
        FreeSid(sid);
        GTEST_SKIP() << "Wine keeps no access list for folders here (set: " << set << ")";
    }
    ACCESS_ALLOWED_ACE ace{};
    ASSERT_TRUE(FindEntry(folder, sid, &ace));
    // Masking first lets the entry carry additional rights; the test asks only that the required
    // ones are all there.
    EXPECT_EQ(gryd::kCacheFolderRights, ace.Mask & gryd::kCacheFolderRights);
    EXPECT_EQ(OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
              ace.Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE));
    // Nothing grants Everyone everything.
    SID_IDENTIFIER_AUTHORITY world = SECURITY_WORLD_SID_AUTHORITY;
    PSID everyone = nullptr;
    AllocateAndInitializeSid(&world, 1, SECURITY_WORLD_RID, 0, 0, 0, 0, 0, 0, 0, &everyone);
    ACCESS_ALLOWED_ACE other{};
    if (FindEntry(folder, everyone, &other)) {
        EXPECT_NE(static_cast<DWORD>(GENERIC_ALL), other.Mask & GENERIC_ALL);
    }
    FreeSid(everyone);
    FreeSid(sid);
}

TEST_F(Configure, SandboxSettingsGoThroughTheClient) {
    // The fourth proxy value is given in hexadecimal, and 0x10 must arrive as 16 at index 3.
    ClientScript script("proxy=1,2,3,0x10,5\n");
    // The logger is loaded from the library's folder.
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring logger = self;
    // Keeps the trailing backslash, so the name of the logger can be appended directly to the test
    // program's own folder.
    logger.resize(logger.find_last_of(L'\\') + 1);
    ASSERT_TRUE(
        CopyFileW((logger + L"simple_logger.dll").c_str(), temp.Path(L"lib\\simple_logger.dll").c_str(), FALSE));
    // With a folder configured the object does not have to choose one, which keeps this test away
    // from the machine's real drives.
    WritePrivateProfileStringW(L"Stratova", L"CacheDirectory", temp.MakeFolder(L"cache").c_str(), Ini(L"X").c_str());
    const std::wstring logJournal = temp.Path(L"logger.txt");
    SetEnvironmentVariableW(L"WARELOOM_SIMPLE_LOGGER_JOURNAL", logJournal.c_str());
    GrydConfigureObject* object = Make(L"X");
    ServerProxyInfo proxy{};
    ASSERT_EQ(S_OK, object->getServerProxyInfo(&proxy));
    EXPECT_EQ(16u, proxy.values[3]);
    EXPECT_EQ(5u, proxy.values[4]);
    ServerProxyInfo put{{6, 7, 8, 9, 10}};
    EXPECT_EQ(S_OK, object->putServerProxyInfo(&put));
    EXPECT_EQ(1, script.Count("putServerProxy 6,7,8,9,10"));
    EXPECT_EQ(S_OK, object->putSandboxSetting(5));
    EXPECT_EQ(1, script.Count("putSetting 5"));
    // Zero is refused as a setting, while the switch below accepts it as a value.
    EXPECT_EQ(E_INVALIDARG, object->putSandboxSetting(0));
    EXPECT_EQ(S_OK, object->setSandboxSwitch(0));
    EXPECT_EQ(1, script.Count("setSwitch 0"));
    EXPECT_EQ(E_INVALIDARG, object->getServerProxyInfo(nullptr));
    EXPECT_EQ(E_INVALIDARG, object->putServerProxyInfo(nullptr));

    // Rewriting the script changes the client's answers for the object that already exists. The
    // code 0x80004005 is E_FAIL, which both proxy calls must pass on.
    script.Write("put_proxy_hr=0x80004005\nsettings=0x80004005\n");
    EXPECT_EQ(E_FAIL, object->putServerProxyInfo(&put));
    EXPECT_EQ(E_FAIL, object->getServerProxyInfo(&proxy));
    // Here the service itself fails, and its code must reach the caller unchanged.
    script.Write("service=0x800706BA\n");
    EXPECT_EQ(static_cast<HRESULT>(0x800706BA), object->setSandboxSwitch(1));
    object->Release();
    std::string log;
    ASSERT_TRUE(wltest::ReadWholeFile(logJournal, &log));
    // The logged number is E_FAIL printed as a signed decimal.
    EXPECT_NE(std::string::npos, log.find("write GrydConfigure 2 putServerProxyInfo failed! hr=-2147467259"));
    SetEnvironmentVariableW(L"WARELOOM_SIMPLE_LOGGER_JOURNAL", nullptr);
    // Windows does not delete a library that is still loaded, and this copy lies in the temporary
    // folder that the fixture removes afterwards.
    gryd::UnloadLogger();
}

// Works on the real HKEY_LOCAL_MACHINE key, so it needs the right to write there. The key and the
// kept values are cleared both before and after, so that no state passes between tests.
TEST(PartnerCodes, AbsentKeyGivesZerosAndValuesAreKept) {
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Lorrow\\LWGame");
    gryd::ForgetPartnerCodesForTest();
    // Starting from 9 shows that the zeros below were written by the call and not just left in
    // place.
    unsigned code = 9;
    int code1 = 9;
    EXPECT_EQ(1, gryd::GetPartnerCodes(&code, &code1));
    EXPECT_EQ(0u, code);
    EXPECT_EQ(0, code1);

    HKEY key;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Lorrow\\LWGame", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &key, nullptr));
    const DWORD a = 1234, b = 56;
    RegSetValueExW(key, L"PartnerCode", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&a), sizeof a);
    RegSetValueExW(key, L"PartnerCode1", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&b), sizeof b);
    RegCloseKey(key);
    EXPECT_EQ(1, gryd::GetPartnerCodes(&code, &code1));
    EXPECT_EQ(0u, code);  // kept from the first call
    // Drops the kept values, so the next call reads the registry again and finds 1234 and 56.
    gryd::ForgetPartnerCodesForTest();
    EXPECT_EQ(1, gryd::GetPartnerCodes(&code, &code1));
    EXPECT_EQ(1234u, code);
    EXPECT_EQ(56, code1);
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Lorrow\\LWGame");
    gryd::ForgetPartnerCodesForTest();
}

// Plays the system's version calls from plain fields, which by default describe a 6.1 workstation.
// With extended off, the caller is left with the basic version, which carries no product type or
// suite mask, so the edition has to come from the product options.
class FakeOs final : public gryd::OsVersionSeam {
public:
    DWORD platform = VER_PLATFORM_WIN32_NT, major = 6, minor = 1;
    std::wstring csd;
    BYTE productType = VER_NT_WORKSTATION;
    WORD suiteMask = 0;
    bool extended = true, keyOpens = true;
    std::wstring type, suite;
    bool ExtendedVersion(OSVERSIONINFOEXW* out) override {
        if (!extended) return false;
        ZeroMemory(out, sizeof *out);
        out->dwPlatformId = platform;
        out->dwMajorVersion = major;
        out->dwMinorVersion = minor;
        out->dwBuildNumber = 7601;
        // Copies at most 127 of the 128 characters; the zeroing above supplies the terminator.
        wcsncpy(out->szCSDVersion, csd.c_str(), 127);
        out->wProductType = productType;
        out->wSuiteMask = suiteMask;
        return true;
    }
    bool BasicVersion(OSVERSIONINFOW* out) override {
        ZeroMemory(out, sizeof *out);
        out->dwPlatformId = platform;
        out->dwMajorVersion = major;
        out->dwMinorVersion = minor;
        wcsncpy(out->szCSDVersion, csd.c_str(), 127);
        return true;
    }
    bool ProductOptions(std::wstring* t, std::wstring* s) override {
        *t = type;
        *s = suite;
        return keyOpens;
    }
};

TEST(OsInfo, KindsEditionsAndServicePacks) {
    // The edition is -1 for the platform 1 systems and 0 when nothing tells it, as for NT4 without
    // its key. The service pack number counts only with the extended version: Service Pack 6 on
    // NT4 gives 0, while Service Pack 4 on 2000 gives 4. 98SE differs from 98 only by the letter
    // A, which is found despite the spaces around it. Version 6.2 has no kind or name but still
    // succeeds, with edition 8.
    struct Case {
        const char* name;
        DWORD platform, major, minor;
        const wchar_t* csd;
        BYTE productType;
        WORD suiteMask;
        bool extended;
        const wchar_t* type;
        const wchar_t* suite;
        std::uint32_t kind;
        const wchar_t* shortName;
        std::int32_t edition;
        std::int32_t servicePack;
    } cases[] = {
        {"95", 1, 4, 0, L"", 0, 0, true, L"", L"", gryd::kOs95, L"95", -1, 0},
        {"98", 1, 4, 10, L"", 0, 0, true, L"", L"", gryd::kOs98, L"98", -1, 0},
        {"98SE", 1, 4, 10, L" A ", 0, 0, true, L"", L"", gryd::kOs98SE, L"98SE", -1, 0},
        {"ME", 1, 4, 90, L"", 0, 0, true, L"", L"", gryd::kOsMe, L"ME", -1, 0},
        {"NT4 workstation", 2, 4, 0, L"Service Pack 6", 0, 0, false, L"WinNT", L"", gryd::kOsNt4, L"NT4", 8, 0},
        {"NT4 server", 2, 4, 0, L"", 0, 0, false, L"LanmanNT", L"", gryd::kOsNt4, L"NT4", 16, 0},
        {"NT4 without its key", 2, 4, 0, L"", 0, 0, false, L"", L"", gryd::kOsNt4, L"NT4", 0, 0},
        {"2000", 2, 5, 0, L"Service Pack 4", VER_NT_WORKSTATION, 0, true, L"WinNT", L"", gryd::kOs2000, L"2000", 8, 4},
        {"XP home", 2, 5, 1, L"Service Pack 3", VER_NT_WORKSTATION, 0, true, L"WinNT", L"Personal", gryd::kOsXp, L"XP",
         2, 3},
        {"2003 enterprise", 2, 5, 2, L"Service Pack 2", VER_NT_SERVER, VER_SUITE_ENTERPRISE, true, L"ServerNT", L"",
         gryd::kOs2003, L"2003", 64, 2},
        {"2003 datacenter", 2, 5, 2, L"", VER_NT_SERVER, VER_SUITE_DATACENTER, true, L"", L"", gryd::kOs2003, L"2003",
         32, 0},
        {"Vista server", 2, 6, 0, L"Service Pack 1", VER_NT_SERVER, 0, true, L"", L"", gryd::kOsVista, L"Vista", 16, 1},
        {"7", 2, 6, 1, L"Service Pack 1", VER_NT_WORKSTATION, 0, true, L"WinNT", L"", gryd::kOs7, L"7", 8, 1},
        {"8 is unnamed", 2, 6, 2, L"", VER_NT_WORKSTATION, 0, true, L"WinNT", L"", 0, L"", 8, 0},
    };
    for (const Case& c : cases) {
        FakeOs os;
        os.platform = c.platform;
        os.major = c.major;
        os.minor = c.minor;
        os.csd = c.csd;
        os.productType = c.productType;
        os.suiteMask = c.suiteMask;
        os.extended = c.extended;
        os.type = c.type;
        os.suite = c.suite;
        // A case without a product type also has no key to open. The 2003 datacenter and Vista
        // server rows have none, so their editions must come from the product type and the suite
        // mask.
        os.keyOpens = *c.type != 0;
        gryd::OsInfo info{};
        EXPECT_EQ(1, gryd::DescribeOs(os, &info)) << c.name;
        EXPECT_EQ(c.kind, info.kind) << c.name;
        EXPECT_STREQ(c.shortName, info.name) << c.name;
        EXPECT_EQ(c.edition, info.edition) << c.name;
        EXPECT_EQ(c.servicePack, info.servicePack) << c.name;
    }
    FakeOs other;
    other.platform = 3;  // neither family
    gryd::OsInfo info{};
    EXPECT_EQ(0, gryd::DescribeOs(other, &info));
    // The structure started as zeros, so -1 shows that the edition is set even when the call
    // reports failure.
    EXPECT_EQ(-1, info.edition);
}

TEST(DevServerAddress, ComesFromUpdateCfg) {
    // Each case runs in a process of its own; update.cfg is read once per process.
    wltest::TempFolder lib;
    // The file has to exist before the first question about the address, because its content is
    // read once and then kept for the process.
    ASSERT_TRUE(wltest::WriteWholeFile(lib.Path(L"update.cfg"),
                                       "<update_cfg><ServerInfo HostUrl=\"http://127.0.0.1/pelv/client/mini/DEV/x/\"/>"
                                       "</update_cfg>"));
    gryd::SetLibraryFolderOverride(lib.path());
    gryd::UseUpdateCfgForDevAddress();
    EXPECT_TRUE(gryd::IsDevServerAddress());
    // File logging is expected to be on under the same configuration, without a setting of its own
    // in this test.
    EXPECT_TRUE(gryd::IsFileLoggingOn());
    gryd::SetLibraryFolderOverride(L"");
}

}  // namespace
