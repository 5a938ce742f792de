// The request frame of the web API (sign, send, read the reply envelope) and the parsers
// of the login, user and application-status replies.
#pragma once
#include <cstdint>
#include <string>

#include "account_state.h"
#include "request_signing.h"

namespace gryd {

class ResponseBuffer;

struct ReplyStatus {
    std::int32_t success = 1;
    std::int32_t code = -1;
    std::wstring description;
};

// The transfer's result when nothing was sent because the request could not be signed.
constexpr int kNotSigned = -100;

// Signs with the consumer secret of the secrets file and sends with HttpGet. Without a
// valid secret nothing is sent: one log line under `source` names the setting.
int SendSignedGet(AccountState* state, SignedRequest* request, ResponseBuffer* buffer, const wchar_t* source);

// 1 when "result" holds "success" with "true" (any case), else 0.
int ParseReplyEnvelope(ResponseBuffer* buffer, ReplyStatus* status);
int ParseUserReply(ResponseBuffer* buffer, AccountState* state, ReplyStatus* status);
int ParseSyncAppsReply(AccountState* state, ReplyStatus* status, ResponseBuffer* buffer);
// The "/api/software_list" reply: on success its apps replace the server list whole.
int ParseSoftwareList(ResponseBuffer* buffer, AccountState* state, ReplyStatus* status);

// The outcome code of a login (login true) or user-information request for a transfer
// result and, with 200, the parsed envelope.
int LoginOutcome(bool login, int transfer, int parsed, const ReplyStatus& status);

// Whether a face address may be fetched: http or https only.
bool IsWebAddress(const std::wstring& address);

}  // namespace gryd
