/*
 * Holds named settings, each with a default and a user value, between an XML file and its callers.
 * LoadSetting must come first: it remembers the path and fills the map, and the setters ignore
 * names that are not in it. Getters prefer the user value, and setters change memory only.
 * SaveSetting then passes the cache path to the client and the registry history before it writes
 * the values back to the file.
 */
#include "engine_settings.h"
#include "lw_caller.h"
#include "machine_registry.h"
#include "xmlcfg.h"
#include <cwchar>

const wchar_t CShelvantSettingD::kHistoryValue[] = L"cache_path_history";

namespace {

constexpr size_t kMaxPath = 259;  // characters handed out, as the callers' buffers hold

bool LoadDocument(const std::wstring& path, xmlcfg::XmlDocument& document) {
    xmlcfg::PXBFFileInputStream stream;
    return stream.Open(path.c_str()) && document.Load(stream, nullptr, 0, L"..");
}

std::wstring Cut(std::wstring text) {
    if (text.size() > kMaxPath) text.resize(kMaxPath);
    return text;
}

}  // namespace

void CShelvantSettingD::LoadSetting(const wchar_t* path) {
    if (!path || GetFileAttributesW(path) == INVALID_FILE_ATTRIBUTES) return;
    // Remembered before parsing, so a file that fails to load here is still the one a later save
    // parses and updates.
    path_ = path;
    xmlcfg::XmlDocument document;
    if (!LoadDocument(path_, document)) return;
    const xmlcfg::XmlNode* setting = document.GetRoot()->FindChild(L"setting");
    if (!setting) return;
    for (int32_t i = 0; i < setting->childCount; ++i) {
        const xmlcfg::XmlNode* child = setting->children[i];
        const wchar_t* defaultValue = nullptr;
        const wchar_t* userValue = nullptr;
        // An element lacking either attribute is left out of the map, so its setter has no effect
        // and a save does not touch it.
        if (!child->GetAttributeValue(L"default", &defaultValue) || !child->GetAttributeValue(L"user", &userValue))
            continue;
        values_[child->name] = SettingValue{defaultValue, userValue};
    }
}

unsigned long CShelvantSettingD::GetTaskCount() const {
    auto it = values_.find(L"task");
    if (it == values_.end()) return 5;
    // The user value wins unless empty. Text that does not start with a number yields 0, while 5
    // is returned only when the setting is absent.
    const std::wstring& text = it->second.userValue.empty() ? it->second.defaultValue : it->second.userValue;
    return wcstoul(text.c_str(), nullptr, 10);
}

void CShelvantSettingD::SetTaskCount(unsigned long count) {
    // A count above 100 is ignored and the old value stays.
    if (count > 100) return;
    auto it = values_.find(L"task");
    if (it == values_.end()) return;
    it->second.userValue = std::to_wstring(count);
}

std::wstring CShelvantSettingD::GetCachePath() {
    auto it = values_.find(L"cache");
    if (it == values_.end()) return L"";
    if (!it->second.userValue.empty()) return Cut(it->second.userValue);
    return GetDefaultCachePath();
}

void CShelvantSettingD::SetCachePath(const wchar_t* path) {
    auto it = values_.find(L"cache");
    if (!path || it == values_.end()) return;
    it->second.userValue = path;
}

std::wstring CShelvantSettingD::GetDefaultCachePath() {
    auto it = values_.find(L"cache");
    if (it == values_.end()) return L"";
    if (it->second.defaultValue.empty()) {
        wchar_t folder[260] = L"";
        // The buffer starts empty, so without a client the default stays empty and the next call
        // asks again.
        if (CLWCaller* client = CLWCaller::GetInstance()) client->GetCachePath(folder, 260);
        it->second.defaultValue = folder;  // reaches the file at the next save
    }
    return Cut(it->second.defaultValue);
}

void CShelvantSettingD::SaveSetting() {
    RecordCachePathHistory();
    WriteSettingFile();
}

void CShelvantSettingD::RecordCachePathHistory() {
    auto it = values_.find(L"cache");
    if (it == values_.end() || it->second.userValue.empty()) return;
    const SettingValue& cache = it->second;
    // Comes before the history check, so the client gets the path even when the history already
    // lists it.
    if (CLWCaller* client = CLWCaller::GetInstance()) client->SetCachePath(cache.userValue.c_str());
    // Read whole, however long it has grown: a history cut to a buffer would be written
    // back shortened.
    std::wstring history;
    ReadMachineString(kProductKeyPath, kHistoryValue, &history);
    std::wstring updated;
    // With user path "D:\B", a history of "C:\A" becomes "C:\A;D:\B"; an empty history with
    // default "C:\A" becomes "D:\B;C:\A".
    if (!history.empty()) {
        if (history.find(cache.userValue) != std::wstring::npos) return;
        updated = history + L";" + cache.userValue;
    } else {
        updated = cache.userValue;
        // An empty default would leave an empty entry behind.
        if (!cache.defaultValue.empty() && cache.defaultValue != cache.userValue) updated += L";" + cache.defaultValue;
    }
    WriteMachineString(kProductKeyPath, kHistoryValue, updated);
}

bool CShelvantSettingD::WriteSettingFile() {
    if (path_.empty()) return false;
    xmlcfg::XmlDocument document;
    // The file is parsed again and only the two attributes of known settings are changed, so its
    // other elements are carried over. Settings missing from the file are not added.
    if (!LoadDocument(path_, document)) return false;
    xmlcfg::XmlNode* setting = document.GetRoot()->FindChild(L"setting");
    if (!setting) return false;
    for (const auto& entry : values_) {
        xmlcfg::XmlNode* child = setting->FindChild(entry.first.c_str());
        if (!child) continue;
        child->SetAttribute(L"default", entry.second.defaultValue.c_str());
        child->SetAttribute(L"user", entry.second.userValue.c_str());
    }
    // Written beside the file and renamed over it, so that a failed write never leaves
    // a settings file cut short.
    const std::wstring temporary = path_ + L".new";
    {
        xmlcfg::PXBFFileOutputStream stream;
        if (!stream.Open(temporary.c_str())) return false;
        const bool saved = document.Save(stream);
        // Close runs first, whatever Save returned: buffered data may fail to be written only
        // then, and the file must be closed before it can be deleted.
        if (!stream.Close() || !saved) {
            DeleteFileW(temporary.c_str());
            return false;
        }
    }
    // The stream's scope has ended, so the file is no longer held open. Both names share a folder,
    // so this is a rename within one volume; write-through makes the call wait until the move has
    // reached the disk.
    if (!MoveFileExW(temporary.c_str(), path_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}
