/*
 * Runs an account's login, logout and sync-status work on background threads and ties the life of
 * the shared state to them. StartThread takes a reference for each thread and CountedThread drops
 * it, while the handles sit in slots and lists guarded by threadLock until JoinThreads collects
 * them. InitPaths comes before a login, since it sets the callback without which StartLogin and
 * StartTokenLogin fail. A login thread carries the generation it was started for, so a newer
 * interactive login can overrule it. Retire ends it all: stop, join, detach the callback, drop the
 * owner's reference.
 */
#include "http_transport.h"  // first: winsock2.h before windows.h

#include "account_state.h"

#include <objbase.h>

#include <cwchar>
#include <new>

#include "client_config.h"
#include "data_folders.h"
#include "machine_identity.h"
#include "service_env.h"
#include "service_log.h"
#include "service_secrets.h"

namespace gryd {
namespace {

// A thread that does not notice the stop flag in this time is left to end by itself: it
// holds a reference, so its state lives until it has.
constexpr DWORD kJoinMs = 10000;
volatile DWORD g_joinMs = kJoinMs;
volatile LONG g_live = 0;

// Passes from StartThread to CountedThread, which frees it; StartThread frees it itself only when
// CreateThread fails.
struct ThreadStart {
    AccountState* state;
    LPTHREAD_START_ROUTINE routine;
    void* parameter;
};

DWORD WINAPI CountedThread(void* p) {
    const ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    const DWORD result = start.routine(start.parameter);
    // Retire empties the slots before it drops its own reference, so a destructor that runs from
    // here does not find this thread's handle to wait on.
    start.state->Release();  // may be the last reference
    return result;
}

struct LoginParameter {
    AccountState* state;
    bool useSaved;
    bool tokenLogin;
    LONG generation;
};

// The generation a login thread runs for; -1 on every other thread.
thread_local LONG t_generation = -1;

DWORD WINAPI LoginThread(void* p) {
    LoginParameter* parameter = static_cast<LoginParameter*>(p);
    // Set before any login work, because Superseded() compares this thread's value with the
    // current generation.
    t_generation = parameter->generation;
    SetThreadCancelProbe([](AccountState* state) { return state->Superseded(); });
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (parameter->tokenLogin)
        parameter->state->TokenLogin(parameter->useSaved);
    else
        parameter->state->Login(parameter->useSaved);
    delete parameter;
    // Balances only a successful CoInitializeEx; S_FALSE, meaning COM was already initialized on
    // the thread, counts as success and needs the call too.
    if (SUCCEEDED(init)) CoUninitialize();
    return 0;
}

DWORD WINAPI LogoutThread(void* p) {
    AccountState* state = static_cast<AccountState*>(p);
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    state->Logout();
    if (SUCCEEDED(init)) CoUninitialize();
    return 0;
}

DWORD WINAPI SyncStatusThread(void* p) {
    AccountState* state = static_cast<AccountState*>(p);
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    // Works on a copy, so loginLock is not held during the requests.
    const LoginInfo login = state->CopyLogin();
    state->GetUserInfo(login.token, login.tokenSecret, nullptr);
    state->GetSyncAppStatus();
    if (SUCCEEDED(init)) CoUninitialize();
    return 0;
}

// A zero wait only polls the handle; an empty slot counts as not running.
bool Running(HANDLE thread) { return thread && WaitForSingleObject(thread, 0) == WAIT_TIMEOUT; }

// The compiled-in hosts lie under ".invalid": an installation names its servers in the
// secrets file or update.cfg.
const wchar_t* const kBuiltinHosts[5] = {L"http://oauth.lorrow.invalid", L"http://api.lorrow.invalid",
                                          L"http://ctdt.lorrow.invalid", L"http://idata.lorrow.invalid",
                                          L"http://push.lorrow.invalid"};
// Shares its order with kBuiltinHosts and Field: index 2 is ctdt in all three, so a change to one
// must be made in the others.
const wchar_t* const kEndpointNames[5] = {L"oauth", L"api", L"ctdt", L"idata", L"push"};

std::wstring* Field(Endpoints* e, int i) {
    std::wstring* fields[5] = {&e->oauth, &e->api, &e->ctdt, &e->idata, &e->push};
    return fields[i];
}

}  // namespace

AccountState::AccountState() {
    InterlockedIncrement(&g_live);
    for (int i = 0; i < 5; ++i) {
        std::wstring value;
        // The value goes into both sets: endpoints may be changed later, while builtin keeps the
        // default from which LoadServerUrls starts again.
        if (!ReadServiceSecret(L"Servers", kEndpointNames[i], &value)) value = kBuiltinHosts[i];
        *Field(&builtin, i) = value;
        *Field(&endpoints, i) = value;
    }
}

AccountState::~AccountState() {
    // After Retire this finds the slots and lists already empty and has nothing to wait for.
    Shutdown();
    WipeSecret(&loginPassword);
    WipeSecret(&savedTokenSecret);
    WipeSecret(&login.password);
    WipeSecret(&login.tokenSecret);
    InterlockedDecrement(&g_live);
}

void AccountState::SetJoinTimeoutForTest(DWORD ms) { g_joinMs = ms ? ms : kJoinMs; }

LONG AccountState::LiveForTest() { return g_live; }

// The callback goes after the join and under its lock, so a thread that outlived the time limit no
// longer finds it. The caller must not touch the object afterwards, as Release may destroy it.
void AccountState::Retire() {
    Shutdown();
    {
        Hold hold(callbackLock);
        callback = nullptr;
    }
    Release();
}

void AccountState::Shutdown() {
    // The flag must go up before JoinThreads takes threadLock. A start already holding the lock
    // stores its handle in time to be collected; a later one is refused by StartThread.
    InterlockedExchange(&stop, 1);
    JoinThreads();
}

bool AccountState::Pause(DWORD ms) {
    return ServiceClock().Wait(ms, [](void* s) { return static_cast<AccountState*>(s)->Stopping(); }, this);
}

void AccountState::JoinThreads() {
    // Handles are moved out under the locks but waited for without them, so a thread that still
    // needs threadLock or authLock can finish.
    std::vector<HANDLE> threads;
    {
        Hold hold(threadLock);
        for (HANDLE* slot : {&loginThread, &logoutThread, &syncStatusThread, &runReportThread, &syncLoopThread,
                             &softwareListThread, &infoThread}) {
            if (*slot) threads.push_back(*slot);
            *slot = nullptr;
        }
        for (std::vector<HANDLE>* list : {&heartbeatThreads, &feedbackThreads, &retiredThreads}) {
            threads.insert(threads.end(), list->begin(), list->end());
            list->clear();
        }
    }
    {
        Hold hold(authLock);
        for (auto& entry : authorizations)
            for (HANDLE* slot : {&entry.second.requestThread, &entry.second.accessThread}) {
                if (*slot) threads.push_back(*slot);
                *slot = nullptr;
            }
    }
    // All threads share one time limit: with 10000 ms, if the first takes 7000, the next gets at
    // most 3000. Once it is spent, the rest are only polled. The unsigned subtraction stays right
    // when the tick count wraps.
    const DWORD start = GetTickCount();
    for (HANDLE thread : threads) {
        const DWORD spent = GetTickCount() - start;
        const DWORD limit = g_joinMs;
        if (WaitForSingleObject(thread, spent < limit ? limit - spent : 0) != WAIT_OBJECT_0)
            LogPrintf(L"AccountState::~AccountState", 2, L"a request thread did not end in time");
        // Closing the handle does not end the thread.
        CloseHandle(thread);
    }
}

void LoadServerUrls(AccountState* state) {
    if (!state) return;
    // Covers the first four hosts; push, at index 4, keeps the value from the constructor.
    for (int i = 0; i < 4; ++i) {
        std::wstring fallback = *Field(&state->builtin, i);
        // The statistics host is addressed on port 8000 unless update.cfg says otherwise.
        if (i == 2 && fallback.find(L':', 7) == std::wstring::npos) fallback += L":8000";
        std::wstring value;
        ReadUpdateCfg(fallback.c_str(), &value, kEndpointNames[i], L"url");
        if (!value.empty()) *Field(&state->endpoints, i) = value;
    }
}

void AccountState::InitPaths(CAccountCallback* cb, const wchar_t* hostName) {
    callback = cb;
    appName = hostName ? hostName : L"";
    HostDataFilePath(&loginRecordPath, L"lwli.dat", appName.c_str());
    HostDataFilePath(&loginConfigPath, L"lwli.cfg", appName.c_str());
    HostDataFilePath(&infoPushPath, L"infopush.cfg", appName.c_str());
    std::wstring folder;
    if (HostDataFilePath(&folder, L"syndata\\", appName.c_str())) {
        syncFolder = folder;
        CreateDirectoryChain(folder.c_str());
    }
    // Needs loginConfigPath from above; with an empty path it would settle for the default 1.
    ReadAutoLogin();
    LoadLoginRecord();
}

// Null or empty text keeps the current server. A later LoadServerUrls can overwrite the value, so
// call this after it.
void AccountState::SetOAuthServer(const wchar_t* text) {
    if (text && *text) endpoints.oauth = text;
}

// Automatic login is on by default: no path, no file or no key gives 1.
int AccountState::ReadAutoLogin() {
    autoLogin = loginConfigPath.empty() ? 1
                                        : static_cast<std::int32_t>(
                                              GetPrivateProfileIntW(L"common", L"auto", 1, loginConfigPath.c_str()));
    return autoLogin;
}

HRESULT AccountState::SetAutoLogin(int flag) {
    if (!loginConfigPath.empty())
        WritePrivateProfileStringW(L"common", L"auto", std::to_wstring(flag).c_str(), loginConfigPath.c_str());
    autoLogin = flag;
    // Turning it on saves the login record at once; turning it off deletes the record.
    if (flag)
        SaveLoginRecord();
    else if (!loginRecordPath.empty())
        DeleteFileW(loginRecordPath.c_str());
    return S_OK;
}

// If a login started at generation 3 and a newer one raised it to 4, the old thread gets true.
// Other threads hold -1 and get false.
bool AccountState::Superseded() const { return t_generation >= 0 && t_generation != loginGeneration; }

LoginInfo AccountState::CopyLogin() {
    Hold hold(loginLock);
    return login;
}

// On success the new thread owns parameter; on failure it stays the caller's and slot is
// untouched. Callers passing a member slot hold threadLock.
HRESULT AccountState::StartThread(LPTHREAD_START_ROUTINE routine, void* parameter, HANDLE* slot) {
    if (Stopping()) return E_FAIL;
    auto* start = new (std::nothrow) ThreadStart{this, routine, parameter};
    if (!start) return E_FAIL;
    // Taken before CreateThread, since the thread may run to its end and release before that call
    // returns.
    AddRef();  // the thread's own, let go when it ends
    HANDLE thread = CreateThread(nullptr, 0, &CountedThread, start, 0, nullptr);
    if (!thread) {
        delete start;
        Release();
        return E_FAIL;
    }
    *slot = thread;
    return S_OK;
}

HRESULT AccountState::StartListedThread(LPTHREAD_START_ROUTINE routine, void* parameter, std::vector<HANDLE>* list) {
    Hold hold(threadLock);
    // Finished threads go; the running ones are joined at tear-down.
    for (auto it = list->begin(); it != list->end();) {
        if (WaitForSingleObject(*it, 0) == WAIT_OBJECT_0) {
            CloseHandle(*it);
            it = list->erase(it);
        } else {
            ++it;
        }
    }
    HANDLE thread = nullptr;
    const HRESULT hr = StartThread(routine, parameter, &thread);
    if (SUCCEEDED(hr)) list->push_back(thread);
    return hr;
}

// S_FALSE means no thread was started: the name or password was empty, or an automatic login met a
// running one.
HRESULT AccountState::StartLogin(const wchar_t* user, const wchar_t* password, bool automatic) {
    if (!callback || !user || !password) return E_FAIL;
    if (!*user || !*password) {
        // Reported before threadLock is taken, so the callback runs without it.
        Notify([&](CAccountCallback* cb) { cb->onResult(automatic ? 3 : 2, 2); });
        return S_FALSE;
    }
    Hold hold(threadLock);
    if (Running(loginThread)) {
        if (automatic) return S_FALSE;
        // A new interactive login supersedes the running one: its transfer ends and it
        // reports nothing; it is joined at tear-down.
        InterlockedIncrement(&loginGeneration);
        retiredThreads.push_back(loginThread);
        loginThread = nullptr;
    } else if (loginThread) {
        CloseHandle(loginThread);
        loginThread = nullptr;
    }
    {
        // Locks nest as threadLock, then loginLock; taking them the other way round elsewhere
        // could deadlock.
        Hold login(loginLock);
        loginUserName = user;
        loginPassword = password;
        // Password and token logins exclude each other: this clears the saved token,
        // StartTokenLogin clears the name and password.
        WipeSecret(&savedToken);
        WipeSecret(&savedTokenSecret);
    }
    // Read under threadLock and after the increment above, so the new thread carries the current
    // generation.
    LoginParameter* parameter = new (std::nothrow) LoginParameter{this, automatic, false, loginGeneration};
    if (!parameter) return E_OUTOFMEMORY;
    const HRESULT hr = StartThread(LoginThread, parameter, &loginThread);
    if (FAILED(hr)) delete parameter;
    return hr;
}

HRESULT AccountState::StartTokenLogin(const wchar_t* token, const wchar_t* secret) {
    if (!callback || !token || !secret) return E_FAIL;
    if (!*token || !*secret) {
        Notify([](CAccountCallback* cb) { cb->onResult(3, 2); });
        return S_FALSE;
    }
    Hold hold(threadLock);
    // Unlike an interactive StartLogin, a token login gives way to a running login and leaves the
    // generation alone.
    if (Running(loginThread)) return S_FALSE;
    if (loginThread) CloseHandle(loginThread);
    loginThread = nullptr;
    {
        Hold login(loginLock);
        savedToken = token;
        savedTokenSecret = secret;
        WipeSecret(&loginUserName);
        WipeSecret(&loginPassword);
    }
    LoginParameter* parameter = new (std::nothrow) LoginParameter{this, true, true, loginGeneration};
    if (!parameter) return E_OUTOFMEMORY;
    const HRESULT hr = StartThread(LoginThread, parameter, &loginThread);
    if (FAILED(hr)) delete parameter;
    return hr;
}

HRESULT AccountState::StartLogout() {
    Hold hold(threadLock);
    if (Running(logoutThread)) return S_OK;
    if (logoutThread) CloseHandle(logoutThread);
    logoutThread = nullptr;
    StartThread(LogoutThread, this, &logoutThread);
    return S_OK;
}

int AccountState::StartSyncStatusThread() {
    {
        Hold login(loginLock);
        // The Hold named login hides the member in this scope, hence this->. Its block closes
        // before threadLock is taken, which keeps the lock order of StartLogin.
        if (!this->login.loggedIn) return 1;
    }
    Hold hold(threadLock);
    if (syncStatusThread) {
        // A running query does not block a new one; its handle moves to retiredThreads so that
        // JoinThreads still waits for it.
        if (Running(syncStatusThread))
            retiredThreads.push_back(syncStatusThread);
        else
            CloseHandle(syncStatusThread);
    }
    syncStatusThread = nullptr;
    StartThread(SyncStatusThread, this, &syncStatusThread);
    return 0;
}

// The buffer must hold 50 characters. The id is fetched on the first call and cached; an empty
// result is fetched again next time.
int AccountState::GetMachineId(wchar_t* buffer) {
    if (!buffer) return 0;
    Hold hold(machineIdLock);
    if (machineId.empty()) {
        wchar_t id[50] = {};
        GetMachineIdString(id);
        machineId = id;
    }
    wcsncpy(buffer, machineId.c_str(), 49);
    // wcsncpy adds no terminator when the id has 49 characters or more.
    buffer[49] = L'\0';
    return 1;
}

}  // namespace gryd
