// The task's index-server search. Until the index-server client exists the search has one
// step: the further URLs of a tab-separated task URL become sources, and the search ends.
#pragma once

#include <cstdint>
#include <string>

namespace p2s {

class DownloadTask;

void StartMirrorThread(DownloadTask& task);
void QueueMirrorQuery(DownloadTask& task, const std::string& url);
// wait 0: takes what is there; -1: would wait for the index server's answer. Gives 1 when
// new sources were added.
int ConsumeSearchResult(DownloadTask& task, int wait);
// The peer task of a known file id; nothing until the peer bridge exists.
void StartPeerTask(DownloadTask& task, const std::string& fileId, uint64_t size);

}  // namespace p2s
