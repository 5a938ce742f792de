// Helpers shared by the xmlcfg tests: temp folders, whole-file I/O, memory streams with
// scripted failures and an allocator table that counts and fails allocations.
#pragma once

#include "test_env.h"
#include "xml_allocator.h"
#include "xml_streams.h"

#include <cstdint>
#include <string>
#include <vector>

namespace xmlcfg_test {

using Bytes = std::vector<std::uint8_t>;

using TempFolder = wltest::TempFolder;

bool WriteFileBytes(const std::wstring& path, const Bytes& bytes);
// Empty and false when the file cannot be read.
bool ReadFileBytes(const std::wstring& path, Bytes* bytes);
Bytes FileBytes(const std::wstring& path);

// Explicit little-endian bytes of UTF-16 text, independent of how wchar_t sits in memory.
Bytes Utf16Le(const std::wstring& text);
// FF FE followed by Utf16Le(text).
Bytes Utf16LeWithBom(const std::wstring& text);

// The folder of the running test executable, without a trailing backslash.
std::wstring ExeFolder();

// Serves fixed bytes, at most `maxPerRead` a call (0: as much as asked).
class MemoryInputStream : public xmlcfg::InputStream {
public:
    explicit MemoryInputStream(Bytes data, std::uint32_t maxPerRead = 0);
    bool Read(void* buffer, std::uint32_t capacity, std::uint32_t* count) override;
    int reads() const { return reads_; }

private:
    Bytes data_;
    std::size_t offset_ = 0;
    std::uint32_t maxPerRead_;
    int reads_ = 0;
};

// Collects what is written. Can be told to refuse the n-th write (1-based) and every
// write after it, or to fail its flush.
class MemoryOutputStream : public xmlcfg::OutputStream {
public:
    bool Write(const void* data, std::uint32_t byteCount) override;
    bool Flush() override;

    void FailFromWrite(int n) { failFromWrite_ = n; }
    void FailFlush() { failFlush_ = true; }
    const Bytes& bytes() const { return bytes_; }
    int writes() const { return writes_; }
    int flushes() const { return flushes_; }

private:
    Bytes bytes_;
    int writes_ = 0;
    int flushes_ = 0;
    int failFromWrite_ = 0;
    bool failFlush_ = false;
};

// An allocator table over the default one that counts live blocks and strings and can
// fail the n-th allocation (1-based, blocks and strings alike). One per process at a
// time: the table's routines are plain functions.
class CountingAllocator {
public:
    CountingAllocator();
    ~CountingAllocator();
    CountingAllocator(const CountingAllocator&) = delete;
    CountingAllocator& operator=(const CountingAllocator&) = delete;

    const xmlcfg::XmlAllocator* table() const { return &table_; }
    void FailAllocation(long n) { failAt_ = n; }
    long allocations() const { return allocations_; }
    long live() const { return live_; }
    // Bytes handed out, blocks and strings together (frees not subtracted).
    long long bytes() const { return bytes_; }
    bool failed() const { return failedOnce_; }

private:
    static CountingAllocator* current_;
    static bool Admit();
    static void* Allocate(std::size_t byteCount);
    static void Free(void* block);
    static wchar_t* DuplicateString(const wchar_t* text, std::int32_t* length);
    static void FreeString(wchar_t* text);
    static wchar_t* Concatenate(const wchar_t* text, const wchar_t* appended, std::int32_t appendedLength);

    xmlcfg::XmlAllocator table_;
    long failAt_ = 0;
    long allocations_ = 0;
    long live_ = 0;
    long long bytes_ = 0;
    bool failedOnce_ = false;
};

}  // namespace xmlcfg_test
