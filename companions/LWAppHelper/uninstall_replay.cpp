#include "uninstall_replay.h"

#include <cwctype>
#include <memory>
#include <vector>

namespace lwapp {
namespace {

class RealClock : public IReplayClock {
public:
    void Sleep(DWORD ms) override { ::Sleep(ms); }
};

bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix) {
    const size_t n = wcslen(prefix);
    return text.size() >= n && _wcsnicmp(text.c_str(), prefix, n) == 0;
}

bool EqualsNoCase(const std::wstring& a, const wchar_t* b) { return _wcsicmp(a.c_str(), b) == 0; }

// A path we may hand to the file system as it stands: absolute, and short enough for the
// fixed-size forms the rest of the system uses.
bool IsUsablePath(const std::wstring& path) {
    if (path.empty() || path.size() >= MAX_PATH) return false;
    const bool drive = path.size() >= 3 && iswalpha(path[0]) && path[1] == L':' && path[2] == L'\\';
    const bool unc = path.size() >= 3 && path[0] == L'\\' && path[1] == L'\\';
    return drive || unc;
}

void DeleteFileForced(const std::wstring& path) {
    if (DeleteFileW(path.c_str())) return;
    SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
    DeleteFileW(path.c_str());
}

// Deletes a key and everything below it in the given root, after the refusal check.
void DeleteKeyTreeRaw(HKEY parent, const std::wstring& subKey) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(parent, subKey.c_str(), 0, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | DELETE, &key) !=
        ERROR_SUCCESS)
        return;
    std::vector<std::wstring> children;
    for (DWORD i = 0;; ++i) {
        wchar_t name[256];
        DWORD n = 256;
        if (RegEnumKeyExW(key, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        children.emplace_back(name, n);
    }
    for (const std::wstring& child : children) DeleteKeyTreeRaw(key, child);
    RegCloseKey(key);
    RegDeleteKeyW(parent, subKey.c_str());
}

void DeleteKeyTree(HKEY root, const std::wstring& subKey) {
    if (!IsDeletableRegistryKey(subKey)) return;  // a refused line counts as a failed one
    DeleteKeyTreeRaw(root, subKey);
}

std::wstring Trim(const std::wstring& s) {
    size_t b = 0, e = s.size();
    while (b < e && iswspace(s[b])) ++b;
    while (e > b && iswspace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Up to six fields, each in double quotes: a field ends at the next quote that is followed
// by a blank or ends the line, so quotes inside a value survive.
std::vector<std::wstring> SplitQuotedFields(const std::wstring& line) {
    std::vector<std::wstring> fields;
    size_t pos = 0;
    while (fields.size() < 6) {
        while (pos < line.size() && line[pos] == L' ') ++pos;
        if (pos >= line.size() || line[pos] != L'"') break;
        size_t end = pos + 1;
        for (;; ++end) {
            end = line.find(L'"', end);
            if (end == std::wstring::npos || end + 1 == line.size() || line[end + 1] == L' ') break;
        }
        if (end == std::wstring::npos) break;
        fields.push_back(line.substr(pos + 1, end - pos - 1));
        pos = end + 1;
    }
    return fields;
}

enum class Section { None, File, RegKey, RegKeyEx };

// Gives true when the run goes on.
bool ReplayLine(Section section, const std::wstring& line, IUninstallNotify& notify) {
    switch (section) {
    case Section::File: {
        if (IsUsablePath(line)) {
            const DWORD attributes = GetFileAttributesW(line.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
                RemoveDirectoryW(line.c_str());  // only an empty folder (or a link itself) goes
            } else {
                SetFileAttributesW(line.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(line.c_str());
            }
        }
        return notify.OnProgress(line.c_str());
    }
    case Section::RegKey: {
        static const wchar_t kMachine[] = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\";
        static const wchar_t kUser[] = L"HKEY_CURRENT_USER\\SOFTWARE\\";
        HKEY root = nullptr;
        size_t skip = 0;
        if (StartsWithNoCase(line, kMachine) && line.size() > wcslen(kMachine)) {
            root = HKEY_LOCAL_MACHINE;
            skip = wcslen(L"HKEY_LOCAL_MACHINE\\");
        } else if (StartsWithNoCase(line, kUser) && line.size() > wcslen(kUser)) {
            root = HKEY_CURRENT_USER;
            skip = wcslen(L"HKEY_CURRENT_USER\\");
        } else {
            return true;
        }
        DeleteKeyTree(root, line.substr(skip));
        return notify.OnProgress(line.c_str());
    }
    case Section::RegKeyEx: {
        std::vector<std::wstring> f = SplitQuotedFields(line);
        if (f.empty()) return true;
        f.resize(6);
        HKEY root = nullptr;
        if (StartsWithNoCase(f[0], L"HKEY_LOCAL_MACHINE"))
            root = HKEY_LOCAL_MACHINE;
        else if (StartsWithNoCase(f[0], L"HKEY_CURRENT_USER"))
            root = HKEY_CURRENT_USER;
        else
            return true;
        if (EqualsNoCase(f[2], L"del")) {
            if (f[1].empty()) return true;
            DeleteKeyTree(root, f[1]);
            return notify.OnProgress(line.c_str());
        }
        if (EqualsNoCase(f[2], L"add")) {
            HKEY key = nullptr;
            if (RegCreateKeyExW(root, f[1].c_str(), 0, nullptr, 0, KEY_QUERY_VALUE | KEY_CREATE_SUB_KEY | KEY_SET_VALUE,
                                nullptr, &key, nullptr) != ERROR_SUCCESS)
                return true;
            if (EqualsNoCase(f[3], L"REG_SZ")) {
                RegSetValueExW(key, f[4].c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(f[5].c_str()),
                               static_cast<DWORD>((f[5].size() + 1) * sizeof(wchar_t)));
            }
            RegCloseKey(key);
            return notify.OnProgress(line.c_str());
        }
        return true;
    }
    case Section::None:
        break;
    }
    return true;
}

Section SectionOf(const std::wstring& line) {
    if (StartsWithNoCase(line, L"[FILE]")) return Section::File;
    if (StartsWithNoCase(line, L"[REG_KEY]")) return Section::RegKey;
    if (StartsWithNoCase(line, L"[REG_KEY_EX]")) return Section::RegKeyEx;
    return Section::None;
}

struct WorkerArgs {
    IUninstallNotify* notify;
    std::wstring logPath;
    std::wstring appFolder;
    IReplayClock* clock;
};

DWORD WINAPI WorkerThread(void* param) {
    std::unique_ptr<WorkerArgs> args(static_cast<WorkerArgs*>(param));
    args->clock->Sleep(kWorkerStartPause);
    UninstallWorker(*args->notify, args->logPath, args->appFolder);
    return 0;
}

// The log as UTF-16 text after its mark; false when it cannot be read or has no mark.
bool ReadMarkedLog(const std::wstring& path, std::wstring* text) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    std::string bytes;
    char buffer[64 * 1024];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    CloseHandle(file);
    if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0xFF || static_cast<unsigned char>(bytes[1]) != 0xFE)
        return false;
    text->clear();
    text->reserve((bytes.size() - 2) / 2);
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)  // explicit little-endian; an odd last byte is dropped
        text->push_back(static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return true;
}

}  // namespace

IReplayClock& RealReplayClock() noexcept {
    static RealClock clock;
    return clock;
}

bool IsDeletableRegistryKey(const std::wstring& subKey) {
    // Split into parts; an empty part (doubled or trailing backslash) is refused outright
    // rather than guessed at.
    std::vector<std::wstring> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = subKey.find(L'\\', start);
        parts.push_back(subKey.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (parts.back().empty()) return false;
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    if (parts.size() < 2 || !EqualsNoCase(parts[0], L"SOFTWARE")) return false;
    parts.erase(parts.begin());
    // The 32-bit view holds the same shared keys one level down.
    if (EqualsNoCase(parts[0], L"Wow6432Node")) {
        if (parts.size() == 1) return false;
        parts.erase(parts.begin());
    }
    // Keys shared with the system or with our own programs, below SOFTWARE. "*" stands for
    // any one part (the direct children of CurrentVersion).
    static const std::vector<std::vector<const wchar_t*>> kShared = {
        {L"Microsoft", L"Windows", L"CurrentVersion"},
        {L"Microsoft", L"Windows", L"CurrentVersion", L"*"},
        {L"Microsoft", L"Windows NT", L"CurrentVersion"},
        {L"Classes"},
        {L"Classes", L"CLSID"},
        {L"Classes", L"Interface"},
        {L"Classes", L"TypeLib"},
        {L"Classes", L"AppID"},
        {L"Policies"},
        {L"Wow6432Node"},
        {L"Clients"},
        {L"Meridax", L"Wareloom"},
        {L"Meridax", L"Wareloom", L"apps"},
        {L"Lorrow", L"zavo"},
        {L"Lorrow", L"lw"},
        {L"Lorrow", L"lw", L"apps"},
    };
    for (const auto& shared : kShared) {
        // The key is or contains `shared` when it is a prefix of it.
        if (parts.size() > shared.size()) continue;
        bool prefix = true;
        for (size_t i = 0; i < parts.size() && prefix; ++i)
            prefix = wcscmp(shared[i], L"*") == 0 || EqualsNoCase(parts[i], shared[i]);
        if (prefix) return false;
    }
    return true;
}

void DeleteFolderTree(const std::wstring& folder) noexcept {
    try {
        const std::wstring pattern = folder + L"\\*.*";
        if (pattern.size() >= MAX_PATH) return;
        WIN32_FIND_DATAW found;
        HANDLE search = FindFirstFileW(pattern.c_str(), &found);
        if (search == INVALID_HANDLE_VALUE) return;
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring full = folder + L"\\" + name;
            if (full.size() >= MAX_PATH) continue;
            if (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) {
                // The link goes, never what it points at.
                if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                    RemoveDirectoryW(full.c_str());
                else
                    DeleteFileForced(full);
            } else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                DeleteFolderTree(full);
            } else {
                DeleteFileForced(full);
            }
        } while (FindNextFileW(search, &found));
        FindClose(search);
        RemoveDirectoryW(folder.c_str());
    } catch (...) {
        // out of memory: leave the rest
    }
}

int ReplayInstallLog(const wchar_t* text, size_t length, IUninstallNotify& notify) noexcept {
    try {
        Section section = Section::None;
        size_t pos = 0;
        while (pos < length) {
            size_t end = pos;
            while (end < length && text[end] != L'\r') ++end;
            const std::wstring line = Trim(std::wstring(text + pos, end - pos));
            pos = end + 2;  // CR and the character after it
            if (line.empty()) continue;
            if (line[0] == L'[') {
                section = SectionOf(line);
                continue;
            }
            if (!ReplayLine(section, line, notify)) return kReplayCancelled;
        }
    } catch (...) {
        // out of memory: what was undone stays undone
    }
    return kReplayDone;
}

void UninstallWorker(IUninstallNotify& notify, const std::wstring& logPath, const std::wstring& appFolder) noexcept {
    int result = kReplayDamaged;
    try {
        std::wstring text;
        // The mark is checked before anything is deleted: a damaged log must leave the
        // uninstaller in place for another try.
        if (ReadMarkedLog(logPath, &text)) {
            if (IsUsablePath(appFolder)) {
                std::wstring folder = appFolder;
                while (folder.size() > 3 && folder.back() == L'\\') folder.pop_back();
                for (const wchar_t* own : {L"LWAppHelper.exe", L"LWAppInstall.log", L"LWAppHelper.ico"}) {
                    const std::wstring path = folder + L"\\" + own;
                    if (path.size() < MAX_PATH) DeleteFileForced(path);
                }
                DeleteFolderTree(folder + L"\\zavo_icon_cache");
            }
            result = ReplayInstallLog(text.data(), text.size(), notify);
        }
    } catch (...) {
        result = kReplayDamaged;
    }
    notify.OnFinish(result);
}

bool StartUninstallWorker(IUninstallNotify* notify, const wchar_t* logPath, const wchar_t* appFolder, bool onThread,
                          IReplayClock& clock) noexcept {
    if (!notify || !logPath || !*logPath || !appFolder || !*appFolder) return false;
    if (!onThread) {
        clock.Sleep(kWorkerStartPause);
        UninstallWorker(*notify, logPath, appFolder);
        return true;
    }
    try {
        auto args = std::make_unique<WorkerArgs>(WorkerArgs{notify, logPath, appFolder, &clock});
        HANDLE thread = CreateThread(nullptr, 0, WorkerThread, args.get(), 0, nullptr);
        if (!thread) return false;
        args.release();
        CloseHandle(thread);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace lwapp
