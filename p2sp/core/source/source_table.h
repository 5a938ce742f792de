// The task's source table: adding sources, and starting and stopping the "p2sp_protocol"
// thread of a URL source. A peer source has no thread; its data comes through TakeData.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace p2s {

class DownloadTask;
struct SourceRecord;

int AddSource(DownloadTask& task, int fromMainUrl, std::string url, std::string referrer, std::string user,
              std::string password, int parentIndex, uint32_t peerKey, int specialHost);
HANDLE StartSourceThread(int index, DownloadTask& task);
DWORD WINAPI SourceThreadProc(void* record);
// Ends a source's connection without waiting: its sockets are shut down both ways (the
// client thread, which owns them, closes them) and its stop event is set.
void StopSource(int index, DownloadTask& task);
// Waits for the thread of a record and closes its handle.
void WaitSourceThread(DownloadTask& task, int index);

// Shut-down and close of a record's socket slots, under one lock so that a shut-down never
// meets a number that was closed and handed to another connection.
void ShutSourceSockets(SourceRecord& s);
void CloseSourceSocket(SOCKET* slot);

// A source's protocol log is read by the views on the caller's thread while its client
// writes it: both sides, and whatever replaces a record, hold this lock.
CRITICAL_SECTION& ProtocolLogLock();
void AppendProtocolLog(SourceRecord& s, const std::string& text, size_t limit);
std::string CopyProtocolLog(const SourceRecord& s);

int IsHostingSite(uint32_t address);
void SetHostingSites(const std::vector<uint32_t>& sites);
std::vector<uint32_t> HostingSiteList();
LONG RunningSourceThreads();

}  // namespace p2s
