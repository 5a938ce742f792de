/*
 * Connects to a host directly or through an HTTP or SOCKS proxy, and receives under a process-wide
 * speed limit. ProxyConnect picks the route, ConnectLimited holds one of a limited number of
 * attempt slots during lookup and connect, and a SOCKS handshake then runs on the connected
 * socket. SocketReader serves lines from its buffer and passes to RecvLimited once that is empty.
 * A limit set before StartNetGlobals is lost, since that call puts it back to 0.
 */
#include "connect.h"

#include "engine_settings.h"
#include "p2s_env.h"
#include "p2s_sys.h"
#include "p2s_text.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace p2s {
namespace {

volatile LONG g_attempts = 0;
volatile LONG g_downloadLimit = 0;

RateMeter& Meter() {
    static RateMeter meter(1);
    return meter;
}

bool Send(SOCKET* s, HANDLE stop, const std::string& bytes) {
    return SendWithTimeout(Timeouts().proxyMessageMs, s, bytes.data(), static_cast<int>(bytes.size()), stop) ==
           static_cast<int>(bytes.size());
}

// Reads exactly n reply bytes (never more: what follows is the tunnelled server's); false on
// any failure or a stop.
bool Read(SOCKET* s, HANDLE stop, unsigned char* out, int n) {
    for (int got = 0; got < n;) {
        const int r = RecvWithTimeout(Timeouts().lineByteMs, s, out + got, n - got, stop);
        if (r <= 0) return false;
        got += r;
    }
    return true;
}

bool Usable(uint32_t a) { return a != 0 && a != INADDR_NONE; }

std::string PortBytes(uint16_t port) {
    return std::string{static_cast<char>(port >> 8), static_cast<char>(port & 255)};
}

// The address is already in network byte order, as inet_addr returns it, so its bytes go out as
// they lie in memory.
std::string AddressBytes(uint32_t a) { return std::string(reinterpret_cast<const char*>(&a), 4); }

int Socks4(SOCKET* s, HANDLE stop, uint32_t target, const char* host, uint16_t port, const EngineProxy& proxy, bool byName) {
    std::string request = std::string{4, 1} + PortBytes(port);
    request += byName ? std::string{0, 0, 0, 1} : AddressBytes(target);
    request += std::string(proxy.user) + '\0';
    if (byName) request += std::string(host) + '\0';
    unsigned char reply[8];
    if (!Send(s, stop, request) || !Read(s, stop, reply, 8)) return -1;
    return reply[1] == 90 ? 0 : -1;
}

int Socks5(SOCKET* s, HANDLE stop, uint32_t target, const char* host, uint16_t port, const EngineProxy& proxy) {
    const size_t userLength = strlen(proxy.user);
    const bool withUser = userLength > 0;
    // Method 2, user and password, is offered only when a user is set; a proxy that picks it
    // unasked gets -1 below.
    const std::string greeting = withUser ? std::string{5, 2, 0, 2} : std::string{5, 1, 0};
    unsigned char choice[2];
    if (!Send(s, stop, greeting) || !Read(s, stop, choice, 2) || choice[0] != 5) return -1;
    if (choice[1] == 2 && withUser) {
        const size_t passwordLength = strlen(proxy.password);
        // ProxyConnect has already held user, password and, when it is sent, the host name to 255
        // bytes, so the one-byte lengths here cannot be cut.
        std::string auth = std::string{1, static_cast<char>(userLength)} + proxy.user;
        auth += static_cast<char>(passwordLength);
        auth += proxy.password;
        unsigned char status[2];
        if (!Send(s, stop, auth) || !Read(s, stop, status, 2) || status[1] != 0) return -1;
    } else if (choice[1] != 0) {
        return -1;
    }
    std::string request{5, 1, 0};
    if (Usable(target)) {
        request += '\1';
        request += AddressBytes(target);
    } else {
        request += '\3';
        request += static_cast<char>(strlen(host));
        request += host;
    }
    request += PortBytes(port);
    unsigned char head[4];
    if (!Send(s, stop, request) || !Read(s, stop, head, 4) || head[1] != 0) return -1;
    // The address and port that end the reply are not used but must be read off, or the caller
    // would take them for the server's first bytes. The longest name needs 255 + 2 of these 258
    // bytes.
    unsigned char rest[258];
    int length = 0;
    if (head[3] == 1) {
        length = 4;
    } else if (head[3] == 4) {
        length = 16;
    } else if (head[3] == 3) {
        if (!Read(s, stop, rest, 1)) return -1;
        length = rest[0];
    } else {
        return -1;
    }
    return Read(s, stop, rest, length + 2) ? 0 : -1;
}

}  // namespace

int StartNetGlobals() {
    const int result = NetworkStart();
    InterlockedExchange(&g_downloadLimit, 0);
    Meter().Reset(1);
    return result;
}

void SetGlobalDownloadLimit(int bytesPerSecond) { InterlockedExchange(&g_downloadLimit, bytesPerSecond); }
int GlobalDownloadLimit() { return static_cast<int>(InterlockedCompareExchange(&g_downloadLimit, 0, 0)); }
RateMeter& GlobalRateMeter() { return Meter(); }
LONG ConnectAttemptsUnderWay() { return InterlockedCompareExchange(&g_attempts, 0, 0); }
void SetConnectAttemptsForTests(LONG count) { InterlockedExchange(&g_attempts, count); }

uint32_t ResolveHost(const char* host) {
    if (!host || !*host) return INADDR_NONE;
    const unsigned long dotted = inet_addr(host);
    if (dotted != INADDR_NONE) return dotted;
    std::vector<uint32_t> addresses;
    return LookupHost(host, &addresses) ? addresses[0] : INADDR_NONE;
}

// Connects while holding an attempt slot. A usable *address skips the lookup; otherwise the
// address found is stored there, or 0 when there is none. Returns -2 when it gives up waiting for
// a slot, -4 without an address, else the connect's result.
int ConnectLimited(HANDLE stop, uint32_t* address, SOCKET* socket, const char* host, uint16_t port) {
    for (;;) {
        // Counting first and checking the result keeps two threads from both taking the last slot;
        // the one over the limit takes its count back. Every way out below this loop must release
        // the slot exactly once.
        if (InterlockedIncrement(&g_attempts) <= kConnectAttemptLimit) break;
        InterlockedDecrement(&g_attempts);
        if (IsNoHandle(stop) || WaitEvent(stop, 100)) return -2;
    }
    if (!Usable(*address)) *address = ResolveHost(host);
    if (!Usable(*address)) {
        InterlockedDecrement(&g_attempts);
        *address = 0;
        return -4;
    }
    if (*socket == 0) NewSocket(socket);
    const int result = ConnectWithTimeout(socket, *address, port, stop);
    InterlockedDecrement(&g_attempts);
    return result;
}

// A direct connect passes on ConnectLimited's codes, while every failure on the proxy route is -1.
// On that route *address receives the target's address, never the proxy's, and stays untouched for
// an HTTP proxy, where the target is not looked up.
int ProxyConnect(const char* host, SOCKET* socket, HANDLE stop, uint32_t* address, uint16_t port,
                 const EngineProxy& proxy) {
    const bool inUse = proxy.enabled && proxy.host[0] && proxy.port != 0;
    const int type = inUse ? proxy.type : kProxyNone;
    if (type == kProxyNone) return ConnectLimited(stop, address, socket, host, port);
    if (type != kProxyHttp && type != kProxySocks4 && type != kProxySocks4a && type != kProxySocks5) return -1;

    uint32_t target = INADDR_NONE;
    if (type != kProxyHttp) {
        target = ResolveHost(host);
        if (type == kProxySocks4 && !Usable(target)) return -1;
        // RFC 1928 and 1929 give each of these one length byte.
        if (type == kProxySocks5 && (strlen(proxy.user) > 255 || strlen(proxy.password) > 255 ||
                                     (!Usable(target) && strlen(host) > 255)))
            return -1;
    }
    uint32_t proxyAddress = 0;
    if (ConnectLimited(stop, &proxyAddress, socket, proxy.host, static_cast<uint16_t>(proxy.port)) != 0) return -1;
    int result = 0;
    switch (type) {
    case kProxyHttp:
        break;  // the requests carry absolute URLs
    case kProxySocks4:
        result = Socks4(socket, stop, target, host, port, proxy, false);
        break;
    case kProxySocks4a:
        result = Socks4(socket, stop, target, host, port, proxy, !Usable(target));
        break;
    default:
        result = Socks5(socket, stop, target, host, port, proxy);
        break;
    }
    if (result == 0 && Usable(target)) *address = target;
    return result;
}

int RecvLimited(HANDLE stop, SOCKET* socket, void* buffer, int size, DWORD timeoutMs) {
    for (;;) {
        // Read again on each pass, so raising or clearing the limit frees waiting callers at their
        // next pass.
        const int limit = GlobalDownloadLimit();
        if (limit == 0) break;
        const int64_t counted = Meter().Add(0, false);
        if (counted < limit) {
            // Near the limit the read shrinks to overshoot less: with a limit of 100000 and 90000
            // counted, the 10000 left are under 16384, so a 4096-byte read becomes 1024.
            if (size > 1024 && limit - counted < 16384) size = 1024;
            break;
        }
        if (IsNoHandle(stop) || WaitEvent(stop, 200)) return -2;
    }
    const int n = RecvWithTimeout(timeoutMs, socket, buffer, size, stop);
    if (n > 0) Meter().Add(n, true);
    return n;
}

SocketReader::SocketReader(size_t capacity) : buffer_(capacity) {}

// ReadLine calls this with the buffer drained, so the whole buffer is free. Bytes received here
// bypass RecvLimited and are neither held back nor counted.
int SocketReader::Fill(SOCKET* socket, HANDLE stop, DWORD ms) {
    if (begin_ == end_) begin_ = end_ = 0;
    if (end_ == buffer_.size()) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    const int n = RecvWithTimeout(ms, socket, buffer_.data() + end_, static_cast<int>(buffer_.size() - end_), stop);
    if (n > 0) end_ += static_cast<size_t>(n);
    return n;
}

// Returns the length without the line end, 0 for an empty line, or -1 when receiving ends first,
// with the part so far left in line. A long line comes in pieces: with capacity 5, "abcdef" gives
// "abcd" and then "ef".
int SocketReader::ReadLine(SOCKET* socket, HANDLE stop, DWORD ms, char* line, int capacity) {
    if (!line) return -1;
    if (capacity < 2) {
        if (capacity > 0) line[0] = 0;
        return 0;
    }
    int length = 0;
    for (;;) {
        while (begin_ < end_) {
            const char c = buffer_[begin_++];
            if (c == '\n') {
                if (length > 0 && line[length - 1] == '\r') --length;
                line[length] = 0;
                return length;
            }
            line[length++] = c;
            if (length == capacity - 1) {
                line[length] = 0;
                return length;
            }
        }
        if (Fill(socket, stop, ms) <= 0) {
            line[length] = 0;
            return -1;
        }
    }
}

int SocketReader::Read(SOCKET* socket, HANDLE stop, DWORD ms, void* out, int size) {
    if (size <= 0) return 0;
    // Fill may have taken bytes beyond the last line, and they must go out before the socket is
    // read again. The result may be shorter than size; it is not topped up from the socket.
    if (begin_ < end_) {
        const size_t n = std::min(static_cast<size_t>(size), end_ - begin_);
        std::memcpy(out, buffer_.data() + begin_, n);
        begin_ += n;
        return static_cast<int>(n);
    }
    return RecvLimited(stop, socket, out, size, ms);
}

}  // namespace p2s
