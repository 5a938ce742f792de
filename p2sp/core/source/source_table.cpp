/*
 * Fills records in a task's source slots and carries URL sources through the life of their
 * threads. AddSource leaves a URL record ready without a thread; StartSourceThread resets the
 * values of one attempt and launches SourceThreadProc, which chooses the client by URL kind and
 * signals the task when it is done. StopSource only asks for the end, and WaitSourceThread
 * collects it. The thread count, the hosting-site list and the socket and log locks are statics,
 * shared by all tasks in the process.
 */
#include "source_table.h"

#include "download_task.h"
#include "engine_settings.h"
#include "ftp_client.h"
#include "http_client.h"
#include "p2s_env.h"
#include "p2s_sys.h"
#include "url.h"
#include "url_text.h"

namespace p2s {
namespace {

struct ThreadCount {
    ThreadCount() { InitializeCriticalSection(&lock); }
    CRITICAL_SECTION lock;
    LONG count = 0;
};
ThreadCount& Threads() {
    static ThreadCount t;
    return t;
}

// Allocated once and never freed, so the lock stays usable for threads that still run while static
// objects are being destroyed.
CRITICAL_SECTION& SocketLock() {
    static CRITICAL_SECTION* lock = [] {
        auto* l = new CRITICAL_SECTION;
        InitializeCriticalSection(l);
        return l;
    }();
    return *lock;
}

std::vector<uint32_t>& Sites() {
    static std::vector<uint32_t> sites;
    return sites;
}

void AddThreads(LONG n) {
    EnterCriticalSection(&Threads().lock);
    Threads().count += n;
    LeaveCriticalSection(&Threads().lock);
}

}  // namespace

LONG RunningSourceThreads() {
    EnterCriticalSection(&Threads().lock);
    const LONG n = Threads().count;
    LeaveCriticalSection(&Threads().lock);
    return n;
}

CRITICAL_SECTION& ProtocolLogLock() {
    static CRITICAL_SECTION* lock = [] {
        auto* l = new CRITICAL_SECTION;
        InitializeCriticalSection(l);
        return l;
    }();
    return *lock;
}

void AppendProtocolLog(SourceRecord& s, const std::string& text, size_t limit) {
    EnterCriticalSection(&ProtocolLogLock());
    // The size is tested before the text is added, so the log can pass the limit by one text. The
    // next call then drops the whole old log, not just its beginning.
    if (s.protocolLog.size() > limit) s.protocolLog.clear();
    s.protocolLog += text;
    LeaveCriticalSection(&ProtocolLogLock());
}

std::string CopyProtocolLog(const SourceRecord& s) {
    EnterCriticalSection(&ProtocolLogLock());
    std::string copy = s.protocolLog;
    LeaveCriticalSection(&ProtocolLogLock());
    return copy;
}

// The slots keep their numbers: shutting down makes a blocked call on the socket return, and the
// close is left to CloseSourceSocket. Zero marks an unused slot.
void ShutSourceSockets(SourceRecord& s) {
    EnterCriticalSection(&SocketLock());
    if (s.controlSocket) shutdown(s.controlSocket, SD_BOTH);
    if (s.dataSocket) shutdown(s.dataSocket, SD_BOTH);
    LeaveCriticalSection(&SocketLock());
}

void CloseSourceSocket(SOCKET* slot) {
    EnterCriticalSection(&SocketLock());
    CloseSocket(slot);
    LeaveCriticalSection(&SocketLock());
}

void SetHostingSites(const std::vector<uint32_t>& sites) { Sites() = sites; }
std::vector<uint32_t> HostingSiteList() { return Sites(); }

int IsHostingSite(uint32_t address) {
    for (uint32_t entry : Sites()) {
        // An entry with a zero top byte stands for 256 addresses: 0x00030201 matches 0x04030201 as
        // well as 0x09030201. Other entries must match in full.
        if ((entry >> 24) == 0) {
            if ((address & 0x00FFFFFFu) == entry) return 1;
        } else if (address == entry) {
            return 1;
        }
    }
    return 0;
}

// Appends a record and gives its index, or -1 when the slots are full. The first record added with
// fromMainUrl equal to 1 becomes the main source and has no parent, whatever parentIndex says.
int AddSource(DownloadTask& task, int fromMainUrl, std::string url, std::string referrer, std::string user,
              std::string password, int parentIndex, uint32_t peerKey, int specialHost) {
    if (task.sourceCount >= kSourceSlots) return -1;
    const int i = task.sourceCount;
    SourceRecord& s = task.sources[i];
    if (fromMainUrl == 1 && task.mainSourceIndex < 0) {
        task.mainSourceIndex = i;
        s.isMain = 1;
        s.parentIndex = -1;
    } else {
        s.isMain = 0;
        s.parentIndex = parentIndex;
    }
    s.fromMainUrl = fromMainUrl;
    if (fromMainUrl) {
        int before = 0;
        // sourceCount does not yet include this record, so the first one from the main URL gets
        // ordinal 1, the second 2.
        for (int k = 0; k < task.sourceCount; ++k)
            if (task.sources[k].fromMainUrl) ++before;
        s.mainOrdinal = 1 + before;
    }
    s.peerFlag = peerKey != 0 ? 1 : 0;
    UrlParts parts;
    ParseUrl(url, &parts);
    std::string host = parts.host;
    ToLowerText(&host);
    s.specialHost = (!host.empty() && host == Hosts().areaLookupHost) ? 1 : specialHost;
    s.currentUrl = s.firstUrl = url;
    s.referrer = referrer;
    s.userName = user;
    s.password = password;
    s.fileName = task.fileName;
    s.saveDir = task.saveDir;
    s.task = &task;
    s.proxy = task.proxy;
    s.hold = 1;
    s.running = 1;
    s.rangeStart = 0;
    s.rangeEnd = kOpenEnd;
    s.expectedSize = 0;
    s.simpleMode = 0;
    s.peerKey = peerKey;
    s.peerReleased = s.urlPresent = 0;
    s.ClearPeerSide();
    s.wordA = s.wordB = s.wordC = 0;
    s.mainWord = task.sources[0].mainWord;
    if (fromMainUrl && !task.cookie.empty()) HttpSourceClient::StoreCookies(&s.cookies, {task.cookie});
    task.sourceThreads[i] = nullptr;
    if (s.peerFlag) {
        // For a peer this call only resets the record and returns null. It also sets the state to
        // ready, so the connected state has to be written after it.
        task.sourceThreads[i] = StartSourceThread(i, task);
        s.lastStartTick = TickMs();
        s.state = kSourceConnected;
        s.urlPresent = url.empty() ? 0 : 1;
    }
    // Raised last, so that loops bounded by sourceCount do not take in a half-filled record.
    task.sourceCount = i + 1;
    return i;
}

// Returns null for a bad index, a peer, a task that is stopping or a thread that could not be
// created. The record must be complete before the thread is created, because from then on the
// thread writes it.
HANDLE StartSourceThread(int index, DownloadTask& task) {
    if (index < 0 || index >= kSourceSlots) return nullptr;
    SourceRecord& s = task.sources[index];
    ++s.attempts;
    s.startState = kSourceConnect;
    s.connectionMsAtStart = s.connectionMs;
    s.state = kSourceReady;
    // Counts this attempt alone, unlike totalBytes, which is kept; ReviewSources judges a failure
    // by it.
    s.rangeBytes = 0;
    s.fileChanged = s.lastStatus = 0;
    s.reportedSize = 0;
    s.contentType.clear();
    s.task = &task;
    s.address = 0;
    s.running = 1;
    if (s.peerFlag) {
        s.hostName.clear();
        return nullptr;
    }
    UrlParts parts;
    ParseUrl(s.currentUrl, &parts);
    s.hostName = parts.host;
    if (IsNoHandle(s.stopEvent)) s.stopEvent = CreateManualEvent();
    if (IsNoHandle(s.wakeEvent)) s.wakeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    // The event is reused between attempts, and a signal left from the last StopSource would end
    // the new connection at once.
    SetEventState(s.stopEvent, false);
    if (IsNoHandle(task.stopEvent) || WaitEvent(task.stopEvent, 0)) return nullptr;
    // Counted before the thread exists, since the thread takes itself off the count at its end and
    // a short one could otherwise do so first. A failed creation takes the count back.
    AddThreads(1);
    HANDLE thread = StartThread(SourceThreadProc, &s);
    if (IsNoHandle(thread)) {
        AddThreads(-1);
        return nullptr;
    }
    return thread;
}

DWORD WINAPI SourceThreadProc(void* argument) {
    NameCurrentThread("p2sp_protocol");
    auto* s = static_cast<SourceRecord*>(argument);
    s->statusText.clear();
    s->state = s->startState;
    s->lastStartTick = TickMs();
    switch (UrlKind(s->currentUrl)) {
    case kUrlFtp: {
        FtpSourceClient client;
        client.Run(s);
        break;
    }
    case kUrlHttp: {
        HttpSourceClient client;
        client.Run(s);
        break;
    }
    default:
        // No client handles this kind of URL. The stop state lets ReviewSources retire a further
        // URL for good.
        s->state = kSourceStop;
        if (s->task) {
            const std::wstring url = AnsiToWide(DisplayUrl(s->currentUrl));
            s->task->TaskLog(32, s->mainOrdinal,
                             UseChineseMessages() ? L"\x7f51\x5740\x9519\x8bef\x6216\x534f\x8bae\x4e0d\x652f\x6301\xff1a%ls\n"
                                                  : L"Protocol not supported : %ls\n",
                             url.c_str());
        }
        break;
    }
    if (s->task) SetEventState(s->task->changeEvent, true);
    AddThreads(-1);
    return 0;
}

void StopSource(int index, DownloadTask& task) {
    if (index < 0 || index >= kSourceSlots) return;
    SourceRecord& s = task.sources[index];
    // Without a stop event the record has had no thread yet, so there is nothing to end.
    if (IsNoHandle(s.stopEvent) || s.peerFlag) return;
    SetEventState(s.stopEvent, true);  // first: a client that sees the flag drop finds it set
    s.running = 0;
    ShutSourceSockets(s);
}

void WaitSourceThread(DownloadTask& task, int index) {
    // A reference, so that closing clears the slot in the table itself. The wait has no time
    // limit: without a StopSource beforehand it lasts as long as the transfer does.
    HANDLE& thread = task.sourceThreads[index];
    if (IsNoHandle(thread)) return;
    WaitForSingleObject(thread, INFINITE);
    CloseHandleSlot(&thread);
}

}  // namespace p2s
