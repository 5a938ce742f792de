// Basic types of the driver's portable code. This file and everything above it compile both into
// the kernel image (no exceptions, RTTI, standard library or static constructors) and into the
// user-mode tests, so it includes no kernel or Win32 header.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef long NTSTATUS;  // the kernel's own definition; repeating a typedef is allowed

// Status codes, in a namespace of their own: the Win32 headers that the tests include define some
// STATUS_ macros with another type.
namespace kst {
constexpr NTSTATUS SUCCESS = 0;
constexpr NTSTATUS TIMEOUT = 0x00000102;
constexpr NTSTATUS DEVICE_BUSY = static_cast<NTSTATUS>(0x80000011);
constexpr NTSTATUS UNSUCCESSFUL = static_cast<NTSTATUS>(0xC0000001);
constexpr NTSTATUS INVALID_PARAMETER = static_cast<NTSTATUS>(0xC000000D);
constexpr NTSTATUS NO_SUCH_DEVICE = static_cast<NTSTATUS>(0xC000000E);
constexpr NTSTATUS INVALID_DEVICE_REQUEST = static_cast<NTSTATUS>(0xC0000010);
constexpr NTSTATUS END_OF_FILE = static_cast<NTSTATUS>(0xC0000011);
constexpr NTSTATUS ACCESS_DENIED = static_cast<NTSTATUS>(0xC0000022);
constexpr NTSTATUS BUFFER_TOO_SMALL = static_cast<NTSTATUS>(0xC0000023);
constexpr NTSTATUS OBJECT_NAME_NOT_FOUND = static_cast<NTSTATUS>(0xC0000034);
constexpr NTSTATUS INSUFFICIENT_RESOURCES = static_cast<NTSTATUS>(0xC000009A);
constexpr NTSTATUS FILE_INVALID = static_cast<NTSTATUS>(0xC0000098);
constexpr NTSTATUS NOT_SUPPORTED = static_cast<NTSTATUS>(0xC00000BB);
}  // namespace kst

inline bool ntSuccess(NTSTATUS s) { return s >= 0; }

// Pools of the kernel; the values are the kernel's POOL_TYPE numbers.
enum class KPool : int { NonPaged = 0, Paged = 1 };

// Pool tags, four characters in memory order.
constexpr uint32_t kTag(char a, char b, char c, char d) {
    return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}
constexpr uint32_t kTagLock = kTag('L', 'o', 'c', 'k');
constexpr uint32_t kTagList = kTag('L', 'i', 's', 't');
constexpr uint32_t kTagUstr = kTag('U', 's', 't', 'r');
constexpr uint32_t kTagMap0 = kTag('M', 'a', 'p', '0');

// Our own placement form, so that no standard header is needed and none is shadowed.
struct KPlacement {};
inline void* operator new(size_t, void* where, KPlacement) noexcept { return where; }
inline void operator delete(void*, void*, KPlacement) noexcept {}

template <class T>
struct KRemoveRef {
    typedef T type;
};
template <class T>
struct KRemoveRef<T&> {
    typedef T type;
};
template <class T>
inline T&& kForward(typename KRemoveRef<T>::type& v) noexcept {
    return static_cast<T&&>(v);
}

inline uint32_t kReadLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void kWriteLe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}
inline uint64_t kReadLe64(const uint8_t* p) { return uint64_t(kReadLe32(p)) | uint64_t(kReadLe32(p + 4)) << 32; }
inline void kWriteLe64(uint8_t* p, uint64_t v) {
    kWriteLe32(p, uint32_t(v));
    kWriteLe32(p + 4, uint32_t(v >> 32));
}

void kZero(void* p, size_t n);
void kCopy(void* dst, const void* src, size_t n);
