// The value grammars shared by every XML object of the skin library: colours, hexadecimal
// numbers, integers, UTF-8 texts, "%strN%" placeholders and the items of `pos`.
#pragma once

#include <windows.h>

#include <string>

constexpr COLORREF kSkColorUnset = 0xFFFFFFFF;

// RRGGBB, each pair read on its own (a bad pair reads 0); red first, stored as 0x00BBGGRR.
COLORREF SkParseColor(const char* text) noexcept;
// All characters as hexadecimal digits; any other character makes the whole value 0.
DWORD SkParseHex(const char* text) noexcept;
// Optional minus and decimal digits, up to the first other character; no digits: 0.
int SkParseInt(const char* text) noexcept;

std::wstring SkUtf8ToWide(const char* text);
std::string SkWideToUtf8(const wchar_t* text);

// Replaces every "%strN%" (N >= 1) by string N of the string table; a malformed marker
// ends the scan and stays as it is. Inserted texts are not scanned again. (Defined with
// the string table in sk_resource.cpp, which this file's grammars stand below.)
std::wstring SkExpandStringRefs(const std::wstring& text);

// One item of `pos`: "|" measures from the middle, "-" backwards.
struct SkPosItem {
    bool center = false;
    bool fromFar = false;
    int value = 0;
};

// Splits a `pos` value into at most four items; returns the number of items found
// (any count: the caller decides that only 2 or 4 make a position), or -1 for an
// empty value, which changes nothing.
int SkParsePos(const char* text, SkPosItem items[4]) noexcept;

// An item resolved against the extent lo..hi.
inline int SkResolvePos(const SkPosItem& item, int lo, int hi) noexcept {
    int len = hi - lo;
    if (item.center) return item.fromFar ? lo + len / 2 - item.value : lo + len / 2 + item.value;
    if (item.fromFar) return hi - item.value;
    return lo + item.value;
}
