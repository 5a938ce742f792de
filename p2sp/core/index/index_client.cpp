/*
 * Posts one binary request message to the index host over HTTP/1.1 and decodes the answer into a
 * FileInfo. A query or commit method builds the message and stores the complete HTTP request as
 * bytes; Exchange then connects, sends it and hands each received piece to Feed until the status
 * is no longer pending. Feed gathers the header, then the body, and calls OnResponse, which sets
 * the final status. The request must therefore be built before Exchange runs, and since neither
 * the status nor the parsing state is reset, a second exchange needs a new object.
 */
#include "index_client.h"

#include <cstdlib>
#include <cstring>
#include <random>

#include "connect.h"
#include "engine_settings.h"
#include "http_client.h"
#include "p2s_env.h"
#include "p2s_sys.h"
#include "share_link.h"
#include "url.h"
#include "url_text.h"

namespace p2s {

namespace {

constexpr DWORD kSendMs = 30000;
constexpr DWORD kReceiveMs = 60000;

// The authority's user information ends at its last '@' (a password may hold one).
bool UserInfoSpan(const std::string& url, size_t* start, size_t* end) {
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) return false;
    *start = scheme + 3;
    size_t authorityEnd = url.find_first_of("/?#", *start);
    if (authorityEnd == std::string::npos) authorityEnd = url.size();
    const size_t at = url.rfind('@', authorityEnd == 0 ? 0 : authorityEnd - 1);
    if (at == std::string::npos || at < *start) return false;
    *end = at + 1;
    return true;
}

// Sends everything or fails; the time limit covers the whole send, not each piece.
bool SendAll(SOCKET* socket, const uint8_t* data, size_t length, DWORD ms) {
    const uint32_t until = TickMs() + ms;
    size_t sent = 0;
    while (sent < length) {
        // Read through the pointer on each pass, so a socket variable that has become zero ends
        // the send.
        if (!*socket) return false;
        const int piece = static_cast<int>(std::min<size_t>(length - sent, 65536));
        const int n = send(*socket, reinterpret_cast<const char*>(data + sent), piece, 0);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && WSAGetLastError() != WSAEWOULDBLOCK) return false;
        // The unsigned difference read as signed stays right when the 32-bit tick count wraps
        // between the two readings.
        const int32_t left = static_cast<int32_t>(until - TickMs());
        if (left <= 0) return false;
        fd_set writable;
        FD_ZERO(&writable);
        FD_SET(*socket, &writable);
        timeval tv{static_cast<long>(left / 1000), static_cast<long>((left % 1000) * 1000)};
        // A result of 0 is the time-out and a negative one an error; both end the send. Winsock
        // ignores the first argument.
        if (select(0, nullptr, &writable, nullptr, &tv) != 1) return false;
    }
    return true;
}

}  // namespace

bool HasUserInfo(const std::string& url) {
    size_t a, b;
    return UserInfoSpan(url, &a, &b);
}

std::string WithoutUserInfo(const std::string& url) {
    size_t a, b;
    if (!UserInfoSpan(url, &a, &b)) return url;
    return url.substr(0, a) + url.substr(b);
}

// Without a caller's variable the object uses its own slot. The destructor closes only that slot,
// so a socket in a shared variable is left for the variable's owner to close.
CP2SSocket::CP2SSocket(SOCKET* socketVariable) : socket_(socketVariable ? socketVariable : &ownSocket_) {}

CP2SSocket::~CP2SSocket() { CloseSocket(&ownSocket_); }

int CP2SSocket::BuildRequest(const std::string& url, const uint8_t* body, uint32_t length) {
    if (url.empty()) return -4;
    UrlParts parts;
    ParseUrl(url, &parts);
    host_ = parts.host;
    port_ = parts.port > 0 ? parts.port : 80;
    std::string head = "POST " + url + " HTTP/1.1\r\n";
    const EngineProxy& proxy = Engine().proxy;
    if (proxy.enabled && proxy.type == kProxyHttp && proxy.port != 0 && proxy.host[0] && proxy.user[0])
        head += "Proxy-Authorization: Basic " + Base64Text(std::string(proxy.user) + ":" + proxy.password) + "\r\n";
    head += "Content-Length: " + std::to_string(length) + "\r\nConnection: Keep-Alive\r\n\r\n";
    request_.assign(head.begin(), head.end());
    if (length) request_.insert(request_.end(), body, body + length);
    return 0;
}

void CP2SSocket::Exchange(HANDLE stop) {
    CloseSocket(socket_);
    NewSocket(socket_);
    // Non-blocking mode is what lets SendAll fall back to select with a deadline instead of
    // hanging inside send.
    if (*socket_) SetNonBlocking(*socket_);
    uint32_t address = 0;
    if (!*socket_ || ProxyConnect(host_.c_str(), socket_, stop, &address, static_cast<uint16_t>(port_),
                                  Engine().proxy) != 0) {
        status_ = kIndexNoConnection;
        return;
    }
    if (!SendAll(socket_, request_.data(), request_.size(), kSendMs)) {
        status_ = kIndexTransferFailed;
        return;
    }
    char chunk[1024];
    // Feed or OnResponse ends the loop by changing the status. The receive limit applies to each
    // wait, so a slow but steady answer may take longer in total.
    while (status_ == kIndexPending) {
        const int n = RecvWithTimeout(kReceiveMs, socket_, chunk, sizeof chunk, stop);
        if (n <= 0) {
            status_ = kIndexTransferFailed;  // error, time-out, or closed before the whole answer
            return;
        }
        Feed(chunk, static_cast<size_t>(n));
    }
}

// The state lives in members, so the answer may be split at any byte. announced_ is 0 while the
// header is read, the body length once it is known, and -1 after a refusal.
void CP2SSocket::Feed(const char* data, size_t length) {
    for (size_t i = 0; i < length && announced_ >= 0; ++i) {
        const char c = data[i];
        if (announced_ > 0) {
            body_.push_back(static_cast<uint8_t>(c));
            continue;
        }
        // With carriage returns dropped, the blank line that ends the header is simply two line
        // feeds in a row.
        if (c == '\r') continue;
        if (header_.size() >= kMaxHeaderChars) {
            announced_ = -1;
            break;
        }
        header_ += c;
        if (c == '\n' && lastWasLineFeed_) {
            // The announced length is the only sign of where the body ends, so an answer whose
            // length does not parse, is zero or exceeds kMaxAnnounced is refused.
            const std::string value = HttpSourceClient::HeaderValue(header_, "Content-Length", false);
            uint64_t announced = 0;
            if (!HttpSourceClient::ParseSize(value, &announced) || announced == 0 ||
                announced > static_cast<uint64_t>(kMaxAnnounced))
                announced_ = -1;
            else
                announced_ = static_cast<int64_t>(announced);
        }
        lastWasLineFeed_ = c == '\n';
    }
    if (announced_ < 0) {
        status_ = kIndexTransferFailed;
        return;
    }
    // Bytes beyond the announced length are not passed on. The pending check keeps later calls
    // from decoding the same body twice.
    if (announced_ > 0 && body_.size() >= static_cast<uint64_t>(announced_) && status_ == kIndexPending)
        OnResponse(body_.data(), static_cast<uint32_t>(announced_));
}

std::string CP2SClient::ServerUrl() {
    std::string host = Hosts().indexHost;
    int port = 80;
    const size_t colon = host.rfind(':');
    if (colon != std::string::npos) {
        const int given = atoi(host.c_str() + colon + 1);
        // "host:8080" gives port 8080; "host:0" and "host:70000" keep port 80. The suffix is cut
        // off in each case.
        if (given > 0 && given < 65536) port = given;
        host.resize(colon);
    }
    std::vector<uint32_t> addresses;
    // The second lookup runs only if the first gave no address. If both fail, the host name itself
    // goes into the URL.
    for (int attempt = 0; attempt < 2 && addresses.empty(); ++attempt) LookupHost(host.c_str(), &addresses);
    if (!addresses.empty()) {
        std::random_device device;
        const uint32_t pick = addresses[std::uniform_int_distribution<size_t>(0, addresses.size() - 1)(device)];
        in_addr a;
        a.s_addr = pick;
        host = inet_ntoa(a);
    }
    return "http://" + host + ":" + std::to_string(port) + "/sul";
}

// Only prepares the request; nothing is sent until Exchange is called.
int CP2SClient::Post(P2SCommand& command) {
    return BuildRequest(ServerUrl(), command.buffer(), command.length());
}

int CP2SClient::QueryByUrl(const std::string& url) {
    // A share link already carries the file's hash and size, so it is looked up by those. A
    // negative size is sent as 0.
    if (UrlKind(url) == kUrlShareLink) {
        ShareLinkInfo link;
        ParseShareLink(url, &link);
        return QueryByFileId(link.hash, static_cast<uint64_t>(link.fileSize < 0 ? 0 : link.fileSize));
    }
    P2SCommand command;
    command.SetQueryByUrl(WithoutUserInfo(url));
    return Post(command);
}

int CP2SClient::QueryByFileId(const std::string& fileIdText, uint64_t size) {
    P2SCommand command;
    command.SetQueryByFileId(fileIdText, size);
    return Post(command);
}

int CP2SClient::Commit() {
    P2SCommand command;
    command.SetCommit(info_);
    return Post(command);
}

// An empty or zero argument leaves its field as it was. Two hex digits make one byte, so a
// 32-character id becomes 16 bytes.
void CP2SClient::SetFileInfo(const std::string& fileIdText, const std::vector<unsigned char>& partHashes,
                             uint64_t size, uint64_t tValue) {
    if (!fileIdText.empty()) {
        std::vector<unsigned char> id(fileIdText.size() / 2);
        HexToBytes(fileIdText, id.data(), id.size());
        info_.F.value.Set(id.data(), id.size());
    }
    if (size) info_.Z.value = size;
    if (tValue) info_.T.value = tValue;
    if (!partHashes.empty()) info_.H.value.Set(partHashes.data(), partHashes.size());
}

void CP2SClient::GetFileInfo(std::string* fileIdText, uint64_t* size, uint64_t* tValue,
                             std::vector<unsigned char>* partHashes) {
    fileIdText->clear();
    *size = *tValue = 0;
    partHashes->clear();
    if (info_.F.value.size() != 16) return;
    *fileIdText = BytesToHex(info_.F.value.data(), 16);
    *size = info_.Z.value;
    *tValue = info_.T.value;
    const uint32_t h = info_.H.value.size();
    if (h > 0 && h % 16 == 0 && h <= 65536) partHashes->assign(info_.H.value.data(), info_.H.value.data() + h);
}

void CP2SClient::AddSource(const URL& source) {
    for (URL& known : info_.C.items)
        if (known.SameSource(source)) {
            // The newer entry replaces the whole older one in place, so the order of the list does
            // not change.
            known = source;
            return;
        }
    info_.C.items.push_back(source);
}

void CP2SClient::OnResponse(uint8_t* body, uint32_t length) {
    P2SAnswer answer;
    if (!answer.Parse(body, length, &info_)) {
        status_ = kIndexBadAnswer;
        return;
    }
    status_ = answer.result == kAnswerFound ? kIndexFound : answer.result == kAnswerNoRecord ? kIndexNoRecord
                                                                                              : kIndexBadAnswer;
}

}  // namespace p2s
