// The engine's HTTP GET: one request object with two transports, WinHTTP (loaded from the
// system folder at run time, preferred) and libcurl (the fallback, or first with a SOCKS
// proxy); and KxDownloadFile, which the stages use to fetch a URL into a file. A request is
// used by one thread at a time; the process-wide transport state is written by the stage thread.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "zel/streams.h"
#include "zellivx/zellive.h"

typedef void CURL;
struct curl_slist;

namespace ZELUP {
namespace LOGICAL {

class IHttpCallBack {
public:
    // 1 bytes so far, 2 result, 3 HTTP status, 4 total size. The answer is ignored.
    virtual int32_t STDMETHODCALLTYPE OnHttpEvent(int32_t event, int32_t value) = 0;

protected:
    ~IHttpCallBack() = default;
};

class IHttpRequest {
public:
    virtual int32_t STDMETHODCALLTYPE DownloadUrl(const wchar_t* url, Zel::IKWrite* out, IHttpCallBack* callback) = 0;
    virtual void STDMETHODCALLTYPE AddHeader(const wchar_t* header) = 0;
    virtual void STDMETHODCALLTYPE Destroy(int deleteFlag) = 0;
    virtual int32_t STDMETHODCALLTYPE SetRequestProxy(int32_t type, const wchar_t* host, int32_t port,
                                                      const wchar_t* user, const wchar_t* password) = 0;
    virtual int32_t STDMETHODCALLTYPE Reserved4() = 0;
    virtual int32_t STDMETHODCALLTYPE Reserved5() = 0;
    virtual int32_t STDMETHODCALLTYPE Reserved6() = 0;
    // `out` holds at least kServerIpCapacity characters.
    virtual int32_t STDMETHODCALLTYPE GetServerIP(wchar_t* out, const wchar_t* url) = 0;

protected:
    ~IHttpRequest() = default;
};
class IHttpRequest2 : public IHttpRequest {
protected:
    ~IHttpRequest2() = default;
};
constexpr int kServerIpCapacity = 64;

// Results of DownloadUrl besides 0, HTTP statuses and the transports' own codes.
constexpr int32_t kHttpCrackFailed = -8, kHttpOpenFailed = -2, kHttpConnectFailed = -3, kHttpRequestFailed = -4,
                  kHttpNoCurl = -11, kHttpNoRequest = -12;
constexpr int32_t kCurlWriteError = 23;
constexpr int32_t kWinHttpConnectionError = 12030;

// Time-outs of a transfer. Tests shorten them; the defaults are the product's.
struct HttpTimeouts {
    int resolveMs = 0;
    int connectMs = 10000;
    int sendMs = 20000;
    int receiveMs = 40000;
    long curlConnectS = 10;
    long curlTotalS = 900;
};
// The time-outs that new requests take.
void SetDefaultHttpTimeouts(const HttpTimeouts& timeouts);
HttpTimeouts DefaultHttpTimeouts();

// The sink of libcurl's callbacks.
class KBlockTaskHandler {
public:
    void Reset(Zel::IKWrite* out, IHttpCallBack* callback);
    bool WriteBlock(const void* data, size_t size);  // false: the transfer must end
    bool Progress(double total, double now);          // false: abort
    Zel::IKWrite* out = nullptr;
    IHttpCallBack* callback = nullptr;
    int stop1 = 0, stop2 = 0;
    int32_t rangeStart = 0, rangeEnd = 0;
    int32_t total = 0;
    int64_t written = 0;
    uint32_t sampleTick = 0;
    int64_t sampleBytes = 0;
    uint32_t sampleInterval = 1000;
};

class KHttpRequestImpl final : public IHttpRequest2 {
public:
    KHttpRequestImpl();
    int32_t STDMETHODCALLTYPE DownloadUrl(const wchar_t* url, Zel::IKWrite* out, IHttpCallBack* callback) override;
    void STDMETHODCALLTYPE AddHeader(const wchar_t* header) override;
    void STDMETHODCALLTYPE Destroy(int deleteFlag) override;
    int32_t STDMETHODCALLTYPE SetRequestProxy(int32_t type, const wchar_t* host, int32_t port, const wchar_t* user,
                                              const wchar_t* password) override;
    int32_t STDMETHODCALLTYPE Reserved4() override { return 0; }
    int32_t STDMETHODCALLTYPE Reserved5() override { return 1; }
    int32_t STDMETHODCALLTYPE Reserved6() override { return 1; }
    int32_t STDMETHODCALLTYPE GetServerIP(wchar_t* out, const wchar_t* url) override;

    void SetTimeouts(const HttpTimeouts& timeouts) { timeouts_ = timeouts; }
    // Which transport served the last request: 1 WinHTTP, 0 libcurl.
    int CurrentTransport() const { return currentWinHttp_; }

private:
    ~KHttpRequestImpl();
    int32_t CurlTransfer(const std::wstring& url, Zel::IKWrite* out, IHttpCallBack* callback);
    int32_t WinHttpTransfer(const std::wstring& url, Zel::IKWrite* out, IHttpCallBack* callback);
    int32_t CurlSetProxy(int32_t type);

    CURL* curl_ = nullptr;
    curl_slist* headers_ = nullptr;
    bool closeHeaderAdded_ = false;
    std::string urlAnsi_;
    char range_[128] = {};
    std::string proxyAnsi_, proxyCredentialsAnsi_;
    int32_t curlStatus_ = 0;
    KBlockTaskHandler handler_;
    void* session_ = nullptr;  // WinHTTP handles
    void* connection_ = nullptr;
    void* request_ = nullptr;
    std::wstring proxyHost_, proxyUser_, proxyPassword_;
    int proxySet_ = 0;
    std::string extraHeaderAnsi_;
    std::wstring extraHeader_;
    int extraHeaderSet_ = 0;
    int socks_ = 0;
    int currentWinHttp_ = 1;
    HttpTimeouts timeouts_;
};

// Process-wide transport state.
namespace HttpTransport {
// libcurl's global init, once per process and before any other libcurl call.
bool EnsureCurl();
// Loads WinHTTP when not yet loaded; true when all twelve functions resolved.
bool EnsureWinHttp();
bool WinHttpAvailable();
// Unloads WinHTTP and clears the process-wide proxy (Uninitialize).
void Shutdown();
// Tests: pretend that WinHTTP cannot be loaded.
void DisableWinHttpForTests(bool disabled);
}  // namespace HttpTransport

// The browser proxy text ("ProxyServer"): type 1 or 5, host and port. False without a port
// above 0 (host and port are still given).
bool ParseBrowserProxy(const std::wstring& text, int32_t* type, std::wstring* host, int32_t* port);
bool ReadBrowserProxy(int32_t* type, std::wstring* host, int32_t* port);
// Hands `request` the proxy at type, host and port with the record's user name and password
// (the password copy is wiped after).
void SetProxyWithCredentials(IHttpRequest* request, int32_t type, const std::wstring& host, int32_t port,
                             const KPROXY_SETTING& proxy);

class KxDownloadFile final : public IHttpCallBack {
public:
    KxDownloadFile() = default;
    ~KxDownloadFile();
    KxDownloadFile(const KxDownloadFile&) = delete;
    KxDownloadFile& operator=(const KxDownloadFile&) = delete;

    int CreateRequest();
    void FreeRequest();
    void ApplyProxy(const KPROXY_SETTING& proxy);
    // 1 when the result is 0.
    int DownloadToFile(const std::wstring& url, const std::wstring& path, int32_t* result);
    int GetServerIP(std::wstring* out, const std::wstring& url);
    int32_t STDMETHODCALLTYPE OnHttpEvent(int32_t event, int32_t value) override;

    void SetCallback(IKDownloadCallBack* callback) { callback_ = callback; }
    IHttpRequest2* Request() const { return request_; }
    uint32_t Speed() const { return speed_; }
    int32_t TotalSize() const { return totalSize_; }
    int32_t LastResult() const { return lastResult_; }
    int32_t LastStatus() const { return lastStatus_; }
    void SetTimeouts(const HttpTimeouts& timeouts);
    // Tests: a request of their own in place of the next CreateRequest's (owned from here on).
    void AdoptRequestForTests(IHttpRequest2* request) { FreeRequest(); request_ = request; }

private:
    IKDownloadCallBack* callback_ = nullptr;
    uint32_t speed_ = 0;
    int32_t totalSize_ = 0;
    int32_t lastResult_ = 0;
    int32_t lastStatus_ = 0;
    IHttpRequest2* request_ = nullptr;
};

}  // namespace LOGICAL
}  // namespace ZELUP
