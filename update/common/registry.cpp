/*
 * Reads and writes registry values along two separate paths. One names a key by its row in a fixed
 * table plus an optional subkey, and opens it, moves one value and closes it inside a single call;
 * the other works on a handle the caller keeps, filled by RegKeyOpen and released by RegKeyClose.
 * Table reads go through ReadTableValue, which returns a heap buffer that the text and number
 * readers convert and free, using a default when the value is absent or has another type. The
 * language and folder helpers at the end sit on top of the table reads.
 */
#include "zel/registry.h"

#include <cstring>

#include "zel/paths.h"
#include "zel/settings_text.h"

namespace ZELUP {
namespace Zel {

namespace {
// Callers pass row positions as plain numbers, so the order matters: GetLanguageName relies on row
// 15 and GetProgramSubFolder on row 22. Inserting a row in the middle would silently redirect
// them. A null subkey stands for the root itself.
const RegistryTableRow kTable[kRegistryTableRows] = {
    {HKEY_LOCAL_MACHINE, nullptr},
    {HKEY_CURRENT_USER, nullptr},
    {HKEY_CLASSES_ROOT, nullptr},
    {HKEY_CURRENT_USER, nullptr},
    {HKEY_CURRENT_USER, nullptr},
    {HKEY_CURRENT_USER, nullptr},
    {HKEY_CURRENT_USER, nullptr},
    {HKEY_CURRENT_USER, nullptr},
    {HKEY_CURRENT_USER, nullptr},
    {HKEY_CURRENT_USER, nullptr},
    {HKEY_CURRENT_USER, L"Software\\Quorvane\\antivirus"},
    {HKEY_CURRENT_USER, L"Software\\Quorvane\\antivirus\\vxa32"},
    {HKEY_CURRENT_USER, L"Software\\Quorvane\\antivirus\\nwgd"},
    {HKEY_CURRENT_USER, L"Software\\Quorvane\\antivirus\\mail"},
    {HKEY_CURRENT_USER, L"Software\\Quorvane\\ZELCommon\\Update"},
    {HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\antivirus"},
    {HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\antivirus\\vxa32"},
    {HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\antivirus\\nwgd"},
    {HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\antivirus\\mail"},
    {HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\ZELCommon\\Update"},
    {HKEY_CURRENT_USER, L"Software\\Quorvane\\ZELCommon\\union"},
    {HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\ZELCommon\\union"},
    {HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\ZELCommon"},
    {HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\ZELCommon\\tqengine"},
    {HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\ZELCommon\\settings"},
    {HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\ZELCommon\\install"},
};

constexpr REGSAM kWritable = KEY_READ | KEY_CREATE_SUB_KEY | KEY_SET_VALUE;

bool IsRoot(HKEY key) { return key == HKEY_LOCAL_MACHINE || key == HKEY_CURRENT_USER || key == HKEY_CLASSES_ROOT; }

// OpenTableKey hands back the predefined root for rows without a subkey, so a handle may be one
// that was not opened here. This closes the opened ones and accepts null.
void CloseUnlessRoot(HKEY key) {
    if (key && !IsRoot(key)) RegCloseKey(key);
}

// The row's key with `subKey` below it, or null.
HKEY OpenRowSubKey(int index, const wchar_t* subKey, bool writable) {
    HKEY row = OpenTableKey(index, writable);
    // Without a subkey the row's own key is the result, and the caller takes over closing it.
    if (!row || !subKey || !*subKey) return row;
    HKEY key = nullptr;
    // Writing creates a missing key, while reading a missing key fails and yields null.
    LONG rc = writable ? RegCreateKeyExW(row, subKey, 0, nullptr, 0, kWritable, nullptr, &key, nullptr)
                       : RegOpenKeyExW(row, subKey, 0, KEY_READ, &key);
    // The child handle does not depend on its parent, so the row's key can be closed whether or
    // not the open succeeded.
    CloseUnlessRoot(row);
    return rc == ERROR_SUCCESS ? key : nullptr;
}
}  // namespace

const RegistryTableRow* RegistryTable() { return kTable; }

// The result may be a predefined root, so release it the way CloseUnlessRoot does. An index
// outside the table gives null, which the readers treat as a missing value.
HKEY OpenTableKey(int index, bool writable) {
    if (index < 0 || index >= kRegistryTableRows) return nullptr;
    const RegistryTableRow& row = kTable[index];
    if (!row.subKey) return row.root;
    HKEY key = nullptr;
    LONG rc = writable ? RegCreateKeyExW(row.root, row.subKey, 0, nullptr, 0, kWritable, nullptr, &key, nullptr)
                       : RegOpenKeyExW(row.root, row.subKey, 0, KEY_READ, &key);
    return rc == ERROR_SUCCESS ? key : nullptr;
}

// The caller owns the returned array and frees it with delete[]. On null, `type` and `size` are
// left as they were; both may be null.
BYTE* ReadTableValue(int index, const wchar_t* subKey, const wchar_t* valueName, DWORD* type, DWORD* size) {
    HKEY key = OpenRowSubKey(index, subKey, false);
    if (!key) return nullptr;
    DWORD t = 0, n = 0;
    BYTE* data = nullptr;
    // The first query passes no buffer and learns the size; the second fetches the data.
    if (RegQueryValueExW(key, valueName, nullptr, &t, nullptr, &n) == ERROR_SUCCESS) {
        // Room for a NUL after texts stored without one.
        DWORD room = (n < 4 ? 4 : n) + sizeof(wchar_t);
        // The trailing parentheses zero the array, which supplies the terminator: "chs" stored as
        // 6 bytes gets 8, the last two zero. The minimum of 4 lets the number readers copy a whole
        // DWORD even from a shorter value.
        data = new BYTE[room]();
        DWORD got = room;
        if (RegQueryValueExW(key, valueName, nullptr, &t, data, &got) != ERROR_SUCCESS) {
            delete[] data;
            data = nullptr;
        } else {
            if (type) *type = t;
            if (size) *size = got;
        }
    }
    CloseUnlessRoot(key);
    return data;
}

// The return value is 1 when the default was used and 0 when the registry supplied the text, the
// reverse of the 1-for-success helpers below.
int ReadTableText(const wchar_t* valueName, std::wstring* out, int index, const wchar_t* subKey,
                  const wchar_t* defaultText) {
    DWORD type = 0, size = 0;
    BYTE* data = ReadTableValue(index, subKey, valueName, &type, &size);
    int usedDefault = 1;
    if (data) {
        if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ) {
            // The length comes from the byte size, so NULs between the strings of a REG_MULTI_SZ
            // survive and the trailing ones are stripped. "chs" with its NUL is 8 bytes, 4
            // characters, then 3. An empty stored text still counts as found.
            out->assign(reinterpret_cast<const wchar_t*>(data), size / sizeof(wchar_t));
            while (!out->empty() && out->back() == L'\0') out->pop_back();
            usedDefault = 0;
        } else if (type == REG_DWORD) {
            // The number is rendered as signed decimal, so 0xFFFFFFFF becomes "-1".
            DWORD v;
            memcpy(&v, data, 4);
            *out = std::to_wstring(static_cast<int>(v));
            usedDefault = 0;
        }
        delete[] data;
    }
    if (usedDefault) *out = defaultText ? defaultText : L"";
    return usedDefault;
}

// `usedDefault` is optional and tells a stored number from one that merely equals the default.
int ReadTableNumber(int defaultValue, const wchar_t* valueName, int index, const wchar_t* subKey, int* usedDefault) {
    DWORD type = 0, size = 0;
    BYTE* data = ReadTableValue(index, subKey, valueName, &type, &size);
    int value = defaultValue, fallback = 1;
    if (data) {
        if (type == REG_SZ || type == REG_EXPAND_SZ) {
            // Text goes through ReadDecimal, which does not report bad input: a stored "abc"
            // yields 0 and not the default.
            value = ReadDecimal(reinterpret_cast<const wchar_t*>(data));
            fallback = 0;
        } else if (type == REG_DWORD) {
            DWORD v;
            memcpy(&v, data, 4);
            value = static_cast<int>(v);
            fallback = 0;
        }
        delete[] data;
    }
    if (usedDefault) *usedDefault = fallback;
    return value;
}

// Opening for writing creates the key if needed. E_INVALIDARG covers both a bad index and a key
// that could not be opened or created; E_FAIL means the value itself was not written.
HRESULT WriteTableNumber(const wchar_t* valueName, DWORD value, int index, const wchar_t* subKey) {
    HKEY key = OpenRowSubKey(index, subKey, true);
    if (!key) return E_INVALIDARG;
    LONG rc = RegSetValueExW(key, valueName, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    CloseUnlessRoot(key);
    return rc == ERROR_SUCCESS ? S_OK : E_FAIL;
}

// `*key` must be null or an open handle on entry, because whatever it holds is closed first. After
// a failure it is null.
int RegKeyOpen(HKEY* key, HKEY root, const wchar_t* subKey, bool readOnly, bool isVolatile) {
    RegKeyClose(key);
    // These are KEY_READ and KEY_READ | KEY_WRITE.
    REGSAM access = readOnly ? 0x20019 : 0x2001F;
    HKEY k = nullptr;
    LONG rc = RegOpenKeyExW(root, subKey, 0, access, &k);
    // A missing key is created even when `readOnly` is set. `isVolatile` matters just in this
    // branch, since an existing key keeps the kind it was created with.
    if (rc != ERROR_SUCCESS)
        rc = RegCreateKeyExW(root, subKey, 0, nullptr, isVolatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE,
                             access, nullptr, &k, nullptr);
    if (rc != ERROR_SUCCESS) return 0;
    *key = k;
    return 1;
}

// Setting the handle to null makes a second call do nothing.
void RegKeyClose(HKEY* key) {
    if (*key) RegCloseKey(*key);
    *key = nullptr;
}

int RegWriteNumber(HKEY key, const wchar_t* name, DWORD value) {
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4) == ERROR_SUCCESS;
}

int RegWriteText(HKEY key, const wchar_t* name, const wchar_t* text) {
    // The stored size includes the terminating NUL: "chs" gives (3 + 1) * 2 = 8 bytes. `text` must
    // not be null, as wcslen reads it unchecked.
    DWORD bytes = static_cast<DWORD>((wcslen(text) + 1) * sizeof(wchar_t));
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text), bytes) == ERROR_SUCCESS;
}

int RegWriteBinary(HKEY key, const wchar_t* name, const void* data, DWORD size) {
    return RegSetValueExW(key, name, 0, REG_BINARY, static_cast<const BYTE*>(data), size) == ERROR_SUCCESS;
}

// The type is not examined. A value longer than 4 bytes makes the query fail, a shorter one is
// padded with zero bytes, and `*value` changes on success alone.
int RegReadNumber(HKEY key, const wchar_t* name, DWORD* value) {
    BYTE data[4] = {};
    DWORD size = 4;
    if (RegQueryValueExW(key, name, nullptr, nullptr, data, &size) != ERROR_SUCCESS) return 0;
    DWORD v = 0;
    memcpy(&v, data, 4);
    *value = v;
    return 1;
}

// On entry `*characters` is the buffer's capacity including the NUL. On success its meaning
// depends on the type: text length without the NUL for REG_SZ, 4 for REG_DWORD however many digits
// were printed, and a byte count for other types, which are copied raw.
int RegReadText(HKEY key, const wchar_t* name, DWORD* characters, wchar_t* buffer) {
    if (!characters || !buffer || *characters == 0) return 0;
    DWORD type = 0, size = *characters * sizeof(wchar_t);
    // One character more than the query may fill, so the text is terminated even if it was stored
    // without a NUL.
    std::wstring room(*characters + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&room[0]), &size) != ERROR_SUCCESS)
        return 0;
    if (type == REG_SZ) {
        // Text that fills the buffer loses its last character to the NUL: with a capacity of 4,
        // "abcd" stored without a terminator comes back as "abc" and length 3.
        size_t n = wcsnlen(room.c_str(), size / sizeof(wchar_t));
        if (n >= *characters) n = *characters - 1;
        memcpy(buffer, room.data(), n * sizeof(wchar_t));
        buffer[n] = 0;
        *characters = static_cast<DWORD>(n);
    } else if (type == REG_DWORD) {
        DWORD v = 0;
        memcpy(&v, room.data(), 4);
        swprintf(buffer, *characters, L"%d", static_cast<int>(v));
        *characters = 4;
    } else {
        memcpy(buffer, room.data(), size);
        *characters = size;
    }
    return 1;
}

int GetVersionTypesText(std::wstring* out) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\Quorvane\\Antivirus", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    DWORD value = 0;
    // A missing value is treated as 0 and still produces text; the 0 result is kept for a key that
    // cannot be opened.
    if (!RegReadNumber(key, L"VersionTypes", &value)) value = 0;
    RegCloseKey(key);
    wchar_t text[16];
    // The top byte is masked off but eight digits are printed, so 0x12345678 becomes
    // "0x00345678/". That is 11 characters plus the NUL, within the 16 available.
    swprintf(text, 16, L"0x%08x/", value & 0x00FFFFFF);
    *out = text;
    return 1;
}

int GetLanguageName(std::wstring* out) {
    // Row 15 is the machine-wide antivirus key. Since "chs" replaces a missing value, the result
    // is 1 in either case.
    ReadTableText(L"Lang", out, 15, nullptr, L"chs");
    return 1;
}

// A kind other than the two tested yields the process folder itself. `folder` is assigned at the
// end, so a failure leaves it alone.
int GetProgramSubFolder(int kind, std::wstring* folder) {
    std::wstring f;
    if (!GetProcessFolder(&f)) return 0;
    if (kind == kResourceFolder) {
        std::wstring lang;
        // This reads the language from row 22, ZELCommon, and not from the key GetLanguageName
        // uses, so the two can differ.
        ReadTableText(L"Lang", &lang, 22, nullptr, L"chs");
        f += L"ressrc\\" + lang + L"\\";
    } else if (kind == kUpdateFolder) {
        f += L"update\\";
    }
    *folder = f;
    return 1;
}

}  // namespace Zel
}  // namespace ZELUP
