/*
 * Answers server addresses and credentials from the currently selected data-server group, or from
 * built-in defaults when none is selected. Open stores the settings path, takes the channel name
 * from that file, parses the groups into a map and lets the channel pick the current one. The
 * getters look the group up again under the lock on each call, so a channel switch shows in the
 * next answer. Open has to come before use by other threads, because it writes the settings path
 * without the lock.
 */
#include "grydsettings.h"

#include <cwchar>

#include "data_folders.h"
#include "service_env.h"
#include "service_secrets.h"
#include "xmlcfg.h"

namespace gryd {
namespace {

// Placeholders of this build: an installation points the service at its servers with the
// data-server list.
const wchar_t kDefaultDataServers[] =
    L"data1.wareloom-data.invalid;data2.wareloom-data.invalid;data3.wareloom-data.invalid;"
    L"data4.wareloom-data.invalid;data5.wareloom-data.invalid;data6.wareloom-data.invalid;"
    L"data7.wareloom-data.invalid;data8.wareloom-data.invalid";
const wchar_t kDefaultUpsServer[] = L"ups.wareloom-data.invalid:8080";

// Serves as the fallback for both the user name and the password. It is evaluated before
// AnswerText runs, so the secret is read on each such call, even when a group supplies the field.
std::wstring DefaultCredential() {
    std::wstring value;
    ReadServiceSecret(L"DataServer", L"Credential", &value);
    return value;
}

// Copies a value into a 260-character field; false when it does not fit.
bool PutField(wchar_t (&field)[260], const wchar_t* value) {
    if (!value) value = L"";
    const size_t n = wcslen(value);
    // The limit leaves room for the terminator: 259 characters fit, 260 are refused and the field
    // keeps its earlier content.
    if (n > 259) return false;
    wmemcpy(field, value, n);
    field[n] = L'\0';
    return true;
}

// Tests that a pointer came back, not that the text has characters, so an attribute with an empty
// value counts as present.
bool Attribute(const xmlcfg::XmlNode* node, const wchar_t* name, const wchar_t** value) {
    return node->GetAttributeValue(name, value) && *value;
}

// One group by the rules of the list; false when it is not valid.
bool ReadGroup(const xmlcfg::XmlNode* node, DataServerGroup* group) {
    *group = DataServerGroup{};
    group->protocolType = 1;
    const wchar_t* value = nullptr;
    if (!Attribute(node, L"Name", &value) || !PutField(group->groupName, value)) return false;
    const xmlcfg::XmlNode* data = node->FindChild(L"DataServer");
    if (!data) return false;
    if (data->childCount > 0) {
        // Only the first child is used. Its GroupName must be present but is not stored; the map
        // key is the group's own Name.
        const xmlcfg::XmlNode* entry = data->children[0];
        const wchar_t *groupName, *url, *user, *password, *protocol;
        if (!Attribute(entry, L"GroupName", &groupName) || !Attribute(entry, L"ServerUrl", &url) ||
            !Attribute(entry, L"UserName", &user) || !Attribute(entry, L"Password", &password) ||
            !Attribute(entry, L"ProtocolType", &protocol))
            return false;
        if (!PutField(group->dataServerUrl, url) || !PutField(group->userName, user) ||
            !PutField(group->password, password))
            return false;
        group->protocolType = static_cast<std::int32_t>(wcstol(protocol, nullptr, 10));
    }
    const xmlcfg::XmlNode* ups = node->FindChild(L"UPSServer");
    // Returning here also skips AppDataServer, so getAppDataServer answers S_FALSE for a group
    // without UPSServer.
    if (!ups) return true;  // accepted as read so far
    if (ups->childCount == 0) return false;
    // Each child overwrites the address, so the last one before a gap stays: children with the
    // addresses a and b, then one without ServerUrl, leave b.
    for (std::int32_t i = 0; i < ups->childCount; ++i) {
        if (!Attribute(ups->children[i], L"ServerUrl", &value)) {
            if (i == 0) return false;
            break;
        }
        if (!PutField(group->upsServerUrl, value)) return false;
    }
    const xmlcfg::XmlNode* appData = node->FindChild(L"AppDataServer");
    if (appData) {
        if (!Attribute(appData, L"ServerUrl", &value) || _wcsnicmp(value, L"http://", 7) != 0 ||
            !PutField(group->appDataServerUrl, value))
            return false;
    }
    return true;
}

HRESULT PutBstr(BSTR* out, const wchar_t* text) {
    *out = SysAllocString(text);
    return *out ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

CGrydSettings::CGrydSettings() : RefCounted(0) {}
CGrydSettings::~CGrydSettings() = default;

HRESULT CGrydSettings::Open(const std::wstring& settingsPath) {
    settingsPath_ = settingsPath;
    return ReadList();
}

HRESULT CGrydSettings::ReadList() {
    const std::wstring path = LibraryFolder() + L"data_server_list.dat";
    BSTR channel = nullptr;
    getServerChannel(&channel);
    const std::wstring wanted = channel ? channel : L"auto";
    SysFreeString(channel);

    xmlcfg::PXBFFileInputStream in;
    if (!in.Open(path.c_str())) return E_FAIL;
    document_.Clear();
    if (!document_.Load(in)) return E_FAIL;
    const xmlcfg::XmlNode* top = document_.GetRoot() ? document_.GetRoot()->FindChild(L"ServerChannels") : nullptr;
    if (!top || top->childCount == 0) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(lock_);
    for (std::int32_t i = 0; i < top->childCount; ++i) {
        DataServerGroup group;
        // An invalid group ends the read before a current group is chosen. The groups already in
        // the map can still be selected through setServerChannel. Of two groups with the same name
        // the first is kept.
        if (!ReadGroup(top->children[i], &group)) return E_FAIL;
        groups_.emplace(group.groupName, group);
    }
    auto it = groups_.find(wanted);
    current_ = it == groups_.end() ? std::wstring() : wanted;
    return S_OK;
}

// The field function returns a pointer into the map entry, so the copy is made while the lock is
// held. A selected group with an empty field answers an empty string, not the fallback.
template <class Field>
HRESULT CGrydSettings::AnswerText(BSTR* out, Field field, const std::wstring& fallback) {
    if (!out) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(lock_);
    auto it = current_.empty() ? groups_.end() : groups_.find(current_);
    return PutBstr(out, it == groups_.end() ? fallback.c_str() : field(it->second));
}

STDMETHODIMP CGrydSettings::getDataServer(BSTR* out) {
    return AnswerText(out, [](const DataServerGroup& g) { return g.dataServerUrl; }, kDefaultDataServers);
}

STDMETHODIMP CGrydSettings::getUpsServer(BSTR* out) {
    return AnswerText(out, [](const DataServerGroup& g) { return g.upsServerUrl; }, kDefaultUpsServer);
}

STDMETHODIMP CGrydSettings::getAppDataServer(BSTR* out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    std::lock_guard<std::mutex> hold(lock_);
    auto it = current_.empty() ? groups_.end() : groups_.find(current_);
    if (it == groups_.end() || !it->second.appDataServerUrl[0]) return S_FALSE;
    return PutBstr(out, it->second.appDataServerUrl);
}

STDMETHODIMP CGrydSettings::getUserName(BSTR* out) {
    return AnswerText(out, [](const DataServerGroup& g) { return g.userName; }, DefaultCredential());
}

STDMETHODIMP CGrydSettings::getPassword(BSTR* out) {
    return AnswerText(out, [](const DataServerGroup& g) { return g.password; }, DefaultCredential());
}

STDMETHODIMP CGrydSettings::getProtocolType(int* out) {
    if (!out) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(lock_);
    auto it = current_.empty() ? groups_.end() : groups_.find(current_);
    *out = it == groups_.end() ? 1 : it->second.protocolType;
    return S_OK;
}

STDMETHODIMP CGrydSettings::getEnableDataSync(int* out) {
    if (out) *out = 1;
    return S_FALSE;
}

STDMETHODIMP CGrydSettings::setEnableDataSync(int value) {
    wchar_t text[16];
    _snwprintf(text, 15, L"%d", value);
    // _snwprintf writes no terminator when the text fills the count. The longest int, -2147483648,
    // takes 11 characters and fits.
    text[15] = L'\0';
    WritePrivateProfileStringW(L"GRYD", L"EnableDataSync", text, settingsPath_.c_str());
    return S_OK;
}

STDMETHODIMP CGrydSettings::getServerChannel(BSTR* out) {
    if (!out) return E_INVALIDARG;
    wchar_t value[260] = {};
    // The marker as default tells a missing key from an empty one: the first is answered as auto,
    // the second as an empty string.
    GetPrivateProfileStringW(L"GRYD", L"ServerChannel", kMissingValueMarker, value, 260, settingsPath_.c_str());
    return PutBstr(out, wcscmp(value, kMissingValueMarker) == 0 ? L"auto" : value);
}

bool CGrydSettings::SelectGroup(const std::wstring& name) {
    std::lock_guard<std::mutex> hold(lock_);
    const bool found = groups_.count(name) != 0;
    current_ = found ? name : std::wstring();
    return found;
}

STDMETHODIMP CGrydSettings::setServerChannel(BSTR channel) {
    if (!channel) return E_INVALIDARG;
    const std::wstring name(channel, SysStringLen(channel));
    SysFreeString(channel);
    // For an unknown name the selection is already cleared here, so the getters turn to their
    // defaults, while the settings file keeps the old channel for the next Open.
    if (!SelectGroup(name)) return E_INVALIDARG;
    WritePrivateProfileStringW(L"GRYD", L"ServerChannel", name.c_str(), settingsPath_.c_str());
    return S_OK;
}

STDMETHODIMP CGrydSettings::getServerGroupCount(int* out) {
    if (!out) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(lock_);
    *out = static_cast<int>(groups_.size());
    return S_OK;
}

STDMETHODIMP CGrydSettings::getServerGroups(DataServerGroup* groups, int count) {
    if (!groups) return E_INVALIDARG;
    std::lock_guard<std::mutex> hold(lock_);
    // The count must match exactly; a larger buffer is refused too. The groups come out in the
    // map's order, sorted by name.
    if (count < 0 || static_cast<size_t>(count) != groups_.size()) return E_OUTOFMEMORY;
    for (const auto& entry : groups_) *groups++ = entry.second;
    return S_OK;
}

}  // namespace gryd
