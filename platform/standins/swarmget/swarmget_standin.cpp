// STAND-IN for the P2SP download core swarmget.dll, for getfront's tests only (never
// shipped). It downloads nothing. Every call is journaled as one UTF-8 line to the file
// %WARELOOM_SWARMGET_JOURNAL% names; calls on a P2SP object carry its number (#1, #2, ... in
// the order of construction). Start journals the st_TASK_PARAMS fields that getfront fills
// and whether any other byte is set.
//
// UpdateInfo plays %WARELOOM_SWARMGET_SCRIPT%: one st_TASK_INFO a line, as words
//   state=N detail=N name=TEXT size=N progress=F v1=N v2=N speed=N bytes=A,B,C,D delay=MS
// (missing words are 0; name defaults to the task's file name; with delay the call takes
// that long and journals its begin and end). Each object steps through
// the lines on its own and stays on the last one; without a script it reports state 4.
#include "swarmget.h"

#include "standin_journal.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

namespace {

// Guards g_objects and the three maps. DllMain initialises it at process attach, before a P2SP can
// be built. Code below lets go of it before calling Journal or sleeping, so a slow call on one
// object does not hold up the others.
CRITICAL_SECTION g_lock;
int g_objects = 0;
std::map<const P2SP*, int> g_numbers;
// Index of the script line the next UpdateInfo of that object plays. An object with no entry
// starts at 0.
std::map<const P2SP*, size_t> g_cursor;
// File name given to Start, kept as the default name for UpdateInfo. It is empty for an object
// that was not started.
std::map<const P2SP*, std::wstring> g_names;

using standin::Env;
using standin::Format;
std::string Utf8(const std::wstring& text) { return standin::ToUtf8(text); }

// Stops at the capacity when a fixed-size field has no terminator, so a completely filled field
// does not read into the next one.
std::wstring Field(const wchar_t* text, size_t capacity) { return std::wstring(text, wcsnlen(text, capacity)); }

void Journal(const std::string& line) { standin::AppendLine(L"WARELOOM_SWARMGET_JOURNAL", line); }

// A null pointer becomes the word (null), since building a std::wstring from it would be
// undefined.
std::string Text(const wchar_t* text) { return text ? Utf8(text) : std::string("(null)"); }

// Gives 0 for an object without an entry. The count check comes first because operator[] alone
// would insert one.
int Number(const P2SP* self) {
    EnterCriticalSection(&g_lock);
    const int n = g_numbers.count(self) ? g_numbers[self] : 0;
    LeaveCriticalSection(&g_lock);
    return n;
}

bool AnySet(const void* data, size_t size) {
    const auto* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i)
        if (p[i]) return true;
    return false;
}

// Empty lines are dropped and so take no step of the script. An unset variable or a file that
// cannot be opened gives an empty list, which UpdateInfo treats as no script.
std::vector<std::string> ScriptLines() {
    std::vector<std::string> lines;
    const std::wstring path = Env(L"WARELOOM_SWARMGET_SCRIPT");
    if (path.empty()) return lines;
    FILE* f = _wfopen(path.c_str(), L"rb");
    if (!f) return lines;
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, f)) {
        std::string line(buffer);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    fclose(f);
    return lines;
}

// Splits the line at single spaces, so a value cannot contain one: "name=a b" sets the name to
// "a", and "b" is skipped for want of an equals sign. Unknown keys are ignored too, among them
// delay, which UpdateInfo handles itself.
void FillFromLine(const std::string& line, const std::wstring& defaultName, st_TASK_INFO* info) {
    memset(info, 0, sizeof *info);
    std::wstring name = defaultName;
    size_t start = 0;
    while (start < line.size()) {
        size_t end = line.find(' ', start);
        if (end == std::string::npos) end = line.size();
        const std::string word = line.substr(start, end - start);
        start = end + 1;
        const size_t eq = word.find('=');
        if (eq == std::string::npos) continue;
        const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
        if (key == "state") info->state = atoi(value.c_str());
        else if (key == "detail") info->disk_full = atoi(value.c_str());
        else if (key == "name") name = standin::FromUtf8(value);
        else if (key == "size") info->file_size = strtoull(value.c_str(), nullptr, 10);
        else if (key == "progress") info->progress = static_cast<float>(atof(value.c_str()));
        else if (key == "v1") info->source_figure = atoi(value.c_str());
        else if (key == "v2") info->delivering_sources = atoi(value.c_str());
        else if (key == "speed") info->speed = atoi(value.c_str());
        else if (key == "bytes") {
            // Slots are filled in this order. With "bytes=10,20" the first strtoull stops at the
            // comma and p moves past it; the second stops at the end of the text, p stays there,
            // and the last two slots parse nothing and get 0.
            uint64_t* slots[] = {&info->peer_bytes, &info->lan_peer_bytes, &info->url_source_bytes, &info->main_url_bytes};
            const char* p = value.c_str();
            for (uint64_t* slot : slots) {
                char* next = nullptr;
                *slot = strtoull(p, &next, 10);
                p = *next == ',' ? next + 1 : next;
            }
        }
    }
    // At most 259 characters are copied, so a longer name is cut and its terminator comes from the
    // memset above.
    wcsncpy(info->file_name, name.c_str(), 259);
    // Bytes the front must not read: marked so that a copy of them shows.
    info->file_id[0] = L'X';
    info->done_bytes = 0x1111111111111111ull;
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) InitializeCriticalSection(&g_lock);
    return TRUE;
}

int P2SP::Init() {
    Journal("Init");
    return 1;
}

void P2SP::InitOther() { Journal("InitOther"); }
void P2SP::Quit() { Journal("Quit"); }

void P2SP::SetProxy(int type, unsigned port, wchar_t* host, wchar_t* user, wchar_t* password) {
    Journal(Format("SetProxy %d %u ", type, port) + Text(host) + " " + Text(user) + " " + Text(password));
}

// Takes what follows the last slash: "host/a/b.zip" gives "b.zip", a URL ending in a slash gives
// an empty name, and one without a slash is taken whole. The result is cut to capacity - 1
// characters and always terminated.
void P2SP::GetFilenameByURL(const wchar_t* url, wchar_t* name, int capacity) {
    Journal("GetFilenameByURL " + Text(url) + Format(" %d", capacity));
    if (!url || !name || capacity <= 0) return;
    const wchar_t* slash = wcsrchr(url, L'/');
    const std::wstring last = slash ? slash + 1 : url;
    wcsncpy(name, last.c_str(), static_cast<size_t>(capacity - 1));
    name[capacity - 1] = 0;
}

int P2SP::DelTempFile(st_TASK_PARAMS& params) {
    // Works on a copy: the two fields written out in full are blanked, so a byte still set
    // afterwards belongs to another field and shows as rest=1.
    st_TASK_PARAMS rest = params;
    wmemset(rest.file_name, 0, 260);
    wmemset(rest.save_dir, 0, 260);
    Journal("DelTempFile file=" + Utf8(Field(params.file_name, 260)) + " dir=" + Utf8(Field(params.save_dir, 260)) +
            Format(" rest=%d", AnySet(&rest, sizeof rest) ? 1 : 0));
    return 1;
}

P2SP::P2SP() : m_task(nullptr) {
    EnterCriticalSection(&g_lock);
    const int n = ++g_objects;
    g_numbers[this] = n;
    LeaveCriticalSection(&g_lock);
    Journal(Format("P2SP #%d", n));
}

P2SP::~P2SP() {
    // Must come before the erase below, or Number would give 0. The entries have to go because a
    // later object may get the same address and would otherwise inherit this one's script position
    // and file name.
    Journal(Format("~P2SP #%d", Number(this)));
    EnterCriticalSection(&g_lock);
    g_numbers.erase(this);
    g_cursor.erase(this);
    g_names.erase(this);
    LeaveCriticalSection(&g_lock);
}

// Copies only the task pointer. The number, script position and name are keyed by address, so the
// target keeps its own.
P2SP& P2SP::operator=(const P2SP& other) {
    m_task = other.m_task;
    return *this;
}

void P2SP::Start(st_TASK_PARAMS& p) {
    EnterCriticalSection(&g_lock);
    g_names[this] = Field(p.file_name, 260);
    LeaveCriticalSection(&g_lock);
    st_TASK_PARAMS rest = p;
    wmemset(rest.url, 0, 2084);
    wmemset(rest.referrer, 0, 2084);
    wmemset(rest.user_name, 0, 64);
    wmemset(rest.password, 0, 64);
    wmemset(rest.file_name, 0, 260);
    wmemset(rest.caller_name, 0, 260);
    wmemset(rest.save_dir, 0, 260);
    // Reads the 17 ints from max_connections on as one array, so they must lie back to back in
    // st_TASK_PARAMS. The memset below clears the same run in the copy.
    const int* words = &p.max_connections;
    std::string list;
    for (int i = 0; i < 17; ++i) list += Format(i ? ",%d" : "%d", words[i]);
    memset(&rest.max_connections, 0, 17 * sizeof(int));
    Journal(Format("Start #%d url=", Number(this)) + Utf8(Field(p.url, 2084)) + " referrer=" +
            Utf8(Field(p.referrer, 2084)) + " user=" + Utf8(Field(p.user_name, 64)) + " password=" +
            Utf8(Field(p.password, 64)) + " file=" + Utf8(Field(p.file_name, 260)) + " caller=" +
            Utf8(Field(p.caller_name, 260)) + " dir=" + Utf8(Field(p.save_dir, 260)) + " words=" + list +
            Format(" hold=%d rest=%d", p.hold, AnySet(&rest, sizeof rest) ? 1 : 0));
}

void P2SP::StopSync() { Journal(Format("StopSync #%d", Number(this))); }

void P2SP::UpdateInfo(st_TASK_INFO& info) {
    // Read once, at the first UpdateInfo of any object, and shared by all of them; later changes
    // to the variable or the file have no effect.
    static const std::vector<std::string> script = ScriptLines();
    EnterCriticalSection(&g_lock);
    size_t& cursor = g_cursor[this];
    const std::string line = script.empty() ? std::string("state=4") : script[cursor < script.size() ? cursor : script.size() - 1];
    if (cursor < script.size()) ++cursor;
    const std::wstring name = g_names[this];
    LeaveCriticalSection(&g_lock);
    const size_t delay = line.find("delay=");
    const int ms = delay == std::string::npos ? 0 : atoi(line.c_str() + delay + 6);
    if (ms) Journal(Format("UpdateInfo #%d begin", Number(this)));
    if (ms) Sleep(static_cast<DWORD>(ms));
    // Filled only after the delay, so the caller's record keeps its old contents while the call
    // sleeps.
    FillFromLine(line, name, &info);
    if (ms) Journal(Format("UpdateInfo #%d end", Number(this)));
}

void P2SP::LimitDownloadSpeed(int bytesPerSecond) {
    Journal(Format("LimitDownloadSpeed #%d %d", Number(this), bytesPerSecond));
}

void p2s_p2p_set_app_path(const wchar_t* folder) { Journal("p2s_p2p_set_app_path " + Text(folder)); }

int p2sp_set_product(int product, int channel) {
    Journal(Format("p2sp_set_product %d %d", product, channel));
    return 1;
}

// Echoes the limit as its result; nothing is stored or applied.
int p2s_p2p_set_max_downspeed(int bytesPerSecond) {
    Journal(Format("p2s_p2p_set_max_downspeed %d", bytesPerSecond));
    return bytesPerSecond;
}
