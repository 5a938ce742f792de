/*
 * Settles, restarts and multiplies a task's URL connections, and divides bandwidth among them.
 * ReviewSources takes a URL record whose thread has ended, closes the handle, hands back its range
 * and turns the end state into a restart, a ready record or a final stop, adjusting score and
 * back-off on the way. RestartSources later starts ready records once their wait is over, and
 * AddConnections copies a URL that delivers into child records. An empty slot in sourceThreads is
 * what these steps share: the review empties it, and a start needs it empty.
 */
#include "source_manager.h"

#include "data_intake.h"
#include "download_task.h"
#include "engine_settings.h"
#include "mirror_search.h"
#include "part_check.h"
#include "p2s_env.h"
#include "p2s_sys.h"
#include "peerweave.h"
#include "source_table.h"
#include "url.h"
#include "url_text.h"

#include <cwchar>

namespace p2s {
namespace {

const wchar_t kBadRedirect[] = L"\x91cd\x5b9a\x5411\x5230\x975e\x6cd5\x5730\x5740";  // 重定向到非法地址

// A missing handle counts as ended, so records that were not started pass too; ReviewSources sorts
// those out by their state.
bool Signalled(HANDLE thread) { return IsNoHandle(thread) || WaitThread(thread, 0); }

bool EndsWithNoCase(const std::wstring& text, const wchar_t* end) {
    const size_t n = wcslen(end);
    return text.size() >= n && _wcsicmp(text.c_str() + text.size() - n, end) == 0;
}

// A start that fails leaves the slot null and the state at ready, so a later RestartSources can
// try the record again.
void Start(DownloadTask& t, int i) { t.sourceThreads[i] = StartSourceThread(i, t); }

}  // namespace

bool HasCachePort(const std::string& url) {
    if (url.size() < 2) return false;
    return url.find(":9203/", 1) != std::string::npos || url.find(":9204/", 1) != std::string::npos;
}

void RestartSources(DownloadTask& t, int force) {
    if (t.delayedMirrors && t.doneBytes < 16384 && TickMs() - t.startTick > 15000) t.mirrorSwitch = 1;
    if (InterlockedCompareExchange(&t.stopFlag, 0, 0)) return;
    const uint32_t now = TickMs();
    for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
        SourceRecord& s = t.sources[i];
        if (s.peerFlag) continue;
        // The switch holds back the further URLs; the main URL and its copies always run.
        if (!t.mirrorSwitch && !s.fromMainUrl) continue;
        // The count covers the threads of all tasks in the process. Once it reaches the limit no
        // later record could start either, hence break and not continue.
        if (RunningSourceThreads() >= Engine().runningConnectionLimit) break;
        if (!force && s.hostingSite) continue;
        if (s.state != kSourceReady && s.state != kSourceRedirect) continue;
        if (!IsNoHandle(t.sourceThreads[i])) continue;
        if (IsDroppedSource(t, i)) continue;
        // The wait is 20 seconds per failure in a row, at most ten minutes: a back-off of 3 waits
        // 60 s, and from 30 on it stays at 600 s. A first attempt does not wait.
        int wait = s.backOff * 20;
        if (wait > 600) wait = 600;
        if (s.attempts == 0 || now - s.lastStartTick >= static_cast<uint32_t>(wait) * 1000u) Start(t, i);
    }
}

void AddConnections(DownloadTask& t) {
    // Taken once, because AddSource raises sourceCount inside the loop.
    const int count = t.sourceCount;
    for (int i = 0; i < count && i < kSourceSlots; ++i) {
        SourceRecord& s = t.sources[i];
        if (s.peerFlag || s.parentIndex != -1 || s.transferCoding == "chunked") continue;
        // The limit counts the URL's own record plus its children. For a hosting site n is already
        // 1, so the test n < 1 fails and it gets no child.
        int limit = 5;
        if (s.isMain) limit = t.maxConnections;
        if (s.hostingSite) limit = 1;
        int n = 0;
        bool allDelivered = true;
        for (int k = 0; k < t.sourceCount && k < kSourceSlots; ++k) {
            if (k != i && t.sources[k].parentIndex != i) continue;
            ++n;
            if (t.sources[k].totalBytes == 0) allDelivered = false;
        }
        // Growth is one connection per pass. With a limit of 5 and two children that have all
        // delivered, n is 3 and a fourth is added; its own zero total then blocks the next one
        // until it delivers.
        if (allDelivered && n > 0 && n < limit)
            AddSource(t, s.fromMainUrl, s.currentUrl, s.referrer, s.userName, s.password, i, 0, s.specialHost);
    }
}

// Gives 1 only while another URL source with such a port is downloading, so the answer for the
// same record can change from one turn to the next.
int IsCachePortSource(DownloadTask& t, int index) {
    if (index < 0 || index >= kSourceSlots || !HasCachePort(t.sources[index].currentUrl)) return 0;
    for (int k = 0; k < t.sourceCount && k < kSourceSlots; ++k) {
        const SourceRecord& o = t.sources[k];
        if (k == index || o.peerFlag || o.state != kSourceDownload) continue;
        if (HasCachePort(o.currentUrl)) return 1;
    }
    return 0;
}

void ReviewSources(DownloadTask& t) {
    const bool stopping = InterlockedCompareExchange(&t.stopFlag, 0, 0) != 0;
    for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
        SourceRecord& s = t.sources[i];
        // A peer has no connection thread: its record is the peer bridge's.
        if (s.peerFlag || !Signalled(t.sourceThreads[i])) continue;
        if (IsNoHandle(t.sourceThreads[i]) && s.state == kSourceReady) continue;
        CloseHandleSlot(&t.sourceThreads[i]);
        // The range goes back to whoever gave it out: the caller in range mode, otherwise the
        // block table, where owner numbers are the source index plus 1. Ends are inclusive, so
        // 1000 to 1999 is returned as 1000 bytes; an open end is -1 and is not reported.
        if (t.rangeContext != 0 && t.rangeReturnCallback) {
            if (s.rangeEnd > 0) {
                const int64_t count = s.rangeEnd - s.rangeStart + 1;
                t.rangeReturnCallback(t.rangeContext, i, s.rangeStart, static_cast<int>(count));
            }
        } else {
            t.blocks.HandRunBack(i + 1);
        }
        const SourceRecord& main = t.sources[t.mainSourceIndex >= 0 ? t.mainSourceIndex : 0];
        // A further URL that has arrived at the main source's address would only duplicate it, so
        // it is stopped here instead of being restarted below.
        if ((s.state == kSourceRedirect || s.state == kSourceError) && !s.fromMainUrl && &s != &main &&
            s.currentUrl == main.currentUrl)
            s.state = kSourceStop;
        if (s.state == kSourceRedirect && IsCachePortSource(t, i)) s.state = kSourceStop;
        if (s.state == kSourceRedirect) {
            UrlParts parts;
            ParseUrl(s.currentUrl, &parts);
            if (parts.path == "/") {
                s.state = kSourceStop;
                s.statusText = kBadRedirect;
                // A negative score bars the source from PickFastSource, and the later
                // multiplications cannot make it positive again.
                s.score = -1.0;
            } else if (!stopping) {
                Start(t, i);
                if (i == 0) QueueMirrorQuery(t, s.currentUrl);
                continue;
            }
        }
        if (s.state == kSourceDone) {
            s.backOff = 0;
            s.score *= 1.25;
            // While the task stops nothing starts again; the next finish turn restarts it.
            if (!stopping && !IsDroppedSource(t, i)) Start(t, i);
            continue;
        }
        // For a further URL this is final, since RestartSources accepts only ready and redirect.
        // The main source is never given up this way: it either restarts the whole task or is
        // treated as an error and retried.
        if (s.state == kSourceStop) {
            if (!s.isMain) {
                s.score = -1.0;
            } else {
                const bool pageName = EndsWithNoCase(t.fileName, L".htm") || EndsWithNoCase(t.fileName, L".txt") ||
                                      EndsWithNoCase(t.fileName, L".html");
                if (t.rangeContext == 0 && t.callerSize == 0 && s.fileChanged == 1 &&
                    (s.reportedSize > 131072 || !s.dispositionName.empty() || pageName)) {
                    InterlockedExchange(&t.stopFlag, 1);
                    ReleasePeerSources(t);
                    t.TaskLog(32, 0,
                              UseChineseMessages()
                                  ? L"\x8d44\x6e90\x5185\x5bb9\x4e0d\x540c\xff0c\x4ee5\x4e3b\x6e90\x4e3a\x51c6\x91cd\x65b0\x4e0b\x8f7d"
                                  : L"File changed , use original url only");
                    t.peerDataAllowed = 0;
                    InterlockedExchange(&t.restartFlag, 1);
                    // The part hashes describe the former content and would reject the new file's
                    // data.
                    t.fileIndex.partHashes.clear();
                } else {
                    s.state = kSourceError;
                }
            }
        }
        if (s.state == kSourceError) {
            ++s.backOff;
            s.state = kSourceReady;
            s.lastStartTick = TickMs();
            // An attempt that brought no bytes halves the score, one that brought some keeps three
            // quarters. A child that never delivers goes 1.0, 0.5, 0.25, 0.125 and is written off
            // at the third failure, the first value below 0.25.
            s.score *= s.rangeBytes == 0 ? 0.5 : 0.75;
            if (s.parentIndex != -1 && s.totalBytes == 0 && s.score < 0.25) s.score = -1.0;
        } else if (s.state == kSourceCancel) {
            s.state = kSourceReady;
            s.lastStartTick = TickMs();
        }
    }
}

// Picks the connected source of highest rank that still waits on its running flag, or -1. On equal
// rank a later source replaces the best so far only if that one is a child of the main source.
int PickFastSource(DownloadTask& t) {
    const int d = t.sourcesWithData;
    const bool ruled = t.sourceCount > 3;
    int best = -1;
    for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
        const SourceRecord& s = t.sources[i];
        if (s.peerFlag || s.state != kSourceConnected || s.running != 1 || s.score < 0) continue;
        if (IsNoHandle(t.sourceThreads[i])) continue;
        if (ruled) {
            const bool data = s.totalBytes > 0;
            // The more sources have delivered, the more an untried one must show: below 5 any
            // score will do, from 5 to 9 it must exceed 0.25, from 10 on 0.5. Having data of its
            // own is enough in each case.
            if (d >= 10 ? !(s.score > 0.5 || data) : !(d < 5 || s.score > 0.25 || data)) continue;
        }
        if (best < 0 || s.rank > t.sources[best].rank) {
            best = i;
        } else if (s.rank == t.sources[best].rank && t.sources[best].parentIndex == t.mainSourceIndex &&
                   t.mainSourceIndex >= 0) {
            best = i;
        }
    }
    return best;
}

// Considers only sources that own blocks, peers included, and gives -1 if there are none. The lock
// spans the scan so that ownership cannot shift between two counts; on equal totals the higher
// index wins.
int PickSlowSource(DownloadTask& t) {
    int slow = -1;
    t.blocks.Lock();
    for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
        if (t.blocks.CountOwned(i + 1) <= 0) continue;
        if (slow < 0 || t.sources[i].totalBytes <= t.sources[slow].totalBytes) slow = i;
    }
    t.blocks.Unlock();
    return slow;
}

int HostingSiteLimit(DownloadTask& t) {
    int64_t traffic = t.meterAll.Rate();
    if (t.externalSpeed != 0) traffic = t.externalSpeed;
    int64_t hosting = 0;
    for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
        SourceRecord& s = t.sources[i];
        if (s.hostingSite && !s.peerFlag && s.state == kSourceDownload) hosting += s.speedMeter.Rate();
    }
    t.hostingSpeed = static_cast<int>(hosting);
    // Hosting traffic is taken off twice, so what remains is the other traffic less the hosting
    // share. With 200,000 in total and 80,000 of it... hosting at 40,000, 120,000 remains and the
    // allowance is 33,600 bytes a second.
    traffic -= 2 * hosting;
    if (traffic < 65536) return 52428800;
    if (traffic < 153600 && 153600 - traffic > 10240) return static_cast<int>(153600 - traffic);
    return 10240;
}

void ApplyHostingSiteLimit(DownloadTask& t, int32_t* last) {
    const int a = HostingSiteLimit(t);
    t.hostingConnectionLimit = a > 0 ? a / 2 : 0;
    // The hosting sites share one 500 ms window: a bytes a second between them.
    t.hostingRateWindow.limit = a >= 52428800 ? 0 : a / 2;
    if (a != *last) {
        if (a > 10240)
            t.TaskLog(80, 0, L"\x6258\x7ad9\x9650\x901f %d KB/s", a / 1024);
        else
            t.TaskLog(80, 0, L"\x6258\x7ad9\x7981\x7528");
        *last = a;
    }
    // At the floor of 10,240 the allowance means none at all, so running hosting connections are
    // ended rather than slowed.
    if (a > 10240) return;
    for (int i = 0; i < t.sourceCount && i < kSourceSlots; ++i) {
        SourceRecord& s = t.sources[i];
        if (!s.hostingSite || IsNoHandle(t.sourceThreads[i])) continue;
        const std::wstring host = AnsiToWide(s.hostName);
        t.TaskLog(80, 0, L"\x65ad\x6389\x6258\x7ad9\x8fde\x63a5 %ls", host.c_str());
        StopSource(i, t);
    }
}

void SetTaskSpeedLimit(DownloadTask& t, int limit) {
    int64_t urlShare = 0, peerShare = 0;
    if (limit >= 1 && limit <= 20971520) {
        urlShare = peerShare = limit / 2;
        const int64_t a = t.meterUrl.Rate(), b = t.meterPeer.Rate();
        if (a != 0 || b != 0) {
            // Each side gets a share in proportion to its present rate, or half while both are
            // idle. A limit of 100,000 with URLs at 30,000 and peers at 10,000 gives 75,000 and
            // 25,000. The product is formed in 64 bits because it can exceed 32.
            urlShare = static_cast<int64_t>(limit) * a / (a + b);
            peerShare = static_cast<int64_t>(limit) * b / (a + b);
        }
    }
    // The URL sources share one 500 ms window: urlShare bytes a second between them.
    t.rateWindow.limit = urlShare > 0 ? static_cast<int32_t>(urlShare / 2) : 0;
    if (t.peerTask) p2p_task_limit_speed(t.peerTask, static_cast<int>(peerShare));
}

}  // namespace p2s
