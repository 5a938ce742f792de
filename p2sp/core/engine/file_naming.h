// File naming, allocation of the ".vqtp" data file and the finish checks of a download.
// Every name is cleaned before it reaches the file system, and every path made here lies
// directly in the task's save folder.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <string>

namespace p2s {

class DownloadTask;
struct FileIndexRecord;

int ChooseFileName(DownloadTask& task, int peersPresent);
// Under the task's allocation lock: the main thread and the client threads both enter it.
int AllocateDataFileLocked(DownloadTask& task, int peersPresent);
// Empty on success, else the message; *code takes the system error (0 on success).
std::wstring CreateDataFile(const std::wstring& path, uint64_t size, DWORD* code = nullptr);
int CheckIntegrity(const std::wstring& path, FileIndexRecord& record, DownloadTask& task, FileIndexRecord* computed,
                   int attempt);
int CheckCacheTail(DownloadTask& task, int attempt);
// Characters no file name may hold become "_", and the name cannot climb out of a folder.
std::wstring CleanFileName(const std::wstring& name);
// A name a server or URL gave, cleaned and cut (its extension kept) so that the data file,
// a "(N)" tag and the record's temporary name still fit in 255 characters.
std::wstring FitFileName(const std::wstring& name);
std::wstring DerivedFileName(const std::wstring& name);

}  // namespace p2s
