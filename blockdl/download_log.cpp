/*
 * Finds or creates the log's folder, opens the log file and moves a full one aside. The handle,
 * its lock, the path and the opened flag are shared by the whole module and are set together only
 * once a file is open. CloseDownloadLog resets them all, after which the log can be opened again.
 */
#include "download_log.h"

#include <windows.h>

#include "zel/klocker.h"

namespace zeldl {

namespace {
HANDLE g_log = INVALID_HANDLE_VALUE;
ZELUP::Zel::KLocker* g_logLock = nullptr;
bool g_opened = false;
std::wstring g_path;

void AddBackslash(std::wstring* s) {
    if (!s->empty() && s->back() != L'\\') s->push_back(L'\\');
}

std::wstring CommonDataFolder() {
    // Looked up at run time: the function is not on every system this runs on.
    std::wstring folder;
    if (HMODULE shell = LoadLibraryW(L"Shell32.dll")) {
        typedef BOOL(WINAPI * GetPathFn)(HWND, LPWSTR, int, BOOL);
        auto fn =
            reinterpret_cast<GetPathFn>(reinterpret_cast<void*>(GetProcAddress(shell, "SHGetSpecialFolderPathW")));
        wchar_t buf[MAX_PATH] = {};
        const int kCommonAppData = 0x0023;
        // FALSE asks for the path without creating the folder. If this fails, the temp folder
        // below is used.
        if (fn && fn(nullptr, buf, kCommonAppData, FALSE) && buf[0]) folder = buf;
        FreeLibrary(shell);
    }
    if (folder.empty()) {
        wchar_t buf[MAX_PATH + 1] = {};
        DWORD n = GetTempPathW(MAX_PATH + 1, buf);
        // A result above MAX_PATH is the size the buffer would need, not the length of a path.
        if (n > 0 && n <= MAX_PATH) folder = buf;
    }
    return folder;
}

HANDLE OpenLogFile(const std::wstring& path) {
    return CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}
}  // namespace

void OpenDownloadLog(const std::wstring& base) {
    if (g_opened) return;
    std::wstring path = base.empty() ? CommonDataFolder() : base;
    AddBackslash(&path);
    // CreateDirectoryW makes one level at a time, so the path grows part by part. Its result is
    // ignored because the folder usually exists already; a real failure shows when the file is
    // opened.
    for (const wchar_t* part : {L"quorvane\\", L"zel\\", L"log\\", L"upvane\\"}) {
        path += part;
        CreateDirectoryW(path.c_str(), nullptr);
    }
    path += L"zeldownloader.log";
    HANDLE h = OpenLogFile(path);
    if (h != INVALID_HANDLE_VALUE) {
        LARGE_INTEGER size;
        if (GetFileSizeEx(h, &size) && size.QuadPart >= static_cast<LONGLONG>(kLogRotateSize)) {
            // The handle must be closed first: it was opened without delete sharing, which would
            // block the rename.
            CloseHandle(h);
            std::wstring backup = path + L"0";
            // A read-only backup could not be deleted, and MoveFileW does not replace an existing
            // file.
            SetFileAttributesW(backup.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(backup.c_str());
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            MoveFileW(path.c_str(), backup.c_str());
            h = OpenLogFile(path);
        }
    }
    // g_opened stays false here, so a later call tries again.
    if (h == INVALID_HANDLE_VALUE) return;
    g_log = h;
    g_logLock = new ZELUP::Zel::KLocker;
    g_opened = true;
    g_path = path;
}

void CloseDownloadLog() {
    if (g_log != INVALID_HANDLE_VALUE) CloseHandle(g_log);
    g_log = INVALID_HANDLE_VALUE;
    delete g_logLock;
    g_logLock = nullptr;
    g_opened = false;
    g_path.clear();
}

bool DownloadLogIsOpen() { return g_opened; }
std::wstring DownloadLogPath() { return g_path; }

}  // namespace zeldl
