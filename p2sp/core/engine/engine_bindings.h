// Engine-wide services of swarmget: the engine logs and the hosting-site list
// (engine_log.cpp), the statistics binding (stat_binding.cpp) and the live-streaming
// library's binding. The report thread: index_record.h; resume records: resume_file.h.
#pragma once

#include <cstdint>
#include <string>

#include "index_record.h"
#include "resume_file.h"
#include "swarmget.h"

namespace p2s {

class DownloadTask;

void LoadHostingSites();
int OpenEngineLogs();
int EngineLogLevel();
void EngineLog(int level, const void* task, int source, const std::string& text);


int BindStatistics();
void UnbindStatistics();

// The live-streaming library "streamheart.dll", loaded from swarmget's own folder.
struct LiveBinding {
    HMODULE module = nullptr;
    void(__cdecl* liveStart)(LIVE_START_PARAM* param) = nullptr;
    void(__cdecl* liveStop)(P2SP* p2sp) = nullptr;
    void(__cdecl* liveFinish)(P2SP* p2sp) = nullptr;
    void(__cdecl* liveCleanup)() = nullptr;
};
LiveBinding& Live();
// The one start record; a second player-mode task that starts overwrites the first's.
LIVE_START_PARAM& LiveStartParam();
// 1 when loaded (also when it was before), 0 when the library cannot be loaded.
int LoadLiveLibrary();
// live_cleanup, then the library is let go and its entry points forgotten.
void UnloadLiveLibrary();


}  // namespace p2s
