// Part hashes taken from a download's bytes as they reach the store: a part whose bytes all
// came in order, each once, has its MD5 when the last one arrives, so that the finish check
// reads back only the other parts (hashing the whole file at the end cost about 0.65 s per
// 256 MiB, a third of such a download). Any byte out of order or again (a second source over
// the same stretch, a re-fetched part, a resume) leaves its part to be read back. Source
// threads and peer callbacks feed it; the main thread resets and takes it.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <cstdint>
#include <vector>

#include "p2s_digest.h"

namespace p2s {

class StreamedPartHashes {
public:
    StreamedPartHashes();
    ~StreamedPartHashes();
    StreamedPartHashes(const StreamedPartHashes&) = delete;
    StreamedPartHashes& operator=(const StreamedPartHashes&) = delete;

    // Forgets everything; parts follow PartSize(size) (0: nothing is hashed).
    void Reset(uint64_t size);
    void Feed(uint64_t offset, const void* data, size_t length);
    // One flag a part (1: hashed whole) and 16 bytes of hash a part; false when the parts are
    // not those of `size`.
    bool Take(uint64_t size, std::vector<unsigned char>* flags, std::vector<unsigned char>* hashes);

private:
    struct Part {
        Md5 md5;
        uint64_t next = 0;  // the offset the next byte must have
        uint8_t state = 0;  // 0 hashing, 1 whole, 2 out of order
        unsigned char digest[16] = {};
    };
    CRITICAL_SECTION lock_;
    uint64_t size_ = 0, partSize_ = 0;
    std::vector<Part> parts_;
};

}  // namespace p2s
