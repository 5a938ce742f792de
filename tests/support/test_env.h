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

}  // namespace wltest
