/*
 * Holds text and path helpers and the service's one way to the Windows shell. Callers reach the
 * shell through Shell(), which gives the system's object unless SetShellSeam has put another in
 * its place. IsFolderShownInShellWindow joins the two halves: it takes the window addresses from
 * the seam, turns each into a path and applies the folder match rule of IsPathSameOrBelow.
 */
#include "shared_helpers.h"

#include <exdisp.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <cstdio>

namespace gryd {
namespace {

class SystemShell final : public ShellSeam {
public:
    void NotifyAssocChanged() override { SHChangeNotify(SHCNE_ASSOCCHANGED, SHCNF_IDLIST, nullptr, nullptr); }

    std::vector<std::wstring> OpenWindowLocations() override {
        std::vector<std::wstring> out;
        IShellWindows* windows = nullptr;
        // Needs COM initialised on the calling thread; on failure the caller gets an empty list,
        // as if no window were open.
        if (FAILED(CoCreateInstance(CLSID_ShellWindows, nullptr, CLSCTX_ALL, IID_IShellWindows,
                                    reinterpret_cast<void**>(&windows))))
            return out;
        long count = 0;
        windows->get_Count(&count);
        for (long i = 0; i < count; ++i) {
            VARIANT index;
            VariantInit(&index);
            index.vt = VT_I4;
            index.lVal = i;
            IDispatch* item = nullptr;
            // A window may close after the count was taken, so an index can come back without an
            // object.
            if (FAILED(windows->Item(index, &item)) || !item) continue;
            IWebBrowser2* browser = nullptr;
            if (SUCCEEDED(item->QueryInterface(IID_IWebBrowser2, reinterpret_cast<void**>(&browser)))) {
                BSTR location = nullptr;
                if (SUCCEEDED(browser->get_LocationURL(&location)) && location)
                    out.emplace_back(location, SysStringLen(location));
                SysFreeString(location);
                browser->Release();
            }
            item->Release();
        }
        windows->Release();
        return out;
    }
};

SystemShell g_systemShell;
// Never null: SetShellSeam puts the system's object back instead.
ShellSeam* g_shell = &g_systemShell;

bool IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

}  // namespace

std::wstring GuidToString(const GUID& id) {
    // The text takes 36 characters and the terminator.
    wchar_t text[40];
    swprintf(text, 40, L"%08lX-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", static_cast<unsigned long>(id.Data1),
             id.Data2, id.Data3, id.Data4[0], id.Data4[1], id.Data4[2], id.Data4[3], id.Data4[4], id.Data4[5],
             id.Data4[6], id.Data4[7]);
    return text;
}

std::string UrlEncode(const wchar_t* text) {
    std::string out;
    if (!text || !*text) return out;
    const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    // The count includes the terminator, so 1 means that there is no text.
    if (n <= 1) return out;
    std::string utf8(static_cast<size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &utf8[0], n, nullptr, nullptr);
    static const char kHex[] = "0123456789ABCDEF";
    // Unsigned, so that the shift gives 0 to 15 for bytes from 0x80 on too: the bytes C3 A9 become
    // "%C3%A9".
    for (unsigned char c : utf8) {
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '/' || c == '.') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

bool FullPath(const std::wstring& path, std::wstring* out) {
    wchar_t buffer[MAX_PATH * 2];
    const DWORD n = GetFullPathNameW(path.c_str(), MAX_PATH * 2, buffer, nullptr);
    // When the buffer is too small, the result is the size needed, not the length written.
    if (n == 0 || n >= MAX_PATH * 2) return false;
    out->assign(buffer, n);
    for (wchar_t& c : *out)
        if (c == L'/') c = L'\\';
    while (out->size() > 3 && out->back() == L'\\') out->pop_back();
    return true;
}

bool IsPathSameOrBelow(const wchar_t* folder, const wchar_t* path) {
    if (!folder || !path || !*folder) return false;
    size_t n = wcslen(folder);
    if (n > 1 && IsSeparator(folder[n - 1])) --n;
    const size_t m = wcslen(path);
    if (m < n || _wcsnicmp(folder, path, n) != 0) return false;
    // The character after the folder must be a separator: "C:\Games" matches "C:\Games\Demo" but
    // not "C:\Games2".
    return m == n || IsSeparator(path[n]);
}

void ShellSeam::OpenFolder(const std::wstring& folder) {
    ShellExecuteW(nullptr, L"open", folder.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

namespace {
bool FolderPath(int csidl, std::wstring* out) {
    wchar_t path[MAX_PATH];
    if (FAILED(SHGetFolderPathW(nullptr, csidl, nullptr, SHGFP_TYPE_CURRENT, path)) || !*path) return false;
    out->assign(path);
    return true;
}
}  // namespace

bool ShellSeam::DesktopFolder(std::wstring* out) { return FolderPath(CSIDL_DESKTOPDIRECTORY, out); }
bool ShellSeam::ProgramsFolder(std::wstring* out) { return FolderPath(CSIDL_PROGRAMS | CSIDL_FLAG_CREATE, out); }

void ShellSeam::NotifyPathChanged(const std::wstring& path) {
    // SHCNF_PATHW says that the item is a path, and SHCNF_FLUSH makes the call return only once
    // the event has been delivered.
    SHChangeNotify(SHCNE_ALLEVENTS, SHCNF_PATHW | SHCNF_FLUSH, path.c_str(), nullptr);
}

ShellSeam& Shell() { return *g_shell; }
void SetShellSeam(ShellSeam* seam) { g_shell = seam ? seam : &g_systemShell; }

int IsFolderShownInShellWindow(const wchar_t* folder) {
    if (!folder || !*folder) return 0;
    for (const std::wstring& location : Shell().OpenWindowLocations()) {
        wchar_t local[MAX_PATH * 2];
        DWORD size = MAX_PATH * 2;
        // An address that is no file URL has no local path and is passed over.
        if (FAILED(PathCreateFromUrlW(location.c_str(), local, &size, 0))) continue;
        if (IsPathSameOrBelow(folder, local)) return 1;
    }
    return 0;
}

}  // namespace gryd
