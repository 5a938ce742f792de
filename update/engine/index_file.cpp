/*
 * Turns index text into named update entries and supplies the version, path, CRC and containment
 * checks that go with them. Load decodes a file and hands the text to ParseText, which gathers
 * each section in a pending entry through SetField and then stores it in the map. Find looks an
 * entry up by name, while First has to succeed before Next can walk the map; loading, parsing and
 * unloading all invalidate that cursor. The child and item readers work apart from this map and
 * ask the Windows profile functions for a value on each call.
 */
#include "zellivx/index_file.h"

#include <windows.h>

#include <cwctype>
#include <vector>

#include "zel/checksum.h"
#include "zel/paths.h"
#include "zel/registry.h"
#include "zellivx/environment.h"
#include "zellivx/session_log.h"

namespace ZELUP {

namespace {
bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n' || c == L'\r' || c == L'\v'; }

std::wstring Trim(const std::wstring& text) {
    // b and e bound a half-open range; in a text of blanks only they meet, which gives an empty
    // string.
    size_t b = 0, e = text.size();
    while (b < e && IsBlank(text[b])) ++b;
    while (e > b && IsBlank(text[e - 1])) --e;
    return text.substr(b, e - b);
}

bool Equal(const std::wstring& a, const wchar_t* b) { return _wcsicmp(a.c_str(), b) == 0; }

// Keys match without regard to case and unknown ones are ignored. A key repeated within a section
// overwrites the earlier value, whereas a repeated section name keeps its first entry.
void SetField(IndexEntry* e, const std::wstring& key, const std::wstring& value) {
    struct IntKey {
        const wchar_t* name;
        int32_t IndexEntry::*field;
    };
    // Pointers to members let one loop fill all the number fields, so a further number key needs
    // only a row here and the field itself.
    static const IntKey kInts[] = {{L"UF", &IndexEntry::UF},   {L"NUA", &IndexEntry::NUA}, {L"ET", &IndexEntry::ET},
                                   {L"FS", &IndexEntry::FS},   {L"SFS", &IndexEntry::SFS}, {L"CV", &IndexEntry::CV},
                                   {L"Rb", &IndexEntry::Rb},   {L"UR", &IndexEntry::UR},   {L"SNR", &IndexEntry::SNR},
                                   {L"RNU", &IndexEntry::RNU}, {L"UP", &IndexEntry::UP},   {L"AV", &IndexEntry::AV},
                                   {L"FT", &IndexEntry::FT},   {L"SDF", &IndexEntry::SDF}};
    for (const IntKey& k : kInts)
        if (Equal(key, k.name)) {
            e->*k.field = Zel::ReadDecimal(value);
            return;
        }
    struct TextKey {
        const wchar_t* name;
        std::wstring IndexEntry::*field;
    };
    static const TextKey kTexts[] = {{L"FN", &IndexEntry::FN}, {L"Ver", &IndexEntry::Ver}, {L"C", &IndexEntry::C},
                                     {L"SFN", &IndexEntry::SFN}, {L"RP", &IndexEntry::RP}, {L"LP", &IndexEntry::LP}};
    for (const TextKey& k : kTexts)
        if (Equal(key, k.name)) {
            e->*k.field = value;
            return;
        }
    if (Equal(key, L"PVS")) {
        uint32_t high = 0, low = 0;
        // A version that reads as all zeros is stored as 0 and 0, the same as an unreadable one.
        if (!ReadVersionText(value, &high, &low)) high = low = 0;
        e->PVSHigh = high;
        e->PVSLow = low;
    }
}
}  // namespace

// ---- KIndexFile ----

void KIndexFile::ParseText(const std::wstring& text) {
    entries_.clear();
    cursorValid_ = false;
    IndexEntry pending;
    std::wstring pendingName;
    bool seenHeader = false;
    // A section is complete only when the next header or the end of the text is reached, so this
    // runs at both places.
    auto insert = [&]() {
        if (pending.Ver.size() > kIndexShortText || pending.C.size() > kIndexShortText) {
            // A field that the record cannot hold would be read cut: the entry is unusable.
            SessionLog::DebugFormat(L"index %s: entry %s dropped, Ver or C too long", path_.c_str(),
                                    pendingName.c_str());
            return;
        }
        entries_.emplace(pendingName, pending);  // a repeated name keeps the first entry
    };
    size_t i = 0;
    while (i < text.size()) {
        // Either character ends a line, so a CR LF pair yields an extra empty line, which the
        // length test below drops.
        size_t end = text.find_first_of(L"\r\n", i);
        if (end == std::wstring::npos) end = text.size();
        std::wstring line = Trim(text.substr(i, end - i));
        i = end + 1;
        // The length counts after trimming: "UF=1" has four characters and is read, while "C=1"
        // has three and is skipped.
        if (line.size() < 4) continue;
        if (line.front() == L'[' && line.back() == L']') {
            if (seenHeader) {
                insert();
                pending.Reset();
            }
            pendingName = line.substr(1, line.size() - 2);
            seenHeader = true;
            continue;
        }
        size_t eq = line.find(L'=');
        if (eq == std::wstring::npos) continue;
        std::wstring key = Trim(line.substr(0, eq));
        // A semicolon before the equals sign disables the line; one in the value is kept as part
        // of it.
        if (key.find(L';') != std::wstring::npos) continue;
        SetField(&pending, key, Trim(line.substr(eq + 1)));
    }
    // No header follows the last section, so it has to be stored here.
    if (seenHeader) insert();
}

bool KIndexFile::Load(const std::wstring& path) {
    // An empty path returns before anything is cleared, so the entries of an earlier load survive.
    // Any later failure leaves the object empty and not loaded.
    if (path.empty()) return false;
    entries_.clear();
    cursorValid_ = false;
    path_ = path;
    utf16_ = false;
    loaded_ = false;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        DWORD error = GetLastError();
        // A missing file or folder counts as a loaded index without entries; other open errors,
        // such as a sharing conflict, are failures.
        if (error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) return false;
        loaded_ = true;
        return true;
    }
    LARGE_INTEGER size{};
    // The limit of 256 MiB also keeps the size within the DWORD and int casts below.
    bool ok = GetFileSizeEx(file, &size) && size.QuadPart < (256LL << 20);
    std::string bytes;
    if (ok && size.QuadPart > 0) {
        bytes.resize(static_cast<size_t>(size.QuadPart));
        DWORD read = 0;
        // A short read fails the load, so a partly read index is never parsed.
        ok = ReadFile(file, &bytes[0], static_cast<DWORD>(bytes.size()), &read, nullptr) && read == bytes.size();
    }
    CloseHandle(file);
    if (!ok) return false;
    std::wstring text;
    // The bytes FF FE mark little-endian UTF-16. The text starts after them, and an odd last byte
    // is dropped: 7 bytes give (7 - 2) / 2 = 2 characters.
    if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF && static_cast<unsigned char>(bytes[1]) == 0xFE) {
        utf16_ = true;
        text.assign(reinterpret_cast<const wchar_t*>(bytes.data() + 2), (bytes.size() - 2) / 2);
    } else if (!bytes.empty()) {
        // Without the mark the bytes are taken in the system's ANSI code page. The first call only
        // measures; as the length is passed explicitly, no terminator is counted in n.
        int n = MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
        if (n <= 0) return false;
        text.resize(static_cast<size_t>(n));
        MultiByteToWideChar(CP_ACP, 0, bytes.data(), static_cast<int>(bytes.size()), &text[0], n);
    }
    ParseText(text);
    loaded_ = true;
    return true;
}

bool KIndexFile::Unload() {
    entries_.clear();
    cursorValid_ = false;
    return true;
}

bool KIndexFile::First() {
    if (entries_.empty()) return false;
    cursor_ = entries_.begin();
    cursorValid_ = true;
    return true;
}

bool KIndexFile::Next(IndexEntry* out) {
    // The entry is copied out before the cursor moves on, so the caller's copy does not depend on
    // the map. At the end, *out is left untouched.
    if (!cursorValid_ || cursor_ == entries_.end()) return false;
    *out = cursor_->second;
    ++cursor_;
    return true;
}

bool KIndexFile::Find(const std::wstring& name, IndexEntry* out) const {
    auto it = entries_.find(name);
    if (it == entries_.end()) return false;
    *out = it->second;
    return true;
}

// ---- versions ----

bool ReadVersionText(const std::wstring& text, uint32_t* high, uint32_t* low) {
    uint32_t n[4] = {0, 0, 0, 0};
    size_t start = 0;
    for (int i = 0; i < 4 && start <= text.size(); ++i) {
        size_t dot = text.find(L'.', start);
        std::wstring part = text.substr(start, dot == std::wstring::npos ? std::wstring::npos : dot - start);
        n[i] = static_cast<uint32_t>(Zel::ReadDecimal(part));
        if (dot == std::wstring::npos) break;
        start = dot + 1;
    }
    // The sum is taken in 64 bits so that large parts cannot wrap round to 0 and pass for an empty
    // version.
    if (static_cast<uint64_t>(n[0]) + n[1] + n[2] + n[3] == 0) {
        *high = *low = 0;
        return false;
    }
    *high = (n[0] << 16) + n[1];
    *low = (n[2] << 16) + n[3];
    return true;
}

std::wstring PackedVersionText(uint32_t high, uint32_t low) {
    wchar_t out[64];
    // The widths are minimums: high 0x07E80003 with low 0x00050011 gives "2024.03.05.17". Four
    // parts of at most five digits and three dots fit easily in the buffer.
    swprintf(out, 64, L"%04d.%02d.%02d.%02d", static_cast<int>(high >> 16), static_cast<int>(high & 0xFFFF),
             static_cast<int>(low >> 16), static_cast<int>(low & 0xFFFF));
    return out;
}

int CompareVersions(uint32_t aHigh, uint32_t aLow, uint32_t bHigh, uint32_t bLow) {
    // The packing puts the more significant part in the upper half, so comparing whole unsigned
    // values compares part by part.
    if (aHigh != bHigh) return aHigh < bHigh ? -1 : 1;
    if (aLow != bLow) return aLow < bLow ? -1 : 1;
    return 0;
}

namespace {
// Reads up to `count` bytes from the start. A shorter file still succeeds with a shorter string,
// so callers that need a fixed layout test the size themselves. The wide sharing flags let a file
// that others hold open for writing or deletion be read.
bool ReadHead(const std::wstring& path, size_t count, std::string* out) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    out->assign(count, '\0');
    DWORD read = 0;
    bool ok = ReadFile(file, &(*out)[0], static_cast<DWORD>(count), &read, nullptr) != 0;
    CloseHandle(file);
    out->resize(ok ? read : 0);
    return ok;
}

uint32_t Le32(const std::string& b, size_t at) {
    // The caller ensures that at + 3 lies inside the string. Going through unsigned char keeps
    // bytes above 0x7F from being sign-extended into the upper bits.
    return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

bool IsPlainFile(const std::wstring& path) {
    DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}
}  // namespace

// `method` selects where the version is found. Both outputs are 0 unless a version was read, and a
// missing file or a directory fails for every method.
bool ReadFileVersion(const std::wstring& path, int method, uint32_t* high, uint32_t* low) {
    *high = *low = 0;
    if (!IsPlainFile(path)) return false;
    std::string head;
    switch (method) {
    case 0:
        return Zel::GetFileVersion(path, high, low) != 0;
    case 1:
        // The whole 148-byte head must be present although only bytes 60 to 67 are used, so a
        // truncated file is refused.
        if (!ReadHead(path, 148, &head) || head.size() < 148) return false;
        *high = Le32(head, 60);
        *low = Le32(head, 64);
        return true;
    case 2: {
        static const char kMark[] = "Quorvane AntiVirus Database.";
        if (!ReadHead(path, 368, &head) || head.size() < 368 || head.compare(0, 28, kMark, 28) != 0) return false;
        // The date holds the year in its upper 16 bits, then month and day in a byte each:
        // 0x07E80305 is 2024, 3, 5. With build 17 the result prints as "2024.03.05.17" through
        // PackedVersionText.
        uint32_t date = Le32(head, 84);
        uint32_t build = static_cast<unsigned char>(head[78]) | static_cast<uint32_t>(static_cast<unsigned char>(head[79])) << 8;
        uint32_t year = date >> 16, month = (date >> 8) & 0xFF, day = date & 0xFF;
        *high = (year << 16) + month;
        *low = (day << 16) + build;
        return true;
    }
    default:
        // An unknown method succeeds with version 0 as long as the file exists.
        return true;
    }
}

// Compares three numbers from the left, and the first difference decides: "2024.3.5" against a
// file date of 2024, 2, 28 is newer because 3 > 2, whatever the last number. Equal dates answer
// false.
bool DateIsNewer(const std::wstring& path, const std::wstring& ver) {
    int v[3] = {0, 0, 0};
    size_t start = 0;
    for (int i = 0; i < 3; ++i) {
        size_t dot = ver.find(L'.', start);
        v[i] = Zel::ReadDecimal(ver.substr(start, dot == std::wstring::npos ? std::wstring::npos : dot - start));
        if (dot == std::wstring::npos) break;
        start = dot + 1;
    }
    int f[3] = {0, 0, 0};
    // A file whose date cannot be read counts as 0, 0, 0, so any text with a positive first number
    // is newer.
    if (!Zel::GetFileDate(path, &f[0], &f[1], &f[2])) f[0] = f[1] = f[2] = 0;
    for (int i = 0; i < 3; ++i)
        if (v[i] != f[i]) return v[i] > f[i];
    return false;
}

int CompareFileVersionText(const std::wstring& ver, const std::wstring& path) {
    std::string data;
    if (!ReadHead(path, 1 << 20, &data)) return 0;
    size_t at = data.find("FILEVERSION");
    if (at == std::string::npos) return 0;
    // 11 is the length of "FILEVERSION".
    size_t p = at + 11;
    size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        while (p < data.size() && (data[p] == ' ' || data[p] == '\t')) ++p;
        if (p >= data.size() || data[p] < '0' || data[p] > '9') break;
        unsigned long fileNumber = 0;
        // The bound stops the number at nine digits, at most 999999999, so it cannot overflow a
        // 32-bit unsigned long.
        while (p < data.size() && data[p] >= '0' && data[p] <= '9' && fileNumber < 100000000UL)
            fileNumber = fileNumber * 10 + static_cast<unsigned long>(data[p++] - '0');
        size_t dot = ver.find(L'.', start);
        unsigned long verNumber = static_cast<unsigned long>(
            Zel::ReadDecimal(start <= ver.size() ? ver.substr(start, dot == std::wstring::npos ? std::wstring::npos : dot - start)
                                                 : std::wstring()));
        if (fileNumber != verNumber) return fileNumber < verNumber ? -1 : 1;
        // Once `ver` has no more parts, start moves past its end, and the test above then supplies
        // an empty text instead of letting substr throw.
        start = dot == std::wstring::npos ? ver.size() + 1 : dot + 1;
        while (p < data.size() && (data[p] == ' ' || data[p] == '\t')) ++p;
        if (p >= data.size() || data[p] != ',') break;
        ++p;
    }
    return 0;
}

// ---- path macros ----

MacroFolders EnvironmentMacroFolders() {
    UpdateEnvironment& env = Environment();
    // The folders are filled in by position, so this order has to match the members of
    // MacroFolders.
    return {env.tempFolder, env.systemFolder, env.windowsFolder, env.commonDataFolder};
}

// Base and remainder are joined without a separator, so the folders passed in should end with a
// backslash. An empty value means the program folder itself.
std::wstring ExpandPathMacros(const std::wstring& value, const std::wstring& programFolder, const MacroFolders& folders) {
    std::wstring out;
    if (value.empty()) {
        out = programFolder;
    } else if (value == L"%P%") {
        out = programFolder;
    } else if (value == L"%T%") {
        out = folders.temp;
    } else if (value == L"%S%") {
        out = folders.system;
    } else if (value == L"%W%") {
        out = folders.windows;
    } else if (value == L"%K%") {
        out = folders.commonData;
    } else if (value.find(L"%K\\") != std::wstring::npos || value.find(L"%P\\") != std::wstring::npos) {
        const std::wstring& base = value.find(L"%K\\") != std::wstring::npos ? folders.commonData : programFolder;
        size_t slash = value.find(L'\\');
        std::wstring rest = value.substr(slash + 1);
        // The closing percent sign is the last character of this form: "%P\Bin%" leaves "Bin%"
        // after the backslash, then "Bin", which is appended to the program folder.
        if (!rest.empty()) rest.pop_back();
        out = base + rest;
    } else if (value[0] == L'\\' || value[0] == L'/' ||
               (value.size() > 2 && value[1] == L':' && (value[2] == L'\\' || value[2] == L'/'))) {
        // Rooted paths are taken as they are, without the program folder; whether they lie below a
        // permitted root is a separate test.
        out = value;
    } else {
        out = programFolder + value;
    }
    // With the added backslash the result has at most 260 characters; a longer one is returned
    // without it.
    if (!out.empty() && out.back() != L'\\' && out.size() <= 259) out.push_back(L'\\');
    return out;
}

std::wstring ExpandPathMacros(const std::wstring& value, const std::wstring& programFolder) {
    return ExpandPathMacros(value, programFolder, EnvironmentMacroFolders());
}

bool IsXmlFile(const std::wstring& path) {
    size_t dot = path.rfind(L'.');
    if (dot == std::wstring::npos) return false;
    return _wcsnicmp(path.c_str() + dot + 1, L"xml", 3) == 0;
}

namespace {
bool Throttled() {
    // Read afresh for each checksum, so a change of either setting applies from the next one on.
    UpdateEnvironment& env = Environment();
    return env.autorun && env.sleepEnabled;
}
}  // namespace

bool FileMatchesCrc(const std::wstring& path, const std::wstring& crcText) {
    // A CRC text that is empty, zero or not a number means there is nothing to compare with, so
    // the file counts as not matching even when it exists.
    if (crcText.empty() || wcstoul(crcText.c_str(), nullptr, 10) == 0) return false;
    if (!IsPlainFile(path)) return false;
    return Zel::FileCrcEqualsText(crcText, path, Throttled() ? 1 : 0, 50) != 0;
}

uint32_t BufferCrc(const void* data, size_t length) { return Zel::Crc32OfBuffer(data, length, Throttled() ? 1 : 0, 50); }

// ---- index readers ----

namespace {
std::wstring ProfileText(const std::wstring& path, const wchar_t* section, const std::wstring& key, size_t capacity) {
    // The profile call keeps one unit for the terminator, so up to capacity + 1 characters come
    // back: 261 for a capacity of 260. A missing key gives an empty text.
    std::vector<wchar_t> buffer(capacity + 2, 0);
    GetPrivateProfileStringW(section, key.c_str(), L"", buffer.data(), static_cast<DWORD>(buffer.size()), path.c_str());
    return buffer.data();
}
std::wstring Numbered(const wchar_t* format, int i) {
    wchar_t key[32];
    swprintf(key, 32, format, i);
    return key;
}
}  // namespace

int IndexChildCount(const std::wstring& indexPath) {
    int c = static_cast<int>(GetPrivateProfileIntW(L"info", L"c", 0, indexPath.c_str()));
    // A negative count becomes 0, so a loop over the children simply does not run.
    return c > 0 ? c : 0;
}

std::wstring IndexChildFolder(const std::wstring& indexPath, int i) {
    // One character beyond the limit, so that an overlong value can be told from a full one.
    return ProfileText(indexPath, L"info", Numbered(L"p%d", i), 260);
}

std::wstring IndexChildDigest(const std::wstring& indexPath, int i) {
    return ProfileText(indexPath, L"info", Numbered(L"m%d", i), 259);
}

int IndexItemCount(const std::wstring& indexPath) {
    return static_cast<int>(GetPrivateProfileIntW(L"COMMENT", L"UpdateItemCount", 0, indexPath.c_str()));
}

// True means that just one child of this folder is wanted, and `name` holds it; for other folders
// the answer is false and `name` is empty. The folder has to be written with a forward slash at
// its end.
bool IndexFolderFilter(const std::wstring& relativeFolder, std::wstring* name) {
    name->clear();
    if (_wcsicmp(relativeFolder.c_str(), L"oem/") == 0) {
        Zel::GetVersionTypesText(name);
        return true;
    }
    if (_wcsicmp(relativeFolder.c_str(), L"lang/") == 0) {
        if (!Zel::GetLanguageName(name) || name->empty()) *name = L"chs";
        // Children are compared as whole names, slash included: with the fallback language only
        // "chs/" passes, not "chs".
        name->push_back(L'/');
        return true;
    }
    return false;
}

bool ChildPassesFilter(const std::wstring& relativeFolder, const std::wstring& child) {
    std::wstring name;
    if (!IndexFolderFilter(relativeFolder, &name)) return true;
    return _wcsicmp(child.c_str(), name.c_str()) == 0;
}

// ---- containment ----

bool IsContainedRelativePath(const std::wstring& text) {
    // An empty text adds nothing to the base folder, so it stays contained.
    if (text.empty()) return true;
    if (text[0] == L'\\' || text[0] == L'/') return false;
    if (text.size() >= 2 && text[1] == L':') return false;
    if (text.find(L':') != std::wstring::npos) return false;  // drive or stream names
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of(L"\\/", start);
        if (end == std::wstring::npos) end = text.size();
        std::wstring part = text.substr(start, end - start);
        // Windows ignores trailing dots and spaces in a name, so a part such as ".. " could act
        // like "..". Every part made of these characters alone is refused, while "a..b" passes.
        // Empty parts from doubled separators are allowed.
        if (!part.empty() && part.find_first_not_of(L". ") == std::wstring::npos) return false;
        start = end + 1;
    }
    return true;
}

// Works on the text alone, without asking the disk: "C:/A/./B/../C" becomes "C:\A\C\". On failure
// *out is not changed.
bool NormalizeFolder(const std::wstring& folder, std::wstring* out) {
    std::wstring text = folder;
    for (auto& c : text)
        if (c == L'/') c = L'\\';
    std::wstring prefix;
    size_t pos = 0;
    if (text.size() >= 2 && text[0] == L'\\' && text[1] == L'\\') {
        size_t server = text.find(L'\\', 2);
        size_t share = server == std::wstring::npos ? std::wstring::npos : text.find(L'\\', server + 1);
        // The share name must be followed by a backslash, since it belongs to the fixed prefix
        // that ".." cannot remove.
        if (share == std::wstring::npos) return false;
        prefix = text.substr(0, share + 1);
        pos = share + 1;
    } else if (text.size() >= 3 && text[1] == L':' && text[2] == L'\\') {
        prefix = text.substr(0, 3);
        pos = 3;
    } else {
        // Relative forms, "C:x" among them, depend on the current directory and therefore have no
        // fixed place to compare.
        return false;
    }
    std::vector<std::wstring> parts;
    while (pos < text.size()) {
        size_t end = text.find(L'\\', pos);
        if (end == std::wstring::npos) end = text.size();
        std::wstring part = text.substr(pos, end - pos);
        pos = end + 1;
        if (part.empty() || part == L".") continue;
        if (part.find(L':') != std::wstring::npos) return false;
        if (part == L"..") {
            // Climbing above the prefix is an error; it is not cut off at the root.
            if (parts.empty()) return false;
            parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    *out = prefix;
    // Each part gets its backslash, so the result always ends with one, which FolderLiesBelow
    // relies on.
    for (auto& p : parts) *out += p + L"\\";
    return true;
}

bool FolderLiesBelow(const std::wstring& folder, const std::wstring& root) {
    std::wstring f, r;
    if (root.empty() || !NormalizeFolder(folder, &f) || !NormalizeFolder(root, &r)) return false;
    // Both texts end with a backslash, so "C:\App2\" does not pass as lying below "C:\App\". The
    // root itself counts as below, and case is ignored.
    return f.size() >= r.size() && _wcsnicmp(f.c_str(), r.c_str(), r.size()) == 0;
}

bool LiesBelowDestinationRoots(const std::wstring& folder, const std::vector<std::wstring>& programFolders,
                               const MacroFolders& macros) {
    for (const std::wstring& program : programFolders) {
        std::wstring root = program;
        // The backslash is needed for a program folder that is a bare network share, which
        // NormalizeFolder would otherwise refuse.
        Zel::EnsureTrailingBackslash(&root);
        // Emptiness is tested on the original text because root may have gained a backslash by
        // now.
        if (!program.empty() && FolderLiesBelow(folder, root)) return true;
    }
    // One matching root is enough; folders that are not set are skipped.
    for (const std::wstring* root : {&macros.temp, &macros.system, &macros.windows, &macros.commonData})
        if (!root->empty() && FolderLiesBelow(folder, *root)) return true;
    return false;
}

}  // namespace ZELUP
