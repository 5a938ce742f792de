// Engine-wide settings of swarmget: plain process-wide values that the host sets before it
// starts tasks (no lock guards them), and the hosts and texts left to configuration.
#pragma once

#include <cstdint>
#include <string>

namespace p2s {

// The process-wide proxy record; every task keeps a reference to it from its start.
struct EngineProxy {
    int enabled;
    int type;  // 0 none, 1 HTTP, 2 SOCKS4, 4 SOCKS5, 8 SOCKS4A
    char host[1024];
    uint32_t port;
    char user[1024];
    char password[1024];
    uint8_t carrierGateway;
};

struct EngineSettings {
    EngineProxy proxy{};
    int reconnectWait = 10;
    int reconnectLimit = 99;
    int writeCacheSize = 4194304;
    int writeCacheOn = 1;
    int diskStoreThreshold = 8388608;
    int useServerTime = 1;
    int runningConnectionLimit = 100;
    int connectAttemptLimit = 30;
    int actionLog = 0;
    int blockSelectionLog = 0;
    int peerSourceAllowance = 20;
    uint8_t voMode = 1;
    uint8_t integrity = 1;
    int language = 0;
    uint8_t product = 0;
    uint8_t channel = 0;
    uint8_t p4s = 1;
    int loadLive = 1;
    int peersStarted = 0;
};

EngineSettings& Engine();
// Puts every setting back to its value at load (tests).
void ResetEngineSettings();

// Whether messages are shown in Chinese: language switch 0 and the user's language 0x0804.
bool UseChineseMessages();
// The text of a message in the language UseChineseMessages chooses.
inline const wchar_t* Say(const wchar_t* chinese, const wchar_t* english) {
    return UseChineseMessages() ? chinese : english;
}

// Hosts and texts whose values are ours to choose. Built-in placeholders; section [p2s] of
// p2sp.ini in the host program's folder may replace each.
struct HostSettings {
    std::string indexHost;
    std::string areaLookupHost;
    std::string carrierGateway;
    std::string referrerSitePath;
    std::string referrerPage;
    std::string ftpPassword;
};
const HostSettings& Hosts();
// p2sp.ini in the host program's folder.
std::wstring HostSettingsFile();
void ReloadHostSettings();
// The same from another file: a test's own, as the program's folder is every test's.
void ReloadHostSettingsFrom(const std::wstring& file);
// The index host ("host" or "host:port") in place of the configured one, until the next reload.
void SetIndexHostForTests(const std::string& host);

}  // namespace p2s
