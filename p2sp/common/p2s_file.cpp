/*
 * Wraps the Win32 calls for files, folders and module paths. Functions that take a path for
 * reading or writing open and close their own handle within the call, while OpenLogFile and
 * OpenForReading hand one to the caller, who releases it with CloseFileHandle. Failures come back
 * as 0, false, an empty string or a Win32 error code, depending on the function. The application
 * path and the module folder override are shared state under g_pathLock.
 */
#include "p2s_file.h"

#include <cstdio>
#include <mutex>

namespace p2s {
namespace {

std::mutex g_pathLock;
// Empty means that no path was set and the real module path is used; the same holds for the
// override below.
std::wstring g_applicationPath;
std::wstring g_moduleFolderOverride;

// Other handles may read and write the file meanwhile. Delete sharing is not granted, so the file
// cannot be deleted or renamed while this handle is open.
HANDLE OpenShared(const std::wstring& path, DWORD access, DWORD disposition) {
    return CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, disposition,
                       FILE_ATTRIBUTE_NORMAL, nullptr);
}

std::wstring FolderOf(const std::wstring& file) {
    const size_t slash = file.find_last_of(L'\\');
    // The backslash is kept so that a file name can be appended directly: "C:\a\b.exe" gives
    // "C:\a\".
    return slash == std::wstring::npos ? std::wstring() : file.substr(0, slash + 1);
}

std::wstring ModulePath(HMODULE module) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(module, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0) return std::wstring();
        // A result equal to the buffer size means the path was cut, so the buffer doubles, 260 to
        // 520 and so on, until the path fits.
        if (n < path.size()) {
            path.resize(n);
            return path;
        }
        path.resize(path.size() * 2);
    }
}

}  // namespace

uint32_t ReadFilePart(const std::wstring& path, uint64_t offset, void* buffer, uint32_t count) {
    HANDLE f = OpenShared(path, GENERIC_READ, OPEN_EXISTING);
    if (f == INVALID_HANDLE_VALUE) return 0;
    // With kWholeFile the count is the file's present size, so the caller's buffer must hold that
    // much.
    if (count == kWholeFile) {
        LARGE_INTEGER size;
        count = GetFileSizeEx(f, &size) ? static_cast<uint32_t>(size.QuadPart) : 0;
    }
    DWORD read = 0;
    // A failed seek or read returns 0, the same as a read at the end of the file.
    if (!SeekHandle(f, offset) || !ReadFile(f, buffer, count, &read, nullptr)) read = 0;
    CloseHandle(f);
    return read;
}

uint32_t WriteFilePart(const std::wstring& path, uint64_t offset, const void* buffer, uint32_t count, bool createNew,
                       bool flush) {
    // CREATE_ALWAYS empties an existing file; OPEN_ALWAYS keeps the bytes outside the written
    // range.
    HANDLE f = OpenShared(path, GENERIC_WRITE, createNew ? CREATE_ALWAYS : OPEN_ALWAYS);
    if (f == INVALID_HANDLE_VALUE) return 0;
    DWORD written = 0;
    if (!SeekHandle(f, offset) || !WriteFile(f, buffer, count, &written, nullptr)) written = 0;
    if (flush) FlushFileBuffers(f);
    CloseHandle(f);
    return written;
}

std::string ReadTextFile(const std::wstring& path) {
    std::string text;
    HANDLE f = OpenShared(path, GENERIC_READ, OPEN_EXISTING);
    if (f == INVALID_HANDLE_VALUE) return text;
    char piece[16384];
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(f, piece, sizeof piece, &read, nullptr)) break;
        text.append(piece, read);
        // A short read marks the end of the file. A file of exactly 16384 bytes takes a second
        // round that reads 0.
        if (read < sizeof piece) break;
    }
    CloseHandle(f);
    return text;
}

size_t ReadTextLines(const std::wstring& path, std::vector<std::string>* lines) {
    if (!FileExists(path)) return 0;
    std::string text = ReadTextFile(path);
    std::string line;
    size_t added = 0;
    for (char c : text) {
        // Carriage returns are dropped wherever they stand, so both line-end styles split alike.
        // Empty lines are neither stored nor counted: "a", a blank line and "b" add 2.
        if (c == '\r') continue;
        if (c == '\n') {
            if (!line.empty()) lines->push_back(line), ++added;
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    // The last line may lack a line end.
    if (!line.empty()) lines->push_back(line), ++added;
    return added;
}

uint64_t FileSizeOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    // A missing file gives 0 like an empty one; FileTimeAndSize tells them apart.
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool FileTimeAndSize(const std::wstring& path, FILETIME* lastWrite, uint64_t* size) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return false;
    // Either output may be null when the caller does not need it.
    if (lastWrite) *lastWrite = data.ftLastWriteTime;
    if (size) *size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

std::string FileTimeText(const FILETIME& time) {
    FILETIME local;
    SYSTEMTIME st;
    // The conversion uses the daylight-saving setting in force now, not the one at the file's
    // time, so the text can shift by an hour between seasons.
    if (!FileTimeToLocalFileTime(&time, &local) || !FileTimeToSystemTime(&local, &st)) return std::string();
    char text[40];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d:%03d", st.wYear, st.wMonth, st.wDay, st.wHour,
             st.wMinute, st.wSecond, st.wMilliseconds);
    return text;
}

bool SetFileTimeSeconds(const std::wstring& path, int64_t seconds) {
    if (seconds < 0) return false;
    // The input counts seconds from 1970, FILETIME counts 100 ns steps from 1601. An input of 0
    // becomes 116444736000000000.
    const uint64_t ticks = (static_cast<uint64_t>(seconds) + 11644473600ull) * 10000000ull;
    FILETIME utc{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
    // Attribute access is enough to set times, so no right to write data is requested.
    HANDLE f = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    // The null arguments leave the creation and access times as they are.
    const bool ok = SetFileTime(f, nullptr, nullptr, &utc) != FALSE;
    CloseHandle(f);
    return ok;
}

// Works on the process token, so the privilege stays enabled after the return. The result is 0
// when it was granted.
DWORD EnableManageVolumePrivilege() {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &token)) return GetLastError();
    TOKEN_PRIVILEGES tp{};
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    DWORD error = 0;
    // AdjustTokenPrivileges reports success even when the privilege is not held, so the last error
    // is read on both paths, and before CloseHandle can change it.
    if (!LookupPrivilegeValueW(nullptr, L"SeManageVolumePrivilege", &tp.Privileges[0].Luid) ||
        !AdjustTokenPrivileges(token, FALSE, &tp, 0, nullptr, nullptr))
        error = GetLastError();
    else
        error = GetLastError();  // ERROR_NOT_ALL_ASSIGNED when the privilege is not held
    CloseHandle(token);
    return error;
}

// Moves the valid data mark so that the system need not fill the gap with zeros; the content of
// ranges not yet written is then undefined. It needs the privilege enabled above and a size no
// greater than the file's.
bool SetValidDataLength(HANDLE file, uint64_t size) {
    using SetValidFn = BOOL(WINAPI*)(HANDLE, LONGLONG);
    HMODULE kernel = GetModuleHandleW(L"Kernel32.dll");
    auto fn = kernel ? reinterpret_cast<SetValidFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "SetFileValidData")))
                     : nullptr;
    return fn && fn(file, static_cast<LONGLONG>(size));
}

DWORD PreallocateFile(const std::wstring& path, uint64_t size) {
    // Must come before the open, because the privilege has to be enabled when the handle is
    // created. Its result is ignored, as only the speed-up depends on it.
    EnableManageVolumePrivilege();
    HANDLE f = OpenShared(path, GENERIC_WRITE, OPEN_ALWAYS);
    if (f == INVALID_HANDLE_VALUE) return GetLastError();
    DWORD error = 0;
    // Sets the size exactly: a shorter file grows and a longer one is cut.
    if (!SeekHandle(f, size) || !SetEndOfFile(f))
        error = GetLastError();
    else
        SetValidDataLength(f, size);  // without it the file still has its full size
    CloseHandle(f);
    return error;
}

// True for folders as well as files.
bool FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
bool RemoveFile(const std::wstring& path) { return DeleteFileW(path.c_str()) != FALSE; }
bool CopyFileOver(const std::wstring& from, const std::wstring& to) {
    return CopyFileW(from.c_str(), to.c_str(), FALSE) != FALSE;
}
DWORD MoveFileTo(const std::wstring& from, const std::wstring& to) {
    // Unlike CopyFileOver, this fails when the target file already exists.
    return MoveFileW(from.c_str(), to.c_str()) ? 0 : GetLastError();
}

bool OpenLogFile(const std::wstring& path, bool append, bool writeThrough, bool text, HANDLE* handle) {
    // The handle must be initialised on entry, since an earlier log is closed first. If the open
    // then fails, the caller is left with null.
    CloseFileHandle(handle);
    // Other processes may read the log while it is open but cannot open it for writing.
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, append ? OPEN_ALWAYS : CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | (writeThrough ? FILE_FLAG_WRITE_THROUGH : 0), nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    LARGE_INTEGER size{};
    GetFileSizeEx(f, &size);
    if (append) SetFilePointer(f, 0, nullptr, FILE_END);
    // The UTF-16 byte order mark goes only into an empty file, so reopening a log for appending
    // does not put a second one in the middle.
    if (text && size.QuadPart == 0) {
        const unsigned char bom[2] = {0xFF, 0xFE};
        WriteAll(f, bom, 2);
    }
    *handle = f;
    return true;
}

bool OpenForReading(HANDLE* handle, const std::wstring& path) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_RANDOM_ACCESS, nullptr);
    // On failure the caller's handle keeps its old value; an earlier handle is not closed here.
    if (f == INVALID_HANDLE_VALUE) return false;
    *handle = f;
    return true;
}

// A position past the end is accepted; the file grows only on a later write or SetEndOfFile.
bool SeekHandle(HANDLE handle, uint64_t offset) {
    LARGE_INTEGER at;
    at.QuadPart = static_cast<LONGLONG>(offset);
    return SetFilePointerEx(handle, at, nullptr, FILE_BEGIN) != FALSE;
}

uint32_t WriteAll(HANDLE handle, const void* data, uint32_t count) {
    DWORD written = 0;
    // All or nothing: a partial write is reported as 0.
    return WriteFile(handle, data, count, &written, nullptr) && written == count ? count : 0;
}

uint32_t ReadSome(HANDLE handle, void* data, uint32_t count) {
    DWORD read = 0;
    return ReadFile(handle, data, count, &read, nullptr) ? read : 0;
}

void CloseFileHandle(HANDLE* handle) {
    if (IsValidHandle(*handle)) CloseHandle(*handle);
    *handle = nullptr;
}

bool FlushHandle(HANDLE handle) { return IsValidHandle(handle) && FlushFileBuffers(handle); }

// Takes a copy, so the caller's string is untouched. "C:/a" becomes "C:\a\" and an empty path
// becomes "\".
std::wstring NormalizeFolder(std::wstring path) {
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    if (path.empty() || path.back() != L'\\') path.push_back(L'\\');
    return path;
}

bool MakeFolderPath(const std::wstring& input) {
    // The closing backslash makes the loop below create the last folder too.
    const std::wstring path = NormalizeFolder(input);
    size_t start = 0;
    if (path.compare(0, 2, L"\\\\") == 0) {
        // \\server\share\ cannot be created: start after the share.
        const size_t server = path.find(L'\\', 2);
        // For "\\srv\share\a\" the server ends at index 5 and the share at 11, so the search
        // starts at 12 and the first folder created is "\\srv\share\a".
        const size_t share = server == std::wstring::npos ? server : path.find(L'\\', server + 1);
        if (share == std::wstring::npos) return IsDirectory(path);
        start = share + 1;
    }
    for (size_t at = path.find(L'\\', start); at != std::wstring::npos; at = path.find(L'\\', at + 1)) {
        // Skips a leading backslash and the drive root, which cannot be created.
        if (at == 0 || path[at - 1] == L':') continue;
        CreateDirectoryW(path.substr(0, at).c_str(), nullptr);
    }
    // Errors of single steps, such as a folder that already exists, do not matter; what counts is
    // whether the whole path is there at the end.
    return IsDirectory(path);
}

std::wstring AbsolutePath(const std::wstring& base, const std::wstring& path) {
    // Drive and share paths ignore the base and only have their slashes turned.
    if (path.find(L':') != std::wstring::npos || path.compare(0, 2, L"\\\\") == 0) {
        std::wstring out = path;
        for (wchar_t& c : out)
            if (c == L'/') c = L'\\';
        return out;
    }
    std::wstring rest = path;
    // One leading slash is dropped, so the path lands below the base and not at the drive root:
    // "C:\a" and "/b/c" give "C:\a\b\c". Parts such as ".." are not resolved.
    if (!rest.empty() && (rest[0] == L'\\' || rest[0] == L'/')) rest.erase(0, 1);
    std::wstring out = NormalizeFolder(base) + rest;
    for (wchar_t& c : out)
        if (c == L'/') c = L'\\';
    return out;
}

bool DeleteFolderTree(const std::wstring& input) {
    std::wstring folder = input;
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    // A missing path or a plain file returns false and nothing is deleted.
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_DIRECTORY)) return false;
    // Links are not entered, as that would delete the contents of their target. Nested folders
    // pass the same test through the recursion.
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                const std::wstring name = data.cFileName;
                if (name == L"." || name == L"..") continue;
                const std::wstring full = folder + L"\\" + name;
                if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                    DeleteFolderTree(full);
                } else {
                    // DeleteFileW refuses read-only files, so the attribute is cleared first.
                    SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                    DeleteFileW(full.c_str());
                }
            } while (FindNextFileW(find, &data));
            // The search handle must be closed before the folder is removed, because it keeps the
            // folder in use.
            FindClose(find);
        }
    }
    // A link goes as the link; its target is left alone.
    SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
    // Failures on single entries are not reported where they happen; a leftover keeps the folder
    // from being empty, so this call fails.
    if (RemoveDirectoryW(folder.c_str())) return true;
    return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && DeleteFileW(folder.c_str());
}

bool IsDirectory(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}
bool PathExists(const std::wstring& path) { return FileExists(path); }

std::wstring GetHostProgramFolder() { return FolderOf(ModulePath(nullptr)); }

std::string GetHostProgramFolderA() {
    char path[MAX_PATH] = {};
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    // A path that fills the buffer was cut, so it is treated as unknown and the result is empty.
    std::string text(path, n < MAX_PATH ? n : 0);
    const size_t slash = text.find_last_of('\\');
    return slash == std::string::npos ? std::string() : text.substr(0, slash + 1);
}

std::wstring HostProgramFileName() {
    const std::wstring path = ModulePath(nullptr);
    const size_t slash = path.find_last_of(L'\\');
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

std::wstring ApplicationFolder() {
    {
        std::lock_guard<std::mutex> hold(g_pathLock);
        // The lock covers only the look at the override and is released before the host folder is
        // asked for.
        if (!g_applicationPath.empty()) return NormalizeFolder(g_applicationPath);
    }
    return GetHostProgramFolder();
}

void SetApplicationPath(const std::wstring& path) {
    std::lock_guard<std::mutex> hold(g_pathLock);
    // Keeps at most 260 characters. An empty path brings back the host program's folder.
    g_applicationPath = path.substr(0, 260);
}

std::wstring SystemFolder() {
    wchar_t folder[MAX_PATH] = {};
    const UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    // On a short buffer the call returns the size it needs, so n can exceed the array; that case
    // gives an empty text. The folder has no closing backslash.
    return std::wstring(folder, n < MAX_PATH ? n : 0);
}

std::wstring CommandLineText() { return GetCommandLineW(); }

HMODULE OwnModule() {
    HMODULE module = nullptr;
    // Finds the module that contains this function's address, which is the DLL and not the host
    // program when the code is linked into one. The reference count is unchanged, so the result
    // must not be passed to FreeLibrary.
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&OwnModule), &module);
    return module;
}

std::wstring OwnModuleFolder() {
    {
        std::lock_guard<std::mutex> hold(g_pathLock);
        if (!g_moduleFolderOverride.empty()) return g_moduleFolderOverride;
    }
    return FolderOf(ModulePath(OwnModule()));
}

void SetOwnModuleFolderForTests(const std::wstring& folder) {
    std::lock_guard<std::mutex> hold(g_pathLock);
    // Normalized once here, so OwnModuleFolder can return it as stored; an empty folder removes
    // the override.
    g_moduleFolderOverride = folder.empty() ? folder : NormalizeFolder(folder);
}

bool OwnModuleVersion(uint16_t version[4]) {
    HMODULE module = OwnModule();
    HRSRC info = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16));  // RT_VERSION
    if (!info) return false;
    HGLOBAL data = LoadResource(module, info);
    const DWORD size = SizeofResource(module, info);
    const auto* bytes = static_cast<const unsigned char*>(data ? LockResource(data) : nullptr);
    // The fixed block starts at offset 40: three 2-byte fields and the 32-byte key with its
    // terminator make 38, rounded up to a multiple of 4.
    if (!bytes || size < 40 + sizeof(VS_FIXEDFILEINFO)) return false;
    // VS_VERSIONINFO: the fixed block follows the key "VS_VERSION_INFO" on a 4-byte boundary.
    for (DWORD at = 0; at + sizeof(VS_FIXEDFILEINFO) <= size; at += 4) {
        VS_FIXEDFILEINFO fixed;
        // Copied out so that the structure can be read whatever the alignment of the resource.
        memcpy(&fixed, bytes + at, sizeof fixed);
        if (fixed.dwSignature == 0xFEEF04BD) {
            // Each half holds two parts, the higher one first: 0x00010002 gives 1 and 2.
            version[0] = HIWORD(fixed.dwFileVersionMS);
            version[1] = LOWORD(fixed.dwFileVersionMS);
            version[2] = HIWORD(fixed.dwFileVersionLS);
            version[3] = LOWORD(fixed.dwFileVersionLS);
            return true;
        }
    }
    return false;
}

}  // namespace p2s
