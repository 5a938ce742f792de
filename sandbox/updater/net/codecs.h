// CRC-32 (the setup file's check) and Base64 (proxy credentials) of the update service.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zavoupd {

// IEEE 802.3 CRC-32, fed in pieces: start with 0 and pass each result back in.
uint32_t crc32Update(uint32_t crc, const void* bytes, size_t count);

// The size of the credential buffer that base64Encode works in.
constexpr int kBase64BufferSize = 256;

// Encodes the first `count` bytes of `buffer` (kBase64BufferSize bytes) in place with the
// standard alphabet and "=" padding. Gives the encoded length (also in *outLength), or -1
// when the text would not fit the buffer: then the buffer is left as it was.
int base64Encode(int count, char* buffer, int* outLength);

}  // namespace zavoupd
