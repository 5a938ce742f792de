/*
 * Checks the two text parsers: Parse and Load turn INI text into sections that the Get functions
 * read, and ParseOptions turns a command line into named options. Both are tested with tables of
 * input and expected entries, followed by single checks for missing names, null arguments and
 * defaults. Lines before the first header belong to a section named ";", which is also the one a
 * null section name stands for.
 */
#include <gtest/gtest.h>

#include <string>

#include "zel/settings_text.h"

namespace {
using namespace ZELUP::Zel;

TEST(IniText, ParsesTheLineRulesOfTheTable) {
    IniText ini;
    ASSERT_EQ(Parse(L"top=1\r\n"
                    L"a=b\n"
                    L"ab=c\r\r\n"
                    L"[Main]\n"
                    L"key = value ; note\n"
                    L"Key=second\n"
                    L"no equals here\n"
                    L"  num = -42x  \n"
                    L"[ with spaces ]\n"
                    L"k1=v1\n"
                    L"[main]\n"
                    L"late=dropped\n"
                    L"[other]\n"
                    L"k2=v2",
                    &ini),
              1);
    const struct {
        const wchar_t* section;
        const wchar_t* key;
        const wchar_t* value;  // null: missing
    } cases[] = {
        {L";", L"top", L"1"},
        {L";", L"a", nullptr},        // three characters: too short
        {L";", L"ab", L"c"},          // four characters are read; before any header it lands in ";"
        {L"MAIN", L"KEY", L"value"},  // notes and blanks go; names without case
        {L"main", L"num", L"-42x"},
        {L"main", L"late", nullptr},  // a repeated header's lines are dropped
        {L" with spaces ", L"k1", L"v1"},
        {L"with spaces", L"k1", nullptr},
        {L"other", L"k2", L"v2"},
    };
    for (const auto& c : cases) {
        std::wstring out;
        // The result is the length of the text handed out, also when that is the default: 4 for
        // "dflt".
        size_t n = GetText(c.section, ini, c.key, L"dflt", &out);
        EXPECT_EQ(out, c.value ? c.value : L"dflt") << c.section << L"/" << c.key;
        EXPECT_EQ(n, out.size());
    }
    // The stored text is -42x; reading stops at the x.
    EXPECT_EQ(GetInt(ini, L"num", L"main", 7), -42);
    EXPECT_EQ(GetInt(ini, L"missing", L"main", 7), 7);
    EXPECT_EQ(GetIntOr(nullptr, L"ab", 5, ini), 0) << "\"c\" reads as 0";
    // An empty key gives 0 here, not the default 5.
    EXPECT_EQ(GetIntOr(L"main", L"", 5, ini), 0);
    std::wstring out = L"old";
    // The key comes first here and the section second, the reverse of GetIntOr.
    EXPECT_EQ(GetTextOr(L"ab", nullptr, &out, ini), 1);
    EXPECT_EQ(out, L"c");
    // A null default counts as empty text, so the "c" from the call above must be gone.
    GetText(L"none", ini, L"x", nullptr, &out);
    EXPECT_EQ(out, L"");
}

TEST(IniText, LoadClearsAndRefusesUnreadableText) {
    IniText ini;
    // Fills the map beforehand, so that the missing section "old" later proves that Load empties
    // it first.
    Parse(L"[old]\nkey=1\n", &ini);
    wchar_t text[] = L"[new]\nabc=2\n";
    // The size is in bytes and includes the closing null: 13 characters, 26 bytes with the
    // two-byte wchar_t of Windows.
    ASSERT_EQ(Load(text, sizeof(text), &ini), 1);
    EXPECT_EQ(ini.count(L"old"), 0u);
    EXPECT_EQ(GetInt(ini, L"abc", L"new", 0), 2);
    EXPECT_EQ(Load(nullptr, 10, &ini), 0);
}

TEST(OptionMap, ParsesTheTable) {
    // A word without a dash can be a name if it comes first. Words after a name are joined into
    // one value: the tab becomes a blank, the double blank stays and the one at the end goes.
    const struct {
        const wchar_t* text;
        std::vector<std::pair<std::wstring, std::wstring>> entries;
    } cases[] = {
        {L"-cfg zelrun.kid -Product Wareloom", {{L"cfg", L"zelrun.kid"}, {L"Product", L"Wareloom"}}},
        {L"/silent", {{L"silent", L""}}},
        {L"first second", {{L"first", L"second"}}},
        {L"  -a one  two\tthree ", {{L"a", L"one  two three"}}},
        {L"-x 1 -x 2", {{L"x", L"2"}}},
        {L"-x 1 -x", {{L"x", L"1"}}},  // a repeat replaces only once a word follows
        {L"- lone", {{L"lone", L""}}},
        {L" \t\r\n", {}},
    };
    for (const auto& c : cases) {
        OptionMap map;
        // Text of blanks alone still counts as parsed, with an empty map; only empty or null text
        // gives 0.
        EXPECT_EQ(ParseOptions(c.text, &map), 1) << c.text;
        ASSERT_EQ(map.size(), c.entries.size()) << c.text;
        for (const auto& e : c.entries) {
            std::wstring value;
            EXPECT_EQ(GetOption(e.first.c_str(), map, &value), 1) << c.text << L" " << e.first;
            EXPECT_EQ(value, e.second) << c.text;
        }
    }
    OptionMap map;
    EXPECT_EQ(ParseOptions(L"", &map), 0);
    EXPECT_EQ(ParseOptions(nullptr, &map), 0);
    ParseOptions(L"-Online -cfg a.kid", &map);
    // Starts at 7, a value HasOption does not give, so that the checks for 1 and 0 show it was
    // written both times.
    int flag = 7;
    EXPECT_EQ(HasOption(L"online", map, &flag), 1);
    EXPECT_EQ(flag, 1);
    EXPECT_EQ(HasOption(L"", map, &flag), 0);
    EXPECT_EQ(flag, 0);
    std::wstring value;
    EXPECT_EQ(GetOption(L"missing", map, &value), 0);
    // A missing option also overwrites the output, with this fixed text, so callers must go by the
    // result.
    EXPECT_EQ(value, L"Not Found");
    RemoveOption(L"CFG", &map);
    EXPECT_EQ(map.size(), 1u);
    // An empty name removes all options, here the remaining "Online".
    RemoveOption(L"", &map);
    EXPECT_TRUE(map.empty());
}

}  // namespace
