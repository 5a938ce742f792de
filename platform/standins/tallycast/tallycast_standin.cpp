// STAND-IN for the statistics library tallycast.dll, for tests only (never shipped). Every
// call is journaled as one line to the file %WARELOOM_TALLYCAST_JOURNAL% names: the
// function's name and its arguments; Stat_Task_P2S and Stat_Runtime_P2P_Update write their
// payloads whole, as hexadecimal. Nothing is sent anywhere.
// Answers: Stat_Initialize gives %WARELOOM_TALLYCAST_INIT% (1 when unset). An answers file
// (%WARELOOM_TALLYCAST_ANSWERS%, else "tallycast_answers.txt" beside this DLL) may hold lines
// "Stat_Initialize=N", "Stat_IsAlive=N" and "Stat_Task_P2S=N"; a line given wins. Built
// with TALLYCAST_NO_TASK_P2S the DLL lacks Stat_Task_P2S (a library of an older kind).
#include <windows.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "standin_journal.h"

namespace {

bool g_initialised = false;
HMODULE g_self = nullptr;

// The answer the answers file gives for a function, or `fallback`. Read at every call, so
// that a test may change it while the library is loaded.
int Answer(const char* name, int fallback) {
    wchar_t path[1024];
    DWORD n = GetEnvironmentVariableW(L"WARELOOM_TALLYCAST_ANSWERS", path, 1024);
    if (!n || n >= 1024) {
        n = GetModuleFileNameW(g_self, path, 1000);
        if (!n || n >= 1000) return fallback;
        wchar_t* slash = wcsrchr(path, L'\\');
        if (!slash) return fallback;
        wcscpy(slash + 1, L"tallycast_answers.txt");
    }
    FILE* f = _wfopen(path, L"rb");
    if (!f) return fallback;
    int value = fallback;
    char line[256];
    const size_t length = strlen(name);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, name, length) == 0 && line[length] == '=') value = atoi(line + length + 1);
    fclose(f);
    return value;
}

using standin::Format;
using standin::Hex;

void Journal(const std::string& line) { standin::AppendLine(L"WARELOOM_TALLYCAST_JOURNAL", line); }

}  // namespace

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) g_self = instance;
    return TRUE;
}

extern "C" {

int __cdecl Stat_Initialize() {
    wchar_t value[16] = L"1";
    GetEnvironmentVariableW(L"WARELOOM_TALLYCAST_INIT", value, 16);
    g_initialised = Answer("Stat_Initialize", value[0] == L'1' ? 1 : 0) == 1;
    Journal(Format("Stat_Initialize() = %d", g_initialised ? 1 : 0));
    return g_initialised ? 1 : 0;
}

void __cdecl Stat_Terminate() {
    Journal("Stat_Terminate()");
    g_initialised = false;
}

int __cdecl Stat_IsAlive() {
    const int alive = Answer("Stat_IsAlive", g_initialised ? 1 : 0);
    Journal(Format("Stat_IsAlive() = %d", alive));
    return alive;
}

int __cdecl Stat_Set_Product(int id, int flag) {
    Journal(Format("Stat_Set_Product(%d, %d)", id, flag));
    return id;
}

int __cdecl Stat_Set_P2SVersion(uint32_t version, uint32_t build) {
    Journal(Format("Stat_Set_P2SVersion(0x%08X, %u)", version, build));
    return static_cast<int>(version);
}

int __cdecl Stat_Set_P2PVersion(uint32_t version, uint32_t build) {
    Journal(Format("Stat_Set_P2PVersion(0x%08X, %u)", version, build));
    return static_cast<int>(version);
}

int __cdecl Stat_Set_P2P_UserID(uint32_t low, uint32_t high) {
    Journal(Format("Stat_Set_P2P_UserID(%u, %u)", low, high));
    return static_cast<int>(low);
}

int __cdecl Stat_Set_P2P_NetType(int type) {
    Journal(Format("Stat_Set_P2P_NetType(0x%02X)", type & 0xFF));
    return type;
}

void __cdecl Stat_Task_Create(int kind) { Journal(Format("Stat_Task_Create(%d)", kind)); }
void __cdecl Stat_Task_Finish(int kind) { Journal(Format("Stat_Task_Finish(%d)", kind)); }
void __cdecl Stat_Task_Error(int kind) { Journal(Format("Stat_Task_Error(%d)", kind)); }

#ifndef TALLYCAST_NO_TASK_P2S
int __cdecl Stat_Task_P2S(int type, int argument, const void* data, int length) {
    Journal(Format("Stat_Task_P2S(%d, %d, %d) ", type, argument, length) + Hex(data, length > 0 ? length : 0));
    return Answer("Stat_Task_P2S", g_initialised && data && length ? 1 : 0);
}
#endif

int __cdecl Stat_Runtime_P2P_Update(const void* times, const void* totals, const void* codes, const void* share) {
    Journal("Stat_Runtime_P2P_Update(" + Hex(times, 36) + ", " + Hex(totals, 104) + ", " + Hex(codes, 1024) + ", " +
            Hex(share, 192) + ")");
    return g_initialised ? 1 : 0;
}

}  // extern "C"
