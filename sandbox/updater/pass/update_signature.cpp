/*
 * Computes SHA-256 digests and checks RSA signatures through CryptoAPI. Each hashing or verifying
 * call opens its own provider and hash, so no handle is shared between calls or outlives one. A
 * failure inside the two wrappers comes out as an empty digest or as false, and sameDigest refuses
 * an empty digest, so a failed hash cannot count as a match.
 */
#include "update_signature.h"

#include <wincrypt.h>

#include <algorithm>

#include "update_key.h"  // generated: kUpdatePublicKey

namespace zavoupd {

namespace {

class Provider {
public:
    Provider() {
        // CRYPT_VERIFYCONTEXT asks for no stored key container, which is enough for hashing and
        // for checking with an imported public key.
        if (!CryptAcquireContextW(&handle_, nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT)) handle_ = 0;
    }
    ~Provider() {
        if (handle_) CryptReleaseContext(handle_, 0);
    }
    HCRYPTPROV get() const { return handle_; }

private:
    HCRYPTPROV handle_ = 0;
};

class Hash {
public:
    explicit Hash(HCRYPTPROV provider) {
        // A zero provider leaves a zero handle, and add() and hex() then fail, so callers need no
        // test in between.
        if (!provider || !CryptCreateHash(provider, CALG_SHA_256, 0, 0, &handle_)) handle_ = 0;
    }
    ~Hash() {
        if (handle_) CryptDestroyHash(handle_);
    }
    HCRYPTHASH get() const { return handle_; }
    bool add(const void* bytes, DWORD count) {
        return handle_ && CryptHashData(handle_, static_cast<const BYTE*>(bytes), count, 0);
    }
    std::string hex() const {
        BYTE digest[32];
        DWORD size = sizeof digest;
        // Reading HP_HASHVAL finishes the hash; nothing can be added to it afterwards.
        if (!handle_ || !CryptGetHashParam(handle_, HP_HASHVAL, digest, &size, 0) || size != 32) return {};
        static const char kDigits[] = "0123456789abcdef";
        std::string out;
        for (BYTE b : digest) {
            // High half first: 0xA7 gives "a7".
            out += kDigits[b >> 4];
            out += kDigits[b & 15];
        }
        return out;
    }

private:
    HCRYPTHASH handle_ = 0;
};

}  // namespace

const std::vector<unsigned char>& builtInUpdateKey() {
    static const std::vector<unsigned char> key(kUpdatePublicKey, kUpdatePublicKey + sizeof kUpdatePublicKey);
    return key;
}

std::string sha256OfBytes(const void* bytes, size_t count) {
    Provider provider;
    // Declared after the provider so that it is destroyed before the provider is released.
    Hash hash(provider.get());
    if (count > 0 && !hash.add(bytes, static_cast<DWORD>(count))) return {};
    return hash.hex();
}

std::string sha256OfFile(HANDLE file) {
    LARGE_INTEGER zero = {}, start = {};
    // Moves nothing: it learns the position to return to. A handle that cannot seek gives an empty
    // result.
    if (!SetFilePointerEx(file, zero, &start, FILE_CURRENT)) return {};
    Provider provider;
    Hash hash(provider.get());
    std::vector<char> piece(16384);
    bool ok = hash.get() != 0;
    // A read of zero bytes is the end of the file: 40000 bytes take reads of 16384, 16384, 7232
    // and 0.
    for (DWORD got = 0; ok;) {
        if (!ReadFile(file, piece.data(), static_cast<DWORD>(piece.size()), &got, nullptr)) ok = false;
        if (!ok || got == 0) break;
        ok = hash.add(piece.data(), got);
    }
    SetFilePointerEx(file, start, nullptr, FILE_BEGIN);
    return ok ? hash.hex() : std::string();
}

bool verifySignature(const std::vector<unsigned char>& publicKey, const std::string& data,
                     const std::string& signature) {
    if (publicKey.empty() || signature.empty() || signature.size() > 1024) return false;
    Provider provider;
    if (!provider.get()) return false;
    HCRYPTKEY key = 0;
    if (!CryptImportKey(provider.get(), publicKey.data(), static_cast<DWORD>(publicKey.size()), 0, 0, &key))
        return false;
    Hash hash(provider.get());
    bool ok = false;
    if (data.empty() || hash.add(data.data(), static_cast<DWORD>(data.size()))) {
        // CryptoAPI takes the signature little-endian.
        std::vector<BYTE> reversed(signature.rbegin(), signature.rend());
        ok = hash.get() && CryptVerifySignatureW(hash.get(), reversed.data(), static_cast<DWORD>(reversed.size()),
                                                 key, nullptr, 0);
    }
    // The key belongs to the provider, so it goes before the provider's destructor runs.
    CryptDestroyKey(key);
    return ok;
}

bool isSha256Text(const std::wstring& text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](wchar_t c) {
               return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
           });
}

bool sameDigest(const std::string& digest, const std::wstring& text) {
    if (digest.empty() || digest.size() != text.size()) return false;
    for (size_t i = 0; i < digest.size(); ++i) {
        wchar_t c = text[i];
        // Only the list's text needs folding, as hex() writes lower case.
        if (c >= L'A' && c <= L'F') c = static_cast<wchar_t>(c - L'A' + L'a');
        if (c != static_cast<unsigned char>(digest[i])) return false;
    }
    return true;
}

}  // namespace zavoupd
