/*
 * Builds the paths of the service's data files, creating folders along the way, and keeps each
 * application's state as text values in an ini file. The folder getters stack: each takes its
 * parent's path, adds one name and a backslash, and fails if the base folder is unknown. Status
 * reads and writes meet in StatusPath, which relies on AppDataFilePath to accept GUID ids only.
 * Writers create the application's folder, while readers leave it alone. Nothing is cached, so
 * each call builds its path again.
 */
#include "data_folders.h"

#include <rpc.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <cwchar>
#include <vector>

#include "delete_tree.h"
#include "service_env.h"

namespace gryd {

// Lets ReadStatusValue tell a missing key from one stored with an empty value, which a default of
// empty text could not do.
const wchar_t kMissingValueMarker[] = L"QMB:D#@#*@#(";

namespace {

const wchar_t kStatusFile[] = L"status.ini";
const wchar_t kSection[] = L"Status";
// The id is appended directly, so the trailing backslash has to stay.
const wchar_t kLegacyKey[] = L"Software\\Lorrow\\lw\\apps\\";

// Appends `name` and "\" to a folder and creates it; a failure shows at the first file
// operation in it.
std::wstring SubFolder(const std::wstring& folder, const std::wstring& name, bool create = true) {
    std::wstring path = folder + name + L"\\";
    // CreateDirectoryW makes one level only, so the parent must already exist. It also fails when
    // the folder is already there, which is the usual case, so its result is not used.
    if (create) CreateDirectoryW(path.c_str(), nullptr);
    return path;
}

// True for one or more characters from 0 to 9; null, empty text, signs and spaces fail.
bool IsDigits(const wchar_t* text) {
    if (!text || !*text) return false;
    for (; *text; ++text)
        if (*text < L'0' || *text > L'9') return false;
    return true;
}

// Null must stop here: AppDataFilePath reads a null id as "no application" and would give a
// status.ini directly in the apps folder.
bool StatusPath(const wchar_t* id, bool create, std::wstring* out) {
    return id && AppDataFilePath(out, kStatusFile, id, create);
}

// The result tells whether a path could be built, not whether the text reached the disk.
bool WriteValue(const wchar_t* id, const wchar_t* key, const std::wstring& value) {
    std::wstring path;
    if (!StatusPath(id, true, &path)) return false;
    WritePrivateProfileStringW(kSection, key, value.c_str(), path.c_str());
    return true;
}

int WriteInt64(const wchar_t* id, const wchar_t* key, std::int64_t value) {
    WriteValue(id, key, std::to_wstring(value));
    return 1;
}

// A size in the status file: decimal digits that fit 63 bits. Anything else (a sign, an
// overflow, stray text) reads as absent, so the next load writes the real value.
int ReadInt64(const wchar_t* id, const wchar_t* key, std::int64_t* out) {
    std::wstring text;
    if (!out || !ReadStatusValue(id, key, &text) || !IsDigits(text.c_str())) return 0;
    std::int64_t value = 0;
    for (wchar_t c : text) {
        const int digit = c - L'0';
        // Tests before multiplying, so the sum cannot overflow. With value 922337203685477580, a
        // digit 7 gives the limit 922337203685477580 and passes, making INT64_MAX; a digit 8 gives
        // the limit 922337203685477579 and is refused.
        if (value > (INT64_MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    *out = value;
    return 1;
}

}  // namespace

// The length picks the form: 36 characters are taken as they are, and 38 must have braces at both
// ends, which are cut off because UuidFromStringW takes the bare form. `out` may be null when only
// the check is wanted.
bool ParseGuid(const wchar_t* text, GUID* out) {
    if (!text) return false;
    const size_t n = wcslen(text);
    std::wstring body;
    if (n == 36) {
        body = text;
    } else if (n == 38 && text[0] == L'{' && text[37] == L'}') {
        body.assign(text + 1, 36);
    } else {
        return false;
    }
    UUID uuid;
    if (UuidFromStringW(reinterpret_cast<RPC_WSTR>(&body[0]), &uuid) != RPC_S_OK) return false;
    if (out) *out = uuid;
    return true;
}

bool GetCommonAppDataFolder(std::wstring* out) {
    *out = BaseFolder();
    return !out->empty();
}

// The getters use *out as both input and result. GetUsersFolder thus extends the base by Lorrow,
// common and users in turn, and each folder exists before its child is created.
bool GetDataRoot(std::wstring* out) {
    if (!GetCommonAppDataFolder(out)) return false;
    *out = SubFolder(*out, L"Lorrow");
    return true;
}

bool GetCommonDataFolder(std::wstring* out) {
    if (!GetDataRoot(out)) return false;
    *out = SubFolder(*out, L"common");
    return true;
}

bool GetAppsFolder(std::wstring* out) {
    if (!GetCommonDataFolder(out)) return false;
    *out = SubFolder(*out, L"apps");
    return true;
}

bool GetUsersFolder(std::wstring* out) {
    if (!GetCommonDataFolder(out)) return false;
    *out = SubFolder(*out, L"users");
    return true;
}

// A null or empty name, "..", or a name with a separator or colon fails before any folder is
// created.
bool GetHostDataFolder(const wchar_t* hostName, std::wstring* out) {
    // The host name is the caller's own product name; it never holds a separator.
    if (!hostName || !*hostName || wcspbrk(hostName, L"\\/:") || wcscmp(hostName, L"..") == 0) return false;
    if (!GetDataRoot(out)) return false;
    *out = SubFolder(*out, hostName);
    return true;
}

// A null file name gives the folder itself, as in the other path helpers below.
bool CommonDataFilePath(std::wstring* out, const wchar_t* fileName) {
    if (!GetCommonDataFolder(out)) return false;
    if (fileName) *out += fileName;
    return true;
}

bool HostDataFilePath(std::wstring* out, const wchar_t* fileName, const wchar_t* hostName) {
    if (!GetHostDataFolder(hostName, out)) return false;
    if (fileName) *out += fileName;
    return true;
}

// The id is checked before any folder is made. It enters the path as written, so the braced and
// bare spellings of one GUID lead to different folders. The shared parent folders are created even
// when `create` is false.
bool AppDataFilePath(std::wstring* out, const wchar_t* fileName, const wchar_t* appId, bool create) {
    if (appId && !ParseGuid(appId, nullptr)) return false;
    if (!GetAppsFolder(out)) return false;
    if (appId) *out = SubFolder(*out, appId, create);
    if (fileName) *out += fileName;
    return true;
}

bool UserFilePath(std::wstring* out, const wchar_t* fileName, const wchar_t* userFolder) {
    if (userFolder && !IsDigits(userFolder)) return false;
    if (!GetUsersFolder(out)) return false;
    if (userFolder) *out = SubFolder(*out, userFolder);
    if (fileName) *out += fileName;
    return true;
}

// Creates only what stands before a separator: "C:\a\b\" makes C:\a and C:\a\b, while "C:\a\b"
// makes C:\a alone. The last part may therefore be a file name.
int CreateDirectoryChain(const wchar_t* path) {
    if (!path) return 0;
    std::wstring copy = path;
    if (copy.size() >= 520) return 0;
    size_t from = 0;
    for (;;) {
        // Either separator: a path may mix them.
        const size_t cut = copy.find_first_of(L"\\/", from);
        if (cut == std::wstring::npos) return 1;
        // A leading separator and the one after a drive colon have no folder to create before
        // them.
        if (cut > 0 && copy[cut - 1] != L':') {
            const std::wstring prefix = copy.substr(0, cut);
            // Another process may create the folder between the check and the call, so
            // ERROR_ALREADY_EXISTS counts as success.
            if (GetFileAttributesW(prefix.c_str()) == INVALID_FILE_ATTRIBUTES &&
                !CreateDirectoryW(prefix.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS)
                return 0;
        }
        from = cut + 1;
    }
}

int CreateParentDirectory(const wchar_t* path) {
    if (!path) return 0;
    const std::wstring folder = FolderOf(path);
    if (folder.empty()) return 0;
    return CreateDirectoryChain(folder.c_str());
}

int CreateParentDirectoryA(const char* path) {
    if (!path) return 0;
    const int n = MultiByteToWideChar(CP_ACP, 0, path, -1, nullptr, 0);
    if (n <= 0) return 0;
    std::wstring wide(n, L'\0');
    MultiByteToWideChar(CP_ACP, 0, path, -1, &wide[0], n);
    // A length of -1 makes the count include the terminator. "C:\a" gives n = 5, and the string is
    // cut back to its 4 real characters.
    wide.resize(n - 1);
    return CreateParentDirectory(wide.c_str());
}

namespace {

// Deletes at once and notes what would not go; nothing is left for a restart.
int DeleteEntryNow(void* context, const wchar_t* path, int isFolder, int isEnd) noexcept {
    // Failures reach the caller through this flag, while the return value stays 0. A folder is
    // removed only on its end call, since it must be empty by then.
    bool& failed = *static_cast<bool*>(context);
    if (!isFolder) {
        if (!purgel::DeleteFileClearingMarks(path)) failed = true;
    } else if (isEnd) {
        if (!purgel::RemoveFolderClearingMarks(path)) failed = true;
    }
    return 0;
}

}  // namespace

int DeleteDirectoryTree(const wchar_t* folder, int) {
    if (!folder || !*folder) return 0;
    bool failed = false;
    // Failure can come from the walk itself or from a single entry noted in `failed`; either one
    // gives 0.
    if (purgel::DeleteTree(folder, true, DeleteEntryNow, &failed) != 0) return 0;
    return failed ? 0 : 1;
}

bool ReadStatusValue(const wchar_t* id, const wchar_t* key, std::wstring* out) {
    std::wstring path;
    if (!StatusPath(id, false, &path)) return false;
    wchar_t value[260];
    // The buffer holds 259 characters and the terminator, so longer values come back cut.
    GetPrivateProfileStringW(kSection, key, kMissingValueMarker, value, 260, path.c_str());
    if (wcscmp(value, kMissingValueMarker) == 0) return false;
    *out = value;
    return true;
}

// The status file wins over the registry, which is consulted only when the value is absent. Stored
// text that is not a number reads as 0.
int ReadAppInitialized(const wchar_t* id) {
    if (!id) return 0;
    std::wstring text;
    if (ReadStatusValue(id, L"Initialized", &text)) return _wtoi(text.c_str());
    if (!ParseGuid(id, nullptr)) return 0;
    // Older installations kept the flag in the registry: move it into the status file.
    HKEY key;
    const std::wstring name = std::wstring(kLegacyKey) + id;
    // Write access is needed too, because the value is deleted after it is read.
    if (RegOpenKeyExW(HKEY_CURRENT_USER, name.c_str(), 0, KEY_READ | KEY_WRITE, &key) != ERROR_SUCCESS) return 0;
    DWORD value = 0, type = 0, size = sizeof value;
    if (RegQueryValueExW(key, L"initialized", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD)
        value = 0;
    RegDeleteValueW(key, L"initialized");
    // Written even when the value is 0, so that the next call finds it in the status file and
    // skips the registry.
    WriteAppInitialized(id, static_cast<int>(value));
    RegCloseKey(key);
    return static_cast<int>(value);
}

int WriteAppInitialized(const wchar_t* id, int value) {
    if (!id) return 0;
    WriteValue(id, L"Initialized", std::to_wstring(value));
    return 1;
}

int ReadDownloadStatus(const wchar_t* id) {
    std::wstring text;
    return ReadStatusValue(id, L"DownloadStatus", &text) ? _wtoi(text.c_str()) : 0;
}

void WriteDownloadStatus(const wchar_t* id, int value) { WriteValue(id, L"DownloadStatus", std::to_wstring(value)); }

// For this and the similar writers below, 0 reports a null argument; 1 does not confirm that
// anything was stored.
int WriteAppName(const wchar_t* name, const wchar_t* id) {
    if (!name || !id) return 0;
    WriteValue(id, L"AppName", name);
    return 1;
}

int WriteAppType(const wchar_t* type, const wchar_t* id) {
    if (!type || !id) return 0;
    WriteValue(id, L"AppType", type);
    return 1;
}

int WriteCurrentPackageId(const wchar_t* id, const wchar_t* packageId) {
    if (!packageId) return 0;
    WriteValue(id, L"CurrentPackageID", packageId);
    return 1;
}

// Stores Unix seconds, cut to 32 bits and written as a signed decimal.
int WriteSyncTime(const wchar_t* id) {
    WriteValue(id, L"SyncTime", std::to_wstring(static_cast<int>(static_cast<std::uint32_t>(time(nullptr)))));
    return 1;
}

int WriteCachePercentage(const wchar_t* id, int value) {
    WriteValue(id, L"CachePercentage", std::to_wstring(value));
    return 1;
}

// Sizes should not be negative: the minus sign would be written, but ReadInt64 would then treat
// the value as absent.
int WriteTotalCacheSize(const wchar_t* id, std::int64_t value) { return WriteInt64(id, L"TotalCacheSize", value); }
int WriteInitBlockSize(const wchar_t* id, std::int64_t value) { return WriteInt64(id, L"InitBlockSize", value); }
int WriteCompleteInitBlockSize(const wchar_t* id, std::int64_t value) {
    return WriteInt64(id, L"CompleteInitBlockSize", value);
}
int ReadTotalCacheSize(const wchar_t* id, std::int64_t* out) { return ReadInt64(id, L"TotalCacheSize", out); }
int ReadInitBlockSize(const wchar_t* id, std::int64_t* out) { return ReadInt64(id, L"InitBlockSize", out); }
int ReadCompleteInitBlockSize(const wchar_t* id, std::int64_t* out) {
    return ReadInt64(id, L"CompleteInitBlockSize", out);
}

// Accepts 0 to 100. "100" is returned, while "101" and "-1" give 0 and leave *out untouched.
int ReadCachePercentage(const wchar_t* id, int* out) {
    std::int64_t value = 0;
    if (!out || !ReadInt64(id, L"CachePercentage", &value) || value > 100) return 0;
    *out = static_cast<int>(value);
    return 1;
}

int RemoveAppStatus(const wchar_t* id) {
    if (!id) return 0;
    if (!ParseGuid(id, nullptr)) return 0;
    const std::wstring name = std::wstring(kLegacyKey) + id;
    // The registry key must go as well, or the next ReadAppInitialized could find an old flag
    // there and write it into a new status.ini.
    RegDeleteKeyW(HKEY_CURRENT_USER, name.c_str());
    std::wstring path;
    if (StatusPath(id, false, &path)) DeleteFileW(path.c_str());
    return 1;
}

void WriteAppLog(const wchar_t* id, const wchar_t* format, ...) {
    if (!id || !*id || !format) return;
    std::wstring path;
    if (!AppDataFilePath(&path, L"app.log", id, true)) return;
    wchar_t message[1024];
    va_list args;
    va_start(args, format);
    const int n = FormatCut(message, format, args);
    va_end(args);

    SYSTEMTIME now;
    GetLocalTime(&now);
    wchar_t prefix[64];
    // A negative count means the text did not fit; the line is then written without its time
    // prefix.
    const int p = _snwprintf(prefix, 63, L"%4d年%02d月%02d日 %02d:%02d:%02d ", now.wYear, now.wMonth, now.wDay,
                             now.wHour, now.wMinute, now.wSecond);
    std::string line = ToAnsi(prefix, p > 0 ? p : 0) + ToAnsi(message, n) + "\r\n";

    // Only reading is shared, so two writers cannot mix their lines; one that finds the file open
    // for writing drops its message.
    HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    // OPEN_ALWAYS keeps the old content but starts at offset 0, so without this move the new line
    // would overwrite the oldest ones.
    SetFilePointer(file, 0, nullptr, FILE_END);
    DWORD written = 0;
    WriteFile(file, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    FlushFileBuffers(file);
    CloseHandle(file);
}

int Base64Encode(int length, const unsigned char* data, char* out) {
    if (!data || !out) return -1;
    if (length <= 0) return 0;
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    int w = 0;
    for (int i = 0; i < length; i += 3) {
        const int left = length - i;
        // Packs up to three bytes into 24 bits and cuts them into four 6-bit indexes; `left`
        // prevents reads past the end. The two bytes 4D 61 give indexes 19, 22 and 4, hence
        // "TWE=".
        const unsigned v = (unsigned(data[i]) << 16) | (left > 1 ? unsigned(data[i + 1]) << 8 : 0u) |
                           (left > 2 ? unsigned(data[i + 2]) : 0u);
        out[w++] = kAlphabet[(v >> 18) & 63];
        out[w++] = kAlphabet[(v >> 12) & 63];
        out[w++] = left > 1 ? kAlphabet[(v >> 6) & 63] : '=';
        out[w++] = left > 2 ? kAlphabet[v & 63] : '=';
    }
    return w;
}

}  // namespace gryd
