// Shell-style wildcard matching of UTF-16 text: "*", "?", sets in square brackets
// ("[a-c]", "[!x]", "[^x]") and backslash escapes, with or without regard to case.
#pragma once

#include <string>

// Result codes of WildcardMatch and WildcardMatchAfterStar. 5 is never produced.
enum WildcardResult : int {
    kWildcardMatched = 1,        // the pattern matched the whole text
    kWildcardTextLeft = 2,       // the pattern ended while text was left
    kWildcardPatternLeft = 3,    // the text ended while pattern was left
    kWildcardNotInSet = 4,       // a code unit was not in a set (or was in a negated one)
    kWildcardMismatch = 6,       // a literal differed, or the pattern is malformed
};

// Codes of IsValidWildcardPattern.
enum WildcardSyntax : int {
    kWildcardValid = 0,
    kWildcardTrailingEscape = -1,  // a backslash at the end of the pattern (also inside a set)
    kWildcardOpenRange = -2,       // a range without an end
    kWildcardUnclosedSet = -3,
    kWildcardEmptySet = -4,
};

class CWildcard {
public:
    // Copies the pattern; with caseSensitive 0 it is folded (A-Z to a-z) once here and
    // the text at each match.
    CWildcard(const wchar_t* pattern, int caseSensitive) noexcept;
    virtual ~CWildcard();
    CWildcard(const CWildcard&) = delete;
    CWildcard& operator=(const CWildcard&) = delete;

    // True exactly when the whole text matches; the result code is stored when asked.
    bool Match(const wchar_t* text, int* result = nullptr) const noexcept;

private:
    int caseSensitive_;
    wchar_t* pattern_;  // null only when the copy could not be allocated
};

int WildcardMatch(const wchar_t* pattern, const wchar_t* text) noexcept;
// `pattern` is positioned at a "*".
int WildcardMatchAfterStar(const wchar_t* pattern, const wchar_t* text) noexcept;

// True when the text holds any of "*", "?", "[" or a backslash.
bool IsWildcardPattern(const wchar_t* text) noexcept;
// Checks the syntax left to right, stopping at the first fault. True exactly when the
// code (stored when asked) is kWildcardValid.
bool IsValidWildcardPattern(const wchar_t* pattern, int* code = nullptr) noexcept;

// The installed-programs search: the words of the search text (separated by spaces,
// "*" and U+3000) in order, with anything between and around them: "foo  bar" gives
// "*foo*bar*". False only when memory ran out.
bool MakeSearchPattern(const wchar_t* searchText, std::wstring* pattern) noexcept;
