/*
 * Keeps the engine's global settings and the configurable host texts. The host texts are read from
 * the ini file on first use or on a reload, under one mutex that also covers the test override.
 * The engine settings are a bare global that callers change through a reference.
 */
#include "engine_settings.h"

#include "host_defaults.h"
#include "p2s_env.h"
#include "p2s_file.h"

#include <winsock2.h>
#include <windows.h>

#include <mutex>

namespace p2s {
namespace {

EngineSettings g_engine;
std::mutex g_hostsLock;
HostSettings g_hosts;
bool g_hostsLoaded = false;

std::string ReadKey(const std::wstring& file, const wchar_t* key, const char* fallback) {
    // The value holds at most 1023 characters; a missing or empty key gives the fallback.
    wchar_t value[1024] = {};
    GetPrivateProfileStringW(L"p2s", key, L"", value, 1024, file.c_str());
    if (!value[0]) return fallback;
    // The measured length includes the terminator, so "abc" gives 4 and the resize below cuts it
    // to 3. A failed conversion ends as an empty text.
    const int n = WideCharToMultiByte(CP_ACP, 0, value, -1, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<size_t>(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_ACP, 0, value, -1, &text[0], n, nullptr, nullptr);
    text.resize(strlen(text.c_str()));
    return text;
}

// The caller must hold g_hostsLock.
void Load(const std::wstring& file) {
    g_hosts.indexHost = ReadKey(file, L"IndexHost", kDefaultIndexHost);
    g_hosts.areaLookupHost = ReadKey(file, L"AreaLookupHost", kDefaultAreaLookupHost);
    g_hosts.carrierGateway = ReadKey(file, L"CarrierGateway", kDefaultCarrierGateway);
    g_hosts.referrerSitePath = ReadKey(file, L"ReferrerSitePath", kDefaultReferrerSitePath);
    g_hosts.referrerPage = ReadKey(file, L"ReferrerPage", kDefaultReferrerPage);
    g_hosts.ftpPassword = ReadKey(file, L"FtpPassword", kDefaultFtpPassword);
    g_hostsLoaded = true;
}

}  // namespace

EngineSettings& Engine() { return g_engine; }
void ResetEngineSettings() { g_engine = EngineSettings(); }

bool UseChineseMessages() { return g_engine.language == 0 && UserLanguage() == 0x0804; }

const HostSettings& Hosts() {
    std::lock_guard<std::mutex> hold(g_hostsLock);
    if (!g_hostsLoaded) Load(HostSettingsFile());
    return g_hosts;
}

void SetIndexHostForTests(const std::string& host) {
    std::lock_guard<std::mutex> hold(g_hostsLock);
    // Loading first matters: otherwise the first call of Hosts would load the file and overwrite
    // the override.
    if (!g_hostsLoaded) Load(HostSettingsFile());
    g_hosts.indexHost = host;
}

std::wstring HostSettingsFile() { return GetHostProgramFolder() + L"p2sp.ini"; }

void ReloadHostSettings() { ReloadHostSettingsFrom(HostSettingsFile()); }

void ReloadHostSettingsFrom(const std::wstring& file) {
    std::lock_guard<std::mutex> hold(g_hostsLock);
    Load(file);
}

}  // namespace p2s
