// CP2pTask: one peer task. Part one keeps its record, its lock and its stop state; the rounds,
// peers and blocks come with the peer connections.
#pragma once

#include "peerweave.h"

#include <cstdint>

namespace pw {

class CP2pTask {
public:
    explicit CP2pTask(const P2P_TASK_PARAM& param);
    ~CP2pTask();
    CP2pTask(const CP2pTask&) = delete;
    CP2pTask& operator=(const CP2pTask&) = delete;

    uint32_t handle() const { return handle_; }
    const uint8_t* hash() const { return param_.file_hash; }
    uint64_t fileSize() const { return param_.file_size; }

    void Lock() { EnterCriticalSection(&lock_); }
    void Unlock() { LeaveCriticalSection(&lock_); }

    // Under the task's lock: marks it stopped and drops the client's callbacks and context.
    void Stop();
    // Under the task's lock: clears the stopped mark; a finished task (5) goes back to 2.
    void Start();
    void SetPeerLimit(int bytesPerSecond);
    bool stopped() const { return stopped_; }
    int state() const { return state_; }
    bool Transferring() const { return false; }
    int peerLimit() const { return peerLimit_[0]; }
    unsigned PeerCount() const { return 0; }
    int natListed() const { return natListed_; }
    int natConnected() const { return natConnected_; }
    // One scheduler round.
    void Round(uint32_t /*now*/) {}
    // A command packet for this task (hand answer, peer list, block request, ...).
    void OnCommand(uint16_t /*code*/, const uint8_t* /*payload*/, int /*length*/, uint32_t /*ip*/, uint16_t /*port*/) {}
    void OnData(const uint8_t* /*packet*/, int /*length*/, uint32_t /*ip*/, uint16_t /*port*/) {}
    const P2P_TASK_PARAM& param() const { return param_; }

private:
    uint32_t handle_;
    P2P_TASK_PARAM param_;
    CRITICAL_SECTION lock_;
    bool stopped_ = true;
    int state_ = 0;
    int peerLimit_[2] = {};
    int natListed_ = 0;
    int natConnected_ = 0;
};

// The task a handle names. On i686 the handle is the object's address, as the client has
// always known it; elsewhere it is a 32-bit id that is never given out twice.
uint32_t NewTaskHandle(const CP2pTask* task);

}  // namespace pw
