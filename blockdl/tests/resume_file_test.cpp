/*
 * Checks the block layout of a download and the saved state that lets a stopped one go on. One
 * test compares MakeBlockLayout with ranges written out by hand. The others fill a TaskRecord and
 * BlockData values, encode them, and check either the bytes or what decoding gives back. The
 * damage test overwrites one field at a time by its offset in a good file, so its offsets must
 * follow the layout that the 194-byte test pins down. The last test goes through real files in a
 * temporary folder.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "dl_test_support.h"
#include "resume_file.h"
#include "zel/vxadata.h"

namespace {

using namespace zeldl;
using ZELUP::Zel::GetU32;

struct LayoutCase {
    int32_t size, n;
    std::vector<BlockRange> blocks;
};

TEST(BlockLayout, CutsTheFileAsTheRangeRequestsExpect) {
    // With several blocks, an end is the offset of the block's last byte, and the blocks before
    // the last hold size / n + 1 bytes: 100 / 3 gives 33, so two blocks take 34 bytes and the last
    // takes 32. A single block ends at the size itself, as 5000 does.
    const LayoutCase cases[] = {
        {10485760, 2, {{0, 5242880}, {5242881, 10485759}}},
        {100, 3, {{0, 33}, {34, 67}, {68, 99}}},
        {7, 2, {{0, 3}, {4, 6}}},
        {5000, 1, {{0, 5000}}},
        {1, 2, {{0, 1}}},  // blocks of one byte would read as "end unknown"
        {2, 2, {{0, 2}}},  // a single range is the one-block layout
    };
    for (const auto& c : cases) {
        auto got = MakeBlockLayout(c.size, c.n, true);
        ASSERT_EQ(got.size(), c.blocks.size()) << "S=" << c.size << " N=" << c.n;
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].start, c.blocks[i].start) << "S=" << c.size << " block " << i;
            EXPECT_EQ(got[i].end, c.blocks[i].end) << "S=" << c.size << " block " << i;
        }
    }
    auto capped = MakeBlockLayout(104857600, 2, true);
    ASSERT_EQ(capped.size(), 10u);
    // Two blocks were asked for, but 104857600 bytes come back as ten, because no block may exceed
    // 10485760 bytes.
    for (size_t i = 0; i < capped.size(); ++i) EXPECT_EQ(capped[i].end - capped[i].start + 1, 10485760);
    auto plain = MakeBlockLayout(10485760, 4, false);  // a 200 answer: no ranges
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].end, 10485760);
}

TEST(ResumeStateFile, OneConnectionStoppedAfter1000BytesGives194Bytes) {
    TaskRecord t;
    t.ranges = 1;
    t.size = 5000;
    t.statusSeen = 1;
    t.closeSeen = 1;
    BlockData b;
    b.flushed = b.position = 1000;
    b.end = 5000;
    std::string bytes = EncodeResumeState(t, {b});
    // 170 bytes stand before the block records and a record takes 24, so one block gives 170 + 24
    // = 194.
    ASSERT_EQ(bytes.size(), 194u);
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    EXPECT_EQ(0, std::memcmp(p, "VXADATA\0\0\0", 10));
    EXPECT_EQ(GetU32(p + 10), 2u);
    EXPECT_EQ(GetU32(p + 14), 86u);
    EXPECT_EQ(GetU32(p + 18), 0x8000u);
    EXPECT_EQ(GetU32(p + 22), 1500u);
    EXPECT_EQ(GetU32(p + 86), 1u);
    EXPECT_EQ(GetU32(p + 90), 1u);
    EXPECT_EQ(GetU32(p + 94), 5000u);
    for (int i = 98; i < 154; ++i) ASSERT_EQ(p[i], 0) << i;  // the two text areas
    EXPECT_EQ(GetU32(p + 154), 1u);
    EXPECT_EQ(GetU32(p + 162), 1u);
    // Six fields of four bytes from offset 170; index, start, flushed and end lie at 0, 4, 8 and
    // 16 within a record, which the damage table below relies on.
    const uint32_t block[] = {0, 0, 1000, 1000, 5000, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(GetU32(p + 170 + 4 * i), block[i]) << "field " << i;

    TaskRecord rt;
    std::vector<BlockData> rb;
    ASSERT_TRUE(DecodeResumeState(bytes, &rt, &rb));
    EXPECT_EQ(rt.size, 5000);
    ASSERT_EQ(rb.size(), 1u);
    EXPECT_EQ(rb[0].position, 1000);
}

// Two blocks, 0 to 49 and 50 to 99, cover a file of 100 bytes. The first is marked as running so
// that a test can see decoding clear the mark.
std::string TwoBlockFile(int32_t flushed0, int32_t position0) {
    TaskRecord t;
    t.ranges = 1;
    t.size = 100;
    t.closeSeen = 1;
    BlockData a, b;
    a.flushed = flushed0;
    a.position = position0;
    a.end = 49;
    a.running = 1;
    b.index = 1;
    b.start = b.flushed = b.position = 50;
    b.end = 99;
    return EncodeResumeState(t, {a, b});
}

TEST(ResumeStateFile, BlocksContinueFromTheirFlushedOffset) {
    TaskRecord t;
    std::vector<BlockData> b;
    ASSERT_TRUE(DecodeResumeState(TwoBlockFile(20, 35), &t, &b));
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].position, 20) << "buffered bytes past the flushed offset are not on disk";
    EXPECT_EQ(b[0].running, 0);
    EXPECT_EQ(b[1].start, 50);
}

TEST(ResumeStateFile, StaleTailBeyondTheCountIsIgnored) {
    std::string bytes = TwoBlockFile(10, 10);
    // Offset 86 is the low byte of the count, so this single write turns 2 into 1.
    bytes[86] = 1;  // count 1 but two records on disk
    // the single counted block must then cover the file: it does not, so it is damage
    TaskRecord t;
    std::vector<BlockData> b;
    EXPECT_FALSE(DecodeResumeState(bytes, &t, &b));
    TaskRecord one;
    one.size = 300;
    BlockData whole;
    whole.end = 300;
    whole.flushed = whole.position = 40;
    // The 48 extra bytes are as long as two more records; a count of 1 must stop the decoder
    // before them.
    std::string stale = EncodeResumeState(one, {whole}) + std::string(48, '\x7f');
    ASSERT_TRUE(DecodeResumeState(stale, &t, &b));
    EXPECT_EQ(b.size(), 1u);
}

TEST(ResumeStateFile, DamagedOrForeignFilesAreRejected) {
    const std::string good = TwoBlockFile(20, 20);
    struct Damage {
        const char* what;
        size_t offset;
        uint32_t value;
    };
    // The good file has 170 + 2 * 24 = 218 bytes, so a count of 3 would need 242. The huge count
    // times 24 wraps to -24 in 32 bits and would slip through a length check of that width.
    const Damage damages[] = {
        {"tag", 0, 0x41585856},
        {"version 1", 10, 1},
        {"zero blocks", 86, 0},
        {"more blocks than bytes", 86, 3},
        {"huge count", 86, 0x7FFFFFFF},
        {"size 0", 94, 0},
        {"negative size", 94, 0xFFFFFFF0},
        {"size smaller than blocks", 94, 60},
        {"start not 0", 174, 5},
        {"flushed past end", 178, 51},
        {"flushed before start", 178 + 24, 10},
        {"end past size", 186 + 24, 100},
        {"gap between blocks", 174 + 24, 51},
        {"index", 170 + 24, 7},
        {"no ranges with two blocks", 90, 0},
    };
    for (const auto& d : damages) {
        std::string bad = good;
        ZELUP::Zel::PutU32(reinterpret_cast<uint8_t*>(&bad[d.offset]), d.value);
        TaskRecord t;
        std::vector<BlockData> b;
        EXPECT_FALSE(DecodeResumeState(bad, &t, &b)) << d.what;
    }
    // The cuts leave nothing, a count without its last byte, a fixed part one byte short of 170,
    // and a last record one byte short.
    for (size_t cut : {size_t(0), size_t(89), size_t(169), good.size() - 1}) {
        TaskRecord t;
        std::vector<BlockData> b;
        EXPECT_FALSE(DecodeResumeState(good.substr(0, cut), &t, &b)) << "truncated to " << cut;
    }
}

TEST(ResumeStateFile, WriteReplacesTheOldFileWhole) {
    dltest::TempDir dir;
    std::wstring path = dir.File(L"t.bin~lw");
    // The old file is longer than the new state, so writing over its start alone would leave old
    // bytes behind and fail the comparison.
    ASSERT_TRUE(dltest::WriteFileBytes(path, std::string(4096, 'x')));
    TaskRecord t;
    t.size = 300;
    BlockData whole;
    whole.end = 300;
    whole.flushed = whole.position = 77;
    ASSERT_TRUE(WriteResumeFile(path, t, {whole}));
    EXPECT_EQ(dltest::Read(path), EncodeResumeState(t, {whole}));
    EXPECT_FALSE(dltest::Exists(path + L".tmp"));
    TaskRecord rt;
    std::vector<BlockData> rb;
    ASSERT_TRUE(ReadResumeFile(path, &rt, &rb));
    EXPECT_EQ(rb[0].flushed, 77);
    EXPECT_FALSE(ReadResumeFile(dir.File(L"missing~lw"), &rt, &rb));
}

}  // namespace
