/*
 * Builds request heads, sends them over the inherited socket and parses the answer's head into the
 * fields behind the accessors. connect() stores the target and proxy first, because sendRequest()
 * needs them to reconnect when the kept connection has gone stale. Behind a proxy, each new
 * connection must pass proxyHandshake() before requests may be sent. The order for a caller is
 * connect(), sendRequest(), recvResponseHeader(), then reading the whole body, since leftover
 * bytes make the next sendRequest() see a connection that is not idle and open a new one.
 */
#include "http_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs.h"
#include "http_date.h"
#include "net_diag.h"

namespace zavoupd {
namespace {

// The rest of a header line after its colon, without the CR LF.
std::string valueAfterColon(const std::string& line, size_t colon) {
    // A blank after the colon stays in the value: "Content-Type: text/html" yields " text/html".
    size_t end = line.size();
    if (end >= 2 && line.compare(end - 2, 2, "\r\n") == 0) end -= 2;
    return colon + 1 < end ? line.substr(colon + 1, end - colon - 1) : std::string();
}

// A signed decimal number after optional blanks, as a 64-bit value (saturating), 0 when none.
int64_t scanLength(const std::string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        // Checked before multiplying, so that v * 10 + 9 cannot overflow; negating the saturated
        // value cannot either.
        if (v > (INT64_MAX - 9) / 10) {
            v = INT64_MAX;
            break;
        }
        v = v * 10 + (text[i] - '0');
    }
    return negative ? -v : v;
}

}  // namespace

void HTTPClient::clearAnswer() {
    status_ = 0;
    contentLength_ = 0;
    contentType_.clear();
    transferEncoding_.clear();
    location_.clear();
    contentRange_.clear();
    lastModified_ = SYSTEMTIME{};
}

void HTTPClient::reset() {
    clearAnswer();
    host_.clear();
    port_ = 0;
    proxy_ = ProxySettings{};
    hasProxy_ = false;
    close();
}

bool HTTPClient::connect(const ProxySettings* proxy, const char* host, int port, volatile char* cancel) {
    // Empties the stored host and proxy before the arguments are read, so neither argument may
    // point into this object's own host() or proxy().
    reset();
    host_ = host ? host : "";
    port_ = port;
    if (proxy && proxy->type != kProxyNone) {
        proxy_ = *proxy;
        // The proxy fields are fixed arrays used as C strings later, so each gets a terminator
        // whatever the caller supplied.
        proxy_.server[sizeof proxy_.server - 1] = 0;
        proxy_.user[sizeof proxy_.user - 1] = 0;
        proxy_.password[sizeof proxy_.password - 1] = 0;
        hasProxy_ = true;
    }
    if (!connectTarget(cancel)) {
        close();
        return false;
    }
    return true;
}

// The cancel byte covers the TCP connect only; the handshake after it is bounded by the socket
// timeouts.
bool HTTPClient::connectTarget(volatile char* cancel) {
    // Qualified calls are needed: HTTPClient::connect would reset the stored target and proxy.
    const bool ok = hasProxy_ ? ClientTCPSocket::connect(proxy_.server, int(proxy_.port), cancel)
                              : ClientTCPSocket::connect(host_.c_str(), port_, cancel);
    if (!ok) return false;
    if (hasProxy_ && !proxyHandshake()) {
        close();
        return false;
    }
    return true;
}

std::string HTTPClient::buildConnectRequest() const {
    char line[320];
    snprintf(line, sizeof line, "CONNECT %s:%d HTTP/1.1\r\n", host_.c_str(), port_);
    std::string request = line;
    if (hasProxy_ && proxy_.user[0]) {
        char credential[kBase64BufferSize] = {};
        const int n = snprintf(credential, sizeof credential, "%s:%s", proxy_.user, proxy_.password);
        int encoded = 0;
        // A credential that does not fit is sent empty.
        if (n < 0 || n >= int(sizeof credential) || base64Encode(n, credential, &encoded) < 0) encoded = 0;
        request += "Proxy-Authorization: Basic ";
        request.append(credential, size_t(encoded));
        request += "\r\n";
    }
    request +=
        "Accept: */*\r\n"
        "Content-Type: text/html\r\n"
        "Proxy-Connection: Keep-Alive\r\n"
        "Content-length: 0\r\n"
        "\r\n";
    return request;
}

// Brings a fresh proxy connection to the point where requests can follow. With an HTTP proxy,
// status() holds the answer to CONNECT until the next request.
bool HTTPClient::proxyHandshake() {
    if (!hasProxy_) return true;
    if (proxy_.type == kProxyHttp) {
        const std::string request = buildConnectRequest();
        const std::string host = host_;
        const int port = port_;
        if (!write(request.data(), request.size()) || !flushOutputBuffer()) return false;
        int status = 0;
        int64_t length = 0;
        if (!recvResponseHeader(nullptr, &status, nullptr, &length)) return false;
        char drop[128];
        // The body of the proxy's answer must be drained, or it would be taken for the start of
        // the next answer. A zero or negative length skips the loop.
        for (int64_t left = length; left > 0;) {
            const size_t n = left > int64_t(sizeof drop) ? sizeof drop : size_t(left);
            if (!read(drop, n)) return false;
            left -= int64_t(n);
        }
        if (status == 400 && !isIdle()) {
            // The proxy refused CONNECT and hung up: use it as a forwarding proxy, which the
            // absolute request URIs allow.
            close();
            if (!ClientTCPSocket::connect(proxy_.server, int(proxy_.port), nullptr)) return false;
        }
        host_ = host;
        port_ = port;
        // Other answers, such as 407, fail. The idle test also rejects a connection that was
        // closed or still has data waiting.
        return (status == 200 || status == 400) && isIdle();
    }
    if (proxy_.type == kProxySocks5) {
        Socks5Client socks(this, proxy_.server, int(proxy_.port));
        // Without a user name only method 0 is offered.
        if (proxy_.user[0]) socks.addUserPassword(proxy_.user, proxy_.password);
        return socks.connect(host_.c_str(), port_) >= 0;
    }
    return false;
}

std::string HTTPClient::buildRequest(const char* extra, int method, const char* path, int pathLength,
                                     int extraLength) const {
    std::string request = method == kHttpHead ? "HEAD " : "GET ";
    // A negative length means the text ends at its zero byte; a null path means the root.
    const std::string p = path ? std::string(path, pathLength < 0 ? strlen(path) : size_t(pathLength)) : "/";
    if (p.compare(0, 7, "http://") == 0) {
        request += p;
    } else {
        request += "http://" + host_;
        if (port_ != 80) request += ":" + std::to_string(port_);
        request += p;
    }
    request += " HTTP/1.1\r\n";
    const std::string e = extra ? std::string(extra, extraLength < 0 ? strlen(extra) : size_t(extraLength)) : "";
    // The caller's own Host line takes precedence; the search is case-sensitive.
    if (e.find("Host: ") == std::string::npos) request += "Host: " + host_ + "\r\n";
    request += "Connection: Keep-Alive\r\n";
    request += e;
    request += "\r\n";
    return request;
}

// Sends one request and reconnects first if needed. A failed send closes the connection and is not
// retried.
bool HTTPClient::sendRequest(const char* extra, int method, const char* path, int pathLength, int extraLength) {
    // Built before clearAnswer(), so path may point into location() when following a redirect.
    const std::string request = buildRequest(extra, method, path, pathLength, extraLength);
    clearAnswer();
    if (!isIdle()) {
        // A kept-alive connection that the server closed reads as readable.
        close();
        // A new proxy connection knows nothing of the earlier handshake, so it is repeated. These
        // connects cannot be cancelled.
        const bool ok = hasProxy_
                            ? ClientTCPSocket::connect(proxy_.server, int(proxy_.port), nullptr) && proxyHandshake()
                            : ClientTCPSocket::connect(host_.c_str(), port_, nullptr);
        if (!ok) {
            close();
            return false;
        }
    }
    if (!write(request.data(), request.size()) || !flushOutputBuffer()) {
        close();
        return false;
    }
    return true;
}

// The budget is shared by all lines of one head, so many short lines are bounded as well as one
// long line. A lone LF does not end a line.
bool HTTPClient::readLine(std::string* line, size_t* headBudget) {
    line->clear();
    char c;
    while (true) {
        if (line->size() >= kMaxHeaderLine || *headBudget == 0) return false;
        // Cheap despite the single byte, as read() serves it from the input buffer; body bytes
        // fetched along with the head stay there for the caller.
        if (!read(&c, 1)) return false;
        --*headBudget;
        line->push_back(c);
        if (c == '\n' && line->size() >= 2 && (*line)[line->size() - 2] == '\r') return true;
    }
}

bool HTTPClient::recvResponseHeader(std::string* contentType, int* status, SYSTEMTIME* lastModified,
                                    int64_t* contentLength) {
    // Old values are cleared before anything is read, so a failed answer cannot show those of the
    // previous one.
    clearAnswer();
    if (contentType) contentType->clear();
    if (status) *status = 0;
    if (lastModified) *lastModified = SYSTEMTIME{};
    if (contentLength) *contentLength = 0;

    size_t budget = kMaxResponseHead;
    std::string line;
    if (!readLine(&line, &budget)) {
        close();
        return false;
    }
    // The shortest accepted line is "HTTP/1.1 200" with its CR LF, exactly 14 bytes, which also
    // makes index 9 valid below.
    if (line.size() < 14) {
        netDiag("HTTPClient::recvResponseHeader(...) - Invalid status line!\n");
        return false;
    }
    if (line.compare(0, 9, "HTTP/1.0 ") != 0 && line.compare(0, 9, "HTTP/1.1 ") != 0) {
        netDiag("HTTPClient::recvResponseHeader(...) - Invalid HTTP version!\n");
        return false;
    }
    if (line[9] < '0' || line[9] > '9') {
        netDiag("HTTPClient::recvResponseHeader(...) - Invalid status code!\n");
        return false;
    }
    // Parsing stops at the first non-digit, so "200 OK" gives 200. The status is stored before the
    // headers are read and remains set if they fail.
    status_ = atoi(line.c_str() + 9);
    if (status) *status = status_;

    while (true) {
        if (!readLine(&line, &budget)) {
            close();
            return false;
        }
        if (line == "\r\n") break;
        // Searching from index 1 guarantees a nonempty name; lines without a colon are skipped.
        const size_t colon = line.find(':', 1);
        if (colon == std::string::npos) continue;
        // Names are compared case-sensitively, and a repeated header overwrites the earlier value.
        const std::string name = line.substr(0, colon);
        if (name == "Content-Length") {
            contentLength_ = scanLength(valueAfterColon(line, colon));
        } else if (name == "Content-Type") {
            contentType_ = valueAfterColon(line, colon);
        } else if (name == "Transfer-Encoding") {
            transferEncoding_ = valueAfterColon(line, colon);
        } else if (name == "Content-Range") {
            contentRange_ = valueAfterColon(line, colon);
        } else if (name == "Location") {
            std::string value = valueAfterColon(line, colon);
            const size_t at = value.find("http://");
            location_ = at == std::string::npos ? value : value.substr(at);
        } else if (line.size() > 15 && line.compare(0, 15, "Last-Modified: ") == 0) {
            // Index 14 is the blank after the colon, so the date text starts at 15. An unreadable
            // date leaves a zeroed time.
            if (!parseHttpDate(valueAfterColon(line, 14).c_str(), &lastModified_)) lastModified_ = SYSTEMTIME{};
        }
    }
    if (contentType) *contentType = contentType_;
    if (lastModified) *lastModified = lastModified_;
    if (contentLength) *contentLength = contentLength_;
    return true;
}

// --- SOCKS5 -------------------------------------------------------------------------------

Socks5Client::Socks5Client(HTTPClient* client, const char* proxyHost, int proxyPort)
    : proxyHost_(proxyHost ? proxyHost : ""), proxyPort_(proxyPort), client_(client) {}

void Socks5Client::addUserPassword(const char* user, const char* password) {
    user_ = user ? user : "";
    password_ = password ? password : "";
    // The array starts with method 0 and a count of 1, so this yields the list 0, 2.
    if (methodCount_ < 255) methods_[methodCount_++] = 2;
}

// One round trip: the flush is needed because the proxy answers only what has been sent, and the
// read waits for exactly answerCount bytes.
bool Socks5Client::exchange(const unsigned char* request, size_t count, unsigned char* answer, size_t answerCount) {
    return client_->write(request, count) && client_->flushOutputBuffer() && client_->read(answer, answerCount);
}

// Runs greeting, optional login and CONNECT in that fixed order. On success the stream stands at
// the first byte from the target.
int Socks5Client::connect(const char* targetHost, int targetPort) {
    if (!client_->isIdle()) {
        client_->close();
        // Calls the base class directly, since HTTPClient::connect would start another proxy
        // handshake.
        if (!client_->ClientTCPSocket::connect(proxyHost_.c_str(), proxyPort_, nullptr)) return -1;
    }
    unsigned char greeting[2 + 255];
    // With credentials the greeting is 5, 2, 0, 2: version, method count, then the methods.
    greeting[0] = 5;
    greeting[1] = static_cast<unsigned char>(methodCount_);
    memcpy(greeting + 2, methods_, size_t(methodCount_));
    unsigned char answer[4];
    if (!exchange(greeting, 2 + size_t(methodCount_), answer, 2) || answer[1] == 0xFF) return -4;
    if (answer[1] == 2) {
        // Each length is sent as a single byte, hence the limit of 255. Empty credentials also
        // fail here if the proxy picks method 2 unasked.
        if ((user_.empty() && password_.empty()) || user_.size() > 255 || password_.size() > 255) return -5;
        // User "ab" with password "c" is sent as 1, 2, 'a', 'b', 1, 'c'.
        std::string auth;
        auth += char(1);
        auth += char(user_.size());
        auth += user_;
        auth += char(password_.size());
        auth += password_;
        if (!exchange(reinterpret_cast<const unsigned char*>(auth.data()), auth.size(), answer, 2) || answer[1] != 0)
            return -5;
    } else if (answer[1] != 0) {
        return -2;
    }
    // The name is resolved on this machine and the proxy receives an IPv4 address, so the target
    // must be resolvable locally.
    hostent* he = targetHost ? gethostbyname(targetHost) : nullptr;
    if (!he || he->h_addrtype != AF_INET || !he->h_addr_list || !he->h_addr_list[0]) return -6;
    unsigned char request[10] = {5, 1, 0, 1};
    memcpy(request + 4, he->h_addr_list[0], 4);
    // The port goes high byte first: 8080 is sent as 0x1F, 0x90.
    request[8] = static_cast<unsigned char>((targetPort >> 8) & 0xFF);
    request[9] = static_cast<unsigned char>(targetPort & 0xFF);
    // Only four bytes are read at first, because the length of the rest depends on the address
    // type in the last of them.
    if (!exchange(request, sizeof request, answer, 4) || answer[1] != 0) return -6;
    unsigned char bound[255 + 2];
    size_t boundCount;
    if (answer[3] == 1) {
        // Address plus a two-byte port; for a name, the length byte read below comes first.
        boundCount = 4 + 2;
    } else if (answer[3] == 4) {
        boundCount = 16 + 2;
    } else if (answer[3] == 3) {
        unsigned char length = 0;
        if (!client_->read(&length, 1)) return -6;
        boundCount = size_t(length) + 2;
    } else {
        return -6;  // an address type we cannot skip leaves the stream out of step
    }
    // The bound address is not used but must be consumed, or its bytes would be read as the start
    // of the HTTP answer.
    if (!client_->read(bound, boundCount)) return -6;
    return 0;
}

}  // namespace zavoupd
