/*
 * Tests the log writer on real files in the folder that LogFolder reports: the form of a line,
 * writing from several threads, and the roll to a backup. The fixture deletes the log and its
 * backup, which has the same path with a 0 added, before and after each test, so stale lines
 * cannot change the results.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <regex>
#include <string>

#include "test_env.h"
#include "zel/debug_log.h"
#include "zel/paths.h"

namespace {
using namespace ZELUP::Zel;

class DebugLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(DebugLogFile::LogFolder(&folder_), 1);
        path_ = folder_ + name_;
        DeleteFileW(path_.c_str());
        DeleteFileW((path_ + L"0").c_str());
    }
    void TearDown() override {
        DeleteFileW(path_.c_str());
        DeleteFileW((path_ + L"0").c_str());
    }
    std::string Contents(const std::wstring& path) {
        std::string bytes;
        wltest::ReadWholeFile(path, &bytes);
        return bytes;
    }
    std::wstring folder_, path_;
    const wchar_t* name_ = L"wareloom_test_debug.log";
};

TEST_F(DebugLogTest, WritesStampedLinesInTheEngineLogFolder) {
    std::wstring engine;
    ASSERT_EQ(GetEngineDataFolder(&engine), 1);
    EXPECT_EQ(folder_, engine + L"log\\upvane\\");
    DebugLogFile log;
    EXPECT_EQ(log.WriteLine(L"not open"), 0);
    ASSERT_EQ(log.Open(name_), 1);
    // A second Open reports success but keeps the first file: both lines written below are found
    // there.
    EXPECT_EQ(log.Open(L"other.log"), 1) << "already open";
    EXPECT_EQ(log.WriteLine(L""), 0);
    EXPECT_EQ(log.WriteLine(nullptr), 0);
    EXPECT_EQ(log.WriteLine(L"first line"), 1);
    // The percent signs must come out unchanged, so the text may not be used as a format string.
    EXPECT_EQ(log.WriteLine(L"100% done %s"), 1);
    log.Close();
    std::string text = Contents(path_);
    std::regex line(
        "\\d{4}-\\d{2}-\\d{2}\\t\\d{2}:\\d{2}:\\d{2}\\tfirst line\\r\\n"
        "\\d{4}-\\d{2}-\\d{2}\\t\\d{2}:\\d{2}:\\d{2}\\t100% done %s\\r\\n");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
}

DWORD WINAPI WriteMany(void* p) {
    auto* log = static_cast<DebugLogFile*>(p);
    // The thread id and 300 fill characters make a torn or mixed line fail the pattern in the test
    // below.
    std::wstring text = L"thread " + std::to_wstring(GetCurrentThreadId()) + L" " + std::wstring(300, L'x');
    for (int i = 0; i < 100; ++i) log->WriteLine(text.c_str());
    return 0;
}

TEST_F(DebugLogTest, LinesFromEightThreadsNeverInterleave) {
    DebugLogFile log;
    ASSERT_EQ(log.Open(name_), 1);
    HANDLE threads[8];
    for (auto& t : threads) t = CreateThread(nullptr, 0, WriteMany, &log, 0, nullptr);
    // The writers must have ended before Close, and before log leaves the stack they point into.
    WaitForMultipleObjects(8, threads, TRUE, INFINITE);
    for (HANDLE t : threads) CloseHandle(t);
    log.Close();
    std::string text = Contents(path_);
    std::regex line("\\d{4}-\\d{2}-\\d{2}\\t\\d{2}:\\d{2}:\\d{2}\\tthread \\d+ x{300}");
    size_t count = 0, pos = 0;
    while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        ASSERT_NE(end, std::string::npos);
        ASSERT_TRUE(std::regex_match(text.substr(pos, end - pos), line)) << "line " << count;
        pos = end + 2;
        ++count;
    }
    EXPECT_EQ(count, 800u);
}

TEST_F(DebugLogTest, AFullLogBecomesTheBackupAtTheNextOpen) {
    // One byte under the limit does not roll, though the appended line takes the file 26 bytes
    // past it. At exactly the limit, the old log replaces the backup.
    const struct {
        size_t size;
        bool rolls;
    } cases[] = {{kDebugLogRollSize - 1, false}, {kDebugLogRollSize, true}};
    for (const auto& c : cases) {
        ASSERT_TRUE(wltest::WriteWholeFile(path_ + L"0", "older backup"));
        ASSERT_TRUE(wltest::WriteWholeFile(path_, std::string(c.size, 'a')));
        DebugLogFile log;
        ASSERT_EQ(log.Open(name_), 1);
        log.WriteLine(L"after");
        log.Close();
        std::string now = Contents(path_), backup = Contents(path_ + L"0");
        if (c.rolls) {
            EXPECT_EQ(backup.size(), c.size);
            EXPECT_EQ(now.substr(now.size() - 7), "after\r\n");
            EXPECT_LT(now.size(), 64u);
        } else {
            EXPECT_EQ(backup, "older backup");
            // 27 is 10 for the date, 8 for the time, 2 tabs, 5 for the word and 2 for CR LF.
            EXPECT_EQ(now.size(), c.size + 27);
        }
    }
}

}  // namespace
