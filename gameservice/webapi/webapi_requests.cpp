/*
 * Builds and sends the account requests, reads their XML answers and keeps the shared login and
 * software lists up to date. An operation copies what it needs from the state, sends a signed GET,
 * passes the answer through ParseEnvelope and reports a small result code to the callback. The
 * user and software parsers accept data only after a "success" of "true", so the order of elements
 * in an answer matters. Locks are held just to copy state in or out, not during a transfer. Login
 * checks for a newer login or a tear-down before it touches the shared login.
 */
#include "http_transport.h"  // first: winsock2.h before windows.h

#include "webapi_requests.h"

#include <cwchar>
#include <cwctype>
#include <string>
#include <vector>

#include "data_folders.h"
#include "hash_routines.h"
#include "service_env.h"
#include "service_log.h"
#include "service_secrets.h"
#include "xmlcfg.h"

namespace gryd {
namespace {

const wchar_t kLog[] = L"qlogin";

// The type tells the callback which operation ended: 2 a login with entered data, 3 one with saved
// data, 6 a logout, 17 the user information, 18 the sync status. Code 0 is success. The lambda
// captures by reference, so Notify has to run it before returning.
void Report(AccountState* state, int type, int code) {
    state->Notify([&](CAccountCallback* cb) { cb->onResult(type, code); });
}

// The callback gets a pointer into the caller's string and must copy the text if it wants to keep
// it.
void Note(AccountState* state, int type, const std::wstring& text) {
    state->Notify([&](CAccountCallback* cb) { cb->log(type, text.c_str()); });
}

// Null stands for a missing node as well as for one without text, so callers need a single test.
const wchar_t* Text(const xmlcfg::XmlNode* node) { return node && node->text ? node->text : nullptr; }

// Reads the leading number and ignores the rest: "12x" gives 12, "abc" and null give 0.
int Int(const wchar_t* text) { return text ? static_cast<int>(wcstol(text, nullptr, 10)) : 0; }

std::wstring UserFolderName(std::int64_t lwid) { return std::to_wstring(lwid); }

// "pass_signature": the password's UTF-8 bytes enciphered (DES, ECB) under the first 8
// bytes of MD5(nonce text + consumer secret), as upper-case hex. Empty when the cipher
// refuses the text (more than 256 bytes).
std::wstring PassSignature(const std::wstring& nonce, const std::wstring& consumerSecret, const std::wstring& password) {
    std::string seed = ToAnsi((nonce + consumerSecret).c_str(), static_cast<int>(nonce.size() + consumerSecret.size()));
    std::uint8_t digest[16];
    Md5Digest(digest, seed.data(), static_cast<unsigned>(seed.size()));
    // The seed contains the consumer secret and is not needed once the digest exists.
    WipeSecret(&seed);
    char key[17];
    // Each call writes two digits and a terminator that the next call overwrites; the last one
    // ends at key[16]. A byte of 0x0A becomes "0A", so 8 bytes always fill 16 digits.
    for (int i = 0; i < 8; ++i) _snprintf(key + 2 * i, 3, "%02X", digest[i]);
    key[16] = '\0';
    SecureZeroMemory(digest, sizeof digest);
    std::string utf8;
    if (!password.empty()) {
        // The first call only measures. The length is passed explicitly, so no terminator is
        // counted or enciphered.
        const int n = WideCharToMultiByte(CP_UTF8, 0, password.data(), static_cast<int>(password.size()), nullptr, 0,
                                          nullptr, nullptr);
        utf8.assign(n > 0 ? n : 0, '\0');
        if (n > 0)
            WideCharToMultiByte(CP_UTF8, 0, password.data(), static_cast<int>(password.size()), &utf8[0], n, nullptr,
                                nullptr);
    }
    // Two digits per byte plus room for the filled-up last block. A password of 10 bytes gets 60
    // characters, and its two 8-byte blocks need 32.
    std::vector<char> out(utf8.size() * 2 + 40, '\0');
    // Goes in as the room available and comes back as the number of digits written, which is the
    // length taken below.
    unsigned capacity = static_cast<unsigned>(out.size());
    std::wstring hex;
    // An empty password does not reach the cipher and gives an empty signature, as does a refused
    // one.
    if (!utf8.empty() && DesEncryptToHex(utf8.c_str(), static_cast<unsigned>(utf8.size()), key, out.data(), &capacity))
        hex.assign(out.data(), out.data() + capacity);
    WipeSecret(&utf8);
    SecureZeroMemory(key, sizeof key);
    SecureZeroMemory(out.data(), out.size());
    return hex;
}

}  // namespace

// Goes through the children of "result" once, in document order. Everything but the three status
// elements is handed to walk together with the success seen so far, so data placed before
// "success" arrives with 0. Status fields are written only when their element is there, so the
// caller must pass an initialised status. hadResult tells a refusal from an answer that has no
// "result" at all.
int ParseEnvelope(ResponseBuffer* buffer, ReplyStatus* status, bool* hadResult,
                  const std::function<void(const xmlcfg::XmlNode*, int)>& walk) {
    if (hadResult) *hadResult = false;
    if (!buffer || !status || !buffer->SeekToStart()) return 0;
    xmlcfg::XmlDocument document;
    if (!document.LoadWithoutDtd(*buffer)) return 0;  // answers carry no DTD, nor its entities
    const xmlcfg::XmlNode* result = document.GetRoot() ? document.GetRoot()->FindChild(L"result") : nullptr;
    if (!result) return 0;
    if (hadResult) *hadResult = true;
    int parsed = 0;
    for (std::int32_t i = 0; i < result->childCount; ++i) {
        const xmlcfg::XmlNode* child = result->children[i];
        if (wcscmp(child->name, L"success") == 0) {
            // Case does not matter, so "TRUE" counts; an empty element counts as false.
            const bool yes = Text(child) && _wcsicmp(Text(child), L"true") == 0;
            status->success = yes ? 1 : 0;
            if (yes) parsed = 1;
        } else if (wcscmp(child->name, L"code") == 0) {
            // An empty element leaves the earlier value alone instead of setting 0.
            if (Text(child)) status->code = Int(Text(child));
        } else if (wcscmp(child->name, L"descript") == 0) {
            if (Text(child)) status->description = Text(child);
        } else {
            // The nodes belong to the local document and vanish on return, so walk has to copy
            // what it keeps.
            walk(child, parsed);
        }
    }
    return parsed;
}

namespace {

// The lower-cased "host[:port]" of a web address; empty when it has none or names a user.
std::wstring Authority(const std::wstring& address) {
    const size_t scheme = address.find(L"://");
    if (scheme == std::wstring::npos) return std::wstring();
    const size_t start = scheme + 3;
    // When nothing follows the host, the search returns npos and the oversized count is cut by
    // substr to the rest of the string. A backslash ends the host too, as some address readers
    // take it for a slash.
    std::wstring authority = address.substr(start, address.find_first_of(L"/?#\\", start) - start);
    if (authority.find(L'@') != std::wstring::npos) return std::wstring();
    for (wchar_t& c : authority) c = static_cast<wchar_t>(towlower(c));
    return authority;
}

}  // namespace

// Compares host and port as text, so "a.example" and "a.example:80" are different hosts. The
// scheme of the endpoint plays no part in the comparison.
bool IsEndpointHost(const Endpoints& endpoints, const std::wstring& address) {
    const std::wstring host = Authority(address);
    // An empty host must be turned away first: an endpoint without a scheme also yields an empty
    // one, and the two would match.
    if (host.empty() || !IsWebAddress(address)) return false;
    for (const std::wstring* endpoint : {&endpoints.oauth, &endpoints.api, &endpoints.ctdt, &endpoints.idata,
                                         &endpoints.push})
        if (!endpoint->empty() && Authority(*endpoint) == host) return true;
    return false;
}

// Returns an empty string when the request cannot be signed, and callers then send nothing. The
// request's own secret is wiped after signing, so a request can be signed only once.
std::wstring SignedUrl(SignedRequest* request, const wchar_t* source) {
    std::wstring secret;
    if (!ReadConsumerSecret(&secret)) {
        LogPrintf(source, 2, L"[WebApi] ConsumerSecret of gryd_secrets.ini is missing or not 32 characters: nothing sent");
        return std::wstring();
    }
    std::wstring url = SignAndPack(request, secret);
    WipeSecret(&secret);
    WipeSecret(&request->keySecret);
    return url;
}

// kNotSigned lets a caller tell a request that never left from one that failed on the way; the
// callers here look for 200 and treat both as failures.
int SendSignedGet(AccountState* state, SignedRequest* request, ResponseBuffer* buffer, const wchar_t* source) {
    const std::wstring url = SignedUrl(request, source);
    if (url.empty()) return kNotSigned;
    return HttpGet(url.c_str(), state, buffer);
}

// For answers of which only the status matters, such as that of a logout; other elements are
// passed over.
int ParseReplyEnvelope(ResponseBuffer* buffer, ReplyStatus* status) {
    return ParseEnvelope(buffer, status, nullptr, [](const xmlcfg::XmlNode*, int) {});
}

// Works on a copy of the login and stores it in one step at the end, so other threads do not see a
// half-filled user. That also allows the face download to run without the lock.
int ParseUserReply(ResponseBuffer* buffer, AccountState* state, ReplyStatus* status) {
    if (!state) return 0;
    LoginInfo reply;
    {
        Hold hold(state->loginLock);
        // Starting from the present login means that fields the answer leaves out keep their
        // values; an answer without "token" does not erase the one in use.
        reply = state->login;
    }
    bool hadResult = false;
    const int parsed = ParseEnvelope(buffer, status, &hadResult, [&reply](const xmlcfg::XmlNode* child, int success) {
        // A "user" element placed before "success" is ignored as a whole.
        if (!success || wcscmp(child->name, L"user") != 0) return;
        for (std::int32_t i = 0; i < child->childCount; ++i) {
            const xmlcfg::XmlNode* e = child->children[i];
            const wchar_t* text = Text(e);
            const std::wstring name = e->name;
            // The value of this element is in its attribute, so it must be handled before elements
            // without text are skipped.
            if (name == L"task") {
                const wchar_t* n = nullptr;
                if (e->GetAttributeValue(L"n", &n) && n) reply.task = Int(n);
                continue;
            }
            // Carries a number as text and three more as attributes; each is taken on its own, and
            // a missing one keeps its old value.
            if (name == L"rank") {
                const wchar_t* v = nullptr;
                if (text) reply.rank = Int(text);
                if (e->GetAttributeValue(L"sun", &v) && v) reply.sun = Int(v);
                if (e->GetAttributeValue(L"moon", &v) && v) reply.moon = Int(v);
                if (e->GetAttributeValue(L"star", &v) && v) reply.star = Int(v);
                continue;
            }
            if (!text) continue;
            if (name == L"nickname") reply.nickname = text;
            else if (name == L"token") reply.token = text;
            else if (name == L"secret") reply.tokenSecret = text;
            else if (name == L"expiration") reply.expiration = text;
            else if (name == L"maxage") reply.maxage = text;
            else if (name == L"points") reply.points = text;
            else if (name == L"email") reply.email = text;
            else if (name == L"lw") reply.lwid = _wcstoi64(text, nullptr, 10);  // all 64 bits, with its sign
            else if (name == L"face") reply.face = text;
            else if (name == L"notice_num") reply.noticeCount = Int(text);
        }
    });
    // A refusal with a "result" also counts as an answer and clears both login flags, since parsed
    // is 0 then. An answer without "result" leaves the stored login untouched.
    if (hadResult) {
        {
            Hold hold(state->loginLock);
            reply.userName = state->loginUserName;
            reply.password = state->loginPassword;
        }
        reply.loggedIn = parsed;
        reply.savedLogin = parsed;
    }
    std::wstring face = reply.face;
    if (parsed && !face.empty()) {
        std::wstring tmp, jpg;
        // Uses the user number from the answer, so this has to come after the walk.
        const std::wstring user = UserFolderName(reply.lwid);
        if (UserFilePath(&tmp, L"face.tmp", user.c_str()) && UserFilePath(&jpg, L"face.jpg", user.c_str())) {
            // Only from the platform's own servers: a file: or other address would copy a
            // local file into the shared users folder, and any other host would learn of
            // every login.
            if (IsEndpointHost(state->endpoints, face)) {
                // The picture goes to face.tmp first and is copied over face.jpg only after a 200,
                // so a failed download leaves the earlier picture in place.
                if (HttpDownloadToFile(face.c_str(), state, tmp.c_str(), kMaxFaceBytes) == 200)
                    CopyFileW(tmp.c_str(), jpg.c_str(), FALSE);
                DeleteFileW(tmp.c_str());
            } else {
                LogPrintf(kLog, 2, L"face address refused: not an endpoint host");
            }
            // From here on the field holds the local path and no longer the web address, whether
            // or not a new picture arrived.
            reply.face = jpg;
        }
    }
    if (hadResult || parsed) {
        Hold hold(state->loginLock);
        state->login = reply;
    }
    // These are copies of what the state now holds; without this the password and token secret
    // would stay in freed memory.
    WipeSecret(&reply.password);
    WipeSecret(&reply.tokenSecret);
    return parsed;
}

// Identifiers are collected whatever "success" says, and the list is replaced each time. An answer
// that cannot be read therefore leaves it empty, unlike in ParseSoftwareList.
int ParseSyncAppsReply(AccountState* state, ReplyStatus* status, ResponseBuffer* buffer) {
    if (!state) return 0;
    std::vector<std::wstring> ids;
    const int parsed = ParseEnvelope(buffer, status, nullptr, [&ids](const xmlcfg::XmlNode* child, int) {
        if (wcscmp(child->name, L"apps") != 0) return;
        for (std::int32_t i = 0; i < child->childCount; ++i)
            if (wcscmp(child->children[i]->name, L"app_id") == 0 && Text(child->children[i]))
                ids.push_back(Text(child->children[i]));
    });
    Hold hold(state->nannyLock);
    // The old list ends up in ids, which outlives the lock, so its memory is freed after the lock
    // is released.
    state->nannyApps.swap(ids);
    return parsed;
}

// Replaces the server's list only on success. If "apps" comes before "success" the entries are
// skipped, yet the call succeeds and stores an empty list.
int ParseSoftwareList(ResponseBuffer* buffer, AccountState* state, ReplyStatus* status) {
    if (!state) return 0;
    std::vector<AppTarget> apps;
    const int parsed = ParseEnvelope(buffer, status, nullptr, [&apps](const xmlcfg::XmlNode* child, int success) {
        // Entries count only after a "success" of "true".
        if (!success || wcscmp(child->name, L"apps") != 0) return;
        for (std::int32_t i = 0; i < child->childCount; ++i) {
            const xmlcfg::XmlNode* app = child->children[i];
            if (wcscmp(app->name, L"app") != 0) continue;
            AppTarget entry;
            for (std::int32_t j = 0; j < app->childCount; ++j) {
                const xmlcfg::XmlNode* field = app->children[j];
                if (wcscmp(field->name, L"app_id") == 0 && Text(field)) entry.appId = Text(field);
                else if (wcscmp(field->name, L"target") == 0 && Text(field)) entry.target = Text(field);
            }
            // An entry without an identifier is dropped; one without a target is kept with that
            // field empty.
            if (!entry.appId.empty()) apps.push_back(entry);
        }
    });
    // A failed answer keeps the previous list, while a successful empty one clears it.
    if (parsed) {
        Hold hold(state->serverAppsLock);
        state->serverApps.swap(apps);
    }
    return parsed;
}

// Turns the HTTP status and the server's code into the result for the callback. A 200 with code
// 100 gives 1 for a login, the same as HTTP 401, but 9 for other requests. A 200 without a
// readable result has code 0 and falls through to 10, as do transfers that failed.
int LoginOutcome(bool login, int transfer, int parsed, const ReplyStatus& status) {
    switch (transfer) {
        case 200:
            if (parsed) return 0;
            if (status.code >= 1 && status.code <= 99) return login ? 8 : 10;
            if (status.code == 100) return login ? 1 : 9;
            if (status.code == 102) return login ? 7 : 10;
            return 10;
        case 400: return 3;
        case 401: return 1;
        case 403: return 4;
        case 404: return 6;
        case 500: return 5;
        default: return 10;
    }
}

namespace {

// The texts to the log operation that go with an outcome.
void NoteOutcome(AccountState* state, int type, int transfer, int code, const ReplyStatus& status) {
    // A 200 passes on the server's own description. The statuses 400, 403, 404 and 500 get no
    // text, because their result code is not 10.
    if (transfer == 200) {
        if (code != 0) Note(state, type, status.description);
    } else if (transfer == 401) {
        Note(state, type, L"用户名密码错误");
    } else if (code == 10) {
        Note(state, type, L"未知错误");
    }
}

}  // namespace

// Runs the whole login on the calling thread, transfers included. The outcome reaches the caller
// only through the callback; the return value is 0 even for a failed login.
HRESULT AccountState::Login(bool useSaved) {
    const int type = useSaved ? 3 : 2;
    std::wstring user, password;
    {
        Hold hold(loginLock);
        // Copied under one lock, so the name and the password belong together even if new ones are
        // entered meanwhile.
        user = useSaved ? login.userName : loginUserName;
        password = useSaved ? login.password : loginPassword;
    }
    Note(this, type, L"开始登录");
    std::wstring secret;
    // Stays at this value when there is no consumer secret or no address, so both cases take the
    // normal failure path and are still reported.
    int transfer = kNotSigned;
    ResponseBuffer buffer;
    // Read here rather than through SendSignedGet because PassSignature needs the same secret.
    if (!ReadConsumerSecret(&secret)) {
        LogPrintf(kLog, 2, L"[WebApi] ConsumerSecret of gryd_secrets.ini is missing or not 32 characters: nothing sent");
    } else {
        SignedRequest request;
        request.baseUrl = endpoints.oauth + L"/api/access_token_simple";
        request.version = L"2.0";
        // The nonce must be fixed before the password is enciphered, as the key is derived from
        // it; the server can only check the signature with the nonce it receives.
        request.nonce = NewNonceText();
        request.params.Add(L"oauth_token", L"");
        request.params.Add(L"user_name", user);
        std::wstring signature = PassSignature(request.nonce, secret, password);
        request.params.Add(L"pass_signature", signature);
        WipeSecret(&signature);
        std::wstring url = SignAndPack(&request, secret);
        WipeSecret(&secret);
        if (!url.empty()) transfer = HttpGet(url.c_str(), this, &buffer);
    }
    WipeSecret(&password);
    // Stands before the parsing, because ParseUserReply already writes the shared login.
    if (Superseded() || Stopping()) return 0;  // a newer login or the tear-down took over
    ReplyStatus status;
    const int parsed = transfer == 200 ? ParseUserReply(&buffer, this, &status) : 0;
    const int code = LoginOutcome(true, transfer, parsed, status);
    if (code != 0) {
        Report(this, type, code);
        NoteOutcome(this, type, transfer, code, status);
        if (transfer == 200)
            LogPrintf(kLog, 2, L"login failed! errcode=%d, descript=%s", status.code, status.description.c_str());
        else
            LogPrintf(kLog, 2, L"login failed! nRetCode=%d\r\n", transfer);
        return 0;
    }
    // Saved after ParseUserReply has stored the new user and before the success is reported.
    if (autoLogin) SaveLoginRecord();
    Report(this, type, 0);
    LogPrintf(kLog, 5, L"login success! lwid=%lld", static_cast<long long>(CopyLogin().lwid));
    PublishLoginInfo(true);
    // Only a login with entered data brings the software up to date; one with saved data goes
    // straight to the status request.
    if (!useSaved && !Stopping()) SyncAfterLogin();
    GetSyncAppStatus();
    return 0;
}

// Signs in with the saved token by asking for the user's data. Without both token and secret it
// returns E_FAIL and reports nothing.
HRESULT AccountState::TokenLogin(bool useSaved) {
    std::wstring token, secret;
    {
        Hold hold(loginLock);
        token = savedToken;
        secret = savedTokenSecret;
    }
    if (token.empty() || secret.empty()) return E_FAIL;
    int code = 10;
    // GetUserInfo reports its own result under type 17; the report below repeats the code under
    // the type of the login, so the callback hears of both.
    GetUserInfo(token, secret, &code);
    WipeSecret(&secret);
    if (Superseded() || Stopping()) return 0;
    Report(this, useSaved ? 3 : 2, code);
    if (code == 0) PublishLoginInfo(true);
    return 0;
}

int AccountState::GetUserInfo(const std::wstring& token, const std::wstring& secret, int* codeOut) {
    // Set first so that leaving early, after a newer login or a tear-down, does not look like
    // success.
    if (codeOut) *codeOut = 10;
    if (token.empty() || secret.empty()) {
        // Missing credentials are the one case that returns 1; it gives code 2 without any report
        // or request.
        if (codeOut) *codeOut = 2;
        return 1;
    }
    const int type = 17;
    Note(this, type, L"开始GetUserInfo");
    SignedRequest request;
    request.baseUrl = endpoints.oauth + L"/api/user_info";
    request.version = L"1.0";
    request.params.Add(L"oauth_token", token);
    request.params.Add(L"lw", std::to_wstring(CopyLogin().lwid));
    request.keySecret = secret;
    ResponseBuffer buffer;
    const int transfer = SendSignedGet(this, &request, &buffer, kLog);
    if (Superseded() || Stopping()) return 0;
    ReplyStatus status;
    const int parsed = transfer == 200 ? ParseUserReply(&buffer, this, &status) : 0;
    const int code = LoginOutcome(false, transfer, parsed, status);
    if (code == 0) {
        {
            Hold hold(loginLock);
            // The pair that has just worked is written over whatever the answer put there, and the
            // saved record below must contain it.
            login.loggedIn = 1;
            login.savedLogin = 1;
            login.token = token;
            login.tokenSecret = secret;
        }
        if (autoLogin) SaveLoginRecord();
        Report(this, type, 0);
        LogPrintf(kLog, 5, L"get user info success!\r\n");
    } else {
        Report(this, type, code);
        NoteOutcome(this, type, transfer, code, status);
        if (transfer == 200)
            LogPrintf(kLog, 2, L"get user info failed! errcode=%d, descript=%s", status.code, status.description.c_str());
        else
            LogPrintf(kLog, 2, L"get user info failed! nRetCode=%d\r\n", transfer);
    }
    if (codeOut) *codeOut = code;
    return 0;
}

// Covers three cases: a live login is ended at the server, a merely saved one is dropped locally,
// and with neither the result is E_FAIL.
HRESULT AccountState::Logout() {
    // The request is built from this copy, so the shared token can be wiped without disturbing it.
    const LoginInfo copy = CopyLogin();
    HRESULT result = S_OK;
    if (copy.loggedIn) {
        Note(this, 6, L"开始注销");
        SignedRequest request;
        request.baseUrl = endpoints.oauth + L"/api/logout";
        request.params.Add(L"oauth_token", copy.token);
        request.params.Add(L"lw", std::to_wstring(copy.lwid));
        request.keySecret = copy.tokenSecret;
        ResponseBuffer buffer;
        const int transfer = SendSignedGet(this, &request, &buffer, kLog);
        {
            Hold hold(loginLock);
            // Done whatever the transfer returned: the user is signed out here even when the
            // server could not be reached.
            WipeSecret(&login.token);
            WipeSecret(&login.tokenSecret);
            login.loggedIn = 0;
            login.savedLogin = 0;
        }
        ReplyStatus status;
        const int parsed = transfer == 200 ? ParseReplyEnvelope(&buffer, &status) : 0;
        if (transfer == 200 && parsed) {
            Report(this, 6, 0);
            LogPrintf(kLog, 5, L"logout success!\r\n");
        } else if (transfer == 200) {
            // Every failure is reported as 10, but the return value stays S_OK because the local
            // logout took place.
            Report(this, 6, 10);
            Note(this, 6, status.description);
            LogPrintf(kLog, 2, L"logout failed! errcode=%d, descript=%s", status.code, status.description.c_str());
        } else {
            Report(this, 6, 10);
            LogPrintf(kLog, 2, L"logout failed! nRetCode=%d", transfer);
        }
    } else if (copy.savedLogin) {
        {
            Hold hold(loginLock);
            login.savedLogin = 0;
        }
        Report(this, 6, 0);
        LogPrintf(kLog, 5, L"loc logout success!\r\n");
    } else {
        result = E_FAIL;
    }
    // Published in all three cases, so readers of the login information see the signed-out state
    // even after E_FAIL.
    PublishLoginInfo(false);
    return result;
}

HRESULT AccountState::GetSyncAppStatus() {
    const LoginInfo copy = CopyLogin();
    // E_FAIL means only that nobody is logged in; a failed request returns S_OK and is told
    // through the callback.
    if (!copy.loggedIn) return E_FAIL;
    Note(this, 18, L"开始获取同步软件的状态");
    SignedRequest request;
    request.baseUrl = endpoints.idata + L"/api/get_nanny_apps";
    request.params.Add(L"oauth_token", copy.token);
    request.params.Add(L"lw", std::to_wstring(copy.lwid));
    ResponseBuffer buffer;
    const int transfer = SendSignedGet(this, &request, &buffer, kLog);
    if (Stopping()) return S_OK;
    ReplyStatus status;
    // The list is touched only after a 200, so a failed transfer keeps the one from before.
    const int parsed = transfer == 200 ? ParseSyncAppsReply(this, &status, &buffer) : 0;
    if (parsed) {
        Report(this, 18, 0);
        LogPrintf(kLog, 5, L"_GetSyncAppStatus success!\r\n");
    } else {
        Report(this, 18, 10);
        if (transfer == 200)
            LogPrintf(kLog, 2, L"_GetSyncAppStatus failed! errcode=%d, descript=%s", status.code,
                      status.description.c_str());
        else
            LogPrintf(kLog, 2, L"_GetSyncAppStatus failed! nRetCode=%d", transfer);
    }
    return S_OK;
}

}  // namespace gryd
