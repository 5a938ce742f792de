/*
 * Updates a channel's signature files through a merge library loaded at run time: it finds out
 * which files the library needs, lists them for update, runs the merge and turns the output into
 * ready entries. The order is SetPaths, PrepareInfoFiles, MergePrepare, IndexAllArrived if
 * indexall.txt was asked for, then Analyze, Merge and MergeEnd. The library reports through a
 * callback into lists of needed, produced and dropped paths, which are filtered to the signature
 * folders. The flags mergePossible_ and fullReplacement_, set during preparation, steer the later
 * steps; with neither set, analysis falls back to the base class.
 */
#include "zellivx/signature_merge.h"

#include <cwchar>
#include <cwctype>

#include "zel/checksum.h"
#include "zel/clock.h"
#include "zel/paths.h"
#include "zel/registry.h"
#include "zellivx/environment.h"
#include "zellivx/session_log.h"
#include "zellivx/state_map.h"

namespace ZELUP {
namespace LOGICAL {

namespace {
constexpr wchar_t kUpdateKey[] = L"SOFTWARE\\Quorvane\\zelcommon\\Update";
// The order matters: info_ is filled by the same index, and AddSignVersionRecords relies on
// info_[0] being signs.ini.
constexpr const wchar_t* kInfoNames[CProcessDrgIndex2::kInfoFiles] = {L"signs.ini", L"filelist.ini", L"vinfo.ini"};
constexpr const wchar_t* kSignSections[] = {L"Sign", L"MpsmSign", L"ObjSign", L"FsSign"};
constexpr int kMaxSignFiles = 100000;  // a "Count" beyond this is not a signature list

bool Throttled() {
    const UpdateEnvironment& env = Environment();
    return env.autorun && env.sleepEnabled;
}

std::wstring Backslashed(std::wstring text) {
    Zel::ToBackslashes(&text, false);
    return text;
}

std::wstring Lower(std::wstring text) {
    for (auto& c : text) c = static_cast<wchar_t>(towlower(c));
    return text;
}

bool SameText(const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) == 0; }

// The part after the last separator.
std::wstring NameOf(const std::wstring& path) {
    size_t at = path.find_last_of(L"\\/");
    return at == std::wstring::npos ? path : path.substr(at + 1);
}

bool IsInfoName(const std::wstring& name) {
    for (const wchar_t* info : kInfoNames)
        if (SameText(name, info)) return true;
    return false;
}

// A missing key and an empty value both give an empty string, and text beyond 1023 characters is
// cut off.
std::wstring Profile(const std::wstring& path, const wchar_t* section, const std::wstring& key) {
    wchar_t buffer[1024] = {};
    GetPrivateProfileStringW(section, key.c_str(), L"", buffer, 1024, path.c_str());
    return buffer;
}

int ProfileInt(const std::wstring& path, const wchar_t* section, const wchar_t* key, int fallback) {
    return static_cast<int>(GetPrivateProfileIntW(section, key, fallback, path.c_str()));
}

// A CRC written as a whole number, signed or not.
bool CrcOfText(const std::wstring& text, uint32_t* crc) {
    if (text.empty()) return false;
    wchar_t* end = nullptr;
    long long value = wcstoll(text.c_str(), &end, 10);
    // Trailing characters are refused, so "12a" fails. Both spellings of a CRC end up equal: "-1"
    // is cast to 4294967295, the same as the text "4294967295".
    if (!end || *end != 0 || value < INT32_MIN || value > UINT32_MAX) return false;
    *crc = static_cast<uint32_t>(value);
    return true;
}

// A missing or unreadable file counts as not matching, so callers cannot tell it from a file with
// another CRC.
bool FileHasCrc(const std::wstring& path, uint32_t crc) {
    uint32_t have = 0;
    return Zel::IsExistingFile(path) && Zel::Crc32OfFile(path, &have, Throttled() ? 1 : 0, 50) && have == crc;
}

void WriteVirusCount(DWORD value) {
    HKEY key = nullptr;
    if (!Zel::RegKeyOpen(&key, HKEY_LOCAL_MACHINE, kUpdateKey, false, false)) return;
    Zel::RegWriteNumber(key, L"CurrentVirusCount", value);
    Zel::RegKeyClose(&key);
}

// Sets the two fields KeepOnlyReadyEntries tests, so a marked entry survives that filter.
void MarkReady(IndexEntry* e) {
    e->needsUpdate = 1;
    e->downloadState = 3;
    e->FT = 2;
}

// The update list owns its entries: taking one out also keeps the channel's count right.
void RemoveListed(UPDATE_DATA_CHANNEL& record, int32_t channel,
                  std::multimap<std::wstring, IndexEntry*, Zel::NoCaseLess>::iterator* it) {
    // The entry pointer is fetched before the erase makes the iterator invalid. The iterator then
    // moves on to the next entry, so a loop must not advance it again after this call.
    IndexEntry* e = (*it)->second;
    *it = record.updateList.erase(*it);
    if (record.entryCount > 0) --record.entryCount;
    StateMap().RemoveEntry(e, channel);
}
}  // namespace

// ---- callback ----

int32_t CKSignMergeCallback::NeedFile(const wchar_t* path, int32_t a, int32_t b) {
    // The lists belong to CProcessDrgIndex2 and are only borrowed here. A null path is ignored and
    // still answered with 0.
    if (path) needed_->push_back({path, a, b});
    return 0;
}

int32_t CKSignMergeCallback::ProducedFile(const wchar_t* path, int32_t a, const wchar_t* second) {
    if (path) produced_->push_back({path, a, second ? second : L""});
    return 0;
}

int32_t CKSignMergeCallback::DroppedFile(const wchar_t* path) {
    if (path) dropped_->push_back(path);
    return 0;
}

// ---- set-up ----

CProcessDrgIndex2::~CProcessDrgIndex2() { MergeEnd(); }

// Derives the signature folder from the root index and refuses one that leaves the channel folder.
// On refusal the earlier paths and pathsSet_ stay as they were; without pathsSet_ neither Analyze
// nor Merge uses the merge library.
bool CProcessDrgIndex2::SetPaths(const std::wstring& rootIndexName, const std::wstring& channelFolder) {
    std::wstring folder = channelFolder;
    Zel::EnsureTrailingBackslash(&folder);
    std::wstring sub = IndexChildFolder(folder + rootIndexName, 0);
    if (sub.size() > 259 || !IsContainedRelativePath(sub)) {
        SessionLog::DebugFormat(L"signature folder %s of %s leaves the channel", sub.c_str(), rootIndexName.c_str());
        return false;
    }
    subFolder_ = sub;
    signatureIndexPath_ = Backslashed(folder + sub + L"index.txt");
    indexAllPath_ = Backslashed(folder + sub + L"indexall.txt");
    pathsSet_ = true;
    return true;
}

// True only for a file that is listed, well formed and in need of an update. False may leave the
// entry half filled, which is why PrepareInfoFiles resets it.
bool CProcessDrgIndex2::ReadInfoFileEntry(IndexEntry* e, const wchar_t* section, int32_t channel,
                                          const std::wstring& channelFolder, const std::wstring& programFolder) {
    e->Reset();
    const std::wstring& index = signatureIndexPath_;
    e->FN = Profile(index, section, L"FN");
    if (e->FN.empty()) return false;
    e->Ver = Profile(index, section, L"Ver");
    e->C = Profile(index, section, L"C");
    e->FT = ProfileInt(index, section, L"FT", 0);
    e->FS = ProfileInt(index, section, L"FS", 0);
    e->SFS = ProfileInt(index, section, L"SFS", 0);
    e->SFN = Profile(index, section, L"SFN");
    if (e->Ver.size() > kIndexShortText || e->C.size() > kIndexShortText) return false;
    if (!PrepareEntry(e, channel, channelFolder, programFolder, subFolder_)) return false;
    // The digest is taken from the installed copy once the destination path is known, and before
    // NeedsUpdate judges the entry. It stays empty if nothing is installed.
    e->currentDigest.clear();
    if (Zel::IsExistingFile(e->destinationPath)) Zel::FileIdentityHash(e->destinationPath, &e->currentDigest);
    return NeedsUpdate(e);
}

int CProcessDrgIndex2::PrepareInfoFiles(int32_t channel, const std::wstring& channelFolder,
                                        const std::wstring& programFolder) {
    SetChannel(channel);
    for (int i = 0; i < kInfoFiles; ++i) {
        // An entry held from an earlier call is kept, so calling again only retries those that
        // were not held.
        if (info_[i].held) continue;
        info_[i].held = ReadInfoFileEntry(&info_[i].entry, kInfoNames[i], channel, channelFolder, programFolder);
        if (!info_[i].held) info_[i].entry.Reset();
    }
    return 1;
}

bool CProcessDrgIndex2::LoadMergeLibrary() {
    if (module_) return true;
    std::wstring folder = EnvironmentWork::EngineFolder();
    Zel::EnsureTrailingBackslash(&folder);
    // The full path keeps the loader from searching other folders for a DLL of this name. The
    // module stays loaded until MergeEnd.
    module_ = LoadLibraryW((folder + L"DRGMerge.DLL").c_str());
    return module_ != nullptr;
}

void CProcessDrgIndex2::ReleaseObject() {
    // The object goes before the callback, because it was given a raw pointer to it in Init.
    if (object_) object_->Release();
    object_ = nullptr;
    callback_.reset();
}

bool CProcessDrgIndex2::MergeBegin(const std::wstring& programFolder, const std::wstring& channelFolder,
                                   const std::wstring& subFolder) {
    // Cleared first so that an early return leaves the merge switched off.
    mergeSetUp_ = false;
    ReleaseObject();
    // A second set-up (the retry on another server) starts from empty lists.
    needed_.clear();
    produced_.clear();
    dropped_.clear();
    if (!LoadMergeLibrary()) return false;
    ISignMerge* object = nullptr;
    if (Throttled()) {
        auto create = reinterpret_cast<CreateSignMergeInstanceFn>(
            reinterpret_cast<void*>(GetProcAddress(module_, "CreateSignMergeInstance")));
        if (create) {
            if (create(1, &object) == 0 && object) {
                SignMergeThrottle throttle{12, 50, 160};
                object->SetThrottle(&throttle);
            } else if (object) {
                // An object handed out together with an error code is released and cleared, so
                // that the plain creator below gets its turn.
                object->Release();
                object = nullptr;
            }
        }
    }
    // Also reached when the throttled creator is absent or failed; the merge then goes on without
    // the throttle settings.
    if (!object) {
        auto create = reinterpret_cast<CreateWithRemoveSignMergeObjFn>(
            reinterpret_cast<void*>(GetProcAddress(module_, "CreateWithRemoveSignMergeObj")));
        if (create) create(&object);
    }
    if (!object) return false;
    object_ = object;
    callback_.reset(new CKSignMergeCallback(&needed_, &produced_, &dropped_));
    std::wstring signatureFolder = Backslashed(channelFolder + subFolder);
    Zel::EnsureTrailingBackslash(&signatureFolder);
    std::wstring work = signatureFolder + L"drg\\";
    Zel::CreateFolderPath(work);
    // Must be set before DropEscapingReports runs below, since the permitted folders are built
    // from it.
    mergeChannelFolder_ = channelFolder;
    Zel::EnsureTrailingBackslash(&mergeChannelFolder_);
    // PrepareSignatures is called only if Init succeeded. The reports are filtered whatever the
    // outcome, so a failed set-up leaves no outside path in the lists either.
    if (object_->Init(callback_.get(), programFolder.c_str(), work.c_str(), 0, signatureFolder.c_str(), 0) >= 0 &&
        object_->PrepareSignatures() >= 0)
        mergeSetUp_ = true;
    DropEscapingReports();
    return mergeSetUp_;
}

// Accepts a relative path that stays contained, or a path whose folder lies below the channel's
// signature folder, the channel's drg folder or the program's drg folder. A path starting with a
// separator is held to the folder test, not treated as relative.
bool CProcessDrgIndex2::ReportedPathAllowed(const std::wstring& path) const {
    if (path.empty() || path.size() > 259) return false;
    std::wstring name = NameOf(path);
    if (name.empty() || !IsContainedRelativePath(name)) return false;
    if (Zel::IsRelativePath(path) && path[0] != L'\\' && path[0] != L'/') return IsContainedRelativePath(path);
    // Only the folder part is compared: "C:\x\drg\a.def" is tested as "C:\x\drg\".
    std::wstring folder = Backslashed(path.substr(0, path.size() - name.size()));
    std::wstring program = cleanupProgramFolder_;
    Zel::EnsureTrailingBackslash(&program);
    for (const std::wstring& root : {Backslashed(mergeChannelFolder_ + subFolder_), mergeChannelFolder_ + L"drg\\",
                                     program + L"drg\\"}) {
        // A root built on an empty folder would be just "drg\", four characters that name no fixed
        // place, so it is passed over.
        if (root.size() > 4 && FolderLiesBelow(folder, root)) return true;
    }
    return false;
}

// Runs after set-up and again after the merge, because the library can add reports in both calls.
void CProcessDrgIndex2::DropEscapingReports() {
    for (auto it = needed_.begin(); it != needed_.end();) {
        if (ReportedPathAllowed(it->path)) {
            ++it;
            continue;
        }
        SessionLog::DebugFormat(L"DrgMerge: needed file %s dropped, it leaves the signature folders", it->path.c_str());
        it = needed_.erase(it);
    }
    for (auto it = produced_.begin(); it != produced_.end();) {
        if (ReportedPathAllowed(it->path)) {
            ++it;
            continue;
        }
        SessionLog::DebugFormat(L"DrgMerge: produced file %s dropped, it leaves the signature folders",
                                it->path.c_str());
        it = produced_.erase(it);
    }
    for (auto it = dropped_.begin(); it != dropped_.end();) {
        if (ReportedPathAllowed(*it)) {
            ++it;
            continue;
        }
        SessionLog::DebugFormat(L"DrgMerge: dropped file %s ignored, it leaves the signature folders", it->c_str());
        it = dropped_.erase(it);
    }
}

// Adds to names_ without clearing it, so the sections of index.txt and indexall.txt can be looked
// up together.
bool CProcessDrgIndex2::AddSectionNames(const std::wstring& path) {
    std::vector<wchar_t> buffer;
    DWORD length = 0;
    for (size_t size = 20480;; size += 10240) {
        buffer.assign(size, 0);
        length = GetPrivateProfileSectionNamesW(buffer.data(), static_cast<DWORD>(size), path.c_str());
        // A truncated result comes back just short of the buffer size, so the buffer grows until
        // 260 characters are spare. With 20480, a length of 20478 fails the test (20738) and the
        // next try uses 30720. The upper limit ends the loop even if the list still does not fit.
        if (length + 260 <= size || size >= 64u * 1024 * 1024) break;
    }
    if (length == 0) return false;
    const bool throttled = Throttled();
    for (const wchar_t* name = buffer.data(); *name; name += wcslen(name) + 1) {
        // Lower case here matches the lower-cased lookup in AllNeededListed; changing one side
        // alone would make files look unlisted.
        names_.insert(Lower(name));
        if (throttled) Zel::Sleep(Zel::FiveTickPauseMs());
    }
    return true;
}

// One needed file without a section of its own is enough to rule out the merge.
bool CProcessDrgIndex2::AllNeededListed() const {
    for (const NeededSignFile& f : needed_)
        if (!names_.count(Lower(f.path))) return false;
    return true;
}

// Chooses how the update will go. With nothing needed it is a full replacement; with all needed
// files listed in index.txt a merge is possible; otherwise *indexAllNeeded asks the caller to
// fetch indexall.txt and call IndexAllArrived. If the set-up fails, both flags stay off and true
// is still returned, which leaves Analyze to the base class.
bool CProcessDrgIndex2::MergePrepare(const std::wstring& programFolder, const std::wstring& channelFolder,
                                     int* indexAllNeeded) {
    // Set before MergeBegin, whose path filter uses it to build the program's drg folder.
    cleanupProgramFolder_ = programFolder;
    *indexAllNeeded = 0;
    indexAllInUse_ = false;
    mergePossible_ = fullReplacement_ = false;
    if (MergeBegin(programFolder, channelFolder, subFolder_)) {
        if (needed_.empty()) {
            fullReplacement_ = true;
        } else {
            AddSectionNames(signatureIndexPath_);
            if (AllNeededListed()) {
                mergePossible_ = true;
            } else {
                *indexAllNeeded = 1;
                indexAllInUse_ = true;
            }
        }
    }
    int count = ProfileInt(signatureIndexPath_, L"SignStat", L"SignVirusCount", 0);
    // A missing or negative count is kept as 0 and does not overwrite the number in the registry.
    signCount_ = count > 0 ? count : 0;
    if (count > 0) WriteVirusCount(static_cast<DWORD>(count));
    return true;
}

// Does nothing unless MergePrepare asked for the larger index. The names from index.txt are still
// in the set, so the needed files may be spread over both. If some remain unlisted, the merge
// stays off and Analyze compares file by file.
void CProcessDrgIndex2::IndexAllArrived() {
    if (!indexAllInUse_) return;
    AddSectionNames(indexAllPath_);
    mergePossible_ = AllNeededListed();
}

// ---- analysis ----

bool CProcessDrgIndex2::Analyze(const std::wstring& channelFolder, const std::wstring& rootIndexName) {
    channelFolder_ = channelFolder;
    Zel::EnsureTrailingBackslash(&channelFolder_);
    // The flags alone are not enough: the library object must still exist and be set up, or the
    // merge could not be carried out later.
    if (pathsSet_ && mergeSetUp_ && object_ && (mergePossible_ || fullReplacement_)) {
        bool ok = AnalyzeMerge();
        if (ok) AddInfoFiles();
        return ok;
    }
    // With no usable merge object, a full replacement lists just the held info files and skips the
    // base class's analysis.
    if (fullReplacement_) {
        AddInfoFiles();
        return true;
    }
    bool ok = KAnalyzeIndexBase::Analyze(channelFolder, rootIndexName);
    if (ok) AddInfoFiles();
    return ok;
}

// indexall.txt is consulted first, but only when it was asked for; index.txt is the fallback.
bool CProcessDrgIndex2::FillByName(const std::wstring& name, IndexEntry* e) const {
    if (indexAllInUse_ && indexAll_.Find(name, e)) return true;
    return signatureIndex_.Find(name, e);
}

bool CProcessDrgIndex2::AnalyzeMerge() {
    // The names served only to decide whether a merge is possible. The indexes loaded next stay
    // loaded, because Merge looks up produced files in them before unloading them.
    names_.clear();
    signatureIndex_.Load(signatureIndexPath_);
    if (indexAllInUse_) indexAll_.Load(indexAllPath_);
    for (const NeededSignFile& f : needed_) {
        IndexEntry* e = StateMap().TakeEntry();
        // Running out of entries fails the analysis, but what was listed so far stays in the list.
        if (!e) return false;
        // Not listed anywhere: the record keeps its reset values, which no entry can be made of.
        FillByName(f.path, e);
        // A taken entry must end up either in the update list or back in the state map, otherwise
        // it would be lost.
        if (PrepareEntry(e, channel_, channelFolder_, programFolder_, subFolder_) && NeedsUpdate(e))
            AddToUpdateList(e);
        else
            StateMap().ReturnEntry(e);
    }
    return true;
}

bool CProcessDrgIndex2::ConsiderEntry(IndexEntry* entry) {
    // The list owns its entries, so it gets a copy and the one passed in is left to the caller.
    if (NeedsUpdate(entry)) AddToUpdateList(StateMap().CopyEntry(entry));
    return true;
}

void CProcessDrgIndex2::AddInfoFiles() {
    // Here the analysis looked only at files the library needs, if at all, so the info files held
    // since PrepareInfoFiles have to be added separately.
    if (mergePossible_ || fullReplacement_) {
        for (HeldInfo& info : info_)
            if (info.held) AddToUpdateList(StateMap().CopyEntry(&info.entry));
        return;
    }
    // The file-by-file analysis listed them already: hold those.
    for (int i = 0; i < kInfoFiles; ++i) {
        info_[i].entry.Reset();
        info_[i].held = StateMap().FindEntry(channel_, kInfoNames[i], &info_[i].entry) != 0;
    }
}

// Lists signature files that signs.ini names and that are already downloaded but not installed. A
// downloaded signs.ini is preferred to the installed one; with neither, nothing is added.
void CProcessDrgIndex2::AddSignVersionRecords(const ChannelConfig& channel, int32_t channelId) {
    std::wstring program = channel.ProgramPath, folder = channel.folder;
    Zel::EnsureTrailingBackslash(&program);
    Zel::EnsureTrailingBackslash(&folder);
    std::wstring signs;
    if (info_[0].held && Zel::IsExistingFile(info_[0].entry.readyPath))
        signs = info_[0].entry.readyPath;
    else if (Zel::IsExistingFile(program + L"signs.ini"))
        signs = program + L"signs.ini";
    else
        return;
    for (const wchar_t* section : kSignSections) {
        int count = ProfileInt(signs, section, L"Count", 0);
        // Entries are numbered from 1: a Count of 2 reads File1 with Crc1 and File2 with Crc2.
        // Gaps are skipped and do not end the loop.
        for (int i = 1; i <= count && i <= kMaxSignFiles; ++i) {
            std::wstring n = std::to_wstring(i);
            std::wstring value = Profile(signs, section, L"File" + n);
            if (!value.empty() && value[0] == L'\\') value.erase(0, 1);
            if (value.empty()) continue;
            std::wstring name = NameOf(value);
            if (name.empty() || value.size() > 259 || !IsContainedRelativePath(value)) {
                SessionLog::DebugFormat(L"signs.ini: %s of %s leaves the signature folder", value.c_str(), section);
                continue;
            }
            IndexEntry listed;
            // A file the analysis already listed is left alone, so it does not get a second entry.
            if (StateMap().FindEntry(channelId, name, &listed)) continue;
            uint32_t crc = 0;
            if (!CrcOfText(Profile(signs, section, L"Crc" + n), &crc)) continue;
            // The download keeps its subfolder while the installed file does not: "\a\b.def" is
            // looked for as drg\a\b.def in the channel folder and as drg\b.def in the program
            // folder.
            std::wstring installed = program + L"drg\\" + name, downloaded = folder + L"drg\\" + Backslashed(value);
            // Nothing is to be done if the installed copy already matches, and nothing can be done
            // unless the downloaded copy does.
            if (FileHasCrc(installed, crc) || !Zel::IsExistingFile(downloaded) || !FileHasCrc(downloaded, crc))
                continue;
            IndexEntry* e = StateMap().TakeEntry();
            if (!e) return;
            e->channel = channelId;
            e->FN = name;
            e->destinationPath = installed;
            e->readyPath = downloaded;
            // Written back as an unsigned number, so a listed "-1" becomes "4294967295".
            e->C = std::to_wstring(crc);
            e->needsUpdate = 1;
            e->UF = 1;
            e->downloadState = 3;
            e->FT = 2;
            e->AV = 65536;
            AddToUpdateList(e);
        }
    }
}

// Takes out entries that still wait for a download or need no update. The iterator moves on here
// only for kept entries, since RemoveListed advances it for the others.
void KeepOnlyReadyEntries(int32_t channel) {
    UPDATE_DATA_CHANNEL& record = StateMap().Record(channel);
    for (auto it = record.updateList.begin(); it != record.updateList.end();) {
        if (it->second->needsUpdate && it->second->downloadState == 3)
            ++it;
        else
            RemoveListed(record, channel, &it);
    }
}

// ---- merge ----

bool CProcessDrgIndex2::Merge() {
    merged_ = false;
    if (pathsSet_ && mergeSetUp_ && object_ && (mergePossible_ || fullReplacement_)) {
        int32_t r = object_->Merge();
        SessionLog::DebugFormat(L"DrgMerge.Merge():%d", r);
        // On any other result the update list is left as it was and merged_ stays false, so
        // MergeEnd also skips the garbage removal.
        if (r == 0) {
            merged_ = true;
            DropEscapingReports();
            // Compares file names only, ignoring case and folders, because the list holds bare
            // names.
            auto isDropped = [&](const std::wstring& name) {
                for (const std::wstring& d : dropped_)
                    if (SameText(NameOf(d), name)) return true;
                return false;
            };
            // Whether the library produced anything is decided once: matched paths leave the
            // list as the filter goes, and the entries after the last match must not stay for it.
            const bool anyProduced = !produced_.empty();
            UPDATE_DATA_CHANNEL& record = StateMap().Record(channel_);
            for (auto it = record.updateList.begin(); it != record.updateList.end();) {
                IndexEntry* e = it->second;
                // Info files do not come from the library; without this test they would be removed
                // as not produced.
                if (IsInfoName(e->FN)) {
                    ++it;
                } else if (isDropped(e->FN)) {
                    RemoveListed(record, channel_, &it);
                } else if (anyProduced) {
                    auto p = produced_.begin();
                    while (p != produced_.end() && !SameText(NameOf(p->path), e->FN)) ++p;
                    // The library made other files but not this one, so there is nothing to
                    // install for it.
                    if (p == produced_.end()) {
                        RemoveListed(record, channel_, &it);
                    } else {
                        MarkReady(e);
                        // Taking the match out leaves only files without an entry for the loop
                        // below.
                        produced_.erase(p);
                        ++it;
                    }
                } else {
                    ++it;
                }
            }
            // What remains was produced without being listed. The indexes supply its details; a
            // file found in neither cannot become an entry and is only logged.
            for (const ProducedSignFile& p : produced_) {
                IndexEntry* e = StateMap().TakeEntry();
                if (!e) break;
                std::wstring name = NameOf(p.path);
                if (FillByName(name, e) && PrepareEntry(e, channel_, channelFolder_, programFolder_, subFolder_)) {
                    MarkReady(e);
                    AddToUpdateList(e);
                } else {
                    SessionLog::DebugFormat(L"DrgMerge: produced file %s is in no index", name.c_str());
                    StateMap().ReturnEntry(e);
                }
            }
            produced_.clear();
        }
    }
    // Done even when no merge took place, since the analysis may have loaded the indexes.
    signatureIndex_.Unload();
    if (indexAllInUse_) indexAll_.Unload();
    return merged_;
}

// Also called by the destructor. It clears the pointers it releases, so a second call finds
// nothing left to free.
int CProcessDrgIndex2::MergeEnd() {
    // Garbage is removed only after a successful merge; otherwise the old files may still be the
    // ones in use.
    if ((mergePossible_ || fullReplacement_) && object_ && merged_) {
        int32_t r = cleanupProgramFolder_.empty() ? object_->RemoveGarbageFile()
                                                  : object_->RemoveGarbageFileIn(cleanupProgramFolder_.c_str());
        SessionLog::DebugFormat(L"DrgMerge.RemoveGarbageFile():%d", r);
    }
    // The order is fixed: the object's code lives in the DLL, so it must be ended and released
    // before the library is unloaded.
    if (object_) object_->End();
    ReleaseObject();
    if (module_) FreeLibrary(module_);
    module_ = nullptr;
    merged_ = mergeSetUp_ = false;
    return 1;
}

// ---- version text ----

bool SignatureVersionTextOf(const std::wstring& signsIni, std::wstring* text) {
    text->clear();
    if (!Zel::IsExistingFile(signsIni)) return false;
    uint32_t version = GetPrivateProfileIntW(L"Sign", L"Version", 0, signsIni.c_str());
    // Only the low 16 bits count, so a BuildNum of 65536 becomes 0 and is refused below as no
    // version.
    uint32_t build = GetPrivateProfileIntW(L"Sign", L"BuildNum", 0, signsIni.c_str()) & 0xFFFF;
    if (version == 0 || build == 0) return false;
    wchar_t buffer[64];
    // Version packs three numbers, 16 bits and then 8 and 8: 66051 is 0x00010203, which with a
    // build of 4 gives "0001.02.03.04".
    swprintf(buffer, 64, L"%04d.%02d.%02d.%02d", static_cast<int>(version >> 16), static_cast<int>((version >> 8) & 0xFF),
             static_cast<int>(version & 0xFF), static_cast<int>(build));
    *text = buffer;
    return true;
}

bool SignatureVersionText(std::wstring* text) {
    std::wstring folder = EnvironmentWork::EngineFolder();
    Zel::EnsureTrailingBackslash(&folder);
    return SignatureVersionTextOf(folder + L"signs.ini", text);
}

}  // namespace LOGICAL
}  // namespace ZELUP
