/*
 * Checks the byte layout of the VXA header: encoding must put each field at its fixed offset in
 * little-endian order, and decoding must give the same fields back and turn down a wrong tag.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zel/vxadata.h"

namespace {

using namespace ZELUP::Zel;

TEST(VxaHeader, NewHeaderHasFixedValuesAtTheirOffsets) {
    uint8_t b[kVxaHeaderSize];
    EncodeVxaHeader(NewVxaHeader(2), b);
    EXPECT_EQ(0, std::memcmp(b, "VXADATA\0\0\0", 10));
    // The numbers follow the ten tag bytes directly, four bytes each, so they lie at offsets that
    // are not multiples of four.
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

    // Only the seven letters count, in any case; what pads them to ten bytes does not.
    struct Case {
        const char* tag;
        bool accepted;
    };
    const Case cases[] = {
        {"VXADATA\0\0\0", true},  {"vxadata\0\0\0", true},   {"VxAdAtA\0\0\0", true},  {"VXADATAXYZ", true},
        {"VXADATB\0\0\0", false}, {"VXADAT\0\0\0\0", false}, {"WXADATA\0\0\0", false},
    };
    for (const Case& c : cases) {
        // The length is given because the tags contain nulls, which would otherwise cut the text
        // short.
        SCOPED_TRACE(std::string(c.tag, 10));
        // Only the tag is replaced; the rest stays a valid header, so the tag alone decides.
        std::memcpy(b, c.tag, kVxaTagSize);
        EXPECT_EQ(DecodeVxaHeader(b, &r), c.accepted);
    }
}

}  // namespace
