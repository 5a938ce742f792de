/*
 * Computes MD5, SHA-1 and HMAC-SHA1 digests, runs DES over 8-byte blocks, and lists the fixed
 * drives. Both digests go through Feed and Pad, which differ only in the block function and length
 * order passed in; an init must come before the first update. The DES entry points build a key
 * schedule, run CryptBlock with it and wipe it afterwards. The drive listing asks the system
 * through a replaceable seam held in one global pointer.
 */
#include "hash_routines.h"

#include <cstdio>
#include <cstring>
#include <cwctype>

#include "service_secrets.h"
#include "wl_digest.h"

namespace gryd {
namespace {

std::uint64_t BitCount(const std::uint32_t bits[2]) { return static_cast<std::uint64_t>(bits[1]) << 32 | bits[0]; }

// Adds in 64 bits so that a carry reaches the high word: with bits[0] at 0xFFFFFFF8, one more byte
// gives bits[0] = 0 and bits[1] = 1.
void AddBits(std::uint32_t bits[2], unsigned count) {
    const std::uint64_t total = BitCount(bits) + static_cast<std::uint64_t>(count) * 8;
    bits[0] = static_cast<std::uint32_t>(total);
    bits[1] = static_cast<std::uint32_t>(total >> 32);
}

// Both contexts count bits in two words, low first; their waiting bytes follow from it.
unsigned Waiting(const std::uint32_t bits[2]) { return (bits[0] >> 3) & 63; }

void Feed(wldigest::BlockSink sink, std::uint32_t* state, std::uint32_t bits[2], std::uint8_t block[64],
          const void* bytes, unsigned count) {
    // Taken before AddBits, because FeedBlocks needs the number of bytes already waiting in the
    // block, not the number after this call. After 70 bytes the counter holds 560 bits, so 70 & 63
    // = 6 bytes wait.
    const unsigned used = Waiting(bits);
    AddBits(bits, count);
    wldigest::FeedBlocks(sink, state, block, used, bytes, count);
}

void Pad(wldigest::BlockSink sink, std::uint32_t* state, const std::uint32_t bits[2], std::uint8_t block[64],
         bool bigEndianLength) {
    wldigest::PadBlocks(sink, state, block, Waiting(bits), BitCount(bits), bigEndianLength);
}

// --- DES

const std::uint8_t kIP[64] = {58, 50, 42, 34, 26, 18, 10, 2,  60, 52, 44, 36, 28, 20, 12, 4,  62, 54, 46, 38, 30, 22,
                              14, 6,  64, 56, 48, 40, 32, 24, 16, 8,  57, 49, 41, 33, 25, 17, 9,  1,  59, 51, 43, 35,
                              27, 19, 11, 3,  61, 53, 45, 37, 29, 21, 13, 5,  63, 55, 47, 39, 31, 23, 15, 7};
const std::uint8_t kFP[64] = {40, 8,  48, 16, 56, 24, 64, 32, 39, 7,  47, 15, 55, 23, 63, 31, 38, 6,  46, 14, 54, 22,
                              62, 30, 37, 5,  45, 13, 53, 21, 61, 29, 36, 4,  44, 12, 52, 20, 60, 28, 35, 3,  43, 11,
                              51, 19, 59, 27, 34, 2,  42, 10, 50, 18, 58, 26, 33, 1,  41, 9,  49, 17, 57, 25};
const std::uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                             12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                             22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
const std::uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                             2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
const std::uint8_t kPC1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18, 10, 2,  59, 51, 43,
                               35, 27, 19, 11, 3,  60, 52, 44, 36, 63, 55, 47, 39, 31, 23, 15, 7,  62, 54,
                               46, 38, 30, 22, 14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
const std::uint8_t kPC2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                               26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                               51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
// Left shifts per round. They add up to 28, the width of each key half, so after the last round
// both halves are back where they started.
const std::uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
const std::uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8, 14, 6,  11, 3,  4, 9, 7, 2,  13, 12, 0, 5, 10, 3,  13, 4,  7, 15, 2,  8, 14, 12, 0, 1, 10, 6, 9, 11, 5,
     0,  14, 7, 11, 10, 4,  13, 1, 5, 8, 12, 6,  9,  3, 2, 15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6, 7, 12, 0, 5, 14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0, 8, 13, 3,  12, 9, 7, 5, 10, 6, 1, 13, 0,  11, 7, 4, 9, 1,  10, 14, 3, 5, 12, 2,  15, 8, 6,
     1, 4,  11, 13, 12, 3, 7, 14, 10, 15, 6, 8, 0, 5,  9, 2, 6,  11, 13, 8, 1, 4, 10, 7,  9,  5, 0, 15, 14, 2,  3, 12},
    {13, 2, 8, 4, 6,  15, 11, 1, 10, 9,  3,  14, 5, 0, 12, 7, 1, 15, 13, 8, 10, 3, 7,  4,  12, 5, 6, 11, 0, 14, 9, 2, 7,
     11, 4, 1, 9, 12, 14, 2,  0, 6,  10, 13, 15, 3, 5, 8,  2, 1, 14, 7,  4, 10, 8, 13, 15, 12, 9, 0, 3,  5, 6,  11}};

// Bits numbered from 1 at the most significant end of a `width`-bit value.
std::uint64_t Permute(std::uint64_t in, int width, const std::uint8_t* table, int count) {
    // The first table entry ends up at the top of the result: from the 4-bit value 1000, the table
    // {4, 1} takes bit 4 (0), then bit 1 (1), and gives 01. Entries must lie between 1 and width.
    std::uint64_t out = 0;
    for (int i = 0; i < count; ++i) out = out << 1 | ((in >> (width - table[i])) & 1);
    return out;
}

struct DesSchedule {
    std::uint64_t keys[16];  // 48 bits each
};

void MakeSchedule(const std::uint8_t key[8], DesSchedule* out) {
    std::uint64_t k = 0;
    for (int i = 0; i < 8; ++i) k = k << 8 | key[i];
    const std::uint64_t cd = Permute(k, 64, kPC1, 56);
    std::uint32_t c = static_cast<std::uint32_t>(cd >> 28) & 0x0FFFFFFF,
                  d = static_cast<std::uint32_t>(cd) & 0x0FFFFFFF;
    for (int round = 0; round < 16; ++round) {
        for (int s = 0; s < kShifts[round]; ++s) {
            // Rotates within 28 bits: the top bit comes back at the bottom and the mask removes
            // what moved past bit 27, so 0x8000000 becomes 1.
            c = ((c << 1) | (c >> 27)) & 0x0FFFFFFF;
            d = ((d << 1) | (d >> 27)) & 0x0FFFFFFF;
        }
        out->keys[round] = Permute(static_cast<std::uint64_t>(c) << 28 | d, 56, kPC2, 48);
    }
}

std::uint32_t Feistel(std::uint32_t r, std::uint64_t key) {
    const std::uint64_t x = Permute(r, 32, kE, 48) ^ key;
    std::uint32_t s = 0;
    for (int i = 0; i < 8; ++i) {
        const unsigned six = static_cast<unsigned>(x >> (42 - 6 * i)) & 63;
        // The outer two of the six bits choose the row and the inner four the column. For 27
        // (011011) that is row 1, column 13, hence entry 29 of the box.
        const unsigned row = (six >> 4 & 2) | (six & 1), column = six >> 1 & 15;
        s = s << 4 | kS[i][row * 16 + column];
    }
    return static_cast<std::uint32_t>(Permute(s, 32, kP, 32));
}

// Reads all of in before it writes out, so both may be the same buffer, as DesCryptBlocksWithKey
// has it.
void CryptBlock(const DesSchedule& schedule, const std::uint8_t in[8], std::uint8_t out[8], bool decipher) {
    std::uint64_t block = 0;
    for (int i = 0; i < 8; ++i) block = block << 8 | in[i];
    block = Permute(block, 64, kIP, 64);
    std::uint32_t l = static_cast<std::uint32_t>(block >> 32), r = static_cast<std::uint32_t>(block);
    for (int round = 0; round < 16; ++round) {
        const std::uint32_t next = l ^ Feistel(r, schedule.keys[decipher ? 15 - round : round]);
        l = r;
        r = next;
    }
    // The halves go in swapped, which undoes the last round's exchange; without that, running the
    // rounds with reversed keys would not restore the block.
    block = Permute(static_cast<std::uint64_t>(r) << 32 | l, 64, kFP, 64);
    for (int i = 7; i >= 0; --i, block >>= 8) out[i] = static_cast<std::uint8_t>(block);
}

// --- drives

class SystemDrives final : public DriveSeam {
public:
    DWORD LogicalDrives() override { return GetLogicalDrives(); }
    UINT DriveType(const wchar_t* root) override { return GetDriveTypeW(root); }
    bool VolumeInfo(const wchar_t* root, DWORD* flags, std::wstring* fileSystem) override {
        wchar_t name[MAX_PATH + 1] = {};
        DWORD serial = 0, maxComponent = 0;
        if (!GetVolumeInformationW(root, nullptr, 0, &serial, &maxComponent, flags, name, MAX_PATH + 1)) return false;
        *fileSystem = name;
        return true;
    }
    bool FreeSpace(const wchar_t* root, std::uint64_t* freeBytes, std::uint64_t* totalBytes) override {
        ULARGE_INTEGER available, total, totalFree;
        // The size passed on is the free space of the whole volume, not available, which is what a
        // disk quota leaves to the calling user.
        if (!GetDiskFreeSpaceExW(root, &available, &total, &totalFree)) return false;
        *freeBytes = totalFree.QuadPart;
        *totalBytes = total.QuadPart;
        return true;
    }
};

SystemDrives g_systemDrives;
// Never null: SetDriveSeam turns a null into the system's drives, so Drives can dereference it
// unchecked.
DriveSeam* g_drives = &g_systemDrives;

}  // namespace

void Md5Init(Md5Context* context) {
    wldigest::Md5Start(context->state);
    context->bits[0] = context->bits[1] = 0;
}

// The count comes first here and last in Sha1Update. A null context, or null bytes with a nonzero
// count, is ignored without any sign to the caller.
void Md5Update(unsigned count, Md5Context* context, const void* bytes) {
    if (!context || (!bytes && count)) return;
    Feed(wldigest::Md5Sink, context->state, context->bits, context->block, bytes, count);
}

void Md5Final(Md5Context* context, std::uint8_t digest[16]) {
    Pad(wldigest::Md5Sink, context->state, context->bits, context->block, false);
    wldigest::Md5Output(context->state, digest);
    // The wipe must follow Md5Output, which reads the state, and the start values must follow the
    // wipe, or a reused context would begin from zeros.
    SecureZeroMemory(context, sizeof *context);
    Md5Init(context);
}

void Md5Digest(std::uint8_t digest[16], const void* bytes, unsigned count) {
    Md5Context context;
    Md5Init(&context);
    Md5Update(count, &context, bytes);
    Md5Final(&context, digest);
}

void Sha1Init(Sha1Context* context) {
    wldigest::Sha1Start(context->state);
    context->bits[0] = context->bits[1] = 0;
}

void Sha1Update(Sha1Context* context, const void* bytes, unsigned count) {
    if (!context || (!bytes && count)) return;
    Feed(wldigest::Sha1Sink, context->state, context->bits, context->block, bytes, count);
}

void Sha1Final(Sha1Context* context, std::uint8_t digest[20]) {
    Pad(wldigest::Sha1Sink, context->state, context->bits, context->block, true);
    wldigest::Sha1Output(context->state, digest);
    // HmacSha1 counts on the restart after this wipe: its outer pass calls no Sha1Init of its own.
    SecureZeroMemory(context, sizeof *context);
    Sha1Init(context);
}

HmacSha1Object::HmacSha1Object() { Sha1Init(&sha_); }

HmacSha1Object::~HmacSha1Object() {
    // inner_ still holds the XORed key block and the message of the last HmacSha1 call, so it is
    // cleared before its memory is released.
    if (!inner_.empty()) SecureZeroMemory(inner_.data(), inner_.size());
    SecureZeroMemory(&sha_, sizeof sha_);
    Sha1Init(&sha_);
}

// Hashes the key block XORed with 0x36 followed by the message, then the key block XORed with 0x5C
// followed by that digest. Bad arguments return early and leave digest unwritten, with no error to
// the caller.
void HmacSha1(unsigned keyLength, const std::uint8_t* key, HmacSha1Object* object, const std::uint8_t* message,
              unsigned messageLength, std::uint8_t digest[20]) {
    if (!object || !digest || (!key && keyLength) || (!message && messageLength)) return;
    std::uint8_t block[64] = {};
    // An 80-byte key becomes its 20-byte digest followed by 44 zeros; one of 64 bytes is used as
    // it is.
    if (keyLength > 64) {
        Sha1Init(&object->sha_);
        Sha1Update(&object->sha_, key, keyLength);
        Sha1Final(&object->sha_, block);
    } else if (keyLength) {
        memcpy(block, key, keyLength);
    }
    object->inner_.assign(64 + messageLength, 0);
    for (int i = 0; i < 64; ++i) object->inner_[i] = block[i] ^ 0x36;
    if (messageLength) memcpy(object->inner_.data() + 64, message, messageLength);
    std::uint8_t innerDigest[20];
    Sha1Init(&object->sha_);
    Sha1Update(&object->sha_, object->inner_.data(), static_cast<unsigned>(object->inner_.size()));
    Sha1Final(&object->sha_, innerDigest);
    std::uint8_t outer[84];
    for (int i = 0; i < 64; ++i) outer[i] = block[i] ^ 0x5C;
    memcpy(outer + 64, innerDigest, 20);
    Sha1Update(&object->sha_, outer, sizeof outer);
    Sha1Final(&object->sha_, digest);
    SecureZeroMemory(block, sizeof block);
    SecureZeroMemory(outer, sizeof outer);
}

void DesBlock(const std::uint8_t key[8], const std::uint8_t in[8], std::uint8_t out[8], bool decipher) {
    DesSchedule schedule;
    MakeSchedule(key, &schedule);
    CryptBlock(schedule, in, out, decipher);
    SecureZeroMemory(&schedule, sizeof schedule);
}

int DesEncryptToHex(const char* text, unsigned textLength, const char* keyText, char* output, unsigned* capacity) {
    if (!text || !output || !capacity || !keyText) return 0;
    if (textLength > 256) return 0;
    if (textLength == 0) return 0;  // no block to encipher
    // Rounds up without a remainder test: 1 to 8 bytes give one block, 9 give two, 256 give 32. A
    // length of 0 would wrap here, hence the return above.
    const unsigned blocks = (textLength - 1) / 8 + 1;
    // The last test is the strictest and covers the other two: 9 bytes of text need 2 * 16 + 1 =
    // 33 characters.
    if (*capacity < 2 * textLength || *capacity < 17 || *capacity < blocks * 16 + 1) return 0;
    // Clears all of *capacity, so that number must not exceed the real buffer. text and keyText
    // are read after this and must not overlap output. A refused key leaves output zeroed, while
    // the refusals above leave it untouched.
    memset(output, 0, *capacity);
    // The key: exactly 16 hexadecimal digits (either case).
    if (strlen(keyText) != 16) return 0;
    std::uint8_t key[8];
    for (int i = 0; i < 8; ++i) {
        unsigned value = 0;
        for (int j = 0; j < 2; ++j) {
            const char c = keyText[i * 2 + j];
            unsigned digit;
            if (c >= '0' && c <= '9')
                digit = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                digit = static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                digit = static_cast<unsigned>(c - 'A' + 10);
            else
                return 0;
            value = value << 4 | digit;
        }
        key[i] = static_cast<std::uint8_t>(value);
    }
    // The eight spare zeros pad the last block and keep its read inside the vector: 9 bytes of
    // text give 17, and the second block reads bytes 8 to 15.
    std::vector<std::uint8_t> work(textLength + 8, 0);
    // Copying ends at a NUL, but the number of blocks follows textLength: "abc" with a length of
    // 10 still gives two blocks, the second all zeros.
    memcpy(work.data(), text, strnlen(text, textLength));
    DesSchedule schedule;
    MakeSchedule(key, &schedule);
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned b = 0; b < blocks; ++b) {
        std::uint8_t cipher[8];
        CryptBlock(schedule, &work[b * 8], cipher, false);
        for (int i = 0; i < 8; ++i) {
            output[b * 16 + i * 2] = kHex[cipher[i] >> 4];
            output[b * 16 + i * 2 + 1] = kHex[cipher[i] & 15];
        }
    }
    SecureZeroMemory(&schedule, sizeof schedule);
    SecureZeroMemory(key, sizeof key);
    SecureZeroMemory(work.data(), work.size());
    output[blocks * 16] = '\0';
    *capacity = blocks * 16;
    return 1;
}

int DesCryptBlocksWithKey(const std::uint8_t key[8], unsigned length, std::uint8_t* buffer, int direction) {
    // Drops the odd bytes at the end: 20 becomes 16, and anything below 8 becomes 0 and is
    // refused.
    const unsigned whole = length & ~7u;
    if (!key || !buffer || whole == 0) return 0;
    DesSchedule schedule;
    MakeSchedule(key, &schedule);
    // Only 1 deciphers; any other direction enciphers.
    for (unsigned at = 0; at < whole; at += 8) CryptBlock(schedule, buffer + at, buffer + at, direction == 1);
    SecureZeroMemory(&schedule, sizeof schedule);
    return 1;
}

int DesCryptBlocks(unsigned length, std::uint8_t* buffer, int direction) {
    std::wstring secret;
    if (!ReadServiceSecret(L"Login", L"RecordKey", &secret) || secret.size() < 8) return 0;
    std::uint8_t key[8];
    for (int i = 0; i < 8; ++i) key[i] = static_cast<std::uint8_t>(secret[i]);
    WipeSecret(&secret);
    const int done = DesCryptBlocksWithKey(key, length, buffer, direction);
    SecureZeroMemory(key, sizeof key);
    return done;
}

DriveSeam& Drives() { return *g_drives; }
void SetDriveSeam(DriveSeam* seam) { g_drives = seam ? seam : &g_systemDrives; }

// Adds to whatever list holds without clearing it. The drive type is tested before the volume
// data, so VolumeInfo is asked only about fixed drives.
void EnumFixedDrives(std::vector<FixedDriveInfo>* list) {
    if (!list) return;
    DriveSeam& drives = Drives();
    const DWORD mask = drives.LogicalDrives();
    for (int letter = 0; letter < 26; ++letter) {
        if (!(mask & (1u << letter))) continue;
        const wchar_t root[4] = {static_cast<wchar_t>(L'A' + letter), L':', L'\\', L'\0'};
        if (drives.DriveType(root) != DRIVE_FIXED) continue;
        DWORD flags = 0;
        std::wstring fileSystem;
        if (!drives.VolumeInfo(root, &flags, &fileSystem) || (flags & FILE_READ_ONLY_VOLUME)) continue;
        if (_wcsicmp(fileSystem.c_str(), L"NTFS") != 0 && _wcsicmp(fileSystem.c_str(), L"FAT32") != 0) continue;
        FixedDriveInfo info = {{root[0], L':', L'\0'}, 0, 0};
        // The result is not looked at: when the query fails and writes nothing, the drive is still
        // listed, with both sizes at the zeros set above.
        drives.FreeSpace(root, &info.freeBytes, &info.totalBytes);
        list->push_back(info);
    }
}

}  // namespace gryd
