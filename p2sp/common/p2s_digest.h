// MD5 (RFC 1321) and SHA-1 (FIPS 180-1), shared by the whole P2SP family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace p2s {

class Md5 {
public:
    Md5() { Init(); }
    void Init();
    void Update(const void* data, size_t length);
    void Final(unsigned char digest[16]);

private:
    void Block(const unsigned char* p);
    uint32_t state_[4];
    uint64_t bits_;
    unsigned char buffer_[64];
    size_t used_;
};

class Sha1 {
public:
    Sha1() { Init(); }
    void Init();
    void Update(const void* data, size_t length);
    void Final(unsigned char digest[20]);

private:
    void Block(const unsigned char* p);
    uint32_t state_[5];
    uint64_t bits_;
    unsigned char buffer_[64];
    size_t used_;
};

void Md5Buffer(const void* data, size_t length, unsigned char digest[16]);
// With upperCase, ASCII 'a'..'z' are hashed as 'A'..'Z'.
void Md5Text(size_t length, const char* text, bool upperCase, unsigned char digest[16]);
void Sha1Buffer(const void* data, size_t length, unsigned char digest[20]);

}  // namespace p2s
