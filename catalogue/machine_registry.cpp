/*
 * Reads and writes single string values under HKEY_LOCAL_MACHINE, opening and closing the key
 * inside each call, so no handle outlives it. The reader changes its output only when it returns
 * true, and the writer passes the Win32 code through.
 */
#include "machine_registry.h"

const wchar_t kProductKeyPath[] = L"SOFTWARE\\Meridax\\Wareloom";

bool ReadMachineString(const std::wstring& keyPath, const wchar_t* name, std::wstring* value, size_t maxChars) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return false;
    bool ok = false;
    DWORD type = 0, bytes = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ)) {
        // One character more than the reported size, so the buffer is never empty and an odd byte
        // count still fits: 7 bytes give 3 + 1 characters, room for 8 bytes.
        std::wstring buffer(bytes / sizeof(wchar_t) + 1, L'\0');
        DWORD got = bytes;
        // A value that grew since its size was asked fails here with ERROR_MORE_DATA, and the read
        // returns false.
        if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&buffer[0]), &got) == ERROR_SUCCESS &&
            got <= bytes) {
            buffer.resize(got / sizeof(wchar_t));
            const size_t end = buffer.find(L'\0');  // stored with or without its terminator
            if (end != std::wstring::npos) buffer.resize(end);
            if (buffer.size() <= maxChars) {
                *value = buffer;
                ok = true;
            }
        }
    }
    RegCloseKey(key);
    return ok;
}

LONG WriteMachineString(const std::wstring& keyPath, const wchar_t* name, const std::wstring& value) {
    HKEY key = nullptr;
    LONG rc = RegCreateKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE,
                              nullptr, &key, nullptr);
    if (rc != ERROR_SUCCESS) return rc;
    rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                        static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(key);
    return rc;
}
