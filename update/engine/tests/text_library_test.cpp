/*
 * Checks the calls that reach into zelupco.dll for texts, filter answers and product group
 * objects. A ZelupcoEnvironment supplies the texts and the script that steer the library's
 * answers, and keeps a journal of what it was asked to do. The library has to be loaded first,
 * then the part in question is initialised, taken or activated; until then its calls answer 0.
 * Group objects keep the library in memory, so they have to go before a free can unload it.
 */
#include <gtest/gtest.h>

#include <string>

#include "engine_test_env.h"
#include "zel/debug_log.h"
#include "zellivx/engine_log.h"
#include "zellivx/text_library.h"

namespace {
using namespace ZELUP;

TEST(TextLibrary, WithoutTheLibraryEverythingReportsFailure) {
    ZelupcoEnvironment env;
    EXPECT_EQ(TextLibrary::LoadFrom(env.EmptyFolder()), 0);
    EXPECT_EQ(LangText::Init(), 0);
    // The old text shows that a failed lookup leaves the caller's string as it was.
    std::wstring text = L"old";
    EXPECT_EQ(LangText::GetTextById(&text, 1222), 0);
    EXPECT_EQ(LangText::GetTextByKey(&text, L"key"), 0);
    EXPECT_EQ(text, L"old");
    EXPECT_EQ(TakeFilter(), 0);
    EXPECT_EQ(QueryFilter(L"SelfFilter", nullptr), 0);
    EXPECT_EQ(GroupFileSet::Activate(), 0);
    EXPECT_EQ(GroupFileSet::EnterProduct(reinterpret_cast<void*>(1)), 0);
    EXPECT_EQ(TextLibrary::Free(), 0) << "not loaded";
}

TEST(TextLibrary, TextsByNumberAndKeyGrowTheBufferAsNeeded) {
    ZelupcoEnvironment env;
    ASSERT_EQ(TextLibrary::LoadFrom(ZelupcoDir()), 1);
    ASSERT_EQ(LangText::Init(), 1);
    std::wstring text;
    EXPECT_EQ(LangText::GetTextById(&text, 1222), 1);
    EXPECT_EQ(text, L"[1222]") << "the stand-in's answer without a table";

    // The new table takes effect at once, without another load or Init.
    env.Texts("7=seven\nupdate.title=Update\n600=" + std::string(600, 'l') + "\n3000=" + std::string(2860, 'x') + "\n");
    const struct {
        int number;
        int result;
        size_t length;
    } cases[] = {{7, 1, 5}, {600, 1, 600}, {3000, 0, 0} /* needs 2,861 with its NUL */, {8, 0, 0}};
    for (const auto& c : cases) {
        // Set anew each round, so that a failed lookup shows as the four characters of this text.
        text = L"kept";
        EXPECT_EQ(LangText::GetTextById(&text, c.number), c.result) << c.number;
        EXPECT_EQ(text.size(), c.result ? c.length : 4u) << c.number;
    }
    EXPECT_EQ(LangText::GetTextByKey(&text, L"update.title"), 1);
    EXPECT_EQ(text, L"Update");
    EXPECT_EQ(LangText::GetTextByKey(&text, L"missing"), 0);
}

TEST(TextLibrary, FilterAnswersOnlyWhatIsSet) {
    ZelupcoEnvironment env;
    env.Script("filter=SelfFilter\n");
    ASSERT_EQ(TextLibrary::LoadFrom(ZelupcoDir()), 1);
    EXPECT_EQ(QueryFilter(L"SelfFilter", nullptr), 0) << "not taken yet";
    ASSERT_EQ(TakeFilter(), 1);
    // Taking the filter again succeeds but adds no second user.
    EXPECT_EQ(TakeFilter(), 1);
    EXPECT_EQ(TextLibrary::Users(), 1);
    EXPECT_EQ(QueryFilter(L"SelfFilter", nullptr), 1);
    EXPECT_EQ(QueryFilter(L"Other", nullptr), 0);
    EXPECT_EQ(SetFilterValue(L"HasUIProcess", L"true"), 1);
    EXPECT_NE(env.Journal().find("SetValue HasUIProcess true\n"), std::string::npos);
}

TEST(TextLibrary, GroupObjectsPerProduct) {
    ZelupcoEnvironment env;
    ASSERT_EQ(TextLibrary::LoadFrom(ZelupcoDir()), 1);
    ASSERT_EQ(GroupFileSet::Activate(), 1);
    // These variables serve only as distinct addresses that identify products.
    int a = 0, b = 0, c = 0;
    EXPECT_EQ(GroupFileSet::AddProduct(&a, L"C:\\Wareloom\\", L"wareloom"), 1);
    EXPECT_EQ(GroupFileSet::AddProduct(&a, L"C:\\Other\\", L"x"), 0) << "the first object stays";
    EXPECT_EQ(GroupFileSet::Count(), 1u);
    // The object is loaded first and unloaded again when its check fails, as the journal below
    // shows for b.kid.
    env.Script("verify=fail\n");
    EXPECT_EQ(GroupFileSet::AddProduct(&b, L"C:\\B\\", L"b"), 0);
    env.Script("");
    EXPECT_EQ(GroupFileSet::EnterProduct(&a), 1);
    EXPECT_EQ(GroupFileSet::NotifyFile(L"C:\\Wareloom\\a.dll"), 1);
    EXPECT_EQ(GroupFileSet::LeaveProduct(&a), 1);
    EXPECT_EQ(GroupFileSet::EnterProduct(&c), 0) << "a product without a group object";
    // A file notice goes to the product that was entered; after the leave and the failed enter
    // there is none to receive it.
    EXPECT_EQ(GroupFileSet::NotifyFile(L"C:\\x"), 0);

    // While the objects are held the library stays loaded.
    ASSERT_EQ(EngineLog::OpenDebugLog(L"wareloom_test_zelupco.log"), 1);
    std::wstring logPath = EngineLog::DebugLog().Path();
    // The free answers 1 although the library stays loaded, so its result alone does not tell
    // whether the library is gone.
    EXPECT_EQ(TextLibrary::Free(), 1);
    EXPECT_TRUE(TextLibrary::IsLoaded());
    EngineLog::CloseDebugLog();
    std::string log;
    wltest::ReadWholeFile(logPath, &log);
    DeleteFileW(logPath.c_str());
    EXPECT_NE(log.find("\tFailed to free zelupco.dll\r\n"), std::string::npos);

    // This unloads the object held for a, the last Unload in the journal, and lets the next free
    // drop the library.
    EXPECT_EQ(GroupFileSet::Deactivate(), 1);
    EXPECT_EQ(TextLibrary::Free(), 1);
    EXPECT_FALSE(TextLibrary::IsLoaded());
    EXPECT_EQ(env.Journal(),
              "Load C:\\Wareloom\\wareloom.kid\nVerify\n"
              "Load C:\\B\\b.kid\nVerify\nUnload\n"
              "Enter\nNotifyFile C:\\Wareloom\\a.dll\nLeave\n"
              "Unload\n");
}

}  // namespace
