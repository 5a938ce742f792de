/*
 * Opens, buffers and closes the TCP stream that the HTTP and SOCKS5 code reads and writes.
 * connect() works on a local handle and puts it into socket_ once it is connected, so a failed
 * attempt leaves the earlier connection in place. write() gathers bytes until the output buffer is
 * full or flushOutputBuffer() is called, so a request must be flushed before its answer is
 * awaited. read() empties the input buffer before it turns to the socket. The handle is atomic
 * because close() may take it away while the owning thread is in a call.
 */
#include "client_socket.h"

#include <ws2tcpip.h>

#include <cstring>

#include "net_diag.h"

namespace zavoupd {

ClientTCPSocket::ClientTCPSocket() {
    InitializeCriticalSection(&closeLock_);
    WSADATA data;
    // Remembered so that the destructor calls WSACleanup only for a startup that succeeded.
    winsock_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
}

ClientTCPSocket::~ClientTCPSocket() {
    // The socket has to go before Winsock is shut down, and the lock last, since close() enters
    // it.
    close();
    if (winsock_) WSACleanup();
    DeleteCriticalSection(&closeLock_);
}

bool ClientTCPSocket::connect(const char* host, int port, volatile char* cancel) {
    if (!host || port <= 0 || port > 65535) return false;
    hostent* he = gethostbyname(host);
    if (!he || he->h_addrtype != AF_INET || !he->h_addr_list || !he->h_addr_list[0]) {
        lastError_ = WSAGetLastError();
        return false;
    }
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(u_short(port));
    // The AF_INET check above guarantees a four-byte address.
    memcpy(&addr.sin_addr, he->h_addr_list[0], 4);

    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        lastError_ = WSAGetLastError();
        return false;
    }
    // Milliseconds. Each new socket starts with these values, so a caller of setTimeouts() must
    // repeat it after a reconnect.
    DWORD timeout = 60000;
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout), sizeof timeout);
    // Output is already gathered in output_, so a flushed piece need not wait in the stack for
    // more data.
    BOOL noDelay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&noDelay), sizeof noDelay);

    bool ok;
    if (!cancel) {
        ok = ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        if (!ok) lastError_ = WSAGetLastError();
    } else {
        ok = connectCancellable(s, addr, cancel);
    }
    if (!ok) {
        closesocket(s);
        return false;
    }
    // Drops the old connection together with its buffered bytes, which must not leak into the new
    // stream; it also sets lastError_ to 0.
    close();
    socket_.store(s);
    return true;
}

// Starts the connect in non-blocking mode and polls for its result, looking at the cancel byte
// between polls. The caller closes the socket on failure.
bool ClientTCPSocket::connectCancellable(SOCKET s, const sockaddr_in& addr, volatile char* cancel) {
    if (*cancel == 1) return false;
    u_long nonBlocking = 1;
    if (ioctlsocket(s, FIONBIO, &nonBlocking) != 0) {
        lastError_ = WSAGetLastError();
        return false;
    }
    if (::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        const int error = WSAGetLastError();
        // WSAEWOULDBLOCK only says that the connect is under way; other errors are final.
        if (error != WSAEWOULDBLOCK) {
            lastError_ = error;
            return false;
        }
        bool writable = false;
        // Counts steps of 200 ms, so 10000 ms allows 50 polls and a cancel is noticed within about
        // one step.
        for (DWORD waited = 0; waited < kCancellableConnectMs && !*cancel; waited += 200) {
            // select() overwrites the sets with its result, so they are filled anew for each poll.
            fd_set writeSet, failSet;
            FD_ZERO(&writeSet);
            FD_ZERO(&failSet);
            FD_SET(s, &writeSet);
            FD_SET(s, &failSet);
            timeval step = {0, 200 * 1000};
            const int n = select(0, nullptr, &writeSet, &failSet, &step);
            if (n < 0) {
                lastError_ = WSAGetLastError();
                return false;
            }
            // A refused connection shows in the failure set: no point waiting the full time.
            if (n > 0 && FD_ISSET(s, &failSet)) {
                int soError = 0;
                int len = sizeof soError;
                getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soError), &len);
                lastError_ = soError ? soError : WSAECONNREFUSED;
                return false;
            }
            if (n > 0 && FD_ISSET(s, &writeSet)) {
                writable = true;
                break;
            }
        }
        // A cancel during the wait ends here too and is reported as WSAETIMEDOUT.
        if (!writable) {
            lastError_ = WSAETIMEDOUT;
            return false;
        }
    }
    // read() and flushOutputBuffer() count on blocking calls, so the mode must be restored before
    // the socket is handed over.
    u_long blocking = 0;
    if (ioctlsocket(s, FIONBIO, &blocking) != 0) {
        lastError_ = WSAGetLastError();
        return false;
    }
    return true;
}

// Success means buffered, not sent. With an empty buffer, 5000 bytes send 4096 at once and leave
// 904 for flushOutputBuffer().
bool ClientTCPSocket::write(const void* bytes, size_t count) {
    const char* p = static_cast<const char*>(bytes);
    while (count) {
        size_t room = outputSize_ - outputCount_;
        size_t n = count < room ? count : room;
        memcpy(output_ + outputCount_, p, n);
        outputCount_ += n;
        p += n;
        count -= n;
        // Flushing as soon as the buffer is full leaves room for at least one byte in the next
        // round, so the loop always advances.
        if (outputCount_ == outputSize_ && !flushOutputBuffer()) return false;
    }
    return true;
}

bool ClientTCPSocket::flushOutputBuffer() {
    if (outputCount_ == 0) return true;
    const SOCKET s = socket_.load();
    const int sent = s == INVALID_SOCKET ? SOCKET_ERROR : netSend(s, output_, int(outputCount_));
    // A partial send counts as a failure: the stream is then cut inside a message, and the
    // buffered bytes are discarded, not kept for a retry.
    if (sent != int(outputCount_)) {
        lastError_ = sent == SOCKET_ERROR ? WSAGetLastError() : WSAEWOULDBLOCK;
        netDiag("ClientTCPSocket::flushOutputBuffer() - send(...) Error(%d)\n", lastError_);
        outputCount_ = 0;
        return false;
    }
    outputCount_ = 0;
    return true;
}

size_t ClientTCPSocket::takeBuffered(char* destination, size_t count) {
    // Counts are read once: a stopping thread may zero them while this runs.
    const size_t held = inputCount_, at = inputPos_;
    // Counts that do not fit together give 0 bytes instead of a wild copy. With 100 held, position
    // 90 and 20 wanted, 10 are moved.
    size_t n = held > at && held <= inputSize_ ? held - at : 0;
    if (n > count) n = count;
    memcpy(destination, input_ + at, n);
    inputPos_ = at + n;
    return n;
}

bool ClientTCPSocket::read(void* destination, size_t count) {
    char* d = static_cast<char*>(destination);
    int result = 1;
    // Decided once from the full request: 4096 bytes or more bypass the buffer, smaller reads fill
    // it and leave the surplus for the next call.
    const bool direct = count >= inputSize_;
    while (count) {
        const size_t n = takeBuffered(d, count);
        d += n;
        count -= n;
        if (!count) break;
        const SOCKET s = socket_.load();
        if (direct) {
            // Large reads go straight into the destination once the buffer is empty.
            result = s == INVALID_SOCKET ? SOCKET_ERROR : recv(s, d, count > 0x40000000 ? 0x40000000 : int(count), 0);
            if (result <= 0) break;
            d += result;
            count -= size_t(result);
        } else {
            inputPos_ = inputCount_ = 0;
            result = s == INVALID_SOCKET ? SOCKET_ERROR : recv(s, input_, int(inputSize_), 0);
            if (result <= 0) break;
            inputCount_ = size_t(result);
        }
    }
    if (count) {
        // A result of 0 means the peer closed in order, which is told apart from an error by
        // lastError_ being 0.
        lastError_ = result < 0 ? WSAGetLastError() : 0;
        netDiag("ClientTCPSocket::read(...) - recv(...) Return(%d), Error(%d)\n", result, lastError_);
        return false;
    }
    return true;
}

void ClientTCPSocket::close() {
    EnterCriticalSection(&closeLock_);
    // The exchange hands the handle to one caller only, so two threads closing together cannot
    // close it twice.
    const SOCKET s = socket_.exchange(INVALID_SOCKET);
    if (s != INVALID_SOCKET) closesocket(s);
    memset(input_, 0, sizeof input_);
    memset(output_, 0, sizeof output_);
    inputCount_ = inputPos_ = 0;
    outputCount_ = 0;
    // An error code must be fetched before closing, as it is lost here.
    lastError_ = 0;
    LeaveCriticalSection(&closeLock_);
}

// A connection closed by the peer counts as readable and so is not idle. Bytes already in input_
// are not considered.
bool ClientTCPSocket::isIdle() {
    const SOCKET s = socket_.load();
    if (s == INVALID_SOCKET) return false;
    fd_set readSet;
    FD_ZERO(&readSet);
    FD_SET(s, &readSet);
    timeval zero = {0, 0};
    return select(0, &readSet, nullptr, nullptr, &zero) == 0;
}

bool ClientTCPSocket::setTimeouts(DWORD sendMs, DWORD receiveMs) {
    const SOCKET s = socket_.load();
    if (s == INVALID_SOCKET) return false;
    return setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&sendMs), sizeof sendMs) == 0 &&
           setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&receiveMs), sizeof receiveMs) == 0;
}

}  // namespace zavoupd
