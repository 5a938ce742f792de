/*
 * Writes and removes the registry entries of COM servers: class keys, ProgIDs, AppIDs and type
 * libraries. Registration goes through SetKeyValue, which opens a fresh key under
 * HKEY_CLASSES_ROOT for each value, while removal of classes and AppIDs goes through
 * DeleteKeyTree. Type libraries are left to the OLE Automation calls instead. Each sequence stops
 * at its first error and returns it, and what was written or deleted before that stays so.
 */
#include "registry.h"
#include <oleauto.h>
#include <vector>

namespace wlcom {

LONG RegKey::Create(HKEY parent, const wchar_t* path, REGSAM access) noexcept {
    // A RegKey can be used again: the key it held is closed first, or its handle would be
    // overwritten and leaked.
    Close();
    return RegCreateKeyExW(parent, path, 0, nullptr, REG_OPTION_NON_VOLATILE, access, nullptr, &key_, nullptr);
}

LONG RegKey::Open(HKEY parent, const wchar_t* path, REGSAM access) noexcept {
    Close();
    return RegOpenKeyExW(parent, path, 0, access, &key_);
}

LONG RegKey::SetString(const wchar_t* name, const wchar_t* value) noexcept {
    // The size is in bytes and includes the terminator: "abc" gives (3 + 1) * 2 = 8.
    const DWORD bytes = static_cast<DWORD>((wcslen(value) + 1) * sizeof(wchar_t));
    return RegSetValueExW(key_, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value), bytes);
}

bool RegKey::GetString(const wchar_t* name, std::wstring& value) const noexcept {
    DWORD type = 0, bytes = 0;
    // The first query passes no buffer and only learns the type and size.
    if (RegQueryValueExW(key_, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS) return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return false;
    // One element more than the data needs leaves room for a terminator: 6 bytes give 4 elements,
    // and index 3 is the spare one.
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key_, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes) != ERROR_SUCCESS)
        return false;
    buffer[bytes / sizeof(wchar_t)] = L'\0';  // the stored value need not be terminated
    // Assigning from the pointer stops at the first zero, so a stored terminator does not become
    // part of the text.
    value.assign(buffer.data());
    return true;
}

// Works depth first, because RegDeleteKeyW refuses a key that still has subkeys: each child's tree
// is removed by recursion, then the emptied key itself.
LONG DeleteKeyTree(HKEY parent, const wchar_t* path) noexcept {
    HKEY key = nullptr;
    LONG rc = RegOpenKeyExW(parent, path, 0, KEY_READ | KEY_WRITE, &key);
    if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
    if (rc != ERROR_SUCCESS) return rc;
    // Key names have at most 255 characters, so 256 holds one with its terminator.
    wchar_t name[256];
    for (;;) {
        // Set again on each pass, since the enumeration overwrites it with the length of the name
        // found.
        DWORD length = sizeof name / sizeof name[0];
        // Always the first subkey: the enumeration shifts as keys go.
        rc = RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (rc != ERROR_SUCCESS) break;
        rc = DeleteKeyTree(key, name);
        // Going on after a failure would find the same first subkey again and never end.
        if (rc != ERROR_SUCCESS) { RegCloseKey(key); return rc; }
    }
    RegCloseKey(key);
    rc = RegDeleteKeyW(parent, path);
    return rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc;
}

std::wstring GuidText(const GUID& guid) {
    // The braced form takes 38 characters and a terminator, 39 in all.
    wchar_t text[40];
    if (StringFromGUID2(guid, text, 40) == 0) return std::wstring();
    return text;
}

namespace {

HRESULT FromWin32(LONG rc) noexcept { return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc); }

// Writes key\[subkey] default value (and nothing when value is null).
HRESULT SetKeyValue(const std::wstring& path, const wchar_t* name, const wchar_t* value) noexcept {
    RegKey key;
    LONG rc = key.Create(HKEY_CLASSES_ROOT, path.c_str());
    // With a null value the key is still created, but no value is written.
    if (rc == ERROR_SUCCESS && value) rc = key.SetString(name, value);
    return FromWin32(rc);
}

}  // namespace

// The ProgID keys lead to the CLSID and the class key leads back to both ProgIDs, so a lookup
// works from either side. A repeated call writes the same values over the old ones.
HRESULT RegisterInprocClass(const ClassRegistration& reg, const wchar_t* modulePath) noexcept {
    const std::wstring clsid = GuidText(*reg.clsid);
    const std::wstring classKey = L"CLSID\\" + clsid;
    HRESULT hr;
    if (FAILED(hr = SetKeyValue(reg.progId, nullptr, reg.description))) return hr;
    if (FAILED(hr = SetKeyValue(std::wstring(reg.progId) + L"\\CLSID", nullptr, clsid.c_str()))) return hr;
    if (FAILED(hr = SetKeyValue(reg.versionIndependentProgId, nullptr, reg.description))) return hr;
    if (FAILED(hr = SetKeyValue(std::wstring(reg.versionIndependentProgId) + L"\\CLSID", nullptr, clsid.c_str()))) return hr;
    if (FAILED(hr = SetKeyValue(std::wstring(reg.versionIndependentProgId) + L"\\CurVer", nullptr, reg.progId))) return hr;
    if (FAILED(hr = SetKeyValue(classKey, nullptr, reg.description))) return hr;
    if (FAILED(hr = SetKeyValue(classKey + L"\\ProgID", nullptr, reg.progId))) return hr;
    if (FAILED(hr = SetKeyValue(classKey + L"\\VersionIndependentProgID", nullptr, reg.versionIndependentProgId))) return hr;
    if (FAILED(hr = SetKeyValue(classKey + L"\\InprocServer32", nullptr, modulePath))) return hr;
    if (FAILED(hr = SetKeyValue(classKey + L"\\InprocServer32", L"ThreadingModel", reg.threadingModel))) return hr;
    // The AppID is a named value on the class key itself, whereas the type library below gets a
    // subkey of its own.
    if (reg.appId) {
        const std::wstring appId = GuidText(*reg.appId);
        if (FAILED(hr = SetKeyValue(classKey, L"AppID", appId.c_str()))) return hr;
    }
    if (reg.typeLib) {
        const std::wstring lib = GuidText(*reg.typeLib);
        if (FAILED(hr = SetKeyValue(classKey + L"\\TypeLib", nullptr, lib.c_str()))) return hr;
    }
    return S_OK;
}

HRESULT UnregisterInprocClass(const ClassRegistration& reg) noexcept {
    const std::wstring classKey = L"CLSID\\" + GuidText(*reg.clsid);
    LONG rc = DeleteKeyTree(HKEY_CLASSES_ROOT, classKey.c_str());
    // A key that is already gone counts as success, so a class registered only in part can still
    // be removed.
    if (rc == ERROR_SUCCESS) rc = DeleteKeyTree(HKEY_CLASSES_ROOT, reg.progId);
    if (rc == ERROR_SUCCESS) rc = DeleteKeyTree(HKEY_CLASSES_ROOT, reg.versionIndependentProgId);
    return FromWin32(rc);
}

HRESULT RegisterAppId(const GUID& appId, const wchar_t* name, const wchar_t* moduleFileName) noexcept {
    // Without a file name the second write below would land on the AppID parent key.
    if (!moduleFileName || !*moduleFileName) return E_INVALIDARG;
    const std::wstring id = GuidText(appId);
    HRESULT hr = SetKeyValue(L"AppID\\" + id, nullptr, name);
    if (FAILED(hr)) return hr;
    return SetKeyValue(std::wstring(L"AppID\\") + moduleFileName, L"AppID", id.c_str());
}

HRESULT UnregisterAppId(const GUID& appId, const wchar_t* moduleFileName) noexcept {
    // An empty name would make "AppID\\" below, the whole AppID tree.
    if (!moduleFileName || !*moduleFileName) return E_INVALIDARG;
    LONG rc = DeleteKeyTree(HKEY_CLASSES_ROOT, (L"AppID\\" + GuidText(appId)).c_str());
    if (rc == ERROR_SUCCESS) rc = DeleteKeyTree(HKEY_CLASSES_ROOT, (std::wstring(L"AppID\\") + moduleFileName).c_str());
    return FromWin32(rc);
}

HRESULT RegisterModuleTypeLib(const wchar_t* modulePath) noexcept {
    ITypeLib* lib = nullptr;
    // The module path alone loads resource 1.
    HRESULT hr = LoadTypeLibEx(modulePath, REGKIND_NONE, &lib);
    if (FAILED(hr)) return hr;
    hr = RegisterTypeLib(lib, const_cast<OLECHAR*>(modulePath), nullptr);
    lib->Release();
    return hr;
}

HRESULT UnregisterModuleTypeLib(const wchar_t* modulePath) noexcept {
    ITypeLib* lib = nullptr;
    HRESULT hr = LoadTypeLibEx(modulePath, REGKIND_NONE, &lib);
    if (FAILED(hr)) return hr;
    TLIBATTR* attr = nullptr;
    hr = lib->GetLibAttr(&attr);
    if (SUCCEEDED(hr)) {
        // The library's identity is read from the module itself, so the module must still be
        // present and loadable when it is unregistered.
        hr = UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
        // The attributes belong to the library and go back to it before it is released.
        lib->ReleaseTLibAttr(attr);
    }
    lib->Release();
    return hr;
}

}  // namespace wlcom
