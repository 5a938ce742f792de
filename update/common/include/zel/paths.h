// Paths, folders and files of the update family. Texts are UTF-16; folder texts end with a
// backslash. Results of 1 or 0 are ints used as Booleans.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace ZELUP {
namespace Zel {

int GetFolderOfPath(const std::wstring& path, std::wstring* folder);
int GetFileNameOfPath(const std::wstring& path, std::wstring* name);
int GetFileNameOfPath(const wchar_t* path, wchar_t* out, size_t capacity);
int GetProcessPath(std::wstring* path);
int GetLibraryPath(std::wstring* path);  // the module that holds this code
int GetProcessFolder(std::wstring* folder);
int GetProcessFilePath(const std::wstring& name, std::wstring* path);
int GetCommonDataFolder(std::wstring* folder);
int GetMakerDataFolder(std::wstring* folder);
int GetEngineDataFolder(std::wstring* folder);
int GetUpdateDataFolder(const std::wstring& name, std::wstring* path);
int GetDriversFolder(std::wstring* folder);
constexpr int kResourceFolder = 11;
constexpr int kUpdateFolder = 12;
int GetProgramSubFolder(int kind, std::wstring* folder);
int GetProgramSubFolderFile(int kind, const std::wstring& name, std::wstring* path);

void EnsureTrailingBackslash(std::wstring* text);
void EnsureTrailingSlash(std::wstring* text);
void ToBackslashes(std::wstring* text, bool addTrailing);
void ToSlashes(std::wstring* text);
int IsRelativePath(const std::wstring& path);
int PathExists(const std::wstring& path);
int CreateFolder(const std::wstring& path);
int CreateFolderPath(const std::wstring& path);
int CreateFolderOfFile(const std::wstring& path);
int RemoveFolder(const std::wstring& path);

// "ZELLIVE%08X" of a hash of the lower-cased program folder, computed once per process.
const std::wstring& GetInstallSpecificName();
// The same rule for a given folder (the cache aside).
std::wstring InstallSpecificNameOf(const std::wstring& processFolder);

int IsExistingFile(const std::wstring& path);
int DeleteFileForce(const std::wstring& path);
int SetFileAttributesOf(const std::wstring& path, DWORD attributes);
int IsFileInUse(const std::wstring& path);
// Copies `source` to a temporary file beside `target` (its name followed by ".ztmp" and the
// process id), flushes it and renames it over the target: a run ended at any point leaves the
// target old or new, never torn. 1 on success; the temporary file never outlives a failure.
int ReplaceByCopy(const std::wstring& source, const std::wstring& target);
// Removes the temporary files that an ended run's ReplaceByCopy left beside `target`.
void RemoveReplaceLeftovers(const std::wstring& target);
int MakeTempFileName(const wchar_t* folder, std::wstring* path);
// Makes `path` a file holding only the UTF-16 byte-order mark (`disposition` as CreateFileW
// takes it: CREATE_ALWAYS or CREATE_NEW). The profile functions keep a file's encoding, so
// texts written into it afterwards stay UTF-16 and survive outside the ANSI code page.
int StartUnicodeProfileFile(const std::wstring& path, DWORD disposition);
int GetFileDate(const std::wstring& path, int* year, int* month, int* day);
// Schedules the deletion of a file at the next restart, once however often it is called.
int DeleteAtRebootOnce(const std::wstring& path);
// The key that holds DeleteAtRebootOnce's marks (below HKEY_LOCAL_MACHINE).
extern const wchar_t kRebootMarkKey[];

// The moves registered for the next restart (the system's PendingFileRenameOperations), as
// full paths without their "\??\" and "!" marks; `to` is empty for a deletion.
struct DelayedMove {
    std::wstring from, to;
};
int ReadDelayedMoves(std::vector<DelayedMove>* out);
// Registers the move of `from` over `to` at the next restart, unless that pair is there.
int RegisterDelayedMoveOnce(const std::wstring& from, const std::wstring& to);
// Takes every registered move for which `drop` answers true out of the list; 1 when the list
// was read (and, if anything was dropped, written back).
int DropDelayedMoves(const std::function<bool(const DelayedMove&)>& drop);

// The engine's data folder is written by an elevated process and read back by one: only
// SYSTEM and Administrators may change it (a protected DACL, nothing inherited).
extern const wchar_t kProtectedFolderSddl[];
// Creates `folder` with that DACL, or sets it on a folder found in place. A test may watch
// the descriptor given to the system (Wine keeps no folder DACL as set).
int CreateProtectedFolder(const std::wstring& folder);
using FolderSecurityObserver = void (*)(const std::wstring& folder, PSECURITY_DESCRIPTOR descriptor, bool created);
void SetFolderSecurityObserverForTests(FolderSecurityObserver observer);

// ASCII A-Z lower-cased (the C-locale rule); other code units unchanged.
std::wstring AsciiLower(std::wstring text);

}  // namespace Zel
}  // namespace ZELUP
