// The store's queries on the sample catalogue: categories, counts, row chains, search.
#include "catalogue_test_support.h"
#include "engine_log.h"
#include <gtest/gtest.h>

using namespace cattest;

namespace {

// One engine with the sample loaded serves the whole suite, so database state carries over from
// test to test: a view made by one test is still there for the next. Tests here only query; one
// that changed rows would break the fixed numbers the others expect.
class CatalogueQuery : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        program = new ProgramFolder;
        program->CopyAllSample();
        engine = new CShelvantImplD(program->DatabaseFolder());
        engine->Initialize(program->root.Path().c_str());
    }
    // The engine goes first: it holds the SQLite database open below the program folder, and
    // Windows does not delete a file that is still in use.
    static void TearDownTestSuite() {
        delete engine;
        delete program;
        EngineLog::DestroyInstance();
    }
    // Copies the values out and frees the chain at once, so callers have nothing to release. A
    // search without hits gives an empty vector, since Rows simply has no row to walk.
    static std::vector<Row> Search(const wchar_t* keyword) {
        CSoftIterator* chain = engine->SearchSoft(keyword);
        std::vector<Row> rows = Rows(chain);
        FreeSoftRowChain(chain);
        return rows;
    }
    static bool HasId(const std::vector<Row>& rows, const wchar_t* id) {
        for (const auto& r : rows) if (r.id == id) return true;
        return false;
    }
    static ProgramFolder* program;
    static CShelvantImplD* engine;
};
ProgramFolder* CatalogueQuery::program = nullptr;
CShelvantImplD* CatalogueQuery::engine = nullptr;

TEST_F(CatalogueQuery, CategoriesComeInNumericOrderOfTheirId) {
    BSTR names = nullptr;
    unsigned long count = 0;
    engine->GetCategroy(&names, &count);
    // An assertion that stops the test, because building a std::wstring from a null BSTR is
    // undefined.
    ASSERT_TRUE(names);
    // Split keeps empty parts, so a leading or trailing comma in the list would give 16 parts and
    // fail the size check below.
    const std::vector<std::wstring> parts = Split(names, L',');
    SysFreeString(names);
    EXPECT_EQ(15u, count);
    ASSERT_EQ(15u, parts.size());
    EXPECT_EQ(L"ゲーム", parts[0]);
    EXPECT_EQ(L"ユーティリティ", parts[1]);
    EXPECT_EQ(L"画像・デザイン", parts[8]);
    EXPECT_EQ(L"システム", parts[9]);  // id 10 after 9, not after 1
    EXPECT_EQ(L"ユーティリティ", parts[14]);
}

TEST_F(CatalogueQuery, CountsFollowTheCategoryName) {
    struct Case { const wchar_t* category; unsigned long count; };
    for (const Case& c : {Case{L"ゲーム", 12}, Case{L"新着", 0}, Case{L"ユーティリティ", 14},  // two categories share the name
                          Case{L"no such", 0}, Case{nullptr, 158}}) {       // the uncategorised item counts nowhere
        // Starts fresh for each case, so a number left by the case before cannot satisfy the next
        // one.
        unsigned long count = 0;
        engine->GetSoftCount(c.category, &count);
        EXPECT_EQ(c.count, count) << (c.category ? c.category : L"(null)");
    }
}

TEST_F(CatalogueQuery, AllSoftOfACategoryJoinsTheCategoryColumns) {
    CSoftIterator* chain = engine->GetAllSoft(L"カジュアルゲーム");
    const std::vector<Row> rows = Rows(chain);
    // Also protects the direct calls on chain below: twelve rows mean the pointer is not null.
    ASSERT_EQ(12u, rows.size());
    for (const auto& r : rows) EXPECT_EQ(L"カジュアルゲーム", r.type);
    EXPECT_EQ(L"f", chain->Value(L"filetype"));
    long flag = 0;
    chain->GetFlag(&flag);
    EXPECT_EQ(1, flag);
    // GetVersion hands two strings over to the caller, who frees both.
    BSTR current = nullptr, newest = nullptr;
    ASSERT_EQ(S_OK, chain->GetVersion(&current, &newest));
    EXPECT_TRUE(current && newest);
    SysFreeString(current);
    SysFreeString(newest);
    FreeSoftRowChain(chain);
    // The view made for the name serves a second call.
    chain = engine->GetAllSoft(L"カジュアルゲーム");
    EXPECT_EQ(12u, Rows(chain).size());
    FreeSoftRowChain(chain);
    // Exactly one view after two calls shows that the second reused it. The engine is shared, so
    // the number also counts category views left by tests that ran earlier; a test placed above
    // this one that lists another category would raise it.
    EXPECT_EQ(L"1", QueryText(*engine, L"select count(*) from sqlite_master where type = 'view' and name like 'all_cat:%';"));
}

TEST_F(CatalogueQuery, AllSoftWithoutCategoryListsEveryItemThatHasOne) {
    CSoftIterator* chain = engine->GetAllSoft(nullptr);
    const std::vector<Row> rows = Rows(chain);
    FreeSoftRowChain(chain);
    EXPECT_EQ(158u, rows.size());
    // 99001 is the item without a category. It drops out of the join, which is why 158 of the 159
    // rows in soft are listed.
    EXPECT_FALSE(HasId(rows, L"99001"));
    EXPECT_EQ(L"1", QueryText(*engine, L"select count(*) from sqlite_master where name = 'all_soft_view';"));
}

TEST_F(CatalogueQuery, CategoryNamesWithQuotesStayNamesAndLiterals) {
    // The third name tries to end a string literal with ' and the fourth a quoted identifier with
    // ", so both ways a name enters SQL are covered.
    for (const wchar_t* name : {L"it's", L"a\"b", L"x'; drop table soft; --", L"\"; drop table soft; --"}) {
        CSoftIterator* chain = engine->GetAllSoft(name);
        // A name that matches no category gives a null chain, not an empty one, and
        // FreeSoftRowChain is called with that null.
        EXPECT_EQ(nullptr, chain) << name;
        FreeSoftRowChain(chain);
        unsigned long count = 0;
        engine->GetSoftCount(name, &count);
        EXPECT_EQ(0u, count);
    }
    // All 159 items, with or without a category, are still there, so neither DROP was run.
    EXPECT_EQ(L"159", QueryText(*engine, L"select count(*) from soft;"));
}

TEST_F(CatalogueQuery, SearchMatchesNameShortNameAndDescription) {
    struct Case { const wchar_t* keyword; const wchar_t* id; };
    for (const Case& c : {Case{L"星海", L"{5A3E0C1D-7B2F-4C11-9E00-000000001001}"},           // name
                          Case{L"DRAGON", L"{5A3E0C1D-7B2F-4C11-9E00-000000001002}"},         // short name, ASCII case ignored
                          Case{L"ピンボール", L"11006"},
                          Case{L"星海　航路", L"{5A3E0C1D-7B2F-4C11-9E00-000000001001}"},     // ideographic space splits
                          Case{L"hoshi umi", L"{5A3E0C1D-7B2F-4C11-9E00-000000001001}"},      // blank splits
                          Case{L"tom's", L"2010"},          // apostrophe
                          Case{L"\"quick\"", L"2010"},      // double quotes
                          Case{L"分類なし", L"99001"}}) {   // found without a category
        const std::vector<Row> rows = Search(c.keyword);
        // Asks only that the expected item is among the hits; further matches do not fail the
        // case.
        EXPECT_TRUE(HasId(rows, c.id)) << c.keyword;
        for (const auto& r : rows) EXPECT_EQ(L"", r.type);  // search rows carry no category columns
    }
    EXPECT_TRUE(Search(L"zzzz-nothing").empty());
    EXPECT_TRUE(Search(nullptr).empty());
}

TEST_F(CatalogueQuery, SearchReturnsAtMostOneHundredRows) {
    EXPECT_EQ(100u, Search(L"無料").size());  // 148 items say so
    // An empty keyword is not refused: it matches enough of the 159 items to reach the limit,
    // whereas a null keyword finds nothing.
    EXPECT_EQ(100u, Search(L"").size());
    EXPECT_EQ(100u, Search(L"%").size());
}

TEST_F(CatalogueQuery, RowsOfAChainAnswerQueryInterfaceAsTheirOwnInterface) {
    CSoftIterator* chain = engine->GetAllSoft(L"ゲーム");
    ASSERT_TRUE(chain);
    ISoftIterator* same = nullptr;
    EXPECT_EQ(S_OK, chain->QueryInterface(IID_ISoftIterator, reinterpret_cast<void**>(&same)));
    // A row carries more than one interface, so the cast selects the ISoftIterator part, and that
    // is the address QueryInterface has to return.
    EXPECT_EQ(static_cast<ISoftIterator*>(chain), same);
    // Back to 0 does not free a row of a chain: EndGet still walks it safely.
    EXPECT_EQ(0u, chain->Release());
    // QueryInterface raised the count from 0 to 1 and the Release above took it back. One more
    // must stay at 0 and not wrap the unsigned count round to a huge value.
    EXPECT_EQ(0u, chain->Release());
    // A non-null start value makes the later check meaningful: it passes only if the failing call
    // itself clears the pointer.
    IUnknown* other = reinterpret_cast<IUnknown*>(1);
    EXPECT_EQ(E_NOINTERFACE, chain->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&other)));
    EXPECT_EQ(nullptr, other);
    EXPECT_EQ(E_POINTER, chain->QueryInterface(IID_IUnknown, nullptr));
    ISoftIterator* next = nullptr;
    chain->GetNext(&next);
    EXPECT_EQ(chain->Next(), next);
    BSTR missing = nullptr;
    ASSERT_EQ(S_OK, chain->GetUnInsPath(&missing));
    // Tests the pointer, not the text, so an allocated but empty string passes.
    EXPECT_TRUE(missing);
    SysFreeString(missing);
    FreeSoftRowChain(chain);
}

}  // namespace

TEST_F(CatalogueQuery, RowsHandOutAnyColumnThroughTheirSecondInterface) {
    CSoftIterator* chain = engine->GetAllSoft(nullptr);
    ASSERT_NE(chain, nullptr);
    size_t setups = 0;
    for (CSoftIterator* row = chain; row; row = row->Next()) {
        // Each row is asked for its second interface in turn, and the Release at the end of the
        // loop balances that. The rows themselves stay alive until the chain is freed.
        ISoftColumns* columns = nullptr;
        ASSERT_EQ(row->QueryInterface(IID_ISoftColumns, reinterpret_cast<void**>(&columns)), S_OK);
        BSTR name = SysAllocString(L"sha256"), value = nullptr, none = SysAllocString(L"no such column");
        EXPECT_EQ(columns->GetColumn(name, &value), S_OK);
        if (row->Value(L"filetype") == L"n") {
            ++setups;
            // A SHA-256 digest has 32 bytes, two hex digits each, hence 64 characters.
            EXPECT_EQ(SysStringLen(value), 64u);  // the fake setup's digest, in hex
        } else {
            // SysStringLen gives 0 for a null BSTR too, so an absent value may come back as null
            // or as an empty string.
            EXPECT_EQ(SysStringLen(value), 0u);
        }
        SysFreeString(value);
        // Cleared so that the check on the unknown column cannot look at the string just freed.
        value = nullptr;
        EXPECT_EQ(columns->GetColumn(none, &value), S_OK);
        EXPECT_EQ(SysStringLen(value), 0u);
        SysFreeString(value);
        SysFreeString(name);
        SysFreeString(none);
        columns->Release();
    }
    // Without this the loop could pass with no row of type n at all, and the digest check would
    // never have run.
    EXPECT_GT(setups, 100u);
    FreeSoftRowChain(chain);
}
