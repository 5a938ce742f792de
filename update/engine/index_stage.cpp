/*
 * Fetches each channel's tree of index files, then walks the local copies and puts the entries
 * that need an update into the shared state map. DownloadIndexes must run before AnalyzeAll, which
 * passes over a channel whose root ".txt" is not on disk. Every analysis class loads an index,
 * lets PrepareEntry turn its lines into checked paths and hands them to ConsiderEntry;
 * CProcessIndex2 lists them there, while CWinSynIndex counts or mirrors them. Signature channels
 * use one drg_ object both while downloading and while analysing, so what SignatureSteps prepares
 * is still there for the analysis. Errors go out through UpdateEnvironment, the session log and
 * the callbacks.
 */
#include "zellivx/index_stage.h"

#include <windows.h>

#include <algorithm>

#include "zel/checksum.h"
#include "zel/clock.h"
#include "zel/paths.h"
#include "zel/system.h"
#include "zellivx/patch.h"
#include "zellivx/run_progress.h"
#include "zellivx/run_statistics.h"
#include "zellivx/servers.h"
#include "zellivx/session_log.h"
#include "zellivx/signature_merge.h"
#include "zellivx/state_map.h"
#include "zellivx/unpack.h"

namespace ZELUP {
namespace LOGICAL {

namespace {
constexpr int kMaxIndexDepth = 32;  // a tree deeper than this is not an index tree
constexpr wchar_t kUpdateKey[] = L"SOFTWARE\\Quorvane\\zelcommon\\Update";

std::wstring Backslashed(std::wstring text) {
    for (auto& c : text)
        if (c == L'/') c = L'\\';
    return text;
}
// Relative paths are carried through the recursion in this form because the depth checks count
// L'/'; a level written with a backslash would not be counted.
std::wstring Slashed(std::wstring text) {
    for (auto& c : text)
        if (c == L'\\') c = L'/';
    return text;
}
// Ignores letter case, for digests as well as folder prefixes. InDiffList does not use it and
// compares exactly.
bool SameText(const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) == 0; }

bool Throttled(const UpdateEnvironment& env) { return env.autorun && env.sleepEnabled; }

// The event data lives on this stack frame, so a callback may read it only during the call and
// must copy what it wants to keep.
void SendProgress(IKAnalyzeCallBack* callback, int32_t code, int percent) {
    if (!callback) return;
    EventNumber value{9, static_cast<double>(percent)};
    UpdateEventData data{9, &value, static_cast<int32_t>(sizeof(value))};
    callback->OnAnalyzeError(code, &data);
}

// A child folder from an index: relative, contained, at most 259 characters.
bool UsableChildFolder(const std::wstring& indexPath, int i, const std::wstring& child) {
    if (child.size() > 259 || !IsContainedRelativePath(child)) {
        SessionLog::DebugFormat(L"index %s: child p%d skipped, its folder leaves the tree", indexPath.c_str(), i);
        return false;
    }
    // An empty child would make a lower index.txt name itself again. The path would gain no slash,
    // so the depth limit would never end that recursion.
    return !child.empty();
}

// Gives 0 when the key or value is missing, is not a REG_DWORD or does not fit in four bytes, so
// RolloutGate then starts from the plain percentage.
DWORD ReadRetryCount() {
    HKEY key = nullptr;
    DWORD value = 0, size = sizeof(value), type = 0;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUpdateKey, 0, KEY_READ, &key) == ERROR_SUCCESS) {
        if (RegQueryValueExW(key, L"BinRetryUpdate", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
                ERROR_SUCCESS ||
            type != REG_DWORD)
            value = 0;
        RegCloseKey(key);
    }
    return value;
}

// Best effort: if the key cannot be opened for writing, the old count stays and the caller is not
// told.
void WriteRetryCount(DWORD value) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, kUpdateKey, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return;
    RegSetValueExW(key, L"BinRetryUpdate", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
    RegCloseKey(key);
}
}  // namespace

// ---- filter ----

void KFileFilterList::Parse(const std::wstring& text) {
    // The added comma closes the last name, so find always hits inside the loop. L"a.dll,,b.dll"
    // gives a.dll (0 to 4), skips the empty piece at 6, gives b.dll (7 to 11) and ends with start
    // at 13. Blanks around a name are kept as part of it.
    std::wstring list = text + L",";
    size_t start = 0;
    while (start < list.size()) {
        size_t comma = list.find(L',', start);
        if (comma > start) names_.insert(list.substr(start, comma - start));
        start = comma + 1;
    }
}

// ---- analysis ----

bool KAnalyzeIndexBase::WalkLeaves(const std::wstring& relative, const std::wstring& name, bool* result) {
    if (std::count(relative.begin(), relative.end(), L'/') > kMaxIndexDepth) return false;
    std::wstring path = channelFolder_ + Backslashed(relative) + name;
    int c = IndexChildCount(path);
    if (c <= 0) {
        *result = AnalyzeIndexFile(channelFolder_, relative, name);
        return true;
    }
    // When the filter or the folder check turns away every child, there is nothing to analyse and
    // the walk counts as a success.
    bool passed = false;
    for (int i = 0; i < c; ++i) {
        std::wstring child = IndexChildFolder(path, i);
        if (!UsableChildFolder(path, i, child) || !ChildPassesFilter(relative, child)) continue;
        passed = true;
        // Only the root has a name of its own; below it the file is always index.txt. No separator
        // is added in the join, so child must already end in one: L"x\\" under L"drg/" becomes
        // L"drg/x/".
        WalkLeaves(relative + Slashed(child), L"index.txt", result);
    }
    if (!passed) *result = true;
    return true;
}

// The result starts as false, so a walk in which no step sets it reports failure.
bool KAnalyzeIndexBase::Analyze(const std::wstring& channelFolder, const std::wstring& rootIndexName) {
    channelFolder_ = channelFolder;
    // Paths are built by plain concatenation from here on, so the folder must end in a backslash.
    Zel::EnsureTrailingBackslash(&channelFolder_);
    bool result = false;
    WalkLeaves(L"", rootIndexName, &result);
    return result;
}

bool KAnalyzeIndexBase::AnalyzeIndexFile(const std::wstring& channelFolder, const std::wstring& relative,
                                         const std::wstring& name) {
    std::wstring path = channelFolder + Backslashed(relative) + name;
    if (!LoadIndex(path)) return false;
    if (!ProcessEntries(path, relative)) return false;
    return UnloadIndex();
}

bool KAnalyzeIndexBase::ProcessEntries(const std::wstring&, const std::wstring& relative) {
    IndexEntry entry;
    if (FirstEntry()) {
        while (NextEntry(&entry)) {
            // Entries with a zero UF or FS are passed over before any path work. PrepareEntry has
            // to come before ConsiderEntry, because the latter relies on the destination and ready
            // paths it fills in.
            if (entry.UF && entry.FS && PrepareEntry(&entry, channel_, channelFolder_, programFolder_, relative)) {
                ReportProgress();
                ConsiderEntry(&entry);
            }
            // One entry object serves the whole file, so it is cleared even after a dropped line,
            // or old fields could show through in the next one. A ConsiderEntry that wants to keep
            // an entry must therefore copy it.
            entry.Reset();
        }
    }
    // The pause comes once per index file, not per entry, and only in an autorun with sleeping
    // enabled.
    if (Throttled(Environment())) Zel::Sleep(Zel::FiveTickPauseMs());
    return true;
}

// Advance is called only when a callback is set, so without a listener the analysis does not move
// the shared progress at all.
void KAnalyzeIndexBase::ReportProgress() {
    if (callback_) SendProgress(callback_, 2, RunProgress::Instance().Advance(3, 0));
}

// Rewrites the entry in place and returns false to drop it. RP and LP are replaced by resolved
// values, so it must run just once per entry: a second call would put relative in front of RP
// again.
bool KAnalyzeIndexBase::PrepareEntry(IndexEntry* e, int32_t channel, const std::wstring& channelFolder,
                                     const std::wstring& programFolder, const std::wstring& relative) {
    if (e->ET < 1 || e->ET > 4) e->ET = 0;
    // Forcing replaces every other mode, even 4, which would otherwise update without looking at
    // the file.
    if (forceCrc_) e->CV = 3;
    // Modes 3 to 5 do not compare version numbers in NeedsUpdate, so an unreadable Ver does not
    // matter to them. In the other modes it drops the entry.
    if (e->CV >= 3 && e->CV <= 5) {
        e->versionHigh = e->versionLow = 0;
    } else if (!ReadVersionText(e->Ver, &e->versionHigh, &e->versionLow)) {
        return false;
    }
    // An RP that starts with a dot is taken as the index's own folder. This happens before the
    // containment check, so such a value is emptied and does not drop the entry.
    if (!e->RP.empty() && e->RP[0] == L'.') e->RP.clear();
    if (e->FN.empty() || !IsContainedRelativePath(e->FN) || !IsContainedRelativePath(e->SFN) ||
        !IsContainedRelativePath(e->RP)) {
        SessionLog::DebugFormat(L"index entry %s dropped: FN, SFN or RP leaves its folder", e->FN.c_str());
        return false;
    }
    // RP is now relative to the channel folder: RP L"bin/" in an index at L"drg/" becomes
    // L"drg/bin/". DownloadEntryFile puts the same text after the server base, so disk and server
    // share one layout.
    e->RP = relative + e->RP;
    if (e->FT < 0 || e->FT > 16) e->FT = 6;

    MacroFolders macros = Macros();
    std::wstring program = programFolder;
    Zel::EnsureTrailingBackslash(&program);
    // Macros are expanded and the path normalised before the folder is judged, since the raw LP
    // text does not show where it really leads. LiesBelowDestinationRoots must see the resolved
    // form.
    std::wstring folder = ExpandPathMacros(e->LP, program, macros);
    std::wstring resolved;
    if (folder.size() > 259 || !NormalizeFolder(folder, &resolved)) {
        SessionLog::DebugFormat(L"index entry %s dropped: destination folder %s unusable", e->FN.c_str(), folder.c_str());
        return false;
    }
    if (!LiesBelowDestinationRoots(resolved, {program}, macros)) {
        SessionLog::DebugFormat(L"index entry %s dropped: destination %s lies outside the product's folders",
                                e->FN.c_str(), resolved.c_str());
        return false;
    }
    e->LP = resolved;
    e->destinationPath = resolved + Backslashed(e->FN);
    // FN can push a usable folder over the limit, so the joined path is measured again.
    if (e->destinationPath.size() > 259) {
        SessionLog::DebugFormat(L"index entry %s dropped: destination too long", e->FN.c_str());
        return false;
    }
    std::wstring download = channelFolder + e->RP;
    Zel::ToBackslashes(&download, true);
    // The downloaded file is kept under SFN and its unpacked form under FN. DownloadEntryFile
    // unpacks from downloadPath to readyPath, and later checks look at readyPath.
    e->readyPath = download + Backslashed(e->FN);
    e->downloadPath = download + Backslashed(e->SFN);
    e->channel = channel;
    return true;
}

// CV selects the test. Where versions are compared, the checksum is read only when they do not
// settle the matter, and a file whose numeric version is higher than the index's is left alone
// whatever its checksum. The verdict is stored in needsUpdate as well as returned.
bool KAnalyzeIndexBase::NeedsUpdate(IndexEntry* e) {
    const std::wstring& f = e->destinationPath;
    DWORD attributes = GetFileAttributesW(f.c_str());
    // A folder standing at the destination path counts as a missing file.
    bool missing = attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY);
    // Returns true when the contents differ. As a lambda it reads the file only in the branches
    // that call it.
    auto crc = [&]() { return !FileMatchesCrc(f, e->C); };
    bool needs = false;
    switch (e->CV) {
    case 4:
        needs = true;
        break;
    case 3:
        needs = crc();
        break;
    case 5:
        needs = DateIsNewer(f, e->Ver) || crc();
        break;
    case 2: {
        if (missing) {
            needs = true;
            break;
        }
        uint32_t high = 0, low = 0;
        if (ReadFileVersion(f, 2, &high, &low)) {
            int cmp = CompareVersions(e->versionHigh, e->versionLow, high, low);
            needs = cmp > 0 ? true : cmp == 0 ? crc() : false;
        } else {
            int text = CompareFileVersionText(e->Ver, f);
            needs = text < 0 ? true : text == 0 ? crc() : false;
        }
        break;
    }
    default: {
        if (missing) {
            needs = true;
            break;
        }
        uint32_t high = 0, low = 0;
        if (ReadFileVersion(f, e->CV, &high, &low)) {
            int cmp = CompareVersions(e->versionHigh, e->versionLow, high, low);
            needs = cmp > 0 ? true : cmp == 0 ? crc() : false;
        } else {
            // Differs from mode 2 when only version text can be compared: here a positive result
            // still goes to the checksum, while mode 2 then leaves the file as it is.
            needs = CompareFileVersionText(e->Ver, f) < 0 ? true : crc();
        }
        break;
    }
    }
    e->needsUpdate = needs ? 1 : 0;
    // State 3 marks a ready file that already matches, for instance one left by an earlier run; 0
    // means it still has to be fetched. An entry that needs no update keeps its downloadState.
    if (needs) e->downloadState = FileMatchesCrc(e->readyPath, e->C) ? 3 : 0;
    return needs;
}

bool KAnalyzeIndexBase::AddToUpdateList(IndexEntry* e) {
    // An entry with UR set is filed under channel 0 unless self-update is turned off. The download
    // and analysis loops in this stage pass over channel id 0, so it only gathers entries this
    // way.
    int32_t channel = e->UR != 0 && !Environment().noSelfUpdate ? 0 : e->channel;
    return StateMap().AddEntry(e, channel) != 0;
}

bool CProcessIndex2::ConsiderEntry(IndexEntry* e) {
    if (filter_ && !filter_->Contains(e->FN)) return true;
    if (!NeedsUpdate(e)) return true;
    // The caller resets and reuses e, so the state map must hold its own copy. If AddEntry refuses
    // the copy, it is handed back and does not stay out of the pool unlisted.
    IndexEntry* copy = StateMap().CopyEntry(e);
    if (copy && !AddToUpdateList(copy)) StateMap().ReturnEntry(copy);
    return true;
}

// ---- synchronised method ----

bool CWinSynIndex::WalkAll(const std::wstring& relative, const std::wstring& name) {
    if (std::count(relative.begin(), relative.end(), L'/') > kMaxIndexDepth) return false;
    std::wstring path = channelFolder_ + Backslashed(relative) + name;
    int c = IndexChildCount(path);
    for (int i = 0; i < c; ++i) {
        std::wstring child = IndexChildFolder(path, i);
        if (!UsableChildFolder(path, i, child) || !ChildPassesFilter(relative, child)) continue;
        WalkAll(relative + Slashed(child), L"index.txt");
    }
    return AnalyzeIndexFile(channelFolder_, relative, name);
}

bool CWinSynIndex::Analyze(const std::wstring& channelFolder, const std::wstring& rootIndexName) {
    channelFolder_ = channelFolder;
    Zel::EnsureTrailingBackslash(&channelFolder_);
    // target_ must be set before this call; it is joined by concatenation just as channelFolder_
    // is.
    Zel::EnsureTrailingBackslash(&target_);
    return WalkAll(L"", rootIndexName);
}

bool CWinSynIndex::LoadIndex(const std::wstring& path) {
    // Loading also mirrors the index file itself, so the target ends up with the tree as well as
    // its files. A counting run writes nothing.
    if (!countOnly_ && Zel::IsExistingFile(path)) {
        std::wstring copy = path;
        if (copy.size() >= channelFolder_.size() && SameText(copy.substr(0, channelFolder_.size()), channelFolder_))
            copy = target_ + copy.substr(channelFolder_.size());
        Zel::CreateFolderOfFile(copy);
        // CopyFileW cannot overwrite a read-only or hidden file, so the attributes of an earlier
        // copy are cleared first.
        SetFileAttributesW(copy.c_str(), FILE_ATTRIBUTE_NORMAL);
        CopyFileW(path.c_str(), copy.c_str(), FALSE);
    }
    return index_.Load(path);
}

bool CWinSynIndex::ConsiderEntry(IndexEntry* e) {
    // Adds up sizes and entries without copying, so the totals are known while the target stays
    // untouched.
    if (countOnly_) {
        byteTotal_ += static_cast<uint32_t>(e->FS);
        entryCount_ += 1;
        return true;
    }
    return SyncEntry(e);
}

bool CWinSynIndex::SyncEntry(IndexEntry* e) {
    std::wstring target = target_ + e->RP;
    Zel::ToBackslashes(&target, true);
    target += Backslashed(e->FN);
    // A target that already matches is left alone, so a repeated run copies only what is absent or
    // different.
    if (FileMatchesCrc(target, e->C)) return true;
    std::wstring source;
    // The first candidate that exists is taken, in this order, and its checksum is tested only
    // afterwards.
    for (const std::wstring& candidate : {e->readyPath, e->destinationPath + L"0", e->destinationPath})
        if (Zel::IsExistingFile(candidate)) {
            source = candidate;
            break;
        }
    // Reported through lastError_: 1 when no source exists, 2 when the source does not match the
    // entry's checksum, 3 when the copy fails. A later success does not clear it.
    int error = 0;
    if (source.empty()) {
        error = 1;
    } else if (!FileMatchesCrc(source, e->C)) {
        error = 2;
    } else {
        Zel::CreateFolderOfFile(target);
        SetFileAttributesW(target.c_str(), FILE_ATTRIBUTE_NORMAL);
        if (CopyFileW(source.c_str(), target.c_str(), FALSE)) return true;
        error = 3;
    }
    lastError_ = error;
    if (callback_) {
        EventText value{8, e->FN.c_str()};
        UpdateEventData data{8, &value, static_cast<int32_t>(sizeof(value))};
        callback_->OnAnalyzeError(5, &data);
    }
    return false;
}

// Sends a bare code 4 for each prepared entry and leaves RunProgress alone, unlike the base
// version.
void CWinSynIndex::ReportProgress() {
    if (!callback_) return;
    UpdateEventData data{0, nullptr, 0};
    callback_->OnAnalyzeError(4, &data);
}

// ---- the stage ----

KIndexStage::KIndexStage(UpdateEnvironment* env) : env_(env), drg_(new CProcessDrgIndex2()) {}

KIndexStage::~KIndexStage() {
    // env_ is not freed here; it belongs to the caller and must outlive the stage.
    drg_.reset();
    downloader_.file.FreeRequest();
}

// The download callback is stored twice: the file object gets it for its transfers, while
// downloader_.callback is asked by DownloadIndexFile how to go on after an error. analyze_ is
// handed to the analysis objects in AnalyzeAll, so set it before that.
void KIndexStage::SetCallbacks(IKAnalyzeCallBack* analyze, IKDownloadCallBack* download) {
    analyze_ = analyze;
    downloader_.callback = download;
    downloader_.file.SetCallback(download);
}

// Takes whatever proxy settings env_ holds at this moment, so changes made since the request was
// created take effect.
bool KIndexStage::ReapplyProxy() {
    if (!env_->proxy.use) return false;
    if (!downloader_.file.Request()) downloader_.file.CreateRequest();
    downloader_.file.ApplyProxy(env_->proxy);
    return true;
}

// The return value is always 1; the caller learns of a failure from env_->failureStage.
int KIndexStage::DownloadIndexes() {
    ProductList& products = Products();
    Zel::CreateFolderPath(products.UpdateFolder());
    std::vector<ProductRecord> valid;
    products.ValidProducts(&valid);
    attempted_ = succeeded_ = false;
    productCount_ = static_cast<int>(valid.size());
    if (!downloader_.file.Request()) {
        downloader_.file.CreateRequest();
        if (env_->proxy.use) downloader_.file.ApplyProxy(env_->proxy);
    }
    // Products and channels are joined by sequence, and channel id 0 is left out.
    for (const ProductRecord& p : valid)
        for (const auto& [id, c] : products.Channels())
            if (id != 0 && c.enabled && c.sequence == p.sequence) DownloadChannelIndexes(c);
    // The stage counts as failed only if at least one channel had a server and none succeeded. A
    // stage recorded earlier is not overwritten.
    if (attempted_ && !succeeded_ && env_->failureStage == 0) env_->failureStage = 4;
    env_->omitIndex = static_cast<int>(downloader_.file.Speed());
    return 1;
}

bool KIndexStage::DownloadChannelIndexes(const ChannelConfig& channel) {
    if (channel.skipped) return false;
    std::wstring base;
    bool result = false;
    std::wstring datName;
    // Without a server datName stays empty, which picks the log message further down, and
    // attempted_ is not set by this channel.
    if (!Servers().ChooseServer(channel.id, &base) || base.empty()) {
        SessionLog::LogTextFormat(1297, channel.sequence);
    } else {
        datName = channel.IndexName + L".dat";
        std::wstring txtName = channel.IndexName + L".txt";
        attempted_ = true;
        // Both functions have the same signature, so DownloadIndexTree can walk either kind of
        // channel without knowing which it has.
        FetchFn fetch = channel.signature ? &KIndexStage::FetchIndexWithPatch : &KIndexStage::FetchIndex;
        for (int attempt = 0; attempt < 2; ++attempt) {
            int32_t code = 0;
            result = DownloadIndexTree(base, channel.folder, L"", L"", L"", datName, txtName, fetch, &code);
            if (result && channel.signature) SignatureSteps(channel, base);
            // The code decides about a second try, not result: zero ends the loop, anything else
            // moves on to the next server, and two servers are the limit.
            if (code == 0 || attempt == 1) break;
            if (!Servers().NextServer(channel.id, &base) || base.empty()) break;
        }
    }
    if (result)
        succeeded_ = true;
    else if (!datName.empty())
        SessionLog::LogTextFormat(1292, datName.c_str());
    else
        SessionLog::LogText(1240);
    // Progress advances for a failed channel too, or the bar would stall. Skipped channels have
    // already returned.
    int percent = RunProgress::Instance().Advance(2, productCount_);
    SendProgress(analyze_, 2, percent);
    return result;
}

// The order matters: the paths must be set before the info files are prepared, those files must be
// fetched before MergePrepare, and only MergePrepare tells whether indexall is needed. SetPaths
// runs only while no paths are set.
void KIndexStage::SignatureSteps(const ChannelConfig& channel, const std::wstring& base) {
    CProcessDrgIndex2& drg = *drg_;
    if (!drg.PathsSet() && !drg.SetPaths(channel.IndexName + L".txt", channel.folder)) return;
    drg.PrepareInfoFiles(channel.id, channel.folder, channel.ProgramPath);
    IndexEntry* const info[3] = {drg.InfoFile(0), drg.InfoFile(1), drg.InfoFile(2)};
    DownloadInfoFiles(info, base);
    int indexAll = 0;
    drg.MergePrepare(channel.ProgramPath, channel.folder, &indexAll);
    if (indexAll) {
        DownloadIndexAll(base, channel.folder, L"drg/");
        drg.IndexAllArrived();
    }
}

bool KIndexStage::DownloadInfoFiles(IndexEntry* const entries[3], const std::wstring& base) {
    bool result = false;
    for (int i = 0; i < 3; ++i) {
        int32_t code = 0;
        // The old result stands on the right of || so that each download runs even after an
        // earlier one succeeded. A null entry counts as done, and one success is enough for true.
        result = (entries[i] ? DownloadEntryFile(entries[i], base, &code) : true) || result;
    }
    return result;
}

bool KIndexStage::DownloadIndexAll(const std::wstring& base, const std::wstring& folder, const std::wstring& sub) {
    // Raised before the transfer, so it records the request. AddItemCounts reads it later, and
    // CountLeaves adds nothing for an indexall without items.
    downloader_.indexAllFetched = 1;
    int32_t code = 0;
    return DownloadIndexFile(folder + sub + L"indexall.txt", base + sub + L"indexall.dat",
                             folder + sub + L"indexall.dat", &code);
}

bool KIndexStage::MergeSignatures() { return drg_->Merge(); }

int KIndexStage::EndSignatureMerge() { return drg_->MergeEnd(); }

// The parent is fetched first because its fresh ".txt" names the children and their digests; if
// that fails, no child is visited. The root is called with an empty digest, as nothing above it
// names one.
bool KIndexStage::DownloadIndexTree(const std::wstring& base, const std::wstring& folder, const std::wstring& relative,
                                    const std::wstring& child, const std::wstring& digest, const std::wstring& datName,
                                    const std::wstring& txtName, FetchFn fetch, int32_t* code) {
    std::wstring here = relative + Slashed(child);
    if (std::count(here.begin(), here.end(), L'/') > kMaxIndexDepth) return false;
    std::wstring localTxt = folder + Backslashed(here) + txtName;
    bool result = (this->*fetch)(base, folder, here, digest, datName, txtName, code);
    int c = result ? IndexChildCount(localTxt) : 0;
    for (int i = 0; i < c; ++i) {
        std::wstring p = IndexChildFolder(localTxt, i);
        if (!UsableChildFolder(localTxt, i, p) || !ChildPassesFilter(here, p)) continue;
        std::wstring m = IndexChildDigest(localTxt, i);
        result = DownloadIndexTree(base, folder, here, p, m, L"index.dat", L"index.txt", fetch, code);
    }
    return result;
}

bool KIndexStage::FetchIndex(const std::wstring& base, const std::wstring& folder, const std::wstring& relative,
                             const std::wstring& digest, const std::wstring& datName, const std::wstring& txtName,
                             int32_t* code) {
    std::wstring localTxt = folder + Backslashed(relative) + txtName;
    // A local copy with the digest its parent names is kept without touching the network. The root
    // has no digest and is therefore downloaded on every run.
    if (!digest.empty() && Zel::IsExistingFile(localTxt)) {
        std::wstring have;
        if (Zel::FileIdentityHash(localTxt, &have) && SameText(have, digest)) return true;
    }
    std::wstring address = base + Slashed(relative) + datName;
    if (!DownloadIndexFile(localTxt, address, folder + Backslashed(relative) + datName, code)) return false;
    if (!digest.empty()) {
        std::wstring have;
        if (!Zel::FileIdentityHash(localTxt, &have) || !SameText(have, digest)) {
            // A copy that is not the one its parent names would be analysed as if current.
            DeleteFileW(localTxt.c_str());
            *code = kIndexDigestMismatch;
            // A nonzero code still standing when the tree is done makes DownloadChannelIndexes try
            // the next server.
            env_->lastIndexError = *code;
            env_->lastFileError = *code;
            RunStatistics::Set(L"UP_IndexErrCode", *code);
            SessionLog::LogTextFormat(1293, address.c_str(), *code);
            return false;
        }
    }
    return true;
}

bool KIndexStage::FetchIndexWithPatch(const std::wstring& base, const std::wstring& folder,
                                      const std::wstring& relative, const std::wstring& digest,
                                      const std::wstring& datName, const std::wstring& txtName, int32_t* code) {
    std::wstring localTxt = folder + Backslashed(relative) + txtName;
    if (!digest.empty() && env_->patchDownload && Zel::IsExistingFile(localTxt)) {
        std::wstring have;
        // A patch is tried only if the local copy is out of date and its digest is in the diff
        // list. That list starts to fill from the first full index, through LoadDiffList below.
        if (Zel::FileIdentityHash(localTxt, &have) && !SameText(have, digest) && InDiffList(have)) {
            // The patch name joins the wanted digest and the present one: wanted aa over present
            // bb gives aa_bb after the folder.
            std::wstring patchUrl = Slashed(base + relative + digest + L"_" + have);
            // The patched copy replaces the local index only once whole; its digest decides.
            std::wstring patched = localTxt + L".new";
            if (FetchAndApplyPatch(patchUrl, localTxt, patched) && MoveFileExW(patched.c_str(), localTxt.c_str(),
                                                                               MOVEFILE_REPLACE_EXISTING)) {
                std::wstring now;
                if (Zel::FileIdentityHash(localTxt, &now) && SameText(now, digest)) {
                    std::wstring ip;
                    downloader_.file.GetServerIP(&ip, patchUrl);
                    SessionLog::LogTextFormat(1277, ip.c_str(), patchUrl.c_str());
                    SessionLog::LogText(1281);
                    *code = 0;
                    return true;
                }
            }
            // Reached after a failed patch, a failed move or a wrong digest. In the last case
            // localTxt is already replaced, but FetchIndex hashes it again and downloads the full
            // file.
            DeleteFileW(patched.c_str());
        }
    }
    bool result = FetchIndex(base, folder, relative, digest, datName, txtName, code);
    LoadDiffList(localTxt);
    return result;
}

// True means only that the patch was applied; each caller still checks the output by digest or
// checksum. The temporary patch file goes away in both cases, and the output is deleted on failure
// so no partial file remains.
bool KIndexStage::FetchAndApplyPatch(const std::wstring& patchUrl, const std::wstring& oldFile,
                                     const std::wstring& output) {
    std::wstring patchFile;
    if (!Zel::MakeTempFileName(nullptr, &patchFile)) return false;
    int32_t code = 0;
    bool ok = downloader_.file.DownloadToFile(patchUrl, patchFile, &code) &&
              ApplyPatchFile(patchFile, oldFile, output) == kPatchApplied;
    DeleteFileW(patchFile.c_str());
    if (!ok) DeleteFileW(output.c_str());
    return ok;
}

// False means the transfer failed. True does not promise a usable file, since a failed unpack or
// checksum also returns true; downloadState 3 is the sign of success. The code stays -1 when no
// full download was needed.
bool KIndexStage::DownloadEntryFile(IndexEntry* entry, const std::wstring& base, int32_t* code) {
    *code = -1;
    if (!entry->needsUpdate) return true;
    std::wstring address = Slashed(base + entry->RP + entry->SFN);
    if (Zel::IsExistingFile(entry->readyPath) && FileMatchesCrc(entry->readyPath, entry->C)) {
        entry->downloadState = 3;
        return true;
    }
    // The patch is applied to the installed file at destinationPath, so currentDigest must
    // describe that file and be in the diff list.
    if (env_->patchDownload && !entry->currentDigest.empty() && InDiffList(entry->currentDigest)) {
        std::wstring patchUrl = address + L"_" + entry->currentDigest;
        Zel::CreateFolderOfFile(entry->readyPath);
        std::wstring ip;
        // Looked up before the attempt because the success and the failure message both print it.
        // After a failure the code falls through to the full download.
        downloader_.file.GetServerIP(&ip, patchUrl);
        if (FetchAndApplyPatch(patchUrl, entry->destinationPath, entry->readyPath) &&
            FileMatchesCrc(entry->readyPath, entry->C)) {
            entry->downloadState = 3;
            SessionLog::LogTextFormat(1277, ip.c_str(), patchUrl.c_str());
            SessionLog::LogText(1281);
            return true;
        }
        SessionLog::LogTextFormat(1276, ip.c_str(), patchUrl.c_str());
    }
    DeleteFileW(entry->downloadPath.c_str());
    Zel::CreateFolderOfFile(entry->downloadPath);
    if (!downloader_.file.DownloadToFile(address, entry->downloadPath, code)) return false;
    std::wstring ip;
    downloader_.file.GetServerIP(&ip, address);
    SessionLog::LogTextFormat(1280, ip.c_str(), address.c_str());
    if (UnpackFile(entry->downloadPath, entry->readyPath, entry->FS, entry->ET) &&
        FileMatchesCrc(entry->readyPath, entry->C)) {
        entry->downloadState = 3;
        SessionLog::LogText(1281);
    } else {
        SessionLog::LogText(1282);
    }
    return true;
}

bool KIndexStage::DownloadIndexFile(const std::wstring& localTxtIn, const std::wstring& addressIn,
                                    const std::wstring& localDatIn, int32_t* code) {
    std::wstring localTxt = Backslashed(localTxtIn), localDat = Backslashed(localDatIn), address = Slashed(addressIn);
    // Both old files go first, so a failed fetch leaves no earlier index behind for AnalyzeAll to
    // read as current.
    DeleteFileW(localTxt.c_str());
    DeleteFileW(localDat.c_str());
    Zel::CreateFolderOfFile(localDat);
    KxDownloadFile& file = downloader_.file;
    // Only a write error with a nonzero answer from the callback goes round again; every other
    // outcome leaves on the first pass.
    for (;;) {
        file.DownloadToFile(address, localDat, code);
        if (*code == 0) {
            std::wstring ip;
            file.GetServerIP(&ip, address);
            SessionLog::LogTextFormat(1280, ip.c_str(), address.c_str());
            if (UnpackFile(localDat, localTxt, 0, 2)) {
                SessionLog::LogText(1281);
                return true;
            }
            SessionLog::LogTextFormat(env_->updateMethod == 0 ? 1295 : 1294, address.c_str());
            SessionLog::LogText(1282);
            // A damaged ".dat" would otherwise read as an empty index: nothing to update.
            DeleteFileW(localDat.c_str());
            *code = kIndexUnpackFailed;
            // Leaves by the shared failure path below, so a bad unpack is logged and recorded like
            // a failed transfer.
            break;
        }
        if (*code == kCurlWriteError) {
            SessionLog::LogText(1279);
            if (downloader_.callback) {
                UpdateEventData data{0, nullptr, 0};
                if (downloader_.callback->OnDownloadError(30, &data) != 0) continue;
            }
            break;
        }
        // The callback is told first and the proxy settings are read from env_ afterwards, so
        // changes it makes there are picked up. The loop still ends; the new settings serve later
        // requests.
        if (*code == 75) {
            if (downloader_.callback) {
                UpdateEventData data{0, nullptr, 0};
                downloader_.callback->OnDownloadError(14, &data);
                ReapplyProxy();
            }
        }
        break;
    }
    DeleteFileW(localDat.c_str());
    env_->lastIndexError = *code;
    std::wstring ip;
    file.GetServerIP(&ip, address);
    if (!ip.empty())
        SessionLog::LogTextFormat(1278, ip.c_str(), address.c_str(), *code);
    else
        SessionLog::LogTextFormat(1293, address.c_str(), *code);
    // These three codes are kept out of the statistics, but lastIndexError and lastFileError still
    // record them.
    if (*code != 12002 && *code != 12007 && *code != 12029) RunStatistics::Set(L"UP_IndexErrCode", *code);
    env_->lastFileError = *code;
    return false;
}

// The list is filled once and then kept for the whole stage, from the first index that supplies
// any digests. With cnt=2 it reads m0 and m1 from the [diff] section; empty values are skipped,
// and a value is cut at 99 characters.
void KIndexStage::LoadDiffList(const std::wstring& localTxt) {
    if (!downloader_.diffList.empty() || !Zel::IsExistingFile(localTxt)) return;
    int count = static_cast<int>(GetPrivateProfileIntW(L"diff", L"cnt", 0, localTxt.c_str()));
    for (int i = 0; i < count && i < 100000; ++i) {
        wchar_t key[32], value[100] = {};
        swprintf(key, 32, L"m%d", i);
        GetPrivateProfileStringW(L"diff", key, L"", value, 100, localTxt.c_str());
        if (value[0]) downloader_.diffList.push_back(value);
    }
}

bool KIndexStage::InDiffList(const std::wstring& digest) const {
    for (const auto& d : downloader_.diffList)
        if (d == digest) return true;
    return false;
}

// Follows the same child checks and filter as WalkLeaves, so the total covers the leaves the
// analysis will visit. Depth is counted by recursion here, not by slashes.
void KIndexStage::CountLeaves(const std::wstring& folder, const std::wstring& relative, const std::wstring& name,
                              int depth) {
    if (depth > kMaxIndexDepth) return;
    std::wstring path = folder + Backslashed(relative) + name;
    int c = IndexChildCount(path);
    if (c <= 0) {
        int items = IndexItemCount(path);
        // Negative counts are left out, as the cast to unsigned would turn them into huge totals.
        if (items > 0) RunProgress::Instance().itemTotal += static_cast<uint32_t>(items);
        if (countIndexAll_) {
            int all = IndexItemCount(folder + Backslashed(relative) + L"indexall.txt");
            if (all > 0) RunProgress::Instance().itemTotal += static_cast<uint32_t>(all);
        }
        return;
    }
    for (int i = 0; i < c; ++i) {
        std::wstring child = IndexChildFolder(path, i);
        if (!UsableChildFolder(path, i, child) || !ChildPassesFilter(relative, child)) continue;
        CountLeaves(folder, relative + Slashed(child), L"index.txt", depth + 1);
    }
}

void KIndexStage::AddItemCounts(const ChannelConfig& c) {
    // A signature channel's leaves count their "indexall" too once it came in this run.
    countIndexAll_ = c.signature && downloader_.indexAllFetched;
    CountLeaves(c.folder, L"", c.IndexName + L".txt", 0);
    countIndexAll_ = false;
}

// Returns 1 whatever happens; the outcome of each channel is only logged. The file filter applies
// to plain channels, not to signature channels.
int KIndexStage::AnalyzeAll() {
    if (!env_->file.empty()) {
        filter_.reset(new KFileFilterList());
        filter_->Parse(env_->file);
    }
    ProductList& products = Products();
    std::vector<ProductRecord> valid;
    products.ValidProducts(&valid);
    // Used by both passes below, so counting and analysis select the same channels in the same
    // order.
    auto channelsOf = [&](const ProductRecord& p) {
        std::vector<ChannelConfig> out;
        for (const auto& [id, c] : products.Channels())
            if (id != 0 && c.enabled && !c.skipped && c.sequence == p.sequence &&
                Zel::IsExistingFile(c.folder + c.IndexName + L".txt"))
                out.push_back(c);
        return out;
    };
    // All channels are counted before the first is analysed, or progress would be measured against
    // a total that is still growing.
    for (const ProductRecord& p : valid)
        for (const ChannelConfig& c : channelsOf(p)) AddItemCounts(c);
    for (const ProductRecord& p : valid) {
        for (const ChannelConfig& c : channelsOf(p)) {
            std::wstring root = c.folder + c.IndexName + L".txt";
            SessionLog::LogTextFormat(1298, root.c_str());
            if (c.signature) {
                bool ok = AnalyzeSignatureChannel(c);
                SessionLog::LogText(ok ? 1299 : 1300);
                continue;
            }
            // A new object for each channel keeps settings and loaded index data from carrying
            // over to the next one.
            CProcessIndex2 analysis;
            analysis.SetAnalyzeCallBack(analyze_);
            analysis.SetChannelFolder(c.folder);
            analysis.SetProgramFolder(c.ProgramPath);
            analysis.SetChannel(c.id);
            analysis.SetForceCrcCheck(forceCrc_);
            analysis.SetFilter(filter_.get());
            if (macrosSet_) analysis.SetMacroFolders(macros_);
            bool ok = analysis.Analyze(c.folder, c.IndexName + L".txt");
            SessionLog::LogText(ok ? 1299 : 1300);
        }
    }
    return 1;
}

bool KIndexStage::AnalyzeSignatureChannel(const ChannelConfig& c) {
    // The shared object is needed here: it holds what SignatureSteps prepared during the download.
    CProcessDrgIndex2& analysis = *drg_;
    analysis.SetAnalyzeCallBack(analyze_);
    analysis.SetChannelFolder(c.folder);
    analysis.SetProgramFolder(c.ProgramPath);
    analysis.SetChannel(c.id);
    analysis.SetForceCrcCheck(forceCrc_);
    if (macrosSet_) analysis.SetMacroFolders(macros_);
    bool ok = analysis.Analyze(c.folder, c.IndexName + L".txt");
    if (env_->updateMethod == 1 || env_->updateMethod == 3) {
        // The list is trimmed first and the signature records are added afterwards, so the
        // trimming does not act on them.
        KeepOnlyReadyEntries(c.id);
        analysis.AddSignVersionRecords(c, c.id);
    }
    return ok;
}

// Returns 1 to go ahead and 0 to hold this run back. A run that is not an autorun, or a rollout of
// 100 percent, passes at once and clears the count.
int KIndexStage::RolloutGate(int percent) {
    if (!env_->autorun || percent >= 100) {
        WriteRetryCount(0);
        return 1;
    }
    DWORD n = ReadRetryCount();
    // Double precision: single precision gives 49 and 99 where the schedule means 50 and 100.
    double threshold = percent;
    for (DWORD i = 0; i < n && i < 64; ++i) {
        // Each held run raises the chance so that equal shares of all machines pass at each step.
        // With 25 percent the threshold goes 25, 33.3, 50, 100: a third of the remaining 75 is
        // again 25. The test for less than 100 also keeps the divisor above zero.
        if (threshold < 100) threshold = threshold * 100 / (100 - threshold);
    }
    int r = draw_ ? draw_() : Zel::Random100();
    // A draw equal to the threshold passes. Only a held run raises the stored count, and a pass
    // sets it back to 0.
    if (r > static_cast<int>(threshold)) {
        WriteRetryCount(n + 1);
        SessionLog::LogText(1323);
        return 0;
    }
    WriteRetryCount(0);
    return 1;
}

// Acts only in mode 0 and must run before the download and analysis steps, which read skipped to
// pass over a channel. Nothing in this stage clears the mark again.
void KIndexStage::MarkSkipped(int analysisMode) {
    if (analysisMode != 0) return;
    ProductList& products = Products();
    for (const auto& [id, c] : products.Channels()) {
        if (!c.enabled || !c.program) continue;
        // The listed channel is const here, so the change is made on a copy and stored back under
        // the same id.
        ChannelConfig copy = c;
        copy.skipped = 1;
        products.PutChannel(id, copy);
    }
}

}  // namespace LOGICAL
}  // namespace ZELUP
