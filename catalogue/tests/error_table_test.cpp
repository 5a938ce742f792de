// The error table from data\error.dat and the per-thread last error.
#include "catalogue_test_support.h"
#include "error_container.h"
#include <gtest/gtest.h>
#include <thread>

using namespace cattest;

namespace {

// GetErrorMsg hands over a BSTR that the caller frees, so the text is copied by its SysStringLen
// length before SysFreeString. A null BSTR becomes "<null>", which keeps a missing message apart
// from an empty one; SysFreeString accepts null.
std::wstring Message(const CErrorContainerD& table, long code) {
    BSTR text = table.GetErrorMsg(code);
    std::wstring value = text ? std::wstring(text, SysStringLen(text)) : L"<null>";
    SysFreeString(text);
    return value;
}

TEST(ErrorTable, LoadsTheSampleArchiveAndDeletesTheDocument) {
    ProgramFolder program;
    program.CopySample(L"error");
    CErrorContainerD table(program.root.Path());
    table.SetupErrorInfo();
    ASSERT_TRUE(table.IsSetUp());
    EXPECT_EQ(L"ディスクの空き容量が足りません。", Message(table, 3));
    EXPECT_EQ(L"<null>", Message(table, 4242));
    EXPECT_FALSE(FileExists(program.Data(L"error.xml")));
}

TEST(ErrorTable, EntriesFollowTheDecimalReadingOfTheirId) {
    ProgramFolder program;
    std::wstring long_text(300, L'x');
    // The order matters: of two entries with id 5 the later one wins, and the entry without an id
    // stands after "abc", so reading it as 0 would replace "zero". Leading digits count, which
    // makes "12abc" 12, and the blank before -3 is skipped.
    ASSERT_TRUE(WritePxbfXml(program.Data(L"error.xml"),
        L"<errors><e id=\"5\">first</e><e id=\"5\">second</e><e id=\"12abc\">twelve</e>"
        L"<e id=\"abc\">zero</e><e id=\" -3\">minus</e><e>no id</e><e id=\"7\"></e><e id=\"8\">" + long_text + L"</e></errors>"));
    CErrorContainerD table(program.root.Path());
    table.SetupErrorInfo();
    ASSERT_TRUE(table.IsSetUp());
    EXPECT_EQ(L"second", Message(table, 5));
    EXPECT_EQ(L"twelve", Message(table, 12));
    EXPECT_EQ(L"zero", Message(table, 0));
    EXPECT_EQ(L"minus", Message(table, -3));
    // An entry with empty text answers like one that does not exist.
    EXPECT_EQ(L"<null>", Message(table, 7));
    // The 300 characters written are cut to 259, which with a terminating null make 260.
    EXPECT_EQ(259u, Message(table, 8).size());
}

TEST(ErrorTable, FailedSetUpTriesAgainAndASucceededOneLoadsOnce) {
    ProgramFolder program;
    CErrorContainerD table(program.root.Path());
    table.SetupErrorInfo();
    EXPECT_FALSE(table.IsSetUp());
    table.SetLastError(5);
    EXPECT_EQ(0, table.GetLastError());  // no slot yet
    ASSERT_TRUE(WritePxbfXml(program.Data(L"error.xml"), L"<errors><e id=\"1\">one</e></errors>"));
    table.SetupErrorInfo();
    ASSERT_TRUE(table.IsSetUp());
    // Had the second SetupErrorInfo read the file again, message 1 would now be "changed".
    ASSERT_TRUE(WritePxbfXml(program.Data(L"error.xml"), L"<errors><e id=\"1\">changed</e></errors>"));
    table.SetupErrorInfo();
    EXPECT_EQ(L"one", Message(table, 1));
    ASSERT_TRUE(WritePxbfXml(program.Data(L"error.xml"), L"<wrong/>"));
    // A fresh object is needed here, because the first table is already set up and would not look
    // at the file.
    CErrorContainerD other(program.root.Path());
    other.SetupErrorInfo();
    EXPECT_FALSE(other.IsSetUp());
    EXPECT_TRUE(FileExists(program.Data(L"error.xml")));  // a failed load leaves the file
}

TEST(ErrorTable, SetUpAgainAfterFreeKeepsTheLastErrorWorking) {
    ProgramFolder program;
    CErrorContainerD table(program.root.Path());
    ASSERT_TRUE(WritePxbfXml(program.Data(L"error.xml"), L"<errors><e id=\"1\">one</e></errors>"));
    table.SetupErrorInfo();
    ASSERT_TRUE(table.IsSetUp());
    table.FreeErrorInfo();
    EXPECT_FALSE(table.IsSetUp());
    // The first load deleted the document, so it has to be written again before the second set-up.
    ASSERT_TRUE(WritePxbfXml(program.Data(L"error.xml"), L"<errors><e id=\"1\">one</e></errors>"));
    table.SetupErrorInfo();
    ASSERT_TRUE(table.IsSetUp());
    table.SetLastError(9);
    EXPECT_EQ(9, table.GetLastError());
}

TEST(ErrorTable, LastErrorIsKeptPerThread) {
    ProgramFolder program;
    program.CopySample(L"error");
    CErrorContainerD table(program.root.Path());
    table.SetupErrorInfo();
    ASSERT_TRUE(table.IsSetUp());
    // Starting at -1 tells a thread that read 0 from one that stored nothing.
    long a = -1, b = -1, c = -1;
    // The pause lets both threads store their code before either reads it back; with one shared
    // slot both would then read the same number.
    std::thread first([&] { table.SetLastError(11); Sleep(50); a = table.GetLastError(); });
    std::thread second([&] { table.SetLastError(22); Sleep(50); b = table.GetLastError(); });
    first.join();
    second.join();
    // This thread sets nothing, so it must see 0 although 11 and 22 were stored before it started.
    std::thread third([&] { c = table.GetLastError(); });
    third.join();
    EXPECT_EQ(11, a);
    EXPECT_EQ(22, b);
    EXPECT_EQ(0, c);
    table.FreeErrorInfo();
    EXPECT_EQ(0, table.GetLastError());
    EXPECT_EQ(L"インストールに失敗しました。もう一度お試しください。", Message(table, 1));  // the table stays
}

}  // namespace
