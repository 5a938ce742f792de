// One blocking TCP connection with a 4 KiB buffer each way. Owned by one thread; another
// thread may close() it to end a blocked receive, which is why closing takes a lock.
#pragma once

#include <winsock2.h>

#include <atomic>
#include <cstddef>

namespace zavoupd {

class ClientTCPSocket {
public:
    ClientTCPSocket();
    virtual ~ClientTCPSocket();
    ClientTCPSocket(const ClientTCPSocket&) = delete;
    ClientTCPSocket& operator=(const ClientTCPSocket&) = delete;

    // Resolves `host` (first IPv4 address) and connects; `cancel` (a byte another thread may
    // set to 1) makes the wait cancellable and bounded to 10 s. The new socket replaces the old.
    bool connect(const char* host, int port, volatile char* cancel);
    bool write(const void* bytes, size_t count);
    bool flushOutputBuffer();
    // Fills exactly `count` bytes; false when the connection fails or closes first.
    bool read(void* destination, size_t count);
    void close();
    // Open, and nothing to read right now.
    bool isIdle();
    bool isOpen() const { return socket_.load() != INVALID_SOCKET; }
    bool setTimeouts(DWORD sendMs, DWORD receiveMs);
    int lastError() const { return lastError_; }

    static constexpr size_t kBufferSize = 4096;
    static constexpr DWORD kCancellableConnectMs = 10000;

private:
    bool connectCancellable(SOCKET s, const sockaddr_in& addr, volatile char* cancel);
    // Moves up to `count` buffered input bytes to `destination`; gives how many.
    size_t takeBuffered(char* destination, size_t count);

    std::atomic<SOCKET> socket_{INVALID_SOCKET};
    int lastError_ = 0;
    char input_[kBufferSize];
    size_t inputSize_ = kBufferSize;
    size_t inputCount_ = 0;
    size_t inputPos_ = 0;
    char output_[kBufferSize];
    size_t outputSize_ = kBufferSize;
    size_t outputCount_ = 0;
    CRITICAL_SECTION closeLock_;
    bool winsock_ = false;
};

}  // namespace zavoupd
