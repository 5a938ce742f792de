// HTTP/1.1 over ClientTCPSocket: GET and HEAD with absolute request URIs on kept-alive
// connections, directly or through an HTTP proxy (CONNECT, falling back to forwarding when the
// proxy refuses it with 400) or a SOCKS5 proxy. Bodies are read by the caller.
#pragma once

#include <winsock2.h>  // before windows.h, which would bring the old winsock.h
#include <windows.h>

#include <cstdint>
#include <string>

#include "client_socket.h"
#include "proxy_settings.h"

namespace zavoupd {

enum HttpMethod { kHttpGet = 0, kHttpHead = 1 };

// Bounds on what an answer's head may hold; a longer line or head fails the answer.
constexpr size_t kMaxHeaderLine = 8 * 1024;
constexpr size_t kMaxResponseHead = 64 * 1024;

class HTTPClient : public ClientTCPSocket {
public:
    HTTPClient() = default;
    ~HTTPClient() override = default;

    bool connect(const ProxySettings* proxy, const char* host, int port, volatile char* cancel);
    // `extra` holds whole header lines (each with its CR LF), or is null.
    bool sendRequest(const char* extra, int method, const char* path, int pathLength, int extraLength);
    bool recvResponseHeader(std::string* contentType, int* status, SYSTEMTIME* lastModified, int64_t* contentLength);
    void reset();

    // The request head sendRequest would send, without sending it.
    std::string buildRequest(const char* extra, int method, const char* path, int pathLength, int extraLength) const;
    // The CONNECT request for the stored host and port, as sent to an HTTP proxy.
    std::string buildConnectRequest() const;

    int status() const { return status_; }
    // As the server sent it; the caller checks the range it accepts.
    int64_t contentLength() const { return contentLength_; }
    const std::string& contentType() const { return contentType_; }
    const std::string& transferEncoding() const { return transferEncoding_; }
    const std::string& location() const { return location_; }
    const std::string& contentRange() const { return contentRange_; }
    const SYSTEMTIME& lastModified() const { return lastModified_; }
    const std::string& host() const { return host_; }
    int port() const { return port_; }
    const ProxySettings* proxy() const { return hasProxy_ ? &proxy_ : nullptr; }

private:
    bool proxyHandshake();
    bool connectTarget(volatile char* cancel);
    void clearAnswer();
    // One line up to and including CR LF, at most kMaxHeaderLine bytes.
    bool readLine(std::string* line, size_t* headBudget);

    std::string host_;
    int port_ = 0;
    int status_ = 0;
    int64_t contentLength_ = 0;
    std::string contentType_;
    std::string transferEncoding_;
    std::string location_;
    std::string contentRange_;
    SYSTEMTIME lastModified_ = {};
    ProxySettings proxy_ = {};
    bool hasProxy_ = false;
};

// One SOCKS5 handshake (RFC 1928, RFC 1929) over an HTTPClient's socket.
class Socks5Client {
public:
    Socks5Client(HTTPClient* client, const char* proxyHost, int proxyPort);
    // Offers method 2 with these credentials besides method 0.
    void addUserPassword(const char* user, const char* password);
    // 0 on success; -1 no connection to the proxy, -2 a method that was not offered, -4 failed
    // greeting or no acceptable method, -5 failed or impossible authentication, -6 failed CONNECT.
    int connect(const char* targetHost, int targetPort);

private:
    bool exchange(const unsigned char* request, size_t count, unsigned char* answer, size_t answerCount);

    std::string user_;
    std::string password_;
    std::string proxyHost_;
    int proxyPort_;
    HTTPClient* client_;
    int methodCount_ = 1;
    unsigned char methods_[255] = {0};
};

}  // namespace zavoupd
