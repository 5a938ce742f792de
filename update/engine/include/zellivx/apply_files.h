// The file routines of the apply stage and the self-update: copies over installed files,
// moves, the swap of a file in use, numbered copies beside a destination ("P0", "P1", ...) and
// the replacement at the next restart of the machine. Results are 1 or 0.
#pragma once

#include <functional>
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
// The new file is first staged beside the installed one (moved, or copied and flushed across
// volumes); then the installed file moves aside (its name with "_@" in front) and the staged
// one takes its name. A failure puts the installed file back and returns the new one to
// `fresh`; only a success registers the aside file's deletion at the next restart.
int ReplaceFileInUse(const std::wstring& installed, const std::wstring& fresh);
std::wstring AsidePath(const std::wstring& path);
// An aside file without its installed file (a swap ended between its renames) is put back.
void RestoreAside(const std::wstring& installed);
enum class SwapStep { Stage, Aside, Final };
using SwapFault = std::function<bool(SwapStep)>;
// Tests: the swap fails at each step for which `fault` answers true.
void SetSwapFaultForTests(SwapFault fault);

std::wstring NumberedPath(const std::wstring& base, int number);
void DeleteNumbered(const std::wstring& base);
std::wstring NextFreeNumbered(const std::wstring& base);
// False when base0 does not exist; else the last copy before the first missing number.
bool LastNumbered(const std::wstring& base, std::wstring* out);

// Leaves a numbered copy of `source` beside `destination` and registers its move over the
// destination at the next restart. Fails, and registers nothing, when the source is missing,
// the copy could not be made, or (with a non-empty `crcText`) the copy does not match it.
bool ReplaceLater(const std::wstring& destination, const std::wstring& source, const std::wstring& crcText = L"");

// `path` is `base` followed by one or more decimal digits.
bool IsNumberedCopyOf(const std::wstring& path, const std::wstring& base);
// Deletes every numbered copy of `destination` (but `except`) and takes their moves out of
// the restart's list: called whenever a newer file is put in place, before it takes the name.
void DropNumberedCopies(const std::wstring& destination, const std::wstring& except = L"");
// Moves a numbered copy over its target, and drops every other copy and move of the target.
bool PutInPlaceFrom(const std::wstring& numbered, const std::wstring& target);

}  // namespace LOGICAL
}  // namespace ZELUP
