// KMultiTaskDownload: one URL into one file over one or several HTTP range connections,
// driven by libcurl's multi interface on the thread that calls Download: one wait over every
// socket, and only the sockets that are ready are served. Range requests keep their
// connection: each easy handle goes on from block to block over the connection it has.
// Threads: Download owns the handler, the blocks and the easy handles it runs; Pause,
// Resume and Stop (any thread) only write the state and the stop flag; a short-lived writer
// thread flushes the data file and writes the periodic state from a copy of the layout.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

#include "downloader.h"

typedef void CURLM;
typedef void CURL;

namespace zeldl {

// Clock and sleep of the download loop; tests put a virtual one in its place.
class Clock {
public:
    virtual ~Clock() {}
    virtual DWORD Tick() = 0;
    virtual void Sleep(DWORD ms) = 0;
};
Clock* SystemClock();

// What libcurl is told never to reach through a proxy: the user's own no_proxy list and loopback.
std::string NoProxyList();

enum DownloadState : LONG { kStateRunning = 0, kStateStopped = 5, kStatePaused = 6, kStateResumed = 7 };

class KMultiTaskHandler;
struct RequestRecord;

class KMultiTaskDownload : public IMultiDownloader {
public:
    KMultiTaskDownload();
    ~KMultiTaskDownload() override;

    int STDMETHODCALLTYPE Download(const wchar_t* url, const wchar_t* target, LONG* result) override;
    int STDMETHODCALLTYPE Pause() override;
    int STDMETHODCALLTYPE Resume() override;
    int STDMETHODCALLTYPE Stop() override;
    void STDMETHODCALLTYPE SetCallBack(IDownloadCallBack* callback, void* cookie) override;
    void STDMETHODCALLTYPE SetConnectionCount(LONG count) override;
    LONG STDMETHODCALLTYPE GetErrorStatus() override { return errorStatus_; }

    void SetClock(Clock* clock) { clock_ = clock ? clock : SystemClock(); }
    LONG State() const { return InterlockedCompareExchange(const_cast<volatile LONG*>(&state_), 0, 0); }
    // Transfers attached to the multi handle; read on the downloading thread (in a callback).
    size_t RunningRequests() const { return running_.size(); }
    bool StopRequested() const { return InterlockedCompareExchange(const_cast<volatile LONG*>(&stop_), 0, 0) != 0; }

private:
    friend class KMultiTaskHandler;
    struct Running;

    bool StartFirst();
    friend struct MultiCallbacks;
    // Both take `reuse` (a record kept from an ended transfer): it is started or pooled.
    bool StartFurther(RequestRecord* reuse = nullptr);
    bool StartOn(class KBlockTaskImpl* block, RequestRecord* reuse = nullptr);
    class KBlockTaskImpl* SplitLargestRunning();
    int Pump();
    // Ends the transfer of `easy`; hands back its record when `keep`, else pools it.
    RequestRecord* EndRequest(CURL* easy, int code, bool keep);
    void EndAllStopped();
    bool Active() const;
    bool MayStart() const;

    CURLM* multi_;
    std::map<UINT_PTR, int> sockets_;  // what libcurl waits for on each socket
    long timeoutMs_ = -1;                   // libcurl's next timer, from timerSet_ on
    DWORD timerSet_ = 0;
    std::wstring url_;
    std::string noProxy_;
    LONG connections_ = 2;
    bool started_ = false;
    volatile LONG state_ = kStateRunning;
    LONG result_ = 0;
    KMultiTaskHandler* handler_ = nullptr;
    LONG errorStatus_ = 0;
    std::vector<Running*> running_;
    IDownloadCallBack* callback_ = nullptr;
    void* cookie_ = nullptr;
    volatile LONG stop_ = 0;
    Clock* clock_;
};

// Process-wide set-up: libcurl's global initialisation (not thread-safe at the XP API
// level: run it before other threads use libcurl) and the download log.
void GlobalStartup();
// Library unload: every pooled easy handle is cleaned up, then libcurl's global cleanup.
void GlobalShutdown();
// Number of easy handles the pool has made so far (free and in use).
size_t PoolSize();
// Connections libcurl opened for this process's downloads so far (kept-alive ones count once).
LONG ConnectionsOpened();
// Block write buffers alive in the process, over all downloads.
LONG LiveBlockBuffers();
// The most that were alive at once since the last call; the count starts again from the live one.
LONG TakePeakBlockBuffers();

}  // namespace zeldl
