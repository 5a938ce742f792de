// CGrydSettings: the service's settings file (setting.ini, [GRYD]) and the list of
// data-server groups (data_server_list.dat beside the library, always a PXBF stream).
// The group map is read once at Open and never changes; only the current group does.
#pragma once
#include <map>
#include <mutex>
#include <string>

#include "com_object.h"
#include "gryd_core.h"
#include "xml_document.h"

namespace gryd {

class CGrydSettings final : public wlcom::RefCounted<CGrydSettings, IGrydSettings> {
public:
    CGrydSettings();
    CGrydSettings(const CGrydSettings&) = delete;
    CGrydSettings& operator=(const CGrydSettings&) = delete;

    // Keeps the settings file's path and reads the list; S_OK, E_FAIL (no list, or a group
    // that is not valid: those before it are kept) or E_INVALIDARG (no groups element).
    HRESULT Open(const std::wstring& settingsPath);

    bool Answers(REFIID iid) const { return IsEqualIID(iid, IID_IGrydSettings); }

    STDMETHODIMP getDataServer(BSTR* out) override;
    STDMETHODIMP getUpsServer(BSTR* out) override;
    STDMETHODIMP getAppDataServer(BSTR* out) override;
    STDMETHODIMP getUserName(BSTR* out) override;
    STDMETHODIMP getPassword(BSTR* out) override;
    STDMETHODIMP getProtocolType(int* out) override;
    STDMETHODIMP getEnableDataSync(int* out) override;
    STDMETHODIMP setEnableDataSync(int value) override;
    STDMETHODIMP getServerChannel(BSTR* out) override;
    STDMETHODIMP setServerChannel(BSTR channel) override;
    STDMETHODIMP getServerGroupCount(int* out) override;
    STDMETHODIMP getServerGroups(DataServerGroup* groups, int count) override;

private:
    friend class wlcom::RefCounted<CGrydSettings, IGrydSettings>;
    ~CGrydSettings();
    HRESULT ReadList();
    // Selects the group of that name; false (and none selected) when there is none.
    bool SelectGroup(const std::wstring& name);
    template <class Field>
    HRESULT AnswerText(BSTR* out, Field field, const std::wstring& fallback);

    std::wstring settingsPath_;
    std::map<std::wstring, DataServerGroup> groups_;
    std::wstring current_;  // empty: no group selected
    xmlcfg::XmlDocument document_;
    std::mutex lock_;
};

}  // namespace gryd
