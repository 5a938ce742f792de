// The data folders of the game service, the per-application status file status.ini, the
// per-application event log app.log, and the small file helpers that go with them.
//
// Layout under the base folder (service_env.h):
//   Lorrow\<host name>\          files of one host program
//   Lorrow\common\               files shared by all host programs (lwflow.dat, ...)
//   Lorrow\common\apps\<id>\     status.ini, app.log and images of one application
//   Lorrow\common\users\<n>\     one user's files
// Every folder is made on demand each time a path is asked for. An application id builds
// a path only when it is GUID text and a user folder only when it is decimal digits:
// otherwise the path helpers fail, readers answer absent and writers do nothing.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>

namespace gryd {

// The value that ini reads pass as default and treat as absent.
extern const wchar_t kMissingValueMarker[];

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", or the same in braces; false for anything else.
bool ParseGuid(const wchar_t* text, GUID* out);

// Each gives the folder with a trailing "\" and creates it; false when the base folder is
// not known (no common application-data folder: there is no fallback).
bool GetCommonAppDataFolder(std::wstring* out);
bool GetDataRoot(std::wstring* out);
bool GetCommonDataFolder(std::wstring* out);
bool GetAppsFolder(std::wstring* out);
bool GetUsersFolder(std::wstring* out);
bool GetHostDataFolder(const wchar_t* hostName, std::wstring* out);

bool CommonDataFilePath(std::wstring* out, const wchar_t* fileName);
bool HostDataFilePath(std::wstring* out, const wchar_t* fileName, const wchar_t* hostName);
// The apps folder, then "<id>\" when an id is given (created when `create`), then the file.
bool AppDataFilePath(std::wstring* out, const wchar_t* fileName, const wchar_t* appId, bool create);
// The users folder, then "<user>\" (always created) when given, then the file.
bool UserFilePath(std::wstring* out, const wchar_t* fileName, const wchar_t* userFolder);

// Creates every missing folder along `path`; 1, or 0 on a failure or a path of 520
// characters or more.
int CreateDirectoryChain(const wchar_t* path);
// Creates the folder chain of the path's parent (up to its last "\" or "/").
int CreateParentDirectory(const wchar_t* path);
int CreateParentDirectoryA(const char* path);

// Deletes a folder with everything in it; nonzero only when all of it went. A link to a
// folder, the folder itself or one inside it, is removed itself, never entered. `flag` has
// no effect.
int DeleteDirectoryTree(const wchar_t* folder, int flag);

// status.ini, section "Status".
int ReadAppInitialized(const wchar_t* id);
int WriteAppInitialized(const wchar_t* id, int value);
int ReadDownloadStatus(const wchar_t* id);
void WriteDownloadStatus(const wchar_t* id, int value);
int WriteAppName(const wchar_t* name, const wchar_t* id);
int WriteAppType(const wchar_t* type, const wchar_t* id);
int WriteCurrentPackageId(const wchar_t* id, const wchar_t* packageId);
int WriteSyncTime(const wchar_t* id);
int WriteCachePercentage(const wchar_t* id, int value);
int WriteTotalCacheSize(const wchar_t* id, std::int64_t value);
int WriteInitBlockSize(const wchar_t* id, std::int64_t value);
int WriteCompleteInitBlockSize(const wchar_t* id, std::int64_t value);
int ReadTotalCacheSize(const wchar_t* id, std::int64_t* out);
int ReadInitBlockSize(const wchar_t* id, std::int64_t* out);
int ReadCompleteInitBlockSize(const wchar_t* id, std::int64_t* out);
int ReadCachePercentage(const wchar_t* id, int* out);
// Deletes the registry fallback key and status.ini.
int RemoveAppStatus(const wchar_t* id);

// Any status value by key (the readers above are built on it); false when absent.
bool ReadStatusValue(const wchar_t* id, const wchar_t* key, std::wstring* out);

// Appends "<time> <message>\r\n" to the application's app.log in the ANSI code page.
// Messages above 1023 characters are cut.
void WriteAppLog(const wchar_t* id, const wchar_t* format, ...);

// Standard Base64 with "=" padding, no terminator: the characters written, 0 for an empty
// input, -1 for a null data or buffer. The buffer holds 4 characters per started 3 bytes.
int Base64Encode(int length, const unsigned char* data, char* out);

}  // namespace gryd
