// Speed meters and connection statistics of the sources, their 68-byte snapshot and the
// task's statistics list. A source's meter and record are written by its own thread and
// read elsewhere without a lock; the list has its own lock.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <array>
#include <cstdint>
#include <list>

namespace p2s {

int64_t NowSeconds();

// Bytes per second over a fixed window of ticks from the family's clock.
class SpeedMeter {
public:
    explicit SpeedMeter(uint32_t windowMs = 1000) : windowMs_(windowMs) {}
    void Reset(uint32_t windowMs);
    uint32_t Add(uint32_t bytes);
    uint32_t Rate();
    uint32_t windowMs() const { return windowMs_; }

private:
    volatile uint32_t start_ = 0;
    volatile uint32_t rate_ = 0;
    volatile uint32_t provisional_ = 0;
    volatile uint32_t bytes_ = 0;
    uint32_t windowMs_;
};

constexpr size_t kSnapshotBytes = 68;

// The snapshot's fields; Bytes() lays them out little-endian as they travel.
struct StatsSnapshot {
    uint8_t kindFlags = 0, moreFlags = 0;
    uint8_t id[20] = {};
    uint32_t address = 0;  // network order, written as it is held
    uint16_t port = 0;
    uint32_t firstTime = 0, phaseEnd = 0, downloadSeconds = 0, uploadSeconds = 0;
    uint32_t downloadKb = 0, uploadKb = 0, zero = 0;
    uint16_t rates[6] = {};
    std::array<uint8_t, kSnapshotBytes> Bytes() const;
};

class ConnectionStats {
public:
    ConnectionStats() { Reset(); }
    void Reset();
    void SetId(uint32_t value);
    void SetIdBytes(uint32_t value, const void* bytes, size_t n);
    void MarkConnect();
    void AddConnectedTime();
    void AddDownload(uint32_t n);
    void MarkDownloadStart();
    void AddUpload(uint32_t n);
    void MarkUploadStart();
    bool EndDownloadPhase();
    bool EndUploadPhase();
    void Tick(int64_t now);
    bool Snapshot(StatsSnapshot* out);

    uint8_t kind = 0, flags = 0, moreFlags = 0;
    uint8_t id[20] = {};
    int64_t firstConnect = 0, firstDownload = 0, firstUpload = 0;
    int64_t downloadStart = 0, uploadStart = 0, downloadEnd = 0, uploadEnd = 0;
    int64_t downloadSeconds = 0, uploadSeconds = 0, connectedSeconds = 0;
    uint32_t steadyDown = 0, peakDown = 0, averageDown = 0, steadyUp = 0, peakUp = 0, averageUp = 0;
    uint32_t connectCount = 0, reserved = 0;
    uint64_t downloaded = 0, uploaded = 0;
    SpeedMeter downMeter{10000}, upMeter{10000};

private:
    void TickSide(int64_t now, SpeedMeter& meter, int64_t start, uint32_t* steady, uint32_t* peak, bool download);
};

// The task's list of snapshots, keyed by their 20-byte id.
class TaskStatsList {
public:
    TaskStatsList();
    ~TaskStatsList();
    TaskStatsList(const TaskStatsList&) = delete;
    TaskStatsList& operator=(const TaskStatsList&) = delete;

    bool Merge(const StatsSnapshot& snapshot);
    void Prune();
    bool CopyOut(void* buffer, size_t bytes);
    size_t Count();
    size_t ByteCount() { return Count() * kSnapshotBytes; }
    void Clear();

    const uint16_t minSeconds = 10;
    const uint16_t minKb = 64;

private:
    CRITICAL_SECTION lock_;
    std::list<StatsSnapshot> entries_;
};

}  // namespace p2s
