// What the engine and its tasks call in parts of swarmget still to come: engine logs and
// the hosting-site list, the index-server report thread and queries, the statistics and
// live-streaming libraries and resume records. Each answers as though nothing were there:
// no log, no report, no library, no resume record.
#pragma once

#include <cstdint>
#include <string>

namespace p2s {

class DownloadTask;

void LoadHostingSites();
void OpenEngineLogs();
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

bool HasResume(const DownloadTask& task);
int LoadResume(DownloadTask& task);
int DeleteResume(const std::wstring& directory, const std::wstring& name, bool record, bool data);

// The index server's file indexing; fails until the index-server client exists.
bool IndexFileForSharing(const std::wstring& path, float* progress, void* stopEvent, uint64_t* size,
                         unsigned char fileId[16]);

}  // namespace p2s
