// What the store leaves behind for the items it installed: install.dat (the ids installed
// through the store, read by the installer plug-ins), app.dsc (the version a setup item was
// installed at, read by the catalogue engine) and the item's registry key.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// install.dat in <program folder>\data. Every change reads, changes and rewrites the whole
// file, so changes of all instances are serialised by one lock of their own.
class InstallDat {
public:
    explicit InstallDat(const std::wstring& programFolder);
    const std::wstring& Path() const { return path_; }
    // Adds the id unless it is listed (without regard to case); creates the file when it
    // is missing. A damaged file is left as it is. True when the id is listed afterwards.
    bool AddSoft(const std::wstring& id);
    // Removes every entry of the id; a missing file stays missing, an unlisted id leaves
    // the file untouched.
    void RemoveSoft(const std::wstring& id);
    // The listed ids in file order; empty for a missing or damaged file.
    std::vector<std::wstring> List() const;

private:
    std::wstring path_;
};

// The registry key of an item below HKEY_LOCAL_MACHINE.
std::wstring ItemRegistryKey(const std::wstring& id);

// The filled application description: UTF-16 text without its terminating NUL. Values are
// escaped for XML attribute text.
std::wstring AppDscText(const std::wstring& id, const std::wstring& name, const std::wstring& version,
                        const std::wstring& desc);
// Writes text and one NUL as UTF-16 LE, without byte-order mark, to <folder>\app.dsc.
bool WriteAppDsc(const std::wstring& folder, const std::wstring& text);

// Win32 error codes; 0 on success.
LONG ReadRegistryValue(HKEY root, const std::wstring& key, const std::wstring& value, void* buffer, DWORD* bytes);
LONG WriteRegistryValue(HKEY root, const std::wstring& key, const std::wstring& value, DWORD type, const void* data,
                        DWORD bytes, DWORD options);
LONG WriteRegistryString(HKEY root, const std::wstring& key, const std::wstring& value, const std::wstring& text);
LONG DeleteRegistryKey(HKEY root, const std::wstring& key);
// The text of a value named by a full key path "HKEY_LOCAL_MACHINE\<key>\<value>", at most
// 260 characters; empty for any other root (a per-user value could be set by anyone) and
// when the value cannot be read.
std::wstring ReadMachinePathValue(const std::wstring& fullKey);
