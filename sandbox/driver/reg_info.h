// The registry's information records as the registry code reads and patches them: classes, the
// fixed offsets of their fields and the access masks and flags it uses. Records are read at these
// offsets, never overlaid, so the same code serves the kernel image and the tests.
#pragma once

#include "klib/ktypes.h"

namespace kreg {

// KEY_INFORMATION_CLASS
constexpr uint32_t KeyBasic = 0;
constexpr uint32_t KeyNode = 1;
constexpr uint32_t KeyFull = 2;
constexpr uint32_t KeyName = 3;
constexpr uint32_t KeyCached = 4;
// KEY_VALUE_INFORMATION_CLASS
constexpr uint32_t ValueBasic = 0;
constexpr uint32_t ValueFull = 1;
constexpr uint32_t ValuePartial = 2;

// KEY_BASIC_INFORMATION: LastWriteTime, TitleIndex, NameLength, Name.
constexpr uint32_t BasicNameLength = 12;
constexpr uint32_t BasicName = 16;
// KEY_FULL_INFORMATION
constexpr uint32_t FullSubKeys = 20;
constexpr uint32_t FullMaxNameLen = 24;
constexpr uint32_t FullValues = 32;
constexpr uint32_t FullMaxValueNameLen = 36;
constexpr uint32_t FullMaxValueDataLen = 40;
constexpr uint32_t FullFixed = 44;
// KEY_CACHED_INFORMATION (see KeyCachedInformation below)
constexpr uint32_t CachedSubKeys = 12;
constexpr uint32_t CachedMaxNameLen = 16;
constexpr uint32_t CachedValues = 20;
constexpr uint32_t CachedMaxValueNameLen = 24;
constexpr uint32_t CachedMaxValueDataLen = 28;
constexpr uint32_t CachedFixed = 36;
// KEY_VALUE_BASIC_INFORMATION: TitleIndex, Type, NameLength, Name.
constexpr uint32_t ValueBasicNameLength = 8;
constexpr uint32_t ValueBasicName = 12;

constexpr uint32_t KeyQueryValue = 0x0001;
constexpr uint32_t KeySetValue = 0x0002;
constexpr uint32_t KeyCreateSubKey = 0x0004;
constexpr uint32_t KeyRead = 0x20019;
constexpr uint32_t KeyWrite = 0x20006;

constexpr uint32_t ObjCaseInsensitive = 0x40;
constexpr uint32_t ObjKernelHandle = 0x200;
constexpr uint32_t ObjForceAccessCheck = 0x400;

constexpr NTSTATUS BUFFER_OVERFLOW = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS NO_MORE_ENTRIES = static_cast<NTSTATUS>(0x8000001A);
constexpr NTSTATUS INFO_LENGTH_MISMATCH = static_cast<NTSTATUS>(0xC0000004);
constexpr NTSTATUS ACCESS_VIOLATION = static_cast<NTSTATUS>(0xC0000005);
constexpr NTSTATUS INVALID_HANDLE = static_cast<NTSTATUS>(0xC0000008);

// KEY_CACHED_INFORMATION, which mingw-w64's headers lack; the kernel's record for the class
// KeyCachedInformation (5.1 and later).
struct KeyCachedInformation {
    int64_t LastWriteTime;
    uint32_t TitleIndex;
    uint32_t SubKeys;
    uint32_t MaxNameLen;
    uint32_t Values;
    uint32_t MaxValueNameLen;
    uint32_t MaxValueDataLen;
    uint32_t NameLength;
    wchar_t Name[1];
};
#if defined(__i386__)
static_assert(offsetof(KeyCachedInformation, SubKeys) == CachedSubKeys, "SubKeys");
static_assert(offsetof(KeyCachedInformation, MaxNameLen) == CachedMaxNameLen, "MaxNameLen");
static_assert(offsetof(KeyCachedInformation, Values) == CachedValues, "Values");
static_assert(offsetof(KeyCachedInformation, MaxValueNameLen) == CachedMaxValueNameLen, "MaxValueNameLen");
static_assert(offsetof(KeyCachedInformation, MaxValueDataLen) == CachedMaxValueDataLen, "MaxValueDataLen");
static_assert(offsetof(KeyCachedInformation, NameLength) == CachedFixed - 4, "NameLength");
#endif

}  // namespace kreg
