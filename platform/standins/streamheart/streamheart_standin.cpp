// STAND-IN for the live-streaming library streamheart.dll, for tests only (never shipped).
// Every call is journalled as one line to the file %WARELOOM_STREAMHEART_JOURNAL% names.
// live_start records the fields of the start record it got (size word, file size, the word
// at 40, the task) and then plays the script %WARELOOM_STREAMHEART_SCRIPT% names against
// that record, one callback a line, journalling what each answers:
//   check_finish OFFSET LENGTH SET_POSITION   (OFFSET -1 is all ones; the path is asked for)
//   block_info MAX
//   update [send] [nopath]                    (send: the statistics request byte set)
//   net_traffic
// streamheart_replay() (the tests' own export) plays the script again against the last
// record, so that a test can call back into a task at a moment of its choosing.
#include <winsock2.h>
#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "standin_journal.h"
#include "swarmget.h"

namespace {

CRITICAL_SECTION g_lock;
LIVE_START_PARAM g_last;
bool g_haveLast = false;

std::string Env(const wchar_t* name) {
    wchar_t value[1024];
    const DWORD n = GetEnvironmentVariableW(name, value, 1024);
    if (!n || n >= 1024) return std::string();
    char narrow[2048];
    const int m = WideCharToMultiByte(CP_UTF8, 0, value, static_cast<int>(n), narrow, sizeof narrow, nullptr, nullptr);
    return std::string(narrow, m > 0 ? static_cast<size_t>(m) : 0);
}

void Journal(const std::string& line) { standin::AppendLine(L"WARELOOM_STREAMHEART_JOURNAL", line); }

using standin::Format;

std::string Hex(const char* text) { return standin::Hex(text, strlen(text)); }

unsigned long long Address(const void* p) { return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)); }

void PlayLine(const LIVE_START_PARAM& param, const std::string& line) {
    char word[32] = {0};
    if (sscanf(line.c_str(), "%31s", word) != 1) return;
    const std::string command = word;
    if (command == "check_finish") {
        long long offset = 0;
        int length = 0, set = 0;
        sscanf(line.c_str() + command.size(), "%lld %d %d", &offset, &length, &set);
        char path[261];
        memset(path, 'x', sizeof path);
        path[260] = 0;
        const unsigned char r = param.check_finish ? param.check_finish(param.task, offset, length, path, set != 0) : 0;
        Journal(Format("check_finish(%lld, %d, %d) = %d path=%s", offset, length, set, r, path));
    } else if (command == "block_info") {
        int max = 0;
        sscanf(line.c_str() + command.size(), "%d", &max);
        std::vector<int> states(max > 0 ? static_cast<size_t>(max) : 1, 12345);
        int blockSize = 0;
        const int r = param.block_info ? param.block_info(param.task, states.data(), max, &blockSize) : 0;
        std::string shown;
        for (int i = 0; i < r && i < max && i < 8; ++i) shown += Format(i ? ",%d" : "%d", states[static_cast<size_t>(i)]);
        Journal(Format("block_info(%d) = %d block_size=%d states=%s", max, r, blockSize, shown.c_str()));
    } else if (command == "update") {
        const bool send = line.find(" send") != std::string::npos;
        const bool noPath = line.find(" nopath") != std::string::npos;
        LIVE_INFO_CORE_STAT stat;
        memset(&stat, 0xEE, sizeof stat);  // the library's own bytes: the engine leaves them
        stat.bytes[kLiveStatSendRequest] = send ? 1 : 0;
        char message[256] = {0};
        char path[261];
        memset(path, 'x', sizeof path);
        path[260] = 0;
        const unsigned char r = param.update ? param.update(param.task, &stat, message, noPath ? nullptr : path) : 0;
        uint32_t speed = 0;
        memcpy(&speed, stat.bytes + kLiveStatSpeed, 4);
        Journal(Format("update(send=%d) = %d speed=%u not_running=%d message=%s path=%s untouched=%d", send ? 1 : 0, r,
                       speed, stat.bytes[kLiveStatNotRunning], Hex(message).c_str(), noPath ? "null" : path,
                       stat.bytes[0] == 0xEE && stat.bytes[218] == 0xEE ? 1 : 0));
    } else if (command == "net_traffic") {
        Journal(Format("net_traffic() = %d", param.net_traffic ? param.net_traffic() : -1));
    } else {
        Journal("unknown script line: " + line);
    }
}

void PlayScript(const LIVE_START_PARAM& param) {
    const std::string path = Env(L"WARELOOM_STREAMHEART_SCRIPT");
    if (path.empty()) return;
    wchar_t wide[1024];
    if (!MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide, 1024)) return;
    FILE* f = _wfopen(wide, L"rb");
    if (!f) return;
    char line[512];
    while (fgets(line, sizeof line, f)) {
        std::string text = line;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (!text.empty()) PlayLine(param, text);
    }
    fclose(f);
}

}  // namespace

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) InitializeCriticalSection(&g_lock);
    return TRUE;
}

extern "C" {

void __cdecl live_start(LIVE_START_PARAM* param) {
    if (!param) {
        Journal("live_start(null)");
        return;
    }
    Journal(Format("live_start(size=%u, file_size=%llu, real_media=%u, task=%llx)", param->size,
                   static_cast<unsigned long long>(param->file_size), param->real_media, Address(param->task)));
    g_last = *param;
    g_haveLast = true;
    PlayScript(g_last);
}

void __cdecl live_stop(P2SP* task) { Journal(Format("live_stop(task=%llx)", Address(task))); }
void __cdecl live_finish(P2SP* task) { Journal(Format("live_finish(task=%llx)", Address(task))); }
void __cdecl live_cleanup() { Journal("live_cleanup()"); }

int __cdecl streamheart_replay() {
    if (!g_haveLast) return 0;
    PlayScript(g_last);
    return 1;
}

}  // extern "C"
