/*
 * Converts the texts of XML attributes into colours, numbers and position items, and strings
 * between UTF-8 and UTF-16. The number parsers report no errors: text they cannot read gives 0,
 * which a caller cannot tell from a written 0. Null is accepted throughout.
 */
#include "sk_value.h"


namespace {

int HexDigit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One pair of a colour: digits that are there are read, a bad digit makes the pair 0.
int ColorPair(const char* text, size_t len, size_t at) noexcept {
    int v = 0;
    // The length test lets a short text end inside a pair: a lone "F" gives 15, not 255.
    for (size_t i = at; i < at + 2 && i < len; ++i) {
        int d = HexDigit(text[i]);
        if (d < 0) return 0;
        v = v * 16 + d;
    }
    return v;
}

}  // namespace

COLORREF SkParseColor(const char* text) noexcept {
    if (!text) return 0;
    size_t len = strlen(text);
    // "FF8000" gives red 255, green 128, blue 0, stored as 0x000080FF; "12G456" loses only its
    // green.
    return RGB(ColorPair(text, len, 0), ColorPair(text, len, 2), ColorPair(text, len, 4));
}

DWORD SkParseHex(const char* text) noexcept {
    if (!text) return 0;
    DWORD v = 0;
    for (const char* p = text; *p; ++p) {
        int d = HexDigit(*p);
        if (d < 0) return 0;
        // Beyond eight digits the leading ones are shifted out: "123456789" gives 0x23456789.
        v = (v << 4) | static_cast<DWORD>(d);
    }
    return v;
}

int SkParseInt(const char* text) noexcept {
    if (!text) return 0;
    bool neg = false;
    if (*text == '-') {
        neg = true;
        ++text;
    }
    // Unsigned, so too many digits wrap around; signed overflow would be undefined.
    unsigned v = 0;
    for (; *text >= '0' && *text <= '9'; ++text) v = v * 10 + static_cast<unsigned>(*text - '0');
    return neg ? -static_cast<int>(v) : static_cast<int>(v);
}

std::wstring SkUtf8ToWide(const char* text) {
    if (!text || !*text) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    // The count includes the terminator, so 1 means no text and 0 means the conversion failed.
    if (n <= 1) return std::wstring();
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, &out[0], n);
    // Drops the terminator that the call wrote into the buffer.
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

std::string SkWideToUtf8(const wchar_t* text) {
    if (!text || !*text) return std::string();
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return std::string();
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(static_cast<size_t>(n - 1));
    return out;
}

int SkParsePos(const char* text, SkPosItem items[4]) noexcept {
    if (!text || !*text) return -1;
    int count = 0;
    const char* p = text;
    for (;;) {
        // The caller's array has four places; further items are ignored.
        if (count == 4) break;
        SkPosItem item;
        // The bar must come before the minus: "|-10" is 10 back from the middle, while "-|10"
        // reads as 0 from the far end.
        if (*p == '|') {
            item.center = true;
            ++p;
        }
        if (*p == '-') {
            item.fromFar = true;
            ++p;
        }
        // The first minus is already consumed, so "-5" stores 5 with fromFar set, and "--5" stores
        // -5.
        item.value = SkParseInt(p);
        items[count++] = item;
        // Skips anything left after the digits. An empty item counts as 0, so "10,,20" gives three
        // items and "10," gives two.
        const char* comma = strchr(p, ',');
        if (!comma) break;
        p = comma + 1;
    }
    return count;
}
