// The FTP source client against tests/servers/p2sp_ftp.py: the commands it sends in each of
// the server's modes, how each answer ends the source, the bytes it writes and what its logs
// show of the password.
#include "data_file_store.h"
#include "download_task.h"
#include "engine_settings.h"
#include "ftp_client.h"
#include "p2s_env.h"
#include "p2s_sys.h"
#include "p2s_text.h"
#include "source_table.h"
#include "url_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "source_client_fixture.h"
#include "swarmget_test_support.h"
#include "test_env.h"

namespace {

const wchar_t kFixture[] = L"swarmget_ftp";
constexpr uint64_t kFileBytes = 300000;  // file.bin and "two words.bin" of the fixture
constexpr uint64_t kPeriod = 65521;
const char kPassword[] = "weave";

std::string Pattern(uint64_t start, size_t n) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        const uint64_t k = (start + i) % kPeriod;
        s[i] = static_cast<char>(((k * 1103515245 + 12345) >> 16) & 255);
    }
    return s;
}

// The parts of a reply the client reads for itself.
TEST(FtpReplies, PassivePortModificationTimeAndMasking) {
    const struct {
        const char* reply;
        bool ok;
        int port;
    } passive[] = {
        {"227 Entering Passive Mode (10,1,2,3,4,1).", true, 1025},
        {"227 ok (127,0,0,2,255,255)", true, 65535},
        {"227 ( 127, 0, 0, 1, 0, 21 )", true, 21},
        {"227 (127,0,0,1,0,0)", false, 0},  // port 0
        {"227 (127,0,0,1,256,1)", false, 0},
        {"227 (127,0,0,1,4,-1)", false, 0},
        {"227 (127,0,0,1,4x,1)", false, 0},
        {"227 Entering Passive Mode 127,0,0,1,4,1", false, 0},
        {"227 (4,1", false, 0},
        {"227 )4,1(", false, 0},
        {"227 (1)", false, 0},
        {"502 Not available here.", false, 0},
    };
    for (const auto& c : passive) {
        SCOPED_TRACE(c.reply);
        int port = 0;
        EXPECT_EQ(p2s::FtpSourceClient::ParsePassivePort(c.reply, &port), c.ok);
        if (c.ok) {
            EXPECT_EQ(port, c.port);
        }
    }
    const struct {
        const char* reply;
        const char* text;
    } times[] = {
        {"213 20240102030405", "20240102030405"},
        {"213 20240102030405.678", "20240102030405"},
        {"213 2024010203040", ""},          // 17 characters
        {"213 202401020304059", ""},        // 15 digits
        {"213 2024-01-02 03:04:05", ""},
        {"213 2024010203040x", ""},
    };
    for (const auto& c : times) {
        SCOPED_TRACE(c.reply);
        EXPECT_EQ(p2s::FtpSourceClient::ModificationTimeText(c.reply), c.text);
    }
    EXPECT_EQ(p2s::FtpSourceClient::MaskPassword("PASS weave"), "PASS ******");
    EXPECT_EQ(p2s::FtpSourceClient::MaskPassword("PASS"), "PASS ******");
    EXPECT_EQ(p2s::FtpSourceClient::MaskPassword("USER loom"), "USER loom");
}

// One source run in one mode of the server.
struct FtpCase {
    const char* tag;
    const char* mode;       // the fixture's mode for the connection
    const char* path;       // of the URL
    const char* user;       // the source record's user name ("" anonymous; the password is "weave")
    int64_t rangeStart;
    int64_t rangeEnd;       // -1: to the end of the file
    uint64_t expectedSize;  // 0: not known
    int state;
    const wchar_t* status;  // nullptr: not checked
    int64_t written;        // bytes of the pattern from rangeStart in the data file
    const char* sent;       // commands the server saw, in this order ("|" between them)
    const char* notSent;    // command starts it must not have seen ("" for "no command at all")
    int64_t fileTime;       // -1: not checked
    const wchar_t* logged;  // a text of the task log, or nullptr
};

class FtpClient : public swtest::SourceClientCase {
protected:
    FtpClient() : SourceClientCase(kFixture) {}
    void SetUp() override {
        SourceClientCase::SetUp();
        ASSERT_FALSE(HasFatalFailure());
        p2s::Engine().language = 1;  // English messages
        // The client's 1 s pause before the data connection, and the waits on flags, pass
        // in virtual time; sockets keep their real time-outs.
        p2s::SetClock(&clock_);
    }
    void TearDown() override {
        SourceClientCase::TearDown();
        SetMode("normal");
        p2s::SetClock(nullptr);
    }
    void SetMode(const char* mode) {
        HANDLE f = CreateFileW(wltest::FixtureFile(kFixture, L"mode").c_str(), GENERIC_WRITE, 0, nullptr,
                               CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        DWORD n = 0;
        WriteFile(f, mode, static_cast<DWORD>(strlen(mode)), &n, nullptr);
        CloseHandle(f);
    }
    std::string Commands() {
        std::string text;
        wltest::ReadWholeFile(wltest::FixtureFile(kFixture, L"commands.log"), &text);
        return text;
    }
    std::string Url(const std::string& path) { return "ftp://127.0.0.1:" + std::to_string(port_) + path; }
    std::string TaskLog() {
        std::string all;
        for (const std::wstring& line : swtest::DrainTaskLog(*task_)) all += wltest::Utf8(line) + "\n";
        return all;
    }

    // A new task knowing the file's size, and one source of it ready to run on this thread.
    p2s::SourceRecord& NewSource(const std::string& tag, const std::string& url, const std::string& user) {
        task_.reset(new p2s::DownloadTask);
        task_->saveDir = temp_.path() + L"\\";
        task_->fileName = L"ftp-" + std::wstring(tag.begin(), tag.end()) + L".bin";
        task_->ResetBlocks(kFileBytes);
        return ReadySource(true, url, "", user, user.empty() ? "" : kPassword);
    }

    p2s::VirtualClock clock_;
};

// Whether `sent` ("A|B|C") holds each of `wanted` ("X|Y") in that order.
bool SentInOrder(const std::string& sent, const std::string& wanted) {
    size_t at = 0;
    for (size_t from = 0; !wanted.empty() && from <= wanted.size();) {
        size_t bar = wanted.find('|', from);
        if (bar == std::string::npos) bar = wanted.size();
        const size_t found = sent.find(wanted.substr(from, bar - from), at);
        if (found == std::string::npos) return false;
        at = found + (bar - from);
        from = bar + 1;
    }
    return true;
}

// The commands the server logged after `from` bytes of its log, without their connection
// numbers, as "A|B|C".
// The commands the server logged on control connections numbered above `after`, as "A|B".
// (By number, not by place in the log: an earlier connection's QUIT can still come late.)
std::string CommandsAfter(const std::string& log, long after) {
    std::string out;
    for (const std::string& line : wltest::SplitLines(log)) {
        if (strtol(line.c_str(), nullptr, 10) <= after) continue;
        const size_t blank = line.find(' ');
        if (!out.empty()) out += "|";
        out += blank == std::string::npos ? std::string() : line.substr(blank + 1);
    }
    return out;
}
long LastConnection(const std::string& log) {
    long last = 0;
    for (const std::string& line : wltest::SplitLines(log)) last = std::max(last, strtol(line.c_str(), nullptr, 10));
    return last;
}

TEST_F(FtpClient, ModesOfTheServerEndTheSourceAsTheyShould) {
    const std::wstring noLogin = L"\x65e0\x6cd5\x767b\x9646";
    const std::wstring changed = L"\x8d44\x6e90\x5185\x5bb9\x4e0d\x540c";
    const int64_t all = static_cast<int64_t>(kFileBytes);
    const int64_t jan2 = 1704164645;  // 2024-01-02 03:04:05 UTC
    const FtpCase cases[] = {
        {"passive", "normal", "/file.bin", "", 0, -1, 0, 4, L"", all,
         "USER anonymous|PASS|TYPE I|SIZE /file.bin|MDTM /file.bin|TYPE I|PASV|RETR /file.bin|QUIT", "REST|PORT", -1,
         nullptr},
        {"resume", "normal", "/file.bin", "", 16384, -1, kFileBytes, 4, L"", all - 16384,
         "PASV|REST 16384|RETR /file.bin|QUIT", "PORT", -1, nullptr},
        {"shortrange", "normal", "/file.bin", "", 0, 65535, kFileBytes, 4, L"", 65536, "RETR /file.bin|QUIT", "", -1,
         nullptr},
        {"active", "pasv-refused", "/file.bin", "", 0, -1, 0, 4, L"", all, "PASV|TYPE I|PORT 127,0,0,1,|RETR /file.bin",
         "", -1, L"site cannot use passive mode"},
        {"nodata", "no-data", "/file.bin", "", 0, -1, 0, 5, nullptr, 0, "PASV|TYPE I|PORT", "RETR", -1, nullptr},
        {"norest", "rest-refused", "/file.bin", "", 16384, -1, kFileBytes, 5, nullptr, 0,
         "PASV|REST 16384|TYPE I|PORT|REST 16384", "RETR", -1, L"file not resumable"},
        {"account", "normal", "/file.bin", "loom", 0, -1, 0, 4, L"", all, "USER loom|PASS weave|TYPE I", "ACCT", -1,
         nullptr},
        {"acct", "acct", "/file.bin", "loom", 0, -1, 0, 4, L"", all, "USER loom|PASS weave|ACCT|TYPE I", "", -1,
         nullptr},
        {"greeting", "greeting-multi", "/file.bin", "", 0, -1, 0, 4, L"", all, "USER anonymous", "", -1, nullptr},
        {"greeting421", "greeting-421", "/file.bin", "", 0, -1, 0, 5, nullptr, 0, "", "", -1, nullptr},
        {"elsewhere", "pasv-elsewhere", "/file.bin", "", 0, -1, 0, 4, L"", all, "PASV|RETR /file.bin", "PORT", -1,
         nullptr},
        {"mdtm", "mdtm-fixed", "/file.bin", "", 0, -1, 0, 4, L"", all, "MDTM /file.bin", "", jan2, nullptr},
        {"mdtmfraction", "mdtm-fraction", "/file.bin", "", 0, -1, 0, 4, L"", all, "MDTM /file.bin", "", jan2, nullptr},
        {"mdtmmalformed", "mdtm-malformed", "/file.bin", "", 0, -1, 0, 4, L"", all, "MDTM /file.bin", "", 0,
         L"invalid format of last modified date 213 2024-01-02 03:04:05"},
        {"mdtmrefused", "mdtm-refused", "/file.bin", "", 0, -1, 0, 4, L"", all, "MDTM /file.bin", "", 0,
         L"doesn't support last modified date"},
        {"sizerefused", "size-refused", "/file.bin", "", 0, -1, 0, 6, noLogin.c_str(), 0, "SIZE /file.bin", "MDTM", -1,
         nullptr},
        {"changed", "normal", "/file.bin", "", 0, -1, kFileBytes + 1, 6, changed.c_str(), 0, "MDTM /file.bin", "PASV",
         -1, L"file changed"},
        {"cut", "cut", "/file.bin", "", 0, -1, 0, 5, nullptr, 100000, "RETR /file.bin", "QUIT", -1, nullptr},
        {"escapes", "normal", "/two%20words.bin", "", 0, -1, 0, 4, L"", all, "SIZE /two words.bin|RETR /two words.bin",
         "", -1, nullptr},
        // Line breaks that would add commands to the session: nothing is sent at all.
        {"crlfpath", "normal", "/file.bin%0D%0ADELE%20file.bin", "", 0, -1, 0, 6, nullptr, 0, "", "", -1, nullptr},
        {"nulpath", "normal", "/file.bin%00x", "", 0, -1, 0, 6, nullptr, 0, "", "", -1, nullptr},
        {"crlfuser", "normal", "/file.bin", "loom\r\nDELE file.bin", 0, -1, 0, 6, nullptr, 0, "", "", -1, nullptr},
        // An active data connection from another address than the server's is not taken.
        {"foreign", "port-foreign", "/file.bin", "", 0, -1, 0, 5, nullptr, 0, "PASV|TYPE I|PORT|RETR", "QUIT", -1,
         nullptr},
    };
    for (const FtpCase& c : cases) {
        SCOPED_TRACE(c.tag);
        SetMode(c.mode);
        const long before = LastConnection(Commands());
        p2s::SourceRecord& s = NewSource(c.tag, Url(c.path), c.user);
        s.rangeStart = c.rangeStart;
        s.rangeEnd = c.rangeEnd;
        s.expectedSize = c.expectedSize;
        p2s::FtpSourceClient client;
        client.Run(&s);
        EXPECT_EQ(s.state, c.state);
        if (c.status) {
            EXPECT_EQ(s.statusText, c.status);
        }
        EXPECT_EQ(s.fileChanged, c.expectedSize > kFileBytes ? 1 : 0);
        if (c.state == 4) {
            EXPECT_EQ(s.reportedSize, kFileBytes);
        }
        EXPECT_EQ(s.rangeBytes, static_cast<uint64_t>(c.written));
        if (c.fileTime >= 0) {
            EXPECT_EQ(s.fileTime, c.fileTime);
        }
        if (c.written > 0) {
            std::string bytes;
            ASSERT_FALSE(task_->dataFilePath.empty());
            p2s::Store().FlushFile(task_->dataFilePath, true);
            wltest::ReadWholeFile(task_->dataFilePath, &bytes);
            ASSERT_GE(bytes.size(), static_cast<size_t>(c.rangeStart + c.written));
            EXPECT_TRUE(bytes.substr(static_cast<size_t>(c.rangeStart), static_cast<size_t>(c.written)) ==
                        Pattern(static_cast<uint64_t>(c.rangeStart), static_cast<size_t>(c.written)));
        }
        // The server logs a command as it reads it: the last one (QUIT) may still be on its way
        // when the client has ended.
        std::string sent = CommandsAfter(Commands(), before);
        for (int i = 0; i < 250 && !SentInOrder(sent, c.sent); ++i) {
            Sleep(20);
            sent = CommandsAfter(Commands(), before);
        }
        EXPECT_TRUE(SentInOrder(sent, c.sent)) << "missing some of " << c.sent << " in " << sent;
        if (!*c.notSent && !*c.sent) {
            EXPECT_EQ(sent, "") << "commands were sent";
        }
        if (*c.notSent) {
            EXPECT_EQ(("|" + sent).find(std::string("|") + c.notSent), std::string::npos) << sent;
        }

        // The password reaches neither log; its command shows as "PASS ******".
        const std::string log = TaskLog();
        const std::string protocol = p2s::CopyProtocolLog(s);
        if (sent.find("PASS") != std::string::npos) {
            EXPECT_NE(log.find("PASS ******"), std::string::npos);
            EXPECT_NE(protocol.find("PASS ******\r\n"), std::string::npos);
        }
        for (const std::string& secret : {std::string(kPassword), p2s::Hosts().ftpPassword}) {
            EXPECT_EQ(log.find(secret), std::string::npos) << log;
            EXPECT_EQ(protocol.find(secret), std::string::npos) << protocol;
        }
        if (c.logged) {
            EXPECT_NE(log.find(wltest::Utf8(c.logged)), std::string::npos) << log;
        }
        if (std::string(c.tag) == "elsewhere") {
            EXPECT_EQ(client.dataHost(), "127.0.0.1");
        }
        if (!task_->dataFilePath.empty()) p2s::Store().CloseFile(task_->dataFilePath);
    }
}

}  // namespace
