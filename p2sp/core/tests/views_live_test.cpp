// The task views (source list, console, peer ranges) over a task's records, and the
// live-streaming binding against the streamheart stand-in: the start record, the four
// callbacks, the stop hooks and the unload.
#include "download_task.h"
#include "engine_bindings.h"
#include "engine_settings.h"
#include "p2s_file.h"
#include "p2s_sys.h"
#include "source_table.h"
#include "swarmget.h"
#include "url_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "test_env.h"

namespace {

// The task object behind a P2SP, whose one member is its reference.
p2s::DownloadTask* Task(P2SP& p) { return *reinterpret_cast<p2s::DownloadTask**>(&p); }

std::wstring Field(const wchar_t* text, size_t capacity) { return std::wstring(text, wcsnlen(text, capacity)); }

class Views : public ::testing::Test {
protected:
    // A source that has run: it has a stop event.
    p2s::SourceRecord& Source(P2SP& p, int state, const std::string& url, const std::wstring& status) {
        p2s::DownloadTask* t = Task(p);
        const int i = p2s::AddSource(*t, t->sourceCount == 0 ? 1 : 0, url, "", "", "", -1, 0, 0);
        p2s::SourceRecord& s = t->sources[i];
        s.stopEvent = p2s::CreateManualEvent();
        s.state = state;
        s.statusText = status;
        s.hostName = "127.0.0.1";
        return s;
    }
};

TEST_F(Views, SourceListRecordsAndStateTexts) {
    P2SP p;
    const std::wstring long256(300, L'x');
    struct Case {
        int state;
        const wchar_t* status;
        std::wstring shown;
    };
    const Case cases[] = {
        {0, L"", L"ready"},           {1, L"", L"connect"},   {2, L"", L"connected"},
        {3, L"", L"download"},        {4, L"", L"done"},      {5, L"http 503", L"error (http 503)"},
        {6, L"T", L"stop (T)"},       {7, L"", L"redirect"},  {8, L"", L"cancel"},
        {9, L"", L""},                {5, long256.c_str(), (L"error (" + long256).substr(0, 128)},
    };
    for (const Case& c : cases) Source(p, c.state, "http://user:secret@127.0.0.1:8080/f.bin", c.status);
    // A further source that never started is not listed.
    p2s::AddSource(*Task(p), 0, "http://127.0.0.1/never.bin", "", "", "", -1, 0, 0);
    p2s::DownloadTask* t = Task(p);
    t->sources[3].totalBytes = 0x100000005ull;
    t->sources[3].hostingSite = 1;
    t->sources[3].attempts = 2;
    t->sources[3].address = 0x0100007F;

    EXPECT_EQ(p.GetSourceList(nullptr, 0), 12u);  // every source, run or not, plus no peers
    std::vector<P2SP_SOURCE_LIST> out(20);
    EXPECT_EQ(p.GetSourceList(out.data(), 0), 0u);
    memset(&out[1], 0x55, sizeof out[1]);
    ASSERT_EQ(p.GetSourceList(out.data(), 1), 1u);
    EXPECT_EQ(out[0].index, 0);
    EXPECT_EQ(out[1].index, 0x55555555);  // only max records are written
    ASSERT_EQ(p.GetSourceList(out.data(), 20), 11u);
    for (size_t i = 0; i < 11; ++i) {
        SCOPED_TRACE(i);
        const P2SP_SOURCE_LIST& r = out[i];
        EXPECT_EQ(r.index, static_cast<int>(i));
        EXPECT_EQ(r.kind, 1);
        EXPECT_EQ(r.state, cases[i].state);
        EXPECT_EQ(Field(r.state_text, 128), cases[i].shown);
        EXPECT_EQ(Field(r.label, 64), (i < 10 ? L"(0" : L"(") + std::to_wstring(i) + L") 127.0.0.1");
        EXPECT_EQ(r.port, 8080);
        // The URL in its display form: the password stays out of the view.
        EXPECT_EQ(Field(r.url, 1024).find(L"secret"), std::wstring::npos) << p2s::WideToAnsi(Field(r.url, 1024));
        EXPECT_NE(Field(r.url, 1024).find(L"127.0.0.1:8080/f.bin"), std::wstring::npos);
    }
    EXPECT_EQ(out[3].bytes_low, 5u);
    EXPECT_FLOAT_EQ(out[3].available, 1.0f);
    EXPECT_FLOAT_EQ(out[4].available, 0.0f);
    EXPECT_EQ(out[3].hosting_site, 1);
    EXPECT_EQ(out[3].attempts, 2);
    EXPECT_EQ(out[3].ip, 0x0100007Fu);
    // A state text that fills its 128 characters has no terminator of its own.
    EXPECT_NE(out[10].state_text[127], 0);

    // A stopped task lists nothing.
    InterlockedExchange(&t->stopFlag, 1);
    EXPECT_EQ(p.GetSourceList(out.data(), 20), 0u);
    EXPECT_EQ(p.GetSourceList(nullptr, 0), 0u);
}

TEST_F(Views, ConsolePeerRangesAndTheirBounds) {
    P2SP p;
    p2s::DownloadTask* t = Task(p);
    wchar_t text[4096];
    EXPECT_EQ(p.UpdateDebugConsole(text, 4096), 0u);  // no time has passed: empty
    ASSERT_TRUE(t->ResetBlocks(10 * 16384));
    t->blocks.MarkRangeDone(0, 5 * 16384 - 1, 1);
    t->elapsedSeconds = 4;
    t->doneBytesCopy = t->fileSizeCopy = 10 * 16384;
    // A finished task without sources: the average speed.
    const unsigned long n = p.UpdateDebugConsole(text, 4096);
    const std::wstring console(text, n);
    const std::wstring head = p2s::UnitText(163840) + L"/" + p2s::UnitText(163840) + L"  4s  " +
                              p2s::UnitText(40960) + L"(avg)\r\n";
    EXPECT_EQ(console.substr(0, head.size()), head);
    EXPECT_GT(console.size(), head.size());  // the block map follows
    // The length comes without a buffer, and a short buffer takes what it holds.
    EXPECT_EQ(p.UpdateDebugConsole(nullptr, 0), n);
    wchar_t small[5] = {L'#', L'#', L'#', L'#', L'#'};
    EXPECT_EQ(p.UpdateDebugConsole(small, 4), n);
    EXPECT_EQ(std::wstring(small, 4), head.substr(0, 4));
    EXPECT_EQ(small[4], L'#');
    Views::Source(p, 3, "http://127.0.0.1/a.bin", L"");
    t->speed = 2048;
    EXPECT_NE(std::wstring(text, p.UpdateDebugConsole(text, 4096)).find(L"4s  " + p2s::UnitText(2048) + L"\r\n"),
              std::wstring::npos);

    // Source logs: bounds first.
    t->sources[0].protocolLog = "GET /a.bin HTTP/1.1\r\n";
    EXPECT_EQ(p.GetSourceLog(text, 0, 0), 0u);
    EXPECT_EQ(p.GetSourceLog(text, 4096, -1), 0u);
    EXPECT_EQ(p.GetSourceLog(text, 4096, 100), 0u);
    EXPECT_EQ(p.GetSourceLog(nullptr, 4096, 0), 21u);
    ASSERT_EQ(p.GetSourceLog(text, 4096, 0), 21u);
    EXPECT_EQ(std::wstring(text, 21), L"GET /a.bin HTTP/1.1\r\n");

    // A peer's ranges: nothing written when they do not fit.
    p2s::SourceRecord& peer = t->sources[5];
    peer.peerKey = 77;
    peer.heldBlocks = {{0, 3}, {6, 9}};
    long long begins[2] = {-5, -5}, ends[2] = {-5, -5};
    int blockCount = -1;
    EXPECT_EQ(p.get_p2p_user_complete(77, begins, ends, 1, blockCount), 2);
    EXPECT_EQ(blockCount, 0);
    EXPECT_EQ(begins[0], -5);
    EXPECT_EQ(p.get_p2p_user_complete(77, begins, ends, 2, blockCount), 2);
    EXPECT_EQ(blockCount, 10);
    EXPECT_EQ(begins[1], 6);
    EXPECT_EQ(ends[1], 9);
    EXPECT_EQ(p.get_p2p_user_complete(78, begins, ends, 2, blockCount), 0);
    EXPECT_EQ(blockCount, 0);
}

// Peers of the task's peer task follow the URL sources: a peer source of the task shows two
// request counters and takes the peer's address; another connected peer shows "limit"; a
// peer reached on the LAN is shown at its LAN address.
TEST_F(Views, PeersFollowTheURLSources) {
    wltest::TempFolder folder;
    const std::wstring script = folder.Path(L"peers.txt");
    ASSERT_TRUE(wltest::WriteWholeFile(script, "peer 7 10.0.0.5 4000 0 0.0.0.0 0 1 5000 123 3 1\n"
                                               "peer 8 10.0.0.6 4001 1 192.168.1.9 5000 1 0 0 0 0\n"
                                               "peer 9 10.0.0.7 4002 0 0.0.0.0 0 0 0 0 2 2\n"));
    SetEnvironmentVariableW(L"WARELOOM_PEERWEAVE_SCRIPT", script.c_str());
    P2SP p;
    p2s::DownloadTask* t = Task(p);
    Source(p, 3, "http://127.0.0.1/a.bin", L"");
    const int peer = p2s::AddSource(*t, 0, "", "", "", "", -1, 7, 0);
    ASSERT_GE(peer, 0);
    t->peerTask = 0x1234;
    EXPECT_EQ(p.GetSourceList(nullptr, 0), 5u);  // two sources and three peers
    std::vector<P2SP_SOURCE_LIST> out(8);
    ASSERT_EQ(p.GetSourceList(out.data(), 8), 4u);  // the peer source is listed as a peer
    EXPECT_EQ(out[0].kind, 1);
    const struct {
        int id;
        const wchar_t* label;
        const wchar_t* state;
        float available;
        int speed;
        uint32_t bytes;
    } peers[] = {{7, L"10.0.0.5:4000 - 7", L"3|1", 1.0f, 5000, 123},
                 {8, L"192.168.1.9:5000 - 8", L"limit", 1.0f, 0, 0},
                 {9, L"10.0.0.7:4002 - 9", L"2|2", 0.0f, 0, 0}};
    for (size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        const P2SP_SOURCE_LIST& r = out[k + 1];
        EXPECT_EQ(r.kind, 3);
        EXPECT_EQ(r.index, peers[k].id);
        EXPECT_EQ(Field(r.label, 64), peers[k].label);
        EXPECT_EQ(Field(r.state_text, 128), peers[k].state);
        EXPECT_FLOAT_EQ(r.available, peers[k].available);
        EXPECT_EQ(r.speed, peers[k].speed);
        EXPECT_EQ(r.bytes_low, peers[k].bytes);
        EXPECT_EQ(r.state, 0);
        EXPECT_EQ(Field(r.url, 1024), L"");
    }
    EXPECT_EQ(out[2].ip, inet_addr("192.168.1.9"));
    EXPECT_EQ(out[2].port, 5000);
    EXPECT_EQ(t->sources[peer].peerAddress, inet_addr("10.0.0.5"));
    EXPECT_EQ(t->sources[peer].peerPort, 4000);
    ASSERT_EQ(p.GetSourceList(out.data(), 2), 2u);  // max counts the peers too
    EXPECT_EQ(out[1].index, 7);
    t->peerTask = 0;
    SetEnvironmentVariableW(L"WARELOOM_PEERWEAVE_SCRIPT", nullptr);
}

class Live : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        module_ = temp_.MakeFolder(L"module") + L"\\";
        p2s::SetOwnModuleFolderForTests(module_);
        p2s::ResetEngineSettings();
        ASSERT_TRUE(CopyFileW(STREAMHEART_STANDIN_DLL, (module_ + L"streamheart.dll").c_str(), FALSE));
        journal_ = temp_.Path(L"streamheart.journal");
        SetEnvironmentVariableW(L"WARELOOM_STREAMHEART_JOURNAL", journal_.c_str());
        script_ = temp_.Path(L"script.txt");
        SetEnvironmentVariableW(L"WARELOOM_STREAMHEART_SCRIPT", script_.c_str());
    }
    void TearDown() override {
        p2s::UnloadLiveLibrary();
        p2s::SetOwnModuleFolderForTests(L"");
        SetEnvironmentVariableW(L"WARELOOM_STREAMHEART_JOURNAL", nullptr);
        SetEnvironmentVariableW(L"WARELOOM_STREAMHEART_SCRIPT", nullptr);
    }
    void Script(const std::string& text) { ASSERT_TRUE(wltest::WriteWholeFile(script_, text)); }
    std::vector<std::string> Journal() {
        std::string text;
        wltest::ReadWholeFile(journal_, &text);
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
        DeleteFileW(journal_.c_str());
        return lines;
    }
    static std::string Address(const void* p) {
        char text[32];
        snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
        return text;
    }
    static std::string Hex(const std::string& text) {
        std::string out;
        char two[3];
        for (unsigned char c : text) snprintf(two, sizeof two, "%02x", c), out += two;
        return out;
    }
    // A player-mode task as Start leaves it, running with its size known.
    static void Running(P2SP& p, const std::wstring& name, uint64_t size) {
        p2s::DownloadTask* t = Task(p);
        t->playerMode = 1;
        t->playerReport = 1;
        t->liveStartMark = 1;
        t->state = 1;
        t->fileName = name;
        t->fileSizeCopy = size;
        t->dataFilePath = L"C:\\save\\" + name + L".vqtp";
        ASSERT_TRUE(t->ResetBlocks(size));
    }
    wltest::TempFolder temp_;
    std::wstring module_, journal_, script_;
};

TEST_F(Live, StartsOnceWhenRunningWithASizeAndNamesRealMedia) {
    ASSERT_EQ(p2s::LoadLiveLibrary(), 1);
    ASSERT_EQ(p2s::LoadLiveLibrary(), 1);  // loaded already
    Script("");
    const std::string size = std::to_string(sizeof(LIVE_START_PARAM));
    struct Case {
        const wchar_t* name;
        int realMedia;
    };
    for (const Case& c : {Case{L"Film.RMVB", 1}, Case{L"clip.rm", 1}, Case{L"Film.rmvbx", 0}, Case{L"a.mp4", 0}}) {
        SCOPED_TRACE(p2s::WideToAnsi(c.name));
        Journal();  // the hook of the task before
        P2SP p;
        Running(p, c.name, 0);  // the size is not known yet
        st_TASK_INFO info{};
        p.UpdateInfo(info);
        Task(p)->fileSizeCopy = 5000000;
        Task(p)->state = 3;  // stopped: not yet
        p.UpdateInfo(info);
        EXPECT_TRUE(Journal().empty());
        Task(p)->state = 1;
        p.UpdateInfo(info);
        p.UpdateInfo(info);
        const std::vector<std::string> j = Journal();
        ASSERT_EQ(j.size(), 1u);
        EXPECT_EQ(j[0], "live_start(size=" + size + ", file_size=5000000, real_media=" + std::to_string(c.realMedia) +
                            ", task=" + Address(&p) + ")");
        // StopSync calls live_stop and arms the start again.
        p.StopSync();
        EXPECT_EQ(Journal(), std::vector<std::string>{"live_stop(task=" + Address(&p) + ")"});
        Task(p)->state = 1;
        p.UpdateInfo(info);
        ASSERT_EQ(Journal().size(), 1u);
        Task(p)->state = 3;
    }
    Journal();  // the destructors' hooks
}

TEST_F(Live, CallbacksAnswerForTheTask) {
    ASSERT_EQ(p2s::LoadLiveLibrary(), 1);
    P2SP p;
    Running(p, L"film.rmvb", 10 * 16384);
    p2s::DownloadTask* t = Task(p);
    t->blocks.MarkRangeDone(0, 2 * 16384 - 1, 1);
    t->speed = 4321;
    Script("block_info 4\ncheck_finish 0 32767 1\ncheck_finish 16384 32768 0\nupdate send\nupdate nopath\n"
           "net_traffic\ncheck_finish -1 0 0\n");
    EXPECT_FALSE(t->blocks.CheckRange(5 * 16384, 1, true));  // a play position to clear
    st_TASK_INFO info{};
    p.UpdateInfo(info);
    std::vector<std::string> j = Journal();
    ASSERT_EQ(j.size(), 8u);
    EXPECT_EQ(j[1], "block_info(4) = 4 block_size=16384 states=-1,-1,0,0");
    EXPECT_EQ(j[2], "check_finish(0, 32767, 1) = 1 path=C:\\save\\film.rmvb.vqtp");
    EXPECT_EQ(j[3], "check_finish(16384, 32768, 0) = 0 path=C:\\save\\film.rmvb.vqtp");
    // Running: the speed, no path, and the library's own bytes left as they were.
    EXPECT_EQ(j[4], "update(send=1) = 1 speed=4321 not_running=0 message= path= untouched=1");
    EXPECT_EQ(j[5], "update(send=0) = 1 speed=4321 not_running=0 message= path=null untouched=1");
    EXPECT_EQ(j[6].substr(0, 16), "net_traffic() = ");
    // All ones with length 0: the report flag and the play position are cleared.
    EXPECT_EQ(j[7], "check_finish(-1, 0, 0) = 0 path=C:\\save\\film.rmvb.vqtp");
    EXPECT_EQ(t->playerReport, 0);
    EXPECT_EQ(t->blocks.playPosition(), -1);
    p.UpdateInfo(info);
    EXPECT_EQ(info.player_report, 0);

    // Later calls from the library: finished, then failed on a full disk.
    auto replay = reinterpret_cast<int(__cdecl*)()>(
        reinterpret_cast<void*>(GetProcAddress(p2s::Live().module, "streamheart_replay")));
    ASSERT_NE(replay, nullptr);
    Script("update\nupdate nopath\n");
    t->state = 5;
    ASSERT_EQ(replay(), 1);
    j = Journal();
    ASSERT_EQ(j.size(), 2u);
    EXPECT_EQ(j[0], "update(send=0) = 1 speed=0 not_running=1 message= path=film.rmvb untouched=1");
    EXPECT_EQ(j[1], "update(send=0) = 1 speed=0 not_running=1 message= path=null untouched=1");
    t->state = 2;
    t->diskFullMark = 1;
    t->statusText = L"Disk space not enough.";
    ASSERT_EQ(replay(), 1);
    j = Journal();
    ASSERT_EQ(j.size(), 2u);
    const std::string full = Hex(p2s::WideToAnsi(L"\x9519\x8bef: \x78c1\x76d8\x6ee1"));
    EXPECT_EQ(j[0], "update(send=0) = 1 speed=0 not_running=1 message=" + full + " path= untouched=1");
    t->state = 3;
}

TEST_F(Live, StopHooksAndTheUnload) {
    ASSERT_EQ(P2SP::Init(), 1);
    ASSERT_NE(p2s::Live().module, nullptr);
    Script("");
    std::string finished, failed;
    {
        P2SP done;
        Task(done)->state = 5;
        finished = Address(&done);
    }
    {
        P2SP stopped;
        Task(stopped)->state = 3;
        failed = Address(&stopped);
        EXPECT_TRUE(stopped.Delete());
    }
    EXPECT_EQ(Journal(), (std::vector<std::string>{"live_finish(task=" + finished + ")", "live_stop(task=" + failed + ")",
                                                    "live_stop(task=" + failed + ")"}));
    P2SP::Quit();
    EXPECT_EQ(Journal(), std::vector<std::string>{"live_cleanup()"});
    EXPECT_EQ(p2s::Live().module, nullptr);
    EXPECT_EQ(GetModuleHandleW((module_ + L"streamheart.dll").c_str()), nullptr);
    // Without the library nothing is called and a player-mode task still runs.
    ASSERT_TRUE(DeleteFileW((module_ + L"streamheart.dll").c_str()));
    EXPECT_EQ(p2s::LoadLiveLibrary(), 0);
    P2SP p;
    Running(p, L"film.rmvb", 16384);
    st_TASK_INFO info{};
    p.UpdateInfo(info);
    EXPECT_EQ(info.state, 4);
    Task(p)->state = 3;
}

}  // namespace
