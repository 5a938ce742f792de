// Authenticity of what the update pass runs as LocalSystem: SHA-256 of files and the RSA
// signature (PKCS #1 v1.5 over SHA-256) of the update list, both through CryptoAPI.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>

#include <cstdint>
#include <string>
#include <vector>

// Declared by the headers only for newer targets; the AES provider has it since XP SP3.
#ifndef CALG_SHA_256
#define CALG_SHA_256 (ALG_CLASS_HASH | ALG_TYPE_ANY | 12)
#endif

namespace zavoupd {

// The public key compiled into this build (a PUBLICKEYBLOB).
const std::vector<unsigned char>& builtInUpdateKey();

// SHA-256 of the open file from its current position to its end, as 64 lower-case hex
// digits; the position is put back. Empty on failure.
std::string sha256OfFile(HANDLE file);
std::string sha256OfBytes(const void* bytes, size_t count);

// True when `signature` (big-endian, as signing tools write it) signs `data` under the
// PUBLICKEYBLOB `publicKey`.
bool verifySignature(const std::vector<unsigned char>& publicKey, const std::string& data,
                     const std::string& signature);

// 64 hex digits of either case.
bool isSha256Text(const std::wstring& text);
// A digest of sha256OfFile against a list's text, without regard to case.
bool sameDigest(const std::string& digest, const std::wstring& text);

}  // namespace zavoupd
