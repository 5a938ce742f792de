// The block container and tail files on the stand-in's file system: layout, open checks, storage
// order, truncation, the cost of storing a block and a write that fails half-way.
#include "file_container.h"
#include "file_fixture.h"

namespace {

using namespace drvtest;

// The driver-side name of the host file Zavo\Store\c1: the fixture backs C: with a host folder, so
// both names reach the same bytes.
const wchar_t kPath[] = L"\\??\\C:\\Zavo\\Store\\c1";

// Lets a test drive the container through its driver path and inspect or replace the same file
// from the host. The tests close the container before they read its bytes, so they see the
// finished file.
class ContainerTest : public FileTest {
protected:
    KString path() { return kStringView(kPath); }
    std::vector<uint8_t> bytes() {
        std::string s = readHost(L"Zavo\\Store\\c1");
        return std::vector<uint8_t>(s.begin(), s.end());
    }
    void putBytes(const std::vector<uint8_t>& b) {
        hostWrite(hostC(L"Zavo\\Store\\c1"), std::string(b.begin(), b.end()));
    }
    static std::vector<uint8_t> block(uint8_t v) { return std::vector<uint8_t>(kBlockSize, v); }
    // Counts journal entries with this operation on exactly this path, so work on other files does
    // not disturb the expected costs.
    size_t count(const char* op) {
        size_t n = 0;
        for (auto& e : kfake::journal())
            if (e.op == op && e.path == kPath) ++n;
        return n;
    }
};

TEST_F(ContainerTest, SizesGiveBlockCountsAndTheHeaderLayout) {
    // The two sizes sit on either side of a block boundary: 65536 bytes fill one block, and one
    // byte more needs a second, which doubles the capacity to 131072.
    for (uint32_t size : {65536u, 65537u}) {
        KBlockContainerFile c;
        ASSERT_TRUE(c.create(path(), size, nullptr));
        uint32_t blocks = size == 65536 ? 1 : 2;
        EXPECT_EQ(c.blockCount(), blocks);
        EXPECT_EQ(c.fileSize(), size);
        EXPECT_EQ(c.capacity(), uint64_t(blocks) * 65536);
        EXPECT_EQ(c.presentCount(), 0u);
        c.close();
        std::vector<uint8_t> b = bytes();
        // A 36-byte header and 8 bytes per table entry, so 44 bytes for one block and 52 for two.
        // Creation reserves no room for block data.
        ASSERT_EQ(b.size(), 36u + 8 * blocks);
        EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "PXSF");
        EXPECT_EQ(b[4], 2);
        EXPECT_EQ(b[6], 0);
        EXPECT_EQ(kReadLe32(&b[8]), 65536u);
        EXPECT_EQ(kReadLe32(&b[12]), blocks);
        EXPECT_EQ(kReadLe32(&b[16]), size);
        EXPECT_EQ(kReadLe64(&b[20]), 36u + 8 * blocks);
        // The data end equals the end of the table while nothing is stored; each stored block
        // later moves it on by 65536.
        EXPECT_EQ(kReadLe64(&b[28]), 36u + 8 * blocks);
        for (uint32_t i = 0; i < blocks; ++i) {
            EXPECT_EQ(kReadLe32(&b[36 + 8 * i]), 0u);
            // The second word of an entry is its storage offset, and 0xFFFFFFFF means it has none.
            // Zero cannot serve for that, as it is the offset of the first stored block.
            EXPECT_EQ(kReadLe32(&b[40 + 8 * i]), 0xFFFFFFFFu);
        }
        KBlockContainerFile again;
        EXPECT_TRUE(again.open(path(), nullptr));
        EXPECT_EQ(again.fileSize(), size);
    }
}

TEST_F(ContainerTest, BlocksAreStoredInTheOrderFirstStoredAndNeverOverwritten) {
    KBlockContainerFile c;
    ASSERT_TRUE(c.create(path(), 4 * 65536, nullptr));
    ASSERT_TRUE(c.writeBlock(3, block(0x33).data()));
    ASSERT_TRUE(c.writeBlock(1, block(0x11).data()));
    EXPECT_TRUE(c.writeBlock(1, block(0x99).data())) << "a present block answers true";
    EXPECT_EQ(c.presentCount(), 2u);
    std::vector<uint8_t> got(kBlockSize);
    ASSERT_TRUE(c.readBlock(1, got.data()));
    EXPECT_EQ(got, block(0x11));
    // Starts at a value other than 0, so the check below proves that a failed read sets the count
    // itself.
    uint32_t done = 7;
    // The range covers the last 10 bytes of block 0 and the first 10 of block 1. Although block 1
    // is present, the missing block in front of it fails the read with nothing delivered.
    EXPECT_FALSE(c.readRange(65536 - 10, 20, got.data(), &done)) << "block 0 is missing";
    EXPECT_EQ(done, 0u);
    EXPECT_FALSE(c.readBlock(0, got.data()));
    c.close();
    std::vector<uint8_t> b = bytes();
    // Entry offsets count from here, the first byte behind the header and four entries. Block 3
    // was stored first and has offset 0; block 1 follows at 65536.
    uint64_t start = 36 + 8 * 4;
    EXPECT_EQ(kReadLe64(&b[28]), start + 2 * 65536);
    EXPECT_EQ(kReadLe32(&b[36 + 8 * 3]), 1u);  // present, from the service
    EXPECT_EQ(kReadLe32(&b[40 + 8 * 3]), 0u);
    EXPECT_EQ(kReadLe32(&b[40 + 8 * 1]), 65536u);
    EXPECT_EQ(b[start], 0x33);
    EXPECT_EQ(b[start + 65536], 0x11);
    KBlockContainerFile again;
    // Opening again proves that the presence and offsets come from the file and not from the first
    // object's memory.
    ASSERT_TRUE(again.open(path(), nullptr));
    EXPECT_EQ(again.presentCount(), 2u);
    ASSERT_TRUE(again.readRange(65536 * 3 + 5, 3, got.data(), &done));
    EXPECT_EQ(done, 3u);
    EXPECT_EQ(got[0], 0x33);
}

TEST_F(ContainerTest, OpenRefusesInconsistentFiles) {
    KBlockContainerFile c;
    ASSERT_TRUE(c.create(path(), 3 * 65536, nullptr));
    ASSERT_TRUE(c.writeBlock(0, block(1).data()));
    ASSERT_TRUE(c.writeBlock(2, block(2).data()));
    c.close();
    // Three entries put the data at byte 60, and two stored blocks end it at 131132. The offset
    // words at bytes 40, 48 and 56 hold 0, 0xFFFFFFFF and 65536; the cases below alter these and
    // the header fields.
    const std::vector<uint8_t> good = bytes();
    struct Case {
        const char* what;
        std::function<void(std::vector<uint8_t>&)> change;
        bool opens;
    } cases[] = {
        {"as written", [](std::vector<uint8_t>&) {}, true},
        {"data end past the end of file", [](std::vector<uint8_t>& b) { b.resize(b.size() - 1); }, false},
        {"stored bytes not whole blocks", [](std::vector<uint8_t>& b) { kWriteLe64(&b[28], kReadLe64(&b[28]) - 100); },
         false},
        {"an entry at offset 100", [](std::vector<uint8_t>& b) { kWriteLe32(&b[40], 100); }, false},
        {"entries at each other's blocks",
         [](std::vector<uint8_t>& b) {
             // Swaps the offsets of blocks 0 and 2. Each stored block still has exactly one owner,
             // so the file is consistent, unlike the next case, where both entries claim offset
             // 65536.
             kWriteLe32(&b[40], 65536);
             kWriteLe32(&b[56], 0);
         },
         true},
        {"two entries at one block", [](std::vector<uint8_t>& b) { kWriteLe32(&b[40], 65536); }, false},
        {"an entry at the data end", [](std::vector<uint8_t>& b) { kWriteLe32(&b[40], 131072); }, false},
        {"an entry far past the data", [](std::vector<uint8_t>& b) { kWriteLe32(&b[40], 0x10000000); }, false},
        {"more blocks stored than the table has",
         [](std::vector<uint8_t>& b) {
             // Raises the stored count from 2 to 4 with a table of 3. The file grows by the same
             // amount, so the data end stays inside it and the block count is what makes the file
             // inconsistent.
             kWriteLe64(&b[28], kReadLe64(&b[28]) + 2 * 65536);
             b.resize(b.size() + 2 * 65536);
         },
         false},
        {"a size above the capacity", [](std::vector<uint8_t>& b) { kWriteLe32(&b[16], 3 * 65536 + 1); }, false},
        {"a size far above the capacity", [](std::vector<uint8_t>& b) { kWriteLe32(&b[16], 0xFFFFFF00); }, false},
        {"a size at the capacity", [](std::vector<uint8_t>& b) { kWriteLe32(&b[16], 3 * 65536); }, true},
        {"a size cut to 0", [](std::vector<uint8_t>& b) { kWriteLe32(&b[16], 0); }, true},
        {"more entries with storage than blocks stored", [](std::vector<uint8_t>& b) { kWriteLe32(&b[48], 131072); },
         false},
        {"reserved byte 5 set", [](std::vector<uint8_t>& b) { b[5] = 1; }, false},
        {"version 1", [](std::vector<uint8_t>& b) { b[4] = 1; }, false},
        {"shorter than a header", [](std::vector<uint8_t>& b) { b.resize(20); }, false},
    };
    for (auto& k : cases) {
        // Starts from the good bytes each time, so a case shows the effect of its own change
        // alone.
        std::vector<uint8_t> b = good;
        k.change(b);
        putBytes(b);
        KBlockContainerFile t;
        EXPECT_EQ(t.open(path(), nullptr), k.opens) << k.what;
        // A refused open must also leave the object closed, not half set up with a handle or
        // table.
        EXPECT_EQ(t.isOpen(), k.opens) << k.what;
    }
}

TEST_F(ContainerTest, TheTableComesFromPagedPool) {
    // Recording starts before the create, so that its table request is included.
    kfake::recordPoolRequests(true);
    KBlockContainerFile c;
    // 1000 entries of 8 bytes make a table of 8000 bytes, just enough to pass the size filter
    // below.
    ASSERT_TRUE(c.create(path(), 1000 * 65536, nullptr));
    ASSERT_TRUE(c.writeBlock(5, block(5).data()));
    c.close();
    ASSERT_TRUE(c.open(path(), nullptr));
    size_t tables = 0;
    for (const kfake::PoolRequest& r : kfake::poolRequests()) {
        if (r.bytes < 8000) continue;  // the table and, at the open, a bit per stored block
        ++tables;
        EXPECT_EQ(r.kind, KPool::Paged) << r.bytes;
    }
    // One table from the create and one from the open. The bit map for a single stored block is
    // far below the filter, and the total also shows that storing a block requests no large pool
    // buffer.
    EXPECT_EQ(tables, 2u);
}

TEST_F(ContainerTest, CuttingToZeroMakesEveryBlockPresentAndChanged) {
    KBlockContainerFile c;
    ASSERT_TRUE(c.create(path(), 3 * 65536, nullptr));
    // After the cut no old content remains to be fetched, so all three blocks count as present
    // although none was ever stored.
    ASSERT_TRUE(c.setFileSize(0));
    EXPECT_EQ(c.presentCount(), 3u);
    EXPECT_EQ(c.fileSize(), 0u);
    EXPECT_FALSE(c.setFileSize(3 * 65536 + 1)) << "beyond the capacity";
    // A write beyond the cut leaves a known block without storage inside the size: it reads as zeros.
    std::vector<uint8_t> data(10, 0x5A);
    // Grows the size from 0 to 131082 and gives storage to block 2 only; blocks 0 and 1 now lie
    // inside the size without any.
    ASSERT_TRUE(c.writeRange(2 * 65536, 10, data.data()));
    // Filled with 0xEE so that the zeros checked below must have been written by the read, not
    // left over from the buffer.
    std::vector<uint8_t> got(65536 * 2 + 10, 0xEE);
    uint32_t done = 0;
    ASSERT_TRUE(c.readRange(0, uint32_t(got.size()), got.data(), &done));
    EXPECT_EQ(done, got.size());
    EXPECT_EQ(got[0], 0);
    EXPECT_EQ(got[65536 * 2], 0x5A);
    c.close();
    std::vector<uint8_t> b = bytes();
    // A block stored by writeBlock has 1 in this word. Here it is 3: the present bit and, beside
    // it, the bit for changed content.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(kReadLe32(&b[36 + 8 * i]), 3u) << i;
}

TEST_F(ContainerTest, StoringABlockCostsOneExtensionAndThreeWrites) {
    KBlockContainerFile c;
    ASSERT_TRUE(c.create(path(), 2 * 65536, nullptr));
    // Drops the operations of the create, so the counts cover the one stored block alone.
    kfake::clearJournal();
    ASSERT_TRUE(c.writeBlock(1, block(7).data()));
    EXPECT_EQ(count("seteof"), 1u);
    EXPECT_EQ(count("write"), 3u);
    kfake::clearJournal();
    std::vector<uint8_t> got(100);
    uint32_t done = 0;
    ASSERT_TRUE(c.readRange(65536 + 10, 100, got.data(), &done));
    EXPECT_EQ(count("write"), 0u);
    EXPECT_EQ(count("seteof"), 0u);
    // A single read fetches the data, so finding the block costs no access to the table on disk.
    EXPECT_EQ(count("read"), 1u);
}

TEST_F(ContainerTest, AFailedWriteLeavesItsBlockMissing) {
    KBlockContainerFile c;
    ASSERT_TRUE(c.create(path(), 3 * 65536, nullptr));
    std::vector<uint8_t> data(2 * 65536, 0x42);
    // Block 0: data and entry; block 1: its data write fails.
    kfake::failFsWrite(3);
    EXPECT_FALSE(c.writeRange(0, uint32_t(data.size()), data.data()));
    // The failed call as a whole answers false, yet the block completed before the failure stays
    // present and is not rolled back.
    EXPECT_TRUE(c.isPresent(0));
    EXPECT_FALSE(c.isPresent(1)) << "unwritten bytes must not read as content";
    EXPECT_EQ(c.presentCount(), 1u);
}

TEST_F(ContainerTest, TailFileAnswersClosedUntilOpened) {
    KTailFile t;
    uint32_t done = 0;
    uint64_t size = 0;
    char b[4] = {};
    EXPECT_EQ(t.read(0, 4, b, &done), kStatusFileClosed);
    EXPECT_EQ(t.queryEndOfFile(&size), kStatusFileClosed);
    KString p = kStringView(L"\\??\\C:\\Zavo\\Store\\t.epd");
    // The file does not exist yet, and openExisting must fail rather than make it; the create that
    // follows relies on that.
    EXPECT_NE(t.openExisting(p, nullptr), kst::SUCCESS);
    ASSERT_EQ(t.create(p, nullptr), kst::SUCCESS);
    // Four bytes at offset 5 end at 9, so the file grows over the gap in front of them. Offset 9
    // is then the first position with nothing to read.
    ASSERT_EQ(t.write(5, 4, "abcd", &done), kst::SUCCESS);
    ASSERT_EQ(t.queryEndOfFile(&size), kst::SUCCESS);
    EXPECT_EQ(size, 9u);
    EXPECT_EQ(t.read(9, 4, b, &done), kst::END_OF_FILE);
}

// The low byte becomes two uppercase hex digits after the backslash, and the rest becomes the
// folder in hex without padding. So 0x12345 splits into 123 and 45, and 7 gives folder 0 and name
// 07.
TEST_F(ContainerTest, StoreNamesSplitTheId) {
    struct {
        uint32_t id;
        const wchar_t* name;
    } cases[] = {{0x100, L"1\\00"}, {0xFF, L"0\\FF"}, {0x12345, L"123\\45"}, {7, L"0\\07"}};
    for (auto& k : cases) {
        KString s;
        ASSERT_EQ(KSandbox::storeName(k.id, &s), kst::SUCCESS);
        EXPECT_EQ(std::wstring(s.buffer, s.chars()), k.name);
        // storeName hands over a string the caller must free; one left behind would show up as a
        // leaked pool block at teardown.
        s.free();
    }
}

}  // namespace
