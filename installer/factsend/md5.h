// MD5 (RFC 1321): the report's machine identity and check value.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

class Md5 {
public:
    Md5() noexcept;
    virtual ~Md5() = default;
    void Update(const void* data, size_t length) noexcept;
    void Final(std::uint8_t digest[16]) noexcept;

    // The digest of `bytes` as 32 hexadecimal digits.
    static std::string Hex(const std::string& bytes, bool upperCase);

private:
    void Block(const std::uint8_t block[64]) noexcept;

    std::uint32_t count_[2];  // bytes seen, low and high word
    std::uint32_t state_[4];
    std::uint8_t buffer_[64];
};
