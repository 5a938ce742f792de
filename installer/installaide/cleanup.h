// The uninstaller's clean-up of sandboxed applications: their folders in the common
// application data, the game service's cache folder and the applications' registry keys.
// Runs on the installer's thread; the lists live for the rest of the process.
#pragma once
#include <string>
#include <vector>

namespace aide {

// An install.dat id names a folder or key only when it is 1-64 letters, digits, "-",
// "_", "{" or "}": anything else could climb out of the apps folder or key.
bool IsAppIdentifier(const std::wstring& id);
// The cache folder is deleted only when it is none of the machine's own folders, no
// drive or share root, and neither the program folder nor a parent of it.
bool IsDeletableCacheFolder(const std::wstring& cache, const std::wstring& programFolder);

// "ProgramPath" of the product key ("" when unreadable), at most 259 characters.
std::wstring ReadProgramPath();
// The identifiers of data\install.dat under `programFolder`; false when the file, its
// header, its document or its "install" element is missing (the list is then unchanged).
bool ReadInstalledApps(const std::wstring& programFolder, std::vector<std::wstring>* ids);

void DelLorrowApps() noexcept;
void DelLorrowCache() noexcept;
// Copies the cache folder with its NUL into `buffer` (260 characters).
void GetLorrowCache(wchar_t* buffer) noexcept;

// What DelLorrowApps found, for tests.
const std::vector<std::wstring>& InstalledAppIds();
const std::wstring& GameCacheFolder();

}  // namespace aide
