// Stand-in of the outside logger library. A logger is the source name it was asked for;
// lines go to <log dir>\<source>.log. Every call is journaled, one line each, to the file
// that %WARELOOM_SIMPLE_LOGGER_JOURNAL% names (nothing when it is unset):
//   get_logger <source> | set_log_dir <folder> | set_level <source> <target> <level>
//   get_level <source> <target> | write <source> <level> <text>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

std::mutex g_lock;
std::map<std::string, std::string*> g_loggers;  // source -> the logger handed out (never freed)
std::wstring g_folder;

void AppendFile(const std::wstring& path, const std::string& line) {
    HANDLE file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    CloseHandle(file);
}

void Journal(const std::string& line) {
    wchar_t path[MAX_PATH];
    if (GetEnvironmentVariableW(L"WARELOOM_SIMPLE_LOGGER_JOURNAL", path, MAX_PATH) - 1u >= MAX_PATH - 1u) return;
    AppendFile(path, line + "\n");
}

std::string Narrow(const wchar_t* text) {
    if (!text) return "(null)";
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    return out;
}

std::string Name(void* logger) { return logger ? *static_cast<std::string*>(logger) : std::string("(null)"); }

}  // namespace

extern "C" {

__declspec(dllexport) void* zsl_get_logger(const char* source) {
    std::lock_guard<std::mutex> hold(g_lock);
    const std::string name = source ? source : "";
    Journal("get_logger " + name);
    std::string*& slot = g_loggers[name];
    if (!slot) slot = new std::string(name);
    return slot;
}

__declspec(dllexport) int zsl_set_log_dir(const wchar_t* folder) {
    std::lock_guard<std::mutex> hold(g_lock);
    Journal("set_log_dir " + Narrow(folder));
    g_folder = folder ? folder : L"";
    return 1;
}

__declspec(dllexport) int zsl_set_logger_level(void* logger, int target, int level) {
    std::lock_guard<std::mutex> hold(g_lock);
    Journal("set_level " + Name(logger) + " " + std::to_string(target) + " " + std::to_string(level));
    return 1;
}

__declspec(dllexport) int zsl_get_logger_level(void* logger, int target) {
    std::lock_guard<std::mutex> hold(g_lock);
    Journal("get_level " + Name(logger) + " " + std::to_string(target));
    return 0;
}

__declspec(dllexport) int zsl_write_log(void* logger, int level, const char* text) {
    std::lock_guard<std::mutex> hold(g_lock);
    const std::string line = text ? text : "";
    Journal("write " + Name(logger) + " " + std::to_string(level) + " " + line);
    if (!g_folder.empty()) {
        std::wstring file = g_folder;
        if (file.back() != L'\\') file += L'\\';
        const std::string name = logger ? Name(logger) : "default";
        std::wstring wide(name.begin(), name.end());
        for (wchar_t& c : wide)
            if (c == L':' || c == L'\\' || c == L'/') c = L'_';
        AppendFile(file + wide + L".log", line + "\r\n");
    }
    return static_cast<int>(line.size());
}

}  // extern "C"
