/*
 * Builds the folder and file paths the update programs work in, and makes, replaces and removes
 * what lies at them. The data folders form a chain below the common data folder: each getter asks
 * the one above it, adds its own name and creates that folder, so asking for a path can also write
 * to the disk. Two groups work on the registry: the marks that keep a restart deletion from being
 * registered twice, and the system's own list of pending moves, which is read, filtered and
 * written back in its raw form.
 */
#include "zel/paths.h"

#include <shlwapi.h>
#include <shlobj.h>
#include <sddl.h>

#include <cwctype>
#include <vector>

#include "zel/checksum.h"

namespace ZELUP {
namespace Zel {

const wchar_t kRebootMarkKey[] = L"Software\\Classes\\CLSID\\{1172D735-4377-458d-B1BA-075ED5DC08BC}";

std::wstring AsciiLower(std::wstring text) {
    for (auto& c : text)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
    return text;
}

// Cuts behind the last backslash and keeps it: "C:\a\b.txt" gives "C:\a\". Forward slashes do not
// count, and `folder` stays untouched when there is no backslash.
int GetFolderOfPath(const std::wstring& path, std::wstring* folder) {
    size_t at = path.rfind(L'\\');
    if (at == std::wstring::npos) return 0;
    *folder = path.substr(0, at + 1);
    return 1;
}

// A text without a backslash is all name. One that ends in a backslash, such as "C:\a\", has an
// empty name: `name` is overwritten all the same and the result is 0.
int GetFileNameOfPath(const std::wstring& path, std::wstring* name) {
    size_t at = path.rfind(L'\\');
    *name = at == std::wstring::npos ? path : path.substr(at + 1);
    return name->empty() ? 0 : 1;
}

int GetFileNameOfPath(const wchar_t* path, wchar_t* out, size_t capacity) {
    if (!path || !out || capacity == 0) return 0;
    std::wstring name;
    // `capacity` counts characters with the terminator, so a name of 5 needs 6. A longer name is
    // refused, not cut, and `out` stays untouched.
    if (!GetFileNameOfPath(std::wstring(path), &name) || name.size() + 1 > capacity) return 0;
    wcscpy(out, name.c_str());
    return 1;
}

namespace {
int ModulePath(HMODULE module, std::wstring* path) {
    wchar_t buffer[MAX_PATH] = {};
    DWORD n = GetModuleFileNameW(module, buffer, MAX_PATH);
    // A path too long for the buffer comes back cut, with a length of MAX_PATH. It is refused,
    // since a cut path would name something else.
    if (n == 0 || n >= MAX_PATH) return 0;
    path->assign(buffer, n);
    return 1;
}

// `parent` must end with a backslash, as the name is simply appended, and must exist already:
// CreateFolder makes one level only.
int CreateNamedFolder(const std::wstring& parent, const wchar_t* name, std::wstring* folder) {
    std::wstring f = parent + name;
    if (!CreateFolder(f)) return 0;
    *folder = f + L"\\";
    return 1;
}
}  // namespace

int GetProcessPath(std::wstring* path) { return ModulePath(nullptr, path); }

int GetLibraryPath(std::wstring* path) {
    HMODULE self = nullptr;
    // An address inside this very function finds the module, which is the DLL and not the program
    // when the code is linked into one. The reference count is left as it is, so there is no
    // handle to release.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&GetLibraryPath), &self))
        return 0;
    return ModulePath(self, path);
}

int GetProcessFolder(std::wstring* folder) {
    std::wstring path;
    return GetProcessPath(&path) && GetFolderOfPath(path, folder);
}

int GetProcessFilePath(const std::wstring& name, std::wstring* path) {
    std::wstring folder;
    if (!GetProcessFolder(&folder)) return 0;
    *path = folder + name;
    return 1;
}

int GetCommonDataFolder(std::wstring* folder) {
    wchar_t buffer[520] = {};
    bool ok = false;
    if (HMODULE shell = LoadLibraryW(L"Shell32.dll")) {
        using Fn = BOOL(WINAPI*)(HWND, LPWSTR, int, BOOL);
        auto fn = reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(shell, "SHGetSpecialFolderPathW")));
        ok = fn && fn(nullptr, buffer, CSIDL_COMMON_APPDATA, FALSE);
        FreeLibrary(shell);
    }
    // The temporary folder stands in when the shell function is absent or fails, so callers get a
    // folder of either kind with the same result of 1.
    if (!ok && GetTempPathW(520, buffer) == 0) return 0;
    std::wstring f(buffer);
    for (auto& c : f) c = static_cast<wchar_t>(towlower(c));
    EnsureTrailingBackslash(&f);
    *folder = f;
    return 1;
}

int GetMakerDataFolder(std::wstring* folder) {
    std::wstring common;
    return GetCommonDataFolder(&common) && CreateNamedFolder(common, L"quorvane", folder);
}

int GetEngineDataFolder(std::wstring* folder) {
    std::wstring maker;
    return GetMakerDataFolder(&maker) && CreateNamedFolder(maker, L"zel", folder);
}

int GetUpdateDataFolder(const std::wstring& name, std::wstring* path) {
    std::wstring engine;
    if (!GetEngineDataFolder(&engine)) return 0;
    std::wstring f = engine + L"upvane\\";
    // The folder has its restricted DACL before a path inside it is handed out. This runs on each
    // call, so a folder found in place gets its rights set again. `name` is only appended; that
    // file need not exist.
    if (!CreateProtectedFolder(f)) return 0;
    *path = f + name;
    return 1;
}

int GetDriversFolder(std::wstring* folder) {
    std::vector<wchar_t> buffer(MAX_PATH);
    UINT n = GetSystemDirectoryW(buffer.data(), MAX_PATH);
    // When the buffer is too small, GetSystemDirectoryW returns the size it needs instead of the
    // length written. A result not below the buffer size therefore means no usable text, here and
    // in the check after the larger second try.
    if (n >= MAX_PATH) {
        buffer.resize(520);
        n = GetSystemDirectoryW(buffer.data(), 520);
    }
    if (n == 0 || n >= buffer.size()) return 0;
    std::wstring f(buffer.data(), n);
    EnsureTrailingBackslash(&f);
    *folder = f + L"drivers\\";
    return 1;
}

int GetProgramSubFolderFile(int kind, const std::wstring& name, std::wstring* path) {
    std::wstring folder;
    if (!GetProgramSubFolder(kind, &folder)) return 0;
    *path = folder + name;
    return 1;
}

// An empty text stays empty: a lone backslash would turn "no folder" into the root of the current
// drive.
void EnsureTrailingBackslash(std::wstring* text) {
    if (!text->empty() && text->back() != L'\\') text->push_back(L'\\');
}

void EnsureTrailingSlash(std::wstring* text) {
    if (!text->empty() && text->back() != L'/') text->push_back(L'/');
}

void ToBackslashes(std::wstring* text, bool addTrailing) {
    for (auto& c : *text)
        if (c == L'/') c = L'\\';
    if (addTrailing) EnsureTrailingBackslash(text);
}

void ToSlashes(std::wstring* text) {
    for (auto& c : *text)
        if (c == L'\\') c = L'/';
}

int IsRelativePath(const std::wstring& path) {
    if (path.size() < MAX_PATH) return PathIsRelativeW(path.c_str()) ? 1 : 0;
    size_t pair = path.find(L"\\\\");
    if (pair == std::wstring::npos) return 1;
    if (pair == 0 || path[pair - 1] == L':') return 0;
    return 1;
}

int PathExists(const std::wstring& path) {
    return !path.empty() && GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {
bool IsFolder(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}
}  // namespace

int CreateFolder(const std::wstring& path) {
    if (path.empty()) return 0;
    if (IsFolder(path)) return 1;
    // The second look covers a folder that another thread or process made after the first one,
    // when CreateDirectoryW fails although the goal is reached. A file of that name still gives 0.
    return CreateDirectoryW(path.c_str(), nullptr) || IsFolder(path) ? 1 : 0;
}

int CreateFolderPath(const std::wstring& path) {
    if (path.empty()) return 0;
    if (IsFolder(path) || CreateDirectoryW(path.c_str(), nullptr)) return 1;
    std::wstring p = path;
    // The trailing backslash lets the loop below treat the last part like the others: "C:\a\b"
    // becomes "C:\a\b\" and is made as "C:\a", then "C:\a\b".
    ToBackslashes(&p, true);
    size_t first = p.find(L'\\');
    // The loop starts at the second backslash, so the first part of a relative path such as "a\b"
    // is made here. A drive such as "C:" is skipped, as it cannot be created.
    if (first != std::wstring::npos && first > 0 && p[first - 1] != L':') {
        if (!CreateFolder(p.substr(0, first))) return 0;
    }
    for (size_t at = p.find(L'\\', first + 1); at != std::wstring::npos; at = p.find(L'\\', at + 1)) {
        std::wstring prefix = p.substr(0, at);
        DWORD a = GetFileAttributesW(prefix.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) {
            // A file in the way of the folder goes.
            SetFileAttributesW(prefix.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (!DeleteFileW(prefix.c_str())) return 0;
        }
        if (!IsFolder(prefix) && !CreateDirectoryW(prefix.c_str(), nullptr)) return 0;
    }
    return 1;
}

int CreateFolderOfFile(const std::wstring& path) {
    std::wstring folder;
    return GetFolderOfPath(path, &folder) && CreateFolderPath(folder);
}

// A folder that is already gone counts as removed. RemoveDirectoryW takes empty folders only, so
// one with content stays and gives 0.
int RemoveFolder(const std::wstring& path) {
    if (!PathExists(path)) return 1;
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    return RemoveDirectoryW(path.c_str()) ? 1 : 0;
}

// Lower-casing gives "C:\Zel\" and "c:\zel\" the same name. The trailing backslash is part of the
// hashed text, so callers must pass the folder as GetProcessFolder returns it to get a matching
// name.
std::wstring InstallSpecificNameOf(const std::wstring& processFolder) {
    wchar_t text[32];
    swprintf(text, 32, L"ZELLIVE%08X", TextHash(AsciiLower(processFolder)));
    return text;
}

const std::wstring& GetInstallSpecificName() {
    // Filled once, before any worker thread exists (the engine's logging start asks first).
    static const std::wstring name = [] {
        std::wstring folder;
        GetProcessFolder(&folder);
        return InstallSpecificNameOf(folder);
    }();
    return name;
}

int StartUnicodeProfileFile(const std::wstring& path, DWORD disposition) {
    // With CREATE_NEW an existing file makes this fail and keeps its content; CREATE_ALWAYS
    // empties it first. No sharing is granted, so no other program can open the file before its
    // mark is written.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    static const unsigned char kMark[2] = {0xFF, 0xFE};
    DWORD written = 0;
    const bool ok = WriteFile(file, kMark, sizeof kMark, &written, nullptr) && written == sizeof kMark;
    CloseHandle(file);
    return ok ? 1 : 0;
}

int IsExistingFile(const std::wstring& path) {
    if (path.empty()) return 0;
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

// The goal is that nothing is left at the path, so a missing file is a success, while an empty
// path is an error. A folder goes through RemoveFolder and must be empty.
int DeleteFileForce(const std::wstring& path) {
    if (path.empty()) return 0;
    DWORD a = GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return 1;
    if (a & FILE_ATTRIBUTE_DIRECTORY) return RemoveFolder(path);
    // DeleteFileW refuses read-only files, so the attributes are reset first.
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    return DeleteFileW(path.c_str()) ? 1 : 0;
}

int SetFileAttributesOf(const std::wstring& path, DWORD attributes) {
    return IsExistingFile(path) && SetFileAttributesW(path.c_str(), attributes) ? 1 : 0;
}

int IsFileInUse(const std::wstring& path) {
    // Asking for write access without sharing fails while another handle is open on the file.
    // OPEN_EXISTING keeps the probe from creating anything; a missing file fails with another
    // error and counts as not in use.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return 0;
    }
    DWORD e = GetLastError();
    return e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED ? 1 : 0;
}

namespace {
// Shared by ReplaceByCopy and RemoveReplaceLeftovers: the cleanup finds only names built with this
// same mark.
const wchar_t kReplaceMark[] = L".ztmp";
}  // namespace

int ReplaceByCopy(const std::wstring& source, const std::wstring& target) {
    // Lying beside the target keeps the copy on the same volume, so the last step is a rename and
    // not a second copy. Process 1234 writes "a.dll.ztmp1234"; the id keeps programs apart, but
    // within one process only one call at a time may replace a given target.
    const std::wstring temp = target + kReplaceMark + std::to_wstring(GetCurrentProcessId());
    if (!CopyFileW(source.c_str(), temp.c_str(), FALSE)) {
        DeleteFileW(temp.c_str());
        return 0;
    }
    // CopyFileW carries over the source's attributes. A read-only copy could not be opened for
    // writing below, and so would not be flushed.
    SetFileAttributesW(temp.c_str(), FILE_ATTRIBUTE_NORMAL);
    // The copy is flushed before it takes the target's name, so that the rename never
    // publishes a file whose bytes are still in flight.
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        FlushFileBuffers(h);
        CloseHandle(h);
    }
    if (!MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(temp.c_str());
        return 0;
    }
    return 1;
}

// Matches the mark with any process id, including that of a running program, so call it only while
// nobody is replacing this target.
void RemoveReplaceLeftovers(const std::wstring& target) {
    const size_t slash = target.find_last_of(L"\\/");
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : target.substr(0, slash + 1);
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((target + kReplaceMark + L"*").c_str(), &found);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        // The search returns bare names, so the folder is put back in front; without it the
        // deletion would look in the current directory.
        const std::wstring path = folder + found.cFileName;
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(path.c_str());
    } while (FindNextFileW(find, &found));
    FindClose(find);
}

int MakeTempFileName(const wchar_t* folder, std::wstring* path) {
    wchar_t temp[MAX_PATH + 1] = {};
    if (!folder || !*folder) {
        if (GetTempPathW(MAX_PATH, temp) == 0) return 0;
        folder = temp;
    }
    wchar_t name[MAX_PATH] = {};
    // With a unique number of 0 the system picks a free name and creates an empty file under it,
    // which reserves the name. The caller therefore owns a real file and has to delete it.
    if (!GetTempFileNameW(folder, L"", 0, name)) return 0;
    *path = name;
    return 1;
}

int GetFileDate(const std::wstring& path, int* year, int* month, int* day) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    FILETIME local;
    SYSTEMTIME st;
    // The file system keeps UTC. Converting first gives the local calendar day, which can differ
    // from the UTC one around midnight.
    if (!FileTimeToLocalFileTime(&data.ftLastWriteTime, &local) || !FileTimeToSystemTime(&local, &st)) return 0;
    *year = st.wYear;
    *month = st.wMonth;
    *day = st.wDay;
    return 1;
}

int DeleteAtRebootOnce(const std::wstring& path) {
    if (!IsExistingFile(path)) return 0;
    wchar_t name[16];
    // The value name is the path's hash as a signed decimal, so 0xFFFFFFFF becomes "-1"; the
    // longest, "-2147483648", has 11 characters and fits. The data is the hash of that name, which
    // lets the check below tell a mark of this function from some other number.
    swprintf(name, 16, L"%d", static_cast<int>(TextHash(AsciiLower(path))));
    DWORD mark = TextHash(name);
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kRebootMarkKey, 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS) {
        // Volatile: the marks vanish with the restart that carries out the deletions.
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kRebootMarkKey, 0, nullptr, REG_OPTION_VOLATILE, KEY_READ | KEY_WRITE,
                            nullptr, &key, nullptr) != ERROR_SUCCESS)
            key = nullptr;
    }
    DWORD stored = 0, size = sizeof(stored), type = 0;
    if (key && RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&stored), &size) == ERROR_SUCCESS &&
        type == REG_DWORD && stored == mark) {
        RegCloseKey(key);
        return 1;
    }
    int result = 0;
    // The mark is written only after the system took the request, so a failed call can be tried
    // again. Without a key the deletion is still registered, just not remembered.
    if (MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT)) {
        if (key) RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&mark), sizeof(mark));
        result = 1;
    }
    if (key) RegCloseKey(key);
    return result;
}

namespace {
const wchar_t kSessionManagerKey[] = L"System\\CurrentControlSet\\Control\\Session Manager";
const wchar_t kPendingRenames[] = L"PendingFileRenameOperations";

std::wstring StripMoveMarks(std::wstring text) {
    if (!text.empty() && text[0] == L'!') text.erase(0, 1);
    if (text.compare(0, 4, L"\\??\\") == 0) text.erase(0, 4);
    return text;
}

// The raw texts of the list, in pairs (source, target).
bool ReadRenameTexts(HKEY key, std::vector<std::wstring>* texts) {
    texts->clear();
    DWORD size = 0, type = 0;
    LONG rc = RegQueryValueExW(key, kPendingRenames, nullptr, &type, nullptr, &size);
    // The value exists only while moves are pending, so its absence is an empty list and not an
    // error.
    if (rc == ERROR_FILE_NOT_FOUND) return true;
    if (rc != ERROR_SUCCESS || type != REG_MULTI_SZ) return false;
    // The two extra zero characters end the last text even if the value was stored without its
    // terminators, so the reads below stay inside the buffer.
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 2, 0);
    if (RegQueryValueExW(key, kPendingRenames, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
        ERROR_SUCCESS)
        return false;
    const wchar_t* end = data.data() + size / sizeof(wchar_t);
    // A deletion's target is an empty text, so empty texts are kept as they come, in pairs.
    for (const wchar_t* p = data.data(); p < end;) {
        texts->emplace_back(p);
        p += texts->back().size() + 1;
        // Drops the list's own terminator, which reads as one more empty text. For "a", an empty
        // target and the final null, the third text is empty, odd in count and at the end, so the
        // pair ("a", "") remains.
        if (texts->size() % 2 == 1 && texts->back().empty() && p >= end) texts->pop_back();
    }
    if (texts->size() % 2) texts->pop_back();
    return true;
}

FolderSecurityObserver g_folderSecurityObserver = nullptr;
}  // namespace

int ReadDelayedMoves(std::vector<DelayedMove>* out) {
    out->clear();
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
    std::vector<std::wstring> texts;
    const bool ok = ReadRenameTexts(key, &texts);
    RegCloseKey(key);
    for (size_t i = 0; ok && i + 1 < texts.size(); i += 2)
        out->push_back(DelayedMove{StripMoveMarks(texts[i]), StripMoveMarks(texts[i + 1])});
    return ok ? 1 : 0;
}

int RegisterDelayedMoveOnce(const std::wstring& from, const std::wstring& to) {
    std::vector<DelayedMove> moves;
    // The result is not needed: after a failed read the list is empty, and the move is registered
    // without the comparison. Stored texts are full paths, so `from` and `to` must be full paths
    // to match.
    ReadDelayedMoves(&moves);
    for (const DelayedMove& m : moves)
        if (_wcsicmp(m.from.c_str(), from.c_str()) == 0 && _wcsicmp(m.to.c_str(), to.c_str()) == 0) return 1;
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING) ? 1 : 0;
}

int DropDelayedMoves(const std::function<bool(const DelayedMove&)>& drop) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManagerKey, 0, KEY_READ | KEY_SET_VALUE, &key) != ERROR_SUCCESS)
        return 0;
    std::vector<std::wstring> texts;
    if (!ReadRenameTexts(key, &texts)) {
        RegCloseKey(key);
        return 0;
    }
    std::wstring kept;
    bool dropped = false;
    for (size_t i = 0; i + 1 < texts.size(); i += 2) {
        if (drop(DelayedMove{StripMoveMarks(texts[i]), StripMoveMarks(texts[i + 1])})) {
            dropped = true;
            continue;
        }
        // The raw texts are kept, not the stripped ones `drop` sees, because the system needs the
        // marks again at the restart. The order of the remaining moves stays as it was.
        kept += texts[i] + L'\0' + texts[i + 1] + L'\0';
    }
    LONG rc = ERROR_SUCCESS;
    // When nothing is left the value is removed, which ReadRenameTexts takes as an empty list.
    // When nothing was dropped, neither branch runs and the registry is not written.
    if (dropped && kept.empty()) {
        rc = RegDeleteValueW(key, kPendingRenames);
    } else if (dropped) {
        // A multi-string value ends with one more null after the last text's own. The size written
        // counts all of them: "a" with an empty target is 4 characters, 8 bytes.
        kept += L'\0';
        rc = RegSetValueExW(key, kPendingRenames, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(kept.data()),
                            static_cast<DWORD>(kept.size() * sizeof(wchar_t)));
    }
    RegCloseKey(key);
    return rc == ERROR_SUCCESS ? 1 : 0;
}

// OICI hands both full-access entries on to the files and folders made inside, so these need no
// descriptor of their own.
const wchar_t kProtectedFolderSddl[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

void SetFolderSecurityObserverForTests(FolderSecurityObserver observer) { g_folderSecurityObserver = observer; }

int CreateProtectedFolder(const std::wstring& folder) {
    std::wstring path = folder;
    while (path.size() > 3 && (path.back() == L'\\' || path.back() == L'/')) path.pop_back();
    if (path.empty()) return 0;
    std::wstring parent;
    if (GetFolderOfPath(path, &parent) && !parent.empty() && !CreateFolderPath(parent)) return 0;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kProtectedFolderSddl, SDDL_REVISION_1, &descriptor,
                                                              nullptr))
        return 0;
    int result = 0;
    SECURITY_ATTRIBUTES attributes{sizeof attributes, descriptor, FALSE};
    const DWORD found = GetFileAttributesW(path.c_str());
    if (found != INVALID_FILE_ATTRIBUTES && !(found & FILE_ATTRIBUTE_DIRECTORY)) {
        // A file in the way of the folder goes, as CreateFolderPath does.
        SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
        // The result can be ignored: if the file stays, CreateDirectoryW fails, the path is no
        // folder, and the function returns 0.
        DeleteFileW(path.c_str());
    }
    // The descriptor goes in with the creation, so a new folder never exists with inherited
    // rights, not even briefly.
    if (CreateDirectoryW(path.c_str(), &attributes)) {
        if (g_folderSecurityObserver) g_folderSecurityObserver(path, descriptor, true);
        result = 1;
    } else if (GetLastError() == ERROR_ALREADY_EXISTS && IsFolder(path)) {
        // Someone may have made it first, with rights of their own: they are replaced.
        if (g_folderSecurityObserver) g_folderSecurityObserver(path, descriptor, false);
        result = SetFileSecurityW(path.c_str(), DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  descriptor)
                     ? 1
                     : 0;
    }
    LocalFree(descriptor);
    return result;
}

}  // namespace Zel
}  // namespace ZELUP
