// Whole tasks in this process: DownloadTask::Start and its main thread against the scripted
// HTTP source (tests/servers/p2sp_http.py), with the language, the file layer and the
// module folder in the tests' hands.
#include "data_file_store.h"
#include "download_task.h"
#include "engine_settings.h"
#include "p2s_env.h"
#include "p2s_file.h"
#include "p2s_sys.h"
#include "p2s_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cwchar>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_env.h"

namespace {

constexpr uint64_t kPeriod = 65521;
uint8_t PatternByte(uint64_t i) {
    const uint64_t k = i % kPeriod;
    return static_cast<uint8_t>(((k * 1103515245 + 12345) >> 16) & 255);
}
bool IsPattern(const std::string& data, uint64_t zeroFrom = UINT64_MAX) {
    for (uint64_t i = 0; i < data.size(); ++i)
        if (static_cast<uint8_t>(data[i]) != (i >= zeroFrom ? 0 : PatternByte(i))) return false;
    return true;
}

LANGID Chinese() { return 0x0804; }
DWORD DiskFull(const std::wstring&, uint64_t) { return 112; }
BOOL WINAPI FailingWrite(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) {
    SetLastError(ERROR_DISK_FULL);
    return FALSE;
}

struct Outcome {
    st_TASK_INFO info{};
    std::vector<std::wstring> log;
    bool ended = false;
};

class TaskRun : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        p2s::NetworkStart();
        p2s::Hooks().lookup = p2s::LoopbackOnlyLookup;
        p2s::ResetEngineSettings();
        p2s::SetOwnModuleFolderForTests(temp_.MakeFolder(L"module") + L"\\");
        save_ = temp_.MakeFolder(L"save") + L"\\";
        port_ = wltest::FixturePort(L"swarmget_http");
        ASSERT_NE(port_, 0);
    }
    void TearDown() override {
        task_.reset();
        p2s::Hooks().lookup = nullptr;
        p2s::Hooks().userLanguage = nullptr;
        p2s::StoreFiles() = p2s::StoreFileLayer();
        p2s::SetOwnModuleFolderForTests(L"");
        p2s::ResetEngineSettings();
    }

    std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

    static void SetText(wchar_t* field, size_t capacity, const std::wstring& text) {
        wmemset(field, 0, capacity);
        wcsncpy(field, text.c_str(), capacity - 1);
    }
    st_TASK_PARAMS Params(const std::string& url) {
        st_TASK_PARAMS p{};
        SetText(p.url, 2084, std::wstring(url.begin(), url.end()));
        SetText(p.save_dir, 260, save_);
        p.max_connections = 1;
        p.use_mirrors = 1;
        return p;
    }

    // Starts the task; gives its end (the state 1, 2 or 5 st_TASK_INFO shows) and its log.
    Outcome Run(st_TASK_PARAMS params, DWORD ms = 60000, const std::function<bool(const st_TASK_INFO&)>& stopWhen = {}) {
        Outcome o;
        task_.reset(new p2s::DownloadTask);
        task_->Start(params);
        bool stopped = false;
        o.ended = wltest::WaitFor(
            [&] {
                DrainLog(&o.log);
                st_TASK_INFO info{};
                task_->FillInfo(info);
                if (stopWhen && !stopped && stopWhen(info)) {
                    task_->StopAsync();
                    stopped = true;
                }
                return !task_->MainThreadRunning();
            },
            ms);
        task_->FillInfo(o.info);
        DrainLog(&o.log);
        return o;
    }
    void DrainLog(std::vector<std::wstring>* lines) {
        wchar_t text[4096];
        unsigned long level = 0, counter = 0;
        int source = 0;
        for (;;) {
            text[0] = 0;
            const int more = task_->GetTaskLog(text, 4096, level, counter, source);
            if (text[0]) lines->push_back(text);
            if (!more) break;
        }
    }
    static size_t Count(const std::vector<std::wstring>& lines, const std::wstring& part) {
        size_t n = 0;
        for (const std::wstring& l : lines)
            if (l.find(part) != std::wstring::npos) ++n;
        return n;
    }
    static std::string Dump(const std::vector<std::wstring>& lines) {
        std::string out;
        for (const std::wstring& l : lines) out += wltest::Utf8(l) + "\n";
        return out;
    }
    std::vector<std::wstring> SaveFiles() {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW d;
        HANDLE h = FindFirstFileW((save_ + L"*").c_str(), &d);
        if (h == INVALID_HANDLE_VALUE) return names;
        do {
            if (wcscmp(d.cFileName, L".") && wcscmp(d.cFileName, L"..")) names.push_back(d.cFileName);
        } while (FindNextFileW(h, &d));
        FindClose(h);
        return names;
    }
    // The task finished, and the save folder's `name` is `size` bytes of the pattern.
    void ExpectPatternFile(const Outcome& o, const std::wstring& name, size_t size) {
        ASSERT_TRUE(o.ended);
        EXPECT_EQ(o.info.state, 5) << Dump(o.log);
        std::string data;
        ASSERT_TRUE(wltest::ReadWholeFile(save_ + name, &data)) << Dump(o.log);
        EXPECT_EQ(data.size(), size);
        EXPECT_TRUE(IsPattern(data));
    }
    // Request heads the scripted server saw whose path holds the tag.
    std::vector<std::string> Requests(const std::string& tag) {
        std::string text;
        wltest::ReadWholeFile(wltest::FixtureFile(L"swarmget_http", L"requests.log"), &text);
        std::vector<std::string> heads;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.find(tag) != std::string::npos) heads.push_back(line);
        return heads;
    }

    wltest::TempFolder temp_;
    std::wstring save_;
    int port_ = 0;
    std::unique_ptr<p2s::DownloadTask> task_;
};

TEST_F(TaskRun, ASmallWebPageAsMainURLGivesWayToASecondURL) {
    for (const bool chinese : {false, true}) {
        SCOPED_TRACE(chinese);
        // The second URL answers late: the main URL is the first source to answer.
        p2s::Hooks().userLanguage = chinese ? Chinese : nullptr;
        const std::string tag = chinese ? "zh" : "en";
        Outcome o = Run(Params(Url("/typed/100000?type=text/html&c=page" + tag) + "\t" +
                               Url("/late/300000/b" + tag + ".bin")));
        ASSERT_TRUE(o.ended);
        EXPECT_EQ(o.info.state, 5) << Dump(o.log);
        EXPECT_EQ(Count(o.log, chinese ? L"主URL内容有问题，丢弃" : L"Original URL encounter errors"), 1u) << Dump(o.log);
        std::string data;
        ASSERT_TRUE(wltest::ReadWholeFile(save_ + L"b" + std::wstring(tag.begin(), tag.end()) + L".bin", &data));
        EXPECT_EQ(data.size(), 300000u);
        EXPECT_TRUE(IsPattern(data));
    }
    // Alone, the page is the file.
    p2s::Hooks().userLanguage = nullptr;
    Outcome o = Run(Params(Url("/typed/100000?type=text/html&c=alone")));
    EXPECT_EQ(o.info.state, 5) << Dump(o.log);
    EXPECT_EQ(Count(o.log, L"Original URL encounter errors"), 0u);
    std::string data;
    ASSERT_TRUE(wltest::ReadWholeFile(save_ + L"100000", &data)) << Dump(o.log);
    EXPECT_EQ(data.size(), 100000u);
}

TEST_F(TaskRun, NamesComeFromTheServerAndStayInTheSaveFolder) {
    // Names longer than a folder entry takes are cut, the extension kept, so that a "(N)" tag
    // and the record's temporary name still fit.
    const std::string longTail = "/file/20000/" + std::string(2000, 'a') + ".bin";
    const std::wstring cutTail = std::wstring(237, L'a') + L".bin";
    const std::wstring cutDisposition = std::wstring(237, L'd') + L".bin";
    struct Case {
        const char* path;
        const wchar_t* name;
        const char* existing;  // a file already in the save folder
    } cases[] = {{longTail.c_str(), cutTail.c_str(), nullptr},
                 {"/disp/7/20000", cutDisposition.c_str(), nullptr},
                 {"/disp/1/50000", L"quoted name.bin", nullptr},
                 {"/file/50000/taken.bin", L"taken(1).bin", "taken.bin"},
                 {"/file/20000/vqseed", L"vqseed.torrent", nullptr},
                 {"/disp/3/20000", L"x.bin", nullptr},
                 {"/disp/4/20000", L"x(1).bin", nullptr},
                 {"/disp/5/20000", L"_CON", nullptr},
                 {"/disp/6/20000", L"20000", nullptr}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        if (c.existing) {
            ASSERT_TRUE(wltest::WriteWholeFile(save_ + std::wstring(c.existing, c.existing + strlen(c.existing)), "old"));
        }
        Outcome o = Run(Params(Url(c.path)));
        ASSERT_TRUE(o.ended);
        EXPECT_EQ(o.info.state, 5) << Dump(o.log);
        EXPECT_STREQ(o.info.file_name, c.name);
        EXPECT_TRUE(p2s::FileExists(save_ + c.name)) << Dump(o.log);
    }
    // Nothing left the save folder, and no data file is left behind.
    EXPECT_FALSE(p2s::FileExists(temp_.path() + L"\\x.bin"));
    EXPECT_FALSE(p2s::FileExists(L"C:\\x.bin"));
    for (const std::wstring& name : SaveFiles()) EXPECT_EQ(name.find(L".vqtp"), std::wstring::npos) << wltest::Utf8(name);
    std::string old;
    ASSERT_TRUE(wltest::ReadWholeFile(save_ + L"taken.bin", &old));
    EXPECT_EQ(old, "old");
}

TEST_F(TaskRun, TheServersTimeBecomesTheFilesTime) {
    Outcome o = Run(Params(Url("/dated/40000/dated.bin")));
    ASSERT_EQ(o.info.state, 5) << Dump(o.log);
    FILETIME t{};
    uint64_t size = 0;
    ASSERT_TRUE(p2s::FileTimeAndSize(save_ + L"dated.bin", &t, &size));
    const uint64_t ticks = (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
    EXPECT_EQ(ticks / 10000000ull - 11644473600ull, 784887151ull);  // Tue, 15 Nov 1994 08:12:31 GMT
    EXPECT_EQ(Count(o.log, L"设置文件修改时间"), 1u);
}

// An ftp:// URL runs the FTP client: the main source learns the size over its control
// connection, and further connections (their server sends 256 KiB a second each) take over
// parts of its run, restarting with REST, while it stops at its shortened end.
TEST_F(TaskRun, AnFtpUrlIsFetchedWholeOverSeveralConnections) {
    const int port = wltest::FixturePort(L"swarmget_ftp_plain");
    ASSERT_NE(port, 0);
    std::string before;
    wltest::ReadWholeFile(wltest::FixtureFile(L"swarmget_ftp_plain", L"commands.log"), &before);
    st_TASK_PARAMS params = Params("ftp://127.0.0.1:" + std::to_string(port) + "/big.bin");
    params.max_connections = 3;
    Outcome o = Run(params, 120000);
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.info.state, 5) << Dump(o.log);
    std::string data;
    ASSERT_TRUE(wltest::ReadWholeFile(save_ + L"big.bin", &data)) << Dump(o.log);
    EXPECT_EQ(data.size(), 2097152u);
    EXPECT_TRUE(IsPattern(data));
    std::string commands;
    wltest::ReadWholeFile(wltest::FixtureFile(L"swarmget_ftp_plain", L"commands.log"), &commands);
    EXPECT_NE(commands.find(" REST ", before.size()), std::string::npos) << commands.substr(before.size());
    EXPECT_GE(Count(o.log, L"PASS ******"), 1u) << Dump(o.log);
    const std::string password = p2s::Hosts().ftpPassword;
    EXPECT_EQ(Count(o.log, std::wstring(password.begin(), password.end())), 0u) << Dump(o.log);
}

TEST_F(TaskRun, AllocationFailuresStopTheTaskWithTheirMessage) {
    // With automatic naming off, the caller's name is taken as it is: a data file held open
    // by someone else cannot be made.
    st_TASK_PARAMS p = Params(Url("/file/30000/held.bin"));
    p.no_auto_naming = 1;
    SetText(p.caller_name, 260, L"held.bin");
    const std::wstring held = save_ + L"held.bin.vqtp";
    HANDLE h = CreateFileW(held.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    Outcome o = Run(p);
    CloseHandle(h);
    EXPECT_EQ(o.info.state, 2) << Dump(o.log);
    EXPECT_EQ(std::wstring(o.info.status_text), L"Create file failed, file is using by other process\n" + held);
    EXPECT_EQ(o.info.disk_full, 0);

    // A full disk, in either language, shows the disk-full flag.
    p2s::StoreFiles().preallocate = DiskFull;
    o = Run(Params(Url("/file/30000/full.bin")));
    EXPECT_EQ(o.info.state, 2);
    EXPECT_STREQ(o.info.status_text, L"Disk space not enough.");
    EXPECT_EQ(o.info.disk_full, 1);
    p2s::Hooks().userLanguage = Chinese;
    o = Run(Params(Url("/file/30000/full.bin")));
    EXPECT_STREQ(o.info.status_text, L"磁盘剩余空间不足，无法分配文件空间");
    EXPECT_EQ(o.info.disk_full, 1);
    EXPECT_FALSE(p2s::FileExists(save_ + L"full.bin.vqtp"));
}

// The bytes stay in the write cache until the flush at the end of the pass: a flush that
// cannot write them fails the task, never finishes it.
TEST_F(TaskRun, AWriteFailureAtTheFlushFailsTheTask) {
    p2s::StoreFiles().writeFile = FailingWrite;
    Outcome o = Run(Params(Url("/file/30000/unwritten.bin")));
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.info.state, 1) << Dump(o.log);
    EXPECT_STREQ(o.info.status_text, L"文件写入失败");
    EXPECT_FALSE(p2s::FileExists(save_ + L"unwritten.bin"));
    p2s::StoreFiles() = p2s::StoreFileLayer();
}

TEST_F(TaskRun, ZerosFromACachePortAreFetchedAgainAtMostTwice) {
    const uint64_t size = 1000000;
    // The server's log outlives its runs: this run's requests carry a tag of their own.
    const std::string tag = "c=cacheport" + std::to_string(GetTickCount());
    Outcome o = Run(Params(Url("/zerotail/1000000/:9203/z.bin?" + tag)));
    ASSERT_EQ(o.info.state, 5) << Dump(o.log);
    EXPECT_EQ(Count(o.log, L"Detect damaged file data from ISP cache server , try to recover"), 2u) << Dump(o.log);
    const uint64_t lastBlock = size - size % 16384;
    size_t again = 0;
    for (const std::string& head : Requests(tag + "\""))
        if (head.find("Range: bytes=" + std::to_string(lastBlock) + "-") != std::string::npos) ++again;
    EXPECT_EQ(again, 2u) << Dump(o.log);
    std::string data;
    ASSERT_TRUE(wltest::ReadWholeFile(save_ + L"z.bin", &data));
    EXPECT_EQ(data.size(), size);
    EXPECT_TRUE(IsPattern(data, size - size % 4096));
}

TEST_F(TaskRun, SimpleModeForAnswersWithoutALength) {
    // A text page: ".htm" appended; the orderly close ends it whole.
    Outcome o = Run(Params(Url("/nolength/30000?type=text/html")));
    ASSERT_EQ(o.info.state, 5) << Dump(o.log);
    EXPECT_EQ(Count(o.log, L"使用简单下载模式"), 1u);
    std::string data;
    ASSERT_TRUE(wltest::ReadWholeFile(save_ + L"30000.htm", &data)) << Dump(o.log);
    EXPECT_EQ(data.size(), 30000u);
    EXPECT_TRUE(IsPattern(data));
    EXPECT_FLOAT_EQ(o.info.progress, 1.0f);

    // A body short of its announced length is no file.
    o = Run(Params(Url("/acceptcut/20000/7000/cut.bin")));
    EXPECT_EQ(o.info.state, 1) << Dump(o.log);
    EXPECT_FALSE(p2s::FileExists(save_ + L"cut.bin"));

    // A stop deletes the data file.
    o = Run(Params(Url("/slownolength/100000000/slow.bin")), 60000,
            [](const st_TASK_INFO& info) { return info.done_bytes > 100000; });
    EXPECT_EQ(o.info.state, 2) << Dump(o.log);
    EXPECT_FALSE(p2s::FileExists(save_ + L"slow.bin.vqtp"));
    EXPECT_FALSE(p2s::FileExists(save_ + L"slow.bin"));
}

// A mirror whose 206 answers start elsewhere than asked is dropped before it writes a byte;
// the main URL (slow, so that the mirror is asked for ranges) fetches the file.
TEST_F(TaskRun, AMirrorAnsweringAnotherStartWritesNothing) {
    const std::string tag = "?c=ws" + std::to_string(GetTickCount());
    st_TASK_PARAMS p = Params(Url("/slow/2000000/ws.bin" + tag) + "\t" + Url("/wrongstart/2000000/ws.bin" + tag));
    p.max_connections = 4;
    ExpectPatternFile(Run(p, 90000), L"ws.bin", 2000000);
    bool asked = false;
    for (const std::string& head : Requests("/wrongstart/2000000/ws.bin" + tag))
        if (head.find("Range: bytes=") != std::string::npos && head.find("Range: bytes=0-") == std::string::npos) asked = true;
    EXPECT_TRUE(asked) << "the mirror was never asked for a range inside the file";
}

// The first connection is cut; its second, inside the file, finds the file changed: the pass
// fails and the task starts over on a single connection, which finishes the new file.
TEST_F(TaskRun, AFailedPassIsRetriedOnOneConnection) {
    p2s::Engine().reconnectWait = 1;
    st_TASK_PARAMS p = Params(Url("/changes/400000/100000?c=" + std::to_string(GetTickCount())));
    p.max_connections = 3;
    Outcome o = Run(p, 90000);
    ASSERT_TRUE(o.ended);
    EXPECT_EQ(o.info.state, 5) << Dump(o.log);
    EXPECT_EQ(Count(o.log, L"File changed , use original url only"), 1u) << Dump(o.log);
    // Both tests hold (a range inside the file, a Content-Disposition name): a line each.
    EXPECT_EQ(Count(o.log, L"Try single thread download"), 2u);
    EXPECT_EQ(task_->maxConnections, 1);
    std::string data;
    ASSERT_TRUE(wltest::ReadWholeFile(save_ + L"changed.bin", &data)) << Dump(o.log);
    EXPECT_EQ(data.size(), 400001u);
    EXPECT_TRUE(IsPattern(data));
}

// A stop ends the task at once whatever its only source waits for: a connect that never
// completes, a head never sent, a body that stopped, an FTP server that never greets and a
// data connection that sends nothing. Each row's time is printed for the record.
TEST_F(TaskRun, AStopEndsAStalledSourceAtOnce) {
    const int backlog = wltest::FixturePort(L"swarmget_backlog");
    const int ftp = wltest::FixturePort(L"swarmget_ftp_stall");
    ASSERT_NE(backlog, 0);
    ASSERT_NE(ftp, 0);
    const std::wstring ftpState = wltest::FixtureFile(L"swarmget_ftp_stall", L"");
    const std::string tag = "stall" + std::to_string(GetTickCount());
    const auto requested = [this, tag](const char* kind) {
        return [this, tag, kind] { return !Requests(std::string(kind) + "/400000?" + tag + "\"").empty(); };
    };
    const auto ftpSent = [ftpState](const char* command) {
        return [ftpState, command] {
            std::string log;
            wltest::ReadWholeFile(ftpState + L"commands.log", &log);
            return log.find(command) != std::string::npos;
        };
    };
    struct Case {
        const char* name;
        std::string url;
        const char* ftpMode;
        std::function<bool()> reached;  // the source waits where the row wants it
    };
    const std::string ftpUrl = "ftp://127.0.0.1:" + std::to_string(ftp) + "/big.bin";
    const Case cases[] = {
        {"connect", "http://127.0.0.1:" + std::to_string(backlog) + "/x.bin", nullptr,
         [this] { return task_->sources[0].state == p2s::kSourceConnect; }},
        {"head", Url("/nohead/400000?" + tag), nullptr, requested("/nohead")},
        {"body", Url("/stall/400000/100000?" + tag), nullptr, [this] { return task_->sources[0].totalBytes >= 100000; }},
        {"ftp greeting", ftpUrl, "silent", [this] { return task_->sources[0].state == p2s::kSourceConnect; }},
        {"ftp data", ftpUrl, "data-silent", ftpSent("RETR")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(wltest::WriteWholeFile(ftpState + L"mode", c.ftpMode ? c.ftpMode : "normal"));
        ASSERT_TRUE(wltest::WriteWholeFile(ftpState + L"commands.log", ""));
        task_.reset(new p2s::DownloadTask);
        st_TASK_PARAMS params = Params(c.url);
        task_->Start(params);
        ASSERT_TRUE(wltest::WaitFor(c.reached, 30000));
        Sleep(200);  // inside its wait
        const DWORD began = GetTickCount();
        task_->StopAndWait();
        const DWORD took = GetTickCount() - began;
        printf("stop with a stalled %s: %lu ms\n", c.name, static_cast<unsigned long>(took));
        EXPECT_LT(took, 1000u);
        EXPECT_FALSE(task_->MainThreadRunning());
    }
    ASSERT_TRUE(wltest::WriteWholeFile(ftpState + L"mode", "normal"));
}

}  // namespace
