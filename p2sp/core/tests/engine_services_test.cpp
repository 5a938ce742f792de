// The engine log and its markers, the hosting-site list, the statistics binding against the
// tallycast stand-ins, and the task reports in their 1,400-byte buffers.
#include "download_task.h"
#include "engine_bindings.h"
#include "engine_settings.h"
#include "p2s_fields.h"
#include "p2s_file.h"
#include "source_table.h"
#include "stat_binding.h"
#include "task_report.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "test_env.h"

namespace {

std::string Read(const std::wstring& path) {
    std::string text;
    wltest::ReadWholeFile(path, &text);
    return text;
}

size_t Lines(const std::string& text) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find("\r\n", at)) != std::string::npos; at += 2) ++n;
    return n;
}

class EngineServices : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        module_ = temp_.MakeFolder(L"module") + L"\\";
        p2s::SetOwnModuleFolderForTests(module_);
        p2s::ResetEngineSettings();
    }
    void TearDown() override {
        // The log closes again: no marker, and the module folder points back.
        p2s::SetOwnModuleFolderForTests(temp_.MakeFolder(L"empty") + L"\\");
        p2s::OpenEngineLogs();
        p2s::UnbindStatistics();
        p2s::SetOwnModuleFolderForTests(L"");
        p2s::SetHostingSites({});
        SetEnvironmentVariableW(L"WARELOOM_TALLYCAST_JOURNAL", nullptr);
        SetEnvironmentVariableW(L"WARELOOM_TALLYCAST_ANSWERS", nullptr);
    }

    void Marker(const wchar_t* name, const std::string& text = "old text\r\n") {
        ASSERT_TRUE(wltest::WriteWholeFile(module_ + name, text));
    }

    // The stand-in (or its build without Stat_Task_P2S) in the module folder, its journal and
    // its answers in the temporary folder.
    void InstallStandIn(const wchar_t* dll, const std::string& answers) {
        ASSERT_TRUE(CopyFileW(dll, (module_ + L"tallycast.dll").c_str(), FALSE));
        journal_ = temp_.Path(L"tallycast.journal");
        DeleteFileW(journal_.c_str());
        SetEnvironmentVariableW(L"WARELOOM_TALLYCAST_JOURNAL", journal_.c_str());
        ASSERT_TRUE(wltest::WriteWholeFile(temp_.Path(L"answers.txt"), answers));
        SetEnvironmentVariableW(L"WARELOOM_TALLYCAST_ANSWERS", temp_.Path(L"answers.txt").c_str());
    }
    std::vector<std::string> Journal() {
        std::vector<std::string> lines;
        std::istringstream in(Read(journal_));
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) lines.push_back(line);
        return lines;
    }

    wltest::TempFolder temp_;
    std::wstring module_, journal_;
};

TEST_F(EngineServices, MarkerFilesChooseTheLogAndItsLevel) {
    // f and d: the last marker in the table's order decides (64), its file is truncated.
    Marker(L"p2s_f.log");
    Marker(L"p2s_d.log");
    EXPECT_EQ(p2s::OpenEngineLogs(), 1);
    EXPECT_EQ(p2s::EngineLogLevel(), 64);
    p2s::EngineLog(64, reinterpret_cast<void*>(7), 3, "progress line");
    p2s::EngineLog(80, nullptr, 0, "detail line");
    std::string d = Read(module_ + L"p2s_d.log");
    EXPECT_EQ(d.find("old text"), std::string::npos);
    EXPECT_NE(d.find("] 7(3) - progress line\r\n"), std::string::npos) << d;
    EXPECT_EQ(d.find("detail line"), std::string::npos);
    EXPECT_EQ(d[0], '[');
    EXPECT_EQ(Read(module_ + L"p2s_f.log"), "old text\r\n");

    // Only a: level 80, everything at or below it. (An open log cannot be deleted: each
    // case has a module folder of its own.)
    module_ = temp_.MakeFolder(L"module2") + L"\\";
    p2s::SetOwnModuleFolderForTests(module_);
    Marker(L"p2s_a.log");
    EXPECT_EQ(p2s::OpenEngineLogs(), 1);
    EXPECT_EQ(p2s::EngineLogLevel(), 80);
    p2s::EngineLog(80, nullptr, 0, "detail line");
    p2s::EngineLog(32, nullptr, 0, "source line");
    EXPECT_EQ(Lines(Read(module_ + L"p2s_a.log")), 2u);

    // No marker: nothing, until a level-16 line opens p2s_f.log afresh, each time.
    module_ = temp_.MakeFolder(L"module3") + L"\\";
    p2s::SetOwnModuleFolderForTests(module_);
    EXPECT_EQ(p2s::OpenEngineLogs(), 0);
    EXPECT_EQ(p2s::EngineLogLevel(), 0);
    p2s::EngineLog(48, nullptr, 0, "not written");
    EXPECT_FALSE(p2s::FileExists(module_ + L"p2s_f.log"));
    p2s::EngineLog(16, nullptr, 0, "write failed once");
    EXPECT_EQ(p2s::EngineLogLevel(), 16);
    p2s::EngineLog(32, nullptr, 0, "above 16");
    std::string f = Read(module_ + L"p2s_f.log");
    EXPECT_EQ(Lines(f), 1u) << f;
    EXPECT_NE(f.find("write failed once"), std::string::npos);
    p2s::EngineLog(16, nullptr, 0, "write failed twice");
    f = Read(module_ + L"p2s_f.log");
    EXPECT_EQ(Lines(f), 1u) << f;
    EXPECT_NE(f.find("write failed twice"), std::string::npos);
}

TEST_F(EngineServices, HostingSiteListsRawOrText) {
    // A raw list of 6 bytes is no list: the text list counts, each address once.
    ASSERT_TRUE(wltest::WriteWholeFile(module_ + L"lst_tz.bin", std::string("\x0a\x01\x02\x03\x04\x05", 6)));
    ASSERT_TRUE(wltest::WriteWholeFile(module_ + L"vq_lst_tz.txt", "10.1.2.0\r\nnot an address\r\n192.168.0.7\r\n10.1.2.0\r\n"));
    p2s::SetHostingSites({});
    p2s::LoadHostingSites();
    EXPECT_EQ(p2s::HostingSiteList(), (std::vector<uint32_t>{inet_addr("10.1.2.0"), inet_addr("192.168.0.7")}));
    EXPECT_EQ(p2s::IsHostingSite(inet_addr("10.1.2.99")), 1);

    // A raw list of 8 bytes replaces the content, duplicates kept.
    const uint32_t raw[2] = {inet_addr("172.16.0.1"), inet_addr("172.16.0.1")};
    ASSERT_TRUE(wltest::WriteWholeFile(module_ + L"lst_tz.bin", std::string(reinterpret_cast<const char*>(raw), 8)));
    p2s::LoadHostingSites();
    EXPECT_EQ(p2s::HostingSiteList(), (std::vector<uint32_t>{raw[0], raw[1]}));
}

TEST_F(EngineServices, StatisticsBindingLoadsFromTheModuleFolderOnly) {
    // No library: no call, nothing bound.
    EXPECT_EQ(p2s::BindStatistics(), 0);
    EXPECT_FALSE(p2s::StatisticsBound());
    p2s::StatTaskCreate();

    // A copy in the current folder only stays unloaded.
    const std::wstring current = temp_.MakeFolder(L"current");
    ASSERT_TRUE(CopyFileW(TALLYCAST_STANDIN_DLL, (current + L"\\tallycast.dll").c_str(), FALSE));
    wchar_t before[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, before);
    SetCurrentDirectoryW(current.c_str());
    EXPECT_EQ(p2s::BindStatistics(), 0);
    SetCurrentDirectoryW(before);
    EXPECT_EQ(GetModuleHandleW(L"tallycast.dll"), nullptr);

    // Beside the module: bound once, with the versions and the product; a second bind calls nothing.
    p2s::Engine().product = 3;
    p2s::Engine().channel = 4;
    InstallStandIn(TALLYCAST_STANDIN_DLL, "");
    EXPECT_EQ(p2s::BindStatistics(), 1);
    EXPECT_EQ(p2s::BindStatistics(), 0);
    std::vector<std::string> j = Journal();
    ASSERT_EQ(j.size(), 4u) << Read(journal_);
    EXPECT_EQ(j[0], "Stat_Initialize() = 1");
    EXPECT_EQ(j[1].rfind("Stat_Set_P2SVersion(0x04010001, ", 0), 0u) << j[1];
    EXPECT_EQ(j[2].rfind("Stat_Set_P2PVersion(", 0), 0u);
    EXPECT_EQ(j[3], "Stat_Set_Product(3, 4)");
    p2s::StatTaskCreate();
    p2s::UnbindStatistics();
    EXPECT_EQ(GetModuleHandleW(L"tallycast.dll"), nullptr);
    p2s::StatTaskFinish();  // after the unbind: nothing reaches the freed library
    j = Journal();
    ASSERT_EQ(j.size(), 6u);
    EXPECT_EQ(j[4], "Stat_Task_Create(1)");
    EXPECT_EQ(j[5], "Stat_Terminate()");
}

TEST_F(EngineServices, ALibraryWithoutTaskP2SStillGetsTheCounts) {
    InstallStandIn(TALLYCAST_NOP2S_DLL, "Stat_IsAlive=1\n");
    ASSERT_EQ(p2s::BindStatistics(), 1);
    EXPECT_EQ(p2s::Stat().taskP2S, nullptr);
    p2s::StatTaskCreate();
    p2s::StatTaskError();
    p2s::StatTaskFinish();
    p2s::DownloadTask task;
    task.url = "http://127.0.0.1/a.bin";
    EXPECT_EQ(p2s::ReportEnd(task, 4), 1);  // nothing sent
    const std::string text = Read(journal_);
    EXPECT_NE(text.find("Stat_Task_Create(1)\nStat_Task_Error(1)\nStat_Task_Finish(1)\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("Stat_Task_P2S"), std::string::npos);
}

// The journal's payload of one Stat_Task_P2S line, unpacked.
bool Payload(const std::string& line, int* argument, p2s::TypedFieldGroups* groups) {
    int type = 0, length = 0;
    if (sscanf(line.c_str(), "Stat_Task_P2S(%d, %d, %d)", &type, argument, &length) != 3 || type != 1) return false;
    const std::string hex = line.substr(line.find(") ") + 2);
    if (hex.size() != static_cast<size_t>(length) * 2) return false;
    std::vector<uint8_t> bytes(static_cast<size_t>(length));
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return groups->Unpack(bytes.data(), static_cast<uint32_t>(bytes.size())) == p2s::TypedFieldGroups::kDone;
}

TEST_F(EngineServices, AReportOfThreeBuffersArrivesAsThreeWholeCalls) {
    InstallStandIn(TALLYCAST_STANDIN_DLL, "Stat_IsAlive=1\n");
    ASSERT_EQ(p2s::BindStatistics(), 1);
    p2s::DownloadTask task;
    task.url = "http://user:secret@127.0.0.1/" + std::string(1300, 'u') + ".bin";
    task.fileName = std::wstring(250, L'n');
    task.fileSize = 1000;
    task.callerFileIdText = "0123456789ABCDEF0123456789ABCDEF";
    EXPECT_EQ(p2s::ReportEnd(task, 3), 1);
    int calls = 0;
    std::map<uint16_t, int> keys;
    std::string url;
    int code = -1;
    for (const std::string& line : Journal()) {
        if (line.rfind("Stat_Task_P2S(", 0) != 0) continue;
        p2s::TypedFieldGroups g;
        int argument = -1;
        ASSERT_TRUE(Payload(line, &argument, &g)) << line.substr(0, 80);
        EXPECT_EQ(argument, calls);
        ++calls;
        for (const auto& e : g.u8()) {
            ++keys[e.first];
            if (e.first == 513) code = e.second;
        }
        for (const auto& e : g.u16()) ++keys[e.first];
        for (const auto& e : g.u32()) ++keys[e.first];
        for (const auto& e : g.u64()) ++keys[e.first];
        for (const auto& e : g.u128()) {
            ++keys[e.first];
            EXPECT_EQ(e.second[0], 0x01);
            EXPECT_EQ(e.second[15], 0xEF);
        }
        for (const auto& e : g.bytes()) {
            ++keys[e.first];
            if (e.first == 514) url = e.second;
        }
    }
    EXPECT_EQ(calls, 3);
    EXPECT_EQ(code, 3);
    for (int k : {256, 257, 258, 259, 260, 261, 262, 263, 512, 513, 514, 516, 520, 521, 522, 523, 524, 525, 526, 527,
                  528, 530, 531, 532, 533, 534, 535, 536, 537, 538, 539, 540, 541, 542, 543, 544, 545, 546, 547, 548,
                  549, 550, 551, 552})
        EXPECT_EQ(keys[static_cast<uint16_t>(k)], 1) << k;
    // The URL in its display form: no password leaves the engine.
    EXPECT_EQ(url.rfind("http://user:******@127.0.0.1/uuu", 0), 0u) << url.substr(0, 60);

    // Not alive: nothing is sent.
    ASSERT_TRUE(wltest::WriteWholeFile(temp_.Path(L"answers.txt"), "Stat_IsAlive=0\n"));
    const size_t before = Journal().size();
    EXPECT_EQ(p2s::ReportRunning(task), 1);
    const std::vector<std::string> j = Journal();
    ASSERT_GT(j.size(), before);
    for (size_t i = before; i < j.size(); ++i) EXPECT_EQ(j[i], "Stat_IsAlive() = 0");
}

}  // namespace
