/*
 * Removes what the applications leave behind, in two steps that share two globals. DelLorrowApps
 * comes first: it finds the program folder, reads the ids from its install list, asks the service
 * for the cache path and deletes the application folders. DelLorrowCache then takes the ids and
 * the path from the globals and deletes the cache and the registry keys; called alone, it finds
 * both empty and does nothing. Ids and cache path are checked before they reach a delete, and
 * exceptions end inside the two steps.
 */
#include "cleanup.h"

#include "archive_extractor.h"
#include "delete_tree.h"
#include "lw_caller.h"
#include "xmlcfg.h"

#include <windows.h>
#include <shlobj.h>

#include <cwchar>

namespace aide {
namespace {

constexpr wchar_t kProductKey[] = L"SOFTWARE\\Meridax\\Wareloom";
constexpr wchar_t kAppsKey[] = L"SOFTWARE\\Lorrow\\zavo\\apps";
constexpr size_t kPathChars = 260;

std::vector<std::wstring> g_ids;
std::wstring g_cache;

std::wstring WithBackslash(std::wstring folder) {
    // An empty folder stays empty instead of becoming "\", the root of the current drive.
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    return folder;
}

void DeleteAppFolders() {
    wchar_t common[kPathChars] = {};
    if (SHGetFolderPathW(nullptr, CSIDL_COMMON_APPDATA, nullptr, SHGFP_TYPE_CURRENT, common) != S_OK || !common[0])
        return;
    const std::wstring apps = WithBackslash(common) + L"Lorrow\\common\\apps\\";
    for (const std::wstring& id : g_ids) {
        const std::wstring folder = apps + id;
        // Too long for 260 characters with its NUL: this folder is left and the rest go on.
        if (folder.size() >= kPathChars) continue;
        purgel::DeleteTree(folder.c_str(), false, purgel::DeleteEntryCallback, nullptr);
    }
}

}  // namespace

bool IsAppIdentifier(const std::wstring& id) {
    // An empty id would make the apps folder or key itself the target.
    if (id.empty() || id.size() > 64) return false;
    for (wchar_t c : id) {
        const bool ok = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9') || c == L'-' ||
                        c == L'_' || c == L'{' || c == L'}';
        if (!ok) return false;
    }
    return true;
}

bool IsDeletableCacheFolder(const std::wstring& cache, const std::wstring& programFolder) {
    if (purgel::IsProtectedTarget(cache, purgel::WellKnownFolders())) return false;
    const std::wstring folder = purgel::NormalisePath(cache);
    if (folder.empty()) return false;
    const std::wstring program = purgel::NormalisePath(programFolder);
    // With no program folder known there is nothing to compare, and the protected-folder test
    // above decides alone. With C:\Games\Loom known, that folder and C:\Games are refused, while
    // C:\Games\Loom\cache passes this comparison.
    if (program.empty()) return true;
    // The program folder itself, or any folder above it.
    return _wcsicmp(folder.c_str(), program.c_str()) != 0 && !purgel::IsInsideFolder(program, folder);
}

std::wstring ReadProgramPath() {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProductKey, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return {};
    wchar_t buffer[kPathChars] = {};
    DWORD size = sizeof(buffer) - sizeof(wchar_t);
    DWORD type = 0;
    const LONG rc = RegQueryValueExW(key, L"ProgramPath", nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(key);
    if (rc != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return {};
    buffer[kPathChars - 1] = L'\0';
    return buffer;
}

bool ReadInstalledApps(const std::wstring& programFolder, std::vector<std::wstring>* ids) {
    if (programFolder.empty()) return false;
    const std::wstring path = WithBackslash(programFolder) + L"data\\install.dat";
    if (path.size() >= kPathChars) return false;
    xmlcfg::PXBFFileInputStream stream;
    if (!stream.Open(path.c_str())) return false;
    xmlcfg::XmlDocument document;
    // libexpatw.dll comes from the program folder, never from wherever the installer stands.
    if (!document.Load(stream, nullptr, 0, programFolder.c_str())) return false;
    xmlcfg::XmlNode* root = document.GetRoot();
    if (!root) return false;
    xmlcfg::XmlNode* install = root->FindChild(L"install");
    if (!install) return false;
    ids->clear();
    for (std::int32_t i = 0; i < install->childCount; ++i) {
        const wchar_t* id = nullptr;
        xmlcfg::XmlNode* child = install->GetChild(i);
        // An id that fails the test is skipped and the others are still taken. The text is copied,
        // so the list does not depend on the document, which ends with this function.
        if (child && child->GetAttributeValue(L"id", &id) && id && *id && IsAppIdentifier(id)) ids->push_back(id);
    }
    return true;
}

void DelLorrowApps() noexcept {
    try {
        const std::wstring program = ReadProgramPath();
        // Without a program folder there is neither a list nor a service to ask.
        if (program.empty()) return;
        // The game service, its archive library and the XML reader come from the program
        // folder by full path, never from wherever the installer stands.
        CLWCaller::SetServiceFolder(program);
        SetArchiveEngineFolder(program);
        CLWCaller* client = CLWCaller::GetInstance();
        // A failed read does not stop the clean-up: g_ids stays as it was and the cache path is
        // still fetched.
        ReadInstalledApps(program, &g_ids);
        // Zeroed, so without a client the path is empty and DelLorrowCache skips the cache.
        wchar_t cache[kPathChars] = {};
        if (client) client->GetCachePath(cache, kPathChars);
        cache[kPathChars - 1] = L'\0';
        // Kept because the client is released below, before DelLorrowCache and GetLorrowCache use
        // the path.
        g_cache = cache;
        DeleteAppFolders();
        if (client) CLWCaller::ReleaseInstance();
    } catch (...) {
    }
}

void DelLorrowCache() noexcept {
    try {
        if (!g_cache.empty() && IsDeletableCacheFolder(g_cache, ReadProgramPath()))
            purgel::DeleteTree(g_cache.c_str(), true, purgel::DeleteEntryCallback, nullptr);
        for (const std::wstring& id : g_ids) {
            const std::wstring path = std::wstring(kAppsKey) + L"\\" + id;
            HKEY key = nullptr;
            if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) continue;
            RegDeleteKeyW(HKEY_LOCAL_MACHINE, path.c_str());
            RegCloseKey(key);
        }
    } catch (...) {
    }
}

void GetLorrowCache(wchar_t* buffer) noexcept {
    if (!buffer) return;
    // At most 259 characters are copied, so the text and its NUL fit the 260 the caller provides.
    const size_t n = g_cache.size() < kPathChars - 1 ? g_cache.size() : kPathChars - 1;
    wmemcpy(buffer, g_cache.c_str(), n);
    buffer[n] = L'\0';
}

const std::vector<std::wstring>& InstalledAppIds() { return g_ids; }
const std::wstring& GameCacheFolder() { return g_cache; }

}  // namespace aide
