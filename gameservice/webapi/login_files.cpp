// lwli.dat (the saved login) and the syndata\<lwid>.xml files (the synchronised list).
//
// lwli.dat: format 1, count 13, then records of (N, N bytes) where the bytes are
// "name=value" in UTF-16LE, zero-padded to whole 8-byte blocks and enciphered with the
// record key of the secrets file. The password and the token pair are protected for the
// current user (DPAPI) behind kProtectedMarker before that: the record key alone, which
// every installation shares, must not be enough to read them.
#include <windows.h>
#include <wincrypt.h>

#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include "account_state.h"
#include "data_folders.h"
#include "hash_routines.h"
#include "service_log.h"
#include "service_secrets.h"
#include "xmlcfg.h"

namespace gryd {

// A protected value: the marker, then Base64 of the DPAPI blob of the UTF-16LE text.
extern const wchar_t kProtectedMarker[] = L"{dpapi}";

namespace {

// LoadLoginRecord asks this to decide which values go through UnprotectValue. The names must stay
// equal to those under which SaveLoginRecord stores its protected values.
bool IsProtectedName(const std::wstring& name) {
    return name == L"password" || name == L"token" || name == L"tokensecret";
}

// Base64 gives four characters for every three bytes begun, and one more is kept for a terminator:
// 4 bytes need 8 characters, so the buffer has 9. Only the length the encoder reports is used.
std::wstring Base64Wide(const std::vector<unsigned char>& bytes) {
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    const int n = Base64Encode(static_cast<int>(bytes.size()), bytes.data(), &out[0]);
    return n > 0 ? std::wstring(out.begin(), out.begin() + n) : std::wstring();
}

// Each character adds 6 bits and a byte is taken out as soon as 8 are there. For "TWE=", T and W
// give 12 bits and the byte 0x4D, E brings the 4 left over to 10 and gives 0x61, and the last 2
// bits are dropped at the "=". A character outside the alphabet fails the decode, though bytes
// found before it remain in the output.
bool Base64Decode(const std::wstring& text, std::vector<unsigned char>* out) {
    out->clear();
    unsigned buffer = 0;
    int bits = 0;
    for (wchar_t c : text) {
        int v;
        if (c >= L'A' && c <= L'Z') v = c - L'A';
        else if (c >= L'a' && c <= L'z') v = c - L'a' + 26;
        else if (c >= L'0' && c <= L'9') v = c - L'0' + 52;
        else if (c == L'+') v = 62;
        else if (c == L'/') v = 63;
        else if (c == L'=') break;
        else return false;
        buffer = (buffer << 6) | static_cast<unsigned>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<unsigned char>((buffer >> bits) & 0xFF));
        }
    }
    return true;
}

// Both saving and loading ask this before they touch the file; a key shorter than 8 characters
// counts as none. The copy read for the test is wiped again.
bool HaveRecordKey() {
    std::wstring key;
    const bool ok = ReadServiceSecret(L"Login", L"RecordKey", &key) && key.size() >= 8;
    WipeSecret(&key);
    return ok;
}

}  // namespace

// An empty value stays empty; false when protecting failed (nothing of it is written then).
bool ProtectValue(const std::wstring& value, std::wstring* out) {
    out->clear();
    if (value.empty()) return true;
    // The blob structure has no const pointer, hence the cast; CryptProtectData only reads its
    // input.
    DATA_BLOB in = {static_cast<DWORD>(value.size() * sizeof(wchar_t)),
                    reinterpret_cast<BYTE*>(const_cast<wchar_t*>(value.data()))};
    DATA_BLOB blob = {};
    // With UI forbidden, a case that would need a prompt fails instead of waiting for a user.
    if (!CryptProtectData(&in, L"lwli", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &blob)) return false;
    std::vector<unsigned char> bytes(blob.pbData, blob.pbData + blob.cbData);
    // DPAPI allocates the output blob, and the caller has to release it with LocalFree.
    LocalFree(blob.pbData);
    *out = std::wstring(kProtectedMarker) + Base64Wide(bytes);
    return true;
}

// An unmarked value (an older file) is taken as it is; a marked one that does not
// unprotect (another user, another machine, damage) reads as empty.
std::wstring UnprotectValue(const std::wstring& stored) {
    const size_t marker = wcslen(kProtectedMarker);
    // A text shorter than the marker also compares as different, so short and empty values come
    // back unchanged.
    if (stored.compare(0, marker, kProtectedMarker) != 0) return stored;
    std::vector<unsigned char> bytes;
    if (!Base64Decode(stored.substr(marker), &bytes) || bytes.empty()) return std::wstring();
    DATA_BLOB in = {static_cast<DWORD>(bytes.size()), bytes.data()};
    DATA_BLOB blob = {};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &blob))
        return std::wstring();
    // The length comes from the byte count because the protected text was stored without a
    // terminator.
    std::wstring value(reinterpret_cast<wchar_t*>(blob.pbData), blob.cbData / sizeof(wchar_t));
    // The blob holds the plain text here, so it is overwritten before its memory goes back to the
    // heap.
    SecureZeroMemory(blob.pbData, blob.cbData);
    LocalFree(blob.pbData);
    return value;
}

// Returns 1 only when the new file is in place. Every earlier way out returns 0 and leaves the
// previous lwli.dat as it was, because all writing goes to the temporary file.
int AccountState::SaveLoginRecord() {
    LoginInfo copy = CopyLogin();
    if (!copy.loggedIn || loginRecordPath.empty()) return 0;
    if (!HaveRecordKey()) {
        LogPrintf(L"AccountState::SaveLoginRecord", 2, L"no [Login] RecordKey in gryd_secrets.ini: the login is not saved");
        return 0;
    }
    std::wstring password, token, secret;
    if (!ProtectValue(copy.password, &password) || !ProtectValue(copy.token, &token) ||
        !ProtectValue(copy.tokenSecret, &secret)) {
        LogPrintf(L"AccountState::SaveLoginRecord", 2, L"the login could not be protected: it is not saved");
        return 0;
    }
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 2] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    GetComputerNameW(computer, &size);
    // The count 13 is written again in the header below, so the two must change together. The
    // order is free, since the loader goes by name, but it refuses a file with more than 64
    // records.
    const std::pair<const wchar_t*, std::wstring> records[13] = {
        {L"username", copy.userName},
        {L"password", password},
        {L"token", token},
        {L"tokensecret", secret},
        {L"time", copy.expiration},
        {L"userdisplayname", copy.nickname},
        {L"lwid", std::to_wstring(copy.lwid)},
        {L"point", copy.points},
        {L"rank", std::to_wstring(copy.rank)},
        {L"sun", std::to_wstring(copy.sun)},
        {L"moon", std::to_wstring(copy.moon)},
        {L"star", std::to_wstring(copy.star)},
        {L"machineid", computer},
    };
    WipeSecret(&copy.password);
    WipeSecret(&copy.tokenSecret);

    std::vector<unsigned char> bytes;
    // Numbers are stored with the low byte first, so 13 becomes 0D 00 00 00; read32 in
    // LoadLoginRecord puts them together the same way.
    auto put32 = [&bytes](std::uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    put32(1);
    put32(13);
    bool enciphered = true;
    for (const auto& record : records) {
        const std::wstring text = std::wstring(record.first) + L"=" + record.second;
        std::vector<unsigned char> body(text.size() * 2);
        for (size_t i = 0; i < text.size(); ++i) {
            body[2 * i] = static_cast<unsigned char>(text[i] & 0xFF);
            body[2 * i + 1] = static_cast<unsigned char>(text[i] >> 8);
        }
        // Rounds up to whole blocks: "sun=5" is 10 bytes and grows to 16. The loader ends the text
        // at the first zero character, so the padding never becomes part of the value.
        body.resize((body.size() + 7) / 8 * 8, 0);
        // The last argument is 0 to encipher and 1 to decipher, as in LoadLoginRecord. After a
        // failure the loop still runs on, but the flag keeps the file from being written.
        if (!DesCryptBlocks(static_cast<unsigned>(body.size()), body.data(), 0)) enciphered = false;
        put32(static_cast<std::uint32_t>(body.size()));
        bytes.insert(bytes.end(), body.begin(), body.end());
    }
    WipeSecret(&password);
    WipeSecret(&token);
    WipeSecret(&secret);
    if (!enciphered) {
        SecureZeroMemory(bytes.data(), bytes.size());
        return 0;
    }
    // Whole or not at all: a temporary file renamed over the old one.
    const std::wstring partial = loginRecordPath + L".tmp";
    HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    DWORD written = 0;
    // A short write counts as a failure. The flush sends the contents to the disk before the
    // rename makes them the current record.
    const bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                    written == bytes.size() && FlushFileBuffers(file);
    // The handle must be closed before the move: it was opened without delete sharing, and Windows
    // would refuse to rename the file while it is open.
    CloseHandle(file);
    SecureZeroMemory(bytes.data(), bytes.size());
    if (!ok || !MoveFileExW(partial.c_str(), loginRecordPath.c_str(), MOVEFILE_REPLACE_EXISTING)) {
        DeleteFileW(partial.c_str());
        return 0;
    }
    SetFileAttributesW(loginRecordPath.c_str(), FILE_ATTRIBUTE_HIDDEN);
    return 1;
}

// Without a path, a usable key or a file that opens, the login in memory stays as it is. Otherwise
// the records are applied by name onto a copy, which then replaces the login in one step.
void AccountState::LoadLoginRecord() {
    if (loginRecordPath.empty() || !HaveRecordKey()) return;
    wchar_t computer[MAX_COMPUTERNAME_LENGTH + 2] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    GetComputerNameW(computer, &size);
    HANDLE file = CreateFileW(loginRecordPath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    // ReadFile also succeeds at the end of the file, with fewer bytes than asked, so the count is
    // compared to notice a file that was cut short.
    auto read = [file](void* buffer, DWORD count) {
        DWORD got = 0;
        return ReadFile(file, buffer, count, &got, nullptr) && got == count;
    };
    auto read32 = [&read](std::uint32_t* v) {
        unsigned char b[4];
        if (!read(b, 4)) return false;
        *v = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<std::uint32_t>(b[3]) << 24);
        return true;
    };
    std::uint32_t format = 0, count = 0;
    bool whole = read32(&format) && read32(&count) && count <= 64;
    // Starting from the current login means that a field without a record keeps its present value.
    LoginInfo loaded = CopyLogin();
    for (std::uint32_t i = 0; whole && i < count; ++i) {
        std::uint32_t n = 0;
        // A record is a short text; a length beyond any of them means damage.
        if (!read32(&n) || n > 8192) {
            whole = false;
            break;
        }
        std::vector<unsigned char> body(n);
        if (n && !read(body.data(), n)) {
            whole = false;
            break;
        }
        if (n >= 8) DesCryptBlocks(n, body.data(), 1);
        std::wstring text;
        // Stops at the padding or at the end of the body, whichever comes first; a text that fills
        // its blocks exactly has no zero after it.
        for (size_t at = 0; at + 1 < body.size(); at += 2) {
            const wchar_t c = static_cast<wchar_t>(body[at] | (body[at + 1] << 8));
            if (!c) break;
            text += c;
        }
        SecureZeroMemory(body.data(), body.size());
        // Only the first equals sign separates, because a value may contain more of them, as
        // padded Base64 does: "token=a=b" is the name token with the value "a=b".
        const size_t equals = text.find(L'=');
        // A record of length 0 ends up here too, since its text is empty, and is treated as
        // damage.
        if (equals == std::wstring::npos) {
            WipeSecret(&text);
            whole = false;
            break;
        }
        const std::wstring name = text.substr(0, equals);
        std::wstring value = text.substr(equals + 1);
        WipeSecret(&text);
        if (IsProtectedName(name)) {
            std::wstring plain = UnprotectValue(value);
            WipeSecret(&value);
            value.swap(plain);
        }
        // Worked out for every record but used only for rank, sun, moon and star; text that is no
        // number gives 0. The lwid is converted on its own because it needs 64 bits.
        const int number = static_cast<int>(wcstol(value.c_str(), nullptr, 10));
        if (name == L"username") loaded.userName = value;
        else if (name == L"password") loaded.password = value;
        else if (name == L"time") loaded.expiration = value;
        else if (name == L"userdisplayname") loaded.nickname = value;
        else if (name == L"token") loaded.token = value;
        else if (name == L"tokensecret") loaded.tokenSecret = value;
        else if (name == L"machineid") loaded.machineName = value;
        else if (name == L"lwid") loaded.lwid = _wcstoi64(value.c_str(), nullptr, 10);
        else if (name == L"point") loaded.points = value;
        else if (name == L"rank") loaded.rank = number;
        else if (name == L"sun") loaded.sun = number;
        else if (name == L"moon") loaded.moon = number;
        else if (name == L"star") loaded.star = number;
        WipeSecret(&value);
    }
    CloseHandle(file);
    // A saved login is recognised only from a file read to its end, on a computer of the same
    // name, with either a user name and password or both halves of the token pair. When a
    // protected value cannot be read it is empty, so the pair it belongs to does not count.
    if (whole && loaded.machineName == computer &&
        ((!loaded.userName.empty() && !loaded.password.empty()) ||
         (!loaded.token.empty() && !loaded.tokenSecret.empty())))
        loaded.savedLogin = 1;
    Hold hold(loginLock);
    login = loaded;
    WipeSecret(&loaded.password);
    WipeSecret(&loaded.tokenSecret);
}

// --- the synchronised list ---------------------------------------------------------------

namespace {

// Nothing is put between folder and number, so syncFolder has to end with a separator. An lwid of
// 42 gives "42.xml" in that folder, one file for each account; an empty result means there is no
// folder to use.
std::wstring SyncFilePath(AccountState* state, std::int64_t lwid) {
    if (state->syncFolder.empty()) return std::wstring();
    return state->syncFolder + std::to_wstring(lwid) + L".xml";
}

}  // namespace

// The list is copied under its lock and written from the copy, so other threads are not held up by
// the disk or by the waits further down. The old file is not touched until the finished temporary
// one replaces it, and a failure while building the document just returns.
void AccountState::SaveSyncAppList() {
    const LoginInfo copy = CopyLogin();
    if (!copy.loggedIn) return;
    std::vector<SyncApp> apps;
    {
        Hold hold(syncAppsLock);
        apps = syncApps;
    }
    // An empty list is written too: the last delete that went through must leave the file.
    const std::wstring path = SyncFilePath(this, copy.lwid);
    if (path.empty()) return;
    xmlcfg::XmlDocument document;
    xmlcfg::XmlNode* top = document.GetRoot() ? document.GetRoot()->AddChild(L"syndata") : nullptr;
    if (!top) return;
    top->ClearChildren();
    xmlcfg::XmlNode* list = top->AddChild(L"apps");
    if (!list) return;
    for (const SyncApp& app : apps) {
        xmlcfg::XmlNode* node = list->AddChild(L"app");
        if (!node || !node->AddAttributeValue(L"appid", app.appId.c_str()) ||
            !node->AddAttributeValue(L"type", std::to_wstring(app.state).c_str()))
            return;
    }
    const std::wstring partial = path + L".tmp";
    xmlcfg::FileOutputStream out;
    if (!out.Open(partial.c_str())) return;
    const bool saved = document.Save(out) && out.Close();
    // A reader that has the file open (another process, an indexer) makes the replace
    // fail for a moment; the list is only saved again at its next change, so try again.
    bool moved = false;
    // The first attempt comes at once and each of the other 19 waits 50 ms before it, so a file
    // that stays blocked costs about 950 ms. When saving failed the loop is skipped and the
    // temporary file is deleted.
    for (int attempt = 0; saved && !moved && attempt < 20; ++attempt) {
        if (attempt) Sleep(50);
        moved = MoveFileExW(partial.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
    }
    if (!moved) DeleteFileW(partial.c_str());
}

// Needs a signed-in user, since the lwid names the file. The entries are put behind those already
// in memory and replace none of them.
void AccountState::LoadSyncAppList() {
    const LoginInfo copy = CopyLogin();
    if (!copy.loggedIn) return;
    const std::wstring path = SyncFilePath(this, copy.lwid);
    if (path.empty() || GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) return;
    xmlcfg::FileInputStream in;
    xmlcfg::XmlDocument document;
    if (!in.Open(path.c_str()) || !document.Load(in)) return;  // a file that cannot be loaded stays
    // Closed here because an open handle could get in the way of the delete at the end.
    in.Close();
    const xmlcfg::XmlNode* top = document.GetRoot() ? document.GetRoot()->FindChild(L"syndata") : nullptr;
    const xmlcfg::XmlNode* list = top ? top->FindChild(L"apps") : nullptr;
    std::vector<SyncApp> found;
    bool lastTyped = true;
    if (list) {
        for (std::int32_t i = 0; i < list->childCount; ++i) {
            const xmlcfg::XmlNode* node = list->children[i];
            const wchar_t* id = nullptr;
            const wchar_t* type = nullptr;
            node->GetAttributeValue(L"appid", &id);
            lastTyped = node->GetAttributeValue(L"type", &type) && type;
            // A missing type is given -1, the value that the next line leaves out, so a stored
            // type of -1 is skipped as well. Text that is no number counts as 0 and is kept.
            const int state = lastTyped ? static_cast<int>(wcstol(type, nullptr, 10)) : -1;
            if (id && *id && state != -1) found.push_back({id, L"", state});
        }
    }
    {
        // Parsing fills a local list first, so the lock is held only while the entries are
        // appended.
        Hold hold(syncAppsLock);
        syncApps.insert(syncApps.end(), found.begin(), found.end());
    }
    if (lastTyped) DeleteFileW(path.c_str());
}

}  // namespace gryd
