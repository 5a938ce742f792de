// getfront.dll under its test host, in a temp folder beside the stand-in swarmget.dll (which
// journals every call and plays scripted progress records), and its source probe over real
// WinINet against nginx, pyftpdlib and a scripted origin and proxy.
#include "front_support.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using fronttest::FileTimeOf;
using fronttest::ServerTime;
using fronttest::Value;

using Lines = std::vector<std::string>;

Lines SplitLines(const std::string& text) {
    Lines lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}


size_t CountExact(const Lines& lines, const std::string& line) {
    size_t n = 0;
    for (const std::string& l : lines) n += l == line;
    return n;
}

size_t Count(const Lines& lines, const std::string& prefix) {
    size_t n = 0;
    for (const std::string& l : lines) n += l.compare(0, prefix.size(), prefix) == 0;
    return n;
}

std::string Find(const Lines& lines, const std::string& prefix, size_t nth = 0) {
    for (const std::string& l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0 && nth-- == 0) return l;
    return "";
}

bool SetFileTimeUtc(const std::wstring& path, const SYSTEMTIME& utc) {
    HANDLE f = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    FILETIME ft;
    SystemTimeToFileTime(&utc, &ft);
    const bool ok = SetFileTime(f, nullptr, nullptr, &ft) != 0;
    CloseHandle(f);
    return ok;
}

class FrontHost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        ASSERT_TRUE(CopyFileW(FRONT_HOST_EXE, folder_.Path(L"front_host.exe").c_str(), FALSE));
        ASSERT_TRUE(CopyFileW(GETFRONT_DLL, folder_.Path(L"getfront.dll").c_str(), FALSE));
        ASSERT_TRUE(CopyFileW(SWARMGET_STANDIN_DLL, folder_.Path(L"swarmget.dll").c_str(), FALSE));
        SetEnvironmentVariableW(L"WARELOOM_SWARMGET_JOURNAL", folder_.Path(L"journal.txt").c_str());
        SetEnvironmentVariableW(L"WARELOOM_SWARMGET_SCRIPT", folder_.Path(L"progress.txt").c_str());
        save_ = wltest::Utf8(folder_.Path(L"save"));
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"WARELOOM_SWARMGET_JOURNAL", nullptr);
        SetEnvironmentVariableW(L"WARELOOM_SWARMGET_SCRIPT", nullptr);
    }

    void Progress(const std::string& lines) { ASSERT_TRUE(wltest::WriteWholeFile(folder_.Path(L"progress.txt"), lines)); }

    // Runs the host with one command a line; its result lines (the last is "end").
    Lines Run(const Lines& commands) {
        std::string script;
        for (const std::string& c : commands) script += c + "\n";
        EXPECT_TRUE(wltest::WriteWholeFile(folder_.Path(L"script.txt"), script));
        DeleteFileW(folder_.Path(L"journal.txt").c_str());
        const std::wstring line = L"\"" + folder_.Path(L"front_host.exe") + L"\" \"" + folder_.Path(L"script.txt") +
                                  L"\" \"" + folder_.Path(L"out.txt") + L"\"";
        bool killed = false;
        EXPECT_EQ(wltest::RunProcess(line, 90000, &killed), 0u);
        std::string text;
        wltest::ReadWholeFile(folder_.Path(L"out.txt"), &text);
        return SplitLines(text);
    }

    Lines Journal() {
        std::string text;
        wltest::ReadWholeFile(folder_.Path(L"journal.txt"), &text);
        return SplitLines(text);
    }

    std::string Create(const std::string& url, const std::string& extra = "") {
        return "create|url=" + url + "|file=f.bin|dir=" + save_ + extra;
    }

    wltest::TempFolder folder_;
    std::string save_;
};

TEST_F(FrontHost, ExportCodes) {
    const std::string root = wltest::Utf8(folder_.path());
    const std::string ok = "http://127.0.0.1:1/a.bin";
    const Lines commands = {
        // Nothing works before P2SP_Init but the two functions that need no engine.
        "quit", "maxspeed|100", Create(ok), "stop|1|0", "info|1", "delete|1", "limit|1|5",
        "filename|http://h/x/name.zip", "filenamenull", "proxy|0|0|-|-|-",
        "init|Q:\\no drive\\engine",  // a folder that cannot be made
        "init|" + root + "\\engine\\deep\\er", "init",
        "createnull", Create("https://h/a.bin"), Create("no-colon"), Create("mms://h/a.bin"), Create(""),
        Create(ok), Create("HTTP://127.0.0.1:1/b.bin"), Create("ftp://127.0.0.1:1/c.bin"),
        Create("tovalenx://share/d"),
        "create|url=" + ok + "|file=a/b.bin|dir=" + root + "\\made\\for\\slash",
        "create|url=" + ok + "|file=a\\b.bin|dir=" + save_, "create|url=" + ok + "|file=..|dir=" + save_,
        "create|url=" + ok + "|file=f.bin|dir=Q:\\nowhere",
        "infonull|1", "infonull|99", "info|99", "stop|99|0", "delete|99", "limit|99|1",
        "maxspeed|-5", "limit|1|5000",
        "quit", "quit", "init", Create(ok), "quit"};
    const Lines out = Run(commands);
    const Lines expected = {
        "quit=3", "maxspeed=3", "create=3 id=-1", "stop=3", "info=3", "delete=3", "limit=3",
        "filename=0 name=name.zip", "filename=4 name=", "proxy=0",
        "init=5", "init=0", "init=2",
        "create=4 id=-1", "create=4 id=-1", "create=4 id=-1", "create=4 id=-1", "create=4 id=-1",
        "create=0 id=1", "create=0 id=2", "create=0 id=3", "create=0 id=4",
        "create=7 id=-1", "create=7 id=-1", "create=7 id=-1", "create=5 id=-1",
        "infonull=1", "infonull=1", "info=8", "stop=8", "delete=8", "limit=8",
        "maxspeed=0", "limit=0",
        "quit=0", "quit=3", "init=0", "create=0 id=5", "quit=0", "end"};
    ASSERT_EQ(out.size(), expected.size());
    for (size_t i = 0; i < out.size(); ++i) {
        // Result lines of info carry the record after the code.
        const std::string got = out[i].compare(0, 5, "info=") == 0 || out[i].compare(0, 9, "infonull=") == 0
                                    ? out[i].substr(0, out[i].find(' '))
                                    : out[i];
        EXPECT_EQ(got, expected[i]) << commands[i < commands.size() ? i : 0];
    }
    // The engine folder was made level by level; the save folder of the refused name stays.
    EXPECT_TRUE(GetFileAttributesW(folder_.Path(L"engine\\deep\\er").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
    EXPECT_NE(GetFileAttributesW(folder_.Path(L"made\\for\\slash").c_str()), INVALID_FILE_ATTRIBUTES);

    const Lines j = Journal();
    EXPECT_EQ(Find(j, "p2s_p2p_set_app_path"), "p2s_p2p_set_app_path " + root + "\\engine\\deep\\er");
    EXPECT_EQ(Count(j, "p2s_p2p_set_app_path"), 1u);  // the second P2SP_Init has no folder
    EXPECT_EQ(Count(j, "p2sp_set_product 1 0"), 2u);
    EXPECT_EQ(CountExact(j, "Init"), 2u);
    EXPECT_EQ(CountExact(j, "InitOther"), 2u);
    EXPECT_EQ(CountExact(j, "Quit"), 2u);
    EXPECT_EQ(Count(j, "Start #"), 5u);
    EXPECT_EQ(Count(j, "~P2SP #"), 5u);  // P2SP_Quit destroys every task
    EXPECT_EQ(Find(j, "GetFilenameByURL"), "GetFilenameByURL http://h/x/name.zip 300");
    EXPECT_EQ(Find(j, "p2s_p2p_set_max_downspeed"), "p2s_p2p_set_max_downspeed -5");
    EXPECT_EQ(Find(j, "LimitDownloadSpeed"), "LimitDownloadSpeed #1 5000");
    EXPECT_EQ(Find(j, "SetProxy"), "SetProxy 0 0 (null) (null) (null)");
}

TEST_F(FrontHost, RequestFieldsReachTheCore) {
    const std::string dir = wltest::Utf8(folder_.Path(L"save\\fields"));
    std::string url(2084, 'u');  // no NUL in the field: the copy stops one short
    url.replace(0, 7, "http://");
    const Lines out = Run({"init",
                           "create|url=http://127.0.0.1:1/src.bin|referrer=http://ref/page|user=ann|password=pw1|"
                           "file=name.bin|caller=call:er*|dir=" + dir + "|max=9|main=2|overwrite=3|keep=0",
                           "create|url=" + url + "|file=f.bin|dir=" + dir,
                           "quit"});
    ASSERT_EQ(out.size(), 5u);
    const Lines j = Journal();
    const std::string first = Find(j, "Start #1");
    EXPECT_EQ(first, "Start #1 url=http://127.0.0.1:1/src.bin referrer=http://ref/page user=ann password=pw1 "
                     "file=name.bin caller=call:er* dir=" + dir +
                     " words=9,0,0,1,2,3,1,1,1,0,0,0,0,0,0,0,0 hold=0 rest=0");
    const std::string second = Find(j, "Start #2");
    EXPECT_EQ(Value(second, "url").size(), 2083u);
    // The host's zeros stay zeros; the three words a start sets are 1.
    EXPECT_EQ(Value(second, "words"), "0,0,0,1,0,0,1,1,1,0,0,0,0,0,0,0,0");
}

TEST_F(FrontHost, ProgressRecordsMapToTaskInfo) {
    struct Case {
        const char* progress;  // what the core reports
        const char* state;
        const char* error;
    } cases[] = {
        {"state=4", "4", "30583"},  // the error code is written only with state 1
        {"state=2", "4", "30583"},
        {"state=5", "5", "30583"},
        {"state=1 detail=1", "1", "2"},  // the disk is full
        {"state=1 detail=2", "1", "3"},
        {"state=1 detail=3", "1", "4"},
        {"state=1 detail=0", "1", "0"},
        {"state=1 detail=9", "1", "0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.progress);
        Progress(std::string(c.progress) + "\n");
        const Lines out = Run({"init", Create("http://127.0.0.1:1/a.bin"), "info|1", "quit"});
        ASSERT_EQ(out.size(), 5u);
        EXPECT_EQ(Value(out[2], "info"), "0");
        EXPECT_EQ(Value(out[2], "state"), c.state);
        EXPECT_EQ(Value(out[2], "error"), c.error);
    }
    // Every field, and bytes 8 to 15 left as the host set them.
    Progress("state=4 name=got.bin size=123456789012 progress=0.257 v1=3 v2=4 speed=777 bytes=11,22,33,44\n"
             "state=5 name=got.bin size=123456789012 progress=1 v1=0 v2=0 speed=0 bytes=1,2,3,4\n"
             "state=4 progress=0.5\n");
    const Lines out = Run({"init", Create("http://127.0.0.1:1/a.bin"), "info|1", "info|1", "info|1", "quit"});
    ASSERT_EQ(out.size(), 7u);
    EXPECT_EQ(out[2].substr(0, out[2].find(" ms=")),
              "info=0 size=123456789012 name=got.bin state=4 error=30583 percent=25 speed=777 v1=3 v2=4 "
              "bytes=11,22,33,44 keep=abababababababab");
    EXPECT_EQ(Value(out[3], "state"), "5");
    EXPECT_EQ(Value(out[3], "percent"), "100");
    // A finished task stays finished until it starts again.
    EXPECT_EQ(Value(out[4], "state"), "5");
    EXPECT_EQ(Value(out[4], "percent"), "50");
}

TEST_F(FrontHost, StopAndDeleteRemoveFilesByTheReportedName) {
    Progress("state=4 name=reported.bin\n");
    const Lines out = Run({"init", Create("http://127.0.0.1:1/a.bin"), Create("http://127.0.0.1:1/b.bin"),
                           Create("http://127.0.0.1:1/c.bin"), "info|1", "stop|1|1", "stop|2|0", "delete|3", "info|1",
                           "quit"});
    ASSERT_EQ(out.size(), 11u);
    EXPECT_EQ(out[5], "stop=0");
    EXPECT_EQ(out[6], "stop=0");
    EXPECT_EQ(out[7], "delete=0");
    EXPECT_EQ(Value(out[8], "info"), "8");  // gone from the table
    const Lines j = Journal();
    // Flag 1: stop, then the temporary files of the reported name, with nothing else set.
    EXPECT_EQ(Count(j, "DelTempFile"), 2u);
    EXPECT_EQ(Find(j, "DelTempFile", 0), "DelTempFile file=reported.bin dir=" + save_ + " rest=0");
    EXPECT_EQ(Find(j, "DelTempFile", 1), "DelTempFile file=reported.bin dir=" + save_ + " rest=0");
    std::string order;
    for (const std::string& l : j) {
        if (l == "StopSync #1") order += "S1 ";
        if (l.compare(0, 11, "DelTempFile") == 0) order += "D ";
        if (l == "~P2SP #1") order += "~1 ";
        if (l == "StopSync #2") order += "S2 ";
        if (l == "~P2SP #2") order += "~2 ";
    }
    // P2SP_StopTask stops, deletes, and the task's end stops the core once more.
    EXPECT_EQ(order, "S1 D S1 ~1 S2 S2 ~2 D ");
}

TEST_F(FrontHost, RemovalDuringAnotherCallFreesNothingInUse) {
    // The core's UpdateInfo takes 600 ms; the task is deleted (or the library quits) 100 ms
    // after another thread's P2SP_GetTaskInfo entered it.
    Progress("state=4 name=busy.bin delay=600\n");
    for (const char* removal : {"racedelete|1|100", "racequit|1|100"}) {
        SCOPED_TRACE(removal);
        const Lines out = Run({"init", Create("http://127.0.0.1:1/a.bin"), removal, "info|1", "quit"});
        ASSERT_EQ(out.size(), 6u);
        const std::string verb = std::string(removal).substr(0, std::string(removal).find('|'));
        EXPECT_EQ(out[2], verb + "=0 info=0 name=busy.bin");
        EXPECT_EQ(Value(out[3], "info"), std::string(removal) == "racedelete|1|100" ? "8" : "3");
        const Lines j = Journal();
        size_t end = j.size(), gone = j.size();
        for (size_t i = 0; i < j.size(); ++i) {
            if (j[i] == "UpdateInfo #1 end" && end == j.size()) end = i;
            if (j[i] == "~P2SP #1") gone = i;
        }
        ASSERT_LT(end, j.size());
        EXPECT_LT(end, gone);
        EXPECT_LT(gone, j.size());
    }
}

TEST_F(FrontHost, AssignmentOperatorCopiesTheTaskPointer) {
    const Lines out = Run({"assign"});
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0], "assign=ok");
}

// --- the probe, over real WinINet ---------------------------------------------------------

class FrontProbe : public FrontHost {
protected:
    static std::string HttpUrl(const wchar_t* fixture, const std::string& path) {
        return "http://127.0.0.1:" + std::to_string(wltest::FixturePort(fixture)) + path;
    }

    // Creates one task with the reference time, waits until the probe is done (a StopSync
    // or a second Start in the journal) and gives the task's info line.
    std::string ProbeRun(const std::string& url, uint64_t reference, const Lines& before = {}) {
        Lines commands = before;
        commands.push_back("init");
        commands.push_back(Create(url, "|time=" + std::to_string(reference)));
        commands.push_back("waitprobe|40000");
        commands.push_back("info|1");
        commands.push_back("quit");
        const Lines out = Run(commands);
        EXPECT_EQ(out.size(), commands.size() + 1);
        EXPECT_EQ(Value(out[before.size() + 2], "waitprobe"), "1");
        return out.size() > before.size() + 3 ? out[before.size() + 3] : "";
    }

    // "hold1 stop" for an unchanged file, "hold1 hold0" for a download that goes ahead.
    std::string Story() {
        std::string s;
        for (const std::string& l : Journal()) {
            if (l.compare(0, 8, "Start #1") == 0) s += (s.empty() ? "" : " ") + std::string("hold") + Value(l, "hold");
            if (l == "StopSync #1" && s.find("stop") == std::string::npos && s.find("hold0") == std::string::npos)
                s += " stop";
        }
        return s;
    }
};

TEST_F(FrontProbe, NginxLastModified) {
    const std::wstring file = std::wstring(FRONT_WWW) + L"\\probe.bin";
    ASSERT_TRUE(wltest::WriteWholeFile(file, std::string(1000, 'p')));
    ASSERT_TRUE(SetFileTimeUtc(file, ServerTime()));
    const std::string url = HttpUrl(L"front_nginx", "/probe.bin");
    ASSERT_NE(wltest::FixturePort(L"front_nginx"), 0);

    std::string info = ProbeRun(url, FileTimeOf(ServerTime()));
    EXPECT_EQ(Value(info, "state"), "1");
    EXPECT_EQ(Value(info, "error"), "5");
    EXPECT_EQ(Story(), "hold1 stop");

    info = ProbeRun(url, FileTimeOf(ServerTime()) + 10000000);  // one second off
    EXPECT_EQ(Value(info, "state"), "4");
    EXPECT_EQ(Story(), "hold1 hold0");
}

TEST_F(FrontProbe, NoTimeNoHold) {
    // No "://", a refused connection: the probe finds no time and the download goes ahead.
    for (const std::string url : {"http:no-slashes/a.bin", "http://127.0.0.1:1/a.bin"}) {
        SCOPED_TRACE(url);
        EXPECT_EQ(Value(ProbeRun(url, 12345), "state"), "4");
        EXPECT_EQ(Story(), "hold1 hold0");
    }
}

TEST_F(FrontProbe, FtpMdtm) {
    const std::wstring file = std::wstring(FRONT_FTP_ROOT) + L"\\probe.bin";
    ASSERT_TRUE(wltest::WriteWholeFile(file, std::string(1000, 'f')));
    ASSERT_TRUE(SetFileTimeUtc(file, ServerTime()));
    ASSERT_NE(wltest::FixturePort(L"front_ftp"), 0);
    // pyftpdlib answers MDTM in UTC; the probe reads the digits as local time.
    SYSTEMTIME local = ServerTime(), utc;
    ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &local, &utc));
    const uint64_t seconds = (FileTimeOf(utc) - 116444736000000000ull) / 10000000ull;
    const std::string url = "ftp://127.0.0.1:" + std::to_string(wltest::FixturePort(L"front_ftp")) + "/probe.bin";

    EXPECT_EQ(Value(ProbeRun(url, seconds), "error"), "5");
    EXPECT_EQ(Story(), "hold1 stop");

    ProbeRun(url, seconds + 1);
    EXPECT_EQ(Story(), "hold1 hold0");
}

TEST_F(FrontProbe, CredentialsOnA401) {
    ASSERT_NE(wltest::FixturePort(L"front_http"), 0);
    const std::string url = "http://ann:secret@127.0.0.1:" + std::to_string(wltest::FixturePort(L"front_http")) +
                            "/auth/file.bin";
    // The time came from the answer to the credentials.
    EXPECT_EQ(Value(ProbeRun(url, FileTimeOf(ServerTime())), "error"), "5");
    std::string text;
    wltest::ReadWholeFile(wltest::FixtureFile(L"front_http", L"requests.log"), &text);
    // The log is the fixture's, shared with the proxy case: only this case's requests count.
    Lines requests;
    for (const std::string& l : SplitLines(text))
        if (l.find("GET /auth/file.bin HTTP/1.0") != std::string::npos) requests.push_back(l);
    ASSERT_FALSE(requests.empty()) << text;
    EXPECT_NE(requests.back().find("\"auth\": \"Basic YW5uOnNlY3JldA==\""), std::string::npos) << text;
    if (requests.size() > 1) {
        EXPECT_NE(requests.front().find("\"auth\": \"\""), std::string::npos) << text;
    }
}

TEST_F(FrontProbe, ThroughTheProxy) {
    const int port = wltest::FixturePort(L"front_http");
    ASSERT_NE(port, 0);
    const std::string info = ProbeRun("http://origin.wareloom.invalid:81/via/proxy.bin", FileTimeOf(ServerTime()),
                                      {"proxy|1|" + std::to_string(port) + "|127.0.0.1|-|-"});
    EXPECT_EQ(Value(info, "error"), "5");
    std::string text;
    wltest::ReadWholeFile(wltest::FixtureFile(L"front_http", L"requests.log"), &text);
    EXPECT_NE(text.find("\"line\": \"GET http://origin.wareloom.invalid:81/via/proxy.bin HTTP/1.0\", \"agent\": \"P2SP\""),
              std::string::npos)
        << text;
}

}  // namespace
