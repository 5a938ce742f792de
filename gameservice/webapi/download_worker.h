// DownloadWorker: HTTP downloads in the background, one at a time, from a first-in
// first-out queue. A transfer writes "<destination>.dt!" and renames it over the
// destination only once the transfer completed. The worker's thread runs the transfers
// and the completion calls; it ends when the queue is empty and is started again by the
// next Post.
#pragma once
#include <windows.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace gryd {

// Completion codes of onDownloadDone.
enum : int { kDownloadFailed = 0, kDownloadDone = 1, kDownloadNotModified = 2 };

class DownloadSink {
public:
    // Called on the worker's thread under the queue lock: it must not post to the same worker.
    virtual HRESULT onDownloadDone(int code, const wchar_t* jobName, const wchar_t* destination) = 0;

protected:
    ~DownloadSink() = default;
};

struct DownloadJob {
    std::wstring url;
    std::wstring destination;
    std::wstring jobName;
    std::int64_t conditionTime = 0;  // seconds since 1970 (UTC); 0 = none
    DownloadSink* sink = nullptr;
};

// The transfer codes (the outcome of one transfer).
enum : int {
    kTransferRefused = 1,
    kTransferWriteError = 2,
    kTransferFailed = 3,
    kTransferStopped = 4,
    kTransferProtocol = 5,
    kTransferCompleted = 7,
    kTransferOther = 8,
    kTransferNotModified = 9,
};

class DownloadTransfer {
public:
    explicit DownloadTransfer(HANDLE stopEvent) : stop_(stopEvent) {}
    ~DownloadTransfer();
    DownloadTransfer(const DownloadTransfer&) = delete;
    DownloadTransfer& operator=(const DownloadTransfer&) = delete;

    // Up to two attempts, one second apart on the service clock; renames the partial file
    // into place on success. The transfer code.
    int Run(const DownloadJob& job);
    // Called after each write of a body piece (null: none); tests hold a transfer there.
    static void SetWriteHookForTest(void (*hook)());

private:
    static size_t Write(char* data, size_t size, size_t count, void* context);
    static int Progress(void* context, long long, long long, long long, long long);
    bool OpenPartial();
    void ClosePartial();
    void Finish(int code);

    HANDLE stop_;
    std::wstring destination_;
    std::wstring partial_;
    std::int64_t timeValue_ = 0;
    FILE* file_ = nullptr;
    bool wroteThisAttempt_ = false;
    std::mutex fileLock_;
};

class DownloadWorker {
public:
    DownloadWorker();
    ~DownloadWorker();
    DownloadWorker(const DownloadWorker&) = delete;
    DownloadWorker& operator=(const DownloadWorker&) = delete;

    // A job equal (address, destination, name) to a queued one is dropped. E_INVALIDARG
    // for a null address or destination.
    HRESULT Post(const wchar_t* url, const wchar_t* destination, const wchar_t* jobName, DWORD timeLow,
                 DWORD timeHigh, DownloadSink* sink);
    // Ends the transfer under way (its sink is not called) and waits for the thread: the
    // transfer ends at its next write or progress call, never by terminating the thread
    // (one killed inside libcurl or the heap would leave their locks held). Later posts
    // are dropped.
    void Stop();

    size_t QueuedForTest();

private:
    static DWORD WINAPI ThreadMain(void* self);
    void Loop();
    void CompleteHead(int code);

    std::mutex lock_;
    std::deque<DownloadJob> queue_;
    HANDLE thread_ = nullptr;
    bool running_ = false;  // the thread takes jobs; cleared under the lock when it ends
    bool stopped_ = false;
    HANDLE stopEvent_ = nullptr;  // manual reset: set by Stop, read by the transfer
};

}  // namespace gryd
