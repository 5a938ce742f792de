// Delta patches: an LZMA-alone stream whose content is a "GBSDIF42" patch (bsdiff's control
// triples, difference and extra bytes carried in six streams of varints and bytes). The
// applier rebuilds the new file from the installed one wholly in memory.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ZELUP {

// Results of ApplyPatchFile; ApplyBinaryPatch answers 0, 3 or 4.
enum PatchResult : int {
    kPatchApplied = 0,
    kPatchCannotOpen = 1,
    kPatchLzmaFailed = 2,
    kPatchOldUnreadable = 3,
    kPatchDoesNotApply = 4,
    kPatchCannotCreate = 5,
    kPatchWriteFailed = 404,
};
// ApplyBinaryPatch's 3: the header or the stream set cannot be read.
constexpr int kPatchHeaderUnreadable = 3;

// Patch file, installed (old) file, output file. Leaves no output file unless it answers 0.
int ApplyPatchFile(const std::wstring& patchPath, const std::wstring& oldPath, const std::wstring& outPath);

// `out` receives the new content (appended to what it holds).
int ApplyBinaryPatch(const uint8_t* patch, size_t patchLength, const uint8_t* old, size_t oldLength,
                     std::vector<uint8_t>* out);

// The LZMA-alone stream of `path` decoded whole; 0, 1 (cannot open) or 2 (damaged, or larger
// than the content limit).
int DecodeLzmaFile(const std::wstring& path, std::vector<uint8_t>* out);

namespace PatchLimits {
// The largest decoded patch, old file or new file the applier takes on; beyond it a patch
// fails as damaged (2) or as not applying (4) instead of exhausting the process.
size_t MaxContent();
void SetMaxContentForTests(size_t bytes);  // 0 puts the default back
// Tests: the output's one write goes through `write` (null puts WriteFile back).
using WriteFn = BOOL(WINAPI*)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
void SetWriterForTests(WriteFn write);
}  // namespace PatchLimits

}  // namespace ZELUP
