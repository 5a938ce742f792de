// End to end: getfront.dll under its test host over the real swarmget.dll and tallycast.dll
// (the idle peer core stand-in beside them), an 8 MiB file from nginx, and the statistics
// records on tests/servers/stat_catcher.py at 127.0.0.1:8000.
#include "catcher_client.h"
#include "front_support.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using fronttest::FileTimeOf;
using fronttest::ServerTime;
using fronttest::Value;

using Lines = std::vector<std::string>;


using catcher::Field;
using wltest::SplitLines;

// The text of one field group ("u8", "u32", "bytes", ...) of a journal line.
std::string GroupText(const std::string& line, const std::string& group) {
    const std::string key = "\"" + group + "\": [";
    const size_t at = line.find(key);
    if (at == std::string::npos) return "";
    const size_t from = at + key.size();
    const size_t end = line.compare(from, 1, "]") == 0 ? from : line.find("]]", from);
    return line.substr(from, end == std::string::npos ? std::string::npos : end - from + 1);
}

// The value of one key in a number group, or -1 when the key is missing.
long long Entry(const std::string& line, const std::string& group, int key) {
    const std::string text = GroupText(line, group);
    const std::string k = "[" + std::to_string(key) + ", ";
    const size_t at = text.find(k);
    return at == std::string::npos ? -1 : strtoll(text.c_str() + at + k.size(), nullptr, 10);
}

// The bytes of one key of the "bytes" group, as text.
std::string BytesEntry(const std::string& line, int key) {
    const std::string text = GroupText(line, "bytes");
    const std::string k = "[" + std::to_string(key) + ", \"";
    const size_t at = text.find(k);
    if (at == std::string::npos) return "?";
    const size_t from = at + k.size();
    const std::string hex = text.substr(from, text.find('"', from) - from);
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// The names in a folder, sorted, split by spaces.
std::string Names(const std::wstring& folder) {
    std::vector<std::string> names;
    WIN32_FIND_DATAW found;
    HANDLE h = FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (h == INVALID_HANDLE_VALUE) return "(none)";
    do {
        const std::wstring name = found.cFileName;
        if (name != L"." && name != L"..") names.push_back(wltest::Utf8(name));
    } while (FindNextFileW(h, &found));
    FindClose(h);
    std::sort(names.begin(), names.end());
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
    return out;
}

// 8 MiB: ranges for every connection of a task; the whole download is what grows under load.
constexpr size_t kSourceBytes = 8u << 20;

class FrontEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(wltest::FixturePort(L"front_nginx"), 0);
        ASSERT_NE(wltest::FixturePort(L"stat_catcher"), 0);
        ASSERT_FALSE(folder_.path().empty());
        for (const auto& file : {std::make_pair(FRONT_HOST_EXE, L"front_host.exe"),
                                 std::make_pair(GETFRONT_DLL, L"getfront.dll"),
                                 std::make_pair(SWARMGET_DLL, L"swarmget.dll"),
                                 std::make_pair(TALLYCAST_DLL, L"tallycast.dll"),
                                 std::make_pair(PEERWEAVE_STANDIN_DLL, L"peerweave.dll")})
            ASSERT_TRUE(CopyFileW(file.first, folder_.Path(file.second).c_str(), FALSE)) << wltest::Utf8(file.second);
        // tallycast reads its server from p2sp.ini in the host program's folder.
        ASSERT_TRUE(wltest::WriteWholeFile(folder_.Path(L"p2sp.ini"), "[p2sp_stat]\r\nSvrHost=127.0.0.1\r\n"));
        SetEnvironmentVariableW(L"WARELOOM_PEERWEAVE_JOURNAL", folder_.Path(L"peer.journal").c_str());
        ASSERT_EQ(catcher::Call("{\"op\": \"answer\", \"mode\": \"ack\"}"), "{\"ok\": true}");
        ASSERT_EQ(catcher::Call("{\"op\": \"clear\"}"), "{\"ok\": true}");

        // Bytes of no period a range mix-up could hide in, with the time the probe compares.
        source_.resize(kSourceBytes);
        uint32_t x = 2463534242u;
        for (size_t i = 0; i < source_.size(); ++i) {
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            source_[i] = static_cast<char>(x >> 24);
        }
        // Written beside and moved into place: the same bytes each time, so a download still
        // reading an earlier copy sees no change.
        const std::wstring file = std::wstring(FRONT_WWW) + L"\\e2e.bin";
        const std::wstring part = file + L"." + std::to_wstring(GetCurrentProcessId());
        ASSERT_TRUE(wltest::WriteWholeFile(part, source_));
        HANDLE f = CreateFileW(part.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, 0, nullptr);
        ASSERT_NE(f, INVALID_HANDLE_VALUE);
        FILETIME ft;
        SYSTEMTIME t = ServerTime();
        SystemTimeToFileTime(&t, &ft);
        EXPECT_TRUE(SetFileTime(f, nullptr, nullptr, &ft));
        CloseHandle(f);
        ASSERT_TRUE(MoveFileExW(part.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING));
    }
    void TearDown() override { SetEnvironmentVariableW(L"WARELOOM_PEERWEAVE_JOURNAL", nullptr); }

    Lines Run(const Lines& commands) {
        std::string script;
        for (const std::string& c : commands) script += c + "\n";
        EXPECT_TRUE(wltest::WriteWholeFile(folder_.Path(L"script.txt"), script));
        const std::wstring line = L"\"" + folder_.Path(L"front_host.exe") + L"\" \"" + folder_.Path(L"script.txt") +
                                  L"\" \"" + folder_.Path(L"out.txt") + L"\"";
        bool killed = false;
        EXPECT_EQ(wltest::RunProcess(line, 240000, &killed), 0u);
        EXPECT_FALSE(killed);
        std::string text;
        wltest::ReadWholeFile(folder_.Path(L"out.txt"), &text);
        return SplitLines(text);
    }

    std::string Save(const wchar_t* name) { return wltest::Utf8(folder_.Path(name)); }

    wltest::TempFolder folder_;
    std::string source_;
};

TEST_F(FrontEndToEnd, DownloadsHoldsStopsAndReports) {
    const std::string url =
        "http://127.0.0.1:" + std::to_string(wltest::FixturePort(L"front_nginx")) + "/e2e.bin?task=";
    const uint64_t same = FileTimeOf(ServerTime());
    auto create = [&](const char* tag, const wchar_t* dir, const std::string& extra) {
        // Task 4's folder ends with a backslash: the core's DelTempFile joins folder and name
        // as they stand (see the disabled case below).
        return "create|url=" + url + tag + "|file=e2e.bin|dir=" + Save(dir) + (std::string(tag) == "d" ? "\\" : "") +
               extra;
    };
    const Lines commands = {
        "init|" + Save(L"engine"),
        // 1: the source changed since the reference time, so the download goes ahead.
        create("a", L"a", "|time=" + std::to_string(same + 10000000)), "waitstate|1|5|180000", "info|1",
        // 2: unchanged: the probe stops the task, which ends 1/5.
        create("b", L"b", "|time=" + std::to_string(same)), "waitstate|2|1|60000", "stop|2|0",
        // 3 and 4: slowed down, stopped part-way, keeping their files or not.
        create("c", L"c", ""), "limit|3|400000", "waitpercent|3|2|60000", "stop|3|0",
        create("d", L"d", ""), "limit|4|400000", "waitpercent|4|2|60000", "stop|4|1",
        "quit"};
    const Lines out = Run(commands);
    ASSERT_EQ(out.size(), commands.size() + 1) << (out.empty() ? "" : out.back());
    EXPECT_EQ(out[0], "init=0");
    for (size_t i : {1u, 4u, 7u, 11u}) EXPECT_EQ(Value(out[i], "create"), "0") << out[i];

    const std::string& done = out[3];
    EXPECT_EQ(Value(done, "state"), "5") << done;
    EXPECT_EQ(Value(done, "percent"), "100") << done;
    EXPECT_EQ(Value(done, "size"), std::to_string(kSourceBytes)) << done;
    EXPECT_EQ(Value(done, "name"), "e2e.bin") << done;
    std::string got;
    ASSERT_TRUE(wltest::ReadWholeFile(folder_.Path(L"a\\e2e.bin"), &got));
    EXPECT_EQ(got.size(), source_.size());
    EXPECT_TRUE(got == source_) << "the downloaded file differs from the source";
    EXPECT_EQ(Names(folder_.Path(L"a")), "e2e.bin");

    EXPECT_EQ(Value(out[5], "state"), "1") << out[5];
    EXPECT_EQ(Value(out[5], "error"), "5") << out[5];
    EXPECT_EQ(Names(folder_.Path(L"b")), "");

    for (size_t i : {9u, 13u}) {
        EXPECT_EQ(Value(out[i], "waitpercent"), "0") << out[i];
        EXPECT_EQ(Value(out[i], "state"), "4") << out[i];  // still running when stopped
    }
    EXPECT_EQ(out[10], "stop=0");
    EXPECT_EQ(out[14], "stop=0");
    // Flag 0 keeps the partial data file and its resume record; flag 1 removes both.
    EXPECT_EQ(Names(folder_.Path(L"c")), "e2e.bin.vqre e2e.bin.vqtp");
    EXPECT_EQ(Names(folder_.Path(L"d")), "");
    EXPECT_EQ(out[15], "quit=0");

    // The catcher: each task's reports in the order of the tasks, then one runtime record.
    Lines journal;
    wltest::WaitFor(
        [&] {
            journal = catcher::Journal();
            return !journal.empty() && Field(journal.back(), "record") == 3;
        },
        10000);
    ASSERT_FALSE(journal.empty());
    std::string story;
    size_t runtimeAt = journal.size();
    long long runningReports = 0;
    for (size_t i = 0; i < journal.size(); ++i) {
        const std::string& p = journal[i];
        EXPECT_EQ(p.find("\"bad\""), std::string::npos) << p;
        if (Field(p, "argument") != 0) continue;  // the rest of a report that did not fit one packet
        EXPECT_EQ(Entry(p, "u8", 256), 1) << p;   // product 1, sub-product 0 from P2SP_Init
        EXPECT_EQ(Entry(p, "u8", 257), 0) << p;
        if (Field(p, "record") == 3) {
            if (runtimeAt == journal.size()) runtimeAt = i;
            continue;
        }
        EXPECT_EQ(Field(p, "record"), 1) << p;
        EXPECT_EQ(runtimeAt, journal.size()) << "a task report after the runtime record";
        const std::string shown = BytesEntry(p, 514);
        ASSERT_EQ(shown.compare(0, url.size(), url), 0) << shown;
        const long long code = Entry(p, "u8", 513);
        story += (story.empty() ? "" : " ") + shown.substr(url.size()) + std::to_string(code);
        runningReports += code == 1;
    }
    // Running (1), finished (4), paused by a stop (3); the held task starts its rounds too.
    EXPECT_EQ(story, "a1 a4 b1 b3 c1 c3 d1 d3");
    ASSERT_LT(runtimeAt, journal.size());
    const std::string& runtime = journal[runtimeAt];
    EXPECT_EQ(Field(runtime, "argument"), 0);
    for (size_t i = runtimeAt + 1; i < journal.size(); ++i) {
        EXPECT_EQ(Field(journal[i], "record"), 3);  // one record: its further packets only
        EXPECT_EQ(Field(journal[i], "argument"), static_cast<long long>(i - runtimeAt));
    }
    EXPECT_EQ(Entry(runtime, "u32", 515), runningReports);  // tasks created
    EXPECT_EQ(Entry(runtime, "u32", 516), 1);                // finished
    EXPECT_EQ(Entry(runtime, "u32", 517), 0);                // failed
}

// Hosts pass the save folder without its closing backslash; the removal must still find the
// data file in it (and not "fe2e.bin.vqtp" in the folder's parent).
TEST_F(FrontEndToEnd, StopWithFlag1RemovesThePartialDataOfAFolderWithoutBackslash) {
    const std::string url = "http://127.0.0.1:" + std::to_string(wltest::FixturePort(L"front_nginx")) + "/e2e.bin?task=f";
    const Lines out = Run({"init", "create|url=" + url + "|file=e2e.bin|dir=" + Save(L"f"), "limit|1|400000",
                           "waitpercent|1|2|60000", "stop|1|1", "quit"});
    ASSERT_EQ(out.size(), 7u) << (out.empty() ? "" : out.back());
    EXPECT_EQ(Value(out[3], "state"), "4") << out[3];
    EXPECT_EQ(out[4], "stop=0");
    EXPECT_EQ(Names(folder_.Path(L"f")), "");
}

}  // namespace
