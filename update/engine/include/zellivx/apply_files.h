// The file routines of the apply stage and the self-update: copies over installed files,
// moves, the swap of a file in use, numbered copies beside a destination ("P0", "P1", ...) and
// the replacement at the next restart of the machine. Results are 1 or 0.
#pragma once

#include <string>

namespace ZELUP {
namespace LOGICAL {

// 0 when the target is in use. Otherwise the source is copied to a temporary file beside the
// target, which is then renamed over it: a run ended at any point leaves the target old or
// new, never torn. The temporary names begin with the target's name and ".ztmp".
int CopyOverFile(const std::wstring& source, const std::wstring& target);
// Removes what an ended run's CopyOverFile left beside `target`.
void RemoveCopyLeftovers(const std::wstring& target);
// 1 when the source does not exist; else the move with replacement.
int MoveOverFile(const std::wstring& source, const std::wstring& target);
// The installed file moves aside (its name with "_@" in front), to be deleted at the next
// restart; the new file moves to the installed path.
int ReplaceFileInUse(const std::wstring& installed, const std::wstring& fresh);
std::wstring AsidePath(const std::wstring& path);

std::wstring NumberedPath(const std::wstring& base, int number);
void DeleteNumbered(const std::wstring& base);
std::wstring NextFreeNumbered(const std::wstring& base);
// False when base0 does not exist; else the last copy before the first missing number.
bool LastNumbered(const std::wstring& base, std::wstring* out);

// Leaves a numbered copy of `source` beside `destination` and registers its move over the
// destination at the next restart. Fails, and registers nothing, when the source is missing,
// the copy could not be made, or (with a non-empty `crcText`) the copy does not match it.
bool ReplaceLater(const std::wstring& destination, const std::wstring& source, const std::wstring& crcText = L"");

}  // namespace LOGICAL
}  // namespace ZELUP
