// The recursive delete behind purgel: a folder walk that hands every entry to a callback,
// and the callback that deletes at once or schedules the delete for the next restart.
#pragma once

#include <string>
#include <vector>

namespace purgel {

// Called for every entry (isEnd 0) and once for the walked folder itself after its
// entries (isFolder 1, isEnd 1). A non-zero answer stops the walk.
using DeleteTreeCallback = int (*)(void* context, const wchar_t* path, int isFolder, int isEnd);

// Walks `folder` (recursively when asked). Gives -1 when the folder is empty, cannot be
// listed or the callback stopped the walk, else 0. Links (reparse points) are handed to
// the callback as entries and never entered; entries whose path would not fit MAX_PATH
// are skipped rather than cut.
int DeleteTree(const wchar_t* folder, bool recursive, DeleteTreeCallback callback, void* context) noexcept;

// Deletes a file or, at a folder's end call, removes the folder; what fails is marked for
// deletion at the next restart. Always 0.
int DeleteEntryCallback(void* context, const wchar_t* path, int isFolder, int isEnd) noexcept;

// Folders that an argument must never be: the system's own and the users' shared ones.
std::vector<std::wstring> WellKnownFolders();

// True when purgel must leave `argument` alone: it is not a full path, or it names a drive
// or share root or one of `knownFolders` (so an empty installer variable cannot wipe them).
bool IsProtectedTarget(const std::wstring& argument, const std::vector<std::wstring>& knownFolders);

// The whole program after its command line was split: -1 without arguments, else 0.
int RunPurgel(int argc, wchar_t** argv);

}  // namespace purgel
