// One exchange with the index server: the server's URL, one request message posted over
// HTTP/1.1, the answer read back into a FileInfo. A new client serves each exchange and
// belongs to one thread; another thread may close the socket in the shared socket variable
// to cut the exchange short.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "index_message.h"

namespace p2s {

// Client statuses after an exchange.
enum IndexStatus {
    kIndexFound = 0,
    kIndexNoRecord = -700,
    kIndexBadAnswer = -5,
    kIndexNoConnection = -2,
    kIndexTransferFailed = -7,
    kIndexNoHost = -3,
    kIndexPending = -1234,
};

class CP2SSocket {
public:
    static constexpr size_t kMaxHeaderChars = 2049;
    static constexpr int64_t kMaxAnnounced = 5242880;

    explicit CP2SSocket(SOCKET* socketVariable = nullptr);
    virtual ~CP2SSocket();
    CP2SSocket(const CP2SSocket&) = delete;
    CP2SSocket& operator=(const CP2SSocket&) = delete;

    // 0, or -4 for an empty URL.
    int BuildRequest(const std::string& url, const uint8_t* body, uint32_t length);
    // Runs the exchange; the outcome is the status.
    void Exchange(HANDLE stop);
    // Feeds answer bytes (the receive loop and tests).
    void Feed(const char* data, size_t length);

    int status() const { return status_; }
    const std::vector<uint8_t>& requestBytes() const { return request_; }
    const std::string& headerText() const { return header_; }

protected:
    virtual void OnResponse(uint8_t* body, uint32_t length) = 0;
    volatile int status_ = kIndexPending;
    SOCKET* socket_;
    SOCKET ownSocket_ = 0;

private:
    std::vector<uint8_t> request_;
    std::string header_;
    int64_t announced_ = 0;
    std::vector<uint8_t> body_;
    std::string host_;
    int port_ = 80;
    bool lastWasLineFeed_ = false;
};

class CP2SClient : public CP2SSocket {
public:
    explicit CP2SClient(SOCKET* socketVariable = nullptr) : CP2SSocket(socketVariable) {}

    // "http://ADDRESS:PORT/sul" of the configured index host ("host" or "host:port").
    static std::string ServerUrl();
    int QueryByUrl(const std::string& url);
    int QueryByFileId(const std::string& fileIdText, uint64_t size);
    int Commit();
    void SetFileInfo(const std::string& fileIdText, const std::vector<unsigned char>& partHashes, uint64_t size,
                     uint64_t tValue);
    // What the answer said. An "F" of other than 16 bytes counts as no answer, and an "H"
    // that is not whole 16-byte hashes or exceeds 65,536 bytes as no part hashes.
    void GetFileInfo(std::string* fileIdText, uint64_t* size, uint64_t* tValue, std::vector<unsigned char>* partHashes);
    void AddSource(const URL& source);
    FileInfo& info() { return info_; }

protected:
    void OnResponse(uint8_t* body, uint32_t length) override;

private:
    int Post(P2SCommand& command);
    FileInfo info_;
};

// The URL without its user information ("user:password@"): the index server never gets it.
std::string WithoutUserInfo(const std::string& url);
bool HasUserInfo(const std::string& url);

}  // namespace p2s
