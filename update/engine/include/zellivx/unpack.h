// Unpacking of downloaded server files into their ready names.
#pragma once

#include <cstdint>
#include <string>

namespace ZELUP {

// The one-byte constant of the XOR scrambler (every "ET" other than 0 to 4); the site fixture
// script packs with the same value.
constexpr uint8_t kScramblerXor = 0xA7;
// The fixed head and tail of the HTML page that carries Base64 text ("ET" 4).
extern const char kHtmlPackHead[];  // 407 characters
extern const char kHtmlPackTail[];  // 21 characters

// "ET" 2: zlib (RFC 1950). The output buffer starts at 1 MiB, or at `sizeHint` when larger,
// and doubles while inflating runs out of room and the buffer is at most 50 MiB. The ready
// file is written under a temporary name and renamed, so a failure leaves none. On success
// the server file is deleted. 1 on success. "ET" 3: Base64 text; 4: the HTML page above;
// any other: XOR with kScramblerXor.
int UnpackFile(const std::wstring& serverFile, const std::wstring& readyPath, int32_t sizeHint, int32_t method);

}  // namespace ZELUP
