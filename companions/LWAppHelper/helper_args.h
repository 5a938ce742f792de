// The uninstaller's command line, the worker command line it builds for its temporary
// copy, and the search for running programs of the application folder.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace lwapp {

extern const wchar_t kDefaultDisplayName[];  // "应用程序"

enum class HelperMode { None, Uninstall, Worker };

struct HelperArgs {
    HelperMode mode = HelperMode::None;
    std::wstring uninstallKey;  // uninstall mode with exactly one word after the switch
    std::wstring logPath;       // worker mode
    std::wstring appFolder;     // worker mode
    std::wstring displayName = kDefaultDisplayName;
};

// argv as CommandLineToArgvW splits it (argv[0] the program). The first argument that is
// "-uninstall" or "/uniswork" (any case, either sign) decides the mode; an uninstall line
// with one word after the switch names an uninstall entry, a worker line needs the log
// and the folder and may carry the name.
HelperArgs ParseHelperArgs(int argc, const wchar_t* const* argv);

// The DisplayName of HKLM ...\Uninstall\<key>, or "" when missing, empty or too long.
std::wstring LookUpDisplayName(const std::wstring& key);

// One argument quoted so that CommandLineToArgvW gives it back unchanged (backslashes
// before a quote doubled, quotes escaped).
std::wstring QuoteArgument(const std::wstring& argument);

// "<copy>" /uniswork "<log>" "<folder>" "<name>"
std::wstring WorkerCommandLine(const std::wstring& programCopy, const std::wstring& logCopy,
                               const std::wstring& appFolder, const std::wstring& displayName);

// True when `modulePath` lies in `folder` (or below it): a case-insensitive match of the
// folder with its backslash, so "...\Game" does not take "...\Game2\x.exe".
bool IsInFolder(const std::wstring& modulePath, const std::wstring& folder);

struct FolderProcess {
    DWORD id;
    std::wstring exeName;
};

// Running programs whose main module lies in `folder`, the uninstaller itself excepted.
std::vector<FolderProcess> FindProcessesInFolder(const std::wstring& folder);

}  // namespace lwapp
