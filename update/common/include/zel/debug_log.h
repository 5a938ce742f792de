// The update family's plain log-file writer: time-stamped ANSI lines appended under a lock to a
// file in the engine's log folder, with one backup generation ("name0").
#pragma once

#include <windows.h>

#include <string>

#include "zel/klocker.h"

namespace ZELUP {
namespace Zel {

constexpr DWORD kDebugLogRollSize = 0x80000;

class DebugLogFile {
public:
    DebugLogFile() = default;
    ~DebugLogFile() { Close(); }
    DebugLogFile(const DebugLogFile&) = delete;
    DebugLogFile& operator=(const DebugLogFile&) = delete;

    // Opens `name` (or "kdebuglog.log") in the engine's log folder.
    int Open(const wchar_t* name);
    // Opens a file at a full path (the folder must exist).
    int OpenPath(const std::wstring& path);
    int WriteLine(const wchar_t* text);
    void Close();
    bool IsOpen() const { return open_; }
    const std::wstring& Path() const { return path_; }

    // The engine's log folder: the engine data folder, "log\", "upvane\" (created).
    static int LogFolder(std::wstring* folder);

private:
    KLocker* lock_ = nullptr;
    HANDLE file_ = INVALID_HANDLE_VALUE;
    bool open_ = false;
    std::wstring path_;
};

}  // namespace Zel
}  // namespace ZELUP
