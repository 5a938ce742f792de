#include "streamed_hashes.h"

#include "index_record.h"

#include <algorithm>

namespace p2s {

StreamedPartHashes::StreamedPartHashes() { InitializeCriticalSection(&lock_); }
StreamedPartHashes::~StreamedPartHashes() { DeleteCriticalSection(&lock_); }

void StreamedPartHashes::Reset(uint64_t size) {
    EnterCriticalSection(&lock_);
    size_ = size;
    partSize_ = PartSize(size);
    parts_.clear();
    if (partSize_) {
        try {
            parts_.resize(static_cast<size_t>((size + partSize_ - 1) / partSize_));
            for (size_t i = 0; i < parts_.size(); ++i) parts_[i].next = static_cast<uint64_t>(i) * partSize_;
        } catch (const std::bad_alloc&) {
            parts_.clear();
        }
    }
    LeaveCriticalSection(&lock_);
}

void StreamedPartHashes::Feed(uint64_t offset, const void* data, size_t length) {
    EnterCriticalSection(&lock_);
    const unsigned char* bytes = static_cast<const unsigned char*>(data);
    while (length > 0 && partSize_ && offset < size_) {
        const size_t i = static_cast<size_t>(offset / partSize_);
        if (i >= parts_.size()) break;
        Part& p = parts_[i];
        const uint64_t end = std::min(size_, (static_cast<uint64_t>(i) + 1) * partSize_);
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length, end - offset));
        if (p.state == 0 && p.next == offset) {
            p.md5.Update(bytes, n);
            p.next += n;
            if (p.next == end) {
                p.md5.Final(p.digest);
                p.state = 1;
            }
        } else {
            p.state = 2;
        }
        offset += n;
        bytes += n;
        length -= n;
    }
    LeaveCriticalSection(&lock_);
}

bool StreamedPartHashes::Take(uint64_t size, std::vector<unsigned char>* flags, std::vector<unsigned char>* hashes) {
    EnterCriticalSection(&lock_);
    const bool same = size == size_ && !parts_.empty();
    if (same) {
        flags->assign(parts_.size(), 0);
        hashes->assign(parts_.size() * 16, 0);
        for (size_t i = 0; i < parts_.size(); ++i) {
            if (parts_[i].state != 1) continue;
            (*flags)[i] = 1;
            std::copy(parts_[i].digest, parts_[i].digest + 16, hashes->begin() + static_cast<std::ptrdiff_t>(16 * i));
        }
    }
    LeaveCriticalSection(&lock_);
    return same;
}

}  // namespace p2s
