// Every outbound TCP connection of the engine: the cap on simultaneous attempts, the proxy
// handshakes (HTTP, SOCKS4, SOCKS4A, SOCKS5), the receive under the global download limit
// and the byte and line readers of the source clients.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>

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
int RecvLimited(HANDLE stop, SOCKET* socket, void* buffer, int size, DWORD timeoutMs);
int ReadByte(SOCKET* socket);
int ReadLine(char* buffer, SOCKET* socket, int capacity);

// For tests: the count of attempts under way.
void SetConnectAttemptsForTests(LONG count);

}  // namespace p2s
