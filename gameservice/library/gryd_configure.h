// GrydConfigure: the configuration object of IGrydCore::getConfigure. It owns the game
// cache folder (chosen when nothing is configured, kept in stratova.ini, created with an
// access list every user's process can use, marked for the shell by desktop.ini) and
// passes the caller's proxy record and two sandbox settings to the sandbox client.
//
// Beside it, three process-wide services: the installation's partner codes, the
// development-address test of update.cfg, and the operating-system description.
#pragma once
#include <windows.h>
#include <aclapi.h>

#include <cstdint>
#include <string>

#include "com_object.h"
#include "critical_section.h"
#include "gryd_core.h"

namespace gryd {

class GrydConfigureObject final : public wlcom::RefCounted<GrydConfigureObject, GrydConfigure> {
public:
    // E_INVALIDARG without the sandbox event sink or the host name.
    static HRESULT Create(IUnknown* eventSink, const wchar_t* hostName, GrydConfigureObject** out);

    bool Answers(REFIID iid) const { return IsEqualIID(iid, IID_GrydConfigure); }

    STDMETHODIMP ensureCacheDirectory() override;
    STDMETHODIMP setCacheDirectory(const wchar_t* path) override;
    STDMETHODIMP getCacheDirectory(BSTR* out, int create) override;
    STDMETHODIMP getServerProxyInfo(ServerProxyInfo* out) override;
    STDMETHODIMP putServerProxyInfo(ServerProxyInfo* in) override;
    STDMETHODIMP putSandboxSetting(LONG_PTR value) override;
    STDMETHODIMP setSandboxSwitch(int value) override;

    const std::wstring& IniPathForTest() const { return iniPath_; }

private:
    GrydConfigureObject() = default;
    friend class wlcom::RefCounted<GrydConfigureObject, GrydConfigure>;
    ~GrydConfigureObject();
    void Initialise();
    std::wstring CachePath();

    IUnknown* eventSink_ = nullptr;
    std::wstring folderName_;  // host name + "Cache"
    std::wstring iniPath_;
    std::wstring cachePath_;
    CriticalSection lock_;  // keeps cachePath_ whole while setCacheDirectory changes it
};

// The one inheritable entry the cache folder gets: Authenticated Users, modify rights.
// `sid` is allocated for the entry (FreeSid); false when it cannot be made.
bool BuildCacheFolderAccess(EXPLICIT_ACCESSW* entry, PSID* sid);
constexpr DWORD kCacheFolderRights = FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
// Creates the one folder (its parent must exist) and adds the entry to the access list it
// inherits; true when the path is a folder afterwards.
bool CreateCacheFolder(const std::wstring& path);

// --- process-wide services ----------------------------------------------------------

// HKLM "SOFTWARE\Lorrow\LWGame" "PartnerCode" and "PartnerCode1", read once (0 when
// absent); 1.
int GetPartnerCodes(unsigned* code, int* code1);
void ForgetPartnerCodesForTest();

// Makes IsDevServerAddress (service_log.h) read "HostUrl" of "ServerInfo" from update.cfg
// (the configuration object does at its creation); the next call works the answer out anew.
void UseUpdateCfgForDevAddress();

enum OsKind : std::uint32_t {
    kOs95 = 2,
    kOs98 = 4,
    kOs98SE = 8,
    kOsMe = 16,
    kOs2000 = 32,
    kOsXp = 64,
    kOsNt4 = 128,
    kOs2003 = 256,
    kOsVista = 512,
    kOs7 = 1024,
};

struct OsInfo {
    std::uint32_t major;
    std::uint32_t minor;
    std::uint32_t build;
    std::uint32_t kind;  // an OsKind, 0 for other versions
    wchar_t name[50];
    std::int32_t edition;  // 2 home, 8 workstation, 16 server, 32 datacenter, 64 enterprise, -1 95 family
    wchar_t servicePackText[128];
    std::int32_t servicePack;  // 1-4 from "Service Pack N", else 0
};

// What the description asks of the system; tests give other systems.
class OsVersionSeam {
public:
    virtual ~OsVersionSeam() = default;
    virtual bool ExtendedVersion(OSVERSIONINFOEXW* out) = 0;
    virtual bool BasicVersion(OSVERSIONINFOW* out) = 0;
    // HKLM "SYSTEM\CurrentControlSet\Control\ProductOptions": false when the key does not
    // open; a missing value is empty.
    virtual bool ProductOptions(std::wstring* productType, std::wstring* productSuite) = 0;
};

// The description of the system behind `seam`; 0 when no version could be read.
int DescribeOs(OsVersionSeam& seam, OsInfo* out);
// The system's description, worked out once per process; 0 for a null pointer.
int GetOsInfo(OsInfo* out);

}  // namespace gryd
