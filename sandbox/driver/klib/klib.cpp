/*
 * Implements the memory, counted string, path and hexadecimal helpers that the rest of the library
 * builds on. Strings either own a pool buffer, grown by append() and released by free(), or are
 * views over someone else's text, made by kStringView() and kStringTail(). The path tests share
 * one character comparison and need no allocation, so they work on views as well.
 */
#include "klib.h"

void kZero(void* p, size_t n) {
    uint8_t* b = static_cast<uint8_t*>(p);
    while (n--) *b++ = 0;
}

// Copies forward byte by byte; where the ranges overlap, the destination must lie below the
// source.
void kCopy(void* dst, const void* src, size_t n) {
    uint8_t* d = static_cast<uint8_t*>(dst);
    const uint8_t* s = static_cast<const uint8_t*>(src);
    while (n--) *d++ = *s++;
}

// Call this on an initialised string that owns its buffer or has none: growing frees the old
// buffer, which a view does not own. For the same reason `text` must not point into this string's
// buffer.
NTSTATUS KString::append(const wchar_t* text, int32_t bytes, KPool pool, bool roundUp) {
    if (length & 1) return kst::INVALID_PARAMETER;
    uint32_t add;
    if (bytes < 0) {
        add = 0;
        while (text[add / 2]) add += 2;
    } else {
        if (bytes & 1) return kst::INVALID_PARAMETER;
        add = uint32_t(bytes);
    }
    // Summed in 32 bits so that the limit is tested before the result is narrowed to the 16-bit
    // length.
    uint32_t total = uint32_t(length) + add;
    if (total > 0xFFFF) return kst::INSUFFICIENT_RESOURCES;
    if (capacity < total) {
        // With roundUp, a 10-byte result gets 256 bytes, so the next short appends need no new
        // allocation.
        uint32_t size = roundUp && total < 256 ? 256 : total;
        wchar_t* grown = static_cast<wchar_t*>(ks::poolAlloc(pool, size, kTagUstr));
        if (!grown) return kst::INSUFFICIENT_RESOURCES;
        kZero(grown, size);
        if (length) kCopy(grown, buffer, length);
        if (buffer) ks::poolFree(buffer, kTagUstr);
        buffer = grown;
        capacity = uint16_t(size);
    }
    if (add) kCopy(reinterpret_cast<uint8_t*>(buffer) + length, text, add);
    length = uint16_t(total);
    return kst::SUCCESS;
}

// Only for strings that own their buffer. The string is empty afterwards, so a second call does
// nothing.
void KString::free() {
    if (buffer) ks::poolFree(buffer, kTagUstr);
    init();
}

KString kStringView(const wchar_t* text) {
    uint32_t n = 0;
    while (text[n]) ++n;
    KString s;
    s.initOver(text, n * 2);
    return s;
}

// The result shares the buffer of `s` and must not be freed or outlive it. Dropping 2 characters
// of "\a\b" gives "\b".
KString kStringTail(const KString& s, uint32_t chars) {
    KString t;
    if (s.chars() <= chars)
        t.initOver(nullptr, 0);
    else
        t.initOver(s.buffer + chars, s.length - chars * 2);
    return t;
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }
bool isAsciiLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

static wchar_t foldAscii(wchar_t c) { return c >= L'a' && c <= L'z' ? wchar_t(c - 32) : c; }

// Both texts must hold at least n characters. Letters outside ASCII match only when identical.
static bool charsEqual(const wchar_t* a, const wchar_t* b, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        wchar_t x = a[i], y = b[i];
        if (x == y || foldAscii(x) == foldAscii(y) || (isSeparator(x) && isSeparator(y))) continue;
        return false;
    }
    return true;
}

bool pathEquals(const KString& a, const KString& b) {
    return a.length == b.length && charsEqual(a.buffer, b.buffer, a.chars());
}

// A folder counts as under itself, with or without its trailing separator. The character after the
// prefix must be a separator: for the folder "C:\foo" (f = 6), "C:\foo\x" passes and "C:\foobar"
// fails at 'b'.
bool pathIsUnder(const KString& path, const KString& folder) {
    uint32_t f = folder.chars();
    if (f && isSeparator(folder.buffer[f - 1])) --f;
    uint32_t p = path.chars();
    if (p < f) return false;
    if (p > f && !isSeparator(path.buffer[f])) return false;
    return charsEqual(path.buffer, folder.buffer, f);
}

// The name must fill the whole last component: "C:\a\bc" ends with "bc", since index 7 - 2 - 1 = 4
// is a separator, but not with "c".
bool pathEndsWithComponent(const KString& path, const KString& name) {
    uint32_t p = path.chars(), n = name.chars();
    if (p < n) return false;
    if (p == n) return pathEquals(path, name);
    if (!isSeparator(path.buffer[p - n - 1])) return false;
    return charsEqual(path.buffer + (p - n), name.buffer, n);
}

bool isDotName(const KString& name) { return name.chars() == 1 && name.buffer[0] == L'.'; }
bool isDotDotName(const KString& name) { return name.chars() == 2 && name.buffer[0] == L'.' && name.buffer[1] == L'.'; }

// The length is tested first, so the three characters read exist. A bare root such as "C:\" is too
// short to pass.
bool isDrivePath(const wchar_t* text, uint32_t chars) {
    return chars >= 4 && isAsciiLetter(text[0]) && text[1] == L':' && isSeparator(text[2]);
}

uint32_t kHex32(uint32_t value, wchar_t out[9]) {
    static const char digits[] = "0123456789ABCDEF";
    wchar_t tmp[8];
    uint32_t n = 0;
    // Digits come out lowest first and are reversed below: 0x1A2 is collected as "2A1" and written
    // as "1A2". The loop runs at least once, so zero gives "0".
    do {
        tmp[n++] = wchar_t(digits[value & 15]);
        value >>= 4;
    } while (value);
    for (uint32_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
    out[n] = 0;
    return n;
}
