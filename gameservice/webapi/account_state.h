// AccountState: the data behind the account object — the signed-in user, the endpoint
// addresses, the account files, the lists the requests fill, their locks and the worker
// threads. Every request function takes the state; the transfers reach only its callback
// and its stop flag.
//
// Threads: the caller's threads start work; each request thread owns its transfer and
// writes the login record under loginLock. Tear-down sets `stop`, which aborts a running
// transfer, and joins every thread with a bound; no thread is terminated.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "critical_section.h"

namespace gryd {

class ResponseBuffer;

// The account object's internal callback.
class CAccountCallback {
public:
    // The outcome of a request (type, code: 0 success).
    virtual int onResult(int type, int value) = 0;
    // A diagnostic line of a request (type 1 for the transport's lines).
    virtual void log(int type, const wchar_t* text) = 0;
    // The outcome of a software sync (11) or delete (10) request; nothing acts on it yet.
    virtual void onSyncResult(int, int, const wchar_t*) {}

protected:
    ~CAccountCallback() = default;
};

// The login record.
struct LoginInfo {
    std::int32_t loggedIn = 0;    // signed in with the server
    std::int32_t savedLogin = 0;  // a usable saved login, or signed in
    std::wstring userName;
    std::wstring password;
    std::wstring expiration;
    std::wstring nickname;
    std::wstring token;
    std::wstring tokenSecret;
    std::wstring machineName;  // the computer name kept with the saved login
    std::wstring maxage;
    std::wstring points;
    std::wstring email;
    std::int64_t lwid = 0;
    std::wstring face;
    std::int32_t task = 0;
    std::int32_t rank = 0;
    std::int32_t sun = 0;
    std::int32_t moon = 0;
    std::int32_t star = 0;
    std::int32_t noticeCount = 0;
};

// One entry of the synchronised-application list: -1 new, 0 synchronised, 1 to be deleted.
struct SyncApp {
    std::wstring appId;
    std::wstring target;
    std::int32_t state = -1;
};

// An entry of the user's application list on the server.
struct AppTarget {
    std::wstring appId;
    std::wstring target;
};

// The endpoints of the web API.
struct Endpoints {
    std::wstring oauth;
    std::wstring api;
    std::wstring ctdt;
    std::wstring idata;
    std::wstring push;
};

struct AccountState {
    AccountState();
    ~AccountState();
    AccountState(const AccountState&) = delete;
    AccountState& operator=(const AccountState&) = delete;

    CAccountCallback* callback = nullptr;  // first: the transport reaches it
    volatile LONG stop = 0;                // set at tear-down; aborts running transfers
    std::wstring reportText;

    // The credentials of the next password login, or the pair of the next token login.
    std::wstring loginUserName;
    std::wstring loginPassword;
    std::wstring savedToken;
    std::wstring savedTokenSecret;

    Endpoints endpoints;
    Endpoints builtin;  // before update.cfg (the archive requests keep "idata" from here)

    HANDLE loginThread = nullptr;
    HANDLE logoutThread = nullptr;
    HANDLE syncStatusThread = nullptr;
    volatile LONG loginGeneration = 0;    // a new interactive login supersedes a running one
    std::vector<HANDLE> retiredThreads;   // superseded threads, joined at tear-down
    CriticalSection threadLock;           // the handle fields above

    std::wstring appName;
    std::wstring loginRecordPath;  // lwli.dat
    std::wstring loginConfigPath;  // lwli.cfg
    std::wstring syncFolder;       // syndata\ (with the trailing "\")

    LoginInfo login;
    CriticalSection loginLock;  // every text and number of `login`
    std::int32_t autoLogin = 1;

    std::vector<SyncApp> syncApps;
    CriticalSection syncAppsLock;

    // Software synchronisation: the queue of changes, the server's list (replaced whole
    // under its lock, so a reader never sees half of it) and the threads.
    std::vector<SyncApp> syncQueue;
    CriticalSection syncQueueLock;
    std::vector<AppTarget> serverApps;
    CriticalSection serverAppsLock;
    HANDLE syncLoopThread = nullptr;
    HANDLE softwareListThread = nullptr;

    std::vector<std::wstring> nannyApps;
    CriticalSection nannyLock;

    std::wstring machineId;
    CriticalSection machineIdLock;

    // Partner codes ("-1" unless the registry names them), sent by the reports.
    std::wstring partnerMain = L"-1";
    std::wstring partnerSecond = L"-1";
    // The same codes as numbers (0 unless named); the software list's "channel".
    std::uint32_t partnerCode = 0;
    std::uint32_t partnerCode1 = 0;

    // Run reports: the queue, its lock, the one report thread; the heartbeat threads.
    std::vector<std::wstring> runQueue;
    CriticalSection runLock;
    HANDLE runReportThread = nullptr;
    std::vector<HANDLE> heartbeatThreads;

    // Shared login objects of this process (created by the first publisher of the session).
    std::int32_t sharedOwner = 0;
    HANDLE sharedExists = nullptr;
    HANDLE sharedLock = nullptr;
    HANDLE sharedMapping = nullptr;
    void* sharedView = nullptr;
    DWORD sharedSize = 2048;

    // --- construction and files
    // Stores the callback and host name, builds the paths, makes syndata\ and loads the
    // saved login.
    void InitPaths(CAccountCallback* cb, const wchar_t* hostName);
    void SetOAuthServer(const wchar_t* text);
    HRESULT SetAutoLogin(int flag);
    int ReadAutoLogin();

    // --- login threads
    HRESULT StartLogin(const wchar_t* user, const wchar_t* password, bool automatic);
    HRESULT StartTokenLogin(const wchar_t* token, const wchar_t* secret);
    HRESULT StartLogout();
    int StartSyncStatusThread();

    // --- requests (run on the calling thread)
    HRESULT Login(bool useSaved);
    HRESULT TokenLogin(bool useSaved);
    int GetUserInfo(const std::wstring& token, const std::wstring& secret, int* codeOut);
    HRESULT Logout();
    HRESULT GetSyncAppStatus();

    // --- software synchronisation
    // Queues a change (0 add, 1 delete); S_FALSE while nobody is (or was) signed in.
    HRESULT QueueSyncChange(int changeState, const wchar_t* id);
    HRESULT StartSoftwareList();
    int SyncAfterLogin();
    // One "/api/software_list" request; reports type 9 to the callback.
    void RequestSoftwareList(bool anonymous);
    int SendSoftwareSync(const std::vector<SyncApp>& apps);
    int SendSoftwareDelete(const wchar_t* id);
    void KeepSyncedApp(const SyncApp& app);
    // One cycle of the synchronisation thread (`cycle` is its counter).
    void SyncCycle(int* cycle);
    std::vector<AppTarget> CopyServerApps();

    // --- run reports, heartbeat, login jump
    HRESULT QueueRunReport(const wchar_t* id);
    HRESULT StartHeartbeat(const wchar_t* text);
    HRESULT SendRunSoft(const std::wstring& id);
    HRESULT SendHeartbeat(const wchar_t* text);
    // The signed "/user/jump" address; empty while nobody is signed in.
    std::wstring BuildLoginJumpUrl(const wchar_t* callbackText);

    // --- saved files
    int SaveLoginRecord();
    void LoadLoginRecord();
    void SaveSyncAppList();
    void LoadSyncAppList();

    // --- shared login information
    int PublishLoginInfo(bool loggedIn);
    int CreateSharedLogin();
    void CloseSharedLogin();

    // --- machine identity (fills `machineId` once)
    int GetMachineId(wchar_t* buffer);

    // A copy of the login record taken under its lock.
    LoginInfo CopyLogin();
    bool Stopping() const { return stop != 0; }
    // On a login thread: a newer interactive login has replaced this one (it reports
    // nothing more). False on every other thread.
    bool Superseded() const;

private:
    HRESULT StartThread(LPTHREAD_START_ROUTINE routine, void* parameter, HANDLE* slot);
    void JoinThreads();
};

// The built-in endpoints (settings of the secrets file, else hosts under ".invalid"),
// then update.cfg's "url" of oauth, api, ctdt and idata.
void LoadServerUrls(AccountState* state);

}  // namespace gryd
