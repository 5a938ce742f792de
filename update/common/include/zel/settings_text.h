// IniText, an INI-like text store, and OptionMap, a store of command-line options. Names are
// compared without regard to case. Neither is locked: one thread at a time.
#pragma once

#include <map>
#include <string>

namespace ZELUP {
namespace Zel {

struct NoCaseLess {
    bool operator()(const std::wstring& a, const std::wstring& b) const { return _wcsicmp(a.c_str(), b.c_str()) < 0; }
};

using IniSection = std::map<std::wstring, std::wstring, NoCaseLess>;
// Section ";" holds the key lines before the first header.
using IniText = std::map<std::wstring, IniSection, NoCaseLess>;
extern const wchar_t kIniTopSection[];

// Parses `text` (changed in place) after clearing the store; 0 when the text is not readable
// for `byteSize` bytes.
int Load(wchar_t* text, size_t byteSize, IniText* store);
int Parse(std::wstring text, IniText* store);
size_t GetText(const wchar_t* section, const IniText& store, const wchar_t* key, const wchar_t* defaultText,
               std::wstring* out);
int GetInt(const IniText& store, const wchar_t* key, const wchar_t* section, int defaultValue);
int GetTextOr(const wchar_t* key, const wchar_t* section, std::wstring* out, const IniText& store);
int GetIntOr(const wchar_t* section, const wchar_t* key, int defaultValue, const IniText& store);
void Clear(IniText* store);

using OptionMap = std::map<std::wstring, std::wstring, NoCaseLess>;

int ParseOptions(const wchar_t* text, OptionMap* map);
int HasOption(const wchar_t* name, const OptionMap& map, int* flag);
int GetOption(const wchar_t* name, const OptionMap& map, std::wstring* value);
void RemoveOption(const wchar_t* name, OptionMap* map);

// A decimal number: optional sign, then the leading digits (0 without any).
int ReadDecimal(const std::wstring& text);
// Trims space, tab, LF, CR and vertical tab at both ends.
std::wstring TrimBlanks(const std::wstring& text);

}  // namespace Zel
}  // namespace ZELUP
