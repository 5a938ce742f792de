// A streamed file of a sandbox: an application file that applications see at full size while its
// blocks arrive from the sandbox service on demand. This holds what the sandbox's creation and its
// block counts need; the container and tail paths, the waiters and the filter handlers join it with
// the streaming code.
#pragma once

#include "klib/klib.h"

class KSandbox;

struct KStreamSizes {
    uint64_t endOfFile;
    uint64_t allocation;  // end of file rounded up to the sandbox's cluster size
};

class KStreamFile {
public:
    KStreamFile();
    ~KStreamFile();
    KStreamFile(const KStreamFile&) = delete;
    KStreamFile& operator=(const KStreamFile&) = delete;

    // Takes `name` and `storeName` (both owned from now on, also on failure). A size of 0 or of
    // 4 GiB and more is kst::UNSUCCESSFUL.
    NTSTATUS init(KLock* waitLock, KSandbox* sandbox, KString name, KString storeName, uint32_t id, uint64_t size);
    void teardown();

    uint32_t id() const { return id_; }
    const KString& name() const { return name_; }
    const KString& storeName() const { return storeName_; }
    uint64_t size() const { return size_; }
    bool modified() const { return modified_; }
    void markModified() { modified_ = true; }

    uint32_t totalBlocks() const;
    uint32_t presentBlocks() const;
    void setRememberedPresentCount(uint32_t n) {
        if (!modified_) remembered_ = n;
    }
    // The sizes a directory listing or a size query shows; always succeeds.
    void querySizes(KStreamSizes* out) const;
    // Opens or creates the block container; false until the container code is in.
    bool ensureContainer();

private:
    bool modified_;
    KLock* waitLock_;
    KSandbox* sandbox_;
    KString name_;
    KString storeName_;
    uint32_t id_;
    uint64_t size_;
    uint32_t remembered_;
    bool containerOpen_;
};
