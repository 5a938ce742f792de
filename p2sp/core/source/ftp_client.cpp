#include "ftp_client.h"

#include "connect.h"
#include "download_task.h"
#include "engine_settings.h"
#include "p2s_env.h"
#include "p2s_sys.h"
#include "source_client.h"
#include "source_record.h"
#include "source_table.h"
#include "url.h"
#include "url_text.h"

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace p2s {
namespace {

const wchar_t kTextNoLogin[] = L"\x65e0\x6cd5\x767b\x9646";               // 无法登陆
const wchar_t kTextChanged[] = L"\x8d44\x6e90\x5185\x5bb9\x4e0d\x540c";  // 资源内容不同

constexpr size_t kProtocolLogLimit = 131072;
// Large receives, as for HTTP bodies: under Wine each call costs far more than the bytes it
// moves, and each piece pays the limits, meters, the store's lock and the block marks (8 KiB
// receives held a download from loopback to a twentieth of curl's speed). Under a window
// limit a read stays small, as each one may overrun its window.
constexpr size_t kReceiveBytes = 262144;
constexpr int kLimitedReceiveBytes = 32768;

// The login sequence: the command of each step and where a 2xx or a 3xx reply leads
// (kDone: logged in, kRefused: the server wants more than we have).
constexpr int kDone = -2, kRefused = -1;
struct LoginStep {
    const char* command;
    int on2xx, on3xx;
};
constexpr LoginStep kLoginSteps[] = {
    {"USER ", kDone, 1},
    {"PASS ", kDone, 2},
    {"ACCT ", kDone, kRefused},
};

std::string Dotted(uint32_t address) {
    const uint8_t* o = reinterpret_cast<const uint8_t*>(&address);
    char text[16];
    snprintf(text, sizeof text, "%u.%u.%u.%u", o[0], o[1], o[2], o[3]);
    return text;
}

// Decimal digits of 0 to 255, blanks around them allowed.
bool ByteNumber(std::string text, int* value) {
    TrimText(&text);
    if (text.empty() || text.size() > 3 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    *value = atoi(text.c_str());
    return *value <= 255;
}

// The leading decimal digits of a text as a 64-bit size; 0 when there are none or too many.
uint64_t LeadingSize(const std::string& text) {
    uint64_t v = 0;
    size_t i = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (i == 18) return 0;  // beyond what a file of 63 bits can be
        v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    }
    return v;
}

uint32_t SocketAddress(SOCKET s, bool peer) {
    sockaddr_in at{};
    int length = sizeof at;
    const int r = peer ? getpeername(s, reinterpret_cast<sockaddr*>(&at), &length)
                       : getsockname(s, reinterpret_cast<sockaddr*>(&at), &length);
    return r == 0 && at.sin_family == AF_INET ? at.sin_addr.s_addr : 0;
}

}  // namespace

std::string FtpSourceClient::MaskPassword(const std::string& line) {
    return line.compare(0, 4, "PASS") == 0 ? std::string("PASS ******") : line;
}

bool FtpSourceClient::ParsePassivePort(const std::string& reply, int* port) {
    const size_t open = reply.find('(');
    const size_t close = reply.find(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return false;
    const std::string inside = reply.substr(open + 1, close - open - 1);
    const size_t last = inside.rfind(',');
    if (last == std::string::npos || last == 0) return false;
    const size_t before = inside.rfind(',', last - 1);
    if (before == std::string::npos) return false;
    int high = 0, low = 0;
    if (!ByteNumber(inside.substr(before + 1, last - before - 1), &high) || !ByteNumber(inside.substr(last + 1), &low))
        return false;
    *port = high * 256 + low;
    return *port >= 1;
}

std::string FtpSourceClient::ModificationTimeText(const std::string& reply) {
    if (reply.size() <= 17) return std::string();
    std::string text = reply.substr(4);
    const size_t dot = text.find('.');
    if (dot != std::string::npos) text.resize(dot);
    if (text.size() != 14 || text.find_first_not_of("0123456789") != std::string::npos) return std::string();
    return text;
}

void FtpSourceClient::LogLine(const std::string& line) {
    const std::string shown = MaskPassword(line);
    if (s_->fromMainUrl && s_->task) {
        const std::wstring wide = AnsiToWide(shown);
        s_->task->TaskLog(64, s_->mainOrdinal, L"%ls", wide.c_str());
    }
    if (s_->protocolLogOn) AppendProtocolLog(*s_, shown + "\r\n", kProtocolLogLimit);
}

int FtpSourceClient::SendCommand(const std::string& text) {
    LogLine(text);
    const std::string line = text + "\r\n";
    const int n = static_cast<int>(line.size());
    return SendWithTimeout(static_cast<DWORD>(s_->networkTimeoutMs), &s_->controlSocket, line.data(), n, s_->stopEvent) == n
               ? 0
               : 1;
}

int FtpSourceClient::ReadReplyLine(std::string* text, int* replyClass) {
    char line[2048];
    const int n = control_.ReadLine(&s_->controlSocket, s_->stopEvent, Timeouts().lineByteMs, line, sizeof line);
    if (n < 0) {
        s_->state = kSourceError;
        return 1;
    }
    text->assign(line, static_cast<size_t>(n));
    *replyClass = (n > 0 && line[0] >= '0' && line[0] <= '9') ? line[0] - '0' : -1;
    LogLine(*text);
    return 0;
}

int FtpSourceClient::ReadReply(std::string* text, int* replyClass) {
    if (ReadReplyLine(text, replyClass) != 0) return 1;
    if (text->size() <= 3 || (*text)[3] != '-') return 0;
    const std::string code = text->substr(0, 3);
    for (;;) {
        std::string line;
        int ignored = 0;
        if (ReadReplyLine(&line, &ignored) != 0) return 1;
        *text += "\r\n" + line;
        if (line.size() > 3 && line[3] == ' ' && line.compare(0, 3, code) == 0) return 0;
        // Lines that never end the reply would grow it without bound.
        if (text->size() > kMaxReplyChars) {
            s_->state = kSourceError;
            return 1;
        }
    }
}

int FtpSourceClient::ReplyClass() {
    int c = -1;
    return ReadReply(&reply_, &c) == 0 ? c : -1;
}

int FtpSourceClient::Connect(const std::string& host, uint16_t port) {
    s_->hostName = host;
    s_->address = 0;
    s_->portCopy = 0;
    CloseSourceSocket(&s_->controlSocket);
    control_.Clear();
    const int result = ProxyConnect(host.c_str(), &s_->controlSocket, s_->stopEvent, &s_->address, port, SourceProxy(*s_));
    if (s_->address) {
        SetMaskedAddress(*s_);
        s_->portCopy = port;
    }
    if (result == 0) return 0;  // a refusal comes back as its positive socket error
    if (!IsNoHandle(s_->stopEvent) && !WaitEvent(s_->stopEvent, 0) && s_->fromMainUrl) LogConnectFailure(*s_, result, host);
    return 1;
}

int FtpSourceClient::Login() {
    if (Connect(host_, port_) != 0) return kLoginFailed;
    s_->stats.MarkConnect();
    if (ReplyClass() != 2) return kLoginFailed;
    int step = 0;
    for (;;) {
        const LoginStep& at = kLoginSteps[step];
        const std::string argument = step == 0 ? user_ : step == 1 ? password_ : std::string();
        if (SendCommand(at.command + argument) != 0) return kLoginFailed;
        const int c = ReplyClass();
        if (c != 2 && c != 3) return kLoginFailed;
        step = c == 2 ? at.on2xx : at.on3xx;
        if (step == kDone) return kLoggedIn;
        if (step == kRefused) return kLoginRefused;
    }
}

int FtpSourceClient::RequestSize() {
    if (SendCommand("SIZE " + path_) != 0) return kSessionFailed;
    const int c = ReplyClass();
    if (c < 0) return kSessionFailed;
    s_->reportedSize = reply_.size() > 4 ? LeadingSize(reply_.substr(4)) : 0;
    if (c == 2) return kSessionReady;
    return c == 5 ? kSizeRefused : kSessionFailed;
}

int FtpSourceClient::RequestModificationTime() {
    s_->fileTime = 0;
    if (SendCommand("MDTM " + path_) != 0) return 1;
    const int c = ReplyClass();
    if (c < 0) return 1;
    if (c == 5) {
        SourceLog(*s_, 64, L"%ls \x670d\x52a1\x5668\x4e0d\x652f\x6301\x83b7\x53d6\x6587\x4ef6\x6700\x540e\x4fee\x6539\x65f6\x95f4",
                  L"%ls server doesn't support last modified date command", s_->maskedAddress);
        return 0;
    }
    const std::string text = ModificationTimeText(reply_);
    if (text.empty()) {
        SourceLog(*s_, 32,
                  L"%ls \x670d\x52a1\x5668\x8fd4\x56de\x6587\x4ef6\x6700\x540e\x4fee\x6539\x65f6\x95f4\x683c\x5f0f\x9519\x8bef %ls",
                  L"%ls server return invalid format of last modified date %ls", s_->maskedAddress, AnsiToWide(reply_));
    } else if (c == 2) {
        s_->fileTime = FtpTimeToTime(text.c_str());
    }
    return 0;
}

int FtpSourceClient::SetUpSession() {
    if (Login() != kLoggedIn) return kSessionFailed;
    if (SendCommand("TYPE I") != 0 || ReplyClass() != 2) return kSessionFailed;
    const int size = RequestSize();
    if (size != kSessionReady) return size;
    if (RequestModificationTime() != 0) return kSessionFailed;
    return kSessionReady;
}

int FtpSourceClient::SetRestart() {
    if (s_->rangeStart <= 0) return 0;
    char command[40];
    snprintf(command, sizeof command, "REST %" PRId64, s_->rangeStart);
    if (SendCommand(command) != 0) return 1;
    const int c = ReplyClass();
    if (c == 3) return 0;
    if (c >= 0)
        SourceLog(*s_, 80, L"%ls \x8be5\x7ad9\x70b9\x4e0d\x652f\x6301\x65ad\x70b9\x7eed\x4f20",
                  L"%ls server doesn't support content range protocol,file not resumable", s_->maskedAddress);
    return 1;
}

int FtpSourceClient::PassiveOpen() {
    if (SendCommand("TYPE I") != 0 || ReplyClass() != 2) return 1;
    if (SendCommand("PASV") != 0 || ReplyClass() < 0) return 1;
    int port = 0;
    if (!ParsePassivePort(reply_, &port)) return 2;
    dataPort_ = port;
    // The data connection goes where the control connection goes: the address of the reply
    // is the server's own view (often a private or wrong one) and, taken as given, would let
    // the server point us at any host.
    if (dataHost_.empty()) dataHost_ = s_->address ? Dotted(s_->address) : host_;
    if (SetRestart() != 0) return 1;
    CloseSourceSocket(&s_->dataSocket);
    uint32_t address = 0;
    if (ProxyConnect(dataHost_.c_str(), &s_->dataSocket, s_->stopEvent, &address, static_cast<uint16_t>(dataPort_),
                     SourceProxy(*s_)) != 0) {
        CloseSourceSocket(&s_->dataSocket);
        return 1;
    }
    if (SendCommand("RETR " + path_) != 0) return 1;
    if (ReplyClass() == 1) return 0;
    CloseSourceSocket(&s_->dataSocket);
    return 1;
}

int FtpSourceClient::SendPort(uint32_t address, int port) {
    char command[64];
    snprintf(command, sizeof command, "PORT %s,%d,%d", Dotted(address).c_str(), port / 256, port % 256);
    for (char* c = command; *c; ++c)
        if (*c == '.') *c = ',';
    if (SendCommand(command) != 0) return 1;
    const int c = ReplyClass();
    return c == 2 ? 0 : c == 5 ? 2 : 1;
}

int FtpSourceClient::ActiveOpen() {
    CloseSourceSocket(&s_->dataSocket);
    NewSocket(&s_->dataSocket);
    if (BindAnyPort(&s_->dataSocket) != 0 || ListenOne(&s_->dataSocket) != 0) {
        CloseSourceSocket(&s_->dataSocket);
        return 1;
    }
    const int port = LocalPort(&s_->dataSocket);
    // The address the server reaches us at is the one its control connection comes to; the
    // connection it makes must come from the server we talk to.
    const uint32_t own = SocketAddress(s_->controlSocket, false);
    const uint32_t peer = SocketAddress(s_->controlSocket, true);
    bool ok = port > 0 && port < 65536 && own != 0 && peer != 0;
    ok = ok && SendCommand("TYPE I") == 0 && ReplyClass() == 2;
    ok = ok && SendPort(own, port) == 0 && SetRestart() == 0;
    ok = ok && SendCommand("RETR " + path_) == 0 && ReplyClass() == 1;
    SOCKET accepted = INVALID_SOCKET;
    if (ok) {
        sockaddr_in from{};
        int length = sizeof from;
        int result = 0;
        accepted =
            AcceptWithTimeout(&s_->dataSocket, reinterpret_cast<sockaddr*>(&from), &length, &result, s_->stopEvent);
        if (accepted != INVALID_SOCKET && (from.sin_family != AF_INET || from.sin_addr.s_addr != peer)) {
            closesocket(accepted);
            accepted = INVALID_SOCKET;
        }
    }
    CloseSourceSocket(&s_->dataSocket);
    if (accepted == INVALID_SOCKET) return 1;
    AdoptSocket(&s_->dataSocket, accepted);
    return 0;
}

bool FtpSourceClient::OpenDataConnection() {
    if (PassiveOpen() == 0) return true;
    if (WaitEvent(s_->stopEvent, 0)) return false;
    SourceLog(*s_, 80,
              L"%ls \x8be5\x7ad9\x70b9\x65e0\x6cd5\x4f7f\x7528\x88ab\x52a8\x6a21\x5f0f\xff0c\x5c1d\x8bd5\x4f7f\x7528\x4e3b\x52a8\x6a21\x5f0f",
              L"%ls site cannot use passive mode, try to use non-passive mode", s_->maskedAddress);
    return ActiveOpen() == 0;
}

// Gives 0 when the range is complete (or the data callback ended it), else the state to
// end in.
int FtpSourceClient::Receive() {
    DownloadTask* task = s_->task;
    if (body_.empty()) body_.resize(kReceiveBytes);
    char* const buffer = body_.data();
    for (;;) {
        if (!WaitRateWindows(*s_)) return kSourceCancel;
        const bool limited = task->rateWindow.limit || (s_->hostingSite && task->hostingRateWindow.limit);
        int n = RecvLimited(s_->stopEvent, &s_->dataSocket, buffer,
                            limited ? kLimitedReceiveBytes : static_cast<int>(body_.size()),
                            static_cast<DWORD>(s_->networkTimeoutMs));
        if (n == -2) return kSourceCancel;
        // The server closed the data connection before the range was complete.
        if (n <= 0) return kSourceError;
        RateWindowAdd(&task->rateWindow, n);
        if (s_->hostingSite) RateWindowAdd(&task->hostingRateWindow, n);
        const uint64_t limit = task->blocks.RemainingBytes(s_->ownIndex);
        if (s_->rangeBytes + static_cast<uint64_t>(n) >= limit) {
            const int64_t left = static_cast<int64_t>(limit) - static_cast<int64_t>(s_->rangeBytes);
            if (left <= 0) return 0;
            n = static_cast<int>(left);
        }
        s_->speedMeter.Add(static_cast<uint32_t>(n));
        const int taken = TakeSourcePiece(*s_, &writePosition_, buffer, n, 16);
        if (taken == 0) return 0;
        if (taken > 0) return taken;
        s_->rangeBytes += static_cast<uint64_t>(n);
        s_->totalBytes += static_cast<uint64_t>(n);
        if (s_->rateMeter) s_->rateMeter->Add(n, false);
        if (!task->dataCallback) MarkFetchedBlocks(*s_, &markedBytes_);
        if (s_->rangeBytes >= limit) return 0;
    }
}

void FtpSourceClient::Finish(int state) {
    MergeConnectionStats(*s_, url_, port_, 4, 5);
    if (WaitEvent(s_->stopEvent, 0)) state = kSourceCancel;
    s_->state = state;
    CloseSourceSocket(&s_->controlSocket);
    CloseSourceSocket(&s_->dataSocket);
}

int FtpSourceClient::Run(SourceRecord* source) {
    s_ = source;
    CloseSourceSocket(&s_->controlSocket);
    CloseSourceSocket(&s_->dataSocket);
    url_ = s_->currentUrl;
    UrlParts parts;
    ParseUrl(url_, &parts);
    host_ = parts.host;
    port_ = static_cast<uint16_t>(parts.port);
    user_ = parts.user;
    password_ = parts.password;
    if (!s_->userName.empty()) {
        user_ = s_->userName;
        password_ = s_->password;
    }
    if (user_.empty()) user_ = "anonymous";
    if (user_ == "anonymous" && password_.empty()) password_ = Hosts().ftpPassword;
    path_ = UnescapeBytes(parts.path);
    dataHost_.clear();
    dataPort_ = 0;
    // "%0D%0A" in a URL, or a line break in credentials from outside, would add commands to
    // the session: nothing is sent for them.
    if (HasLineBreak(path_) || HasLineBreak(user_) || HasLineBreak(password_)) {
        Finish(kSourceStop);
        return 0;
    }
    if (s_->fromMainUrl && s_->task)
        s_->task->TaskLog(64, s_->mainOrdinal, UseChineseMessages() ? L"\x8fde\x63a5 %ls:%d" : L"Connect to %ls:%d",
                          AnsiToWide(host_).c_str(), static_cast<int>(port_));

    const int session = SetUpSession();
    s_->hostingSite = (IsHostingSite(s_->address) || s_->task->allHostingSites) ? 1 : 0;
    if (session == kSizeRefused) {
        s_->statusText = kTextNoLogin;
        Finish(kSourceStop);
        return 0;
    }
    if (session != kSessionReady) {
        Finish(kSourceError);
        return 0;
    }
    if (s_->expectedSize > 0 && s_->expectedSize != s_->reportedSize) {
        s_->statusText = kTextChanged;
        SourceLog(*s_, 32, L"%ls \x8d44\x6e90\x5185\x5bb9\x4e0d\x540c", L"%ls file changed", s_->maskedAddress);
        s_->fileChanged = 1;
        Finish(kSourceStop);
        return 0;
    }

    s_->state = kSourceConnected;
    SetEventState(s_->task->changeEvent, true);  // the main thread lets it ask now
    if (!WaitWhileSet(*s_, &s_->running)) {
        Finish(kSourceCancel);
        return 0;
    }
    s_->state = kSourceDownload;
    SetEventState(s_->task->changeEvent, true);  // the main thread settles the size now
    // What the data connection needs is the main thread's go-ahead (the hold flag cleared once
    // the file is allocated and the range fixed, with a wake): a further fixed second here was
    // waiting for nothing that could still come, and was a second of every FTP connection.
    if (!WaitWhileSet(*s_, &s_->hold)) {
        Finish(kSourceCancel);
        return 0;
    }
    if (!OpenDataConnection()) {
        Finish(kSourceError);
        return 0;
    }
    if (s_->rangeEnd == kOpenEnd) s_->rangeEnd = static_cast<int64_t>(s_->reportedSize) - 1;
    writePosition_ = static_cast<uint64_t>(s_->rangeStart);
    markedBytes_ = 0;
    const int end = Receive();
    if (end != 0) {
        Finish(end);
        return 0;
    }
    if (SendCommand("QUIT") == 0) ReplyClass();
    Finish(kSourceDone);
    return 0;
}

}  // namespace p2s
