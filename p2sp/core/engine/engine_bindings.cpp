#include "engine_bindings.h"

#include "connect.h"

#include <winsock2.h>

namespace p2s {

void LoadHostingSites() {}
void OpenEngineLogs() {}
void EngineLog(int, const void*, int, const std::string&) {}

void StartReportThread() { StartNetGlobals(); }
void StopReportThread() { WSACleanup(); }

int BindStatistics() { return 0; }
void UnbindStatistics() {}

LiveBinding& Live() {
    static LiveBinding binding;
    return binding;
}
int LoadLiveLibrary() { return 0; }
void UnloadLiveLibrary() { Live() = LiveBinding(); }

bool HasResume(const DownloadTask&) { return false; }
int LoadResume(DownloadTask&) { return 0; }
int DeleteResume(const std::wstring&, const std::wstring&, bool, bool) { return 0; }

bool IndexFileForSharing(const std::wstring&, float*, void*, uint64_t*, unsigned char*) { return false; }

}  // namespace p2s
