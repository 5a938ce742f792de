// The elevation helper zeluac.exe, carried zlib-compressed in the engine (built from
// update/uac/ and packed by a build step).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace ZELUP {

// The packed image (a zlib stream), from the generated source of the build.
extern const unsigned char kElevationHelperPacked[];
extern const unsigned long kElevationHelperPackedSize;

// The helper's program bytes; 1 on success.
int InflateElevationHelper(std::vector<unsigned char>* image);

// Writes the helper to `path`, replacing a file there; 1 when the whole file was written.
int WriteElevationHelper(const wchar_t* path);

// Writes the helper into a new file at `path` (which must not exist yet), then holds it open
// for reading without write or delete sharing, once its bytes were read back and found to be
// the helper's: until *held is closed, the file that runs is the one we wrote. 1 on success.
int WriteElevationHelperHeld(const std::wstring& path, HANDLE* held);

}  // namespace ZELUP
