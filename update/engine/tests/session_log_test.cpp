/*
 * Tests the path of a log line: it is normalised first, then goes either to zellive.log or to the
 * text library's WriteLog, depending on which is in use. Numbered texts come from the library only
 * once they are marked ready. The provider and the ready mark are static state of SessionLog, so
 * the test runs the file case first and switches over afterwards.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine_test_env.h"
#include "zellivx/session_log.h"
#include "zellivx/text_library.h"

namespace {
using namespace ZELUP;

// Lines are lower-cased and trimmed, and each inner control character becomes one space, so "\r\n"
// gives two. Slashes turn into backslashes unless the line holds an http address; then all turn
// the other way.
TEST(SessionLog, LineRules) {
    const struct {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"Download C:/Program Files/App.EXE", L"download c:\\program files\\app.exe"},
        {L"GET HTTP://Host\\Path\\File", L"get http://host/path/file"},
        {L"\t Line\r\nbreak \v", L"line  break"},
        {L"HttP:\\\\x", L"http://x"},
        {L"", L""},
    };
    for (const auto& c : cases) EXPECT_EQ(SessionLog::NormalizeLine(c.in), c.out) << c.in;
}

TEST(SessionLog, LinesGoToTheTextLibraryOrToZelliveLog) {
    ZelupcoEnvironment env;
    // Without the library: zellive.log in the engine's log folder.
    ASSERT_EQ(SessionLog::OpenSessionLogFile(), 1);
    std::wstring path = SessionLog::SessionLogFile().Path();
    // 11 is the length of "zellive.log".
    EXPECT_EQ(path.substr(path.size() - 11), L"zellive.log");
    EXPECT_EQ(SessionLog::LogLine(L"Own FILE a/b"), 1);
    EXPECT_EQ(SessionLog::LogText(5), 0) << "texts not ready";
    std::wstring kept = L"kept";
    // Reports success but leaves the caller's text as it was.
    EXPECT_EQ(SessionLog::GetText(5, &kept), 1);
    EXPECT_EQ(kept, L"kept");
    // Closed before the file is read back; a later line is then refused.
    SessionLog::CloseFiles();
    EXPECT_EQ(SessionLog::LogLine(L"closed"), 0);
    std::string text;
    wltest::ReadWholeFile(path, &text);
    DeleteFileW(path.c_str());
    // The tab before the text shows that something is written in front of it on the line.
    EXPECT_NE(text.find("\town file a\\b\r\n"), std::string::npos) << text;

    // With it: every line goes to WriteLog, texts come from it.
    env.Texts("5=Checked %d files\n6=Done\n");
    ASSERT_EQ(TextLibrary::LoadFrom(ZelupcoDir()), 1);
    ASSERT_EQ(LangText::Init(), 1);
    SessionLog::SetProviderInUse(true);
    SessionLog::SetTextsReady(true);
    EXPECT_EQ(SessionLog::LogLine(L"Via THE library"), 1);
    EXPECT_EQ(SessionLog::LogText(6), 1);
    EXPECT_EQ(SessionLog::LogTextFormat(5, 12), 1);
    EXPECT_EQ(SessionLog::LogFormat(L"Got %s", L"HTTP://A\\B"), 1);
    std::wstring out;
    EXPECT_EQ(SessionLog::GetTextFormat(&out, 5, 3), 1);
    EXPECT_EQ(out, L"Checked 3 files");
    EXPECT_EQ(SessionLog::GetText(6, &out), 1);
    EXPECT_EQ(out, L"Done");
    // The call still reaches WriteLog, as the journal's last line shows, but its failure comes
    // back as 0.
    env.Script("writelog=fail\n");
    EXPECT_EQ(SessionLog::LogLine(L"refused"), 0);
    EXPECT_EQ(env.Journal(),
              "WriteLog via the library\nWriteLog done\nWriteLog checked 12 files\nWriteLog got http://a/b\n"
              "WriteLog refused\n");
}

}  // namespace
