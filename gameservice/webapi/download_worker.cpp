/*
 * Runs queued downloads on one thread and moves each finished body into place. Post appends a job
 * and starts a thread if none is taking jobs; Loop copies the head, hands it to a fresh
 * DownloadTransfer and lets CompleteHead remove it after the run. libcurl calls Write and Progress
 * from inside easy_perform on that same thread, and both poll the event that Stop sets. The queue,
 * its flags and the sink calls are guarded by lock_, which is not held while a transfer runs.
 */
#include "http_transport.h"  // first: winsock2.h before windows.h
#include "download_worker.h"

#include <cstdio>

#include "data_folders.h"
#include "service_env.h"

namespace gryd {
namespace {

// Write errors and callback aborts do not come here, since Run sorts them out first. The finer
// codes matter only inside the transfer: CompletionOf reports each of them to the sink as
// kDownloadFailed.
int CodeOfResult(CURLcode result) {
    switch (result) {
    case CURLE_UNSUPPORTED_PROTOCOL: case CURLE_URL_MALFORMAT: case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST: case CURLE_COULDNT_CONNECT: case CURLE_REMOTE_ACCESS_DENIED:
    case CURLE_HTTP_RETURNED_ERROR: case CURLE_RECV_ERROR:
        return kTransferFailed;
    case CURLE_READ_ERROR: case CURLE_FILE_COULDNT_READ_FILE: case CURLE_REMOTE_FILE_NOT_FOUND:
        return kTransferProtocol;
    default:
        return kTransferOther;
    }
}

int CompletionOf(int transferCode) {
    if (transferCode == kTransferCompleted) return kDownloadDone;
    if (transferCode == kTransferNotModified) return kDownloadNotModified;
    return kDownloadFailed;
}

// FILETIME counts 100-nanosecond ticks from 1601, and 11644473600 is the number of seconds from
// then to 1970. So 0 seconds becomes 116444736000000000 ticks, split into two 32-bit halves.
FILETIME FromUnixSeconds(std::int64_t seconds) {
    const ULONGLONG ticks = static_cast<ULONGLONG>(seconds + 11644473600LL) * 10000000ULL;
    FILETIME time;
    time.dwLowDateTime = static_cast<DWORD>(ticks);
    time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
    return time;
}

}  // namespace

// --- DownloadTransfer

namespace {
void (*volatile g_writeHook)() = nullptr;
}  // namespace

void DownloadTransfer::SetWriteHookForTest(void (*hook)()) { g_writeHook = hook; }

DownloadTransfer::~DownloadTransfer() { ClosePartial(); }

// Mode "wb" empties a partial file left by an earlier attempt, so each attempt writes its body
// from the start.
bool DownloadTransfer::OpenPartial() {
    if (!CreateParentDirectory(destination_.c_str())) return false;
    // The destination stays as it is until the whole body is here.
    file_ = _wfopen(partial_.c_str(), L"wb");
    // Large writes: each write call costs far more than the copy under some file systems.
    if (file_) setvbuf(file_, nullptr, _IOFBF, 1 << 20);
    return file_ != nullptr;
}

void DownloadTransfer::ClosePartial() {
    if (file_) fclose(file_);
    file_ = nullptr;
}

// Taking fewer bytes than offered makes libcurl end with CURLE_WRITE_ERROR, so returning 0 is how
// a stop or a file that cannot be opened ends the transfer. The partial file is opened at the
// first piece, not before the request.
size_t DownloadTransfer::Write(char* data, size_t size, size_t count, void* context) {
    auto* self = static_cast<DownloadTransfer*>(context);
    if (!self || !data) return 0;
    if (WaitForSingleObject(self->stop_, 0) == WAIT_OBJECT_0) return 0;
    if (!self->file_) {
        if (!self->OpenPartial()) return 0;
        self->wroteThisAttempt_ = true;
    }
    const size_t written = fwrite(data, 1, size * count, self->file_);
    // The hook is read once into a local, so clearing it between the test and the call cannot lead
    // to a call through null.
    if (void (*hook)() = g_writeHook) hook();
    return written;
}

// Lets Stop end a transfer that receives nothing.
int DownloadTransfer::Progress(void* context, long long, long long, long long, long long) {
    auto* self = static_cast<DownloadTransfer*>(context);
    // A non-zero answer makes libcurl give up with CURLE_ABORTED_BY_CALLBACK, which Run reports as
    // kTransferStopped.
    return self && WaitForSingleObject(self->stop_, 0) == WAIT_OBJECT_0 ? 1 : 0;
}

// Run calls this after the partial file is closed. With any code but kTransferCompleted the
// destination keeps its old content and a partial file stays on disk.
void DownloadTransfer::Finish(int code) {
    if (code != kTransferCompleted || !wroteThisAttempt_) return;
    // An empty body made no partial file: the destination is left as it was.
    if (!MoveFileExW(partial_.c_str(), destination_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
        return;
    // By now this is the server's modification time if it sent one, else the condition time of the
    // job; 0 leaves the file with its own write time.
    if (timeValue_ == 0) return;
    HANDLE file = CreateFileW(destination_.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const FILETIME time = FromUnixSeconds(timeValue_);
    SetFileTime(file, nullptr, nullptr, &time);
    CloseHandle(file);
}

int DownloadTransfer::Run(const DownloadJob& job) {
    destination_ = job.destination;
    partial_ = job.destination + L".dt!";
    timeValue_ = job.conditionTime;

    CurlApi api;
    const std::wstring library = FindCurlLibrary();
    if (LoadCurlApi(library.c_str(), &api) != S_OK) return kTransferFailed;
    const std::string url = ToAnsi(job.url.c_str(), static_cast<int>(job.url.size()));

    int code = kTransferFailed;
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) return kTransferStopped;
        if (attempt > 0) ServiceClock().Sleep(1000);
        CURL* handle = api.easy_init();
        if (!handle) return kTransferFailed;
        // Reset for each attempt, so that a partial file from a failed first attempt is not moved
        // into place when the second one completes with an empty body.
        wroteThisAttempt_ = false;
        ApplyProxy(api, handle);
        api.easy_setopt(handle, CURLOPT_URL, url.c_str());
        api.easy_setopt(handle, CURLOPT_WRITEDATA, this);
        api.easy_setopt(handle, CURLOPT_WRITEFUNCTION, &DownloadTransfer::Write);
        api.easy_setopt(handle, CURLOPT_XFERINFODATA, this);
        api.easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &DownloadTransfer::Progress);
        // libcurl calls the progress function only when this option is 0; without it a silent
        // connection would not notice the stop event.
        api.easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
        api.easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
        // Turns statuses of 400 and above into CURLE_HTTP_RETURNED_ERROR, so that an error page is
        // not saved as the download.
        api.easy_setopt(handle, CURLOPT_FAILONERROR, 1L);
        api.easy_setopt(handle, CURLOPT_POSTREDIR, 3L);
        api.easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS, 0L);
        api.easy_setopt(handle, CURLOPT_FILETIME, 1L);
        api.easy_setopt(handle, CURLOPT_BUFFERSIZE, 512L * 1024);
        if (timeValue_ != 0) {
            api.easy_setopt(handle, CURLOPT_TIMECONDITION, static_cast<long>(CURL_TIMECOND_IFMODSINCE));
            api.easy_setopt(handle, CURLOPT_TIMEVALUE, static_cast<long>(timeValue_));
        }
        CURLcode result;
        bool opened;
        {
            std::lock_guard<std::mutex> hold(fileLock_);
            result = api.easy_perform(handle);
            // Noted before ClosePartial clears file_, as the test below needs it. Closing also
            // flushes the 1 MB buffer, which has to happen before Finish renames the file.
            opened = file_ != nullptr;
            ClosePartial();
        }
        // The write was turned down before a file existed: the partial file could not be opened,
        // or the stop came before the first piece. There is no second attempt.
        if (result == CURLE_WRITE_ERROR && !opened) {
            api.easy_cleanup(handle);
            return kTransferRefused;
        }
        long status = 0, fileTime = -1;
        api.easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
        api.easy_getinfo(handle, CURLINFO_FILETIME, &fileTime);
        // -1 means that the time is unknown; the value from the job then stays.
        if (fileTime >= 1) timeValue_ = fileTime;
        api.easy_cleanup(handle);
        if (result == CURLE_OK) {
            // libcurl reports 304 and 301 as CURLE_OK too, so only the status tells them from a
            // completed body.
            code = status == 304 ? kTransferNotModified : status == 301 ? kTransferFailed : kTransferCompleted;
            break;
        }
        code = result == CURLE_WRITE_ERROR ? kTransferWriteError
               : result == CURLE_ABORTED_BY_CALLBACK ? kTransferStopped
                                                     : CodeOfResult(result);
        if (WaitForSingleObject(stop_, 0) == WAIT_OBJECT_0) break;
    }
    Finish(code);
    return code;
}

// --- DownloadWorker

DownloadWorker::DownloadWorker() { stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr); }

DownloadWorker::~DownloadWorker() {
    // The thread must be gone before the event is closed, because a running transfer still waits
    // on that handle.
    Stop();
    if (stopEvent_) CloseHandle(stopEvent_);
}

HRESULT DownloadWorker::Post(const wchar_t* url, const wchar_t* destination, const wchar_t* jobName, DWORD timeLow,
                             DWORD timeHigh, DownloadSink* sink) {
    if (!url || !destination) return E_INVALIDARG;
    DownloadJob job;
    job.url = url;
    job.destination = destination;
    job.jobName = jobName ? jobName : L"";
    // The two halves form one 64-bit count of seconds: high 1 and low 0 give 4294967296.
    job.conditionTime = static_cast<std::int64_t>((static_cast<ULONGLONG>(timeHigh) << 32) | timeLow);
    job.sink = sink;
    std::lock_guard<std::mutex> hold(lock_);
    // S_OK does not promise a completion call: a job posted after Stop is dropped with the same
    // answer.
    if (stopped_ || !stopEvent_) return S_OK;
    // The head stays queued while it is transferred, so posting it again is dropped as well. Time
    // and sink are not compared: a repeat with another sink gets no call for that sink.
    for (const DownloadJob& queued : queue_)
        if (queued.url == job.url && queued.destination == job.destination && queued.jobName == job.jobName)
            return S_OK;
    queue_.push_back(job);
    if (!running_) {
        // The last thread has let go of the queue; it may still be on its way out.
        if (thread_) {
            // Waiting with lock_ held cannot deadlock: Loop clears running_ in its last hold of
            // the lock and never takes it again.
            WaitForSingleObject(thread_, INFINITE);
            CloseHandle(thread_);
        }
        thread_ = CreateThread(nullptr, 0, &DownloadWorker::ThreadMain, this, 0, nullptr);
        if (thread_) {
            running_ = true;
        } else {
            // No thread to run it: the job completes as failed, here.
            queue_.pop_back();
            if (sink) sink->onDownloadDone(kDownloadFailed, job.jobName.c_str(), job.destination.c_str());
        }
    }
    return S_OK;
}

DWORD WINAPI DownloadWorker::ThreadMain(void* self) {
    static_cast<DownloadWorker*>(self)->Loop();
    return 0;
}

void DownloadWorker::Loop() {
    for (;;) {
        DownloadJob job;
        {
            std::lock_guard<std::mutex> hold(lock_);
            // The empty test and the clearing of running_ share one hold of the lock. A Post
            // therefore either adds its job in time for this thread to see it, or finds running_
            // false and starts a new thread.
            if (stopped_ || queue_.empty()) {
                running_ = false;
                return;
            }
            job = queue_.front();
        }
        DownloadTransfer transfer(stopEvent_);
        CompleteHead(CompletionOf(transfer.Run(job)));
    }
}

void DownloadWorker::CompleteHead(int code) {
    std::lock_guard<std::mutex> hold(lock_);
    if (queue_.empty()) return;
    // Still the job that Loop has just run, since posts add at the back and only this thread
    // removes from the front.
    const DownloadJob job = queue_.front();
    queue_.pop_front();
    if (!stopped_ && job.sink) job.sink->onDownloadDone(code, job.jobName.c_str(), job.destination.c_str());
}

// Final: stopped_ is never cleared, and jobs still queued are not run. Must not be called from a
// sink, which runs with lock_ held.
void DownloadWorker::Stop() {
    HANDLE thread;
    {
        std::lock_guard<std::mutex> hold(lock_);
        stopped_ = true;
        if (stopEvent_) SetEvent(stopEvent_);
        // Taking the handle out under the lock leaves a single caller to wait for it and close it.
        // The wait comes after the lock is released, because the thread needs lock_ to finish its
        // job and leave.
        thread = thread_;
        thread_ = nullptr;
    }
    if (!thread) return;
    // The transfer sees the stop event at its next write or progress call.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

size_t DownloadWorker::QueuedForTest() {
    std::lock_guard<std::mutex> hold(lock_);
    return queue_.size();
}

}  // namespace gryd
