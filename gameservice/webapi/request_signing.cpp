/*
 * Turns a set of request parameters into a signed URL. SignAndPack adds the common parameters,
 * signs the sorted and encoded set through HmacSha1Base64, then adds the signature and packs the
 * whole set into one query value. PercentEncode and JoinParameters serve both the signed text and
 * the packed text, so a change to either alters what a verifier must reproduce. Failures come back
 * as an empty string, and the secret-bearing key text is wiped after use.
 */
#include "request_signing.h"

#include <windows.h>

#include <cstdio>
#include <vector>

#include "data_folders.h"
#include "hash_routines.h"
#include "service_env.h"
#include "service_secrets.h"
#include "shared_helpers.h"

namespace gryd {
namespace {

std::string ToUtf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::wstring Base64Text(const std::string& bytes) {
    // Base64 gives four characters for each started group of three bytes, plus one spare for a
    // NUL. A 20-byte digest needs 28 + 1.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int n = Base64Encode(static_cast<int>(bytes.size()), reinterpret_cast<const unsigned char*>(bytes.data()), &out[0]);
    if (n <= 0) return std::wstring();
    return std::wstring(out.begin(), out.begin() + n);
}

}  // namespace

std::wstring PercentEncode(const std::wstring& text) {
    static const wchar_t kHex[] = L"0123456789ABCDEF";
    const std::string bytes = ToUtf8(text);
    std::wstring out;
    // Three characters per byte is the most that can come out, as with "é", which is two UTF-8
    // bytes and becomes "%C3%A9".
    out.reserve(bytes.size() * 3);
    for (unsigned char c : bytes) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += static_cast<wchar_t>(c);
        } else {
            out += L'%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::wstring JoinParameters(const RequestParameters& parameters) {
    std::wstring out;
    for (const auto& item : parameters.Items()) {
        if (!out.empty()) out += L'&';
        // Every name and value encoded once, here: a free text with "&", "=", a blank or a
        // character beyond ASCII then means what it says to any verifier.
        out += PercentEncode(item.first);
        out += L'=';
        out += PercentEncode(item.second);
    }
    return out;
}

size_t JoinParameters(wchar_t* output, size_t capacity, const RequestParameters& parameters) {
    const std::wstring text = JoinParameters(parameters);
    if (output && capacity) {
        const size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
        text.copy(output, n);
        output[n] = L'\0';
    }
    // The full length is returned even when the copy was cut, so a result of capacity or more
    // tells the caller that the output is incomplete.
    return text.size();
}

size_t HmacSha1Base64(const wchar_t* message, const wchar_t* key, wchar_t* output, size_t capacity) {
    if (!message || !key) return 0;
    std::string m = ToAnsi(message, static_cast<int>(wcslen(message)));
    std::string k = ToAnsi(key, static_cast<int>(wcslen(key)));
    std::uint8_t digest[20];
    HmacSha1Object object;
    HmacSha1(static_cast<unsigned>(k.size()), reinterpret_cast<const std::uint8_t*>(k.data()), &object,
             reinterpret_cast<const std::uint8_t*>(m.data()), static_cast<unsigned>(m.size()), digest);
    WipeSecret(&k);
    const std::wstring text = Base64Text(std::string(reinterpret_cast<char*>(digest), 20));
    if (output && capacity) {
        const size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
        text.copy(output, n);
        output[n] = L'\0';
    }
    return text.size();
}

std::int64_t CurrentTime64() {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    const std::int64_t ticks = (static_cast<std::int64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime;
    // FILETIME counts 100-nanosecond steps from 1601; the subtracted constant is 1970 on that
    // scale. 116444736010000000 therefore gives 1.
    return (ticks - 116444736000000000LL) / 10000000;
}

std::wstring NewNonceText() {
    GUID id;
    if (FAILED(CoCreateGuid(&id))) return std::wstring();
    return GuidToString(id);
}

bool ReadConsumerSecret(std::wstring* out) {
    if (!ReadServiceSecret(L"WebApi", L"ConsumerSecret", out)) return false;
    // A secret of the wrong length is wiped before returning, so the caller is not left with an
    // unusable value.
    if (out->size() != 32) {
        WipeSecret(out);
        return false;
    }
    return true;
}

// Changes the request: nonce and parameters stay in it. Add keeps the first value of a name, so a
// second call would reuse the old timestamp and sign the old signature too; build a new request
// for each call.
std::wstring SignAndPack(SignedRequest* request, const std::wstring& consumerSecret) {
    if (!request || consumerSecret.size() != 32) return std::wstring();
    if (request->nonce.empty()) request->nonce = NewNonceText();
    if (request->nonce.empty()) return std::wstring();
    RequestParameters& p = request->params;
    p.Add(L"oauth_consumer_key", L"lw_client");
    p.Add(L"oauth_signature_method", L"HMAC-SHA1");
    p.Add(L"oauth_nonce", request->nonce);
    p.Add(L"oauth_timestamp", std::to_wstring(CurrentTime64()));
    p.Add(L"version", request->version);
    p.Add(L"encoding", L"utf16");

    // Values are encoded twice here, once inside JoinParameters and once as a whole: "a b" becomes
    // "a%20b" and then "a%2520b". OAuth verifiers build the same text.
    const std::wstring base = std::wstring(request->method) + L"&" + PercentEncode(request->baseUrl) + L"&" +
                              PercentEncode(JoinParameters(p));
    // The "&" stays even when keySecret is empty.
    std::wstring key = PercentEncode(consumerSecret) + L"&" + PercentEncode(request->keySecret);
    wchar_t signature[64] = {};
    const size_t length = HmacSha1Base64(base.c_str(), key.c_str(), signature, 64);
    WipeSecret(&key);
    if (length != 28) return std::wstring();
    p.Add(L"oauth_signature", signature);
    // The version is covered by the signature but travels outside the packed value, so it leaves
    // the set only after signing.
    p.Erase(L"version");

    std::wstring joined = JoinParameters(p);  // ASCII: every byte beyond it is encoded
    std::string ansi = ToAnsi(joined.c_str(), static_cast<int>(joined.size()));
    // Base64 can contain "+", "/" and "=", which have meanings of their own in a query; "+"
    // becomes "%2B".
    const std::wstring packed = PercentEncode(Base64Text(ansi));
    WipeSecret(&ansi);
    WipeSecret(&joined);
    return request->baseUrl + L"?c=" + packed + L"&version=" + request->version;
}

}  // namespace gryd
