// Wildcard matching: the result codes of the matcher over a table of patterns, the
// syntax check, and the search pattern of the installed-programs page.
#include "wildcard.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string Narrow(const wchar_t* text) {
    std::string out;
    for (const wchar_t* p = text; *p; ++p) {
        if (*p >= 0x20 && *p < 0x7F) {
            out += static_cast<char>(*p);
        } else {
            out += "\\u" + std::to_string(static_cast<unsigned>(*p));
        }
    }
    return out;
}

// One row of the table: `caseSensitive` is passed to CWildcard as it is, and `expected` is a
// WildcardResult code.
struct MatchCase {
    const wchar_t* pattern;
    const wchar_t* text;
    int caseSensitive;
    int expected;
};

// GoogleTest prints a parameter with this operator when a row fails and finds it through
// argument-dependent lookup, so it has to stay in the namespace of MatchCase. Without it a failure
// would show only the raw bytes of the struct.
std::ostream& operator<<(std::ostream& os, const MatchCase& c) {
    return os << "pattern '" << Narrow(c.pattern) << "' text '" << Narrow(c.text) << "' caseSensitive "
              << c.caseSensitive;
}

class WildcardMatchTest : public ::testing::TestWithParam<MatchCase> {};

// Runs each row through CWildcard and checks that the returned bool and the stored code agree with
// each other as well as with the table.
TEST_P(WildcardMatchTest, GivesTheExpectedResultCode) {
    const MatchCase& c = GetParam();
    CWildcard wildcard(c.pattern, c.caseSensitive);
    // 0 is not a WildcardResult value, so a Match that forgot to store its code would fail the
    // second check.
    int code = 0;
    EXPECT_EQ(wildcard.Match(c.text, &code), c.expected == kWildcardMatched);
    EXPECT_EQ(code, c.expected);
    // Rows with folding are left out because the free function compares units as they are: "*Foo*"
    // on "MY FOO" is a match for CWildcard with 0 but not here.
    if (c.caseSensitive) {
        EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.expected);  // the free matcher never folds
    }
}

// Several rows pin codes that are easy to change by accident. "*.txt" on "readme.txt.bak" first
// gets kWildcardTextLeft at ".txt", the search goes on, and the end of the text turns the result
// into kWildcardPatternLeft. "**" fails on empty text because only a single final star is accepted
// there. "[abc" on "a" finds its unit in the set and still fails, since the closing bracket is
// missing.
INSTANTIATE_TEST_SUITE_P(
    Cases, WildcardMatchTest,
    ::testing::Values(
        // case folding: A-Z only, pattern once, text at each match
        MatchCase{L"*Foo*", L"my foo tool", 0, kWildcardMatched},
        MatchCase{L"*Foo*", L"MY FOO", 0, kWildcardMatched},
        MatchCase{L"*Foo*", L"my foo tool", 1, kWildcardPatternLeft},
        MatchCase{L"*Foo*", L"MY FOO", 1, kWildcardPatternLeft},
        MatchCase{L"[A-C]", L"b", 0, kWildcardMatched},
        MatchCase{L"[A-C]", L"B", 0, kWildcardMatched},
        MatchCase{L"[A-C]", L"b", 1, kWildcardNotInSet},
        MatchCase{L"\x00C4", L"\x00E4", 0, kWildcardMismatch},  // no folding beyond ASCII
        // "?" and the ends of pattern and text
        MatchCase{L"a?c", L"abc", 1, kWildcardMatched},
        MatchCase{L"a?c", L"ac", 1, kWildcardPatternLeft},
        MatchCase{L"a?c", L"abcd", 1, kWildcardTextLeft},
        MatchCase{L"ab?", L"ab", 1, kWildcardPatternLeft},
        MatchCase{L"?", L"", 1, kWildcardPatternLeft},
        MatchCase{L"", L"", 1, kWildcardMatched},
        MatchCase{L"", L"a", 1, kWildcardTextLeft},
        MatchCase{L"x*", L"y", 1, kWildcardMismatch},
        // sets and ranges, either way round, plain and negated
        MatchCase{L"[a-c]x", L"bx", 1, kWildcardMatched},
        MatchCase{L"[c-a]x", L"bx", 1, kWildcardMatched},
        MatchCase{L"[!a-c]x", L"bx", 1, kWildcardNotInSet},
        MatchCase{L"[^a-c]x", L"dx", 1, kWildcardMatched},
        MatchCase{L"[a-c]x", L"dx", 1, kWildcardNotInSet},
        MatchCase{L"[xyz0-9]!", L"5!", 1, kWildcardMatched},
        MatchCase{L"[\\]]x", L"]x", 1, kWildcardMatched},
        MatchCase{L"[\\-]", L"-", 1, kWildcardMatched},
        // stars
        MatchCase{L"abc*", L"abc", 1, kWildcardMatched},
        MatchCase{L"*", L"", 1, kWildcardMatched},
        MatchCase{L"**", L"", 1, kWildcardPatternLeft},
        MatchCase{L"*", L"anything at all", 1, kWildcardMatched},
        MatchCase{L"*ab", L"aab", 1, kWildcardMatched},
        MatchCase{L"*.txt", L"readme.txt", 1, kWildcardMatched},
        MatchCase{L"*.txt", L"readme.txt.bak", 1, kWildcardPatternLeft},
        MatchCase{L"a*b*c", L"aXbYc", 1, kWildcardMatched},
        MatchCase{L"a*b*c", L"aXbY", 1, kWildcardPatternLeft},
        MatchCase{L"*?c", L"abc", 1, kWildcardMatched},
        MatchCase{L"*[0-9]", L"abc7", 1, kWildcardMatched},
        MatchCase{L"*[0-9]", L"abc", 1, kWildcardPatternLeft},
        // escapes
        MatchCase{L"a\\*b", L"a*b", 1, kWildcardMatched},
        MatchCase{L"a\\*b", L"axb", 1, kWildcardMismatch},
        MatchCase{L"a\\*b", L"a*xb", 1, kWildcardMismatch},
        MatchCase{L"*\\?", L"why?", 1, kWildcardMatched},
        // malformed patterns
        MatchCase{L"[]", L"x", 1, kWildcardMismatch},
        MatchCase{L"[a-", L"a", 1, kWildcardMismatch},
        MatchCase{L"[abc", L"a", 1, kWildcardMismatch},
        MatchCase{L"[abc", L"d", 1, kWildcardMismatch},
        MatchCase{L"\\", L"a", 1, kWildcardMismatch},
        MatchCase{L"*\\", L"a", 1, kWildcardMismatch}));

TEST(WildcardMatchAfterStarTest, StartsAtTheStar) {
    EXPECT_EQ(WildcardMatchAfterStar(L"*b", L"ab"), kWildcardMatched);
    EXPECT_EQ(WildcardMatchAfterStar(L"*?", L""), kWildcardPatternLeft);
    EXPECT_EQ(WildcardMatchAfterStar(L"*??", L"abc"), kWildcardMatched);  // "?" after a star take text
}

struct SyntaxCase {
    const wchar_t* pattern;
    int expected;
};

// Each faulty pattern must give the code of its leftmost fault. "[a-\]]" is valid, because the
// escaped bracket is the end of the range and only the second one closes the set.
TEST(WildcardSyntaxTest, ReportsTheFirstFault) {
    const SyntaxCase cases[] = {
        {L"", kWildcardValid},
        {L"plain", kWildcardValid},
        {L"a[b]c\\?*", kWildcardValid},
        {L"[a-\\]]", kWildcardValid},
        {L"[c-a][!x][^y]", kWildcardValid},
        {L"[]", kWildcardEmptySet},
        {L"[!]", kWildcardEmptySet},
        {L"[abc", kWildcardUnclosedSet},
        {L"[", kWildcardUnclosedSet},
        {L"[^", kWildcardUnclosedSet},
        {L"a\\", kWildcardTrailingEscape},
        {L"[a\\", kWildcardTrailingEscape},
        {L"[a-\\", kWildcardTrailingEscape},
        {L"[a-]", kWildcardOpenRange},
        {L"[a-", kWildcardOpenRange},
        {L"[a-]x\\", kWildcardOpenRange},  // stops at the first of two faults
    };
    for (const SyntaxCase& c : cases) {
        SCOPED_TRACE(Narrow(c.pattern));
        // 99 is no syntax code, so the check below also proves that a valid pattern stores its 0.
        int code = 99;
        EXPECT_EQ(IsValidWildcardPattern(c.pattern, &code), c.expected == kWildcardValid);
        EXPECT_EQ(code, c.expected);
    }
}

// "]", "-" and "!" have a meaning only inside a set and so do not make a text a pattern by
// themselves. A backslash does, which is why a plain path such as "C:\dir" counts as one.
TEST(WildcardSyntaxTest, PatternCharactersAreStarQuestionBracketAndBackslash) {
    const struct {
        const wchar_t* text;
        bool expected;
    } cases[] = {
        {L"plain text", false}, {L"", false},    {L"a]b-c!", false}, {L"\x65E5\x672C", false},
        {L"a*", true},          {L"what?", true}, {L"[x", true},      {L"C:\\dir", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.text));
        EXPECT_EQ(IsWildcardPattern(c.text), c.expected);
    }
}

TEST(MakeSearchPatternTest, TurnsWordsIntoAnOrderedPattern) {
    // The literal with U+3000 is written in two pieces because a hex escape takes every hex digit
    // that follows, and the "ba" of "bar" would become part of the number.
    const struct {
        const wchar_t* search;
        const wchar_t* expected;
    } cases[] = {
        {L"foo  bar", L"*foo*bar*"},
        {L"", L"*"},
        {L"   ", L"*"},
        {L"foo ", L"*foo*"},
        {L"  foo", L"*foo*"},
        {L"foo\x3000" L"bar", L"*foo*bar*"},  // ideographic space
        {L"a**b", L"*a*b*"},
        {L"f?o [x]", L"*f?o*[x]*"},  // pattern characters typed by the user keep their meaning
        {L"\x3000 *", L"*"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Narrow(c.search));
        // The old content shows that the result replaces the string and is not appended to it,
        // even when the search text is empty.
        std::wstring pattern = L"left over";
        ASSERT_TRUE(MakeSearchPattern(c.search, &pattern));
        EXPECT_EQ(pattern, c.expected);
    }
}

// Joins both halves of the search: the pattern built from the words is "*Foo*bar*", and CWildcard
// folds it. "foobar" matches because the star between the words may stand for nothing, while "bar
// then foo" has no "bar" left after "foo".
TEST(MakeSearchPatternTest, MatchesWordsInOrderWithoutRegardToCase) {
    std::wstring pattern;
    ASSERT_TRUE(MakeSearchPattern(L"Foo bar", &pattern));
    CWildcard search(pattern.c_str(), 0);
    EXPECT_TRUE(search.Match(L"The FOO and BAR tool"));
    EXPECT_TRUE(search.Match(L"foobar"));
    EXPECT_FALSE(search.Match(L"bar then foo"));
    EXPECT_FALSE(search.Match(L"foo only"));
}

}  // namespace
