/*
 * Writes formatted lines to one shared debug log. DebugFormat expands its arguments through
 * FormatV and passes the text to DebugWrite, which uses the same log object that OpenDebugLog and
 * CloseDebugLog act on.
 */
#include "zellivx/engine_log.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

namespace ZELUP {
namespace EngineLog {

Zel::DebugLogFile& DebugLog() {
    static Zel::DebugLogFile log;
    return log;
}

int OpenDebugLog(const wchar_t* name) { return DebugLog().Open(name); }
void CloseDebugLog() { DebugLog().Close(); }
int DebugWrite(const wchar_t* text) { return DebugLog().WriteLine(text); }

std::wstring FormatV(const wchar_t* format, va_list args) {
    if (!format) return std::wstring();
    std::vector<wchar_t> buffer(512);
    for (int attempt = 0; attempt < 12; ++attempt) {
        // Formatting uses up a va_list, so each attempt needs a fresh copy of the caller's.
        va_list copy;
        va_copy(copy, args);
        // The runtime's own form: "%s" in a wide format takes a wide text, as the engine's
        // texts expect.
        int n = _vsnwprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        // A negative count means the text did not fit, and a count equal to the buffer size means
        // it has no terminator; both go round again. The buffer grows from 512 to 1,048,576
        // characters in the twelfth attempt, after which an empty text is returned.
        if (n >= 0 && static_cast<size_t>(n) < buffer.size()) return std::wstring(buffer.data(), n);
        buffer.resize(buffer.size() * 2);
    }
    return std::wstring();
}

int DebugFormat(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring text = FormatV(format, args);
    va_end(args);
    return DebugWrite(text.c_str());
}

}  // namespace EngineLog
}  // namespace ZELUP
