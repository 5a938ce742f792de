// FtpSourceClient: one control connection of one FTP source, made on the source thread's
// stack. It logs in, checks the file's size and time, opens a data connection (passive
// first, then active), restarts at the range's start and writes what it receives at the
// range's file offset under the task's limits; everything it learns goes into the source
// record.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "connect.h"

namespace p2s {

struct SourceRecord;

class FtpSourceClient {
public:
    // Answers of Login.
    enum { kLoggedIn = 0, kLoginFailed = 1, kLoginRefused = 2 };
    // Answers of SetUpSession.
    enum { kSessionReady = 0, kSessionFailed = 1, kSizeRefused = 2 };
    // A reply longer than this (a multi-line reply that does not end) is a failed read.
    static constexpr size_t kMaxReplyChars = 65536;

    int Run(SourceRecord* source);
    int Connect(const std::string& host, uint16_t port);
    int SendCommand(const std::string& text);
    int ReadReplyLine(std::string* text, int* replyClass);
    int ReadReply(std::string* text, int* replyClass);
    int ReplyClass();
    int Login();
    int SetUpSession();
    int RequestSize();
    int RequestModificationTime();
    int SetRestart();
    int PassiveOpen();
    int ActiveOpen();
    int SendPort(uint32_t address, int port);

    // The port of a "227" reply: the last two numbers inside its parentheses; false when
    // they are missing or do not make a port of 1 to 65,535.
    static bool ParsePassivePort(const std::string& reply, int* port);
    // The time text of an MDTM reply: 14 digits after the code, a fraction cut off; empty
    // when the reply holds none.
    static std::string ModificationTimeText(const std::string& reply);
    // The line as logged: a "PASS" command as "PASS ******".
    static std::string MaskPassword(const std::string& line);

    const std::string& user() const { return user_; }
    const std::string& path() const { return path_; }
    const std::string& dataHost() const { return dataHost_; }
    int dataPort() const { return dataPort_; }

private:
    void LogLine(const std::string& line);
    bool OpenDataConnection();
    int Receive();
    void Finish(int state);

    SourceRecord* s_ = nullptr;
    std::string url_, user_, password_, dataHost_, host_, path_;
    int dataPort_ = 0;
    uint16_t port_ = 21;
    std::string reply_;  // text of the last reply read
    uint64_t writePosition_ = 0;
    uint64_t markedBytes_ = 0;  // bytes of the range whose blocks are marked fetched
    std::vector<char> body_;    // the data connection's receive buffer (see Receive)
    SocketReader control_;      // lines of the control connection
};

}  // namespace p2s
