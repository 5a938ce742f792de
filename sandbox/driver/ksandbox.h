// A sandbox: its identity, the two events it shares with the service, its folders and registry
// root, file and registry rules with their exclusions, streamed files, members and queues.
#pragma once

#include "klib/kmap.h"
#include "klib/kpathtree.h"
#include "zavodrv_ioctl.h"

class KSandbox;
class KStreamFile;
struct FILTER_IRP_CONTEXT;
struct KsIrp;
struct KFileContextEntry {
    void* context;  // the file system's per-file context of an open streamed file
    KStreamFile* file;
    bool operator==(const KFileContextEntry& o) const { return context == o.context; }
};

// An entry of a file-rule tree node: this sandbox redirects the node's folder to `target`.
struct KFileRuleEntry {
    void* sandbox;
    KString target;
    KsFilterDevice* targetVolume;
    bool operator==(const KFileRuleEntry& o) const { return sandbox == o.sandbox; }
};
// An entry of the registry-rule tree.
struct KRegRuleEntry {
    void* sandbox;
    KString target;
    bool operator==(const KRegRuleEntry& o) const { return sandbox == o.sandbox; }
};

struct KFileExclusion {
    KString folder;  // "\??\" + drive path
    KsFilterDevice* device;
    bool operator==(const KFileExclusion& o) const { return device == o.device && folder.buffer == o.folder.buffer; }
};
struct KRegRule {
    KString source;
    KString target;
    bool operator==(const KRegRule& o) const { return source.buffer == o.source.buffer; }
};
struct KProcessEventRecord {
    uint32_t processId;
    uint8_t joined;
    bool operator==(const KProcessEventRecord& o) const { return processId == o.processId && joined == o.joined; }
};
inline bool operator==(const BLOCK_REQUEST& a, const BLOCK_REQUEST& b) {
    return a.processId == b.processId && a.threadId == b.threadId && a.fileId == b.fileId &&
           a.blockIndex == b.blockIndex;
}

class KFileRule {
public:
    KFileRule() : sourceVolume(nullptr), targetVolume(nullptr), flags(0) {
        source.init();
        alternate.init();
        target.init();
    }
    ~KFileRule();
    bool joinsByImage() const { return flags & 1; }

    KString source;     // "\??\" + drive path
    KString alternate;  // same form, empty when none
    KsFilterDevice* sourceVolume;
    KString target;
    KsFilterDevice* targetVolume;
    uint32_t flags;
    KMap<KString, KStreamFile*> files;  // by the path relative to the target folder; owned
};

// The top-level creation record, read at its offsets out of the request.
struct KRuleList {
    uint32_t ruleCount;
    uint32_t exclusionCount;
    uint32_t rules;       // user address of an array of rule pointers
    uint32_t exclusions;  // user address of an array of exclusion pointers
};
struct KCreateInfo {
    uint8_t id[16];
    uint32_t noRedirect;
    uint32_t teardownEvent;
    uint32_t notifyEvent;
    KRuleList fileRules;
    KRuleList registryRules;
    uint32_t paths[4];  // user key name, protected folder, store folder, registry root name
};
void decodeCreateInfo(const uint8_t* bytes, KCreateInfo* out);  // 80 bytes

class KSandbox {
public:
    KSandbox();
    ~KSandbox();
    KSandbox(const KSandbox&) = delete;
    KSandbox& operator=(const KSandbox&) = delete;

    NTSTATUS init(const KCreateInfo& info);
    void teardown();

    NTSTATUS saveCacheState();
    NTSTATUS loadCacheState();
    void recountBlocks();

    bool isSpecial() const;
    bool sameId(const uint8_t other[16]) const;
    KStreamFile* findStreamFileById(uint32_t id);
    KStreamFile* findStreamFileByPath(KsFilterDevice* device, const KString& path);
    bool isImageUnderJoinFolder(const KString& image);
    bool isFileExcluded(KsFilterDevice* device, const KString& path);
    bool isKeyExcluded(const KString& key);
    // The container's name below the store folder: id >> 8 in hexadecimal, '\', the low byte as two digits.
    static NTSTATUS storeName(uint32_t id, KString* out);

    // Members (process tracking) ----------------------------------------------------------------
    NTSTATUS addProcess(uint32_t pid, bool childrenFollow);
    NTSTATUS removeProcess(uint32_t pid);            // the first occurrence
    uint32_t removeProcessEverywhere(uint32_t pid);  // every occurrence; gives how many
    bool isMember(uint32_t pid);
    bool isChildrenFollowMember(uint32_t pid);
    NTSTATUS terminateProcess(uint32_t pid);
    uint32_t getProcessCount();
    NTSTATUS listProcesses(uint8_t* out, uint32_t outLength, uint32_t* written);

    // Queues towards the service ---------------------------------------------------------------
    void queueProcessEvent(uint32_t pid, bool joined);
    NTSTATUS queueBlockRequest(uint32_t pid, uint32_t tid, uint32_t fileId, uint32_t block);
    NTSTATUS popBlockRequest(BLOCK_REQUEST* out);
    NTSTATUS popProcessEvent(PROCESS_EVENT* out);
    NTSTATUS addModifiedFile(uint32_t fileId);
    NTSTATUS listModifiedFiles(uint8_t* out, uint32_t outLength, uint32_t* written);
    void getCacheTotals(uint32_t* total, uint32_t* missing);
    NTSTATUS getMostIncompleteFile(uint32_t* fileId);

    // Streamed files under the filter ------------------------------------------------------------
    KStreamFile* findStreamFileByContext(void* context);
    NTSTATUS registerFileContext(void* context, KStreamFile* file);
    void unregisterFileContext(void* context);
    bool routeCreate(FILTER_IRP_CONTEXT* ctx, KsIrp* irp, const KString& fullName);
    bool routeRead(FILTER_IRP_CONTEXT* ctx, KsIrp* irp);
    bool routeWrite(FILTER_IRP_CONTEXT* ctx, KsIrp* irp);
    bool routeQueryInformation(FILTER_IRP_CONTEXT* ctx, KsIrp* irp);
    bool routeSetInformation(FILTER_IRP_CONTEXT* ctx, KsIrp* irp);
    bool routeClose(FILTER_IRP_CONTEXT* ctx, KsIrp* irp);
    // Set when the service deletes the sandbox: its waiting readers give up as at teardown.
    void setDeleting() { __atomic_store_n(&deleting_, 1L, __ATOMIC_SEQ_CST); }
    bool isDeleting() const { return __atomic_load_n(&deleting_, __ATOMIC_SEQ_CST) != 0; }
    KList<KFileExclusion>& fileExclusions() { return fileExclusions_; }

    // Accessors ----------------------------------------------------------------------------------
    KsEvent* teardownEvent() const { return teardownEvent_; }
    KList<KFileRule*>& fileRules() { return fileRules_; }
    KList<KRegRule>& registryRules() { return regRules_; }
    const KString& userKeyName() const { return userKeyName_; }
    const KString& protectedFolder() const { return protectedFolder_; }
    const KString& registryRoot() const { return registryRoot_; }
    const KString& storeFolder() const { return storeFolder_; }
    uint32_t clusterSize() const { return clusterSize_; }
    const uint8_t* id() const { return id_; }
    bool noRedirect() const { return noRedirect_; }
    uint32_t handleId() const { return handleId_; }

private:
    NTSTATUS parseFileRules(const KRuleList& list);
    NTSTATUS parseFileRule(uint32_t address);
    NTSTATUS parseStreamFiles(uint32_t count, uint32_t array, KFileRule* rule);
    NTSTATUS parseRegistryRules(const KRuleList& list);
    void measureClusterSize();
    NTSTATUS cacheStatePath(KString* path);
    void clearRules();

    uint8_t id_[16];
    KsEvent* teardownEvent_;
    KsEvent* notifyEvent_;
    KString userKeyName_;
    uint32_t clusterSize_;
    KLock memberLock_;
    KList<uint32_t> singles_;
    KList<uint32_t> follows_;
    KList<KFileRule*> fileRules_;
    KList<KFileExclusion> fileExclusions_;
    KList<KRegRule> regRules_;
    KList<KString> regExclusions_;
    KString protectedFolder_;
    KString storeFolder_;
    KString registryRoot_;
    KLockedList<BLOCK_REQUEST> blockRequests_;
    KLockedList<KProcessEventRecord> processEvents_;
    KLockedList<uint32_t> modifiedFiles_;
    bool initialised_;
    KLock waitLock_;
    KLock fileContextLock_;  // guards the file-context table of the streaming code
    KMap<uint32_t, KStreamFile*> streamFiles_;
    bool noRedirect_;
    uint32_t handleId_;
    KList<KFileContextEntry> fileContexts_;  // under fileContextLock_
    volatile long deleting_ = 0;
};

uint32_t kNextSandboxHandleId();

// Reads a NUL-terminated UTF-16 string of the calling process into `out` (exact size, `pool`).
// A fault, or a string that no counted string can hold, is kst::INVALID_PARAMETER.
NTSTATUS kCopyUserString(uint32_t address, KString* out, KPool pool);
bool kReadUserU32(uint32_t address, uint32_t* out);
