/*
 * Backs the xmlcfg streams with Win32 files, buffering what is written and reading straight from
 * the handle. Small writes gather in a fixed buffer, and the buffer goes out when the next block
 * does not fit, on Flush or on Close. A failed write is remembered and refuses further writes
 * until the next Open, so a caller can write a whole document and test only what Close returns.
 */
#include "xml_streams.h"

#include <windows.h>

#include <cstring>

namespace xmlcfg {
namespace {

constexpr DWORD kFullSharing = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

void* OpenFile(const wchar_t* path, DWORD access, DWORD disposition) {
    if (!path) {
        return nullptr;
    }
    HANDLE h = CreateFileW(path, access, kFullSharing, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Turns the Win32 failure value into null, so that the streams need only one test for not
    // open.
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

}  // namespace

// --- FileOutputStream ----------------------------------------------------------------

FileOutputStream::~FileOutputStream() {
    Close();
}

bool FileOutputStream::Open(const wchar_t* path) noexcept {
    Close();
    failed_ = false;
    handle_ = OpenFile(path, GENERIC_WRITE, CREATE_ALWAYS);
    return handle_ != nullptr;
}

bool FileOutputStream::WriteThrough(const void* data, std::uint32_t byteCount) noexcept {
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (byteCount > 0) {
        DWORD written = 0;
        // WriteFile may take less than it was given, so the loop goes on with the rest. Zero bytes
        // written counts as failure, or the loop might not end.
        if (!WriteFile(handle_, bytes, byteCount, &written, nullptr) || written == 0) {
            failed_ = true;
            return false;
        }
        bytes += written;
        byteCount -= written;
    }
    return true;
}

bool FileOutputStream::Write(const void* data, std::uint32_t byteCount) noexcept {
    if (!handle_) {
        failed_ = true;
    }
    if (failed_) {
        return false;
    }
    if (byteCount == 0) {
        return true;
    }
    if (byteCount <= kBufferSize - used_) {
        std::memcpy(buffer_ + used_, data, byteCount);
        used_ += byteCount;
        return true;
    }
    // The buffered bytes must go out first to keep the order of the file. A block smaller than the
    // buffer then starts it anew; a larger one is written directly.
    if (!Flush()) {
        return false;
    }
    if (byteCount < kBufferSize) {
        std::memcpy(buffer_, data, byteCount);
        used_ = byteCount;
        return true;
    }
    return WriteThrough(data, byteCount);
}

bool FileOutputStream::Flush() noexcept {
    if (!handle_) {
        failed_ = true;
    }
    if (failed_) {
        return false;
    }
    const std::uint32_t pending = used_;
    // Emptied before the write, so that bytes from a failed attempt are not sent a second time.
    used_ = 0;
    return pending == 0 || WriteThrough(buffer_, pending);
}

bool FileOutputStream::Close() noexcept {
    if (!handle_) {
        return !failed_;
    }
    // The result is not needed here, because a failure stays in failed_ and the handle must be
    // closed either way.
    Flush();
    if (!CloseHandle(handle_)) {
        failed_ = true;
    }
    handle_ = nullptr;
    used_ = 0;
    return !failed_;
}

// --- FileInputStream -----------------------------------------------------------------

FileInputStream::~FileInputStream() {
    Close();
}

bool FileInputStream::Open(const wchar_t* path) noexcept {
    Close();
    handle_ = OpenFile(path, GENERIC_READ, OPEN_EXISTING);
    return handle_ != nullptr;
}

bool FileInputStream::Read(void* buffer, std::uint32_t capacity, std::uint32_t* count) noexcept {
    DWORD got = 0;
    if (handle_ && capacity > 0 && !ReadFile(handle_, buffer, capacity, &got, nullptr)) {
        got = 0;
    }
    if (count) {
        *count = got;
    }
    return got > 0;
}

void FileInputStream::Close() noexcept {
    if (handle_) {
        CloseHandle(handle_);
        handle_ = nullptr;
    }
}

}  // namespace xmlcfg
