/*
 * Carries a received piece from a source connection into the task, either through the data
 * callback or into the file, and handles the waiting, logging and bookkeeping around it. The
 * functions keep no state of their own; they work on the SourceRecord and, through it, on its
 * DownloadTask. Byte progress is split: the write position advances here, while rangeBytes is only
 * read and must be kept current by the caller. Waits end early on the record's stop event, and
 * their false result means the connection has to wind down.
 */
#include "source_client.h"

#include "data_intake.h"
#include "download_task.h"
#include "engine_settings.h"
#include "p2s_digest.h"
#include "p2s_sys.h"
#include "source_record.h"
#include "url_text.h"

#include <cstdarg>
#include <cstring>
#include <cwchar>

namespace p2s {
namespace {

const wchar_t kTextWriteFailed[] = L"\x6587\x4ef6\x5199\x5165\x5931\x8d25";  // 文件写入失败

}  // namespace

std::wstring FormatText(const wchar_t* format, ...) {
    wchar_t text[2048];
    va_list args;
    va_start(args, format);
    // On truncation _vsnwprintf leaves the buffer without a terminator, so the last element is set
    // by hand below.
    _vsnwprintf(text, 2047, format, args);
    va_end(args);
    text[2047] = 0;
    return text;
}

// The explicit length 3 keeps the NUL in the search set; without it the string would end after CR
// and LF.
bool HasLineBreak(const std::string& text) { return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

const EngineProxy& SourceProxy(const SourceRecord& s) {
    static EngineProxy none{};
    return s.proxy ? *s.proxy : none;
}

// a and b go to whichever language is chosen, so both formats must use them in the same order.
void SourceLog(SourceRecord& s, int level, const wchar_t* chinese, const wchar_t* english, const std::wstring& a,
               const std::wstring& b) {
    if (!s.task) return;
    s.task->TaskLog(static_cast<uint32_t>(level), s.mainOrdinal, UseChineseMessages() ? chinese : english, a.c_str(),
                    b.c_str());
}

void SetMaskedAddress(SourceRecord& s) {
    if (!s.address) return;
    const uint8_t* octets = reinterpret_cast<const uint8_t*>(&s.address);
    s.maskedAddress = FormatText(L"%d.%d.*.*", octets[0], octets[1]);
}

void LogConnectFailure(SourceRecord& s, int result, const std::string& host) {
    // Tested before the proxy, so a failed name lookup is reported as such even when a proxy is
    // enabled.
    if (result == -4)
        SourceLog(s, 32, L"%ls \x65e0\x6cd5\x89e3\x6790\x57df\x540d %ls", L"%ls dns resolve failed %ls", s.maskedAddress,
                  AnsiToWide(host));
    else if (SourceProxy(s).enabled)
        SourceLog(s, 32, L"%ls \x65e0\x6cd5\x8fde\x63a5\x5230\x4ee3\x7406\x670d\x52a1\x5668",
                  L"%ls connect proxy server failed", s.maskedAddress);
    else
        SourceLog(s, 32, L"%ls \x65e0\x6cd5\x8fde\x63a5\x5230\x670d\x52a1\x5668", L"%ls connect server failed",
                  s.maskedAddress);
}

bool WaitWhileSet(SourceRecord& s, volatile int* flag) {
    // Woken by the main thread when it clears flags (WakeSources); the 100 ms is a fallback.
    while (*flag == 1)
        if (WaitEventOrHandle(s.stopEvent, s.wakeEvent, 100) == 1) return false;
    // A stop clears the flag too: it must not read as the go-ahead.
    return !WaitEvent(s.stopEvent, 0);
}

// The stop event is looked at only while a window is full; with room in both, this returns true
// even after a stop.
bool WaitRateWindows(SourceRecord& s) {
    DownloadTask* task = s.task;
    while (RateWindowExceeded(&task->rateWindow))
        if (WaitEvent(s.stopEvent, 50)) return false;
    if (s.hostingSite)
        while (RateWindowExceeded(&task->hostingRateWindow))
            if (WaitEvent(s.stopEvent, 50)) return false;
    return true;
}

int TakeSourcePiece(SourceRecord& s, uint64_t* writePosition, const char* data, int n, int writeFailLevel, bool lent) {
    DownloadTask* task = s.task;
    if (task->dataCallback) {
        if (s.specialHost) task->specialHostBytes += static_cast<uint64_t>(n);
        // rangeBytes must not yet include this piece: start 1000 with 200 bytes taken gives offset
        // 1200. This path leaves *writePosition and the download statistics untouched.
        const int64_t offset = s.rangeStart + static_cast<int64_t>(s.rangeBytes);
        if (!task->dataCallback(task->rangeContext, s.ownIndex, offset, n, data)) return 0;
        return -1;
    }
    s.stats.AddDownload(static_cast<uint32_t>(n));
    const int written = lent ? TakeLentData(*task, static_cast<int64_t>(*writePosition), data, n)
                             : TakeData(*task, static_cast<int64_t>(*writePosition), data, n, 0);
    if (s.specialHost) task->specialHostBytes += static_cast<uint64_t>(n);
    if (n > 0 && written <= 0) {
        s.statusText = kTextWriteFailed;
        SourceLog(s, writeFailLevel, L"%ls \x5199\x5165\x6587\x4ef6\x5931\x8d25", L"%ls write file failed",
                  s.maskedAddress);
        return kSourceStop;
    }
    *writePosition += static_cast<uint64_t>(written);
    return -1;
}

void MarkFetchedBlocks(SourceRecord& s, uint64_t* markedBytes) {
    BlockScheduler& blocks = s.task->blocks;
    const uint64_t bs = static_cast<uint64_t>(blocks.blockSize());
    const uint64_t start = static_cast<uint64_t>(s.rangeStart);
    const uint64_t end = start + s.rangeBytes;  // exclusive
    const uint64_t size = blocks.fileSize();
    // Only full blocks count, measured from the range start, except that reaching a known file end
    // also counts the short last block. With 100-byte blocks from offset 0, 250 bytes give 200,
    // but 250 if the file ends there.
    const uint64_t whole = end >= size && size ? end - start : s.rangeBytes - s.rangeBytes % bs;
    if (whole <= *markedBytes) return;
    blocks.MarkRangeDone(start + *markedBytes, end - 1, s.ownIndex + 1);
    *markedBytes = whole - whole % bs;
}

void MergeConnectionStats(SourceRecord& s, const std::string& url, uint16_t port, uint8_t kind, uint8_t moreFlags) {
    if (!s.task) return;
    ConnectionStats& stats = s.stats;
    if (stats.downloaded == 0 && stats.uploaded == 0) return;
    stats.kind = kind;
    stats.flags = 64;
    stats.moreFlags |= moreFlags;
    unsigned char digest[16];
    Md5Buffer(url.data(), url.size(), digest);
    // The id depends on the URL alone, with bytes past the 16 of the digest zeroed, so connections
    // to the same URL share it.
    memset(stats.id, 0, sizeof stats.id);
    memcpy(stats.id, digest, 16);
    StatsSnapshot snapshot;
    stats.Snapshot(&snapshot);
    snapshot.address = s.address;
    snapshot.port = port;
    s.task->statsList.Merge(snapshot);
}

}  // namespace p2s
