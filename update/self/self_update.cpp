/*
 * Installs the file pairs listed in an INI file and restarts the program named there.
 * RunSelfUpdate first waits for that program to be released, then goes over the pairs twice: the
 * first pass checks them and prepares their folders, the second copies or schedules them. The
 * first pass must finish before anything is copied, because one held destination changes what
 * happens to all accepted pairs. The restart needs every announced pair copied.
 */
#include "self_update.h"

#include <windows.h>
#include <shellapi.h>

#include <cwchar>
#include <cwctype>
#include <vector>

#include "zel/checksum.h"
#include "zel/paths.h"

namespace ZELUP {
namespace Self {

namespace {
constexpr wchar_t kSection[] = L"UpdateSelf";
constexpr wchar_t kMessages[] = L"UpdateSelfMessage";
// The parameter holds the engine's whole command line: read it with room for anything an INI
// value can carry, not cut at a path's length.
constexpr DWORD kParameterCapacity = 32767;

// A missing key gives the fallback. A value is cut at capacity - 1 characters, so a path read with
// 260 keeps at most 259.
std::wstring Read(const std::wstring& info, const wchar_t* section, const std::wstring& key, DWORD capacity,
                  const wchar_t* fallback = L"") {
    std::vector<wchar_t> buffer(capacity + 1, 0);
    GetPrivateProfileStringW(section, key.c_str(), fallback, buffer.data(), capacity, info.c_str());
    return buffer.data();
}

// Share mode 0 makes the open fail with a sharing violation while another handle has the file open
// for reading or writing. A missing file or a different error counts as not in use.
bool InUse(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        CloseHandle(h);
        return false;
    }
    return GetLastError() == ERROR_SHARING_VIOLATION;
}

std::wstring FullPath(const std::wstring& path) {
    wchar_t buffer[MAX_PATH * 2] = {};
    DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH * 2, buffer, nullptr);
    // With too small a buffer the call returns the size it needs, so a large n means no path was
    // written. LiesBelow answers false for the empty result.
    return n > 0 && n < MAX_PATH * 2 ? std::wstring(buffer, n) : std::wstring();
}

std::wstring Lower(std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(towlower(c));
    return text;
}

// Every folder of the destination's folder path, from the drive down; a plain file in the
// place of one is removed first.
void MakeFolders(const std::wstring& destination) {
    size_t last = destination.find_last_of(L'\\');
    if (last == std::wstring::npos) return;
    // Starting at index 3 skips the drive's root: C:\a\b\c.dll gives C:\a, then C:\a\b.
    for (size_t at = destination.find(L'\\', 3); at != std::wstring::npos && at <= last;
         at = destination.find(L'\\', at + 1)) {
        std::wstring folder = destination.substr(0, at);
        DWORD a = GetFileAttributesW(folder.c_str());
        if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY)) {
            SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (!DeleteFileW(folder.c_str())) {
                // pFrom is a list closed by an empty string, so the path needs a second
                // terminator.
                std::wstring from = folder + L'\0';
                SHFILEOPSTRUCTW op{};
                op.wFunc = FO_DELETE;
                op.pFrom = from.c_str();
                op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI;
                SHFileOperationW(&op);
            }
        }
        CreateDirectoryW(folder.c_str(), nullptr);
    }
}

bool Schedule(const std::wstring& source, const std::wstring& destination) {
    // The copy stands beside the destination because a move delayed until reboot cannot cross
    // volumes.
    std::wstring copy = destination + L"_QV";
    return CopyFileW(source.c_str(), copy.c_str(), FALSE) &&
           MoveFileExW(copy.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_DELAY_UNTIL_REBOOT);
}

struct Pair {
    std::wstring source, destination, crc;
    // Stays false for pairs the first pass never reaches, so the second pass counts them as
    // refused.
    bool acceptable = false;
};
}  // namespace

bool LiesBelow(const std::wstring& path, const std::wstring& folder) {
    std::wstring p = Lower(FullPath(path)), f = Lower(FullPath(folder));
    if (p.empty() || f.empty()) return false;
    // The closing backslash keeps out siblings with the same beginning: C:\app2\x.dll does not
    // start with C:\app\.
    if (f.back() != L'\\') f += L'\\';
    return p.size() > f.size() && p.compare(0, f.size(), f) == 0;
}

Outcome RunSelfUpdate(const std::wstring& info, const Hooks& hooks) {
    Outcome out;
    const std::wstring reload = Read(info, kSection, L"ReloadFileName", 260);
    // Waits at most 6 x 500 ms = 3 s, then goes on even if the program is still held.
    for (int i = 0; i < 6 && !reload.empty() && InUse(reload); ++i) hooks.sleep(500);
    const int n = static_cast<int>(GetPrivateProfileIntW(kSection, L"SelfFileCount", 0, info.c_str()));
    if (n <= 0) {
        out.exitCode = -1;
        return out;
    }
    // Only files of the program being updated, each as the engine checked it, are copied: a
    // pair that names another place or another content is neither copied nor scheduled.
    std::wstring home = reload;
    home.resize(home.find_last_of(L'\\') == std::wstring::npos ? 0 : home.find_last_of(L'\\') + 1);
    std::vector<Pair> pairs(static_cast<size_t>(n));
    bool inUse = false;
    for (int i = 0; i < n; ++i) {
        Pair& p = pairs[static_cast<size_t>(i)];
        p.source = Read(info, kSection, L"SrcFile" + std::to_wstring(i), 260);
        // Numbering starts at 0 and the first gap ends the reading: with three announced and only
        // pair 0 present, two are refused.
        if (p.source.empty()) break;
        p.destination = Read(info, kSection, L"DstFile" + std::to_wstring(i), 260);
        if (p.destination.empty()) break;
        p.crc = Read(info, kSection, L"SrcCrc" + std::to_wstring(i), 32);
        uint32_t crc = 0;
        // The CRC is compared as decimal text, so a hexadecimal form or leading zeros would not
        // match.
        p.acceptable = !home.empty() && LiesBelow(p.destination, home) && !p.crc.empty() &&
                       Zel::Crc32OfFile(p.source, &crc, 0, 0) && std::to_wstring(crc) == p.crc;
        if (!p.acceptable) continue;
        // The loop goes on after a held file, since scheduled copies need their folders too.
        if (InUse(p.destination)) inUse = true;
        SetFileAttributesW(p.destination.c_str(), FILE_ATTRIBUTE_NORMAL);
        MakeFolders(p.destination);
    }
    for (const Pair& p : pairs) {
        if (!p.acceptable) {
            ++out.refused;
            continue;
        }
        // One held destination defers all accepted pairs, so new files are not mixed with an old
        // one still in use.
        if (inUse) {
            if (Schedule(p.source, p.destination)) ++out.scheduled;
            continue;
        }
        // Each copy goes beside the destination first and is renamed over it: a helper ended
        // mid-copy leaves the installed file old or new, never torn.
        Zel::RemoveReplaceLeftovers(p.destination);
        bool copied = false;
        // Six tries with five waits of 1 s between them; after that the pair is scheduled instead.
        for (int attempt = 0; attempt < 6 && !copied; ++attempt) {
            if (attempt) hooks.sleep(1000);
            copied = Zel::ReplaceByCopy(p.source, p.destination) != 0;
        }
        if (copied)
            ++out.copied;
        else if (Schedule(p.source, p.destination))
            ++out.scheduled;
    }
    // A refused, scheduled or failed pair keeps copied below n, and the program is then not
    // started.
    if (!inUse && out.copied == n) {
        std::wstring parameter = Read(info, kSection, L"Parameter", kParameterCapacity, L"/CONTINUE");
        out.restarted = hooks.start(L"\"" + reload + L"\" " + parameter);
    } else if (GetPrivateProfileIntW(kSection, L"Autorun", 0, info.c_str()) == 0) {
        hooks.message(Read(info, kMessages, L"UpdateSelfError", 520), Read(info, kMessages, L"UpdateSelfErrorTitle", 260));
        out.messageShown = true;
    }
    // Zero means the list was processed, even when pairs failed; the counts in the outcome tell
    // the rest.
    out.exitCode = 0;
    return out;
}

}  // namespace Self
}  // namespace ZELUP
