/*
 * Hands log lines to a logger library found at run time and compares four-part version numbers.
 * LogPrintf formats and converts a message, then calls WriteLog, which loads the library when
 * needed, sets its folder and levels, and only then writes. LoadLogger fills the function pointers
 * and UnloadLogger clears them; all threads share them, so they are atomic. The levels follow
 * IsFileLoggingOn, which asks for the update address first and the registry second. The answer
 * about the address is kept under a mutex until a new source is set.
 */
#include "service_log.h"

#include <windows.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <mutex>

#include "data_folders.h"
#include "service_env.h"

namespace gryd {
namespace {

using WriteLogFn = int(__cdecl*)(void*, int, const char*);
using GetLoggerFn = void*(__cdecl*)(const char*);
using GetLevelFn = int(__cdecl*)(void*, int);
using SetDirFn = int(__cdecl*)(const wchar_t*);
using SetLevelFn = int(__cdecl*)(void*, int, int);

// Resolved once the library is found; concurrent first calls may both load it, which the
// system counts and is harmless.
std::atomic<HMODULE> g_logger{nullptr};
std::atomic<WriteLogFn> g_write{nullptr};
std::atomic<GetLoggerFn> g_getLogger{nullptr};
std::atomic<GetLevelFn> g_getLevel{nullptr};
std::atomic<SetDirFn> g_setDir{nullptr};
std::atomic<SetLevelFn> g_setLevel{nullptr};

const wchar_t kBuiltInHostUrl[] = L"/pelv/client/mini/bin4/";

std::mutex g_devLock;
std::function<std::wstring()> g_hostUrlSource;
// -1: not worked out yet, 0: no, 1: yes. Guarded by g_devLock, as is the source.
int g_devAnswer = -1;

template <class Fn>
Fn Resolve(HMODULE module, const char* name) {
    // An export that the library lacks gives null, which Needed then sees.
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

// g_getLevel is left out: a library without that export still counts as loaded.
bool Needed() { return g_write && g_getLogger && g_setDir && g_setLevel; }

}  // namespace

int LoadLogger() {
    if (Needed()) return 1;
    // Never by plain name nor from the current folder: a planted copy there would run
    // inside every host of the service.
    const std::wstring folder = LibraryFolder();
    if (folder.empty()) return 0;
    HMODULE module = LoadLibraryExW((folder + L"simple_logger.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!module) {
        // The trailing separator goes first, or FolderOf would give the same folder again:
        // "C:\a\bin\" becomes "C:\a\bin", whose folder part is "C:\a\".
        const std::wstring parent = FolderOf(folder.substr(0, folder.size() - 1));
        if (!parent.empty())
            module = LoadLibraryExW((parent + L"simple_logger.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    }
    if (!module) return 0;
    g_logger = module;
    g_write = Resolve<WriteLogFn>(module, "zsl_write_log");
    g_getLogger = Resolve<GetLoggerFn>(module, "zsl_get_logger");
    g_getLevel = Resolve<GetLevelFn>(module, "zsl_get_logger_level");
    g_setDir = Resolve<SetDirFn>(module, "zsl_set_log_dir");
    g_setLevel = Resolve<SetLevelFn>(module, "zsl_set_logger_level");
    return Needed() ? 1 : 0;
}

void UnloadLogger() {
    // The exchange gives the handle to one caller only, so that two unloads at once do not free it
    // twice.
    HMODULE module = g_logger.exchange(nullptr);
    g_write = nullptr;
    g_getLogger = nullptr;
    g_getLevel = nullptr;
    g_setDir = nullptr;
    g_setLevel = nullptr;
    if (module) FreeLibrary(module);
}

void SetUpdateHostUrlSource(std::function<std::wstring()> source) {
    std::lock_guard<std::mutex> hold(g_devLock);
    g_hostUrlSource = std::move(source);
    g_devAnswer = -1;
}

bool IsDevServerAddress() {
    std::lock_guard<std::mutex> hold(g_devLock);
    // The source runs with g_devLock held, and the mutex is not recursive: a source must neither
    // write to this log nor set another source.
    if (g_devAnswer < 0) {
        std::wstring url = g_hostUrlSource ? g_hostUrlSource() : std::wstring(kBuiltInHostUrl);
        for (wchar_t& c : url) c = static_cast<wchar_t>(towlower(c));
        g_devAnswer = url.find(L"/pelv/client/mini/dev") != std::wstring::npos ? 1 : 0;
    }
    return g_devAnswer == 1;
}

bool IsFileLoggingOn() {
    if (IsDevServerAddress()) return true;
    HKEY key;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Lorrow\\LW\\logging", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    // Only a REG_DWORD of 1 counts; the text "1" leaves file logging off.
    DWORD value = 0, type = 0, size = sizeof value;
    const bool on =
        RegQueryValueExW(key, L"file", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && value == 1;
    RegCloseKey(key);
    return on;
}

int WriteLog(const char* source, int level, const char* text) {
    LoadLogger();
    std::wstring folder;
    if (GetCommonDataFolder(&folder)) {
        folder += L"log";
        CreateDirectoryChain((folder + L"\\").c_str());
    }
    // Copied once, so that the null check and the call see the same pointer.
    GetLoggerFn getLogger = g_getLogger;
    void* logger = getLogger ? getLogger(source) : nullptr;
    if (SetDirFn setDir = g_setDir) setDir(folder.c_str());
    if (SetLevelFn setLevel = g_setLevel) {
        // Asked for every line, so a changed registry value takes effect with the next one.
        const bool on = IsFileLoggingOn();
        setLevel(logger, 0, on ? 0 : 2);
        setLevel(logger, 2, on ? 5 : 0);
    }
    // Checked after the set-up: an empty text still loads and configures the logger.
    if (!text || !*text) return 0;
    // Counted in bytes: 600 characters of two bytes each make 1200, of which 1023 are written.
    std::string line(text, strnlen(text, 1023));
    WriteLogFn write = g_write;
    return write ? write(logger, level, line.c_str()) : 0;
}

int LogPrintf(const wchar_t* source, int level, const wchar_t* format, ...) {
    if (!format) return 0;
    wchar_t message[1024];
    va_list args;
    va_start(args, format);
    const int n = FormatCut(message, format, args);
    va_end(args);
    if (n == 0) return 0;
    const std::string ansiSource = source ? ToAnsi(source, static_cast<int>(wcslen(source))) : std::string();
    const std::string text = ToAnsi(message, n);
    return WriteLog(source ? ansiSource.c_str() : nullptr, level, text.c_str());
}

int ParseVersion(const wchar_t* text, int out[4]) {
    if (!text || !out) return 0;
    out[0] = out[1] = out[2] = out[3] = 0;
    // Scanning stops at the first part it cannot read and leaves the zeros set above: "1.2" gives
    // 1, 2, 0, 0.
    swscanf(text, L"%d.%d.%d.%d", &out[0], &out[1], &out[2], &out[3]);
    return 1;
}

int CompareVersions(const wchar_t* a, const wchar_t* b) {
    int x[4], y[4];
    if (!ParseVersion(a, x) || !ParseVersion(b, y)) return -1;
    // The first part that differs decides, as a number: 1.10 is newer than 1.9, and 1.2.191 than
    // 1.2.174.5.
    for (int i = 0; i < 4; ++i) {
        if (x[i] > y[i]) return 1;
        if (x[i] < y[i]) return -1;
    }
    return 0;
}

}  // namespace gryd
