// The task objects behind the task numbers of getfront's exports. One lock per task guards
// its fields and its P2SP object; the probe thread takes it only to act on its result, and
// nobody holds it while waiting for the probe thread.
#pragma once

#include "front_probe.h"
#include "swarmget.h"

#include <windows.h>

#include <cstdint>
#include <memory>
#include <string>

namespace front {

class CTaskBase {
public:
    virtual ~CTaskBase() = default;
    virtual bool Start() = 0;
    virtual bool Pause() = 0;
    virtual bool Stop() = 0;
    virtual bool Remove(bool deleteFiles) = 0;
    virtual bool Slot5() = 0;
    virtual bool Refresh() = 0;
    virtual int HasInfo() = 0;
    virtual int GetInfoValue1() = 0;
    virtual int GetInfoValue2() = 0;
    virtual const st_TASK_PARAMS& GetParams() = 0;
    virtual int GetRunningSpeed() = 0;
    virtual int Slot12() = 0;
    virtual void LimitSpeed(int bytesPerSecond, int ignored) = 0;
    virtual int GetErrorCode() { return errorCode_; }
    virtual int GetTaskId() { return taskId_; }
    virtual void SetTaskId(int id) { taskId_ = id; }
    virtual int GetState() { return state_; }
    virtual uint64_t GetFileSize() { return fileSize_; }
    virtual int GetSpeed() { return speed_; }
    virtual std::wstring GetUrl() { return url_; }
    virtual std::wstring GetSecondText() { return secondText_; }
    virtual std::wstring GetFileName() { return fileName_; }
    virtual std::wstring GetSaveFolder() { return saveFolder_; }
    virtual std::wstring GetFifthText() { return fifthText_; }
    virtual float GetProgress() { return progress_; }

protected:
    int state_ = 0;  // 0 stopped, 8 started
    bool finished_ = false;
    bool error_ = false;
    int errorCode_ = 0;
    int taskId_ = 0;
    float progress_ = 0;  // percent
    int speed_ = 0;
    uint64_t fileSize_ = 0;
    std::wstring fileName_, url_, secondText_, fifthText_, saveFolder_;
};

// What a task reports through P2SP_GetTaskInfo, read under the task's lock.
struct TaskSnapshot {
    uint64_t fileSize = 0;
    std::wstring fileName;
    int state = 0;  // GetState
    int errorCode = 0;
    float progress = 0;
    int speed = 0;
    int value1 = 0, value2 = 0;
    uint64_t bytes[4] = {};
};

class CP2SHandle : public CTaskBase {
public:
    // Copies the parameters; with a reference time the task is held while the probe asks
    // the source for its time. Starts the task.
    CP2SHandle(int id, const st_TASK_PARAMS& params, uint64_t referenceTime, const ProbeProxy& proxy);
    ~CP2SHandle() override;
    CP2SHandle(const CP2SHandle&) = delete;
    CP2SHandle& operator=(const CP2SHandle&) = delete;

    bool Start() override;
    bool Pause() override { return Stop(); }
    bool Stop() override;
    bool Remove(bool deleteFiles) override;
    bool Slot5() override { return true; }
    bool Refresh() override;
    int HasInfo() override { return 1; }
    int GetInfoValue1() override;
    int GetInfoValue2() override;
    const st_TASK_PARAMS& GetParams() override { return *params_; }
    int GetRunningSpeed() override;
    int Slot12() override { return 0; }
    void LimitSpeed(int bytesPerSecond, int ignored) override;
    int GetState() override;

    // False when the records could not be allocated (the task never started).
    bool Valid() const { return params_ && info_; }

    // Refresh and a consistent copy of the reported fields.
    TaskSnapshot Snapshot();

private:
    static DWORD WINAPI ProbeThread(void* self);
    void RunProbe();
    void StopProbe();
    bool StartLocked();
    bool RefreshLocked();

    CRITICAL_SECTION lock_;
    std::unique_ptr<P2SP> p2sp_;
    std::unique_ptr<st_TASK_PARAMS> params_;
    std::unique_ptr<st_TASK_INFO> info_;
    int value1_ = 0, value2_ = 0;
    uint64_t referenceTime_ = 0;
    uint64_t remoteTime_ = 0;
    ProbeProxy proxy_;
    HANDLE probeThread_ = nullptr;
    HANDLE stopEvent_ = nullptr;
};

}  // namespace front
