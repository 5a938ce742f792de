#include "p2s_sys.h"

#include "p2s_env.h"
#include "p2s_file.h"
#include "p2s_text.h"

#include <wininet.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace p2s {
namespace {

const DWORD kThreadNameCode = 0x406D1388;

LONG CALLBACK ContinueAfterThreadName(EXCEPTION_POINTERS* info) {
    if (info->ExceptionRecord->ExceptionCode == kThreadNameCode) return EXCEPTION_CONTINUE_EXECUTION;
    return EXCEPTION_CONTINUE_SEARCH;
}

timeval Split(DWORD ms) {
    timeval tv;
    tv.tv_sec = static_cast<long>(ms / 1000);
    tv.tv_usec = static_cast<long>((ms % 1000) * 1000);
    return tv;
}

void Roll(RateWindow* w) {
    const uint32_t now = TickMs();
    if (now - w->start >= 500) {
        w->previousBytes = w->currentBytes;
        w->start = now;
        w->currentBytes = 0;
    }
}

std::string LowerText(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The path of a URL, from the first "/" after the host, without query or fragment.
std::string UrlPath(const char* url) {
    std::string text = url ? url : "";
    const size_t scheme = text.find("://");
    const size_t start = scheme == std::string::npos ? 0 : scheme + 3;
    size_t slash = text.find('/', start);
    if (slash == std::string::npos) return "/";
    std::string path = text.substr(slash);
    const size_t cut = path.find_first_of("?#");
    if (cut != std::string::npos) path.resize(cut);
    return path.empty() ? "/" : path;
}

// RFC 6265 5.1.3: the host is the domain or ends in "." + domain (not for an address).
bool DomainMatches(const std::string& host, std::string domain) {
    if (!domain.empty() && domain[0] == '.') domain.erase(0, 1);
    if (domain.empty()) return false;
    if (host == domain) return true;
    if (inet_addr(host.c_str()) != INADDR_NONE) return false;
    return host.size() > domain.size() + 1 && host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
           host[host.size() - domain.size() - 1] == '.';
}

// RFC 6265 5.1.4.
bool PathMatches(const std::string& requestPath, const std::string& cookiePath) {
    if (cookiePath.empty()) return true;
    if (requestPath.compare(0, cookiePath.size(), cookiePath) != 0) return false;
    return requestPath.size() == cookiePath.size() || cookiePath.back() == '/' || requestPath[cookiePath.size()] == '/';
}

}  // namespace

HANDLE StartThread(ThreadProcedure procedure, void* argument) {
    DWORD id = 0;
    HANDLE h = CreateThread(nullptr, 0, procedure, argument, 0, &id);
    return h ? h : nullptr;
}

bool WaitThread(HANDLE thread, DWORD ms) { return IsNoHandle(thread) || WaitOne(thread, ms) == WAIT_OBJECT_0; }

bool GetThreadExitCode(HANDLE thread, DWORD* code) {
    *code = 0;
    if (IsNoHandle(thread)) return false;
    return GetExitCodeThread(thread, code) != FALSE;
}

void CloseHandleSlot(HANDLE* slot) {
    HANDLE h = *slot;
    if (IsNoHandle(h)) {
        *slot = nullptr;
        return;
    }
    *slot = nullptr;
    CloseHandle(h);
}

void NameCurrentThread(const char* name) {
    if (!name || !IsDebuggerPresent()) return;
    ULONG_PTR words[4] = {0x1000, reinterpret_cast<ULONG_PTR>(name), GetCurrentThreadId(), 0};
    PVOID handler = AddVectoredExceptionHandler(1, ContinueAfterThreadName);
    if (!handler) return;
    RaiseException(kThreadNameCode, 0, 4, words);
    RemoveVectoredExceptionHandler(handler);
}

HANDLE CreateManualEvent() {
    HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    return IsNoHandle(h) ? nullptr : h;
}

bool WaitEvent(HANDLE event, DWORD ms) { return IsNoHandle(event) || WaitOne(event, ms) == WAIT_OBJECT_0; }

int WaitEventOrHandle(HANDLE first, HANDLE second, DWORD ms) {
    if (IsNoHandle(first)) return 1;
    HANDLE handles[2] = {first, second};
    const DWORD count = IsNoHandle(second) ? 1 : 2;
    const DWORD r = GetClock().Wait(count, handles, ms, true);
    if (r == WAIT_OBJECT_0) return 1;
    if (count == 2 && r == WAIT_OBJECT_0 + 1) return 2;
    return 0;
}

void SetEventState(HANDLE event, bool set) {
    if (IsNoHandle(event)) return;
    if (set)
        SetEvent(event);
    else
        ResetEvent(event);
}

int SetNonBlocking(SOCKET s) {
    u_long on = 1;
    return ioctlsocket(s, FIONBIO, &on) == 0 ? 0 : -1;
}

void CloseSocket(SOCKET* slot) {
    const SOCKET s = *slot;
    *slot = 0;
    if (s != 0 && s != INVALID_SOCKET) closesocket(s);
}

void NewSocket(SOCKET* slot) {
    CloseSocket(slot);
    const SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return;
    *slot = s;
    SetNonBlocking(s);
}

void AdoptSocket(SOCKET* slot, SOCKET s) {
    CloseSocket(slot);
    *slot = (s == INVALID_SOCKET) ? 0 : s;
    if (*slot) SetNonBlocking(s);
}

namespace {

// Under Wine a shutdown or close from another thread does not end a select on the socket, so
// a wait that a stop must end looks at the stop event between slices of this length.
constexpr DWORD kStopSliceMs = 100;

}  // namespace

int WaitSocket(SOCKET s, int what, DWORD ms, HANDLE stop) {
    const DWORD began = GetTickCount();
    for (;;) {
        if (!IsNoHandle(stop) && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return -2;
        const DWORD spent = GetTickCount() - began;
        DWORD slice = spent >= ms ? 0 : ms - spent;
        if (!IsNoHandle(stop) && slice > kStopSliceMs) slice = kStopSliceMs;
        fd_set readable, writable, failed;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        if (what & kWaitRead) FD_SET(s, &readable);
        if (what & kWaitWrite) FD_SET(s, &writable);
        if (what & kWaitWrite) FD_SET(s, &failed);
        timeval tv = Split(slice);
        const int n = select(0, (what & kWaitRead) ? &readable : nullptr, (what & kWaitWrite) ? &writable : nullptr,
                             (what & kWaitWrite) ? &failed : nullptr, &tv);
        if (n < 0) return -1;
        if (n > 0) {
            int ready = 0;
            if (FD_ISSET(s, &readable)) ready |= kWaitRead;
            if (FD_ISSET(s, &writable)) ready |= kWaitWrite;
            if (FD_ISSET(s, &failed)) ready |= kWaitFailed;
            return ready;
        }
        if (GetTickCount() - began >= ms) return 0;
    }
}

int ConnectWithTimeout(SOCKET* slot, uint32_t address, uint16_t port, HANDLE stop) {
    const SOCKET s = *slot;
    if (!s) return -1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = address;
    to.sin_port = htons(port);
    if (connect(s, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return 0;
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) return error;
    const int ready = WaitSocket(s, kWaitRead | kWaitWrite, Timeouts().connectMs, stop);
    if (ready == 0) return -3;
    if (ready == -2) return -2;
    if (ready < 0) return -1;
    int pending = 0;
    int length = sizeof pending;
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&pending), &length) != 0) return -1;
    if (pending == 0 && (ready & kWaitFailed)) return -1;
    return pending;
}

int SendWithTimeout(DWORD ms, SOCKET* slot, const void* data, int length, HANDLE stop) {
    const SOCKET s = *slot;
    if (!s) return -1;
    const int ready = WaitSocket(s, kWaitWrite, ms, stop);
    if (ready == -2) return -2;
    if (ready > 0 && (ready & kWaitWrite)) {
        const int sent = send(s, static_cast<const char*>(data), length, 0);
        if (sent == length) return length;
    }
    return -WSAGetLastError();
}

int RecvWithTimeout(DWORD ms, SOCKET* slot, void* buffer, int size, HANDLE stop) {
    const SOCKET s = *slot;
    if (!s) return -1;
    int n = recv(s, static_cast<char*>(buffer), size, 0);
    if (n >= 0) return n;
    if (WSAGetLastError() != WSAEWOULDBLOCK) return -1;
    const int r = WaitSocket(s, kWaitRead, ms, stop);
    if (r == -2) return -2;
    if (r < 0) return -1;
    if (r == 0) return -3;
    n = recv(s, static_cast<char*>(buffer), size, 0);
    return n >= 0 ? n : -1;  // 0: an orderly close, whether seen at once or after the wait
}

int BindAnyPort(SOCKET* slot) {
    if (!*slot) return -1;
    sockaddr_in any{};
    any.sin_family = AF_INET;
    return bind(*slot, reinterpret_cast<sockaddr*>(&any), sizeof any) == 0 ? 0 : WSAGetLastError();
}

int LocalPort(SOCKET* slot) {
    sockaddr_in at{};
    int length = sizeof at;
    if (getsockname(*slot, reinterpret_cast<sockaddr*>(&at), &length) != 0) return WSAGetLastError();
    return ntohs(at.sin_port);
}

int ListenOne(SOCKET* slot) {
    if (!*slot) return -1;
    return listen(*slot, 1) == 0 ? 0 : -1;
}

SOCKET AcceptWithTimeout(SOCKET* slot, sockaddr* address, int* length, int* result, HANDLE stop) {
    *result = -1;
    const SOCKET s = *slot;
    if (!s) return INVALID_SOCKET;
    const int n = WaitSocket(s, kWaitRead, Timeouts().acceptMs, stop);
    if (n == 0) {
        *result = -3;
        return INVALID_SOCKET;
    }
    if (n == -2) {
        *result = -2;
        return INVALID_SOCKET;
    }
    if (n < 0 || !(n & kWaitRead)) return INVALID_SOCKET;
    const SOCKET accepted = accept(s, address, length);
    if (accepted != INVALID_SOCKET) *result = 0;
    return accepted;
}

RateWindow::RateWindow() : start(TickMs()), previousBytes(0), currentBytes(0), limit(0) {
    InitializeCriticalSection(&lock);
}
RateWindow::~RateWindow() { DeleteCriticalSection(&lock); }

bool RateWindowExceeded(RateWindow* w) {
    if (w->limit == 0) return false;
    EnterCriticalSection(&w->lock);
    Roll(w);
    const bool exceeded = w->limit < w->currentBytes;
    LeaveCriticalSection(&w->lock);
    return exceeded;
}

void RateWindowAdd(RateWindow* w, int32_t bytes) {
    EnterCriticalSection(&w->lock);
    Roll(w);
    w->currentBytes += bytes;
    LeaveCriticalSection(&w->lock);
}

std::string LocalTimeText() {
    SYSTEMTIME st;
    GetLocalTime(&st);
    char text[40];
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d:%03d", st.wYear, st.wMonth, st.wDay, st.wHour,
             st.wMinute, st.wSecond, st.wMilliseconds);
    return text;
}

std::wstring LocalTimeTextW() {
    const std::string t = LocalTimeText();
    return std::wstring(t.begin(), t.end());
}

int64_t UtcFieldsToSeconds(const SYSTEMTIME& utc) {
    FILETIME ft;
    if (!SystemTimeToFileTime(&utc, &ft)) return 0;
    const uint64_t ticks = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    return static_cast<int64_t>(ticks / 10000000ull) - 11644473600ll;
}

int64_t InternetDateToTime(const char* text) {
    if (!text || strlen(text) < 8) return 0;
    SYSTEMTIME st{};
    if (!InternetTimeToSystemTimeA(text, &st, 0)) return 0;
    return UtcFieldsToSeconds(st);
}

int64_t FtpTimeToTime(const char* text) {
    if (!text) return 0;
    const std::string t = text;
    auto field = [&](size_t at, size_t n) { return at < t.size() ? atoi(t.substr(at, n).c_str()) : 0; };
    SYSTEMTIME st{};
    st.wYear = static_cast<WORD>(field(0, 4));
    st.wMonth = static_cast<WORD>(field(4, 2));
    st.wDay = static_cast<WORD>(field(6, 2));
    st.wHour = static_cast<WORD>(field(8, 2));
    st.wMinute = static_cast<WORD>(field(10, 2));
    st.wSecond = static_cast<WORD>(field(12, std::string::npos));
    return UtcFieldsToSeconds(st);
}

void ListFiles(const std::wstring& input, std::list<std::wstring>* names) {
    std::wstring pattern = input;
    if (pattern.find(L"\\*") == std::wstring::npos) pattern += L"\\*";
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern.c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        if (data.nFileSizeLow != 0) names->push_back(data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
}

std::string ReadIeCookies(const char* url, const char* hostText) {
    if (!url || !hostText) return std::string();
    char buffer[4096] = {};
    DWORD size = sizeof buffer - 1;
    if (InternetGetCookieA(url, nullptr, buffer, &size)) return std::string(buffer);

    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders", 0,
                      KEY_READ, &key) != ERROR_SUCCESS)
        return std::string();
    wchar_t folder[4096] = {};
    DWORD bytes = sizeof folder - sizeof(wchar_t);
    DWORD type = 0;
    const LONG r = RegQueryValueExW(key, L"Cookies", nullptr, &type, reinterpret_cast<BYTE*>(folder), &bytes);
    RegCloseKey(key);
    if (r != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ) || !folder[0]) return std::string();
    return ReadCookieFiles(folder, url, hostText);
}

std::string ReadCookieFiles(const std::wstring& folder, const char* url, const char* hostText) {
    if (!url || !hostText || folder.empty()) return std::string();
    std::wstring dir = folder;
    if (dir.back() != L'\\') dir.push_back(L'\\');

    const std::string host = LowerText(hostText);
    std::string shortHost = host;
    const size_t dot = shortHost.find_last_of('.');
    if (dot != std::string::npos && dot != 0) shortHost.resize(dot);
    const std::wstring wideShort(shortHost.begin(), shortHost.end());
    wchar_t pattern[8192];
    swprintf(pattern, 8192, L"%ls*@%ls[*].txt", dir.c_str(), wideShort.c_str());

    const std::string path = UrlPath(url);
    std::list<std::wstring> files;
    ListFiles(pattern, &files);
    std::string result;
    CStringTokenizer tokens;
    for (const std::wstring& name : files) {
        std::vector<std::string> records;
        tokens.Split(ReadTextFile(dir + name), "*", &records);
        for (const std::string& record : records) {
            std::vector<std::string> lines;
            tokens.Split(record, "\n", &lines);
            if (lines.size() < 4) continue;
            if (!(strtoul(lines[3].c_str(), nullptr, 10) & 0x2000)) continue;
            // The file name alone lets other domains' cookies through: the record's own
            // "domain/path" line decides.
            std::string where = lines[2];
            while (!where.empty() && (where.back() == '\r' || where.back() == ' ')) where.pop_back();
            const size_t slash = where.find('/');
            const std::string domain = LowerText(where.substr(0, slash));
            const std::string cookiePath = slash == std::string::npos ? "/" : where.substr(slash);
            if (!DomainMatches(host, domain) || !PathMatches(path, cookiePath)) continue;
            if (!result.empty()) result += "; ";
            result += lines[0] + "=" + lines[1];
        }
    }
    return result;
}

}  // namespace p2s
