/*
 * Keeps the module's shared state in file-local objects, hands it out by reference, feeds it to
 * tallycast.dll and turns values into log text. Traffic booked through Count and CountCode gathers
 * in the current second; RollOverSecond moves it into the last second and the totals, then
 * reports. The DLL is optional: until BindStatistics has found an export, the matching report call
 * does nothing. Apart from the downloader parameters, the state has no lock of its own.
 */
#include "pw_module.h"

#include "p2s_file.h"
#include "p2s_text.h"

#include <ntsecapi.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace pw {
namespace {

Settings g_settings;
Config g_config;
P2pSelfInfo g_self;
Machine g_machine;
Stats g_stats;
Lookups g_lookups;
Seam g_seam;

typedef int(__cdecl* StatVersionFn)(uint32_t, uint32_t);
typedef int(__cdecl* StatUserIdFn)(uint32_t, uint32_t);
typedef int(__cdecl* StatNetTypeFn)(int);
typedef int(__cdecl* StatRuntimeFn)(const void*, const void*, const void*, const void*);

struct Statistics {
    HMODULE module = nullptr;
    StatVersionFn version = nullptr;
    StatUserIdFn userId = nullptr;
    StatNetTypeFn netType = nullptr;
    StatRuntimeFn runtime = nullptr;
} g_stat;

}  // namespace

uint8_t ProofByte() {
    // The system's generator: a peer elsewhere must not foretell it from earlier ones.
    uint8_t b[16];
    for (;;) {
        if (!RtlGenRandom(b, sizeof b)) {
            LARGE_INTEGER c;
            QueryPerformanceCounter(&c);
            const uint32_t x = static_cast<uint32_t>(c.QuadPart) * 2654435761u;
            memcpy(b, &x, 4);
        }
        // Zero is not a valid proof, so the first non-zero byte is taken; sixteen zeros lead to
        // another draw.
        for (uint8_t v : b)
            if (v != 0) return v;
    }
}

Settings& S() { return g_settings; }
Config& Cfg() { return g_config; }
P2pSelfInfo& Self() { return g_self; }
Machine& Mach() { return g_machine; }
Stats& St() { return g_stats; }
Lookups& Look() { return g_lookups; }
Seam& Hooks() { return g_seam; }

void RollOverSecond() {
    Stats& s = g_stats;
    // The bound is the number of TrafficCounter entries and must grow with them. Adding comes
    // before the clearing below, or the second would be lost.
    for (int i = 0; i < 12; ++i) s.totals.counters[i] += s.current.counters[i];
    s.lastSecond = s.current;
    memset(&s.current, 0, sizeof s.current);
    // The memset wiped the size field too, so it is put back.
    s.current.size = 104;
    for (int i = 0; i < 256; ++i) s.totalCodes[i] += s.codes[i];
    memcpy(s.lastCodes, s.codes, sizeof s.codes);
    memset(s.codes, 0, sizeof s.codes);
    s.lastSecond.size = 104;
    s.totals.size = 104;
    s.times.size = 36;
    ReportRuntime();
}

void BindStatistics() {
    // A repeated call does nothing while the DLL is loaded; after a failed load the next call
    // tries again.
    if (g_stat.module) return;
    // By full path beside peerweave: a tallycast.dll in the current folder is never taken.
    const std::wstring path = p2s::OwnModuleFolder() + L"tallycast.dll";
    g_stat.module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!g_stat.module) return;
    // An export that is not found leaves its pointer null, and each caller tests its own pointer.
    g_stat.version =
        reinterpret_cast<StatVersionFn>(reinterpret_cast<void*>(GetProcAddress(g_stat.module, "Stat_Set_P2PVersion")));
    g_stat.userId =
        reinterpret_cast<StatUserIdFn>(reinterpret_cast<void*>(GetProcAddress(g_stat.module, "Stat_Set_P2P_UserID")));
    g_stat.netType =
        reinterpret_cast<StatNetTypeFn>(reinterpret_cast<void*>(GetProcAddress(g_stat.module, "Stat_Set_P2P_NetType")));
    g_stat.runtime = reinterpret_cast<StatRuntimeFn>(
        reinterpret_cast<void*>(GetProcAddress(g_stat.module, "Stat_Runtime_P2P_Update")));
    if (g_stat.version) g_stat.version(PackedVersion(), static_cast<uint32_t>(BuildNumber()));
}

void UnbindStatistics() {
    if (g_stat.module) FreeLibrary(g_stat.module);
    // Clearing the pointers with the handle keeps later reports from jumping into unloaded code
    // and lets BindStatistics load again.
    g_stat = Statistics();
}

void ReportUserId() {
    // Low half first: 0x0000000500000007 goes out as 7, then 5.
    if (g_stat.userId) g_stat.userId(static_cast<uint32_t>(g_self.userId), static_cast<uint32_t>(g_self.userId >> 32));
}

void ReportNatType() {
    if (g_stat.netType) g_stat.netType(g_self.natType);
}

void ReportRuntime() {
    // The DLL gets pointers into the live counters, not copies.
    if (g_stat.runtime) g_stat.runtime(&g_stats.times, &g_stats.totals, g_stats.totalCodes, g_stats.shareRunStats);
}

uint32_t PackedVersion() { return inet_addr("1.0.4.5"); }

int BuildNumber() {
    uint16_t v[4] = {};
    // The build number is the fourth part of the file version, or 0 if that cannot be read.
    return p2s::OwnModuleVersion(v) ? v[3] : 0;
}

std::wstring SystemFolderPath() {
    std::wstring f = g_seam.systemFolder ? g_seam.systemFolder() : p2s::SystemFolder();
    // An empty path stays empty; a lone backslash would mean the root of the current drive.
    if (!f.empty() && f.back() != L'\\') f += L'\\';
    return f;
}

std::vector<P2P_TASK_PARAM>& DownloaderParams() {
    static std::vector<P2P_TASK_PARAM> params;
    return params;
}

CRITICAL_SECTION* DownloaderParamsLock() {
    static CRITICAL_SECTION lock;
    static volatile LONG made = 0;
    if (InterlockedCompareExchange(&made, 1, 0) == 0) InitializeCriticalSection(&lock);
    return &lock;
}

std::wstring HostProcessName() { return g_seam.processName ? g_seam.processName() : p2s::HostProgramFileName(); }

// The high four bits tell public (1) from inner, the low four give the kind: 0x14 reads
// "Public(Symmetric)", and a kind outside 1 to 4 reads "Unknown".
std::string NatText(uint8_t natType) {
    static const char* const kKinds[] = {"Unknown", "FullCone", "Restricted", "PortRestricted", "Symmetric"};
    const int kind = natType & 0x0F;
    std::string text = (natType >> 4) == 1 ? "Public(" : "Inner(";
    text += kKinds[kind >= 1 && kind <= 4 ? kind : 0];
    text += ")";
    return text;
}

std::string AddressText(uint32_t networkOrder) { return p2s::Ipv4TextOf(networkOrder); }

std::string SizeText(uint64_t bytes) {
    char inner[32] = "";
    // Units change at 1000, not 1024, of the smaller one, to keep the text short: 1048576000 bytes
    // (1000 M) gives "0.98 G". Below 1024 bytes the result is seven spaces.
    if (bytes >= 1048576000ull)
        snprintf(inner, sizeof inner, "%.2f G", static_cast<double>(bytes) / 1073741824.0);
    else if (bytes >= 1024000)
        snprintf(inner, sizeof inner, "%.1f M", static_cast<double>(bytes) / 1048576.0);
    else if (bytes >= 1024)
        snprintf(inner, sizeof inner, "%.1f K", static_cast<double>(bytes) / 1024.0);
    char text[40];
    snprintf(text, sizeof text, "%7s", inner);
    return text;
}

std::string GroupedNumberText(int64_t value) {
    const std::string digits = p2s::NumberText(value);
    const size_t start = (!digits.empty() && digits[0] == '-') ? 1 : 0;
    std::string out = digits.substr(0, start);
    const size_t n = digits.size() - start;
    for (size_t i = 0; i < n; ++i) {
        // A comma goes in wherever the digits left are a multiple of three: -1234567 has seven
        // digits, so commas fall before i = 1 and i = 4, giving "-1,234,567".
        if (i > 0 && (n - i) % 3 == 0) out += ',';
        out += digits[start + i];
    }
    return out;
}

// The lookups, the seam and the tallycast binding stay as they are, so hooks set by a test outlive
// this call.
void ResetModuleForTests() {
    g_settings = Settings();
    g_config = Config();
    g_self = P2pSelfInfo();
    g_machine = Machine();
    g_stats = Stats();
    EnterCriticalSection(DownloaderParamsLock());
    DownloaderParams().clear();
    LeaveCriticalSection(DownloaderParamsLock());
}

}  // namespace pw
