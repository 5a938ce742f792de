/*
 * Undoes an installation by replaying its log: it deletes the files, folders and registry keys the
 * log names and writes the string values it asks for. StartUninstallWorker pauses and then runs
 * UninstallWorker, inline or on a thread; that reads the marked log, removes the uninstaller's own
 * files and hands the text to ReplayInstallLog, which goes line by line through ReplayLine. The
 * log is not taken at its word: ConfinedReplayPath admits only paths under a ReplayRoots folder,
 * and IsReplayableRegistryChange decides about each key. Refused lines are counted and the run
 * goes on, and a started run ends in one OnFinish.
 */
#include "uninstall_replay.h"

#include <shlobj.h>

#include <cwctype>
#include <memory>
#include <vector>

#include "delete_tree.h"

namespace lwapp {
namespace {

class RealClock : public IReplayClock {
public:
    // The leading :: is needed, as without it the method would call itself.
    void Sleep(DWORD ms) override { ::Sleep(ms); }
};

bool StartsWithNoCase(const std::wstring& text, const wchar_t* prefix) {
    const size_t n = wcslen(prefix);
    return text.size() >= n && _wcsnicmp(text.c_str(), prefix, n) == 0;
}

bool EqualsNoCase(const std::wstring& a, const wchar_t* b) { return _wcsicmp(a.c_str(), b) == 0; }

void LogRefusal(const wchar_t* what, const std::wstring& line) {
    OutputDebugStringW((std::wstring(L"LWAppHelper: refused ") + what + L": " + line + L"\n").c_str());
}

// The counter may be null, in which case the line is only written to the debugger output.
void CountRefusal(int* refused, const wchar_t* what, const std::wstring& line) {
    if (refused) ++*refused;
    LogRefusal(what, line);
}

// Deletes a key and everything below it in the given root, after the refusal check.
void DeleteKeyTreeRaw(HKEY parent, const std::wstring& subKey) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(parent, subKey.c_str(), 0, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE | DELETE, &key) !=
        ERROR_SUCCESS)
        return;
    // The names are collected before anything is deleted, because deleting while enumerating
    // shifts the indices and would skip keys.
    std::vector<std::wstring> children;
    for (DWORD i = 0;; ++i) {
        // A key name has at most 255 characters, so 256 leaves room for the NUL. The call sets n
        // to the length without it.
        wchar_t name[256];
        DWORD n = 256;
        if (RegEnumKeyExW(key, i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        children.emplace_back(name, n);
    }
    // Children go first because RegDeleteKeyW fails on a key that still has subkeys. One child
    // that cannot be opened therefore keeps all keys above it in place.
    for (const std::wstring& child : children) DeleteKeyTreeRaw(key, child);
    RegCloseKey(key);
    RegDeleteKeyW(parent, subKey.c_str());
}

void DeleteKeyTree(HKEY root, const std::wstring& subKey, const std::wstring& line, int* refused) {
    // The check covers the top key alone and everything below follows unchecked.
    // IsReplayableRegistryChange therefore has to refuse a key that merely holds a shared one.
    if (!IsReplayableRegistryChange(subKey, RegistryChange::Delete)) {
        CountRefusal(refused, L"key", line);  // reported like a failed line
        return;
    }
    DeleteKeyTreeRaw(root, subKey);
}

// Text made up of blanks gives an empty string, which the replay loop then skips.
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
    // Six fields are root, key, action, type, value name and data; anything after them is ignored.
    while (fields.size() < 6) {
        while (pos < line.size() && line[pos] == L' ') ++pos;
        if (pos >= line.size() || line[pos] != L'"') break;
        size_t end = pos + 1;
        // For "a "b"" "c" the quote before b is followed by a letter and the one after it by a
        // quote, so the search goes on to the third, which is followed by a blank. The first field
        // is then a "b" with its inner quotes. The test for the end of the line comes before
        // line[end + 1] is read.
        for (;; ++end) {
            end = line.find(L'"', end);
            if (end == std::wstring::npos || end + 1 == line.size() || line[end + 1] == L' ') break;
        }
        // A field without a closing quote is dropped, and the fields before it are kept.
        if (end == std::wstring::npos) break;
        fields.push_back(line.substr(pos + 1, end - pos - 1));
        pos = end + 1;
    }
    return fields;
}

enum class Section { None, File, RegKey, RegKeyEx };

// Gives true when the run goes on.
bool ReplayLine(Section section, const std::wstring& line, IUninstallNotify& notify, const ReplayRoots& roots,
                int* refused) {
    // A line that is malformed or not meant for this section gives true without a report. The
    // other lines give back what OnProgress answers, so the receiver can cancel only at a line it
    // was told about.
    switch (section) {
    case Section::File: {
        // The resolved path is the one acted on, while the log's own text is what gets reported
        // and counted.
        const std::wstring path = ConfinedReplayPath(line, roots);
        if (path.empty()) {
            CountRefusal(refused, L"path", line);
        } else {
            const DWORD attributes = GetFileAttributesW(path.c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY))
                RemoveDirectoryW(path.c_str());  // only an empty folder (or a link itself) goes
            else
                purgel::DeleteFileClearingMarks(path.c_str());
        }
        return notify.OnProgress(line.c_str());
    }
    case Section::RegKey: {
        // The prefix is matched with SOFTWARE included, but only the hive name is cut off:
        // HKEY_LOCAL_MACHINE\SOFTWARE\Vendor gives SOFTWARE\Vendor, the form the registry check
        // expects.
        static const wchar_t kMachine[] = L"HKEY_LOCAL_MACHINE\\SOFTWARE\\";
        static const wchar_t kUser[] = L"HKEY_CURRENT_USER\\SOFTWARE\\";
        HKEY root = nullptr;
        size_t skip = 0;
        // The length test demands at least one character after SOFTWARE\, so the bare prefix is
        // passed over.
        if (StartsWithNoCase(line, kMachine) && line.size() > wcslen(kMachine)) {
            root = HKEY_LOCAL_MACHINE;
            skip = wcslen(L"HKEY_LOCAL_MACHINE\\");
        } else if (StartsWithNoCase(line, kUser) && line.size() > wcslen(kUser)) {
            root = HKEY_CURRENT_USER;
            skip = wcslen(L"HKEY_CURRENT_USER\\");
        } else {
            return true;
        }
        DeleteKeyTree(root, line.substr(skip), line, refused);
        return notify.OnProgress(line.c_str());
    }
    case Section::RegKeyEx: {
        std::vector<std::wstring> f = SplitQuotedFields(line);
        if (f.empty()) return true;
        // Fields the line lacks become empty strings, so f[1] to f[5] can be read without further
        // length checks.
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
            DeleteKeyTree(root, f[1], line, refused);
            return notify.OnProgress(line.c_str());
        }
        if (EqualsNoCase(f[2], L"add")) {
            // An empty value name means the key's default value, which the check below refuses for
            // a file extension's own key. Other types write no value, so they pass "-" and cannot
            // be mistaken for a default.
            const bool isString = EqualsNoCase(f[3], L"REG_SZ");
            // An uninstaller only ever writes into keys of the application's own kind: no
            // start-up entry, no policy, no shell class.
            if (!IsReplayableRegistryChange(f[1], RegistryChange::Add, isString ? f[4] : L"-")) {
                CountRefusal(refused, L"key", line);
                return true;  // as a key that cannot be opened: no progress
            }
            HKEY key = nullptr;
            if (RegCreateKeyExW(root, f[1].c_str(), 0, nullptr, 0, KEY_QUERY_VALUE | KEY_CREATE_SUB_KEY | KEY_SET_VALUE,
                                nullptr, &key, nullptr) != ERROR_SUCCESS)
                return true;
            if (isString) {
                // The size is in bytes and includes the terminator: "1" gives (1 + 1) * 2 = 4.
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

// The closing bracket is part of each prefix, so [REG_KEY_EX] does not match [REG_KEY] and the
// order of the tests is free. An unknown header gives None, which silences its lines until the
// next known one.
Section SectionOf(const std::wstring& line) {
    if (StartsWithNoCase(line, L"[FILE]")) return Section::File;
    if (StartsWithNoCase(line, L"[REG_KEY]")) return Section::RegKey;
    if (StartsWithNoCase(line, L"[REG_KEY_EX]")) return Section::RegKeyEx;
    return Section::None;
}

// True when some folder between `root` and `path` (both normalised, `path` below `root`)
// is a link: what lies behind it is not the application's.
bool PassesThroughLink(const std::wstring& path, const std::wstring& root) {
    // With root C:\App and path C:\App\a\b.txt the search starts at index 7, finds the backslash
    // at 8 and tests C:\App\a. The last component is not tested, so a line naming a link itself
    // removes the link. For a path equal to the root nothing is tested.
    for (size_t cut = path.find(L'\\', root.size() + 1); cut != std::wstring::npos; cut = path.find(L'\\', cut + 1)) {
        const DWORD attributes = GetFileAttributesW(path.substr(0, cut).c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
    }
    return false;
}

// Empty parts are kept, so "SOFTWARE\Vendor\" gives three parts with the last one empty, and an
// empty key gives one empty part. The result always has at least one element.
std::vector<std::wstring> SplitKey(const std::wstring& subKey) {
    std::vector<std::wstring> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = subKey.find(L'\\', start);
        parts.push_back(subKey.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (end == std::wstring::npos) break;
        start = end + 1;
    }
    return parts;
}

bool IsOneOf(const std::wstring& part, std::initializer_list<const wchar_t*> names) {
    for (const wchar_t* name : names)
        if (EqualsNoCase(part, name)) return true;
    return false;
}

// The strings are copies, because the caller's may be gone once the thread runs. The receiver and
// the clock are plain pointers and have to outlive the thread.
struct WorkerArgs {
    IUninstallNotify* notify;
    std::wstring logPath;
    std::wstring appFolder;
    IReplayClock* clock;
};

DWORD WINAPI WorkerThread(void* param) {
    // Takes over the arguments that StartUninstallWorker released and frees them when the thread
    // ends.
    std::unique_ptr<WorkerArgs> args(static_cast<WorkerArgs*>(param));
    args->clock->Sleep(kWorkerStartPause);
    UninstallWorker(*args->notify, args->logPath, args->appFolder);
    return 0;
}

// The log as UTF-16 text after its mark; false when it cannot be read or has no mark.
bool ReadMarkedLog(const std::wstring& path, std::wstring* text) {
    // Sharing everything lets the log be opened even while another process has it open for writing
    // or is about to delete it, provided that process shares reading.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    std::string bytes;
    char buffer[64 * 1024];
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    CloseHandle(file);
    // FF FE is the byte order mark of little-endian UTF-16. The size is tested first, so a file of
    // one byte is not read past its end.
    if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0xFF || static_cast<unsigned char>(bytes[1]) != 0xFE)
        return false;
    text->clear();
    text->reserve((bytes.size() - 2) / 2);
    // Going through unsigned char matters because plain char may be signed: the bytes E9 00 have
    // to give 0x00E9, not 0xFFE9.
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)  // explicit little-endian; an odd last byte is dropped
        text->push_back(static_cast<wchar_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return true;
}

}  // namespace

// The clock is static, so a worker thread may still use it after the starting function has
// returned.
IReplayClock& RealReplayClock() noexcept {
    static RealClock clock;
    return clock;
}

bool IsReplayableRegistryChange(const std::wstring& subKey, RegistryChange change, const std::wstring& valueName) {
    // An empty part (a hive root, a doubled or trailing backslash) is refused outright
    // rather than guessed at.
    std::vector<std::wstring> parts = SplitKey(subKey);
    // A part named Policies refuses the key at any depth. Past this loop no part is empty, which
    // the later looks at a part's first character rely on.
    for (const std::wstring& part : parts)
        if (part.empty() || EqualsNoCase(part, L"Policies")) return false;
    if (parts.size() < 2 || !EqualsNoCase(parts[0], L"SOFTWARE")) return false;  // SYSTEM, Environment, ...
    parts.erase(parts.begin());
    // The 32-bit view holds the same shared keys one level down.
    if (EqualsNoCase(parts[0], L"Wow6432Node")) {
        if (parts.size() == 1) return false;
        parts.erase(parts.begin());
    }
    const std::wstring& vendor = parts[0];
    if (EqualsNoCase(vendor, L"Wine")) return false;
    // Five parts are Microsoft, Windows, CurrentVersion, Uninstall and the entry's name. With four
    // the key would be the list of all programs itself.
    if (EqualsNoCase(vendor, L"Microsoft")) {
        // Of the system's own keys only an application's uninstall entry and its program path.
        return parts.size() >= 5 && EqualsNoCase(parts[1], L"Windows") && EqualsNoCase(parts[2], L"CurrentVersion") &&
               IsOneOf(parts[3], {L"Uninstall", L"App Paths"});
    }
    if (EqualsNoCase(vendor, L"Classes")) {
        if (parts.size() == 1) return false;
        const std::wstring& name = parts[1];
        // The shell's own classes, with everything below them.
        if (IsOneOf(name, {L"*", L"exefile", L"Folder", L"Directory", L"Drive", L"http", L"https"})) return false;
        // The registration lists: only an entry of the application's own, by its braced id.
        if (IsOneOf(name, {L"CLSID", L"Interface", L"TypeLib", L"AppID"}))
            return parts.size() >= 3 && parts[2][0] == L'{';
        // Deleting the extension key itself is refused whatever the value name; keys below it may
        // be changed.
        if (name[0] == L'.') {
            // An extension key's default names the program that opens such files.
            if (parts.size() == 2) return change == RegistryChange::Add && !valueName.empty();
            return true;
        }
        // A ProgID of an application's own carries a dot ("Vendor.Document") or a brace.
        return name.find_first_of(L".{") != std::wstring::npos;
    }
    // Keys shared with other programs or with our own, below SOFTWARE: refused when the
    // key is one of them or holds one.
    static const std::vector<std::vector<const wchar_t*>> kShared = {
        {L"Clients"},
        {L"Meridax", L"Wareloom"},
        {L"Meridax", L"Wareloom", L"apps"},
        {L"Lorrow", L"zavo"},
        {L"Lorrow", L"lw"},
        {L"Lorrow", L"lw", L"apps"},
    };
    for (const auto& shared : kShared) {
        // A key longer than a shared one lies below it or elsewhere and is left to the other
        // entries. Lorrow has one part and matches the start of Lorrow\zavo, so it is refused;
        // Lorrow\lw\apps\1234 has four parts, more than any entry, and passes.
        if (parts.size() > shared.size()) continue;
        bool prefix = true;
        for (size_t i = 0; i < parts.size() && prefix; ++i) prefix = EqualsNoCase(parts[i], shared[i]);
        if (prefix) return false;
    }
    return true;
}

ReplayRoots MakeReplayRoots(const std::wstring& appFolder) {
    std::vector<std::wstring> shortcutRoots;
    for (int csidl : {CSIDL_DESKTOPDIRECTORY, CSIDL_COMMON_DESKTOPDIRECTORY, CSIDL_STARTMENU, CSIDL_COMMON_STARTMENU}) {
        wchar_t path[MAX_PATH] = {};
        // A folder the shell cannot supply is left out, so shortcuts in it are refused rather than
        // matched against an empty root.
        if (SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path) == S_OK && path[0])
            shortcutRoots.push_back(path);
    }
    return MakeReplayRoots(appFolder, shortcutRoots);
}

ReplayRoots MakeReplayRoots(const std::wstring& appFolder, const std::vector<std::wstring>& shortcutRoots) {
    ReplayRoots roots;
    roots.knownFolders = purgel::WellKnownFolders();
    for (const std::wstring& root : shortcutRoots) {
        const std::wstring full = purgel::NormalisePath(root);
        // Two characters can be no more than a drive such as C:, and with that as a root the whole
        // drive would be open to the log.
        if (!full.empty() && full.size() > 2) roots.shortcutRoots.push_back(full);
    }
    // Returning here leaves appFolder empty, which callers take as no application root; the
    // shortcut roots already stored remain in force.
    if (purgel::IsProtectedTarget(appFolder, roots.knownFolders)) return roots;
    const std::wstring app = purgel::NormalisePath(appFolder);
    // An application folder that equals or contains a known or shortcut folder is turned down, as
    // being inside it would then cover that folder too.
    for (const auto* list : {&roots.knownFolders, &roots.shortcutRoots})
        for (const std::wstring& folder : *list)
            if (purgel::IsInsideFolder(folder, app) || _wcsicmp(folder.c_str(), app.c_str()) == 0) return roots;
    roots.appFolder = app;
    return roots;
}

// Gives the resolved path to act on, or an empty string when the line is refused.
std::wstring ConfinedReplayPath(const std::wstring& line, const ReplayRoots& roots) {
    // Full paths only, and not the "\\?\" or "\\.\" forms, which skip the normalising.
    const bool drive = line.size() >= 3 && iswalpha(line[0]) && line[1] == L':' && line[2] == L'\\';
    const bool unc = line.size() >= 3 && line[0] == L'\\' && line[1] == L'\\' && line[2] != L'?' && line[2] != L'.';
    if (!drive && !unc) return {};
    const std::wstring path = purgel::NormalisePath(line);
    if (path.empty() || path.size() >= MAX_PATH) return {};
    // Comes before the roots are looked at, because some known folders lie inside a shortcut root
    // and would be admitted by it.
    for (const std::wstring& known : roots.knownFolders)
        if (_wcsicmp(known.c_str(), path.c_str()) == 0) return {};
    // The application folder itself may be removed, hence the test for equality. A shortcut folder
    // admits only what lies inside it.
    const std::wstring* root = nullptr;
    if (!roots.appFolder.empty() &&
        (_wcsicmp(path.c_str(), roots.appFolder.c_str()) == 0 || purgel::IsInsideFolder(path, roots.appFolder)))
        root = &roots.appFolder;
    for (const std::wstring& shortcutRoot : roots.shortcutRoots)
        if (!root && purgel::IsInsideFolder(path, shortcutRoot)) root = &shortcutRoot;
    if (!root || PassesThroughLink(path, *root)) return {};
    return path;
}

int ReplayInstallLog(const wchar_t* text, size_t length, IUninstallNotify& notify, const ReplayRoots& roots,
                     int* refused) noexcept {
    // Counted locally and handed over at the end, so the caller gets the number after a cancel or
    // an exception as well.
    int count = 0;
    int result = kReplayDone;
    try {
        Section section = Section::None;
        size_t pos = 0;
        while (pos < length) {
            size_t end = pos;
            while (end < length && text[end] != L'\r') ++end;
            const std::wstring line = Trim(std::wstring(text + pos, end - pos));
            // In "[FILE]\r\n" the CR is at index 6, so the next line starts at 8. A last line
            // without CR ends at length, which puts pos beyond it and ends the loop.
            pos = end + 2;  // CR and the character after it
            if (line.empty()) continue;
            if (line[0] == L'[') {
                section = SectionOf(line);
                continue;
            }
            if (!ReplayLine(section, line, notify, roots, &count)) {
                result = kReplayCancelled;
                break;
            }
        }
    } catch (...) {
        // out of memory: what was undone stays undone
    }
    if (count) OutputDebugStringW((L"LWAppHelper: " + std::to_wstring(count) + L" log lines refused\n").c_str());
    if (refused) *refused = count;
    return result;
}

void UninstallWorker(IUninstallNotify& notify, const std::wstring& logPath, const std::wstring& appFolder) noexcept {
    try {
        // The overload called here does not throw and calls OnFinish itself, so the handler below
        // serves only a failure to build the roots and no run finishes twice.
        UninstallWorker(notify, logPath, MakeReplayRoots(appFolder));
    } catch (...) {
        notify.OnFinish(kReplayDamaged);
    }
}

void UninstallWorker(IUninstallNotify& notify, const std::wstring& logPath, const ReplayRoots& roots,
                     int* refused) noexcept {
    // Remains the answer when the log cannot be read or has no mark; the refusal count is then not
    // written either.
    int result = kReplayDamaged;
    try {
        std::wstring text;
        // The mark is checked before anything is deleted: a damaged log must leave the
        // uninstaller in place for another try.
        if (ReadMarkedLog(logPath, &text)) {
            if (!roots.appFolder.empty()) {
                // The uninstaller's files go before the log's lines, so a line naming the
                // application folder can find it empty. The log's text is already in memory by
                // then.
                for (const wchar_t* own : {L"LWAppHelper.exe", L"LWAppInstall.log", L"LWAppHelper.ico"})
                    purgel::DeleteFileClearingMarks((roots.appFolder + L"\\" + own).c_str());
                const std::wstring cache = roots.appFolder + L"\\zavo_icon_cache";
                if (GetFileAttributesW(cache.c_str()) != INVALID_FILE_ATTRIBUTES)
                    purgel::DeleteTree(cache.c_str(), true, purgel::DeleteEntryCallback, nullptr);
            }
            result = ReplayInstallLog(text.data(), text.size(), notify, roots, refused);
        }
    } catch (...) {
        result = kReplayDamaged;
    }
    notify.OnFinish(result);
}

bool StartUninstallWorker(IUninstallNotify* notify, const wchar_t* logPath, const wchar_t* appFolder, bool onThread,
                          IReplayClock& clock) noexcept {
    // False means nothing was started and OnFinish will not be called.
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
        // From here the thread owns the arguments. If CreateThread failed, the unique_ptr still
        // held them and freed them on return.
        args.release();
        // Closing the handle does not stop the thread; its end is reported through OnFinish alone.
        CloseHandle(thread);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace lwapp
