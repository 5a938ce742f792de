/*
 * Runs one download task: it keeps its own copy of the parameters, drives a P2SP object and turns
 * that object's figures into the fields the host reads. With a reference time the task starts on
 * hold while a probe thread fetches the source's time; RunProbe then either stops the task or
 * starts it again without the hold. Methods ending in "Locked" expect the caller to hold the
 * task's lock. StopProbe must be called without it, since it waits for a thread that takes the
 * same lock.
 */
#include "front_task.h"

#include "p2s_env.h"
#include "p2s_sys.h"

#include <cstring>
#include <cwchar>
#include <new>

namespace front {
namespace {

// The search for the zero stops at `capacity`, so a field filled to its last element is taken
// whole instead of being read past its end.
std::wstring Text(const wchar_t* field, size_t capacity) { return std::wstring(field, wcsnlen(field, capacity)); }

struct Lock {
    explicit Lock(CRITICAL_SECTION* cs) : cs_(cs) { EnterCriticalSection(cs_); }
    ~Lock() { LeaveCriticalSection(cs_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    CRITICAL_SECTION* cs_;
};

}  // namespace

CP2SHandle::CP2SHandle(int id, const st_TASK_PARAMS& params, uint64_t referenceTime, const ProbeProxy& proxy)
    : params_(new (std::nothrow) st_TASK_PARAMS(params)), info_(new (std::nothrow) st_TASK_INFO()), proxy_(proxy) {
    // This comes before the early return because the destructor deletes the section even for a
    // task that isn't Valid.
    InitializeCriticalSection(&lock_);
    if (!params_ || !info_) return;  // Valid() tells; nothing was started
    // Makes GetRunningSpeed return 0 until a refresh brings another state.
    info_->state = 2;
    taskId_ = id;
    fileName_ = Text(params.file_name, 260);
    url_ = Text(params.url, 2084);
    saveFolder_ = Text(params.save_dir, 260);
    secondText_ = Text(params.referrer, 2084);
    state_ = 0;
    // Holding the lock keeps the probe from acting before the first start.
    Lock hold(&lock_);
    if (referenceTime) {
        referenceTime_ = referenceTime;
        // Must be set before StartLocked, which passes these parameters to the core: the task is
        // started, but on hold.
        params_->hold = 1;
        stopEvent_ = p2s::CreateManualEvent();
        if (stopEvent_) probeThread_ = p2s::StartThread(ProbeThread, this);
        if (p2s::IsNoHandle(probeThread_)) {
            probeThread_ = nullptr;
            params_->hold = 0;  // no probe, no hold
        }
    }
    StartLocked();
}

CP2SHandle::~CP2SHandle() {
    if (p2sp_) {
        // The probe thread uses both this object and p2sp_, so it has to be gone before either is
        // torn down. The stop event is closed later for the same reason.
        StopProbe();
        p2sp_->StopSync();
        p2sp_.reset();
        state_ = 0;
    } else {
        StopProbe();
    }
    if (stopEvent_) CloseHandle(stopEvent_);
    DeleteCriticalSection(&lock_);
}

// Shared by the constructor, Start and RunProbe. An existing P2SP object is started again rather
// than replaced, and the end marks of the previous run are cleared.
bool CP2SHandle::StartLocked() {
    if (!p2sp_) p2sp_.reset(new (std::nothrow) P2SP);
    if (!p2sp_) return false;
    finished_ = false;
    error_ = false;
    // These three are switched on at each start, whatever the parameters held before.
    params_->use_mirrors = 1;
    params_->use_peers = 1;
    params_->keep_resume_ranges = 1;
    p2sp_->Start(*params_);
    state_ = 8;
    return true;
}

bool CP2SHandle::Start() {
    Lock hold(&lock_);
    return StartLocked();
}

void CP2SHandle::StopProbe() {
    if (stopEvent_) SetEvent(stopEvent_);
    // Taking the handle out atomically means that only one caller waits on it and closes it, even
    // if Stop is called from two threads.
    HANDLE thread = InterlockedExchangePointer(&probeThread_, nullptr);
    if (!thread) return;
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
}

bool CP2SHandle::Stop() {
    {
        Lock hold(&lock_);
        if (!p2sp_) return false;
    }
    StopProbe();  // without the lock: the probe may be waiting for it
    Lock hold(&lock_);
    // p2sp_ needs no second check: once created, it is released only by the destructor.
    p2sp_->StopSync();
    state_ = 0;
    return true;
}

bool CP2SHandle::Remove(bool deleteFiles) {
    Stop();
    Lock hold(&lock_);
    // Brings fileName_ up to date after the stop, since the files to delete carry the name the
    // core reported last.
    RefreshLocked();
    if (deleteFiles) {
        std::unique_ptr<st_TASK_PARAMS> names(new (std::nothrow) st_TASK_PARAMS());
        if (names) {
            // The name as the core last reported it (the requested one until then).
            wcsncpy(names->file_name, fileName_.c_str(), 259);
            // 259 characters at most, which leaves the last of the 260 elements for the
            // terminating zero.
            wcsncpy(names->save_dir, params_->save_dir, 259);
            P2SP::DelTempFile(*names);
        }
    }
    return true;
}

bool CP2SHandle::RefreshLocked() {
    if (!p2sp_) return false;
    st_TASK_INFO& info = *info_;
    p2sp_->UpdateInfo(info);
    // The core reports a fraction: 0.25 becomes 25 percent.
    progress_ = info.progress * 100.0f;
    speed_ = info.speed;
    fileSize_ = info.file_size;
    fileName_ = Text(info.file_name, 260);
    value1_ = info.source_figure;
    value2_ = info.delivering_sources;
    // finished_ and error_ are only ever set here, so they outlast later reports until StartLocked
    // clears them.
    if (info.state == 5) finished_ = true;
    if (info.state == 1) {
        error_ = true;
        // Details 1, 2 and 3 become error codes 2, 3 and 4; other values leave the code as it was.
        if (info.disk_full >= 1 && info.disk_full <= 3) errorCode_ = info.disk_full + 1;
    }
    // Zero on either side means no reference or no time found, so two zeros don't count as a
    // match. This comes after the core's own error so that code 5 wins, and the state written into
    // the record makes GetRunningSpeed return 0.
    if (remoteTime_ && referenceTime_ && remoteTime_ == referenceTime_) {
        error_ = true;
        info.state = 1;
        errorCode_ = 5;
    }
    return true;
}

bool CP2SHandle::Refresh() {
    Lock hold(&lock_);
    return RefreshLocked();
}

int CP2SHandle::GetInfoValue1() {
    Lock hold(&lock_);
    return value1_;
}

int CP2SHandle::GetInfoValue2() {
    Lock hold(&lock_);
    return value2_;
}

int CP2SHandle::GetRunningSpeed() {
    Lock hold(&lock_);
    if (finished_ || !p2sp_ || info_->state == 1 || info_->state == 2) return 0;
    return speed_;
}

void CP2SHandle::LimitSpeed(int bytesPerSecond, int) {
    Lock hold(&lock_);
    if (p2sp_) p2sp_->LimitDownloadSpeed(bytesPerSecond);
}

int CP2SHandle::GetState() {
    Lock hold(&lock_);
    // A finished task reports 11 even if an error was also noted.
    return finished_ ? 11 : error_ ? 10 : state_;
}

TaskSnapshot CP2SHandle::Snapshot() {
    Lock hold(&lock_);
    // Refresh and copy happen under one hold of the lock, so the figures all belong to the same
    // moment.
    RefreshLocked();
    TaskSnapshot s;
    s.fileSize = fileSize_;
    s.fileName = fileName_;
    s.state = finished_ ? 11 : error_ ? 10 : state_;
    s.errorCode = errorCode_;
    s.progress = progress_;
    s.speed = speed_;
    s.value1 = value1_;
    s.value2 = value2_;
    s.bytes[0] = info_->peer_bytes;
    s.bytes[1] = info_->lan_peer_bytes;
    s.bytes[2] = info_->url_source_bytes;
    s.bytes[3] = info_->main_url_bytes;
    return s;
}

DWORD WINAPI CP2SHandle::ProbeThread(void* self) {
    p2s::NameCurrentThread("getfront_probe");
    // The pointer stays valid because the destructor waits for this thread.
    static_cast<CP2SHandle*>(self)->RunProbe();
    return 0;
}

void CP2SHandle::RunProbe() {
    std::wstring url;
    {
        Lock hold(&lock_);
        // Copied under the lock, which also makes the thread wait until the constructor is done.
        // The probe itself runs unlocked, as it can take many seconds.
        url = url_;
    }
    const uint64_t found = ProbeRemoteTime(url, proxy_, stopEvent_);
    Lock hold(&lock_);
    remoteTime_ = found;
    // A stop that comes just after this look is still honoured: Stop waits for this thread first
    // and calls StopSync afterwards, which also ends a start made below.
    if (p2s::WaitOne(stopEvent_, 0) == WAIT_OBJECT_0) return;  // a stop was asked: leave the task as it is
    if (found && found == referenceTime_) {
        // The remote file is the one the host has: no download (Refresh reports error 5).
        if (p2sp_) p2sp_->StopSync();
        return;
    }
    // A different time, or none found: the task goes ahead without the check.
    params_->hold = 0;
    StartLocked();
}

}  // namespace front
