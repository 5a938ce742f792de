// Source management, run by the task's main thread each cycle: restarts with a back-off,
// further connections to URLs that deliver, the handling of ended connections with a score
// per source, the fast and slow source picks, the hosting-site allowance and the split of
// the task's speed limit between URL sources and peers.
#pragma once

#include <cstdint>
#include <string>

namespace p2s {

class DownloadTask;

void RestartSources(DownloadTask& task, int force);
void AddConnections(DownloadTask& task);
void ReviewSources(DownloadTask& task);
int PickFastSource(DownloadTask& task);
int PickSlowSource(DownloadTask& task);
int HostingSiteLimit(DownloadTask& task);
void ApplyHostingSiteLimit(DownloadTask& task, int32_t* last);
int IsCachePortSource(DownloadTask& task, int index);
void SetTaskSpeedLimit(DownloadTask& task, int bytesPerSecond);

// ":9203/" or ":9204/" after the first character of the URL.
bool HasCachePort(const std::string& url);

}  // namespace p2s
