// The user's saved-game archives on the data service: the list, two downloads into a file,
// the upload and the rename of a version. They run on the caller's thread and always go
// to the built-in "idata" address (the secrets file's setting, else the compiled one),
// never to update.cfg's: the archives live on the account's own data service.
#include "http_transport.h"  // first: winsock2.h before windows.h

#include <cwchar>

#include "account_state.h"
#include "service_log.h"
#include "webapi_requests.h"
#include "xmlcfg.h"

namespace gryd {
namespace {

const wchar_t kLog[] = L"qlogin";

enum ArchiveStatus { kArchiveOk = 0, kArchiveFailed = 1, kArchiveMissing = 2, kArchiveSignedOut = 4 };

// kGet keeps the answer in a buffer to be parsed, kDownload writes it to a file, and kUpload posts
// files and parses the buffered answer.
enum class Send { kGet, kDownload, kUpload };

// The fixed part of a request. `type` is the number that goes to both `onResult` and `log`, so
// each request here needs its own.
struct ArchiveRequest {
    int type;
    const wchar_t* name;  // "_GetArchives" and so on: the start text and the log lines
    const wchar_t* path;
    Send send;
};

const ArchiveRequest kList = {19, L"_GetArchives", L"/api/get_archives", Send::kGet};
const ArchiveRequest kComparison = {20, L"_ComparisonDownload", L"/api/comparison_download", Send::kDownload};
const ArchiveRequest kDownload = {21, L"_Download", L"/api/download", Send::kDownload};
const ArchiveRequest kUpload = {22, L"_Upload", L"/api/upload", Send::kUpload};
const ArchiveRequest kRename = {23, L"_ChangeVersionName", L"/api/chang_version_name", Send::kGet};

// Null for a missing node as well as for one without text, so callers test the result before they
// make a string of it.
const wchar_t* Text(const xmlcfg::XmlNode* node) { return node && node->text ? node->text : nullptr; }

// A usable saved login is enough, even when the server sign-in has not happened. The test reads a
// copy, so no lock is held once it returns.
bool SignedIn(AccountState* state) {
    const LoginInfo l = state->CopyLogin();
    return l.loggedIn || l.savedLogin;
}

// Signs, sends and judges one archive request. `params` holds the request's own
// parameters; `target` is the download's file, `files` the upload's; `parse` reads a
// 200 answer (null: the body is a file).
template <class Parse>
int RunArchiveRequest(AccountState* state, const ArchiveRequest& r, RequestParameters params, const wchar_t* target,
                      const std::vector<std::wstring>& files, Parse parse) {
    // For the list request the callback gets type 19 and "开始_GetArchives".
    state->Notify([&](CAccountCallback* cb) { cb->log(r.type, (std::wstring(L"开始") + r.name).c_str()); });
    // Token and `lwid` come from one copy, so they belong to the same login even if another thread
    // changes the record meanwhile.
    const LoginInfo l = state->CopyLogin();
    SignedRequest request;
    request.baseUrl = state->builtin.idata + r.path;
    request.version = L"2.0";
    // Set before signing and in step with the transfer chosen below: an OAuth signature covers the
    // HTTP method, so a mismatch would spoil it.
    request.method = r.send == Send::kUpload ? L"POST" : L"GET";
    request.params = params;
    request.params.Add(L"oauth_token", l.token);
    request.params.Add(L"lw", std::to_wstring(l.lwid));
    // Stays at this value when no signed address could be built; nothing is sent then, and the
    // check below logs it as the result code.
    int transfer = kNotSigned;
    ResponseBuffer buffer;
    const std::wstring url = SignedUrl(&request, kLog);
    if (!url.empty()) {
        if (r.send == Send::kDownload)
            transfer = HttpDownloadToFile(url.c_str(), state, target);
        else if (r.send == Send::kUpload)
            transfer = HttpPostFiles(url.c_str(), state, files, &buffer);
        else
            transfer = HttpGet(url.c_str(), state, &buffer);
    }
    // Runs the callback on the calling thread with `callbackLock` held, and does nothing once the
    // callback is detached.
    auto report = [state, &r](int code) {
        state->Notify([&](CAccountCallback* cb) { cb->onResult(r.type, code); });
    };
    // A status of 404, for example, gives the callback code 10, the log 404 and the caller 1.
    if (transfer != 200) {
        report(10);
        LogPrintf(kLog, 2, L"%s failed! nRetCode=%d", r.name, transfer);
        return kArchiveFailed;
    }
    ReplyStatus status;
    // A download's body is already in `target` and `buffer` is unused, so its outcome rests on the
    // 200 alone. The other requests also need an envelope that `parse` accepts.
    if (r.send != Send::kDownload && !parse(&buffer, &status)) {
        report(10);
        state->Notify([&](CAccountCallback* cb) { cb->log(r.type, status.description.c_str()); });
        LogPrintf(kLog, 2, L"%s failed! errcode=%d, descript=%s", r.name, status.code, status.description.c_str());
        return kArchiveFailed;
    }
    // Comes after `parse`, so a callback that gets 0 for type 19 can already read the new list
    // through `CopyArchives`.
    report(0);
    LogPrintf(kLog, 5, L"%s success!\r\n", r.name);
    return kArchiveOk;
}

int ParseEnvelopeOnly(ResponseBuffer* buffer, ReplyStatus* status) { return ParseReplyEnvelope(buffer, status); }

// One of the two downloads: the body of the answer becomes `target`.
int DownloadInto(AccountState* state, const ArchiveRequest& r, const wchar_t* appId, const wchar_t* target) {
    // Arguments are checked before the login, so a null gives 2 even while signed out. Neither
    // early return reaches the callback.
    if (!appId || !target) return kArchiveMissing;
    if (!SignedIn(state)) return kArchiveSignedOut;
    RequestParameters params;
    params.Add(L"app_id", appId);
    return RunArchiveRequest(state, r, params, target, {}, ParseEnvelopeOnly);
}

}  // namespace

// Returns what the envelope parser returns, or 0 without a list. Old entries are cleared first, so
// a reply without usable entries leaves the list empty.
int ParseArchivesReply(ResponseBuffer* buffer, ReplyStatus* status, std::vector<ArchiveEntry>* list) {
    if (!list) return 0;
    list->clear();
    return ParseEnvelope(buffer, status, nullptr, [list](const xmlcfg::XmlNode* child, int success) {
        // Entries count only after a "success" of "true".
        if (!success || wcscmp(child->name, L"apps") != 0) return;
        for (std::int32_t i = 0; i < child->childCount; ++i) {
            const xmlcfg::XmlNode* app = child->children[i];
            if (wcscmp(app->name, L"app") != 0) continue;
            ArchiveEntry entry;
            for (std::int32_t j = 0; j < app->childCount; ++j) {
                const xmlcfg::XmlNode* field = app->children[j];
                const wchar_t* text = Text(field);
                // An element without text leaves its field empty.
                if (!text) continue;
                if (wcscmp(field->name, L"app_id") == 0) entry.appId = text;
                else if (wcscmp(field->name, L"version_name") == 0) entry.versionName = text;
                else if (wcscmp(field->name, L"size") == 0) entry.size = text;
                else if (wcscmp(field->name, L"update_time") == 0) entry.updateTime = text;
            }
            // Only the app id is required: an entry with just a size is dropped, one with just an
            // id is kept. Repeated ids stay as separate entries.
            if (!entry.appId.empty()) list->push_back(entry);
        }
    });
}

std::vector<ArchiveEntry> AccountState::CopyArchives() {
    // The copy is made before the lock is released, so the caller can walk it while another
    // request swaps the list.
    Hold hold(archiveLock);
    return archives;
}

int AccountState::GetArchives() {
    if (!SignedIn(this)) return kArchiveSignedOut;
    return RunArchiveRequest(this, kList, RequestParameters(), nullptr, {},
                             [this](ResponseBuffer* buffer, ReplyStatus* status) {
                                 // Parsing fills a local list without the lock, which is then held
                                 // only for the swap; the old entries are freed after its release.
                                 // A failed transfer never gets here and keeps the previous list,
                                 // while a rejected reply still replaces it.
                                 std::vector<ArchiveEntry> list;
                                 const int parsed = ParseArchivesReply(buffer, status, &list);
                                 Hold hold(archiveLock);
                                 archives.swap(list);
                                 return parsed;
                             });
}

int AccountState::ComparisonDownload(const wchar_t* appId, const wchar_t* target) {
    return DownloadInto(this, kComparison, appId, target);
}

int AccountState::DownloadArchive(const wchar_t* appId, const wchar_t* target) {
    return DownloadInto(this, kDownload, appId, target);
}

int AccountState::UploadArchive(const wchar_t* appId, const wchar_t* firstFile, const wchar_t* archiveFile,
                                const wchar_t* versionName) {
    // A null `versionName` is allowed and is sent as empty text further down.
    if (!appId || !firstFile || !archiveFile) return kArchiveMissing;
    if (!SignedIn(this)) return kArchiveSignedOut;
    RequestParameters params;
    params.Add(L"app_id", appId);
    // The size of `archiveFile` alone; `firstFile` is not counted.
    params.Add(L"archive_size", std::to_wstring(static_cast<int>(FileSize32(archiveFile))));
    params.Add(L"version_name", versionName ? versionName : L"");
    return RunArchiveRequest(this, kUpload, params, nullptr, {firstFile, archiveFile}, ParseEnvelopeOnly);
}

int AccountState::ChangeVersionName(const wchar_t* appId, const wchar_t* versionName) {
    // The version name is optional here too; only a null app id gives 2.
    if (!appId) return kArchiveMissing;
    if (!SignedIn(this)) return kArchiveSignedOut;
    RequestParameters params;
    params.Add(L"app_id", appId);
    params.Add(L"version_name", versionName ? versionName : L"");
    return RunArchiveRequest(this, kRename, params, nullptr, {}, ParseEnvelopeOnly);
}

}  // namespace gryd
