/*
 * Keeps one log object per process and writes its lines to a file as 8-bit text. Open chooses the
 * path and empties the file; before that, and after Close, Write still formats its line but drops
 * it. One critical section guards creating and deleting the object, another its open file. The
 * module path helpers supply the file name, and the folder too when the caller gives none.
 */
#include "engine_log.h"
#include <cstdarg>
#include <cwchar>

namespace {
EngineLog* g_log = nullptr;

std::wstring FolderOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L'\\');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}
}  // namespace

std::wstring EngineModulePath() {
    HMODULE module = nullptr;
    // The address of this very function identifies the module that contains it. The reference
    // count stays unchanged, so the handle needs no FreeLibrary.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&EngineModulePath), &module))
        return std::wstring();
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(module, buffer, MAX_PATH);
    // A result of MAX_PATH means the path was cut; it counts as a failure and gives an empty
    // string.
    if (n == 0 || n >= MAX_PATH) return std::wstring();
    return std::wstring(buffer, n);
}

std::wstring EngineModuleFolder() { return FolderOf(EngineModulePath()); }

std::wstring HostProgramFolder() {
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::wstring();
    return FolderOf(std::wstring(buffer, n));
}

namespace {
// Guards creation of the one log object: engine objects of several apartments log at once.
struct InstanceLock {
    InstanceLock() { InitializeCriticalSection(&section); }
    CRITICAL_SECTION section;
};
CRITICAL_SECTION* InstanceSection() {
    // Initialised on the first call. The struct has no destructor, so the section stays usable
    // until the process ends.
    static InstanceLock lock;
    return &lock.section;
}
}  // namespace

EngineLog* EngineLog::GetInstance() {
    EnterCriticalSection(InstanceSection());
    if (!g_log) g_log = new EngineLog;
    EngineLog* log = g_log;
    LeaveCriticalSection(InstanceSection());
    return log;
}

// Pointers obtained from GetInstance dangle after this call. A later GetInstance creates a new
// log, which drops lines until Open is called.
void EngineLog::DestroyInstance() {
    EnterCriticalSection(InstanceSection());
    delete g_log;
    g_log = nullptr;
    LeaveCriticalSection(InstanceSection());
}

EngineLog::EngineLog() { InitializeCriticalSection(&lock_); }

EngineLog::~EngineLog() {
    Close();
    DeleteCriticalSection(&lock_);
}

void EngineLog::Open(const wchar_t* folder) {
    EnterCriticalSection(&lock_);  // recursive: Close takes it too
    Close();
    const std::wstring module = EngineModulePath();
    const size_t slash = module.find_last_of(L'\\');
    const std::wstring moduleName = slash == std::wstring::npos ? L"unknown" : module.substr(slash + 1);
    if (folder && *folder) {
        std::wstring text(folder);
        const size_t dot = text.find_last_of(L'.');
        // Exactly two characters after the last dot make the text a file name stem: "C:\x\app.en"
        // gives "C:\x\app.en.log". Other text is a folder: "D:\logs" with module "engine.dll"
        // gives "D:\logs\engine.dll.log".
        if (dot != std::wstring::npos && text.size() - dot - 1 == 2) {
            path_ = text + L".log";
        } else {
            if (text.back() != L'\\') text += L'\\';
            path_ = text + moduleName + L".log";
        }
    } else {
        if (slash == std::wstring::npos) {
            LeaveCriticalSection(&lock_);
            return;
        }
        std::wstring logFolder = module.substr(0, slash + 1);
        if (logFolder.size() > MAX_PATH - 1) logFolder.resize(MAX_PATH - 1);
        logFolder += L"log\\";
        CreateDirectoryW(logFolder.c_str(), nullptr);
        path_ = logFolder + moduleName + L".log";
    }
    // Binary mode keeps the line ends as Write builds them. On failure file_ stays null and later
    // lines are dropped.
    file_ = _wfopen(path_.c_str(), L"wb");
    if (file_) fflush(file_);
    LeaveCriticalSection(&lock_);
}

void EngineLog::Write(int level, const wchar_t* format, ...) {
    if (!format) return;
    wchar_t prefix[64] = L"";
    if (level == 1) {
        SYSTEMTIME now;
        GetLocalTime(&now);
        _snwprintf(prefix, 63, L"%d-%02d-%02d %02d:%02d:%02d,%03d ", now.wYear, now.wMonth, now.wDay, now.wHour,
                   now.wMinute, now.wSecond, now.wMilliseconds);
    } else if (level == 2) {
        wcscpy(prefix, L"DEBUG\t :");
    } else if (level == 3) {
        wcscpy(prefix, L"WARNING\t :");
    }
    prefix[63] = L'\0';
    wchar_t message[260];
    va_list args;
    va_start(args, format);
    const int n = _vsnwprintf(message, 259, format, args);
    va_end(args);
    // _vsnwprintf returns a negative number when the text does not fit and adds no terminator when
    // it fits exactly, so the terminator is set here in both cases.
    message[(n < 0 || n > 259) ? 259 : n] = L'\0';
    std::wstring line = std::wstring(prefix) + message + L"\n\r";
    // The limit includes the prefix: at level 2 the prefix takes 8 characters, leaving 251 for the
    // message. The cut can remove the line end, which is why a newline is added to the bytes
    // below.
    if (line.size() > 259) line.resize(259);
    // 8-bit text: the "C" locale maps code units up to 0xFF to themselves.
    std::string bytes;
    bytes.reserve(line.size() + 1);
    for (wchar_t c : line) bytes += c <= 0xFF ? static_cast<char>(c) : '?';
    bytes += '\n';
    EnterCriticalSection(&lock_);  // another thread may be closing or reopening the file
    if (file_) {
        fwrite(bytes.data(), 1, bytes.size(), file_);
        fflush(file_);
    }
    LeaveCriticalSection(&lock_);
}

void EngineLog::Close() {
    EnterCriticalSection(&lock_);
    if (file_) {
        fflush(file_);
        fclose(file_);
        file_ = nullptr;
    }
    LeaveCriticalSection(&lock_);
}
