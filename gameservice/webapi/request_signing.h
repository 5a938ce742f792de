// Request signing of the web API: OAuth 1.0 with HMAC-SHA1 over the sorted parameter set,
// then the set packed into one Base64 value "c" with "version" after it.
#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace gryd {

// Name to value, sorted by UTF-16 code units; inserting a present name keeps the first value.
class RequestParameters {
public:
    void Add(const std::wstring& name, const std::wstring& value) { map_.emplace(name, value); }
    void Erase(const std::wstring& name) { map_.erase(name); }
    const std::map<std::wstring, std::wstring>& Items() const { return map_; }

private:
    std::map<std::wstring, std::wstring> map_;
};

// UTF-8, every byte but 0-9, a-z, A-Z, "-", ".", "_" and "~" as "%XX" (RFC 5849, 3.6).
std::wstring PercentEncode(const std::wstring& text);
// The pairs name=value, each name and value percent-encoded, joined by "&" in map order. With an output, the text is copied
// into it (at most capacity - 1 characters and a NUL); the length of the whole text.
size_t JoinParameters(wchar_t* output, size_t capacity, const RequestParameters& parameters);
std::wstring JoinParameters(const RequestParameters& parameters);
// Base64 of HMAC-SHA1(key, message) over the ANSI texts (28 characters); 0 for a missing
// text. With an output the text is copied into it.
size_t HmacSha1Base64(const wchar_t* message, const wchar_t* key, wchar_t* output, size_t capacity);
// Seconds since 1970-01-01 UTC.
std::int64_t CurrentTime64();
// A fresh GUID as GuidToString gives it.
std::wstring NewNonceText();

// The consumer secret of the secrets file ([WebApi] ConsumerSecret); false when it is
// missing or not 32 characters (nothing may then be sent).
bool ReadConsumerSecret(std::wstring* out);

// One request to sign: the common parameters are added by SignAndPack.
struct SignedRequest {
    std::wstring baseUrl;  // endpoint address and path, no query
    const wchar_t* method = L"GET";
    const wchar_t* version = L"1.0";
    std::wstring nonce;        // GuidToString text; made when empty
    RequestParameters params;  // the request's own ("oauth_token", "lw", ...)
    std::wstring keySecret;    // the second part of the signing key
};

// The final URL (base?c=<packed>&version=<v>); empty without a valid consumer secret.
// The signature base string and key stay inside.
std::wstring SignAndPack(SignedRequest* request, const std::wstring& consumerSecret);

}  // namespace gryd
