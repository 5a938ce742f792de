// Beside the stages: copying the update files that the engine holds to another folder (a LAN
// source for other machines), the test for index files in a folder, and the connection test
// through the configured proxy. They run on the caller's thread, one at a time.
#pragma once

#include <cstdint>
#include <string>

#include "zellivx/zellive.h"

namespace ZELUP {

// Copy results besides 0 and the per-channel sums of 2 to the power of the channel's error.
constexpr int32_t kCopyNoFreeSpaceReading = 10, kCopyNothingToCopy = 11, kCopyNotEnoughSpace = 12, kCopyNoTarget = 13;
// Room kept free on the target beyond the files themselves.
constexpr uint64_t kCopySpareBytes = 8000000;

// One copy or measurement.
struct CopyContext {
    std::wstring target;
    IKAnalyzeCallBack* caller = nullptr;  // progress of the copy
    bool measuring = false;
    int32_t result = 0;
    int32_t byteTotal = 0;
    int32_t fileCount = 0;
};

// One channel's index and the files it lists, from `sourceFolder` to `target` (or only counted
// when measuring). Nothing happens when the source folder has no "<indexName>.txt".
void CopyChannel(const std::wstring& target, const std::wstring& indexName, CopyContext* context, int32_t channel,
                 const std::wstring& installFolder, const std::wstring& sourceFolder, IKAnalyzeCallBack* caller);

// The bytes available to the caller on the volume of `folder` (null: the current one).
using FreeSpaceQuery = bool (*)(const wchar_t* folder, uint64_t* available);
// Tests: another query; null puts the system's back.
void SetFreeSpaceQueryForTests(FreeSpaceQuery query);

// The maker's notice file that the connection test fetches, on the server that zellive.dat
// names ("NoticeServer").
std::wstring NoticeFileUrl(const std::wstring& server);
// The transfer results that mean the server was not reached.
bool IsUnreachedResult(int32_t result);

}  // namespace ZELUP
