// Registration of in-process classes, AppIDs and type libraries, written key by key.
#pragma once
#include <windows.h>
#include <string>

namespace wlcom {

class RegKey {
public:
    RegKey() noexcept = default;
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;
    ~RegKey() { Close(); }
    // Creates the key when missing. Win32 error code.
    LONG Create(HKEY parent, const wchar_t* path, REGSAM access = KEY_READ | KEY_WRITE) noexcept;
    LONG Open(HKEY parent, const wchar_t* path, REGSAM access = KEY_READ) noexcept;
    // A null name sets the default value.
    LONG SetString(const wchar_t* name, const wchar_t* value) noexcept;
    // Reads a string value; false when missing or not a string.
    bool GetString(const wchar_t* name, std::wstring& value) const noexcept;
    void Close() noexcept { if (key_) { RegCloseKey(key_); key_ = nullptr; } }
    HKEY Get() const noexcept { return key_; }

private:
    HKEY key_ = nullptr;
};

// Deletes the key with everything below it (RegDeleteTree arrived with Vista).
// ERROR_SUCCESS also when the key did not exist.
LONG DeleteKeyTree(HKEY parent, const wchar_t* path) noexcept;

std::wstring GuidText(const GUID& guid);

struct ClassRegistration {
    const CLSID* clsid;
    const wchar_t* progId;               // versioned, "lib.Class.1"
    const wchar_t* versionIndependentProgId;
    const wchar_t* description;
    const wchar_t* threadingModel;       // "Apartment"
    const GUID* appId;                   // may be null
    const GUID* typeLib;                 // may be null
};

// Writes the ProgID keys and the class key (ProgID, VersionIndependentProgID,
// InprocServer32 with ThreadingModel, AppID, TypeLib) under HKCR.
HRESULT RegisterInprocClass(const ClassRegistration& reg, const wchar_t* modulePath) noexcept;
// Removes the class key whole and both ProgID keys; the CLSID parent stays.
HRESULT UnregisterInprocClass(const ClassRegistration& reg) noexcept;

// HKCR\AppID\{id} with the name, and HKCR\AppID\<module file name> whose AppID names it.
HRESULT RegisterAppId(const GUID& appId, const wchar_t* name, const wchar_t* moduleFileName) noexcept;
HRESULT UnregisterAppId(const GUID& appId, const wchar_t* moduleFileName) noexcept;

// The type library stored as resource 1 of the module.
HRESULT RegisterModuleTypeLib(const wchar_t* modulePath) noexcept;
HRESULT UnregisterModuleTypeLib(const wchar_t* modulePath) noexcept;

}  // namespace wlcom
