/*
 * Turns INI-style text into sections of key and value pairs, and option strings into a flat map of
 * names and values. Load checks a raw buffer, empties the store and passes the text to Parse; the
 * getters then look values up by section and key, with a null section meaning the lines above the
 * first header. In INI text the first occurrence of a section or key wins, whereas a repeated
 * option takes the later value. Numbers go through ReadDecimal, which reports no errors.
 */
#include "zel/settings_text.h"

#include <windows.h>

#include <vector>

namespace ZELUP {
namespace Zel {

// A semicolon starts a note and is cut from each line before headers are recognised, so no header
// in the text can produce this name and collide with the top section.
const wchar_t kIniTopSection[] = L";";

namespace {
bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\v'; }
}  // namespace

std::wstring TrimBlanks(const std::wstring& text) {
    size_t b = 0, e = text.size();
    while (b < e && IsBlank(text[b])) ++b;
    while (e > b && IsBlank(text[e - 1])) --e;
    return text.substr(b, e - b);
}

// Reads an optional sign and digits after leading blanks and stops at the first other character: "
// -12x" gives -12, and text without digits gives 0.
int ReadDecimal(const std::wstring& text) {
    size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
    // Unsigned arithmetic makes overflow wrap instead of being undefined, so "4294967295" comes
    // out as -1.
    uint32_t v = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i)
        v = v * 10 + static_cast<uint32_t>(text[i] - L'0');
    return static_cast<int>(negative ? 0u - v : v);
}

// `byteSize` counts bytes, not characters, and reading stops at the first NUL within it. When 0 is
// returned the store keeps its old contents.
int Load(wchar_t* text, size_t byteSize, IniText* store) {
    if (!text || !store || IsBadReadPtr(text, byteSize)) return 0;
    Clear(store);
    Parse(std::wstring(text, wcsnlen(text, byteSize / sizeof(wchar_t))), store);
    return 1;
}

// The store is not cleared here. Parsing into a filled store skips whole sections it already has
// and adds new keys to the top one.
int Parse(std::wstring text, IniText* store) {
    IniSection* current = &(*store)[kIniTopSection];
    bool dropping = false;
    size_t pos = 0;
    while (pos < text.size()) {
        // A CR LF pair yields an extra empty line, which the length test below discards.
        size_t end = text.find_first_of(L"\r\n", pos);
        if (end == std::wstring::npos) end = text.size();
        std::wstring line = text.substr(pos, end - pos);
        pos = end + 1;
        // The cut applies anywhere in the line, values included: "ab=1;x" is read as "ab=1".
        size_t note = line.find(L';');
        if (note != std::wstring::npos) line.erase(note);
        line = TrimBlanks(line);
        // The length is measured after the note and blanks are gone, so "ab=1" and "[ab]" are the
        // shortest lines that are kept.
        if (line.size() < 4) continue;
        if (line.front() == L'[' && line.back() == L']') {
            std::wstring name = line.substr(1, line.size() - 2);
            auto found = store->find(name);
            if (found != store->end()) {
                // A repeated header: the first section stays, the repeat's lines are dropped.
                dropping = true;
                continue;
            }
            dropping = false;
            current = &(*store)[name];
            continue;
        }
        if (dropping) continue;
        // Splitting at the first equals sign leaves later ones in the value: "path=a=b" gives the
        // key "path" and the value "a=b".
        size_t eq = line.find(L'=');
        if (eq == std::wstring::npos) continue;
        std::wstring key = TrimBlanks(line.substr(0, eq));
        std::wstring value = TrimBlanks(line.substr(eq + 1));
        current->emplace(key, value);  // the first value of a key stays
    }
    return 1;
}

// `out` is written in every case. A key that exists with an empty value returns 0 and does not
// take the default.
size_t GetText(const wchar_t* section, const IniText& store, const wchar_t* key, const wchar_t* defaultText,
               std::wstring* out) {
    out->clear();
    auto s = store.find(section ? section : kIniTopSection);
    if (s != store.end() && key) {
        auto k = s->second.find(key);
        if (k != s->second.end()) {
            *out = k->second;
            return out->size();
        }
    }
    if (defaultText) *out = defaultText;
    return out->size();
}

int GetInt(const IniText& store, const wchar_t* key, const wchar_t* section, int defaultValue) {
    std::wstring value;
    // Passing no default makes a missing key and an empty value look alike, and both then give
    // `defaultValue`. Text without digits gives 0.
    GetText(section, store, key, nullptr, &value);
    return value.empty() ? defaultValue : ReadDecimal(value);
}

int GetTextOr(const wchar_t* key, const wchar_t* section, std::wstring* out, const IniText& store) {
    // An empty key returns before `out` is touched, so the caller's old text remains.
    if (!key || !*key) return 0;
    return static_cast<int>(GetText(section ? section : kIniTopSection, store, key, nullptr, out));
}

int GetIntOr(const wchar_t* section, const wchar_t* key, int defaultValue, const IniText& store) {
    // Here an empty key gives 0, not `defaultValue`.
    if (!key || !*key) return 0;
    return GetInt(store, key, section ? section : kIniTopSection, defaultValue);
}

void Clear(IniText* store) { store->clear(); }

// Splits at spaces and tabs; quotes have no special meaning. "-a x y /b" gives a = "x y" and b =
// "". Entries are added to what the map already holds, and null or empty text returns 0.
int ParseOptions(const wchar_t* text, OptionMap* map) {
    if (!text || !*text) return 0;
    std::wstring t = TrimBlanks(text);
    if (t.empty()) return 1;
    // The loop handles a token when it meets a separator, so this one flushes the last token.
    t.push_back(L' ');
    std::wstring name, value;
    bool haveName = false;
    size_t start = 0;
    for (size_t i = 0; i < t.size(); ++i) {
        if (t[i] != L' ' && t[i] != L'\t') continue;
        std::wstring token = t.substr(start, i - start);
        start = i + 1;
        if (!token.empty() && (token[0] == L'-' || token[0] == L'/')) {
            value.clear();
            std::wstring n = token.substr(1);
            // A lone dash or slash has already cleared the value but keeps the current name, so
            // "-a x - y" ends with a = "y".
            if (n.empty()) continue;
            name = n;
            haveName = true;
            // Emplacing keeps an earlier value: "-a 1 -a" leaves a = "1", and it takes a new word,
            // as in "-a 1 -a 2", to replace it.
            map->emplace(name, L"");
            continue;
        }
        // A value word. An empty one (two separators in a row) still adds its separator, so a
        // run of separators inside a value keeps its length.
        if (!value.empty()) value.push_back(L' ');
        value += token;
        if (haveName) {
            (*map)[name] = value;
        } else if (!value.empty()) {
            // Text that does not begin with an option uses its first word as the name: "run fast"
            // gives run = "fast". The value is cleared afterwards so that the name is not repeated
            // in it.
            name = value;
            haveName = true;
            map->emplace(name, L"");
            value.clear();
        }
    }
    return 1;
}

int HasOption(const wchar_t* name, const OptionMap& map, int* flag) {
    int found = name && *name && map.count(name) ? 1 : 0;
    if (flag) *flag = found;
    return found;
}

// A missing option still overwrites `*value`, with a fixed text, so the return value is what tells
// the two cases apart.
int GetOption(const wchar_t* name, const OptionMap& map, std::wstring* value) {
    auto it = name ? map.find(name) : map.end();
    if (it == map.end()) {
        *value = L"Not Found";
        return 0;
    }
    *value = it->second;
    return 1;
}

void RemoveOption(const wchar_t* name, OptionMap* map) {
    // A null or empty name empties the whole map.
    if (!name || !*name) {
        map->clear();
        return;
    }
    map->erase(name);
}

}  // namespace Zel
}  // namespace ZELUP
