// Checksums, digests, text encodings and version texts of the update family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ZELUP {
namespace Zel {

// Bytes handled between two pauses, and the read buffer size of Crc32OfFile.
constexpr size_t kCrcBlockSize = 153600;

uint32_t Crc32Update(uint32_t crc, const void* bytes, size_t length);
// pause is a switch, and ms is the sleep after each block.
uint32_t Crc32OfBuffer(const void* bytes, size_t length, int pause, uint32_t ms);
int Crc32OfFile(const std::wstring& path, uint32_t* crc, int pause, uint32_t ms);
int FileCrcEquals(const std::wstring& path, uint32_t expected, int pause, uint32_t ms);
int FileCrcEqualsText(const std::wstring& expected, const std::wstring& path, int pause, uint32_t ms);

void Md5(uint8_t out[16], const void* bytes, size_t length);
int Md5Hex(const void* bytes, size_t length, char* out, size_t capacity);
// Needs memory for the whole file, unlike the CRC functions, which read in blocks.
int Md5HexOfFile(const std::wstring& path, std::wstring* hex);
int FileIdentityHash(const std::wstring& path, std::wstring* hash);
// Also 0 when the file cannot be hashed, so 0 does not prove a difference.
int FileIdentityHashEquals(const std::wstring& path, const std::wstring& expected);

uint32_t TextHash(const std::wstring& text);
// Call with a null out to learn the needed size. That call returns 0.
int HexTextToBytes(size_t count, const char* text, uint8_t* out, size_t* size);

int Base64Encode(char* out, const uint8_t* bytes, size_t length, size_t capacity, size_t* outLength);
// outLength may be null. No terminator is added to the decoded bytes.
int Base64Decode(uint8_t* out, const char* text, size_t length, size_t capacity, size_t* outLength);
int TextToBase64Text(const std::wstring& text, std::wstring* out);
std::string UrlEncode(const uint8_t* bytes, size_t length);
// Escapes OEM bytes, not UTF-8. The receiver must decode with the same code page.
int UrlEncodeText(const std::wstring& text, std::wstring* out);
int ToOemString(const std::wstring& text, std::string* out);
int Utf8ToWide(const char* bytes, size_t length, std::wstring* out);
std::wstring Widen(const std::string& ascii);

// Takes low before high, while the other version functions take high first. Both are uint32_t, so
// the compiler does not notice a swap.
int VersionToText(uint32_t low, uint32_t high, wchar_t* out, size_t capacity);
int TextToVersion(const std::wstring& text, uint32_t* high, uint32_t* low);
// On failure high and low stay untouched.
int GetFileVersion(const std::wstring& path, uint32_t* high, uint32_t* low);
int GetFileVersionText(const std::wstring& path, std::wstring* text);

}  // namespace Zel
}  // namespace ZELUP
