// File streams of the PXBF format: a six-byte header, then the payload with every
// byte passed through the fixed bit permutation of pxbf_permutation.h.
#pragma once

#include "xml_streams.h"

namespace xmlcfg {

class PXBFFileOutputStream : public OutputStream {
public:
    PXBFFileOutputStream() = default;
    ~PXBFFileOutputStream() override = default;  // the file stream flushes and closes

    // Creates the file (or cuts it to length 0) with full sharing and writes the
    // header. False when the file cannot be opened (nothing is written) or the header
    // could not be written.
    [[nodiscard]] bool Open(const wchar_t* path) noexcept;
    // Scrambles a copy; the caller's bytes stay as they are.
    bool Write(const void* data, std::uint32_t byteCount) noexcept override;
    bool Flush() noexcept override;
    bool Close() noexcept { return file_.Close(); }

    bool IsOpen() const noexcept { return file_.IsOpen(); }
    bool HasError() const noexcept { return file_.HasError(); }

private:
    FileOutputStream file_;
};

class PXBFFileInputStream : public InputStream {
public:
    PXBFFileInputStream() = default;
    ~PXBFFileInputStream() override = default;

    // Opens the file with full sharing; true only when it starts with the header of
    // version 1. A file with any other start is closed again.
    [[nodiscard]] bool Open(const wchar_t* path) noexcept;
    // The payload bytes, unscrambled.
    bool Read(void* buffer, std::uint32_t capacity, std::uint32_t* count) noexcept override;
    void Close() noexcept { file_.Close(); }

    bool IsOpen() const noexcept { return file_.IsOpen(); }

private:
    FileInputStream file_;
};

}  // namespace xmlcfg
