// The public interface of the game service library gryd: the entry GrydGetService, the
// service's core and application-manager interfaces, its configuration object, the
// caller's callback and the records that cross them. Hosts (the catalogue engine, the
// setup assistant) include only this header and load gryd.dll at run time.
//
// The records are laid out as the 32-bit service expects them: the static_asserts pin
// the i686 layout; on x86_64 pointers widen and the records stay self-consistent.
#pragma once
#include <windows.h>
#include <unknwn.h>
#include <oleauto.h>
#include <cstddef>
#include <cstdint>

// {E1E8B9BF-D77E-4454-99D8-7E79EA771A48}
inline constexpr GUID IID_IGrydCore = {0xE1E8B9BF, 0xD77E, 0x4454, {0x99, 0xD8, 0x7E, 0x79, 0xEA, 0x77, 0x1A, 0x48}};
// {6A660685-D88E-41AC-BC64-2B167148D51E}
inline constexpr GUID IID_IGrydAppManager = {0x6A660685, 0xD88E, 0x41AC, {0xBC, 0x64, 0x2B, 0x16, 0x71, 0x48, 0xD5, 0x1E}};
// {A59339DB-2BF8-4688-8B49-A17FA444DB83}
inline constexpr GUID IID_IGrydCoreCallback = {0xA59339DB, 0x2BF8, 0x4688, {0x8B, 0x49, 0xA1, 0x7F, 0xA4, 0x44, 0xDB, 0x83}};
// {C78FC86F-C529-41F8-B820-6F652D7DAEAB}
inline constexpr GUID IID_GrydConfigure = {0xC78FC86F, 0xC529, 0x41F8, {0xB8, 0x20, 0x6F, 0x65, 0x2D, 0x7D, 0xAE, 0xAB}};

// Event codes the service sends to IGrydCoreCallback::grydCoreEvent (the catalogue
// engine acts on the first five).
enum GrydEvent : int {
    kGrydEventDeleteFinished = 1,  // param: application id text
    kGrydEventStopRequest = 2,     // param: upper-cased application id text
    kGrydEventProcessCreated = 3,  // param: application id text
    kGrydEventDepInstall = 9,      // param: GrydDependencyRecord*
    kGrydEventProcessFailed = 10,  // param: GrydProcessFailedRecord*
    kGrydEventStartRefused = 11,   // param: upper-cased application id text
};

#pragma pack(push, 4)

// The caller's record for openApp; texts are BSTRs that the caller owns.
struct OpenAppParams {
    BSTR commandLine;          // program entry or the application id (install)
    BSTR arguments;            // program arguments
    BSTR reserved1;            // null
    std::int32_t reserved2;    // -1
    std::int32_t run;          // 1 start the program after loading, 0 load only
    BSTR serverExtra1;
    BSTR initialBlocksServer;
};

// Progress of one application, copied out by getAppProgress.
struct AppProgress {
    double percent;            // -1.0 while nothing was reported, else 0 to 100
    std::int32_t state;        // 0 running or not started, 1 cancelled or stopped, 2 failed
    std::int32_t type;         // package event type of the last report
    std::int32_t kind;         // package event kind of the last report; 4 and 20-36 are errors
    std::uint32_t total;
    std::uint32_t done;
    std::int32_t rate;         // bytes per second, 0 when not known
    std::int32_t remaining;    // seconds, 0 when not known
};

struct AppOverallState {
    double percent;
    std::int32_t state;
    std::int32_t phase;
    std::int32_t step;
    std::uint32_t total;
    std::uint32_t done;
    std::uint8_t reserved[8];
};

struct AppStatus {
    std::int32_t downloadStatus;
    std::uint64_t totalCacheSize;
    std::uint64_t downloadedSize;
    std::uint64_t initBlockSize;
};

struct ServerProxyInfo {
    std::uint32_t values[5];
};

// Event 9: the sandbox client asks whether dependencies may be installed. The caller
// writes its answer into the first word before returning.
struct GrydDependencyEntry {
    const wchar_t* name;  // the dependency's soft name
};
struct GrydDependencyRecord {
    std::int32_t answer;
    std::uint32_t count;
    GrydDependencyEntry* entries;
};

// Event 10: the program of an application was not started.
struct GrydProcessFailedRecord {
    const wchar_t* id;
    std::int32_t value;  // exit code of the failed start, 0 when it never ran
};

#pragma pack(pop)

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(OpenAppParams) == 28, "OpenAppParams: seven 32-bit words");
static_assert(offsetof(OpenAppParams, reserved2) == 12 && offsetof(OpenAppParams, run) == 16 &&
                  offsetof(OpenAppParams, initialBlocksServer) == 24,
              "OpenAppParams layout");
static_assert(sizeof(GrydDependencyRecord) == 12 && sizeof(GrydProcessFailedRecord) == 8, "event records");
#endif
static_assert(sizeof(AppProgress) == 36, "AppProgress is 36 bytes");
static_assert(offsetof(AppProgress, state) == 8 && offsetof(AppProgress, type) == 12 &&
                  offsetof(AppProgress, kind) == 16 && offsetof(AppProgress, remaining) == 32,
              "AppProgress layout");
static_assert(sizeof(AppOverallState) == 36 && sizeof(AppStatus) == 28, "record sizes");

// Implemented by the host; the service calls it synchronously on the thread that fires
// the event. The parameter is valid only during the call.
struct IGrydCoreCallback : public IUnknown {
    STDMETHOD(grydCoreEvent)(int code, void* param) = 0;
};

struct IGrydCore : public IUnknown {
    STDMETHOD(initGrydCore)(IGrydCoreCallback* callback, const wchar_t* appName, const wchar_t* gameLibPath) = 0;
    STDMETHOD(uninitGrydCore)() = 0;
    STDMETHOD(getGameLib)(IUnknown** out) = 0;
    STDMETHOD(getConfigure)(IUnknown** out) = 0;
    STDMETHOD(getAccount)(IUnknown** out) = 0;
    STDMETHOD(getSandboxConnection)(IUnknown** out) = 0;
};

// Every method names the application by its id text (a GUID text).
struct IGrydAppManager : public IUnknown {
    STDMETHOD(openApp)(const wchar_t* id, OpenAppParams* params) = 0;
    STDMETHOD(deleteApp)(const wchar_t* id) = 0;
    // 1 when the application is marked initialised, else 0: a plain answer, not an HRESULT.
    STDMETHOD_(int, isAppInitialized)(const wchar_t* id) = 0;
    STDMETHOD(updateApp)(const wchar_t* id) = 0;
    STDMETHOD(getAppPath)(const wchar_t* id, BSTR* path) = 0;
    // S_FALSE (1) and the record untouched for an unknown id.
    STDMETHOD(getAppProgress)(const wchar_t* id, AppProgress* out) = 0;
    STDMETHOD(cancelApp)(const wchar_t* id) = 0;
    STDMETHOD(setAppValue)(const wchar_t* id, const wchar_t* text) = 0;
    STDMETHOD(setAppProperty)(const wchar_t* id, const wchar_t* name, const wchar_t* value) = 0;
    STDMETHOD(getAppProperty)(const wchar_t* id, const wchar_t* name, int* out) = 0;
    STDMETHOD(isAppReady)(const wchar_t* id, short* out) = 0;
    STDMETHOD(getRunningApps)(int* count) = 0;
    STDMETHOD(copyRunningApps)(unsigned count, wchar_t* entries) = 0;
    STDMETHOD(stopAllApps)() = 0;
    STDMETHOD(getAppRunState)(const wchar_t* id, int* out) = 0;
    STDMETHOD(getSandboxVersion)(BSTR* out) = 0;
    STDMETHOD(getAppStatus)(const wchar_t* id, AppStatus* out) = 0;
    STDMETHOD(queryAppsInfo)(wchar_t** ids, unsigned count, void** triples) = 0;
    STDMETHOD(installAppFiles)(const wchar_t* id, const wchar_t* folder, int wait) = 0;
    STDMETHOD(getAppOverallState)(const wchar_t* id, AppOverallState* out) = 0;
    STDMETHOD(getAppProgressEx)(const wchar_t* id, AppProgress* out) = 0;
    STDMETHOD(stopApp)(const wchar_t* id) = 0;
    STDMETHOD(reloadApp)(const wchar_t* id) = 0;
    STDMETHOD(verifyAppInstalled)(const wchar_t* id) = 0;
    STDMETHOD(setAppInitialized)(const wchar_t* id) = 0;
};

// The configuration object of IGrydCore::getConfigure.
struct GrydConfigure : public IUnknown {
    STDMETHOD(ensureCacheDirectory)() = 0;
    // Only a path whose first character is a letter; E_INVALIDARG otherwise.
    STDMETHOD(setCacheDirectory)(const wchar_t* path) = 0;
    // E_FAIL when no folder is configured; create != 0 makes a missing folder.
    STDMETHOD(getCacheDirectory)(BSTR* out, int create) = 0;
    STDMETHOD(getServerProxyInfo)(ServerProxyInfo* out) = 0;
    STDMETHOD(putServerProxyInfo)(ServerProxyInfo* in) = 0;
    STDMETHOD(putSandboxSetting)(LONG_PTR value) = 0;
    STDMETHOD(setSandboxSwitch)(int value) = 0;
};

// The export of gryd.dll (by name; ordinal 2): a new service object's IGrydCore for
// IID_IGrydCore, E_INVALIDARG for any other id.
using GrydGetServiceFunc = HRESULT(STDAPICALLTYPE*)(REFIID iid, void** out);
