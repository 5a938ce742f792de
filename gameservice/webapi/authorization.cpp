// OAuth authorisation in three steps, several at once, each named by the caller's key:
// "/api/request_token" gives a request token and the address where the user authorises
// it (event 151); "/api/access_token" exchanges it for an access token pair, and the user
// information request signs the account in with that pair (event 152).
//
// The map of records is guarded by authLock; a step thread copies its record out, runs
// its request without the lock and writes its texts back. A step that is replaced (a new
// completeAuthorization of the same key) or the tear-down ends its transfer through the
// thread's cancel probe; a replaced step reports nothing.
#include "http_transport.h"  // first: winsock2.h before windows.h

#include <objbase.h>

#include <cwchar>
#include <initializer_list>
#include <new>
#include <utility>

#include "account_state.h"
#include "service_log.h"
#include "webapi_requests.h"
#include "xmlcfg.h"
#include "service_secrets.h"

namespace gryd {
namespace {

const wchar_t kLog[] = L"qlogin";

struct StepParameter {
    AccountState* state;
    std::wstring key;
    LONG generation;
    bool access;
};

// The step the calling thread runs, for its cancel probe.
thread_local const StepParameter* t_step = nullptr;

bool StepReplaced(AccountState* state) {
    return t_step && state->AuthorizationSuperseded(t_step->key, t_step->access, t_step->generation);
}

DWORD WINAPI StepThread(void* p) {
    StepParameter* parameter = static_cast<StepParameter*>(p);
    t_step = parameter;
    SetThreadCancelProbe(StepReplaced);
    const HRESULT init = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (parameter->access)
        parameter->state->RunAccessTokenStep(parameter->key, parameter->generation);
    else
        parameter->state->RunRequestTokenStep(parameter->key, parameter->generation);
    if (SUCCEEDED(init)) CoUninitialize();
    SetThreadCancelProbe(nullptr);
    t_step = nullptr;
    delete parameter;
    return 0;
}

bool Running(HANDLE thread) { return thread && WaitForSingleObject(thread, 0) == WAIT_TIMEOUT; }

// The children of "token" under "result" into the fields named; whatever the envelope
// says, and a child without text leaves its field.
int ParseTokenReply(ResponseBuffer* buffer, ReplyStatus* status,
                    std::initializer_list<std::pair<const wchar_t*, std::wstring*>> fields) {
    return ParseEnvelope(buffer, status, nullptr, [&fields](const xmlcfg::XmlNode* child, int) {
        if (wcscmp(child->name, L"token") != 0) return;
        for (std::int32_t i = 0; i < child->childCount; ++i) {
            const xmlcfg::XmlNode* e = child->children[i];
            if (!e->text) continue;
            for (const auto& field : fields)
                if (wcscmp(e->name, field.first) == 0) *field.second = e->text;
        }
    });
}

}  // namespace

int ParseRequestTokenReply(ResponseBuffer* buffer, ReplyStatus* status, AuthorizationRecord* record) {
    if (!record) return 0;
    return ParseTokenReply(buffer, status,
                           {{L"request_token", &record->requestToken},
                            {L"secret", &record->requestTokenSecret},
                            {L"callback", &record->callback}});
}

int ParseAccessTokenReply(ResponseBuffer* buffer, ReplyStatus* status, AuthorizationRecord* record) {
    if (!record) return 0;
    return ParseTokenReply(buffer, status,
                           {{L"access_token", &record->accessToken}, {L"secret", &record->accessTokenSecret}});
}

bool AccountState::AuthorizationSuperseded(const std::wstring& key, bool accessStep, LONG generation) {
    Hold hold(authLock);
    const auto it = authorizations.find(key);
    if (it == authorizations.end()) return true;
    return (accessStep ? it->second.accessGeneration : it->second.requestGeneration) != generation;
}

HRESULT AccountState::RequestAuthorization(const wchar_t* consumer, const wchar_t* key) {
    const std::wstring name = key ? key : L"";
    Hold hold(authLock);
    auto it = authorizations.find(name);
    if (it == authorizations.end()) {
        it = authorizations.emplace(name, AuthorizationRecord()).first;
        it->second.consumer = consumer ? consumer : L"";
    } else {
        AuthorizationRecord& record = it->second;
        if (Running(record.requestThread)) return S_FALSE;
        if (record.requestThread) CloseHandle(record.requestThread);
        record.requestThread = nullptr;
        if (consumer) record.consumer = consumer;
    }
    AuthorizationRecord& record = it->second;
    StepParameter* parameter = new (std::nothrow) StepParameter{this, name, ++record.requestGeneration, false};
    if (!parameter) return E_OUTOFMEMORY;
    const HRESULT hr = StartThread(StepThread, parameter, &record.requestThread);
    if (FAILED(hr)) delete parameter;
    return hr;
}

int AccountState::CompleteAuthorization(const wchar_t* key) {
    const std::wstring name = key ? key : L"";
    Hold hold(authLock);
    const auto it = authorizations.find(name);
    if (it == authorizations.end()) return 0;
    AuthorizationRecord& record = it->second;
    // A running access step is replaced: its transfer ends and it reports nothing; it is
    // joined at tear-down.
    ++record.accessGeneration;
    if (Running(record.accessThread)) {
        Hold threads(threadLock);
        retiredThreads.push_back(record.accessThread);
    } else if (record.accessThread) {
        CloseHandle(record.accessThread);
    }
    record.accessThread = nullptr;
    StepParameter* parameter = new (std::nothrow) StepParameter{this, name, record.accessGeneration, true};
    if (!parameter) return 0;
    if (FAILED(StartThread(StepThread, parameter, &record.accessThread))) {
        delete parameter;
        return 0;
    }
    return 1;
}

bool AccountState::CopyAuthorization(const std::wstring& key, AuthorizationRecord* copy) {
    Hold hold(authLock);
    const auto it = authorizations.find(key);
    if (it == authorizations.end()) return false;
    *copy = it->second;
    return true;
}

int AccountState::RunRequestTokenStep(const std::wstring& key, LONG generation) {
    AuthorizationRecord copy;
    if (!CopyAuthorization(key, &copy)) return 0;
    const int fetched = FetchRequestToken(copy.consumer, &key, &copy);
    {
        Hold hold(authLock);
        const auto it = authorizations.find(key);
        if (it != authorizations.end() && it->second.requestGeneration == generation) {
            it->second.requestToken = copy.requestToken;
            it->second.requestTokenSecret = copy.requestTokenSecret;
            it->second.callback = copy.callback;
        }
    }
    WipeSecret(&copy.requestTokenSecret);
    WipeSecret(&copy.accessTokenSecret);
    if (!fetched || Stopping() || AuthorizationSuperseded(key, false, generation)) return 0;
    Notify([&](CAccountCallback* cb) { cb->onAuthorizationStep(copy.callback.c_str(), key.c_str()); });
    return 1;
}

int AccountState::RunAccessTokenStep(const std::wstring& key, LONG generation) {
    AuthorizationRecord copy;
    if (!CopyAuthorization(key, &copy)) return 0;
    const int fetched = FetchAccessToken(copy.consumer, &copy);
    if (Stopping() || AuthorizationSuperseded(key, true, generation)) {
        WipeSecret(&copy.requestTokenSecret);
        WipeSecret(&copy.accessTokenSecret);
        return 0;
    }
    {
        Hold hold(authLock);
        const auto it = authorizations.find(key);
        if (it != authorizations.end()) {
            it->second.accessToken = copy.accessToken;
            it->second.accessTokenSecret = copy.accessTokenSecret;
        }
    }
    int code = 10;
    if (fetched) {
        // Signs the account in with the new pair and reports its own outcome (type 17).
        GetUserInfo(copy.accessToken, copy.accessTokenSecret, nullptr);
        code = 0;
    }
    WipeSecret(&copy.requestTokenSecret);
    WipeSecret(&copy.accessTokenSecret);
    if (Stopping() || AuthorizationSuperseded(key, true, generation)) return 0;
    Notify([&](CAccountCallback* cb) { cb->onAuthorizationEnd(code, key.c_str()); });
    return 1;
}

int AccountState::FetchRequestToken(const std::wstring& consumer, const std::wstring* key, AuthorizationRecord* record) {
    if (!record) return 0;
    SignedRequest request;
    request.baseUrl = endpoints.oauth + L"/api/request_token";
    if (!consumer.empty()) request.params.Add(L"consumer", consumer);
    if (key && !key->empty()) request.params.Add(L"z", *key);
    ResponseBuffer buffer;
    const int transfer = SendSignedGet(this, &request, &buffer, kLog);
    if (transfer != 200) return 0;
    ReplyStatus status;
    return ParseRequestTokenReply(&buffer, &status, record);
}

int AccountState::FetchAccessToken(const std::wstring& consumer, AuthorizationRecord* record) {
    if (!record) return 0;
    SignedRequest request;
    request.baseUrl = endpoints.oauth + L"/api/access_token";
    if (!consumer.empty()) request.params.Add(L"consumer", consumer);
    request.params.Add(L"oauth_token", record->requestToken);
    request.keySecret = record->requestTokenSecret;
    ResponseBuffer buffer;
    const int transfer = SendSignedGet(this, &request, &buffer, kLog);
    if (transfer != 200) return 0;
    ReplyStatus status;
    return ParseAccessTokenReply(&buffer, &status, record);
}

}  // namespace gryd
