// The digest and cipher routines against their standards' test vectors, and the
// fixed-drive listing on a machine of the test's own.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "fake_drives.h"
#include "hash_routines.h"
#include "service_env.h"
#include "test_env.h"

namespace {

using namespace gryd;

// Lower-case digits, high half first, so 0xd4 gives "d4". The expected digests are compared as
// text and must use the same case.
std::string Hex(const std::uint8_t* bytes, size_t n) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) {
        out += kHex[bytes[i] >> 4];
        out += kHex[bytes[i] & 15];
    }
    return out;
}

// Reads two digits per byte, so "0e32" gives 0x0e and 0x32. An odd last digit is dropped, and a
// pair that does not start with a hexadecimal digit makes stoul throw.
std::vector<std::uint8_t> Bytes(const std::string& hex) {
    std::vector<std::uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

TEST(Md5, Rfc1321Suite) {
    const std::pair<std::string, const char*> suite[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    Md5Context context;
    Md5Init(&context);  // reused: Md5Final sets the initial values again
    for (const auto& c : suite) {
        std::uint8_t digest[16];
        Md5Digest(digest, c.first.data(), static_cast<unsigned>(c.first.size()));
        EXPECT_EQ(c.second, Hex(digest, 16)) << c.first;
        // In pieces of every size that crosses a block boundary differently.
        for (size_t piece : {1u, 7u, 63u, 64u}) {
            // MD5 works on 64-byte blocks. The 80-byte text in pieces of 63 arrives as 63 and 17,
            // so the second piece completes one block and leaves 16 bytes. For the empty text the
            // loop never runs and Md5Final works on the initial values alone. Note that the length
            // comes before the context here, unlike in Sha1Update.
            for (size_t at = 0; at < c.first.size(); at += piece)
                Md5Update(static_cast<unsigned>(std::min(piece, c.first.size() - at)), &context, c.first.data() + at);
            Md5Final(&context, digest);
            EXPECT_EQ(c.second, Hex(digest, 16)) << c.first << " in pieces of " << piece;
        }
    }
}

// Keys on both sides of the 64-byte block: those of 4, 20 and 25 bytes are padded with zeros,
// those of 80 bytes are first replaced by their SHA-1 digest. The truncation case is compared at
// its full 20 bytes.
TEST(HmacSha1, Rfc2202Cases) {
    struct Case {
        std::vector<std::uint8_t> key;
        std::string data;
        const char* digest;
    } cases[] = {
        {std::vector<std::uint8_t>(20, 0x0b), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00"},
        {{'J', 'e', 'f', 'e'}, "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {std::vector<std::uint8_t>(20, 0xaa), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {Bytes("0102030405060708090a0b0c0d0e0f10111213141516171819"), std::string(50, '\xcd'),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {std::vector<std::uint8_t>(20, 0x0c), "Test With Truncation", "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        {std::vector<std::uint8_t>(80, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
        {std::vector<std::uint8_t>(80, 0xaa),
         "Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data",
         "e8e99d0f45237d786d6bbaa7965c7808bbff1a91"},
    };
    HmacSha1Object object;  // one object for every call, as the signing code keeps it
    for (const Case& c : cases) {
        std::uint8_t digest[20];
        HmacSha1(static_cast<unsigned>(c.key.size()), c.key.data(), &object,
                 reinterpret_cast<const std::uint8_t*>(c.data.data()), static_cast<unsigned>(c.data.size()), digest);
        EXPECT_EQ(c.digest, Hex(digest, 20)) << c.data;
    }
}

// 65 bytes is the shortest key longer than a block. HMAC replaces such a key with its 20-byte
// digest, so signing with the key and signing with its digest must agree.
TEST(HmacSha1, LongKeyEqualsItsDigest) {
    std::vector<std::uint8_t> key(65);
    // The values wrap at 256 (i = 37 gives 260, stored as 4), but no two of the 65 are equal, so a
    // lost or misplaced byte would alter the digest.
    for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 1);
    Sha1Context sha;
    Sha1Init(&sha);
    Sha1Update(&sha, key.data(), 65);
    std::uint8_t keyDigest[20];
    Sha1Final(&sha, keyDigest);
    const std::string message = "GET&http%3A%2F%2F127.0.0.1%2F&a%3D1";
    const auto* m = reinterpret_cast<const std::uint8_t*>(message.data());
    HmacSha1Object object;
    std::uint8_t a[20], b[20];
    HmacSha1(65, key.data(), &object, m, static_cast<unsigned>(message.size()), a);
    HmacSha1(20, keyDigest, &object, m, static_cast<unsigned>(message.size()), b);
    EXPECT_EQ(Hex(a, 20), Hex(b, 20));
}

TEST(Des, KnownAnswers) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
    } cases[] = {
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0e329232ea6d0d73", "8787878787878787", "0000000000000000"},
        {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},  // "Now is t"
    };
    for (const Case& c : cases) {
        const auto key = Bytes(c.key), plain = Bytes(c.plain);
        std::uint8_t out[8], back[8];
        // The last argument picks the direction: false enciphers, true deciphers. The second call
        // takes the first one's output and must give the plain block back.
        DesBlock(key.data(), plain.data(), out, false);
        EXPECT_EQ(c.cipher, Hex(out, 8)) << c.key;
        DesBlock(key.data(), out, back, true);
        EXPECT_EQ(c.plain, Hex(back, 8)) << c.key;
    }
}

TEST(DesEncryptToHex, BlocksDigitsAndRefusals) {
    // `capacity` goes in as the room in the buffer and comes back as `written`: the number of
    // digits without the terminator on success, the unchanged capacity on refusal. Text is padded
    // to whole 8-byte blocks with two digits per byte, so 5 characters give 16 digits and need 17
    // places, and 9 give 32 and need 33.
    struct Case {
        const char* text;
        unsigned length;
        const char* key;
        unsigned capacity;
        int result;
        unsigned written;
    } cases[] = {
        {"abcde", 5, "133457799BBCDFF1", 64, 1, 16},
        {"abcdefgh", 8, "133457799bbcdff1", 64, 1, 16},  // either case of the key
        {"abcdefghi", 9, "133457799BBCDFF1", 64, 1, 32},
        {"abcde", 5, "133457799BBCDFF", 64, 0, 64},       // 15 digits
        {"abcde", 5, "133457799BBCDFF1", 16, 0, 16},      // no room for the terminator
        {"abcdefghi", 9, "133457799BBCDFF1", 32, 0, 32},  // 32 digits and no terminator
        {"", 0, "133457799BBCDFF1", 64, 0, 64},           // nothing to encipher
        {"abcde", 5, "13345779GBBCDFF1", 64, 0, 64},      // not hexadecimal
    };
    for (const Case& c : cases) {
        // As large as the largest capacity in the table; a case offering more would need a larger
        // buffer.
        char out[64];
        unsigned capacity = c.capacity;
        EXPECT_EQ(c.result, DesEncryptToHex(c.text, c.length, c.key, out, &capacity)) << c.text << " " << c.key;
        EXPECT_EQ(c.written, capacity) << c.text << " " << c.key;
        // After a refusal the buffer may hold no terminated text, so its length is taken only on
        // success.
        if (c.result) {
            EXPECT_EQ(c.written, strlen(out));
        }
    }
    // The first block is the cipher of the zero-padded text; "0123456789ABCDEF" under the
    // known-answer key gives the known answer, as upper-case digits.
    const char plain[] = "\x01\x23\x45\x67\x89\xab\xcd\xef";
    char out[40];
    unsigned capacity = sizeof out;
    ASSERT_EQ(1, DesEncryptToHex(plain, 8, "133457799BBCDFF1", out, &capacity));
    EXPECT_STREQ("85E813540F0AB405", out);
    std::string longText(257, 'x');
    // Set again because the successful call above left 16 in it. 257 characters would pad to 264
    // bytes and need 528 digits, far more than the 40 places here.
    capacity = sizeof out;
    EXPECT_EQ(0, DesEncryptToHex(longText.c_str(), 257, "133457799BBCDFF1", out, &capacity));
    EXPECT_EQ(0, DesEncryptToHex(nullptr, 5, "133457799BBCDFF1", out, &capacity));
}

TEST(DesCryptBlocks, WholeBlocksInPlaceWithTheSecretsFileKey) {
    wltest::TempFolder library;
    ASSERT_FALSE(library.path().empty());
    SetLibraryFolderOverride(library.path());
    // Without a secrets file there is no key: nothing is touched.
    std::uint8_t buffer[14];
    // 14 bytes make one whole block and a tail of 6, and the values all differ, so any byte that
    // is changed or moved shows.
    for (int i = 0; i < 14; ++i) buffer[i] = static_cast<std::uint8_t>(i + 1);
    // The routine works in place, so a copy is needed to compare with.
    const std::vector<std::uint8_t> original(buffer, buffer + 14);
    EXPECT_EQ(0, DesCryptBlocks(14, buffer, 0));
    EXPECT_EQ(original, std::vector<std::uint8_t>(buffer, buffer + 14));

    // Written only after the first call has failed, so the next call also shows that a missing key
    // is looked for again.
    ASSERT_TRUE(wltest::WriteWholeFile(library.Path(L"gryd_secrets.ini"), "[Login]\r\nRecordKey=k3y4test\r\n"));
    EXPECT_EQ(1, DesCryptBlocks(14, buffer, 0));
    std::uint8_t expected[8];
    // The eight characters of the value serve as the key bytes just as they stand, not as
    // hexadecimal digits as in DesEncryptToHex.
    DesBlock(reinterpret_cast<const std::uint8_t*>("k3y4test"), original.data(), expected, false);
    EXPECT_EQ(0, memcmp(expected, buffer, 8));                 // the first block enciphered
    EXPECT_EQ(0, memcmp(original.data() + 8, buffer + 8, 6));  // the tail as it was
    // A last argument of 1 deciphers: the first block comes back and the tail is again left alone.
    EXPECT_EQ(1, DesCryptBlocks(14, buffer, 1));
    EXPECT_EQ(original, std::vector<std::uint8_t>(buffer, buffer + 14));
    // Fewer than 8 bytes hold no whole block, so the call returns 0 and changes nothing even
    // though the key is there.
    EXPECT_EQ(0, DesCryptBlocks(7, buffer, 0));
    EXPECT_EQ(original, std::vector<std::uint8_t>(buffer, buffer + 14));
    SetLibraryFolderOverride(L"");
}

TEST(EnumFixedDrives, KeepsFixedWritableNtfsAndFat32InLetterOrder) {
    {
        // Only C and F pass. D is removable, E is read-only, G has plain FAT, and H is a CD drive
        // with a file system that does not count. F's lower-case "fat32" shows that case is
        // ignored. The braces end this machine before the next one is set up, since its destructor
        // clears the drive seam.
        grydtest::FakeDrives machine({{L'C', {DRIVE_FIXED, 0, L"NTFS", 100}},
                                      {L'D', {DRIVE_REMOVABLE, 0, L"NTFS", 200}},
                                      {L'E', {DRIVE_FIXED, FILE_READ_ONLY_VOLUME, L"NTFS", 300}},
                                      {L'F', {DRIVE_FIXED, 0, L"fat32", 400}},
                                      {L'G', {DRIVE_FIXED, 0, L"FAT", 500}},
                                      {L'H', {DRIVE_CDROM, 0, L"CDFS", 600}}});
        std::vector<FixedDriveInfo> list;
        EnumFixedDrives(&list);
        ASSERT_EQ(2u, list.size());
        EXPECT_STREQ(L"C:", list[0].drive);
        EXPECT_EQ(100u, list[0].freeBytes);
        // FakeDrives reports twice the free bytes as the total, so 100 free gives 200.
        EXPECT_EQ(200u, list[0].totalBytes);
        EXPECT_STREQ(L"F:", list[1].drive);
    }
    {
        // A fixed, writable drive whose file system is neither of the two accepted leaves the list
        // empty.
        grydtest::FakeDrives machine({{L'C', {DRIVE_FIXED, 0, L"exFAT", 100}}});
        std::vector<FixedDriveInfo> list;
        EnumFixedDrives(&list);
        EXPECT_TRUE(list.empty());
    }
}

}  // namespace
