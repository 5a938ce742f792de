#include "part_check.h"

#include "data_file_store.h"
#include "download_task.h"
#include "engine_bindings.h"
#include "p2s_digest.h"
#include "p2s_file.h"
#include "url.h"
#include "url_text.h"
#include "source_table.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

namespace p2s {
namespace {

void Put16(uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(v >> (8 * i));
}

// The failed part's bytes for whoever debugs it: only at the most verbose log level, and
// beside the engine logs (the copy holds bytes from servers and peers).
void KeepFailedPart(size_t index, const std::vector<uint8_t>& bytes) {
    if (EngineLogLevel() < 80) return;
    wchar_t name[64];
    swprintf(name, 64, L"p2s_vo_hash_error_%u", static_cast<unsigned>(index));
    WriteFilePart(OwnModuleFolder() + name, 0, bytes.data(), static_cast<uint32_t>(bytes.size()), true, false);
}

std::string DamageKey(const DownloadTask& t, int i) {
    const SourceRecord& s = t.sources[i];
    if (s.peerFlag) return "peer:" + std::to_string(s.peerKey);
    return s.firstUrl;
}

}  // namespace

bool IsDroppedSource(const DownloadTask& t, int i) {
    if (i < 0 || i >= kSourceSlots) return false;
    auto it = t.damageCounts.find(DamageKey(t, i));
    return it != t.damageCounts.end() && it->second >= 2;
}

void DropLyingPeer(DownloadTask& t, uint32_t key) {
    if (key == 0) return;
    t.blocks.Lock();
    if (std::find(t.droppedPeers.begin(), t.droppedPeers.end(), key) == t.droppedPeers.end())
        t.droppedPeers.push_back(key);
    t.blocks.Unlock();
}

bool IsDroppedPeer(DownloadTask& t, uint32_t key) {
    t.blocks.Lock();
    const bool dropped = std::find(t.droppedPeers.begin(), t.droppedPeers.end(), key) != t.droppedPeers.end();
    t.blocks.Unlock();
    return dropped;
}

void NoteDamagedPart(DownloadTask& t, uint64_t first, uint64_t last) {
    const uint64_t bs = static_cast<uint64_t>(t.blocks.blockSize());
    std::vector<std::string> keys;
    t.blocks.Lock();
    for (uint64_t b = first / bs; b <= last / bs && b < t.blocks.blockCount(); ++b) {
        const int32_t owner = t.blocks.OwnerAt(b);
        const int32_t n = owner < 0 ? -owner : owner;
        if (n < 1 || n > kSourceSlots) continue;  // free, or restored from the resume record
        const std::string key = DamageKey(t, n - 1);
        if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    }
    t.blocks.Unlock();
    // Only a part that one source fetched alone tells who served bad bytes: a part shared
    // with others blames nobody, or an honest source beside a liar would be dropped too.
    if (keys.size() != 1) return;
    for (const std::string& key : keys) {
        if (++t.damageCounts[key] != 2) continue;
        // Block owners name the last source a block was handed to, which is not always the
        // one whose bytes landed there: the last URL source left is never dropped.
        bool others = false;
        for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
            const SourceRecord& s = t.sources[i];
            if (!s.peerFlag && !s.firstUrl.empty() && DamageKey(t, i) != key && !IsDroppedSource(t, i) &&
                s.score >= 0)
                others = true;
        }
        if (!others) {
            --t.damageCounts[key];
            continue;
        }
        for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
            SourceRecord& s = t.sources[i];
            if (DamageKey(t, i) != key) continue;
            s.score = -1.0;
            if (s.peerFlag) {
                t.blocks.Lock();
                t.blocks.ReleaseSource(i + 1);
                t.blocks.Unlock();
                s.peerReleased = 1;
                s.state = kSourceStop;
                DropLyingPeer(t, s.peerKey);
            } else {
                StopSource(i, t);
                s.state = kSourceStop;
            }
        }
        const std::wstring shown = AnsiToWide(DisplayUrl(key));
        t.TaskLog(32, 0, L"drop source with damaged parts: %ls", shown.c_str());
    }
}

void VerifyNextPart(DownloadTask& t) {
    const FileIndexRecord& r = t.fileIndex;
    if ((r.size != 0 && r.size != t.fileSize) || r.partHashes.empty() || r.hashLength <= 0 || r.partSize < 65536)
        return;
    std::vector<uint8_t> fetched;
    t.blocks.Lock();
    t.blocks.ChunkBitmap(static_cast<uint32_t>(r.partSize), &fetched);
    t.blocks.Unlock();
    const size_t count = r.partHashes.size() / static_cast<size_t>(r.hashLength);
    if (fetched.size() != count || r.hashLength < 16) return;
    if (t.verifiedParts.size() != count) t.verifiedParts.assign(count, 0);
    for (size_t i = 0; i < count; ++i) {
        if (t.verifiedParts[i] || !fetched[i]) continue;
        uint64_t length = r.partSize;
        if (i == count - 1 && t.fileSize % r.partSize) length = t.fileSize % r.partSize;
        const uint64_t offset = static_cast<uint64_t>(i) * r.partSize;
        std::vector<uint8_t> bytes(static_cast<size_t>(length));
        if (Store().ReadAt(t.dataFilePath, offset, bytes.data(), static_cast<int>(length)) != static_cast<int>(length))
            return;  // tried again next time
        unsigned char digest[16];
        Md5Buffer(bytes.data(), bytes.size(), digest);
        if (memcmp(digest, &r.partHashes[i * r.hashLength], 16) == 0) {
            t.verifiedParts[i] = 1;
            // A part known good now is what peers are asked for to catch one that lies: waiting
            // for the whole-file check lets a fast liar spoil every pass before it is found.
            if (t.firstGoodPart < 0 && length >= sizeof t.goodPartCopy) {
                memcpy(t.goodPartCopy, bytes.data(), sizeof t.goodPartCopy);
                t.firstGoodPart = static_cast<int64_t>(offset);
            }
            return;
        }
        t.TaskLog(80, 0, L"块 %d 校验错误", static_cast<int>(i));
        KeepFailedPart(i, bytes);
        const uint64_t last = std::min(offset + length - 1, t.fileSize - 1);
        NoteDamagedPart(t, offset, last);
        t.blocks.MarkRangeDone(offset, last, 0);
        // A pass stopping because every block was in is not over: the part is fetched again
        // in it (ended now, it would end the task a part short). Any other stop stands.
        InterlockedCompareExchange(&t.stopFlag, 0, DownloadTask::kStopWhole);
        return;
    }
}

void FillFinishedRuns(DownloadTask& t, uint8_t* buffer, uint8_t* leading, uint8_t* verified) {
    *leading = *verified = 0;
    buffer[0] = 2;
    buffer[1] = 1;
    Put32(buffer + 3, 16384);
    Put32(buffer + 7, 0);
    Put16(buffer + 11, 4);
    const size_t most = static_cast<size_t>(buffer[13]) | (static_cast<size_t>(buffer[14]) << 8);
    // A copy: the main thread may resize the bitmap meanwhile.
    const std::vector<uint8_t> bits = t.verifiedParts;
    if (t.fileIndex.partSize < 16384 || bits.empty()) return;
    Put32(buffer + 3, static_cast<uint32_t>(t.fileIndex.partSize));
    if (bits.size() > 65535) return;
    std::vector<std::pair<uint16_t, uint16_t>> runs;
    size_t good = 0, lead = 0;
    bool leadOpen = true;
    for (size_t i = 0; i < bits.size(); ++i) {
        if (!bits[i]) {
            leadOpen = false;
            continue;
        }
        ++good;
        if (leadOpen) ++lead;
        if (i > 0 && bits[i - 1])
            runs.back().second = static_cast<uint16_t>(i);
        else
            runs.emplace_back(static_cast<uint16_t>(i), static_cast<uint16_t>(i));
    }
    if (runs.size() > most) {
        std::stable_sort(runs.begin(), runs.end(), [](const std::pair<uint16_t, uint16_t>& a,
                                                      const std::pair<uint16_t, uint16_t>& b) {
            return a.second - a.first > b.second - b.first;
        });
        runs.resize(most);
    }
    for (size_t k = 0; k < runs.size(); ++k) {
        Put16(buffer + 23 + 4 * k, runs[k].first);
        Put16(buffer + 25 + 4 * k, runs[k].second);
    }
    Put16(buffer + 13, static_cast<uint16_t>(runs.size()));
    *leading = static_cast<uint8_t>(lead * 100 / bits.size());
    *verified = static_cast<uint8_t>(good * 100 / bits.size());
}

}  // namespace p2s
