/*
 * Wraps the plain file streams so that payload bytes are permuted on their way to disk and
 * restored on their way back, while the six header bytes stay unpermuted. Each Open deals with the
 * header first, so the Write and Read calls after it handle payload only. The permutation takes
 * each byte alone and keeps no state, so a reader may split the data differently from the writer.
 */
#include "pxbf_streams.h"

#include "pxbf_permutation.h"

#include <algorithm>
#include <cstring>

namespace xmlcfg {

bool PXBFFileOutputStream::Open(const wchar_t* path) noexcept {
    if (!file_.Open(path)) {
        return false;
    }
    file_.Write(pxbf::kHeader, pxbf::kHeaderSize);
    return !file_.HasError();
}

bool PXBFFileOutputStream::Write(const void* data, std::uint32_t byteCount) noexcept {
    if (byteCount == 0) {
        return true;
    }
    // Scramble through a small stack block: no allocation that could fail, and the
    // file stream's own buffer batches the system calls.
    const auto* source = static_cast<const std::uint8_t*>(data);
    std::uint8_t block[512];
    while (byteCount > 0) {
        // 1200 bytes go out as blocks of 512, 512 and 176.
        const std::uint32_t n = std::min<std::uint32_t>(byteCount, sizeof block);
        std::memcpy(block, source, n);
        pxbf::ScrambleInPlace(block, n);
        if (!file_.Write(block, n)) {
            return false;
        }
        source += n;
        byteCount -= n;
    }
    return true;
}

bool PXBFFileOutputStream::Flush() noexcept {
    return file_.Flush();
}

bool PXBFFileInputStream::Open(const wchar_t* path) noexcept {
    if (!file_.Open(path)) {
        return false;
    }
    // A header may in principle arrive in pieces; gather all six bytes.
    std::uint8_t header[pxbf::kHeaderSize];
    std::uint32_t have = 0;
    while (have < sizeof header) {
        std::uint32_t got = 0;
        if (!file_.Read(header + have, static_cast<std::uint32_t>(sizeof header) - have, &got)) {
            break;
        }
        have += got;
    }
    // A failed Read leaves have below six, so a file shorter than the header is refused here too.
    if (have != sizeof header || !pxbf::IsHeader(header)) {
        file_.Close();
        return false;
    }
    return true;
}

bool PXBFFileInputStream::Read(void* buffer, std::uint32_t capacity, std::uint32_t* count) noexcept {
    std::uint32_t got = 0;
    const bool any = file_.Read(buffer, capacity, &got);
    pxbf::UnscrambleInPlace(static_cast<std::uint8_t*>(buffer), got);
    if (count) {
        *count = got;
    }
    return any;
}

}  // namespace xmlcfg
