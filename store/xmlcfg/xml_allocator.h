// The table of memory and string routines through which a document allocates,
// copies, compares and frees every node and string it holds.
#pragma once

#include <cstddef>
#include <cstdint>

namespace xmlcfg {

// All strings are UTF-16 code units with a terminating 0. Lengths count code units
// without the terminator; -1 means "up to the terminator".
struct XmlAllocator {
    // A new block, or null.
    void* (*Allocate)(std::size_t byteCount);
    // Frees a block of Allocate; null is allowed.
    void (*Free)(void* block);
    void (*Copy)(void* destination, const void* source, std::size_t byteCount);
    // 0 for a count of 0; otherwise the difference of the first pair of bytes that
    // differ, or of the last pair compared.
    int (*CompareBytes)(const void* a, const void* b, std::size_t byteCount);
    void (*Fill)(void* destination, int byteValue, std::size_t byteCount);
    // Allocates *length + 1 code units, copies *length of them and terminates. -1 is
    // replaced by the measured length, which is written back. Null on failure.
    wchar_t* (*DuplicateString)(const wchar_t* text, std::int32_t* length);
    // Frees a string of DuplicateString or Concatenate; null is allowed.
    void (*FreeString)(wchar_t* text);
    // -1: whole strings, as unsigned 16-bit units, giving -1, 0 or 1; otherwise at
    // most `length` code units.
    int (*CompareStrings)(const wchar_t* a, const wchar_t* b, std::int32_t length);
    // A new string: text followed by appendedLength code units of appended (-1: all
    // of it), terminated. Null on failure.
    wchar_t* (*Concatenate)(const wchar_t* text, const wchar_t* appended, std::int32_t appendedLength);
};

// The process-wide default table: the process heap for blocks and strings, the C
// library's memory routines for the rest.
const XmlAllocator* GetDefaultAllocator() noexcept;

}  // namespace xmlcfg
