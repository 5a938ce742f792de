#include "zellivx/apply_files.h"

#include <windows.h>

#include "zel/paths.h"
#include "zellivx/index_file.h"

namespace ZELUP {
namespace LOGICAL {

namespace {
bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool IsPlainExisting(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}
}  // namespace

void RemoveCopyLeftovers(const std::wstring& target) { Zel::RemoveReplaceLeftovers(target); }

int CopyOverFile(const std::wstring& source, const std::wstring& target) {
    if (Zel::IsFileInUse(target)) return 0;
    RemoveCopyLeftovers(target);
    if (IsPlainExisting(target)) SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
    return Zel::ReplaceByCopy(source, target);
}

int MoveOverFile(const std::wstring& source, const std::wstring& target) {
    if (!Exists(source)) return 1;
    return MoveFileExW(source.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING) ? 1 : 0;
}

std::wstring AsidePath(const std::wstring& path) {
    const size_t slash = path.find_last_of(L'\\');
    if (slash == std::wstring::npos || slash < 2) return path + L"_@";
    return path.substr(0, slash + 1) + L"_@" + path.substr(slash + 1);
}

int ReplaceFileInUse(const std::wstring& installed, const std::wstring& fresh) {
    const std::wstring aside = AsidePath(installed);
    if (!MoveFileExW(installed.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING)) return 0;
    const bool marked = MoveFileExW(aside.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != FALSE;
    const bool moved = MoveFileExW(fresh.c_str(), installed.c_str(), MOVEFILE_COPY_ALLOWED) != FALSE;
    return marked && moved ? 1 : 0;
}

std::wstring NumberedPath(const std::wstring& base, int number) { return base + std::to_wstring(number); }

void DeleteNumbered(const std::wstring& base) {
    for (int i = 0;; ++i) {
        const std::wstring p = NumberedPath(base, i);
        if (!Exists(p)) break;
        SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(p.c_str());
    }
}

std::wstring NextFreeNumbered(const std::wstring& base) {
    DeleteNumbered(base);
    for (int i = 0;; ++i) {
        const std::wstring p = NumberedPath(base, i);
        if (!Exists(p)) return p;
    }
}

bool LastNumbered(const std::wstring& base, std::wstring* out) {
    if (!Exists(NumberedPath(base, 0))) return false;
    int i = 0;
    while (Exists(NumberedPath(base, i + 1))) ++i;
    *out = NumberedPath(base, i);
    return true;
}

bool ReplaceLater(const std::wstring& destination, const std::wstring& source, const std::wstring& crcText) {
    if (IsPlainExisting(destination))
        SetFileAttributesW(destination.c_str(), FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_ARCHIVE);
    // A move registered for a copy that is missing or wrong would put nothing, or a wrong
    // file, in place at the restart.
    if (!IsPlainExisting(source)) return false;
    // The first copy is replaced in place (atomically) rather than deleted and made again: a
    // run ended in between must not leave an earlier run's pending item without its copy.
    for (int i = 1;; ++i) {
        const std::wstring stale = NumberedPath(destination, i);
        if (!Exists(stale)) break;
        SetFileAttributesW(stale.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(stale.c_str());
    }
    std::wstring numbered = NumberedPath(destination, 0);
    if (!CopyOverFile(source, numbered)) {
        numbered = NextFreeNumbered(destination);
        if (!CopyOverFile(source, numbered)) return false;
    }
    if (!crcText.empty() && !FileMatchesCrc(numbered, crcText)) {
        DeleteFileW(numbered.c_str());
        return false;
    }
    return MoveFileExW(numbered.c_str(), destination.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING) !=
           FALSE;
}

}  // namespace LOGICAL
}  // namespace ZELUP
