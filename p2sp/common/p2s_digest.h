// MD5 (RFC 1321) and SHA-1 (FIPS 180-1), shared by the whole P2SP family.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace p2s {

// The 64-byte block feeding both digests share.
class BlockDigest {
public:
    virtual ~BlockDigest() = default;
    void Update(const void* data, size_t length);

protected:
    // Pads the message and appends its bit length in the digest's byte order.
    void Pad(bool bigEndianLength);
    virtual void Block(const unsigned char* p) = 0;
    uint64_t bits_ = 0;
    unsigned char buffer_[64];
    size_t used_ = 0;
};

class Md5 : public BlockDigest {
public:
    Md5() { Init(); }
    void Init();
    void Final(unsigned char digest[16]);

private:
    void Block(const unsigned char* p) override;
    uint32_t state_[4];
};

class Sha1 : public BlockDigest {
public:
    Sha1() { Init(); }
    void Init();
    void Final(unsigned char digest[20]);

private:
    void Block(const unsigned char* p) override;
    uint32_t state_[5];
};

void Md5Buffer(const void* data, size_t length, unsigned char digest[16]);
// With upperCase, ASCII 'a'..'z' are hashed as 'A'..'Z'.
void Md5Text(size_t length, const char* text, bool upperCase, unsigned char digest[16]);
void Sha1Buffer(const void* data, size_t length, unsigned char digest[20]);

}  // namespace p2s
