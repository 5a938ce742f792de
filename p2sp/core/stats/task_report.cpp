/*
 * Turns a task's state into numbered fields and hands them to the statistics library buffer by
 * buffer. FillCommon writes the keys that both reports share, and FillEndReport adds the totals of
 * the task. ReportEnd has to call RefreshStats first, because the end report reads averages,
 * source counts and cumulative counters from statBlock; the running report uses none of these.
 * SendReport then drains the container.
 */
#include "task_report.h"

#include "download_task.h"
#include "p2s_env.h"
#include "peerweave.h"
#include "stat_binding.h"
#include "url.h"
#include "url_text.h"

#include <cstring>

namespace p2s {
namespace {

// A text entry must fit one buffer beside its group header.
constexpr size_t kLongestText = kReportBufferBytes - 8;

// Longer text is cut at 1,392 bytes, not dropped. An entry too large for an empty buffer could
// never be packed and would end SendReport early, losing what follows it.
void AddText(TypedFieldGroups* g, uint16_t key, std::string text) {
    if (text.size() > kLongestText) text.resize(kLongestText);
    g->AddBytes(key, text.data(), text.size());
}

uint32_t QueryWord(const DownloadTask& t) {
    const uint32_t ms = t.lastQueryMs;
    // Packs four bytes, lowest first: whole seconds modulo 256, hundredths of a second, then the
    // two stat words. 12,345 ms gives 12 and 34, so the low half is 12 + 34 * 256 = 8,716.
    return ((ms / 1000) % 256) | ((((ms % 1000) / 10) % 100) << 8) |
           (static_cast<uint32_t>(t.statWordA & 0xFF) << 16) | (static_cast<uint32_t>(t.statWordB & 0xFF) << 24);
}

void FillCommon(DownloadTask& t, uint8_t code, TypedFieldGroups* g, bool end) {
    const EngineSettings& e = Engine();
    g->AddU8(256, e.product);
    g->AddU8(257, e.channel);
    g->AddU32(258, OwnPackedVersion());
    g->AddU32(262, OwnBuildNumber() & 0xFFFF);
    uint32_t peerVersion = 0;
    int peerBuild = 0;
    get_p2p_version(&peerVersion, &peerBuild);
    g->AddU32(259, peerVersion);
    g->AddU32(263, static_cast<uint32_t>(peerBuild));
    uint32_t id[2] = {}, user[2] = {}, publicIp = 0, lanIp = 0;
    int natClass = 0, natKind = 0, publicPort = 0, lanPort = 0;
    get_p2p_id(id, user, &natClass, &natKind, &publicIp, &publicPort, &lanIp, &lanPort);
    // The first word is the low half. The call also fills the user, address and port values, which
    // are not put into the report.
    g->AddU64(260, static_cast<uint64_t>(id[0]) | (static_cast<uint64_t>(id[1]) << 32));
    g->AddU32(261, static_cast<uint32_t>(natClass) | static_cast<uint32_t>(natKind));
    if (end) {
        g->AddU32(530, static_cast<uint32_t>(t.natListed));
        g->AddU32(531, static_cast<uint32_t>(t.natConnected));
    }
    g->AddU32(512, QueryWord(t));
    g->AddU8(513, code);
    AddText(g, 514, DisplayUrl(t.url));
    g->AddU32(516, static_cast<uint32_t>(UrlKind(t.url)));
    uint8_t fileId[16] = {};
    const std::string id16 = !t.fileIndex.fileId.empty() ? t.fileIndex.fileId : t.callerFileIdText;
    // The task's own file id comes before the caller's text. It takes 32 hex digits to make 16
    // bytes; with fewer the field is sent as zeros.
    if (id16.size() >= 32) HexToBytes(id16, fileId, 16);
    g->AddU128(520, fileId);
}

}  // namespace

void RefreshStats(DownloadTask& t) {
    DownloadTask::Stats& st = t.statBlock;
    const uint32_t run = (TickMs() - t.startTick) / 1000;
    // At least 1, because the average below divides by it; a run under a second counts as one.
    st.runElapsed = run ? static_cast<int32_t>(run) : 1;
    st.allElapsed = static_cast<int64_t>(t.earlierElapsed) + st.runElapsed;
    // Recounted from the records on each call, so these must start from zero.
    st.peerSources = st.peerSourcesWithData = st.urlSources = st.sourcesWithData = 0;
    uint64_t received = 0;
    for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
        const SourceRecord& s = t.sources[i];
        received += s.totalBytes;
        if (s.peerFlag) {
            ++st.peerSources;
            if (s.totalBytes) ++st.peerSourcesWithData;
        } else {
            ++st.urlSources;
        }
        if (s.totalBytes) ++st.sourcesWithData;
    }
    // Bytes of URL sources and peers together over this run alone: 10,485,760 bytes in 20 s give
    // 524,288 a second.
    st.averageSpeed = static_cast<uint32_t>(received / static_cast<uint64_t>(st.runElapsed));
    st_TASK_INFO scratch{};
    t.FillInfo(scratch);  // brings the run's counters up to date
    // Assigned as a sum and not added on, so refreshing twice does not count the earlier runs
    // twice.
    for (int i = 0; i < kCounterCount; ++i) st.cumulative[i] = t.runCounters[i] + t.earlierCounters[i];
}

void FillRunningReport(DownloadTask& t, TypedFieldGroups* g) { FillCommon(t, 1, g, false); }

void FillEndReport(DownloadTask& t, int outcome, TypedFieldGroups* g) {
    const DownloadTask::Stats& st = t.statBlock;
    FillCommon(t, static_cast<uint8_t>(outcome), g, true);
    AddText(g, 522, WideToAnsi(t.fileName));
    g->AddU64(521, t.fileSize);
    g->AddU64(544, t.doneBytes);
    g->AddU64(547, static_cast<uint64_t>(st.allElapsed));
    g->AddU32(549, st.averageSpeed);
    g->AddU64(533, st.cumulative[1]);
    g->AddU64(534, st.cumulative[2]);
    g->AddU64(551, st.cumulative[5]);
    g->AddU64(552, st.cumulative[6]);
    g->AddU64(536, st.cumulative[8]);
    g->AddU64(532, st.cumulative[3] + t.specialHostBytes);
    g->AddU64(543, t.droppedBytes);
    g->AddU32(523, st.peerSources);
    g->AddU32(524, st.peerSourcesWithData);
    g->AddU32(526, st.urlSources);
    g->AddU32(525, static_cast<uint32_t>(t.sourceCount));
    g->AddU32(537, static_cast<uint32_t>(t.ownSources));
    g->AddU32(538, static_cast<uint32_t>(t.ownUrlSources));
    g->AddU32(539, static_cast<uint32_t>(t.sourcesWithData));
    g->AddU32(540, static_cast<uint32_t>(t.urlSourcesWithData));
    g->AddU32(541, static_cast<uint32_t>(t.peersWithData));
    g->AddU32(542, static_cast<uint32_t>(t.peakSpeed));
    g->AddU16(545, static_cast<uint16_t>(t.maxConnections));
    g->AddU32(527, static_cast<uint32_t>(st.runElapsed));
    g->AddU32(528, static_cast<uint32_t>(t.elapsedSeconds));
    // A part hash is 16 bytes, so 160 bytes of hashes are reported as 10 parts.
    g->AddU32(546, static_cast<uint32_t>(t.fileIndex.partHashes.size() / 16));
    g->AddU32(548, t.verifiedParts.empty() ? 0u : static_cast<uint32_t>(t.verifiedParts.size()));
    g->AddU32(550, static_cast<uint32_t>(t.peerBytes > 0 ? 1 : 0));
    // Earlier runs are added here directly, as RefreshStats does for the counters in the
    // cumulative array.
    g->AddU64(535, t.runRefetchedBytes + t.earlierCounters[kCountRefetched]);
}

int SendReport(TypedFieldGroups* g) {
    int result = 1;
    for (int index = 0; !g->Empty(); ++index) {
        uint8_t buffer[kReportBufferBytes] = {};
        uint32_t length = sizeof buffer;
        // Packing takes what fits and answers kFull while groups remain, which is the one answer
        // that continues the loop.
        const int packed = g->Pack(buffer, &length);
        if (length == 0) break;  // nothing fits: never loop on it
        // Every buffer goes out, each with its number, so that the catcher sees the whole report.
        StatFunctions& f = Stat();
        // Asked again for every buffer, since the library may go away between two sends. The
        // buffer is then dropped, but packing goes on until the container is empty.
        if (f.isAlive && f.isAlive() && f.taskP2S)
            result = f.taskP2S(1, index, buffer, static_cast<int>(length));
        if (packed != TypedFieldGroups::kFull) break;
    }
    // Also removes groups left behind when the loop ended early.
    g->ClearGroups();
    return result;
}

int ReportRunning(DownloadTask& t) {
    // A task that serves ranges to a caller sends no running report. ReportEnd makes no such
    // exception.
    if (t.rangeContext != 0) return 0;
    TypedFieldGroups g;
    FillRunningReport(t, &g);
    return SendReport(&g);
}

int ReportEnd(DownloadTask& t, int outcome) {
    RefreshStats(t);
    TypedFieldGroups g;
    FillEndReport(t, outcome, &g);
    return SendReport(&g);
}

}  // namespace p2s
