// The driver context: the sandboxes and the driver-wide tables through which the filter, the
// registry hooks and the process tracking find a sandbox.
#pragma once

#include "ksandbox.h"
#include "kstreamfile.h"

class KDirMergeState;

// A per-volume tree, keyed by the filter device of the source volume.
template <class Tree>
struct KVolumeTree {
    KsFilterDevice* device;
    Tree* root;
    bool operator==(const KVolumeTree& o) const { return device == o.device; }
};
struct KStringPair {
    KString first;
    KString second;
    bool operator==(const KStringPair& o) const { return first.buffer == o.first.buffer; }
};

using KFileRuleTree = KPathTree<KFileRuleEntry>;
using KRegRuleTree = KPathTree<KRegRuleEntry>;
struct KKeyAttributes;
class KRegMergeView;

class KSandboxMgr {
public:
    KSandboxMgr();
    ~KSandboxMgr();
    KSandboxMgr(const KSandboxMgr&) = delete;
    KSandboxMgr& operator=(const KSandboxMgr&) = delete;

    NTSTATUS init();
    void cleanup();
    bool hasNoSandbox() const { return sandboxes_.empty(); }

    // Filter-thread guard.
    bool isInFilter();
    NTSTATUS enterFilter();
    void leaveFilter();
    void getPlaceholderPath(KString* out) const {
        out->length = placeholderPath_.length;
        out->capacity = placeholderPath_.capacity;
        out->buffer = placeholderPath_.buffer;
    }

    // Sandboxes ---------------------------------------------------------------------------------
    NTSTATUS createSandbox(const KCreateInfo& info, uint64_t* handle);
    NTSTATUS deleteSandbox(uint64_t handle);
    void teardownAll();
    NTSTATUS registerRules(KSandbox* sandbox);
    void unregisterRules(KSandbox* sandbox);
    bool isHardwareKey(const KString& key);

    // Registry redirection and merge (reg_primitives.cpp, reg_redirect.cpp, reg_merge.cpp). The hooks
    // call these under the manager's lock (shared); true means handled with `*status`.
    bool isSandboxRegistryRoot(const KString& path);
    bool applyKeyAliases(KString* path, bool* allocated);
    bool targetKeyToSource(const KString& path, KString* out, bool* mapped);
    NTSTATUS findRegistryRuleNode(const KString& path, KRegRuleTree** node);
    bool openKey(uint32_t pid, uint32_t tid, uint32_t keyHandle, uint32_t access, const KKeyAttributes& attributes,
                 NTSTATUS* status);
    bool createKey(uint32_t pid, uint32_t tid, uint32_t keyHandle, uint32_t access, const KKeyAttributes& attributes,
                   uint32_t titleIndex, const KString* keyClass, uint32_t options, uint32_t disposition,
                   NTSTATUS* status);
    bool setValue(uint32_t pid, uint32_t handle, const KString& name, uint32_t titleIndex, uint32_t type,
                  const void* data, uint32_t size, NTSTATUS* status);
    bool enumerateValue(uint32_t pid, uint32_t handle, uint32_t index, uint32_t infoClass, uint32_t buffer,
                        uint32_t length, uint32_t resultLength, NTSTATUS* status);
    bool enumerateSubkey(uint32_t pid, uint32_t handle, uint32_t index, uint32_t infoClass, uint32_t buffer,
                         uint32_t length, uint32_t resultLength, NTSTATUS* status);
    bool queryValue(uint32_t pid, uint32_t handle, const KString& name, uint32_t infoClass, uint32_t buffer,
                    uint32_t length, uint32_t resultLength, NTSTATUS* status);
    bool deleteValue(uint32_t pid, uint32_t handle, const KString& name, NTSTATUS* status);
    bool queryKey(uint32_t pid, uint32_t handle, uint32_t infoClass, uint32_t buffer, uint32_t length,
                  uint32_t resultLength, NTSTATUS* status);
    void dropViews(uint32_t pid, uint32_t handle);
    void dropAllViews();
    void dropProcessViews(uint32_t pid);  // at the process's exit: its handle values come back
    uint32_t viewRecordCount();           // (process, handle) records, null views included
    // The sizes of the streamed file at `path` for a directory entry, while `sandbox` is listed.
    bool sandboxDirectoryEntry(KSandbox* sandbox, KsFilterDevice* device, const KString& path, KStreamSizes* out);

    // File-system filter: create redirection, routing to streamed files, directory merge ----------
    bool onFilterCreate(FILTER_IRP_CONTEXT* ctx, KsIrp* irp);
    bool redirectCreate(FILTER_IRP_CONTEXT* ctx, KsIrp* irp, const KString& fullName);
    bool chooseTarget(bool createOnly, KSandbox* caller, KsFilterDevice* device, KFileRuleTree* node,
                      const KString& sourceBase, const KString& remainder, KString* newName);
    NTSTATUS findRuleNode(KsFilterDevice* device, const KString& path, KFileRuleTree** root, KFileRuleTree** node);
    bool mapAlternateSpelling(KsFilterDevice* device, const KString& name, KString* out);
    bool dispatchRead(FILTER_IRP_CONTEXT* ctx, KsIrp* irp);
    bool dispatchWrite(FILTER_IRP_CONTEXT* ctx, KsIrp* irp);
    bool dispatchQueryInformation(FILTER_IRP_CONTEXT* ctx, KsIrp* irp);
    bool dispatchSetInformation(FILTER_IRP_CONTEXT* ctx, KsIrp* irp);
    bool dispatchClose(FILTER_IRP_CONTEXT* ctx, KsIrp* irp);
    bool onDirectoryControl(FILTER_IRP_CONTEXT* ctx, KsIrp* irp);
    bool queryMergedDirectory(FILTER_IRP_CONTEXT* ctx, KsIrp* irp, const KString& fullName);
    bool buildDirMergeState(KsFilterDevice* device, const KString& path, KDirMergeState** out);
    bool targetToSource(KsFilterDevice* device, const KString& path, KsFilterDevice** outDevice, KString* outPath,
                        bool* allocated);
    void dropDirMergeState(KsFileObject* fo);
    void markUnmerged(KsFileObject* fo);
    void dropAllDirMergeStates();
    static uint64_t handleOf(KSandbox* sandbox);
    KSandbox* findByHandle(uint64_t handle);  // the caller holds the lock

    // The IOCTL methods that act on one sandbox: shared lock, handle lookup, the sandbox's method.
    NTSTATUS addProcess(uint64_t handle, uint32_t pid, bool childrenFollow);
    NTSTATUS terminateProcess(uint64_t handle, uint32_t pid);
    NTSTATUS getProcessCount(uint64_t handle, uint32_t* count);
    NTSTATUS listProcesses(uint64_t handle, uint8_t* out, uint32_t outLength, uint32_t* written);
    NTSTATUS popBlockRequest(uint64_t handle, BLOCK_REQUEST* out);
    NTSTATUS popProcessEvent(uint64_t handle, PROCESS_EVENT* out);
    NTSTATUS getMostIncompleteFile(uint64_t handle, uint32_t* fileId);
    NTSTATUS getCacheTotals(uint64_t handle, uint32_t* total, uint32_t* missing);
    NTSTATUS listModifiedFiles(uint64_t handle, uint8_t* out, uint32_t outLength, uint32_t* written);
    // The block codes: the streamed file by id, then its own operation (the streaming code).
    NTSTATUS getBlockBitmap(uint64_t handle, uint32_t fileId, uint32_t bitmapBytes, uint32_t bitmap, uint32_t missing);
    NTSTATUS readBlock(uint64_t handle, uint32_t fileId, uint32_t block, uint32_t buffer);
    NTSTATUS writeBlock(uint64_t handle, uint32_t fileId, uint32_t block, uint32_t buffer);

    // Process membership -------------------------------------------------------------------------
    static void onCreateProcessNotify(uint32_t parentId, uint32_t processId, bool created);
    static void serviceWatchThread(void* context);
    static void serviceExitThread(void* context);
    bool joinByParent(uint32_t parentId, uint32_t childId);
    bool joinByImage(KsFile* image, uint32_t processId);
    bool removeProcess(uint32_t processId);
    KSandbox* sandboxOfProcess(uint32_t processId);  // the caller holds the lock shared
    bool isTrustedRequester(uint32_t processId, uint32_t threadId);
    bool isPlaceholderProgram();
    NTSTATUS editPlaceholderProgram(bool remove, const wchar_t* path, uint32_t chars);
    NTSTATUS setPlaceholderPath(const wchar_t* path, uint32_t chars);
    NTSTATUS getProcessImagePath(uint32_t processId, uint8_t* out, uint32_t outLength, uint32_t* written);

    // Read by the tests and the later filter and registry code.
    KLock& lock() { return lock_; }
    KList<KSandbox*>& sandboxes() { return sandboxes_; }
    KList<KVolumeTree<KFileRuleTree>>& fileRuleTrees() { return fileRuleTrees_; }
    KList<KVolumeTree<KAliasTree>>& aliasTrees() { return aliasTrees_; }
    KRegRuleTree& registryRuleTree() { return *regRuleTree_; }
    KLockedList<KStringPair>& keyAliases() { return keyAliases_; }
    KLockedList<KString>& placeholderPrograms() { return placeholderPrograms_; }
    const KString& hardwareProfilesKey() const { return hwProfilesKey_; }
    const KString& enumKey() const { return enumKey_; }
    const KString& perflibKey() const { return perflibKey_; }

private:
    void acquireExclusiveInSteps();  // try, else sleep 1 s and try again
    void addUserClassesAlias(KSandbox* sandbox);
    void emptyMergeCaches();
    void destroyRuleTrees();
    KSandbox* registrySandboxOf(uint32_t pid, const KString& path);
    bool chooseKeyTarget(KRegRuleTree* node, const KString& path, KSandbox* sandbox, bool create, KString* chosen);
    bool openOrCreate(bool create, uint32_t pid, uint32_t keyHandle, uint32_t access, const KKeyAttributes& attributes,
                      uint32_t titleIndex, const KString* keyClass, uint32_t options, uint32_t disposition,
                      NTSTATUS* status);
    KRegMergeView* getView(uint32_t pid, uint32_t handle);  // referenced; null: no merge
    bool buildView(const KString& path, KRegMergeView** out);
    template <class Tree>
    Tree* volumeTree(KList<KVolumeTree<Tree>>& trees, KsFilterDevice* device, const KString* rootName);

    KLock lock_;
    KList<KSandbox*> sandboxes_;
    KList<KVolumeTree<KFileRuleTree>> fileRuleTrees_;
    KList<KVolumeTree<KAliasTree>> aliasTrees_;
    KLockedList<void*> dirMergeStates_;  // (file object, merge state) records of the filter
    KRegRuleTree* regRuleTree_;
    KLockedList<void*> regMergeViews_;  // merge views of the registry code
    KLockedList<uint32_t> filterThreads_;
    KLockedList<KString> placeholderPrograms_;
    KString placeholderPath_;
    KString perflibKey_;
    KString hwProfilesKey_;
    KString enumKey_;
    KLockedList<KStringPair> keyAliases_;
};
