// Small helpers that several parts of the service share: GUID text, percent-encoding,
// the folder match rule, and the shell seam (change notifications and
// the list of open shell windows). ParseGuid lives with the data folders.
#pragma once
#include <windows.h>

#include "com_ptr.h"

#include <string>
#include <vector>

namespace gryd {

using wlcom::ReleaseField;

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper case, no braces.
std::wstring GuidToString(const GUID& id);

// UTF-8, every byte but 0-9, a-z, A-Z, "/" and "." as "%XX" (upper-case hex).
std::string UrlEncode(const wchar_t* text);

// The full form of `path` for the folder match rule: backslashes only, no separator at the
// end (but for a drive's root). False when Windows cannot form it in MAX_PATH * 2.
bool FullPath(const std::wstring& path, std::wstring* out);

// True when `path` is `folder`, or lies below it ("\" or "/" after the folder), without
// regard to case; one trailing separator of the folder is ignored.
bool IsPathSameOrBelow(const wchar_t* folder, const wchar_t* path);

// What the service asks of the shell. The real one uses the system's list of shell
// windows, which Wine does not register: there the list is empty.
class ShellSeam {
public:
    virtual ~ShellSeam() = default;
    // SHCNE_ASSOCCHANGED with SHCNF_IDLIST: shortcuts and icons are redrawn.
    virtual void NotifyAssocChanged() = 0;
    // The location address of every open shell window that answers as a web browser.
    virtual std::vector<std::wstring> OpenWindowLocations() = 0;
    // Opens `folder` in a shell window (verb "open", normal window).
    virtual void OpenFolder(const std::wstring& folder);
    // The current user's desktop folder; false when the shell names none.
    virtual bool DesktopFolder(std::wstring* out);
    // The current user's start-menu programs folder, made when missing.
    virtual bool ProgramsFolder(std::wstring* out);
    // Every event, for the path, flushed: a link was written there.
    virtual void NotifyPathChanged(const std::wstring& path);
};
ShellSeam& Shell();
// Null restores the real shell. The caller keeps ownership.
void SetShellSeam(ShellSeam* seam);

// 1 when an open shell window shows `folder` or a folder below it, else 0.
int IsFolderShownInShellWindow(const wchar_t* folder);

}  // namespace gryd
