// Engine-wide services of swarmget: the engine logs and the hosting-site list
// (engine_log.cpp), the statistics binding (stat_binding.cpp), and what parts still to come
// provide - the index-server report thread and queries and the live-streaming library -
// which answer as though nothing were there. Resume records: resume_file.h.
#pragma once

#include <cstdint>
#include <string>

#include "resume_file.h"

namespace p2s {

class DownloadTask;

void LoadHostingSites();
int OpenEngineLogs();
int EngineLogLevel();
void EngineLog(int level, const void* task, int source, const std::string& text);

void StartReportThread();
void StopReportThread();

int BindStatistics();
void UnbindStatistics();

struct LiveBinding {
    void* module = nullptr;
    void (*liveStart)(void* param) = nullptr;
    void (*liveStop)(void* p2sp) = nullptr;
    void (*liveFinish)(void* p2sp) = nullptr;
    void (*liveCleanup)() = nullptr;
};
LiveBinding& Live();
int LoadLiveLibrary();
void UnloadLiveLibrary();


// The index server's file indexing; fails until the index-server client exists.
bool IndexFileForSharing(const std::wstring& path, float* progress, void* stopEvent, uint64_t* size,
                         unsigned char fileId[16]);

}  // namespace p2s
