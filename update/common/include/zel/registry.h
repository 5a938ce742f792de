// The update family's registry helpers and its table of 26 well-known keys.
#pragma once

#include <windows.h>

#include <string>

namespace ZELUP {
namespace Zel {

constexpr int kRegistryTableRows = 26;
struct RegistryTableRow {
    HKEY root;
    const wchar_t* subKey;  // null: the root itself
};
const RegistryTableRow* RegistryTable();

HKEY OpenTableKey(int index, bool writable);
// A newly allocated copy (delete[]) of the raw value, at least 4 bytes, or null.
BYTE* ReadTableValue(int index, const wchar_t* subKey, const wchar_t* valueName, DWORD* type, DWORD* size);
// 0 when the value was used, 1 when the default was.
int ReadTableText(const wchar_t* valueName, std::wstring* out, int index, const wchar_t* subKey,
                  const wchar_t* defaultText);
int ReadTableNumber(int defaultValue, const wchar_t* valueName, int index, const wchar_t* subKey, int* usedDefault);
HRESULT WriteTableNumber(const wchar_t* valueName, DWORD value, int index, const wchar_t* subKey);

int RegKeyOpen(HKEY* key, HKEY root, const wchar_t* subKey, bool readOnly, bool isVolatile);
void RegKeyClose(HKEY* key);
int RegWriteNumber(HKEY key, const wchar_t* name, DWORD value);
int RegWriteText(HKEY key, const wchar_t* name, const wchar_t* text);
int RegWriteBinary(HKEY key, const wchar_t* name, const void* data, DWORD size);
int RegReadNumber(HKEY key, const wchar_t* name, DWORD* value);
int RegReadText(HKEY key, const wchar_t* name, DWORD* characters, wchar_t* buffer);

int GetVersionTypesText(std::wstring* out);
int GetLanguageName(std::wstring* out);

}  // namespace Zel
}  // namespace ZELUP
