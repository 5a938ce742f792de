// The typed field groups record format: layout, split packing and refusal of damaged input.
#include "p2s_fields.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using p2s::TypedFieldGroups;

std::vector<uint8_t> PackAll(TypedFieldGroups& g, uint32_t capacity, int* rc) {
    std::vector<uint8_t> buf(capacity, 0xCC);
    // Goes in as the capacity and comes back as the number of bytes written, to which the buffer
    // is then cut.
    uint32_t len = capacity;
    *rc = g.Pack(buf.data(), &len);
    buf.resize(len);
    return buf;
}

TEST(TypedFieldGroups, PacksGroupsInTypeOrderLittleEndianAndReadsThemBack) {
    TypedFieldGroups g;
    // Added first although its group comes last on the wire, so the order of the groups cannot
    // come from the order of the calls.
    g.AddText(514, "ab");
    g.AddU32(258, 0x01020304);
    g.AddU8(256, 7);
    g.AddU8(256, 8);  // keys may repeat; insertion order is kept
    const uint8_t id[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    g.AddU128(520, id);
    g.AddU64(260, 0x1122334455667788ull);
    g.AddU16(545, 0xBEEF);
    int rc = 0;
    std::vector<uint8_t> wire = PackAll(g, 1400, &rc);
    ASSERT_EQ(rc, TypedFieldGroups::kDone);
    EXPECT_TRUE(g.Empty());  // written entries leave the container
    // A group is a 16-bit type and a 16-bit count, then its entries with a 16-bit key before the
    // value, low byte first throughout. Key 256 is 00 01 and key 545 (0x0221) is 21 02.
    const std::vector<uint8_t> head = {1, 0, 2, 0, 0x00, 0x01, 7, 0x00, 0x01, 8,
                                       2, 0, 1, 0, 0x21, 0x02, 0xEF, 0xBE,
                                       3, 0, 1, 0, 0x02, 0x01, 4, 3, 2, 1};
    ASSERT_GE(wire.size(), head.size());
    EXPECT_EQ(std::vector<uint8_t>(wire.begin(), wire.begin() + head.size()), head);
    // With 4 bytes of header per group: two 3-byte entries make 10, then 4 + 4, 4 + 6, 4 + 10 and
    // 4 + 18, and the text is 4 + 2 for the key + 2 for the length + 2 characters.
    EXPECT_EQ(wire.size(), 10u + 8 + 10 + 14 + 22 + 10);
    const std::vector<uint8_t> tail = {16, 0, 1, 0, 0x02, 0x02, 2, 0, 'a', 'b'};
    EXPECT_EQ(std::vector<uint8_t>(wire.end() - tail.size(), wire.end()), tail);

    TypedFieldGroups back;
    ASSERT_EQ(back.Unpack(wire.data(), static_cast<uint32_t>(wire.size())), TypedFieldGroups::kDone);
    ASSERT_EQ(back.u8().size(), 2u);
    EXPECT_EQ(back.u8()[1].second, 8);
    EXPECT_EQ(back.u16()[0].second, 0xBEEF);
    EXPECT_EQ(back.u32()[0].second, 0x01020304u);
    EXPECT_EQ(back.u64()[0].second, 0x1122334455667788ull);
    EXPECT_EQ(back.u128()[0].second[15], 15);
    EXPECT_EQ(back.bytes()[0].first, 514);
    EXPECT_EQ(back.bytes()[0].second, "ab");
}

TEST(TypedFieldGroups, AFullBufferKeepsTheRestForTheNextPack) {
    TypedFieldGroups g;
    for (uint16_t k = 0; k < 300; ++k) g.AddU64(k, k * 3ull);
    g.AddText(900, "tail");
    // Unpack adds to what the container holds, so this one collects the entries of the successive
    // packets.
    TypedFieldGroups back;
    int rc = 0, packets = 0;
    do {
        std::vector<uint8_t> wire = PackAll(g, 1400, &rc);
        ASSERT_LE(wire.size(), 1400u);
        ASSERT_NE(rc, TypedFieldGroups::kBadArguments);
        // every packet is a complete record on its own
        ASSERT_EQ(back.Unpack(wire.data(), static_cast<uint32_t>(wire.size())), TypedFieldGroups::kDone);
        ++packets;
    } while (rc == TypedFieldGroups::kFull && packets < 10);
    EXPECT_EQ(rc, TypedFieldGroups::kDone);
    // At most 139 entries fit behind a 4-byte header (1,394 bytes), so two packets carry no more
    // than 278 of the 300 and the rest goes into a third with the text.
    EXPECT_EQ(packets, 3);  // 300 x 10 bytes + headers over 1,400-byte packets
    ASSERT_EQ(back.u64().size(), 300u);
    for (size_t i = 0; i < back.u64().size(); ++i) ASSERT_EQ(back.u64()[i].second, i * 3);
    EXPECT_EQ(back.bytes().at(0).second, "tail");

    TypedFieldGroups small;
    small.AddU32(1, 1);
    std::vector<uint8_t> three(3);
    uint32_t len = 3;
    // Three bytes cannot hold even a group header, which counts as full with nothing written. A
    // capacity of zero is an argument error instead.
    EXPECT_EQ(small.Pack(three.data(), &len), TypedFieldGroups::kFull);
    EXPECT_EQ(len, 0u);
    len = 0;
    EXPECT_EQ(small.Pack(three.data(), &len), TypedFieldGroups::kBadArguments);
    EXPECT_EQ(small.Pack(nullptr, &len), TypedFieldGroups::kBadArguments);
}

TEST(TypedFieldGroups, DamagedInputIsRefusedKeepingWhatWasRead) {
    struct Case {
        const char* what;
        std::vector<uint8_t> wire;
        int rc;
        // The number of 8-bit entries that must remain after the call. In the second case the
        // header promises two entries and one is present, so that one stays although the call
        // fails.
        size_t u8s;
    } cases[] = {
        {"unknown group type", {6, 0, 1, 0, 1, 0, 1}, TypedFieldGroups::kMalformed, 0},
        {"count beyond the buffer", {1, 0, 2, 0, 1, 0, 9}, TypedFieldGroups::kMalformed, 1},
        {"short header after a group", {1, 0, 1, 0, 1, 0, 9, 3, 0}, TypedFieldGroups::kMalformed, 1},
        {"length prefix beyond the buffer", {16, 0, 1, 0, 1, 0, 9, 0, 'x'}, TypedFieldGroups::kMalformed, 0},
        {"empty group", {1, 0, 0, 0}, TypedFieldGroups::kDone, 0},
    };
    for (const Case& c : cases) {
        TypedFieldGroups g;
        EXPECT_EQ(g.Unpack(c.wire.data(), static_cast<uint32_t>(c.wire.size())), c.rc) << c.what;
        EXPECT_EQ(g.u8().size(), c.u8s) << c.what;
    }
    // a length-prefixed value longer than 1,499 bytes is refused even when it is all there
    std::vector<uint8_t> big = {16, 0, 1, 0, 1, 0, 0xDC, 0x05};
    // The prefix DC 05 is 0x05DC, or 1500, and exactly that many bytes follow. The refusal
    // therefore comes from the length limit and not from a short buffer.
    big.resize(big.size() + 1500, 'z');
    TypedFieldGroups g;
    EXPECT_EQ(g.Unpack(big.data(), static_cast<uint32_t>(big.size())), TypedFieldGroups::kMalformed);
    EXPECT_EQ(g.Unpack(nullptr, 4), TypedFieldGroups::kBadArguments);
    EXPECT_EQ(g.Unpack(big.data(), 0), TypedFieldGroups::kBadArguments);
}

}  // namespace
