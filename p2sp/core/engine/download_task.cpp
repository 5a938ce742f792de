/*
 * Holds one download's life from the caller's side: settings are copied in, a pass is prepared and
 * its main thread started, threads are stopped in order, and figures are worked out and copied
 * back. Start stores the parameters and calls Launch, which resets the run state and source
 * records and then either finishes at once or starts the thread running TaskThreadProc. Sources
 * add bytes to their records and the block table; UpdateProgress or UpdateSimpleProgress turns
 * these into totals, and FillInfo copies the totals to the caller's structure. StopAsync only
 * signals, while StopAndWait also waits, and must finish before the task's memory goes. The log
 * queue has its own lock, and block table access here takes the table's lock.
 */
#include "download_task.h"

#include "engine_bindings.h"
#include "p2s_digest.h"
#include "p2s_env.h"
#include "p2s_file.h"
#include "p2s_text.h"
#include "peer_task.h"
#include "share_link.h"
#include "source_table.h"
#include "transfer_stats.h"
#include "url.h"
#include "url_text.h"

#include <cstdarg>
#include <cstring>
#include <cstdio>
#include <cwchar>

namespace p2s {
namespace {

const wchar_t kDiskFull[] = L"\x78c1\x76d8\x5269\x4f59\x7a7a\x95f4\x4e0d\x8db3";  // "disk space is low"

// Reads a fixed-size field that may be filled to its last character without a terminator: wcsnlen
// stops at the capacity, so nothing past the field is read.
std::wstring Field(const wchar_t* text, size_t capacity) { return std::wstring(text, wcsnlen(text, capacity)); }

// At most capacity - 1 characters and a terminator; the rest of the field zero.
void CopyField(wchar_t* field, size_t capacity, const std::wstring& text) {
    // With a capacity of 260 and a text of 300 characters, 259 are copied and the last place keeps
    // its zero. The capacity must be at least 1, since capacity - 1 is unsigned.
    const size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    wmemset(field, 0, capacity);
    wmemcpy(field, text.data(), n);
}

bool IsHostProgram(const wchar_t* name) { return _wcsicmp(HostProgramFileName().c_str(), name) == 0; }

}  // namespace

const std::wstring& DataFileExtension() {
    static const std::wstring ext = L".vqtp";
    return ext;
}
const std::wstring& ResumeFileExtension() {
    static const std::wstring ext = L".vqre";
    return ext;
}

// The locks come first, as logging and the threads rely on them. Each source record gets its own
// index and a pointer back to the task, which Launch must set again whenever it replaces a record.
DownloadTask::DownloadTask() {
    InitializeCriticalSection(&logLock_);
    InitializeCriticalSection(&allocLock);
    InitializeCriticalSection(&searchLock);
    for (int i = 0; i < kSourceSlots; ++i) {
        sources[i].ownIndex = i;
        sources[i].task = this;
    }
    stopEvent = CreateManualEvent();
    changeEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

// Threads end before anything they use is closed, and the locks go last because TaskLog still
// needs logLock_ while the threads wind down. The per-source events are closed here too, since
// StopAndWait leaves them open when it found no main thread handle.
DownloadTask::~DownloadTask() {
    StopAndWait();
    StopAndWaitSources();
    DeletePeerTask(*this);  // one left by a main thread that never ran to its end
    for (SourceRecord& s : sources) {
        CloseHandleSlot(&s.stopEvent);
        CloseHandleSlot(&s.wakeEvent);
        CloseSourceSocket(&s.controlSocket);
        CloseSourceSocket(&s.dataSocket);
    }
    CloseHandleSlot(&stopEvent);
    CloseHandleSlot(&changeEvent);
    CloseSocket(&reportSocket);
    DeleteCriticalSection(&searchLock);
    DeleteCriticalSection(&allocLock);
    DeleteCriticalSection(&logLock_);
}

// Polls without blocking. Once the thread has ended, this call also closes its handle, so a later
// StopAndWait sees no main thread and skips that part of its work.
bool DownloadTask::MainThreadRunning() {
    if (IsNoHandle(mainThread)) return false;
    if (!WaitThread(mainThread, 0)) return true;
    CloseHandleSlot(&mainThread);
    return false;
}

// Takes the caller's values over and launches a pass. It can also write to params: a URL ending in
// the player marker turns player_mode 0 into 1 in the caller's own structure.
void DownloadTask::Start(st_TASK_PARAMS& params) {
    const std::wstring wideUrl = Field(params.url, 2084);
    const std::string ansiUrl = WideToAnsi(wideUrl);
    std::string ansiReferrer = WideToAnsi(Field(params.referrer, 2084));

    saveDir = Field(params.save_dir, 260);
    if (!saveDir.empty()) {
        saveDir = NormalizeFolder(saveDir);
        MakeFolderPath(saveDir);
    }
    callerName = Field(params.caller_name, 260);
    // wcschr also matches the terminator when asked for a zero character, hence the second test on
    // c.
    for (wchar_t& c : callerName)
        if (wcschr(L"\"\\/*:><|", c) && c) c = L'_';
    reservedText = Field(params.reserved_text, 260);
    hold = params.hold;

    // A task whose main thread still runs takes only the folder, caller name, reserved text and
    // hold mark set above. Its clock restarts, and the URL and switches of the running pass stay
    // as they are.
    if (MainThreadRunning()) {
        startTick = TickMs();
        return;
    }

    // The companion name is the MD5 of the whole URL text as the caller gave it, before the tab
    // split and normalizing, so changing that order would look for a different file. It is kept
    // only if that file is already in the save folder.
    unsigned char digest[16];
    Md5Buffer(ansiUrl.data(), ansiUrl.size(), digest);
    companionName = AnsiToWide(DigestText(digest, 16)) + L".cmp";
    if (!FileExists(saveDir + companionName)) companionName.clear();

    std::string first = ansiUrl;
    urlList.clear();
    SplitByTab(ansiUrl, &urlList);
    // Only a list of two or more URLs replaces the text by its first entry; a single URL is used
    // as given.
    if (urlList.size() >= 2) first = urlList.front();
    NormalizeUrl(&first);
    NormalizeUrl(&ansiReferrer);
    url = first;
    referrer = ansiReferrer;

    userName = WideToAnsi(Field(params.user_name, 64));
    password = WideToAnsi(Field(params.password, 64));
    cookie = WideToAnsi(Field(params.cookie, 4096));
    fileName = Field(params.file_name, 260);
    // A name from the caller asks for a resume. Launch drops the name again if HasResume finds
    // nothing to resume.
    resumeRequested = fileName.empty() ? 0 : 1;

    keepResumeRanges = params.keep_resume_ranges;
    maxConnections = params.max_connections;
    autoNaming = params.no_auto_naming == 0;
    hold = params.hold;
    peerSwitch = params.use_peers;
    mirrorSwitch = params.use_mirrors;
    mainSourceOnly = params.main_source_only;
    overwrite = params.overwrite;
    rangeContext = params.range_context;
    dataCallback = params.data_callback;
    rangeRequestCallback = params.range_request_callback;
    rangeReturnCallback = params.range_return_callback;
    state = 1;
    completeIfExists = params.complete_if_exists;
    delayedMirrors = params.delayed_mirrors;
    statWordA = params.stat_word_a;
    statWordB = params.stat_word_b;
    statWordBCopy = params.stat_word_b;
    // The order matters: mainSourceOnly cancels delayedMirrors before delayedMirrors can clear
    // mirrorSwitch. With all three set to 1 by the caller, delayedMirrors ends at 0 and
    // mirrorSwitch stays 1.
    if (mainSourceOnly) delayedMirrors = 0;
    if (delayedMirrors) mirrorSwitch = 0;

    // This marker counts anywhere in the URL text and overrides both switches, while the player
    // marker below counts only at the very end.
    if (ansiUrl.find("#NOVQP2SP") != std::string::npos) mirrorSwitch = peerSwitch = 0;

    const std::string playerMarker = "&vqplayer_init";
    if (ansiUrl.size() >= playerMarker.size() &&
        ansiUrl.compare(ansiUrl.size() - playerMarker.size(), playerMarker.size(), playerMarker) == 0 &&
        params.player_mode == 0)
        params.player_mode = 1;
    // Player mode uses one connection and no mirrors, whatever the caller set. Any value other
    // than 1 is treated as off.
    if (params.player_mode == 1) {
        mirrorSwitch = 0;
        playerMode = 1;
        playerReport = 1;
        liveStartMark = 1;
        maxConnections = 1;
    } else {
        playerMode = playerReport = 0;
        liveStartMark = 0;
    }

    // Cleared before Launch, which takes a nonzero fileSizeCopy as the file size when fileSize is
    // 0.
    fileSizeCopy = doneBytesCopy = 0;
    allocated = 0;
    // A held task starts without a name or folder, so in Launch neither the resume check nor the
    // test for an already complete file applies.
    if (hold) {
        fileName.clear();
        saveDir.clear();
        callerName.clear();
        resumeRequested = 0;
    }
    if (Engine().p4s == 0) {
        peerSwitch = 0;
        mainSourceOnly = 1;
    }
    externalSpeed = 0;
    diskFullMark = 0;
    Launch();
}

// Starts one pass from the stored settings, and does nothing while a main thread runs. It can
// return without starting a thread: state 2 then means failure and state 5 means the file was
// already complete.
void DownloadTask::Launch() {
    if (MainThreadRunning()) return;
    dataFilePath.clear();
    EnterCriticalSection(&logLock_);
    log_.clear();
    LeaveCriticalSection(&logLock_);
    recordMode = 0;
    elapsedSeconds = earlierElapsed = 0;
    sourceCount = ownSources = ownUrlSources = downloading = sourcesWithData = 0;
    urlSourcesWithData = peersWithData = sourceFigure = 0;
    for (int i = 0; i < kCounterCount; ++i) runCounters[i] = earlierCounters[i] = 0;
    runPeerBytes = runRefetchedBytes = peerBytes = 0;
    peerEvent = 0;
    peerTaskStarted = 0;
    // Flag and event are the two forms of the same stop signal and are cleared together; either
    // one left set would end the new pass at once.
    InterlockedExchange(&stopFlag, 0);
    SetEventState(stopEvent, false);

    const EngineSettings& engine = Engine();
    // Any negative limit becomes -1, and a wait of 0 becomes 1.
    reconnectLimit = engine.reconnectLimit >= 0 ? engine.reconnectLimit : -1;
    reconnectWait = engine.reconnectWait ? engine.reconnectWait : 1;
    proxy = &engine.proxy;
    startTime = NowSeconds();
    // Only a finished figure is taken back; a partial one stays visible until the next progress
    // update.
    if (progress == 1.0) progress = 0.0;
    statusText.clear();
    mainSourceIndex = -1;
    lastDataTick = startTick = TickMs();

    mainUrl = url;
    urlKind = UrlKind(mainUrl);
    // Once cleared here, the name is filled again below from the share link or the URL.
    if (!fileName.empty() && !HasResume(*this)) fileName.clear();

    if (urlKind == kUrlShareLink) {
        shareLinkText = mainUrl;
        ShareLinkInfo link;
        ParseShareLink(mainUrl, &link);
        if (fileName.empty()) fileName = AnsiToWide(link.fileName);
        fileSize = callerSize = static_cast<uint64_t>(link.fileSize);
        callerFileIdText = link.hash;
        // A share link must carry its size. Without one the task fails here, before any thread
        // starts.
        if (link.fileSize == 0) {
            state = 2;
            return;
        }
    } else {
        callerFileIdText.clear();
        shareLinkText.clear();
        callerSize = 0;
        if (fileName.empty()) fileName = AnsiToWide(FileNameFromUrl(mainUrl));
    }
    // A pass launched again without Start can take the size last shown to the caller.
    if (fileSize == 0 && fileSizeCopy != 0) fileSize = fileSizeCopy;
    stateAtStart = state;

    meterAll.Reset();
    hostingConnectionLimit = 153600;
    externalSpeed = 0;

    const int logOn = IsHostProgram(L"swarmclient.exe") ? 1 : 0;
    // Threads left from the last pass still use their records: they end before the reset.
    StopAndWaitSources();
    statsList.Clear();
    // The assembly has a file size of 0 until ResetBlocks gives it the real one.
    SetUpAssembly(&assembly, BlockScheduler::kBlockSize, 0);
    droppedBytes = specialHostBytes = 0;
    firstDataTime = 0;
    peersPresent = 0;
    writeThroughMade = 0;
    // The whole record is replaced, so the sockets are closed first and the two event handles
    // carried over; otherwise the assignment would lose them. The links to the slot, the task and
    // the shared meter are then set again.
    for (int i = 0; i < kSourceSlots; ++i) {
        SourceRecord& s = sources[i];
        HANDLE event = s.stopEvent;
        HANDLE wake = s.wakeEvent;
        CloseSourceSocket(&s.controlSocket);
        CloseSourceSocket(&s.dataSocket);
        s = SourceRecord();
        s.stopEvent = event;
        s.wakeEvent = wake;
        s.ownIndex = i;
        s.task = this;
        s.rateMeter = &meterAll;
        s.protocolLogOn = logOn;
        s.speedMeter.Reset(1000);
        s.networkTimeoutMs = 60000;
        s.keepAlive = 1;
    }
    // A task held to its main URL without a caller's size asks the index server nothing.
    fileIndex.kind = mainSourceOnly && callerSize == 0 ? 0 : 4;
    if (fileIndex.kind == 0) searchState = 0;
    damageCounts.clear();
    blocks.Lock();
    droppedPeers.clear();
    blocks.Unlock();

    if (completeIfExists && !saveDir.empty()) {
        const std::wstring path = saveDir + fileName;
        const uint64_t size = FileSizeOf(path);
        // An empty name would make the path the folder itself, and a size of 0 would make size - 1
        // below wrap round to a huge number.
        if (!fileName.empty() && FileExists(path) && size > 0) {
            if (!ResetBlocks(size)) return;
            blocks.Lock();
            // Ranges include their last byte: a file of 100 bytes is marked as 0 to 99.
            blocks.MarkRangesDone({{0, size - 1}});
            blocks.Unlock();
            dataFilePath = path;
            fileSizeCopy = fileSize = size;
            doneBytes = doneBytesCopy = size;
            progress = 1.0;
            state = 5;
            return;
        }
    }
    mainThread = StartThread(TaskThreadProc, this);
}

// Only signals and does not wait for threads, so they may still run when it returns. It is made to
// be repeated: StopAndWait calls it again and again until the main thread has ended.
void DownloadTask::StopAsync() {
    for (int i = 0; i < kSourceSlots; ++i) StopSource(i, *this);
    dataCallback = nullptr;
    rangeRequestCallback = nullptr;
    rangeReturnCallback = nullptr;
    InterlockedExchange(&stopFlag, 1);
    SetEventState(stopEvent, true);
    CloseSocket(&reportSocket);
}

// Slots without a thread are skipped; the others are stopped and waited for one at a time.
void DownloadTask::StopAndWaitSources() {
    for (int i = 0; i < kSourceSlots; ++i) {
        if (IsNoHandle(sourceThreads[i])) continue;
        StopSource(i, *this);
        WaitSourceThread(*this, i);
    }
}

// Block table and assembly must agree on block size and file size, so both are set up here. On
// failure the assembly gets size 0 and the task goes to state 2; callers must check the result
// before using the table.
bool DownloadTask::ResetBlocks(uint64_t size) {
    blocks.Lock();
    const bool ok = blocks.Reset(size, 0, sources);
    blocks.Unlock();
    SetUpAssembly(&assembly, blocks.blockSize(), ok ? size : 0);
    if (!ok) {
        state = 2;
        statusText = L"file too large";
        TaskLog(16, 0, L"block table for %I64u bytes not available", size);
    }
    return ok;
}

// The peak only rises, so a slow second leaves it alone. The index is bounded by both sourceCount
// and the slot array.
void DownloadTask::StatisticsTick() {
    const int64_t now = NowSeconds();
    for (int i = 0; i < sourceCount && i < kSourceSlots; ++i) sources[i].stats.Tick(now);
    const int32_t rate = meterAll.Rate();
    if (rate > peakSpeed) peakSpeed = rate;
}

namespace {
// Writes the low byte first whatever the machine's order: 0x01020304 becomes 04 03 02 01. The
// vector must already reach at + 4, as nothing is grown here.
void Put32(std::vector<uint8_t>* out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) (*out)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
void Put64(std::vector<uint8_t>* out, size_t at, uint64_t v) {
    for (int i = 0; i < 8; ++i) (*out)[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
}  // namespace

std::vector<uint8_t> DownloadTask::AssembleStatistics() {
    // A pass too short for a statistics tick has no peak yet, so the present rate stands in.
    if (peakSpeed == 0) peakSpeed = meterAll.Rate();
    for (int i = 0; i < sourceCount && i < kSourceSlots; ++i) {
        SourceRecord& s = sources[i];
        if (s.stats.downloaded == 0 && s.stats.uploaded == 0) continue;
        s.stats.kind = 5;
        // The bits add up: a main URL source on a hosting site gives 64 + 128 = 192.
        s.stats.flags = static_cast<uint8_t>((s.peerFlag ? 32 : 0) | (s.fromMainUrl ? 64 : 0) | (s.hostingSite ? 128 : 0));
        s.stats.moreFlags |= 5;
        s.stats.SetId(s.peerKey);
        StatsSnapshot snapshot;
        s.stats.Snapshot(&snapshot);
        snapshot.address = s.peerFlag ? s.peerAddress : s.address;
        snapshot.port = s.peerFlag ? s.peerPort : s.portCopy;
        statsList.Merge(snapshot);
    }
    statsList.Prune();
    // Header, little-endian: kind, URL digest, sizes, times, counters and source counts.
    constexpr size_t kHeader = 159;
    // Counted after pruning, because the buffer's size and the count in the header must match the
    // entries that are copied out.
    const size_t count = statsList.Count();
    std::vector<uint8_t> out(kHeader + count * kSnapshotBytes, 0);
    out[0] = 3;
    unsigned char digest[16];
    Md5Buffer(mainUrl.data(), mainUrl.size(), digest);
    memcpy(&out[1], digest, 16);
    Put64(&out, 17, fileSize);
    Put64(&out, 25, doneBytes);
    Put64(&out, 33, static_cast<uint64_t>(startTime));
    Put64(&out, 41, static_cast<uint64_t>(firstDataTime));
    Put32(&out, 49, static_cast<uint32_t>(elapsedSeconds));
    Put32(&out, 53, static_cast<uint32_t>(peakSpeed));
    // Ten counters of eight bytes fill 57 to 136, and the next field starts at 137. Adding a
    // counter would overwrite the fixed offsets that follow.
    for (int i = 0; i < kCounterCount; ++i) Put64(&out, 57 + 8 * static_cast<size_t>(i), runCounters[i]);
    Put32(&out, 137, static_cast<uint32_t>(sourceCount));
    Put32(&out, 141, static_cast<uint32_t>(ownUrlSources));
    Put32(&out, 145, static_cast<uint32_t>(peersWithData));
    Put64(&out, 149, droppedBytes);
    Put32(&out, 155, static_cast<uint32_t>(count));
    if (count) statsList.CopyOut(out.data() + kHeader, count * kSnapshotBytes);
    return out;
}

void DownloadTask::StopAndWait() {
    // Remembered now because the handle is closed below, and the last step depends on it.
    const bool mainRan = !IsNoHandle(mainThread);
    if (mainRan) {
        // The stop is repeated every 100 ms until the main thread ends, so a source started in
        // between is stopped as well.
        StopAsync();
        while (!WaitThread(mainThread, 100)) StopAsync();
        CloseHandleSlot(&mainThread);
    }
    // The search thread ends with the stop event. It can outlive a main thread whose handle
    // was closed once it had ended (a look at whether it still runs does that): a task freed
    // without this wait has it running on freed memory.
    if (!IsNoHandle(mirrorThread)) {
        // Set again because StopAsync was not called if the main thread's handle was already gone.
        SetEventState(stopEvent, true);
        WaitForSingleObject(mirrorThread, INFINITE);
        CloseHandleSlot(&mirrorThread);
    }
    // The sockets are shut: each client sees its call fail and ends.
    StopAndWaitSources();
    if (!mainRan) return;
    // Safe to close only now that the source threads, which use these events, have been waited
    // for.
    for (int i = 0; i < kSourceSlots; ++i) {
        CloseHandleSlot(&sources[i].stopEvent);
        CloseHandleSlot(&sources[i].wakeEvent);
    }
}

void DownloadTask::SetStatusText(const std::wstring& text) { statusText = text; }

// Formats one message, sends it to the engine log and queues it line by line for GetTaskLog.
// "a\r\nb" becomes two entries with the same time stamp, and empty lines are dropped. Tasks with a
// range context and negative source numbers log nothing.
void DownloadTask::TaskLog(uint32_t level, int source, const wchar_t* format, ...) {
    if (rangeContext != 0 || source < 0) return;
    wchar_t text[4096];
    va_list args;
    va_start(args, format);
    _vsnwprintf(text, 4095, format, args);
    va_end(args);
    // _vsnwprintf writes no terminator when the text is cut off, so the last place is set by hand.
    text[4095] = 0;
    EngineLog(static_cast<int>(level), this, source, WideToAnsi(text));
    std::wstring message;
    for (const wchar_t* p = text; *p; ++p)
        if (*p != L'\r') message.push_back(*p);
    const std::wstring stamp = LocalTimeTextW() + L" ";
    EnterCriticalSection(&logLock_);
    // A queue that nobody reads is emptied as a whole at 1001 entries. The test runs once per
    // message, so one with many lines can go past that number.
    if (log_.size() >= 1001) log_.clear();
    size_t start = 0;
    for (;;) {
        const size_t end = message.find(L'\n', start);
        const std::wstring piece = message.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (!piece.empty()) log_.push_back(TaskLogEntry{level, static_cast<uint32_t>(source), stamp + piece});
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    LeaveCriticalSection(&logLock_);
}

size_t DownloadTask::QueuedLogEntries() {
    EnterCriticalSection(&logLock_);
    const size_t n = log_.size();
    LeaveCriticalSection(&logLock_);
    return n;
}

// Takes the oldest line and returns whether more are waiting, not whether one was delivered: with
// two queued, the first call returns 1 and the second returns 0, yet both fill the buffer. Level
// and counter change only when a line is delivered.
int DownloadTask::GetTaskLog(wchar_t* buffer, int size, unsigned long& level, unsigned long& counter, int& source) {
    if (!buffer || size <= 0) return 0;
    buffer[0] = 0;
    source = 0;
    // One character has room only for the terminator, so the entry stays queued instead of being
    // lost.
    if (size <= 1) return 0;
    EnterCriticalSection(&logLock_);
    if (!log_.empty()) {
        const TaskLogEntry& e = log_.front();
        wcsncpy(buffer, e.line.c_str(), static_cast<size_t>(size));
        // wcsncpy leaves no terminator on a line that fills the buffer. The cut part is gone, as
        // the entry is removed below.
        buffer[size - 1] = 0;
        source = static_cast<int>(e.source);
        level = e.level;
        log_.pop_front();
        ++counter;
    }
    const int more = log_.empty() ? 0 : 1;
    LeaveCriticalSection(&logLock_);
    return more;
}

// Recomputes source counts, ranks, done bytes and speeds. The first loop is separate because each
// source's rank needs the total of all of them.
void DownloadTask::UpdateProgress() {
    uint64_t total = 0;
    for (int i = 0; i < sourceCount && i < kSourceSlots; ++i) total += sources[i].totalBytes;
    int own = 0, ownUrl = 0, withData = 0, urlWithData = 0, peerWithData = 0, busy = 0;
    const uint32_t now = TickMs();
    for (int i = 0; i < sourceCount && i < kSourceSlots; ++i) {
        SourceRecord& s = sources[i];
        // Sources with a parent are left out of the own counts, but still count as busy and get a
        // rank.
        if (s.parentIndex == -1) {
            ++own;
            if (s.peerKey == 0) ++ownUrl;
            if (s.totalBytes) {
                ++withData;
                if (s.peerKey == 0)
                    ++urlWithData;
                else
                    ++peerWithData;
            }
        }
        if (s.state == 3) ++busy;
        // The weight runs from 1 to 11 with the source's share of the bytes: 250 of 1000 gives
        // 0.25 * 10 + 1 = 3.5. With no bytes yet, each weight is 1, so the score alone decides.
        const double w = total == 0 ? 1.0 : static_cast<double>(s.totalBytes) / static_cast<double>(total) * 10.0 + 1.0;
        s.rank = w * s.score;
        s.connectionMs = s.connectionMsAtStart + static_cast<int>(now - s.lastStartTick);
    }
    uint32_t peerCount = 0;
    if (peerTask) {
        P2P_HANDLE_INFO info{};
        info.size = sizeof info;
        if (p2p_get_handle_info(peerTask, &info)) peerCount = info.peers;
        peerInfo = info;
    }
    peersWithData = peerWithData;
    urlSourcesWithData = urlWithData;
    sourceFigure = ownUrl + static_cast<int32_t>(peerCount);
    ownSources = own;
    ownUrlSources = ownUrl;
    downloading = busy;
    sourcesWithData = withData;

    fileSizeCopy = fileSize;
    uint64_t done = 0;
    // A task with a range context does not consult the block table, so its done count here stays
    // 0.
    if (rangeContext == 0) {
        blocks.Lock();
        done = blocks.DoneBytes();
        blocks.Unlock();
        if (fileSize && done >= fileSize) {
            // Changes the flag only from 0, so a stop already requested with another value is not
            // overwritten by the milder kStopWhole.
            InterlockedCompareExchange(&stopFlag, kStopWhole, 0);
            done = fileSize;
        }
    }
    if (done > fileSize) done = fileSize;
    doneBytes = doneBytesCopy = done;
    if (fileSize == 0) {
        progress = 1.0;
    } else {
        progress = static_cast<double>(done) / static_cast<double>(fileSize);
        // Rounding up must not look like completion: 999500 of 1000000 bytes would give 0.9995 and
        // is shown as 0.999.
        if (progress > 0.999 && done != fileSize) progress = 0.999;
    }
    // The unsigned difference stays right when the millisecond tick wraps round. In the first
    // second the function stops here, leaving elapsed time and speeds unchanged.
    const uint32_t t = (now - startTick) / 1000;
    if (t == 0) return;
    elapsedSeconds = earlierElapsed + static_cast<int32_t>(t);
    speed = meterAll.Rate();
    rate2 = meterUrl.Rate();
    rate3 = meterPeer.Rate();
    // Total, URL-source and peer bytes. Each update overwrites the arrays until its time is past,
    // so they end up holding the last figures seen within 5 and 180 seconds.
    const uint64_t snapshot[3] = {done, done - runPeerBytes, runPeerBytes};
    if (t <= 5)
        for (int i = 0; i < 3; ++i) snapshot5[i] = snapshot[i];
    if (t <= 180)
        for (int i = 0; i < 3; ++i) snapshot180[i] = snapshot[i];
}

// Takes the figures from the first source alone, without the block table. With a reported size,
// 300 of 1200 bytes gives 0.25; without one, size and done bytes grow together and progress stays
// at 0.99.
void DownloadTask::UpdateSimpleProgress() {
    downloading = 1;
    urlSourcesWithData = 1;
    peersWithData = 0;
    sourceFigure = 1;
    const SourceRecord& first = sources[0];
    if (first.reportedSize) {
        fileSizeCopy = first.reportedSize;
        doneBytesCopy = first.totalBytes;
        progress = static_cast<double>(doneBytesCopy) / static_cast<double>(fileSizeCopy);
    } else {
        fileSizeCopy = doneBytesCopy = first.totalBytes;
        progress = 0.99;
    }
    const uint32_t t = (TickMs() - startTick) / 1000;
    if (t == 0) return;
    elapsedSeconds = earlierElapsed + static_cast<int32_t>(t);
    speed = rate2 = meterAll.Rate();
    rate3 = 0;
}

// Copies the task's figures into the caller's structure, translating the state numbers: 2 becomes
// 1, 3 becomes 2, 1 becomes 4 and 5 stays. Any other state leaves info.state as the caller passed
// it.
void DownloadTask::FillInfo(st_TASK_INFO& info) {
    switch (state) {
    case 2:
        info.state = 1;
        break;
    case 3:
        info.state = 2;
        break;
    case 5:
        info.state = 5;
        break;
    case 1:
        info.state = 4;
        break;
    default:
        break;
    }
    // One copy serves both the disk test and the status field, so the two agree even if the text
    // is replaced meanwhile.
    const std::wstring status = statusText;
    // The English text of a full disk lacks the Chinese phrase: the task's mark tells it too.
    info.disk_full =
        (info.state == 1 || info.state == 2) && (diskFullMark || status.find(kDiskFull) != std::wstring::npos) ? 1 : 0;
    CopyField(info.file_name, 260, fileName);
    wmemset(info.file_id, 0, 33);
    wmemcpy(info.file_id, fileIdText.c_str(), fileIdText.size() < 33 ? fileIdText.size() : 33);
    CopyField(info.status_text, 260, status);
    info.file_size = fileSizeCopy;
    info.done_bytes = doneBytesCopy;
    info.zero_1136 = 0;

    // These sums overlap and must not be added together: bytes from a main URL source on a hosting
    // site count in urlBytes, mainBytes and hosting. Peer records add only to lan, and only when
    // urlPresent is set.
    uint64_t lan = 0, urlBytes = 0, mainBytes = 0, hosting = 0;
    for (const SourceRecord& s : sources) {
        if (s.peerFlag) {
            if (s.urlPresent) lan += s.totalBytes;
            continue;
        }
        urlBytes += s.totalBytes;
        if (s.fromMainUrl) mainBytes += s.totalBytes;
        if (s.hostingSite) hosting += s.totalBytes;
    }
    // runCounters hold this run alone, while the info fields add the earlier runs' counters. They
    // are assigned, not increased, so repeated calls do not count bytes twice.
    runCounters[kCountPeer] = runPeerBytes;
    runCounters[kCountLanPeer] = lan;
    runCounters[kCountUrl] = urlBytes;
    runCounters[kCountMainUrl] = mainBytes;
    runCounters[kCountHosting] = hosting;
    runCounters[kCountPeerTask] = peerBytes;
    runCounters[kCountRefetched] = runRefetchedBytes;
    info.peer_bytes = runPeerBytes + earlierCounters[kCountPeer];
    info.lan_peer_bytes = lan + earlierCounters[kCountLanPeer];
    info.url_source_bytes = urlBytes + earlierCounters[kCountUrl] + earlierCounters[kCountUrlExtra];
    info.main_url_bytes = mainBytes + earlierCounters[kCountMainUrl];
    info.hosting_site_bytes = hosting + earlierCounters[kCountHosting];
    info.report_main_url_bytes = mainUrlBytesCopy;
    info.peer_task_bytes = peerBytes + earlierCounters[kCountPeerTask];
    info.refetched_bytes = runRefetchedBytes + earlierCounters[kCountRefetched];
    info.progress = static_cast<float>(progress);
    info.elapsed_seconds = elapsedSeconds;
    const int32_t delivering = peersWithData + urlSourcesWithData;
    // The source total never falls below the number of sources that have delivered data.
    info.source_figure = sourceFigure > delivering ? sourceFigure : delivering;
    info.delivering_sources = delivering;
    info.delivering_peers = peersWithData;
    info.delivering_url_sources = urlSourcesWithData;
    info.allocated = allocated;
    info.speed = speed;
    info.url_source_rate = rate2;
    info.peer_rate = rate3;
    // Hashing is shown only after it has lasted more than 3 seconds; until then both fields read
    // as zero.
    const bool showHashing = hashing && TickMs() - hashingStartTick > 3000;
    info.hashing = showHashing ? hashing : 0;
    info.hashing_progress = showHashing ? hashingProgress : 0.0f;
    info.peer_event = peerEvent;
    info.player_report = playerReport;
}

}  // namespace p2s
