/*
 * Matches patterns by walking pattern and text together, checks pattern syntax and turns search
 * words into a pattern. MatchFrom compares unit by unit until it meets a star; MatchAfterStar then
 * tries the rest of the pattern at one text position after another, calling MatchFrom for each.
 * The matcher folds only the text, so a pattern must already be folded when `foldText` is set,
 * which the CWildcard constructor sees to. CheckPattern reads the same syntax on its own, so a
 * change to sets or escapes has to be made in both places.
 */
#include "wildcard.h"

#include <cwchar>
#include <new>

namespace {

// Leaves all but A-Z alone and does not depend on the locale.
wchar_t Fold(wchar_t c) {
    return c >= L'A' && c <= L'Z' ? static_cast<wchar_t>(c - L'A' + L'a') : c;
}

// The matcher proper. `foldText` folds each text code unit as it is read, which gives
// the same results as matching a folded copy without having to allocate one.
int MatchFrom(const wchar_t* p, const wchar_t* t, bool foldText);

int MatchAfterStar(const wchar_t* p, const wchar_t* t, bool foldText) {
    // A run of stars and question marks is taken as one star, with each "?" using up one text
    // unit: "*?*?" needs at least two.
    for (; *p == L'*' || *p == L'?'; ++p) {
        if (*p == L'?') {
            if (*t == 0) {
                return kWildcardPatternLeft;
            }
            ++t;
        }
    }
    // Nothing follows the star, so it covers whatever text is left, even none.
    if (*p == 0) {
        return kWildcardMatched;
    }
    // The first literal of the rest acts as a filter: MatchFrom is called only where the text has
    // that unit. For "*\?" the anchor is the "?" behind the backslash.
    wchar_t anchor = *p;
    if (anchor == L'\\') {
        if (p[1] == 0) {
            return kWildcardMismatch;
        }
        anchor = p[1];
    }
    for (;;) {
        const wchar_t c = foldText ? Fold(*t) : *t;
        int result = 0;
        // A set can begin with many different units, so "[" is tried at every position, the
        // terminator included.
        if (c == anchor || anchor == L'[') {
            result = MatchFrom(p, t, foldText);
            if (result == kWildcardMismatch) {
                result = 0;  // no match at this position; try the next
            }
        }
        if (*t == 0) {
            return kWildcardPatternLeft;
        }
        ++t;
        // These two end the search: either the rest matched, or the text ran out, and a later
        // start would have even less text. The other codes only rule out this position.
        if (result == kWildcardMatched || result == kWildcardPatternLeft) {
            return result;
        }
    }
}

// Steps *pp past one set item (a code unit or a range) and stores its bounds. False
// when the pattern is malformed there.
bool ReadSetItem(const wchar_t** pp, wchar_t* low, wchar_t* high) {
    const wchar_t* p = *pp;
    // The unit after a backslash is taken literally, which lets "]" and "-" be members of a set.
    if (*p == L'\\') {
        ++p;
        if (*p == 0) {
            return false;
        }
    }
    wchar_t first = *p++;
    wchar_t last = first;
    if (*p == L'-') {
        ++p;
        if (*p == L']' || *p == 0) {
            return false;
        }
        if (*p == L'\\') {
            ++p;
            if (*p == 0) {
                return false;
            }
        }
        last = *p++;
    }
    // Bounds may come in either order; "[c-a]" is read as a to c.
    if (last < first) {
        const wchar_t swap = first;
        first = last;
        last = swap;
    }
    *low = first;
    *high = last;
    *pp = p;
    return true;
}

int MatchFrom(const wchar_t* p, const wchar_t* t, bool foldText) {
    for (;;) {
        if (*p == 0) {
            return *t == 0 ? kWildcardMatched : kWildcardTextLeft;
        }
        // A single final star may match nothing, so "abc*" fits "abc". Any other remainder is left
        // over, "**" included.
        if (*t == 0) {
            return p[0] == L'*' && p[1] == 0 ? kWildcardMatched : kWildcardPatternLeft;
        }
        const wchar_t c = foldText ? Fold(*t) : *t;
        switch (*p) {
            case L'?':
                ++p;
                ++t;
                break;
            case L'*':
                // MatchAfterStar settles the rest of the pattern, so its result is final here.
                return MatchAfterStar(p, t, foldText);
            case L'[': {
                ++p;
                bool negated = false;
                if (*p == L'!' || *p == L'^') {
                    negated = true;
                    ++p;
                }
                if (*p == L']') {
                    return kWildcardMismatch;  // empty set
                }
                bool inSet = false;
                while (*p != L']') {
                    if (*p == 0) {
                        return kWildcardMismatch;
                    }
                    wchar_t low = 0;
                    wchar_t high = 0;
                    if (!ReadSetItem(&p, &low, &high)) {
                        return kWildcardMismatch;
                    }
                    // The first hit decides, and `p` may now stand in the middle of the set.
                    if (c >= low && c <= high) {
                        inSet = true;
                        break;
                    }
                }
                // Fails a plain set without a hit and a negated set with one.
                if (inSet == negated) {
                    return kWildcardNotInSet;
                }
                // Passed: skip what is left of the set.
                while (*p != L']') {
                    // Catches a set that is never closed even though the unit was found: "[abc" on
                    // "a".
                    if (*p == 0) {
                        return kWildcardMismatch;
                    }
                    // Steps over the escaped unit as well, so that "\]" does not end the set
                    // early.
                    if (*p == L'\\') {
                        ++p;
                        if (*p == 0) {
                            return kWildcardMismatch;
                        }
                    }
                    ++p;
                }
                ++p;
                ++t;
                break;
            }
            case L'\\':
                ++p;
                if (*p == 0 || *p != c) {
                    return kWildcardMismatch;
                }
                ++p;
                ++t;
                break;
            default:
                if (*p != c) {
                    return kWildcardMismatch;
                }
                ++p;
                ++t;
                break;
        }
    }
}

// Treating "*" as a separator keeps two stars from meeting. A typed "foo*" becomes "*foo*";
// "*foo**" would not match "foo", because two stars at the end of the text are pattern left over.
bool IsSearchSeparator(wchar_t c) {
    return c == L' ' || c == L'*' || c == 0x3000;
}

}  // namespace

CWildcard::CWildcard(const wchar_t* pattern, int caseSensitive) noexcept
    : caseSensitive_(caseSensitive), pattern_(nullptr) {
    const wchar_t* source = pattern ? pattern : L"";
    const std::size_t length = std::wcslen(source);
    // The constructor is noexcept, so a throwing new would end the process. On failure `pattern_`
    // stays null and Match reports kWildcardMismatch for every text.
    pattern_ = new (std::nothrow) wchar_t[length + 1];
    if (!pattern_) {
        return;
    }
    // Runs up to and including `length` to copy the terminator. Range bounds are folded along with
    // the rest, so "[A-C]" is stored as "[a-c]" and fits folded text.
    for (std::size_t i = 0; i <= length; ++i) {
        pattern_[i] = caseSensitive_ ? source[i] : Fold(source[i]);
    }
}

CWildcard::~CWildcard() {
    delete[] pattern_;
}

bool CWildcard::Match(const wchar_t* text, int* result) const noexcept {
    const int code = pattern_ ? MatchFrom(pattern_, text ? text : L"", caseSensitive_ == 0) : kWildcardMismatch;
    if (result) {
        *result = code;
    }
    return code == kWildcardMatched;
}

int WildcardMatch(const wchar_t* pattern, const wchar_t* text) noexcept {
    return MatchFrom(pattern ? pattern : L"", text ? text : L"", false);
}

// An empty or null pattern matches any text here, since nothing follows the star; WildcardMatch
// would accept only empty text.
int WildcardMatchAfterStar(const wchar_t* pattern, const wchar_t* text) noexcept {
    return MatchAfterStar(pattern ? pattern : L"", text ? text : L"", false);
}

bool IsWildcardPattern(const wchar_t* text) noexcept {
    for (const wchar_t* p = text; p && *p; ++p) {
        if (*p == L'*' || *p == L'?' || *p == L'[' || *p == L'\\') {
            return true;
        }
    }
    return false;
}

namespace {

// Returns at the first fault, so a later one is not seen: "[a-]x\" gives kWildcardOpenRange.
int CheckPattern(const wchar_t* p) {
    while (*p) {
        if (*p == L'\\') {
            if (p[1] == 0) {
                return kWildcardTrailingEscape;
            }
            p += 2;
            continue;
        }
        if (*p != L'[') {
            ++p;
            continue;
        }
        ++p;
        if (*p == L'!' || *p == L'^') {
            ++p;  // the matcher reads these as negation, so "[!]" is empty too
        }
        if (*p == 0) {
            return kWildcardUnclosedSet;
        }
        if (*p == L']') {
            return kWildcardEmptySet;
        }
        while (*p != L']') {
            if (*p == 0) {
                return kWildcardUnclosedSet;
            }
            if (*p == L'\\') {
                ++p;
                if (*p == 0) {
                    return kWildcardTrailingEscape;
                }
            }
            ++p;
            if (*p == L'-') {
                ++p;
                // The missing range end is reported before the missing bracket, so "[a-" is an
                // open range and not an unclosed set.
                if (*p == L']' || *p == 0) {
                    return kWildcardOpenRange;
                }
                if (*p == L'\\') {
                    ++p;
                    if (*p == 0) {
                        return kWildcardTrailingEscape;
                    }
                }
                ++p;
            }
        }
        ++p;
    }
    return kWildcardValid;
}

}  // namespace

bool IsValidWildcardPattern(const wchar_t* pattern, int* code) noexcept {
    const int result = CheckPattern(pattern ? pattern : L"");
    if (code) {
        *code = result;
    }
    return result == kWildcardValid;
}

bool MakeSearchPattern(const wchar_t* searchText, std::wstring* pattern) noexcept {
    if (!pattern) {
        return false;
    }
    // An exception must not leave a noexcept function, so running out of memory becomes false.
    try {
        std::wstring out(1, L'*');
        bool inWord = false;
        for (const wchar_t* p = searchText; p && *p; ++p) {
            // Only the first separator after a word adds a star. "foo  bar" grows from "*foo" to
            // "*foo*", the second space adds nothing, and the word and the closing star give
            // "*foo*bar*".
            if (IsSearchSeparator(*p)) {
                if (inWord) {
                    out += L'*';
                    inWord = false;
                }
                continue;
            }
            out += *p;
            inWord = true;
        }
        if (inWord) {
            out += L'*';
        }
        // The caller's string is changed only once the result is complete, so it keeps its old
        // value on failure.
        pattern->swap(out);
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}
