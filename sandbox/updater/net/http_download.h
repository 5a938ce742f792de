// One URL into one file: KHttpFileDownload probes the resource with HEAD (redirects,
// If-Modified-Since), then fetches it in open-ended ranges on up to six KHttpBlockDownload
// threads into the resumable store, fed by the task manager.
#pragma once

#include <winsock2.h>  // before windows.h, which would bring the old winsock.h
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "http_client.h"
#include "kthread.h"
#include "proxy_settings.h"
#include "task_mgr.h"
#include "zavo_download.h"

namespace zavoupd {

using ProgressCallback = HRESULT(WINAPI*)(void* context, uint32_t total, uint32_t received, uint32_t reserved);

struct DownloadProgress {
    ProgressCallback callback = nullptr;
    void* context = nullptr;
    volatile LONG total = 0;     // the content length
    volatile LONG received = 0;  // raised by the workers as bytes arrive
    volatile LONG lastResult = 0;
};
#if defined(__i386__)
static_assert(sizeof(DownloadProgress) == 20 && offsetof(DownloadProgress, received) == 12, "i686 layout");
#endif

// http://host[:port]/path into its parts (host and path in the ANSI code page). The first seven
// characters are taken as the scheme; ports 1 to 65,535.
bool splitHttpUrl(const wchar_t* url, std::string* host, int* port, std::string* path);

constexpr HRESULT kHrFileNotFound = HRESULT(0x80070002);

class KHttpBlockDownload : public KThread {
public:
    KHttpBlockDownload(DownloadProgress* progress, IKHttpTaskMgr* manager);
    ~KHttpBlockDownload() override;

    void setServer(const char* host, int port, const char* extraHeaders, const ProxySettings* proxy);
    bool hasServer() const { return !host_.empty() && port_ <= 65536; }
    bool start(const char* path, DWORD sendTimeoutSeconds, DWORD receiveTimeoutSeconds);
    // Asks the thread to end, and closes its socket so a blocked receive ends now.
    void stop();

    int run() override;

    // One item's exchange: S_OK / S_FALSE (range finished early), E_FAIL (retry),
    // E_ACCESSDENIED (refused range), kHrFileNotFound, E_ABORT.
    HRESULT fetchRange(HttpWorkItem* item, bool withRange);

private:
    bool ensureConnected();
    HRESULT receiveBody(HttpWorkItem* item);

    DownloadProgress* progress_;
    IKHttpTaskMgr* manager_;
    HTTPClient client_;
    volatile LONG stop_ = 0;
    std::string path_;
    std::string extraHeaders_;
    ProxySettings proxy_ = {};
    std::string host_;
    int port_ = 0;
    DWORD sendTimeout_ = 60;
    DWORD receiveTimeout_ = 60;
    std::vector<char> block_;
};

class KHttpFileDownload {
public:
    KHttpFileDownload();
    virtual ~KHttpFileDownload();
    KHttpFileDownload(const KHttpFileDownload&) = delete;
    KHttpFileDownload& operator=(const KHttpFileDownload&) = delete;

    bool prepare(const ProxySettings* proxy, const wchar_t* url, const SYSTEMTIME* ifModifiedSince);
    void setProgressCallback(ProgressCallback callback, void* context);
    void setTargetPath(const wchar_t* target) { target_ = target ? target : L""; }
    HRESULT run();
    // May be called from another thread; the transfer stops at its next check.
    void cancel() { cancel_ = 1; }

    int status() const { return status_; }
    uint32_t contentLength() const { return contentLength_; }
    const SYSTEMTIME& lastModified() const { return lastModified_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const std::string& requestPath() const { return path_; }

    static constexpr int kMaxRedirects = 4;
    static constexpr int kConnectAttempts = 5;

protected:
    virtual bool createTaskMgr();
    virtual void onTaskMgrCreated() {}
    virtual void onCancelled() {}
    virtual void onIncomplete() {}
    virtual void onStoreComplete() {}
    virtual void onTransferEnd(bool /*success*/) {}
    virtual void onFinal() {}

    std::wstring target_;
    std::unique_ptr<ZavoDownload> store_;
    std::unique_ptr<IKHttpTaskMgr> manager_;
    ProgressCallback callback_ = nullptr;
    void* context_ = nullptr;
    std::string host_;
    int port_ = 80;
    ProxySettings proxy_ = {};
    bool probed_ = false;
    std::string path_;
    std::string extraHeaders_;
    std::string contentType_;
    int status_ = 0;
    uint32_t contentLength_ = 0;
    SYSTEMTIME lastModified_ = {};
    bool probeSucceeded_ = false;
    DWORD receiveTimeout_ = 60;
    DWORD sendTimeout_ = 60;
    int maxWorkers_ = 6;
    uint32_t blocksPerClaim_ = 80;
    volatile char cancel_ = 0;

private:
    struct ProbeResult;
    bool probe(const std::string& host, int port, const std::string& path, const SYSTEMTIME* ifModifiedSince,
               ProbeResult* out);
    bool probeWithRedirects(const std::string& host, int port, const std::string& path, const ProxySettings* proxy,
                            const SYSTEMTIME* ifModifiedSince);
    void stopWorkers(std::vector<std::unique_ptr<KHttpBlockDownload>>& workers);
};

}  // namespace zavoupd
