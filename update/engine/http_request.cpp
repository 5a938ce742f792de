/*
 * Downloads a URL into a file or stream over WinHTTP or libcurl. KxDownloadFile owns one request,
 * gathers its small writes and hears of its progress through OnHttpEvent; KHttpRequestImpl picks
 * the transport and turns to the other one when the first fails. The loaded WinHTTP functions, its
 * proxy and the last libcurl address lie in one TransportState shared by all requests.
 * CreateRequest comes first, then the proxy and time-outs, then the download. A result of 0 is
 * success; other values are libcurl codes, HTTP statuses, Windows errors or the engine's own
 * codes.
 */
#include <winsock2.h>
#include <windows.h>

#include "zellivx/http_request.h"

#include <winhttp.h>

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "zel/clock.h"
#include "zel/registry.h"
#include "zellivx/session_log.h"

namespace ZELUP {
namespace LOGICAL {

namespace {
// Each request copies these when it is built, so a change reaches later requests only.
HttpTimeouts g_defaultTimeouts;

std::string ToAnsi(const std::wstring& text) {
    if (text.empty()) return std::string();
    // The first call only measures. The length is given explicitly, so no terminator is counted
    // and none has to be cut off again.
    int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, text.c_str(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::wstring FromAnsi(const char* text) {
    if (!text || !*text) return std::wstring();
    // With a length of -1 the count includes the terminator: "abc" gives 4, and the extra
    // character is popped below.
    int n = MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0);
    std::wstring out(n > 0 ? static_cast<size_t>(n) : 0, L'\0');
    if (n > 0) MultiByteToWideChar(CP_ACP, 0, text, -1, &out[0], n);
    if (!out.empty()) out.pop_back();
    return out;
}

// ---- process-wide transport state ----
using OpenFn = HINTERNET(WINAPI*)(LPCWSTR, DWORD, LPCWSTR, LPCWSTR, DWORD);
using ConnectFn = HINTERNET(WINAPI*)(HINTERNET, LPCWSTR, INTERNET_PORT, DWORD);
using OpenRequestFn = HINTERNET(WINAPI*)(HINTERNET, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR, LPCWSTR*, DWORD);
using AddHeadersFn = BOOL(WINAPI*)(HINTERNET, LPCWSTR, DWORD, DWORD);
using SendFn = BOOL(WINAPI*)(HINTERNET, LPCWSTR, DWORD, LPVOID, DWORD, DWORD, DWORD_PTR);
using ReceiveFn = BOOL(WINAPI*)(HINTERNET, LPVOID);
using QueryHeadersFn = BOOL(WINAPI*)(HINTERNET, DWORD, LPCWSTR, LPVOID, LPDWORD, LPDWORD);
using ReadFn = BOOL(WINAPI*)(HINTERNET, LPVOID, DWORD, LPDWORD);
using QueryDataFn = BOOL(WINAPI*)(HINTERNET, LPDWORD);
using CloseFn = BOOL(WINAPI*)(HINTERNET);
using CrackFn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPURL_COMPONENTS);
using SetOptionFn = BOOL(WINAPI*)(HINTERNET, DWORD, LPVOID, DWORD);
using SetTimeoutsFn = BOOL(WINAPI*)(HINTERNET, int, int, int, int);

constexpr DWORD kBodyChunk = 64 * 1024;

// The function pointers may be used only while winHttp is 1. EnsureWinHttp sets that flag once
// every one of them has been found.
struct TransportState {
    int once = 0;
    int curlReady = 0;
    int winHttp = 0;
    bool winHttpDisabled = false;
    HMODULE module = nullptr;
    OpenFn open = nullptr;
    ConnectFn connect = nullptr;
    OpenRequestFn openRequest = nullptr;
    AddHeadersFn addHeaders = nullptr;
    SendFn send = nullptr;
    ReceiveFn receive = nullptr;
    QueryHeadersFn queryHeaders = nullptr;
    ReadFn read = nullptr;
    QueryDataFn queryData = nullptr;
    CloseFn close = nullptr;
    CrackFn crack = nullptr;
    SetOptionFn setOption = nullptr;
    SetTimeoutsFn setTimeouts = nullptr;
    std::wstring proxyHost, proxyUser, proxyPassword;
    int proxyNamed = 0;
    char lastCurlAddress[64] = {};
};
TransportState& State() {
    // Allocated and never deleted, so that a request destroyed late in the process's exit still
    // finds its function pointers.
    static TransportState* state = new TransportState();
    return *state;
}

template <typename T>
bool Resolve(HMODULE module, const char* name, T* out) {
    *out = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    return *out != nullptr;
}

void TransportSetUp() {
    HttpTransport::EnsureCurl();
    HttpTransport::EnsureWinHttp();
    TransportState& s = State();
    // With neither transport ready the flag stays 0, and the next download tries to load WinHTTP
    // again.
    if (s.curlReady || s.winHttp) s.once = 1;
}

// These settings are shared: after this call every WinHTTP transfer in the process goes through
// this proxy, whichever request it belongs to. An empty host turns the proxy off.
void CopyProxyToWinHttp(const std::wstring& host, const std::wstring& user, const std::wstring& password) {
    TransportState& s = State();
    s.proxyHost = host;
    s.proxyUser = user;
    s.proxyPassword = password;
    s.proxyNamed = host.empty() ? 0 : 1;
}

// libcurl calls this for each header line, and only a line starting with "HTTP/" changes the
// status. If several responses arrive in one transfer, the last status line counts.
size_t HeaderFunction(char* data, size_t size, size_t count, void* user) {
    size_t n = size * count;
    auto* status = static_cast<int32_t*>(user);
    if (n >= 5 && _strnicmp(data, "HTTP/", 5) == 0) {
        const char* blank = static_cast<const char*>(memchr(data, ' ', n));
        if (blank) {
            size_t rest = n - static_cast<size_t>(blank + 1 - data);
            // The data has no terminator, so at most six characters are copied into seven zeroed
            // ones. "HTTP/1.1 404 Not Found" leaves "404 No", from which the three digits give
            // 404.
            char text[7] = {};
            memcpy(text, blank + 1, rest < 6 ? rest : 6);
            if (_stricmp(text, "200 OK") == 0) {
                *status = 200;
            } else {
                int value = 0;
                for (int i = 0; i < 3 && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
                *status = value;
            }
        }
    }
    // libcurl takes any other count as an error and ends the transfer, so lines that are ignored
    // are reported as used too.
    return n;
}

size_t WriteFunction(char* data, size_t size, size_t count, void* user) {
    size_t n = size * count;
    auto* handler = static_cast<KBlockTaskHandler*>(user);
    // An empty block has to leave here, because n - 1 would wrap round to the largest size.
    if (n == 0) return 0;
    // A count that differs from the one offered tells libcurl to stop with a write error.
    return handler->WriteBlock(data, n) ? n : n - 1;
}

// libcurl goes on while this returns 0, so the handler's answer is turned round.
int ProgressFunction(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
    return static_cast<KBlockTaskHandler*>(user)->Progress(static_cast<double>(total), static_cast<double>(now)) ? 0 : 1;
}

// Holds the addresses of the request's three handle members, not the handles, so it can be set up
// before they are opened. On every way out it closes them from the request back to the session and
// sets them to null.
struct Handles {
    void** session;
    void** connection;
    void** request;
    ~Handles() {
        TransportState& s = State();
        for (void** h : {request, connection, session})
            if (*h) {
                s.close(*h);
                *h = nullptr;
            }
    }
};
}  // namespace

void SetDefaultHttpTimeouts(const HttpTimeouts& timeouts) { g_defaultTimeouts = timeouts; }
HttpTimeouts DefaultHttpTimeouts() { return g_defaultTimeouts; }

namespace HttpTransport {
bool EnsureCurl() {
    // The outcome of the first call is kept for good: a failed init is not tried again.
    static std::once_flag once;
    // At the XP API level the global init is not thread-safe: one call, before any other.
    std::call_once(once, [] { State().curlReady = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK ? 1 : 0; });
    return State().curlReady != 0;
}

bool EnsureWinHttp() {
    TransportState& s = State();
    if (s.winHttp) return true;
    if (s.winHttpDisabled) return false;
    wchar_t system[MAX_PATH];
    // The full path of the system folder keeps a winhttp.dll lying in another folder from being
    // loaded.
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    std::wstring path = std::wstring(system) + L"\\winhttp.dll";
    HMODULE module = LoadLibraryW(path.c_str());
    if (!module) return false;
    bool all = Resolve(module, "WinHttpOpen", &s.open) && Resolve(module, "WinHttpConnect", &s.connect) &&
               Resolve(module, "WinHttpOpenRequest", &s.openRequest) &&
               Resolve(module, "WinHttpAddRequestHeaders", &s.addHeaders) &&
               Resolve(module, "WinHttpSendRequest", &s.send) && Resolve(module, "WinHttpReceiveResponse", &s.receive) &&
               Resolve(module, "WinHttpQueryHeaders", &s.queryHeaders) && Resolve(module, "WinHttpReadData", &s.read) &&
               Resolve(module, "WinHttpQueryDataAvailable", &s.queryData) &&
               Resolve(module, "WinHttpCloseHandle", &s.close) && Resolve(module, "WinHttpCrackUrl", &s.crack) &&
               Resolve(module, "WinHttpSetOption", &s.setOption) && Resolve(module, "WinHttpSetTimeouts", &s.setTimeouts);
    // It is all or nothing. If one function is missing the library is let go and winHttp stays 0,
    // so the transfer code need not test single pointers.
    if (!all) {
        FreeLibrary(module);
        return false;
    }
    s.module = module;
    s.winHttp = 1;
    return true;
}

bool WinHttpAvailable() { return State().winHttp != 0; }

// No transfer may be running, because it would call into the library that is freed here. WinHTTP
// has to be loaded again before its next use.
void Shutdown() {
    TransportState& s = State();
    if (s.module) FreeLibrary(s.module);
    bool disabled = s.winHttpDisabled;
    // Carried over because the once_flag does not run the init a second time. Set to 0, libcurl
    // would count as missing for the rest of the process.
    int curlReady = s.curlReady;
    s = TransportState();
    s.winHttpDisabled = disabled;
    s.curlReady = curlReady;  // libcurl stays initialised for the process
}

// Disabling unloads the library at once. Enabling only lifts the ban; it takes another
// EnsureWinHttp call to load it.
void DisableWinHttpForTests(bool disabled) {
    TransportState& s = State();
    s.winHttpDisabled = disabled;
    if (disabled && s.module) {
        FreeLibrary(s.module);
        s.module = nullptr;
        s.winHttp = 0;
    }
}
}  // namespace HttpTransport

// ---- block handler ----

void KBlockTaskHandler::Reset(Zel::IKWrite* o, IHttpCallBack* cb) {
    out = o;
    callback = cb;
    // A stop that ended an earlier transfer must not end the next one as well.
    stop1 = stop2 = 0;
    rangeStart = rangeEnd = 0;
    total = 0;
    written = 0;
    sampleTick = Zel::TickCount();
    sampleBytes = 0;
}

bool KBlockTaskHandler::WriteBlock(const void* data, size_t size) {
    // A stop request shows up as a failed write, which is how it ends a transfer while data is
    // coming in.
    if (stop1 || stop2 || !out) return false;
    DWORD done = 0;
    HRESULT hr = out->Write(data, static_cast<DWORD>(size), &done);
    // A short write counts as a failure too, since the rest of the block would be missing from the
    // output.
    if (FAILED(hr) || done != size) return false;
    written += static_cast<int64_t>(size);
    return true;
}

bool KBlockTaskHandler::Progress(double totalSize, double now) {
    // The total is reported once, at the first call in which libcurl knows it; the bytes so far
    // are reported each time.
    if (total == 0 && totalSize > 0) {
        total = static_cast<int32_t>(totalSize);
        if (callback) callback->OnHttpEvent(4, total);
    }
    if (callback) callback->OnHttpEvent(1, static_cast<int32_t>(now));
    return !(stop1 || stop2);
}

// ---- the request ----

KHttpRequestImpl::KHttpRequestImpl() : timeouts_(g_defaultTimeouts) {
    // If this fails curl_ stays null and CurlTransfer answers kHttpNoCurl, while WinHTTP can still
    // be used.
    if (HttpTransport::EnsureCurl()) curl_ = curl_easy_init();
}

KHttpRequestImpl::~KHttpRequestImpl() {
    // The handle goes before the header list, because libcurl keeps only a pointer to the list it
    // was given.
    if (curl_) curl_easy_cleanup(curl_);
    if (headers_) curl_slist_free_all(headers_);
    // Index 0 is valid for an empty string as well; the size to wipe is then 0.
    SecureZeroMemory(&proxyPassword_[0], proxyPassword_.size() * sizeof(wchar_t));
    SecureZeroMemory(&proxyCredentialsAnsi_[0], proxyCredentialsAnsi_.size());
}

void STDMETHODCALLTYPE KHttpRequestImpl::Destroy(int deleteFlag) {
    // The object deletes itself, so it must come from new, and the caller's pointer is dead after
    // a non-zero flag.
    if (deleteFlag) delete this;
}

// The header is kept in two forms: the wide text is for WinHttpTransfer, and the ANSI text goes
// into the list that CurlTransfer hands to libcurl. A null or empty header is ignored.
void STDMETHODCALLTYPE KHttpRequestImpl::AddHeader(const wchar_t* header) {
    if (!header || !*header) return;
    extraHeader_ = header;
    extraHeaderAnsi_ = ToAnsi(extraHeader_);
    extraHeaderSet_ = 1;
    headers_ = curl_slist_append(headers_, extraHeaderAnsi_.c_str());
}

int32_t STDMETHODCALLTYPE KHttpRequestImpl::DownloadUrl(const wchar_t* url, Zel::IKWrite* out, IHttpCallBack* callback) {
    if (!State().once) TransportSetUp();
    std::wstring target = url ? url : L"";
    TransportState& s = State();
    // With a SOCKS proxy libcurl goes first, since its proxy setting is the one that is told the
    // type. WinHTTP is then only the second try.
    if (socks_) {
        int32_t result = CurlTransfer(target, out, callback);
        if (result == 0 || result == 403 || result == 404 || !s.winHttp) return result;
        return WinHttpTransfer(target, out, callback);
    }
    if (s.winHttp) {
        int32_t result = WinHttpTransfer(target, out, callback);
        // Success, 403 and 404 are taken as final answers that the other transport would not
        // change. A failed connection such as 12029 goes on to libcurl, whose result is then
        // returned.
        if (result == 0 || result == 403 || result == 404) return result;
    }
    return CurlTransfer(target, out, callback);
}

int32_t KHttpRequestImpl::CurlTransfer(const std::wstring& url, Zel::IKWrite* out, IHttpCallBack* callback) {
    currentWinHttp_ = 0;
    handler_.Reset(out, callback);
    curlStatus_ = 0;
    if (!curl_) {
        if (callback) callback->OnHttpEvent(2, kHttpNoCurl);
        return kHttpNoCurl;
    }
    urlAnsi_ = ToAnsi(url);
    // Options in order; one that fails leaves the later ones unset, and the transfer runs.
    do {
        if (curl_easy_setopt(curl_, CURLOPT_URL, urlAnsi_.c_str()) != CURLE_OK) break;
        // The list outlives the transfer, so without the flag each further download on this
        // request would add the same header again.
        if (!closeHeaderAdded_) {
            // Kept apart from headers_ until it is known to be good: a failed append returns null,
            // which would lose the existing list.
            curl_slist* grown = curl_slist_append(headers_, "Connection: close");
            if (!grown) break;
            headers_ = grown;
            closeHeaderAdded_ = true;
        }
        if (curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_) != CURLE_OK) break;
        if (curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, HeaderFunction) != CURLE_OK) break;
        if (curl_easy_setopt(curl_, CURLOPT_WRITEHEADER, &curlStatus_) != CURLE_OK) break;
        if (curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, WriteFunction) != CURLE_OK) break;
        if (curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &handler_) != CURLE_OK) break;
        // The progress function is called only while this option is 0. It is also the way a stop
        // reaches a transfer that receives no data.
        if (curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L) != CURLE_OK) break;
        if (curl_easy_setopt(curl_, CURLOPT_XFERINFOFUNCTION, ProgressFunction) != CURLE_OK) break;
        if (curl_easy_setopt(curl_, CURLOPT_XFERINFODATA, &handler_) != CURLE_OK) break;
        // An end of 0 or -1 means an open range. Reset has just set both ends to 0, so the text is
        // "0-", the whole file from its first byte.
        if (handler_.rangeEnd != 0 && handler_.rangeEnd != -1)
            snprintf(range_, sizeof(range_), "%d-%d", handler_.rangeStart, handler_.rangeEnd);
        else
            snprintf(range_, sizeof(range_), "%d-", handler_.rangeStart);
        if (curl_easy_setopt(curl_, CURLOPT_RANGE, range_) != CURLE_OK) break;
    } while (false);
    curl_easy_setopt(curl_, CURLOPT_FILETIME, 1L);
    // Larger reads: each socket wait costs a round trip through the system under Wine.
    curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, 512L * 1024);
    if (curl_easy_setopt(curl_, CURLOPT_CONNECTTIMEOUT, timeouts_.curlConnectS) == CURLE_OK)
        curl_easy_setopt(curl_, CURLOPT_TIMEOUT, timeouts_.curlTotalS);
    CURLcode code = curl_easy_perform(curl_);
    int32_t result = static_cast<int32_t>(code);
    char* ip = nullptr;
    // The text belongs to the libcurl handle and changes with its next transfer, so it is copied
    // for GetServerIP. The copy is shared and holds the address of the latest libcurl transfer of
    // any request.
    if (curl_easy_getinfo(curl_, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip && *ip)
        snprintf(State().lastCurlAddress, sizeof(State().lastCurlAddress), "%s", ip);
    // CURLE_OK says only that the exchange was completed, so the HTTP status decides. A server
    // that honours the range answers 206, which has to count as success like 200; a 404 is
    // returned as 404.
    if (code == CURLE_OK) result = curlStatus_ >= 200 && curlStatus_ <= 299 ? 0 : curlStatus_;
    if (callback) callback->OnHttpEvent(2, result);
    return result;
}

int32_t KHttpRequestImpl::WinHttpTransfer(const std::wstring& url, Zel::IKWrite* out, IHttpCallBack* callback) {
    currentWinHttp_ = 1;
    TransportState& s = State();
    // The code, often GetLastError(), is read before the callback runs and before the handles are
    // closed, either of which could change it.
    auto fail = [&](int32_t code) {
        if (callback) callback->OnHttpEvent(2, code);
        return code;
    };
    // SetRequestProxy copies other proxies to the shared WinHTTP settings at once, but a SOCKS
    // proxy gets there only here, when WinHTTP is really tried.
    if (proxySet_ && socks_) CopyProxyToWinHttp(proxyHost_, proxyUser_, proxyPassword_);

    wchar_t host[256] = {};
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof(parts);
    // Only the host gets a buffer. The other parts are not handed back as text, which is why the
    // path is cut out of the URL by hand below.
    parts.lpszHostName = host;
    parts.dwHostNameLength = 256;
    if (!s.crack(url.c_str(), 0, ICU_ESCAPE, &parts)) return fail(static_cast<int32_t>(GetLastError()));
    size_t at = url.find(host);
    if (host[0] == 0 || at == std::wstring::npos) return fail(kHttpCrackFailed);
    std::wstring path = url.substr(at + wcslen(host));
    // What follows the host may start with the port. From "host:8080/a/b.dat" the rest is
    // ":8080/a/b.dat"; it begins with the port that was parsed, so "/a/b.dat" remains.
    if (!path.empty() && path[0] == L':') {
        wchar_t port[16];
        swprintf(port, 16, L":%d", parts.nPort);
        if (path.compare(0, wcslen(port), port) == 0) path = path.substr(wcslen(port));
    }
    // A URL that ends with the host asks for the root, since a request needs some path.
    if (path.empty()) path = L"/";

    // Set up before the first handle is opened, so each early return below closes whatever is open
    // by then.
    Handles handles{&session_, &connection_, &request_};
    bool named = s.proxyNamed != 0;
    session_ = s.open(host, named ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_NO_PROXY,
                      named ? s.proxyHost.c_str() : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    if (!session_) return fail(kHttpOpenFailed);
    connection_ = s.connect(session_, host, parts.nPort, 0);
    if (!connection_) return fail(kHttpConnectFailed);
    request_ = s.openRequest(connection_, L"GET", path.c_str(), L"HTTP/1.1", WINHTTP_NO_REFERER,
                             WINHTTP_DEFAULT_ACCEPT_TYPES, parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (!request_) return fail(kHttpRequestFailed);
    // The proxy's name and password are options of the request handle, so they have to wait until
    // it exists and must be set before it is sent.
    if (named) {
        s.setOption(request_, WINHTTP_OPTION_PROXY_USERNAME, const_cast<wchar_t*>(s.proxyUser.c_str()),
                    static_cast<DWORD>(s.proxyUser.size() + 1));
        s.setOption(request_, WINHTTP_OPTION_PROXY_PASSWORD, const_cast<wchar_t*>(s.proxyPassword.c_str()),
                    static_cast<DWORD>(s.proxyPassword.size() + 1));
    }
    s.setTimeouts(request_, timeouts_.resolveMs, timeouts_.connectMs, timeouts_.sendMs, timeouts_.receiveMs);
    // The receive time-out alone does not bound the wait for the response headers.
    DWORD headerWait = static_cast<DWORD>(timeouts_.receiveMs);
    s.setOption(request_, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headerWait, sizeof(headerWait));
    s.addHeaders(request_, L"UserAgent:Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.0;)", static_cast<DWORD>(-1),
                 WINHTTP_ADDREQ_FLAG_ADD);
    if (extraHeaderSet_) s.addHeaders(request_, extraHeader_.c_str(), static_cast<DWORD>(-1), WINHTTP_ADDREQ_FLAG_ADD);
    if (!s.send(request_, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
        return fail(static_cast<int32_t>(GetLastError()));
    if (!s.receive(request_, nullptr)) return fail(static_cast<int32_t>(GetLastError()));

    DWORD status = 0, size = sizeof(status);
    int32_t result = 0;
    if (s.queryHeaders(request_, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                       &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        // Another status does not end the transfer: the body is still read and written, and the
        // status is returned at the end unless a later error replaces it.
        result = status == 200 ? 0 : static_cast<int32_t>(status);
        if (callback) callback->OnHttpEvent(3, static_cast<int32_t>(status));
    }
    DWORD length = 0;
    // The query before wrote its own size here, so it is set again.
    size = sizeof(length);
    bool lengthKnown = s.queryHeaders(request_, WINHTTP_QUERY_CONTENT_LENGTH | WINHTTP_QUERY_FLAG_NUMBER,
                                      WINHTTP_HEADER_NAME_BY_INDEX, &length, &size, WINHTTP_NO_HEADER_INDEX) != 0;
    // A response without a length, such as a chunked one, reports 0, and the check for a cut body
    // is then left out.
    if (callback) callback->OnHttpEvent(4, lengthKnown ? static_cast<int32_t>(length) : 0);

    // The body comes in chunks of kBodyChunk filled from what WinHTTP has buffered: one
    // write and one progress event per chunk, since each call costs a trip through the
    // system under Wine; the buffer is the same for the whole body.
    std::vector<char> chunk(kBodyChunk);
    int64_t received = 0;
    for (bool more = true; more;) {
        DWORD filled = 0, error = 0;
        bool failed = false;
        // Runs until the chunk is full, the body ends or a call fails. A body of 150,000 bytes is
        // written as 65,536, 65,536 and 18,928.
        while (filled < kBodyChunk) {
            DWORD available = 0, got = 0;
            failed = !s.queryData(request_, &available);
            // Asked for the rest of the chunk, not for what is said to be available: Wine's
            // WinHTTP says only what its own buffer of a few KiB holds.
            if (!failed && available > 0) failed = !s.read(request_, chunk.data() + filled, kBodyChunk - filled, &got);
            // Read at once, because the write and the callbacks below may change the thread's last
            // error.
            if (failed) error = GetLastError();
            if (failed || got == 0) {
                more = false;
                break;
            }
            filled += got;
        }
        // What was read before a failure is still written first, and only then is the error
        // reported. A body that ends exactly on a chunk border leaves nothing here.
        if (filled > 0) {
            DWORD written = 0;
            // A missing output gives E_POINTER and so ends as a write error at the first data.
            HRESULT hr = out ? out->Write(chunk.data(), filled, &written) : E_POINTER;
            if (FAILED(hr) || written != filled) {
                result = kCurlWriteError;
                if (callback) callback->OnHttpEvent(2, result);
                break;
            }
            received += filled;
            if (callback) callback->OnHttpEvent(1, static_cast<int32_t>(received));
        }
        if (failed) {
            result = static_cast<int32_t>(error);
            if (callback) callback->OnHttpEvent(2, result);
            break;
        }
        // With 1,000 bytes announced and 600 received the result becomes a connection error. An
        // error status such as 404 is kept, as it says more than the cut.
        if (!more && lengthKnown && received < static_cast<int64_t>(length) &&
            (result == 0 || (result >= 200 && result <= 299))) {
            // A body that ends before its announced length was cut, though the read ended cleanly.
            result = kWinHttpConnectionError;
            if (callback) callback->OnHttpEvent(2, result);
        }
    }
    // Only now do the other successful statuses, such as 206, become 0.
    if (result >= 200 && result <= 299) result = 0;
    return result;
}

// Type 5 is SOCKS5 and anything else is treated as an HTTP proxy. Returns 1 only if libcurl
// accepted the type, the address and the credentials.
int32_t KHttpRequestImpl::CurlSetProxy(int32_t type) {
    if (!curl_) return 0;
    if (curl_easy_setopt(curl_, CURLOPT_PROXYTYPE, type == 5 ? static_cast<long>(CURLPROXY_SOCKS5) : static_cast<long>(CURLPROXY_HTTP)) !=
        CURLE_OK)
        return 0;
    if (curl_easy_setopt(curl_, CURLOPT_PROXY, proxyAnsi_.c_str()) != CURLE_OK) return 0;
    // No user name: no credentials at all. An empty text would make libcurl offer a SOCKS5
    // proxy the user/password method with empty ones, which a proxy that wants them refuses.
    if (curl_easy_setopt(curl_, CURLOPT_PROXYUSERPWD,
                         proxyCredentialsAnsi_.empty() ? nullptr : proxyCredentialsAnsi_.c_str()) != CURLE_OK)
        return 0;
    return 1;
}

int32_t STDMETHODCALLTYPE KHttpRequestImpl::SetRequestProxy(int32_t type, const wchar_t* host, int32_t port,
                                                            const wchar_t* user, const wchar_t* password) {
    TransportSetUp();
    // Without a host nothing is changed, so a proxy set earlier stays in force.
    if (!host || !*host) return 0;
    wchar_t portText[16];
    swprintf(portText, 16, L":%d", port);
    proxyHost_ = std::wstring(host) + portText;
    // A null or empty name or password leaves the one already held.
    if (user && *user) proxyUser_ = user;
    if (password && *password) proxyPassword_ = password;
    proxySet_ = 1;
    proxyAnsi_ = ToAnsi(proxyHost_);
    if (proxyUser_.empty())
        proxyCredentialsAnsi_.clear();
    else
        proxyCredentialsAnsi_ = ToAnsi(proxyUser_) + ":" + ToAnsi(proxyPassword_);
    if (type == 5) {
        socks_ = 1;
        CurlSetProxy(5);
    } else {
        socks_ = 0;
        CurlSetProxy(1);
        // An HTTP proxy is given to both transports, because either of them may end up making the
        // transfer.
        CopyProxyToWinHttp(proxyHost_, proxyUser_, proxyPassword_);
    }
    return 1;
}

// There are two ways to an answer. After a WinHTTP transfer the host of the URL is looked up by
// name, which gives the server even behind a proxy; after a libcurl transfer the address noted by
// CurlTransfer is returned.
int32_t STDMETHODCALLTYPE KHttpRequestImpl::GetServerIP(wchar_t* out, const wchar_t* url) {
    if (!out) return 0;
    std::wstring u = url ? url : L"";
    if (currentWinHttp_ && u.size() > 7 && _wcsnicmp(u.c_str(), L"http://", 7) == 0) {
        size_t slash = u.find(L'/', 7);
        if (slash == std::wstring::npos) return 0;
        std::string host = ToAnsi(u.substr(7, slash - 7));
        // The lookup takes a bare name, so a port after the host is cut off.
        size_t colon = host.find(':');
        if (colon != std::string::npos) host.resize(colon);
        // Winsock has to be started before any lookup, and once is enough for the process.
        static std::once_flag wsa;
        std::call_once(wsa, [] {
            WSADATA data;
            WSAStartup(MAKEWORD(2, 2), &data);
        });
        hostent* h = gethostbyname(host.c_str());
        if (!h || h->h_addrtype != AF_INET || !h->h_addr_list || !h->h_addr_list[0]) return 0;
        in_addr address;
        // Winsock owns the returned record and may reuse it at the next call, so the address is
        // copied out.
        memcpy(&address, h->h_addr_list[0], sizeof(address));
        std::wstring dotted = FromAnsi(inet_ntoa(address));
        wcsncpy(out, dotted.c_str(), kServerIpCapacity - 1);
        // wcsncpy writes no terminator when it has to cut the text.
        out[kServerIpCapacity - 1] = 0;
        return 1;
    }
    if (!curl_) return 0;
    std::wstring dotted = FromAnsi(State().lastCurlAddress);
    wcsncpy(out, dotted.c_str(), kServerIpCapacity - 1);
    out[kServerIpCapacity - 1] = 0;
    return 1;
}

// ---- browser proxy ----

bool ParseBrowserProxy(const std::wstring& value, int32_t* type, std::wstring* host, int32_t* port) {
    *type = 1;
    host->clear();
    *port = 0;
    if (value.empty()) return false;
    std::wstring text = value;
    for (auto& c : text) c = static_cast<wchar_t>(towlower(c));
    // The value is either one proxy for everything or a list by protocol.
    // "http=web:8080;https=sec:8081" gives the host "web" and the port 8080; "socks=s:1080" gives
    // type 5. "https=" cannot match here, because of its "s" before the equals sign.
    size_t at = text.find(L"http=");
    if (at != std::wstring::npos) {
        text = text.substr(at + 5);
    } else if ((at = text.find(L"socks=")) != std::wstring::npos) {
        text = text.substr(at + 6);
        *type = 5;
    }
    size_t semi = text.find(L';');
    if (semi != std::wstring::npos) text.resize(semi);
    size_t colon = text.find(L':');
    *host = text.substr(0, colon);
    if (colon != std::wstring::npos) *port = static_cast<int32_t>(wcstol(text.c_str() + colon + 1, nullptr, 10));
    // The host is filled in even when this is false for want of a port.
    return *port > 0;
}

// True means that a setting was found, not that it holds a usable port: the answer of
// ParseBrowserProxy is not passed on.
bool ReadBrowserProxy(int32_t* type, std::wstring* host, int32_t* port) {
    std::wstring value;
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0, KEY_READ,
                      &key) == ERROR_SUCCESS) {
        wchar_t buffer[1024] = {};
        // Registry texts need not end in a terminator, so one zeroed character is held back from
        // the size.
        DWORD size = sizeof(buffer) - sizeof(wchar_t), valueType = 0;
        if (RegQueryValueExW(key, L"ProxyServer", nullptr, &valueType, reinterpret_cast<BYTE*>(buffer), &size) ==
                ERROR_SUCCESS &&
            (valueType == REG_SZ || valueType == REG_EXPAND_SZ))
            value = buffer;
        RegCloseKey(key);
    }
    if (value.empty()) {
        *type = 1;
        host->clear();
        *port = 0;
        return false;
    }
    ParseBrowserProxy(value, type, host, port);
    return true;
}

// ---- KxDownloadFile ----

namespace {
// Gathers the transports' small blocks (WinHTTP's are 1,024 bytes) into 64 KiB writes: one
// system call per kilobyte is what made a download slow under load. A write that fails,
// here or at the final flush, fails the transfer as a write error.
class GatheringWrite : public Zel::IKWrite {
public:
    explicit GatheringWrite(Zel::IKWrite* target) : target_(target) {}
    HRESULT Write(const void* bytes, DWORD count, DWORD* written) override {
        if (written) *written = 0;
        // A failure is final: after it nothing more reaches the target, so no data can follow a
        // gap.
        if (failed_) return E_FAIL;
        const char* p = static_cast<const char*>(bytes);
        DWORD left = count;
        while (left > 0) {
            // Takes what still fits. With 1,048,000 bytes held, a block of 1,000 puts in 576,
            // flushes the full buffer and keeps the other 424.
            DWORD take = static_cast<DWORD>(sizeof(buffer_)) - used_;
            if (take > left) take = left;
            memcpy(buffer_ + used_, p, take);
            used_ += take;
            p += take;
            left -= take;
            if (used_ == sizeof(buffer_) && !Flush()) return E_FAIL;
        }
        if (written) *written = count;
        total_ += count;
        return S_OK;
    }
    bool Flush() {
        if (failed_) return false;
        if (used_ == 0) return true;
        DWORD done = 0;
        HRESULT hr = target_->Write(buffer_, used_, &done);
        failed_ = FAILED(hr) || done != used_;
        // Emptied after a failure as well; failed_ keeps the lost bytes from going unnoticed.
        used_ = 0;
        return !failed_;
    }
    uint64_t Total() const { return total_; }

private:
    // Not owned: the target has to live until after the last Flush.
    Zel::IKWrite* target_;
    // Writes of 1 MiB: under Wine each WriteFile is a trip to the server, whatever its size.
    char buffer_[1 << 20];
    DWORD used_ = 0;
    bool failed_ = false;
    uint64_t total_ = 0;
};
}  // namespace

KxDownloadFile::~KxDownloadFile() { FreeRequest(); }

int KxDownloadFile::CreateRequest() {
    // A new request starts clean: the old one goes, and its proxy, headers and time-outs with it.
    FreeRequest();
    request_ = new (std::nothrow) KHttpRequestImpl();
    return request_ ? 1 : 0;
}

void KxDownloadFile::FreeRequest() {
    if (request_) request_->Destroy(1);
    // Set to null so that a second call, or the destructor after an explicit one, does nothing.
    request_ = nullptr;
}

void KxDownloadFile::SetTimeouts(const HttpTimeouts& timeouts) {
    // The cast holds because CreateRequest makes the request a KHttpRequestImpl. Before
    // CreateRequest the call has no effect.
    if (request_) static_cast<KHttpRequestImpl*>(request_)->SetTimeouts(timeouts);
}

void KxDownloadFile::ApplyProxy(const KPROXY_SETTING& proxy) {
    if (!request_) return;
    // Method 2 uses the proxy from the settings, method 1 the browser's if that is enabled. Any
    // other method leaves the request without a proxy of its own.
    if (!(proxy.method == 2 || (proxy.method == 1 && proxy.browserEnable))) return;
    int32_t type = 1, port = 0;
    std::wstring host;
    if (proxy.method == 1) {
        // The browser's proxy without a port is still handed on: the request decides.
        ReadBrowserProxy(&type, &host, &port);
    } else {
        type = proxy.mode == 5 ? 5 : 1;
        // The length is bounded by the field, so a host that fills it without a terminator is not
        // read past its end.
        host.assign(proxy.host, wcsnlen(proxy.host, 81));
        port = static_cast<int32_t>(proxy.port);
    }
    SetProxyWithCredentials(request_, type, host, port, proxy);
}

void SetProxyWithCredentials(IHttpRequest* request, int32_t type, const std::wstring& host, int32_t port,
                             const KPROXY_SETTING& proxy) {
    std::wstring user(proxy.user, wcsnlen(proxy.user, 51));
    std::wstring password(proxy.password, wcsnlen(proxy.password, 51));
    request->SetRequestProxy(type, host.c_str(), port, user.c_str(), password.c_str());
    // The request has made its own copy by now, so this one is wiped.
    if (!password.empty()) SecureZeroMemory(&password[0], password.size() * sizeof(wchar_t));
}

int KxDownloadFile::DownloadToFile(const std::wstring& url, const std::wstring& path, int32_t* result) {
    if (!request_) {
        if (result) *result = kHttpNoRequest;
        return 0;
    }
    int32_t code = 0;
    {
        // The inner block ends the stream's life before the result is handed to the caller.
        Zel::CFileOutStream stream(path.c_str());
        uint32_t start = Zel::TickCount();
        totalSize_ = 0;
        if (!stream.IsOpen()) {
            // A file that cannot be opened counts as a write error, and the network is not used at
            // all.
            code = kCurlWriteError;
        } else {
            // Its buffer of 1 MiB is too big for the stack. If memory is short the blocks go to
            // the file directly.
            std::unique_ptr<GatheringWrite> gather(new (std::nothrow) GatheringWrite(&stream));
            Zel::IKWrite* out = gather ? static_cast<Zel::IKWrite*>(gather.get()) : &stream;
            code = request_->DownloadUrl(url.c_str(), out, this);
            // The last part-filled buffer reaches the file only here, so a full disk may show up
            // this late. An error from the transfer itself takes precedence.
            if (gather && !gather->Flush() && code == 0) code = kCurlWriteError;
        }
        if (code == 0) {
            // Unsigned subtraction holds across a wrap of the tick counter: from 4,294,967,000 to
            // 704 it gives 1,000.
            uint32_t elapsed = Zel::TickCount() - start;
            DWORD size = 0;
            stream.GetSize(&size);
            // The product needs 64 bits: 5,000,000 bytes times 1,000 is more than 32 bits hold.
            // Over 5,000 ms that is 1,000,000 bytes a second. With no time elapsed the old speed
            // is kept.
            if (elapsed) speed_ = static_cast<uint32_t>(static_cast<uint64_t>(size) * 1000 / elapsed);
        }
    }
    if (result) *result = code;
    return code == 0 ? 1 : 0;
}

int KxDownloadFile::GetServerIP(std::wstring* out, const std::wstring& url) {
    out->clear();
    if (!request_) return 0;
    wchar_t buffer[kServerIpCapacity] = {};
    int r = request_->GetServerIP(buffer, url.c_str());
    *out = buffer;
    return r;
}

// Event 1 carries the bytes so far, 2 a result, 3 the HTTP status and 4 the total size. Only event
// 1 is passed on; the others are stored.
int32_t STDMETHODCALLTYPE KxDownloadFile::OnHttpEvent(int32_t event, int32_t value) {
    switch (event) {
    case 1:
        if (callback_) {
            // Joins the progress with the total stored by event 4, which is 0 until one arrives.
            // The record lies on the stack and is valid only during the callback.
            int32_t record[3] = {2, totalSize_, value};
            UpdateEventData data{2, record, static_cast<int32_t>(sizeof(record))};
            callback_->OnDownloadError(9, &data);
        }
        break;
    case 2:
        lastResult_ = value;
        break;
    case 3:
        lastStatus_ = value;
        break;
    case 4:
        totalSize_ = value;
        break;
    default:
        break;
    }
    return 0;
}

}  // namespace LOGICAL
}  // namespace ZELUP
