#include "delete_tree.h"

#include <windows.h>
#include <shlobj.h>

#include <cwctype>

namespace purgel {
namespace {

void ScheduleDelete(const wchar_t* path) { MoveFileExW(path, nullptr, MOVEFILE_DELAY_UNTIL_REBOOT); }

bool IsReparsePoint(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Full, normalised form for comparison: no trailing backslash, long names where known.
std::wstring Normalise(const std::wstring& path) {
    wchar_t full[MAX_PATH];
    const DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
    if (n == 0 || n >= MAX_PATH) return {};
    std::wstring result(full, n);
    wchar_t longer[MAX_PATH];
    const DWORD m = GetLongPathNameW(result.c_str(), longer, MAX_PATH);
    if (m > 0 && m < MAX_PATH) result.assign(longer, m);
    while (result.size() > 1 && result.back() == L'\\') result.pop_back();
    return result;
}

}  // namespace

int DeleteTree(const wchar_t* folder, bool recursive, DeleteTreeCallback callback, void* context) noexcept {
    if (!folder || !*folder || !callback) return -1;
    try {
        const std::wstring base = folder;
        if (IsReparsePoint(GetFileAttributesW(folder))) {
            // A link to a folder goes by itself; its target is not ours to empty.
            return callback(context, folder, 1, 1) ? -1 : 0;
        }
        const std::wstring pattern = base + L"\\*";
        if (pattern.size() >= MAX_PATH) return -1;
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW(pattern.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return -1;
        int result = 0;
        do {
            if (_wcsicmp(found.cFileName, L".") == 0 || _wcsicmp(found.cFileName, L"..") == 0) continue;
            const std::wstring full = base + L"\\" + found.cFileName;
            if (full.size() >= MAX_PATH) continue;  // a cut path could name another file
            const bool isFolder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
            if (callback(context, full.c_str(), isFolder, 0)) {
                result = -1;
                break;
            }
            if (!recursive || !isFolder) continue;
            const int sub = IsReparsePoint(found.dwFileAttributes) ? (callback(context, full.c_str(), 1, 1) ? -1 : 0)
                                                                   : DeleteTree(full.c_str(), true, callback, context);
            if (sub == -1) {
                result = -1;
                break;
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
        if (result == -1) return -1;
        return callback(context, folder, 1, 1) ? -1 : 0;
    } catch (...) {
        return -1;
    }
}

int DeleteEntryCallback(void*, const wchar_t* path, int isFolder, int isEnd) noexcept {
    if (!isFolder) {
        if (!DeleteFileW(path)) ScheduleDelete(path);
    } else if (isEnd) {
        if (!RemoveDirectoryW(path)) ScheduleDelete(path);
    }
    return 0;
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
            folders.push_back(Normalise(path));
            if (csidl == CSIDL_PROFILE) {
                // The folder that holds every user's profile.
                std::wstring parent = folders.back();
                const size_t slash = parent.rfind(L'\\');
                if (slash != std::wstring::npos && slash > 2) folders.push_back(parent.substr(0, slash));
            }
        }
    }
    wchar_t temp[MAX_PATH];
    const DWORD n = GetTempPathW(MAX_PATH, temp);
    if (n > 0 && n < MAX_PATH) folders.push_back(Normalise(temp));
    return folders;
}

bool IsProtectedTarget(const std::wstring& argument, const std::vector<std::wstring>& knownFolders) {
    // Only full paths: "", "." or "\sub" (an empty variable before "\sub") depend on where
    // the installer happens to stand.
    const bool drive = argument.size() >= 3 && iswalpha(argument[0]) && argument[1] == L':' && argument[2] == L'\\';
    const bool unc = argument.size() >= 3 && argument[0] == L'\\' && argument[1] == L'\\' && argument[2] != L'?' &&
                     argument[2] != L'.';
    if (!drive && !unc) return true;
    const std::wstring path = Normalise(argument);
    if (path.empty()) return true;
    if (drive && path.size() <= 2) return true;  // "C:"
    if (unc) {
        // "\\server\share" and anything shorter is a root.
        size_t parts = 0;
        for (size_t i = 2; i < path.size(); ++i)
            if (path[i] == L'\\' && path[i - 1] != L'\\') ++parts;
        if (parts < 2) return true;
    }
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
