/*
 * Supplies the clock, folders and kernel object names that depend on the machine, each replaceable
 * from outside, along with a few text and path helpers. A folder getter answers its override when
 * one is set and otherwise asks Windows; folders come back with a trailing slash, or empty on
 * failure, so callers append a file name directly. The lock covers the override strings alone: the
 * clock and module pointers are plain globals, to be set before other threads read them.
 */
#include "service_env.h"

#include <shlobj.h>

#include <cstdio>

#include <mutex>

namespace gryd {
namespace {

class SystemClock final : public Clock {
public:
    // The count wraps to 0 after about 49.7 days, so compare times by unsigned subtraction.
    DWORD Ticks() override { return GetTickCount(); }
    // The leading :: reaches the Windows function; without it the method would call itself.
    void Sleep(DWORD ms) override { ::Sleep(ms); }
};

SystemClock g_systemClock;
Clock* g_clock = &g_systemClock;
HMODULE g_module = nullptr;

// The overrides are set by tests before the service runs; the lock only keeps the strings
// whole when a test changes one while another thread reads it.
std::mutex g_lock;
std::wstring g_baseOverride;
std::wstring g_libraryOverride;
std::wstring g_hostOverride;
std::wstring g_objectSuffix;

// Empty stays empty, which is how setting an empty override removes it.
std::wstring WithSlash(std::wstring folder) {
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/') folder += L'\\';
    return folder;
}

std::wstring ModuleFolder(HMODULE module) {
    wchar_t path[MAX_PATH * 2];
    const DWORD n = GetModuleFileNameW(module, path, static_cast<DWORD>(sizeof path / sizeof path[0]));
    // A return equal to the buffer size means the path was cut short, and a cut path is treated as
    // a failure.
    if (n == 0 || n >= sizeof path / sizeof path[0]) return std::wstring();
    return FolderOf(std::wstring(path, n));
}

}  // namespace

// Sleeps in steps of at most 500 ms so that a stop is noticed soon: 1200 becomes 500, 500 and 200.
// `stop` is asked before each step and once more after the last, so a full wait can still answer
// false.
bool Clock::Wait(DWORD ms, bool (*stop)(void*), void* context) {
    for (;;) {
        if (stop && stop(context)) return false;
        if (ms == 0) return true;
        const DWORD step = ms < 500 ? ms : 500;
        Sleep(step);
        ms -= step;
    }
}

Clock& ServiceClock() { return *g_clock; }
// The clock is not owned and must outlive its use; null brings the system clock back.
void SetServiceClock(Clock* clock) { g_clock = clock ? clock : &g_systemClock; }

std::wstring BaseFolder() {
    {
        // The inner block gives up the lock before Windows is asked.
        std::lock_guard<std::mutex> hold(g_lock);
        if (!g_baseOverride.empty()) return g_baseOverride;
    }
    wchar_t path[MAX_PATH];
    if (FAILED(SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, path)))
        return std::wstring();
    return WithSlash(path);
}

void SetBaseFolderOverride(const std::wstring& folder) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_baseOverride = WithSlash(folder);
}

HMODULE LibraryModule() { return g_module; }
void SetLibraryModule(HMODULE module) { g_module = module; }

std::wstring LibraryFolder() {
    {
        std::lock_guard<std::mutex> hold(g_lock);
        if (!g_libraryOverride.empty()) return g_libraryOverride;
    }
    // While no library module has been set this is null, which Windows takes as the running
    // program, so the host's folder is returned.
    return ModuleFolder(g_module);
}

void SetLibraryFolderOverride(const std::wstring& folder) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_libraryOverride = WithSlash(folder);
}

std::wstring HostProgramFolder() {
    {
        std::lock_guard<std::mutex> hold(g_lock);
        if (!g_hostOverride.empty()) return g_hostOverride;
    }
    return ModuleFolder(nullptr);
}

void SetHostProgramFolderOverride(const std::wstring& folder) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_hostOverride = WithSlash(folder);
}

// `name` must not be null. Every side sharing an object has to build its name here, or a set
// suffix would separate them.
std::wstring KernelObjectName(const wchar_t* name) {
    std::lock_guard<std::mutex> hold(g_lock);
    return std::wstring(name) + g_objectSuffix;
}

void SetKernelObjectSuffix(const std::wstring& suffix) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_objectSuffix = suffix;
}

// `length` counts wide characters. The first call measures the bytes, which may outnumber the
// characters in a multi-byte code page, and the second fills them in.
std::string ToAnsi(const wchar_t* text, int length) {
    if (!text || length <= 0) return std::string();
    const int n = WideCharToMultiByte(CP_ACP, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, text, length, &out[0], n, nullptr, nullptr);
    return out;
}

int FormatCut(wchar_t (&out)[1024], const wchar_t* format, va_list args) {
    int n = _vsnwprintf(out, 1023, format, args);
    // _vsnwprintf answers a negative number when the text is cut and adds no terminator if it
    // fills all 1023 places; both cases end with the terminator at index 1023.
    if (n < 0 || n > 1023) n = 1023;
    out[n] = L'\0';
    return n;
}

// Keeps the separator: "C:\a\b.txt" gives "C:\a\", and a bare file name gives an empty string.
std::wstring FolderOf(const std::wstring& path) {
    const size_t cut = path.find_last_of(L"\\/");
    return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut + 1);
}

// The same cut without the separator: "C:\a\b.txt" gives "C:\a". A path that already ends in a
// slash loses just that slash.
std::wstring ParentOf(const std::wstring& path) {
    std::wstring folder = FolderOf(path);
    if (!folder.empty()) folder.pop_back();
    return folder;
}

}  // namespace gryd
