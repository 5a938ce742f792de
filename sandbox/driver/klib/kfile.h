// Buffered reading and writing of the driver's own small files (opened below its filter).
#pragma once

#include "klib.h"

class KFileReader {
public:
    explicit KFileReader(uint32_t bufferSize)
        : handle_(nullptr), buffer_(nullptr), size_(bufferSize), pos_(0), filled_(0) {}
    ~KFileReader() { close(); }
    KFileReader(const KFileReader&) = delete;
    KFileReader& operator=(const KFileReader&) = delete;

    NTSTATUS open(const KString& path);
    // True when at least one byte was delivered; fewer than asked at the end of the file.
    bool read(void* dst, uint32_t count, uint32_t* delivered);
    void close();

private:
    KsHandle handle_;
    uint8_t* buffer_;
    uint32_t size_, pos_, filled_;
};

class KFileWriter {
public:
    explicit KFileWriter(uint32_t bufferSize) : handle_(nullptr), buffer_(nullptr), size_(bufferSize), filled_(0) {}
    ~KFileWriter() { close(); }
    KFileWriter(const KFileWriter&) = delete;
    KFileWriter& operator=(const KFileWriter&) = delete;

    NTSTATUS create(const KString& path);  // overwrite-if, no sharing
    bool write(const void* src, uint32_t count);
    bool flush();
    void close();  // flushes; that result is not reported

private:
    KsHandle handle_;
    uint8_t* buffer_;
    uint32_t size_, filled_;
};
