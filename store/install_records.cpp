/*
 * Keeps the records of installed items: the id list in install.dat, the app.dsc description and
 * registry values. Each InstallDat operation holds one shared lock while it loads the whole
 * document, and a change is saved before the lock is released, so two threads cannot undo each
 * other's work. Both files are written under a ".new" name and then moved over the real one. The
 * registry functions open and close their key within each call and return the Windows error code.
 */
#include "install_records.h"

#include "machine_value_path.h"

#include "pxbf_streams.h"
#include "xml_document.h"

namespace {

// Created at first use and never deleted, so the lock stays valid for threads that still run while
// the program ends.
CRITICAL_SECTION* FileLock() {
    static CRITICAL_SECTION* lock = [] {
        auto* cs = new CRITICAL_SECTION;
        InitializeCriticalSection(cs);
        return cs;
    }();
    return lock;
}

class Hold {
public:
    Hold() { EnterCriticalSection(FileLock()); }
    ~Hold() { LeaveCriticalSection(FileLock()); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
};

// Another thread or process (an installer plug-in reading the list, a virus scanner) can
// hold the file for a moment: a replace that meets it is tried again instead of losing the
// change.
const int kReplaceTries = 40;
// Forty tries have 39 pauses between them, so a file that stays held costs about one second (39 *
// 25 = 975 ms) before the replace gives up. InstallDat's callers hold the file lock during that
// time.
const DWORD kReplacePauseMs = 25;

// Only these errors are worth another try; with others ReplaceHeldFile returns at once. Access
// denied can also mean missing rights, and then all the tries are used up.
bool HeldByOther(DWORD error) {
    return error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
}

bool ReplaceHeldFile(const std::wstring& from, const std::wstring& to) {
    for (int attempt = 1;; ++attempt) {
        if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return true;
        if (attempt == kReplaceTries || !HeldByOther(GetLastError())) return false;
        Sleep(kReplacePauseMs);
    }
}

bool LoadDocument(const std::wstring& path, xmlcfg::XmlDocument* doc) {
    xmlcfg::PXBFFileInputStream in;
    if (!in.Open(path.c_str())) return false;
    const bool ok = doc->Load(in, nullptr, 0, L"..");
    in.Close();
    return ok;
}

// Saves beside the file and renames over it: a write that fails half-way leaves the old
// list whole.
bool SaveDocument(const std::wstring& path, const xmlcfg::XmlDocument& doc) {
    const std::wstring tmp = path + L".new";
    {
        xmlcfg::PXBFFileOutputStream out;
        if (!out.Open(tmp.c_str())) return false;
        const bool saved = doc.Save(out);
        // Close comes first in the condition so that it runs even after a failed Save: the file
        // has to be closed before it is deleted. A failure of either one discards the new file.
        if (!out.Close() || !saved) {
            DeleteFileW(tmp.c_str());
            return false;
        }
    }
    if (!ReplaceHeldFile(tmp, path)) {
        DeleteFileW(tmp.c_str());
        return false;
    }
    return true;
}

// Compares without regard to case; a missing or empty id matches nothing.
bool IdOf(const xmlcfg::XmlNode* node, const std::wstring& id) {
    const wchar_t* v = nullptr;
    return node->GetAttributeValue(L"id", &v) && v && *v && _wcsicmp(v, id.c_str()) == 0;
}

// Goes through the source once, so the ampersand of an added entity is not escaped again.
// Apostrophes stay as they are, since AppDscText puts its values in double quotes.
void AppendEscaped(std::wstring& out, const std::wstring& value) {
    for (wchar_t c : value) {
        switch (c) {
        case L'&':
            out += L"&amp;";
            break;
        case L'<':
            out += L"&lt;";
            break;
        case L'>':
            out += L"&gt;";
            break;
        case L'"':
            out += L"&quot;";
            break;
        default:
            out += c;
            break;
        }
    }
}

}  // namespace

InstallDat::InstallDat(const std::wstring& programFolder) : path_(programFolder + L"\\data\\install.dat") {}

// True means that the id is in the file, whether it was added now or stood there before; in the
// second case nothing is written. A missing file starts a new list.
bool InstallDat::AddSoft(const std::wstring& id) {
    if (id.empty()) return false;
    Hold hold;
    xmlcfg::XmlDocument doc;
    if (GetFileAttributesW(path_.c_str()) == INVALID_FILE_ATTRIBUTES) {
        doc.GetRoot()->AddChild(L"install");
    } else if (!LoadDocument(path_, &doc)) {
        return false;  // damaged: neither read nor repaired
    }
    xmlcfg::XmlNode* install = doc.GetRoot()->FindChild(L"install");
    if (!install) return false;
    for (int32_t i = 0; i < install->childCount; ++i)
        if (IdOf(install->children[i], id)) return true;
    xmlcfg::XmlNode* soft = install->AddChild(L"soft");
    if (!soft || !soft->AddAttributeValue(L"id", id.c_str())) return false;
    return SaveDocument(path_, doc);
}

void InstallDat::RemoveSoft(const std::wstring& id) {
    Hold hold;
    xmlcfg::XmlDocument doc;
    if (!LoadDocument(path_, &doc)) return;
    xmlcfg::XmlNode* install = doc.GetRoot()->FindChild(L"install");
    if (!install) return;
    bool removed = false;
    // Runs from the last child to the first, so a removal does not shift the ones still to be
    // looked at. Duplicates of the id all go, and the file is rewritten only if something was
    // removed.
    for (int32_t i = install->childCount - 1; i >= 0; --i) {
        if (IdOf(install->children[i], id)) {
            install->RemoveChild(install->children[i]);
            removed = true;
        }
    }
    if (removed) SaveDocument(path_, doc);
}

// A missing or unreadable file gives an empty list, the same as a file without entries.
std::vector<std::wstring> InstallDat::List() const {
    Hold hold;
    std::vector<std::wstring> ids;
    xmlcfg::XmlDocument doc;
    if (!LoadDocument(path_, &doc)) return ids;
    const xmlcfg::XmlNode* install = doc.GetRoot()->FindChild(L"install");
    if (!install) return ids;
    for (int32_t i = 0; i < install->childCount; ++i) {
        const wchar_t* v = nullptr;
        if (install->children[i]->GetAttributeValue(L"id", &v) && v) ids.emplace_back(v);
    }
    return ids;
}

std::wstring ItemRegistryKey(const std::wstring& id) { return L"SOFTWARE\\Meridax\\Wareloom\\apps\\" + id; }

std::wstring AppDscText(const std::wstring& id, const std::wstring& name, const std::wstring& version,
                        const std::wstring& desc) {
    std::wstring t = L"<?xml version=\"1.0\" encoding=\"UTF-16\"?>\r\n<ZAVO_App id=\"";
    AppendEscaped(t, id);
    t += L"\" name=\"";
    AppendEscaped(t, name);
    t += L"\" type=\"32Plus\">\r\n<ExpectPackage id=\"";
    AppendEscaped(t, id);
    t += L"\">\r\n</ExpectPackage>\r\n<PackageList>\r\n<Package id=\"";
    AppendEscaped(t, id);
    t += L"\" version=\"";
    AppendEscaped(t, version);
    t += L"\" description=\"";
    AppendEscaped(t, desc);
    t += L"\">\r\n</Package>\r\n</PackageList>\r\n</ZAVO_App>";
    return t;
}

// Written beside and renamed over: the catalogue engine reads the installed version from
// it at any time, and must never meet an empty or half-written file.
bool WriteAppDsc(const std::wstring& folder, const std::wstring& text) {
    const std::wstring path = folder + L"\\app.dsc";
    const std::wstring tmp = path + L".new";
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    // The terminating NUL is written too: three characters take 8 bytes.
    const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
    DWORD written = 0;
    // Flushed before the rename, so the old file is not replaced by one whose data has yet to
    // reach the disk.
    const bool ok = WriteFile(h, text.c_str(), bytes, &written, nullptr) && written == bytes && FlushFileBuffers(h);
    CloseHandle(h);
    if (!ok || !ReplaceHeldFile(tmp, path)) {
        DeleteFileW(tmp.c_str());
        return false;
    }
    return true;
}

// `bytes` holds the buffer size on entry and the value's size on return. The registry does not
// promise a terminating NUL, so callers must bound the text themselves.
LONG ReadRegistryValue(HKEY root, const std::wstring& key, const std::wstring& value, void* buffer, DWORD* bytes) {
    HKEY k = nullptr;
    LONG r = RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE, &k);
    if (r != ERROR_SUCCESS) return r;
    r = RegQueryValueExW(k, value.c_str(), nullptr, nullptr, static_cast<BYTE*>(buffer), bytes);
    RegCloseKey(k);
    return r;
}

// Creates the key if it is missing; `options` matters only in that case.
LONG WriteRegistryValue(HKEY root, const std::wstring& key, const std::wstring& value, DWORD type, const void* data,
                        DWORD bytes, DWORD options) {
    HKEY k = nullptr;
    LONG r = RegCreateKeyExW(root, key.c_str(), 0, nullptr, options, KEY_ALL_ACCESS, nullptr, &k, nullptr);
    if (r != ERROR_SUCCESS) return r;
    r = RegSetValueExW(k, value.c_str(), 0, type, static_cast<const BYTE*>(data), bytes);
    RegCloseKey(k);
    return r;
}

LONG WriteRegistryString(HKEY root, const std::wstring& key, const std::wstring& value, const std::wstring& text) {
    return WriteRegistryValue(root, key, value, REG_SZ, text.c_str(), static_cast<DWORD>((text.size() + 1) * 2), 0);
}

LONG DeleteRegistryKey(HKEY root, const std::wstring& key) {
    HKEY k = nullptr;
    LONG r = RegOpenKeyExW(root, key.c_str(), 0, KEY_ALL_ACCESS, &k);
    if (r != ERROR_SUCCESS) return r;
    RegCloseKey(k);
    // RegDeleteKeyW refuses a key that still has subkeys, and that error is passed on.
    return RegDeleteKeyW(root, key.c_str());
}

// An empty result can mean a path that does not split, a missing value or one over 260 characters.
// The buffer has one element more than the read may fill, so text stored without a NUL still ends.
std::wstring ReadMachinePathValue(const std::wstring& fullKey) {
    std::wstring key, value;
    if (!SplitMachineValuePath(fullKey, &key, &value)) return std::wstring();
    wchar_t buf[261] = {};
    DWORD bytes = 260 * sizeof(wchar_t);
    if (ReadRegistryValue(HKEY_LOCAL_MACHINE, key, value, buf, &bytes) != ERROR_SUCCESS)
        return std::wstring();
    return std::wstring(buf, wcsnlen(buf, 260));
}
