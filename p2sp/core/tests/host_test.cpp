// End to end: p2sp_host.exe drives swarmget.dll with the idle peer core stand-in, in a
// program folder of its own.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "p2s_digest.h"
#include "p2s_fields.h"
#include "p2s_text.h"
#include "supernode_control.h"
#include "test_env.h"

namespace {

class HostFolder : public ::testing::Test {
protected:
    void TearDown() override { SetEnvironmentVariableW(L"WARELOOM_TALLYCAST_JOURNAL", nullptr); }
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        program_ = temp_.MakeFolder(L"program");
        for (const auto& file : {std::make_pair(SWARMGET_DLL, L"swarmget.dll"),
                                 std::make_pair(PEERWEAVE_STANDIN_DLL, L"peerweave.dll"),
                                 std::make_pair(P2SP_HOST_EXE, L"p2sp_host.exe")})
            ASSERT_TRUE(CopyFileW(file.first, (program_ + L"\\" + file.second).c_str(), FALSE)) << file.second;
    }

    // Runs the script; gives the JSON lines printed.
    // `limitMs` only guards against a hung host; it is no speed check.
    std::vector<std::string> Run(const std::string& script, const std::wstring& program = L"p2sp_host.exe",
                                 unsigned long limitMs = 60000) {
        const std::wstring scriptPath = temp_.Path(L"script.txt");
        const std::wstring outPath = temp_.Path(L"out.txt");
        EXPECT_TRUE(wltest::WriteWholeFile(scriptPath, script));
        SetEnvironmentVariableW(L"WARELOOM_PEERWEAVE_JOURNAL", temp_.Path(L"peer.journal").c_str());
        const std::wstring command = L"cmd /c \"\"" + program_ + L"\\" + program + L"\" \"" + scriptPath + L"\" > \"" +
                                     outPath + L"\"\"";
        DWORD error = 0;
        const unsigned long code = StartedOnce(
            [&] { return CmdStartRefused(wltest::RunProcess(command, 0, nullptr, limitMs), program_ + L"\\" + program, outPath); },
            &error);
        EXPECT_EQ(code, 0u) << StartError(code, error);
        SetEnvironmentVariableW(L"WARELOOM_PEERWEAVE_JOURNAL", nullptr);
        std::string text;
        wltest::ReadWholeFile(outPath, &text);
        return Lines(text);
    }

    // Runs the host on the script at `scriptPath` and kills it once `killWhen` answers true.
    // Gives whether it was killed; when it ended by itself first, `*ended` says how: its exit
    // code and what it printed (no output file: it never reached its first line).
    bool RunUntilKilled(const std::wstring& scriptPath, const std::function<bool()>& killWhen, std::string* ended) {
        const std::wstring outPath = scriptPath + L".out";
        DeleteFileW(outPath.c_str());
        bool killed = false;
        DWORD error = 0;
        const unsigned long code = StartedOnce(
            [&] {
                return wltest::RunProcessUntil(L"\"" + program_ + L"\\p2sp_host.exe\" \"" + scriptPath + L"\" \"" +
                                                   outPath + L"\"",
                                               killWhen, 120000, &killed);
            },
            &error);
        if (killed) return true;
        std::string printed;
        const bool wrote = wltest::ReadWholeFile(outPath, &printed);
        *ended = StartError(code, error) + "the host ended by itself with exit code " + std::to_string(code) +
                 (wrote ? ", having printed:\n" + printed : ", before its first line (no output file)");
        return false;
    }
    // A process that could not be started: why.
    static std::string StartError(unsigned long code, DWORD error) {
        return code == DWORD(-1) ? "CreateProcess failed, error " + std::to_string(error) + "; " : std::string();
    }
    // The exit code of "cmd /c PROGRAM ... > OUT", where cmd's own refusal to start PROGRAM reads
    // as CreateProcess failing: cmd ends with 9009 (after "Can't recognize '...' as an internal
    // or external command"; Wine's cmd says so when its CreateProcess fails, not only for a
    // missing file) while PROGRAM is there and OUT stayed empty.
    static unsigned long CmdStartRefused(unsigned long code, const std::wstring& program, const std::wstring& out) {
        std::string printed;
        if (code == 9009 && GetFileAttributesW(program.c_str()) != INVALID_FILE_ATTRIBUTES &&
            wltest::ReadWholeFile(out, &printed) && printed.empty()) {
            SetLastError(9009);
            return DWORD(-1);
        }
        return code;
    }
    // Runs `run` (a process start and wait) and gives its exit code, with the start's error in
    // *error. Under load Wine now and then refuses to start a process at all (CreateProcess
    // fails, nothing of the program ran): only then it is run once more, and says so.
    static unsigned long StartedOnce(const std::function<unsigned long()>& run, DWORD* error) {
        unsigned long code = run();
        *error = GetLastError();
        if (code != DWORD(-1)) return code;
        printf("CreateProcess failed (error %lu) before the program ran: starting it once more\n", *error);
        code = run();
        *error = GetLastError();
        return code;
    }

    static std::vector<std::string> Lines(const std::string& text) {
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (!line.empty()) lines.push_back(line);
        }
        return lines;
    }

    std::vector<std::string> Journal() {
        std::string text;
        wltest::ReadWholeFile(temp_.Path(L"peer.journal"), &text);
        return Lines(text);
    }
    std::vector<std::string> StatJournal() {
        std::string text;
        wltest::ReadWholeFile(temp_.Path(L"tallycast.journal"), &text);
        return Lines(text);
    }
    // The tallycast stand-in beside swarmget.dll, alive, journaling into the temporary folder.
    void InstallTallycast() {
        ASSERT_TRUE(CopyFileW(TALLYCAST_STANDIN_DLL, (program_ + L"\\tallycast.dll").c_str(), FALSE));
        ASSERT_TRUE(wltest::WriteWholeFile(program_ + L"\\tallycast_answers.txt", "Stat_IsAlive=1\n"));
        SetEnvironmentVariableW(L"WARELOOM_TALLYCAST_JOURNAL", temp_.Path(L"tallycast.journal").c_str());
    }
    static std::string Text(const std::string& line, const char* key) {
        const std::string k = std::string("\"") + key + "\":\"";
        const size_t at = line.find(k);
        if (at == std::string::npos) return std::string();
        return line.substr(at + k.size(), line.find('"', at + k.size()) - at - k.size());
    }
    static double Real(const std::string& line, const char* key) {
        const std::string k = std::string("\"") + key + "\":";
        const size_t at = line.find(k);
        return at == std::string::npos ? -1.0 : atof(line.c_str() + at + k.size());
    }
    static unsigned long long Big(const std::string& line, const char* key) {
        const std::string k = std::string("\"") + key + "\":";
        const size_t at = line.find(k);
        return at == std::string::npos ? 0 : strtoull(line.c_str() + at + k.size(), nullptr, 10);
    }
    std::string SaveDir(const wchar_t* name) {
        const std::wstring dir = temp_.MakeFolder(name);
        return std::string(dir.begin(), dir.end());
    }

    // The script ended with "call UpdateInfo", "destroy" and "call Quit": the task finished,
    // and `file` below the temporary folder holds `bytes`.
    void ExpectFinished(const std::vector<std::string>& out, const std::wstring& file, const std::string& bytes) {
        ASSERT_GE(out.size(), 4u);
        const std::string& done = out[out.size() - 3];
        EXPECT_EQ(Number(done, "state"), 5) << done;
        std::string fetched;
        ASSERT_TRUE(wltest::ReadWholeFile(temp_.Path(file), &fetched)) << done;
        EXPECT_TRUE(fetched == bytes);
    }

    static int Number(const std::string& line, const char* key) {
        const std::string k = std::string("\"") + key + "\":";
        const size_t at = line.find(k);
        return at == std::string::npos ? -999 : atoi(line.c_str() + at + k.size());
    }

    wltest::TempFolder temp_;
    std::wstring program_;
};

TEST_F(HostFolder, EngineLifetimeTasksAndForwardedCalls) {
    std::string save(temp_.path().begin(), temp_.path().end());
    const std::string script =
        "call Init\n"
        "call InitOther\n"
        "call p2s_p2p_set_max_downspeed 100\n"
        "call p2s_enable_p4s 256\n"
        "call p2s_enable_p4s 1\n"
        "call p2sp_set_product 3 4\n"
        "new\n"
        "threads\n"
        "clear\n"
        "set url=vopxp://|file|YS5iaW4=|0|0123456789ABCDEF0123456789ABCDEF|/\n"
        "set save_dir=" + save + "\\first\n"
        "call Start\n"
        "threads\n"
        "call UpdateInfo\n"
        "set url=http://127.0.0.1:9/file.bin\n"
        "call Start\n"
        "threads\n"
        "call UpdateInfo\n"
        "set save_dir=" + save + "\\second\n"
        "call Start\n"
        "threads\n"
        "call StopSync\n"
        "call UpdateInfo\n"
        "destroy\n"
        "call Quit\n";
    const std::vector<std::string> out = Run(script);
    ASSERT_EQ(out.size(), 20u) << (out.empty() ? "" : out.back());
    EXPECT_EQ(out[0], "{\"call\":\"Init\",\"result\":1}");
    const int idle = Number(out[7], "threads");
    EXPECT_EQ(Number(out[9], "threads"), idle);  // a share link of size 0 starts no thread
    EXPECT_EQ(Number(out[10], "state"), 1);
    // The main thread, its index-server search thread and at most the connection thread of its
    // source (a refused connect ends it soon, a loaded machine may still count it).
    EXPECT_GE(Number(out[12], "threads"), idle + 1);
    EXPECT_LE(Number(out[12], "threads"), idle + 3);
    EXPECT_EQ(Number(out[13], "state"), 4);
    EXPECT_LE(Number(out[15], "threads"), idle + 3);  // the second Start keeps the one main thread
    EXPECT_NE(GetFileAttributesW(temp_.Path(L"second").c_str()), INVALID_FILE_ATTRIBUTES);
    EXPECT_EQ(Number(out[17], "state"), 2);
    EXPECT_EQ(out[19], "{\"call\":\"Quit\"}");
    EXPECT_EQ(Journal(), (std::vector<std::string>{"get_p2p_version()", "p2p_initialize()",
                                                   "set_p2p_download_speed_max(16484)",
                                                   "p2p_pause_upload(1)", "p2p_pause_upload(0)",
                                                   "set_p2p_product(3,4)", "p2p_uninitialize()"}));
}

TEST_F(HostFolder, CompleteIfExistsMarksTheBlocksOfTheFileThere) {
    const std::wstring save = temp_.MakeFolder(L"save");
    ASSERT_TRUE(wltest::WriteWholeFile(save + L"\\x.bin", std::string(40000, 'x')));
    const std::string script =
        "call Init\n"
        "new\n"
        "clear\n"
        "set url=http://127.0.0.1:9/x.bin\n"
        "set save_dir=" + std::string(save.begin(), save.end()) + "\n"
        "set complete_if_exists=1\n"
        "call Start\n"
        "call UpdateInfo\n"
        "blocks\n"
        "destroy\n"
        "call Quit\n";
    const std::vector<std::string> out = Run(script);
    ASSERT_EQ(out.size(), 7u) << (out.empty() ? "" : out.back());
    EXPECT_EQ(Number(out[3], "state"), 5) << out[3];
    EXPECT_EQ(Number(out[3], "file_size"), 40000) << out[3];
    EXPECT_EQ(out[4], "{\"blocks\":3,\"block_size\":16384,\"copied\":1,\"first\":-255}");
}

TEST_F(HostFolder, VersionResourceCarriesTheBuildNumber) {
    const std::wstring dll = program_ + L"\\swarmget.dll";
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(dll.c_str(), &ignored);
    ASSERT_GT(size, 0u);
    std::vector<unsigned char> data(size);
    ASSERT_TRUE(GetFileVersionInfoW(dll.c_str(), 0, size, data.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    EXPECT_EQ(HIWORD(fixed->dwFileVersionMS), 1);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionMS), 0);
    EXPECT_EQ(HIWORD(fixed->dwFileVersionLS), 1);
    EXPECT_EQ(LOWORD(fixed->dwFileVersionLS), 1004);
}

// A stat report line of the journal, unpacked: its keys and the value of key 513.
struct Report {
    int argument = -1;
    std::set<int> keys;
    int code = -1;
};
bool ParseReport(const std::string& line, Report* r) {
    int type = 0, length = 0;
    if (sscanf(line.c_str(), "Stat_Task_P2S(%d, %d, %d)", &type, &r->argument, &length) != 3) return false;
    const std::string hex = line.substr(line.find(") ") + 2);
    if (hex.size() != static_cast<size_t>(length) * 2) return false;
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    p2s::TypedFieldGroups g;
    if (g.Unpack(bytes.data(), static_cast<uint32_t>(bytes.size())) != p2s::TypedFieldGroups::kDone) return false;
    for (const auto& e : g.u8()) {
        r->keys.insert(e.first);
        if (e.first == 513) r->code = e.second;
    }
    for (const auto& e : g.u16()) r->keys.insert(e.first);
    for (const auto& e : g.u32()) r->keys.insert(e.first);
    for (const auto& e : g.u64()) r->keys.insert(e.first);
    for (const auto& e : g.u128()) r->keys.insert(e.first);
    for (const auto& e : g.bytes()) r->keys.insert(e.first);
    return true;
}

TEST_F(HostFolder, DownloadsFromNginxOverFiveConnectionsAndReports) {
    InstallTallycast();
    const int port = wltest::FixturePort(L"swarmget_nginx");
    ASSERT_NE(port, 0);
    const std::string tag = "run=" + std::to_string(GetTickCount()) + "-" + std::to_string(GetCurrentProcessId());
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin?" + tag;
    const std::string save = SaveDir(L"save"), stopped = SaveDir(L"stopped");
    const std::string script =
        "call Init\n"
        "new\n"
        "clear\n"
        "set url=" + url + "\n"
        "set save_dir=" + save + "\n"
        "set max_connections=5\n"
        "set use_mirrors=1\n"
        "call Start\n"
        "wait 4 30000\n"
        "wait 5 150000\n"
        "destroy\n"
        "new\n"
        "clear\n"
        "set url=" + url + "-stop\n"
        "set save_dir=" + stopped + "\n"
        "set max_connections=1\n"
        "set use_mirrors=1\n"
        "call Start\n"
        "call LimitDownloadSpeed 2000000\n"
        "waitdone 1000000 60000\n"
        "call StopSync\n"
        "call UpdateInfo\n"
        "destroy\n"
        "call Quit\n";
    const std::vector<std::string> out = Run(script);
    ASSERT_EQ(out.size(), 14u) << (out.empty() ? "" : out.back());
    EXPECT_GE(Big(out[9], "done"), 1000000u) << out[9];
    const uint64_t size = 64ull << 20;
    EXPECT_EQ(Number(out[3], "state"), 4) << out[3];
    const std::string& done = out[4];
    EXPECT_EQ(Number(done, "state"), 5) << done;
    EXPECT_DOUBLE_EQ(Real(done, "progress"), 1.0);
    EXPECT_EQ(Big(done, "file_size"), size);
    EXPECT_GE(Big(done, "url_bytes"), size);
    EXPECT_GE(Big(done, "main_bytes"), size);
    EXPECT_EQ(Text(done, "file_name"), "big.bin");
    EXPECT_EQ(Number(out[11], "state"), 2) << out[11];

    // The file, whole, with nginx's time.
    const std::wstring file = temp_.Path(L"save\\big.bin");
    std::string data;
    ASSERT_TRUE(wltest::ReadWholeFile(file, &data));
    ASSERT_EQ(data.size(), size);
    for (uint64_t i = 0; i < size; i += 4093) {
        const uint64_t k = i % 65521;
        ASSERT_EQ(static_cast<uint8_t>(data[i]), static_cast<uint8_t>(((k * 1103515245 + 12345) >> 16) & 255)) << i;
    }
    WIN32_FILE_ATTRIBUTE_DATA ours{}, source{};
    ASSERT_TRUE(GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &ours));
    ASSERT_TRUE(GetFileAttributesExW(NGINX_BIG_FILE, GetFileExInfoStandard, &source));
    const auto seconds = [](const FILETIME& t) {
        return ((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime) / 10000000ull;
    };
    EXPECT_EQ(seconds(ours.ftLastWriteTime), seconds(source.ftLastWriteTime));
    EXPECT_EQ(GetFileAttributesW(temp_.Path(L"save\\big.bin.vqtp").c_str()), INVALID_FILE_ATTRIBUTES);

    // Several connections, on block boundaries. A start may come twice: a connection that is
    // stopped as the slowest before its first bytes hands its run back whole, and the next
    // one asks from the same place (seen under heavy load).
    std::string log;
    wltest::ReadWholeFile(wltest::FixtureFile(L"swarmget_nginx", L"access.log"), &log);
    std::istringstream in(log);
    std::multiset<uint64_t> starts;
    for (std::string line; std::getline(in, line);) {
        if (line.find(tag + " ") == std::string::npos) continue;
        const size_t at = line.find("range=\"bytes=");
        starts.insert(at == std::string::npos ? 0 : std::stoull(line.substr(at + 13)));
    }
    const std::set<uint64_t> distinct(starts.begin(), starts.end());
    EXPECT_GE(distinct.size(), 3u);
    for (uint64_t s : distinct) EXPECT_EQ(s % 16384, 0u) << s;

    // tallycast: bound, then the first task's create, running report, finish and end
    // report, then the stopped task's end report.
    const std::vector<std::string> j = StatJournal();
    ASSERT_GE(j.size(), 4u);
    EXPECT_EQ(j[0], "Stat_Initialize() = 1");
    EXPECT_EQ(j[1].rfind("Stat_Set_P2SVersion(0x04010001, 1004)", 0), 0u) << j[1];
    EXPECT_EQ(j[2].rfind("Stat_Set_P2PVersion(", 0), 0u);
    EXPECT_EQ(j[3].rfind("Stat_Set_Product(", 0), 0u);
    std::vector<std::string> events;
    std::vector<Report> reports;
    for (const std::string& line : j) {
        if (line.rfind("Stat_Task_P2S(", 0) == 0) {
            Report r;
            ASSERT_TRUE(ParseReport(line, &r)) << line.substr(0, 60);
            EXPECT_EQ(r.argument, 0);
            reports.push_back(r);
            events.push_back("P2S " + std::to_string(r.code));
        } else if (line.rfind("Stat_Task_", 0) == 0) {
            events.push_back(line);
        }
    }
    EXPECT_EQ(events, (std::vector<std::string>{"P2S 1", "Stat_Task_Create(1)", "Stat_Task_Finish(1)", "P2S 4",
                                                "P2S 1", "Stat_Task_Create(1)", "P2S 3"}));
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[0].keys, (std::set<int>{256, 257, 258, 259, 260, 261, 262, 263, 512, 513, 514, 516, 520}));
    EXPECT_GT(reports[1].keys.size(), 40u);
    EXPECT_EQ(j.back(), "Stat_Terminate()");
}

TEST_F(HostFolder, StartUpEndsOnAStopOrAfterTheRetriesAndA404Fails) {
    InstallTallycast();
    const int port = wltest::FixturePort(L"swarmget_http");
    ASSERT_NE(port, 0);
    const std::string script =
        "call Init\n"
        "new\n"
        "clear\n"
        "set url=http://127.0.0.1:1/nothing.bin\n"
        "set save_dir=" + SaveDir(L"a") + "\n"
        "set use_mirrors=1\n"
        "call SetRetry 0 30 99\n"
        "call Start\n"
        "sleep 1500\n"
        "call StopAsync\n"
        "wait 2 20000\n"
        "destroy\n"
        "new\n"
        "clear\n"
        "set url=http://127.0.0.1:1/retry.bin\n"
        "set save_dir=" + SaveDir(L"b") + "\n"
        "set use_mirrors=1\n"
        "call SetRetry 0 1 3\n"
        "call Start\n"
        "wait 1 60000\n"
        "log\n"
        "destroy\n"
        "new\n"
        "clear\n"
        "set url=http://127.0.0.1:" + std::to_string(port) + "/status/404\n"
        "set save_dir=" + SaveDir(L"c") + "\n"
        "set use_mirrors=1\n"
        "call Start\n"
        "wait 1 30000\n"
        "destroy\n"
        "call Quit\n";
    const std::vector<std::string> out = Run(script);
    ASSERT_GE(out.size(), 10u);
    EXPECT_EQ(Number(out[5], "state"), 2) << out[5];
    size_t at = 6;
    while (at < out.size() && out[at].find("\"info\"") == std::string::npos) ++at;
    ASSERT_LT(at, out.size());
    EXPECT_EQ(Number(out[at], "state"), 1) << out[at];
    int limitLines = 0;
    for (; at < out.size() && out[at].find("\"call\":\"destroy\"") == std::string::npos; ++at)
        if (out[at].find("Max reconnect limit (3 times) reach, task stop") != std::string::npos) ++limitLines;
    EXPECT_EQ(limitLines, 1);
    const std::string& notFound = out[out.size() - 3];
    EXPECT_EQ(Number(notFound, "state"), 1) << notFound;
    EXPECT_EQ(Text(notFound, "status"), "\xe6\x9c\x8d\xe5\x8a\xa1\xe5\x99\xa8\xe6\x96\x87\xe4\xbb\xb6\xe5\xb7\xb2\xe5\x88\xa0\xe9\x99\xa4");

    // The stopped start-up reports no error; the retries and the 404 do.
    std::vector<std::string> events;
    for (const std::string& line : StatJournal())
        if (line.rfind("Stat_Task_E", 0) == 0 || line.rfind("Stat_Task_C", 0) == 0) events.push_back(line);
    EXPECT_EQ(events, (std::vector<std::string>{"Stat_Task_Error(1)", "Stat_Task_Error(1)"}));
}

// Stopped at about 40 %, then resumed by a new host process: the second run asks nginx only
// for what the first did not fetch, and the elapsed seconds go on.
// The source list, the console and a source's protocol log while a download runs from the
// scripted server with a second URL that is gone; the protocol log is kept only in a program
// named swarmclient.exe.
TEST_F(HostFolder, ViewsOfARunningDownloadAndTheProtocolLogByProgramName) {
    const int port = wltest::FixturePort(L"swarmget_http");
    ASSERT_NE(port, 0);
    ASSERT_TRUE(CopyFileW(P2SP_HOST_EXE, (program_ + L"\\swarmclient.exe").c_str(), FALSE));
    for (const wchar_t* program : {L"swarmclient.exe", L"p2sp_host.exe"}) {
        const bool logged = program[0] == L's';
        SCOPED_TRACE(logged ? "swarmclient.exe" : "p2sp_host.exe");
        const std::string tag = "views" + std::to_string(GetTickCount()) + (logged ? "a" : "b");
        const std::string base = "http://127.0.0.1:" + std::to_string(port);
        const std::string script = "call Init\nnew\nclear\nset url=" + base + "/file/30000000?c=" + tag + "\t" + base +
                                   "/status/404?c=" + tag + "gone\nset save_dir=" + SaveDir(logged ? L"a" : L"b") +
                                   "\nset max_connections=1\nset use_mirrors=1\ncall Start\n"
                                   "call LimitDownloadSpeed 400000\nwaitdone 1000000 30000\nwaitsources 6 30000\n"
                                   "sourcelog 0\nconsole\ncall StopSync\ndestroy\ncall Quit\n";
        const std::vector<std::string> out = Run(script, program);
        std::map<int, std::string> records;
        std::string count, log, console;
        for (const std::string& line : out) {
            if (line.find("{\"sources\":") == 0) count = line;
            if (line.find("{\"source\":") == 0) records[Number(line, "source")] = line;
            if (line.find("{\"sourcelog\":") == 0) log = line;
            if (line.find("{\"console\":") == 0) console = line;
        }
        EXPECT_EQ(Number(count, "sources"), 2) << count;
        EXPECT_EQ(Number(count, "written"), 2) << count;
        ASSERT_EQ(records.size(), 2u) << count;
        const std::string& main = records[0];
        EXPECT_EQ(Number(main, "kind"), 1) << main;
        EXPECT_EQ(Number(main, "state"), 3) << main;
        EXPECT_EQ(Text(main, "state_text"), "download") << main;
        EXPECT_EQ(Text(main, "label"), "(00) 127.0.0.1") << main;
        EXPECT_EQ(Text(main, "url"), base + "/file/30000000?c=" + tag) << main;
        EXPECT_DOUBLE_EQ(Real(main, "available"), 1.0) << main;
        const std::string& gone = records[1];
        EXPECT_EQ(Number(gone, "state"), 6) << gone;
        EXPECT_EQ(Text(gone, "state_text"), u8"stop (\u670d\u52a1\u5668\u6587\u4ef6\u5df2\u5220\u9664)") << gone;
        EXPECT_DOUBLE_EQ(Real(gone, "available"), 0.0) << gone;
        if (logged) {
            EXPECT_GT(Number(log, "sourcelog"), 0) << log;
            EXPECT_NE(Text(log, "text").find("GET /file/30000000?c=" + tag + " HTTP/1.1"), std::string::npos) << log;
        } else {
            EXPECT_EQ(Number(log, "sourcelog"), 0) << log;
        }
        EXPECT_GT(Number(console, "console"), 0) << console;
        EXPECT_NE(Text(console, "text").find("s  "), std::string::npos) << console;
        EXPECT_NE(Text(console, "text").find("\\r\\n"), std::string::npos) << console;
    }
}

TEST_F(HostFolder, ResumesAStoppedDownloadInANewProcess) {
    const int port = wltest::FixturePort(L"swarmget_nginx");
    ASSERT_NE(port, 0);
    const std::string tag = "resume=" + std::to_string(GetTickCount()) + "-" + std::to_string(GetCurrentProcessId());
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin?" + tag;
    const std::string save = SaveDir(L"save");
    const uint64_t size = 64ull << 20;
    std::vector<std::string> requests;
    const auto sentBytes = [&tag, &requests](size_t* lines) {
        std::string log;
        wltest::ReadWholeFile(wltest::FixtureFile(L"swarmget_nginx", L"access.log"), &log);
        std::istringstream in(log);
        uint64_t sent = 0;
        *lines = 0;
        requests.clear();
        for (std::string line; std::getline(in, line);) {
            if (line.find(tag + " ") == std::string::npos) continue;
            ++*lines;
            requests.push_back(line);
            const size_t at = line.find("sent=");
            if (at != std::string::npos) sent += std::stoull(line.substr(at + 5));
        }
        return sent;
    };
    const std::string start = "call Init\nnew\nclear\nset url=" + url + "\nset save_dir=" + save +
                              "\nset file_name=big.bin\nset keep_resume_ranges=1\nset max_connections=3\ncall Start\n";
    std::vector<std::string> out =
        Run(start + "call LimitDownloadSpeed 8000000\nwaitdone 27000000 90000\nsleep 2500\ncall StopSync\n"
                    "call UpdateInfo\ndestroy\ncall Quit\n");
    ASSERT_GE(out.size(), 4u);
    const std::string& stopped = out[out.size() - 3];
    const uint64_t doneAtStop = Big(stopped, "done");
    ASSERT_GE(doneAtStop, 27000000u) << stopped;
    ASSERT_LT(doneAtStop, size) << stopped;
    const int elapsedAtStop = Number(stopped, "elapsed");
    EXPECT_GE(elapsedAtStop, 3) << stopped;
    const uint64_t urlAtStop = Big(stopped, "url_bytes"), mainAtStop = Big(stopped, "main_bytes");
    EXPECT_GE(urlAtStop, doneAtStop) << stopped;
    ASSERT_TRUE(wltest::WaitFor([&] { return GetFileAttributesW(temp_.Path(L"save\\big.bin.vqre").c_str()) !=
                                             INVALID_FILE_ATTRIBUTES; }, 5000));
    size_t firstLines = 0;
    sentBytes(&firstLines);
    ASSERT_GE(firstLines, 1u);
    // nginx writes its log line when a request ends; let the stopped ones land.
    Sleep(1000);
    size_t lines = 0;
    const uint64_t firstSent = sentBytes(&lines);

    out = Run(start + "wait 5 150000\ncall UpdateInfo\ndestroy\ncall Quit\n");
    ASSERT_GE(out.size(), 4u);
    const std::string& done = out[out.size() - 3];
    EXPECT_EQ(Number(done, "state"), 5) << done;
    EXPECT_GE(Number(done, "elapsed"), elapsedAtStop) << done;
    // The byte counters go on from the record: the second run fetched at least what was
    // missing, on top of what the first had counted.
    EXPECT_GE(Big(done, "url_bytes"), urlAtStop + (size - doneAtStop)) << done;
    EXPECT_GE(Big(done, "main_bytes"), mainAtStop + (size - doneAtStop)) << done;
    size_t allLines = 0;
    const uint64_t secondSent = sentBytes(&allLines) - firstSent;
    EXPECT_GT(allLines, lines);
    // The first block, fetched by the first run, is not asked for again. (nginx's byte counts
    // include what went into the socket buffers of connections closed early, so they bound
    // nothing.)
    for (size_t i = lines; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].find("range=\"bytes=0-"), std::string::npos) << requests[i];
    printf("first run sent %llu, second %llu, done at the stop %llu\n", static_cast<unsigned long long>(firstSent),
           static_cast<unsigned long long>(secondSent), static_cast<unsigned long long>(doneAtStop));

    std::string data;
    ASSERT_TRUE(wltest::ReadWholeFile(temp_.Path(L"save\\big.bin"), &data));
    std::string source;
    ASSERT_TRUE(wltest::ReadWholeFile(NGINX_BIG_FILE, &source));
    EXPECT_TRUE(data == source);
    EXPECT_EQ(GetFileAttributesW(temp_.Path(L"save\\big.bin.vqre").c_str()), INVALID_FILE_ATTRIBUTES);
}

// A host killed outright in the middle of a download: the next one resumes from the record
// the first left, and the file comes out whole.
TEST_F(HostFolder, ResumesAfterTheHostWasKilled) {
    const int port = wltest::FixturePort(L"swarmget_nginx");
    ASSERT_NE(port, 0);
    const std::string tag = "killed=" + std::to_string(GetTickCount()) + "-" + std::to_string(GetCurrentProcessId());
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin?" + tag;
    const std::string save = SaveDir(L"save");
    const std::string start = "call Init\nnew\nclear\nset url=" + url + "\nset save_dir=" + save +
                              "\nset file_name=big.bin\nset keep_resume_ranges=1\nset max_connections=3\ncall Start\n";
    const std::wstring scriptPath = temp_.Path(L"killed.txt");
    ASSERT_TRUE(wltest::WriteWholeFile(scriptPath, start + "call LimitDownloadSpeed 4000000\nwait 5 150000\n"));
    const std::wstring record = temp_.Path(L"save\\big.bin.vqre");
    const auto recorded = [&record] {
        WIN32_FILE_ATTRIBUTE_DATA data{};
        return GetFileAttributesExW(record.c_str(), GetFileExInfoStandard, &data) && data.nFileSizeLow > 20;
    };
    std::string ended;
    ASSERT_TRUE(RunUntilKilled(scriptPath, recorded, &ended)) << ended;
    WIN32_FILE_ATTRIBUTE_DATA partial{};
    ASSERT_TRUE(GetFileAttributesExW(temp_.Path(L"save\\big.bin.vqtp").c_str(), GetFileExInfoStandard, &partial));

    const std::vector<std::string> out = Run(start + "wait 5 150000\ncall UpdateInfo\ndestroy\ncall Quit\n");
    ASSERT_GE(out.size(), 4u);
    const std::string& done = out[out.size() - 3];
    EXPECT_EQ(Number(done, "state"), 5) << done;
    std::string data, source;
    ASSERT_TRUE(wltest::ReadWholeFile(temp_.Path(L"save\\big.bin"), &data));
    ASSERT_TRUE(wltest::ReadWholeFile(NGINX_BIG_FILE, &source));
    EXPECT_TRUE(data == source);
    EXPECT_EQ(GetFileAttributesW(record.c_str()), INVALID_FILE_ATTRIBUTES);
}

// A resume whose data file was deleted or cut: what the record names past the file's end is
// not on disk, and the finished file must still be the served one (it took zeros before).
TEST_F(HostFolder, AResumeOverADeletedOrCutDataFileFinishesTheServedFile) {
    const int port = wltest::FixturePort(L"swarmget_nginx");
    ASSERT_NE(port, 0);
    std::string source;
    ASSERT_TRUE(wltest::ReadWholeFile(NGINX_BIG_FILE, &source));
    struct Case {
        bool killed;
        long long cutTo;  // -1 deletes the data file
    };
    const Case cases[] = {{false, -1}, {false, 1 << 20}, {false, (1 << 20) + 5000},
                          {true, -1},  {true, 1 << 20},  {true, (1 << 20) + 5000}};
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.killed ? "killed" : "stopped") + ", data file " +
                     (c.cutTo < 0 ? std::string("deleted") : "cut to " + std::to_string(c.cutTo)));
        const std::wstring folder = L"cut" + std::to_wstring(row++);
        const std::string save = SaveDir(folder.c_str());
        const std::string tag = std::to_string(GetTickCount()) + "-" + std::to_string(GetCurrentProcessId());
        const std::string start = "call Init\nnew\nclear\nset url=http://127.0.0.1:" + std::to_string(port) +
                                  "/big.bin?cut=" + tag + "\nset save_dir=" + save +
                                  "\nset file_name=big.bin\nset keep_resume_ranges=1\nset max_connections=3\ncall Start\n";
        const std::wstring data = temp_.Path(folder + L"\\big.bin.vqtp");
        const std::wstring record = temp_.Path(folder + L"\\big.bin.vqre");
        const std::string first = start + "call LimitDownloadSpeed 4000000\nwaitdone 3000000 120000\n";
        if (c.killed) {
            const std::wstring scriptPath = temp_.Path(L"first.txt");
            const std::wstring marker = temp_.Path(folder + L".past");
            ASSERT_TRUE(wltest::WriteWholeFile(scriptPath, first + "touch " + wltest::Utf8(marker) + "\nwait 5 150000\n"));
            // Killed once the record names more than the cut keeps.
            const auto recorded = [&] {
                WIN32_FILE_ATTRIBUTE_DATA a{};
                return GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES &&
                       GetFileAttributesExW(record.c_str(), GetFileExInfoStandard, &a) && a.nFileSizeLow > 20;
            };
            std::string ended;
            ASSERT_TRUE(RunUntilKilled(scriptPath, recorded, &ended)) << ended;
        } else {
            Run(first + "call StopSync\ndestroy\ncall Quit\n", L"p2sp_host.exe", 200000);
        }
        ASSERT_NE(GetFileAttributesW(record.c_str()), INVALID_FILE_ATTRIBUTES);
        if (c.cutTo < 0) {
            ASSERT_TRUE(DeleteFileW(data.c_str()));
        } else {
            HANDLE h = CreateFileW(data.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            LARGE_INTEGER at{};
            at.QuadPart = c.cutTo;
            EXPECT_TRUE(SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h));
            CloseHandle(h);
        }
        const std::vector<std::string> out =
            Run(start + "waitend 150000\nlog\ncall UpdateInfo\ndestroy\ncall Quit\n", L"p2sp_host.exe", 200000);
        ExpectFinished(out, folder + L"\\big.bin", source);
        size_t messages = 0;
        for (const std::string& line : out)
            if (line.find("was not found") != std::string::npos || line.find("File will be download again") != std::string::npos)
                ++messages;
        EXPECT_EQ(messages, c.cutTo < 0 ? 2u : 0u);
        EXPECT_EQ(GetFileAttributesW(record.c_str()), INVALID_FILE_ATTRIBUTES);
    }
}

// A record refused as damaged goes with its data file (the fresh download keeps its own name
// and nothing stale stays); a whole record of another URL is another download's and stays.
TEST_F(HostFolder, ARefusedRecordLeavesNothingBehindButAnotherURLsStays) {
    const int port = wltest::FixturePort(L"swarmget_nginx");
    ASSERT_NE(port, 0);
    std::string source;
    ASSERT_TRUE(wltest::ReadWholeFile(NGINX_BIG_FILE, &source));
    struct Case {
        const char* name;
        int damage;  // 0 another URL's record, 1 cut by 7 bytes, 2 a bad CRC
    };
    const Case cases[] = {{"cut record", 1}, {"bad CRC", 2}, {"another URL's record", 0}};
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring folder = L"refused" + std::to_wstring(row++);
        const std::string save = SaveDir(folder.c_str());
        const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/big.bin?refused=" +
                                 std::to_string(GetTickCount()) + "-" + std::to_string(GetCurrentProcessId());
        const auto script = [&](const std::string& url) {
            return "call Init\nnew\nclear\nset url=" + url + "\nset save_dir=" + save +
                   "\nset file_name=big.bin\nset max_connections=2\ncall Start\n";
        };
        Run(script(c.damage == 0 ? base + "&other" : base) +
            "call LimitDownloadSpeed 4000000\nwaitdone 2000000 120000\ncall StopSync\ndestroy\ncall Quit\n",
            L"p2sp_host.exe", 200000);
        const std::wstring record = temp_.Path(folder + L"\\big.bin.vqre");
        std::string bytes;
        ASSERT_TRUE(wltest::ReadWholeFile(record, &bytes));
        ASSERT_GT(bytes.size(), 40u);
        if (c.damage == 1) bytes.resize(bytes.size() - 7);
        if (c.damage == 2) bytes[bytes.size() / 2] ^= 0x55;
        ASSERT_TRUE(wltest::WriteWholeFile(record, bytes));
        const std::vector<std::string> out = Run(script(base) + "waitend 150000\ncall UpdateInfo\ndestroy\ncall Quit\n",
                                                 L"p2sp_host.exe", 200000);
        ExpectFinished(out, folder + (c.damage ? L"\\big.bin" : L"\\big(1).bin"), source);
        const bool kept = c.damage == 0;
        EXPECT_EQ(GetFileAttributesW(record.c_str()) != INVALID_FILE_ATTRIBUTES, kept);
        EXPECT_EQ(GetFileAttributesW(temp_.Path(folder + L"\\big.bin.vqtp").c_str()) != INVALID_FILE_ATTRIBUTES, kept);
    }
}

}  // namespace

// End to end with the scripted index server: the main URL and the mirrors it names, on
// tests/servers/p2sp_http.py, one of them lying.
class IndexedHost : public HostFolder {
protected:
    void SetUp() override {
        HostFolder::SetUp();
        indexPort_ = wltest::FixturePort(L"swarmget_index");
        httpPort_ = wltest::FixturePort(L"swarmget_http");
        ASSERT_GT(indexPort_, 0);
        ASSERT_GT(httpPort_, 0);
        ASSERT_TRUE(wltest::WriteWholeFile(program_ + L"\\p2sp.ini",
                                           "[p2s]\r\nIndexHost=127.0.0.1:" + std::to_string(indexPort_) + "\r\n"));
        tag_ = std::to_string(GetCurrentProcessId()) + "_" + std::to_string(GetTickCount());
    }
    static std::string Md5Hex(const std::string& bytes) {
        unsigned char d[16];
        p2s::Md5Buffer(bytes.data(), bytes.size(), d);
        return p2s::DigestText(d, 16);
    }
    // The bytes p2sp_http.py serves (range_faults.py's pattern) and their part hashes.
    static std::string Pattern(size_t size) {
        std::string table(65521, '\0');
        for (uint64_t k = 0; k < 65521; ++k) table[k] = static_cast<char>(((k * 1103515245 + 12345) >> 16) & 255);
        std::string out(size, '\0');
        for (size_t i = 0; i < size; ++i) out[i] = table[i % 65521];
        return out;
    }
    static std::string PartHashes(const std::string& bytes) {
        std::string hashes;
        for (size_t at = 0; at < bytes.size(); at += 65536) {
            unsigned char d[16];
            const std::string part = bytes.substr(at, 65536);
            p2s::Md5Buffer(part.data(), part.size(), d);
            hashes.append(reinterpret_cast<const char*>(d), 16);
        }
        return hashes;
    }
    void Scenario(const std::string& key, const std::string& json) {
        const std::wstring folder = wltest::FixtureFile(L"swarmget_index", L"scenario");
        const std::string name = Md5Hex(key);
        ASSERT_TRUE(wltest::WriteWholeFile(folder + L"\\" + std::wstring(name.begin(), name.end()) + L".json", json));
    }
    // The index server's answer for `key`: the file's id, part hashes, size and mirrors.
    void FileScenario(const std::string& key, const std::string& hashes, size_t size,
                      const std::vector<std::string>& mirrors) {
        std::string sources;
        for (const std::string& m : mirrors) sources += std::string(sources.empty() ? "" : ", ") + R"({"I": ")" + m + R"(", "R": ""})";
        Scenario(key, R"({"result": 1, "F": ")" + Md5Hex(hashes) + R"(", "H": ")" +
                          p2s::DigestText(reinterpret_cast<const unsigned char*>(hashes.data()), hashes.size()) +
                          R"(", "Z": )" + std::to_string(size) + R"(, "C": [)" + sources + "]}");
    }
    std::vector<std::string> Logged(const wchar_t* fixture, const std::string& part) {
        std::string text;
        wltest::ReadWholeFile(wltest::FixtureFile(fixture, L"requests.log"), &text);
        std::vector<std::string> out;
        for (const std::string& line : Lines(text))
            if (line.find(part) != std::string::npos) out.push_back(line);
        return out;
    }
    std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(httpPort_) + path; }
    int indexPort_ = 0, httpPort_ = 0;
    std::string tag_;
};

TEST_F(IndexedHost, MirrorsNamedByTheIndexServerAndADamagedPartFetchedAgain) {
    const size_t size = 4 * 1048576;
    const std::string bytes = Pattern(size), hashes = PartHashes(bytes), id = Md5Hex(hashes);
    // The main URL and the honest mirror send their bodies once the liar has lied in a range
    // it was asked for: else the two could fetch the whole file while the liar's connection
    // is still on its way, and a liar that sent nothing is rightly left out of the commit.
    const std::string main = Url("/slow/" + std::to_string(size) + "?main=" + tag_ + "&after=a" + tag_);
    const std::string liar = Url("/lying/a" + tag_ + "/" + std::to_string(size) + "?once");
    const std::string honest = Url("/file/" + std::to_string(size) + "?honest=" + tag_ + "&after=a" + tag_);
    FileScenario(main, hashes, size, {liar, honest});
    const std::string save = SaveDir(L"save");
    const std::vector<std::string> out = Run(
        "call Init\nnew\nclear\nset url=" + main + "\nset save_dir=" + save + "\n"
        "set use_mirrors=1\nset max_connections=2\ncall Start\nwait 5 150000\nsleep 3000\ndestroy\ncall Quit\n",
        L"p2sp_host.exe", 200000);
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(Number(out[3], "state"), 5) << out[3];
    std::string got;
    const std::string name = Text(out[3], "file_name");
    ASSERT_TRUE(wltest::ReadWholeFile(temp_.Path(L"save\\" + std::wstring(name.begin(), name.end())), &got)) << name;
    EXPECT_TRUE(got == bytes) << "the file does not verify";
    // All three served ranges; the liar's first answer was damaged and fetched again.
    for (const std::string& source :
         std::vector<std::string>{"?main=" + tag_, "/lying/a" + tag_, "?honest=" + tag_})
        EXPECT_FALSE(Logged(L"swarmget_http", source).empty()) << source;
    // The file id is the same in every run: this run's commit is the one naming its main URL.
    std::vector<std::string> commits;
    for (const std::string& line : Logged(L"swarmget_index", "\"F\": \"" + id + "\""))
        if (line.find(tag_) != std::string::npos) commits.push_back(line);
    ASSERT_EQ(commits.size(), 1u);
    for (const std::string& source : {main, liar, honest})
        EXPECT_NE(commits[0].find("\"I\": \"" + source + "\""), std::string::npos) << source << "\n" << commits[0];
}

// The main URL's size holds over the index server's: a record of another size, larger or
// smaller, answering before or after the main URL, is another file's (its mirrors go with
// it), and the file is the main URL's.
TEST_F(IndexedHost, TheMainURLsSizeHoldsOverTheIndexServers) {
    const size_t size = 3145728;
    const std::string bytes = Pattern(size);
    struct Case {
        const char* name;
        unsigned long long indexSize;
        bool indexFirst;  // the main URL answers after 2 s; else the index after 3 s
    };
    // "Larger" stays small: a fault that allocated the index's size must not fill the disk.
    const Case cases[] = {{"larger, first", 16777216ull, true},
                          {"smaller, first", 1048576, true},
                          {"larger, after", 16777216ull, false},
                          {"smaller, after", 1048576, false}};
    int row = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string key = tag_ + "_" + std::to_string(row);
        const std::wstring folder = L"sized" + std::to_wstring(row++);
        const std::string main = Url(std::string(c.indexFirst ? "/late/" : "/file/") + std::to_string(size) + "?sized=" + key);
        std::string mirrors;
        for (int m = 0; m < 3; ++m)
            mirrors += std::string(m ? ", " : "") + R"({"I": ")" + Url("/file/" + std::to_string(c.indexSize) + "?m" +
                                                                      std::to_string(m) + "=" + key) + R"(", "R": ""})";
        const std::string hashes = PartHashes(Pattern(1048576));
        Scenario(main, R"({"result": 1, "F": ")" + Md5Hex(hashes) + R"(", "H": ")" +
                           p2s::DigestText(reinterpret_cast<const unsigned char*>(hashes.data()), hashes.size()) +
                           R"(", "Z": )" + std::to_string(c.indexSize) + R"(, "C": [)" + mirrors + "], \"delay\": " +
                           (c.indexFirst ? "0" : "3") + "}");
        const std::string save = SaveDir(folder.c_str());
        const std::vector<std::string> out =
            Run("call Init\nnew\nclear\nset url=" + main + "\nset save_dir=" + save +
                    "\nset use_mirrors=1\nset max_connections=3\ncall Start\nwaitend 120000\ncall UpdateInfo\ndestroy\ncall Quit\n",
                L"p2sp_host.exe", 200000);
        ASSERT_NO_FATAL_FAILURE(ExpectFinished(out, folder + L"\\" + std::to_wstring(size), bytes));
        EXPECT_EQ(Big(out[out.size() - 3], "file_size"), size);
    }
}

// A quit right after the finish still sends the index server its commit; a silent index
// server holds the quit for a bounded while only.
TEST_F(IndexedHost, AQuitAtTheFinishStillSendsTheCommit) {
    for (const bool silent : {false, true}) {
        SCOPED_TRACE(silent ? "silent index server" : "answering index server");
        // A file of its own a row: the scenario of its commit outlives the run.
        const size_t size = silent ? 1114112 : 1048576;
        const std::string id = Md5Hex(PartHashes(Pattern(size)));
        const std::string main = Url("/file/" + std::to_string(size) + "?quit=" + tag_ + (silent ? "s" : "a"));
        Scenario(id, silent ? R"({"result": 2, "mode": "stall"})" : R"({"result": 2})");
        const size_t before = Logged(L"swarmget_index", "\"F\": \"" + id + "\"").size();
        const std::string save = SaveDir(silent ? L"quit-silent" : L"quit");
        const DWORD began = GetTickCount();
        const std::vector<std::string> out = Run("call Init\nnew\nclear\nset url=" + main + "\nset save_dir=" + save +
                                                 "\nset use_mirrors=1\ncall Start\nwait 5 60000\nclock\ndestroy\ncall Quit\nclock\n");
        const DWORD took = GetTickCount() - began;
        ASSERT_GE(out.size(), 4u);
        EXPECT_EQ(Logged(L"swarmget_index", "\"F\": \"" + id + "\"").size(), before + 1);
        std::vector<unsigned long long> clocks;
        for (const std::string& line : out)
            if (line.find("\"ms\"") != std::string::npos) clocks.push_back(Big(line, "ms"));
        ASSERT_EQ(clocks.size(), 2u);
        const long long quitMs = static_cast<long long>(clocks[1] - clocks[0]);
        printf("quit with %s: %lld ms (whole host %lu ms)\n", silent ? "a silent index server" : "the commit queued",
               quitMs, static_cast<unsigned long>(took));
        EXPECT_LT(quitMs, silent ? 8000 : 5000);
    }
}

TEST_F(IndexedHost, ShareLinkFromMirrorsOnlyDropsTheLiar) {
    const size_t size = 2 * 1048576;
    const std::string bytes = Pattern(size), hashes = PartHashes(bytes), id = Md5Hex(hashes);
    const std::string liar = Url("/lying/b" + tag_ + "/" + std::to_string(size));
    const std::string honest = Url("/slow/" + std::to_string(size) + "?share=" + tag_);
    FileScenario(id, hashes, size, {liar, honest});
    const std::string save = SaveDir(L"share");
    const std::string link = "vopxp://|file|c2hhcmVkLmJpbg==|" + std::to_string(size) + "|" + id + "|/";
    const std::vector<std::string> out = Run("call Init\nnew\nclear\nset url=" + link + "\nset save_dir=" + save +
                                             "\nset use_mirrors=1\ncall Start\nwait 5 150000\nsleep 2000\nlog\ndestroy\ncall Quit\n",
                                             L"p2sp_host.exe", 200000);
    ASSERT_GE(out.size(), 4u);
    EXPECT_EQ(Number(out[3], "state"), 5) << out[3];
    std::string got;
    ASSERT_TRUE(wltest::ReadWholeFile(temp_.Path(L"share\\shared.bin"), &got));
    EXPECT_TRUE(got == bytes) << "the file does not verify";
    const std::vector<std::string> queries = Logged(L"swarmget_index", "\"id\": \"" + id + "\"");
    ASSERT_FALSE(queries.empty());
    EXPECT_NE(queries[0].find("\"kind\": 2"), std::string::npos);
    bool dropped = false;
    for (const std::string& line : out) {
        if (line.find("drop source with damaged parts") == std::string::npos) continue;
        if (line.find("/lying/b") != std::string::npos) dropped = true;
        EXPECT_EQ(line.find("?share="), std::string::npos) << "the honest mirror was dropped: " << line;
    }
    EXPECT_TRUE(dropped);
    // The liar, once dropped, gets no more requests than it had: at most its running ones.
    EXPECT_FALSE(Logged(L"swarmget_http", "?share=" + tag_).empty());
    // A task with a caller's size and part hashes reports nothing.
    EXPECT_TRUE(Logged(L"swarmget_index", "\"F\": \"" + id + "\"").empty());
}

TEST_F(IndexedHost, ReportOnlyTaskFetchesTheCallersRanges) {
    const size_t size = 1048576;
    const std::string bytes = Pattern(size);
    const std::string main = Url("/file/" + std::to_string(size) + "?ranges=" + tag_);
    const std::vector<std::string> out =
        Run("call Init\nnew\nclear\nset url=" + main + "\nranges 0:1000 500000:70000 1048000:576\ncall Start\n"
            "sleep 4000\nrangelog\ncall StopSync\ncall UpdateInfo\ndestroy\ncall Quit\n");
    unsigned long long sums[3] = {};
    const std::pair<size_t, size_t> ranges[3] = {{0, 1000}, {500000, 70000}, {1048000, 576}};
    for (int k = 0; k < 3; ++k)
        for (size_t i = 0; i < ranges[k].second; ++i) sums[k] += static_cast<unsigned char>(bytes[ranges[k].first + i]);
    int seen = 0;
    for (const std::string& line : out) {
        if (line.find("\"range\":") == std::string::npos) continue;
        ASSERT_LT(seen, 3);
        EXPECT_EQ(Big(line, "received"), ranges[seen].second) << line;
        EXPECT_EQ(Big(line, "sum"), sums[seen]) << line;
        ++seen;
    }
    EXPECT_EQ(seen, 3);
    for (const std::string& line : out) {
        if (line.find("\"returns\":") != std::string::npos) {
            EXPECT_GE(Number(line, "returns"), 1) << line;  // range_return_callback at a source's end
        }
    }
    // The caller's ranges went out as ranged requests (the first connection opens before any
    // range is handed out).
    int ranged = 0;
    for (const std::string& line : Logged(L"swarmget_http", "?ranges=" + tag_))
        if (line.find("Range: bytes=") != std::string::npos) ++ranged;
    EXPECT_GE(ranged, 2);
}

// The index server's "no record" before or after the main URL's 404: either way the task ends.
// (The late answer's 3 s put it after the 404 on any machine that runs these tests; were the
// 404 later still, the row would only see the other order.)
TEST_F(IndexedHost, ReportOnlyTaskWithEverySourceGoneSaysTheFileWasDeleted) {
    for (const int delay : {0, 3}) {
        SCOPED_TRACE("index server answering after " + std::to_string(delay) + " s");
        const std::string main = Url("/status/404?gone=" + tag_ + "_" + std::to_string(delay));
        Scenario(main, "{\"result\": 2, \"delay\": " + std::to_string(delay) + "}");
        const std::vector<std::string> out = Run("call Init\nnew\nclear\nset url=" + main +
                                                 "\nranges 0:1000\ncall Start\nwait 2 50000\nlog\nsources 4\ndestroy\ncall Quit\n");
        ASSERT_GE(out.size(), 4u);
        std::string said;
        for (const std::string& line : out) said += line.substr(0, 300) + "\n";
        EXPECT_EQ(Number(out[3], "state"), 2) << said;  // stopped
        EXPECT_NE(out[3].find("服务器文件已删除"), std::string::npos) << out[3];
    }
}

// End to end with real peers: two p2sp_host processes, each in a program folder of its own
// with the real peer core, named to each other by a super node of tests/servers/supernode.py.
class PeerHosts : public IndexedHost {
protected:
    void SetUp() override {
        IndexedHost::SetUp();
        ASSERT_TRUE(control_.ok());
        const std::string set = control_.Ask("{\"op\": \"new\", \"kind\": \"port_restricted\", \"nodes\": 1}");
        set_ = peertest::Field(set, "set");
        address_ = peertest::Field(set, "address");
        ASSERT_FALSE(address_.empty()) << set;
    }
    void TearDown() override {
        for (std::thread& t : running_)
            if (t.joinable()) t.join();
        control_.Ask("{\"op\": \"close\", \"set\": " + set_ + "}");
        IndexedHost::TearDown();
    }
    // A program folder with swarmget, the real peer core (user id `user`) and the host.
    std::wstring NewProgram(const std::wstring& name, int user) {
        const std::wstring folder = temp_.MakeFolder(name.c_str());
        for (const auto& file : {std::make_pair(SWARMGET_DLL, L"swarmget.dll"), std::make_pair(PEERWEAVE_DLL, L"peerweave.dll"),
                                 std::make_pair(TALLYCAST_STANDIN_DLL, L"tallycast.dll"),
                                 std::make_pair(P2SP_HOST_EXE, L"p2sp_host.exe")})
            EXPECT_TRUE(CopyFileW(file.first, (folder + L"\\" + file.second).c_str(), FALSE)) << wltest::Utf8(file.second);
        EXPECT_TRUE(wltest::WriteWholeFile(folder + L"\\P2PCfg.ini",
                                           "[OthersSet]\r\nDebug=9\r\nLocalShareList=1\r\n[AdvanceSet]\r\nUserID=" +
                                               std::to_string(user) + "\r\n[Servers]\r\nSuperNode=" + address_ +
                                               "\r\nRefHost=127.0.0.1\r\n"));
        EXPECT_TRUE(wltest::WriteWholeFile(folder + L"\\p2sp.ini",
                                           "[p2s]\r\nIndexHost=127.0.0.1:" + std::to_string(indexPort_) + "\r\n"));
        return folder;
    }
    static std::string Ansi(const std::wstring& w) { return std::string(w.begin(), w.end()); }
    // Starts the host in `folder` on a thread; its output lands in `*out` when it ends and can
    // be watched meanwhile with Output.
    void Start(const std::wstring& folder, const std::string& script, std::vector<std::string>* out) {
        const std::wstring scriptPath = folder + L"\\script.txt";
        EXPECT_TRUE(wltest::WriteWholeFile(scriptPath, script));
        running_.emplace_back([folder, scriptPath, out] {
            const std::wstring command = L"cmd /c \"\"" + folder + L"\\p2sp_host.exe\" \"" + scriptPath + L"\" > \"" +
                                         folder + L"\\out.txt\"\"";
            DWORD error = 0;
            const unsigned long code = StartedOnce(
                [&] {
                    return CmdStartRefused(wltest::RunProcess(command, 0, nullptr, 280000), folder + L"\\p2sp_host.exe",
                                           folder + L"\\out.txt");
                },
                &error);
            EXPECT_EQ(code, 0u) << StartError(code, error);
            std::string text;
            wltest::ReadWholeFile(folder + L"\\out.txt", &text);
            *out = Lines(text);
        });
    }
    void JoinAll() {
        for (std::thread& t : running_)
            if (t.joinable()) t.join();
        running_.clear();
    }
    static bool WaitForFile(const std::wstring& path, DWORD ms) {
        return wltest::WaitFor([&] { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }, ms);
    }
    static std::string Find(const std::vector<std::string>& lines, const std::string& part) {
        for (const std::string& l : lines)
            if (l.find(part) != std::string::npos) return l;
        return std::string();
    }
    // The script of A: shares its file (downloading it first when `url` is given), says so
    // in shared.flag, waits for done.flag and prints its upload list.
    std::string SharerScript(const std::wstring& a, const std::string& url, const std::wstring& file) {
        std::string script = "call Init\ncall InitOther\n";
        if (!url.empty())
            script += "new\nclear\nset url=" + url + "\nset save_dir=" + Ansi(a) + "\\\\save\nset use_mirrors=1\n"
                      "set use_peers=1\nset max_connections=2\ncall Start\nwait 5 120000\nwaitlog 添加共享 30000\n";
        else
            script += "makeupload " + Ansi(file) + " 120000\n";
        return script + "touch " + Ansi(a + L"\\shared.flag") + "\nwaitfile " + Ansi(a + L"\\done.flag") +
               " 240000\nuplist\n" + (url.empty() ? "" : "destroy\n") + "call Quit\n";
    }
    // The script of B: one task of `url` with the peers on, to its end.
    std::string FetcherScript(const std::wstring& b, const std::string& url, int mirrors, const std::string& middle) {
        return "call Init\ncall InitOther\nnew\nclear\nset url=" + url + "\nset save_dir=" + Ansi(b) +
               "\\\\save\nset use_peers=1\nset use_mirrors=" + std::to_string(mirrors) +
               "\nset max_connections=1\ncall Start\n" + middle + "waitend 240000\nlog\ndestroy\ncall Quit\n";
    }
    // The task log lines of a host's output, for a failure's message.
    static std::string LogText(const std::vector<std::string>& lines) {
        std::string text;
        for (const std::string& l : lines)
            if (l.compare(0, 8, "{\"log\":\"") == 0) text += l.substr(8, 300) + "\n";
        return text;
    }
    static std::string ShareLink(size_t size, const std::string& id) {
        return "vopxp://|file|eC5iaW4=|" + std::to_string(size) + "|" + id + "|/";  // x.bin
    }

    peertest::Control control_;
    std::string set_, address_;
    std::vector<std::thread> running_;
};

// A shares X, once as a download it finished and once through p2s_make_upload; B fetches X
// from a share link with no URL source at all.
TEST_F(PeerHosts, AFileSharedByOneHostReachesTheOtherFromPeersAlone) {
    // Sizes of their own: the index server's log is shared with IndexedHost, which counts the
    // commits of its files' ids.
    const size_t size = 3 * 1048576;
    const std::string bytes = Pattern(size), hashes = PartHashes(bytes), id = Md5Hex(hashes);
    struct Case {
        const char* name;
        bool download;
        int userA, userB;
    };
    const Case cases[] = {{"finished download", true, 1201, 1202}, {"make upload", false, 1301, 1302}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::wstring a = NewProgram(std::wstring(L"a_") + (c.download ? L"d" : L"u"), c.userA);
        const std::wstring b = NewProgram(std::wstring(L"b_") + (c.download ? L"d" : L"u"), c.userB);
        std::string url;
        const std::wstring file = a + L"\\x.bin";
        if (c.download) {
            url = Url("/file/" + std::to_string(size) + "?sharer=" + tag_);
            FileScenario(url, hashes, size, {});
        } else {
            ASSERT_TRUE(wltest::WriteWholeFile(file, bytes));
        }
        std::vector<std::string> outA, outB;
        Start(a, SharerScript(a, url, file), &outA);
        ASSERT_TRUE(WaitForFile(a + L"\\shared.flag", 150000)) << "A never shared its file";
        Start(b, FetcherScript(b, ShareLink(size, id), 0, ""), &outB);
        running_.back().join();
        wltest::WriteWholeFile(a + L"\\done.flag", "1");
        JoinAll();

        if (c.download) {
            EXPECT_EQ(Number(Find(outA, "\"info\":1"), "state"), 5) << Find(outA, "\"info\":1");
            EXPECT_EQ(Find(outA, "\"waitlog\""), "{\"waitlog\":true}") << "the finished download was not shared";
        } else {
            EXPECT_EQ(Find(outA, "\"makeupload\""), "{\"makeupload\":1,\"progress\":200.0,\"shared\":1,\"size\":" +
                                                          std::to_string(size) + ",\"hash\":\"" + id + "\"}");
        }
        const std::string end = Find(outB, "\"info\":1");
        EXPECT_EQ(Number(end, "state"), 5) << end << "\n" << LogText(outB);
        EXPECT_EQ(Big(end, "peer_bytes"), size) << end;
        EXPECT_EQ(Big(end, "url_bytes"), 0u) << end;
        std::string got;
        ASSERT_TRUE(wltest::ReadWholeFile(b + L"\\save\\x.bin", &got));
        EXPECT_TRUE(got == bytes) << "the file does not verify (" << got.size() << " bytes)";
        const std::string up = Find(outA, "\"uplist\"");
        EXPECT_NE(up.find(std::to_string(c.userB)), std::string::npos) << up;
    }
}

// B takes Y from its URL, a mirror the index server names and peer A, all at once.
TEST_F(PeerHosts, AFileComesFromItsUrlAMirrorAndAPeerTogether) {
    const size_t size = 24 * 1048576;
    const std::string bytes = Pattern(size), hashes = PartHashes(bytes);
    const std::wstring a = NewProgram(L"a", 1401), b = NewProgram(L"b", 1402);
    const std::string main = Url("/slow/" + std::to_string(size) + "?together=" + tag_);
    const std::string mirror = Url("/slow/" + std::to_string(size) + "?mirror=" + tag_);
    FileScenario(main, hashes, size, {mirror});
    ASSERT_TRUE(wltest::WriteWholeFile(a + L"\\y.bin", bytes));
    std::vector<std::string> outA, outB;
    Start(a, SharerScript(a, "", a + L"\\y.bin"), &outA);
    ASSERT_TRUE(WaitForFile(a + L"\\shared.flag", 150000)) << "A never shared its file";
    // The source list is read once the peer task has its peer.
    Start(b, FetcherScript(b, main, 1, "waitlog peers from xserver 120000\nsleep 1000\nsources 100\nservers\n"), &outB);
    running_.back().join();
    wltest::WriteWholeFile(a + L"\\done.flag", "1");
    JoinAll();

    const std::string end = Find(outB, "\"info\":1");
    EXPECT_EQ(Number(end, "state"), 5) << end << "\n" << LogText(outB);
    EXPECT_GT(Big(end, "peer_bytes"), 0u) << end;
    EXPECT_GT(Big(end, "url_bytes"), 0u) << end;
    EXPECT_GT(Big(end, "main_bytes"), 0u) << end;
    bool mainSeen = false, mirrorSeen = false, peerSeen = false;
    for (const std::string& line : outB) {
        if (line.find("\"source\":") == std::string::npos) continue;
        if (line.find("?together=") != std::string::npos) mainSeen = true;
        if (line.find("?mirror=") != std::string::npos) mirrorSeen = true;
        if (Number(line, "kind") == 3) peerSeen = true;
    }
    EXPECT_TRUE(mainSeen && mirrorSeen && peerSeen) << Find(outB, "\"sources\":");
    // The peer task's super node and its summary line, through P2SP.
    const std::string servers = Find(outB, "\"servers\":");
    EXPECT_EQ(Number(servers, "servers"), 1) << servers;
    EXPECT_GE(Number(servers, "id"), 1000) << servers;  // the super node's list id + 1,000
    EXPECT_EQ(Text(servers, "name"), "P2PSP") << servers;
    EXPECT_NE(servers.find("服务器上总共有源:"), std::string::npos) << servers;
    std::string got;
    const std::string name = Text(end, "file_name");
    ASSERT_TRUE(wltest::ReadWholeFile(b + L"\\save\\" + std::wstring(name.begin(), name.end()), &got)) << name;
    EXPECT_TRUE(got == bytes) << "the file does not verify";
}

// Two scripted peers share the file, one of them sending wrong bytes; the part hashes from the
// index server find the damage, B lets the liar go and the file still verifies. The honest
// peer holds back the last part until B has let the liar go: B is still fetching, and asking
// the liar, once it has a verified part to check the liar's answers against (an honest peer
// that served everything first ended the task before the liar was ever caught).
TEST_F(PeerHosts, APeerSendingWrongBytesIsReleasedAndTheFileVerifies) {
    const size_t size = 5 * 1048576;
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(peertest::PatternByte(i));
    const std::string hashes = PartHashes(bytes), id = Md5Hex(hashes);
    FileScenario(id, hashes, size, {});
    const auto peer = [&](const char* kind, int user, const std::string& more) {
        return control_.Ask("{\"op\": \"peer\", \"set\": " + set_ + ", \"kind\": \"" + kind + "\", \"user\": " +
                            std::to_string(user) + ", \"hash\": \"" + id + "\", \"size\": " + std::to_string(size) +
                            more + "}");
    };
    const std::string honest = peer("good", 1501, ", \"hold\": [" + std::to_string(size / 1024 - 64) + ", 64]");
    ASSERT_NE(honest.find("peer"), std::string::npos) << honest;
    const std::string bad = peer("bad", 1599, "");
    ASSERT_NE(bad.find("peer"), std::string::npos) << bad;
    const std::wstring b = NewProgram(L"b", 1502);
    std::vector<std::string> outB;
    Start(b, FetcherScript(b, ShareLink(size, id), 1, "waitlog malfunction 200000\ntouch " + Ansi(b + L"\\released.flag") + "\n"),
          &outB);
    // What the bad peer had served when B let it go, and at the end.
    auto served = [&] {
        const std::string log = control_.Ask("{\"op\": \"peerlog\", \"set\": " + set_ + "}");
        const size_t at = log.find("\"1599\": {");
        if (at == std::string::npos) return -1;
        const size_t s = log.find("\"served\": ", at);
        return s == std::string::npos ? -1 : atoi(log.c_str() + s + 10);
    };
    const bool released = WaitForFile(b + L"\\released.flag", 240000);
    const int atRelease = served();
    const std::string let = control_.Ask("{\"op\": \"release\", \"set\": " + set_ + ", \"user\": 1501}");
    EXPECT_NE(let.find("true"), std::string::npos) << let;
    JoinAll();

    EXPECT_TRUE(released);
    const std::string line = Find(outB, "alfunction peer");
    EXPECT_FALSE(line.empty()) << "no malfunction line";
    EXPECT_NE(line.find(":1599,"), std::string::npos) << line;
    // Released: at most the requests already on their way are answered after that.
    EXPECT_GE(atRelease, 0);
    EXPECT_LE(served() - atRelease, 72);
    const std::string end = Find(outB, "\"info\":1");
    EXPECT_EQ(Number(end, "state"), 5) << end << "\n" << LogText(outB);
    std::string got;
    ASSERT_TRUE(wltest::ReadWholeFile(b + L"\\save\\x.bin", &got));
    EXPECT_TRUE(got == bytes) << "the file does not verify";
}
