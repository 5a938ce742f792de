// Threads with names, events, non-blocking IPv4 TCP sockets with time-outs, the 500 ms rate
// window of the download limits, time texts, the file lister and the cookie reader.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <list>
#include <string>

namespace p2s {

// A handle slot holds a thread or event handle; 0 and all ones both mean none.
inline bool IsNoHandle(HANDLE h) { return h == nullptr || h == INVALID_HANDLE_VALUE; }

using ThreadProcedure = DWORD(WINAPI*)(void* argument);
HANDLE StartThread(ThreadProcedure procedure, void* argument);
bool WaitThread(HANDLE thread, DWORD ms);
bool GetThreadExitCode(HANDLE thread, DWORD* code);
void CloseHandleSlot(HANDLE* slot);
// Tells an attached debugger the thread's name; without a debugger nothing happens.
void NameCurrentThread(const char* name);

HANDLE CreateManualEvent();
// A missing event counts as a set one.
bool WaitEvent(HANDLE event, DWORD ms);
int WaitEventOrHandle(HANDLE first, HANDLE second, DWORD ms);
void SetEventState(HANDLE event, bool set);

// Socket slot: 0 means none.
int SetNonBlocking(SOCKET s);
void CloseSocket(SOCKET* slot);
void NewSocket(SOCKET* slot);
void AdoptSocket(SOCKET* slot, SOCKET s);
// Waits up to ms for the socket to be readable or writable (kWait* bits); a set stop event
// ends the wait within 100 ms. The bits that are ready, 0 on time-out, -1 on error, -2 stopped.
enum SocketWaitBits { kWaitRead = 1, kWaitWrite = 2, kWaitFailed = 4 };
int WaitSocket(SOCKET s, int what, DWORD ms, HANDLE stop);
// Each returns -2 once `stop` (when given) is set.
int ConnectWithTimeout(SOCKET* slot, uint32_t address, uint16_t port, HANDLE stop = nullptr);
int SendWithTimeout(DWORD ms, SOCKET* slot, const void* data, int length, HANDLE stop = nullptr);
int RecvWithTimeout(DWORD ms, SOCKET* slot, void* buffer, int size, HANDLE stop = nullptr);
int BindAnyPort(SOCKET* slot);
int LocalPort(SOCKET* slot);
int ListenOne(SOCKET* slot);
SOCKET AcceptWithTimeout(SOCKET* slot, sockaddr* address, int* length, int* result, HANDLE stop = nullptr);

// Bytes of two 500 ms windows; the limit is the bytes one window may take (0 = none).
struct RateWindow {
    RateWindow();
    ~RateWindow();
    RateWindow(const RateWindow&) = delete;
    RateWindow& operator=(const RateWindow&) = delete;
    uint32_t start;
    int32_t previousBytes;
    int32_t currentBytes;
    int32_t limit;
    CRITICAL_SECTION lock;
};
bool RateWindowExceeded(RateWindow* window);
void RateWindowAdd(RateWindow* window, int32_t bytes);

// "%04d-%02d-%02d %02d:%02d:%02d:%03d" of the local time.
std::string LocalTimeText();
std::wstring LocalTimeTextW();
// Both texts carry UTC (HTTP dates, FTP MDTM answers); the results are seconds since 1970.
int64_t InternetDateToTime(const char* text);
int64_t FtpTimeToTime(const char* text);
int64_t UtcFieldsToSeconds(const SYSTEMTIME& utc);

// Non-empty files of the pattern ("\*" appended when missing).
void ListFiles(const std::wstring& pattern, std::list<std::wstring>* names);
// The cookies of a URL: the system's store first, else the user's cookie files.
std::string ReadIeCookies(const char* url, const char* host);
// The cookies of a URL in the cookie files of `folder`.
std::string ReadCookieFiles(const std::wstring& folder, const char* url, const char* host);

}  // namespace p2s
