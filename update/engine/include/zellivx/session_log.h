// The session log: the user-facing log lines, given to the text library's WriteLog when it is
// in use, or written to "zellive.log" without it; plus the numbered texts behind them.
// Not locked: the stages use it from one worker thread at a time.
#pragma once

#include <string>

#include "zellivx/engine_log.h"

namespace ZELUP {
namespace SessionLog {

// Set when the text library is in use: lines go to its WriteLog instead of "zellive.log".
void SetProviderInUse(bool inUse);
bool ProviderInUse();
// Set by the logging start when numbered texts can be looked up.
void SetTextsReady(bool ready);
bool TextsReady();

int OpenDebugLog(const wchar_t* name);
int OpenSessionLogFile();
void CloseFiles();
Zel::DebugLogFile& SessionLogFile();

// The line as LogLine writes it: blanks for tabs and line breaks, trimmed, lower case, and
// "/" or "\" by whether it holds "http:".
std::wstring NormalizeLine(const std::wstring& text);
int LogLine(const wchar_t* text);
int LogText(int id);
int LogTextFormat(int id, ...);
int LogFormat(const wchar_t* format, ...);
int GetText(int id, std::wstring* out);
int GetTextFormat(std::wstring* out, int id, ...);
int GetTextByKey(std::wstring* out, const wchar_t* key);

using EngineLog::DebugFormat;
using EngineLog::DebugWrite;

}  // namespace SessionLog
}  // namespace ZELUP
