// Byte streams that documents are saved to and loaded from, and their plain file forms.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xmlcfg {

class OutputStream {
public:
    // True when the bytes were accepted.
    virtual bool Write(const void* data, std::uint32_t byteCount) = 0;
    // True when the stream has no error.
    virtual bool Flush() = 0;
    virtual ~OutputStream() = default;
};

class InputStream {
public:
    // Reads up to `capacity` bytes and stores the number read when `count` is given.
    // True when at least one byte was read; false at the end of the data or on error.
    virtual bool Read(void* buffer, std::uint32_t capacity, std::uint32_t* count) = 0;
    virtual ~InputStream() = default;
};

// A file written as raw bytes through a buffer, so the writer's many 2-byte writes
// cost a copy each rather than a system call. Opened with full sharing.
class FileOutputStream : public OutputStream {
public:
    FileOutputStream() = default;
    ~FileOutputStream() override;  // flushes and closes
    FileOutputStream(const FileOutputStream&) = delete;
    FileOutputStream& operator=(const FileOutputStream&) = delete;

    // Creates the file or cuts it to length 0. Closes a file opened before.
    [[nodiscard]] bool Open(const wchar_t* path) noexcept;
    bool Write(const void* data, std::uint32_t byteCount) noexcept override;
    // Hands the buffered bytes to the system.
    bool Flush() noexcept override;
    // Flushes and closes; a failure leaves the stream in its error state until the
    // next Open. True when the stream had no error.
    bool Close() noexcept;

    bool IsOpen() const noexcept { return handle_ != nullptr; }
    bool HasError() const noexcept { return failed_; }

private:
    bool WriteThrough(const void* data, std::uint32_t byteCount) noexcept;

    static constexpr std::uint32_t kBufferSize = 16 * 1024;
    void* handle_ = nullptr;  // HANDLE; null while closed
    bool failed_ = false;
    std::uint32_t used_ = 0;
    unsigned char buffer_[kBufferSize];
};

// A file read as raw bytes, opened with full sharing.
class FileInputStream : public InputStream {
public:
    FileInputStream() = default;
    ~FileInputStream() override;
    FileInputStream(const FileInputStream&) = delete;
    FileInputStream& operator=(const FileInputStream&) = delete;

    // Closes a file opened before.
    [[nodiscard]] bool Open(const wchar_t* path) noexcept;
    bool Read(void* buffer, std::uint32_t capacity, std::uint32_t* count) noexcept override;
    void Close() noexcept;

    bool IsOpen() const noexcept { return handle_ != nullptr; }

private:
    void* handle_ = nullptr;  // HANDLE; null while closed
};

}  // namespace xmlcfg
