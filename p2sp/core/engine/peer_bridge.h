// The peer bridge: the parameter record of a download's peer task and the three callbacks
// through which the peer core reaches the task. The callbacks run on the peer core's
// scheduler thread, one at a time, under the peer task's lock.
#pragma once

#include <cstdint>
#include <string>

#include "peer_task.h"

namespace p2s {

class DownloadTask;

// Below this size a peer task takes no VO peers.
constexpr uint64_t kVoModeMinimumSize = 16777216;

// The parameter record of a peer task for `fileId` (32 hex digits; any other length gives a
// zero hash, which the peer core refuses) and `size`.
void FillPeerTaskParam(const DownloadTask& task, const std::string& fileId, uint64_t size, P2P_TASK_PARAM* param);
// Creates the task's peer task; the handle stays 0 when the peer core refuses it.
void CreatePeerTask(DownloadTask& task, const std::string& fileId, uint64_t size);

int __stdcall PeerTaskHasBlock(void* context, int64_t offset, int32_t length, char* path);
int __stdcall PeerTaskOnData(void* context, uint32_t peerKey, int64_t offset, int64_t length, const void* data,
                             int32_t flag);
int __stdcall PeerTaskOnEvent(int32_t event, P2P_TASK_EVENT* record);

}  // namespace p2s
