// Numbers, colours and path texts: no system calls, so the unit tests take them as they are.
#include "plugwell.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace plugwell {

namespace {
// Stays null until SetModule runs; Module() hands out whatever is stored, with no lock around
// either.
HMODULE g_module = nullptr;

// The terminating NUL is no hex digit and gives -1, so a loop that runs while the result is not
// negative also ends at the end of the text.
int HexDigit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Removes every `c` from index 1 on.
void RemoveAllAfterFirst(char* text, char c) noexcept {
    // With an empty text, text + 1 would already lie behind the terminator.
    if (!text[0]) return;
    char* out = text + 1;
    for (const char* in = text + 1; *in; ++in)
        if (*in != c) *out++ = *in;
    *out = '\0';
}

void EraseAt(char* text, size_t at, size_t count) noexcept {
    // The + 1 moves the terminator along, and memmove is needed because the two ranges can
    // overlap. The caller must keep `at + count` within the text.
    memmove(text + at, text + at + count, strlen(text + at + count) + 1);
}
}  // namespace

void SetModule(HMODULE module) noexcept { g_module = module; }
HMODULE Module() noexcept { return g_module; }

int ParseNumber(const char* text) noexcept {
    if (!text) return 0;
    // Unsigned arithmetic: an overlong number wraps instead of overflowing.
    unsigned value = 0;
    if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        for (const char* p = text + 2; HexDigit(*p) >= 0; ++p) value = value * 16 + static_cast<unsigned>(HexDigit(*p));
        return static_cast<int>(value);
    }
    // A zero followed by 8 or 9 is not octal and falls through to decimal, so "08" gives 8. "0789"
    // does enter here, stops at the 8 and gives 7.
    if (text[0] == '0' && text[1] >= '0' && text[1] <= '7') {
        for (const char* p = text + 1; *p >= '0' && *p <= '7'; ++p) value = value * 8 + static_cast<unsigned>(*p - '0');
        return static_cast<int>(value);
    }
    bool negative = false;
    const char* p = text;
    // Only the decimal form takes a sign: "-0x1" skips the hex branch, reads the 0, stops at the x
    // and gives 0.
    if (*p == '-') {
        negative = true;
        ++p;
    }
    for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<unsigned>(*p - '0');
    return static_cast<int>(negative ? 0u - value : value);
}

std::vector<COLORREF> GradientBands(COLORREF first, COLORREF second, int height) {
    std::vector<COLORREF> bands;
    if (height <= 0) return bands;
    // Channels in fixed point with 10 fraction bits; the step is truncated before it is
    // multiplied by the band height.
    int r = GetRValue(first) << 10, g = GetGValue(first) << 10, b = GetBValue(first) << 10;
    // Truncation toward zero keeps the step no larger than the exact one, so the channels of a
    // pushed band stay between the two colours. The second colour need not be reached: red 0 to
    // 255 over 100 rows ends at 24 * 10444 >> 10 = 244.
    const int dr = ((GetRValue(second) - GetRValue(first)) * 1024 / height) * 4;
    const int dg = ((GetGValue(second) - GetGValue(first)) * 1024 / height) * 4;
    const int db = ((GetBValue(second) - GetBValue(first)) * 1024 / height) * 4;
    for (int top = 0; top < height; top += 4) {
        bands.push_back(RGB(r >> 10, g >> 10, b >> 10));
        r += dr;
        g += dg;
        b += db;
    }
    return bands;
}

void CheckInstallPath(char* path) noexcept {
    if (!path || !path[0]) return;
    for (char c : {'.', '^', '%', ';'}) RemoveAllAfterFirst(path, c);
    // Blanks after each backslash.
    for (size_t i = 1; path[i]; ++i)
        if (path[i] == '\\') {
            size_t n = 0;
            while (path[i + 1 + n] == ' ') ++n;
            if (n) EraseAt(path, i + 1, n);
        }
    // Blanks before each backslash, down to the start of the text.
    for (size_t i = 1; path[i]; ++i)
        if (path[i] == '\\') {
            size_t n = 0;
            while (n < i && path[i - 1 - n] == ' ') ++n;
            if (n) {
                EraseAt(path, i - n, n);
                // The backslash has moved left to i - n. Following it keeps the next ++i from
                // skipping a character, and n never exceeds i, so the index cannot wrap.
                i -= n;
            }
        }
    // A run of backslashes becomes one; a leading pair is not searched, so it stays.
    for (size_t i = 1; path[i]; ++i)
        if (path[i] == '\\') {
            size_t n = 0;
            while (path[i + 1 + n] == '\\') ++n;
            if (n) EraseAt(path, i + 1, n);
        }
}

std::string ChannelFromProgramName(const char* path) {
    std::string name = path ? path : "";
    const size_t slash = name.rfind('\\');
    if (slash != std::string::npos) name.erase(0, slash + 1);
    // tolower is defined only for unsigned char values and EOF, hence the cast. Lower case lets
    // the search below find ".EXE" too.
    for (char& c : name) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const size_t exe = name.find(".exe");
    if (exe == std::string::npos) return "0";
    name.resize(exe);
    const size_t last = name.rfind('.');
    if (last == std::string::npos) return "0";
    const std::string minor = name.substr(last + 1);
    const std::string before = name.substr(0, last);
    const size_t previous = before.rfind('.');
    // A lone number is returned as text, so "setup_100.5.exe" gives "5". Two numbers both pass
    // through atoi further down, which drops leading zeros: "7.08" becomes "7.8".
    if (previous == std::string::npos) return minor;
    const int major = atoi(before.c_str() + previous + 1);
    if (major == -1) return minor;
    char text[32];
    snprintf(text, sizeof(text), "%d.%d", major, atoi(minor.c_str()));
    return text;
}

std::string DirNoFileName(const char* path) {
    const std::string text = path ? path : "";
    const size_t slash = text.rfind('\\');
    return slash == std::string::npos ? text : text.substr(0, slash);
}

std::string WithBackslash(const std::string& folder) {
    // An empty folder stays empty, because a lone backslash would mean the root of the current
    // drive.
    if (folder.empty() || folder.back() == '\\') return folder;
    return folder + "\\";
}

bool IsWholeFolderPath(const std::string& folder, size_t room) noexcept {
    const bool drive = folder.size() >= 3 && ((folder[0] | 0x20) >= 'a' && (folder[0] | 0x20) <= 'z') &&
                       folder[1] == ':' && folder[2] == '\\';
    const bool share = folder.size() >= 3 && folder[0] == '\\' && folder[1] == '\\' && folder[2] != '\\';
    // The strict comparison leaves a place for the terminating NUL: with MAX_PATH at 260, the
    // folder and `room` together may take 259 characters.
    return (drive || share) && folder.size() + room < MAX_PATH;
}

}  // namespace plugwell
