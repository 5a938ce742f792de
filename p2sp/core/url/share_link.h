// Share links ("vopxp://|file|name|size|hash|...|/"), their wrapped forms, Base64 and the
// text conversions they need.
#pragma once

#include <cstdint>
#include <string>

namespace p2s {

struct ShareLinkInfo {
    std::string hash;
    int64_t fileSize = 0;
    std::string fileName;
};

std::string ConvertShareLink(const std::string& text);
std::string DecodeVodLink(const std::string& link);
int ParseShareLink(const std::string& link, ShareLinkInfo* info);

// Standard Base64 with "=" padding, no line breaks, no terminator. *capacity: in, the room
// of out; on success, the characters written.
int Base64Encode(const unsigned char* data, int length, char* out, int* capacity);
std::string Base64Text(const std::string& text);
// Skips every character outside the alphabet. *capacity: in, the room of out; out, the
// decoded length. 1 when everything fit.
int Base64Decode(const char* text, size_t length, unsigned char* out, size_t* capacity);

int IsUtf8Text(const std::string& text);
int Utf8ToOem(std::string* text);
std::string ToTraditional(const std::string& text);

}  // namespace p2s
