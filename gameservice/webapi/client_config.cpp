/*
 * Answers lookups in two client files that are handled differently. update.cfg is parsed once into
 * a process-wide document and then served from memory under a lock, while the proxy values are
 * fetched from server_option.ini on each call. ReadProxySetting joins the single-key proxy readers
 * into one value for the transfers and leaves the proxy off as soon as a needed key is missing.
 */
#include "client_config.h"

#include <windows.h>

#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <new>

#include "data_folders.h"
#include "service_env.h"
#include "pxbf_permutation.h"
#include "xmlcfg.h"

namespace gryd {
namespace {

// Passed as the default to GetPrivateProfileStringW: getting it back means the key is absent,
// which keeps a missing key apart from one that is present but empty.
const wchar_t kProxyMarker[] = L"QMB(*#2$24@&#";

// The document of update.cfg, shared by every thread. The lock covers the first load
// and the lookups, so that two threads never load it at once.
std::mutex g_updateCfgLock;
xmlcfg::XmlDocument* g_updateCfg = nullptr;
bool g_updateCfgLoaded = false;

// The caller holds g_updateCfgLock. A failure is not remembered, so the next query tries again,
// and the document object made by a failed try is cleared and reused.
bool LoadUpdateCfg() {
    if (g_updateCfgLoaded) return true;
    const std::wstring path = LibraryFolder() + L"update.cfg";
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return false;
    if (!g_updateCfg) g_updateCfg = new (std::nothrow) xmlcfg::XmlDocument();
    if (!g_updateCfg) return false;
    bool loaded = false;
    // The header, not the file name, picks the stream; both kinds feed the same Load.
    if (HasPxbfHeader(path.c_str())) {
        xmlcfg::PXBFFileInputStream in;
        loaded = in.Open(path.c_str()) && g_updateCfg->Load(in);
    } else {
        xmlcfg::FileInputStream in;
        loaded = in.Open(path.c_str()) && g_updateCfg->Load(in);
    }
    if (!loaded) {
        g_updateCfg->Clear();
        return false;
    }
    g_updateCfgLoaded = true;
    return true;
}

bool ReadProxyValue(const wchar_t* key, std::wstring* out) {
    out->clear();
    std::wstring path;
    if (!CommonDataFilePath(&path, L"server_option.ini")) return false;
    if (GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) CreateParentDirectory(path.c_str());
    // Room for 259 characters and the terminator; a longer value is cut.
    wchar_t value[260] = {};
    GetPrivateProfileStringW(L"Proxy", key, kProxyMarker, value, 260, path.c_str());
    if (wcscmp(value, kProxyMarker) == 0) return false;
    out->assign(value);
    return true;
}

bool ReadProxyInt(const wchar_t* key, int* out) {
    if (!out) return false;
    *out = 0;
    std::wstring text;
    if (!ReadProxyValue(key, &text)) return false;
    *out = static_cast<int>(wcstol(text.c_str(), nullptr, 10));
    return true;
}

int ReadProxyText(const wchar_t* key, std::wstring* out) {
    if (!out) return 0;
    ReadProxyValue(key, out);
    return static_cast<int>(out->size());
}

}  // namespace

bool HasPxbfHeader(const wchar_t* path) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    std::uint8_t head[xmlcfg::pxbf::kHeaderSize] = {};
    DWORD got = 0;
    // A file shorter than the header reads fewer bytes and counts as having none.
    const bool read = ReadFile(file, head, sizeof head, &got, nullptr) && got == sizeof head;
    CloseHandle(file);
    return read && xmlcfg::pxbf::IsHeader(head);
}

bool ReadUpdateCfg(const wchar_t* defaultText, std::wstring* out, const wchar_t* element, const wchar_t* attribute) {
    if (!out) return false;
    out->assign(defaultText ? defaultText : L"");
    if (!element || !attribute) return false;
    std::lock_guard<std::mutex> hold(g_updateCfgLock);
    if (!LoadUpdateCfg()) return false;
    xmlcfg::XmlNode* root = g_updateCfg->GetRoot();
    xmlcfg::XmlNode* top = root ? root->FindChild(L"update_cfg") : nullptr;
    xmlcfg::XmlNode* node = top ? top->FindChild(element) : nullptr;
    const wchar_t* value = nullptr;
    if (!node || !node->GetAttributeValue(attribute, &value) || !value) return false;
    // Copied while the lock is held, because `value` points to text obtained from the shared
    // document.
    out->assign(value);
    return true;
}

bool ReadProxyType(int* out) { return ReadProxyInt(L"ProxyType", out); }
int ReadProxyServer(std::wstring* out) { return ReadProxyText(L"ProxyServer", out); }
bool ReadProxyPort(int* out) { return ReadProxyInt(L"ProxyPort", out); }
int ReadProxyUserName(std::wstring* out) { return ReadProxyText(L"ProxyUserName", out); }
int ReadProxyPassword(std::wstring* out) { return ReadProxyText(L"ProxyPassword", out); }

ProxySetting ReadProxySetting() {
    ProxySetting setting;
    int type = 0, port = 0;
    std::wstring server;
    // Type 0 switches the proxy off even when a server is set.
    if (!ReadProxyType(&type) || type == 0 || ReadProxyServer(&server) == 0 || !ReadProxyPort(&port)) return setting;
    wchar_t address[300];
    _snwprintf(address, 299, L"%s:%d", server.c_str(), port);
    // _snwprintf adds no terminator when the text fills the limit. The longest case here is 259 +
    // 1 + 11 = 271 characters.
    address[299] = L'\0';
    setting.use = true;
    setting.http = type == 1;
    setting.address = ToAnsi(address, static_cast<int>(wcslen(address)));
    std::wstring user, password;
    if (ReadProxyUserName(&user) > 0 && ReadProxyPassword(&password) > 0) {
        const std::wstring joined = user + L":" + password;
        setting.credentials = ToAnsi(joined.c_str(), static_cast<int>(joined.size()));
    }
    return setting;
}

}  // namespace gryd
