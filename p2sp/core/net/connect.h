// Every outbound TCP connection of the engine: the cap on simultaneous attempts, the proxy
// handshakes (HTTP, SOCKS4, SOCKS4A, SOCKS5), the receive under the global download limit
// and the byte and line readers of the source clients.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <vector>

#include "rate_meter.h"

namespace p2s {

struct EngineProxy;

enum ProxyKind { kProxyNone = 0, kProxyHttp = 1, kProxySocks4 = 2, kProxySocks5 = 4, kProxySocks4a = 8 };
constexpr int kConnectAttemptLimit = 30;

int StartNetGlobals();
void SetGlobalDownloadLimit(int bytesPerSecond);
int GlobalDownloadLimit();
RateMeter& GlobalRateMeter();
LONG ConnectAttemptsUnderWay();

uint32_t ResolveHost(const char* host);
int ConnectLimited(HANDLE stop, uint32_t* address, SOCKET* socket, const char* host, uint16_t port);
int ProxyConnect(const char* host, SOCKET* socket, HANDLE stop, uint32_t* address, uint16_t port,
                 const EngineProxy& proxy);
// RecvWithTimeout's answers; -2 also when the stop event is set while the limit holds back.
int RecvLimited(HANDLE stop, SOCKET* socket, void* buffer, int size, DWORD timeoutMs);

// The reader of one connection: heads and control lines come out of large receives (one
// receive per byte is what made heads slow), and the bytes after a head stay buffered for
// the body. Cleared whenever its connection is replaced. Every wait watches the stop event.
class SocketReader {
public:
    explicit SocketReader(size_t capacity = 65536);
    void Clear() { begin_ = end_ = 0; }
    size_t Buffered() const { return end_ - begin_; }
    // A line without its line break (a CR before the LF dropped), cut at capacity - 1
    // characters (the rest is the next line); its length, or -1 when the connection ended,
    // failed, stayed silent for ms or was stopped first.
    int ReadLine(SOCKET* socket, HANDLE stop, DWORD ms, char* line, int capacity);
    // The buffered bytes first, then one receive under the global limit (RecvLimited's answers).
    int Read(SOCKET* socket, HANDLE stop, DWORD ms, void* out, int size);

private:
    int Fill(SOCKET* socket, HANDLE stop, DWORD ms);
    std::vector<char> buffer_;
    size_t begin_ = 0, end_ = 0;
};

// For tests: the count of attempts under way.
void SetConnectAttemptsForTests(LONG count);

}  // namespace p2s
