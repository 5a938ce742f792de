// Command lines that other programs split back into words by the system's rules.
#pragma once

#include <string>

namespace wlwin {

// One word of a command line: quoted, with each quote escaped and the backslashes before a
// quote (or before the closing quote) doubled, so that the splitting rules give back
// exactly `word` and no text inside it can add or change arguments.
std::wstring QuoteArgument(const std::wstring& word);

}  // namespace wlwin
