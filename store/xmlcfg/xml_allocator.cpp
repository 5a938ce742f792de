/*
 * Supplies the default table of memory and string routines, backed by the process heap. Blocks and
 * strings come from the same heap, and each string routine returns a new, terminated copy that the
 * caller has to release. A string length below zero means "measure up to the terminator". Failure
 * is reported as null, without exceptions.
 */
#include "xml_allocator.h"

#include <windows.h>

#include <climits>
#include <cstring>
#include <cwchar>

namespace xmlcfg {
namespace {

static_assert(sizeof(wchar_t) == 2, "the model stores UTF-16 code units as wchar_t");

void* HeapAllocate(std::size_t byteCount) {
    // HeapAlloc(0) hands back a valid block; keep that, callers may ask for empty arrays.
    return HeapAlloc(GetProcessHeap(), 0, byteCount);
}

void HeapRelease(void* block) {
    if (block) {
        HeapFree(GetProcessHeap(), 0, block);
    }
}

// The check lets callers pass null pointers with a count of 0, which memcpy itself does not allow.
void CopyBytes(void* destination, const void* source, std::size_t byteCount) {
    if (byteCount) {
        std::memcpy(destination, source, byteCount);
    }
}

// memcmp gives only the sign; the table promises the byte difference itself.
int CompareByteRuns(const void* a, const void* b, std::size_t byteCount) {
    if (byteCount == 0) {
        return 0;
    }
    const auto* pa = static_cast<const unsigned char*>(a);
    const auto* pb = static_cast<const unsigned char*>(b);
    std::size_t i = 0;
    // Stops at the last byte at the latest, so `pa[i]` stays in range and equal runs give 0. For
    // 1, 5, 9 against 1, 7, 0 it stops at the second byte and returns 5 - 7 = -2.
    while (i + 1 < byteCount && pa[i] == pb[i]) {
        ++i;
    }
    return static_cast<int>(pa[i]) - static_cast<int>(pb[i]);
}

void FillBytes(void* destination, int byteValue, std::size_t byteCount) {
    if (byteCount) {
        std::memset(destination, byteValue, byteCount);
    }
}

std::size_t MeasureString(const wchar_t* text) {
    return text ? std::wcslen(text) : 0;
}

// `length` works both ways: a count of 0 or more copies exactly that many units, zeros included,
// and a negative one is replaced by the measured length. It is written only on success.
wchar_t* DuplicateText(const wchar_t* text, std::int32_t* length) {
    std::int32_t wanted = length ? *length : -1;
    if (wanted < 0) {
        const std::size_t measured = MeasureString(text);
        if (measured >= static_cast<std::size_t>(INT32_MAX)) {
            return nullptr;
        }
        wanted = static_cast<std::int32_t>(measured);
    }
    // Null text with a count of 0 or below is accepted and gives an allocated empty string.
    if (wanted > 0 && !text) {
        return nullptr;
    }
    // Widened before adding 1, as a count of INT32_MAX would overflow in 32 bits.
    auto* copy = static_cast<wchar_t*>(HeapAllocate((static_cast<std::size_t>(wanted) + 1) * sizeof(wchar_t)));
    if (!copy) {
        return nullptr;
    }
    CopyBytes(copy, text, static_cast<std::size_t>(wanted) * sizeof(wchar_t));
    copy[wanted] = 0;
    if (length) {
        *length = wanted;
    }
    return copy;
}

void FreeText(wchar_t* text) {
    HeapRelease(text);
}

int CompareTexts(const wchar_t* a, const wchar_t* b, std::int32_t length) {
    // Unsigned 16-bit order, the same on every compiler; counted form stops at a
    // terminator like wcsncmp.
    std::size_t remaining = length < 0 ? SIZE_MAX : static_cast<std::size_t>(length);
    // With a length of 2, "abc" and "abd" are equal; with -1 the third unit decides and gives -1.
    // A length of 0 reads neither text.
    for (; remaining > 0; --remaining, ++a, ++b) {
        const auto ca = static_cast<std::uint16_t>(*a);
        const auto cb = static_cast<std::uint16_t>(*b);
        if (ca != cb) {
            return ca < cb ? -1 : 1;
        }
        if (ca == 0) {
            break;
        }
    }
    return 0;
}

wchar_t* ConcatenateTexts(const wchar_t* text, const wchar_t* appended, std::int32_t appendedLength) {
    const std::size_t head = MeasureString(text);
    const std::size_t tail = appendedLength < 0 ? MeasureString(appended) : static_cast<std::size_t>(appendedLength);
    if (tail > 0 && !appended) {
        return nullptr;
    }
    // Keeps the joined length within what an int32 can hold.
    if (head + tail >= static_cast<std::size_t>(INT32_MAX)) {
        return nullptr;
    }
    auto* joined = static_cast<wchar_t*>(HeapAllocate((head + tail + 1) * sizeof(wchar_t)));
    if (!joined) {
        return nullptr;
    }
    CopyBytes(joined, text, head * sizeof(wchar_t));
    CopyBytes(joined + head, appended, tail * sizeof(wchar_t));
    joined[head + tail] = 0;
    return joined;
}

// The entries are matched to the members of XmlAllocator by position, so the order here must
// follow the declaration.
const XmlAllocator kDefaultAllocator = {
    HeapAllocate, HeapRelease,  CopyBytes, CompareByteRuns,  FillBytes,
    DuplicateText, FreeText,    CompareTexts, ConcatenateTexts,
};

}  // namespace

// The table is static and shared, so the pointer stays valid and must not be freed. To replace
// single routines, change a copy.
const XmlAllocator* GetDefaultAllocator() noexcept {
    return &kDefaultAllocator;
}

}  // namespace xmlcfg
