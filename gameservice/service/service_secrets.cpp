/*
 * Reads single values from the secrets file beside the library, and overwrites secrets in memory
 * once they are no longer needed.
 */
#include "service_secrets.h"

#include <windows.h>

#include <cwchar>

#include "data_folders.h"
#include "service_env.h"

namespace gryd {

bool ReadServiceSecret(const wchar_t* section, const wchar_t* key, std::wstring* out) {
    if (!out) return false;
    out->clear();
    if (!section || !key) return false;
    const std::wstring path = LibraryFolder() + L"gryd_secrets.ini";
    // Holds 259 characters and the terminator; a longer value is cut.
    wchar_t value[260] = {};
    GetPrivateProfileStringW(section, key, kMissingValueMarker, value, 260, path.c_str());
    if (wcscmp(value, kMissingValueMarker) == 0 || !value[0]) return false;
    out->assign(value);
    // The stack copy goes too, so that only the caller's string is left to wipe.
    SecureZeroMemory(value, sizeof value);
    return true;
}

void WipeSecret(std::wstring* text) {
    if (!text->empty()) SecureZeroMemory(&(*text)[0], text->size() * sizeof(wchar_t));
    text->clear();
}

void WipeSecret(std::string* text) {
    if (!text->empty()) SecureZeroMemory(&(*text)[0], text->size());
    text->clear();
}

}  // namespace gryd
