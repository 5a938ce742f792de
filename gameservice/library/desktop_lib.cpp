/*
 * Keeps a list of app id and target pairs in memory and stores it as XML under
 * DesktopLib/GameList. Load fills the list from the file, the app methods change only the memory,
 * and Save, which the destructor also calls, rewrites the stored list. Load has to come first
 * because it sets the path, and without a path Save fails. Threads share the list through a mutex,
 * while processes take turns at the file through a named event.
 */
#include "desktop_lib.h"

#include <cwchar>
#include <cwctype>

#include "data_folders.h"
#include "shared_event.h"
#include "xmlcfg.h"

namespace gryd {

// The Global prefix makes the event visible to processes in all sessions, which may be writing the
// same file.
const wchar_t kDesktopLibEvent[] = L"Global\\LW_DESKTOPLIB_EVENT_{340FAF72-98FF-4b14-885C-2582D31480CA}";

namespace {

bool SameText(const std::wstring& a, const wchar_t* b) { return _wcsicmp(a.c_str(), b) == 0; }

}  // namespace

DesktopLib::DesktopLib() = default;

// The result is dropped here, so a caller that must know whether the file was written has to call
// Save itself.
DesktopLib::~DesktopLib() { Save(); }

// S_FALSE means that no complete list was read. The path is kept even then, so a later Save can
// create the file.
HRESULT DesktopLib::Load(const wchar_t* hostName, const wchar_t* path) {
    hostName_ = hostName ? hostName : L"";
    path_ = path ? path : L"";
    if (path_.empty()) return S_FALSE;
    if (GetFileAttributesW(path_.c_str()) == INVALID_FILE_ATTRIBUTES) CreateParentDirectory(path_.c_str());
    xmlcfg::FileInputStream in;
    if (!in.Open(path_.c_str())) return S_FALSE;
    document_.Clear();
    if (!document_.Load(in)) {
        document_.Clear();  // a damaged file counts as absent
        return S_FALSE;
    }
    const xmlcfg::XmlNode* top = document_.GetRoot() ? document_.GetRoot()->FindChild(L"DesktopLib") : nullptr;
    const xmlcfg::XmlNode* list = top ? top->FindChild(L"GameList") : nullptr;
    if (!list) return S_FALSE;
    const wchar_t* value = nullptr;
    // A missing version gives -1, while text that does not start with a number gives 0.
    version_ = list->GetAttributeValue(L"Version", &value) && value ? static_cast<int>(wcstol(value, nullptr, 10)) : -1;
    for (std::int32_t i = 0; i < list->childCount; ++i) {
        const xmlcfg::XmlNode* item = list->children[i];
        const wchar_t* id = nullptr;
        const wchar_t* target = nullptr;
        // An item without an id ends the load, and the entries read before it stay in the list. An
        // item without a target is only skipped.
        if (!item->GetAttributeValue(L"AppID", &id) || !id) return S_FALSE;
        std::wstring upper(id, wcsnlen(id, 259));
        for (wchar_t& c : upper) c = static_cast<wchar_t>(towupper(c));
        if (!item->GetAttributeValue(L"Target", &target) || !target) continue;
        // The match is case-sensitive: "Game_desk" is kept and "Game_DESK" is skipped.
        if (!wcsstr(target, L"_desk")) continue;
        std::lock_guard<std::mutex> hold(lock_);
        entries_.push_back({upper, target});
    }
    return S_OK;
}

HRESULT DesktopLib::CopyApps(std::vector<DesktopLibEntry>* out) {
    if (!out) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(lock_);
    *out = entries_;
    return S_OK;
}

// Takes the entries as they are, without AddApp's checks for duplicates and for "_desk".
HRESULT DesktopLib::ReplaceApps(const std::vector<DesktopLibEntry>& entries) {
    std::lock_guard<std::mutex> hold(lock_);
    entries_ = entries;
    return S_OK;
}

HRESULT DesktopLib::AddApp(const wchar_t* appId, const wchar_t* target) {
    if (!appId || !target) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(lock_);
    // Id and target must both match, ignoring case, so one app may have several targets.
    for (const DesktopLibEntry& entry : entries_)
        if (SameText(entry.appId, appId) && SameText(entry.target, target)) return S_FALSE;
    // A target without "_desk" is not added, yet the result is still S_OK.
    if (wcsstr(target, L"_desk")) entries_.push_back({appId, target});
    return S_OK;
}

HRESULT DesktopLib::RemoveApp(const wchar_t* appId, const wchar_t* target) {
    if (!appId || !target) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(lock_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (SameText(it->appId, appId) && SameText(it->target, target)) {
            entries_.erase(it);
            return S_OK;
        }
    }
    return S_FALSE;
}

HRESULT DesktopLib::Save() {
    bool existed = false;
    HANDLE event = OpenOrCreateSharedEvent(kDesktopLibEvent, false, &existed);
    // Another writer holds the file: let it finish, but wait no longer than 3 s.
    if (event && existed) WaitForSingleObject(event, 3000);
    // Marks the file as busy for other writers until SetEvent below. Without an event the save
    // goes on unguarded.
    if (event) ResetEvent(event);

    HRESULT result = E_FAIL;
    if (!path_.empty()) {
        std::vector<DesktopLibEntry> entries;
        // Works on a copy, so the mutex is not held during the slow file work.
        CopyApps(&entries);
        xmlcfg::XmlNode* root = document_.GetRoot();
        xmlcfg::XmlNode* top = root ? root->FindChild(L"DesktopLib") : nullptr;
        if (root && !top) top = root->AddChild(L"DesktopLib");
        if (top) {
            // Only the DesktopLib node is rebuilt; other nodes below the root are written back as
            // loaded.
            top->ClearChildren();
            xmlcfg::XmlNode* list = top->AddChild(L"GameList");
            bool built = list && list->AddAttributeValue(L"Version", L"1");
            for (const DesktopLibEntry& entry : entries) {
                xmlcfg::XmlNode* item = built ? list->AddChild(L"Item") : nullptr;
                // One failed node makes `built` false for all later rounds, so a partial list is
                // not written.
                built = item && item->AddAttributeValue(L"AppID", entry.appId.c_str()) &&
                        item->AddAttributeValue(L"Target", entry.target.c_str());
            }
            // A temporary name per process: two writers that stopped waiting never share one.
            wchar_t suffix[32];
            _snwprintf(suffix, 31, L".%lu.tmp", GetCurrentProcessId());
            suffix[31] = L'\0';
            const std::wstring temporary = path_ + suffix;
            bool written = false;
            if (built) {
                CreateParentDirectory(path_.c_str());
                xmlcfg::FileOutputStream out;
                // Close counts too: data may fail to reach the disk only then, and the file must
                // be closed before it is moved.
                written = out.Open(temporary.c_str()) && document_.Save(out) && out.Close();
            }
            // The temporary file lies beside the target, so the move is a rename that replaces the
            // old file in one step. If anything fails before that, the old file stays as it was.
            if (written && MoveFileExW(temporary.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING)) {
                result = S_OK;
            } else {
                DeleteFileW(temporary.c_str());
            }
        }
    }
    if (event) {
        // Signalled after a failure as well, or the next writer would wait its full 3 s.
        SetEvent(event);
        CloseHandle(event);
    }
    return result;
}

}  // namespace gryd
