// The check stage's index work: the index download of every valid product's channels, the
// analysis of the downloaded trees into the channels' update lists, the file filter and the
// staged-rollout gate. All of it runs on the session's worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zel/settings_text.h"
#include "zellivx/environment.h"
#include "zellivx/http_request.h"
#include "zellivx/index_entry.h"
#include "zellivx/index_file.h"
#include "zellivx/products.h"
#include "zellivx/zellive.h"

namespace ZELUP {
namespace LOGICAL {

// Fetch results of our own besides the transports' codes: a ".dat" that does not unpack, and
// a child index whose copy lacks the digest its parent names.
constexpr int32_t kIndexUnpackFailed = -20;
constexpr int32_t kIndexDigestMismatch = -21;

class IFileFilterList {
public:
    virtual ~IFileFilterList() = default;
    virtual bool Contains(const std::wstring& name) const = 0;
};

class KFileFilterList final : public IFileFilterList {
public:
    // Items between commas, kept as written (no trimming); empty items vanish.
    void Parse(const std::wstring& text);
    bool Contains(const std::wstring& name) const override { return names_.count(name) != 0; }

private:
    std::set<std::wstring, Zel::NoCaseLess> names_;
};

class IAnalyzeIndex {
public:
    virtual ~IAnalyzeIndex() = default;
    virtual bool Analyze(const std::wstring& channelFolder, const std::wstring& rootIndexName) = 0;
    virtual bool AnalyzeIndexFile(const std::wstring& channelFolder, const std::wstring& relativeFolder,
                                  const std::wstring& indexName) = 0;
    virtual void SetChannelFolder(const std::wstring& text) = 0;
    virtual void SetProgramFolder(const std::wstring& text) = 0;
    virtual void SetAnalyzeCallBack(IKAnalyzeCallBack* callback) = 0;
    virtual void SetChannel(int32_t channel) = 0;
    virtual void SetForceCrcCheck(int flag) = 0;
    virtual bool PrepareEntry(IndexEntry* entry, int32_t channel, const std::wstring& channelFolder,
                              const std::wstring& programFolder, const std::wstring& relativeFolder) = 0;
    virtual bool NeedsUpdate(IndexEntry* entry) = 0;
    virtual bool AddToUpdateList(IndexEntry* entry) = 0;
};

class KAnalyzeIndexBase : public IAnalyzeIndex {
public:
    bool Analyze(const std::wstring& channelFolder, const std::wstring& rootIndexName) override;
    bool AnalyzeIndexFile(const std::wstring& channelFolder, const std::wstring& relativeFolder,
                          const std::wstring& indexName) override;
    void SetChannelFolder(const std::wstring& text) override { channelFolder_ = text; }
    void SetProgramFolder(const std::wstring& text) override { programFolder_ = text; }
    void SetAnalyzeCallBack(IKAnalyzeCallBack* callback) override { callback_ = callback; }
    void SetChannel(int32_t channel) override { channel_ = channel; }
    void SetForceCrcCheck(int flag) override { forceCrc_ = flag; }
    bool PrepareEntry(IndexEntry* entry, int32_t channel, const std::wstring& channelFolder,
                      const std::wstring& programFolder, const std::wstring& relativeFolder) override;
    bool NeedsUpdate(IndexEntry* entry) override;
    bool AddToUpdateList(IndexEntry* entry) override;

    virtual bool FirstEntry() { return false; }
    virtual bool NextEntry(IndexEntry*) { return false; }
    virtual bool LoadIndex(const std::wstring&) { return true; }
    virtual bool UnloadIndex() { return true; }
    virtual bool ProcessEntries(const std::wstring& path, const std::wstring& relativeFolder);
    virtual bool ConsiderEntry(IndexEntry*) { return true; }
    virtual void ReportProgress();

    // The folders a destination may lie in besides the program folder (tests put their own).
    void SetMacroFolders(const MacroFolders& folders) { macros_ = folders; macrosSet_ = true; }

protected:
    bool WalkLeaves(const std::wstring& relativeFolder, const std::wstring& indexName, bool* result);
    MacroFolders Macros() const { return macrosSet_ ? macros_ : EnvironmentMacroFolders(); }

    IKAnalyzeCallBack* callback_ = nullptr;
    std::wstring channelFolder_;
    std::wstring programFolder_;
    int32_t channel_ = 404;
    int forceCrc_ = 0;
    MacroFolders macros_;
    bool macrosSet_ = false;
};

class CProcessIndex2 : public KAnalyzeIndexBase {
public:
    void SetFilter(const IFileFilterList* filter) { filter_ = filter; }
    bool FirstEntry() override { return index_.First(); }
    bool NextEntry(IndexEntry* entry) override { return index_.Next(entry); }
    bool LoadIndex(const std::wstring& path) override { return index_.Load(path); }
    bool UnloadIndex() override { return index_.Unload(); }
    bool ConsiderEntry(IndexEntry* entry) override;

private:
    KIndexFile index_;
    const IFileFilterList* filter_ = nullptr;
};

// The synchronised method: copies current files of another installation into a target folder.
class CWinSynIndex : public KAnalyzeIndexBase {
public:
    bool Analyze(const std::wstring& channelFolder, const std::wstring& rootIndexName) override;
    bool FirstEntry() override { return index_.First(); }
    bool NextEntry(IndexEntry* entry) override { return index_.Next(entry); }
    bool LoadIndex(const std::wstring& path) override;
    bool UnloadIndex() override { return index_.Unload(); }
    bool ConsiderEntry(IndexEntry* entry) override;
    void ReportProgress() override;

    void SetTargetFolder(const std::wstring& folder) { target_ = folder; }
    void SetCountOnly(int flag) { countOnly_ = flag; }
    int LastError() const { return lastError_; }
    uint32_t ByteTotal() const { return byteTotal_; }
    uint32_t EntryCount() const { return entryCount_; }

private:
    bool WalkAll(const std::wstring& relativeFolder, const std::wstring& indexName);
    bool SyncEntry(IndexEntry* entry);
    std::wstring target_;
    KIndexFile index_;
    int lastError_ = 0;
    int countOnly_ = 0;
    uint32_t byteTotal_ = 0;
    uint32_t entryCount_ = 0;
};

class CProcessDrgIndex2;

// The index stage's downloader: its transfer object, the diff list and the indexall flag.
struct IndexDownloader {
    KxDownloadFile file;
    IKDownloadCallBack* callback = nullptr;
    std::vector<std::wstring> diffList;
    int indexAllFetched = 0;
};

class KIndexStage {
public:
    explicit KIndexStage(UpdateEnvironment* env);
    ~KIndexStage();

    void SetCallbacks(IKAnalyzeCallBack* analyze, IKDownloadCallBack* download);
    void SetForceCrc(int flag) { forceCrc_ = flag; }
    int ForceCrc() const { return forceCrc_; }

    int DownloadIndexes();
    bool DownloadChannelIndexes(const ChannelConfig& channel);
    using FetchFn = bool (KIndexStage::*)(const std::wstring& base, const std::wstring& folder,
                                          const std::wstring& relative, const std::wstring& digest,
                                          const std::wstring& datName, const std::wstring& txtName, int32_t* code);
    bool DownloadIndexTree(const std::wstring& base, const std::wstring& folder, const std::wstring& relative,
                           const std::wstring& child, const std::wstring& digest, const std::wstring& datName,
                           const std::wstring& txtName, FetchFn fetch, int32_t* code);
    bool FetchIndex(const std::wstring& base, const std::wstring& folder, const std::wstring& relative,
                    const std::wstring& digest, const std::wstring& datName, const std::wstring& txtName, int32_t* code);
    bool FetchIndexWithPatch(const std::wstring& base, const std::wstring& folder, const std::wstring& relative,
                             const std::wstring& digest, const std::wstring& datName, const std::wstring& txtName,
                             int32_t* code);
    bool DownloadIndexFile(const std::wstring& localTxt, const std::wstring& address, const std::wstring& localDat,
                           int32_t* code);
    // One file entry fetched during the check (signature information files), by a patch on the
    // installed file when its digest is in the diff list, else whole.
    bool DownloadEntryFile(IndexEntry* entry, const std::wstring& base, int32_t* code);
    // The held signature information files (null: none held); true when any was absent or fetched.
    bool DownloadInfoFiles(IndexEntry* const entries[3], const std::wstring& base);
    // "indexall" of a signature channel in the sub-folder `sub` ("drg/").
    bool DownloadIndexAll(const std::wstring& base, const std::wstring& folder, const std::wstring& sub);
    // Download stage: merges the downloaded signature files; end of the session: lets the merge
    // library clean up and unloads it.
    bool MergeSignatures();
    int EndSignatureMerge();
    CProcessDrgIndex2& SignatureMerge() { return *drg_; }
    void LoadDiffList(const std::wstring& localTxt);
    bool InDiffList(const std::wstring& digest) const;
    bool ReapplyProxy();

    int AnalyzeAll();
    int RolloutGate(int percent);
    void MarkSkipped(int analysisMode);

    bool Attempted() const { return attempted_; }
    bool Succeeded() const { return succeeded_; }
    IndexDownloader& Downloader() { return downloader_; }
    // Tests: the gate's draw in place of Random100, and the macro folders of the analysis.
    void SetDrawForTests(std::function<int()> draw) { draw_ = std::move(draw); }
    void SetMacroFoldersForTests(const MacroFolders& folders) { macros_ = folders; macrosSet_ = true; }

private:
    // Fetches the patch at `patchUrl` and applies it to `oldFile`, writing `output`.
    bool FetchAndApplyPatch(const std::wstring& patchUrl, const std::wstring& oldFile, const std::wstring& output);
    void AddItemCounts(const ChannelConfig& channel);
    void SignatureSteps(const ChannelConfig& channel, const std::wstring& base);
    bool AnalyzeSignatureChannel(const ChannelConfig& channel);
    void CountLeaves(const std::wstring& folder, const std::wstring& relative, const std::wstring& name, int depth);

    UpdateEnvironment* env_;
    IKAnalyzeCallBack* analyze_ = nullptr;
    bool attempted_ = false;
    bool succeeded_ = false;
    int productCount_ = 0;
    IndexDownloader downloader_;
    std::unique_ptr<CProcessDrgIndex2> drg_;
    bool countIndexAll_ = false;
    std::unique_ptr<KFileFilterList> filter_;
    int forceCrc_ = 0;
    std::function<int()> draw_;
    MacroFolders macros_;
    bool macrosSet_ = false;
};

}  // namespace LOGICAL
}  // namespace ZELUP
