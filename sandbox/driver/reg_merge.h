// Merged views of a registry key: the real key and every sandbox copy of it, read as one key whose
// subkeys and values are the union of all copies. One view per (process, key handle) that needs one.
#pragma once

#include "klib/klib.h"

class KSandbox;

struct KRegMergeKey {
    uint64_t owner;   // 0: the real key, else the sandbox that owns the copy
    KsHandle handle;  // kernel handle, KEY_READ
    bool subkeysDone;
    uint32_t nextSubkey;
    KString pending;  // read from this key and not yet placed
    bool hasPending;
    bool valuesDone;
    uint32_t nextValue;
};

struct KRegMapEntry {
    uint32_t merged;
    KRegMergeKey* key;
    uint32_t index;
    bool operator==(const KRegMapEntry& o) const { return merged == o.merged && key == o.key; }
};

class KRegMergeView {
public:
    KRegMergeView();
    ~KRegMergeView();  // closes every key
    KRegMergeView(const KRegMergeView&) = delete;
    KRegMergeView& operator=(const KRegMergeView&) = delete;

    NTSTATUS addKey(uint64_t owner, KsHandle handle);  // the handle is the view's from here on
    uint32_t keyCount() const { return keys_.count(); }
    void choosePrimaries(KSandbox* callerSandbox);

    // Into the driver's buffers; each takes the view's lock.
    NTSTATUS valueAt(uint32_t index, uint32_t infoClass, void* buffer, uint32_t length, uint32_t* resultLength);
    NTSTATUS subkeyAt(uint32_t index, uint32_t infoClass, void* buffer, uint32_t length, uint32_t* resultLength);
    NTSTATUS queryValue(const KString& name, uint32_t infoClass, void* buffer, uint32_t length, uint32_t* resultLength);
    // Deletes the value from the first key that has it, opened again with the caller's rights.
    NTSTATUS deleteValue(const KString& name);
    // Merged counts (exact up to 65536) and the largest lengths over every key; false when no key
    // answered for the lengths.
    bool totals(uint32_t* subkeys, uint32_t* values, uint32_t* maxName, uint32_t* maxValueName, uint32_t* maxValueData);

    void reference() { __atomic_add_fetch(&refs_, 1, __ATOMIC_SEQ_CST); }
    // Destroys the view with its last reference.
    static void release(KRegMergeView* view);

private:
    bool extendValues(uint32_t index);
    bool extendSubkeys(uint32_t index);
    bool valueNameKnown(const KString& name);
    NTSTATUS primaryValueCount(uint32_t* count);

    KLock lock_;
    KList<KRegMergeKey*> keys_;
    KList<KRegMapEntry> subkeyMap_;
    KList<KRegMapEntry> valueMap_;
    uint32_t subkeyCount_;
    uint32_t valueCount_;
    KRegMergeKey* subkeyPrimary_;
    KRegMergeKey* valuePrimary_;
    volatile long refs_;
};

// A pool copy of a caller's information buffer; the registry writes into it and only the guarded
// copy touches the caller's memory.
class KCallerBuffer {
public:
    explicit KCallerBuffer(uint32_t length);
    ~KCallerBuffer();
    KCallerBuffer(const KCallerBuffer&) = delete;
    KCallerBuffer& operator=(const KCallerBuffer&) = delete;

    bool ok() const { return ok_; }
    uint8_t* data() { return data_; }
    uint32_t length() const { return length_; }
    // Copies the answer and the result length out; a fault there is STATUS_ACCESS_VIOLATION.
    NTSTATUS finish(NTSTATUS status, uint32_t resultLength, uint32_t buffer, uint32_t resultLengthAddress);

private:
    uint8_t* data_;
    uint32_t length_;
    bool ok_;
};
