// Running setup and uninstall programs: started through the shell, followed through every
// process that descends from them.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

// One process of a process list: its id, its parent's id and when it started (a FILETIME
// count; 0 when it could not be asked).
struct ProcessEntry {
    DWORD id;
    DWORD parent;
    ULONGLONG started;
};
// The processes a setup's wait follows: id -> start time of the process counted under it.
using ProcessTree = std::map<DWORD, ULONGLONG>;

// The processes of `tree` still in `snapshot`, and every process that one of them started.
ProcessTree NextProcessTree(const ProcessTree& tree, const std::vector<ProcessEntry>& snapshot);

// Starts `file` with `parameters` ("runas" when `elevate`), waits for it when `waitProcess`
// and then, when `waitTree`, until no process of its tree runs. False when the shell
// refused the start; true also when the shell handed the file to a running program.
bool RunInstaller(const std::wstring& file, const std::wstring& parameters, bool elevate, bool waitProcess,
                  bool waitTree);

// The SHA-256 of a file as lower-case hex; empty when it cannot be read.
std::wstring FileSha256(const std::wstring& path);

// Creates a folder and every missing parent; true when it exists afterwards.
bool CreateFolderTree(const std::wstring& folder);
