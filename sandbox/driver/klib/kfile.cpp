/*
 * Moves small files through one pool buffer per object, so that small reads and writes reach the
 * file services in larger blocks. The reader refills its buffer once it is used up; the writer
 * sends its buffer when the next piece would not fit, on flush() and on close(). Opening or
 * creating first closes what the object held, so it can be used again for another file.
 */
#include "kfile.h"

NTSTATUS KFileReader::open(const KString& path) {
    close();
    NTSTATUS s = ks::fileOpen(path, ks::FileMode::ReadShared, &handle_);
    if (!ntSuccess(s)) return s;
    buffer_ = static_cast<uint8_t*>(ks::poolAlloc(KPool::Paged, size_, 0));
    if (!buffer_) {
        close();
        return kst::INSUFFICIENT_RESOURCES;
    }
    return kst::SUCCESS;
}

bool KFileReader::read(void* dst, uint32_t count, uint32_t* delivered) {
    *delivered = 0;
    // A request larger than the buffer is refused, not split into several reads.
    if (!handle_ || !buffer_ || count > size_) return false;
    uint8_t* out = static_cast<uint8_t*>(dst);
    // With a 512-byte buffer, pos_ 500 and filled_ 512, a request for 20 bytes copies 12, refills
    // and copies 8 more.
    while (*delivered < count) {
        if (pos_ == filled_) {
            uint32_t got = 0;
            // Reset before the read, so that a failed or empty one leaves the buffer marked as
            // used up and no old bytes are delivered again.
            pos_ = filled_ = 0;
            if (!ntSuccess(ks::fileRead(handle_, buffer_, size_, &got)) || got == 0) break;
            filled_ = got;
        }
        uint32_t n = filled_ - pos_;
        if (n > count - *delivered) n = count - *delivered;
        kCopy(out + *delivered, buffer_ + pos_, n);
        pos_ += n;
        *delivered += n;
    }
    return *delivered > 0;
}

void KFileReader::close() {
    if (handle_) ks::fileClose(handle_);
    if (buffer_) ks::poolFree(buffer_, 0);
    handle_ = nullptr;
    buffer_ = nullptr;
    pos_ = filled_ = 0;
}

NTSTATUS KFileWriter::create(const KString& path) {
    close();
    NTSTATUS s = ks::fileOpen(path, ks::FileMode::WriteOverwrite, &handle_);
    if (!ntSuccess(s)) return s;
    buffer_ = static_cast<uint8_t*>(ks::poolAlloc(KPool::Paged, size_, 0));
    if (!buffer_) {
        ks::fileClose(handle_);
        handle_ = nullptr;
        return kst::INSUFFICIENT_RESOURCES;
    }
    return kst::SUCCESS;
}

bool KFileWriter::write(const void* src, uint32_t count) {
    if (!handle_ || !buffer_ || count > size_) return false;
    // The buffered bytes go out first to keep the file's order; if that fails, the new piece is
    // not taken.
    if (filled_ + count > size_ && !flush()) return false;
    kCopy(buffer_ + filled_, src, count);
    filled_ += count;
    return true;
}

bool KFileWriter::flush() {
    if (!handle_) return false;
    if (!filled_) return true;
    uint32_t done = 0;
    NTSTATUS s = ks::fileWrite(handle_, buffer_, filled_, &done);
    bool ok = ntSuccess(s) && done == filled_;
    // Emptied after a failed or short write too, so a later flush() or close() does not send these
    // bytes again.
    filled_ = 0;
    return ok;
}

void KFileWriter::close() {
    if (handle_) {
        (void)flush();
        ks::fileClose(handle_);
    }
    if (buffer_) ks::poolFree(buffer_, 0);
    handle_ = nullptr;
    buffer_ = nullptr;
    filled_ = 0;
}
