/*
 * Gives tests under Wine their files, folders, child processes and registry lists. Fixture lookups
 * start from an environment variable and read the server's state through ReadWholeFile. Folder
 * links are made, and where Wine refuses also removed, by translating paths with HostPath and
 * starting a host program through RunHost. The three public ways to run a process differ only in
 * the callback they hand to RunAndMaybeKill. The pending rename list is one registry value for the
 * whole prefix, so tests running at the same time share it.
 */
#include "test_env.h"

#include <windows.h>

#include <atomic>
#include <vector>

namespace wltest {

namespace {
// Keeps folder names distinct within one process, even for folders made in the same clock tick or
// from several threads.
std::atomic<unsigned> g_folderCounter{0};

// The host's path of a Windows path, through Wine's own export; "" outside Wine.
std::string HostPath(const std::wstring& path) {
    using ToUnix = char*(CDECL*)(const wchar_t*);
    auto toUnix = reinterpret_cast<ToUnix>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!toUnix) return {};
    char* unix = toUnix(path.c_str());
    if (!unix) return {};
    std::string result = unix;
    // Wine allocates the returned string on the process heap, so it has to go back through
    // HeapFree, and only after it was copied.
    HeapFree(GetProcessHeap(), 0, unix);
    return result;
}

// Runs a host program (Wine starts Unix executables too) and waits for it; its exit code
// is lost on the way, so callers check the result themselves.
void RunHost(const std::wstring& commandLine) {
    // CreateProcessW may write into its command line buffer, so it gets a private mutable copy.
    std::wstring line = commandLine;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return;
    // The wait is capped at 30 seconds, and a timeout is not reported to the caller.
    WaitForSingleObject(pi.hProcess, 30000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
}

// Turns each byte into one wide character. The cast to unsigned char stops sign extension: byte
// 0xE9 becomes 0x00E9, not 0xFFE9.
std::wstring Widen(const std::string& s) {
    std::wstring w;
    for (char c : s) w.push_back(static_cast<unsigned char>(c));
    return w;
}

// RemoveDirectoryW refuses a link over a non-empty folder under Wine: the host removes it.
void UnlinkHostPath(const std::wstring& link) {
    const std::string host = HostPath(link);
    // The quotes keep a path with spaces as one argument. Without a host path, as outside Wine,
    // nothing is run.
    if (!host.empty()) RunHost(L"Z:\\bin\\rm -f \"" + Widen(host) + L"\"");
}
}  // namespace

bool MakeFolderLink(const std::wstring& target, const std::wstring& link) {
    const std::string hostTarget = HostPath(target);
    const std::string hostLink = HostPath(link);
    if (hostTarget.empty() || hostLink.empty()) return false;
    RunHost(L"Z:\\bin\\ln -s \"" + Widen(hostTarget) + L"\" \"" + Widen(hostLink) + L"\"");
    // The host program may outlive the handle that Wine gave back for it: poll a while.
    for (int i = 0; i < 100; ++i) {
        // 100 rounds of 50 ms give the link about five seconds to appear. The reparse point
        // attribute is required too, so an ordinary folder already at that path does not count as
        // success.
        const DWORD attributes = GetFileAttributesW(link.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return true;
        Sleep(50);
    }
    return false;
}

bool WriteWholeFile(const std::wstring& path, const std::string& bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    // A short write counts as failure, even when WriteFile itself reports success.
    const bool ok = WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) && put == bytes.size();
    CloseHandle(h);
    return ok;
}

// Splits at line feeds only, so a carriage return before one stays in the line, unlike in
// SplitLines.
std::vector<std::string> ReadLines(const std::wstring& file) {
    std::string bytes;
    std::vector<std::string> lines;
    if (!ReadWholeFile(file, &bytes)) return lines;
    size_t from = 0;
    for (size_t at; (at = bytes.find('\n', from)) != std::string::npos; from = at + 1)
        lines.push_back(bytes.substr(from, at - from));
    return lines;
}

namespace {
const wchar_t kSessionManager[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";

std::vector<std::wstring> ReadPendingOperations() {
    std::vector<std::wstring> items;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return items;
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
        type == REG_MULTI_SZ && size > 0) {
        // The first query gave the size in bytes, and this buffer is counted in characters. If the
        // value grows between the two queries, the second one fails and the list comes back empty.
        std::vector<wchar_t> data(size / sizeof(wchar_t) + 2, L'\0');
        if (RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                             &size) == ERROR_SUCCESS) {
            const size_t count = size / sizeof(wchar_t);
            // Pairs of source and target; an empty string is a real entry here, so walk by NULs.
            size_t start = 0;
            for (size_t i = 0; i < count; ++i) {
                // Each NUL ends one item, and two in a row yield an empty one, which as a target
                // means "delete the source". Characters after the last NUL are not taken.
                if (data[i] == L'\0') {
                    items.emplace_back(data.data() + start, i - start);
                    start = i + 1;
                }
            }
        }
    }
    RegCloseKey(key);
    // One scheduled delete of "a" is stored as a, NUL, NUL, NUL. The walk gives "a", "" and "",
    // and dropping the odd last item leaves the pair "a", "".
    if (items.size() % 2) items.pop_back();  // the list's closing NUL
    return items;
}

// A path shorter than four characters simply compares unequal and comes back unchanged.
std::wstring StripNtPrefix(const std::wstring& path) {
    return path.compare(0, 4, L"\\??\\") == 0 ? path.substr(4) : path;
}
}  // namespace

std::vector<std::wstring> PendingOperations() { return ReadPendingOperations(); }

void SetPendingOperations(const std::vector<std::wstring>& items) {
    std::wstring data;
    for (const std::wstring& item : items) {
        data += item;
        data.push_back(L'\0');
    }
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kSessionManager, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
    if (data.empty()) {
        RegDeleteValueW(key, L"PendingFileRenameOperations");
    } else {
        // A REG_MULTI_SZ ends with one extra NUL after the last string's own.
        // ReadPendingOperations relies on it when it drops the odd last item.
        data.push_back(L'\0');
        RegSetValueExW(key, L"PendingFileRenameOperations", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                       static_cast<DWORD>(data.size() * sizeof(wchar_t)));
    }
    RegCloseKey(key);
}

// An entry is a delete when its target is empty and its source is not; renames are passed over.
std::vector<std::wstring> PendingDeletes() {
    const std::vector<std::wstring> items = ReadPendingOperations();
    std::vector<std::wstring> deletes;
    for (size_t i = 0; i + 1 < items.size(); i += 2)
        if (items[i + 1].empty() && !items[i].empty()) deletes.push_back(StripNtPrefix(items[i]));
    return deletes;
}

void DropPendingOperationsUnder(const std::wstring& folder) {
    const std::vector<std::wstring> items = ReadPendingOperations();
    std::vector<std::wstring> kept;
    for (size_t i = 0; i + 1 < items.size(); i += 2) {
        const std::wstring source = StripNtPrefix(items[i]);
        // Compares the first folder.size() characters, ignoring case, so an entry for the folder
        // itself matches as well. Only the source decides; the target is not looked at.
        if (_wcsnicmp(source.c_str(), folder.c_str(), folder.size()) == 0) continue;
        // The items go back in their raw form, not the stripped copy, because the prefix is part
        // of what the registry stores.
        kept.push_back(items[i]);
        kept.push_back(items[i + 1]);
    }
    // Written back only when something was dropped: a rewrite races with the moves that
    // other tests of the prefix register at the same moment.
    if (kept.size() != items.size()) SetPendingOperations(kept);
}

// Works depth first, because RemoveDirectoryW only takes an empty folder. Failures are not
// reported: whatever cannot be deleted stays, and so do the folders above it.
void RemoveTree(const std::wstring& folder) {
    WIN32_FIND_DATAW found;
    HANDLE search = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (search != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            // Without this check the recursion would enter the folder itself again and then its
            // parent.
            if (name == L"." || name == L"..") {
                continue;
            }
            const std::wstring full = folder + L"\\" + name;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
                (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
                // A link goes by itself; what it points at may lie outside the test's folder.
                if (!RemoveDirectoryW(full.c_str())) UnlinkHostPath(full);
            } else if (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(full);
            } else {
                // DeleteFileW refuses a read-only file, so its attributes are reset first.
                SetFileAttributesW(full.c_str(), FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(full.c_str());
            }
        } while (FindNextFileW(search, &found));
        // The search handle is closed before the folder is removed, since an open handle on a
        // folder can hold up its removal.
        FindClose(search);
    }
    RemoveDirectoryW(folder.c_str());
}

TempFolder::TempFolder() {
    wchar_t base[MAX_PATH + 1] = {};
    const DWORD n = GetTempPathW(MAX_PATH, base);
    std::wstring root(base, n);
    // GetTempPathW ends its result with a backslash; it is cut here because the candidate name
    // adds its own.
    while (!root.empty() && root.back() == L'\\') {
        root.pop_back();
    }
    for (;;) {
        // Process id, clock and counter together make a clash unlikely. If the name exists all the
        // same, the next round tries another, because the counter has moved on.
        const std::wstring candidate = root + L"\\wareloom-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                       std::to_wstring(GetTickCount()) + L"-" + std::to_wstring(++g_folderCounter);
        if (CreateDirectoryW(candidate.c_str(), nullptr)) {
            path_ = candidate;
            return;
        }
        // Any other error, such as a missing temp folder, would come back on every round, so the
        // loop gives up.
        if (GetLastError() != ERROR_ALREADY_EXISTS) {
            return;  // path_ stays empty; tests check it
        }
    }
}

TempFolder::~TempFolder() {
    if (!path_.empty()) {
        RemoveTree(path_);
    }
}

std::wstring TempFolder::Path(const std::wstring& relative) const {
    return path_ + L"\\" + relative;
}

// Walks the path one segment at a time, creating each level before the next. For "a\b" it makes
// "a" (start 0, end 1), then "a\b" (start 2, end 3), and stops at start 4. CreateDirectoryW's
// result is ignored, so existing levels do no harm, but a returned path does not prove that the
// folder exists.
std::wstring TempFolder::MakeFolder(const std::wstring& relative) const {
    std::wstring built = path_;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find(L'\\', start);
        if (end == std::wstring::npos) {
            end = relative.size();
        }
        // Skips the empty segments that a leading, doubled or trailing backslash produces.
        if (end > start) {
            built += L"\\" + relative.substr(start, end - start);
            CreateDirectoryW(built.c_str(), nullptr);
        }
        start = end + 1;
    }
    return built;
}

// Each direction makes two calls, the first only to learn the length. Lengths are passed
// explicitly, so no terminating NUL ends up in the result. A character that the code page lacks
// comes back as a substitute.
std::wstring ViaAnsi(const std::wstring& text) {
    const int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), &bytes[0], n, nullptr, nullptr);
    const int m = MultiByteToWideChar(CP_ACP, 0, bytes.data(), n, nullptr, 0);
    std::wstring back(static_cast<size_t>(m), L'\0');
    MultiByteToWideChar(CP_ACP, 0, bytes.data(), n, &back[0], m);
    return back;
}

std::string Utf8(const std::wstring& text) {
    // The conversion call treats a length of zero as an error, so empty text is answered here.
    if (text.empty()) return std::string();
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string bytes(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &bytes[0], n, nullptr, nullptr);
    return bytes;
}

bool WaitFor(const std::function<bool()>& done, unsigned long ms, bool pumpMessages) {
    const DWORD start = GetTickCount();
    while (!done()) {
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10 it
        // gives 32. The last call to `done` catches a condition that came true during the final
        // sleep.
        if (GetTickCount() - start > ms) return done();
        if (pumpMessages) {
            MSG m;
            // Empties the queue in each round, so that messages do not pile up behind the 20 ms
            // sleep.
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&m);
                DispatchMessageW(&m);
            }
        }
        Sleep(20);
    }
    return true;
}

std::wstring EnvVar(const wchar_t* name) {
    // With no buffer the call returns the size including the NUL, and the second call returns the
    // length without it: 4 and then 3 for "abc".
    DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) return std::wstring();
    std::vector<wchar_t> buf(n);
    n = GetEnvironmentVariableW(name, buf.data(), n);
    return std::wstring(buf.data(), n);
}

bool ReadWholeFile(const std::wstring& path, std::string* bytes) {
    // Sharing read, write and delete lets a file be read while another process still has it open
    // for writing, such as a running server's log.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // Cleared only after the open succeeded, so a missing file leaves the caller's string
    // untouched. After a read error it holds the part that was read.
    bytes->clear();
    char buf[65536];
    DWORD got = 0;
    // ReadFile signals the end of the file by succeeding with zero bytes, which leaves `ok` true;
    // a real error ends the loop with `ok` false.
    bool ok = true;
    while ((ok = ReadFile(h, buf, sizeof buf, &got, nullptr) != 0) && got > 0) bytes->append(buf, got);
    CloseHandle(h);
    return ok;
}

// For "a\r\n\nb" the result is "a", "b", or with `keepEmpty` "a", "", "b".
std::vector<std::string> SplitLines(const std::string& text, bool keepEmpty) {
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos) end = text.size();
        size_t last = end;
        // The check against `from` keeps the look back inside the current line, so an empty line
        // does not touch the line end before it.
        if (last > from && text[last - 1] == '\r') --last;
        if (last > from || keepEmpty) lines.push_back(text.substr(from, last - from));
        from = end + 1;
    }
    return lines;
}

std::wstring FixtureFile(const wchar_t* fixture, const wchar_t* name) {
    return EnvVar(L"WARELOOM_SERVERS") + L"\\" + fixture + L"\\" + name;
}

int FixturePort(const wchar_t* fixture) {
    std::string text;
    if (!ReadWholeFile(EnvVar(L"WARELOOM_SERVERS") + L"\\" + fixture + L".port", &text)) return 0;
    int port = 0;
    for (char c : text) {
        // Reading stops at the first character that is not a digit, so a line end after the number
        // does no harm. An empty file gives 0, the same answer as no file.
        if (c < '0' || c > '9') break;
        port = port * 10 + (c - '0');
        // Checked after every digit, so a long run of digits is turned down before the int can
        // overflow.
        if (port > 65535) return 0;
    }
    return port;
}

std::wstring SourcePath(const wchar_t* relative) {
    return EnvVar(L"WARELOOM_SOURCE") + L"\\" + relative;
}

namespace {

// Starts `commandLine`; when `waitThenKill` (given the process, doing its own waiting) answers
// true the process is terminated with exit code 99 and *killed set. Then waits at most
// `waitMs` for it to end and gives its exit code, or DWORD(-1) when it could not be started.
template <class WaitThenKill>
unsigned long RunAndMaybeKill(std::wstring& commandLine, WaitThenKill waitThenKill, bool* killed,
                              unsigned long waitMs, const std::wstring& program = std::wstring(),
                              const std::wstring& folder = std::wstring()) {
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // Reset before the start, so the caller finds false even when the process could not be
    // started.
    if (killed) *killed = false;
    if (!CreateProcessW(program.empty() ? nullptr : program.c_str(), &commandLine[0], nullptr, nullptr, FALSE, 0,
                        nullptr, folder.empty() ? nullptr : folder.c_str(), &si, &pi))
        return DWORD(-1);
    CloseHandle(pi.hThread);
    if (waitThenKill(pi.hProcess)) {
        TerminateProcess(pi.hProcess, 99);
        if (killed) *killed = true;
    }
    // TerminateProcess returns before the process is gone, so a killed process is waited for as
    // well.
    WaitForSingleObject(pi.hProcess, waitMs);
    DWORD code = DWORD(-1);
    // If the process is still running after `waitMs`, the code is STILL_ACTIVE (259) and the
    // process is left running.
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    return code;
}

}  // namespace

// With `killAfterMs` 0 the callback returns without waiting, and only `waitMs` applies. Otherwise
// the two limits add up for a process that is slow to end.
unsigned long RunProcess(std::wstring commandLine, unsigned long killAfterMs, bool* killed, unsigned long waitMs) {
    return RunAndMaybeKill(
        commandLine,
        [&](HANDLE process) { return killAfterMs && WaitForSingleObject(process, killAfterMs) == WAIT_TIMEOUT; },
        killed, waitMs);
}

// The callback answers false at once, so this way never terminates the process; `waitMs` only
// limits how long the caller waits.
unsigned long RunAndWait(const std::wstring& program, std::wstring commandLine, const std::wstring& folder,
                         unsigned long waitMs) {
    return RunAndMaybeKill(commandLine, [](HANDLE) { return false; }, nullptr, waitMs, program, folder);
}

unsigned long RunProcessUntil(std::wstring commandLine, const std::function<bool()>& killWhen,
                              unsigned long maxMs, bool* killed, unsigned long waitMs) {
    return RunAndMaybeKill(
        commandLine,
        [&](HANDLE process) {
            const DWORD started = GetTickCount();
            // The 20 ms wait is also the polling pause, and it returns early when the process
            // ends, after which `killWhen` is not asked again. Running past `maxMs` does not kill
            // the process; it only ends the polling.
            while (WaitForSingleObject(process, 20) == WAIT_TIMEOUT && GetTickCount() - started < maxMs)
                if (killWhen()) return true;
            return false;
        },
        killed, waitMs);
}

}  // namespace wltest
