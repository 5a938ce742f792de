/*
 * Measures transfer rates and gathers the history of a connection into fixed-size records.
 * ConnectionStats feeds one SpeedMeter per direction; the first bytes open a phase, and a silent
 * Tick or a Snapshot closes it. Snapshot reduces the figures to a StatsSnapshot, which
 * TaskStatsList::Merge joins to an entry with the same id and CopyOut writes as bytes. A start
 * time of zero means not started throughout, and only the list locks its data.
 */
#include "transfer_stats.h"

#include "p2s_env.h"

#include <cstring>

namespace p2s {

int64_t NowSeconds() {
    FILETIME ft;
    GetSystemTimeAsFileTime(&ft);
    const uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // FILETIME counts 100-nanosecond steps from 1601; the subtracted seconds are the distance to
    // 1970.
    return static_cast<int64_t>(t / 10000000ull) - 11644473600ll;
}

void SpeedMeter::Reset(uint32_t windowMs) {
    start_ = rate_ = provisional_ = bytes_ = 0;
    windowMs_ = windowMs;
}

uint32_t SpeedMeter::Add(uint32_t bytes) {
    const uint32_t now = TickMs();
    if (start_ == 0) start_ = now;
    bytes_ += bytes;
    uint32_t e = now - start_;
    // The floor avoids a division by zero and a wild first figure: 1,000 bytes in the very first
    // call count as 2,000 a second.
    if (e < 500) e = 500;
    // Past 1 MiB the product would overflow 32 bits: divide first.
    provisional_ = bytes_ >= 1048576 ? bytes_ / e * 1000 : static_cast<uint32_t>(uint64_t(bytes_) * 1000 / e);
    // A full window fixes the rate and starts the next one. Until the first has passed, callers
    // get the provisional value.
    if (now - start_ >= windowMs_) {
        rate_ = provisional_;
        bytes_ = 0;
        start_ = now;
    }
    return rate_ ? rate_ : provisional_;
}

uint32_t SpeedMeter::Rate() {
    // Reading can change the meter. When no window was closed for a second beyond its length, an
    // empty Add closes it, so a stalled transfer sinks to 0: with a 1,000 ms window, 4,000 bytes
    // read after 4 s give 1,000, and the next overdue reading gives 0.
    if (start_ != 0 && TickMs() - start_ > windowMs_ + 1000) return Add(0);
    return rate_ ? rate_ : provisional_;
}

namespace {
void Put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
// Thousands of bytes, not units of 1,024, as in the snapshot's Kb fields.
uint16_t Kb16(uint32_t rate) { return static_cast<uint16_t>(rate / 1000); }
}  // namespace

// Writes field by field at fixed offsets, low byte first, so that neither padding nor byte order
// of the struct matters. The six rates begin at 56 and the last ends with byte 67.
std::array<uint8_t, kSnapshotBytes> StatsSnapshot::Bytes() const {
    std::array<uint8_t, kSnapshotBytes> b{};
    b[0] = kindFlags;
    b[1] = moreFlags;
    memcpy(&b[2], id, 20);
    memcpy(&b[22], &address, 4);  // already in network order
    Put16(&b[26], port);
    Put32(&b[28], firstTime);
    Put32(&b[32], phaseEnd);
    Put32(&b[36], downloadSeconds);
    Put32(&b[40], uploadSeconds);
    Put32(&b[44], downloadKb);
    Put32(&b[48], uploadKb);
    Put32(&b[52], zero);
    for (int i = 0; i < 6; ++i) Put16(&b[56 + 2 * i], rates[i]);
    return b;
}

void ConnectionStats::Reset() {
    kind = flags = moreFlags = 0;
    memset(id, 0, sizeof id);
    firstConnect = firstDownload = firstUpload = 0;
    downloadStart = uploadStart = downloadEnd = uploadEnd = 0;
    downloadSeconds = uploadSeconds = connectedSeconds = 0;
    steadyDown = peakDown = averageDown = steadyUp = peakUp = averageUp = 0;
    connectCount = reserved = 0;
    downloaded = uploaded = 0;
    downMeter.Reset(10000);
    upMeter.Reset(10000);
}

void ConnectionStats::SetId(uint32_t value) {
    // The whole id is cleared, because Merge compares all 20 bytes and a leftover tail would split
    // one connection into two entries.
    memset(id, 0, sizeof id);
    memcpy(id, &value, 4);
}

void ConnectionStats::SetIdBytes(uint32_t value, const void* bytes, size_t n) {
    SetId(value);
    if (bytes) memcpy(id + 4, bytes, n < 16 ? n : 16);
}

void ConnectionStats::MarkConnect() {
    if (firstConnect == 0) firstConnect = NowSeconds();
    ++connectCount;
}

void ConnectionStats::AddConnectedTime() {
    if (firstConnect) connectedSeconds += NowSeconds() - firstConnect;
}

void ConnectionStats::MarkDownloadStart() {
    const int64_t now = NowSeconds();
    // The first time is kept for good, while downloadStart belongs to the open phase and returns
    // to zero when it ends.
    if (firstDownload == 0) firstDownload = now;
    if (downloadStart == 0) downloadStart = now;
}

void ConnectionStats::AddDownload(uint32_t n) {
    MarkDownloadStart();
    downMeter.Add(n);
    downloaded += n;
}

void ConnectionStats::MarkUploadStart() {
    const int64_t now = NowSeconds();
    if (firstUpload == 0) firstUpload = now;
    if (uploadStart == 0) uploadStart = now;
}

void ConnectionStats::AddUpload(uint32_t n) {
    MarkUploadStart();
    upMeter.Add(n);
    uploaded += n;
}

// Adds the open phase to the total seconds and gives false if there is none. The average runs over
// all phases: 3,000,000 bytes in 30 s give 100,000. While the total is still 0 seconds the old
// average stays.
bool ConnectionStats::EndDownloadPhase() {
    if (downloadStart == 0) return false;
    const int64_t now = NowSeconds();
    downloadEnd = now;
    downloadSeconds += now - downloadStart;
    downloadStart = 0;
    if (downloadSeconds > 0) averageDown = static_cast<uint32_t>(downloaded / static_cast<uint64_t>(downloadSeconds));
    return true;
}

bool ConnectionStats::EndUploadPhase() {
    if (uploadStart == 0) return false;
    const int64_t now = NowSeconds();
    uploadEnd = now;
    uploadSeconds += now - uploadStart;
    uploadStart = 0;
    if (uploadSeconds > 0) averageUp = static_cast<uint32_t>(uploaded / static_cast<uint64_t>(uploadSeconds));
    return true;
}

void ConnectionStats::TickSide(int64_t now, SpeedMeter& meter, int64_t start, uint32_t* steady, uint32_t* peak,
                               bool download) {
    const uint32_t r = meter.Rate();
    if (r > *peak) *peak = r;
    // The steady rate is taken once, from the first nonzero reading after 60 seconds of a phase.
    if (*steady == 0 && now - start > 60) *steady = r;
    // The same 60 seconds protect a young phase from being closed by a pause; after that a rate of
    // 0 ends it.
    if (now - start > 60 && r == 0) {
        if (download)
            EndDownloadPhase();
        else
            EndUploadPhase();
    }
}

void ConnectionStats::Tick(int64_t now) {
    if (downloadStart) TickSide(now, downMeter, downloadStart, &steadyDown, &peakDown, true);
    if (uploadStart) TickSide(now, upMeter, uploadStart, &steadyUp, &peakUp, false);
}

bool ConnectionStats::Snapshot(StatsSnapshot* out) {
    if (!out) return false;
    *out = StatsSnapshot();
    memcpy(out->id, id, 20);
    out->kindFlags = static_cast<uint8_t>(kind | flags);
    out->moreFlags = moreFlags;
    // Both phases must end before the values are read, or the end time, seconds and averages would
    // lack the running phase. A transfer that goes on opens a new phase with its next bytes.
    EndDownloadPhase();
    EndUploadPhase();
    const bool down = firstDownload != 0;
    out->firstTime = static_cast<uint32_t>(down ? firstDownload : firstUpload);
    out->phaseEnd = static_cast<uint32_t>(down ? downloadEnd : uploadEnd);
    out->downloadSeconds = down ? static_cast<uint32_t>(downloadSeconds) : 0;
    out->uploadSeconds = static_cast<uint32_t>(uploadSeconds);
    out->downloadKb = static_cast<uint32_t>(downloaded / 1000);
    out->uploadKb = static_cast<uint32_t>(uploaded / 1000);
    const uint32_t rates[6] = {steadyDown, peakDown, averageDown, steadyUp, peakUp, averageUp};
    for (int i = 0; i < 6; ++i) out->rates[i] = Kb16(rates[i]);
    // With under 60 seconds of download the steady figures may not exist yet, so the current meter
    // rates take their places.
    if (downloadSeconds < 60) {
        out->rates[0] = Kb16(downMeter.Rate());
        out->rates[3] = Kb16(upMeter.Rate());
    }
    // Cleared so that the next snapshot carries only new bytes; Merge adds them to those already
    // in the list.
    downloaded = uploaded = 0;
    return true;
}

TaskStatsList::TaskStatsList() { InitializeCriticalSection(&lock_); }
TaskStatsList::~TaskStatsList() { DeleteCriticalSection(&lock_); }

bool TaskStatsList::Merge(const StatsSnapshot& s) {
    // Amounts are in thousands, so less than 1,000 bytes each way also counts as nothing and is
    // refused.
    if (s.downloadKb == 0 && s.uploadKb == 0) return false;
    EnterCriticalSection(&lock_);
    bool found = false;
    for (StatsSnapshot& e : entries_) {
        if (memcmp(e.id, s.id, 20) != 0) continue;
        // The end time is replaced and the amounts are summed; the first time, address and rates
        // remain those of the first snapshot.
        e.phaseEnd = s.phaseEnd;
        e.downloadSeconds += s.downloadSeconds;
        e.uploadSeconds += s.uploadSeconds;
        e.downloadKb += s.downloadKb;
        e.uploadKb += s.uploadKb;
        e.zero += s.zero;
        found = true;
        break;
    }
    if (!found) entries_.push_back(s);
    LeaveCriticalSection(&lock_);
    return true;
}

void TaskStatsList::Prune() {
    EnterCriticalSection(&lock_);
    entries_.remove_if([this](const StatsSnapshot& e) {
        // An entry must reach both minimums to stay. The sum is widened so that two large amounts
        // cannot wrap.
        return e.downloadSeconds < minSeconds || uint64_t(e.downloadKb) + e.uploadKb < minKb;
    });
    LeaveCriticalSection(&lock_);
}

bool TaskStatsList::CopyOut(void* buffer, size_t bytes) {
    if (!buffer || bytes < kSnapshotBytes) return false;
    EnterCriticalSection(&lock_);
    auto* out = static_cast<uint8_t*>(buffer);
    for (const StatsSnapshot& e : entries_) {
        // Copies whole records only: room for two and a half yields two. The result is still true
        // when entries were left out or the list is empty, so it does not tell how many were
        // written.
        if (bytes < kSnapshotBytes) break;
        const auto b = e.Bytes();
        memcpy(out, b.data(), kSnapshotBytes);
        out += kSnapshotBytes;
        bytes -= kSnapshotBytes;
    }
    LeaveCriticalSection(&lock_);
    return true;
}

size_t TaskStatsList::Count() {
    EnterCriticalSection(&lock_);
    const size_t n = entries_.size();
    LeaveCriticalSection(&lock_);
    return n;
}

void TaskStatsList::Clear() {
    EnterCriticalSection(&lock_);
    entries_.clear();
    LeaveCriticalSection(&lock_);
}

}  // namespace p2s
