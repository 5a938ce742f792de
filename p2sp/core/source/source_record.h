// One source of a task: a URL connection (its "p2sp_protocol" thread writes the record while
// it runs) or a peer (written by the peer callbacks). The task thread writes the record only
// before the thread starts or after it has ended; the running and hold flags, the stop event
// and the socket shut-down are the protocol between them.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "transfer_stats.h"

namespace p2s {

class DownloadTask;
class RateMeter;
struct EngineProxy;

constexpr int kSourceSlots = 100;
constexpr int64_t kOpenEnd = -1;  // range end all ones

enum SourceState {
    kSourceReady = 0,
    kSourceConnect = 1,
    kSourceConnected = 2,
    kSourceDownload = 3,
    kSourceDone = 4,
    kSourceError = 5,
    kSourceStop = 6,
    kSourceRedirect = 7,
    kSourceCancel = 8
};

struct SourceRecord {
    std::string currentUrl, firstUrl, referrer;
    std::wstring fileName, saveDir;
    uint64_t reportedSize = 0;
    uint64_t expectedSize = 0;
    volatile int state = 0;
    int startState = 1;
    volatile int running = 1;  // waits in state 2 while set
    volatile int hold = 1;     // waits in state 3 while set
    int blockSizeHint = 0;
    int specialHost = 0;
    int networkTimeoutMs = 60000;
    std::string userName, password;
    int64_t rangeStart = 0, rangeEnd = kOpenEnd;  // inclusive end
    uint64_t rangeBytes = 0;
    int64_t fileTime = 0;
    double rank = 1.0;
    uint64_t totalBytes = 0;
    double score = 1.0;
    int connectionMs = 0, connectionMsAtStart = 0;  // the first is the transfer time
    int fileChanged = 0;
    int lastStatus = 0;
    std::wstring statusText;
    std::wstring dispositionName;
    std::string protocolLog;
    int protocolLogOn = 0;
    std::string contentType, transferCoding;
    int mainWord = 0;
    int simpleMode = 0;
    int ownIndex = 0;
    std::wstring maskedAddress;
    int parentIndex = -1;
    int fromMainUrl = 0;
    int isMain = 0;
    int mainOrdinal = 0;
    std::string hostName;
    uint32_t address = 0;
    uint16_t portCopy = 0;
    SOCKET controlSocket = 0, dataSocket = 0;
    HANDLE stopEvent = nullptr;
    // Auto-reset: the main thread sets it when it may have cleared the running or hold flag,
    // so that a waiting connection goes on at once instead of at its next look.
    HANDLE wakeEvent = nullptr;
    std::map<std::string, std::string> cookies;
    int cookieImported = 0;
    uint32_t lastStartTick = 0;
    int attempts = 0;
    int backOff = 0;
    DownloadTask* task = nullptr;
    const EngineProxy* proxy = nullptr;
    int hostingSite = 0;
    int keepAlive = 1;
    int peerFlag = 0;
    int peerReleased = 0;
    int urlPresent = 0;
    int wordA = 0, wordB = 0;
    uint32_t peerKey = 0;
    int wordC = 0;
    ConnectionStats stats;
    SpeedMeter speedMeter{1000};
    RateMeter* rateMeter = nullptr;
    // Peer side (the peer bridge keeps these).
    uint32_t peerAddress = 0;
    uint16_t peerPort = 0;
    int voPeer = 0;
    uint32_t lastCheckTick = 0;
    std::vector<std::pair<int64_t, int64_t>> heldBlocks;  // inclusive block-index ranges, under the block lock
    float announcedShare = 0.0f;  // the part of the file's blocks in heldBlocks
    int lanPeer = 0;
    // A slot that a new peer takes over starts without what the last one announced.
    void ClearPeerSide() {
        peerAddress = 0;
        peerPort = 0;
        voPeer = lanPeer = 0;
        lastCheckTick = 0;
        heldBlocks.clear();
        announcedShare = 0.0f;
    }
};

}  // namespace p2s
