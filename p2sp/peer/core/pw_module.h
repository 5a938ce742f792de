// Module-wide state of peerweave: the settings that the exports set, the configuration read
// from P2PCfg.ini, the node's own record, the traffic counters, the tallycast binding and the
// seam through which the logic reaches its surroundings. The scheduler thread owns the self
// record and the counters' roll-over; exports write the settings (single writes, no lock).
#pragma once

#include "peerweave.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pw {

struct Settings {
    std::wstring appFolder;  // with its trailing backslash
    std::wstring iniName = L"P2PCfg.ini";
    std::string logName = "p2p.log";
    bool tempMode = false;
    bool localShare = false;
    bool noSubmit = false;
    bool downloaderMode = false;
    bool uploaderMode = false;
    int uploadControl = 0;
    int uploadLimitKb = 0;
    bool uploadLimitSet = false;
    int downloadLimit = 0;
    uint8_t uploadPaused = 0;
    int allowAddShare = 1;
    int useCache = 0;
    uint32_t debugSuperNodeIp = 0;  // network order
    uint16_t debugSuperNodePort = 0;
    uint8_t product = 0;
    uint8_t channel = 0;
    uint8_t englishEdition = 0;
    int autoReloadShareList = 0;
    // Host names; P2PCfg.ini [Servers] overrides them at each first start.
    std::string superNodeHost = "sn.peerweave.net";
    std::string tempSuperNodeHost = "tsn.peerweave.net";
    std::string refHost = "ref.peerweave.net";
};

struct Config {
    std::string iniPath;  // ANSI, fixed at the first start
    int debug = 0;
    int debugUpSpeedPeer = 0;
    int debugDisableSource = 0;
    int debugDisablePeer = 0;
    int uploadThreadCount = 1;
    int uploadUserMax = 500;
    int syncIo = 0;
    int localShareList = 0;
    uint32_t userId = 0;  // the configured user id (low 32 bits)
    uint16_t subnetId = 0;
    int bwU = 0;
    int bwMaxThisRun = 0;  // highest upload rate of this run, bytes/s
    uint32_t appendUid = 0;
    std::string appendPubIp, appendLanIp;
    int appendPubPort = 0, appendLanPort = 0, appendOnlyMe = 0;
    std::string processName, commandLine;
};

// The node as the super nodes know it.
struct P2pSelfInfo {
    uint32_t size = 40;
    uint64_t userId = 0;
    uint8_t loggedIn = 0;
    uint8_t natType = 0;
    uint32_t refHostAddress = 0;  // 0 not looked up, all ones failed
    uint32_t publicIp = 0;
    uint16_t publicPort = 0;
    uint32_t lanIp = 0;
    uint16_t lanPort = 0;
    uint16_t subnetId = 0;
};

// The chosen adapter and the machine ids built from it.
struct Machine {
    uint8_t mac[6] = {};
    uint8_t machineId[16] = {};
    std::string description;
    std::string pcid;
    uint64_t pcidNew = 0;
    bool noPublicAdapter = true;
};

enum TrafficCounter {
    kDataBytesIn,
    kDataPacketsIn,
    kCommandBytesIn,
    kCommandPacketsIn,
    kDataBytesOut,
    kDataPacketsOut,
    kCommandBytesOut,
    kCommandPacketsOut,
    kRefused,
    kSendFailed,
    kTimeSum,
    kTimeEvents
};

struct Stats {
    P2P_TRAFFIC_INFO current = {104, 0, {}};
    P2P_TRAFFIC_INFO lastSecond = {104, 0, {}};
    P2P_TRAFFIC_INFO totals = {104, 0, {}};
    uint32_t codes[256] = {};
    uint32_t lastCodes[256] = {};
    uint32_t lastPeerQuery = 0;  // tick of the last peer query any task sent
    uint32_t totalCodes[256] = {};
    P2P_NET_INFO net = {};
    P2P_SESSION_TIMES times = {36, {}};
    uint8_t shareRunStats[192] = {};
    volatile uint32_t lastMainReceipt = 0;
    int natStat[2] = {};
};

// What part two's share list, upload pool and tasks answer for call-me and checksum.
struct Lookups {
    // The shared file with this hash: its size on disk; false when not shared.
    bool (*findShare)(const uint8_t hash[16], uint64_t* sizeOnDisk) = nullptr;
    int (*uploadUsers)() = nullptr;
    // A task for this hash that is transferring: its file size.
    bool (*transferringTask)(const uint8_t hash[16], uint64_t* fileSize) = nullptr;
};

// The surroundings the logic reaches besides p2s's clock, adapters, volume serial and host
// lookup: the host process's file name and, for tests, a tap that takes every datagram the
// node sends instead of the socket.
struct Seam {
    std::wstring (*processName)() = nullptr;
    // socketKind 0 main, 1 NAT test; give the send's result (the length when sent).
    int (*sendTap)(int socketKind, const uint8_t* data, int length, uint32_t ip, uint16_t port) = nullptr;
    // The machine's system folder (with its trailing backslash) for the shared copies of the
    // share list and statistics; null: the system's own.
    std::wstring (*systemFolder)() = nullptr;
    // Told of every file read the upload pool starts (offset and length in bytes).
    void (*fileRead)(uint64_t offset, uint32_t length) = nullptr;
};

Settings& S();
Config& Cfg();
P2pSelfInfo& Self();
Machine& Mach();
Stats& St();
Lookups& Look();
Seam& Hooks();

// A non-zero byte that others cannot foretell, for the echo that proves an address.
uint8_t ProofByte();

inline void Count(TrafficCounter c, uint64_t n) { St().current.counters[c] += n; }
inline void CountCode(uint8_t low) { ++St().codes[low]; }

// Rolls the current second into the last second and the totals, then reports the totals.
void RollOverSecond();

// tallycast.dll, loaded from peerweave's own folder.
void BindStatistics();
void UnbindStatistics();
void ReportUserId();
void ReportNatType();
void ReportRuntime();

// "1.0.4.5" packed as four bytes in memory order, and the module's build number.
uint32_t PackedVersion();
int BuildNumber();

std::wstring HostProcessName();
std::wstring SystemFolderPath();

// The task parameter records kept in downloader mode (create_p2p_task appends).
std::vector<P2P_TASK_PARAM>& DownloaderParams();
CRITICAL_SECTION* DownloaderParamsLock();
std::string NatText(uint8_t natType);
std::string AddressText(uint32_t networkOrder);

// Texts of the log and the statistics.
std::string SizeText(uint64_t bytes);
std::string GroupedNumberText(int64_t value);

// Log (P2PCfg.ini's Debug switches it on). Narrow texts are GBK.
void Log(int level, const char* format, ...);
void LogHash(int level, const uint8_t hash[16], const char* format, ...);
bool LogOpen();
int LogThreshold();
void CloseLog();

// P2PCfg.ini.
std::wstring IniPathW();
void ReadConfiguration();
void WriteNetcard();
void WriteUserId();

// The module's global reset for tests: every setting, counter and record to its default.
void ResetModuleForTests();

}  // namespace pw
