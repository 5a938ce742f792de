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
inline constexpr GUID IID_IGrydAppManager = {
    0x6A660685, 0xD88E, 0x41AC, {0xBC, 0x64, 0x2B, 0x16, 0x71, 0x48, 0xD5, 0x1E}};
// {A59339DB-2BF8-4688-8B49-A17FA444DB83}
inline constexpr GUID IID_IGrydCoreCallback = {
    0xA59339DB, 0x2BF8, 0x4688, {0x8B, 0x49, 0xA1, 0x7F, 0xA4, 0x44, 0xDB, 0x83}};
// {78C62774-3DBA-42F6-A649-BAC66F6BB48B}
inline constexpr GUID IID_IGrydCoreEventSink = {
    0x78C62774, 0x3DBA, 0x42F6, {0xA6, 0x49, 0xBA, 0xC6, 0x6F, 0x6B, 0xB4, 0x8B}};
// {32C59FAC-77C5-42FC-BEE7-2032B1B4C9A2}
inline constexpr GUID IID_IGrydReserved = {
    0x32C59FAC, 0x77C5, 0x42FC, {0xBE, 0xE7, 0x20, 0x32, 0xB1, 0xB4, 0xC9, 0xA2}};
// {CC5DEF1C-4FE6-4C7B-BE60-F5FEC068AA0F}
inline constexpr GUID IID_IGrydSandboxBridge = {
    0xCC5DEF1C, 0x4FE6, 0x4C7B, {0xBE, 0x60, 0xF5, 0xFE, 0xC0, 0x68, 0xAA, 0x0F}};
// {0AFA4E3A-1F30-4C88-96B7-5B7738CFEFAC}
inline constexpr GUID IID_IGrydAccountReport = {
    0x0AFA4E3A, 0x1F30, 0x4C88, {0x96, 0xB7, 0x5B, 0x77, 0x38, 0xCF, 0xEF, 0xAC}};
// {C78FC86F-C529-41F8-B820-6F652D7DAEAB}
inline constexpr GUID IID_GrydConfigure = {
    0xC78FC86F, 0xC529, 0x41F8, {0xB8, 0x20, 0x6F, 0x65, 0x2D, 0x7D, 0xAE, 0xAB}};

// Event codes the service sends to IGrydCoreCallback::grydCoreEvent; no other code is
// sent. The catalogue engine acts on 1, 2, 3, 9 and 10.
enum GrydEvent : int {
    kGrydEventDeleteFinished = 1,       // param: application id text; clears the deleting mark
    kGrydEventStopRequest = 2,          // param: upper-cased id; the request was refused (deleting)
    kGrydEventProcessCreated = 3,       // param: id; the program was started (or none was found)
    kGrydEventDownloadStart = 4,        // param: id; the first download of the package starts
    kGrydEventDownloadEnd = 5,          // param: id; the first download ended
    kGrydEventPackageComplete = 6,      // param: id; the background download is complete
    kGrydEventPackageClosed = 7,        // param: id
    kGrydEventPackageReady = 8,         // param: id; package state 4/5 with total 1, done 1
    kGrydEventDepInstall = 9,           // param: GrydDependencyRecord*; the caller writes answer
    kGrydEventProcessFailed = 10,       // param: GrydProcessFailedRecord*
    kGrydEventStartRefused = 11,        // param: upper-cased id; the item's worker was busy
    kGrydEventFolderOpened = 12,        // param: id
    kGrydEventFolderOpenFailed = 13,    // param: id
    kGrydEventLogin = 101,              // param: result code (0 success)
    kGrydEventLogout = 102,             // param: result code
    kGrydEventSyncList = 103,           // param: 0
    kGrydEventUserInfo = 104,           // param: result code
    kGrydEventOAuthRequestToken = 151,  // param: GrydOAuthRecord* (callback, key, 0)
    kGrydEventOAuthAccessToken = 152,   // param: GrydOAuthRecord* (0, key, result)
    kGrydEventInfoPush = 161,           // param: pushed-message record
    kGrydEventSetupMissing = 401,       // param: failure code; setup missing, failed or -1
    kGrydEventSetupFailed2 = 402,       // param: failure code; setup reported -2
    kGrydEventSetupFailed3 = 403,       // param: failure code; setup reported -3
    kGrydEventConnectFailed = 405,      // param: failure code
    kGrydEventServiceRefused = 406,     // param: OLE_E_NOCACHE or null
    kGrydEventLoadFailed = 407,         // param: id; a package load or update failed
};

#pragma pack(push, 4)

// The caller's record for openApp; texts are BSTRs that the caller owns.
struct OpenAppParams {
    BSTR commandLine;        // program entry or the application id (install)
    BSTR arguments;          // program arguments
    BSTR reserved1;          // null
    std::int32_t reserved2;  // -1
    std::int32_t run;        // 1 start the program after loading, 0 load only
    BSTR serverExtra1;
    BSTR initialBlocksServer;
};

// Progress of one application, copied out by getAppProgress.
struct AppProgress {
    double percent;      // -1.0 while nothing was reported, else 0 to 100
    std::int32_t state;  // 0 running or not started, 1 cancelled or stopped, 2 failed
    std::int32_t type;   // package event type of the last report
    std::int32_t kind;   // package event kind of the last report; 4 and 20-36 are errors
    std::uint32_t total;
    std::uint32_t done;
    std::int32_t rate;       // bytes per second, 0 when not known
    std::int32_t remaining;  // seconds, 0 when not known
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
// Each entry is four 32-bit words copied from the sandbox client's entry; only the
// first (the dependency's soft name) is read by the caller.
struct GrydDependencyEntry {
    const wchar_t* name;
    std::uint32_t words[3];
};
struct GrydDependencyRecord {
    std::int32_t answer;
    std::uint32_t count;
    GrydDependencyEntry* entries;
};

// One application of IGrydAppManager::queryAppsInfo: `id` is replaced by the service's
// own copy of the id text (the caller frees it), then the sandbox service's two values.
struct GrydAppTriple {
    BSTR id;
    std::uint32_t status;
    std::uint32_t detail;
};

// Event 10: the program of an application was not started.
struct GrydProcessFailedRecord {
    const wchar_t* id;
    std::int32_t value;  // exit code of the failed start, 0 when it never ran
};

// Events 151 and 152: the authorisation steps.
struct GrydOAuthRecord {
    const wchar_t* callbackText;
    const wchar_t* key;
    std::int32_t result;
};

#pragma pack(pop)

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(OpenAppParams) == 28, "OpenAppParams: seven 32-bit words");
static_assert(offsetof(OpenAppParams, reserved2) == 12 && offsetof(OpenAppParams, run) == 16 &&
                  offsetof(OpenAppParams, initialBlocksServer) == 24,
              "OpenAppParams layout");
static_assert(sizeof(GrydAppTriple) == 12, "GrydAppTriple: three 32-bit words");
static_assert(sizeof(GrydDependencyEntry) == 16, "dependency entries are four 32-bit words");
static_assert(sizeof(GrydDependencyRecord) == 12 && sizeof(GrydProcessFailedRecord) == 8 &&
                  sizeof(GrydOAuthRecord) == 12,
              "event records");
static_assert(offsetof(AppStatus, totalCacheSize) == 4 && offsetof(AppStatus, initBlockSize) == 20, "AppStatus layout");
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

// The service's inward interface: its own parts report progress and events through it.
// Reports for an id without a state entry are dropped with S_OK; a null or empty id gives 1.
struct IGrydCoreEventSink : public IUnknown {
    STDMETHOD(onProgress)(const wchar_t* id, double value, int type, int kind, UINT32 total, UINT32 done) = 0;
    STDMETHOD(onAppState)(const wchar_t* id, double percent, int phase, int step, UINT32 total, UINT32 done) = 0;
    STDMETHOD(onProgressEx)(const wchar_t* id, double value, int type, int kind, UINT32 total, UINT32 done) = 0;
    // Delivers (code, param) to the caller's callback on this thread, holding no lock.
    STDMETHOD(fireEvent)(int code, void* param) = 0;
    STDMETHOD(getAppName)(BSTR* out) = 0;
};

struct IGrydReserved : public IUnknown {
    STDMETHOD(reserved)(LONG_PTR value) = 0;  // E_NOTIMPL
};

// What the sandbox side and the game player ask of the service.
struct IGrydSandboxBridge : public IUnknown {
    STDMETHOD(registerProcess)(UINT32 a, UINT32 b, UINT32 c, UINT32 d, UINT32 e) = 0;
    STDMETHOD(reportRunSoftware)(const wchar_t* id) = 0;
    STDMETHOD(sendHeartbeat)(const wchar_t* ids) = 0;
    STDMETHOD(setReportText)(const wchar_t* text) = 0;
};

// The account object's report interface (asked of getAccount's object).
struct IGrydAccountReport : public IUnknown {
    STDMETHOD(startSoftwareSync)() = 0;
    STDMETHOD(reserved)(LONG_PTR value) = 0;  // E_NOTIMPL
    STDMETHOD(reportRunSoftware)(const wchar_t* id) = 0;
    STDMETHOD(sendHeartbeat)(const wchar_t* ids) = 0;
    STDMETHOD(setReportText)(const wchar_t* text) = 0;
};

// {58F22E62-833C-4F08-A857-04BCDF9F1CF4}
inline constexpr GUID IID_IGrydAccount = {0x58F22E62, 0x833C, 0x4F08, {0xA8, 0x57, 0x04, 0xBC, 0xDF, 0x9F, 0x1C, 0xF4}};

#pragma pack(push, 4)

// IGrydAccount::getLoginInfo's copy of the login; freed with freeLoginInfo. A text is null
// when it is empty.
struct LoginInfoRecord {
    std::int32_t loggedIn;
    std::int32_t savedLogin;
    BSTR userName;
    BSTR password;
    BSTR expiration;
    BSTR nickname;
    BSTR token;
    BSTR tokenSecret;
    BSTR machineName;
    BSTR maxage;
    BSTR points;
    BSTR lwid;  // decimal text of the 64-bit number
    BSTR face;  // the local avatar file
    std::int32_t task;
    std::int32_t rank;
    std::int32_t sun;
    std::int32_t moon;
    std::int32_t star;
    std::int32_t noticeCount;
};

// Event 161: a pushed message. The record and its texts belong to the request; a handler
// reads them during the call.
struct InfoPushRecord {
    BSTR id;
    std::int32_t priority;
    std::int32_t feed;
    std::int32_t timeout;
    std::int32_t templateId;
    std::int32_t time;  // -1 when the answer gave none
    BSTR title;
    BSTR html;
    BSTR delayId;
};

// One saved-game archive of getArchiveList.
struct ArchiveRecord {
    BSTR appId;
    BSTR versionName;
    BSTR size;
    BSTR updateTime;
};

#pragma pack(pop)

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(LoginInfoRecord) == 76 && offsetof(LoginInfoRecord, lwid) == 44 &&
                  offsetof(LoginInfoRecord, task) == 52,
              "LoginInfoRecord layout");
static_assert(sizeof(ArchiveRecord) == 16, "ArchiveRecord: four texts");
static_assert(sizeof(InfoPushRecord) == 36 && offsetof(InfoPushRecord, title) == 24, "InfoPushRecord layout");
#endif

struct GrydAppInfo;

// The web API client as a host sees it (IGrydCore::getAccount). Work that talks to the
// servers runs on threads of its own and reports through events 101-104, 151, 152, 161.
struct IGrydAccount : public IUnknown {
    STDMETHOD(setOAuthServer)(const wchar_t* address) = 0;
    // 0 started; 1 an empty text (event 101 with 2)
    STDMETHOD(login)(const wchar_t* userName, const wchar_t* password) = 0;
    STDMETHOD(logout)() = 0;
    STDMETHOD(getSyncAppStatus)() = 0;
    STDMETHOD(getLoginInfo)(LoginInfoRecord* out) = 0;
    STDMETHOD(freeLoginInfo)(LoginInfoRecord* record) = 0;  // answers E_NOTIMPL after freeing
    STDMETHOD(getAutoLogin)(int* out) = 0;
    STDMETHOD(setAutoLogin)(int value) = 0;
    STDMETHOD(getArchives)(int* count, int* result) = 0;
    STDMETHOD(getArchiveList)(int count, ArchiveRecord* records, int* result) = 0;
    STDMETHOD(comparisonDownload)(const wchar_t* appId, const wchar_t* targetPath, int* result) = 0;
    STDMETHOD(downloadArchive)(const wchar_t* appId, const wchar_t* targetPath, int* result) = 0;
    // The first file goes beside the archive; an absent version name is sent empty.
    STDMETHOD(uploadArchive)(const wchar_t* appId, const wchar_t* firstFile, const wchar_t* archiveFile,
                             const wchar_t* versionName, int* result) = 0;
    STDMETHOD(changeVersionName)(const wchar_t* appId, const wchar_t* versionName, int* result) = 0;
    STDMETHOD(getLoginJumpUrl)(const wchar_t* callback, BSTR* out) = 0;
    // A block of `count` records for freeAppInfoArray; nothing while nobody is signed in.
    STDMETHOD(getDesktopApps)(unsigned* count, GrydAppInfo** out) = 0;
    STDMETHOD(freeAppInfoArray)(GrydAppInfo* records) = 0;
    STDMETHOD(syncSoftware)(const wchar_t* appId, const wchar_t* target) = 0;
    STDMETHOD(deleteSyncedSoftware)(const wchar_t* appId, const wchar_t* target) = 0;
    // Signs in with the saved login; 1 when there is none.
    STDMETHOD(autoLogin)() = 0;
    STDMETHOD(requestAuthorization)(const wchar_t* text, const wchar_t* key) = 0;
    STDMETHOD(completeAuthorization)(const wchar_t* key) = 0;
    STDMETHOD(setClientStrings)(const wchar_t* text1, const wchar_t* text2) = 0;
    STDMETHOD(sendClientInfo)(const wchar_t* address) = 0;
    STDMETHOD(sendFeedback)(const wchar_t* messageId, const wchar_t* buttonId) = 0;
    STDMETHOD(markInfoShown)(const wchar_t* text) = 0;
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

// --- the game library (IGrydCore::getGameLib) ---------------------------------------------

// {ACB7600F-E0D9-4A70-A751-B528FAAA101D}
inline constexpr GUID IID_IGrydGameLib = {0xACB7600F, 0xE0D9, 0x4A70, {0xA7, 0x51, 0xB5, 0x28, 0xFA, 0xAA, 0x10, 0x1D}};
// {77F8AD0D-51D1-4C9D-B70C-FD75FFABCC90}
inline constexpr GUID IID_IGrydGameList = {
    0x77F8AD0D, 0x51D1, 0x4C9D, {0xB7, 0x0C, 0xFD, 0x75, 0xFF, 0xAB, 0xCC, 0x90}};
// {7457BE30-91EC-4C5A-8EEE-6A7DFEB7E751}
inline constexpr GUID IID_IGrydSettings = {
    0x7457BE30, 0x91EC, 0x4C5A, {0x8E, 0xEE, 0x6A, 0x7D, 0xFE, 0xB7, 0xE7, 0x51}};

#pragma pack(push, 4)

// One shortcut of an application ("st" of the game-library document). Texts are BSTRs
// owned by the entry, null when empty. The operations live in the service library.
struct ShortcutEntry {
    BSTR name;
    BSTR target;
    BSTR parameters;
    BSTR iconFile;
    BSTR imageFile;
    BSTR description;  // the shell link's description
    std::int32_t kind;  // shortcuts are made for kinds 1 and 2

    void Clear();  // six null texts, kind -1 (without freeing)
    bool CopyFrom(const ShortcutEntry& source);
    void Free();
};

// One application's information record. Texts are BSTRs owned by the record (null when
// empty); numbers are signed 32-bit. Hosts receive records in blocks of 4 + 116 x count
// bytes on the 32-bit service: the layout is fixed.
struct GrydAppInfo {
    BSTR appId;  // upper case
    BSTR name;
    BSTR iconFile;
    BSTR imageFile;
    BSTR openOptions;  // decimal text
    BSTR sText;
    BSTR lText;
    BSTR sizeText;
    BSTR pText;
    std::int32_t number10;
    std::int32_t number11;
    BSTR text12;
    BSTR text13;
    BSTR category;
    BSTR type;
    std::int32_t eValue;
    std::int32_t yValue;
    std::int32_t rValue;
    std::int32_t isGame;
    std::int32_t sizeBytes;
    std::int32_t number21;
    std::int32_t number22;
    std::uint32_t shortcutCount;
    ShortcutEntry* shortcuts;  // shortcutCount entries (new[]), owned by the record
    BSTR webUrl;
    std::int32_t lnValue;
    std::int32_t webWidth;
    std::int32_t webHeight;
    std::int32_t isWebGame;

    void Clear();  // every text null, every number 0, no shortcuts (without freeing)
    // Deep copy over this record's own contents; false when memory ran out (the record
    // is then freed).
    bool CopyFrom(const GrydAppInfo& source);
    void Free();  // releases the shortcuts and texts; every number 0
};

// One data-server group of the settings (IGrydSettings::getServerGroups).
struct DataServerGroup {
    wchar_t groupName[260];
    wchar_t dataServerUrl[260];
    wchar_t userName[260];
    wchar_t password[260];
    std::int32_t protocolType;  // 1 until set
    wchar_t upsServerUrl[260];
    wchar_t appDataServerUrl[260];
};

#pragma pack(pop)

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(ShortcutEntry) == 28 && offsetof(ShortcutEntry, kind) == 24, "ShortcutEntry layout");
static_assert(sizeof(GrydAppInfo) == 116, "GrydAppInfo is 116 bytes");
static_assert(offsetof(GrydAppInfo, number10) == 36 && offsetof(GrydAppInfo, category) == 52 &&
                  offsetof(GrydAppInfo, eValue) == 60 && offsetof(GrydAppInfo, sizeBytes) == 76 &&
                  offsetof(GrydAppInfo, shortcutCount) == 88 && offsetof(GrydAppInfo, shortcuts) == 92 &&
                  offsetof(GrydAppInfo, webUrl) == 96 && offsetof(GrydAppInfo, isWebGame) == 112,
              "GrydAppInfo layout");
#endif
static_assert(sizeof(DataServerGroup) == 3124 && offsetof(DataServerGroup, protocolType) == 2080 &&
                  offsetof(DataServerGroup, upsServerUrl) == 2084 && offsetof(DataServerGroup, appDataServerUrl) == 2604,
              "DataServerGroup layout");

// The caller's visitor of the game list; `visit` answering 0 stops findApp.
struct IGrydAppVisitor : public IUnknown {
    STDMETHOD(visit)(GrydAppInfo* record) = 0;
};

struct IGrydGameList : public IUnknown {
    // The document's version text; `count` characters must hold it.
    STDMETHOD(getVersion)(wchar_t* buffer, int count) = 0;
    // S_OK when a visit stopped the walk, S_FALSE when every record was visited.
    STDMETHOD(findApp)(IGrydAppVisitor* visitor) = 0;
    // A deep copy for freeAppInfo; E_FAIL for an unknown id (ids are upper case).
    STDMETHOD(getAppInfo)(const wchar_t* appId, GrydAppInfo** out) = 0;
    STDMETHOD(freeAppInfo)(GrydAppInfo* record) = 0;
    STDMETHOD(forEachApp)(IGrydAppVisitor* visitor) = 0;
};

struct IGrydSettings : public IUnknown {
    STDMETHOD(getDataServer)(BSTR* out) = 0;
    STDMETHOD(getUpsServer)(BSTR* out) = 0;
    STDMETHOD(getAppDataServer)(BSTR* out) = 0;  // S_FALSE and null when there is none
    STDMETHOD(getUserName)(BSTR* out) = 0;
    STDMETHOD(getPassword)(BSTR* out) = 0;
    STDMETHOD(getProtocolType)(int* out) = 0;
    STDMETHOD(getEnableDataSync)(int* out) = 0;
    STDMETHOD(setEnableDataSync)(int value) = 0;
    STDMETHOD(getServerChannel)(BSTR* out) = 0;
    // Takes the BSTR and frees it.
    STDMETHOD(setServerChannel)(BSTR channel) = 0;
    STDMETHOD(getServerGroupCount)(int* out) = 0;
    // E_OUTOFMEMORY when `count` is not the group count.
    STDMETHOD(getServerGroups)(DataServerGroup* groups, int count) = 0;
};

// The object of IGrydCore::getGameLib.
struct IGrydGameLib : public IUnknown {
    STDMETHOD(getGameList)(void** out) = 0;  // IGrydGameList
    STDMETHOD(getSettings)(void** out) = 0;  // IGrydSettings
};

// The export of gryd.dll (by name; ordinal 2): a new service object's IGrydCore for
// IID_IGrydCore, E_INVALIDARG for any other id, E_POINTER for a null out.
using GrydGetServiceFunc = HRESULT(STDAPICALLTYPE*)(REFIID iid, void** out);
