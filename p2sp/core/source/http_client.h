// HttpSourceClient: one connection of one HTTP source, made on the source thread's stack.
// It asks its range, checks the answer, and writes the body at its file offset under the
// task's limits; everything it learns goes into the source record.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "connect.h"

namespace p2s {

struct SourceRecord;

class HttpSourceClient {
public:
    // Answers of ReadResponseHeader.
    enum { kHeaderOk = 3, kHeaderFailed = 5, kHeaderUnusable = 6, kHeaderRedirect = 7 };
    // Answers of ParseResponseHeader.
    enum { kParseOk = 0, kParseHttpError = 1, kParseRedirect = 2, kParseUnusable = 4 };
    static constexpr size_t kMaxHeaderChars = 16384;

    int Run(SourceRecord* source);
    bool Connect();
    bool SendRequest();
    int ReadResponseHeader();
    int ParseResponseHeader(const std::string& header);
    void FinishConnectionStats();
    static void StoreCookies(std::map<std::string, std::string>* cookies, const std::vector<std::string>& values);
    // The text as logged: the values of both authorisation lines as "******".
    static std::string MaskAuthorization(const std::string& text);
    // Field lookup of the response header; the "cut" form stops at the first ";".
    static std::string HeaderValue(const std::string& header, const std::string& name, bool cut);
    // Decimal digits that fit in 63 bits; false for anything else.
    static bool ParseSize(const std::string& text, uint64_t* value);

    const std::string& requestText() const { return request_; }
    const std::string& headerText() const { return header_; }
    uint64_t contentLength() const { return contentLength_; }
    int statusCode() const { return status_; }

private:
    void Log(int level, const wchar_t* chinese, const wchar_t* english, const std::wstring& a = std::wstring(),
             const std::wstring& b = std::wstring());
    void AppendProtocolLog(const std::string& text);
    int Body();
    int ChunkedBody();
    void ApplyRedirect(const std::string& location);
    bool RangeStartsWhereAsked(const std::string& contentRange) const;
    void Finish(int state);

    SourceRecord* s_ = nullptr;
    std::string url_;
    uint64_t contentLength_ = 0;
    int status_ = 0;
    std::string host_, path_;
    uint16_t port_ = 80;
    std::string request_, header_;
    uint64_t requestedEnd_ = 0, requestedLength_ = 0;
    int rangeAnswer_ = 0;
    int64_t lastModified_ = 0;
    uint64_t writePosition_ = 0;
    bool finished_ = false;
    uint64_t markedBytes_ = 0;  // bytes of the range whose blocks are marked fetched
    SocketReader reader_;       // of the control socket; its rest after a head is body
    std::vector<char> body_;    // the receive buffer of bodies the write cache lends no room to
    static constexpr size_t kBodyReceiveBytes = 262144;
    static constexpr int kLimitedReceiveBytes = 32768;
};

}  // namespace p2s
