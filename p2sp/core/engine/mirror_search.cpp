/*
 * Asks the index server about queued texts on a background thread and merges each answer into the
 * download on the thread that polls for it. QueueMirrorQuery fills mirrorQueue, MirrorSearchLoop
 * sends its front entry and raises resultReady, and ConsumeSearchResult moves searchRecord into
 * fileIndex, adds mirrors as sources and may start the peer task. searchLock guards the queue,
 * while resultReady hands over the record: as long as it is 1 the loop sends nothing, so the
 * consumer can read the record undisturbed. StartMirrorThread empties the queue, so queries have
 * to be queued after it.
 */
#include "mirror_search.h"

#include "data_intake.h"
#include "download_task.h"
#include "engine_bindings.h"
#include "engine_settings.h"
#include "index_client.h"
#include "index_record.h"
#include "p2s_digest.h"
#include "p2s_env.h"
#include "p2s_sys.h"
#include "part_check.h"
#include "peer_bridge.h"
#include "source_table.h"
#include "url.h"
#include "url_text.h"

#include <cwchar>

namespace p2s {
namespace {

// Debug lines of the search go to the engine log as GBK, whatever the user's code page.
void DebugLine(const wchar_t* prefix, const std::string& text) {
    std::wstring line = prefix + AnsiToWide(text);
    // A length of -1 makes the count include the terminating null, so "out" is one longer than the
    // text until the resize below. When the conversion gives 0, "out" holds one null and ends up
    // empty.
    const int n = WideCharToMultiByte(936, 0, line.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 1, '\0');
    if (n > 0) WideCharToMultiByte(936, 0, line.c_str(), -1, &out[0], n, nullptr, nullptr);
    out.resize(out.size() - 1);
    EngineLog(64, nullptr, 0, out);
}

// The argument is the bare task pointer, so the task must outlive the thread; setting its stop
// event ends the loop.
DWORD WINAPI MirrorThreadProc(void* argument) {
    NameCurrentThread("p2sp_mirror");
    MirrorSearchLoop(*static_cast<DownloadTask*>(argument));
    return 0;
}

bool ThreadEnded(HANDLE thread) { return IsNoHandle(thread) || WaitThread(thread, 0); }

// A file id is the MD5 of all part hashes laid end to end, in hex, so comparing this result with
// an id tells whether a hash list belongs to that file.
std::string DigestOfHashes(const std::vector<unsigned char>& hashes) {
    unsigned char digest[16];
    Md5Buffer(hashes.data(), hashes.size(), digest);
    return BytesToHex(digest, 16);
}

void LogIndexOfAnotherSize(DownloadTask& t) {
    t.TaskLog(32, 0, Say(L"索引服务器的文件大小与主源不同，忽略", L"Index server's file size differs from original url's, ignored"));
}

}  // namespace

void DropIndexOfAnotherSize(DownloadTask& t) {
    // Call this only with fileSize settled: while it is still 0, an index size of 700 would count
    // as different and the record would go. A size given by the caller keeps the record.
    if (!t.fileIndex.size || t.fileIndex.size == t.fileSize || t.callerSize) return;
    LogIndexOfAnotherSize(t);
    t.fileIndex.Clear();
    ReleasePeerSources(t);
}

void StartMirrorThread(DownloadTask& t) {
    t.fileIndex.Clear();
    EnterCriticalSection(&t.searchLock);
    t.searchRecord.Clear();
    InterlockedExchange(&t.resultReady, 0);
    LeaveCriticalSection(&t.searchLock);
    if (t.fileIndex.kind == 0) return;
    EnterCriticalSection(&t.searchLock);
    t.mirrorQueue.clear();
    LeaveCriticalSection(&t.searchLock);
    t.searchState = 1;
    // A thread left from an earlier start of this task ended with its stop event.
    if (!IsNoHandle(t.mirrorThread) && ThreadEnded(t.mirrorThread)) CloseHandleSlot(&t.mirrorThread);
    // A thread that is still running is kept, so a task has no more than one.
    if (IsNoHandle(t.mirrorThread)) t.mirrorThread = StartThread(MirrorThreadProc, &t);
}

void QueueMirrorQuery(DownloadTask& t, const std::string& text) {
    if (t.mainSourceOnly || t.fileIndex.mirrors.size() >= 21) return;
    EnterCriticalSection(&t.searchLock);
    DebugLine(L"添加镜像查询 ", text);
    t.mirrorQueue.push_back(text);
    LeaveCriticalSection(&t.searchLock);
}

void MirrorSearchLoop(DownloadTask& t) {
    if (t.fileIndex.kind == 0) return;
    InterlockedExchange(&t.resultReady, 0);
    uint32_t lastQuery = 0;
    int attempts = 1;
    for (;;) {
        if (!InterlockedCompareExchange(&t.resultReady, 0, 0)) {
            // The first three tries go out at least 10 s apart. The third raises attempts to 4, so
            // the next one waits 600 s; a settled answer sets the count back to 1.
            const uint32_t interval = attempts <= 3 ? 10000 : 600000;
            const uint32_t now = TickMs();
            std::string text;
            bool ask = false;
            if (now > lastQuery + interval) {
                EnterCriticalSection(&t.searchLock);
                if (!t.mirrorQueue.empty()) {
                    // The text is copied, not removed, so a failed query finds it at the front
                    // again. The copy also lets the query run without holding the lock.
                    text = t.mirrorQueue.front();
                    ask = true;
                }
                LeaveCriticalSection(&t.searchLock);
            }
            if (ask) {
                lastQuery = now;
                t.lastQueryTick = now;
                ++attempts;
                DebugLine(L"开始镜像查询", text);
                const int done = QueryIndexServer(text, t.stopEvent, &t.reportSocket, t.fileIndex.kind, t.searchRecord);
                if (!done) {
                    if (IsNoHandle(t.stopEvent) || WaitEvent(t.stopEvent, 200)) return;
                    continue;
                }
                EnterCriticalSection(&t.searchLock);
                t.lastQueryMs = TickMs() - now;
                const int code = t.searchRecord.status;
                // A found record or a plain "no record" settles the text, and it leaves the queue.
                // Other errors keep it there for another try, but still raise resultReady so that
                // the consumer can log them. The queue may have been emptied by a new start
                // meanwhile, hence the check before the pop.
                if (code >= 0 || code == kIndexNoRecord) {
                    attempts = 1;
                    DebugLine(L"镜像查询返回", text);
                    if (!t.mirrorQueue.empty()) t.mirrorQueue.pop_front();
                }
                InterlockedExchange(&t.resultReady, 1);
                LeaveCriticalSection(&t.searchLock);
            }
        }
        if (IsNoHandle(t.stopEvent) || WaitEvent(t.stopEvent, 200)) return;
    }
}

void StartPeerTask(DownloadTask& t, const std::string& fileId, uint64_t size) {
    if (!t.peerSwitch || t.peerTaskStarted || t.peerTask || fileId.size() != 32 || size == 0) return;
    SetUpAssembly(&t.assembly, BlockScheduler::kBlockSize, size);
    t.blocks.Lock();
    const bool empty = t.blocks.blockCount() == 0;
    t.blocks.Unlock();
    // Only an empty block map is reset; otherwise the progress already recorded in it would be
    // lost.
    if (empty) t.ResetBlocks(size);
    CreatePeerTask(t, fileId, size);
}

bool PeerTaskWanted(const DownloadTask& t, int turn) {
    if (turn < 5) return true;
    for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
        const SourceRecord& s = t.sources[i];
        if (!s.peerFlag && s.score >= 0 && s.state != kSourceStop && !IsDroppedSource(t, i)) return false;
    }
    return true;
}

int ConsumeSearchResult(DownloadTask& t, int wait) {
    int added = 0;
    // Runs once for the caller's own URL list, whose first entry is skipped. It stands before the
    // checks below so that these sources are added even when no search is running.
    if (!t.searchConsumed) {
        t.searchConsumed = 1;
        bool first = true;
        for (std::string url : t.urlList) {
            if (first) {
                first = false;
                continue;
            }
            NormalizeUrl(&url);
            if (url.empty() || UrlKind(url) == kUrlShareLink) continue;
            bool known = false;
            for (int i = 0; i < t.sourceCount; ++i)
                if (t.sources[i].firstUrl == url) known = true;
            if (known) continue;
            if (AddSource(t, 0, url, t.referrer, "", "", -1, 0, 0) >= 0) added = 1;
        }
    }
    if (IsNoHandle(t.mirrorThread) || t.fileIndex.kind == 0 || !t.peerDataAllowed) {
        t.searchState = 0;
        return added;
    }
    bool ended = false;
    if (ThreadEnded(t.mirrorThread)) {
        CloseHandleSlot(&t.mirrorThread);
        ended = true;
    }
    if (t.fileIdText.empty() && !t.fileIndex.fileId.empty()) t.fileIdText = AnsiToWide(t.fileIndex.fileId.substr(0, 33));
    if (wait != 0) {
        EnterCriticalSection(&t.searchLock);
        const bool pending = !t.mirrorQueue.empty();
        LeaveCriticalSection(&t.searchLock);
        if (pending) {
            t.TaskLog(64, 0, Say(L"等待资源查询结果", L"Wait for P4S search result"));
            // Error answers end this wait too, because the loop raises the flag for them; the stop
            // event is the other way out.
            while (!InterlockedCompareExchange(&t.resultReady, 0, 0)) {
                if (IsNoHandle(t.stopEvent) || WaitEvent(t.stopEvent, 100)) return added;
            }
        }
    }
    FileIndexRecord& own = t.fileIndex;
    // The caller's part hashes count only if their digest equals the file id. They are cleared
    // either way, so this check is made once for each list.
    if (t.callerSize && !t.partHashes.empty()) {
        if (DigestOfHashes(t.partHashes) == own.fileId) {
            own.partHashes = t.partHashes;
            own.hashLength = 16;
            own.partSize = PartSize(t.callerSize);
            own.size = t.callerSize;
            t.TaskLog(64, 0, Say(L"读取分块校验", L"Part hash loaded"));
        } else {
            t.TaskLog(64, 0, L"放弃分块校验");
        }
        t.partHashes.clear();
    }
    if (ended) t.searchState = 0;
    if (!InterlockedCompareExchange(&t.resultReady, 0, 0) || InterlockedCompareExchange(&t.stopFlag, 0, 0))
        return added;
    const FileIndexRecord& found = t.searchRecord;
    // searchState is 0 when the thread has ended or an earlier answer was taken. An error is then
    // logged only if part hashes are still lacking.
    const bool endedBefore = t.searchState == 0;
    if (found.status == 0 && found.size && t.fileSize && found.size != t.fileSize && !t.callerSize && !t.resumeLoaded) {
        // The size is settled (the main URL's, or the resumed one): a record of another size is
        // another file's, mirrors, hashes and peers included.
        LogIndexOfAnotherSize(t);
    } else if (found.status == 0) {
        if (found.hashLength) own.hashLength = found.hashLength;
        // The first answer with a size decides which file this is; later ones only fill gaps and
        // cannot replace the id or size.
        if (found.size && !own.size) {
            own.size = found.size;
            own.tValue = found.tValue;
            own.fileId = found.fileId;
            own.sampleId = found.sampleId;
            own.partSize = found.partSize;
            const std::wstring id = AnsiToWide(own.fileId), size = std::to_wstring(own.size);
            t.TaskLog(64, 0, Say(L"获取 FID[%ls] 文件大小:%ls", L"Get FID[%ls], file size:%ls"), id.c_str(), size.c_str());
        }
        if (own.partHashes.empty()) {
            // Hashes under another file id would make good parts fail their check, so the ids must
            // match unless none is known yet.
            if (!found.partHashes.empty() && (own.fileId.empty() || own.fileId == found.fileId)) {
                own.partHashes = found.partHashes;
                own.partSize = found.partSize;
                t.TaskLog(64, 0, Say(L"获取分块校验", L"Load full part hash"));
            } else if (!t.partHashes.empty() && DigestOfHashes(t.partHashes) == own.fileId) {
                own.partHashes = t.partHashes;
                t.TaskLog(0, 0, Say(L"读取分块校验", L"Load full part hash"));
            } else {
                t.TaskLog(32, 0, Say(L"无法获取分块校验", L"Full part hash is not available"));
            }
        }
        if (own.sampleId.empty() && own.fileId == found.fileId) own.sampleId = found.sampleId;
        int n = 0;
        const SourceRecord& main = t.sources[0];
        if (t.mirrorSwitch) {
            for (const auto& mirror : found.mirrors) {
                if (mirror.first.empty() || mirror.first == main.currentUrl || mirror.first == main.firstUrl ||
                    own.mirrors.count(mirror.first))
                    continue;
                // Recorded before AddSource, so a mirror that was refused is not tried again when
                // the next answer repeats it.
                own.mirrors[mirror.first] = mirror.second;
                if (AddSource(t, 0, mirror.first, mirror.second, "", "", -1, 0, 0) >= 0) added = 1;
                ++n;
            }
        }
        t.TaskLog(64, 0, Say(L"查询到 %d 个主源候选资源", L"Found %d urls for P4S server"), n);
        const std::wstring ext = FileExtension(t.fileName);
        // Here n counts only mirrors new to this task, so a page or text file whose answer brings
        // none loses its index record, and the peer task below is not started from it.
        if (found.size && n == 0 &&
            (_wcsicmp(ext.c_str(), L".htm") == 0 || _wcsicmp(ext.c_str(), L".txt") == 0 ||
             _wcsicmp(ext.c_str(), L".html") == 0)) {
            own.Clear();
            t.TaskLog(64, 0, Say(L"忽略P4S搜索结果", L"P4S results will be ignored"));
        }
        if (!t.rangeContext && own.kind == 4 && own.size) {
            if (!t.resumeLoaded || t.fileSize == own.size) {
                StartPeerTask(t, own.fileId, own.size);
            } else {
                t.TaskLog(64, 0, Say(L"续传文件大小与获取资源大小不同，禁用p2p下载",
                                      L"File size is different from original server's size , p2p will be disabled"));
                own.Clear();
            }
        }
    } else if (!endedBefore || own.partHashes.empty()) {
        switch (found.status) {
            case kIndexNoRecord: t.TaskLog(64, 0, Say(L"P2SP 搜索 : 未收录", L"P2SP server : no record")); break;
            case kIndexNoConnection:
                t.TaskLog(64, 0, Say(L"P2SP 搜索 : 服务器无法连接", L"P2SP server : connect server failed"));
                break;
            case kIndexTransferFailed: t.TaskLog(64, 0, Say(L"P2SP 搜索 : 服务器忙", L"P2SP server : server busy")); break;
            case kIndexNoHost:
                t.TaskLog(64, 0, Say(L"P2SP 搜索 : 无法解析域名", L"P2SP server : cannot resolve host name"));
                break;
            default: t.TaskLog(64, 0, Say(L"P2SP 搜索 : %d", L"P2SP server : error code %d"), found.status); break;
        }
    }
    // This must come after the last use of "found", which refers to searchRecord itself: once the
    // flag is 0 the loop may overwrite the record.
    InterlockedExchange(&t.resultReady, 0);
    t.searchState = 0;
    return added;
}

}  // namespace p2s
