// p2sp_host: a host program for swarmget.dll, for tests and benchmarks. It loads the DLL by
// full path from its own folder and runs a command script (first argument, or standard
// input), one command a line, printing one JSON line per result (to standard output, or to
// the file a second argument names, for a caller that may kill it):
//   clear                       zeroes the parameter record
//   set NAME=VALUE              a field of the record (texts: url referrer user_name password
//                               cookie file_name caller_name reserved_text save_dir; any other
//                               name is an int field such as max_connections or hold)
//   new | destroy               makes or destroys the P2SP object
//   call NAME [INT ...]         Init InitOther Quit Start StopSync StopAsync Delete UpdateInfo
//                               LimitDownloadSpeed SetRetry SetCacheSize SetVO, or a p2s_*/p2sp_*
//                               export taking up to four ints
//   wait STATE MS               calls UpdateInfo every 20 ms until the state is STATE
//   waitdone BYTES MS           likewise until at least BYTES are done
//   waitend MS                  likewise until the task has ended (state 1, 2 or 5)
//   threads                     the number of threads of this process
//   memory                      the peak working set of this process
//   clock                       GetTickCount, for timing a download
//   log                         the task log lines queued, one {"log":...} a line
//   blocks                      GetBlockInfo: the block count, the block size, the first value
//   sources MAX                 GetSourceList: the count with a null buffer, then one line a
//                               record (index, kind, state, label, state text, URL)
//   waitsources STATE MS        calls GetSourceList every 20 ms until a record has STATE
//   sourcelog INDEX             GetSourceLog: the length and the text
//   console                     UpdateDebugConsole: the length and the text
//   sleep MS
//   ranges START:LENGTH ...     makes the task report-only: range_context 1 and the three
//                               callbacks; range_request_callback hands these out in order
//   rangelog                    per range handed out: its bytes received through
//                               data_callback and their sum; the range_return_callback calls
//   makeupload PATH MS          p2s_make_upload, then waits until its progress is 200.0; prints
//                               what the peer core's share list holds for the path
//   servers                     GetServerList (count, and id and name of the first entry) and
//                               GetServerLog
//   uplist                      the peer core's upload list (p2p_get_uplist): the count and
//                               each entry's user id
//   waitlog TEXT MS             prints the task log lines until one holds TEXT
//   waitfile PATH MS            waits until the file exists
//   touch PATH                  writes an empty file (for the test to wait on)
#include <winsock2.h>
#include <windows.h>
#include <tlhelp32.h>
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "swarmget.h"

namespace {

#if defined(__i386__)
// 32-bit x86 members take the object pointer in ECX, so each member pointer type needs thiscall
// there. The static members and plain exports go without it, and on other targets the macro is
// empty.
#define MEMBER_CALL __attribute__((thiscall))
#else
#define MEMBER_CALL
#endif

// These shapes are matched to exports by hand: GetProcAddress gives an untyped address, so nothing
// checks a typedef against the mangled name it is cast from. Change the two together. A reference
// parameter (R in the mangled name) is passed as a pointer.
typedef int (*StaticInt)();
typedef void (*StaticVoid)();
typedef void (*StaticInts)(int, int, int);
typedef void (MEMBER_CALL* Method)(void*);
typedef void (MEMBER_CALL* MethodParams)(void*, st_TASK_PARAMS*);
typedef void (MEMBER_CALL* MethodInfo)(void*, st_TASK_INFO*);
typedef void (MEMBER_CALL* MethodInt)(void*, int);
typedef bool (MEMBER_CALL* MethodBool)(void*);
// Used for every plain export whatever its parameter count. This relies on the C convention, where
// the caller clears the arguments, so a function taking fewer than four ints ignores the rest.
typedef int (*CInts)(int, int, int, int);
typedef int (MEMBER_CALL* MethodBlocks)(void*, int*, int, int*);
typedef int (MEMBER_CALL* MethodLog)(void*, wchar_t*, int, unsigned long*, unsigned long*, int*);
typedef unsigned long (MEMBER_CALL* MethodSources)(void*, P2SP_SOURCE_LIST*, unsigned long);
typedef unsigned long (MEMBER_CALL* MethodSourceLog)(void*, wchar_t*, unsigned long, int);
typedef unsigned long (MEMBER_CALL* MethodConsole)(void*, wchar_t*, unsigned long);

HMODULE g_dll = nullptr;
// At most one object exists at a time. It is null before "new" and after "destroy", and commands
// that need an object test it and do nothing without one.
void* g_object = nullptr;
// Keeps its values from one command to the next, so several Start calls can share settings until
// "clear" or "set" changes them.
st_TASK_PARAMS g_params;

// Needs g_dll to be loaded. A missing name prints an error line and gives null, which callers
// test, so one absent export does not stop the script.
void* Find(const char* name) {
    void* p = reinterpret_cast<void*>(GetProcAddress(g_dll, name));
    if (!p) printf("{\"error\":\"missing export\",\"name\":\"%s\"}\n", name);
    return p;
}

// Converts to UTF-8 and also escapes quotes, backslashes and line ends, so the result can go
// straight between the quotes of a JSON string.
std::string Utf8(const wchar_t* text) {
    // With length -1 the count includes the terminating zero. A failed conversion gives 0, and the
    // buffer still gets one character so that &out[0] can be used; the resize to strlen then drops
    // the terminator.
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    out.resize(strlen(out.c_str()));
    std::string escaped;
    for (char c : out) {
        // A raw line end would split one result over two output lines, and callers read one JSON
        // object a line.
        if (c == '\n' || c == '\r') {
            escaped += c == '\n' ? "\\n" : "\\r";
            continue;
        }
        if (c == '"' || c == '\\') escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

// Script text is taken as UTF-8. The sizing works as in Utf8: measure with the terminator,
// convert, then cut at the first zero.
std::wstring Wide(const std::string& text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 1), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.c_str(), -1, &out[0], n);
    out.resize(wcslen(out.c_str()));
    return out;
}

// A thread snapshot covers the whole system whatever process id is passed, so the loop has to pick
// out this process's threads by owner.
int Threads() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry{};
    // Thread32First fails unless dwSize is set beforehand.
    entry.dwSize = sizeof entry;
    int n = 0;
    for (BOOL ok = Thread32First(snap, &entry); ok; ok = Thread32Next(snap, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++n;
    CloseHandle(snap);
    return n;
}

void SetField(const std::string& name, const std::string& value) {
    // The pointers lead into g_params, and each size is the field's length in wchar_t, not bytes.
    // It must agree with the array in st_TASK_PARAMS, since the clearing and copying in this
    // function trust it.
    const std::map<std::string, std::pair<wchar_t*, size_t>> texts = {
        {"url", {g_params.url, 2084}},
        {"referrer", {g_params.referrer, 2084}},
        {"user_name", {g_params.user_name, 64}},
        {"password", {g_params.password, 64}},
        {"cookie", {g_params.cookie, 4096}},
        {"file_name", {g_params.file_name, 260}},
        {"caller_name", {g_params.caller_name, 260}},
        {"reserved_text", {g_params.reserved_text, 260}},
        {"save_dir", {g_params.save_dir, 260}}};
    // A field can be listed here only if it is an int. The callbacks and range_context are not
    // reachable through "set"; "ranges" fills them.
    const std::map<std::string, int*> ints = {{"max_connections", &g_params.max_connections},
                                              {"no_auto_naming", &g_params.no_auto_naming},
                                              {"main_source_only", &g_params.main_source_only},
                                              {"overwrite", &g_params.overwrite},
                                              {"use_mirrors", &g_params.use_mirrors},
                                              {"use_peers", &g_params.use_peers},
                                              {"keep_resume_ranges", &g_params.keep_resume_ranges},
                                              {"player_mode", &g_params.player_mode},
                                              {"complete_if_exists", &g_params.complete_if_exists},
                                              {"hold", &g_params.hold},
                                              {"delayed_mirrors", &g_params.delayed_mirrors},
                                              {"stat_word_a", &g_params.stat_word_a},
                                              {"stat_word_b", &g_params.stat_word_b}};
    auto t = texts.find(name);
    if (t != texts.end()) {
        const std::wstring w = Wide(value);
        // Clears the whole field first, so nothing of a longer earlier value stays behind. The
        // copy then stops one short of the size, which leaves the last character zero: a url keeps
        // at most 2083 characters.
        wmemset(t->second.first, 0, t->second.second);
        wcsncpy(t->second.first, w.c_str(), t->second.second - 1);
        return;
    }
    // Numbers go through atoi, so they are decimal, and text that is not a number stores 0.
    auto i = ints.find(name);
    if (i != ints.end())
        *i->second = atoi(value.c_str());
    else
        printf("{\"error\":\"unknown field\",\"name\":\"%s\"}\n", name.c_str());
}

// The casts make each 64-bit argument match its %llu, since printf takes its arguments on trust
// and a wrong width would shift those after it.
void PrintInfo(const st_TASK_INFO& info) {
    printf("{\"info\":1,\"state\":%d,\"file_name\":\"%s\",\"file_size\":%llu,\"done\":%llu,\"progress\":%.4f,"
           "\"speed\":%d,\"sources\":%d,\"player_report\":%d,\"url_bytes\":%llu,\"main_bytes\":%llu,"
           "\"disk_full\":%d,\"elapsed\":%d,\"peer_bytes\":%llu,\"peer_event\":%d,\"status\":\"%s\"}\n",
           info.state, Utf8(info.file_name).c_str(), static_cast<unsigned long long>(info.file_size),
           static_cast<unsigned long long>(info.done_bytes), info.progress, info.speed, info.source_figure,
           info.player_report, static_cast<unsigned long long>(info.url_source_bytes),
           static_cast<unsigned long long>(info.main_url_bytes), info.disk_full, info.elapsed_seconds,
           static_cast<unsigned long long>(info.peer_bytes), info.peer_event, Utf8(info.status_text).c_str());
}

// Gives false when the export or the object is missing and leaves *info as it was. The wait loops
// depend on this to end at once instead of running to their timeout, and they then print the zeros
// they started with.
bool UpdateInfo(st_TASK_INFO* info) {
    auto fn = reinterpret_cast<MethodInfo>(Find("_ZN4P2SP10UpdateInfoER12st_TASK_INFO"));
    if (!fn || !g_object) return false;
    fn(g_object, info);
    return true;
}

// The text of a view (not always terminated) as one JSON string.
std::string JsonText(const wchar_t* text, size_t length) { return Utf8(std::wstring(text, length).c_str()); }

// GetSourceList into a buffer of max records; prints them unless quiet. Gives the records.
std::vector<P2SP_SOURCE_LIST> Sources(unsigned long max, bool quiet) {
    std::vector<P2SP_SOURCE_LIST> records;
    auto fn = reinterpret_cast<MethodSources>(Find("_ZN4P2SP13GetSourceListEP16P2SP_SOURCE_LISTm"));
    if (!fn || !g_object) return records;
    // A null buffer asks for the count alone. The list is read again by the second call, so
    // "sources" and "written" can differ if it changed in between or if max is smaller than the
    // count.
    const unsigned long count = fn(g_object, nullptr, 0);
    // At least one record is allocated even for max 0, so that data() is not null; a null pointer
    // would turn the second call into another count query.
    records.assign(max ? max : 1, P2SP_SOURCE_LIST{});
    const unsigned long n = fn(g_object, records.data(), max);
    records.resize(n);
    if (quiet) return records;
    printf("{\"sources\":%lu,\"written\":%lu}\n", count, n);
    // The texts may fill their arrays with no terminator, so wcsnlen stops at the array size and
    // JsonText copies just that many characters.
    for (const P2SP_SOURCE_LIST& r : records)
        printf("{\"source\":%d,\"kind\":%d,\"state\":%d,\"label\":\"%s\",\"state_text\":\"%s\",\"url\":\"%s\","
               "\"available\":%.1f,\"attempts\":%d}\n",
               r.index, r.kind, r.state, JsonText(r.label, wcsnlen(r.label, 64)).c_str(),
               JsonText(r.state_text, wcsnlen(r.state_text, 128)).c_str(), JsonText(r.url, wcsnlen(r.url, 1024)).c_str(),
               r.available, r.attempts);
    return records;
}

// a must point to four ints; Run sets the ones the script leaves out to 0. A method that needs the
// object prints no result line when there is none, while the static ones work without it.
void Call(const std::string& name, const int* a) {
    if (name == "Init" || name == "InitOther" || name == "Quit") {
        // The mangled name carries the length of the member's name before it: "Init" gives
        // _ZN4P2SP4InitEv and "InitOther" gives _ZN4P2SP9InitOtherEv. The ending v stands for no
        // parameters.
        const std::string symbol = "_ZN4P2SP" + std::to_string(name.size()) + name + "Ev";
        if (name == "Init") {
            auto fn = reinterpret_cast<StaticInt>(Find(symbol.c_str()));
            if (fn) printf("{\"call\":\"Init\",\"result\":%d}\n", fn());
        } else {
            auto fn = reinterpret_cast<StaticVoid>(Find(symbol.c_str()));
            // The comma keeps both calls under the one if, and the line is printed only after the
            // export has returned.
            if (fn) fn(), printf("{\"call\":\"%s\"}\n", name.c_str());
        }
    } else if (name == "SetRetry") {
        auto fn = reinterpret_cast<StaticInts>(Find("_ZN4P2SP8SetRetryEiii"));
        if (fn) fn(a[0], a[1], a[2]), printf("{\"call\":\"SetRetry\"}\n");
    } else if (name == "SetCacheSize" || name == "SetVO") {
        // The ending is i here because these two take one int, as in _ZN4P2SP5SetVOEi.
        const std::string symbol = "_ZN4P2SP" + std::to_string(name.size()) + name + "Ei";
        auto fn = reinterpret_cast<void (*)(int)>(Find(symbol.c_str()));
        if (fn) fn(a[0]), printf("{\"call\":\"%s\"}\n", name.c_str());
    } else if (name == "Start") {
        auto fn = reinterpret_cast<MethodParams>(Find("_ZN4P2SP5StartER14st_TASK_PARAMS"));
        // The export gets the global record itself, not a copy. player_mode is read after the
        // call, so the line shows the value Start left there.
        if (fn && g_object) fn(g_object, &g_params), printf("{\"call\":\"Start\",\"player_mode\":%d}\n", g_params.player_mode);
    } else if (name == "StopSync" || name == "StopAsync") {
        const std::string symbol = "_ZN4P2SP" + std::to_string(name.size()) + name + "Ev";
        auto fn = reinterpret_cast<Method>(Find(symbol.c_str()));
        if (fn && g_object) fn(g_object), printf("{\"call\":\"%s\"}\n", name.c_str());
    } else if (name == "Delete") {
        auto fn = reinterpret_cast<MethodBool>(Find("_ZN4P2SP6DeleteEv"));
        if (fn && g_object) printf("{\"call\":\"Delete\",\"result\":%d}\n", fn(g_object) ? 1 : 0);
    } else if (name == "LimitDownloadSpeed") {
        auto fn = reinterpret_cast<MethodInt>(Find("_ZN4P2SP18LimitDownloadSpeedEi"));
        if (fn && g_object) fn(g_object, a[0]), printf("{\"call\":\"LimitDownloadSpeed\"}\n");
    } else if (name == "UpdateInfo") {
        st_TASK_INFO info{};
        if (UpdateInfo(&info)) PrintInfo(info);
    } else {
        // Any other name is looked up exactly as written, so a misspelt method ends here and gives
        // a "missing export" line.
        auto fn = reinterpret_cast<CInts>(Find(name.c_str()));
        if (fn) printf("{\"call\":\"%s\",\"result\":%d}\n", name.c_str(), fn(a[0], a[1], a[2], a[3]));
    }
}

// The report-only task's callbacks: ranges handed out in order, bytes counted per range.
struct HostRange {
    int64_t start;
    int length;
    // Counts bytes as they are delivered, so a part delivered twice is counted twice and the
    // figure can pass length.
    int64_t received;
    // A plain sum of byte values, which does not depend on the order the pieces arrive in: bytes
    // 1, 2 and 255 give 258 however they are split.
    unsigned long long sum;
};
// Guards g_ranges, g_nextRange and g_returns, so the callbacks can run on other threads while the
// script rebuilds or prints the list. wmain must initialise it before any command runs.
CRITICAL_SECTION g_rangeLock;
std::vector<HostRange> g_ranges;
// Index of the next range to hand out, and so also the number handed out so far, which "rangelog"
// prints.
size_t g_nextRange = 0;
// Counts over the whole run: "ranges" resets g_nextRange but leaves this, so compare it between
// two "rangelog" lines when a script sets ranges more than once.
int g_returns = 0;

int __stdcall HostData(intptr_t, int, int64_t offset, int length, const char* data) {
    EnterCriticalSection(&g_rangeLock);
    // A piece belongs to the first range that holds its starting offset, and all its bytes are
    // counted there. For range 100:50, offset 149 matches and 150 does not; a piece outside all
    // ranges is counted nowhere.
    for (HostRange& r : g_ranges)
        if (offset >= r.start && offset < r.start + r.length) {
            r.received += length;
            // The cast matters where char is signed: byte 0xFF must add 255, not take away 1.
            for (int i = 0; i < length; ++i) r.sum += static_cast<unsigned char>(data[i]);
            break;
        }
    LeaveCriticalSection(&g_rangeLock);
    return 1;
}

// The return value is 1 whether or not a range was left. A length of 0 is what tells the caller
// that the list is used up, and *start is then not written.
int __stdcall HostRangeRequest(intptr_t, int, int64_t* start, int* length) {
    EnterCriticalSection(&g_rangeLock);
    *length = 0;
    if (g_nextRange < g_ranges.size()) {
        *start = g_ranges[g_nextRange].start;
        *length = g_ranges[g_nextRange].length;
        // Moves on under the same lock as the read, so two requests at once cannot get the same
        // range.
        ++g_nextRange;
    }
    LeaveCriticalSection(&g_rangeLock);
    return 1;
}

void __stdcall HostRangeReturn(intptr_t, int, int64_t, int) {
    EnterCriticalSection(&g_rangeLock);
    ++g_returns;
    LeaveCriticalSection(&g_rangeLock);
}

void Run(FILE* script) {
    // A line must fit in 8191 bytes with its line end to be read as one command.
    char line[8192];
    while (fgets(line, sizeof line, script)) {
        // The script file is opened in binary mode, so a Windows line end arrives as CR LF and
        // both have to be stripped, or the CR would become part of the last argument.
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.empty() || text[0] == '#') continue;
        // Splits at the first space only, so the rest keeps its own spaces for values and paths.
        // Without a space, substr(0, npos) takes the whole line as the command.
        const size_t space = text.find(' ');
        const std::string command = text.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : text.substr(space + 1);
        if (command == "clear") {
            // This also wipes range_context and the three callbacks, so in a script "clear" has to
            // come before "ranges".
            memset(&g_params, 0, sizeof g_params);
        } else if (command == "set") {
            // Only the first '=' separates, so "cookie=a=1" stores "a=1". With no '=' the value is
            // empty, which blanks a text field and sets an int field to 0.
            const size_t eq = rest.find('=');
            SetField(rest.substr(0, eq), eq == std::string::npos ? std::string() : rest.substr(eq + 1));
        } else if (command == "new") {
            // C1 is the complete-object constructor, which builds in memory the caller supplies. A
            // second "new" while an object exists does nothing.
            auto ctor = reinterpret_cast<Method>(Find("_ZN4P2SPC1Ev"));
            if (ctor && !g_object) {
                // Two pointers' worth of zeroed memory has to hold a whole P2SP object. If the
                // class grows, this size must grow with it, or the constructor writes past the
                // block.
                g_object = calloc(1, sizeof(void*) * 2);
                ctor(g_object);
                printf("{\"call\":\"new\"}\n");
            }
        } else if (command == "destroy") {
            // D1 is the destructor that does not release the memory, so the free below pairs with
            // the calloc in "new". Clearing the pointer lets a later "new" make a fresh object.
            auto dtor = reinterpret_cast<Method>(Find("_ZN4P2SPD1Ev"));
            if (dtor && g_object) {
                dtor(g_object);
                free(g_object);
                g_object = nullptr;
                printf("{\"call\":\"destroy\"}\n");
            }
        } else if (command == "call") {
            int args[4] = {};
            const size_t nameEnd = rest.find(' ');
            const std::string name = rest.substr(0, nameEnd);
            if (nameEnd != std::string::npos) {
                const char* p = rest.c_str() + nameEnd;
                // strtol skips the spaces itself and, with base 0, also takes hex and octal:
                // "SetRetry 3 0x10" gives 3, 16, 0, 0. Reading stops at the first word that is not
                // a number, and numbers after the fourth are ignored.
                for (int i = 0; i < 4 && *p; ++i) {
                    char* end = nullptr;
                    args[i] = static_cast<int>(strtol(p, &end, 0));
                    if (end == p) break;
                    p = end;
                }
            }
            Call(name, args);
        } else if (command == "wait") {
            // atoi stops at the space, so for "2 8000" it reads state 2, and the text after the
            // space gives 8000 ms. Without a second number the wait is 5000 ms.
            const int wanted = atoi(rest.c_str());
            const size_t s = rest.find(' ');
            const DWORD ms = s == std::string::npos ? 5000 : static_cast<DWORD>(atoi(rest.c_str() + s + 1));
            st_TASK_INFO info{};
            // The elapsed time is an unsigned difference, so it stays right when the tick count
            // wraps: from 0xFFFFFFF0 to 0x10 is 32 ms.
            const DWORD start = GetTickCount();
            while (UpdateInfo(&info) && info.state != wanted && GetTickCount() - start < ms) Sleep(20);
            // The same line is printed on success and on timeout; the caller tells them apart by
            // the state in it.
            PrintInfo(info);
        } else if (command == "waitend") {
            // There is no default here: a missing number gives 0, and the state is then read just
            // once.
            const DWORD ms = static_cast<DWORD>(atoi(rest.c_str()));
            st_TASK_INFO info{};
            const DWORD start = GetTickCount();
            while (UpdateInfo(&info) && info.state != 1 && info.state != 2 && info.state != 5 && GetTickCount() - start < ms)
                Sleep(20);
            PrintInfo(info);
        } else if (command == "waitdone") {
            // Read as 64 bits, so a target above 4 GB works.
            const unsigned long long wanted = strtoull(rest.c_str(), nullptr, 10);
            const size_t sp = rest.find(' ');
            const DWORD ms = sp == std::string::npos ? 5000 : static_cast<DWORD>(atoi(rest.c_str() + sp + 1));
            st_TASK_INFO info{};
            const DWORD start = GetTickCount();
            while (UpdateInfo(&info) && info.done_bytes < wanted && GetTickCount() - start < ms) Sleep(20);
            PrintInfo(info);
        } else if (command == "blocks") {
            auto fn = reinterpret_cast<MethodBlocks>(Find("_ZN4P2SP12GetBlockInfoEPiiRi"));
            if (fn && g_object) {
                int blockSize = 0;
                const int count = fn(g_object, nullptr, 0, &blockSize);
                int first = 0;
                // Asks for a single value, and only if there is a block; otherwise "copied" and
                // "first" stay 0.
                const int copied = count > 0 ? fn(g_object, &first, 1, &blockSize) : 0;
                printf("{\"blocks\":%d,\"block_size\":%d,\"copied\":%d,\"first\":%d}\n", count, blockSize, copied,
                       first);
            }
        } else if (command == "ranges") {
            // The list and the index change together under the lock, so a callback never sees an
            // old index with a new list.
            EnterCriticalSection(&g_rangeLock);
            g_ranges.clear();
            g_nextRange = 0;
            // For "0:100 500:50" the first pass reads start 0, checks the colon, reads length 100
            // and skips the space; the second gives 500 and 50. A malformed item ends the loop,
            // and the ranges before it are kept.
            for (const char* p = rest.c_str(); *p;) {
                char* end = nullptr;
                const long long start = strtoll(p, &end, 10);
                if (end == p || *end != ':') break;
                const int length = static_cast<int>(strtol(end + 1, &end, 10));
                g_ranges.push_back({start, length, 0, 0});
                p = end;
                while (*p == ' ') ++p;
            }
            LeaveCriticalSection(&g_rangeLock);
            // These go into the parameter record, so "ranges" has to come before "call Start" to
            // affect that task.
            g_params.range_context = 1;
            g_params.data_callback = HostData;
            g_params.range_request_callback = HostRangeRequest;
            g_params.range_return_callback = HostRangeReturn;
        } else if (command == "rangelog") {
            // Held while printing, so the lines and the totals show one moment even if data is
            // still arriving.
            EnterCriticalSection(&g_rangeLock);
            for (const HostRange& r : g_ranges)
                printf("{\"range\":%lld,\"length\":%d,\"received\":%lld,\"sum\":%llu}\n",
                       static_cast<long long>(r.start), r.length, static_cast<long long>(r.received), r.sum);
            printf("{\"returns\":%d,\"handed\":%d}\n", g_returns, static_cast<int>(g_nextRange));
            LeaveCriticalSection(&g_rangeLock);
        } else if (command == "sources") {
            Sources(static_cast<unsigned long>(atoi(rest.c_str())), false);
        } else if (command == "waitsources") {
            const int wanted = atoi(rest.c_str());
            const size_t sp = rest.find(' ');
            const DWORD ms = sp == std::string::npos ? 5000 : static_cast<DWORD>(atoi(rest.c_str() + sp + 1));
            const DWORD start = GetTickCount();
            for (;;) {
                bool seen = false;
                // Only records of kind 1 count for the wait; one of another kind with the same
                // state does not end it. At most 100 records are looked at.
                for (const P2SP_SOURCE_LIST& r : Sources(100, true)) seen = seen || (r.kind == 1 && r.state == wanted);
                if (seen || GetTickCount() - start >= ms) break;
                Sleep(20);
            }
            // Prints the list afresh after a match or a timeout alike, so a state may already have
            // moved on from the one that ended the wait.
            Sources(100, false);
        } else if (command == "sourcelog" || command == "console") {
            // The zeroed buffer is offered one character short, so its last one stays zero. The
            // reported length is printed as it came, while the text shown is cut to the buffer.
            std::vector<wchar_t> text(1 << 17, 0);
            unsigned long n = 0;
            if (command == "sourcelog") {
                auto fn = reinterpret_cast<MethodSourceLog>(Find("_ZN4P2SP12GetSourceLogEPwmi"));
                if (fn && g_object) n = fn(g_object, text.data(), static_cast<unsigned long>(text.size() - 1), atoi(rest.c_str()));
            } else {
                auto fn = reinterpret_cast<MethodConsole>(Find("_ZN4P2SP18UpdateDebugConsoleEPwm"));
                if (fn && g_object) n = fn(g_object, text.data(), static_cast<unsigned long>(text.size() - 1));
            }
            const size_t shown = n < text.size() - 1 ? n : text.size() - 1;
            printf("{\"%s\":%lu,\"text\":\"%s\"}\n", command.c_str(), n, JsonText(text.data(), shown).c_str());
        } else if (command == "log") {
            auto fn = reinterpret_cast<MethodLog>(Find("_ZN4P2SP10GetTaskLogEPwiRmS1_Ri"));
            if (fn && g_object) {
                wchar_t text[4096];
                unsigned long level = 0, counter = 0;
                int source = 0;
                // Keeps asking while the export returns nonzero. The text is emptied before each
                // call, so a call that writes nothing does not print the previous line again, and
                // a line that comes with a final 0 is still printed.
                for (int more = 1; more;) {
                    text[0] = 0;
                    more = fn(g_object, text, 4096, &level, &counter, &source);
                    if (text[0]) printf("{\"log\":\"%s\",\"level\":%lu}\n", Utf8(text).c_str(), level);
                }
            }
        } else if (command == "makeupload") {
            // Splits at the last space, because the path may contain spaces while the time cannot.
            const size_t sp = rest.rfind(' ');
            const std::wstring path = Wide(rest.substr(0, sp));
            const DWORD ms = static_cast<DWORD>(atoi(rest.c_str() + sp + 1));
            typedef int (*MakeUpload)(const wchar_t*, HANDLE*, float*);
            auto fn = reinterpret_cast<MakeUpload>(Find("p2s_make_upload"));
            // Static so that the address stays valid if the export writes to it after a timeout,
            // and volatile so that the loop reads it afresh each time.
            static volatile float progress = 0.0f;
            HANDLE stop = nullptr;
            const int r = fn ? fn(path.c_str(), &stop, const_cast<float*>(&progress)) : 0;
            const DWORD start = GetTickCount();
            while (r && progress != 200.0f && GetTickCount() - start < ms) Sleep(20);
            // What the peer core's share list now holds for the path.
            typedef int (*FindShare)(const wchar_t*, uint64_t*, uint8_t*);
            // This only finds the module if it is already loaded and does not load it. Without it,
            // "shared" and "size" are 0 and the hash prints as zeros.
            HMODULE peer = GetModuleHandleW(L"peerweave.dll");
            void* found = peer ? reinterpret_cast<void*>(GetProcAddress(peer, "p2p_find_share")) : nullptr;
            auto find = reinterpret_cast<FindShare>(found);
            uint64_t size = 0;
            uint8_t hash[16] = {};
            const int shared = find ? find(path.c_str(), &size, hash) : 0;
            char hex[33] = {};
            // Each step writes two digits and a terminator that the next step overwrites. The last
            // one starts at 30 and ends at hex[32], which is why the array has 33 characters.
            for (int i = 0; i < 16; ++i) snprintf(hex + 2 * i, 3, "%02X", hash[i]);
            printf("{\"makeupload\":%d,\"progress\":%.1f,\"shared\":%d,\"size\":%llu,\"hash\":\"%s\"}\n", r,
                   progress, shared, static_cast<unsigned long long>(size), hex);
        } else if (command == "servers") {
            typedef unsigned long (MEMBER_CALL* MethodServers)(void*, tagP2SServerItem*, unsigned long);
            auto list = reinterpret_cast<MethodServers>(Find("_ZN4P2SP13GetServerListEP16tagP2SServerItemm"));
            auto log = reinterpret_cast<MethodConsole>(Find("_ZN4P2SP12GetServerLogEPwm"));
            if (list && log && g_object) {
                // The same two-step read as for sources: count first, then fill. With no servers
                // the second call is skipped, and id 0 and an empty name are printed.
                const unsigned long count = list(g_object, nullptr, 0);
                std::vector<tagP2SServerItem> items(count ? count : 1);
                const unsigned long copied = count ? list(g_object, items.data(), count) : 0;
                std::vector<wchar_t> text(4096, 0);
                const unsigned long n = log(g_object, text.data(), static_cast<unsigned long>(text.size() - 1));
                // The temporary strings behind these c_str() pointers live until the whole printf
                // statement ends, so the pointers may be passed on but not kept.
                printf("{\"servers\":%lu,\"copied\":%lu,\"id\":%u,\"name\":\"%s\",\"serverlog\":%lu,\"text\":\"%s\"}\n",
                       count, copied, copied ? items[0].server_id : 0u,
                       copied ? JsonText(items[0].name, wcsnlen(items[0].name, 64)).c_str() : "", n,
                       JsonText(text.data(), n < text.size() ? n : text.size() - 1).c_str());
            }
        } else if (command == "uplist") {
            // 509-byte entries; the user id at 4.
            typedef int (*UpList)(void*, int);
            HMODULE peer = GetModuleHandleW(L"peerweave.dll");
            void* found = peer ? reinterpret_cast<void*>(GetProcAddress(peer, "p2p_get_uplist")) : nullptr;
            auto fn = reinterpret_cast<UpList>(found);
            std::vector<uint8_t> entries(509 * 16);
            // -1 means the module or its export was not found, which keeps that case apart from an
            // empty list, 0.
            const int count = fn ? fn(entries.data(), 16) : -1;
            std::string users;
            // The count may be larger than the 16 entries the buffer holds, so the loop has its
            // own limit.
            for (int i = 0; i < count && i < 16; ++i) {
                unsigned long long user = 0;
                // memcpy is used because the packed entries put the id at unaligned places: entry
                // 1 has it at byte 509 + 4 = 513.
                memcpy(&user, &entries[static_cast<size_t>(i) * 509 + 4], 8);
                users += (users.empty() ? "" : ",") + std::to_string(user);
            }
            printf("{\"uplist\":%d,\"users\":[%s]}\n", count, users.c_str());
        } else if (command == "waitlog") {
            const size_t sp = rest.rfind(' ');
            const std::string wanted = rest.substr(0, sp);
            const DWORD ms = static_cast<DWORD>(atoi(rest.c_str() + sp + 1));
            auto fn = reinterpret_cast<MethodLog>(Find("_ZN4P2SP10GetTaskLogEPwiRmS1_Ri"));
            bool seen = false;
            const DWORD start = GetTickCount();
            // The time is checked before each round of reading, so a wait of 0 ms reads nothing
            // and prints false.
            while (fn && g_object && !seen && GetTickCount() - start < ms) {
                wchar_t text[4096];
                unsigned long level = 0, counter = 0;
                int source = 0;
                // A match does not stop this inner loop: the lines queued behind it are printed
                // too before the wait ends.
                for (int more = 1; more;) {
                    text[0] = 0;
                    more = fn(g_object, text, 4096, &level, &counter, &source);
                    if (!text[0]) continue;
                    const std::string line = Utf8(text);
                    printf("{\"log\":\"%s\",\"level\":%lu}\n", line.c_str(), level);
                    // The comparison is with the escaped text, so TEXT has to be written the same
                    // way: to find a\b the script must say a\\b.
                    if (line.find(wanted) != std::string::npos) seen = true;
                }
                if (!seen) Sleep(50);
            }
            printf("{\"waitlog\":%s}\n", seen ? "true" : "false");
        } else if (command == "waitfile") {
            const size_t sp = rest.rfind(' ');
            const std::wstring path = Wide(rest.substr(0, sp));
            const DWORD ms = static_cast<DWORD>(atoi(rest.c_str() + sp + 1));
            const DWORD start = GetTickCount();
            while (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES && GetTickCount() - start < ms) Sleep(50);
            // Tests once more after the loop, so a file that appears just as the time runs out
            // still gives true. A directory at that path counts as well.
            printf("{\"waitfile\":%s}\n", GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ? "true" : "false");
        } else if (command == "touch") {
            // Opening with "wb" empties a file that already exists. The whole rest of the line is
            // the path, spaces included.
            FILE* f = _wfopen(Wide(rest).c_str(), L"wb");
            if (f) fclose(f);
            printf("{\"touch\":%s}\n", f ? "true" : "false");
        } else if (command == "clock") {
            // Milliseconds since the system started, useful only as the difference between two
            // such lines.
            printf("{\"ms\":%llu}\n", static_cast<unsigned long long>(GetTickCount()));
        } else if (command == "memory") {
            PROCESS_MEMORY_COUNTERS counters{};
            // The structure carries its own size, which has to be set before the call. The peak
            // only rises, so a later reading includes everything before it.
            counters.cb = sizeof counters;
            GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
            printf("{\"peak_working_set\":%llu}\n", static_cast<unsigned long long>(counters.PeakWorkingSetSize));
        } else if (command == "threads") {
            printf("{\"threads\":%d}\n", Threads());
        } else if (command == "sleep") {
            Sleep(static_cast<DWORD>(atoi(rest.c_str())));
        } else {
            // An unknown command is reported and the script goes on with the next line.
            printf("{\"error\":\"unknown command\",\"name\":\"%s\"}\n", command.c_str());
        }
        // Output to a file or pipe is buffered, so without this flush a caller that kills the
        // process would lose results already printed.
        fflush(stdout);
    }
}

}  // namespace

// Gives 0 once the script has run to its end, even if commands printed errors, 2 if the DLL or the
// script cannot be opened, and 3 if the output file cannot.
int wmain(int argc, wchar_t** argv) {
    // Done before anything is printed, so all results reach the file. A failure can only be told
    // by the exit code, since standard output is gone by then.
    if (argc > 2 && !_wfreopen(argv[2], L"wb", stdout)) return 3;
    InitializeCriticalSection(&g_rangeLock);
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    wchar_t* slash = wcsrchr(path, L'\\');
    // Cuts just after the last backslash, leaving the folder with its separator for the DLL name
    // to follow.
    if (slash) slash[1] = 0;
    wcscat(path, L"swarmget.dll");
    // The flag makes the search for the DLL's own dependencies start in the DLL's folder; it needs
    // the full path built above.
    g_dll = LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!g_dll) {
        printf("{\"error\":\"swarmget.dll did not load\",\"code\":%lu}\n", GetLastError());
        return 2;
    }
    FILE* script = argc > 1 ? _wfopen(argv[1], L"rb") : stdin;
    if (!script) {
        printf("{\"error\":\"no script\"}\n");
        return 2;
    }
    // Nothing destroys the object after this, so a script that needs the destructor to run must
    // end with "destroy".
    Run(script);
    if (script != stdin) fclose(script);
    return 0;
}
