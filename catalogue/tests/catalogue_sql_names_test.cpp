// Names from the format file reach SQL only as checked identifiers.
#include "catalogue_test_support.h"
#include "engine_log.h"
#include <gtest/gtest.h>
#include <algorithm>

using namespace cattest;

namespace {

// Two categories, so a loaded category table counts 2 and cannot be confused with the item table,
// which counts 1.
const wchar_t* const kCategories =
    L"<root><cats><cat id=\"1\" name=\"a\"/><cat id=\"2\" name=\"b\"/></cats></root>";
const wchar_t* const kItems =
    L"<root><items><item id=\"7\" name=\"x\" cat=\"1\"/></items></root>";

// The format, category and item documents are left in data\ as an earlier failed
// unpacking would leave them: without archives the engine reads what it finds.
std::wstring Format(const wchar_t* catTable, const wchar_t* catColumn, const wchar_t* softColumn) {
    // The names are pasted in without XML escaping. A case must therefore write a quote as &quot;,
    // which the parser turns back into the character before the engine sees the name.
    std::wstring f = L"<root><format Version=\"1\">";
    f += std::wstring(L"<t node=\"cats\" item=\"cat\" table=\"") + catTable + L"\" index=\"id\">";
    // In an att element cn names the column and the text names the attribute that fills it: with
    // catColumn "type", the category name="a" puts a into column type.
    f += std::wstring(L"<att cn=\"id\">id</att><att cn=\"") + catColumn + L"\">name</att></t>";
    // The item table's own name is fixed; just one of its columns varies, so a bad name can be
    // blamed on a single place.
    f += L"<t node=\"items\" item=\"item\" table=\"soft\"><att cn=\"softid\">id</att>";
    f += std::wstring(L"<att cn=\"") + softColumn + L"\">name</att><att cn=\"typeid\">cat</att></t>";
    return f + L"</format></root>";
}

// Expected counts are text because QueryText returns text. An empty string means the query failed
// since the table is absent, which differs from "0" for a table that exists without rows.
struct NameCase {
    const char* label;
    const wchar_t* catTable;
    const wchar_t* catColumn;
    const wchar_t* softColumn;
    const wchar_t* categories;  // rows expected in categroy ("" when the table must not exist)
    const wchar_t* items;
};

class FormatNames : public ::testing::TestWithParam<NameCase> {
protected:
    // The log is a singleton that outlives the engine, so it is dropped after each case and the
    // next one opens its file in its own program folder.
    void TearDown() override { EngineLog::DestroyInstance(); }
};

TEST_P(FormatNames, OnlyPlainIdentifiersBecomeTablesAndColumns) {
    const NameCase& c = GetParam();
    // Declared before the engine and therefore destroyed after it: the database is closed by the
    // time the folder is removed.
    ProgramFolder program;
    // All three documents must be in place before Initialize, which does the whole load in one go.
    ASSERT_TRUE(WritePxbfXml(program.Data(L"format.xml"), Format(c.catTable, c.catColumn, c.softColumn)));
    ASSERT_TRUE(WritePxbfXml(program.Data(L"categroy.xml"), kCategories));
    ASSERT_TRUE(WritePxbfXml(program.Data(L"softlib.xml"), kItems));
    CShelvantImplD engine(program.DatabaseFolder());
    engine.Initialize(program.root.Path().c_str());
    // The two tables are checked separately because a refused name costs only the table it belongs
    // to: a bad item column leaves the categories at 2, a bad category name leaves the items at 1.
    EXPECT_EQ(c.categories, QueryText(engine, L"select count(*) from categroy;"));
    EXPECT_EQ(c.items, QueryText(engine, L"select count(*) from soft;"));
    // Whatever the names said, no statement of theirs ran.
    EXPECT_EQ(L"", QueryText(engine, L"select name from sqlite_master where name = 'evil';"));
    if (std::wstring(c.categories).empty()) {
        // With a folder given, the log file takes the file name of the engine's module plus .log,
        // so the name is worked out here and not fixed.
        const std::string log = ReadFileBytes(program.root.Path() + L"log\\" +
                                              EngineModulePath().substr(EngineModulePath().find_last_of(L'\\') + 1) + L".log");
        EXPECT_NE(std::string::npos, log.find("not an identifier")) << log;
    }
}

// For QuoteInColumnName the parser yields a"b, the identifier check refuses it, the soft table is
// not made and its count reads "". The labels become part of the test names, so they have to be
// unique and made of letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, FormatNames, ::testing::Values(
    NameCase{"Plain", L"categroy", L"type", L"softname", L"2", L"1"},
    NameCase{"StatementInTableName", L"categroy(id); create table evil(x); --", L"type", L"softname", L"", L"1"},
    NameCase{"StatementInColumnName", L"categroy", L"type) ; create table evil(x); --", L"softname", L"", L"1"},
    NameCase{"QuoteInColumnName", L"categroy", L"type", L"a&quot;b", L"2", L""},
    NameCase{"LeadingDigit", L"categroy", L"type", L"1abc", L"2", L""},
    NameCase{"NonAsciiName", L"categroy", L"type", L"名前", L"2", L""}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

TEST(FormatGrammar, NestedSubsGiveColumnsDepthFirst) {
    ProgramFolder program;
    ASSERT_TRUE(WritePxbfXml(program.Data(L"format.xml"),
        L"<root><format Version=\"1\">"
        L"<t node=\"cats\" item=\"cat\" table=\"categroy\"><ATT cn=\"id\">id</ATT><att cn=\"type\">name</att>"
        L"<att cn=\"broken\"></att><junk cn=\"z\">z</junk></t>"
        L"<t node=\"items\" item=\"item\" table=\"soft\"><att cn=\"softid\">id</att>"
        L"<sub cn=\"outer\">o<att cn=\"oa\">k</att><Sub cn=\"inner\">i</Sub></sub><att cn=\"typeid\">cat</att></t>"
        L"<t node=\"x\" item=\"y\"/>"
        L"</format></root>"));
    ASSERT_TRUE(WritePxbfXml(program.Data(L"categroy.xml"), kCategories));
    // One row comes out of three candidates: ITEM matches despite its case, other is not an item
    // element, and item 9 sits in a second list node that adds nothing.
    ASSERT_TRUE(WritePxbfXml(program.Data(L"softlib.xml"),
        L"<root><items><ITEM id=\"7\" cat=\"1\"><o k=\"v\">text<i>deep</i></o></ITEM><other id=\"8\"/></items>"
        L"<Items><item id=\"9\"/></Items></root>"));
    CShelvantImplD engine(program.DatabaseFolder());
    engine.Initialize(program.root.Path().c_str());
    ASSERT_EQ(2u, engine.Definitions().size());  // the one without a table name is skipped
    // A table's direct att columns come first, then each sub with its own att and nested sub. That
    // is why typeid stands before outer although the document has it after.
    EXPECT_EQ(L"softid,typeid,outer,oa,inner",
              [&] {
                  std::wstring names;
                  const std::wstring sql = QueryText(engine, L"select sql from sqlite_master where name = 'soft';");
                  const size_t open = sql.find(L'(');
                  // Cuts out what lies between the first bracket and the final character. For
                  // t("a","b"), open is 1 and the size 10, so 7 characters from position 2 remain:
                  // "a","b". If the table is missing, sql is empty, the unsigned arithmetic wraps
                  // to an empty substring and the comparison fails normally.
                  for (wchar_t ch : sql.substr(open + 1, sql.size() - open - 2))
                      if (ch != L'"') names += ch;
                  return names;
              }());
    EXPECT_EQ(L"1", QueryText(engine, L"select count(*) from soft;"));  // item names ignore case, other elements do not count
    // A sub takes the element's own text; the "deep" of the nested element belongs to column
    // inner.
    EXPECT_EQ(L"text", QueryText(engine, L"select outer from soft;"));
    EXPECT_EQ(L"v", QueryText(engine, L"select oa from soft;"));
    EXPECT_EQ(L"deep", QueryText(engine, L"select inner from soft;"));
    EngineLog::DestroyInstance();
}

// Category names reach SQL as view names: SQLite folds their case and "soft" would make
// the view of all items, so every category gets a view of its own. Both tables have an
// "icon" column; in a category row the category's wins.
TEST(CategoryViews, EachCategoryHasItsOwnViewAndItsColumnsWin) {
    ProgramFolder program;
    ASSERT_TRUE(WritePxbfXml(program.Data(L"format.xml"),
        L"<root><format Version=\"1\">"
        L"<t node=\"cats\" item=\"cat\" table=\"categroy\"><att cn=\"id\">id</att><att cn=\"type\">name</att>"
        L"<att cn=\"icon\">icon</att></t>"
        L"<t node=\"items\" item=\"item\" table=\"soft\"><att cn=\"softid\">id</att><att cn=\"typeid\">cat</att>"
        L"<att cn=\"icon\">icon</att></t>"
        L"</format></root>"));
    // The names are chosen to collide: two differ only in case, one equals the item table's name,
    // and the last holds both kinds of quote once its entities are resolved.
    ASSERT_TRUE(WritePxbfXml(program.Data(L"categroy.xml"),
        L"<root><cats><cat id=\"1\" name=\"Games\" icon=\"c1\"/><cat id=\"2\" name=\"games\" icon=\"c2\"/>"
        L"<cat id=\"3\" name=\"soft\" icon=\"c3\"/><cat id=\"4\" name=\"&quot;x&apos; y\" icon=\"c4\"/></cats></root>"));
    // Item icons start with i and category icons with c, so each value shows which table it came
    // from. Category 3 has two items, to show its icon repeated.
    ASSERT_TRUE(WritePxbfXml(program.Data(L"softlib.xml"),
        L"<root><items><item id=\"a\" cat=\"1\" icon=\"ia\"/><item id=\"b\" cat=\"2\" icon=\"ib\"/>"
        L"<item id=\"c\" cat=\"3\" icon=\"ic\"/><item id=\"d\" cat=\"3\" icon=\"id\"/>"
        L"<item id=\"e\" cat=\"4\" icon=\"ie\"/></items></root>"));
    CShelvantImplD engine(program.DatabaseFolder());
    engine.Initialize(program.root.Path().c_str());
    struct Case {
        const wchar_t* category;
        std::vector<std::wstring> ids, icons;
    };
    // GAMES expects nothing because category names are compared with their case, although SQLite
    // would treat the three spellings as one view name.
    const Case cases[] = {
        {L"Games", {L"a"}, {L"c1"}},
        {L"games", {L"b"}, {L"c2"}},
        {L"soft", {L"c", L"d"}, {L"c3", L"c3"}},
        {L"\"x' y", {L"e"}, {L"c4"}},
        {L"GAMES", {}, {}},
        {nullptr, {L"a", L"b", L"c", L"d", L"e"}, {L"c1", L"c2", L"c3", L"c3", L"c4"}},
        {L"Games", {L"a"}, {L"c1"}},  // the view made first serves again
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::wstring(c.category ? c.category : L"(null)")));
        CSoftIterator* chain = engine.GetAllSoft(c.category);
        std::vector<std::wstring> ids, icons;
        for (CSoftIterator* row = chain; row; row = row->Next()) {
            ids.push_back(row->Value(L"softid"));
            icons.push_back(row->Value(L"icon"));
            // SQLite adds :1 to the second of two equal column names in a view. An empty value
            // here shows that the item's icon was left out of the view, not just renamed.
            EXPECT_EQ(L"", row->Value(L"icon:1"));
        }
        FreeSoftRowChain(chain);
        // Row order is not part of what is tested, so both lists are sorted; the expected lists
        // must be written in ascending order.
        std::sort(ids.begin(), ids.end());
        std::sort(icons.begin(), icons.end());
        EXPECT_EQ(c.ids, ids);
        EXPECT_EQ(c.icons, icons);
    }
    // Seven calls with six different arguments: GAMES gets a view too although it matches no
    // category, and the repeated Games adds none.
    EXPECT_EQ(L"6", QueryText(engine, L"select count(*) from sqlite_master where type = 'view';"));
    EngineLog::DestroyInstance();
}

TEST(FormatGrammar, IdentifierGrammar) {
    for (const wchar_t* good : {L"soft", L"_x", L"a1", L"categroy"}) EXPECT_TRUE(IsPlainIdentifier(good)) << good;
    // The empty string, a leading digit, punctuation, blanks and non-ASCII letters are all
    // refused; digits are accepted after the first character, as in a1.
    for (const wchar_t* bad : {L"", L"1a", L"a b", L"a\"", L"a;", L"ソフト", L"a-b"}) EXPECT_FALSE(IsPlainIdentifier(bad)) << bad;
    // Quoting doubles the enclosing character inside the name, so it can no longer end the token.
    EXPECT_EQ(L"\"a\"\"b\"", QuoteIdentifier(L"a\"b"));
    EXPECT_EQ(L"'it''s'", QuoteLiteral(L"it's"));
}

}  // namespace
