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

namespace {
SwapFault g_swapFault;
bool SwapStepFails(SwapStep step) { return g_swapFault && g_swapFault(step); }

bool Rename(const std::wstring& from, const std::wstring& to, DWORD flags = 0) {
    return MoveFileExW(from.c_str(), to.c_str(), flags | MOVEFILE_WRITE_THROUGH) != FALSE;
}

// The new file goes beside the destination under a name RemoveReplaceLeftovers knows: moved
// there when both lie on one volume, else copied and flushed. `moved` says which, so that a
// failure can give the ready file back.
bool StageBeside(const std::wstring& fresh, const std::wstring& staged, bool* moved) {
    *moved = false;
    if (SwapStepFails(SwapStep::Stage)) return false;
    if (Rename(fresh, staged, MOVEFILE_REPLACE_EXISTING)) {
        *moved = true;
        return true;
    }
    if (GetLastError() != ERROR_NOT_SAME_DEVICE) return false;
    if (!CopyFileW(fresh.c_str(), staged.c_str(), FALSE)) {
        DeleteFileW(staged.c_str());
        return false;
    }
    SetFileAttributesW(staged.c_str(), FILE_ATTRIBUTE_NORMAL);
    HANDLE h = CreateFileW(staged.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    const bool flushed = h != INVALID_HANDLE_VALUE && FlushFileBuffers(h);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    if (!flushed) DeleteFileW(staged.c_str());
    return flushed;
}

void Unstage(const std::wstring& fresh, const std::wstring& staged, bool moved) {
    if (!moved || !Rename(staged, fresh, MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED)) {
        SetFileAttributesW(staged.c_str(), FILE_ATTRIBUTE_NORMAL);
        DeleteFileW(staged.c_str());
    }
}
}  // namespace

void SetSwapFaultForTests(SwapFault fault) { g_swapFault = std::move(fault); }

void RestoreAside(const std::wstring& installed) {
    const std::wstring aside = AsidePath(installed);
    if (!Exists(installed) && IsPlainExisting(aside)) Rename(aside, installed);
}

int ReplaceFileInUse(const std::wstring& installed, const std::wstring& fresh) {
    RestoreAside(installed);
    const std::wstring aside = AsidePath(installed);
    const std::wstring staged = installed + L".ztmp" + std::to_wstring(GetCurrentProcessId()) + L"s";
    bool moved = false;
    // The slow part (a copy across volumes) is done before the installed file moves, so the
    // two renames that follow leave the name empty only for an instant.
    if (!StageBeside(fresh, staged, &moved)) return 0;
    if (SwapStepFails(SwapStep::Aside) || !Rename(installed, aside, MOVEFILE_REPLACE_EXISTING)) {
        Unstage(fresh, staged, moved);
        return 0;
    }
    if (SwapStepFails(SwapStep::Final) || !Rename(staged, installed)) {
        Rename(aside, installed);
        Unstage(fresh, staged, moved);
        return 0;
    }
    // The aside file may still be mapped by the program that held it: it goes at the restart.
    MoveFileExW(aside.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    return 1;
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
    // A run that defers the same file again finds its move in place.
    return Zel::RegisterDelayedMoveOnce(numbered, destination) != 0;
}

bool IsNumberedCopyOf(const std::wstring& path, const std::wstring& base) {
    if (path.size() <= base.size() || _wcsnicmp(path.c_str(), base.c_str(), base.size()) != 0) return false;
    return path.find_first_not_of(L"0123456789", base.size()) == std::wstring::npos;
}

void DropNumberedCopies(const std::wstring& destination, const std::wstring& except) {
    const size_t slash = destination.find_last_of(L'\\');
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : destination.substr(0, slash + 1);
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW((destination + L"*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring path = folder + found.cFileName;
            if (!IsNumberedCopyOf(path, destination) || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
            if (!except.empty() && _wcsicmp(path.c_str(), except.c_str()) == 0) continue;
            SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
            DeleteFileW(path.c_str());
        } while (FindNextFileW(find, &found));
        FindClose(find);
    }
    Zel::DropDelayedMoves([&](const Zel::DelayedMove& m) {
        return _wcsicmp(m.to.c_str(), destination.c_str()) == 0 && IsNumberedCopyOf(m.from, destination) &&
               (except.empty() || _wcsicmp(m.from.c_str(), except.c_str()) != 0);
    });
}

bool PutInPlaceFrom(const std::wstring& numbered, const std::wstring& target) {
    // The other copies and their moves go first: a run ended after the move leaves nothing
    // that could take the name back at the restart.
    DropNumberedCopies(target, numbered);
    if (!MoveOverFile(numbered, target)) return false;
    DropNumberedCopies(target);
    return true;
}

}  // namespace LOGICAL
}  // namespace ZELUP
