/*
 * Checks the counters of a run and the report made from them. The counters exist only between
 * Create and Destroy, and their keys ignore case. The report test undoes the file's layers in
 * turn, UTF-16, URL escapes and Base64, and compares the plain text with one built from the key
 * table.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "test_env.h"
#include "zel/checksum.h"
#include "zel/paths.h"
#include "zellivx/run_statistics.h"

namespace {
using namespace ZELUP;

// Turns %XX back into its byte. A percent sign without two characters after it is kept as it
// stands.
std::string UrlDecode(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

TEST(RunStatistics, SetAddGetOnlyOnceMade) {
    // The counters are shared by the whole process, so any left by an earlier test are dropped
    // first.
    RunStatistics::Destroy();
    RunStatistics::Add(L"Diff_Count", 1);
    EXPECT_EQ(RunStatistics::Get(L"Diff_Count"), 0) << "not made: nothing happens";
    RunStatistics::Create();
    EXPECT_EQ(RunStatistics::Get(L"UP_StartUp"), 0);
    RunStatistics::Add(L"Diff_Count", 1);
    RunStatistics::Add(L"diff_count", 1);
    EXPECT_EQ(RunStatistics::Get(L"DIFF_COUNT"), 2);
    RunStatistics::Set(L"K_VerType", 409);
    RunStatistics::Set(L"k_vertype", 410);
    EXPECT_EQ(RunStatistics::Get(L"K_VerType"), 410);
    RunStatistics::Destroy();
}

TEST(RunStatistics, TheReportFileDecodesToTheKeysInTableOrder) {
    wltest::TempFolder tmp;
    RunStatistics::RunFacts facts;
    facts.commonDataFolder = tmp.path() + L"\\";
    facts.backupFolder = tmp.MakeFolder(L"backup") + L"\\";
    RunStatistics::Create();
    // The report goes into a QCLT folder that must already exist; it is not created on the way.
    EXPECT_EQ(RunStatistics::SendRunStatistics(facts), 0) << "without QCLT the report is dropped";

    tmp.MakeFolder(L"QCLT");
    std::wstring path;
    ASSERT_EQ(RunStatistics::SendRunStatistics(facts, &path), 1);
    std::string bytes;
    ASSERT_TRUE(wltest::ReadWholeFile(path, &bytes));
    std::string encoded;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        ASSERT_EQ(bytes[i + 1], 0) << "UTF-16 of ASCII, no byte-order mark";
        encoded.push_back(bytes[i]);
    }
    std::string base64 = UrlDecode(encoded);
    // Base64 yields three bytes for four characters, so a buffer of the encoded length is large
    // enough.
    std::vector<uint8_t> plain(base64.size());
    size_t n = 0;
    ASSERT_EQ(Zel::Base64Decode(plain.data(), base64.data(), base64.size(), plain.size(), &n), 1);
    std::string report(reinterpret_cast<char*>(plain.data()), n);
    // The outside text stands between "type=5&" and the first key's "&". It is empty here, which
    // leaves two ampersands in a row.
    std::string want = "actionname=vesko_update&type=5&";
    size_t count = 0;
    const RunStatistics::Row* rows = RunStatistics::Table(&count);
    ASSERT_EQ(count, 27u);
    for (size_t i = 0; i < count; ++i) {
        std::wstring key = rows[i].reportKey;
        want += "&" + std::string(key.begin(), key.end()) + "=0";
    }
    EXPECT_EQ(report, want + "&vvxa=0&vbin=0");
    std::wstring name = path.substr(path.rfind(L'\\') + 1);
    EXPECT_EQ(name.substr(0, 13), L"vesko_update_");
    // The prefix takes 13 characters and the install-specific name the next 15.
    EXPECT_EQ(name.substr(13, 15), Zel::GetInstallSpecificName());
    EXPECT_EQ(name.substr(name.size() - 4), L".inf");

    // Values and the two index files, each under its own name.
    RunStatistics::Set(L"UP_StartUp", 3);
    RunStatistics::Set(L"UP_IndexErrCode", -7);
    // The two files carry different versions, so a mix-up of vvxa and vbin would show.
    ASSERT_TRUE(wltest::WriteWholeFile(facts.backupFolder + L"indexvxa.txt", "[info]\r\nv=2.1\r\n"));
    ASSERT_TRUE(wltest::WriteWholeFile(facts.backupFolder + L"indextqeapp.txt", "[info]\r\nv=9.9\r\n"));
    facts.outsideText = L"oem=1";
    std::wstring text = RunStatistics::ReportText(facts);
    EXPECT_EQ(text.substr(0, 36), L"actionname=vesko_update&type=5&oem=1");
    EXPECT_NE(text.find(L"&start=3&"), std::wstring::npos);
    EXPECT_NE(text.find(L"&iderr=-7&"), std::wstring::npos);
    EXPECT_EQ(text.substr(text.size() - 18), L"&vvxa=2.1&vbin=9.9");
    RunStatistics::Destroy();
}

}  // namespace
