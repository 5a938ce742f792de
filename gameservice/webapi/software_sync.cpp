// Software synchronisation: the user's application list on the server and this machine's
// changes to it. Changes are queued by the caller and sent by one synchronisation thread
// (a cycle a second, a retry pass every 62nd cycle); the list is fetched after a login and
// on request and mirrored into the desktop library by the account callback (type 9).
#include "http_transport.h"  // first: winsock2.h before windows.h

#include <objbase.h>

#include "account_state.h"
#include "service_env.h"
#include "service_log.h"
#include "webapi_requests.h"

namespace gryd {
namespace {

const wchar_t kLog[] = L"qloginRuninfo";
constexpr DWORD kCycleMs = 1000;
constexpr int kRetryEvery = 61;  // the counter runs 0..61: the retry pass in cycle 62, then every 62nd

// The counter lives on this thread's stack. While nobody is signed in it stands still, so the
// retry pass is counted in signed-in cycles. The pause follows the work, so slow requests stretch
// a cycle.
DWORD WINAPI SyncLoopThread(void* p) {
    AccountState* state = static_cast<AccountState*>(p);
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    int cycle = 0;
    while (!state->Stopping()) {
        if (state->CopyLogin().loggedIn) state->SyncCycle(&cycle);
        state->Pause(kCycleMs);
    }
    // Balances a successful initialisation only; S_FALSE, meaning already initialised, counts as
    // success and needs the call too.
    if (SUCCEEDED(init)) CoUninitialize();
    return 0;
}

// Fetches the list once, in the anonymous form, whereas SyncAfterLogin asks for it with the token.
DWORD WINAPI SoftwareListThread(void* p) {
    AccountState* state = static_cast<AccountState*>(p);
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    state->RequestSoftwareList(true);
    if (SUCCEEDED(init)) CoUninitialize();
    return 0;
}

// The callers below pass 0 for success and 10 for failure; type 9 is the list, 10 a delete and 11
// a sync.
void Report(AccountState* state, int type, int code) {
    state->Notify([&](CAccountCallback* cb) { cb->onResult(type, code); });
}

void ReportSync(AccountState* state, int type, int code, const wchar_t* id) {
    state->Notify([&](CAccountCallback* cb) { cb->onSyncResult(type, code, id); });
}

// The token-keyed request of the signed-in user (or the anonymous form: an empty token).
void AddUserParameters(SignedRequest* request, const LoginInfo& l, bool anonymous) {
    // The anonymous form empties just the token; the lw parameter and the signing secret are still
    // those of the login.
    request->params.Add(L"oauth_token", anonymous ? std::wstring() : l.token);
    request->params.Add(L"lw", std::to_wstring(l.lwid));
    request->keySecret = l.tokenSecret;
}

}  // namespace

// State 1 asks for a delete and 0 for a sync. S_OK means queued, not sent: the outcome arrives
// later through onSyncResult. The first queued change also starts the loop thread.
HRESULT AccountState::QueueSyncChange(int changeState, const wchar_t* id) {
    if (!id) return E_FAIL;
    // A saved login is enough to queue. The loop tests loggedIn instead, so a change made while
    // signed out waits for the next login.
    if (!CopyLogin().savedLogin) return S_FALSE;
    {
        Hold hold(syncQueueLock);
        syncQueue.push_back(SyncApp{id, std::wstring(), changeState});
    }
    Hold hold(threadLock);
    if (!syncLoopThread) StartThread(SyncLoopThread, this, &syncLoopThread);
    return S_OK;
}

HRESULT AccountState::StartSoftwareList() {
    Hold hold(threadLock);
    if (softwareListThread) {
        // A zero timeout asks whether the thread has ended without blocking while threadLock is
        // held. One that still runs is set aside and works in parallel with the new one.
        if (WaitForSingleObject(softwareListThread, 0) == WAIT_OBJECT_0)
            CloseHandle(softwareListThread);
        else
            retiredThreads.push_back(softwareListThread);  // joined at tear-down
        softwareListThread = nullptr;
    }
    return SUCCEEDED(StartThread(SoftwareListThread, this, &softwareListThread)) ? S_OK : E_FAIL;
}

int AccountState::SyncAfterLogin() {
    LoadSyncAppList();
    std::vector<SyncApp> apps;
    {
        Hold hold(syncAppsLock);
        apps.swap(syncApps);  // emptied in memory; the file keeps its content until the next save
    }
    // Deletes are sent before the list is requested, so that the reply can already reflect them.
    // The swap above lets these requests run without the lock.
    for (const SyncApp& app : apps) {
        if (Stopping()) return 1;
        if (app.state == 1) SendSoftwareDelete(app.appId.c_str());
    }
    if (!Stopping()) RequestSoftwareList(false);
    return 1;
}

// Hands out a copy, so the caller can walk through it without holding the lock.
std::vector<AppTarget> AccountState::CopyServerApps() {
    Hold hold(serverAppsLock);
    return serverApps;
}

void AccountState::RequestSoftwareList(bool anonymous) {
    const LoginInfo l = CopyLogin();
    SignedRequest request;
    request.baseUrl = endpoints.api + L"/api/software_list";
    AddUserParameters(&request, l, anonymous);
    // Both codes must be non-zero; 12 and 3 give "12-3".
    if (partnerCode && partnerCode1)
        request.params.Add(L"channel", std::to_wstring(partnerCode) + L"-" + std::to_wstring(partnerCode1));
    ResponseBuffer buffer;
    const int transfer = SendSignedGet(this, &request, &buffer, kLog);
    // Once tear-down has begun the result is dropped, with neither a callback nor a log line.
    if (Stopping()) return;
    if (transfer != 200) {
        Report(this, 9, 10);
        LogPrintf(kLog, 2, L"sync soft order failed! nRetCode=%d", transfer);
        return;
    }
    ReplyStatus status;
    if (ParseSoftwareList(&buffer, this, &status)) {
        Report(this, 9, 0);
        LogPrintf(kLog, 5, L"get soft list success!");
    } else {
        Report(this, 9, 10);
        LogPrintf(kLog, 2, L"sync soft order failed! errcode=%d, descript=%s", status.code, status.description.c_str());
    }
}

// Returns 1 when the transfer and the reply both succeed. The joined ids, such as "a,b", also
// serve as the id in the callback, so a batch gets one result.
int AccountState::SendSoftwareSync(const std::vector<SyncApp>& apps) {
    if (apps.empty()) return 0;
    std::wstring ids;
    for (size_t i = 0; i < apps.size(); ++i) {
        if (i) ids += L',';
        ids += apps[i].appId;
    }
    SignedRequest request;
    request.baseUrl = endpoints.api + L"/api/software_sync";
    request.params.Add(L"app_id", ids);
    AddUserParameters(&request, CopyLogin(), false);
    ResponseBuffer buffer;
    const int transfer = SendSignedGet(this, &request, &buffer, kLog);
    ReplyStatus status;
    const int ok = transfer == 200 && ParseReplyEnvelope(&buffer, &status) ? 1 : 0;
    ReportSync(this, 11, ok ? 0 : 10, ids.c_str());
    if (ok)
        LogPrintf(kLog, 5, L"sync soft success! appid=%s", ids.c_str());
    else if (transfer != 200)
        LogPrintf(kLog, 2, L"sync soft failed! appid=%s, nRetCode=%d", ids.c_str(), transfer);
    else
        LogPrintf(kLog, 2, L"sync soft failed! appid=%s, err: %s! ", ids.c_str(), status.description.c_str());
    return ok;
}

int AccountState::SendSoftwareDelete(const wchar_t* id) {
    if (!id) return 0;
    SignedRequest request;
    request.baseUrl = endpoints.api + L"/api/software_delete";
    AddUserParameters(&request, CopyLogin(), false);
    request.params.Add(L"app_id", id);
    ResponseBuffer buffer;
    const int transfer = SendSignedGet(this, &request, &buffer, kLog);
    if (transfer != 200) {
        ReportSync(this, 10, 10, id);
        LogPrintf(kLog, 2, L"delete soft failed! appid=%s, nRetCode=%d", id, transfer);
        return 0;
    }
    ReplyStatus status;
    if (ParseReplyEnvelope(&buffer, &status)) {
        ReportSync(this, 10, 0, id);
        LogPrintf(kLog, 5, L"delete soft success! appid=%s", id);
        return 1;
    }
    ReportSync(this, 10, 10, id);
    LogPrintf(kLog, 2, L"delete soft failed! appid=%s, err: %s! ", id, status.description.c_str());
    return 0;
}

// Appends without looking for an older entry of the same id. The change is in memory until
// SaveSyncAppList runs.
void AccountState::KeepSyncedApp(const SyncApp& app) {
    Hold hold(syncAppsLock);
    syncApps.push_back(app);
}

// The retry pass comes before the queue, so a change that fails in this cycle waits for a later
// pass instead of being sent twice in a row.
void AccountState::SyncCycle(int* cycle) {
    bool changed = false;
    if (*cycle < kRetryEvery) {
        ++*cycle;
    } else {
        *cycle = 0;
        std::vector<SyncApp> kept;
        {
            Hold hold(syncAppsLock);
            // Taking the list out frees the lock during the requests and lets KeepSyncedApp append
            // to the emptied list while this copy is walked.
            kept.swap(syncApps);
        }
        for (const SyncApp& app : kept) {
            if (Stopping()) {
                KeepSyncedApp(app);
                // Goes on instead of leaving the loop, so that the remaining entries are put back
                // as well.
                continue;
            }
            // Failed deletes, and syncs that failed (-1), are sent again.
            if (app.state == 1 && SendSoftwareDelete(app.appId.c_str()) == 1) {
                changed = true;
                continue;
            }
            if (app.state == -1 && SendSoftwareSync({app}) == 1) {
                // State 0 marks it as synced, which later retry passes carry along without
                // sending.
                KeepSyncedApp(SyncApp{app.appId, std::wstring(), 0});
                changed = true;
                continue;
            }
            // Reached by entries already synced and by those that failed again. Their state is the
            // same as before, so changed is not set.
            KeepSyncedApp(SyncApp{app.appId, std::wstring(), app.state});
        }
    }
    std::vector<SyncApp> queued;
    {
        Hold hold(syncQueueLock);
        queued.swap(syncQueue);
    }
    for (size_t i = 0; i < queued.size(); ++i) {
        const SyncApp& app = queued[i];
        if (Stopping()) {
            // Not sent: back to the front of the queue for a later cycle.
            Hold hold(syncQueueLock);
            // Starts at i, so the unsent entry itself is included. With a, b, c taken out, a stop
            // at b and d queued meanwhile, the queue becomes b, c, d.
            syncQueue.insert(syncQueue.begin(), queued.begin() + i, queued.end());
            break;
        }
        if (app.state == 1) {
            // A delete that went through leaves nothing to retry and adds no entry.
            if (SendSoftwareDelete(app.appId.c_str()) == 1) continue;
            KeepSyncedApp(SyncApp{app.appId, std::wstring(), 1});
        } else if (app.state == 0) {
            // A failed sync is kept as new (-1), so the retry pass sends it again.
            const int sent = SendSoftwareSync({app});
            KeepSyncedApp(SyncApp{app.appId, std::wstring(), sent ? 0 : -1});
        } else {
            // Other states are stored unsent; a -1 is then picked up by the retry pass.
            KeepSyncedApp(SyncApp{app.appId, std::wstring(), app.state});
        }
        changed = true;
    }
    // One save covers the whole cycle, including what was done before a stop.
    if (changed) SaveSyncAppList();
}

}  // namespace gryd
