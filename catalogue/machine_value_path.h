// A registry value named the way a catalogue item's exepath and uninstpath name it:
// "HKEY_LOCAL_MACHINE\key\path\value". The engine's install check and the store read it
// through this one routine, so that an item counts as installed for both or for neither.
#pragma once

#include <wchar.h>

#include <string>

// The key path below HKEY_LOCAL_MACHINE and the value name. False for any other root (a
// value under HKEY_CURRENT_USER is anyone's to write) and when no key lies between root and
// value. Windows reads key names without case, the root's name too.
inline bool SplitMachineValuePath(const std::wstring& full, std::wstring* key, std::wstring* value) {
    static const wchar_t kRoot[] = L"HKEY_LOCAL_MACHINE";
    const size_t first = full.find(L'\\');
    const size_t last = full.rfind(L'\\');
    if (first == std::wstring::npos || last == first) return false;
    if (first != wcslen(kRoot) || _wcsnicmp(full.c_str(), kRoot, first) != 0) return false;
    if (key) *key = full.substr(first + 1, last - first - 1);
    if (value) *value = full.substr(last + 1);
    return true;
}
