// A machine's drives as a test wants them, in place of the system's for its lifetime.
#pragma once
#include <windows.h>

#include <cstdint>
#include <map>
#include <string>

#include "hash_routines.h"

namespace grydtest {

// A machine of the test's own: letter -> (type, flags, file system, free bytes).
class FakeDrives final : public gryd::DriveSeam {
public:
    struct Drive {
        UINT type;
        DWORD flags;
        std::wstring fileSystem;
        std::uint64_t freeBytes;
    };
    explicit FakeDrives(std::map<wchar_t, Drive> drives) : drives_(std::move(drives)) { gryd::SetDriveSeam(this); }
    ~FakeDrives() override { gryd::SetDriveSeam(nullptr); }
    DWORD LogicalDrives() override {
        DWORD mask = 0;
        for (const auto& d : drives_) mask |= 1u << (d.first - L'A');
        return mask;
    }
    UINT DriveType(const wchar_t* root) override { return drives_.at(root[0]).type; }
    bool VolumeInfo(const wchar_t* root, DWORD* flags, std::wstring* fileSystem) override {
        *flags = drives_.at(root[0]).flags;
        *fileSystem = drives_.at(root[0]).fileSystem;
        return true;
    }
    bool FreeSpace(const wchar_t* root, std::uint64_t* freeBytes, std::uint64_t* totalBytes) override {
        *freeBytes = drives_.at(root[0]).freeBytes;
        *totalBytes = *freeBytes * 2;
        return true;
    }

private:
    std::map<wchar_t, Drive> drives_;
};

}  // namespace grydtest
