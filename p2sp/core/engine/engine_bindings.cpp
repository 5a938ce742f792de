/*
 * Loads the live-streaming library on request and keeps its handle and entry points in one
 * process-wide record. Loading fills that record and readies the shared start record; unloading
 * calls the library's own cleanup, frees it and empties the record, so that a later load starts
 * afresh.
 */
#include "engine_bindings.h"

#include "connect.h"
#include "download_task.h"
#include "p2s_file.h"

#include <winsock2.h>

#include <cstring>

namespace p2s {


LiveBinding& Live() {
    static LiveBinding binding;
    return binding;
}
LIVE_START_PARAM& LiveStartParam() {
    static LIVE_START_PARAM param;
    return param;
}

int LoadLiveLibrary() {
    LiveBinding& live = Live();
    if (live.module) return 1;
    // By full path: a copy elsewhere on the search path is never taken.
    const std::wstring path = OwnModuleFolder() + L"streamheart.dll";
    live.module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!live.module) return 0;
    // A missing export leaves its pointer null while the load still returns 1, so a pointer needs
    // a test before it is called.
    live.liveStart = reinterpret_cast<decltype(live.liveStart)>(
        reinterpret_cast<void*>(GetProcAddress(live.module, "live_start")));
    live.liveStop = reinterpret_cast<decltype(live.liveStop)>(
        reinterpret_cast<void*>(GetProcAddress(live.module, "live_stop")));
    live.liveCleanup = reinterpret_cast<decltype(live.liveCleanup)>(
        reinterpret_cast<void*>(GetProcAddress(live.module, "live_cleanup")));
    live.liveFinish = reinterpret_cast<decltype(live.liveFinish)>(
        reinterpret_cast<void*>(GetProcAddress(live.module, "live_finish")));
    LIVE_START_PARAM& param = LiveStartParam();
    // Reached just on a real load: a repeated call returns earlier and keeps what the start record
    // holds.
    memset(&param, 0, sizeof param);
    param.size = sizeof param;
    return 1;
}

void UnloadLiveLibrary() {
    LiveBinding& live = Live();
    if (live.module) {
        if (live.liveCleanup) live.liveCleanup();
        FreeLibrary(live.module);
    }
    live = LiveBinding();
}


}  // namespace p2s
