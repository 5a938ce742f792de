// The system's one recursive delete and the path rules that go with it: purgel runs it on
// its command line, the uninstaller's replay and the installer's clean-up call it too.
// A folder walk hands every entry to a callback; the callback deletes at once or schedules
// the delete for the next restart.
#pragma once

#include <string>
#include <vector>

namespace purgel {

// Called for every entry (isEnd 0) and once for the walked folder itself after its
// entries (isFolder 1, isEnd 1). A non-zero answer stops the walk. Paths are the
// "\\?\" forms the walk builds, so a tree deeper than MAX_PATH is reached whole.
using DeleteTreeCallback = int (*)(void* context, const wchar_t* path, int isFolder, int isEnd);

// Walks `folder` (recursively when asked). Gives -1 when the folder is empty, cannot be
// listed or the callback stopped the walk, else 0. A link (reparse point), the folder
// itself or any entry, is handed to the callback as it stands and never entered.
int DeleteTree(const wchar_t* folder, bool recursive, DeleteTreeCallback callback, void* context) noexcept;

// Deletes a file or, at a folder's end call, removes the folder, clearing the read-only,
// hidden and system marks for a second try; what still fails is marked for deletion at
// the next restart. Always 0.
int DeleteEntryCallback(void* context, const wchar_t* path, int isFolder, int isEnd) noexcept;

// Deletes one file; when that fails its read-only, hidden and system marks are cleared
// (never through a link) and it is tried once more. True when it is gone.
bool DeleteFileClearingMarks(const wchar_t* path) noexcept;
// The same for an empty folder (or a link to one, which goes by itself).
bool RemoveFolderClearingMarks(const wchar_t* path) noexcept;

// The full form of a path for comparing: "." and ".." resolved, long names where the file
// exists, no trailing backslash ("C:" for a drive root). Empty when it cannot be formed.
std::wstring NormalisePath(const std::wstring& path);

// True when `path` lies below `folder` (not the folder itself), both normalised already:
// a case-insensitive match of the folder and its backslash, so "...\Game" does not
// take "...\Game2\x".
bool IsInsideFolder(const std::wstring& path, const std::wstring& folder);

// Folders that an argument must never be: the system's own and the users' shared ones.
std::vector<std::wstring> WellKnownFolders();

// True when purgel must leave `argument` alone: it is not a full path, or it names a drive
// or share root or one of `knownFolders` (so an empty installer variable cannot wipe them).
bool IsProtectedTarget(const std::wstring& argument, const std::vector<std::wstring>& knownFolders);

// The whole program after its command line was split: -1 without arguments, else 0.
int RunPurgel(int argc, wchar_t** argv);

}  // namespace purgel
