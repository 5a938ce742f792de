/*
 * Moves the updater's settings between registry values and records in memory. The root argument
 * picks the hive: 0 means the local machine, anything else the current user. ReadIntoEnvironment
 * and WriteFromEnvironment sit on top and translate between a record and UpdateEnvironment, using
 * root 1. Proxy settings pass through ValidatedCopy before they reach the registry or the
 * environment, and the proxy password is written only in the form CryptProtectData gives it.
 */
#include "zellivx/registry_settings.h"

#include <wincrypt.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "zel/registry.h"
#include "zellivx/settings_tasks.h"

namespace ZELUP {
namespace RegistrySettings {

const wchar_t kUpdateKey[] = L"SOFTWARE\\Quorvane\\zelcommon\\Update";
const wchar_t kPolicyKey[] = L"SOFTWARE\\Quorvane\\zelcommon\\Update\\Policy";

namespace {
const wchar_t kPassword[] = L"Update Proxy Password";

// The target needs room for maxCharacters + 1 units, as the terminator comes on top. Reading stops
// at the limit, so the source may lack a terminator.
void CopyText(wchar_t* to, const wchar_t* from, size_t maxCharacters) {
    size_t n = 0;
    while (n < maxCharacters && from[n]) ++n;
    std::memcpy(to, from, n * sizeof(wchar_t));
    to[n] = 0;
}

int Bool(uint32_t v) { return v ? 1 : 0; }

HKEY Root(int root) { return root ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE; }

// Creates the key when it is missing and asks for write access even when the caller only reads. An
// account that may not write to the chosen hive therefore gets null, and ReadUpvane returns 0.
HKEY OpenUpdateKey(int root) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(Root(root), kUpdateKey, 0, nullptr, 0, KEY_READ | KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return nullptr;
    return key;
}

// A missing value leaves the field alone, so whatever the caller put there serves as the default.
void ReadDword(HKEY key, const wchar_t* name, int32_t* field) {
    DWORD v = 0;
    if (Zel::RegReadNumber(key, name, &v)) *field = static_cast<int32_t>(v);
}
void ReadDword(HKEY key, const wchar_t* name, uint32_t* field) {
    DWORD v = 0;
    if (Zel::RegReadNumber(key, name, &v)) *field = v;
}

// A string value of at most `maxBytes` bytes (NUL included) into `out`.
void ReadString(HKEY key, const wchar_t* name, wchar_t* out, size_t maxBytes) {
    // One unit larger than the limit and zero-filled. For 162 bytes that is 82 units, of which at
    // most 80 characters are copied out. A longer value makes the query fail and leaves `out` as
    // it was.
    std::vector<wchar_t> buffer(maxBytes / sizeof(wchar_t) + 1, 0);
    DWORD type = 0, size = static_cast<DWORD>(maxBytes);
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &size) != ERROR_SUCCESS)
        return;
    if (type != REG_SZ && type != REG_EXPAND_SZ) return;
    // The registry does not guarantee a terminator on string values, so one is set behind the
    // bytes received.
    buffer[std::min<size_t>(size / sizeof(wchar_t), buffer.size() - 1)] = 0;
    CopyText(out, buffer.data(), maxBytes / sizeof(wchar_t) - 1);
}

void ReadProxy(HKEY key, KPROXY_SETTING* proxy) {
    ReadDword(key, L"Update Use Proxy", &proxy->use);
    ReadDword(key, L"Update Proxy Method", &proxy->method);
    ReadDword(key, L"Update Proxy Mode", &proxy->mode);
    ReadDword(key, L"Update Proxy Port", &proxy->port);
    ReadDword(key, L"Update Proxy Authorization", &proxy->authorization);
    ReadString(key, L"Update Proxy Host", proxy->host, 162);
    ReadString(key, L"Update Proxy User Name", proxy->user, 102);
    // The capacity here counts characters, terminator included, unlike the byte limits in the two
    // lines above.
    ReadPassword(key, proxy->password, 51);
    // Taken from the current user's Internet Settings whichever root the rest came from, and 0 if
    // that key or value is missing. WriteProxyValues does not store it.
    proxy->browserEnable = 0;
    HKEY internet = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings", 0,
                      KEY_READ, &internet) == ERROR_SUCCESS) {
        ReadDword(internet, L"ProxyEnable", &proxy->browserEnable);
        RegCloseKey(internet);
    }
}

// Does no range checks itself; both callers pass a record made by ValidatedCopy.
int WriteProxyValues(HKEY key, const KPROXY_SETTING& proxy) {
    // &= does not short-circuit, so every value is attempted even after a failure. It needs
    // helpers that return 1 for success, since another nonzero number such as 2 would clear the
    // result.
    int ok = 1;
    ok &= Zel::RegWriteNumber(key, L"Update Proxy Method", proxy.method);
    ok &= Zel::RegWriteNumber(key, L"Update Use Proxy", proxy.use);
    ok &= Zel::RegWriteNumber(key, L"Update Proxy Mode", proxy.mode);
    ok &= Zel::RegWriteText(key, L"Update Proxy Host", proxy.host);
    ok &= Zel::RegWriteText(key, L"Update Proxy User Name", proxy.user);
    ok &= WritePassword(key, proxy.password);
    ok &= Zel::RegWriteNumber(key, L"Update Proxy Port", proxy.port);
    ok &= Zel::RegWriteNumber(key, L"Update Proxy Authorization", proxy.authorization);
    return ok;
}

// The record takes the proxy password with it, so the caller has to wipe it after use.
void RecordFromEnvironment(const UpdateEnvironment& env, KUPVANE_SETTING* record) {
    *record = KUPVANE_SETTING{};
    record->autoResetComputer = env.autoResetComputer;
    record->cleanTempFolder = env.cleanTempFolder;
    record->autoResume = env.autoResume;
    record->currentFromLanServer = env.currentFromLanServer;
    record->needReboot = env.needReboot;
    record->notifyWhenFinished = env.notifyWhenFinished;
    record->updateMode = env.updateMode;
    record->updateMethod = env.updateMethod;
    CopyText(record->lanFolder, env.lanFolder.c_str(), 259);
    ValidatedCopy(env.proxy, &record->proxy);
}
}  // namespace

// Replaces what it does not accept with a default: a method above 2 becomes 0, and a mode of 3
// becomes 1, as only 1, 4 and 5 are kept. The port passes unchanged. The result is built in a
// local copy, so both arguments may point to the same record.
void ValidatedCopy(const KPROXY_SETTING& from, KPROXY_SETTING* to) {
    KPROXY_SETTING copy{};
    copy.use = Bool(from.use);
    copy.method = from.method <= 2 ? from.method : 0;
    copy.mode = (from.mode == 1 || from.mode == 4 || from.mode == 5) ? from.mode : 1;
    copy.browserEnable = Bool(from.browserEnable);
    copy.authorization = Bool(from.authorization);
    copy.port = from.port;
    // The source may not be terminated within its field: copy at most the field's room.
    CopyText(copy.host, from.host, 80);
    CopyText(copy.user, from.user, 50);
    CopyText(copy.password, from.password, 50);
    *to = copy;
}

// Accepts a protected binary value or a plain string; WritePassword stores only the former. On 0
// the output is left as it was. `capacity` counts characters with the terminator and must be at
// least 1.
int ReadPassword(HKEY key, wchar_t* out, size_t capacity) {
    DWORD type = 0, size = 0;
    // The first query only asks for the size. The cap keeps an oversized value from causing a
    // large allocation.
    if (RegQueryValueExW(key, kPassword, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size > 65536) return 0;
    // The extra zero character ends a string stored without a terminator.
    std::vector<BYTE> data(size + sizeof(wchar_t), 0);
    if (RegQueryValueExW(key, kPassword, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return 0;
    if (type == REG_SZ || type == REG_EXPAND_SZ) {
        CopyText(out, reinterpret_cast<const wchar_t*>(data.data()), capacity - 1);
        return 1;
    }
    if (type != REG_BINARY) return 0;
    DATA_BLOB in{size, data.data()}, plain{};
    // Fails instead of showing a dialog. By default the data can be opened only under the account
    // that protected it, so a value written by another user gives 0.
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &plain)) return 0;
    std::vector<wchar_t> text(plain.cbData / sizeof(wchar_t) + 1, 0);
    // Copies whole characters only: 7 bytes give 3 characters, and the spare zero unit ends them.
    std::memcpy(text.data(), plain.pbData, plain.cbData / sizeof(wchar_t) * sizeof(wchar_t));
    // The decrypted text has to be overwritten before the block goes back to the heap.
    SecureZeroMemory(plain.pbData, plain.cbData);
    LocalFree(plain.pbData);
    CopyText(out, text.data(), capacity - 1);
    SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
    return 1;
}

int WritePassword(HKEY key, const wchar_t* password) {
    // Longer passwords are cut at 50 characters, the most ValidatedCopy keeps.
    size_t n = wcsnlen(password, 50);
    // The terminator is protected along with the text, so 3 characters make 8 bytes.
    DATA_BLOB in{static_cast<DWORD>((n + 1) * sizeof(wchar_t)),
                 reinterpret_cast<BYTE*>(const_cast<wchar_t*>(password))},
        sealed{};
    std::vector<wchar_t> text(password, password + n);
    text.push_back(0);
    // Points at the copy because the source may have no terminator after n characters, and n + 1
    // are read.
    in.pbData = reinterpret_cast<BYTE*>(text.data());
    BOOL ok = CryptProtectData(&in, L"zelcommon", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &sealed);
    SecureZeroMemory(text.data(), text.size() * sizeof(wchar_t));
    // Never falls back to plain text: without the protected form the value is removed.
    if (!ok) {
        RegDeleteValueW(key, kPassword);
        return 0;
    }
    int written = Zel::RegWriteBinary(key, kPassword, sealed.pbData, sealed.cbData);
    LocalFree(sealed.pbData);
    return written;
}

// Fields come back as stored, zero where a value is missing; ReadIntoEnvironment brings them into
// range. *out is written only on success.
int ReadUpvane(int root, KUPVANE_SETTING* out) {
    KUPVANE_SETTING record{};
    HKEY key = OpenUpdateKey(root);
    if (!key) return 0;
    ReadDword(key, L"NeedReboot", &record.needReboot);
    ReadDword(key, L"Update Mode", &record.updateMode);
    ReadDword(key, L"Update Method", &record.updateMethod);
    ReadDword(key, L"Update Current From LAN Server", &record.currentFromLanServer);
    ReadDword(key, L"Update Auto Resume", &record.autoResume);
    ReadDword(key, L"Clean Temp Dir", &record.cleanTempFolder);
    ReadDword(key, L"Update Auto Reset Computer", &record.autoResetComputer);
    ReadString(key, L"LanUpdate Directory", record.lanFolder, 520);
    // The registry holds the opposite of the field: a stored 1 gives 0, while a stored 0 or no
    // value at all gives 1.
    DWORD doNotNotify = 0;
    record.notifyWhenFinished =
        Zel::RegReadNumber(key, L"DoNotNotifyWhenAutoUpdateFinished", &doNotNotify) ? (doNotNotify == 0 ? 1 : 0) : 1;
    ReadProxy(key, &record.proxy);
    RegCloseKey(key);
    *out = record;
    return 1;
}

int WriteUpvane(int root, const KUPVANE_SETTING& record) {
    HKEY key = OpenUpdateKey(root);
    if (!key) return 0;
    int ok = 1;
    ok &= Zel::RegWriteNumber(key, L"NeedReboot", record.needReboot);
    ok &= Zel::RegWriteNumber(key, L"Update Mode", record.updateMode);
    ok &= Zel::RegWriteNumber(key, L"Update Method", record.updateMethod);
    ok &= Zel::RegWriteNumber(key, L"Update Current From LAN Server", record.currentFromLanServer);
    ok &= Zel::RegWriteNumber(key, L"Update Auto Resume", record.autoResume);
    ok &= Zel::RegWriteNumber(key, L"Clean Temp Dir", record.cleanTempFolder);
    ok &= Zel::RegWriteNumber(key, L"Update Auto Reset Computer", record.autoResetComputer);
    wchar_t lan[260];
    // Cuts the folder at 259 characters and ends it, since the field in the record may be full
    // without a terminator.
    CopyText(lan, record.lanFolder, 259);
    ok &= Zel::RegWriteText(key, L"LanUpdate Directory", lan);
    KPROXY_SETTING proxy;
    ValidatedCopy(record.proxy, &proxy);
    ok &= WriteProxyValues(key, proxy);
    SecureZeroMemory(proxy.password, sizeof(proxy.password));
    RegCloseKey(key);
    return ok;
}

int WriteProxy(int root, const KPROXY_SETTING& proxy) {
    HKEY key = OpenUpdateKey(root);
    if (!key) return 0;
    KPROXY_SETTING copy;
    ValidatedCopy(proxy, &copy);
    int ok = WriteProxyValues(key, copy);
    SecureZeroMemory(copy.password, sizeof(copy.password));
    RegCloseKey(key);
    return ok;
}

// A failed read leaves *env untouched. Flags become 0 or 1, and modes outside their range become
// 0.
int ReadIntoEnvironment(UpdateEnvironment* env) {
    KUPVANE_SETTING record{};
    if (!ReadUpvaneSetting(1, &record)) return 0;
    ValidatedCopy(record.proxy, &env->proxy);
    env->autoResetComputer = Bool(record.autoResetComputer);
    env->cleanTempFolder = Bool(record.cleanTempFolder);
    env->autoResume = Bool(record.autoResume);
    env->currentFromLanServer = Bool(record.currentFromLanServer);
    env->needReboot = Bool(record.needReboot);
    env->notifyWhenFinished = Bool(record.notifyWhenFinished);
    // The string assignment below reads up to a terminator, so one is forced into the last place
    // of the field.
    record.lanFolder[259] = 0;
    env->lanFolder = record.lanFolder;
    env->updateMode = (record.updateMode == 0 || record.updateMode == 1) ? record.updateMode : 0;
    env->updateMethod = (record.updateMethod >= 0 && record.updateMethod <= 2) ? record.updateMethod : 0;
    SecureZeroMemory(record.proxy.password, sizeof(record.proxy.password));
    return 1;
}

int WriteFromEnvironment(const UpdateEnvironment& env) {
    KUPVANE_SETTING record;
    RecordFromEnvironment(env, &record);
    int ok = WriteUpvaneSetting(1, record);
    SecureZeroMemory(record.proxy.password, sizeof(record.proxy.password));
    return ok;
}

int WriteEnvironmentProxy(const UpdateEnvironment& env) { return WriteProxySetting(1, env.proxy); }

// Stores the local time as the raw SYSTEMTIME structure of 16 bytes, so a reader must expect that
// layout and not a text or a file time. It goes to the machine hive, which an ordinary account
// usually may not write.
int WriteRunTime(const wchar_t* valueName) {
    SYSTEMTIME now;
    GetLocalTime(&now);
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUpdateKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return 0;
    int ok = Zel::RegWriteBinary(key, valueName, &now, sizeof(now));
    RegCloseKey(key);
    return ok;
}

int SignatureCountStep(int write) {
    DWORD last = ReadConfigDword(14, nullptr, L"LastVirusCount", 0);
    DWORD current = ReadConfigDword(14, nullptr, L"CurrentVirusCount", 0);
    // A last count of 0 means there is nothing to compare with, so the first run does not report
    // the whole count as new. Going from 100 to 130 gives 30, and a count that fell gives 0.
    int increment = (last != 0 && last < current) ? static_cast<int>(current - last) : 0;
    if (!write) return increment;
    // With no increase the previous increment stays stored.
    if (increment != 0) WriteConfigDword(14, nullptr, L"IncrementVirusCount", static_cast<DWORD>(increment));
    // Done after the difference was taken. A second call with the same current count then returns
    // 0.
    WriteConfigDword(14, nullptr, L"LastVirusCount", current);
    return increment;
}

// Leaves a value of 1 named after the policy, such as ID7 for number 7. The result 0 stands both
// for no policy and for a failed write.
int WritePolicyMark(const UpdateEnvironment& env) {
    if (!env.policy) return 0;
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPolicyKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return 0;
    wchar_t name[32];
    swprintf(name, 32, L"ID%d", env.policyNumber);
    int ok = Zel::RegWriteNumber(key, name, 1);
    RegCloseKey(key);
    return ok;
}

}  // namespace RegistrySettings
}  // namespace ZELUP
