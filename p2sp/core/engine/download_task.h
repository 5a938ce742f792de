// DownloadTask: the task object of one download, owned by its P2SP object. The caller's
// threads run Start, the stops, UpdateInfo and GetTaskLog; the task's own threads write the
// state block and the counters, which the caller reads without a lock.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <vector>

#include "block_scheduler.h"
#include "data_intake.h"
#include "engine_settings.h"
#include "index_record.h"
#include "p2s_sys.h"
#include "rate_meter.h"
#include "source_record.h"
#include "streamed_hashes.h"
#include "swarmget.h"
#include "transfer_stats.h"

namespace p2s {

class DownloadTask;

struct TaskLogEntry {
    uint32_t level;
    uint32_t source;
    std::wstring line;
};

// Ten 64-bit counters of a run.
enum CounterIndex {
    kCountPeer = 0,
    kCountLanPeer,
    kCountUrl,
    kCountUrlExtra,
    kCountMainUrl,
    kCountHosting,
    kCountPeerTask,
    kCountRefetched,
    kCountReserved8,
    kCountReserved9,
    kCounterCount
};

class DownloadTask {
public:
    DownloadTask();
    ~DownloadTask();
    DownloadTask(const DownloadTask&) = delete;
    DownloadTask& operator=(const DownloadTask&) = delete;

    void Start(st_TASK_PARAMS& params);
    void Launch();
    void StopAsync();
    void StopAndWait();
    void SetStatusText(const std::wstring& text);
    void TaskLog(uint32_t level, int source, const wchar_t* format, ...);
    int GetTaskLog(wchar_t* buffer, int size, unsigned long& level, unsigned long& counter, int& source);
    void UpdateProgress();
    void UpdateSimpleProgress();
    void FillInfo(st_TASK_INFO& info);
    bool MainThreadRunning();
    size_t QueuedLogEntries();
    // Makes the block table for a new size over this task's sources; a size whose table
    // cannot be had fails the task (state 2) and leaves the table empty.
    bool ResetBlocks(uint64_t size);
    // Stops every URL source and waits for its thread (their records are then quiet).
    void StopAndWaitSources();
    // Once a second on the main thread: each source's statistics tick and the peak speed.
    void StatisticsTick();
    // At the end of a pass: the sources' snapshots into the list, pruned, and the report
    // buffer (a 159-byte header and the entries). Nobody receives the buffer yet.
    std::vector<uint8_t> AssembleStatistics();

    // Block table state.
    BlockScheduler blocks;
    // All received data; URL-source data; peer data.
    RateMeter meterAll, meterUrl, meterPeer;

    // State block.
    volatile int32_t state = 3;
    std::string url, referrer;
    std::wstring saveDir, companionName, reservedText, fileIdText, fileName, callerName;
    int resumeRequested = 1;
    int keepResumeRanges = 0;
    std::string userName, password, cookie;
    int maxConnections = 5;
    int mainSourceOnly = 0;
    int autoNaming = 1;
    int overwrite = 0;
    std::wstring statusText;
    uint64_t fileSizeCopy = 0, doneBytesCopy = 0, runPeerBytes = 0, runRefetchedBytes = 0, zeroValue = 0;
    uint64_t mainUrlBytesCopy = 0;
    double progress = 0.0;
    int32_t elapsedSeconds = 0;
    uint8_t allocated = 0;
    int32_t speed = 0, rate2 = 0, rate3 = 0;
    int mirrorSwitch = 1, peerSwitch = 1;
    int32_t urlSourcesWithData = 0, peersWithData = 0, sourceFigure = 0;
    int32_t peerEvent = 0;
    uint32_t hashingStartTick = 0;
    uint8_t hashing = 0;
    float hashingProgress = 0.0f;
    int playerMode = 0, playerReport = 0;
    uint8_t liveStartMark = 0;
    int completeIfExists = 0, hold = 0, delayedMirrors = 0;
    std::string shareLinkText;
    uint64_t callerSize = 0;
    std::string callerFileIdText;
    int statWordA = 0, statWordB = 0, statWordBCopy = 0;
    intptr_t rangeContext = 0;
    P2SP_DATA_CALLBACK dataCallback = nullptr;
    P2SP_RANGE_REQUEST_CALLBACK rangeRequestCallback = nullptr;
    P2SP_RANGE_RETURN_CALLBACK rangeReturnCallback = nullptr;

    // Main URL and sources.
    std::string mainUrl;
    int urlKind = 0;
    SourceRecord sources[kSourceSlots];
    HANDLE sourceThreads[kSourceSlots] = {};

    // Counters and flags.
    HANDLE mainThread = nullptr;
    // Nonzero ends the pass; kStopWhole when it ends only because every block is in, which a
    // part found damaged before the pass is over takes back.
    volatile LONG stopFlag = 0;
    static constexpr LONG kStopWhole = 2;
    int resumeLoaded = 0;
    int reconnectWait = 10, reconnectLimit = 99;
    const EngineProxy* proxy = nullptr;
    int sourceCount = 0;
    int ownSources = 0, ownUrlSources = 0, downloading = 0, sourcesWithData = 0;
    int32_t earlierElapsed = 0;
    uint32_t startTick = 0;
    uint64_t doneBytes = 0, fileSize = 0;
    int stateAtStart = 0;
    int recordMode = 0;
    int mainSourceIndex = -1;
    uint32_t lastDataTick = 0;
    int64_t startTime = 0;
    P2P_HANDLE peerTask = 0;
    uint64_t peerBytes = 0;
    P2P_HANDLE_INFO peerInfo{};
    std::vector<P2P_PEER_INFO> peerList;  // the source list view's copy of the peer task's peers
    unsigned peerListCount = 0;
    std::vector<unsigned char> partHashes;
    std::vector<unsigned char> verifiedParts;
    RateWindow rateWindow, hostingRateWindow;
    SOCKET reportSocket = 0;
    std::list<std::string> urlList;
    std::wstring dataFilePath;
    int hostingConnectionLimit = 153600;
    int hostingSpeed = 0;
    int externalSpeed = 0;
    int allHostingSites = 0;
    HANDLE stopEvent = nullptr;
    // Auto-reset: a connection thread ended or its source began its body; the main thread's
    // cycle ends early on it, so the end of a download is seen at once.
    HANDLE changeEvent = nullptr;
    StreamedPartHashes streamedHashes;  // of this pass's bytes, for the finish check
    HANDLE mirrorThread = nullptr;
    uint64_t runCounters[kCounterCount] = {};
    uint64_t earlierCounters[kCounterCount] = {};
    uint64_t snapshot5[3] = {}, snapshot180[3] = {};
    int searchState = 1;

    // Data intake and statistics.
    TaskStatsList statsList;
    BlockAssembly assembly;
    uint64_t droppedBytes = 0;
    uint64_t specialHostBytes = 0;
    int64_t firstDataTime = 0;
    int peersPresent = 0;
    int reportOnly = 0;
    uint64_t partSize = 0;
    int natListed = 0, natConnected = 0;
    // Sources the super nodes know of, ordinary and VO (peer events 1 and 2).
    uint32_t serverSources = 0, serverVoSources = 0;
    int writeThroughMade = 0;
    int32_t peakSpeed = 0;

    // Main thread, cycles and naming.
    volatile LONG restartFlag = 0;
    int renamePending = 0;
    volatile int fileAllocated = 0;  // the data file exists at its size; peer data waits for it
    int peerTaskStarted = 0;
    int peerDataAllowed = 1;
    int diskFullMark = 0;
    int64_t firstGoodPart = -1;
    // The data file's first KiB at firstGoodPart, as the file check read it: what a peer
    // asked for that part must send (written before firstGoodPart is set).
    uint8_t goodPartCopy[1024] = {};
    uint64_t earlierBytes = 0;
    uint32_t lastQueryMs = 0;
    uint32_t passStartTick = 0;
    int searchConsumed = 0;
    FileIndexRecord fileIndex;
    // The index-server search (mirror_search.cpp): the query queue and the one-slot result,
    // both under searchLock; the result record is written by the mirror thread only while
    // resultReady is 0 and read by the main thread only while it is 1.
    CRITICAL_SECTION searchLock;
    std::deque<std::string> mirrorQueue;
    FileIndexRecord searchRecord;
    volatile LONG resultReady = 0;
    volatile uint32_t lastQueryTick = 0;  // when the last query began (the views and tests)
    // Sources seen among the fetchers of damaged parts (by first URL or peer key); a second
    // sighting drops the source.
    std::map<std::string, int> damageCounts;
    // Peer keys found lying, kept out for the rest of the task (part_check.cpp); under the
    // block table's lock, as the peer callbacks add to it on the peer core's thread.
    std::vector<uint32_t> droppedPeers;
    CRITICAL_SECTION allocLock;
    // Statistics block (refreshed before an end report).
    struct Stats {
        int64_t allElapsed = 0;
        int32_t runElapsed = 1;
        uint32_t averageSpeed = 0;
        uint32_t peerSources = 0, peerSourcesWithData = 0, urlSources = 0, sourcesWithData = 0;
        uint64_t cumulative[kCounterCount] = {};
    } statBlock;

private:
    CRITICAL_SECTION logLock_;
    std::deque<TaskLogEntry> log_;
};

// The main thread "p2sp_main" and its steps (task_thread.cpp).
DWORD WINAPI TaskThreadProc(void* task);
void RunTask(DownloadTask& task);
// The body of a report-only task: sources fetch the caller's ranges into its callbacks.
void RunCallerRangeTask(DownloadTask& task);
int PrepareTask(DownloadTask& task);
int AwaitFirstSource(DownloadTask& task);
void RunCycles(DownloadTask& task);
void RunSimpleDownload(DownloadTask& task);

// The process-wide data file extensions.
const std::wstring& DataFileExtension();
const std::wstring& ResumeFileExtension();

}  // namespace p2s
