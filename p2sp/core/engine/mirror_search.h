// The task's index-server search: the "p2sp_mirror" thread asks the index server about the
// queued texts (the task's URL or share link) and leaves one answer at a time in the task's
// search record; the main thread takes it at the start of each cycle (ConsumeSearchResult):
// file id and size, part hashes, and mirrors as new sources.
#pragma once

#include <cstdint>
#include <string>

namespace p2s {

class DownloadTask;

void StartMirrorThread(DownloadTask& task);
void QueueMirrorQuery(DownloadTask& task, const std::string& text);
// wait 0: takes a result when one is ready; -1: waits for one while queries are pending.
// Gives 1 when new sources were added.
int ConsumeSearchResult(DownloadTask& task, int wait);
// The peer task of a known file id (the peer bridge makes it; until then only the block
// assembly is prepared).
void StartPeerTask(DownloadTask& task, const std::string& fileId, uint64_t size);
// Whether finish turn `turn` (from 1) asks for the peer task: the first four do; later ones
// only while no URL source is left to fetch the damaged parts, or a download from peers
// alone would wait for ever.
bool PeerTaskWanted(const DownloadTask& task, int turn);
// Once the main URL has answered its size: an index record of another size names another
// file; it is dropped with its mirrors, part hashes and peer task.
void DropIndexOfAnotherSize(DownloadTask& task);
// The mirror thread's loop (tests run it on a thread of their own).
void MirrorSearchLoop(DownloadTask& task);

}  // namespace p2s
