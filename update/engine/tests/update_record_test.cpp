/*
 * Pins the update record's file format byte by byte and the rules by which an item moves between
 * the replace and the deferred list. The tests put items through KUpdateRecord2, or raw keys and
 * data through KRecordFile, unload or close, and then read the file's bytes or load it again.
 * Expected and damaged files are made by hand at fixed offsets, and Reseal renews their checksums
 * so that a load gets past them to the field under test. Items count as the same when their
 * targets differ only in case, since the key comes from the lower-cased target.
 */
#include <gtest/gtest.h>
#include <windows.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "test_env.h"
#include "zel/checksum.h"
#include "zel/vxadata.h"
#include "zellivx/record_file.h"
#include "zellivx/update_record.h"

namespace {
using namespace ZELUP;
using namespace ZELUP::LOGICAL;
using Zel::GetU32;
using Zel::PutU32;

// The data area starts at 0x8000 and a new file holds just the 10-byte head record there, which
// makes 32,778 bytes.
constexpr size_t kNewFileSize = 0x8000 + 10;

uint32_t Crc(const std::string& bytes, size_t at, size_t length) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(bytes.data() + at), static_cast<uInt>(length)));
}

// Renews both CRCs of a record file's bytes, as a writer that knows the format would.
void Reseal(std::string* bytes) {
    auto* b = reinterpret_cast<uint8_t*>(&(*bytes)[0]);
    // The order matters: the table's CRC at 30 lies inside the 86 header bytes that the CRC at 34
    // covers, so it must be final first. The header's own CRC field counts as zero while it is
    // computed. The table starts at 86 with 14 bytes an entry, so two entries cover bytes 86 to
    // 113.
    PutU32(b + 30, Crc(*bytes, 86, GetU32(b + 26) * 14));
    PutU32(b + 34, 0);
    PutU32(b + 34, Crc(*bytes, 0, 86));
}

// The second path is the target with "0" added, so tests need to vary only the target. An item is
// pending unless the caller passes 0, which marks it done.
UpdateRecordItem Item(const std::wstring& target, uint32_t pending = 1, uint32_t flags = 0) {
    UpdateRecordItem item;
    SetRecordPaths(&item, target, target + L"0");
    item.pending = pending;
    item.flags = flags;
    return item;
}

std::string FileBytes(const std::wstring& path) {
    std::string bytes;
    wltest::ReadWholeFile(path, &bytes);
    return bytes;
}

// Keys are stored in the file's table, so the exact bytes are pinned: with another hash, entries
// already on disk would no longer be found under their targets.
TEST(RecordKey, IsTheTextHashOfTheLowerCasedTarget) {
    const RecordKey abc = RecordKeyOf(L"abc");
    const uint8_t expected[5] = {0x5A, 0x9F, 0xFE, 0xFF, 0x00};
    EXPECT_EQ(0, std::memcmp(abc.data(), expected, 5));
    EXPECT_EQ(RecordKeyOf(L"C:\\Prog\\App.EXE"), RecordKeyOf(L"c:\\prog\\app.exe"));
}

// Three 32-bit numbers come first, then two paths of 521 two-byte units each: the target at 12 and
// the second path at 12 + 2 * 521 = 1054. Unit 520 is the terminator, so a target of 600
// characters is cut to 520.
TEST(RecordItem, BytesAtTheirOffsetsAndLastUnitsForcedToZero) {
    UpdateRecordItem item = Item(std::wstring(600, L'x'));
    item.list = 1;
    item.flags = 3;
    uint8_t raw[kRecordItemSize];
    EncodeRecordItem(item, raw);
    EXPECT_EQ(GetU32(raw), 1u);
    EXPECT_EQ(GetU32(raw + 4), 1u);
    EXPECT_EQ(GetU32(raw + 8), 3u);
    EXPECT_EQ(raw[12], 'x');
    EXPECT_EQ(raw[12 + 2 * 519], 'x');
    EXPECT_EQ(raw[12 + 2 * 520], 0);  // the target's unit 520
    EXPECT_EQ(raw[1054], 'x');
    EXPECT_EQ(raw[1054 + 2 * 520], 0);
    std::memset(raw + 12 + 2 * 520, 'y', 2);  // a reader forces it back to 0
    UpdateRecordItem back;
    DecodeRecordItem(raw, &back);
    EXPECT_EQ(std::wstring(back.target), std::wstring(520, L'x'));
}

class RecordFileTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }
    wltest::TempFolder folder_;
    // Initialised from folder_, so it must stay declared after it; members are built in the order
    // of their declaration.
    std::wstring path_ = folder_.Path(L"ZELLIVETESTREUPDATE.DAT");
};

TEST_F(RecordFileTest, NewFileAfterLoadAndCloseHoldsExactlyTheHeadRecord) {
    {
        KUpdateRecord2 record(path_);
        ASSERT_TRUE(record.Load());
        EXPECT_TRUE(record.IsLoaded());
        record.Unload();
    }
    const std::string b = FileBytes(path_);
    ASSERT_EQ(b.size(), kNewFileSize);

    // Bytes not set below must be zero in the file too, including the unused table and the gap up
    // to 0x8000.
    std::string expected(kNewFileSize, '\0');
    auto* e = reinterpret_cast<uint8_t*>(&expected[0]);
    std::memcpy(e, "VXADATA", 7);
    PutU32(e + 10, 1);
    PutU32(e + 14, 86);
    PutU32(e + 18, 0x8000);
    PutU32(e + 22, 1500);
    PutU32(e + 26, 1);
    // The first table entry: the record's offset, its length at +4 and the five-byte key at +8.
    // The 14th byte stays zero.
    PutU32(e + 86, 0x8000);
    PutU32(e + 90, 10);
    std::memcpy(e + 94, "#HEAD", 5);
    // The head record is two flag letters and two 32-bit pending counts, replace before deferred;
    // both counts are zero here.
    std::memcpy(e + 0x8000, "NN", 2);
    Reseal(&expected);
    EXPECT_EQ(b, expected);
    // Shows that the comparison above matched real checksums and not two fields left at zero.
    EXPECT_NE(GetU32(e + 30), 0u);
    EXPECT_NE(GetU32(e + 34), 0u);
}

// Damage of any kind makes the next load start an empty file in place of the old one.
TEST_F(RecordFileTest, DamagedFileIsDeletedAndTheLoadStartsEmpty) {
    struct Case {
        const char* what;
        void (*damage)(std::string*);
    };
    // Where the damage is not to a checksum itself, Reseal makes the checksums fit again, so the
    // load has to notice the altered field. The altered table CRC gets a fresh header CRC for the
    // same reason. Offset 86 + 14 + 4 is the length in the second entry, the item's, as the first
    // belongs to "#HEAD".
    const Case cases[] = {
        {"header CRC altered", [](std::string* b) { (*b)[34] ^= 0x01; }},
        {"foreign tag", [](std::string* b) { (*b)[0] = 'W'; Reseal(b); }},
        {"table CRC altered", [](std::string* b) { (*b)[30] ^= 0x40; PutU32(reinterpret_cast<uint8_t*>(&(*b)[34]), 0);
                                                   PutU32(reinterpret_cast<uint8_t*>(&(*b)[34]), Crc(*b, 0, 86)); }},
        {"record past the end of the file",
         [](std::string* b) { PutU32(reinterpret_cast<uint8_t*>(&(*b)[86 + 14 + 4]), 0x100000); Reseal(b); }},
        {"entry count beyond the table", [](std::string* b) { PutU32(reinterpret_cast<uint8_t*>(&(*b)[26]), 5000); Reseal(b); }},
        {"cut inside the table", [](std::string* b) { b->resize(86 + 20); }},
        {"cut inside the header", [](std::string* b) { b->resize(40); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileW(path_.c_str());
        {
            KUpdateRecord2 record(path_);
            ASSERT_TRUE(record.Load());
            UpdateRecordItem a = Item(L"C:\\Prog\\a.dll");
            ASSERT_TRUE(record.PutDeferredItem(&a));
            record.Unload();
        }
        std::string bytes = FileBytes(path_);
        // An item adds only its own bytes at the end; its table entry goes into the room already
        // kept before 0x8000.
        ASSERT_EQ(bytes.size(), kNewFileSize + kRecordItemSize);
        c.damage(&bytes);
        ASSERT_TRUE(wltest::WriteWholeFile(path_, bytes));

        KUpdateRecord2 record(path_);
        // Load succeeds on a damaged file as well. The loss shows only in the empty lists and in
        // the size, which is back to that of a new file.
        ASSERT_TRUE(record.Load());
        EXPECT_EQ(record.GetDeferredCount(), 0u);
        UpdateRecordMap items;
        record.GetDeferredItems(&items);
        EXPECT_TRUE(items.empty());
        record.Unload();
        EXPECT_EQ(FileBytes(path_).size(), kNewFileSize);
    }
}

TEST_F(RecordFileTest, TableTakesAtMost1501KeysAndAKnownKeyIsRewrittenInPlace) {
    KRecordFile file;
    ASSERT_TRUE(file.Open(path_));
    uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (uint32_t i = 0; i < 1501; ++i) {
        uint8_t key[5];
        PutU32(key, i);
        key[4] = 0;
        ASSERT_TRUE(file.Write(key, data, sizeof data)) << i;
    }
    // This key is not among 0 to 1500, so it would need an entry of its own and the refusal comes
    // from the full table.
    uint8_t key[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0};
    EXPECT_FALSE(file.Write(key, data, sizeof data));  // the 1,502nd
    EXPECT_EQ(file.EntryCount(), 1501u);

    // A known key keeps its place: shorter or equal data is written over it, longer is refused.
    PutU32(key, 7);
    const uint8_t shorter[4] = {9, 9, 9, 9};
    EXPECT_TRUE(file.Write(key, shorter, sizeof shorter));
    uint8_t longer[9] = {};
    EXPECT_FALSE(file.Write(key, longer, sizeof longer));
    EXPECT_EQ(file.EntryCount(), 1501u);
    // The shorter write gives no space back: 1501 * 8 = 12,008 bytes, as before it.
    EXPECT_EQ(file.DataSize(), 1501u * 8);
    ASSERT_TRUE(file.Close());

    ASSERT_TRUE(file.Open(path_));
    EXPECT_EQ(file.EntryCount(), 1501u);
    std::string area(file.DataSize(), '\0');
    // A buffer even one byte too small is refused.
    EXPECT_FALSE(file.ReadData(&area[0], file.DataSize() - 1));
    ASSERT_TRUE(file.ReadData(&area[0], file.DataSize()));
    // Record 7 lies at 56 to 63, in the order of writing. The four new bytes replace its first
    // half and the old 5 to 8 remain behind them.
    EXPECT_EQ(area.substr(7 * 8, 8), std::string("\x09\x09\x09\x09\x05\x06\x07\x08", 8));
    // Refused outright.
    EXPECT_FALSE(file.Write(key, shorter, 0));
    EXPECT_FALSE(file.Write(nullptr, shorter, 4));
    file.Close();
    EXPECT_FALSE(file.Write(key, shorter, 4));
}

// The put rules between the two lists, each case on a fresh record: what is put first, then
// second, and what the record holds after.
TEST_F(RecordFileTest, PutRulesBetweenTheLists) {
    enum Op { kReplace, kDeferred };
    struct Step {
        Op op;
        uint32_t pending;
        bool result;
    };
    // The counts cover pending items only, while the item numbers are the sizes of the lists, done
    // ones included. After "replace, then done" the count is 0 but the list still holds 1.
    struct Case {
        const char* what;
        std::vector<Step> steps;
        uint32_t replaceCount, deferredCount;
        size_t replaceItems, deferredItems;
    };
    // An item is in at most one list. A pending deferred item blocks a replace put, the one step
    // here that returns false; once it is done, the replace list takes it over. Putting an unknown
    // item as done returns true yet stores nothing.
    const Case cases[] = {
        {"replace twice", {{kReplace, 1, true}, {kReplace, 1, true}}, 1, 0, 1, 0},
        {"replace, then done", {{kReplace, 1, true}, {kReplace, 0, true}}, 0, 0, 1, 0},
        {"replace, done, pending again", {{kReplace, 1, true}, {kReplace, 0, true}, {kReplace, 1, true}}, 1, 0, 1, 0},
        {"a done item alone is not recorded", {{kReplace, 0, true}, {kDeferred, 0, true}}, 0, 0, 0, 0},
        {"pending in deferred refuses replace", {{kDeferred, 1, true}, {kReplace, 1, false}}, 0, 1, 0, 1},
        {"deferred, then done", {{kDeferred, 1, true}, {kDeferred, 0, true}}, 0, 0, 0, 1},
        {"done in deferred lets replace take it", {{kDeferred, 1, true}, {kDeferred, 0, true}, {kReplace, 1, true}},
         1, 0, 1, 0},
        {"pending replace moves to deferred", {{kReplace, 1, true}, {kDeferred, 1, true}}, 0, 1, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeleteFileW(path_.c_str());
        KUpdateRecord2 record(path_);
        ASSERT_TRUE(record.Load());
        for (const Step& s : c.steps) {
            // The same target in each step, so the steps of a case all meet one key.
            UpdateRecordItem item = Item(L"C:\\Prog\\Shared.dll", s.pending);
            EXPECT_EQ(s.op == kReplace ? record.PutReplaceItem(&item) : record.PutDeferredItem(&item), s.result);
        }
        EXPECT_EQ(record.GetReplaceCount(), c.replaceCount);
        EXPECT_EQ(record.GetDeferredCount(), c.deferredCount);
        UpdateRecordMap replace, deferred;
        record.GetReplaceItems(&replace);
        record.GetDeferredItems(&deferred);
        EXPECT_EQ(replace.size(), c.replaceItems);
        EXPECT_EQ(deferred.size(), c.deferredItems);
        record.Unload();
    }

    // Refused when not loaded.
    KUpdateRecord2 closed(path_);
    UpdateRecordItem item = Item(L"C:\\x");
    EXPECT_FALSE(closed.PutReplaceItem(&item));
    EXPECT_FALSE(closed.PutReplaceItem(nullptr));
}

TEST_F(RecordFileTest, LoadRecountsPendingItemsAndCaseVariantsShareOneRecord) {
    {
        KUpdateRecord2 record(path_);
        ASSERT_TRUE(record.Load());
        UpdateRecordItem a = Item(L"C:\\Prog\\A.dll"), b = Item(L"C:\\Prog\\b.dll", 1, kRecordFlagRestart),
                         c = Item(L"C:\\Prog\\c.dll");
        ASSERT_TRUE(record.PutReplaceItem(&a));
        ASSERT_TRUE(record.PutDeferredItem(&b));
        ASSERT_TRUE(record.PutReplaceItem(&c));
        int yes = 1;
        // The null pointer leaves the second flag as it was, so it is still 'N' below.
        ASSERT_TRUE(record.SetHeadFlags(&yes, nullptr));
        // Done after "HEAD" counted it: the stored counts now say more than is pending.
        UpdateRecordItem cDone = Item(L"C:\\PROG\\C.DLL", 0);
        ASSERT_TRUE(record.PutReplaceItem(&cDone));
        UpdateRecordItem aAgain = Item(L"c:\\prog\\a.DLL");
        ASSERT_TRUE(record.PutReplaceItem(&aAgain));
        EXPECT_EQ(record.FirstFlag(), 'Y');
        EXPECT_EQ(record.SecondFlag(), 'N');
        record.Unload();
    }
    const std::string bytes = FileBytes(path_);
    EXPECT_EQ(GetU32(reinterpret_cast<const uint8_t*>(bytes.data()) + 26), 4u);  // HEAD, a, b, c
    // Five puts leave three item records, because the last two only rewrite c and a in place.
    EXPECT_EQ(bytes.size(), kNewFileSize + 3 * kRecordItemSize);
    // The counts 2 and 1 date from SetHeadFlags, when a and c were pending for replace and b was
    // deferred. The later put of c as done did not renew them.
    EXPECT_EQ(bytes.substr(0x8000, 10), std::string("YN\x02\0\0\0\x01\0\0\0", 10));  // as stored, not recounted

    KUpdateRecord2 record(path_);
    ASSERT_TRUE(record.Load());
    EXPECT_EQ(record.GetReplaceCount(), 1u);
    EXPECT_EQ(record.GetDeferredCount(), 1u);
    // Only b was put with kRecordFlagRestart, and it is still pending.
    EXPECT_TRUE(record.HasRebootItem());
    UpdateRecordMap replace;
    record.GetReplaceItems(&replace);
    // After a load the done c is no longer listed, unlike in the record that marked it done. The
    // remaining item has the spelling of the last put.
    ASSERT_EQ(replace.size(), 1u);
    EXPECT_EQ(std::wstring(replace.begin()->second.target), L"c:\\prog\\a.DLL");
    EXPECT_EQ(record.FirstFlag(), 'Y');
    record.Unload();
}

// A run ended at any point (the file as it stands after each write, never closed) leaves a
// record file that the next load opens with every item written before.
TEST_F(RecordFileTest, UnclosedFileOpensWithEveryItemWrittenBefore) {
    KUpdateRecord2 record(path_);
    ASSERT_TRUE(record.Load());
    const std::wstring copy = folder_.Path(L"copy.dat");
    for (int i = 0; i < 5; ++i) {
        UpdateRecordItem item = Item(L"C:\\Prog\\f" + std::to_wstring(i) + L".dll");
        ASSERT_TRUE(i % 2 ? record.PutDeferredItem(&item) : record.PutReplaceItem(&item));
        ASSERT_TRUE(CopyFileW(path_.c_str(), copy.c_str(), FALSE));
        // The copy is loaded in place of path_, so this check cannot change the file that the next
        // round adds to.
        KUpdateRecord2 after(copy);
        ASSERT_TRUE(after.Load());
        EXPECT_EQ(after.GetReplaceCount() + after.GetDeferredCount(), uint32_t(i + 1)) << i;
        // Odd i go to the deferred list: after i = 4 that is 1 and 3, and (4 + 1) / 2 = 2.
        EXPECT_EQ(after.GetDeferredCount(), uint32_t((i + 1) / 2)) << i;
        after.Unload();
    }
    // A write cut between its data and its entry (the entry is last on disk, the header not
    // yet renewed) still opens with what came before.
    std::string bytes = FileBytes(path_);
    // Data without a table entry: the entry count and both checksums still fit the old state, so
    // the load passes over the extra bytes and finds the five items.
    bytes.append(kRecordItemSize, 'z');
    ASSERT_TRUE(wltest::WriteWholeFile(copy, bytes));
    KUpdateRecord2 cut(copy);
    ASSERT_TRUE(cut.Load());
    EXPECT_EQ(cut.GetReplaceCount() + cut.GetDeferredCount(), 5u);
    cut.Unload();
    record.Unload();
}

}  // namespace
