// tallycast.dll end to end: each case copies stat_host.exe and the library into a temp
// folder (p2sp.ini and p2sp_stat.log beside them, as the case wants), runs the host's
// commands and reads what tests/servers/stat_catcher.py decoded on 127.0.0.1:8000.
#include "catcher_client.h"
#include "test_env.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace {

using Pairs = std::vector<std::pair<unsigned long long, unsigned long long>>;

using catcher::Field;
using catcher::Journal;
using wltest::SplitLines;

std::string TextField(const std::string& line, const std::string& name) {
    const std::string key = "\"" + name + "\": \"";
    const size_t at = line.find(key);
    if (at == std::string::npos) return "";
    const size_t end = line.find('"', at + key.size());
    return line.substr(at + key.size(), end - at - key.size());
}

// The [[key, value], ...] list of a field group ("u8", "u32", "u64") of a journal line.
Pairs Group(const std::string& line, const std::string& group) {
    Pairs out;
    const std::string key = "\"" + group + "\": [";
    size_t at = line.find(key);
    if (at == std::string::npos) return out;
    at += key.size();
    const size_t end = line.find("]]", at);
    const size_t empty = line.find(']', at);
    // An empty group has its first "]" right here. It must be caught before end is used, since the
    // "]]" found may then belong to a later group on the same line.
    if (empty == at) return out;
    const char* p = line.c_str() + at;
    const char* stop = line.c_str() + (end == std::string::npos ? line.size() : end);
    // Takes two runs of digits per round and skips all else: [[256, 7], [257, 9]] gives (256, 7)
    // and then (257, 9).
    while (p < stop) {
        while (p < stop && (*p < '0' || *p > '9')) ++p;
        if (p >= stop) break;
        char* next = nullptr;
        const unsigned long long k = strtoull(p, &next, 10);
        p = next;
        while (p < stop && (*p < '0' || *p > '9')) ++p;
        const unsigned long long v = strtoull(p, &next, 10);
        p = next;
        out.emplace_back(k, v);
    }
    return out;
}

std::string Hex(const std::vector<uint8_t>& bytes) {
    std::string out;
    char b[3];
    for (uint8_t x : bytes) {
        snprintf(b, sizeof b, "%02x", x);
        out += b;
    }
    return out;
}

// Writes the lowest n bytes of v, lowest first: 0x1234 with n = 2 gives 34 12. The vector must
// already reach at + n, since it is not grown.
void PutLe(std::vector<uint8_t>* out, size_t at, unsigned long long v, int n) {
    for (int i = 0; i < n; ++i) (*out)[at + static_cast<size_t>(i)] = static_cast<uint8_t>(v >> (8 * i));
}

// A TypedFieldGroups payload: an 8-bit, a 16-bit, a 32-bit, a 64-bit, a 16-byte and a text
// entry.
std::vector<uint8_t> SamplePayload() {
    // Each group is a 16-bit type and a 16-bit entry count, then per entry a 16-bit key and the
    // value, numbers low byte first. The first row reads as type 1, one entry, key 256, value 7.
    // The whole payload comes to 7 + 8 + 10 + 14 + 22 + 13 = 74 bytes.
    std::vector<uint8_t> p = {1, 0, 1, 0, 0x00, 0x01, 7,                                       // U8 256=7
                              2, 0, 1, 0, 0x01, 0x02, 0x34, 0x12,                              // U16 513=0x1234
                              3, 0, 1, 0, 0x02, 0x02, 0x78, 0x56, 0x34, 0x12,                  // U32 514
                              4, 0, 1, 0, 0x03, 0x02, 1, 0, 0, 0, 1, 0, 0, 0,                  // U64 515
                              5, 0, 1, 0, 0x04, 0x02};                                         // U128 516
    for (int i = 0; i < 16; ++i) p.push_back(static_cast<uint8_t>(0xA0 + i));
    const std::string text = "hello";
    std::vector<uint8_t> tail = {16, 0, 1, 0, 0x05, 0x02, static_cast<uint8_t>(text.size()), 0};
    tail.insert(tail.end(), text.begin(), text.end());
    p.insert(p.end(), tail.begin(), tail.end());
    return p;
}

// Gives each test a folder of its own, while the catcher and its journal are shared between tests.
// SetUp therefore resets the answer mode and empties the journal; a test may then change the files
// or the mode before Run, and checks the host's lines, the journal, the log or a mix of them.
class StatHost : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(wltest::FixturePort(L"stat_catcher"), 0) << "the stat_catcher fixture is not running";
        ASSERT_FALSE(folder_.path().empty());
        ASSERT_TRUE(CopyFileW(STAT_HOST_EXE, folder_.Path(L"stat_host.exe").c_str(), FALSE));
        ASSERT_TRUE(CopyFileW(TALLYCAST_DLL, folder_.Path(L"tallycast.dll").c_str(), FALSE));
        SetIni("[p2sp_stat]\r\nSvrHost=localhost\r\n");
        // A mode left by another test, such as "silent", would make the sends fail here.
        Answer("ack");
        ASSERT_EQ(catcher::Call("{\"op\": \"clear\"}"), "{\"ok\": true}");
    }

    // Empty text deletes the file, so a case can run with no p2sp.ini at all.
    void SetIni(const std::string& text) {
        const std::wstring ini = folder_.Path(L"p2sp.ini");
        if (text.empty()) {
            DeleteFileW(ini.c_str());
        } else {
            ASSERT_TRUE(wltest::WriteWholeFile(ini, text));
        }
    }
    // The library logs only if this file is already there, and the old text lets a test see that
    // it starts afresh.
    void WithLog() { ASSERT_TRUE(wltest::WriteWholeFile(folder_.Path(L"p2sp_stat.log"), "old text\r\n")); }
    static void Answer(const std::string& mode) {
        ASSERT_EQ(catcher::Call("{\"op\": \"answer\", \"mode\": \"" + mode + "\"}"), "{\"ok\": true}");
    }

    // Runs the host; its result lines.
    std::vector<std::string> Run(const std::vector<std::string>& commands) {
        std::wstring line = L"\"" + folder_.Path(L"stat_host.exe") + L"\" -out \"" + folder_.Path(L"out.txt") + L"\"";
        // Commands go in unquoted and are widened char by char, so they must be plain ASCII
        // without spaces.
        for (const std::string& c : commands) line += L" " + std::wstring(c.begin(), c.end());
        bool killed = false;
        const unsigned long code = wltest::RunProcess(line, 60000, &killed);
        EXPECT_EQ(code, 0u);
        std::string text;
        wltest::ReadWholeFile(folder_.Path(L"out.txt"), &text);
        return SplitLines(text);
    }

    std::string BlocksFile(const std::vector<uint8_t>& blocks) {
        const std::wstring path = folder_.Path(L"blocks.hex");
        EXPECT_TRUE(wltest::WriteWholeFile(path, Hex(blocks)));
        return wltest::Utf8(path);
    }

    // Waits until the catcher journaled `count` datagrams; gives them.
    static std::vector<std::string> Caught(size_t count) {
        std::vector<std::string> lines;
        // Each try replaces lines, so after a timeout the caller gets what came and must check the
        // size itself. The result can also hold more than count.
        wltest::WaitFor([&] { return (lines = Journal()).size() >= count; }, 10000);
        return lines;
    }

    wltest::TempFolder folder_;
};

TEST_F(StatHost, TaskRecordLeavesFromPort8001AsOneCheckedPacket) {
    const std::vector<uint8_t> payload = SamplePayload();
    const auto out = Run({"init", "p2s:1:3:" + Hex(payload), "alive"});
    // The first two entries are compared with themselves, so this checks the number of lines and
    // the last two; the checks below look at the others.
    ASSERT_EQ(out, (std::vector<std::string>{out[0], out[1], "alive=1", "end"}));
    EXPECT_EQ(out[0], "init=1");
    EXPECT_EQ(out[1].substr(0, 6), "p2s=1 ");
    const auto caught = Caught(1);
    ASSERT_EQ(caught.size(), 1u);
    const std::string& p = caught[0];
    EXPECT_EQ(p.find("\"bad\""), std::string::npos) << p;
    // The catcher holds 127.0.0.1:8000, so binding any address at 8000 fails and 8001 is next.
    EXPECT_EQ(TextField(p, "from"), "127.0.0.1:8001");
    EXPECT_EQ(Field(p, "type"), 3);
    EXPECT_EQ(Field(p, "version"), 1);
    EXPECT_EQ(Field(p, "user"), 0);
    EXPECT_EQ(Field(p, "seq"), 3);
    EXPECT_EQ(Field(p, "byte18"), 1);
    EXPECT_EQ(Field(p, "byte19"), 0);
    EXPECT_EQ(Field(p, "marker"), 128);
    EXPECT_EQ(Field(p, "pad"), 0);
    EXPECT_EQ(Field(p, "record"), 1);
    EXPECT_EQ(Field(p, "argument"), 3);
    EXPECT_EQ(Field(p, "payload_length"), static_cast<long long>(payload.size()));
    EXPECT_EQ(TextField(p, "payload"), Hex(payload));
    // 30 bytes stand before the payload, here 30 + 74 = 104; the same 30 with the longest payload,
    // 1470, make 1,500.
    EXPECT_EQ(Field(p, "length"), static_cast<long long>(30 + payload.size()));
}

TEST_F(StatHost, AnswersDecideTheResult) {
    const std::string payload = Hex(SamplePayload());
    const std::string one = "p2s:1:0:" + payload;
    struct Case {
        const char* mode;
        std::vector<std::string> commands;
        std::vector<std::string> results;  // the first word of each command's line
    } cases[] = {
        {"ack", {one}, {"p2s=1"}},
        {"nak", {one}, {"p2s=0"}},
        {"silent", {one}, {"p2s=0"}},
        {"foreign", {one}, {"p2s=0"}},           // an acknowledgement from another port counts for nothing
        {"foreign_then_ack", {one}, {"p2s=1"}},  // and is dropped while the wait goes on
        // An acknowledgement that comes after the wait names no record: it must not count for
        // the next one, which nobody answers.
        {"late_once", {one, "sleep:300", one}, {"p2s=0", "p2s=0"}},
        // Two threads at once, one acknowledgement: it counts once.
        {"first_only", {"p2spair:1:0:" + payload}, {"p2spair=0,1"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        Answer(c.mode);
        std::vector<std::string> commands{"init"};
        commands.insert(commands.end(), c.commands.begin(), c.commands.end());
        const auto out = Run(commands);
        std::vector<std::string> results;
        // Skips the init line and "end". Cutting at the first space drops the time from a line
        // such as "p2s=1 ms=0"; the pair line has no space, so find gives npos and it stays whole.
        for (size_t i = 1; i < out.size(); ++i)
            if (out[i] != "end") results.push_back(out[i].substr(0, out[i].find(' ')));
        EXPECT_EQ(results, c.results);
        if (std::string(c.mode) == "silent") {
            const long ms = strtol(out[1].c_str() + out[1].find("ms=") + 3, nullptr, 10);
            // GetTickCount moves in steps of 10 to 16 ms, so a full 600 ms wait can read a little
            // short.
            EXPECT_GE(ms, 550);
            EXPECT_LE(ms, 1500);  // 600 ms and the send; generous for a loaded machine
        }
    }
}

TEST_F(StatHost, PayloadsThatAreNotSent) {
    // Before Stat_Initialize, empty, null, one byte too long: 0 and nothing on the wire; the
    // longest payload that fits still goes out.
    const auto out = Run({"p2s:1:0:" + Hex(SamplePayload()), "init", "p2sfill:1:0:0", "p2snull:1:0:10",
                          "p2sfill:1:0:1471", "p2sfill:1:0:1470"});
    ASSERT_EQ(out.size(), 7u);
    // Result 1 belongs to init, so the refused sends are 0 (before init), 2 (empty), 3 (null) and
    // 4 (1,471 bytes).
    for (int i : {0, 2, 3, 4}) EXPECT_EQ(out[static_cast<size_t>(i)].substr(0, 6), "p2s=0 ") << out[i];
    EXPECT_EQ(out[5].substr(0, 6), "p2s=1 ");
    const auto caught = Caught(1);
    ASSERT_EQ(caught.size(), 1u);
    EXPECT_EQ(Field(caught[0], "payload_length"), 1470);
    EXPECT_NE(caught[0].find("\"bad\": \"fields\""), std::string::npos);  // 0x5A bytes are not groups
}

TEST_F(StatHost, EveryPortTakenLeavesNoSocket) {
    // block must come before init, so that the ports are already taken when the library looks for
    // one.
    const auto out = Run({"block:8001:8049", "init", "alive", "p2s:1:0:" + Hex(SamplePayload())});
    ASSERT_EQ(out.size(), 5u);
    ASSERT_EQ(out[0], "block=49");
    // Having no socket does not make init or alive fail; only the 2 from the send tells it.
    EXPECT_EQ(out[1], "init=1");
    EXPECT_EQ(out[2], "alive=1");
    EXPECT_EQ(out[3].substr(0, 6), "p2s=2 ");
    Sleep(300);
    EXPECT_TRUE(Journal().empty());
}

TEST_F(StatHost, HostChoice) {
    struct Case {
        const char* ini;
        const char* init;
    } cases[] = {
        {"[p2sp_stat]\r\nSvrHost=localhost\r\n", "init=1"},
        {"[p2sp_stat]\r\nSvrHost=127.0.0.1\r\n", "init=1"},
        {"", "init=0"},  // no p2sp.ini: the built-in host, which never resolves
        {"[p2sp_stat]\r\nSvrHost=\r\n", "init=0"},
        {"[p2sp_stat]\r\nSvrHost=nowhere.wareloom.invalid\r\n", "init=0"},
        {"[other]\r\nSvrHost=localhost\r\n", "init=0"},
    };
    // A missing file, an empty value, a name that cannot resolve (.invalid is reserved for that)
    // and the right key in another section all give init=0, so a test has to name a working host
    // to get a running library.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        SetIni(c.ini);
        const auto out = Run({"init", "alive"});
        ASSERT_EQ(out.size(), 3u);
        EXPECT_EQ(out[0], c.init);
        // Without a host nothing else was set up.
        EXPECT_EQ(out[1], std::string(c.init) == "init=1" ? "alive=1" : "alive=0");
    }
}

// The four blocks of Stat_Runtime_P2P_Update with a distinct value in every slot the record
// reads; `allCounters` fills all 256 counters, else three of them.
std::vector<uint8_t> RuntimeBlocks(bool allCounters) {
    std::vector<uint8_t> b(1356, 0);
    PutLe(&b, 0, 36, 4);
    // Odd words are round thousands and each even word adds 10 * w, so the differences within
    // pairs are all distinct: 2020 - 1000 = 1020, 4040 - 3000 = 1040, then 1060 and 1080. The
    // record carries these four differences under keys 518 to 521.
    for (int w = 1; w <= 8; ++w) PutLe(&b, static_cast<size_t>(4 * w), 1000u * w + (w % 2 ? 0 : 10 * w), 4);
    PutLe(&b, 36, 104, 4);
    for (size_t i = 40; i < 140; ++i) b[i] = 0xEE;  // the network record is never sent
    for (int i = 0; i < 256; ++i)
        if (allCounters || i == 0 || i == 17 || i == 255) PutLe(&b, 140 + 4 * static_cast<size_t>(i), 50000u + i, 4);
    const size_t share = 1164;
    for (size_t i = 0; i < 192; ++i) b[share + i] = 0xCC;  // bytes the record never reads
    // The offsets stand in the order of the record's keys: 526 carries the word at 16, 527 the one
    // at 20, 528 the one at 112. Swapping two entries here would move their values to the wrong
    // keys.
    const int words[] = {16, 20, 112, 116, 24, 28, 120, 124};
    for (int i = 0; i < 8; ++i) PutLe(&b, share + static_cast<size_t>(words[i]), 7000u + i, 4);
    const int wides[] = {0, 96, 8, 104};
    // The upper half is never 0, so a value cut to 32 bits would fail the test: i = 2 gives
    // 0x300000002.
    for (int i = 0; i < 4; ++i) PutLe(&b, share + static_cast<size_t>(wides[i]), 0x100000000ull * (i + 1) + i, 8);
    return b;
}

TEST_F(StatHost, RuntimeRecordCarriesEveryFigureInKeyOrder) {
    const std::string blocks = BlocksFile(RuntimeBlocks(false));
    // The first create and runtime come before init and must count for nothing, while the setters
    // take effect even there. After init, kind 1 is created three times, finished twice and failed
    // once; kinds 2, 3 and 0 are not counted. The calls after terminate check that work is refused
    // again.
    const auto out = Run({"create:1", "runtime:" + blocks, "product:263:9", "p2sver:0x01020304:77",
                          "p2pver:0x05060708:88", "user:0x89ABCDEF:0x12345", "net:0x2103", "init", "create:1",
                          "create:1", "create:2", "create:1", "finish:1", "finish:3", "finish:1", "error:1",
                          "error:0", "runtime:" + blocks, "terminate", "alive", "create:1", "runtime:" + blocks,
                          "p2s:1:0:" + Hex(SamplePayload())});
    // The setters give back their first argument as an int, so 0x89ABCDEF appears as -1985229329
    // and product as 263, not its low byte.
    const std::vector<std::string> expected = {
        "create",         "runtime=0",      "product=263",    "p2sver=16909060", "p2pver=84281096",
        "user=-1985229329", "net=8451",     "init=1",         "create",          "create",
        "create",         "create",         "finish",         "finish",          "finish",
        "error",          "error",          "runtime=1",      "terminate",       "alive=0",
        "create",         "runtime=0"};
    ASSERT_GE(out.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(out[i], expected[i]) << i;
    EXPECT_EQ(out[expected.size()].substr(0, 6), "p2s=0 ");  // after Stat_Terminate

    const auto caught = Caught(1);
    // Caught returns at the first datagram; this wait lets a second one show up before the count
    // is checked.
    Sleep(200);
    ASSERT_EQ(Journal().size(), 1u);
    const std::string& p = caught[0];
    EXPECT_EQ(p.find("\"bad\""), std::string::npos) << p;
    EXPECT_EQ(Field(p, "record"), 3);
    EXPECT_EQ(Field(p, "argument"), 0);
    EXPECT_EQ(Group(p, "u8"), (Pairs{{256, 7}, {257, 9}}));  // low bytes only
    EXPECT_TRUE(Group(p, "u16").empty());
    const Pairs u32 = Group(p, "u32");
    ASSERT_EQ(u32.size(), 3u + 5 + 5 + 4 + 8);
    const Pairs head = {{0, 50000}, {17, 50017}, {255, 50255}, {258, 0x01020304}, {262, 77},
                        {259, 0x05060708}, {263, 88}, {261, 0x2103}};
    EXPECT_EQ(Pairs(u32.begin(), u32.begin() + 8), head);
    EXPECT_EQ(u32[8].first, 513u);
    EXPECT_EQ(u32[9].first, 514u);
    // These two values change from run to run, so only their keys and order are checked.
    EXPECT_LE(u32[8].second, u32[9].second);
    const Pairs counts = {{515, 3}, {516, 2}, {517, 1}, {518, 1020}, {519, 1040}, {520, 1060}, {521, 1080},
                          {526, 7000}, {527, 7001}, {528, 7002}, {529, 7003}, {530, 7004}, {531, 7005},
                          {532, 7006}, {533, 7007}};
    EXPECT_EQ(Pairs(u32.begin() + 10, u32.end()), counts);
    const Pairs u64 = {{260, 0x0001234589ABCDEFull},
                       {522, 0x100000000ull},
                       {523, 0x200000001ull},
                       {524, 0x300000002ull},
                       {525, 0x400000003ull}};
    EXPECT_EQ(Group(p, "u64"), u64);
}

TEST_F(StatHost, AllCountersSplitIntoTwoCompletePackets) {
    const std::string blocks = BlocksFile(RuntimeBlocks(true));
    const auto out = Run({"init", "runtime:" + blocks, "terminate"});
    ASSERT_EQ(out.size(), 4u);
    // Each u32 entry takes 6 bytes, so 256 counters need 1,536 and cannot fit one payload of at
    // most 1,400.
    const auto caught = Caught(2);
    Sleep(200);
    ASSERT_EQ(Journal().size(), 2u);
    Pairs u32;
    for (size_t i = 0; i < 2; ++i) {
        const std::string& p = caught[i];
        EXPECT_EQ(p.find("\"bad\""), std::string::npos) << p;
        EXPECT_EQ(Field(p, "record"), 3);
        EXPECT_EQ(Field(p, "argument"), static_cast<long long>(i));
        EXPECT_LE(Field(p, "payload_length"), 1400);
        const Pairs part = Group(p, "u32");
        u32.insert(u32.end(), part.begin(), part.end());
    }
    EXPECT_EQ(Group(caught[0], "u8").size(), 2u);
    EXPECT_TRUE(Group(caught[0], "u64").empty());
    EXPECT_EQ(Group(caught[1], "u64").size(), 5u);
    // 256 counters and the 22 entries that follow them: 5 + 5 + 4 + 8. No setter or task call ran
    // here, so entries other than the counters are sent even at zero.
    ASSERT_EQ(u32.size(), 256u + 22);
    // Joined in packet order, the counters must run from 0 to 255 with no gap or repeat at the
    // split.
    for (unsigned i = 0; i < 256; ++i) EXPECT_EQ(u32[i], std::make_pair(0ull + i, 50000ull + i));
    EXPECT_EQ(u32[256].first, 258u);
    EXPECT_EQ(u32.back().first, 533u);
}

TEST_F(StatHost, LogRecordsMessagesAndPayloadDumps) {
    WithLog();
    // The second record's three bytes do not decode as groups, yet it must still be sent;
    // terminate then sends the runtime record although no runtime call was made.
    const auto out = Run({"init", "p2s:1:0:" + Hex(SamplePayload()), "p2s:7:0:0900aa", "terminate"});
    ASSERT_EQ(out.size(), 5u);
    std::string text;
    ASSERT_TRUE(wltest::ReadWholeFile(folder_.Path(L"p2sp_stat.log"), &text));
    EXPECT_EQ(text.find("old text"), std::string::npos);  // truncated when opened
    std::vector<std::string> lines = SplitLines(text);
    // Message lines carry "[hh:mm:ss:mmm] "; strip it after checking its shape.
    for (std::string& line : lines) {
        if (line[0] != '[') continue;
        // The prefix is 15 characters: a bracket, 12 for the time, a bracket and a space, which
        // puts the closing bracket at 13 and the colons at 3, 6 and 9.
        ASSERT_GE(line.size(), 15u) << line;
        EXPECT_EQ(line.substr(13, 2), "] ") << line;
        EXPECT_TRUE(line[3] == ':' && line[6] == ':' && line[9] == ':') << line;
        line = "[] " + line.substr(15);
    }
    // Keys are logged in hex and numbers in decimal: key 256 shows as 100 and the value 0x1234 as
    // 4660.
    const std::vector<std::string> head = {
        "[] stat_task", "U8:1", "key=100 value=7", "U16:1", "key=201 value=4660", "U32:1",
        "key=202 value=305419896", "U64:1", "key=203 value=4294967297", "U128:1",
        "key=204 value=A0A1A2A3A4A5A6A7A8A9AAABACADAEAF", "UV1:1", "key=205 value=hello",
        "[] send stat_task stat success.",
        "[] ",  // record type 7 has no name
        "Error decode pack, code=4", "[] send  stat success.",
        "[] stat_runtime"};
    ASSERT_GE(lines.size(), head.size()) << text;
    for (size_t i = 0; i < head.size(); ++i) EXPECT_EQ(lines[i], head[i]) << i;
    EXPECT_EQ(lines.back(), "[] send stat_runtime stat success.");
    // Lines end with CR LF.
    EXPECT_NE(text.find("U8:1\r\nkey=100 value=7\r\n"), std::string::npos);
}

TEST_F(StatHost, NoLogFileNoLog) {
    Run({"init", "p2s:1:0:" + Hex(SamplePayload()), "terminate"});
    EXPECT_EQ(GetFileAttributesW(folder_.Path(L"p2sp_stat.log").c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST_F(StatHost, SecondInitializeGivesBackThePortFirst) {
    const std::string payload = "p2s:1:0:" + Hex(SamplePayload());
    const auto out = Run({"init", payload, "terminate", "init", payload});
    ASSERT_EQ(out.size(), 6u);
    EXPECT_EQ(out[3], "init=1");
    EXPECT_EQ(out[4].substr(0, 6), "p2s=1 ");
    const auto caught = Caught(3);
    ASSERT_EQ(caught.size(), 3u);
    EXPECT_EQ(TextField(caught[0], "from"), "127.0.0.1:8001");
    EXPECT_EQ(Field(caught[1], "record"), 3);
    // If terminate kept the port, the second start would have moved on to 8002.
    EXPECT_EQ(TextField(caught[2], "from"), "127.0.0.1:8001");
}

TEST_F(StatHost, CallsFromAnotherThreadAcrossTerminate) {
    // Counters, runtime copies and sends keep coming while the library terminates and starts
    // again: nothing crashes, and every start binds the same port again.
    Answer("silent");
    // With no answers each send waits out its 600 ms, so terminate can strike while one is
    // waiting. A result of 20 means that all 20 restarts gave 1.
    const auto out = Run({"init", "hammer:20", "alive", "terminate"});
    ASSERT_EQ(out.size(), 5u);
    EXPECT_EQ(out[1], "hammer=20 calls=some");
    EXPECT_EQ(out[2], "alive=1");
    for (const std::string& p : Journal()) EXPECT_EQ(TextField(p, "from"), "127.0.0.1:8001") << p;
}

}  // namespace
