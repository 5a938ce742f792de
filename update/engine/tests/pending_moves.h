// The system's delayed moves (PendingFileRenameOperations) as the apply tests read them, and
// the clean-up of the moves a test registered below its own folder.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace movestest {

using Moves = std::vector<std::pair<std::wstring, std::wstring>>;

// The (from, to) pairs whose source lies below `folder`, without the "\??\" prefixes and the
// "!" that marks a replacing move; `to` is empty for a deletion. With `drop` they are also
// taken out of the registry value.
inline Moves PendingMovesBelow(const std::wstring& folder, bool drop = false) {
    Moves moves;
    const wchar_t* keyPath = L"System\\CurrentControlSet\\Control\\Session Manager";
    const wchar_t* value = L"PendingFileRenameOperations";
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_READ | KEY_SET_VALUE, &key) != ERROR_SUCCESS) return moves;
    DWORD size = 0, type = 0;
    if (RegQueryValueExW(key, value, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size) {
        std::vector<wchar_t> data(size / 2 + 2, 0);
        RegQueryValueExW(key, value, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size);
        std::vector<std::wstring> texts;
        for (const wchar_t* p = data.data(); p < data.data() + size / 2;) {
            texts.emplace_back(p);
            p += texts.back().size() + 1;
        }
        auto strip = [](std::wstring t) {
            if (!t.empty() && t[0] == L'!') t.erase(0, 1);
            return t.compare(0, 4, L"\\??\\") == 0 ? t.substr(4) : t;
        };
        std::wstring kept;
        for (size_t i = 0; i + 1 < texts.size(); i += 2) {
            const std::wstring from = strip(texts[i]);
            if (!texts[i].empty() && _wcsnicmp(from.c_str(), folder.c_str(), folder.size()) == 0) {
                moves.emplace_back(from, strip(texts[i + 1]));
                if (drop) continue;
            }
            kept += texts[i] + L'\0' + texts[i + 1] + L'\0';
        }
        if (drop) {
            if (kept.empty())
                RegDeleteValueW(key, value);
            else
                RegSetValueExW(key, value, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>((kept + L'\0').c_str()),
                               static_cast<DWORD>((kept.size() + 1) * sizeof(wchar_t)));
        }
    }
    RegCloseKey(key);
    return moves;
}

inline bool HasMove(const Moves& moves, const std::wstring& from, const std::wstring& to) {
    for (const auto& m : moves)
        if (_wcsicmp(m.first.c_str(), from.c_str()) == 0 && _wcsicmp(m.second.c_str(), to.c_str()) == 0) return true;
    return false;
}

}  // namespace movestest
