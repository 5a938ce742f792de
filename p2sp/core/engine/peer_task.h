// The peer task of a download as a handle in peerweave: starting, deleting, its peers, and
// the share list. The handle is written by the task's main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "peerweave.h"

namespace p2s {

class DownloadTask;

// The peer core calls made for a task's peer task; tests put doubles in their place.
struct PeerCoreCalls {
    int (*create)(P2P_HANDLE* out, const P2P_TASK_PARAM* param);
    int (*start)(P2P_HANDLE handle);
    int (*remove)(P2P_HANDLE handle);
    int (*natstat)(P2P_HANDLE handle, int* listed, int* connected);
    int (*peerinfo)(P2P_HANDLE handle, P2P_PEER_INFO* buffer, unsigned* count);
    int (*addShare)(const wchar_t* path, uint64_t size, const uint8_t hash[16]);
};
const PeerCoreCalls& PeerCore();
// Null puts the real peer core back.
void SetPeerCoreForTests(const PeerCoreCalls* calls);

void StartPeerTaskNow(DownloadTask& task);
// Keeps the two NAT counters, deletes the peer task and clears the handle. No callback
// reaches the task once this returns.
void DeletePeerTask(DownloadTask& task);
// The peers of the task's peer task: their number with a null buffer, else at most `count`
// entries written; 0 without a peer task.
unsigned PeerTaskPeers(const DownloadTask& task, P2P_PEER_INFO* buffer, unsigned count);
// Offers a finished file to other peers when its size and its 32-digit file id are known.
void AddToShareList(const std::wstring& path, uint64_t size, const std::string& fileId);

}  // namespace p2s
