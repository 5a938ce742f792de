// P2PCfg.ini and p2p.log.
#include "pw_module.h"

#include "p2s_env.h"
#include "p2s_file.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace pw {
namespace {

// The log is shared by g_log, g_logOpen and g_threshold. OpenLog sets the handle and threshold
// before it raises g_logOpen, and CloseLog lowers the flag before it closes the handle. A writer
// that finds the flag down never touches g_log, so keep both orders.
HANDLE g_log = INVALID_HANDLE_VALUE;
volatile LONG g_logOpen = 0;
int g_threshold = 2;

// The first call measures and the second fills. Passing the explicit size keeps the terminator out
// of the count, so the string has exactly n bytes. A failed conversion gives an empty string.
std::string ToAnsi(const std::wstring& w) {
    if (w.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_ACP, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, w.c_str(), static_cast<int>(w.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::wstring FromAnsi(const std::string& a) {
    if (a.empty()) return std::wstring();
    const int n = MultiByteToWideChar(CP_ACP, 0, a.c_str(), static_cast<int>(a.size()), nullptr, 0);
    std::wstring out(n > 0 ? n : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, a.c_str(), static_cast<int>(a.size()), &out[0], n);
    return out;
}

// A colon at any position marks the name as a full path. "D:\data\x.ini" is used as it stands,
// while "x.ini" gets the application folder in front.
bool HasDriveColon(const std::wstring& name) { return name.find(L':') != std::wstring::npos; }

// Reads through Cfg().iniPath, so that path must be set before the first call. A missing key gives
// the fallback.
int ReadInt(const char* section, const char* key, int fallback) {
    return static_cast<int>(GetPrivateProfileIntA(section, key, fallback, Cfg().iniPath.c_str()));
}

std::string ReadText(const char* section, const char* key, const char* fallback) {
    // Longer values are cut to 4094 characters plus the terminator.
    char buffer[4095] = {};
    GetPrivateProfileStringA(section, key, fallback, buffer, sizeof buffer, Cfg().iniPath.c_str());
    return buffer;
}

void WriteText(const char* section, const char* key, const std::string& value) {
    WritePrivateProfileStringA(section, key, value.c_str(), Cfg().iniPath.c_str());
}

void WriteNumber(const char* section, const char* key, int value) {
    char text[16];
    snprintf(text, sizeof text, "%d", value);
    WriteText(section, key, text);
}

// Builds the whole line on the stack and writes it with one WriteFile call. Higher levels matter
// more: a line below g_threshold is dropped before any formatting.
void WriteLine(int level, const uint8_t* hash, const char* format, va_list args) {
    if (!InterlockedCompareExchange(&g_logOpen, 0, 0) || level < g_threshold) return;
    char line[8064];
    SYSTEMTIME t;
    GetLocalTime(&t);
    // The line break comes first, so a message that ends in its own break leaves a blank line
    // after it. This prefix takes 17 characters, and a hash with its space adds 33.
    int n = snprintf(line, sizeof line, "\r\n[%02d:%02d:%02d:%03d] ", t.wHour, t.wMinute, t.wSecond, t.wMilliseconds);
    if (hash) {
        for (int i = 0; i < 16; ++i) n += snprintf(line + n, sizeof line - n, "%02X", hash[i]);
        line[n++] = ' ';
        line[n] = 0;
    }
    const int m = _vsnprintf(line + n, sizeof line - n - 1, format, args);
    // _vsnprintf returns a negative value when the text doesn't fit and may leave out the
    // terminator. A cut line is therefore set to the full 8063 bytes and terminated by hand.
    n = (m < 0 || m >= static_cast<int>(sizeof line - n - 1)) ? static_cast<int>(sizeof line - 1) : n + m;
    line[n] = 0;
    DWORD written = 0;
    WriteFile(g_log, line, static_cast<DWORD>(n), &written, nullptr);
}

void OpenLog() {
    std::wstring name = FromAnsi(S().logName);
    if (!HasDriveColon(name)) name = S().appFolder + name;
    // Others may read the log while it is open, and each opening empties the previous one. If the
    // open fails, logging simply stays off.
    const HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return;
    g_log = h;
    // Debug 8 lets level 1 lines through. Values above 8 start at level 2.
    g_threshold = Cfg().debug == 8 ? 1 : 2;
    InterlockedExchange(&g_logOpen, 1);
}

}  // namespace

void Log(int level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteLine(level, nullptr, format, args);
    va_end(args);
}

void LogHash(int level, const uint8_t hash[16], const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteLine(level, hash, format, args);
    va_end(args);
}

bool LogOpen() { return InterlockedCompareExchange(&g_logOpen, 0, 0) != 0; }
int LogThreshold() { return g_threshold; }

void CloseLog() {
    InterlockedExchange(&g_logOpen, 0);
    if (g_log != INVALID_HANDLE_VALUE) CloseHandle(g_log);
    g_log = INVALID_HANDLE_VALUE;
    g_threshold = 2;
}

// The folder and name are joined without adding a separator, so appFolder must end with one. The
// profile calls would look for a bare name in the Windows directory.
std::wstring IniPathW() {
    const std::wstring& name = S().iniName;
    return HasDriveColon(name) ? name : S().appFolder + name;
}

void ReadConfiguration() {
    Config& c = Cfg();
    // Must come first, because the reads below all go through this path.
    c.iniPath = ToAnsi(IniPathW());
    c.bwMaxThisRun = 0;
    // A limit set through set_p2p_upload_speed_max before the start wins over the ini.
    if (!S().uploadLimitSet) S().uploadLimitKb = ReadInt("Netcard", "bw_u_limit_kb", 0);
    c.bwU = ReadInt("Netcard", "bw_u", 0);

    c.debug = ReadInt("OthersSet", "Debug", 0);
    c.debugUpSpeedPeer = ReadInt("OthersSet", "DebugUpSpeedPeer", 0);
    c.debugDisableSource = ReadInt("OthersSet", "DebugDisableSource", 0);
    c.debugDisablePeer = ReadInt("OthersSet", "DebugDisablePeer", 0);
    c.uploadThreadCount = ReadInt("OthersSet", "UploadThreadCount", 1);
    // 0 and 1024 are accepted, while -1 or 1025 falls back to 1.
    if (c.uploadThreadCount < 0 || c.uploadThreadCount > 1024) c.uploadThreadCount = 1;
    c.uploadUserMax = ReadInt("OthersSet", "UploadUserMax", 500);
    if (c.uploadUserMax <= 0) c.uploadUserMax = 500;
    c.syncIo = ReadInt("OthersSet", "SyncIO", 0);
    S().useCache = ReadInt("OthersSet", "UseCache", 0);
    c.localShareList = ReadInt("OthersSet", "LocalShareList", 0);

    const std::string userId = ReadText("AdvanceSet", "UserID", "0");
    // Read as text and parsed in 64 bits, so an id above the signed 32-bit range, such as
    // 3000000000, survives. Text that isn't a number gives 0.
    c.userId = static_cast<uint32_t>(_strtoi64(userId.c_str(), nullptr, 10));
    c.subnetId = static_cast<uint16_t>(ReadInt("AdvanceSet", "SubNetID", 0));

    c.appendUid = static_cast<uint32_t>(ReadInt("AppendPeer", "uid", 0));
    c.appendPubIp = ReadText("AppendPeer", "pub_ip", "");
    c.appendPubPort = ReadInt("AppendPeer", "pub_port", 0);
    c.appendLanIp = ReadText("AppendPeer", "lan_ip", "");
    c.appendLanPort = ReadInt("AppendPeer", "lan_port", 0);
    c.appendOnlyMe = ReadInt("AppendPeer", "only_me", 0);

    // Our host names, overridable per installation.
    Settings& s = S();
    // The current value serves as the fallback, so a missing key leaves the host as it was.
    s.superNodeHost = ReadText("Servers", "SuperNode", s.superNodeHost.c_str());
    s.tempSuperNodeHost = ReadText("Servers", "TempSuperNode", s.tempSuperNodeHost.c_str());
    s.refHost = ReadText("Servers", "RefHost", s.refHost.c_str());

    // The log opens only from Debug 8 up. Log calls made before this point write nothing.
    if (c.debug > 7) OpenLog();

    c.processName = ToAnsi(HostProcessName());
    c.commandLine = ToAnsi(p2s::CommandLineText());
    uint16_t v[4] = {};
    if (!p2s::OwnModuleVersion(v)) memset(v, 0, sizeof v);
    // If the module version can't be read, v is all zero and the line shows "Ver 3.0 Build 0". The
    // third part, v[2], isn't printed.
    Log(9, "p2p core Ver %u.%u Build %u", v[0] ? v[0] : 3u, static_cast<unsigned>(v[1]), static_cast<unsigned>(v[3]));
    Log(9, "Process %s", c.processName.c_str());
    Log(9, "Command line = [%s]\r\n", c.commandLine.c_str());
    // The ini can only switch sharing on. A zero here doesn't undo set_p2p_local_share.
    if (c.localShareList) s.localShare = true;
}

void WriteNetcard() {
    if (S().tempMode) return;
    const Machine& m = Mach();
    const P2pSelfInfo& self = Self();
    char mac[16];
    snprintf(mac, sizeof mac, "%02X%02X%02X%02X%02X%02X", m.mac[0], m.mac[1], m.mac[2], m.mac[3], m.mac[4], m.mac[5]);
    WriteText("Netcard", "name", m.description);
    WriteText("Netcard", "mac", mac);
    WriteText("Netcard", "lan_ip", AddressText(self.lanIp));
    WriteText("Netcard", "wan_ip", AddressText(self.publicIp));
    WriteNumber("Netcard", "lan_port", self.lanPort);
    WriteNumber("Netcard", "wan_port", self.publicPort);
    // This run's peak goes out as bw_u, which ReadConfiguration loads into bwU at the next start,
    // after it has reset bwMaxThisRun to 0.
    WriteNumber("Netcard", "bw_u", Cfg().bwMaxThisRun);
    WriteNumber("Netcard", "bw_d", 0);
}

void WriteUserId() {
    char text[24];
    // Widened to 64 bits so that large ids are written as positive numbers, as ReadConfiguration
    // parses them.
    snprintf(text, sizeof text, "%lld", static_cast<long long>(Cfg().userId));
    WriteText("AdvanceSet", "UserID", text);
}

}  // namespace pw
