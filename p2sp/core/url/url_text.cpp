/*
 * Converts, escapes and cleans the 8-bit and wide texts that URLs and file names are made of.
 * Conversions between 8-bit encodings pass through wide text, and the UTF-8 escape routines are
 * built on that pair of steps. UnescapeAuto picks one of two decoders by the first non-ASCII
 * escape it meets, and the file name helpers build on the device name test and on FileExtension.
 * No state is kept between calls, but UniqueFileName depends on what is on the disk at that
 * moment.
 */
#include "url_text.h"

#include "p2s_file.h"
#include "p2s_text.h"

#include <winsock2.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

namespace p2s {
namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}
// Changes ASCII letters only; bytes from 0x80 up pass unchanged, whatever the locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
wchar_t LowerW(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

bool EqualNoCaseW(const std::wstring& a, const wchar_t* b) {
    if (a.size() != wcslen(b)) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerW(a[i]) != LowerW(b[i])) return false;
    return true;
}

}  // namespace

// The first API call measures, the second fills. The length is passed explicitly, so no terminator
// is counted in the result. Empty input returns early because the API treats a zero length as an
// error; a failed conversion also gives an empty text.
std::string WideToCodePage(const std::wstring& text, unsigned cp) {
    if (text.empty()) return std::string();
    const int n = WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(cp, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::wstring CodePageToWide(const std::string& text, unsigned cp) {
    if (text.empty()) return std::wstring();
    const int n = MultiByteToWideChar(cp, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(cp, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

std::string WideToAnsi(const std::wstring& text) { return WideToCodePage(text, CP_ACP); }
std::wstring AnsiToWide(const std::string& text) { return CodePageToWide(text, CP_ACP); }

// Takes the input as OEM code page text and uses no more than its first 16384 bytes. ASCII passes
// through unchanged, "%" included, so a URL that is already escaped is not escaped twice. A
// character whose UTF-8 form is C3 A9 becomes "%C3%A9".
std::string EscapeUtf8(const std::string& text) {
    const std::wstring wide = CodePageToWide(text.substr(0, 16384), CP_OEMCP);
    const std::string utf8 = WideToCodePage(wide, CP_UTF8);
    std::string out;
    char escape[8];
    for (unsigned char c : utf8) {
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else {
            // Only bytes from 0x80 up get here, so there are two digits each time and the blank
            // padding of "%2X" does not show.
            snprintf(escape, sizeof escape, "%%%2X", c);
            out += escape;
        }
    }
    return out;
}

std::string UnescapeUtf8(const std::string& text) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            bytes.push_back(text[i]);
            continue;
        }
        // An escape cut short discards the whole text: "a%4" gives an empty result.
        if (text.size() - i < 3) return std::string();
        bytes.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
        i += 2;
    }
    // Converted only after all bytes are collected, since one character may be spread over several
    // escapes.
    std::string out = WideToCodePage(CodePageToWide(bytes, CP_UTF8), CP_OEMCP);
    if (out.size() > 4095) out.resize(4095);
    return out;
}

std::string UnescapeBytes(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size()) break;  // a "%" among the last two characters ends the text
        if (IsHex(text[i + 1]) && IsHex(text[i + 2])) {
            out.push_back(static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2])));
            i += 2;
        } else {
            // A malformed escape is kept, and the character after its "%" is copied without being
            // examined: "%%41" stays "%%41".
            out.push_back('%');
            out.push_back(text[i + 1]);
            i += 1;
        }
    }
    return out;
}

// The first valid escape of 0x80 or more decides. Above 0xDF it is taken for the start of a longer
// UTF-8 sequence, so "%E4%B8%AD" goes to UnescapeUtf8; "%D6%D0" starts with 0xD6 and is decoded to
// plain bytes. ASCII escapes such as "%20" are passed over, and a text with no others is decoded
// bytewise.
std::string UnescapeAuto(const std::string& text) {
    if (text.find('%') == std::string::npos) return text;
    for (size_t i = 0; i + 2 < text.size(); ++i) {
        if (text[i] != '%' || !IsHex(text[i + 1]) || !IsHex(text[i + 2])) continue;
        const int value = HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]);
        if (value >= 0x80) return value > 0xDF ? UnescapeUtf8(text) : UnescapeBytes(text);
        i += 2;
    }
    return UnescapeBytes(text);
}

// Looks at the part before the first dot, without trailing blanks and in either case: "con
// .tar.gz" is reserved, "COM0" and "COM10" are not.
bool IsReservedDeviceName(const std::string& name) {
    std::string base = name.substr(0, name.find('.'));
    while (!base.empty() && (base.back() == ' ')) base.pop_back();
    ToUpperText(&base);
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
    return base.size() == 4 && (base.compare(0, 3, "COM") == 0 || base.compare(0, 3, "LPT") == 0) && base[3] >= '1' &&
           base[3] <= '9';
}

void SanitizeFileName(std::string* name) {
    std::string out;
    for (char c : *name) {
        if (c == '\r' || c == '\n') continue;
        // strchr also matches the terminator, so a zero byte has to be excluded separately.
        if (strchr("\"\\/*:><|?", c) && c != 0) c = '_';
        out.push_back(c);
    }
    // Windows drops trailing dots and blanks itself, which would make "a." and "a" one file.
    while (!out.empty() && (out.back() == '.' || out.back() == ' ')) out.pop_back();
    if (!out.empty() && out[0] == '.') out.insert(0, "1");
    // Tested on the trimmed text: "NUL. " has become "NUL" and now turns into "_NUL".
    if (IsReservedDeviceName(out)) out.insert(0, "_");
    *name = out;
}

// The directory is put straight before the name, so it must end in a separator. A result of 1
// means a counter was added; removing an old counter alone does not count as a change.
int UniqueFileName(const std::wstring& directory, std::wstring* name) {
    const size_t close = name->find_last_of(L')');
    const size_t open = name->find_last_of(L'(');
    if (close != std::wstring::npos && open != std::wstring::npos && open != 0 && open < close) {
        const std::wstring digits = name->substr(open + 1, close - open - 1);
        if (!digits.empty() && digits.size() < 10) {
            wchar_t again[16];
            swprintf(again, 16, L"%d", _wtoi(digits.c_str()));
            // Only a number written without leading zeros passes for a counter: "(7)" is removed,
            // "(007)" stays. The limit of nine digits keeps the value within an int.
            if (digits == again) {
                const std::wstring mark = L"(" + digits + L")";
                for (size_t at; (at = name->find(mark)) != std::wstring::npos;) name->erase(at, mark.size());
            }
        }
    }
    // "(1)(1)" loses both marks and would otherwise leave no name.
    if (name->empty()) *name = L"file";
    const std::wstring base = *name;
    int changed = 0;
    // A name is also taken while a file of that name plus ".vqtp" exists. Each try starts from
    // base, so counters do not pile up: "a.txt", "a(1).txt", "a(2).txt".
    for (int k = 1; FileExists(directory + *name) || FileExists(directory + *name + L".vqtp"); ++k) {
        wchar_t tag[16];
        swprintf(tag, 16, L"(%d)", k);
        const size_t dot = base.find_last_of(L'.');
        *name = dot == std::wstring::npos ? base + tag : base.substr(0, dot) + tag + base.substr(dot);
        changed = 1;
    }
    return changed;
}

// The result includes the dot. An ending of digits only or of more than 8 characters does not
// count, so "v1.25" has no extension.
std::wstring FileExtension(const std::wstring& name) {
    const size_t dot = name.find_last_of(L'.');
    if (dot == std::wstring::npos) return std::wstring();
    const std::wstring ext = name.substr(dot + 1);
    if (ext.empty() || ext.size() > 8) return std::wstring();
    bool digits = true;
    for (wchar_t c : ext)
        if (c < L'0' || c > L'9') digits = false;
    return digits ? std::wstring() : L"." + ext;
}

bool IsPageName(const std::wstring& name) {
    const std::wstring ext = FileExtension(name);
    for (const wchar_t* page : {L".html", L".htm", L".php", L".asp", L".aspx", L".shtml", L".shtm", L".jsp"})
        if (EqualNoCaseW(ext, page)) return true;
    return false;
}

// Expects the dot too, in the form FileExtension returns.
bool IsTextPageExtension(const std::wstring& ext) {
    return EqualNoCaseW(ext, L".htm") || EqualNoCaseW(ext, L".txt") || EqualNoCaseW(ext, L".html");
}

// The new extension must bring its own dot. With ".zip", "a.txt" becomes "a.zip", but "v1.25"
// becomes "v1.25.zip" because FileExtension sees nothing to replace.
void ReplaceExtension(std::wstring* name, const std::wstring& extension) {
    if (extension.empty()) return;
    const std::wstring old = FileExtension(*name);
    if (!old.empty()) {
        name->resize(name->size() - old.size());
    } else {
        while (!name->empty() && name->back() == L'.') name->pop_back();
        while (!name->empty() && iswspace(name->back())) name->pop_back();
    }
    *name += extension;
}

std::wstring UnitText(int64_t v) {
    if (v == 0) return L"0 K";
    static const wchar_t kUnits[] = L"KMG";
    int unit = 0;
    double power = 1024.0;
    int64_t whole = v / 1024;
    double exact = static_cast<double>(v) / 1024.0;
    // Moves on at 1000, not 1024, so K and M values have at most three digits. 1500000 bytes are
    // 1464 K, hence "1.4 M". G is the last unit and may grow longer.
    while (whole >= 1000 && unit < 2) {
        ++unit;
        power *= 1024.0;
        whole = static_cast<int64_t>(static_cast<double>(v) / power);
        exact = static_cast<double>(v) / power;
    }
    wchar_t text[64];
    if (whole < 10)
        swprintf(text, 64, L"%.1f %lc", exact, kUnits[unit]);
    else
        swprintf(text, 64, L"%d %lc", static_cast<int>(whole), kUnits[unit]);
    return text;
}

std::wstring SizeText(int64_t v) {
    // Small sizes are cut to whole K: 1536 gives "1 K", and anything below 1024 gives "0 K".
    if (v <= 10240) {
        wchar_t text[32];
        swprintf(text, 32, L"%d K", static_cast<int>(v / 1024));
        return text;
    }
    return UnitText(v);
}

std::wstring ModuleFilePath(const std::wstring& name) { return OwnModuleFolder() + name; }

void TrimText(std::string* text) {
    const char* blanks = " \t\r\n";
    const size_t b = text->find_first_not_of(blanks);
    if (b == std::string::npos) {
        text->clear();
        return;
    }
    const size_t e = text->find_last_not_of(blanks);
    *text = text->substr(b, e - b + 1);
}

void ToLowerText(std::string* text) {
    for (char& c : *text) c = Lower(c);
}
void ToUpperText(std::string* text) {
    for (char& c : *text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
}

// The text must have exactly 2 * n characters; any other length clears all n bytes instead of
// filling some of them.
void HexToBytes(const std::string& text, unsigned char* bytes, size_t n) {
    if (text.size() != 2 * n) {
        memset(bytes, 0, n);
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        unsigned value = 0;
        sscanf(text.c_str() + 2 * i, "%02X", &value);
        bytes[i] = static_cast<unsigned char>(value);
    }
}

std::string BytesToHex(const unsigned char* bytes, size_t n) { return DigestText(bytes, n); }

std::wstring Ipv4Text(uint32_t a) {
    wchar_t text[20];
    swprintf(text, 20, L"%u.%u.%u.%u", a & 255, (a >> 8) & 255, (a >> 16) & 255, a >> 24);
    return text;
}

std::wstring NumberTag(int value) {
    wchar_t text[16];
    swprintf(text, 16, L"#%d", value);
    return text;
}

bool IsEmptyText(const std::wstring& text) { return text.empty(); }

// The search starts at the second character, so a text whose only tab comes first is not split.
// The result is 1 even when *out was left untouched; callers have to look at the list.
int SplitByTab(const std::string& text, std::list<std::string>* out) {
    if (text.size() > 1 && text.find('\t', 1) != std::string::npos) {
        CStringTokenizer tokens;
        tokens.Split(text, "\t", out);
    }
    return 1;
}

size_t FindNoCase(const std::string& text, const std::string& part) {
    if (part.empty()) return 0;
    if (part.size() > text.size()) return std::string::npos;
    for (size_t i = 0; i + part.size() <= text.size(); ++i) {
        size_t k = 0;
        while (k < part.size() && Lower(text[i + k]) == Lower(part[k])) ++k;
        if (k == part.size()) return i;
    }
    return std::string::npos;
}

bool StartsWithNoCase(const std::string& text, const char* prefix) {
    const size_t n = strlen(prefix);
    if (text.size() < n) return false;
    for (size_t i = 0; i < n; ++i)
        if (Lower(text[i]) != Lower(prefix[i])) return false;
    return true;
}

void ReplaceAll(std::string* text, const std::string& from, const std::string& to) {
    if (from.empty()) return;
    // Continuing behind the inserted text keeps the loop finite when `to` contains `from`, as in
    // replacing "a" with "aa".
    for (size_t at = 0; (at = text->find(from, at)) != std::string::npos; at += to.size()) text->replace(at, from.size(), to);
}

}  // namespace p2s
