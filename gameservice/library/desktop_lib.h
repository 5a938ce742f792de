// DesktopLib: the applications the user keeps on the desktop (id and a shortcut target
// whose name carries "_desk"), kept in desktoplib.xml of the host folder. Processes that
// write the file take turns through a named event; the file is written to a temporary
// name and renamed over the old one.
#pragma once
#include <windows.h>

#include <mutex>
#include <string>
#include <vector>

#include "xml_document.h"

namespace gryd {

struct DesktopLibEntry {
    std::wstring appId;
    std::wstring target;
};

// The name of the writers' event (before the test suffix).
extern const wchar_t kDesktopLibEvent[];

class DesktopLib {
public:
    DesktopLib();
    ~DesktopLib();  // saves the file
    DesktopLib(const DesktopLib&) = delete;
    DesktopLib& operator=(const DesktopLib&) = delete;

    // S_OK when the list was read, S_FALSE otherwise (missing file, no "DesktopLib" or
    // "GameList", an item without "AppID": the items before it are kept).
    HRESULT Load(const wchar_t* hostName, const wchar_t* path);
    HRESULT CopyApps(std::vector<DesktopLibEntry>* out);
    HRESULT ReplaceApps(const std::vector<DesktopLibEntry>& entries);
    // S_FALSE when an equal entry (case-insensitive) is present; a target without "_desk"
    // changes nothing.
    HRESULT AddApp(const wchar_t* appId, const wchar_t* target);
    // S_OK when an entry was removed, S_FALSE when none matched.
    HRESULT RemoveApp(const wchar_t* appId, const wchar_t* target);
    HRESULT Save();

    int Version() const { return version_; }

private:
    std::wstring path_;
    std::wstring hostName_;
    xmlcfg::XmlDocument document_;
    std::vector<DesktopLibEntry> entries_;
    std::mutex lock_;
    int version_ = -1;
};

}  // namespace gryd
