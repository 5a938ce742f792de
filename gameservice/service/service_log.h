// The service log, handed line by line to the outside logger library simple_logger.dll;
// the version comparison of the sandbox checks.
#pragma once
#include <functional>
#include <string>

namespace gryd {

// Formats a message (at most 1023 characters) and writes it through WriteLog under
// `source` ("Class::method"); the logger's result, 0 without a logger or for an empty text.
int LogPrintf(const wchar_t* source, int level, const wchar_t* format, ...);
// Loads the logger when needed, sets its folder and levels, writes the text unchanged.
int WriteLog(const char* source, int level, const char* text);
// 1 when the logger's four needed functions are known. The library is loaded only by full
// path: beside this library, then in that folder's parent.
int LoadLogger();
// Forgets the loaded logger (tests switch between folders with and without one).
void UnloadLogger();

// Lines are written to the logger's file on the development channel, or when HKLM
// "SOFTWARE\Lorrow\LW\logging" "file" is 1.
bool IsFileLoggingOn();
// Whether the service's update address is the development channel ("/pelv/client/mini/dev").
bool IsDevServerAddress();
// Where IsDevServerAddress takes the update address from (the client configuration file
// once it is read; the built-in address until then). Resets the kept answer.
void SetUpdateHostUrlSource(std::function<std::wstring()> source);

// "%d.%d.%d.%d", missing parts 0.
int ParseVersion(const wchar_t* text, int out[4]);
// 1 when a is newer, -1 when older or either is null, 0 when equal.
int CompareVersions(const wchar_t* a, const wchar_t* b);

}  // namespace gryd
