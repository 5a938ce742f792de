/*
 * Collects named counters during a run and writes them as one encoded report file. The counters
 * live in a map that ignores case and exists only between Create and Destroy; outside that time,
 * Set and Add do nothing and Get gives 0. SendRunStatistics builds the text with ReportText,
 * encodes it and stores it under the common data folder.
 */
#include "zellivx/run_statistics.h"

#include <windows.h>

#include "zel/checksum.h"
#include "zel/paths.h"

namespace ZELUP {
namespace RunStatistics {

namespace {
// Pairs each counter's name with its key in the report, and the row order is the order of the
// report. A counter without a row here can be set and read but is not reported.
const Row kTable[] = {
    {L"K_VerType", L"ver"},
    {L"Vxa_RunningTime", L"runt"},
    {L"Vxa_LogCPU", L"logcpu"},
    {L"UP_LogUpSelf", L"logself"},
    {L"UP_LogContinue", L"logcon"},
    {L"UP_StartUp", L"start"},
    {L"UP_AutoUp", L"auto"},
    {L"UP_LogManual", L"logm"},
    {L"UP_LogAutorun", L"loga"},
    {L"UP_Successful", L"success"},
    {L"UP_AutorunCosttime", L"costat"},
    {L"UP_ManualCosttime", L"costmt"},
    {L"Zellive_StartUp", L"klstart"},
    {L"UP_IndexErrCode", L"iderr"},
    {L"UP_FileErrCode", L"flerr"},
    {L"UP_BwErr", L"bwerr"},
    {L"CpuHighPop", L"cpuhigh"},
    {L"CpuHighPop_Yes", L"cpuhighyes"},
    {L"CpuHighPop_No", L"cpuhighno"},
    {L"Diff_Count", L"dfCount"},
    {L"Diff_7zErr", L"df7z"},
    {L"Diff_MergeErr", L"dfMerge"},
    {L"Diff_OtherErr", L"dfOther"},
    {L"UP_StatusSuccess", L"usSuccess"},
    {L"UP_StatusNotFail", L"usNotFail"},
    {L"UP_StatusFail", L"usFail"},
    {L"UP_LanUpdate", L"lan"},
};

using Map = std::map<std::wstring, int, Zel::NoCaseLess>;
Map* g_stats = nullptr;
LONG g_reportCounter = 0;

// The "v" value of section "info" of an index text file, "0" when missing.
std::wstring IndexVersion(const std::wstring& path) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return L"0";
    std::string bytes;
    char buffer[4096];
    DWORD got = 0;
    // The size is tested before each read, so reading stops at about 1 MiB and a larger file is
    // parsed only up to there.
    while (bytes.size() < (1u << 20) && ReadFile(f, buffer, sizeof(buffer), &got, nullptr) && got > 0)
        bytes.append(buffer, got);
    CloseHandle(f);
    std::wstring text;
    // The bytes FF FE mark UTF-16 little endian, which matches wchar_t on Windows and can be
    // copied directly; an odd last byte is dropped. Other files are converted from the system's
    // ANSI code page.
    if (bytes.size() >= 2 && static_cast<uint8_t>(bytes[0]) == 0xFF && static_cast<uint8_t>(bytes[1]) == 0xFE) {
        text.assign(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
    } else {
        int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
        if (n > 0) {
            text.resize(n);
            MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), &text[0], n);
        }
    }
    Zel::IniText ini;
    Zel::Parse(text, &ini);
    std::wstring v;
    Zel::GetText(L"info", ini, L"v", L"0", &v);
    // A value that is present but empty also becomes "0", so the report field is never blank.
    return v.empty() ? L"0" : v;
}
}  // namespace

const Row* Table(size_t* count) {
    *count = sizeof(kTable) / sizeof(kTable[0]);
    return kTable;
}

void Create() {
    // A second call keeps the counts gathered so far; only Destroy followed by Create starts from
    // zero.
    if (!g_stats) g_stats = new Map;
}

void Destroy() {
    delete g_stats;
    g_stats = nullptr;
}

bool Exists() { return g_stats != nullptr; }

void Set(const wchar_t* name, int value) {
    if (g_stats && name) (*g_stats)[name] = value;
}

void Add(const wchar_t* name, int delta) {
    // The map creates a missing counter as 0 before delta is added, so no Set is needed first.
    if (g_stats && name) (*g_stats)[name] += delta;
}

int Get(const wchar_t* name) {
    if (!g_stats || !name) return 0;
    // Uses find rather than the index operator, so reading a counter does not create it.
    auto it = g_stats->find(name);
    return it == g_stats->end() ? 0 : it->second;
}

// Counters that were never set appear as 0, so every row yields a field such as "&success=1".
// outsideText is inserted unchanged and must already be in key=value form. backupFolder has to end
// with a separator.
std::wstring ReportText(const RunFacts& facts) {
    std::wstring report = L"actionname=vesko_update&type=5&" + facts.outsideText;
    for (const Row& row : kTable) report += L"&" + std::wstring(row.reportKey) + L"=" + std::to_wstring(Get(row.name));
    // Each value under its own file's name: vvxa from indexvxa.txt, vbin from indextqeapp.txt.
    report += L"&vvxa=" + IndexVersion(facts.backupFolder + L"indexvxa.txt");
    report += L"&vbin=" + IndexVersion(facts.backupFolder + L"indextqeapp.txt");
    return report;
}

int SendRunStatistics(const RunFacts& facts, std::wstring* writtenPath) {
    std::wstring base64, encoded;
    // Base64 may contain plus, slash and equals signs, which have a meaning in a URL, so the URL
    // encoding has to come second.
    if (!Zel::TextToBase64Text(ReportText(facts), &base64) || !Zel::UrlEncodeText(base64, &encoded)) return 0;
    SYSTEMTIME st;
    GetLocalTime(&st);
    wchar_t stamp[64];
    // The counter at the end keeps names apart when one process writes two reports in the same
    // millisecond: 45 ms and counter 3 end in 045003.
    swprintf(stamp, 64, L"_%04d%02d%02d%02d%02d%02d%03d%03d.inf", st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
             st.wSecond, st.wMilliseconds, static_cast<int>(InterlockedIncrement(&g_reportCounter)));
    std::wstring path = facts.commonDataFolder + L"QCLT\\vesko_update_" + Zel::GetInstallSpecificName() + stamp;
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return 0;  // no "QCLT" folder: the report is dropped
    DWORD bytes = static_cast<DWORD>(encoded.size() * sizeof(wchar_t)), written = 0;
    BOOL ok = WriteFile(f, encoded.data(), bytes, &written, nullptr) && written == bytes;
    CloseHandle(f);
    if (!ok) {
        DeleteFileW(path.c_str());  // never leave half a report behind
        return 0;
    }
    // The path is handed out only after a complete write, so a caller that gets 0 finds its string
    // unchanged.
    if (writtenPath) *writtenPath = path;
    return 1;
}

}  // namespace RunStatistics
}  // namespace ZELUP
