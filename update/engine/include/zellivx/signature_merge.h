// The signature channels' merge: the three signature information files, the outside merge
// library that says which signature files it needs and which it produced, the update-list
// entries made from its answers, and the version text of the installed signatures. One object
// serves every signature channel of a run; it lives as long as the index stage, on the
// session's worker thread (the library's callbacks arrive on that thread too).
#pragma once

#include <windows.h>

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zel/settings_text.h"
#include "zellivx/drgmerge.h"
#include "zellivx/index_file.h"
#include "zellivx/index_stage.h"
#include "zellivx/products.h"

namespace ZELUP {
namespace LOGICAL {

struct NeededSignFile {
    std::wstring path;
    int32_t first = 0;
    int32_t second = 0;
};

struct ProducedSignFile {
    std::wstring path;
    int32_t number = 0;
    std::wstring secondPath;
};

// The library's reports, appended to the lists of its CProcessDrgIndex2.
class CKSignMergeCallback final : public ISignMergeCallbackW {
public:
    CKSignMergeCallback(std::vector<NeededSignFile>* needed, std::vector<ProducedSignFile>* produced,
                        std::vector<std::wstring>* dropped)
        : needed_(needed), produced_(produced), dropped_(dropped) {}
    int32_t STDMETHODCALLTYPE NeedFile(const wchar_t* path, int32_t a, int32_t b) override;
    int32_t STDMETHODCALLTYPE ProducedFile(const wchar_t* path, int32_t a, const wchar_t* second) override;
    int32_t STDMETHODCALLTYPE DroppedFile(const wchar_t* path) override;
    int32_t STDMETHODCALLTYPE Other(const wchar_t*, const wchar_t*, const wchar_t*) override { return 0; }

private:
    std::vector<NeededSignFile>* needed_;
    std::vector<ProducedSignFile>* produced_;
    std::vector<std::wstring>* dropped_;
};

class CProcessDrgIndex2 : public KAnalyzeIndexBase {
public:
    static constexpr int kInfoFiles = 3;  // "signs.ini", "filelist.ini", "vinfo.ini"

    CProcessDrgIndex2() = default;
    ~CProcessDrgIndex2() override;
    CProcessDrgIndex2(const CProcessDrgIndex2&) = delete;
    CProcessDrgIndex2& operator=(const CProcessDrgIndex2&) = delete;

    // The signature sub-folder from the root index's first child, and the index paths below it.
    bool SetPaths(const std::wstring& rootIndexName, const std::wstring& channelFolder);
    bool PathsSet() const { return pathsSet_; }
    int PrepareInfoFiles(int32_t channel, const std::wstring& channelFolder, const std::wstring& programFolder);
    // The held information-file entry i, or null (the index stage downloads them).
    IndexEntry* InfoFile(int i) { return i >= 0 && i < kInfoFiles && info_[i].held ? &info_[i].entry : nullptr; }
    bool MergePrepare(const std::wstring& programFolder, const std::wstring& channelFolder, int* indexAllNeeded);
    bool AddSectionNames(const std::wstring& path);
    bool AllNeededListed() const;
    // After "indexall" was fetched: its names join the set and decide whether the merge can run.
    void IndexAllArrived();

    bool Analyze(const std::wstring& channelFolder, const std::wstring& rootIndexName) override;
    bool FirstEntry() override { return signatureIndex_.First(); }
    bool NextEntry(IndexEntry* entry) override { return signatureIndex_.Next(entry); }
    bool LoadIndex(const std::wstring& path) override { return signatureIndex_.Load(path); }
    bool UnloadIndex() override { return signatureIndex_.Unload(); }
    bool ConsiderEntry(IndexEntry* entry) override;

    // LAN and synchronised methods: signature files already downloaded whose CRC "signs.ini" names.
    void AddSignVersionRecords(const ChannelConfig& channel, int32_t channelId);
    bool Merge();
    int MergeEnd();

    const std::wstring& SubFolder() const { return subFolder_; }
    const std::wstring& SignatureIndexPath() const { return signatureIndexPath_; }
    const std::wstring& IndexAllPath() const { return indexAllPath_; }
    bool IndexAllInUse() const { return indexAllInUse_; }
    bool MergeSetUp() const { return mergeSetUp_; }
    bool MergePossible() const { return mergePossible_; }
    bool FullReplacement() const { return fullReplacement_; }
    bool Merged() const { return merged_; }
    int32_t SignCount() const { return signCount_; }
    const std::vector<NeededSignFile>& Needed() const { return needed_; }

private:
    struct HeldInfo {
        IndexEntry entry;
        bool held = false;
    };
    bool MergeBegin(const std::wstring& programFolder, const std::wstring& channelFolder,
                    const std::wstring& subFolder);
    bool LoadMergeLibrary();
    void ReleaseObject();
    bool ReadInfoFileEntry(IndexEntry* entry, const wchar_t* section, int32_t channel,
                           const std::wstring& channelFolder, const std::wstring& programFolder);
    bool AnalyzeMerge();
    void AddInfoFiles();
    bool FillByName(const std::wstring& name, IndexEntry* entry) const;
    // The library's paths must name files in the signature folders: relative and contained, or
    // absolute below the channel's or the program's signature folder.
    bool ReportedPathAllowed(const std::wstring& path) const;
    void DropEscapingReports();

    HeldInfo info_[kInfoFiles];
    ISignMerge* object_ = nullptr;
    std::unique_ptr<CKSignMergeCallback> callback_;
    std::vector<NeededSignFile> needed_;
    std::vector<std::wstring> dropped_;
    std::vector<ProducedSignFile> produced_;
    bool mergePossible_ = false;
    bool fullReplacement_ = false;
    bool mergeSetUp_ = false;
    bool merged_ = false;
    HMODULE module_ = nullptr;
    bool indexAllInUse_ = false;
    std::set<std::wstring> names_;  // lower case
    std::wstring signatureIndexPath_;
    std::wstring indexAllPath_;
    std::wstring subFolder_;
    std::wstring cleanupProgramFolder_;
    std::wstring mergeChannelFolder_;
    bool pathsSet_ = false;
    int32_t signCount_ = 0;
    KIndexFile signatureIndex_;
    KIndexFile indexAll_;
};

// LAN and synchronised methods: a signature channel keeps only the entries already downloaded.
void KeepOnlyReadyEntries(int32_t channel);

// "%04d.%02d.%02d.%02d" of "Version" and "BuildNum" of section "Sign" of `signsIni`; false and
// empty when either is missing.
bool SignatureVersionTextOf(const std::wstring& signsIni, std::wstring* text);
// The same for "signs.ini" in the engine's own folder.
bool SignatureVersionText(std::wstring* text);

}  // namespace LOGICAL
}  // namespace ZELUP
