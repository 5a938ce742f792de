// The sandbox client library zavoclient.dll as the game service uses it: its two exports,
// its root interface, the process registry and settings objects, and the application and
// package objects. The library is outside this system; only what the service calls is
// named here, and the slots it never calls hold placeholders so that every slot number
// stays the client's.
//
// A GUID is always passed as four 32-bit values, never as one 16-byte value: the i686
// client takes it on the stack by value, while x86_64 would pass a 16-byte struct by
// reference.
#pragma once
#include <windows.h>
#include <unknwn.h>
#include <oleauto.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "gryd_core.h"

// {9C46E83F-00AD-48BB-91B0-E317692DF0ED}
inline constexpr GUID IID_IZavoProcessRegistry = {
    0x9C46E83F, 0x00AD, 0x48BB, {0x91, 0xB0, 0xE3, 0x17, 0x69, 0x2D, 0xF0, 0xED}};

// The client refuses this caller (at registerSink) or the service refused a request.
constexpr HRESULT kZavoRefused = static_cast<HRESULT>(0x80040006);  // OLE_E_NOCACHE
// openApp: the application's data is missing.
constexpr HRESULT kZavoAppDataMissing = static_cast<HRESULT>(0x80040007);
// The package's process count: processes run.
constexpr HRESULT kZavoProcessesRun = static_cast<HRESULT>(0x80093001);

#pragma pack(push, 4)

// What the application open is told about the servers (nine 32-bit fields).
struct PackageServerInfo {
    std::uint32_t reserved1;
    std::uint32_t reserved2;
    std::uint32_t protocol;
    std::uint32_t reserved4;
    BSTR upsServer;
    BSTR dataServers;
    BSTR urlPath;
    BSTR serverExtra1;
    BSTR serverExtra2;
};

// One application's answer of IZavoService::queryAppsInfo (13 32-bit words). Words 5 and
// 11 are the client's status values, 6 and 12 texts it allocates and the caller frees.
struct ZavoAppAnswer {
    std::uint32_t words0to4[5];
    std::uint32_t word5;
    BSTR text6;
    std::uint32_t words7to10[4];
    std::uint32_t word11;
    BSTR text12;
};

// IZavoPackage::getStatistics: the package's download statistics.
struct PackageStatistics {
    std::uint32_t unused;
    std::uint64_t totalBytes;
    double fraction;  // 0 to 1
};

// How an entry of IZavoPackage::enumEntries is started: through another application's
// program when hostAppId is not empty. Texts are the client's, freed by the caller.
struct EntryLaunch {
    BSTR hostAppId;
    BSTR hostEntryName;
    BSTR launchArguments;
};

// What IZavoPackage::install is given: the folder to copy the application into, its icon,
// name and version. `size` is the record's size.
struct InstallRequest {
    std::uint32_t size;
    BSTR targetFolder;
    BSTR iconPath;  // or null
    BSTR displayName;
    BSTR version;   // or null
    std::uint32_t reserved;
};

#pragma pack(pop)

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(PackageStatistics) == 20 && offsetof(PackageStatistics, fraction) == 12,
              "PackageStatistics layout");
static_assert(sizeof(EntryLaunch) == 12, "EntryLaunch: three texts");
static_assert(sizeof(PackageServerInfo) == 36 && offsetof(PackageServerInfo, upsServer) == 16 &&
                  offsetof(PackageServerInfo, serverExtra2) == 32,
              "PackageServerInfo: nine 32-bit fields");
static_assert(sizeof(ZavoAppAnswer) == 52 && offsetof(ZavoAppAnswer, word5) == 20 &&
                  offsetof(ZavoAppAnswer, word11) == 44 && offsetof(ZavoAppAnswer, text12) == 48,
              "ZavoAppAnswer: thirteen 32-bit words");
static_assert(sizeof(InstallRequest) == 24 && offsetof(InstallRequest, version) == 16,
              "InstallRequest: six 32-bit fields");
static_assert(sizeof(ServerProxyInfo) == 20, "ServerProxyInfo: five 32-bit values");
#endif

struct IZavoPackage;

// The settings object of IZavoService::getSettings.
struct IZavoSettings : public IUnknown {
    STDMETHOD(reserved3)() = 0;
    STDMETHOD(reserved4)() = 0;
    STDMETHOD(getServerProxy)(ServerProxyInfo* out) = 0;
    STDMETHOD(putServerProxy)(UINT32 a, UINT32 b, UINT32 c, UINT32 d, UINT32 e) = 0;
    STDMETHOD(reserved7)() = 0;
    STDMETHOD(reserved8)() = 0;
    STDMETHOD(putSetting)(LONG_PTR value) = 0;
    STDMETHOD(setSwitch)(int value) = 0;
};

struct IZavoApp : public IUnknown {
    STDMETHOD(reserved3)() = 0;
    STDMETHOD(reserved4)() = 0;
    STDMETHOD(getPackageVersion)(UINT32 g0, UINT32 g1, UINT32 g2, UINT32 g3, BSTR* first, BSTR* second) = 0;
    STDMETHOD(getLatestPackageId)(GUID* out) = 0;
    STDMETHOD(getCurrentPackageId)(GUID* out) = 0;
    STDMETHOD(setCurrentPackageId)(UINT32 g0, UINT32 g1, UINT32 g2, UINT32 g3) = 0;
    STDMETHOD(openPackage)(DWORD flags, DWORD processId, IUnknown* callback) = 0;
    STDMETHOD(getPackage)(IZavoPackage** out) = 0;
    STDMETHOD(closePackage)() = 0;
    STDMETHOD(close)() = 0;
};

struct IZavoPackage : public IUnknown {
    STDMETHOD(reserved3)() = 0;
    STDMETHOD(addProcess)(DWORD processId) = 0;
    STDMETHOD(terminateProcess)(DWORD processId) = 0;
    STDMETHOD(getProcessCount)(int* out) = 0;
    STDMETHOD(getProcessIds)(int capacity, DWORD* ids, int* count) = 0;
    STDMETHOD(reserved8)() = 0;
    STDMETHOD(reserved9)() = 0;
    STDMETHOD(getEntry)(int index, BSTR* name, BSTR* path, BSTR* third) = 0;
    STDMETHOD(reserved11)() = 0;
    STDMETHOD(setTransferLimit)(int which, DWORD value) = 0;
    STDMETHOD(activate)() = 0;
    STDMETHOD(open)(IUnknown* callback, int flags) = 0;
    STDMETHOD(getStatistics)(void* record) = 0;
    STDMETHOD(reserved16)() = 0;
    STDMETHOD(reserved17)() = 0;
    STDMETHOD(getFlowCounters)(IUnknown** out) = 0;
    STDMETHOD(enumEntries)(int index, BSTR* name, BSTR* path, BSTR* third, void* launch) = 0;
    STDMETHOD(reserved20)() = 0;
    STDMETHOD(getPropertyObject)(IUnknown** out) = 0;
    STDMETHOD(reserved22)() = 0;
    STDMETHOD(install)(int reserved, void* request, IUnknown* callback) = 0;
};

// IZavoPackage::getFlowCounters: the package's transfer counters.
struct IZavoFlowCounters : public IUnknown {
    STDMETHOD(reserved3)() = 0;
    STDMETHOD(getCounters)(UINT32* first, UINT32* second, UINT32* third) = 0;
    STDMETHOD(reserved5)() = 0;
    STDMETHOD(getValue)(UINT32* fourth) = 0;
};

// IZavoPackage::getPropertyObject: named package properties.
struct IZavoPackageProperties : public IUnknown {
    STDMETHOD(setTextProperty)(BSTR name, BSTR value) = 0;
    STDMETHOD(setValueText)(BSTR text) = 0;
    STDMETHOD(getNumber)(BSTR name, int* out) = 0;
};

// The package callback's tables, as the client calls them (the game service implements
// them). Answers in `choice`: 2 retry, 3 abort.
// {91D593B0-2162-4400-ABBE-FCF7610B9268}
inline constexpr GUID IID_IZavoPackageCallback = {
    0x91D593B0, 0x2162, 0x4400, {0xAB, 0xBE, 0xFC, 0xF7, 0x61, 0x0B, 0x92, 0x68}};
// {EDA0CE98-8C9C-48A2-893D-CB6298BDE67C}: the main table as well.
inline constexpr GUID IID_IZavoPackageCallback2 = {
    0xEDA0CE98, 0x8C9C, 0x48A2, {0x89, 0x3D, 0xCB, 0x62, 0x98, 0xBD, 0xE6, 0x7C}};
// {A1A0CF6C-81BF-441B-8DD7-463B2EFB8118}
inline constexpr GUID IID_IZavoCallbackReserved = {
    0xA1A0CF6C, 0x81BF, 0x441B, {0x8D, 0xD7, 0x46, 0x3B, 0x2E, 0xFB, 0x81, 0x18}};
// {26A7F9D7-BD6E-492B-B81C-66C5023ED497}
inline constexpr GUID IID_IZavoInstallCallback = {
    0x26A7F9D7, 0xBD6E, 0x492B, {0xB8, 0x1C, 0x66, 0xC5, 0x02, 0x3E, 0xD4, 0x97}};
// {CD0F55FC-6F49-4AB5-AA6F-35770EBBAE20}
inline constexpr GUID IID_IZavoDependencyCallback = {
    0xCD0F55FC, 0x6F49, 0x4AB5, {0xAA, 0x6F, 0x35, 0x77, 0x0E, 0xBB, 0xAE, 0x20}};

enum : int { kZavoChoiceRetry = 2, kZavoChoiceAbort = 3 };

struct IZavoPackageCallback : public IUnknown {
    STDMETHOD(onPackageEvent)(int type, int kind, int a, int b) = 0;
    STDMETHOD(onNotify)() = 0;
    STDMETHOD(onCommError)(int processId, int* choice) = 0;
    STDMETHOD(onComponentDownloadError)(int component, int reserved, int* choice) = 0;
    STDMETHOD(onEntries)(unsigned count, void* entries, short* answer) = 0;
    STDMETHOD(onQuery)(int a, int b, double x, int c, short* answer) = 0;
    STDMETHOD(onSignal)(short* answer) = 0;
};

struct IZavoCallbackReserved : public IUnknown {
    STDMETHOD(reserved3)() = 0;  // answers 0
};

struct IZavoInstallCallback : public IUnknown {
    STDMETHOD(onProgress)(int phase, int step, int total, int done) = 0;
    STDMETHOD(onQueryA)(int a, int* answer) = 0;
    STDMETHOD(onQueryB)(int a, int* answer) = 0;
};

struct IZavoDependencyCallback : public IUnknown {
    STDMETHOD(onDependencies)(int count, const GrydDependencyEntry* entries, int* answer) = 0;
};

// The root object of zavoGetService: a new one per call, released after use.
struct IZavoService : public IUnknown {
    STDMETHOD(registerSink)(IUnknown* sink) = 0;
    STDMETHOD(getSettings)(IZavoSettings** out) = 0;
    STDMETHOD(openApp)
    (UINT32 g0, UINT32 g1, UINT32 g2, UINT32 g3, PackageServerInfo* servers, int mode, IZavoApp** out) = 0;
    STDMETHOD(queryAppsInfo)(PackageServerInfo* servers, unsigned count, GUID* ids, ZavoAppAnswer* answers) = 0;
    STDMETHOD(getAppProperty)(UINT32 g0, UINT32 g1, UINT32 g2, UINT32 g3, const wchar_t* name, VARIANT* value) = 0;
    STDMETHOD(setAppProperty)(UINT32 g0, UINT32 g1, UINT32 g2, UINT32 g3, const wchar_t* name, VARIANT* value) = 0;
};

// Asked of the root object with QueryInterface.
struct IZavoProcessRegistry : public IUnknown {
    STDMETHOD(registerProcess)(DWORD processId, int reserved, UINT32 a, UINT32 b, UINT32 c, UINT32 d, UINT32 e) = 0;
};

// The four 32-bit values of a GUID in memory order, for the client's by-value GUIDs.
struct GuidWords {
    UINT32 w[4];
};
inline GuidWords SplitGuid(const GUID& id) {
    GuidWords out;
    static_assert(sizeof out == sizeof id, "a GUID is four 32-bit words");
    memcpy(&out, &id, sizeof out);
    return out;
}
inline GUID JoinGuid(UINT32 g0, UINT32 g1, UINT32 g2, UINT32 g3) {
    const UINT32 w[4] = {g0, g1, g2, g3};
    GUID id;
    memcpy(&id, w, sizeof id);
    return id;
}

// The exports of zavoclient.dll (imported through our own zavoclient.def).
extern "C" {
HRESULT WINAPI zavoGetService(void* reserved, IUnknown** root);
HRESULT WINAPI zavoVersion(DWORD* major, DWORD* minor, DWORD* build);
}
