// The merged listing of a folder below a file rule's source: the caller's sandbox copy first, then
// the real folder, then the other sandboxes' copies, each name once, with streamed files' sizes.
#pragma once

#include "file_filter.h"

struct KDirMergeEntry {
    uint64_t owner;  // 0: the real folder, else the sandbox that owns this copy
    KsFilterDevice* device;
    KsHandle handle;
    KsFileObject* file;
    bool done;
    uint8_t bitmap[32];  // bit h: a name with hash bucket h came from this copy
};

class KDirMergeState {
public:
    KDirMergeState() : directories(KPool::Paged), returnedSomething(false), owner(0) { pattern.init(); }
    ~KDirMergeState();
    KDirMergeState(const KDirMergeState&) = delete;
    KDirMergeState& operator=(const KDirMergeState&) = delete;

    NTSTATUS addDirectory(uint64_t owner, KsFilterDevice* device, KsHandle handle, KsFileObject* file);
    void query(FILTER_IRP_CONTEXT* ctx, KsIrp* irp);
    NTSTATUS queryOne(KDirMergeEntry* entry, uint32_t infoClass, uint8_t* buffer, uint32_t length, bool restart,
                      bool single, uint32_t* information);

    KList<KDirMergeEntry*> directories;
    KString pattern;
    bool returnedSomething;
    uint64_t owner;
};

// Filters a batch in place; the number of records kept, or -1 (the batch is left as it stands).
int filterDirectoryEntries(KDirMergeState* state, KDirMergeEntry* entry, uint32_t infoClass, uint8_t* buffer,
                           uint32_t length);
// The bucket 0..255 of a name (UTF-16 little-endian bytes).
uint32_t nameHash(const uint8_t* bytes, uint32_t length);

// One record of the manager's list: a state per listed file object, or none (listed unmerged).
// A query holds a reference while it runs, so that a sandbox's deletion emptying the list cannot
// destroy a state under it.
struct KDirMergeRecord {
    KsFileObject* file;
    KDirMergeState* state;
    volatile long refs;  // the list's and each running query's
};
void kReleaseDirMergeRecord(KDirMergeRecord* r);
