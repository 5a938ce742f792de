// Run reports and the heartbeat: "/api/run_soft" for each started application, sent in
// order by one report thread every two seconds, and "/api/heartbeat" on a thread per call.
// Both are signed with the consumer secret on both sides of the key and only logged.
// Also the login jump address, which is signed like a request but never sent.
#include "http_transport.h"  // first: winsock2.h before windows.h

#include <objbase.h>

#include <new>

#include "account_state.h"
#include "service_env.h"
#include "service_log.h"
#include "service_secrets.h"
#include "webapi_requests.h"

namespace gryd {
namespace {

const wchar_t kLog[] = L"qloginRuninfo";
constexpr DWORD kReportPauseMs = 2000;

struct HeartbeatParameter {
    AccountState* state;
    std::wstring text;
};

DWORD WINAPI RunReportThread(void* p) {
    AccountState* state = static_cast<AccountState*>(p);
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    while (!state->Stopping()) {
        std::vector<std::wstring> batch;
        {
            Hold hold(state->runLock);
            batch.swap(state->runQueue);
        }
        for (const std::wstring& id : batch) {
            if (state->Stopping()) break;
            state->SendRunSoft(id);
        }
        state->Pause(kReportPauseMs);
    }
    if (SUCCEEDED(init)) CoUninitialize();
    return 0;
}

DWORD WINAPI HeartbeatThread(void* p) {
    HeartbeatParameter* parameter = static_cast<HeartbeatParameter*>(p);
    parameter->state->SendHeartbeat(parameter->text.c_str());
    delete parameter;
    return 0;
}

// The parameters both reports share; `bySaved` picks the saved-login word (heartbeat)
// instead of the signed-in word (run report) for the token and the user number.
void AddReportParameters(AccountState* state, SignedRequest* request, bool bySaved) {
    const LoginInfo l = state->CopyLogin();
    const bool user = bySaved ? l.savedLogin != 0 : l.loggedIn != 0;
    request->params.Add(L"oauth_token", user ? l.token : L"");
    request->params.Add(L"lw", user ? std::to_wstring(l.lwid) : L"");
    wchar_t id[50] = {};
    state->GetMachineId(id);
    request->params.Add(L"uuid", id);
    std::wstring product;
    {
        Hold hold(state->loginLock);
        product = state->reportText;
    }
    request->params.Add(L"mainchnl", state->partnerMain);
    request->params.Add(L"secchnl", state->partnerSecond);
    request->params.Add(L"productinfo", product);
}

// Signs with the consumer secret as the second key part as well.
int SendConsumerSigned(AccountState* state, SignedRequest* request, ResponseBuffer* buffer) {
    std::wstring secret;
    if (!ReadConsumerSecret(&secret)) {
        LogPrintf(kLog, 2, L"[WebApi] ConsumerSecret of gryd_secrets.ini is missing or not 32 characters: nothing sent");
        return kNotSigned;
    }
    request->keySecret = secret;
    WipeSecret(&secret);
    return SendSignedGet(state, request, buffer, kLog);
}

void LogOutcome(const wchar_t* name, int transfer, int parsed, const ReplyStatus& status) {
    if (transfer != 200)
        LogPrintf(kLog, 2, L"%s failed! nRetCode=%d", name, transfer);
    else if (!parsed)
        LogPrintf(kLog, 2, L"%s failed! errcode=%d, descript=%s", name, status.code, status.description.c_str());
    else
        LogPrintf(kLog, 5, L"%s success!\r\n", name);
}

// One report to the statistics server: the shared parameters, `key`=`value`, and the
// outcome logged under `name` (the caller is not told; a report is never retried).
void SendReport(AccountState* state, const wchar_t* path, const wchar_t* name, bool bySaved, const wchar_t* key,
                const wchar_t* value) {
    SignedRequest request;
    request.baseUrl = state->endpoints.ctdt + path;
    AddReportParameters(state, &request, bySaved);
    request.params.Add(key, value);
    ResponseBuffer buffer;
    const int transfer = SendConsumerSigned(state, &request, &buffer);
    ReplyStatus status;
    const int parsed = transfer == 200 ? ParseReplyEnvelope(&buffer, &status) : 0;
    LogOutcome(name, transfer, parsed, status);
}

}  // namespace

HRESULT AccountState::QueueRunReport(const wchar_t* id) {
    if (!id || !*id) return E_FAIL;
    {
        Hold hold(runLock);
        runQueue.push_back(id);
    }
    Hold hold(threadLock);
    if (!runReportThread) StartThread(RunReportThread, this, &runReportThread);
    return S_OK;
}

HRESULT AccountState::StartHeartbeat(const wchar_t* text) {
    if (!text) return S_FALSE;
    HeartbeatParameter* parameter = new (std::nothrow) HeartbeatParameter{this, text};
    if (!parameter) return E_FAIL;
    if (FAILED(StartListedThread(HeartbeatThread, parameter, &heartbeatThreads))) {
        delete parameter;
        return E_FAIL;
    }
    return S_OK;
}

HRESULT AccountState::SendRunSoft(const std::wstring& id) {
    if (id.empty()) return E_FAIL;
    SendReport(this, L"/api/run_soft", L"run_soft", false, L"app_id", id.c_str());
    return S_OK;
}

std::wstring AccountState::BuildLoginJumpUrl(const wchar_t* callbackText) {
    const LoginInfo l = CopyLogin();
    if (!l.loggedIn) return std::wstring();
    std::wstring secret;
    if (!ReadConsumerSecret(&secret)) return std::wstring();
    SignedRequest request;
    request.baseUrl = endpoints.oauth + L"/user/jump";
    request.params.Add(L"oauth_token", l.token);
    request.params.Add(L"lw", std::to_wstring(l.lwid));
    request.params.Add(L"callback", callbackText ? callbackText : L"");
    request.keySecret = l.tokenSecret;
    std::wstring url = SignAndPack(&request, secret);
    WipeSecret(&secret);
    WipeSecret(&request.keySecret);
    return url;
}

HRESULT AccountState::SendHeartbeat(const wchar_t* text) {
    if (!text) return E_FAIL;
    SendReport(this, L"/api/heartbeat", L"run_soft_heartbeat", true, L"app_ids", text);
    return S_OK;
}

}  // namespace gryd
