#include "share_link.h"

#include "p2s_env.h"
#include "p2s_text.h"
#include "textbridge_api.h"
#include "url_text.h"

#include <winsock2.h>
#include <windows.h>

#include <cstring>
#include <vector>

namespace p2s {
namespace {

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int AlphabetValue(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

std::string DecodeText(const std::string& text, size_t capacity) {
    std::vector<unsigned char> out(capacity + 1, 0);
    size_t n = capacity;
    Base64Decode(text.data(), text.size(), out.data(), &n);
    if (n > capacity) n = capacity;
    return std::string(reinterpret_cast<const char*>(out.data()), strnlen(reinterpret_cast<const char*>(out.data()), n));
}

// The last "/"-segment of the text after the host, up to "?".
std::string FileNamePart(const std::string& text) {
    std::string t = text.substr(0, text.find('?'));
    const size_t scheme = t.find("://");
    const size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
    const size_t pathStart = t.find('/', hostStart);
    std::string name;
    if (pathStart != std::string::npos) name = t.substr(t.find_last_of('/') + 1);
    if (name.size() > 2083) name.resize(2083);
    if (name.empty() || (text.size() > 8 && name == text.substr(8))) name = "index.html";
    return name;
}

// Decimal digits that fit in 63 bits, else 0: a crafted link cannot give a negative or
// huge size.
int64_t ReadSize(const std::string& field) {
    if (field.empty() || field.size() > 19) return 0;
    uint64_t v = 0;
    for (char c : field) {
        if (c < '0' || c > '9') return 0;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    return v > 0x7FFFFFFFFFFFFFFFull ? 0 : static_cast<int64_t>(v);
}

bool IsTraditionalLocale(LCID lcid) { return lcid == 0x0404 || lcid == 0x0C04 || lcid == 0x1404 || lcid == 0x1004; }

}  // namespace

int Base64Encode(const unsigned char* data, int length, char* out, int* capacity) {
    if (!data || !out || !capacity || length < 0) return 0;
    int r = length * 4 / 3 + length % 3;
    const int m = (r % 4) ? (r / 4 + 1) * 4 : r;
    if (*capacity < m) return 0;
    int w = 0;
    for (int i = 0; i < length; i += 3) {
        const int left = length - i;
        const uint32_t v = (data[i] << 16) | (left > 1 ? data[i + 1] << 8 : 0) | (left > 2 ? data[i + 2] : 0);
        out[w++] = kAlphabet[(v >> 18) & 63];
        out[w++] = kAlphabet[(v >> 12) & 63];
        out[w++] = left > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        out[w++] = left > 2 ? kAlphabet[v & 63] : '=';
    }
    *capacity = w;
    return 1;
}

std::string Base64Text(const std::string& text) {
    std::vector<char> out(65535);
    int capacity = static_cast<int>(out.size());
    if (!Base64Encode(reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()), out.data(),
                      &capacity))
        return std::string();
    return std::string(out.data(), static_cast<size_t>(capacity));
}

int Base64Decode(const char* text, size_t length, unsigned char* out, size_t* capacity) {
    const size_t room = capacity ? *capacity : 0;
    size_t total = 0;
    bool fits = out != nullptr;
    int group[4];
    int count = 0;
    auto flush = [&]() {
        const size_t bytes = static_cast<size_t>(6 * count / 8);
        if (bytes == 0) return;
        if (fits && total + bytes > room) fits = false;
        if (fits) {
            const uint32_t v = (group[0] << 18) | ((count > 1 ? group[1] : 0) << 12) | ((count > 2 ? group[2] : 0) << 6) |
                               (count > 3 ? group[3] : 0);
            for (size_t k = 0; k < bytes; ++k) out[total + k] = static_cast<unsigned char>(v >> (16 - 8 * k));
        }
        total += bytes;
    };
    for (size_t i = 0; text && i < length; ++i) {
        if (count == 0 && text[i] == 0) break;
        const int value = AlphabetValue(text[i]);
        if (value < 0) continue;
        group[count++] = value;
        if (count == 4) {
            flush();
            count = 0;
        }
    }
    flush();
    if (capacity) *capacity = total;
    return fits ? 1 : 0;
}

int IsUtf8Text(const std::string& text) {
    bool high = false;
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c < 0xE0) return 0;
        high = true;
        i += 3;
    }
    return high ? 1 : 0;
}

int Utf8ToOem(std::string* text) {
    if (!IsUtf8Text(*text)) return 0;
    std::string out = WideToCodePage(CodePageToWide(*text, CP_UTF8), CP_OEMCP);
    if (out.size() > 16383) out.resize(16383);
    *text = out;
    return 1;
}

std::string ToTraditional(const std::string& text) {
    // By full path from our own folder: a textbridge.dll in the current folder or on the
    // search path is never loaded.
    HMODULE library = LoadLibraryExW(ModuleFilePath(L"textbridge.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!library) return text;
    std::string result = text;
    auto toUtf8 = reinterpret_cast<TEXTBRIDGE_GB2312_TO_UTF8>(reinterpret_cast<void*>(GetProcAddress(library, "Gb2312ToUtf8")));
    auto toTraditional = reinterpret_cast<TEXTBRIDGE_TO_TRADITIONAL>(
        reinterpret_cast<void*>(GetProcAddress(library, "GBKSimplified2GBKTraditional")));
    if (text.empty()) {
        result.clear();
    } else if (toUtf8 && toTraditional) {
        std::string input = text.substr(0, 259);
        const size_t room = input.size() * 2 + 1;
        char* buffer = static_cast<char*>(VirtualAlloc(nullptr, room, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        if (buffer) {
            char* in = &input[0];
            char* outPointer = buffer;
            toUtf8(&in, &outPointer);
            std::wstring wide = CodePageToWide(std::string(buffer, strnlen(buffer, room)), CP_UTF8);
            if (wide.size() > 260) wide.resize(260);
            VirtualFree(buffer, 0, MEM_RELEASE);
            wchar_t* converted = nullptr;
            uint32_t length = 0;
            toTraditional(wide.c_str(), wide.c_str(), &converted, &length);
            if (converted) {
                result = WideToAnsi(converted);
                VirtualFree(converted, 0, MEM_RELEASE);
            }
        }
    }
    FreeLibrary(library);
    return result;
}

std::string DecodeVodLink(const std::string& link) {
    std::string text = link.size() > 9 ? link.substr(9) : std::string();
    text = text.substr(0, text.find('&'));
    std::vector<unsigned char> decoded(2084, 0);
    size_t n = decoded.size();
    Base64Decode(text.data(), text.size(), decoded.data(), &n);
    if (n > decoded.size()) n = decoded.size();
    std::string inner;
    if (n > 8) inner.assign(reinterpret_cast<const char*>(decoded.data()) + 8, n - 8);
    inner = inner.substr(0, strnlen(inner.c_str(), inner.size()));
    const size_t tag = FindNoCase(inner, "[VODPXP]");
    return tag == std::string::npos ? std::string() : inner.substr(0, tag);
}

std::string ConvertShareLink(const std::string& text) {
    if (StartsWithNoCase(text, "vodpxp://")) return ConvertShareLink(DecodeVodLink(text));
    if (StartsWithNoCase(text, "vopxp://")) return text;
    std::string name = FileNamePart(text);
    const size_t dot = name.find_last_of('.');
    if (dot != std::string::npos) name.resize(dot);
    std::string decoded = DecodeText(name, 4095);
    if (StartsWithNoCase(decoded, "vopxp://")) return ConvertShareLink(decoded);
    const size_t scheme = text.find("://");
    if (scheme != std::string::npos) {
        const size_t slash = text.find('/', scheme + 3);
        if (slash != std::string::npos && slash + 1 < text.size()) {
            decoded = DecodeText(text.substr(slash + 1), 4095);
            if (StartsWithNoCase(decoded, "vopxp://")) return ConvertShareLink(decoded);
        }
    }
    return text;
}

int ParseShareLink(const std::string& link, ShareLinkInfo* info) {
    *info = ShareLinkInfo();
    if (!StartsWithNoCase(link, "vopxp://")) return 0;
    std::vector<std::string> fields;
    CStringTokenizer tokens;
    tokens.Split(link.substr(8), "|", &fields);
    if (fields.size() < 4) return 0;
    info->fileName = fields[1];
    info->hash = fields[3];
    std::string kind = fields[0];
    ToLowerText(&kind);
    if (kind != "file") return 0;
    info->fileName = DecodeText(fields[1], 16383);
    info->fileSize = ReadSize(fields[2]);
    const bool fromUtf8 = Utf8ToOem(&info->fileName) == 1;
    info->fileName = UnescapeAuto(info->fileName);
    if (IsTraditionalLocale(UserLocale()) && !fromUtf8) info->fileName = ToTraditional(info->fileName);
    SanitizeFileName(&info->fileName);
    return 1;
}

}  // namespace p2s
