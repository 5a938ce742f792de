/*
 * Writes the session log and fetches its texts by number. The logging functions build a text, from
 * the text library or from a given format, and end in LogLine, which normalises it and sends it to
 * the language object or to the session log file. Two flags set from outside steer this:
 * g_provider picks the target, and g_textsReady holds back texts by number until the library can
 * deliver them.
 */
#include "zellivx/session_log.h"

#include <cstdarg>
#include <cwctype>

#include "zel/settings_text.h"
#include "zellivx/text_library.h"

namespace ZELUP {
namespace SessionLog {

namespace {
bool g_provider = false;
bool g_textsReady = false;
}  // namespace

void SetProviderInUse(bool inUse) { g_provider = inUse; }
bool ProviderInUse() { return g_provider; }
void SetTextsReady(bool ready) { g_textsReady = ready; }
bool TextsReady() { return g_textsReady; }

Zel::DebugLogFile& SessionLogFile() {
    static Zel::DebugLogFile file;
    return file;
}

int OpenDebugLog(const wchar_t* name) { return EngineLog::OpenDebugLog(name); }
int OpenSessionLogFile() { return SessionLogFile().Open(L"zellive.log"); }

void CloseFiles() {
    SessionLogFile().Close();
    EngineLog::CloseDebugLog();
}

// Keeps each entry on one line with one kind of slash. "Saved C:/Temp" becomes "saved c:\temp",
// while a line containing "http:" gets forward slashes throughout.
std::wstring NormalizeLine(const std::wstring& text) {
    std::wstring line = text;
    for (auto& c : line)
        if (c == L'\t' || c == L'\r' || c == L'\n') c = L' ';
    line = Zel::TrimBlanks(line);
    for (auto& c : line) c = static_cast<wchar_t>(towlower(c));
    bool web = line.find(L"http:") != std::wstring::npos;
    for (auto& c : line) {
        if (web && c == L'\\') c = L'/';
        if (!web && c == L'/') c = L'\\';
    }
    return line;
}

int LogLine(const wchar_t* text) {
    if (!text) return 0;
    std::wstring line = NormalizeLine(text);
    if (g_provider) {
        IZelLangCall* lang = LangText::Object();
        // In this mode the file is not a fallback: if the object is missing or refuses the line,
        // the result is 0.
        HRESULT hr = lang ? lang->WriteLog(line.c_str()) : E_FAIL;
        return hr == 0 ? 1 : 0;
    }
    return SessionLogFile().WriteLine(line.c_str());
}

// Returns 1 even when no text was found, so callers must set a default in out beforehand.
int GetText(int id, std::wstring* out) {
    if (!g_textsReady) return 1;  // the caller's text stays as it was
    std::wstring text;
    if (LangText::GetTextById(&text, id)) *out = text;
    return 1;
}

int LogText(int id) {
    if (!g_textsReady) return 0;
    std::wstring text;
    if (!LangText::GetTextById(&text, id)) return 0;
    return LogLine(text.c_str());
}

// The arguments must match the placeholders of the library text in number and type, as nothing
// checks them here.
int LogTextFormat(int id, ...) {
    std::wstring format;
    if (!g_textsReady || !LangText::GetTextById(&format, id)) return 0;
    va_list args;
    va_start(args, id);
    std::wstring text = EngineLog::FormatV(format.c_str(), args);
    va_end(args);
    return LogLine(text.c_str());
}

int LogFormat(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring text = EngineLog::FormatV(format, args);
    va_end(args);
    return LogLine(text.c_str());
}

// Unlike GetText, this returns 0 and leaves out unchanged when the text is missing.
int GetTextFormat(std::wstring* out, int id, ...) {
    std::wstring format;
    if (!g_textsReady || !LangText::GetTextById(&format, id)) return 0;
    va_list args;
    va_start(args, id);
    *out = EngineLog::FormatV(format.c_str(), args);
    va_end(args);
    return 1;
}

int GetTextByKey(std::wstring* out, const wchar_t* key) { return LangText::GetTextByKey(out, key); }

}  // namespace SessionLog
}  // namespace ZELUP
