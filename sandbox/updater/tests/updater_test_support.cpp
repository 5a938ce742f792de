#include "updater_test_support.h"

#include <atomic>
#include <mutex>

#include "net_diag.h"
#include "test_env.h"

namespace updtest {
namespace {

std::mutex g_lock;
std::string g_diag;

void captureSink(const char* text) {
    std::lock_guard<std::mutex> hold(g_lock);
    g_diag += text;
}

// A final newline adds no empty line, but blank lines inside the text are kept: "a\n\nb\n" gives
// "a", "", "b".
std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

}  // namespace

std::string pattern(uint64_t start, size_t count) {
    std::string out(count, '\0');
    // The byte is chosen by absolute offset, so a block starting at 100 can be checked against the
    // tail of a download resumed there.
    for (size_t k = 0; k < count; ++k) out[k] = char(patternByte(start + k));
    return out;
}

std::vector<std::string> logLines(const wchar_t* fixture, const std::string& needle) {
    std::string text;
    wltest::ReadWholeFile(wltest::FixtureFile(fixture, L"requests.log"), &text);
    std::vector<std::string> out;
    for (const std::string& line : splitLines(text)) {
        if (line.find(needle) != std::string::npos) out.push_back(line);
    }
    return out;
}

// Finds the first `"name": ` with exactly one space after the colon. A missing key and a null
// value both come back as "", so callers can't tell them apart.
std::string field(const std::string& line, const char* name) {
    const std::string key = std::string("\"") + name + "\": ";
    size_t at = line.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    if (line.compare(at, 4, "null") == 0) return "";
    if (line[at] != '"') {
        // Bare values run to the next comma or brace: `{"status": 206, ...` gives "206". With
        // neither present, end is npos and substr takes the rest of the line.
        size_t end = line.find_first_of(",}", at);
        return line.substr(at, end - at);
    }
    std::string out;
    for (size_t i = at + 1; i < line.size() && line[i] != '"'; ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            const char c = line[++i];
            // Only \r and \n are translated; for other escapes the backslash is dropped, which is
            // enough for \" and \\.
            out += c == 'r' ? '\r' : c == 'n' ? '\n' : c;
        } else {
            out += line[i];
        }
    }
    return out;
}

// A missing or null field reads as 0, because atoll of an empty string is 0.
long long number(const std::string& line, const char* name) { return atoll(field(line, name).c_str()); }

int statePort(const wchar_t* fixture, const wchar_t* file) {
    std::string text;
    if (!wltest::ReadWholeFile(wltest::FixtureFile(fixture, file), &text)) return 0;
    return atoi(text.c_str());
}

int jsonPort(const wchar_t* fixture, const char* key) {
    std::string text;
    if (!wltest::ReadWholeFile(wltest::FixtureFile(fixture, L"ports.json"), &text)) return 0;
    return int(number(text, key));
}

DiagCapture::DiagCapture() {
    std::lock_guard<std::mutex> hold(g_lock);
    // Cleared before the sink is installed, so text left by an earlier capture can't show up in
    // this one.
    g_diag.clear();
    zavoupd::setDiagSink(captureSink);
}

DiagCapture::~DiagCapture() { zavoupd::setDiagSink(nullptr); }

std::string DiagCapture::text() const {
    std::lock_guard<std::mutex> hold(g_lock);
    return g_diag;
}

SYSTEMTIME servedTime() {
    SYSTEMTIME t = {};
    t.wYear = 2021;
    t.wMonth = 6;
    t.wDay = 9;
    t.wDayOfWeek = 3;
    t.wHour = 10;
    t.wMinute = 18;
    t.wSecond = 14;
    return t;
}

namespace {

std::wstring fetchDriver() {
    wchar_t self[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring exe = self;
    // Keeps the trailing backslash of this executable's folder, so the current directory doesn't
    // matter.
    return exe.substr(0, exe.find_last_of(L'\\') + 1) + L"zavoupd_fetch.exe";
}

}  // namespace

DWORD runFetchDriver(const std::wstring& args, DWORD killAfterMs, bool* killed) {
    return wltest::RunProcess(L"\"" + fetchDriver() + L"\" " + args, killAfterMs, killed);
}

DWORD runFetchDriverUntil(const std::wstring& args, const std::function<bool()>& killWhen, bool* killed) {
    return wltest::RunProcessUntil(L"\"" + fetchDriver() + L"\" " + args, killWhen, 120000, killed);
}

uint64_t writeSeconds(const std::wstring& path) {
    FILETIME t = {};
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return 0;
    GetFileTime(h, nullptr, nullptr, &t);
    CloseHandle(h);
    // FILETIME counts 100 ns ticks, so dividing by 10,000,000 gives whole seconds since 1601, the
    // same scale as servedSeconds. A file that can't be opened gives 0.
    return ((uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000000;
}

uint64_t servedSeconds() {
    const SYSTEMTIME st = servedTime();
    FILETIME ft;
    SystemTimeToFileTime(&st, &ft);
    return ((uint64_t(ft.dwHighDateTime) << 32) | ft.dwLowDateTime) / 10000000;
}

std::string uniqueTag(const char* name) {
    // The counter separates calls within one process, the process id separates concurrent runs,
    // and the tick count helps when an id is reused.
    static std::atomic<int> n{0};
    return std::string(name) + "-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(++n) + "-" +
           std::to_string(GetTickCount());
}

namespace {

struct ScHandle {
    SC_HANDLE h;
    explicit ScHandle(SC_HANDLE handle) : h(handle) {}
    ~ScHandle() {
        if (h) CloseServiceHandle(h);
    }
};

SERVICE_STATUS_PROCESS serviceStatus(SC_HANDLE service) {
    SERVICE_STATUS_PROCESS status = {};
    DWORD needed = 0;
    QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status), sizeof status, &needed);
    return status;
}

// Checks before it sleeps, so a state already reached returns at once. With ms at 300 it looks
// seven times, at 0, 50 and so on up to 300. A failed query leaves the state at 0, which matches
// no real service state.
bool waitState(SC_HANDLE service, DWORD state, DWORD ms) {
    for (DWORD waited = 0;; waited += 50) {
        if (serviceStatus(service).dwCurrentState == state) return true;
        if (waited >= ms) return false;
        Sleep(50);
    }
}

}  // namespace

bool startStandInService(const std::wstring& name, const std::wstring& standinExe, const std::wstring& folder,
                         const std::string& script) {
    std::wstring base = folder + L"\\" + name;
    // Lowercases just the name part, in place; the folder and the service name itself keep their
    // case.
    CharLowerW(&base[folder.size() + 1]);
    if (!CopyFileW(standinExe.c_str(), (base + L".exe").c_str(), FALSE) ||
        !wltest::WriteWholeFile(base + L".script", script))
        return false;
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager.h) return false;
    const std::wstring command = L"\"" + base + L".exe\" " + name;
    ScHandle service(CreateServiceW(manager.h, name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                    command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    // On failure the copied files, and perhaps the registered service, stay behind;
    // removeStandInService deletes the registration but not the files.
    return service.h && StartServiceW(service.h, 0, nullptr) && waitState(service.h, SERVICE_RUNNING, 10000);
}

void removeStandInService(const std::wstring& name) {
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    ScHandle service(manager.h ? OpenServiceW(manager.h, name.c_str(), SERVICE_ALL_ACCESS) : nullptr);
    if (!service.h) return;
    // One already stopping has had its request and stays that way.
    SERVICE_STATUS status;
    const bool stopping = serviceStatus(service.h).dwCurrentState == SERVICE_STOP_PENDING;
    if (stopping || !ControlService(service.h, SERVICE_CONTROL_STOP, &status) ||
        !waitState(service.h, SERVICE_STOPPED, 3000)) {
        // An already stopped service also lands here, since the stop request fails, but its
        // process id is 0 and nothing is killed.
        const DWORD pid = serviceStatus(service.h).dwProcessId;
        if (HANDLE process = pid ? OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid) : nullptr) {
            TerminateProcess(process, 1);
            WaitForSingleObject(process, 5000);
            CloseHandle(process);
        }
        // Wine's service manager keeps a killed service's last state; deletion still works.
        waitState(service.h, SERVICE_STOPPED, 300);
    }
    DeleteService(service.h);
}

}  // namespace updtest
