#include "xmlcfg_test_support.h"

#include <windows.h>

#include <atomic>
#include <cstring>

namespace xmlcfg_test {

bool WriteFileBytes(const std::wstring& path, const Bytes& bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    DWORD written = 0;
    // An empty vector needs no WriteFile, as CREATE_ALWAYS has already left a file of length zero.
    // Otherwise a short write counts as a failure too.
    const bool ok = bytes.empty() ||
                    (WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                     written == bytes.size());
    CloseHandle(h);
    return ok;
}

bool ReadFileBytes(const std::wstring& path, Bytes* bytes) {
    bytes->clear();
    // Sharing read, write and delete lets the file be read while other code still holds it open
    // for writing.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return false;
    }
    std::uint8_t chunk[65536];
    DWORD got = 0;
    bool ok = true;
    // ReadFile reports the end of the file as success with 0 bytes, so the loop ends there with
    // `ok` true, and ends with `ok` false on an error.
    while ((ok = ReadFile(h, chunk, sizeof chunk, &got, nullptr) != 0) && got > 0) {
        bytes->insert(bytes->end(), chunk, chunk + got);
    }
    CloseHandle(h);
    return ok;
}

// A missing file and an empty one both give an empty result; use ReadFileBytes where the
// difference matters.
Bytes FileBytes(const std::wstring& path) {
    Bytes bytes;
    ReadFileBytes(path, &bytes);
    return bytes;
}

Bytes Utf16Le(const std::wstring& text) {
    Bytes out;
    out.reserve(text.size() * 2);
    for (wchar_t c : text) {
        // Low byte first: U+3000 becomes 00 30.
        const auto unit = static_cast<std::uint16_t>(c);
        out.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    return out;
}

Bytes Utf16LeWithBom(const std::wstring& text) {
    Bytes out = {0xFF, 0xFE};
    const Bytes body = Utf16Le(text);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

std::wstring ExeFolder() {
    wchar_t path[MAX_PATH * 4] = {};
    // On failure `n` is 0, `full` stays empty, no slash is found and the result is ".".
    const DWORD n = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(sizeof path / sizeof path[0]));
    std::wstring full(path, n);
    const std::size_t slash = full.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring(L".") : full.substr(0, slash);
}

// --- memory streams ------------------------------------------------------------------

MemoryInputStream::MemoryInputStream(Bytes data, std::uint32_t maxPerRead)
    : data_(std::move(data)), maxPerRead_(maxPerRead) {}

// The size is the smallest of what is left, the capacity and the limit per call. Five bytes with a
// limit of 2 arrive as 2, 2 and 1; the fourth call stores 0 and returns false.
bool MemoryInputStream::Read(void* buffer, std::uint32_t capacity, std::uint32_t* count) {
    ++reads_;
    std::size_t n = data_.size() - offset_;
    if (n > capacity) {
        n = capacity;
    }
    if (maxPerRead_ && n > maxPerRead_) {
        n = maxPerRead_;
    }
    if (n) {
        std::memcpy(buffer, data_.data() + offset_, n);
    }
    offset_ += n;
    if (count) {
        *count = static_cast<std::uint32_t>(n);
    }
    return n > 0;
}

// The call is counted before the check, so after FailFromWrite(2) the first write is kept and the
// second and later ones add nothing.
bool MemoryOutputStream::Write(const void* data, std::uint32_t byteCount) {
    ++writes_;
    if (failFromWrite_ && writes_ >= failFromWrite_) {
        return false;
    }
    const auto* p = static_cast<const std::uint8_t*>(data);
    bytes_.insert(bytes_.end(), p, p + byteCount);
    return true;
}

// Once a write has been refused, flushing fails as well, without FailFlush.
bool MemoryOutputStream::Flush() {
    ++flushes_;
    return !failFlush_ && !(failFromWrite_ && writes_ >= failFromWrite_);
}

// --- counting allocator --------------------------------------------------------------

CountingAllocator* CountingAllocator::current_ = nullptr;

// Starts from a copy of the default table, so the routines not replaced here keep working as
// before.
CountingAllocator::CountingAllocator() : table_(*xmlcfg::GetDefaultAllocator()) {
    table_.Allocate = &Allocate;
    table_.Free = &Free;
    table_.DuplicateString = &DuplicateString;
    table_.FreeString = &FreeString;
    table_.Concatenate = &Concatenate;
    current_ = this;
}

CountingAllocator::~CountingAllocator() {
    current_ = nullptr;
}

// The count runs from construction, not from the call of FailAllocation, and only the allocation
// with exactly that number fails; later ones succeed again.
bool CountingAllocator::Admit() {
    CountingAllocator* self = current_;
    ++self->allocations_;
    if (self->failAt_ && self->allocations_ == self->failAt_) {
        self->failedOnce_ = true;
        return false;
    }
    return true;
}

void* CountingAllocator::Allocate(std::size_t byteCount) {
    if (!Admit()) {
        return nullptr;
    }
    void* block = xmlcfg::GetDefaultAllocator()->Allocate(byteCount);
    if (block) {
        ++current_->live_;
        current_->bytes_ += static_cast<long long>(byteCount);
    }
    return block;
}

// Null is passed on but not counted, which keeps `live_` at 0 when each block has been freed once.
void CountingAllocator::Free(void* block) {
    if (block) {
        --current_->live_;
    }
    xmlcfg::GetDefaultAllocator()->Free(block);
}

wchar_t* CountingAllocator::DuplicateString(const wchar_t* text, std::int32_t* length) {
    if (!Admit()) {
        return nullptr;
    }
    wchar_t* copy = xmlcfg::GetDefaultAllocator()->DuplicateString(text, length);
    if (copy) {
        ++current_->live_;
        // The default routine has stored the real length by now, so this holds for a length passed
        // in as -1 too: "abc" counts (3 + 1) * 2 = 8 bytes. `length` must not be null here.
        current_->bytes_ += (static_cast<long long>(*length) + 1) * 2;
    }
    return copy;
}

void CountingAllocator::FreeString(wchar_t* text) {
    if (text) {
        --current_->live_;
    }
    xmlcfg::GetDefaultAllocator()->FreeString(text);
}

wchar_t* CountingAllocator::Concatenate(const wchar_t* text, const wchar_t* appended, std::int32_t appendedLength) {
    if (!Admit()) {
        return nullptr;
    }
    wchar_t* joined = xmlcfg::GetDefaultAllocator()->Concatenate(text, appended, appendedLength);
    if (joined) {
        // The joined text is a new string and neither input is released, so the live count goes up
        // by one.
        ++current_->live_;
        current_->bytes_ += (static_cast<long long>(wcslen(joined)) + 1) * 2;
    }
    return joined;
}

}  // namespace xmlcfg_test
