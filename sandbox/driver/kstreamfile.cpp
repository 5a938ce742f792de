#include "kstreamfile.h"

#include "ksandbox.h"

KStreamFile::KStreamFile()
    : modified_(false), waitLock_(nullptr), sandbox_(nullptr), id_(0), size_(0), remembered_(0), containerOpen_(false) {
    name_.init();
    storeName_.init();
}

KStreamFile::~KStreamFile() { teardown(); }

NTSTATUS KStreamFile::init(KLock* waitLock, KSandbox* sandbox, KString name, KString storeName, uint32_t id,
                           uint64_t size) {
    name_ = name;
    storeName_ = storeName;
    if (size == 0 || size >> 32) return kst::UNSUCCESSFUL;
    waitLock_ = waitLock;
    sandbox_ = sandbox;
    id_ = id;
    size_ = size;
    return kst::SUCCESS;
}

void KStreamFile::teardown() {
    name_.free();
    storeName_.free();
    containerOpen_ = false;
}

uint32_t KStreamFile::totalBlocks() const {
    if (modified_) return 0;
    return uint32_t(((size_ - 1) >> 16) + 1);
}

uint32_t KStreamFile::presentBlocks() const {
    if (modified_) return 0;
    return remembered_;
}

void KStreamFile::querySizes(KStreamSizes* out) const {
    // The container and tail sizes take over here once those files are open.
    out->endOfFile = size_;
    uint64_t cluster = sandbox_ && sandbox_->clusterSize() ? sandbox_->clusterSize() : 4096;
    out->allocation = uint32_t((size_ + cluster - 1) / cluster * cluster);
}

bool KStreamFile::ensureContainer() { return containerOpen_; }
