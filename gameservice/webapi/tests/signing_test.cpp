// Request signing and packing: the encodings, the parameter map, the packed "c" value
// taken apart again here, and the signature recomputed from what the request carried.
#include "account_test_env.h"

#include <map>

#include "data_folders.h"
#include "hash_routines.h"
#include "request_signing.h"

namespace {

using namespace gryd;
using grydtest::FromBase64;
using grydtest::PercentDecode;
using grydtest::Wide;

// Exactly 32 characters, the length SignAndPack insists on, and all of them unreserved, so
// PercentEncode leaves the secret as it is.
const std::wstring kSecret = L"0123456789abcdefghijABCDEFGHIJ-_";

// Cuts each character to one byte, so it is only right for ASCII. That holds for its uses here:
// signed URLs, where other text is percent-encoded, and Base64 signatures.
std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// One UTF-16 unit per input byte is always room enough: the 3 bytes E6 97 A5 become one unit, a
// 4-byte sequence two. A failed conversion or empty input gives an empty string.
std::wstring FromUtf8(const std::string& bytes) {
    std::wstring out(bytes.size(), L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), static_cast<int>(bytes.size()), &out[0],
                                      static_cast<int>(out.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

TEST(PercentEncoding, KeepsTheUnreservedSetAndEncodesUtf8Bytes) {
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"a b", L"a%20b"},
        {L"a+b/c=d", L"a%2Bb%2Fc%3Dd"},
        {L"-._~AZaz09", L"-._~AZaz09"},
        {L"&", L"%26"},
        {L"\x65e5\x672c", L"%E6%97%A5%E6%9C%AC"},
        {L"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.second, PercentEncode(c.first)) << wltest::Utf8(c.first);
}

// Code unit order puts "B" (0x42) before "_" (0x5F) before "a" (0x61), so case counts and no
// locale is involved. The second "b" is dropped, not merged or overwritten.
TEST(RequestParametersMap, SortsByCodeUnitsAndKeepsTheFirstValue) {
    RequestParameters p;
    p.Add(L"b", L"2");
    p.Add(L"_x", L"u");
    p.Add(L"B", L"up");
    p.Add(L"a1", L"1");
    p.Add(L"b", L"second");
    EXPECT_EQ(L"B=up&_x=u&a1=1&b=2", JoinParameters(p));
    wchar_t small[6];
    // The return value is the full length, 18, though only 5 characters and the terminator fit. A
    // caller can tell a cut text by comparing it with the buffer size.
    EXPECT_EQ(18u, JoinParameters(small, 6, p));
    EXPECT_STREQ(L"B=up&", small);
    // Free texts are encoded once at the join, whatever they hold.
    RequestParameters free;
    free.Add(L"t", L"a&b=c {x}\x65e5");
    EXPECT_EQ(L"t=a%26b%3Dc%20%7Bx%7D%E6%97%A5", JoinParameters(free));
}

TEST(HmacSignature, IsBase64OfHmacSha1OverTheAnsiTexts) {
    // RFC 2202 case 2.
    wchar_t out[64];
    // SHA-1 gives 20 bytes, which Base64 turns into (20 + 2) / 3 * 4 = 28 characters.
    EXPECT_EQ(28u, HmacSha1Base64(L"what do ya want for nothing?", L"Jefe", out, 64));
    EXPECT_STREQ(L"7/zfauXrL6LSdBbV8YTfnCWafHk=", out);
    EXPECT_EQ(0u, HmacSha1Base64(nullptr, L"k", out, 64));
}

// The parts of a signed URL. `packedRaw` is the "c" value as it travels, and the values in
// `params` are still percent-encoded, so tests can check the escaping before they decode.
struct Unpacked {
    std::string base;
    std::string version;
    std::string packedRaw;
    std::map<std::string, std::string> params;
};

Unpacked Unpack(const std::wstring& url) {
    Unpacked u;
    const std::string text = Narrow(url);
    const size_t q = text.find('?');
    u.base = text.substr(0, q);
    const std::string query = text.substr(q + 1);
    const size_t amp = query.find("&version=");
    // Skips the 2 characters of "c=" and stops at "&version="; the 9 below is the length of that
    // marker.
    u.packedRaw = query.substr(2, amp - 2);
    u.version = query.substr(amp + 9);
    const std::string joined = FromBase64(PercentDecode(u.packedRaw));
    size_t at = 0;
    // Splitting comes before decoding: an "&" inside a value is still "%26" here and can't be
    // taken for a separator.
    while (at <= joined.size()) {
        size_t end = joined.find('&', at);
        if (end == std::string::npos) end = joined.size();
        const std::string pair = joined.substr(at, end - at);
        const size_t eq = pair.find('=');
        u.params[pair.substr(0, eq)] = pair.substr(eq + 1);
        at = end + 1;
    }
    return u;
}

TEST(SignAndPack, PacksEverythingButVersionAndTheSignatureVerifies) {
    SignedRequest r;
    r.baseUrl = L"http://127.0.0.1:9/t/x/api/user_info";
    r.version = L"1.0";
    r.params.Add(L"oauth_token", L"tok");
    r.params.Add(L"lw", L"1001");
    r.params.Add(L"user_name", L"a b&\x65e5");
    r.keySecret = L"s&cret";
    const std::wstring url = SignAndPack(&r, kSecret);
    const Unpacked u = Unpack(url);
    EXPECT_EQ("http://127.0.0.1:9/t/x/api/user_info", u.base);
    EXPECT_EQ("1.0", u.version);
    // Base64 uses these three characters, and each would be at risk in a query, so they must
    // arrive escaped.
    EXPECT_EQ(std::string::npos, u.packedRaw.find_first_of("+/=")) << u.packedRaw;
    EXPECT_EQ(0u, u.params.count("version"));
    EXPECT_EQ("lw_client", u.params.at("oauth_consumer_key"));
    EXPECT_EQ("HMAC-SHA1", u.params.at("oauth_signature_method"));
    EXPECT_EQ("utf16", u.params.at("encoding"));
    EXPECT_EQ("tok", u.params.at("oauth_token"));
    EXPECT_EQ("a%20b%26%E6%97%A5", u.params.at("user_name"));
    EXPECT_EQ(36u, u.params.at("oauth_nonce").size());
    // Three parameters were added above; the other six come from SignAndPack.
    EXPECT_EQ(9u, u.params.size());

    // The base string as a server builds it: version back in, the signature out.
    RequestParameters signedSet;
    // The signature can't cover itself, so it is left out. Values are decoded first because
    // JoinParameters encodes them again; without that they would be escaped once too often.
    for (const auto& p : u.params)
        if (p.first != "oauth_signature") signedSet.Add(Wide(p.first), FromUtf8(PercentDecode(p.second)));
    signedSet.Add(L"version", L"1.0");
    // The joined parameters are encoded a second time as a whole, so the space in "a b" appears as
    // "%2520" in the base string.
    const std::wstring base =
        L"GET&" + PercentEncode(Wide(u.base)) + L"&" + PercentEncode(JoinParameters(signedSet));
    wchar_t expected[64];
    // Both secrets are encoded before joining: "s&cret" becomes "s%26cret", which leaves the
    // joining "&" as the only one in the key.
    HmacSha1Base64(base.c_str(), (PercentEncode(kSecret) + L"&" + PercentEncode(L"s&cret")).c_str(), expected, 64);
    EXPECT_EQ(Narrow(expected), PercentDecode(u.params.at("oauth_signature")));
}

TEST(SignAndPack, AnEmptyKeySecretSignsWithTheConsumerPartAndOneAmpersand) {
    SignedRequest r;
    r.baseUrl = L"http://h/api/x";
    // A nonce set by the caller is kept, as the last check shows.
    r.nonce = L"6A1E9F62-3C4B-4D8E-9F10-0123456789AB";
    const Unpacked u = Unpack(SignAndPack(&r, kSecret));
    RequestParameters signedSet;
    for (const auto& p : u.params)
        if (p.first != "oauth_signature") signedSet.Add(Wide(p.first), FromUtf8(PercentDecode(p.second)));
    signedSet.Add(L"version", L"1.0");
    const std::wstring base = L"GET&" + PercentEncode(L"http://h/api/x") + L"&" + PercentEncode(JoinParameters(signedSet));
    wchar_t expected[64];
    // The "&" stays even with nothing after it; a key without it would give another signature.
    HmacSha1Base64(base.c_str(), (PercentEncode(kSecret) + L"&").c_str(), expected, 64);
    EXPECT_EQ(Narrow(expected), PercentDecode(u.params.at("oauth_signature")));
    EXPECT_EQ("6A1E9F62-3C4B-4D8E-9F10-0123456789AB", u.params.at("oauth_nonce"));
}

TEST(SignAndPack, TwoRequestsDifferInNonceAndSignature) {
    SignedRequest a, b;
    // Everything the caller supplies is equal, so the differences come from signing alone.
    a.baseUrl = b.baseUrl = L"http://h/api/x";
    const Unpacked ua = Unpack(SignAndPack(&a, kSecret));
    const Unpacked ub = Unpack(SignAndPack(&b, kSecret));
    EXPECT_NE(ua.params.at("oauth_nonce"), ub.params.at("oauth_nonce"));
    EXPECT_NE(ua.params.at("oauth_signature"), ub.params.at("oauth_signature"));
}

TEST(SignAndPack, RefusesASecretThatIsNot32Characters) {
    SignedRequest r;
    r.baseUrl = L"http://h/api/x";
    // One secret too short, one a single character too long at 33: the result is an empty URL,
    // which callers must check for before sending.
    EXPECT_TRUE(SignAndPack(&r, L"short").empty());
    EXPECT_TRUE(SignAndPack(&r, kSecret + L"x").empty());
}

}  // namespace
