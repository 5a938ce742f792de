// The engine's debug log: one process-wide DebugLogFile, opened by the logging start under the
// install-specific name followed by "ZELLIVX.LOG".
#pragma once

#include <string>

#include "zel/debug_log.h"

namespace ZELUP {
namespace EngineLog {

Zel::DebugLogFile& DebugLog();
int OpenDebugLog(const wchar_t* name);
void CloseDebugLog();
int DebugWrite(const wchar_t* text);
int DebugFormat(const wchar_t* format, ...);

// printf-style formatting of wide texts into a string (grows as needed, bounded).
std::wstring FormatV(const wchar_t* format, va_list args);

}  // namespace EngineLog
}  // namespace ZELUP
