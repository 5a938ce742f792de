/*
 * Deletes whole folder trees and decides which paths may be walked at all. RunPurgel collects the
 * well-known folders once, skips an argument that is protected or is no existing folder, and gives
 * the rest to DeleteTree with DeleteEntryCallback. The walk puts the path into its "\\?\" form,
 * reports a subfolder before its contents and again after them, and ends with the top folder, so
 * folders are removed from the bottom up. What cannot be deleted is scheduled for the restart and
 * the walk goes on.
 */
#include "delete_tree.h"

#include <windows.h>
#include <shlobj.h>

#include <cwctype>

namespace purgel {
namespace {

constexpr DWORD kBlockingMarks = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM;

// Requests are carried out at the restart in the order they were made. The walk reaches a folder's
// end call after its entries, so a held file is queued ahead of the folder that contains it.
void ScheduleDelete(const wchar_t* path) { MoveFileExW(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT); }

bool IsReparsePoint(DWORD attributes) {
    // The invalid value has all bits set, so without the first test a missing path would pass for
    // a link.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Clears the marks that stop a delete. A link is left as it is: setting its attributes
// could reach what it points at.
bool ClearBlockingMarks(const wchar_t* path) {
    const DWORD attributes = GetFileAttributesW(path);
    // False also when there was no mark to clear: the callers then skip a second try that nothing
    // has changed for.
    if (attributes == INVALID_FILE_ATTRIBUTES || IsReparsePoint(attributes) || !(attributes & kBlockingMarks))
        return false;
    DWORD cleared = attributes & ~kBlockingMarks;
    // A file marked only read-only ends at 0 here; FILE_ATTRIBUTE_NORMAL is the value that says
    // "no attributes" and is valid only alone.
    if (cleared == 0) cleared = FILE_ATTRIBUTE_NORMAL;
    return SetFileAttributesW(path, cleared) != 0;
}

std::wstring FullPathName(const std::wstring& path) {
    DWORD size = MAX_PATH;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::wstring full(size, L'\0');
        const DWORD n = GetFullPathNameW(path.c_str(), size, &full[0], nullptr);
        if (n == 0) return {};
        // On success the count leaves out the closing null; when the buffer is too small it is the
        // size needed with it. A 300 character path first gives 301 against 260, then 300 against
        // 302.
        if (n < size) {
            full.resize(n);
            return full;
        }
        size = n + 1;
    }
    return {};
}

bool HasExtendedPrefix(const std::wstring& path) {
    return path.size() >= 4 && path[0] == L'\\' && path[1] == L'\\' && (path[2] == L'?' || path[2] == L'.') &&
           path[3] == L'\\';
}

// The "\\?\" form of a full path, which the file functions take past MAX_PATH as it
// stands (no "." or ".." is resolved in it any more).
std::wstring ExtendedPath(const std::wstring& path) {
    if (HasExtendedPrefix(path)) return path;
    const std::wstring full = FullPathName(path);
    if (full.empty()) return {};
    // "\\server\share\x" becomes "\\?\UNC\server\share\x": its two leading backslashes are
    // replaced by the prefix.
    if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\') return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

int WalkTree(const std::wstring& base, bool recursive, DeleteTreeCallback callback, void* context) {
    // Tested on entry to the walk, so the top folder and a linked subfolder met by recursion are
    // treated alike: an end call and no listing.
    if (IsReparsePoint(GetFileAttributesW(base.c_str()))) {
        // A link to a folder goes by itself; its target is not ours to empty.
        return callback(context, base.c_str(), 1, 1) ? -1 : 0;
    }
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((base + L"\\*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) return -1;
    int result = 0;
    do {
        if (_wcsicmp(found.cFileName, L".") == 0 || _wcsicmp(found.cFileName, L"..") == 0) continue;
        const std::wstring full = base + L"\\" + found.cFileName;
        const bool isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (callback(context, full.c_str(), isFolder, 0)) {
            result = -1;
            break;
        }
        // Without recursion a subfolder gets its entry call only, never an end call.
        if (!recursive || !isFolder) continue;
        if (WalkTree(full, true, callback, context) == -1) {
            result = -1;
            break;
        }
    } while (FindNextFileW(search, &found));
    // Closed before the end call: Windows removes a folder only when the last handle to it is
    // closed, and an open search holds one.
    FindClose(search);
    if (result == -1) return -1;
    return callback(context, base.c_str(), 1, 1) ? -1 : 0;
}

}  // namespace

int DeleteTree(const wchar_t* folder, bool recursive, DeleteTreeCallback callback, void* context) noexcept {
    if (!folder || !*folder || !callback) return -1;
    // An exception leaving a noexcept function would end the process, so a failed allocation
    // becomes -1.
    try {
        std::wstring base = ExtendedPath(folder);
        while (base.size() > 4 && base.back() == L'\\') base.pop_back();
        if (base.empty()) return -1;
        return WalkTree(base, recursive, callback, context);
    } catch (...) {
        return -1;
    }
}

bool DeleteFileClearingMarks(const wchar_t* path) noexcept {
    if (!path || !*path) return false;
    if (DeleteFileW(path)) return true;
    return ClearBlockingMarks(path) && DeleteFileW(path);
}

bool RemoveFolderClearingMarks(const wchar_t* path) noexcept {
    if (!path || !*path) return false;
    if (RemoveDirectoryW(path)) return true;
    return ClearBlockingMarks(path) && RemoveDirectoryW(path);
}

// The answer stays 0 after a failed delete, so one held file does not stop the rest of the tree. A
// folder's entry call does nothing, as its contents are still there.
int DeleteEntryCallback(void*, const wchar_t* path, int isFolder, int isEnd) noexcept {
    if (!isFolder) {
        if (!DeleteFileClearingMarks(path)) ScheduleDelete(path);
    } else if (isEnd) {
        if (!RemoveFolderClearingMarks(path)) ScheduleDelete(path);
    }
    return 0;
}

std::wstring NormalisePath(const std::wstring& path) {
    if (path.empty()) return {};
    std::wstring result = FullPathName(path);
    if (result.empty()) return {};
    // The long form can outgrow this guess: "C:\PROGRA~1" gets 12, the call asks for 17 for
    // "C:\Program Files", and the second try has 18.
    DWORD size = static_cast<DWORD>(result.size()) + 1;
    for (int attempt = 0; attempt < 3; ++attempt) {
        std::wstring longer(size, L'\0');
        const DWORD m = GetLongPathNameW(result.c_str(), &longer[0], size);
        if (m == 0) break;  // missing: the full form stands
        if (m < size) {
            result.assign(longer.c_str(), m);
            break;
        }
        size = m + 1;
    }
    while (result.size() > 1 && result.back() == L'\\') result.pop_back();
    return result;
}

bool IsInsideFolder(const std::wstring& path, const std::wstring& folder) {
    if (folder.empty()) return false;
    std::wstring prefix = folder;
    if (prefix.back() != L'\\') prefix.push_back(L'\\');
    return path.size() > prefix.size() && _wcsnicmp(path.c_str(), prefix.c_str(), prefix.size()) == 0;
}

std::vector<std::wstring> WellKnownFolders() {
    static const int kFolders[] = {
        CSIDL_WINDOWS,          CSIDL_SYSTEM,           CSIDL_SYSTEMX86,
        CSIDL_PROGRAM_FILES,    CSIDL_PROGRAM_FILESX86, CSIDL_PROGRAM_FILES_COMMON,
        CSIDL_PROFILE,          CSIDL_APPDATA,          CSIDL_LOCAL_APPDATA,
        CSIDL_COMMON_APPDATA,   CSIDL_DESKTOPDIRECTORY, CSIDL_COMMON_DESKTOPDIRECTORY,
        CSIDL_PERSONAL,         CSIDL_COMMON_DOCUMENTS, CSIDL_STARTMENU,
        CSIDL_COMMON_STARTMENU, CSIDL_PROGRAMS,         CSIDL_COMMON_PROGRAMS,
        CSIDL_STARTUP,          CSIDL_COMMON_STARTUP,   CSIDL_FONTS,
    };
    std::vector<std::wstring> folders;
    for (int csidl : kFolders) {
        wchar_t path[MAX_PATH];
        if (SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path) == S_OK && path[0]) {
            folders.push_back(NormalisePath(path));
            if (csidl == CSIDL_PROFILE) {
                // The folder that holds every user's profile.
                std::wstring parent = folders.back();
                const size_t slash = parent.rfind(L'\\');
                // "C:\Users\name" has its last backslash at 8 and adds "C:\Users"; a profile right
                // below the drive has it at 2 and adds nothing.
                if (slash != std::wstring::npos && slash > 2) folders.push_back(parent.substr(0, slash));
            }
        }
    }
    wchar_t temp[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, temp);
    if (n > 0 && n < MAX_PATH) folders.push_back(NormalisePath(temp));
    return folders;
}

bool IsProtectedTarget(const std::wstring& argument, const std::vector<std::wstring>& knownFolders) {
    // Only full paths: "", "." or "\sub" (an empty variable before "\sub") depend on where
    // the installer happens to stand.
    const bool drive = argument.size() >= 3 && iswalpha(argument[0]) && argument[1] == L':' && argument[2] == L'\\';
    const bool unc = argument.size() >= 3 && argument[0] == L'\\' && argument[1] == L'\\' && argument[2] != L'?' &&
                     argument[2] != L'.';
    if (!drive && !unc) return true;
    // Normalised only after the form was checked: a relative argument would become a full path
    // below the current folder and no longer be recognisable.
    const std::wstring path = NormalisePath(argument);
    if (path.empty()) return true;
    if (drive && path.size() <= 2) return true;  // "C:"
    if (unc) {
        // "\\server\share" and anything shorter is a root.
        size_t parts = 0;
        // "\\server\share" counts one separator and is refused, "\\server\share\Games" counts two
        // and goes on. Doubled backslashes count once.
        for (size_t i = 2; i < path.size(); ++i)
            if (path[i] == L'\\' && path[i - 1] != L'\\') ++parts;
        if (parts < 2) return true;
    }
    // Only an exact match is refused; a folder below a known one may be deleted.
    for (const std::wstring& known : knownFolders)
        if (!known.empty() && _wcsicmp(known.c_str(), path.c_str()) == 0) return true;
    return false;
}

int RunPurgel(int argc, wchar_t** argv) {
    if (argc < 2 || !argv) return -1;
    const std::vector<std::wstring> known = WellKnownFolders();
    for (int i = 1; i < argc; ++i) {
        if (IsProtectedTarget(argv[i], known)) continue;
        const DWORD attributes = GetFileAttributesW(argv[i]);
        if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        DeleteTree(argv[i], true, DeleteEntryCallback, nullptr);
    }
    return 0;
}

}  // namespace purgel
