// What a test under Wine learns from its runner: fixture servers' ports and the source tree.
#pragma once

#include <string>

namespace wltest {

// The value of an environment variable, or "" when unset.
std::wstring EnvVar(const wchar_t* name);

// The port of a running fixture server (see tests/servers/serverctl.py), or 0 when the
// fixture is not running.
int FixturePort(const wchar_t* fixture);

// A file in a fixture server's state folder, e.g. (L"platform_nginx", L"access.log").
std::wstring FixtureFile(const wchar_t* fixture, const wchar_t* name);

// A path below the source tree, with backslashes: SourcePath(L"tests\\fixtures\\x").
std::wstring SourcePath(const wchar_t* relative);

// Reads a whole file; false when it cannot be opened.
bool ReadWholeFile(const std::wstring& path, std::string* bytes);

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

// Deletes a folder with everything below it, read-only files included.
void RemoveTree(const std::wstring& folder);

}  // namespace wltest
