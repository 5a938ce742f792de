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

bool IndexFileForSharing(const std::wstring&, float*, void*, uint64_t*, unsigned char*) { return false; }

}  // namespace p2s
