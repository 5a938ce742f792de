/*
 * Appends time-stamped lines to a log file in the system's ANSI code page. Open picks the folder
 * and hands over to OpenPath, which rolls a full log and creates the lock that WriteLine needs.
 * WriteLine therefore refuses to work until an open has succeeded, and Close returns the object to
 * that state. The size is checked only on opening, so a log can grow past the limit while it stays
 * open.
 */
#include "zel/debug_log.h"

#include <cstdio>
#include <vector>

#include "zel/paths.h"

namespace ZELUP {
namespace Zel {

namespace {
HANDLE OpenAppend(const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}
}  // namespace

// Creates one level at a time, parent first. folder is written only when both levels succeed.
int DebugLogFile::LogFolder(std::wstring* folder) {
    std::wstring engine;
    if (!GetEngineDataFolder(&engine)) return 0;
    std::wstring f = engine + L"log\\";
    if (!CreateFolder(f)) return 0;
    f += L"upvane\\";
    if (!CreateFolder(f)) return 0;
    *folder = f;
    return 1;
}

int DebugLogFile::Open(const wchar_t* name) {
    if (open_) return 1;
    std::wstring folder;
    if (!LogFolder(&folder)) return 0;
    return OpenPath(folder + (name && *name ? name : L"kdebuglog.log"));
}

// Opening an already open log succeeds and keeps the current file, even if path differs.
int DebugLogFile::OpenPath(const std::wstring& path) {
    if (open_) return 1;
    HANDLE f = OpenAppend(path);
    if (f == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER size = {};
    if (GetFileSizeEx(f, &size) && size.QuadPart >= kDebugLogRollSize) {
        // One backup generation: the full log becomes "name0", replacing an older backup.
        CloseHandle(f);
        std::wstring backup = path + L"0";
        // DeleteFileW refuses read-only files, so the attribute is cleared first.
        SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(backup.c_str());
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        MoveFileW(path.c_str(), backup.c_str());
        // If the move failed, OPEN_ALWAYS opens the old full log again and lines are still
        // appended to it.
        f = OpenAppend(path);
        if (f == INVALID_HANDLE_VALUE) return 0;
    }
    file_ = f;
    path_ = path;
    open_ = true;
    lock_ = new KLocker;
    return 1;
}

int DebugLogFile::WriteLine(const wchar_t* text) {
    if (!text || !*text || !open_) return 0;
    // A length of -1 counts the terminator too, so ansi can be printed with %s.
    int n = WideCharToMultiByte(CP_ACP, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return 0;
    std::vector<char> ansi(n);
    WideCharToMultiByte(CP_ACP, 0, text, -1, ansi.data(), n, nullptr, nullptr);
    SYSTEMTIME st;
    GetLocalTime(&st);
    char stamp[64];
    int stampLength = snprintf(stamp, sizeof(stamp), "%4d-%02d-%02d\t%02d:%02d:%02d", st.wYear, st.wMonth, st.wDay,
                               st.wHour, st.wMinute, st.wSecond);
    std::string line(stamp, stampLength > 0 ? stampLength : 0);
    std::vector<char> body(ansi.size() + 260);
    int bodyLength = -1;
    for (int attempt = 0; attempt < 12; ++attempt) {
        bodyLength = snprintf(body.data(), body.size(), "\t%s\r\n", ansi.data());
        // A result as large as the buffer means the text was cut, so the buffer grows and the line
        // is formatted again.
        if (bodyLength >= 0 && static_cast<size_t>(bodyLength) < body.size()) break;
        bodyLength = -1;
        body.resize(body.size() + 260);
    }
    if (bodyLength < 0) return 0;
    line.append(body.data(), bodyLength);
    // The line is complete before the lock is taken. Seeking and writing share one lock so that
    // threads using this object cannot overwrite each other.
    KLockGuard guard(*lock_);
    SetFilePointer(file_, 0, nullptr, FILE_END);
    DWORD written = 0;
    WriteFile(file_, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    return 1;
}

// Frees the lock, so no WriteLine may still be running. Calling it twice does no harm, and the log
// can be opened again.
void DebugLogFile::Close() {
    if (file_ != INVALID_HANDLE_VALUE) CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    delete lock_;
    lock_ = nullptr;
    open_ = false;
}

}  // namespace Zel
}  // namespace ZELUP
