// The task's main thread "p2sp_main": start-up (resume, file size, first source), the passes
// of the download (the multi-source cycles or the single-connection mode), the finish turns
// and the completion of a finished file.
#include "data_file_store.h"
#include "data_intake.h"
#include "download_task.h"
#include "engine_bindings.h"
#include "engine_settings.h"
#include "file_naming.h"
#include "index_record.h"
#include "mirror_search.h"
#include "p2s_env.h"
#include "p2s_file.h"
#include "p2s_sys.h"
#include "part_check.h"
#include "peer_task.h"
#include "peerweave.h"
#include "source_manager.h"
#include "source_table.h"
#include "stat_binding.h"
#include "task_report.h"
#include "url.h"
#include "url_text.h"

#include <cstring>
#include <cwchar>

namespace p2s {
namespace {

// Exchanging 0 for 0 never changes the flag; it is an atomic read that matches the interlocked
// writes made elsewhere in the task.
bool Stopped(DownloadTask& t) { return InterlockedCompareExchange(&t.stopFlag, 0, 0) != 0; }

// The two page types a server also uses for error and login pages, so callers combine this with a
// size test before they distrust a body.
bool IsTextType(const std::string& type) {
    return _stricmp(type.c_str(), "text/html") == 0 || _stricmp(type.c_str(), "text/plain") == 0;
}

// Waits for a connection thread that has said its last state and closes its handle.
void CloseEnded(DownloadTask& t, int i) {
    // An empty slot returns at once. The wait is bounded at ten seconds, so a connection thread
    // that hangs cannot hold the main thread for ever.
    HANDLE& h = t.sourceThreads[i];
    if (IsNoHandle(h)) return;
    WaitForSingleObject(h, 10000);
    CloseHandleSlot(&h);
}

// The slot is overwritten with the new thread, so the old handle has to be closed first or it
// would leak.
void StartAgain(DownloadTask& t, int i) {
    CloseEnded(t, i);
    t.sourceThreads[i] = StartSourceThread(i, t);
}

// The flags of the sources may have been cleared: each waiting connection looks again now.
void WakeSources(DownloadTask& t) {
    for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) SetEventState(t.sources[i].wakeEvent, true);
}

// The end of a cycle: up to ms, or earlier when a connection ended or began its body. While
// stopping, the wait is for the connections to end (each one's end ends it).
void AwaitCycleEnd(DownloadTask& t, DWORD ms, DWORD stoppingMs) {
    WakeSources(t);
    if (WaitEventOrHandle(t.stopEvent, t.changeEvent, ms) == 1) WaitEvent(t.changeEvent, stoppingMs);
}

// Takes the go-ahead from each source and asks it to wait before its body, so that no connection
// runs on while the file's size is open again.
void HoldAll(DownloadTask& t) {
    for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
        t.sources[i].running = 0;
        t.sources[i].hold = 1;
    }
}

void ClearRates(DownloadTask& t) {
    t.speed = t.rate2 = t.rate3 = 0;
    t.urlSourcesWithData = t.peersWithData = t.sourceFigure = 0;
}

// Every record back to a fresh one, keeping its stop event (no thread uses them now).
void ResetSourceRecords(DownloadTask& t) {
    t.StopAndWaitSources();
    for (int i = 0; i < kSourceSlots; ++i) {
        SourceRecord& s = t.sources[i];
        // The assignment below replaces the whole record, so the two events and the log switch are
        // carried across it by hand and the sockets are closed first; otherwise their handles
        // would be lost.
        HANDLE event = s.stopEvent;
        HANDLE wake = s.wakeEvent;
        const int logOn = s.protocolLogOn;
        CloseSourceSocket(&s.controlSocket);
        CloseSourceSocket(&s.dataSocket);
        EnterCriticalSection(&ProtocolLogLock());  // a view may be copying the log
        s = SourceRecord();
        LeaveCriticalSection(&ProtocolLogLock());
        s.stopEvent = event;
        s.wakeEvent = wake;
        // A fresh record knows neither its slot nor its task nor the task's meter, so these links
        // are set again before a connection can use it.
        s.ownIndex = i;
        s.task = &t;
        s.rateMeter = &t.meterAll;
        s.protocolLogOn = logOn;
        s.speedMeter.Reset(1000);
    }
    // With a count of 0 the loops over the sources pass by the fresh records until AddSource fills
    // them.
    t.sourceCount = 0;
    t.mainSourceIndex = -1;
}

void AddMainSource(DownloadTask& t) {
    AddSource(t, 1, t.mainUrl, t.referrer, t.userName, t.password, -1, 0, 0);
}

// State 2 is the failed end. The error is counted for every task, but the end is reported only for
// one that has no range context, since a task with caller-given ranges makes no such reports.
void Fail(DownloadTask& t) {
    t.state = 2;
    StatTaskError();
    if (t.rangeContext == 0) ReportEnd(t, 6);
}

// Source 0 gets the size as well, so that its connection and the task agree on the same length.
void TakeIndexSize(DownloadTask& t) {
    t.fileSize = t.fileIndex.size;
    t.sources[0].expectedSize = t.fileSize;
}

}  // namespace

// Settles the file size before any body is taken: from the main URL's answer, from another source
// once the main URL has failed, or from the index. `chosen` is the source whose answer was taken
// and `sized` says that the index gave the size without one. Returns 1 when the pass may begin and
// 0 otherwise, with state 3 when the task was stopped and its connections were idle.
int AwaitFirstSource(DownloadTask& t) {
    int chosen = -1;
    bool sized = false;
    bool mainDropped = false;
    // The index server's size serves only once the main URL has failed: until then its answer
    // may still come, and it holds over the index's.
    bool mainFailed = false;
    while (!sized && chosen < 0) {
        // The search is looked at in each round, since its answer can add sources to the table as
        // well as fill the index.
        ConsumeSearchResult(t, 0);
        RestartSources(t, 1);
        if (mainFailed && t.fileIndex.size) {
            TakeIndexSize(t);
            sized = true;
            break;
        }
        // A connected source sends its request and waits before the body until the size is
        // settled; every source does, so that a second URL can take over from the first.
        for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
            SourceRecord& s = t.sources[i];
            if (!s.peerFlag && s.state == kSourceConnected && s.running == 1) {
                s.hold = 1;
                s.running = 0;
            }
        }
        // Sources in the stop state will not be tried again, so when all of them are there the
        // loop ends and only the index can still save the task.
        bool allStopped = true;
        for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i)
            if (t.sources[i].state != kSourceStop) allStopped = false;
        if (t.sourceCount == 0 || allStopped) break;
        bool allIdle = true;
        for (int i = 0; i < t.sourceCount && i < kSourceSlots && chosen < 0 && !sized; ++i) {
            SourceRecord& s = t.sources[i];
            if (s.peerFlag) continue;
            if (s.state == kSourceError) {
                CloseEnded(t, i);
                // Only the main URL's failure opens the way for the index's size and for the
                // answers of other sources.
                if (i == 0) mainFailed = true;
                if (mainFailed && t.fileIndex.size) {
                    TakeIndexSize(t);
                    sized = true;
                    break;
                }
                HoldAll(t);
                // Both sides are compared unsigned, so a negative limit means no limit: -1 becomes
                // 4294967295, which no number of attempts exceeds.
                if (static_cast<uint32_t>(s.attempts) > static_cast<uint32_t>(t.reconnectLimit)) {
                    if (i == 0)
                        t.TaskLog(32, 0, Say(L"已达到最大重试次数%d. 任务停止", L"Max reconnect limit (%d times) reach, task stop"),
                                  t.reconnectLimit);
                    return 0;
                }
                // The division drops the fraction and the test is a strict one: with a wait of 5,
                // an error 5999 ms after the last start gives 5 and waits on, and one at 6000 ms
                // gives 6 and starts again.
                if ((TickMs() - s.lastStartTick) / 1000 > static_cast<uint32_t>(t.reconnectWait) && !Stopped(t)) {
                    StartAgain(t, i);
                    s.running = 0;
                }
                continue;
            }
            if (!IsNoHandle(t.sourceThreads[i])) {
                allIdle = false;
                if (s.state == kSourceRedirect) {
                    // The redirected thread has ended, and a new one follows the address now in
                    // currentUrl. A redirect to a bare root path is taken as the file being gone,
                    // so that source stops for good. For the main URL the new address is also
                    // looked up for mirrors.
                    CloseEnded(t, i);
                    UrlParts parts;
                    ParseUrl(s.currentUrl, &parts);
                    if (parts.path == "/") {
                        s.state = kSourceStop;
                    } else {
                        StartAgain(t, i);
                        if (i == 0) QueueMirrorQuery(t, s.currentUrl);
                    }
                } else if (s.state == kSourceCancel) {
                    // A cancelled source is only closed here; once a size is settled, the last
                    // loop starts it again.
                    CloseEnded(t, i);
                } else if (s.state == kSourceStop) {
                    CloseEnded(t, i);
                    if (i == 0) mainFailed = true;
                    if (mainFailed && t.fileIndex.size) {
                        TakeIndexSize(t);
                        sized = true;
                        break;
                    }
                    HoldAll(t);
                }
            }
            if (s.state == kSourceDownload) {
                if (WaitEvent(s.stopEvent, 0)) continue;  // dropped already; its thread is ending
                if (i != 0 && !mainFailed) continue;       // held until the main URL answers or fails
                t.fileSize = s.reportedSize;
                // A short text body is probably a page in place of the file. Take 5000 bytes of
                // text/html: if the index knows a size, that size is used; failing that, with more
                // than one source the main one is dropped and the next is awaited; a lone source
                // is accepted as it is. From 131072 bytes on, text is taken without question.
                if (!IsTextType(s.contentType) || s.reportedSize >= 131072) {
                    chosen = i;
                } else {
                    ConsumeSearchResult(t, -1);
                    if (t.fileIndex.size) {
                        TakeIndexSize(t);
                        chosen = i;
                    } else if (t.sourceCount > 1) {
                        StopSource(0, t);
                        t.fileSize = 0;
                        if (i == 0 && !mainDropped)
                            t.TaskLog(32, 0, Say(L"主URL内容有问题，丢弃", L"Original URL encounter errors"));
                        mainDropped = true;
                        mainFailed = true;
                    } else {
                        chosen = i;
                    }
                }
                break;
            }
        }
        if (sized || chosen >= 0) break;
        // The round may have changed the hold and running flags, which waiting connections see
        // only when woken.
        WakeSources(t);
        if (WaitEventOrHandle(t.stopEvent, t.changeEvent, 100) == 1) {
            // On a stop the loop goes round until no source has a thread left, and only then ends
            // in state 3, so that no connection is left behind half started.
            if (allIdle) {
                t.state = 3;
                return 0;
            }
            WaitEvent(t.changeEvent, 50);
        }
    }
    // The loop ran out of sources. The index is asked a last time, and without a size from there
    // the task cannot start.
    if (!sized && chosen < 0) {
        ConsumeSearchResult(t, -1);
        if (!t.fileIndex.size) return 0;
        TakeIndexSize(t);
    }
    // The main URL's own size wins: an index that describes a file of another length would fail
    // the finished download in its hash check.
    if (chosen == 0) DropIndexOfAnotherSize(t);
    for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
        SourceRecord& s = t.sources[i];
        // The other sources sent their requests before the size was known. Each one that is
        // neither running nor a peer is stopped and waited for, and started anew if it ended
        // cancelled or in error, so that it asks for a range of the settled file.
        if (i == chosen || s.peerFlag || s.running == 1) continue;
        StopSource(i, t);
        WaitSourceThread(t, i);
        if (s.state == kSourceCancel || s.state == kSourceError) t.sourceThreads[i] = StartSourceThread(i, t);
    }
    WakeSources(t);
    // RTSP streams and simple mode have no block table, as their body comes as one run. Otherwise
    // the chosen source gets its first range at once; the block table numbers sources from 1,
    // hence the index plus one.
    if (UrlKind(t.sources[0].currentUrl) != kUrlRtsp && !t.sources[0].simpleMode) {
        if (!t.ResetBlocks(t.fileSize)) return 0;
        if (chosen >= 0) t.blocks.SelectRange(chosen + 1);
    }
    return 1;
}

// What the data file beside a loaded record still holds: nothing (missing or empty), or the
// bytes below `*keep` (its last whole block). Ranges and verified parts past that are dropped:
// the allocation below would fill them with zeros, and the task would finish on them.
bool KeepWhatTheDataFileHolds(DownloadTask& t, const std::wstring& path) {
    const uint64_t size = FileExists(path) ? FileSizeOf(path) : 0;
    if (size == 0) return false;
    if (size >= t.fileSize) return true;
    const uint64_t bs = static_cast<uint64_t>(t.blocks.blockSize());
    // Rounds down to a whole block, because a partly written block cannot be told from a complete
    // one. With blocks of 1000 bytes, a file of 5300 keeps 5000, and a done range from 4000 to
    // 5299 is cut to 4000 to 4999.
    const uint64_t keep = size - size % bs;
    std::vector<std::pair<uint64_t, uint64_t>> ranges, kept;
    t.blocks.ListDoneRanges(&ranges);
    // Range ends are inclusive, so a range cut at `keep` ends one byte before it, and a range that
    // starts there or later is dropped whole.
    for (const auto& r : ranges)
        if (r.first < keep) kept.emplace_back(r.first, r.second < keep ? r.second : keep - 1);
    // Reset and marking stay under one lock, so that no other thread sees the table empty in
    // between.
    t.blocks.Lock();
    const bool made = t.blocks.Reset(t.fileSize, static_cast<int>(bs), t.sources);
    if (made) t.blocks.MarkRangesDone(kept);
    t.blocks.Unlock();
    if (!made) return false;
    const uint64_t part = PartSize(t.fileSize);
    // A part stays verified only if it ends within the kept bytes: with parts of 2000 and `keep`
    // at 5000, parts 0 and 1 stay, while part 2, ending at 6000, must be checked again.
    for (size_t p = 0; p < t.verifiedParts.size(); ++p)
        if (part == 0 || (static_cast<uint64_t>(p) + 1) * part > keep) t.verifiedParts[p] = 0;
    return true;
}

// Brings the task to the point where a pass can run, by a resume record or by a fresh start.
// Returns 0 when no pass may follow; the state then holds the reason and RunTask leaves without
// its own end handling, so failures are reported from here.
int PrepareTask(DownloadTask& t) {
    bool damaged = false;
    if (t.resumeRequested) t.resumeLoaded = LoadResume(t, &damaged);
    if (damaged) {
        // A record that cannot be read is nobody's: it goes with its data file, so that the
        // fresh download keeps its own name and nothing stale stays behind.
        t.TaskLog(32, 0, Say(L"续传信息已损坏，重新下载", L"Resume file is damaged, file will be download again"));
        DeleteResume(t.saveDir, t.fileName, true, true);
    }
    if (t.resumeLoaded) {
        // The size from the record stays in use, but the done ranges go, and the verified parts
        // must go with them since their bytes will be fetched again.
        if (!t.keepResumeRanges) {
            t.ResetBlocks(t.fileSize);
            t.verifiedParts.clear();
        }
        const std::wstring path = t.saveDir + t.fileName + DataFileExtension();
        if (KeepWhatTheDataFileHolds(t, path)) {
            // The file is brought back to full length only after the ranges beyond its real end
            // were dropped above; the other way round, the new zeros would pass for downloaded
            // data.
            if (FileSizeOf(path) != t.fileSize) {
                t.TaskLog(64, 0, Say(L"重新分配文件空间", L"Reallocate disk space"));
                DWORD code = 0;
                const std::wstring message = CreateDataFile(path, t.fileSize, &code);
                if (!message.empty()) {
                    t.TaskLog(16, 0, L"%ls", message.c_str());
                    // 112 is the Windows error ERROR_DISK_FULL; other failures leave the mark at
                    // 0.
                    t.diskFullMark = code == 112 ? 1 : 0;
                    t.SetStatusText(message);
                    Fail(t);
                    t.StopAsync();
                    return 0;
                }
            }
            // The count is taken from the block table after the cut, so progress starts from what
            // the disk really holds.
            t.blocks.Lock();
            t.doneBytes = t.blocks.DoneBytes();
            t.blocks.Unlock();
            if (t.callerSize == 0) AddMainSource(t);
            return 1;
        }
        // The record has no usable data behind it. Everything loaded from it is cleared, or the
        // fresh download below would skip ranges and parts it never fetched.
        if (FileExists(path)) RemoveFile(path);
        t.TaskLog(32, 0, Say(L"存在续传信息,但下载文件不存在:%ls", L"Found resume file (.rkcfg3) , but data file :%ls was not found"),
                  path.c_str());
        t.TaskLog(48, 0, Say(L"重新下载", L"File will be download again"));
        t.resumeLoaded = 0;
        t.verifiedParts.clear();
        t.partHashes.clear();
        t.ResetBlocks(0);
    }
    t.fileSize = t.callerSize;
    // A share link brings no URL to ask for the size, so the pass starts with the caller's size
    // and leaves the sources to the search.
    if (!t.shareLinkText.empty()) return t.ResetBlocks(t.fileSize) ? 1 : 0;
    t.doneBytesCopy = 0;
    AddMainSource(t);
    const int r = AwaitFirstSource(t);
    if (r == 1 || t.state == 3) return r;
    // A text set by an earlier failure is kept; otherwise the first source's own words explain why
    // the download could not start.
    if (t.state != 2 || t.statusText.empty()) t.SetStatusText(t.sources[0].statusText);
    t.TaskLog(48, 0, Say(L"无法下载", L"Download fail"));
    Fail(t);
    return 0;
}

// Downloads through source 0 alone when the body comes as one stream of unknown length. The
// connection was held until now; this function settles the name, creates an empty data file,
// releases the hold and waits for the thread to end. There are no blocks and no resume record, so
// a partial file is never continued.
void RunSimpleDownload(DownloadTask& t) {
    t.TaskLog(64, 0, L"使用简单下载模式");
    SourceRecord& first = t.sources[0];
    const std::wstring e = FileExtension(t.fileName);
    if (!first.dispositionName.empty()) t.fileName = first.dispositionName;
    if (UrlKind(t.url) == kUrlMms && _wcsicmp(e.c_str(), L".asf") != 0) t.fileName += L".asf";
    if (first.contentType == "text/html" && !IsTextPageExtension(e)) t.fileName += L".htm";
    // A name given by the caller and still unchanged is only cleaned; a name from the server or
    // the URL goes through the fuller derivation.
    t.fileName = t.callerName.empty() || t.fileName != t.callerName ? DerivedFileName(t.fileName) : CleanFileName(t.fileName);
    if (t.fileName.empty()) t.fileName = L"file";
    UniqueFileName(t.saveDir, &t.fileName);
    first.fileName = t.fileName;
    first.saveDir = t.saveDir;
    // The body's length is unknown: the data file grows as the bytes come.
    MakeFolderPath(t.saveDir);
    const std::wstring path = t.saveDir + t.fileName + DataFileExtension();
    DWORD code = 0;
    const std::wstring message = CreateDataFile(path, 0, &code);
    if (!message.empty()) {
        t.TaskLog(16, 0, L"%ls", message.c_str());
        t.diskFullMark = code == 112 ? 1 : 0;
        t.SetStatusText(message);
        // The connection is still waiting for its file, so it is stopped and waited for before the
        // function gives up.
        StopSource(0, t);
        WaitSourceThread(t, 0);
        t.state = 3;
        return;
    }
    t.dataFilePath = path;
    t.fileAllocated = 1;
    t.passStartTick = TickMs();
    for (;;) {
        t.UpdateSimpleProgress();
        // A task hold keeps the source waiting; once it is lifted, the next round lets the body
        // through. The loop ends when the thread does, or at once when the slot is empty.
        if (!t.hold) first.hold = 0;
        HANDLE h = t.sourceThreads[0];
        if (IsNoHandle(h) || WaitThread(h, 0)) break;
        WaitEvent(t.stopEvent, 200);
    }
    CloseEnded(t, 0);
    if (first.totalBytes) t.allocated = 1;
    bool written = true;
    // The bytes count as written when the flush succeeds or when the store has no entry for the
    // file and so nothing left to write.
    if (t.rangeContext == 0) written = Store().FlushFile(t.dataFilePath, true) != 0 || !Store().HasEntry(t.dataFilePath);
    // A stop wins over the other results. The partial file cannot be resumed, so it is closed in
    // the store, then removed.
    if (Stopped(t)) {
        Store().CloseFile(t.dataFilePath);
        RemoveFile(t.dataFilePath);
        t.state = 3;
    } else if (!written) {
        t.state = 2;
        t.SetStatusText(L"文件写入失败");
    } else if (first.state == kSourceDone) {
        // With no length promised by the server, the bytes received become the file's size, which
        // is why only a source that ended as done may come here.
        if (!first.reportedSize) t.progress = 1.0;
        t.fileSize = t.fileSizeCopy = t.doneBytesCopy = first.totalBytes;
        t.doneBytes = first.totalBytes;
        t.progress = 1.0;
        t.state = 5;
    } else {
        // A cut, reset or timed-out body is not the file.
        t.state = 2;
        t.SetStatusText(first.statusText.empty() ? std::wstring(L"下载中断") : first.statusText);
    }
    ClearRates(t);
}

// Runs the multi-source download until it ends in state 5, 2 or 3. Each turn of the outer loop is
// one pass over the missing blocks, followed by the flush, the byte count and the hash check;
// damage found there leads to another turn. The inner loop is the pass itself: it takes in search
// results, keeps connections going, prepares the data file and hands ranges to sources that are
// free.
void RunCycles(DownloadTask& t) {
    if (t.resumeLoaded) {
        t.fileAllocated = 1;
        t.allocated = 1;
        t.dataFilePath = t.saveDir + t.fileName + DataFileExtension();
        if (t.fileSize)
            t.TaskLog(48, 0, Say(L"续传于 %.2f%%", L"File resume from %.2f%%"),
                      static_cast<double>(t.doneBytes) * 100.0 / static_cast<double>(t.fileSize));
    }
    t.passStartTick = TickMs();
    t.streamedHashes.Reset(t.fileSize);  // before any byte of the pass reaches the store
    // A resumed task was reported and counted when it first started, so only a fresh one is
    // announced.
    if (!t.resumeLoaded) {
        ReportRunning(t);
        StatTaskCreate();
    }
    for (SourceRecord& s : t.sources) s.fileName = t.fileName;
    t.firstGoodPart = -1;
    // The caller already knows the file, so its id and size replace whatever the index held before
    // the first pass.
    if (t.callerSize) {
        t.fileIndex.fileId = t.callerFileIdText;
        t.fileIndex.size = t.callerSize;
        t.fileIndex.hashLength = 16;
        const std::wstring id = AnsiToWide(t.callerFileIdText);
        t.TaskLog(64, 0, L"使用 FID[%ls] 文件大小:%I64d", id.c_str(), static_cast<long long>(t.callerSize));
    }
    int outcome = 5;
    int r = 0;
    FileIndexRecord computed;
    for (int n = 1;; ++n) {
        // The pass number takes part in the decision, so a repair pass can be answered differently
        // from the first one.
        if (PeerTaskWanted(t, n)) StartPeerTask(t, t.fileIndex.fileId, t.fileIndex.size);
        int32_t hostingLast = 307200;
        uint32_t oneTick = TickMs(), tenTick = oneTick, saveTick = 0;
        if (t.playerMode) t.blocks.CheckRange(0, 1024, true);
        for (;;) {
            ConsumeSearchResult(t, 0);
            const uint32_t now = TickMs();
            // Unsigned subtraction stays right when the tick counter wraps: from 4294967000 to 800
            // it gives 1096, and the tick is due.
            if (now - oneTick > 1000) {
                oneTick = now;
                t.StatisticsTick();
                // Nothing is worth saving before the data file exists, as a resume without it
                // starts over. After that the record is saved about once a minute, which bounds
                // what a crash can lose.
                if (t.fileAllocated && now - saveTick > 60000) {
                    SaveResume(t);
                    saveTick = now;
                }
                if (now - tenTick > 10000) {
                    tenTick = now;
                    ApplyHostingSiteLimit(t, &hostingLast);
                }
                // Cleared on every tick, so that without a peer task the figures read as zero
                // instead of keeping old ones. The size field has to be filled in before the call.
                memset(&t.peerInfo, 0, sizeof t.peerInfo);
                t.peerInfo.size = sizeof t.peerInfo;
                if (t.peerTask) p2p_get_handle_info(t.peerTask, &t.peerInfo);
                // Parts are verified within the one-second tick and not in every round, which
                // spreads the hashing over the download.
                VerifyNextPart(t);
            }
            AddConnections(t);
            // The flag stays 1 until the hosting-site check above lowers the value below 10241.
            RestartSources(t, hostingLast >= 10241 ? 1 : 0);
            t.UpdateProgress();
            if (t.hold)
                ChooseFileName(t, t.peersPresent);
            else if (!t.fileAllocated)
                AllocateDataFileLocked(t, t.peersPresent);
            if (t.fileAllocated && t.fileSize == 0) InterlockedExchange(&t.stopFlag, 1);  // nothing to fetch
            // A source is let through to its body only once the data file is allocated, because
            // its bytes would have no place to go before that. The expected size is refreshed in
            // each round, since it can become known late.
            for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
                t.sources[i].expectedSize = t.fileSize;
                if (t.fileAllocated) t.sources[i].hold = 0;
            }
            // Creating and starting the peer task are separate steps: it may exist while the task
            // is held, but it starts once, and only after the hold is lifted.
            if (t.peerTask && !t.peerTaskStarted && !t.hold) {
                StartPeerTaskNow(t);
                t.peerTaskStarted = 1;
            }
            // A peer source has no thread of its own here, so it counts as busy by its flag alone,
            // and only until the task is stopping; otherwise a pass with peers could never end.
            const auto anyBusy = [&t](bool stopping) {
                for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i)
                    if (!IsNoHandle(t.sourceThreads[i]) || (t.sources[i].peerFlag && !stopping)) return true;
                return false;
            };
            const SourceRecord& first = t.sources[0];
            // A text body of up to 131072 bytes is not accepted as the whole file yet, since it
            // may be an error page; the pass then waits for the search to answer.
            const auto whole = [&t, &first] {
                return t.doneBytesCopy == t.fileSize && t.fileSize > 0 &&
                       (!IsTextType(first.contentType) || first.totalBytes > 131072);
            };
            // A pass ends only on a stop with nothing busy, and with the search either over or no
            // longer needed because the file is whole.
            const auto ends = [&](bool stopping, bool busy) {
                return (!busy || t.sourceCount == 0) && stopping && (t.searchState == 0 || whole());
            };
            // A pass that can end now (finished, every connection ended) waits for nothing.
            if (!ends(Stopped(t), anyBusy(true))) AwaitCycleEnd(t, 50, 100);
            // Both values are read again, as a stop or the end of a connection may have come
            // during the wait.
            const bool stopping = Stopped(t);
            const bool busy = anyBusy(stopping);
            if (stopping)
                for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i)
                    if (!t.sources[i].peerFlag && !IsNoHandle(t.sources[i].stopEvent)) StopSource(i, t);
            if (ends(stopping, busy)) break;
            ReviewSources(t);
            const int f = PickFastSource(t);
            if (f >= 0 && !Stopped(t)) {
                // The fast source takes a free range if there is one, and clearing its running
                // flag lets it begin.
                if (t.blocks.SelectRange(f + 1)) {
                    t.sources[f].running = 0;
                } else {
                    // With no range free, the lowest source gives way, but only to a source of
                    // higher rank. A peer's run is handed back to the block table and a connection
                    // is stopped; the freed range can be picked up in a later round.
                    const int s = PickSlowSource(t);
                    if (s >= 0 && s != f && t.sources[s].rank < t.sources[f].rank) {
                        if (t.sources[s].peerFlag)
                            t.blocks.HandRunBack(s + 1);
                        else
                            StopSource(s, t);
                    }
                }
            }
        }
        // The connection threads have ended by now, so the sockets can be closed without pulling
        // them from under a running transfer.
        for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
            t.sources[i].lastStartTick = 0;
            CloseSourceSocket(&t.sources[i].controlSocket);
            CloseSourceSocket(&t.sources[i].dataSocket);
        }
        if (t.rangeContext == 0 && t.peerTask) {
            ReleasePeerSources(t);
            SetUpAssembly(&t.assembly, BlockScheduler::kBlockSize, t.fileSize);
        }
        // No wait here: the connections have ended and the peer task is gone, nothing more can
        // arrive (a fixed second here was a second of every task).
        bool written = true;
        if (t.rangeContext == 0) {
            // A block the store could not write stays cached: the file is not whole.
            if (!t.dataFilePath.empty() && Store().HasEntry(t.dataFilePath))
                written = Store().FlushFile(t.dataFilePath, true) != 0;
            // Saved after the flush, so that the record does not run ahead of bytes still held in
            // the cache.
            SaveResume(t);
        }
        t.downloading = 0;
        ClearRates(t);
        t.TaskLog(64, 0, L"任务下载完成");
        outcome = 5;
        if (!written) {
            t.SetStatusText(L"文件写入失败");
            t.TaskLog(16, 0, L"文件写入失败");
            outcome = 2;
            break;
        }
        // The block table decides whether the file is whole; the progress copy used in the loop
        // above is refreshed only by UpdateProgress.
        t.blocks.Lock();
        const uint64_t done = t.blocks.DoneBytes();
        t.blocks.Unlock();
        t.doneBytes = done;
        if (done != t.fileSize || t.rangeContext != 0) {
            t.AssembleStatistics();
            // The stop event tells a requested stop (3) from a pass that failed to get every byte
            // (2). The stop flag cannot, as this function also sets it when there is nothing to
            // fetch.
            outcome = WaitEvent(t.stopEvent, 0) && !IsNoHandle(t.stopEvent) ? 3 : 2;
            if (outcome == 2 && t.statusText.empty()) t.SetStatusText(t.sources[0].statusText);
            break;
        }
        if (n < 3 && CheckCacheTail(t, n)) {
            // Picks the last block. With a block size of 1000, a file of 2300 gives 2000 to 2299;
            // a file of 2000 would give an empty range, so it steps back a block to 1000 to 1999.
            // At most the first two passes may do this repair.
            const uint64_t bs = BlockScheduler::kBlockSize;
            uint64_t from = t.fileSize - t.fileSize % bs;
            if (from == t.fileSize) from = t.fileSize - bs;
            t.blocks.MarkRangeDone(from, t.fileSize - 1, 0);
            InterlockedExchange(&t.stopFlag, 0);
            t.TaskLog(32, 0, Say(L"检测到ISP缓存坏数据，尝试修复", L"Detect damaged file data from ISP cache server , try to recover"));
            continue;
        }
        // A result of 0 accepts the file and -3 ends the task as stopped; any other value sends
        // the loop into another pass. `computed` receives the index built from the file itself,
        // which the report below may use.
        r = CheckIntegrity(t.dataFilePath, t.fileIndex, t, &computed, n);
        bool report = true;
        if (IsPageName(t.fileName) && t.fileSize < 131072) {
            report = false;
            t.TaskLog(64, 0, L"文件小于128K的网络文件");
        }
        t.AssembleStatistics();
        UrlParts mainParts;
        ParseUrl(t.mainUrl, &mainParts);
        // User information in the URL is a user name too: such a source is never shared.
        if (!t.userName.empty() || !mainParts.user.empty()) {
            report = false;
            t.TaskLog(64, 0, Say(L"因为网址包含用户名和密码，所以不会共享此下载地址",
                                  L"URL contain user name and password, this url will not commit to P4S server"));
        }
        if (t.callerSize && !t.fileIndex.partHashes.empty()) {
            report = false;
            t.TaskLog(64, 0, L"有分块Hash，不汇报");
        }
        if (t.mainSourceOnly) {
            report = false;
            t.TaskLog(64, 0, L"仅从主源下载，不汇报");
        }
        if (r == 0) {
            if (report) {
                // An index without a size or part hashes is replaced by the one computed from the
                // file, yet the id and size already known fill any gap the computed one leaves.
                if (!t.fileIndex.size || t.fileIndex.partHashes.empty()) {
                    const FileIndexRecord keep = t.fileIndex;
                    t.fileIndex = computed;
                    if (t.fileIndex.fileId.empty()) t.fileIndex.fileId = keep.fileId;
                    if (!t.fileIndex.size) t.fileIndex.size = keep.size;
                }
                t.fileIndex.reported.clear();
                for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
                    const SourceRecord& s = t.sources[i];
                    // The main URL's file time serves only when the index has none of its own.
                    if (t.fileIndex.tValue == 0 && s.fromMainUrl) t.fileIndex.tValue = s.fileTime;
                    // Sources derived from another source, peers and chunked bodies are left out,
                    // because they are no addresses that another download could use on their own.
                    if (s.parentIndex != -1 || s.peerFlag || s.transferCoding == "chunked") continue;
                    // A score still at 1.0 with no bytes received says nothing about the source,
                    // neither good nor bad.
                    if (s.score == 1.0 && s.totalBytes == 0) continue;
                    if (s.currentUrl != s.firstUrl && HasCachePort(s.currentUrl)) continue;
                    FileIndexRecord::Reported entry;
                    entry.referrer = s.referrer;
                    entry.bytes = s.totalBytes;
                    // Kind 0 is a source that gave bytes. Without bytes, a score of 0 or more
                    // gives 1, a file found changed gives 2 and the rest give 99.
                    entry.kind = s.totalBytes ? 0 : (s.score >= 0 ? 1 : (s.fileChanged == 1 ? 2 : 99));
                    // A source dropped for serving damaged parts is reported as failed.
                    if (IsDroppedSource(t, i)) entry.kind = 1;
                    t.fileIndex.reported[s.firstUrl] = entry;
                }
                t.TaskLog(64, 0, L"添加汇报任务");
                QueueReport(t.fileIndex);
            }
            // Only the resume record goes; the data file must stay, because RunTask moves it to
            // its final name.
            DeleteResume(t.saveDir, t.fileName, true, false);
            break;
        }
        t.TaskLog(64, 0, L"hash_is_ok");
        if (r == -3) {
            outcome = 3;
            break;
        }
        // Damaged parts with peers in the pass: the peer side keeps the second it had between
        // passes to tell which peer lied, or a fast pass hands the liar the same parts again.
        if (t.peersPresent) WaitEvent(t.stopEvent, 1000);
    }
    t.state = outcome;
    if (outcome != 2) return;
    // A failed pass may be tried again with one connection: if the first source had been working
    // from an offset other than 0 with several connections allowed, or if the server had named the
    // file itself. The restart flag makes RunTask throw away this attempt and begin another pass.
    const SourceRecord& first = t.sources[0];
    const bool tests[2] = {first.rangeStart != 0 && t.maxConnections > 1, !first.dispositionName.empty()};
    for (const bool holds : tests) {
        if (!holds) continue;
        t.TaskLog(64, 0, Say(L"尝试简单模式下载", L"Try single thread download"));
        t.fileIndex.kind = 0;
        t.maxConnections = 1;
        InterlockedExchange(&t.restartFlag, 1);
    }
}

// Runs a normal task from start to finish. Each pass resets the sources, prepares the task and
// downloads in simple mode or in cycles; a set restart flag leads to another pass. After the last
// one the finished file is named, stamped, moved and shared, and the end is reported according to
// the state.
void RunTask(DownloadTask& t) {
    t.urlKind = UrlKind(t.mainUrl);
    t.fileIndex.Clear();
    t.verifiedParts.clear();
    SetUpAssembly(&t.assembly, BlockScheduler::kBlockSize, 0);
    StartMirrorThread(t);
    if (t.shareLinkText.empty() && (t.urlKind == kUrlHttp || t.urlKind == kUrlFtp))
        QueueMirrorQuery(t, t.mainUrl);
    else if (!t.shareLinkText.empty())
        QueueMirrorQuery(t, t.shareLinkText);
    const std::wstring shown = AnsiToWide(DisplayUrl(t.mainUrl));
    t.TaskLog(48, 0, L"URL: %ls", shown.c_str());
    for (int pass = 1;; ++pass) {
        if (pass > 1) {
            // The previous attempt left its stop signals set, and with them the new pass would end
            // at once.
            InterlockedExchange(&t.stopFlag, 0);
            SetEventState(t.stopEvent, false);
        }
        InterlockedExchange(&t.restartFlag, 0);
        ClearRates(t);
        // Sizes and source records of an earlier attempt must be gone before PrepareTask, which
        // settles them again from the resume record, the caller or the server.
        t.fileSize = 0;
        t.doneBytesCopy = 0;
        ResetSourceRecords(t);
        t.resumeLoaded = 0;
        t.searchConsumed = 0;
        if (!PrepareTask(t)) return;
        if (t.sources[0].currentUrl.empty()) t.sources[0].currentUrl = t.url;
        t.meterAll.Reset();
        if (t.sources[0].simpleMode == 1)
            RunSimpleDownload(t);
        else
            RunCycles(t);
        // The store lets go of the file before it is deleted. The record, the data and the index
        // all go, so that the next pass finds nothing to resume and takes no hash of the failed
        // attempt for its own.
        if (InterlockedCompareExchange(&t.restartFlag, 0, 0)) {
            if (!t.dataFilePath.empty()) Store().CloseFile(t.dataFilePath);
            DeleteResume(t.saveDir, t.fileName, true, true);
            t.fileIndex.Clear();
            t.sources[0].state = kSourceReady;
            t.dataFilePath.clear();
            t.fileAllocated = 0;
            t.allocated = 0;
            t.state = 1;
            continue;
        }
        // Closed before the file is stamped and moved below, since an open handle could make the
        // move fail.
        if (!t.dataFilePath.empty()) Store().CloseFile(t.dataFilePath);
        break;
    }
    if (t.state == 5) {
        int64_t fileTime = 0;
        // The first time found is only a fallback. If source 1 has a time and source 3, from the
        // main URL, has one too, source 3's is used and the search ends.
        for (int i = 0; i < kSourceSlots; ++i) {
            const SourceRecord& s = t.sources[i];
            if (!s.fileTime) continue;
            if (!fileTime) fileTime = s.fileTime;
            if (s.fromMainUrl) {
                fileTime = s.fileTime;
                break;
            }
        }
        // Round 0 looks only at sources that delivered bytes; round 1 accepts any that was tried.
        // The name the server sent is preferred to the one in the URL, and a hit clears
        // renamePending, which ends both loops.
        for (int round = 0; round < 2 && t.renamePending; ++round) {
            for (int i = 0; i < kSourceSlots; ++i) {
                const SourceRecord& s = t.sources[i];
                if (s.peerFlag || s.attempts == 0 || s.currentUrl.empty() || (round == 0 && s.totalBytes == 0)) continue;
                if (!s.dispositionName.empty()) {
                    t.fileName = DerivedFileName(s.dispositionName);
                    t.TaskLog(64, 0, Say(L"文件改名(附件)", L"File will be rename (attachment rename )"));
                    t.renamePending = 0;
                    break;
                }
                const std::wstring name = AnsiToWide(FileNameFromUrl(s.currentUrl));
                const std::wstring ext = FileExtension(name);
                // A URL with a query usually names a script, and an .htm or .html ending a page,
                // so neither gives the file its name.
                if (s.currentUrl.find('?') == std::string::npos && !ext.empty() && _wcsicmp(ext.c_str(), L".htm") != 0 &&
                    _wcsicmp(ext.c_str(), L".html") != 0) {
                    t.fileName = DerivedFileName(name);
                    t.TaskLog(64, 0, Say(L"文件改名", L"File will be rename"));
                    t.renamePending = 0;
                    break;
                }
            }
        }
        if (t.fileName.empty()) t.fileName = L"file";
        if (fileTime && Engine().useServerTime) {
            SetFileTimeSeconds(t.dataFilePath, fileTime);
            t.TaskLog(64, 0, L"设置文件修改时间");
        }
        std::wstring final = t.saveDir + t.fileName;
        // The final name is chosen as late as possible, so a file that appeared during the
        // download is kept and this one gets another name.
        if (FileExists(final)) {
            UniqueFileName(t.saveDir, &t.fileName);
            final = t.saveDir + t.fileName;
        }
        if (t.fileIndex.sampleId.empty() && t.fileSize < 16777216) {
            // Small files get their sample id from the file; verified parts keep their hashes.
            HANDLE never = CreateManualEvent();
            FileIndexRecord sampled;
            // The event passed here is never signalled, so the sampling cannot be cancelled. When
            // it fails, the sample id stays empty and the task still finishes.
            if (IndexFromFile(sampled, 4, t.dataFilePath, &t.fileIndex, &t.verifiedParts, nullptr, never))
                t.fileIndex.sampleId = sampled.sampleId;
            CloseHandleSlot(&never);
        }
        // If the move fails, the task turns to state 2 although all bytes are there; the data
        // stays under its temporary name.
        const DWORD e = MoveFileTo(t.dataFilePath, final);
        if (e != 0) {
            t.state = 2;
            t.TaskLog(32, 0, Say(L"重命名文件失败,错误码:%d", L"Rename file failed ,error code:%d"), static_cast<int>(e));
            t.SetStatusText(L"重命名文件失败");
        } else {
            if (t.fileIndex.size && !t.fileIndex.fileId.empty()) {
                // A file requested by id is shared only if the index ended with that same id, so
                // that other content is not offered under the id the caller named.
                if (t.callerFileIdText.empty())
                    AddToShareList(final, t.fileIndex.size, t.fileIndex.fileId);
                else if (t.callerFileIdText == t.fileIndex.fileId)
                    AddToShareList(final, t.callerSize, t.fileIndex.fileId);
                t.TaskLog(64, 0, L"添加共享");
            } else {
                t.TaskLog(64, 0, L"--");
            }
            t.TaskLog(48, 0, Say(L"完成", L"Finish."));
            t.dataFilePath = final;
        }
    }
    // Failures from the passes and from the move above are both counted and reported here, once,
    // after the state is final.
    if (t.state == 2) Fail(t);
    if (t.state == 3) {
        if (t.rangeContext == 0) ReportEnd(t, 3);
        // A size still unknown is taken as 1 to avoid a division by zero in the percentage.
        const double size = t.fileSize ? static_cast<double>(t.fileSize) : 1.0;
        t.TaskLog(48, 0, Say(L"暂停于 %.2f%%", L"Task has paused %.2f%%"), static_cast<double>(t.doneBytes) * 100.0 / size);
    }
    if (!t.fileIndex.fileId.empty()) t.fileIdText = AnsiToWide(t.fileIndex.fileId.substr(0, 33));
    if (t.state == 5) {
        StatTaskFinish();
        if (t.rangeContext == 0) ReportEnd(t, 4);
    }
}

// Runs a task whose ranges come from the caller through a callback. The block table stays empty
// and no file is assembled here: the loop keeps the connections alive and asks for a range
// whenever a source is free. It has no finished state, as only the caller knows when it has
// enough, and so ends in state 3.
void RunCallerRangeTask(DownloadTask& t) {
    t.fileIndex.Clear();
    StartMirrorThread(t);
    QueueMirrorQuery(t, !t.shareLinkText.empty() ? t.shareLinkText : t.mainUrl);
    SetEventState(t.stopEvent, false);
    t.blocks.Lock();
    t.blocks.Reset(0, 0, t.sources);
    t.blocks.Unlock();
    for (uint64_t& c : t.runCounters) c = 0;
    InterlockedExchange(&t.stopFlag, 0);
    t.sourceCount = 0;
    ResetSourceRecords(t);
    t.urlKind = UrlKind(t.mainUrl);
    if (t.urlKind == kUrlHttp || t.urlKind == kUrlFtp)
        AddSource(t, 1, t.mainUrl, t.referrer, t.userName, t.password, -1, 0, 0);
    t.startTick = TickMs();
    int32_t hostingLast = 307200;
    uint32_t tenTick = TickMs();
    for (;;) {
        const uint32_t now = TickMs();
        if (now - tenTick > 10000) {
            tenTick = now;
            ApplyHostingSiteLimit(t, &hostingLast);
        }
        ConsumeSearchResult(t, 0);
        AddConnections(t);
        RestartSources(t, 1);
        t.UpdateProgress();
        for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
            t.sources[i].expectedSize = t.fileSize;
            t.sources[i].hold = 0;
        }
        // Once the stop event is set, waiting on it returns immediately; the extra sleep keeps the
        // loop from spinning while the connections end.
        if (IsNoHandle(t.stopEvent) || WaitEvent(t.stopEvent, 50)) SleepMs(50);
        const bool stopping = Stopped(t);
        // With no sources at all, allStopped starts false, so a task still waiting for its first
        // source is not taken for one whose sources have all gone.
        bool allIdle = true, allStopped = t.sourceCount > 0;
        for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
            const SourceRecord& s = t.sources[i];
            // A peer keeps the task busy until a stop is asked; after that only the connection
            // threads are waited for.
            const bool peer = s.peerKey != 0 && !stopping;
            if (!IsNoHandle(t.sourceThreads[i]) || peer) allIdle = false;
            if (s.state != kSourceStop || peer) allStopped = false;
        }
        if (stopping)
            for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i)
                if (t.sources[i].peerKey == 0 && !IsNoHandle(t.sources[i].stopEvent)) StopSource(i, t);
        const bool searched = t.searchState == 0;
        // No source can serve the file and the search has nothing more to add, so the task stops
        // itself.
        if (allStopped && searched) {
            t.SetStatusText(L"服务器文件已删除");
            InterlockedExchange(&t.stopFlag, 1);
        }
        if (allIdle && Stopped(t) && searched) break;
        // With every source stopped, the search's answer decides first: reviewing now would
        // turn the main URL's stop into a retry, whose connection then waits for a range the
        // caller has handed out already, and the task would never end.
        if (!allStopped || searched) ReviewSources(t);
        const int i = PickFastSource(t);
        P2SP_RANGE_REQUEST_CALLBACK ask = t.rangeRequestCallback;
        if (i >= 0 && i < kSourceSlots && !Stopped(t) && ask) {
            int64_t start = 0;
            int length = 0;
            ask(t.rangeContext, i, &start, &length);
            // A length of 0 or less means that the caller has no range now; the source stays free
            // and may be asked for again in a later round.
            if (length > 0) {
                t.sources[i].rangeStart = start;
                // The end is inclusive: a start of 1000 and a length of 500 give 1499. The range
                // is set before running is cleared, since that flag lets the connection go on.
                t.sources[i].rangeEnd = start + length - 1;
                t.sources[i].running = 0;
            }
        }
    }
    for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
        CloseSourceSocket(&t.sources[i].controlSocket);
        CloseSourceSocket(&t.sources[i].dataSocket);
    }
    for (uint64_t& c : t.runCounters) c = 0;
    // The counters and the main source index describe connections that are gone, so they are
    // cleared before the state shows the end.
    t.mainSourceIndex = -1;
    t.state = 3;
}

DWORD WINAPI TaskThreadProc(void* argument) {
    NameCurrentThread("p2sp_main");
    auto* task = static_cast<DownloadTask*>(argument);
    if (task->rangeContext != 0)
        RunCallerRangeTask(*task);
    else
        RunTask(*task);
    // Whatever way the run ended (a start-up that failed or stopped after the search gave a
    // file id included), no peer task may outlive it and call back into the task. The stop
    // event goes first: a peer block waiting for the data file's allocation gives up on it,
    // so the deletion does not wait on that callback for ever.
    if (!IsNoHandle(task->stopEvent)) SetEventState(task->stopEvent, true);
    DeletePeerTask(*task);
    // The records, events and sockets belong to the task, so the last connection thread has to be
    // gone before this thread ends.
    task->StopAndWaitSources();
    return 0;
}

}  // namespace p2s
