/*
 * Keeps the list of installed products and derives from it the channels that updates are fetched
 * through. Load fills the list from the registry or an INI file, SelectByWord may narrow it,
 * BuildChannels turns it into channels keyed by id, and SelectChannels marks those to skip, so the
 * calls belong in that order. A product's sequence number ties it to its channels. Where a
 * product's own channel file gives nothing, the built-in ProductSet supplies one channel. Products
 * and BuiltInProducts return process-wide objects, and nothing here locks them.
 */
#include "zellivx/products.h"

#include <windows.h>

#include <cwctype>

#include "zel/paths.h"
#include "zel/registry.h"
#include "zellivx/environment.h"
#include "zellivx/session_log.h"

namespace ZELUP {

namespace {
const wchar_t kInstallKey[] = L"SOFTWARE\\Quorvane\\zelcommon\\Install";
const wchar_t kCurDir[] = L"%CurDir%";
std::wstring g_programFolderOverride;

bool EqualNoCase(const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) == 0; }

std::wstring Lower(std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(towlower(c));
    return text;
}

bool ContainsNoCase(const std::wstring& haystack, const std::wstring& needle) {
    return Lower(haystack).find(Lower(needle)) != std::wstring::npos;
}

// The word list as the selections test it: tabs made spaces, one space appended.
std::wstring WordList(std::wstring words) {
    // The added space lets the last word match as well. Names are looked up with a space behind
    // them, so "ab" is not found in "abc ".
    for (auto& c : words)
        if (c == L'\t') c = L' ';
    return words + L" ";
}

// Returns an empty string for a missing key or file. The extra element is for the terminator, so
// longer values are cut at maxCharacters.
std::wstring Profile(const std::wstring& file, const wchar_t* section, const wchar_t* key, size_t maxCharacters) {
    std::vector<wchar_t> buffer(maxCharacters + 1, 0);
    GetPrivateProfileStringW(section, key, L"", buffer.data(), static_cast<DWORD>(buffer.size()), file.c_str());
    return buffer.data();
}

// A value of the installed-product registry: text as it is, a DWORD as decimal text, anything
// else (or nothing) empty.
std::wstring RegistryValue(HKEY key, const wchar_t* name) {
    DWORD type = 0, size = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size > 65536) return L"";
    // Registry text may be stored without a terminator; the two spare zero characters end it in
    // any case. If the value grows between the two queries, the second one fails and the result is
    // empty.
    std::vector<BYTE> data(size + 2 * sizeof(wchar_t), 0);
    if (RegQueryValueExW(key, name, nullptr, &type, data.data(), &size) != ERROR_SUCCESS) return L"";
    if (type == REG_SZ || type == REG_EXPAND_SZ) return reinterpret_cast<const wchar_t*>(data.data());
    if (type == REG_DWORD && size >= 4) return std::to_wstring(*reinterpret_cast<const DWORD*>(data.data()));
    return L"";
}

// Text without leading digits gives 0. "4294967297" gives 1, and "-1" gives 4294967295, because
// the negation is done on the unsigned value before it is cut to 32 bits.
uint32_t LowBitsDecimal(const std::wstring& text) {
    // Low 32 bits of the leading decimal digits (wrapping like an unsigned 64-bit read).
    uint64_t value = 0;
    size_t i = 0;
    while (i < text.size() && (text[i] == L' ' || text[i] == L'\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == L'-' || text[i] == L'+')) negative = text[i++] == L'-';
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) value = value * 10 + (text[i] - L'0');
    if (negative) value = ~value + 1;
    return static_cast<uint32_t>(value);
}
}  // namespace

// "0x1F" gives 31 and "12ab" gives 12. The two forms differ at the top of the range: 0xFFFFFFFF
// becomes -1, while decimal text above 2147483647 stops at that number.
int32_t ParseProductId(const std::wstring& text) {
    if (text.size() >= 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X'))
        return static_cast<int32_t>(wcstoul(text.c_str() + 2, nullptr, 16));
    if (text.empty()) return 0;
    return static_cast<int32_t>(wcstol(text.c_str(), nullptr, 10));
}

std::wstring RunningProgramFolder() {
    if (!g_programFolderOverride.empty()) return g_programFolderOverride;
    std::wstring folder;
    Zel::GetProcessFolder(&folder);
    return folder;
}

// An empty string removes the override and brings back the real process folder.
void SetRunningProgramFolderForTests(const std::wstring& folder) { g_programFolderOverride = folder; }

ProductList& Products() {
    static ProductList list;
    return list;
}

ProductSet& BuiltInProducts() {
    static ProductSet set;
    return set;
}

// ---- product set ----

void ProductList::Reset() {
    // Unlike Load, this also forgets the update folder, so the next use resolves it afresh.
    products_.clear();
    channels_.clear();
    enabledIds_.clear();
    updateFolder_.clear();
    accepted_ = 0;
    firstSignature_ = 0;
}

// A product counts as installed only if <ProgramName>.kid exists in its program folder; both
// loaders drop a record that fails this.
int ProductList::IsPresent(const ProductRecord& record) {
    std::wstring path = record.ProgramPath;
    Zel::EnsureTrailingBackslash(&path);
    return Zel::IsExistingFile(path + record.ProgramName + L".kid");
}

void ProductList::Accept(ProductRecord record) {
    ++accepted_;
    // The first accepted product gets 1000, the second 2000. The gaps leave room for the channel
    // number, 0 to 999, that is added to form a channel id. Rejected products use up no number.
    record.sequence = 1000 * accepted_;
    record.valid = 1;
    products_.push_back(record);
}

// The first resolved folder stays until Reset. The sources are tried in order: UpdateTmpDir in the
// given file, the ProgramPath table text if that path exists, then the folder of the running
// program.
void ProductList::ResolveUpdateFolder(const std::wstring* copyPath) {
    if (!updateFolder_.empty()) return;
    std::wstring base;
    if (copyPath && !copyPath->empty()) base = Profile(*copyPath, L"Install", L"UpdateTmpDir", 259);
    if (base.empty()) {
        Zel::ReadTableText(L"ProgramPath", &base, 25, L"zelcommon", L"");
        if (base.empty() || !Zel::PathExists(base)) base = RunningProgramFolder();
    }
    // The placeholder is recognised only when it is the whole value, not as part of a longer path.
    if (EqualNoCase(base, kCurDir)) base = RunningProgramFolder();
    Zel::EnsureTrailingBackslash(&base);
    updateFolder_ = base + L"update\\";
    Zel::CreateFolderPath(updateFolder_);
}

std::wstring ProductList::UpdateFolder() {
    // Resolving here passes no INI file, so a call made before Load settles the folder without
    // looking at UpdateTmpDir, and a later Load will not change it.
    if (updateFolder_.empty()) ResolveUpdateFolder(nullptr);
    return updateFolder_;
}

// Old products and channels are dropped first, so a failed load leaves both empty. updateFolder_
// is kept: loading a second file with another UpdateTmpDir needs a Reset before it. Returns 1 if
// at least one product was accepted.
int ProductList::Load(bool registryMode, const std::wstring& copyPath) {
    accepted_ = 0;
    channels_.clear();
    enabledIds_.clear();
    products_.clear();
    firstSignature_ = 0;
    if (registryMode) {
        ResolveUpdateFolder(nullptr);
        return LoadFromRegistry();
    }
    ResolveUpdateFolder(&copyPath);
    return ReadInstallSection(copyPath);
}

int ProductList::LoadFromRegistry() {
    HKEY install = nullptr;
    if (!Zel::RegKeyOpen(&install, HKEY_LOCAL_MACHINE, kInstallKey, true, false)) return 0;
    for (DWORD index = 0;; ++index) {
        wchar_t name[260] = {};
        // Must be set again on each pass, because RegEnumKeyExW overwrites it with the length of
        // the name it found.
        DWORD length = 260;
        if (RegEnumKeyExW(install, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        HKEY key = nullptr;
        std::wstring path = std::wstring(kInstallKey) + L"\\" + name;
        // A subkey that cannot be opened is passed over, and the enumeration goes on with the next
        // index.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        ProductRecord r;
        r.ProductId = ParseProductId(RegistryValue(key, L"ProductId"));
        r.ProductName = Lower(RegistryValue(key, L"ProductName"));
        r.ProgramPath = RegistryValue(key, L"ProgramPath");
        r.UpdateSvr = RegistryValue(key, L"UpdateSvr");
        r.ProgramName = RegistryValue(key, L"ProgramName");
        r.LogModule = RegistryValue(key, L"LogModule");
        r.UpdateModule = RegistryValue(key, L"UpdateModule");
        r.Verify = RegistryValue(key, L"Verify");
        r.Description = RegistryValue(key, L"Description");
        RegCloseKey(key);
        Zel::EnsureTrailingBackslash(&r.ProgramPath);
        if (r.Description.empty()) r.Description = r.ProductName;
        if (IsPresent(r)) Accept(r);
    }
    Zel::RegKeyClose(&install);
    return accepted_ > 0 ? 1 : 0;
}

// The Install section lists section names under p0, p1 and so on, up to ProductCount. With
// p0=Alpha the first product is read from [Alpha]. A missing entry is skipped without ending the
// loop.
int ProductList::ReadInstallSection(const std::wstring& copyPath) {
    if (copyPath.empty() || !Zel::IsExistingFile(copyPath)) return 0;
    int count = static_cast<int>(GetPrivateProfileIntW(L"Install", L"ProductCount", 0, copyPath.c_str()));
    ProductRecord r;
    for (int i = 0; i < count; ++i) {
        wchar_t key[16];
        swprintf(key, 16, L"p%d", i);
        std::wstring section = Profile(copyPath, L"Install", key, 259);
        if (section.empty()) continue;
        // Values are cut at 259 characters before blanks are trimmed.
        auto read = [&](const wchar_t* name) { return Zel::TrimBlanks(Profile(copyPath, section.c_str(), name, 259)); };
        r = ProductRecord();
        r.ProductId = ParseProductId(read(L"ProductId"));
        r.ProductName = Lower(read(L"ProductName"));
        r.ProgramPath = read(L"ProgramPath");
        r.UpdateSvr = read(L"UpdateSvr");
        r.ProgramName = read(L"ProgramName");
        r.LogModule = read(L"LogModule");
        r.UpdateModule = read(L"UpdateModule");
        r.Verify = read(L"Verify");
        r.Description = read(L"Description");
        // UpdateSvr is expanded only when ProgramPath itself is the placeholder. The marker there
        // includes its backslash, so the inserted folder has to end in one for the path to hold
        // together.
        if (EqualNoCase(r.ProgramPath, kCurDir)) {
            r.ProgramPath = RunningProgramFolder();
            const std::wstring marker = L"%CurDir%\\";
            // The search resumes behind the inserted text, so a folder that itself contained the
            // marker could not cause an endless loop.
            for (size_t at = r.UpdateSvr.find(marker); at != std::wstring::npos;
                 at = r.UpdateSvr.find(marker, at + r.ProgramPath.size()))
                r.UpdateSvr.replace(at, marker.size(), r.ProgramPath);
        }
        if (r.Description.empty()) r.Description = r.ProductName;
        if (IsPresent(r)) Accept(r);
    }
    return accepted_ > 0 ? 1 : 0;
}

// If no product matches, the list stays as it was and 0 is returned, so unknown words do not empty
// it. Channels already built are not touched, which is why this belongs before BuildChannels.
int ProductList::SelectByWord(const std::wstring& words) {
    if (words.empty()) return 0;
    std::wstring list = WordList(words);
    std::vector<ProductRecord> kept;
    for (const auto& p : products_)
        if (ContainsNoCase(list, p.ProductName + L" ")) kept.push_back(p);
    if (kept.empty()) return 0;
    products_ = kept;
    return 1;
}

int ProductList::FindProduct(const std::wstring& name, ProductRecord* out) const {
    for (const auto& p : products_)
        if (p.valid && EqualNoCase(p.ProductName, name)) {
            *out = p;
            return 1;
        }
    return 0;
}

int ProductList::ValidProducts(std::vector<ProductRecord>* out) const {
    out->clear();
    for (const auto& p : products_)
        if (p.valid) out->push_back(p);
    return 1;
}

// ---- channels ----

namespace {
// Text fields that a section leaves out keep what c already held, and ReadProductKid passes the
// same record for each section, so they carry over. SvrType, ShowBar, Method and TryType start
// empty each time.
void ReadChannelSection(const std::wstring& file, const std::wstring& section, int32_t sequence, ChannelConfig* c) {
    auto read = [&](const wchar_t* key, std::wstring* field) {
        std::wstring v = Profile(file, section.c_str(), key, 519);
        if (!v.empty()) *field = Zel::TrimBlanks(v);
        return !v.empty();
    };
    std::wstring svrType, showBar, method, tryType;
    read(L"SvrType", &svrType);
    read(L"ShowBar", &showBar);
    read(L"DescripId", &c->DescripId);
    read(L"DescripName", &c->DescripName);
    read(L"CheckFile", &c->CheckFile);
    read(L"IndexName", &c->IndexName);
    read(L"Verify", &c->Verify);
    read(L"Method", &method);
    read(L"TryType", &tryType);
    // SvrType 1005 in the product with sequence 2000 gives 5 + 2000 = 2005. For the first 65
    // products this keeps each product's ids within its own thousand.
    c->id = static_cast<int32_t>(LowBitsDecimal(svrType) % 1000) + (sequence % 65536);
    c->ShowBar = static_cast<int32_t>(LowBitsDecimal(showBar));
    // A missing or unknown Method ends in the last branch and marks a program channel.
    if (EqualNoCase(method, L"drg")) {
        c->signature = 1;
        c->program = 0;
    } else if (EqualNoCase(method, L"data")) {
        c->signature = 0;
        c->program = 0;
    } else {
        c->signature = 0;
        c->program = 1;
    }
    c->TryType = 1;
    // Values 0 to 3 are taken; "7" or a missing key leaves 1. Text without digits reads as 0 and
    // is accepted.
    if (!tryType.empty() && LowBitsDecimal(tryType) <= 3) c->TryType = static_cast<int32_t>(LowBitsDecimal(tryType));
    std::wstring named;
    // The text found for DescripId wins over the file's DescripName, which serves when the lookup
    // has no result; the literal is the last resort.
    if (SessionLog::GetTextByKey(&named, c->DescripId.c_str()) && named != L"Not Found")
        c->DescripName = named;
    else if (c->DescripName.empty())
        c->DescripName = L"Not Found";
    c->CheckFile = Lower(c->CheckFile);
}
}  // namespace

// A missing file returns 0 with out untouched, whereas a SvrCount below 1 returns 0 with out
// emptied. A numbered section that is absent still yields a record, whose id is then just sequence
// % 65536.
int ReadProductKid(const std::wstring& path, int32_t sequence, const std::wstring& productName,
                   std::vector<ChannelConfig>* out) {
    if (!Zel::IsExistingFile(path)) return 0;
    out->clear();
    int count = static_cast<int>(GetPrivateProfileIntW(L"common", L"SvrCount", 0, path.c_str()));
    ChannelConfig c;
    for (int i = 0; i < count; ++i) {
        wchar_t section[24];
        swprintf(section, 24, L"SvrType%d", i);
        ReadChannelSection(path, section, sequence, &c);
        c.ProductName = productName;
        c.sequence = sequence;
        out->push_back(c);
    }
    return count >= 1 ? 1 : 0;
}

// Returns 0 if a product had no source or an id was taken, yet keeps the channels that worked. Run
// it once per Load: a second run finds its own ids present and reports them as duplicates.
int ProductList::BuildChannels() {
    std::wstring folder = UpdateFolder();
    bool ok = true;
    // Id 0 is the default channel, which belongs to no product.
    if (!channels_.count(0)) {
        ChannelConfig def;
        def.enabled = 1;
        SessionLog::GetText(1113, &def.DescripName);
        channels_[0] = def;
    }
    for (auto& p : products_) {
        std::vector<ChannelConfig> read;
        if (!ReadProductKid(p.UpdateSvr, p.sequence, p.ProductName, &read)) {
            p.fromProductSet = 1;
            ProductSet& set = BuiltInProducts();
            // The settings are parsed at most once with success, since a loaded set answers 1 at
            // once. If they list no products, the single default entry stands in.
            if (!set.Load(DatSettings().text)) set.LoadDefault();
            ProductSetEntry entry;
            if (!set.Find(p.ProductName, &entry)) {
                ok = false;
                continue;
            }
            ChannelConfig c;
            c.sequence = p.sequence;
            // The same id scheme as in ReadChannelSection. Going through unsigned keeps the
            // remainder between 0 and 999 even for a negative SvrType.
            c.id = static_cast<int32_t>(static_cast<uint32_t>(entry.SvrType) % 1000) + (p.sequence % 65536);
            c.IndexName = entry.IndexName;
            c.enabled = 1;
            c.ProductName = p.ProductName;
            c.ProgramPath = p.ProgramPath;
            c.folder = folder + p.ProductName + L"\\";
            // The channel that came first keeps the id; the later one is dropped and only the
            // return value tells of it.
            if (channels_.count(c.id))
                ok = false;
            else
                channels_[c.id] = c;
            continue;
        }
        for (auto& c : read) {
            if (c.sequence != p.sequence) continue;
            std::wstring base = p.ProgramPath;
            Zel::EnsureTrailingBackslash(&base);
            // A channel whose own .kid file is absent from the program folder is left out without
            // turning the result to 0.
            if (!Zel::IsExistingFile(base + c.CheckFile + L".kid")) continue;
            c.enabled = 1;
            c.ProgramPath = p.ProgramPath;
            c.folder = folder + p.ProductName + L"\\";
            if (channels_.count(c.id))
                ok = false;
            else
                channels_[c.id] = c;
        }
    }
    return ok ? 1 : 0;
}

// Words are compared with CheckFile, and channels without one are not marked. If nothing matches,
// the second loop clears the marks on all enabled channels, so unknown words do not block
// everything.
int ProductList::SelectChannels(const std::wstring& words) {
    if (words.empty()) return 0;
    std::wstring list = WordList(words);
    bool matched = false;
    for (auto& [id, c] : channels_) {
        if (!c.enabled || c.CheckFile.empty()) continue;
        if (ContainsNoCase(list, c.CheckFile + L" "))
            matched = true;
        else
            c.skipped = 1;
    }
    if (matched) return 1;
    for (auto& [id, c] : channels_)
        if (c.enabled) c.skipped = 0;
    return 0;
}

int ProductList::GetChannel(int32_t id, ChannelConfig* out) const {
    auto it = channels_.find(id);
    if (it == channels_.end()) return 0;
    *out = it->second;
    return 1;
}

// Replaces an existing channel only. The id inside config must equal the key, so a channel cannot
// be renumbered this way.
int ProductList::PutChannel(int32_t id, const ChannelConfig& config) {
    auto it = channels_.find(id);
    if (it == channels_.end() || config.id != id) return 0;
    it->second = config;
    return 1;
}

// Skipped channels are included, so callers must look at that flag themselves. The result is 0
// only when there are no channels at all; 1 may come with an empty list.
int ProductList::EnabledChannels(std::vector<ChannelConfig>* out) const {
    out->clear();
    for (const auto& [id, c] : channels_)
        if (c.enabled) out->push_back(c);
    return channels_.empty() ? 0 : 1;
}

int ProductList::EnabledChannelIds(std::vector<int32_t>* out) {
    // The cached list is reused when it has as many ids as there are channels, that is, when all
    // were enabled. With one disabled the sizes differ and it is rebuilt on each call.
    if (enabledIds_.size() != channels_.size()) {
        enabledIds_.clear();
        for (const auto& [id, c] : channels_)
            if (c.enabled) enabledIds_.push_back(id);
    }
    *out = enabledIds_;
    return 1;
}

int32_t ProductList::FirstSignatureChannel() {
    // A hit is remembered until Reset or Load. Zero means none was found, so the search is then
    // repeated on the next call.
    if (firstSignature_) return firstSignature_;
    for (const auto& [id, c] : channels_)
        if (c.signature) return firstSignature_ = id;
    return 0;
}

// Changes only the stored paths: updateFolder_ stays the same and no folder is created. Channels
// find their product by sequence, and channel 0 is left alone. Returns 1 if at least one path was
// set.
int ProductList::PointChannelsToFolder(const std::wstring& folder) {
    std::wstring base = folder;
    Zel::EnsureTrailingBackslash(&base);
    int set = 0;
    for (auto& [id, c] : channels_) {
        if (id == 0) continue;
        for (const auto& p : products_)
            if (p.valid && p.sequence == c.sequence) {
                c.folder = base + p.ProductName + L"\\";
                set = 1;
                break;
            }
    }
    return set;
}

// ---- built-in product set ----

void ProductSet::Reset() {
    entries_.clear();
    loaded_ = false;
}

int ProductSet::Load(const Zel::IniText& settings) {
    if (loaded_) return 1;
    int count = Zel::GetIntOr(L"ProductSet", L"ProductCount", 0, settings);
    for (int i = 0; i < count; ++i) {
        wchar_t section[24];
        swprintf(section, 24, L"Product%d", i);
        ProductSetEntry e;
        std::wstring svr;
        Zel::GetTextOr(L"ProductName", section, &e.ProductName, settings);
        Zel::GetTextOr(L"IndexName", section, &e.IndexName, settings);
        Zel::GetTextOr(L"URL", section, &e.URL, settings);
        Zel::GetTextOr(L"SvrType", section, &svr, settings);
        e.ProductName = Lower(e.ProductName);
        e.IndexName = Lower(e.IndexName);
        e.URL = Lower(e.URL);
        e.SvrType = Zel::ReadDecimal(svr);
        entries_.push_back(e);
    }
    // With no products listed the set stays unloaded, so the caller can fall back to LoadDefault
    // and a later call reads the settings again.
    if (count >= 1) loaded_ = true;
    return loaded_ ? 1 : 0;
}

// Replaces the entries with one built from session texts, leaving its SvrType at the initial
// value. Because it marks the set as loaded, Load will ignore the settings from then on until
// Reset.
void ProductSet::LoadDefault() {
    entries_.clear();
    ProductSetEntry e;
    SessionLog::GetText(1207, &e.ProductName);
    SessionLog::GetText(1206, &e.IndexName);
    SessionLog::GetText(1205, &e.URL);
    e.ProductName = Lower(e.ProductName);
    e.IndexName = Lower(e.IndexName);
    e.URL = Lower(e.URL);
    entries_.push_back(e);
    loaded_ = true;
}

int ProductSet::Find(const std::wstring& name, ProductSetEntry* out) const {
    for (const auto& e : entries_)
        if (EqualNoCase(e.ProductName, name)) {
            *out = e;
            return 1;
        }
    return 0;
}

}  // namespace ZELUP
