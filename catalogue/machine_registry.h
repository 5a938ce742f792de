// String values under HKEY_LOCAL_MACHINE as the engine reads and writes them: reads ask
// only for query rights (a standard user may read there but not write), and values are
// read whole, their size asked first.
#pragma once
#include <windows.h>
#include <string>

// The product's own key, "SOFTWARE\Meridax\Wareloom".
extern const wchar_t kProductKeyPath[];

// False when the key or value is missing, is not a string, or holds more than
// `maxChars` characters before its terminator.
bool ReadMachineString(const std::wstring& keyPath, const wchar_t* name, std::wstring* value,
                       size_t maxChars = 32767);
// Creates the key when missing, non-volatile (a volatile key would lose its values at
// restart and refuse non-volatile subkeys), and writes the value as REG_SZ with its
// terminator. Win32 error code.
LONG WriteMachineString(const std::wstring& keyPath, const wchar_t* name, const std::wstring& value);
