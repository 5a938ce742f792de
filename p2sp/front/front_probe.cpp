/*
 * Turns a source address into the remote file's modification time, as one blocking call made on a
 * probe thread. ProbeRemoteTime splits the URL, opens a WinINet session, runs the connect on a
 * helper thread while watching the stop event, then hands the connection to HttpTime or FtpTime.
 * Failures along this path come back as 0, so callers can't tell "no time" from "no answer".
 * WinINet is reached through the one table that ProbeApi returns, and Handles closes whatever was
 * opened on each way out.
 */
#include "front_probe.h"

#include "p2s_env.h"
#include "p2s_sys.h"

#include <cwctype>
#include <vector>

namespace front {
namespace {

constexpr int kRounds = 6;
constexpr DWORD kWaitMs = 1000;
constexpr DWORD kWinInetTimeout = 12002;  // ERROR_INTERNET_TIMEOUT

InternetApi SystemApi() {
    InternetApi api;
    api.open = InternetOpenW;
    api.connect = InternetConnectW;
    api.openRequest = HttpOpenRequestW;
    api.sendRequest = HttpSendRequestW;
    api.queryInfo = HttpQueryInfoW;
    api.setOption = InternetSetOptionW;
    api.readFile = InternetReadFile;
    api.ftpCommand = FtpCommandW;
    api.lastResponse = InternetGetLastResponseInfoW;
    api.closeHandle = InternetCloseHandle;
    return api;
}

std::wstring Lower(std::wstring s) {
    for (wchar_t& c : s) c = static_cast<wchar_t>(towlower(c));
    return s;
}

// Every handle of one probe, closed once.
struct Handles {
    // A reference to the shared table, not a copy: the close goes through the entries in force at
    // that moment.
    const InternetApi& api;
    HINTERNET internet = nullptr;
    HINTERNET connection = nullptr;
    HINTERNET request = nullptr;
    explicit Handles(const InternetApi& a) : api(a) {}
    // Clearing the handle makes a second Close do nothing, so ProbeRemoteTime can close the
    // session early and leave the rest to the destructor.
    void Close(HINTERNET* h) {
        if (*h) api.closeHandle(*h);
        *h = nullptr;
    }
    // Children go before their parents: request, then connection, then session.
    ~Handles() {
        Close(&request);
        Close(&connection);
        Close(&internet);
    }
};

// Carries the connect's arguments in and its result out. The thread writes `connection`, and the
// prober reads it only after the thread has ended, so it needs no lock.
struct ConnectJob {
    const InternetApi* api;
    HINTERNET internet;
    const ProbeUrl* url;
    HINTERNET connection = nullptr;
};

DWORD WINAPI ConnectThread(void* argument) {
    auto* job = static_cast<ConnectJob*>(argument);
    const ProbeUrl& u = *job->url;
    // SplitProbeUrl keeps the port within 1 to 65535, so the cast loses nothing. Empty credentials
    // are passed as null, meaning none given; an FTP login is then anonymous.
    job->connection = job->api->connect(job->internet, u.host.c_str(), static_cast<INTERNET_PORT>(u.port),
                                        u.user.empty() ? nullptr : u.user.c_str(),
                                        u.password.empty() ? nullptr : u.password.c_str(),
                                        u.http ? INTERNET_SERVICE_HTTP : INTERNET_SERVICE_FTP, 0, 0);
    return job->connection ? 0 : 1;
}

// The length is counted in characters, without the terminating zero. The cast is there because the
// option call takes a non-const buffer for reading and writing alike.
void SetText(const InternetApi& api, HINTERNET h, DWORD option, const std::wstring& text) {
    api.setOption(h, option, const_cast<wchar_t*>(text.c_str()), static_cast<DWORD>(text.size()));
}

// HTTP_QUERY_FLAG_NUMBER delivers the status as a DWORD instead of text. A request that got no
// answer yields 0, which matches neither 401 nor 407 in HttpTime.
DWORD StatusCode(const InternetApi& api, HINTERNET request) {
    DWORD status = 0, length = sizeof status;
    if (!api.queryInfo(request, HTTP_QUERY_STATUS_CODE | HTTP_QUERY_FLAG_NUMBER, &status, &length, nullptr)) return 0;
    return status;
}

// Reads the rest of an answer, so that the request can be sent again.
void Drain(const InternetApi& api, HINTERNET request) {
    // At most 256 reads of 4096 bytes, 1 MiB in all, so an endless body can't hold the probe here.
    // A read of zero bytes marks the end of the body.
    char buffer[4096];
    DWORD read = 0;
    for (int i = 0; i < 256 && api.readFile(request, buffer, sizeof buffer, &read) && read; ++i) {
    }
}

uint64_t HttpTime(Handles* h, const ProbeUrl& url, const ProbeProxy& proxy) {
    const InternetApi& api = h->api;
    // INTERNET_FLAG_RELOAD goes past the local cache, so that the time comes from the server and
    // not from an earlier download.
    h->request = api.openRequest(h->connection, L"GET", url.path.c_str(), L"HTTP/1.0", nullptr, nullptr,
                                 INTERNET_FLAG_RELOAD | INTERNET_FLAG_EXISTING_CONNECT, 0);
    if (!h->request) return 0;
    // Only a timeout gives up here. After another failure there are no headers to query, so the
    // Last-Modified query below ends the probe with 0.
    if (!api.sendRequest(h->request, nullptr, 0, nullptr, 0) && GetLastError() == kWinInetTimeout) return 0;
    const DWORD status = StatusCode(api, h->request);
    // A server or proxy that asks for credentials gets them once, on a second send.
    bool again = false;
    if (status == 401 && !url.user.empty()) {
        SetText(api, h->request, INTERNET_OPTION_USERNAME, url.user);
        SetText(api, h->request, INTERNET_OPTION_PASSWORD, url.password);
        again = true;
    } else if (status == 407 && proxy.inUse && !proxy.user.empty()) {
        SetText(api, h->request, INTERNET_OPTION_PROXY_USERNAME, proxy.user);
        SetText(api, h->request, INTERNET_OPTION_PROXY_PASSWORD, proxy.password);
        again = true;
    }
    if (again) {
        // The unread body of the refusal still occupies the connection; it has to be consumed
        // before the same request handle is sent again.
        Drain(api, h->request);
        if (!api.sendRequest(h->request, nullptr, 0, nullptr, 0) && GetLastError() == kWinInetTimeout) return 0;
    }
    SYSTEMTIME modified = {};
    DWORD length = sizeof modified;
    // With the SYSTEMTIME flag WinINet parses the header's date itself; an answer without the
    // header fails the query.
    if (!api.queryInfo(h->request, HTTP_QUERY_LAST_MODIFIED | HTTP_QUERY_FLAG_SYSTEMTIME, &modified, &length,
                       nullptr))
        return 0;
    FILETIME ft;
    if (!SystemTimeToFileTime(&modified, &ft)) return 0;
    return (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
}

uint64_t FtpTime(Handles* h, const ProbeUrl& url) {
    const InternetApi& api = h->api;
    const std::wstring command = L"MDTM " + url.path;
    // FALSE says that the command opens no data connection: the reply arrives on the control
    // connection, where lastResponse picks it up.
    if (!api.ftpCommand(h->connection, FALSE, FTP_TRANSFER_TYPE_BINARY, command.c_str(), 0, nullptr)) return 0;
    DWORD error = 0, length = 0;
    // The first call has no buffer and only asks for the length; the second fetches the text. The
    // extra element in the buffer holds the terminating zero.
    api.lastResponse(&error, nullptr, &length);
    if (length == 0 || length > 4096) return 0;
    std::vector<wchar_t> text(length + 1, 0);
    DWORD size = length + 1;
    if (!api.lastResponse(&error, text.data(), &size)) return 0;
    return MdtmReplyToTime(std::wstring(text.data()));
}

}  // namespace

InternetApi& ProbeApi() {
    // Built on first use. Callers get a reference to this one object, so a replaced entry affects
    // the probes that follow, and RestoreProbeApi overwrites it in place.
    static InternetApi api = SystemApi();
    return api;
}

void RestoreProbeApi() { ProbeApi() = SystemApi(); }

bool SplitProbeUrl(const std::wstring& input, ProbeUrl* out) {
    std::wstring url = input;
    for (wchar_t& c : url)
        if (c == L'\\') c = L'/';
    const size_t scheme = url.find(L"://");
    if (scheme == std::wstring::npos) return false;
    const std::wstring kind = Lower(url.substr(0, scheme));
    if (kind == L"http") {
        out->http = true;
        out->port = 80;
    } else if (kind == L"ftp") {
        out->http = false;
        out->port = 21;
    } else {
        return false;
    }
    std::wstring rest = url.substr(scheme + 3);
    const size_t slash = rest.find(L'/');
    std::wstring authority = rest.substr(0, slash);
    // A URL without a path asks for the root. Two leading slashes are reduced to one.
    out->path = slash == std::wstring::npos ? L"/" : rest.substr(slash);
    if (out->path.compare(0, 2, L"//") == 0) out->path.erase(0, 1);
    // The last '@' ends the credentials and the first ':' inside them ends the user name, so
    // "u:a@b@host" gives password "a@b" and host "host".
    const size_t at = authority.rfind(L'@');
    if (at != std::wstring::npos) {
        const std::wstring credentials = authority.substr(0, at);
        authority = authority.substr(at + 1);
        const size_t colon = credentials.find(L':');
        out->user = credentials.substr(0, colon);
        out->password = colon == std::wstring::npos ? L"" : credentials.substr(colon + 1);
    }
    const size_t colon = authority.find(L':');
    if (colon != std::wstring::npos) {
        const int port = _wtoi(authority.c_str() + colon + 1);
        // A port that is zero, out of range or not a number leaves the scheme's default, 80 or 21,
        // in place.
        if (port > 0 && port < 65536) out->port = port;
        authority.resize(colon);
    }
    out->host = Lower(authority);
    return !out->host.empty();
}

uint64_t MdtmReplyToTime(const std::wstring& input) {
    std::wstring reply = input;
    while (!reply.empty() && (reply.back() == L'\r' || reply.back() == L'\n' || reply.back() == L' '))
        reply.pop_back();
    // 18 is the shortest usable reply: a three-digit code, a space and 14 digits.
    if (reply.size() < 18) return 0;
    std::wstring digits = reply.substr(4);
    const size_t dot = digits.find(L'.');
    if (dot != std::wstring::npos) digits.resize(dot);
    if (digits.size() != 14) return 0;
    for (wchar_t c : digits)
        if (c < L'0' || c > L'9') return 0;
    // From "20240102030405" this cuts year 2024, month 1, day 2, hour 3, minute 4 and second 5. An
    // impossible date such as month 13 passes here and is refused by the conversions below.
    auto n = [&](size_t at, size_t count) { return static_cast<WORD>(_wtoi(digits.substr(at, count).c_str())); };
    SYSTEMTIME local = {};
    local.wYear = n(0, 4);
    local.wMonth = n(4, 2);
    local.wDay = n(6, 2);
    local.wHour = n(8, 2);
    local.wMinute = n(10, 2);
    local.wSecond = n(12, 2);
    SYSTEMTIME utc;
    FILETIME ft;
    if (!TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc) || !SystemTimeToFileTime(&utc, &ft)) return 0;
    const uint64_t t = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
    // The FILETIME of 1 January 1970: 11,644,473,600 seconds after 1601, in 100 ns units. Times up
    // to that moment give 0, which also keeps the unsigned subtraction from wrapping.
    constexpr uint64_t k1970 = 116444736000000000ull;
    return t > k1970 ? (t - k1970) / 10000000ull : 0;
}

uint64_t ProbeRemoteTime(const std::wstring& address, const ProbeProxy& proxy, HANDLE stopEvent) {
    ProbeUrl url;
    if (!SplitProbeUrl(address, &url)) return 0;
    const InternetApi& api = ProbeApi();
    Handles h(api);
    if (proxy.inUse) {
        // WinINet takes the proxy as "name:port", and "<local>" lets local host names bypass it.
        // Without a proxy of our own, the branch below uses the one configured in the system.
        const std::wstring named = proxy.host + L":" + std::to_wstring(proxy.port);
        h.internet = api.open(L"P2SP", INTERNET_OPEN_TYPE_PROXY, named.c_str(), L"<local>", 0);
    } else {
        h.internet = api.open(L"P2SP_proxy", INTERNET_OPEN_TYPE_PRECONFIG, nullptr, nullptr, 0);
    }
    if (!h.internet) return 0;

    // WinINet's connect can block for a long time and takes no stop event: it runs on a
    // thread of its own, and closing the internet handle is what ends it.
    ConnectJob job{&api, h.internet, &url};
    // The thread works on `job` and `url` in this stack frame, so once it runs, no return may come
    // before a wait has seen it end.
    HANDLE thread = p2s::StartThread(ConnectThread, &job);
    if (p2s::IsNoHandle(thread)) return 0;
    bool ended = false;
    for (int round = 0; round < kRounds && !ended; ++round) {
        // Each round gives the stop event a full second first, so even an instant connect is
        // noticed only after that second.
        if (p2s::WaitOne(stopEvent, kWaitMs) == WAIT_OBJECT_0) break;
        ended = p2s::WaitOne(thread, kWaitMs) == WAIT_OBJECT_0;
    }
    if (!ended) {
        // Closing the internet handle ends the pending connect and takes its children along.
        h.Close(&h.internet);
        p2s::WaitOne(thread, INFINITE);
        CloseHandle(thread);
        return 0;
    }
    CloseHandle(thread);
    h.connection = job.connection;
    if (!h.connection) return 0;
    // The loop may have ended on the thread's wait, with a stop arriving meanwhile; this look
    // keeps a stopped probe from starting its request.
    if (p2s::WaitOne(stopEvent, 0) == WAIT_OBJECT_0) return 0;
    return url.http ? HttpTime(&h, url, proxy) : FtpTime(&h, url);
}

}  // namespace front
