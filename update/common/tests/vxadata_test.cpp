#include <gtest/gtest.h>

#include <cstring>

#include "zel/vxadata.h"

namespace {

using namespace ZELUP::Zel;

TEST(VxaHeader, NewHeaderHasFixedValuesAtTheirOffsets) {
    uint8_t b[kVxaHeaderSize];
    EncodeVxaHeader(NewVxaHeader(2), b);
    EXPECT_EQ(0, std::memcmp(b, "VXADATA\0\0\0", 10));
    EXPECT_EQ(GetU32(b + 10), 2u);
    EXPECT_EQ(GetU32(b + 14), 86u);
    EXPECT_EQ(GetU32(b + 18), 0x8000u);
    EXPECT_EQ(GetU32(b + 22), 1500u);
    for (size_t i = 26; i < kVxaHeaderSize; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
    // little-endian, not host order by accident
    EXPECT_EQ(b[18], 0x00);
    EXPECT_EQ(b[19], 0x80);
}

TEST(VxaHeader, DecodeRoundTripsAndRejectsForeignTags) {
    VxaHeader h = NewVxaHeader(1);
    h.entryCount = 7;
    h.tableCrc = 0xDEADBEEF;
    h.headerCrc = 0x01020304;
    uint8_t b[kVxaHeaderSize];
    EncodeVxaHeader(h, b);
    VxaHeader r;
    ASSERT_TRUE(DecodeVxaHeader(b, &r));
    EXPECT_EQ(r.version, 1u);
    EXPECT_EQ(r.entryCount, 7u);
    EXPECT_EQ(r.tableCrc, 0xDEADBEEFu);
    EXPECT_EQ(r.headerCrc, 0x01020304u);

    b[7] = 'X';  // padding must be NUL
    EXPECT_FALSE(DecodeVxaHeader(b, &r));
    b[7] = 0;
    b[0] = 'v';
    EXPECT_FALSE(DecodeVxaHeader(b, &r));
}

}  // namespace
