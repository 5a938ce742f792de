// Files, folders, module paths and versions of the P2SP family. Paths are wide texts; every
// file is opened and closed inside the call unless a handle is handed out.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace p2s {

constexpr uint32_t kWholeFile = 0xFFFFFFFFu;

uint32_t ReadFilePart(const std::wstring& path, uint64_t offset, void* buffer, uint32_t count);
uint32_t WriteFilePart(const std::wstring& path, uint64_t offset, const void* buffer, uint32_t count, bool createNew,
                       bool flush);
std::string ReadTextFile(const std::wstring& path);
// Lines without "\r", empty lines skipped; 0 when the file does not exist.
size_t ReadTextLines(const std::wstring& path, std::vector<std::string>* lines);
uint64_t FileSizeOf(const std::wstring& path);
bool FileTimeAndSize(const std::wstring& path, FILETIME* lastWrite, uint64_t* size);
std::string FileTimeText(const FILETIME& time);
bool SetFileTimeSeconds(const std::wstring& path, int64_t secondsSince1970);
DWORD EnableManageVolumePrivilege();
bool SetValidDataLength(HANDLE file, uint64_t size);
DWORD PreallocateFile(const std::wstring& path, uint64_t size);
bool FileExists(const std::wstring& path);
bool RemoveFile(const std::wstring& path);
bool CopyFileOver(const std::wstring& from, const std::wstring& to);
DWORD MoveFileTo(const std::wstring& from, const std::wstring& to);

bool OpenLogFile(const std::wstring& path, bool append, bool writeThrough, bool text, HANDLE* handle);
bool OpenForReading(HANDLE* handle, const std::wstring& path);
bool SeekHandle(HANDLE handle, uint64_t offset);
uint32_t WriteAll(HANDLE handle, const void* data, uint32_t count);
uint32_t ReadSome(HANDLE handle, void* data, uint32_t count);
inline bool IsValidHandle(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
void CloseFileHandle(HANDLE* handle);
bool FlushHandle(HANDLE handle);

// "/" becomes "\" and a trailing "\" is added.
std::wstring NormalizeFolder(std::wstring path);
bool MakeFolderPath(const std::wstring& path);
std::wstring AbsolutePath(const std::wstring& baseFolder, const std::wstring& path);
// Removes the folder and everything below it. A link to a folder (junction or symbolic
// link) is removed itself, never entered.
bool DeleteFolderTree(const std::wstring& path);
bool IsDirectory(const std::wstring& path);
bool PathExists(const std::wstring& path);

// Folder of the host program's executable, with a trailing "\".
std::wstring GetHostProgramFolder();
std::string GetHostProgramFolderA();
// The host program's file name without its folder.
std::wstring HostProgramFileName();
// The application path when set, else the host program's folder; with a trailing "\".
std::wstring ApplicationFolder();
void SetApplicationPath(const std::wstring& path);
std::wstring SystemFolder();
std::wstring CommandLineText();

// Folder (with "\") of the module that holds this code: the DLL that links the library.
// Tests may put another folder in its place.
std::wstring OwnModuleFolder();
void SetOwnModuleFolderForTests(const std::wstring& folder);
HMODULE OwnModule();
// Major, minor, third, build of the own module's version resource.
bool OwnModuleVersion(uint16_t version[4]);

}  // namespace p2s
