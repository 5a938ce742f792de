// The web API client's own digest and cipher routines (MD5, SHA-1, HMAC-SHA1, DES) and
// the fixed-drive listing that the cache folder's choice uses. Each works on buffers the
// caller owns and knows nothing of the web API.
#pragma once
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace gryd {

// MD5 (RFC 1321). The caller sets the initial values (Md5Init) before the first update;
// Md5Final wipes the context and sets them again, so a context can be reused.
struct Md5Context {
    std::uint32_t state[4];
    std::uint32_t bits[2];  // bits hashed so far, low word first
    std::uint8_t block[64];
};
void Md5Init(Md5Context* context);
void Md5Update(unsigned count, Md5Context* context, const void* bytes);
void Md5Final(Md5Context* context, std::uint8_t digest[16]);
void Md5Digest(std::uint8_t digest[16], const void* bytes, unsigned count);

// SHA-1 (FIPS 180-1); the digest is written big-endian.
struct Sha1Context {
    std::uint32_t state[5];
    std::uint32_t bits[2];  // low word first
    std::uint8_t block[64];
};
void Sha1Init(Sha1Context* context);
void Sha1Update(Sha1Context* context, const void* bytes, unsigned count);
void Sha1Final(Sha1Context* context, std::uint8_t digest[20]);

// The working state of HmacSha1: a SHA-1 context and the inner message of the last call.
class HmacSha1Object {
public:
    HmacSha1Object();
    ~HmacSha1Object();
    HmacSha1Object(const HmacSha1Object&) = delete;
    HmacSha1Object& operator=(const HmacSha1Object&) = delete;

private:
    friend void HmacSha1(unsigned, const std::uint8_t*, HmacSha1Object*, const std::uint8_t*, unsigned,
                         std::uint8_t[20]);
    Sha1Context sha_;
    std::vector<std::uint8_t> inner_;
};
// HMAC (RFC 2104) over SHA-1; a key longer than 64 bytes is replaced by its digest.
void HmacSha1(unsigned keyLength, const std::uint8_t* key, HmacSha1Object* object, const std::uint8_t* message,
              unsigned messageLength, std::uint8_t digest[20]);

// DES (FIPS 46-3), ECB, enciphering `textLength` bytes of text (at most 256, zero-padded to
// whole blocks) under the key given as 16 hexadecimal digits; writes two upper-case digits
// per cipher byte and a NUL. 1 on success (`*capacity` = digits written), else 0.
int DesEncryptToHex(const char* text, unsigned textLength, const char* keyText, char* output, unsigned* capacity);

// DES, ECB, in place over the whole 8-byte blocks of the buffer (the rest is left as it
// is); direction 0 enciphers, 1 deciphers. The key is the saved login records' key of the
// secrets file ([Login] RecordKey, its first 8 characters). 1 when a block was
// processed; 0 otherwise, and always without a key.
int DesCryptBlocks(unsigned length, std::uint8_t* buffer, int direction);
int DesCryptBlocksWithKey(const std::uint8_t key[8], unsigned length, std::uint8_t* buffer, int direction);

// One enciphered block (tests check the cipher against known answers with it).
void DesBlock(const std::uint8_t key[8], const std::uint8_t in[8], std::uint8_t out[8], bool decipher);

// --- drives -------------------------------------------------------------------------

struct FixedDriveInfo {
    wchar_t drive[3];  // "C:"
    std::uint64_t freeBytes;
    std::uint64_t totalBytes;
};

// What the drive listing asks of the system; tests put their own machine in its place.
class DriveSeam {
public:
    virtual ~DriveSeam() = default;
    virtual DWORD LogicalDrives() = 0;
    virtual UINT DriveType(const wchar_t* root) = 0;
    virtual bool VolumeInfo(const wchar_t* root, DWORD* flags, std::wstring* fileSystem) = 0;
    virtual bool FreeSpace(const wchar_t* root, std::uint64_t* freeBytes, std::uint64_t* totalBytes) = 0;
};
DriveSeam& Drives();
// Null restores the system's drives. The caller keeps ownership.
void SetDriveSeam(DriveSeam* seam);

// Appends each fixed, writable NTFS or FAT32 drive, in letter order.
void EnumFixedDrives(std::vector<FixedDriveInfo>* list);

}  // namespace gryd
