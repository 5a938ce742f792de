// What the HTTP and FTP source clients share on their source thread: the task-log lines of a
// source, the connect failure messages, the waits on the flags and the rate windows, taking a
// received piece into the file or the data callback, marking fetched blocks and the
// connection statistics of a finished connection.
#pragma once

#include <cstdint>
#include <string>

namespace p2s {

struct EngineProxy;
struct SourceRecord;

// printf-style wide text of at most 2,047 characters.
std::wstring FormatText(const wchar_t* format, ...);
// CR, LF or NUL: a text that holds one could end a request or command line.
bool HasLineBreak(const std::string& text);

const EngineProxy& SourceProxy(const SourceRecord& s);
// A task-log line of the source in the language of the messages; "%ls" takes a and b.
void SourceLog(SourceRecord& s, int level, const wchar_t* chinese, const wchar_t* english,
               const std::wstring& a = std::wstring(), const std::wstring& b = std::wstring());
// The masked address text "%d.%d.*.*" of the resolved address, when there is one.
void SetMaskedAddress(SourceRecord& s);
// The failure line of a connect result that is not 0 (name lookup, proxy or server).
void LogConnectFailure(SourceRecord& s, int result, const std::string& host);

// Waits in 100 ms steps while the flag is 1; false when the source was stopped.
bool WaitWhileSet(SourceRecord& s, volatile int* flag);
// Waits in 50 ms steps while the task's window (and the hosting-site window for a hosting
// site) is full; false when the source was stopped.
bool WaitRateWindows(SourceRecord& s);

// Hands n received bytes to the data callback or writes them at *writePosition. Gives -1
// when the piece was taken, 0 when the data callback ended the transfer, or the state to
// end in (a write failure, logged at writeFailLevel).
// `lent`: the bytes are in room LendIntake gave at *writePosition (taken back here).
int TakeSourcePiece(SourceRecord& s, uint64_t* writePosition, const char* data, int n, int writeFailLevel,
                    bool lent = false);
// Marks the blocks the current range has filled since the last call, each block once (not
// the whole range again with every piece, which made a long run quadratic).
void MarkFetchedBlocks(SourceRecord& s, uint64_t* markedBytes);
// Merges the connection's statistics into the task's list, when it moved any bytes.
void MergeConnectionStats(SourceRecord& s, const std::string& url, uint16_t port, uint8_t kind,
                          uint8_t moreFlags);

}  // namespace p2s
