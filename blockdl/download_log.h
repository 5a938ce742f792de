// The downloader's own log file, opened once per process and rotated at 512 KiB.
#pragma once

#include <string>

namespace zeldl {

constexpr unsigned long kLogRotateSize = 0x80000;

// Opens base\quorvane\zel\log\upvane\zeldownloader.log (base: the common application data
// folder, else the temp folder, when empty). A second call returns at once.
void OpenDownloadLog(const std::wstring& base = std::wstring());
void CloseDownloadLog();
bool DownloadLogIsOpen();
std::wstring DownloadLogPath();

}  // namespace zeldl
