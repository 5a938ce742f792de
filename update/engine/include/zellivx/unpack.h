// Unpacking of downloaded server files into their ready names.
#pragma once

#include <cstdint>
#include <string>

namespace ZELUP {

// "ET" 2: zlib (RFC 1950). The output buffer starts at 1 MiB, or at `sizeHint` when larger,
// and doubles while inflating runs out of room and the buffer is at most 50 MiB. The ready
// file is written under a temporary name and renamed, so a failure leaves none. On success
// the server file is deleted. 1 on success.
int UnpackFile(const std::wstring& serverFile, const std::wstring& readyPath, int32_t sizeHint, int32_t method);

}  // namespace ZELUP
