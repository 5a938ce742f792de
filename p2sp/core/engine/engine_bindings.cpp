#include "engine_bindings.h"

#include "connect.h"
#include "download_task.h"
#include "p2s_file.h"

#include <winsock2.h>

namespace p2s {

void StartReportThread() { StartNetGlobals(); }
void StopReportThread() { WSACleanup(); }

LiveBinding& Live() {
    static LiveBinding binding;
    return binding;
}
int LoadLiveLibrary() { return 0; }
void UnloadLiveLibrary() { Live() = LiveBinding(); }

bool HasResume(const DownloadTask&) { return false; }
int LoadResume(DownloadTask&) { return 0; }
void SaveResume(DownloadTask&) {}

int DeleteResume(const std::wstring& directory, const std::wstring& name, bool record, bool data) {
    // Only a plain name of the folder: nothing outside it is deleted.
    if (directory.empty() || name.empty() || name.find_first_of(L"\\/:") != std::wstring::npos || name == L"..") return 0;
    int deleted = 0;
    if (record && RemoveFile(directory + name + ResumeFileExtension())) deleted = 1;
    if (data && RemoveFile(directory + name + DataFileExtension())) deleted = 1;
    return deleted;
}

bool IndexFileForSharing(const std::wstring&, float*, void*, uint64_t*, unsigned char*) { return false; }

}  // namespace p2s
