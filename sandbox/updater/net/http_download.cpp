/*
 * Probes a URL with HEAD, follows redirects to the final host and path, then downloads the body
 * into the store on several threads. prepare() must succeed before run(): it records the status,
 * length and path and creates the store that run() opens. The workers loop between getWork(),
 * fetchRange() and releaseWork(), passing each received block to the task manager through
 * onData(). They share one DownloadProgress with the supervising loop: workers raise the byte
 * count, the loop reports it and stores the callback's answer.
 */
#include "http_download.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "http_date.h"

namespace zavoupd {
namespace {

constexpr uint32_t kReadPart = 65536;
constexpr int kFetchAttempts = 5;

std::string toAnsi(const std::wstring& text) {
    if (text.empty()) return std::string();
    // The first call only measures, the second converts; a failed measurement gives an empty
    // string.
    const int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), int(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(size_t(n > 0 ? n : 0), '\0');
    if (n > 0) WideCharToMultiByte(CP_ACP, 0, text.c_str(), int(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

// Redirect targets are read as simplified-Chinese multi-byte text (code page 936).
std::wstring fromRedirectText(const std::string& text) {
    if (text.empty()) return std::wstring();
    const int n = MultiByteToWideChar(936, 0, text.c_str(), int(text.size()), nullptr, 0);
    std::wstring out(size_t(n > 0 ? n : 0), L'\0');
    if (n > 0) MultiByteToWideChar(936, 0, text.c_str(), int(text.size()), &out[0], n);
    return out;
}

// The offset at which a Content-Range value (" bytes N-M/T") starts, or -1.
int64_t contentRangeStart(const std::string& value) {
    size_t i = value.find("bytes");
    if (i == std::string::npos) return -1;
    i += 5;
    while (i < value.size() && value[i] == ' ') ++i;
    if (i >= value.size() || value[i] < '0' || value[i] > '9') return -1;
    int64_t v = 0;
    for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
        // Stops before v * 10 + 9 could exceed INT64_MAX.
        if (v > (INT64_MAX - 9) / 10) return -1;
        v = v * 10 + (value[i] - '0');
    }
    return i < value.size() && value[i] == '-' ? v : -1;
}

}  // namespace

bool splitHttpUrl(const wchar_t* url, std::string* host, int* port, std::string* path) {
    if (!url) return false;
    const std::wstring u = url;
    if (u.size() < 8) return false;
    // The search starts behind the seven scheme characters, so it finds the slash that ends the
    // host. That slash stays in the path; a URL without one is refused.
    const size_t slash = u.find(L'/', 7);
    if (slash == std::wstring::npos) return false;
    std::wstring hostPart = u.substr(7, slash - 7);
    int p = 80;
    const size_t colon = hostPart.find(L':');
    if (colon != std::wstring::npos) {
        const std::wstring digits = hostPart.substr(colon + 1);
        // Five digits keep p at 99999 or less, so the sum cannot overflow before the range check.
        // "host:8080" gives host "host" and port 8080.
        if (digits.empty() || digits.size() > 5) return false;
        p = 0;
        for (wchar_t c : digits) {
            if (c < L'0' || c > L'9') return false;
            p = p * 10 + (c - L'0');
        }
        if (p < 1 || p > 65535) return false;
        hostPart.resize(colon);
    }
    if (hostPart.empty()) return false;
    if (host) *host = toAnsi(hostPart);
    if (port) *port = p;
    if (path) *path = toAnsi(u.substr(slash));
    return true;
}

// --- block worker ---------------------------------------------------------------------------

KHttpBlockDownload::KHttpBlockDownload(DownloadProgress* progress, IKHttpTaskMgr* manager)
    : progress_(progress), manager_(manager) {}

// The wait has to be here, not in KThread: run() uses this class's members, which are gone by the
// time the base destructor runs.
KHttpBlockDownload::~KHttpBlockDownload() {
    InterlockedExchange(&stop_, 1);
    wait(INFINITE);
}

void KHttpBlockDownload::setServer(const char* host, int port, const char* extraHeaders, const ProxySettings* proxy) {
    host_ = host ? host : "";
    port_ = port;
    extraHeaders_ = extraHeaders ? extraHeaders : "";
    proxy_ = proxy ? *proxy : ProxySettings{};
}

// The values are stored before the thread exists, because run() reads them without a lock.
bool KHttpBlockDownload::start(const char* path, DWORD sendTimeoutSeconds, DWORD receiveTimeoutSeconds) {
    path_ = path ? path : "";
    sendTimeout_ = sendTimeoutSeconds;
    receiveTimeout_ = receiveTimeoutSeconds;
    return KThread::start();
}

void KHttpBlockDownload::stop() {
    InterlockedExchange(&stop_, 1);
    // Only the socket: the worker thread may be using the client's texts right now. It resets
    // the client itself once it sees the flag.
    client_.close();
}

bool KHttpBlockDownload::ensureConnected() {
    // An idle client is reused for the next range, which saves a connect; in any other state it is
    // reset and connected anew.
    if (client_.isIdle()) return true;
    client_.reset();
    if (!client_.connect(proxy_.type ? &proxy_ : nullptr, host_.c_str(), port_, nullptr)) return false;
    client_.setTimeouts(sendTimeout_ * 1000, receiveTimeout_ * 1000);
    return true;
}

HRESULT KHttpBlockDownload::fetchRange(HttpWorkItem* item, bool withRange) {
    if (!ensureConnected()) return E_FAIL;
    // A retry resumes behind the blocks already stored: startOffset 1048576 with bytesDone 131072
    // asks for "bytes=1179648-". The range has no end, so the worker reads until the manager says
    // its blocks are done.
    const uint64_t offset = item->startOffset + item->bytesDone;
    std::string headers;
    if (withRange) {
        char line[64];
        snprintf(line, sizeof line, "Range: bytes=%" PRIu64 "-\r\n", offset);
        headers = line;
    }
    headers += extraHeaders_;
    if (!client_.sendRequest(headers.c_str(), kHttpGet, path_.c_str(), int(path_.size()), int(headers.size())))
        return E_FAIL;
    int status = 0;
    int64_t length = 0;
    if (!client_.recvResponseHeader(nullptr, &status, nullptr, &length)) return E_FAIL;
    if (length < 0) {
        client_.close();
        return E_FAIL;
    }
    // A 200 answer carries the whole resource from byte 0, so for a ranged request it is usable
    // only when the asked offset is 0.
    if (status == 206 || status == 200) {
        // Data for another offset than asked would land in the wrong blocks: refuse it as a
        // server that refuses ranges.
        if (withRange && ((status == 200 && offset != 0) ||
                          (status == 206 && contentRangeStart(client_.contentRange()) != int64_t(offset)))) {
            client_.close();
            return E_ACCESSDENIED;
        }
        return receiveBody(item);
    }
    char drop[4096];
    // The body of any other answer is read and dropped, so that the next answer on this connection
    // starts at its own header. 10000 bytes go in reads of 4096, 4096 and 1808.
    for (int64_t left = length; left > 0;) {
        const size_t n = left > int64_t(sizeof drop) ? sizeof drop : size_t(left);
        if (!client_.read(drop, n)) break;
        left -= int64_t(n);
    }
    if (status == 404) return kHrFileNotFound;
    // A 403 to a ranged request counts as a refused range, which ends the worker unless the
    // manager accepts an unranged retry. Other statuses give E_FAIL and are tried again.
    if (status == 403 && withRange) return E_ACCESSDENIED;
    return E_FAIL;
}

HRESULT KHttpBlockDownload::receiveBody(HttpWorkItem* item) {
    const uint32_t B = item->blockSize ? item->blockSize : kPreferredBlockSize;
    if (block_.size() < B) block_.resize(B);
    uint64_t left = uint64_t(client_.contentLength());
    while (left > 0) {
        // Data reaches the manager in whole blocks; only the last piece of the body can be
        // shorter. With B = 65536 and 150000 bytes left, the pieces are 65536, 65536 and 18928.
        const uint32_t piece = left < B ? uint32_t(left) : B;
        for (uint32_t got = 0; got < piece;) {
            const uint32_t part = piece - got < kReadPart ? piece - got : kReadPart;
            if (!client_.read(block_.data() + got, part)) {
                client_.close();
                // A socket closed by stop() also makes the read fail, so the flag tells an abort
                // from a network error.
                return stop_ ? E_ABORT : E_FAIL;
            }
            got += part;
            // Several workers add to the same counter, so the addition must be atomic. Counting
            // per part keeps the progress moving within a large block.
            InterlockedExchangeAdd(&progress_->received, LONG(part));
            if (stop_ || progress_->lastResult == E_ABORT) return E_ABORT;
        }
        const HRESULT hr = manager_->onData(item, block_.data(), piece);
        if (hr != S_OK) return hr;
        left -= piece;
    }
    return S_OK;
}

int KHttpBlockDownload::run() {
    if (!progress_ || !manager_ || path_.empty()) return -1;
    HttpWorkItem item;
    while (!stop_ && manager_->getWork(&item)) {
        HRESULT hr = E_FAIL;
        bool withRange = true;
        bool endThread = false;
        for (int attempt = 0; attempt < kFetchAttempts && !stop_; ++attempt) {
            hr = fetchRange(&item, withRange);
            if (hr == S_OK || hr == S_FALSE) {
                if (hr == S_FALSE) client_.close();  // the rest of that answer is not wanted
                manager_->releaseWork(item);
                break;
            }
            // E_FAIL keeps the claim, so the next attempt continues at the item's bytesDone. After
            // five failures the worker ends and the range stays listed, where another worker can
            // split it while it spans more than one block.
            if (hr == E_FAIL) continue;
            manager_->releaseWork(item);
            if (hr == E_ACCESSDENIED && manager_->acceptUnrangedRetry(item)) {
                withRange = false;
                continue;
            }
            client_.reset();
            endThread = true;
            break;
        }
        if (endThread || hr < 0) break;
    }
    client_.reset();
    return 0;
}

// --- file download --------------------------------------------------------------------------

struct KHttpFileDownload::ProbeResult {
    int status = 0;
    int64_t contentLength = 0;
    std::string contentType;
    std::string location;
    SYSTEMTIME lastModified = {};
};

KHttpFileDownload::KHttpFileDownload() = default;

KHttpFileDownload::~KHttpFileDownload() {
    // manager_ holds a plain pointer to the store, so it goes first.
    manager_.reset();
    if (store_) store_->close();
    store_.reset();
}

void KHttpFileDownload::setProgressCallback(ProgressCallback callback, void* context) {
    callback_ = callback;
    context_ = context;
}

bool KHttpFileDownload::prepare(const ProxySettings* proxy, const wchar_t* url, const SYSTEMTIME* ifModifiedSince) {
    std::string host, path;
    int port = 80;
    if (!splitHttpUrl(url, &host, &port, &path)) return false;
    return probeWithRedirects(host, port, path, proxy, ifModifiedSince);
}

bool KHttpFileDownload::probe(const std::string& host, int port, const std::string& path,
                              const SYSTEMTIME* ifModifiedSince, ProbeResult* out) {
    HTTPClient client;
    bool connected = false;
    for (int attempt = 0; attempt < kConnectAttempts && !connected; ++attempt) {
        connected = client.connect(proxy_.type ? &proxy_ : nullptr, host.c_str(), port, &cancel_);
    }
    if (!connected) return false;
    std::string headers;
    if (ifModifiedSince) headers = "If-Modified-Since: " + formatHttpDate(*ifModifiedSince) + "\r\n";
    headers += extraHeaders_;
    if (!client.sendRequest(headers.c_str(), kHttpHead, path.c_str(), int(path.size()), int(headers.size())) ||
        !client.recvResponseHeader(&out->contentType, &out->status, &out->lastModified, &out->contentLength)) {
        client.reset();
        return false;
    }
    if (out->status == 301 || out->status == 302) {
        const size_t at = client.location().find("http://");
        if (at == std::string::npos) {
            client.reset();
            return false;
        }
        out->location = client.location().substr(at);
    }
    client.reset();
    return true;
}

bool KHttpFileDownload::probeWithRedirects(const std::string& startHost, int startPort, const std::string& startPath,
                                           const ProxySettings* proxy, const SYSTEMTIME* ifModifiedSince) {
    // Cleared first, so that a failed prepare() leaves run() refusing to start even after an
    // earlier success.
    probed_ = probeSucceeded_ = false;
    proxy_ = proxy && proxy->type ? *proxy : ProxySettings{};
    std::string host = startHost, path = startPath;
    int port = startPort;
    ProbeResult result;
    for (int redirects = 0;; ++redirects) {
        result = ProbeResult{};
        if (!probe(host, port, path, ifModifiedSince, &result)) return false;
        if (result.status != 301 && result.status != 302) break;
        // The check comes after the probe, so four redirects are followed and a fifth one fails:
        // five probes at most.
        if (redirects == kMaxRedirects) return false;
        const std::wstring target = fromRedirectText(result.location);
        if (!splitHttpUrl(target.c_str(), &host, &port, &path)) return false;
    }
    // Lengths the store cannot hold (or a negative one) are a broken answer.
    if (result.contentLength < 0 || result.contentLength > int64_t(INT32_MAX)) return false;
    status_ = result.status;
    contentType_ = result.contentType;
    contentLength_ = uint32_t(result.contentLength);
    lastModified_ = result.lastModified;
    path_ = path;
    host_ = host;
    port_ = port;
    probed_ = probeSucceeded_ = true;
    manager_.reset();
    store_.reset(new ZavoDownload());
    return true;
}

bool KHttpFileDownload::createTaskMgr() {
    // The manager reads block size and count from the store's mapped area when it is built, so the
    // store must be open by now.
    if (!store_ || !store_->isOpen()) return false;
    manager_.reset(new KDefaultHttpTaskMgr(store_.get(), blocksPerClaim_));
    return true;
}

void KHttpFileDownload::stopWorkers(std::vector<std::unique_ptr<KHttpBlockDownload>>& workers) {
    for (auto& w : workers) w->stop();
    // Up to 100 polls of 200 ms, about 20 seconds. Threads still running after that are waited for
    // without a limit when the worker objects are deleted.
    for (int i = 0; i < 100; ++i) {
        bool running = false;
        for (auto& w : workers) running = running || w->isRunning();
        if (!running) break;
        Sleep(200);
    }
}

HRESULT KHttpFileDownload::run() {
    if (target_.empty() || !probeSucceeded_ || !store_ || cancel_) return E_FAIL;
    // The workers keep a pointer to this local, so it is declared before them and outlives them on
    // every way out.
    DownloadProgress progress;
    progress.callback = callback_;
    progress.context = context_;

    // Not modified: nothing is fetched and the target is not opened. The callback gets one report
    // of a finished transfer, and its answer is not used.
    if (status_ == 304) {
        progress.total = progress.received = LONG(contentLength_);
        if (progress.callback) progress.callback(progress.context, contentLength_, contentLength_, 0);
        return S_OK;
    }
    if (status_ == 404) return kHrFileNotFound;
    if (status_ != 200) return E_FAIL;

    if (!store_->open(&lastModified_, target_.c_str(), path_.c_str(), contentLength_) || !createTaskMgr())
        return E_FAIL;
    onTaskMgrCreated();
    progress.total = LONG(contentLength_);
    // Bytes already in the store count as received, so a resumed transfer starts its progress
    // there.
    progress.received = LONG(store_->downloadedBytes());

    // One worker per preferred block, a started one included: a length of 2.5 blocks gives 2 + 1 =
    // 3. A proxy gets a single worker, and maxWorkers_ caps the number.
    int count = proxy_.type ? 1 : int(contentLength_ / kPreferredBlockSize) + 1;
    if (count > maxWorkers_) count = maxWorkers_;
    std::vector<std::unique_ptr<KHttpBlockDownload>> workers;
    for (int i = 0; i < count; ++i) {
        std::unique_ptr<KHttpBlockDownload> w(new KHttpBlockDownload(&progress, manager_.get()));
        w->setServer(host_.c_str(), port_, extraHeaders_.c_str(), proxy_.type ? &proxy_ : nullptr);
        if (!w->hasServer()) continue;
        // A worker whose thread did not start is dropped. If none is left, the loop below is
        // skipped and the state of the store decides the result.
        if (w->start(path_.c_str(), sendTimeout_, receiveTimeout_)) workers.push_back(std::move(w));
    }

    HRESULT stopped = S_OK;
    std::vector<HANDLE> handles;
    for (auto& w : workers) handles.push_back(w->handle());
    while (!workers.empty()) {
        if (cancel_) {
            stopWorkers(workers);
            onCancelled();
            break;
        }
        if (progress.callback) {
            const HRESULT answer =
                progress.callback(progress.context, uint32_t(progress.total), uint32_t(progress.received), 0);
            // Published for the workers, which end on E_ABORT. Any negative answer also stops them
            // from here and becomes the result if the store is incomplete.
            InterlockedExchange(&progress.lastResult, LONG(answer));
            if (answer < 0) {
                stopped = answer;
                stopWorkers(workers);
                onCancelled();
                break;
            }
        }
        bool running = false;
        for (auto& w : workers) running = running || w->isRunning();
        if (!running) break;
        // A supervision period, cut short when every worker has ended.
        WaitForMultipleObjects(DWORD(handles.size()), handles.data(), TRUE, 1000);
    }
    workers.clear();  // stop flags set, threads waited for, deleted

    // Only now is the store's state final, since no worker can write any more. A transfer
    // cancelled after its last block therefore still counts as complete.
    if (store_->isComplete()) {
        onStoreComplete();
    } else {
        // A failure status also closes the store; the loop below then picks the code up through
        // getStatus() and returns it.
        manager_->setStatus(stopped < 0 ? stopped : E_FAIL);
        onIncomplete();
    }
    HRESULT status = S_OK;
    while (!manager_->getStatus(&status)) {
        if (status < 0) {
            onIncomplete();
            onFinal();
            store_->close();
            return status;
        }
        Sleep(200);
    }
    onTransferEnd(true);
    onFinal();
    // A complete store that cannot become the target is no success.
    return store_->close() ? status : E_FAIL;
}

}  // namespace zavoupd
