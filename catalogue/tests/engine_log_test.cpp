// The engine log's path rules and line format.
#include "catalogue_test_support.h"
#include "engine_log.h"
#include <gtest/gtest.h>
#include <atomic>
#include <thread>

using namespace cattest;

namespace {

class EngineLogTest : public ::testing::Test {
protected:
    void TearDown() override { EngineLog::DestroyInstance(); }
    // Given a folder, the log names its file after the engine's module, so the tests derive the
    // name the same way.
    static std::wstring ModuleName() {
        const std::wstring path = EngineModulePath();
        return path.substr(path.find_last_of(L'\\') + 1);
    }
};

TEST_F(EngineLogTest, LinesEndWithLineFeedCarriageReturnLineFeed) {
    TempFolder root;
    EngineLog* log = EngineLog::GetInstance();
    log->Open(root.Path().c_str());
    // The level picks the prefix: 2 gives DEBUG, 3 WARNING, 1 a time stamp, and 9 nothing.
    log->Write(2, L"value %d", 7);
    log->Write(3, L"careful");
    log->Write(9, L"bare");
    log->Write(1, L"stamped");
    log->Close();
    const std::string text = ReadFileBytes(root.Path() + ModuleName() + L".log");
    EXPECT_EQ(0u, text.find("DEBUG\t :value 7\n\r\nWARNING\t :careful\n\r\nbare\n\r\n")) << text;
    // Skips "bare" and its three line-end characters, 7 in all, to reach the stamped line.
    const std::string last = text.substr(text.find("bare\n\r\n") + 7);
    // "%d-%02d-%02d %02d:%02d:%02d,%03d " then the message
    ASSERT_GE(last.size(), 24u);
    // The date fills positions 0 to 9, the time 11 to 18 and the milliseconds 20 to 22. With the
    // blank at 23 the message starts at 24.
    EXPECT_EQ(' ', last[10]);
    EXPECT_EQ(',', last[19]);
    EXPECT_EQ("stamped\n\r\n", last.substr(24));
}

TEST_F(EngineLogTest, WritersRaceReopeningAndClosingSafely) {
    // One engine object closes or reopens the shared log while another writes to it.
    TempFolder root;
    EngineLog* log = EngineLog::GetInstance();
    log->Open(root.Path().c_str());
    std::atomic<bool> done{false};
    std::thread writer([&] {
        while (!done) log->Write(2, L"line");
    });
    // Even rounds open and odd ones close, so round 199 leaves the log closed while the writer is
    // still running.
    for (int i = 0; i < 200; ++i) {
        if (i % 2) log->Close();
        else log->Open(root.Path().c_str());
    }
    done = true;
    // The writer must have ended before the log is opened again, or its lines could land beside
    // "after" and break the exact comparison.
    writer.join();
    log->Open(root.Path().c_str());
    log->Write(2, L"after");
    log->Close();
    EXPECT_EQ("DEBUG\t :after\n\r\n", ReadFileBytes(root.Path() + ModuleName() + L".log"));
}

TEST_F(EngineLogTest, LongMessagesAreCutAndEachRunStartsAnEmptyFile) {
    TempFolder root;
    EngineLog* log = EngineLog::GetInstance();
    log->Open(root.Path().c_str());
    log->Write(0, L"%ls", std::wstring(300, L'a').c_str());
    log->Close();
    log->Open(root.Path().c_str());
    // Different letters show that the second Open emptied the file: none of the a's may remain.
    log->Write(0, L"%ls", std::wstring(300, L'b').c_str());
    log->Close();
    const std::string text = ReadFileBytes(root.Path() + ModuleName() + L".log");
    // 259 characters at most before the last line feed: the message leaves room for
    // nothing of the line end when it is that long.
    EXPECT_EQ(std::string(259, 'b') + "\n", text);
}

TEST_F(EngineLogTest, TwoCharacterExtensionNamesTheFileItself) {
    TempFolder root;
    EngineLog* log = EngineLog::GetInstance();
    // A path ending in a dot and two characters is taken as a file name, not a folder, and .log is
    // added to it.
    log->Open((root.Path() + L"trace.zz").c_str());
    log->Write(0, L"x");
    log->Close();
    EXPECT_TRUE(FileExists(root.Path() + L"trace.zz.log"));
}

TEST_F(EngineLogTest, InitializeLogsTheLoadIntoTheProgramLogFolder) {
    ProgramFolder program;
    program.CopyAllSample();
    {
        CShelvantImplD engine(program.DatabaseFolder());
        engine.Initialize(program.root.Path().c_str());
    }
    // The log outlives the engine, which is gone after the block above, so it is closed here
    // before its file is read.
    EngineLog::GetInstance()->Close();
    const std::string text = ReadFileBytes(program.root.Path() + L"log\\" + ModuleName() + L".log");
    for (const char* line : {"CShelvantImplD::_LoadFormatFile Begins.", "CShelvantImplD::_LoadFormatFile Ends.",
                             "CShelvantImplD::_LoadTypeFile Begins.", "CShelvantImplD::_LoadSoftFile Ends."})
        EXPECT_NE(std::string::npos, text.find(line)) << line;
}

TEST_F(EngineLogTest, WithoutALogFolderNothingIsWrittenAndTheLoadStillWorks) {
    ProgramFolder program(false);
    program.CopyAllSample();
    CShelvantImplD engine(program.DatabaseFolder());
    engine.Initialize(program.root.Path().c_str());
    EXPECT_FALSE(EngineLog::GetInstance()->IsOpen());
    // All 159 items are loaded, so a log that cannot be opened does not stop Initialize.
    EXPECT_EQ(L"159", QueryText(engine, L"select count(*) from soft;"));
}

}  // namespace
