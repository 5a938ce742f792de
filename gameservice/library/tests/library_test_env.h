// The folders and names one library test works in: a data root, a library folder and a
// kernel-object suffix of its own.
#pragma once
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "net_test_support.h"
#include "service_env.h"
#include "test_env.h"

namespace grydtest {

// Gives a library test its own data root, library folder and kernel-object suffix, with helpers to
// hold COM-style objects and to read or set file times. SetUp points the service's overrides at
// these; TearDown resets them while both folders still exist, because the members are destroyed
// only after it has run.
struct LibraryEnv : ::testing::Test {
    void SetUp() override {
        ASSERT_FALSE(base.path().empty());
        ASSERT_FALSE(lib.path().empty());
        suffix = Wide(Tag());
        gryd::SetBaseFolderOverride(base.path());
        gryd::SetLibraryFolderOverride(lib.path());
        gryd::SetKernelObjectSuffix(suffix);
    }
    void TearDown() override {
        gryd::SetBaseFolderOverride(L"");
        gryd::SetLibraryFolderOverride(L"");
        gryd::SetKernelObjectSuffix(L"");
    }
    std::wstring AppsFile(const wchar_t* name) const { return base.Path(std::wstring(L"Lorrow\\common\\apps\\") + name); }
    std::wstring CommonFile(const wchar_t* name) const { return base.Path(std::wstring(L"Lorrow\\common\\") + name); }

    wltest::TempFolder base;
    wltest::TempFolder lib;
    std::wstring suffix;
};

// Holds one reference of a COM-style object made with new.
template <class T>
struct Ref {
    // The object must not be null, as AddRef is called unchecked. The destructor drops this
    // reference, so a copy of p must not be used past the Ref's scope.
    explicit Ref(T* object) : p(object) { p->AddRef(); }
    ~Ref() { p->Release(); }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    T* operator->() const { return p; }
    T* p;
};

inline std::int64_t LastWrite(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    const ULONGLONG t = (static_cast<ULONGLONG>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                        data.ftLastWriteTime.dwLowDateTime;
    // FILETIME counts 100 ns ticks from 1601; 11644473600 is the seconds from there to 1970.
    // 116444736019000000 ticks divide to 11644473601 and return 1, the fraction dropped.
    return static_cast<std::int64_t>(t / 10000000ULL) - 11644473600LL;
}

inline bool SetLastWrite(const std::wstring& path, std::int64_t seconds) {
    HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    const ULONGLONG t = static_cast<ULONGLONG>(seconds + 11644473600LL) * 10000000ULL;
    // The first cast keeps the low 32 bits and the shift supplies the high ones, in FILETIME's
    // field order.
    FILETIME time = {static_cast<DWORD>(t), static_cast<DWORD>(t >> 32)};
    const bool set = SetFileTime(file, nullptr, nullptr, &time) != FALSE;
    CloseHandle(file);
    return set;
}

inline bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

}  // namespace grydtest
