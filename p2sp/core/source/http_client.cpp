/*
 * Downloads one range of a file from an HTTP server for a source record, on a thread of its own
 * that works in step with the main thread. Run connects, waits for the go-ahead flag, sends the
 * request, judges the answer's head, waits for a second flag and then hands the body piece by
 * piece to the task's store or data callback. What it learns, such as size, cookies, file name and
 * status text, goes into the source record, which both threads read. Run has to come first, since
 * the other steps use the record it sets, and each of its exits passes through Finish.
 */
#include "http_client.h"

#include "connect.h"
#include "data_intake.h"
#include "download_task.h"
#include "engine_settings.h"
#include "p2s_digest.h"
#include "p2s_env.h"
#include "p2s_sys.h"
#include "share_link.h"
#include "source_client.h"
#include "source_table.h"
#include "url.h"
#include "url_text.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

namespace p2s {
namespace {

const wchar_t kTextFileDeleted[] = L"\x670d\x52a1\x5668\x6587\x4ef6\x5df2\x5220\x9664";          // 服务器文件已删除
const wchar_t kTextChanged[] = L"\x8d44\x6e90\x5185\x5bb9\x4e0d\x540c";                          // 资源内容不同
const wchar_t kTextNoResume[] = L"\x4e0d\x652f\x6301\x65ad\x70b9\x7eed\x4f20";                   // 不支持断点续传
const wchar_t kTextMaxConnections[] = L"\x5df2\x8fbe\x5230\x6700\x5927\x8fde\x63a5\x6570";       // 已达到最大连接数
const wchar_t kTextWebPage[] =
    L"\x8d44\x6e90\x5185\x5bb9\x4e0d\x540c\xff08\x670d\x52a1\x5668\x8fd4\x56de\x7f51\x9875\xff09";  // ...（服务器返回网页）

const char kUserAgent[] = "Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1; SV1)";
const char kGatewayAgent[] = "openwave/1.0";
// Added to the start of a range to get its last byte, which is inclusive, so a full piece is
// 1,048,577 bytes long. It also bounds the requests of a data callback on a kept connection, not
// just those through a gateway.
constexpr uint64_t kGatewayPiece = 1048576;
constexpr size_t kProtocolLogLimit = 131072;

std::string Trimmed(std::string text) {
    TrimText(&text);
    return text;
}

std::string Lower(std::string text) {
    ToLowerText(&text);
    return text;
}

std::string Decimal(uint64_t value) {
    char text[32];
    snprintf(text, sizeof text, "%" PRIu64, value);
    return text;
}

// scheme, host and port of a URL, for telling whether a redirect leaves the server.
std::string Origin(const std::string& url) {
    // Builds one comparable text, such as "http|host|8080". Scheme and host are lowered so that a
    // difference in case alone is no change of server, while another scheme or port on the same
    // host is one. A URL without "://" gets an empty scheme.
    UrlParts parts;
    ParseUrl(url, &parts);
    const size_t sep = url.find("://");
    std::string scheme = sep == std::string::npos ? std::string() : Lower(url.substr(0, sep));
    return scheme + "|" + Lower(parts.host) + "|" + Decimal(static_cast<uint64_t>(parts.port));
}

}  // namespace

bool HttpSourceClient::ParseSize(const std::string& text, uint64_t* value) {
    // Nineteen digits make at most 9,999,999,999,999,999,999, which still fits 64 unsigned bits,
    // so the loop below cannot wrap. The check after it then brings the range down to what a
    // signed 64-bit offset holds. On failure the caller's value stays as it was.
    if (text.empty() || text.size() > 19) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    *value = v;
    return true;
}

// Gives the first match of the name, without regard to case, up to the end of its line; an absent
// header and an empty one both give an empty text. The name is found anywhere in the text, so a
// caller that needs it at a line's start puts "\n" in front of it. With cut set, parameters after
// a semicolon go: "text/html; charset=x" becomes "text/html".
std::string HttpSourceClient::HeaderValue(const std::string& header, const std::string& name, bool cut) {
    const std::string text = Lower(header);
    const size_t at = text.find(Lower(name) + ":");
    if (at == std::string::npos) return std::string();
    // A position found in the lowered copy is used on the original, so lowering must keep the
    // length. A leading "\n" in the name is counted by name.size() too, which keeps this offset
    // right.
    const size_t from = at + name.size() + 1;
    size_t end = header.find('\n', from);
    if (end == std::string::npos) end = header.size();
    std::string value;
    for (size_t i = from; i < end; ++i)
        if (header[i] != '\r') value.push_back(header[i]);
    TrimText(&value);
    if (cut) {
        const size_t semi = value.find(';');
        if (semi != std::string::npos && semi != 0) value.resize(semi);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    }
    return value;
}

// Works line by line and keeps each line's own ending, so a masked request still reads as the one
// sent. Both SendRequest's task log and the protocol log pass through here, as a Basic credential
// is plain Base64 and would give the password away.
std::string HttpSourceClient::MaskAuthorization(const std::string& text) {
    std::string out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        end = end == std::string::npos ? text.size() : end + 1;
        std::string line = text.substr(start, end - start);
        for (const char* name : {"Authorization:", "Proxy-Authorization:"}) {
            if (StartsWithNoCase(line, name)) {
                const bool crlf = line.size() >= 2 && line.compare(line.size() - 2, 2, "\r\n") == 0;
                line = std::string(name) + " ******" + (crlf ? "\r\n" : (line.back() == '\n' ? "\n" : ""));
                break;
            }
        }
        out += line;
        start = end;
    }
    return out;
}

// Takes whole Set-Cookie values as well as a "name=value; name=value" line, and adds to the map; a
// name already there gets the new value. From "sid=ab; Path=/; Secure" just sid is kept: Path is
// one of the skipped attributes and Secure has no equals sign.
void HttpSourceClient::StoreCookies(std::map<std::string, std::string>* cookies, const std::vector<std::string>& values) {
    for (const std::string& value : values) {
        size_t start = 0;
        for (;;) {
            const size_t end = value.find(';', start);
            const std::string part = value.substr(start, end == std::string::npos ? std::string::npos : end - start);
            const size_t eq = part.find('=');
            if (eq != std::string::npos && part.find('=', eq + 1) == std::string::npos) {
                const std::string name = Trimmed(part.substr(0, eq));
                const std::string lowered = Lower(name);
                if (lowered != "expires" && lowered != "path" && lowered != "domain")
                    (*cookies)[name] = Trimmed(part.substr(eq + 1));
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
}

void HttpSourceClient::Log(int level, const wchar_t* chinese, const wchar_t* english, const std::wstring& a,
                           const std::wstring& b) {
    SourceLog(*s_, level, chinese, english, a, b);
}

void HttpSourceClient::AppendProtocolLog(const std::string& text) {
    if (!s_->protocolLogOn) return;
    // The namespace has to be written out: inside the class the plain name finds this method,
    // which hides the free function.
    p2s::AppendProtocolLog(*s_, MaskAuthorization(text) + "\r\n", kProtocolLogLimit);
}

bool HttpSourceClient::Connect() {
    UrlParts parts;
    ParseUrl(s_->currentUrl, &parts);
    // url_ keeps the URL this connection was made for. ApplyRedirect changes currentUrl while the
    // connection is still open, and Finish must book the statistics under the old one.
    url_ = s_->currentUrl;
    host_ = parts.host;
    path_ = parts.path;
    // A blank ends the target in a request line, so a raw one in the path would cut the path
    // short.
    ReplaceAll(&path_, " ", "%20");
    port_ = static_cast<uint16_t>(parts.port);
    s_->hostName = host_;
    s_->address = 0;
    const std::wstring host = AnsiToWide(host_);
    if (s_->fromMainUrl)
        s_->task->TaskLog(64, s_->mainOrdinal, UseChineseMessages() ? L"\x8fde\x63a5 %ls:%d" : L"Connect to %ls:%d",
                          host.c_str(), static_cast<int>(port_));
    CloseSourceSocket(&s_->controlSocket);
    // Bytes buffered from an earlier connection would otherwise be read as the start of this one's
    // answer.
    reader_.Clear();
    const int result =
        ProxyConnect(host_.c_str(), &s_->controlSocket, s_->stopEvent, &s_->address, port_, SourceProxy(*s_));
    SetMaskedAddress(*s_);
    // 0 is a connection; a refusal comes back as its positive socket error.
    if (result == 0) return true;
    if (!s_->fromMainUrl) return false;
    if (WaitEvent(s_->stopEvent, 0))
        Log(64, L"\x53d6\x6d88\x8fde\x63a5", L"Disconnect from server");
    else
        LogConnectFailure(*s_, result, host_);
    return false;
}

// Builds the request from the record and the proxy settings, notes in requestedEnd_ and
// requestedLength_ what a bounded range asked for, logs a masked copy and sends. True means the
// whole request went out; a partial send counts as a failure.
bool HttpSourceClient::SendRequest() {
    DownloadTask* task = s_->task;
    const EngineProxy& proxy = SourceProxy(*s_);
    UrlParts parts;
    ParseUrl(url_, &parts);
    std::string r;
    if (proxy.type == kProxyHttp && proxy.port != 0 && proxy.host[0]) {
        // An HTTP proxy needs the full URL in the request line to know which server to go to; a
        // server asked directly gets the path alone.
        r = "GET " + url_ + " HTTP/1.1\r\n";
        if (proxy.user[0])
            r += "Proxy-Authorization: Basic " + Base64Text(std::string(proxy.user) + ":" + proxy.password) + "\r\n";
    } else {
        r = "GET " + path_ + " HTTP/1.1\r\n";
    }
    // Credentials inside the URL win over those of the record. They are stored in the record,
    // where the Authorization line below picks them up.
    if (!parts.user.empty()) {
        s_->userName = parts.user;
        s_->password = parts.password;
    }
    r += "Host: " + host_ + (port_ != 80 ? ":" + Decimal(port_) : std::string()) + "\r\n";
    r += "Accept: */*\r\n";
    const HostSettings& hosts = Hosts();
    if (s_->referrer.empty() && !hosts.referrerSitePath.empty() && url_.find(hosts.referrerSitePath) != std::string::npos)
        s_->referrer = hosts.referrerPage;
    if (_stricmp(s_->referrer.c_str(), "http://") != 0 && !HasLineBreak(s_->referrer))
        r += "Referer: " + s_->referrer + "\r\n";
    r += std::string("User-Agent: ") + (proxy.carrierGateway ? kGatewayAgent : kUserAgent) + "\r\n";

    const uint64_t start = static_cast<uint64_t>(s_->rangeStart);
    const uint64_t size = s_->expectedSize;
    // Zero means that the request has no fixed end. Body and Run test these fields, so values left
    // from an earlier request on the same connection must go first.
    requestedEnd_ = requestedLength_ = 0;
    // From byte 0 and without a gateway no Range line is sent and the server answers with the
    // whole file; Body then stops at the end of the source's own range. The order of the cases
    // matters, as this one also takes a data callback's first request.
    if (start == 0 && !proxy.carrierGateway) {
    } else if (proxy.carrierGateway && size == 0) {
        // With the size still unknown, 16 bytes are asked for: the total in the Content-Range of
        // the answer tells the file's size.
        r += "Range: bytes=0-15\r\n";
        requestedEnd_ = 15;
        requestedLength_ = 16;
    } else if (proxy.carrierGateway || (task->dataCallback && s_->keepAlive)) {
        // The end is inclusive and is held inside the file and the range. From start 0 a file of
        // 3,000,000 bytes gives "0-1048576", a length of 1,048,577; a file of 1,000 bytes gives
        // "0-999", a length of 1,000.
        uint64_t e = start + kGatewayPiece;
        if (size > 0 && e >= size) e = size - 1;
        if (s_->rangeEnd != kOpenEnd && e > static_cast<uint64_t>(s_->rangeEnd)) e = static_cast<uint64_t>(s_->rangeEnd);
        requestedEnd_ = e;
        requestedLength_ = e - start + 1;
        r += "Range: bytes=" + Decimal(start) + "-" + Decimal(e) + "\r\n";
    } else {
        // An open end lets one answer serve a range that grows while it is read; Body decides
        // where to stop.
        r += "Range: bytes=" + Decimal(start) + "-\r\n";
    }

    if (!s_->cookies.empty()) {
        std::string line;
        for (const auto& c : s_->cookies) {
            // A line break in a cookie would end the Cookie line and let the rest pass as a header
            // of its own, so that pair is skipped and the others still go.
            if (HasLineBreak(c.first) || HasLineBreak(c.second)) continue;
            if (!line.empty()) line += "; ";
            line += c.first + "=" + c.second;
        }
        if (!line.empty()) r += "Cookie: " + line + "\r\n";
    } else if (!s_->cookieImported) {
        // Set before the read, so the system's cookies are asked for once even when there are
        // none. ApplyRedirect clears the flag when the source moves to another server.
        s_->cookieImported = 1;
        const std::string answer = ReadIeCookies(url_.c_str(), host_.c_str());
        if (!answer.empty() && !HasLineBreak(answer)) {
            r += "Cookie: " + answer + "\r\n";
            // Stored as well as sent, so that the next request takes the branch above and merges
            // them with what the server sets.
            StoreCookies(&s_->cookies, {answer});
        }
    }
    if (!s_->userName.empty())
        r += "Authorization: Basic " + Base64Text(s_->userName + ":" + s_->password) + "\r\n";
    r += "Connection: Keep-Alive\r\n\r\n";
    request_ = r;
    if (s_->fromMainUrl) {
        const std::wstring shown = AnsiToWide(MaskAuthorization(r));
        task->TaskLog(80, s_->mainOrdinal, L"%ls", shown.c_str());
    }
    AppendProtocolLog(r);
    return SendWithTimeout(static_cast<DWORD>(s_->networkTimeoutMs), &s_->controlSocket, r.data(),
                           static_cast<int>(r.size()), s_->stopEvent) == static_cast<int>(r.size());
}

// Reads the head up to its blank line and turns the parse result into the answer Run acts on. Each
// line is stored again with "\r\n", so the parser sees uniform endings. A read failure, a head
// over the limit and an answer that does not begin with "HTTP" all count as failed.
int HttpSourceClient::ReadResponseHeader() {
    header_.clear();
    char line[2048];
    for (;;) {
        const int n = reader_.ReadLine(&s_->controlSocket, s_->stopEvent, Timeouts().lineByteMs, line, sizeof line);
        if (n < 0) return kHeaderFailed;
        if (n == 0) break;
        header_.append(line, static_cast<size_t>(n));
        header_ += "\r\n";
        // A head that does not end is not an answer; its rest must not become body bytes.
        if (header_.size() > kMaxHeaderChars) return kHeaderFailed;
    }
    if (!StartsWithNoCase(header_, "HTTP")) return kHeaderFailed;
    AppendProtocolLog(header_);
    if (s_->fromMainUrl) {
        const std::wstring shown = AnsiToWide(header_);
        s_->task->TaskLog(80, s_->mainOrdinal, L"%ls", shown.c_str());
    }
    switch (ParseResponseHeader(header_)) {
    case kParseOk:
        return kHeaderOk;
    // Falls together with a failed read, so Run looks at status_ for the codes that have an ending
    // of their own before it treats the answer as a general failure.
    case kParseHttpError:
        return kHeaderFailed;
    case kParseRedirect:
        return kHeaderRedirect;
    case kParseUnusable:
        return kHeaderUnusable;
    default:
        return kHeaderFailed;
    }
}

void HttpSourceClient::ApplyRedirect(const std::string& location) {
    // A Location may be relative, so it is resolved against the URL this answer came from.
    const std::string target = ResolveUrl(url_, location);
    if (Origin(target) != Origin(url_)) {
        // Credentials and cookies belong to the server that asked for them.
        UrlParts parts;
        ParseUrl(target, &parts);
        // When the target carries a user of its own, SendRequest replaces the stored credentials
        // anyway, so they need no clearing here.
        if (parts.user.empty()) {
            s_->userName.clear();
            s_->password.clear();
        }
        s_->cookies.clear();
        // Lets the next request read the system's cookies for the new server.
        s_->cookieImported = 0;
    }
    // Nothing is fetched here: the new URL takes effect when Connect next reads it. Run ends this
    // connection as a redirect.
    s_->currentUrl = target;
}

// Judges the head and fills the record. The order matters: cookies and keep-alive are taken from
// redirects and errors too, then redirects and errors leave, and only then are range and size
// read. An unusable answer is one whose body could not be placed or measured.
int HttpSourceClient::ParseResponseHeader(const std::string& header) {
    std::string statusLine = header.substr(0, header.find('\n'));
    statusLine.erase(std::remove(statusLine.begin(), statusLine.end(), '\r'), statusLine.end());
    TrimText(&statusLine);
    const size_t blank = statusLine.find(' ');
    if (statusLine.empty() || blank == std::string::npos) return kParseUnusable;
    // The text between the first two blanks: in "HTTP/1.1 206 Partial Content" they are at 8 and
    // 12, which gives 3 characters, "206". Without a second blank the count is huge and substr
    // stops at the line's end.
    const std::string codeText = statusLine.substr(blank + 1, statusLine.find(' ', blank + 1) - blank - 1);
    if (codeText.empty() || codeText[0] < '0' || codeText[0] > '9') return kParseUnusable;
    status_ = atoi(codeText.c_str());

    std::vector<std::string> setCookies;
    // HeaderValue gives just the first match, so the lines are walked one by one to catch each
    // Set-Cookie.
    for (size_t at = 0; at < header.size();) {
        size_t end = header.find('\n', at);
        if (end == std::string::npos) end = header.size();
        const std::string line = header.substr(at, end - at);
        if (StartsWithNoCase(line, "set-cookie:")) setCookies.push_back(HeaderValue(line, "set-cookie", false));
        at = end + 1;
    }
    // Done before the redirect is handled: cookies set along with a redirect stay for the same
    // server, and ApplyRedirect drops them when the target is another one.
    StoreCookies(&s_->cookies, setCookies);
    s_->keepAlive = Lower(HeaderValue(header, "Connection", true)).find("keep-alive") != std::string::npos ? 1 : 0;
    s_->contentType = HeaderValue(header, "Content-Type", true);

    if (status_ >= 300 && status_ <= 399) {
        ApplyRedirect(HeaderValue(header, "Location", false));
        return kParseRedirect;
    }
    if (status_ >= 400) return kParseHttpError;

    const std::string contentRange = HeaderValue(header, "Content-Range", true);
    rangeAnswer_ = contentRange.empty() ? 0 : 1;
    // The leading "\n" ties the match to the start of a line. The status line comes first, so each
    // header line has one before it.
    s_->transferCoding = HeaderValue(header, "\nTransfer-Encoding", true);
    const std::string contentLength = HeaderValue(header, "Content-Length", true);
    if (contentLength.empty()) {
        // Without a length an additional source cannot show that it holds the same file, so it is
        // given up; a text type suggests a page sent in the file's place. The main source goes on
        // in simple mode, where Body reads until the server closes.
        if (!s_->isMain) {
            const std::string type = Lower(s_->contentType);
            s_->statusText = (type == "text/html" || type == "text/plain") ? kTextWebPage : kTextNoResume;
            return kParseUnusable;
        }
        s_->simpleMode = 1;
    }
    if (!contentRange.empty() && !RangeStartsWhereAsked(contentRange)) {
        // Its body would land at the offset asked for with bytes of another one.
        s_->statusText = FormatText(L"http %d", status_);
        return kParseUnusable;
    }
    contentLength_ = 0;
    // The total after the slash comes before Content-Length, which in a partial answer counts the
    // part alone. "bytes 100-199/1000" with a Content-Length of 100 gives 1000. A total of "*"
    // leaves 0, and Content-Length is taken instead.
    const size_t slash = contentRange.rfind('/');
    if (slash != std::string::npos && slash != 0) {
        const std::string total = contentRange.substr(slash + 1);
        uint64_t value = 0;
        if (ParseSize(total, &value) && Decimal(value) == total)
            contentLength_ = value;
        else if (!total.empty() && total.find_first_not_of("0123456789") == std::string::npos && total.size() > 18)
            return kParseUnusable;  // digits beyond 63 bits
    }
    if (!contentLength.empty()) {
        uint64_t value = 0;
        if (!ParseSize(contentLength, &value)) {
            s_->statusText = FormatText(L"http %d", status_);
            return kParseUnusable;
        }
        if (contentLength_ == 0) contentLength_ = value;
    }
    s_->reportedSize = contentLength_;
    // In simple mode the size is what Accept-Length says, replacing a total found above. Without
    // that header it is 0, which Body takes as unknown.
    if (s_->simpleMode) {
        const std::string accept = HeaderValue(header, "Accept-Length", false);
        uint64_t value = 0;
        if (!accept.empty() && !ParseSize(accept, &value)) return kParseUnusable;
        contentLength_ = value;
        s_->reportedSize = value;
    }
    const std::string disposition = HeaderValue(header, "Content-Disposition", false);
    const size_t name = disposition.find("filename=");
    if (name != std::string::npos) {
        std::string text = disposition.substr(name + 9);
        const size_t semi = text.find(';');
        if (semi != std::string::npos && semi != 0) text.resize(semi);
        // Quotes become blanks and are then trimmed away, so a quoted and a bare name come out
        // alike.
        for (char& c : text)
            if (c == '"' || c == '\'') c = ' ';
        TrimText(&text);
        // Unescaping comes before the path is cut off, so a separator written as "%2F" is cut as
        // well.
        text = UnescapeBytes(text);
        if (text.size() > 16383) text.resize(16383);
        Utf8ToOem(&text);
        // A server names a file, never a place: only the last part of a path counts.
        std::wstring wide = AnsiToWide(text);
        // Searched in wide text because in double-byte code pages such as GBK the second byte of a
        // character can be 0x5C, the backslash; a search by bytes could cut a character in two.
        const size_t sep = wide.find_last_of(L"\\/");
        if (sep != std::wstring::npos) wide.erase(0, sep + 1);
        std::string narrow = WideToAnsi(wide);
        TrimText(&narrow);
        if (!narrow.empty()) SanitizeFileName(&narrow);
        s_->dispositionName = AnsiToWide(narrow);
    }
    const std::string modified = HeaderValue(header, "Last-Modified", false);
    lastModified_ = modified.size() >= 9 ? InternetDateToTime(modified.c_str()) : 0;
    return kParseOk;
}

bool HttpSourceClient::RangeStartsWhereAsked(const std::string& contentRange) const {
    // "bytes FIRST-LAST/TOTAL" (TOTAL may be "*"); the first byte must be the one asked for.
    std::string text = Lower(Trimmed(contentRange));
    if (text.compare(0, 5, "bytes") != 0) return false;
    text = Trimmed(text.substr(5));
    const size_t dash = text.find('-');
    const size_t slash = text.find('/');
    if (dash == std::string::npos || dash == 0 || (slash != std::string::npos && slash < dash)) return false;
    uint64_t first = 0, last = 0;
    const std::string lastText = Trimmed(text.substr(dash + 1, slash == std::string::npos ? std::string::npos : slash - dash - 1));
    if (!ParseSize(Trimmed(text.substr(0, dash)), &first) || !ParseSize(lastText, &last) || last < first) return false;
    return first == static_cast<uint64_t>(s_->rangeStart < 0 ? 0 : s_->rangeStart);
}

// Books this connection under url_ and port_ as Connect set them; without a record there is
// nothing to book.
void HttpSourceClient::FinishConnectionStats() {
    if (!s_) return;
    MergeConnectionStats(*s_, url_, port_, 3, s_->specialHost ? 6 : 5);
}

void HttpSourceClient::Finish(int state) {
    FinishConnectionStats();
    // A stop often shows up as a failed read or connect, so the event overrides the state that the
    // caller worked out.
    if (WaitEvent(s_->stopEvent, 0)) state = kSourceCancel;
    s_->state = state;
    CloseSourceSocket(&s_->controlSocket);
    finished_ = true;
}

// Reads an answer that is not chunked. Returns 0 when the range is complete or the receiver of the
// data has ended it, otherwise the state for Finish.
int HttpSourceClient::Body() {
    DownloadTask* task = s_->task;
    // Large receives: under Wine each call costs far more than the bytes it moves, and the
    // per-piece work (limits, meters, the store's lock, the block marks) is paid per receive.
    for (;;) {
        if (!WaitRateWindows(*s_)) return kSourceCancel;
        // Under a window limit a read stays small: each one may overrun its window.
        const bool limited = task->rateWindow.limit || (s_->hostingSite && task->hostingRateWindow.limit);
        const int want = limited ? kLimitedReceiveBytes : static_cast<int>(kBodyReceiveBytes);
        // Received straight into the write cache where it can take the bytes (copying each
        // receive from here into it cost about as much as the receive); a data callback's
        // bytes go to the callback.
        // Lent room is asked for as a receive buffer's: a receive's bytes then fit a hasher's
        // ring whole (a megabyte part fed at once left its feeder waiting for the hash of its
        // second half), and lends of a whole block's room made five connections under a
        // per-connection limit a third slower.
        int room = 0;
        uint8_t* const lent = task->dataCallback ? nullptr : LendIntake(*task, static_cast<int64_t>(writePosition_), want, &room);
        // The buffer of its own is made only when it is needed: a connection's 256 KiB, touched
        // once, stay in the working set.
        if (!lent && body_.empty()) body_.resize(kBodyReceiveBytes);
        char* const into = lent ? reinterpret_cast<char*>(lent) : body_.data();
        // Lent room has to go back on each exit before TakeSourcePiece, and handing in 0 bytes
        // does that. TakeSourcePiece is told that the buffer is lent and takes it over, so the
        // returns after it are plain ones.
        auto giveBack = [&](int result) {
            if (lent) TakeLentData(*task, static_cast<int64_t>(writePosition_), into, 0);
            return result;
        };
        int n = reader_.Read(&s_->controlSocket, s_->stopEvent, static_cast<DWORD>(s_->networkTimeoutMs), into,
                             lent ? room : want);
        if (n == -2) return giveBack(kSourceCancel);
        // Without a length the server's orderly close ends the body; with one (Accept-Length)
        // only once every announced byte came. A cut, reset or time-out is an error.
        if (n == 0 && s_->simpleMode && (s_->reportedSize == 0 || s_->rangeBytes >= s_->reportedSize)) return giveBack(0);
        if (n <= 0) return giveBack(kSourceError);
        // The rate windows are charged with what was received, before n is cut to the range below,
        // because the surplus used the line as well.
        RateWindowAdd(&task->rateWindow, n);
        if (s_->hostingSite) RateWindowAdd(&task->hostingRateWindow, n);
        uint64_t limit = 0;
        bool keepWhole = false;
        if (!s_->simpleMode) {
            // Asked again for each receive, since the range's length can change while the
            // connection reads.
            limit = task->blocks.RemainingBytes(s_->ownIndex);
            // With 900 bytes in, a limit of 1,000 and a receive of 200, the limit is passed and n
            // is cut to 100. If the data there is still missing and the file goes on, all 200 are
            // kept instead.
            if (s_->rangeBytes + static_cast<uint64_t>(n) >= limit) {
                task->blocks.Lock();
                const bool done = task->blocks.IsDoneAt(static_cast<uint64_t>(s_->rangeStart) + s_->rangeBytes);
                task->blocks.Unlock();
                // Past the end of the file there is nothing to read on for.
                const bool atEnd = s_->reportedSize &&
                                   static_cast<uint64_t>(s_->rangeStart) + limit >= s_->reportedSize;
                if (task->dataCallback || done || atEnd) {
                    // Signed, because the limit may have fallen below what is already in; an
                    // unsigned difference would wrap to a huge count.
                    const int64_t left = static_cast<int64_t>(limit) - static_cast<int64_t>(s_->rangeBytes);
                    if (left <= 0) return giveBack(0);
                    n = static_cast<int>(left);
                } else {
                    keepWhole = true;  // reads on while the data past the range is still missing
                }
            }
        }
        s_->speedMeter.Add(static_cast<uint32_t>(n));
        // A negative answer means go on, 0 means a regular end and a positive one is the state to
        // end in. writePosition_ goes in by address, and nothing else in this loop moves it.
        const int taken = TakeSourcePiece(*s_, &writePosition_, into, n, 32, lent != nullptr);
        if (taken == 0) return 0;
        if (taken > 0) return taken;
        s_->rangeBytes += static_cast<uint64_t>(n);
        s_->totalBytes += static_cast<uint64_t>(n);
        if (s_->rateMeter) s_->rateMeter->Add(n, false);
        if (s_->reportedSize && !task->dataCallback) MarkFetchedBlocks(*s_, &markedBytes_);
        // A bounded request ends by its own count. The server keeps the connection open after the
        // last byte, so another read would just wait for the time-out.
        if (requestedLength_ > 0) {
            if (s_->rangeBytes >= requestedLength_) return 0;
        } else if (s_->simpleMode) {
            continue;
        } else if (s_->rangeBytes >= limit && !keepWhole) {
            return 0;
        }
    }
}

// Takes the size lines out of a chunked body and passes on the data between them. It returns the
// same values as Body, and refuses a task with a data callback.
int HttpSourceClient::ChunkedBody() {
    DownloadTask* task = s_->task;
    if (task->dataCallback) return kSourceStop;
    char buffer[8192];
    for (;;) {
        char line[1024];
        const int length =
            reader_.ReadLine(&s_->controlSocket, s_->stopEvent, Timeouts().lineByteMs, line, sizeof line);
        if (length < 0) return WaitEvent(s_->stopEvent, 0) ? kSourceCancel : kSourceError;
        // The line break that closes a chunk's data is read as an empty line before the next size
        // line.
        if (length == 0) continue;
        // The size is hexadecimal, and the conversion stops at the first other character, so an
        // extension does no harm: "1a;x=1" is 26. A size of 0 ends the body; trailer lines stay
        // unread, as Run does not use this connection again.
        const long long size = strtoll(line, nullptr, 16);
        if (size < 1) return 0;
        long long rest = size;
        while (rest > 0) {
            // Never more than the rest of the chunk, or the read would swallow the next size line
            // as file data.
            int want = rest < static_cast<long long>(sizeof buffer) ? static_cast<int>(rest) : static_cast<int>(sizeof buffer);
            if (!s_->simpleMode) {
                const uint64_t limit = task->blocks.RemainingBytes(s_->ownIndex);
                const int64_t left = static_cast<int64_t>(limit) - static_cast<int64_t>(s_->rangeBytes);
                // The range is complete: the rest of this answer is not ours to read.
                if (left <= 0) return 0;
                if (want > left) want = static_cast<int>(left);
            }
            if (!WaitRateWindows(*s_)) return kSourceCancel;
            const int n = reader_.Read(&s_->controlSocket, s_->stopEvent, static_cast<DWORD>(s_->networkTimeoutMs),
                                       buffer, want);
            if (n == -2) return kSourceCancel;
            if (n <= 0) return kSourceError;
            RateWindowAdd(&task->rateWindow, n);
            if (s_->hostingSite) RateWindowAdd(&task->hostingRateWindow, n);
            s_->speedMeter.Add(static_cast<uint32_t>(n));
            const int taken = TakeSourcePiece(*s_, &writePosition_, buffer, n, 32);
            if (taken >= 0) return taken == 0 ? 0 : taken;
            s_->rangeBytes += static_cast<uint64_t>(n);
            s_->totalBytes += static_cast<uint64_t>(n);
            if (s_->rateMeter) s_->rateMeter->Add(n, false);
            if (!s_->simpleMode) MarkFetchedBlocks(*s_, &markedBytes_);
            rest -= n;
        }
    }
}

// Returns 0 in each case; the outcome is in the record's state, which Finish sets. The connection
// serves one request, except with a data callback on a kept connection, where the loop goes round
// for the next piece.
int HttpSourceClient::Run(SourceRecord* source) {
    s_ = source;
    request_.clear();
    header_.clear();
    finished_ = false;
    DownloadTask* task = s_->task;
    // A URL or credentials that could end a request line come from outside (index-server
    // answers, caller texts): nothing is sent for them.
    if (HasLineBreak(s_->currentUrl) || HasLineBreak(s_->userName) || HasLineBreak(s_->password)) {
        s_->statusText = FormatText(L"http %d", 0);
        Finish(kSourceStop);
        return 0;
    }
    const bool connected = Connect();
    s_->stats.MarkConnect();
    // Needs the address that Connect found. The flag makes the body count against the hosting
    // window too.
    s_->hostingSite = (IsHostingSite(s_->address) || task->allHostingSites) ? 1 : 0;
    if (!connected) {
        Finish(kSourceError);
        return 0;
    }
    for (;;) {
        s_->state = kSourceConnected;
        SetEventState(task->changeEvent, true);  // the main thread lets it ask now
        if (!WaitWhileSet(*s_, &s_->running)) {
            Finish(kSourceCancel);
            return 0;
        }
        if (!SendRequest()) {
            Finish(kSourceError);
            return 0;
        }
        const int result = ReadResponseHeader();
        s_->lastStatus = status_;
        if (result == kHeaderRedirect) {
            Finish(kSourceRedirect);
            return 0;
        }
        const std::wstring host = AnsiToWide(host_);
        // These codes are looked at before kHeaderFailed, which they also produce: they stop the
        // source, while other codes from 400 up end in kSourceError.
        if (status_ == 400) {
            s_->statusText = FormatText(L"http %d", status_);
            Finish(kSourceStop);
            return 0;
        }
        if (status_ == 404 || status_ == 410) {
            s_->statusText = kTextFileDeleted;
            if (s_->fromMainUrl) Log(32, L"%ls \x6587\x4ef6\x5df2\x5220\x9664", L"%ls File not found", host);
            Finish(kSourceStop);
            return 0;
        }
        // The server finds no such range in its file, so the file there is no longer the one whose
        // size was taken.
        if (status_ == 416) {
            Log(32, L"%ls \x8d44\x6e90\x5185\x5bb9\x4e0d\x540c", L"%ls file changed", s_->maskedAddress);
            s_->fileChanged = 1;
            s_->statusText = kTextChanged;
            Finish(kSourceStop);
            return 0;
        }
        if (result == kHeaderFailed) {
            s_->statusText = FormatText(L"http %d", status_);
            Finish(kSourceError);
            return 0;
        }
        if (result == kHeaderUnusable) {
            Finish(kSourceStop);
            return 0;
        }
        s_->statusText.clear();
        s_->reportedSize = contentLength_;
        s_->fileTime = lastModified_;
        if (s_->expectedSize > 0) {
            // Without a Content-Range the body starts at byte 0, and writing it at rangeStart
            // would put wrong bytes into the file.
            if (s_->rangeStart > 0 && !rangeAnswer_) {
                s_->statusText = kTextNoResume;
                s_->fileChanged = 1;
                Log(32, L"%ls \x4e0d\x652f\x6301\x65ad\x70b9\x7eed\x4f20, \x65e0\x6cd5\x4e0b\x8f7d",
                    L"%ls server doesn't support content range protocol, file not resumable", s_->maskedAddress);
                Finish(kSourceStop);
                return 0;
            }
            if (s_->expectedSize != s_->reportedSize) {
                // Another size means another file on a source of its own. On a source with a
                // parent it is put down to the server's connection limit, and fileChanged stays as
                // it is.
                if (s_->parentIndex == -1) {
                    s_->statusText = kTextChanged;
                    Log(32, L"%ls \x8d44\x6e90\x5185\x5bb9\x4e0d\x540c", L"%ls file changed", s_->maskedAddress);
                    s_->fileChanged = 1;
                } else {
                    s_->statusText = kTextMaxConnections;
                    Log(32, L"%ls \x5df2\x8fbe\x5230\x670d\x52a1\x5668\x7684\x6700\x5927\x8fde\x63a5\x6570",
                        L"%ls max retry reached, task will stop", s_->maskedAddress);
                }
                Finish(kSourceStop);
                return 0;
            }
        }
        // The end is inclusive: a size of 1,000 gives 999.
        if (s_->rangeEnd == kOpenEnd) s_->rangeEnd = static_cast<int64_t>(s_->reportedSize) - 1;
        s_->state = kSourceDownload;
        SetEventState(task->changeEvent, true);  // the main thread settles the size now
        if (!WaitWhileSet(*s_, &s_->hold)) {
            Finish(kSourceCancel);
            return 0;
        }
        // Read after the wait, because the main thread may still settle the range while hold is
        // set.
        writePosition_ = static_cast<uint64_t>(s_->rangeStart);
        markedBytes_ = 0;
        const int end = s_->transferCoding == "chunked" ? ChunkedBody() : Body();
        if (end != 0) {
            Finish(end);
            return 0;
        }
        // The connection is used again only when the piece came in full, so that no body bytes are
        // left in front of the next answer. For a request of "0-1048576" that means 1,048,577
        // bytes received.
        if (task->dataCallback && requestedEnd_ > 0 && s_->keepAlive &&
            static_cast<uint64_t>(s_->rangeStart) + s_->rangeBytes == requestedEnd_ + 1) {
            s_->rangeBytes = 0;
            // Makes the wait at the top of the loop hold the next request until the flag is
            // cleared again.
            s_->running = 1;
            continue;
        }
        Finish(kSourceDone);
        return 0;
    }
}

}  // namespace p2s
