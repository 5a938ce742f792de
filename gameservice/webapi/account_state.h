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
#include <map>
#include <string>
#include <vector>

#include "critical_section.h"

struct InfoPushRecord;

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
    // The request-token step of the authorisation `key` succeeded (its callback address).
    virtual int onAuthorizationStep(const wchar_t*, const wchar_t*) { return 0; }
    // The access-token step of `key` ended: 0 success, 10 failure.
    virtual int onAuthorizationEnd(int, const wchar_t*) { return 0; }
    // A pushed message (status 0); the record is the caller's for the call only.
    virtual int onInfoPush(int, InfoPushRecord*) { return 0; }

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

// One authorisation, by its key: texts of the two steps and their threads.
struct AuthorizationRecord {
    std::wstring consumer;
    std::wstring requestToken;
    std::wstring requestTokenSecret;
    std::wstring callback;
    std::wstring accessToken;
    std::wstring accessTokenSecret;
    HANDLE requestThread = nullptr;
    HANDLE accessThread = nullptr;
    // Raised to end the running step of this record (a new completeAuthorization).
    volatile LONG requestGeneration = 0;
    volatile LONG accessGeneration = 0;
};

// One saved-game archive of the user.
struct ArchiveEntry {
    std::wstring appId;
    std::wstring versionName;
    std::wstring size;
    std::wstring updateTime;
};

// The endpoints of the web API.
struct Endpoints {
    std::wstring oauth;
    std::wstring api;
    std::wstring ctdt;
    std::wstring idata;
    std::wstring push;
};

// Counted: the owner holds one reference and every thread it starts holds one, so that a
// thread the tear-down could not wait for still finds its state; the last one frees it.
struct AccountState {
    AccountState();
    ~AccountState();
    AccountState(const AccountState&) = delete;
    AccountState& operator=(const AccountState&) = delete;

    void AddRef() { InterlockedIncrement(&refs_); }
    void Release() {
        if (InterlockedDecrement(&refs_) == 0) delete this;
    }
    // The owner's end: stops and joins the threads (bounded), detaches the callback so a
    // thread that outlives the join reports nothing, and lets go of the owner's reference.
    void Retire();
    // Calls `call` with the callback unless it is detached; a detach waits for a call
    // under way.
    template <class Call>
    void Notify(Call call) {
        Hold hold(callbackLock);
        if (callback) call(callback);
    }
    // Bounds the join of Shutdown (tests; 10 s otherwise), and counts the live states.
    static void SetJoinTimeoutForTest(DWORD ms);
    static LONG LiveForTest();

    CAccountCallback* callback = nullptr;  // first: the transport reaches it (see Notify)
    CriticalSection callbackLock;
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

    // Information push and feedback: the client texts, the counter file (its
    // read-modify-write under infoFileLock) and the threads.
    std::wstring clientText1;
    std::wstring clientText2;
    std::wstring infoPushPath;  // infopush.cfg
    CriticalSection infoFileLock;
    HANDLE infoThread = nullptr;
    std::vector<HANDLE> feedbackThreads;

    // Authorisations by key (ordinal order of the key's code units), under authLock.
    std::map<std::wstring, AuthorizationRecord> authorizations;
    CriticalSection authLock;

    // The archive list of the last list request.
    std::vector<ArchiveEntry> archives;
    CriticalSection archiveLock;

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

    // --- information push and feedback
    HRESULT StartInfoRequest(const wchar_t* address);
    HRESULT StartFeedback(const wchar_t* messageId, const wchar_t* buttonId);
    // 1 when a message went to the callback.
    int RequestInfo(const wchar_t* address);
    int SendFeedback(const wchar_t* messageId, const wchar_t* buttonId);
    void SetClientStrings(const wchar_t* text1, const wchar_t* text2);
    void MarkInfoShown(const wchar_t* id);
    // The counter lists of infopush.cfg: 0 "unsuccess", 1 "success", 2 "delay".
    void ReadInfoCounterSection(int number, std::vector<std::wstring>* list);
    void WriteInfoCounterSection(int number, const std::vector<std::wstring>& list);
    void ClearInfoCounterSection(int number);
    int AddInfoCounterItem(const wchar_t* id, int number);
    int RemoveUnsuccessItem(const wchar_t* id);

    // --- authorisation
    // S_OK started; S_FALSE refused (its request step still runs); E_FAIL without a key.
    HRESULT RequestAuthorization(const wchar_t* consumer, const wchar_t* key);
    // 1 started, 0 when no record has the key.
    int CompleteAuthorization(const wchar_t* key);
    int RunRequestTokenStep(const std::wstring& key, LONG generation);
    int RunAccessTokenStep(const std::wstring& key, LONG generation);
    int FetchRequestToken(const std::wstring& consumer, const std::wstring* key, AuthorizationRecord* record);
    int FetchAccessToken(const std::wstring& consumer, AuthorizationRecord* record);
    bool AuthorizationSuperseded(const std::wstring& key, bool accessStep, LONG generation);
    // A copy of the record of `key` taken under authLock; false when there is none.
    bool CopyAuthorization(const std::wstring& key, AuthorizationRecord* copy);

    // --- game archives (on the caller's thread): 0 success, 1 failure, 2 an argument
    // missing, 4 nobody signed in
    int GetArchives();
    int ComparisonDownload(const wchar_t* appId, const wchar_t* target);
    int DownloadArchive(const wchar_t* appId, const wchar_t* target);
    int UploadArchive(const wchar_t* appId, const wchar_t* firstFile, const wchar_t* archiveFile,
                      const wchar_t* versionName);
    int ChangeVersionName(const wchar_t* appId, const wchar_t* versionName);
    std::vector<ArchiveEntry> CopyArchives();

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
    // Waits `ms` on the service clock; false when the stop flag ended the wait.
    bool Pause(DWORD ms);
    // Sets the stop flag and joins every thread (bounded); the destructor does it too.
    void Shutdown();
    // On a login thread: a newer interactive login has replaced this one (it reports
    // nothing more). False on every other thread.
    bool Superseded() const;

private:
    HRESULT StartThread(LPTHREAD_START_ROUTINE routine, void* parameter, HANDLE* slot);
    // Starts a thread of a kind that may run several at once, kept in `list` (under
    // threadLock) until it has ended; the ended ones are closed on the way.
    HRESULT StartListedThread(LPTHREAD_START_ROUTINE routine, void* parameter, std::vector<HANDLE>* list);
    void JoinThreads();
    bool joined_ = false;
    volatile LONG refs_ = 1;
};

// The built-in endpoints (settings of the secrets file, else hosts under ".invalid"),
// then update.cfg's "url" of oauth, api, ctdt and idata.
void LoadServerUrls(AccountState* state);

}  // namespace gryd
