// Fixtures of the engine's tests: enciphered settings containers made at test time with the
// installation's key, registry keys removed before and after, and a product folder with its
// marker and update-configuration file.
#pragma once

#include <windows.h>
#include <shlwapi.h>

#include <cstdint>
#include <string>

#include "test_env.h"
#include "zel/paths.h"
#include "zel/streams.h"

namespace enginetest {

// The container form of `plain` (key number 0, one chunk per 4096 bytes).
inline bool WriteEnciphered(const std::wstring& path, const std::string& plain, const std::wstring& keyText) {
    // The key is the first half of the UTF-16 bytes of "0" plus keyText. With 7 characters of
    // keyText, keyWide has 8 characters and 16 bytes, and the resize keeps 8 bytes, which are the
    // first four characters.
    std::wstring keyWide = L"0" + keyText;
    std::string key(reinterpret_cast<const char*>(keyWide.data()), keyWide.size() * 2);
    key.resize(keyWide.size());
    std::string out(16, '\0');
    memcpy(&out[0], "ZelliveDat", 10);
    // The fourth value equals the 16 name bytes plus these 20 header bytes, which is where the
    // first chunk header lands.
    uint32_t header[5] = {1, 0, 0, 36, 0};
    out.append(reinterpret_cast<const char*>(header), sizeof(header));
    // 5000 bytes give chunk 0 with 4096 bytes and chunk 1 with 904. Empty text gives a file of
    // headers only.
    for (size_t start = 0, index = 0; start < plain.size(); start += 4096, ++index) {
        std::string chunk = plain.substr(start, 4096);
        // Each chunk is enciphered in place with the full key and no carried state, so it can be
        // deciphered without the chunks before it.
        ZELUP::Zel::Rc4Crypt(reinterpret_cast<const uint8_t*>(key.data()), key.size(),
                             reinterpret_cast<uint8_t*>(&chunk[0]), chunk.size());
        static const char kHex[] = "0123456789ABCDEF";
        std::string text;
        // The byte must be unsigned, since a negative char would index outside kHex. 0xA7 becomes
        // "A7".
        for (unsigned char c : chunk) {
            text.push_back(kHex[c >> 4]);
            text.push_back(kHex[c & 15]);
        }
        // The stored size counts hex digits, twice the plain bytes: 8192 for a full chunk.
        uint32_t chunkHeader[2] = {static_cast<uint32_t>(index), static_cast<uint32_t>(text.size())};
        out.append(reinterpret_cast<const char*>(chunkHeader), sizeof(chunkHeader));
        out += text;
    }
    return wltest::WriteWholeFile(path, out);
}

inline bool WriteEnciphered(const std::wstring& path, const std::string& plain) {
    return WriteEnciphered(path, plain, ZELUP::Zel::InstallationKeyText());
}

inline void DeleteKey(HKEY root, const wchar_t* path) { SHDeleteKeyW(root, path); }

inline void SetText(HKEY root, const std::wstring& path, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    // The size is in bytes and includes the terminating null, so a two-character value is written
    // as 6 bytes.
    RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                   static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
}

inline void SetDword(HKEY root, const std::wstring& path, const wchar_t* name, DWORD value) {
    HKEY key = nullptr;
    RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
}

inline bool GetValue(HKEY root, const std::wstring& path, const wchar_t* name, DWORD* type, std::string* data) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    DWORD size = 0;
    // The first query only learns the size, and the second fills the buffer. Text therefore comes
    // back as raw UTF-16 bytes, with any stored terminator.
    bool ok = RegQueryValueExW(key, name, nullptr, type, nullptr, &size) == ERROR_SUCCESS;
    if (ok) {
        data->assign(size, '\0');
        ok = RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<BYTE*>(&(*data)[0]), &size) == ERROR_SUCCESS;
    }
    RegCloseKey(key);
    return ok;
}

inline DWORD GetDword(HKEY root, const std::wstring& path, const wchar_t* name, DWORD fallback = 0xFFFFFFFF) {
    DWORD type = 0;
    std::string data;
    // A missing value, another type and a wrong size all give the fallback, so pass one that the
    // value under test cannot hold.
    if (!GetValue(root, path, name, &type, &data) || type != REG_DWORD || data.size() != 4) return fallback;
    return *reinterpret_cast<const DWORD*>(data.data());
}

constexpr wchar_t kUpdateKey[] = L"SOFTWARE\\Quorvane\\zelcommon\\Update";
constexpr wchar_t kInstallKey[] = L"SOFTWARE\\Quorvane\\zelcommon\\Install";

}  // namespace enginetest

#include <vector>

#include "zel/checksum.h"

namespace enginetest {
// The plain text of a run statistics report file (UTF-16 of URL-encoded Base64).
inline std::string DecodeReport(const std::wstring& path) {
    std::string bytes;
    if (!wltest::ReadWholeFile(path, &bytes)) return std::string();
    std::string encoded;
    // Keeps the low byte of each little-endian UTF-16 unit, which loses nothing because the
    // encoded text is ASCII.
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) encoded.push_back(bytes[i]);
    std::string base64;
    for (size_t i = 0; i < encoded.size(); ++i) {
        // "%2B" becomes 43, a plus sign, and i skips its two digits. A percent sign with fewer
        // than two characters after it is copied as it stands.
        if (encoded[i] == '%' && i + 2 < encoded.size()) {
            base64.push_back(static_cast<char>(std::stoi(encoded.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            base64.push_back(encoded[i]);
        }
    }
    // Decoded Base64 is shorter than its text, so this buffer is large enough, and n gives the
    // length really used.
    std::vector<uint8_t> plain(base64.size() + 4);
    size_t n = 0;
    if (!ZELUP::Zel::Base64Decode(plain.data(), base64.data(), base64.size(), plain.size(), &n)) return std::string();
    return std::string(reinterpret_cast<char*>(plain.data()), n);
}
}  // namespace enginetest
