// What a test under Wine learns from its runner: fixture servers' ports and the source tree.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace wltest {

// The value of an environment variable, or "" when unset.
std::wstring EnvVar(const wchar_t* name);

// UTF-8 of a wide text, for assertion messages and files compared as bytes.
std::string Utf8(const std::wstring& text);
// A text after a round trip through the ANSI code page, as a file written in it reads back.
std::wstring ViaAnsi(const std::wstring& text);

// Polls `done` every 20 ms until it answers true (true) or `ms` have passed (false, after one
// last look). With `pumpMessages` the calling thread's window messages are dispatched
// between polls, for tests that own windows.
bool WaitFor(const std::function<bool()>& done, unsigned long ms = 30000, bool pumpMessages = false);

// The port of a running fixture server (see tests/servers/serverctl.py), or 0 when the
// fixture is not running.
int FixturePort(const wchar_t* fixture);

// A file in a fixture server's state folder, e.g. (L"platform_nginx", L"access.log").
std::wstring FixtureFile(const wchar_t* fixture, const wchar_t* name);

// A path below the source tree, with backslashes: SourcePath(L"tests\\fixtures\\x").
std::wstring SourcePath(const wchar_t* relative);

// Reads a whole file; false when it cannot be opened.
bool ReadWholeFile(const std::wstring& path, std::string* bytes);
// The lines of a file, each ended by a line feed (an unended last line is left out); none
// when the file cannot be read.
std::vector<std::string> ReadLines(const std::wstring& file);

// The lines of a text, each without its line end ("\n" or "\r\n"): the non-empty ones, or
// with `keepEmpty` every one (an unended last line counts, a final line end starts none).
std::vector<std::string> SplitLines(const std::string& text, bool keepEmpty = false);

// A fresh folder under the user's temp folder, removed with everything in it on
// destruction. path() is empty when no folder could be made; tests check it.
class TempFolder {
public:
    TempFolder();
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    // Without a trailing backslash.
    const std::wstring& path() const { return path_; }
    // path() + "\" + relative
    std::wstring Path(const std::wstring& relative) const;
    // Creates the folder `relative` (and its parents) below path(); gives its full path.
    std::wstring MakeFolder(const std::wstring& relative) const;

private:
    std::wstring path_;
};

// Runs `commandLine`; when `killAfterMs` is not 0 and it is still running then, terminates it
// (exit code 99) and sets *killed. Waits at most `waitMs` for it to end. Its exit code, or
// DWORD(-1) when it could not be started.
unsigned long RunProcess(std::wstring commandLine, unsigned long killAfterMs, bool* killed,
                         unsigned long waitMs = 180000);

// Starts `program` (empty: the first word of the command line names it) with `commandLine` as
// its whole command line, in `folder` (empty: ours), and waits at most `waitMs` for it to end.
// Its exit code, or DWORD(-1) when it could not be started.
unsigned long RunAndWait(const std::wstring& program, std::wstring commandLine,
                         const std::wstring& folder = std::wstring(), unsigned long waitMs = 60000);

// Runs `commandLine` and terminates it (exit code 99, *killed set) as soon as `killWhen`
// answers true, polled every 20 ms while it runs, for at most `maxMs`. Waits at most `waitMs`
// more for it to end. Its exit code, or DWORD(-1) when it could not be started.
unsigned long RunProcessUntil(std::wstring commandLine, const std::function<bool()>& killWhen,
                              unsigned long maxMs, bool* killed, unsigned long waitMs = 180000);

// Deletes a folder with everything below it, read-only files included. Links to folders
// are removed themselves, never entered.
void RemoveTree(const std::wstring& folder);

// Writes a whole file (replacing it); false on any failure.
bool WriteWholeFile(const std::wstring& path, const std::string& bytes);

// Makes `link` a host symbolic link to the folder `target`: Wine can make neither junctions
// nor Windows symbolic links, and lists such a link as a folder with a reparse point.
// False when the link is not there afterwards.
bool MakeFolderLink(const std::wstring& target, const std::wstring& link);

// The whole PendingFileRenameOperations list (source, target, source, target, ...), and
// back (an empty list removes the value): tests that write it save and restore it.
std::vector<std::wstring> PendingOperations();
void SetPendingOperations(const std::vector<std::wstring>& items);

// Paths that MoveFileEx has scheduled for deletion at the next restart (without "\??\").
std::vector<std::wstring> PendingDeletes();
// Forgets the scheduled renames and deletes of everything below `folder`, so that a test
// leaves no work behind for the next restart of the prefix.
void DropPendingOperationsUnder(const std::wstring& folder);

}  // namespace wltest
