// The request frame of the web API (sign, send, read the reply envelope) and the parsers
// of the login, user and application-status replies.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "account_state.h"
#include "request_signing.h"
#include "web_address.h"

namespace xmlcfg {
class XmlNode;
}

namespace gryd {

class ResponseBuffer;

struct ReplyStatus {
    std::int32_t success = 1;
    std::int32_t code = -1;
    std::wstring description;
};

// The transfer's result when nothing was sent because the request could not be signed.
constexpr int kNotSigned = -100;

// The signed address of `request` (consumer secret of the secrets file); empty, with one
// log line under `source` naming the setting, when the secret is missing.
std::wstring SignedUrl(SignedRequest* request, const wchar_t* source);
// Signs with the consumer secret of the secrets file and sends with HttpGet. Without a
// valid secret nothing is sent: one log line under `source` names the setting.
int SendSignedGet(AccountState* state, SignedRequest* request, ResponseBuffer* buffer, const wchar_t* source);

// Loads a reply and walks the children of its "result" in document order: "success",
// "code" and "descript" fill `status`; every other child goes to `walk` with whether a
// "success" of "true" came before it. 1 when "success" is "true" (any case), else 0;
// `hadResult` tells whether the reply had a "result" at all.
int ParseEnvelope(ResponseBuffer* buffer, ReplyStatus* status, bool* hadResult,
                  const std::function<void(const xmlcfg::XmlNode*, int)>& walk);
// 1 when "result" holds "success" with "true" (any case), else 0.
int ParseReplyEnvelope(ResponseBuffer* buffer, ReplyStatus* status);
int ParseUserReply(ResponseBuffer* buffer, AccountState* state, ReplyStatus* status);
int ParseSyncAppsReply(AccountState* state, ReplyStatus* status, ResponseBuffer* buffer);
// The "/api/software_list" reply: on success its apps replace the server list whole.
int ParseSoftwareList(ResponseBuffer* buffer, AccountState* state, ReplyStatus* status);

// The "/api/info" reply into `record` (texts replaced, numbers set where given).
int ParseInfoAnswer(ResponseBuffer* buffer, ReplyStatus* status, InfoPushRecord* record);

// The token replies of an authorisation: the children of "token" into the record,
// whatever the envelope says.
int ParseRequestTokenReply(ResponseBuffer* buffer, ReplyStatus* status, AuthorizationRecord* record);
int ParseAccessTokenReply(ResponseBuffer* buffer, ReplyStatus* status, AuthorizationRecord* record);
// The archive list of "/api/get_archives" (emptied first; entries only after "success").
int ParseArchivesReply(ResponseBuffer* buffer, ReplyStatus* status, std::vector<ArchiveEntry>* list);

// The outcome code of a login (login true) or user-information request for a transfer
// result and, with 200, the parsed envelope.
int LoginOutcome(bool login, int transfer, int parsed, const ReplyStatus& status);

// Whether a face address may be fetched: http or https only.
using wlweb::IsWebAddress;
// Whether a web address names the host (and port) of one of the endpoints, with no user
// part: the face is fetched from the platform's own servers only.
bool IsEndpointHost(const Endpoints& endpoints, const std::wstring& address);
// The most of a face image kept: a longer one leaves the user's face as it was.
constexpr DWORD kMaxFaceBytes = 256 * 1024;

}  // namespace gryd
