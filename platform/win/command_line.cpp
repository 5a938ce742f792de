/*
 * Builds one quoted word in a single pass, holding back backslashes until the next character shows
 * whether they must be doubled.
 */
#include "command_line.h"

namespace wlwin {

std::wstring QuoteArgument(const std::wstring& word) {
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : word) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Two backslashes before a quote become five.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, L'\\');  // before the closing quote
    out.push_back(L'"');
    return out;
}

}  // namespace wlwin
