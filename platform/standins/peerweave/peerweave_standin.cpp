// STAND-IN for the peer core peerweave.dll, for tests only (never shipped).
//
// It answers as an idle peer core: no tasks, no peers, zero counters; create_p2p_task leaves
// the handle null. Every call is journaled, one UTF-8 line "name(arguments)" each, to the
// file %WARELOOM_PEERWEAVE_JOURNAL% names. The file %WARELOOM_PEERWEAVE_SCRIPT% names is
// read at each scripted call; its lines, blank-separated:
//   share <path> <size> <32 hex digits>   p2p_find_share answers 1 with them for the path
//   id <id_lo> <id_hi> <user_lo> <user_hi> <nat_class> <nat_kind> <result>   get_p2p_id
//   version <a.b.c.d> <build>             get_p2p_version
//   peer <id> <ip> <port> <lan> <lan_ip> <lan_port> <connected> <rate> <payload> <queued> <unanswered>
//                                         one peer of every task get_p2phandle_peerinfo is
//                                         asked about (a non-null handle), in script order
#include "peerweave.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Held by Journal around open, write and close, so that calls from several threads of this process
// can't mix their lines. Script reads without it.
std::mutex g_lock;

// Returns an empty string both when the variable is unset and when its value doesn't fit, so
// callers need a single empty() test. On success the API returns the length without the
// terminator; on a short buffer it returns the size needed, which is 1024 or more here. The
// longest usable value is therefore 1023 characters.
std::wstring Env(const wchar_t* name) {
    wchar_t buffer[1024];
    const DWORD n = GetEnvironmentVariableW(name, buffer, 1024);
    return n && n < 1024 ? std::wstring(buffer, n) : std::wstring();
}

// Passing -1 as the length makes n count the terminator, which is cut off again at the end: "ab"
// gives n = 3, a three-byte string, then a resize to 2. A null pointer becomes the text "(null)",
// so the journal can tell it from an empty string.
std::string Utf8(const wchar_t* text) {
    if (!text) return "(null)";
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // At least one byte is allocated even when the conversion fails with n = 0, so the string then
    // holds a lone terminator and shrinks to empty.
    std::string out(static_cast<size_t>(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(strlen(out.c_str()));
    return out;
}

// Does nothing when no journal is named or it can't be opened, so the answers of the calls don't
// depend on journaling. The file is closed after each line, which lets a test read a call's line
// as soon as that call has returned. Binary append keeps the line end a bare "\n".
void Journal(const std::string& line) {
    const std::wstring path = Env(L"WARELOOM_PEERWEAVE_JOURNAL");
    if (path.empty()) return;
    std::lock_guard<std::mutex> hold(g_lock);
    FILE* f = _wfopen(path.c_str(), L"ab");
    if (!f) return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

std::string Num(long long v) { return std::to_string(v); }

// Splits the script into one word list per non-blank line, in file order. With no script the list
// is empty and the callers fall through to their idle answers. Nothing is cached, so a test can
// rewrite the file between two calls. Each caller checks the word count before it indexes into a
// line.
std::vector<std::vector<std::string>> Script() {
    std::vector<std::vector<std::string>> lines;
    const std::wstring path = Env(L"WARELOOM_PEERWEAVE_SCRIPT");
    if (path.empty()) return lines;
    FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) return lines;
    char buffer[2048];
    while (fgets(buffer, sizeof buffer, f)) {
        std::istringstream in(buffer);
        std::vector<std::string> words;
        // Extraction splits at any whitespace, which also swallows "\r" and "\n". A path
        // containing a blank would therefore become several words, and there is no quoting.
        for (std::string w; in >> w;) words.push_back(w);
        if (!words.empty()) lines.push_back(words);
    }
    fclose(f);
    return lines;
}

}  // namespace

int p2p_initialize() {
    Journal("p2p_initialize()");
    return 1;
}
void p2p_uninitialize() { Journal("p2p_uninitialize()"); }
void set_p2p_app_path(const wchar_t* folder) { Journal("set_p2p_app_path(" + Utf8(folder) + ")"); }
void set_p2p_ini_filename(const wchar_t* name) { Journal("set_p2p_ini_filename(" + Utf8(name) + ")"); }
void set_p2p_temp_mode() { Journal("set_p2p_temp_mode()"); }
void set_p2p_local_share() { Journal("set_p2p_local_share()"); }
void set_p2p_downloader_mode() { Journal("set_p2p_downloader_mode()"); }
void set_p2p_uploader_mode() { Journal("set_p2p_uploader_mode()"); }
void set_p2p_upload_english_ver() { Journal("set_p2p_upload_english_ver()"); }
void set_p2p_no_submit_share() { Journal("set_p2p_no_submit_share()"); }
void set_p2p_upload_speed_control(int mode) { Journal("set_p2p_upload_speed_control(" + Num(mode) + ")"); }
void set_p2p_upload_speed_max(int v) { Journal("set_p2p_upload_speed_max(" + Num(v) + ")"); }
int set_p2p_download_speed_max(int v) {
    Journal("set_p2p_download_speed_max(" + Num(v) + ")");
    return 0;
}
int p2p_pause_upload(int paused) {
    Journal("p2p_pause_upload(" + Num(paused) + ")");
    // Only the low byte comes back: 1 gives 1, 256 gives 0.
    return paused & 0xFF;
}
int set_p2p_allow_add_share(int v) {
    Journal("set_p2p_allow_add_share(" + Num(v) + ")");
    return v;
}
int set_auto_reload_sharelist(int v) {
    Journal("set_auto_reload_sharelist(" + Num(v) + ")");
    return v;
}
int set_p2p_debug_flag(int v) {
    Journal("set_p2p_debug_flag(" + Num(v) + ")");
    return 0;
}
int set_p2p_debug_supernode(const char* ip, int port) {
    Journal(std::string("set_p2p_debug_supernode(") + (ip ? ip : "(null)") + "," + Num(port) + ")");
    return ip ? 1 : 0;
}
int set_p2p_product(int product, int channel) {
    Journal("set_p2p_product(" + Num(product) + "," + Num(channel) + ")");
    return product & 0xFF;
}
void p2p_reload_option() { Journal("p2p_reload_option()"); }

// The outputs are zeroed first, so without a version line the caller reads 0 and 0. The loop
// doesn't stop at a match: with several version lines the last one wins.
void get_p2p_version(uint32_t* version, int* build) {
    Journal("get_p2p_version()");
    if (version) *version = 0;
    if (build) *build = 0;
    for (const auto& w : Script()) {
        if (w.size() < 3 || w[0] != "version") continue;
        if (version) *version = inet_addr(w[1].c_str());
        if (build) *build = atoi(w[2].c_str());
    }
}

// Collects the scripted values first and writes the outputs afterwards, so each output pointer may
// be null on its own. The last id line wins; without one, the result and all values are 0. The
// addresses and ports can't be scripted and are always 0.
int get_p2p_id(uint32_t id[2], uint32_t user[2], int* natClass, int* natKind, uint32_t* publicIp, int* publicPort,
               uint32_t* lanIp, int* lanPort) {
    Journal("get_p2p_id()");
    uint32_t values[6] = {};
    int result = 0;
    for (const auto& w : Script()) {
        if (w.size() < 8 || w[0] != "id") continue;
        // Base 0 accepts decimal, "0x10" as 16 and a leading zero as octal, so "010" is 8. A "-1"
        // wraps to 0xFFFFFFFF and turns back into -1 in the int casts below.
        for (int i = 0; i < 6; ++i) values[i] = static_cast<uint32_t>(strtoul(w[1 + i].c_str(), nullptr, 0));
        result = atoi(w[7].c_str());
    }
    if (id) id[0] = values[0], id[1] = values[1];
    if (user) user[0] = values[2], user[1] = values[3];
    if (natClass) *natClass = static_cast<int>(values[4]);
    if (natKind) *natKind = static_cast<int>(values[5]);
    if (publicIp) *publicIp = 0;
    if (publicPort) *publicPort = 0;
    if (lanIp) *lanIp = 0;
    if (lanPort) *lanPort = 0;
    return result;
}

// A null result is how gethostbyname reports failure, so callers see each lookup fail.
hostent* my_gethostbyname(const char* name) {
    Journal(std::string("my_gethostbyname(") + (name ? name : "(null)") + ")");
    return nullptr;
}

int create_p2p_task(P2P_HANDLE* out, const P2P_TASK_PARAM* param) {
    Journal("create_p2p_task()");
    if (out && param) *out = 0;
    return 0;
}
int start_p2p_task(P2P_HANDLE h) {
    Journal("start_p2p_task(" + Num(h) + ")");
    return 0;
}
int delete_p2p_task(P2P_HANDLE h) {
    Journal("delete_p2p_task(" + Num(h) + ")");
    return 0;
}
int p2p_task_limit_speed(P2P_HANDLE h, int v) {
    Journal("p2p_task_limit_speed(" + Num(h) + "," + Num(v) + ")");
    return 0;
}
// Meant to be called twice: with a null buffer it stores the number of peers in *count, with a
// buffer it reads *count as the capacity. The script is read anew each time, so the number may
// differ between the two calls.
int get_p2phandle_peerinfo(P2P_HANDLE h, P2P_PEER_INFO* buffer, unsigned* count) {
    Journal("get_p2phandle_peerinfo(" + Num(h) + ")");
    // A null handle has no peers, so the count is cleared before the early return of 0.
    if (count && !h) *count = 0;
    if (!h || !count) return 0;
    std::vector<P2P_PEER_INFO> peers;
    for (const auto& w : Script()) {
        if (w.size() < 12 || w[0] != "peer") continue;
        P2P_PEER_INFO p{};
        p.user_id = strtoull(w[1].c_str(), nullptr, 10);
        p.ip = inet_addr(w[2].c_str());
        p.port = static_cast<uint16_t>(atoi(w[3].c_str()));
        p.lan = static_cast<uint8_t>(atoi(w[4].c_str()));
        p.lan_ip = inet_addr(w[5].c_str());
        p.lan_port = static_cast<uint16_t>(atoi(w[6].c_str()));
        p.connected = static_cast<uint8_t>(atoi(w[7].c_str()));
        p.rate = static_cast<uint32_t>(strtoul(w[8].c_str(), nullptr, 10));
        p.payload_bytes = static_cast<uint32_t>(strtoul(w[9].c_str(), nullptr, 10));
        p.queued = static_cast<uint32_t>(strtoul(w[10].c_str(), nullptr, 10));
        p.unanswered = static_cast<uint32_t>(strtoul(w[11].c_str(), nullptr, 10));
        peers.push_back(p);
    }
    if (!buffer) {
        *count = static_cast<unsigned>(peers.size());
        return 1;
    }
    // Copies no more than the caller has room for: with three scripted peers and *count = 2, the
    // first two are copied and the result is still 1.
    for (size_t i = 0; i < peers.size() && i < *count; ++i) buffer[i] = peers[i];
    return 1;
}
int p2p_get_handle_info(P2P_HANDLE h, P2P_HANDLE_INFO*) {
    Journal("p2p_get_handle_info(" + Num(h) + ")");
    return 0;
}
int p2p_get_handle_natstat(P2P_HANDLE h, int*, int*) {
    Journal("p2p_get_handle_natstat(" + Num(h) + ")");
    return 0;
}
int get_p2phandle_serverlog(P2P_HANDLE h, wchar_t*, int) {
    Journal("get_p2phandle_serverlog(" + Num(h) + ")");
    return 0;
}
int get_p2phandle_serverlist(P2P_HANDLE h, tagP2SServerItem*, int) {
    Journal("get_p2phandle_serverlist(" + Num(h) + ")");
    return 0;
}
int p2p_notify_new_finish(P2P_HANDLE h, const P2P_RANGE_RECORD*) {
    Journal("p2p_notify_new_finish(" + Num(h) + ")");
    return 0;
}

// Each pointer may be null, but a non-null one must point to a block of at least the size cleared
// here. The two code tables take 1024 bytes each.
int p2p_get_netinfo(void* lastSecond, void* totals, void* lastCodes, void* totalCodes, P2P_NET_INFO* info) {
    Journal("p2p_get_netinfo()");
    if (lastSecond) memset(lastSecond, 0, sizeof(P2P_TRAFFIC_INFO));
    if (totals) memset(totals, 0, sizeof(P2P_TRAFFIC_INFO));
    if (lastCodes) memset(lastCodes, 0, 1024);
    if (totalCodes) memset(totalCodes, 0, 1024);
    if (info) memset(info, 0, sizeof *info);
    return 1;
}
int p2p_get_nat_stat(int* a, int* b) {
    Journal("p2p_get_nat_stat()");
    if (a) *a = 0;
    if (b) *b = 0;
    return 0;
}
int p2p_get_uplist(void*, int) {
    Journal("p2p_get_uplist()");
    return 0;
}

int p2p_add_share(const wchar_t* path, uint64_t size, const uint8_t*) {
    Journal("p2p_add_share(" + Utf8(path) + "," + Num(static_cast<long long>(size)) + ")");
    return 0;
}
// The first matching share line wins, unlike the version and id lines. The size is zeroed before
// anything else, so a miss leaves it 0, while hash is written only on a hit.
int p2p_find_share(const wchar_t* path, uint64_t* size, uint8_t hash[16]) {
    Journal("p2p_find_share(" + Utf8(path) + ")");
    if (size) *size = 0;
    if (!path || !hash) return 0;
    for (const auto& w : Script()) {
        // The path must match exactly, including case and slashes. A line whose hash isn't 32
        // characters long is skipped, which keeps the substr calls below in range.
        if (w.size() < 4 || w[0] != "share" || w[1] != Utf8(path) || w[3].size() != 32) continue;
        if (size) *size = strtoull(w[2].c_str(), nullptr, 10);
        // Two digits make one byte, in text order: a hash starting "0aff" gives hash[0] = 10 and
        // hash[1] = 255.
        for (int i = 0; i < 16; ++i) hash[i] = static_cast<uint8_t>(strtoul(w[3].substr(2 * i, 2).c_str(), nullptr, 16));
        return 1;
    }
    return 0;
}
int p2p_move_share(const wchar_t* a, const wchar_t* b) {
    Journal("p2p_move_share(" + Utf8(a) + "," + Utf8(b) + ")");
    return 0;
}
int p2p_delete_share(const wchar_t* path) {
    Journal("p2p_delete_share(" + Utf8(path) + ")");
    return 0;
}
int p2p_pause_share(const wchar_t* path, int paused) {
    Journal("p2p_pause_share(" + Utf8(path) + "," + Num(paused) + ")");
    return 0;
}
int p2p_get_share_filelist(void*, void*, int) {
    Journal("p2p_get_share_filelist()");
    return 0;
}
