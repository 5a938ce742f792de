#include <gtest/gtest.h>
#include <windows.h>
#include <zlib.h>

#include <string>

#include "test_env.h"
#include "zellivx/update_record.h"

namespace {
using namespace ZELUP::LOGICAL;

uint32_t U32(const std::string& b, size_t at) {
    return static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8 | static_cast<uint8_t>(b[at + 2]) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(b[at + 3])) << 24;
}
uint32_t Crc(const std::string& b, size_t at, size_t n) {
    return static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(b.data() + at), static_cast<uInt>(n)));
}

UpdateRecordItem Item(const std::wstring& target, int pending = 1, int flags = 0) {
    UpdateRecordItem item;
    item.SetTarget(target);
    item.SetSource(target + L"0");
    item.pending = pending;
    item.flags = flags;
    return item;
}

class UpdateRecordTest : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = temp_.Path(L"REUPDATE.DAT");
        record_.SetPathForTests(path_);
    }
    void TearDown() override { record_.Unload(); }
    std::string Bytes() {
        std::string b;
        wltest::ReadWholeFile(path_, &b);
        return b;
    }
    wltest::TempFolder temp_;
    std::wstring path_;
    KUpdateRecord2 record_;
};

TEST_F(UpdateRecordTest, ANewFileIsTheHeaderOneEntryAndTheHeadRecord) {
    ASSERT_TRUE(record_.Load());
    EXPECT_TRUE(record_.IsLoaded());
    record_.Unload();
    std::string b = Bytes();
    ASSERT_EQ(b.size(), 32778u);
    EXPECT_EQ(b.substr(0, 10), std::string("VXADATA\0\0\0", 10));
    EXPECT_EQ(U32(b, 10), 1u);
    EXPECT_EQ(U32(b, 14), 86u);
    EXPECT_EQ(U32(b, 18), 0x8000u);
    EXPECT_EQ(U32(b, 22), 1500u);
    EXPECT_EQ(U32(b, 26), 1u);
    EXPECT_EQ(U32(b, 30), Crc(b, 86, 14)) << "table CRC";
    std::string header = b.substr(0, 86);
    header.replace(34, 4, std::string(4, '\0'));
    EXPECT_EQ(U32(b, 34), Crc(header, 0, 86)) << "header CRC";
    EXPECT_EQ(b.substr(38, 48), std::string(48, '\0'));
    EXPECT_EQ(U32(b, 86), 0x8000u);
    EXPECT_EQ(U32(b, 90), 10u);
    EXPECT_EQ(b.substr(94, 6), std::string("#HEAD\0", 6));
    EXPECT_EQ(b.substr(100, 0x8000 - 100), std::string(0x8000 - 100, '\0'));
    EXPECT_EQ(b.substr(0x8000), std::string("NN\0\0\0\0\0\0\0\0", 10));
}

TEST_F(UpdateRecordTest, ItemsSurviveAReloadAndADamagedFileStartsEmpty) {
    ASSERT_TRUE(record_.Load());
    UpdateRecordItem a = Item(L"C:\\P\\a.dll"), b = Item(L"C:\\P\\b.dll", 1, 2), done = Item(L"C:\\P\\c.dll");
    ASSERT_TRUE(record_.PutReplaceItem(&a));
    ASSERT_TRUE(record_.PutDeferredItem(&b));
    ASSERT_TRUE(record_.PutReplaceItem(&done));
    done.pending = 0;
    ASSERT_TRUE(record_.PutReplaceItem(&done));
    int yes = 1;
    record_.SetHeadFlags(&yes, nullptr);
    record_.Unload();

    ASSERT_TRUE(record_.Load());
    EXPECT_EQ(record_.GetReplaceCount(), 1) << "counts come from the pending items found";
    EXPECT_EQ(record_.GetDeferredCount(), 1);
    EXPECT_TRUE(record_.HasRebootItem());
    EXPECT_EQ(record_.FirstFlag(), 'Y');
    RecordItems items;
    record_.GetDeferredItems(&items);
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::wstring(items.begin()->second.source), L"C:\\P\\b.dll0");
    record_.Unload();

    std::string bytes = Bytes();
    bytes[34] ^= 0x01;  // the header CRC
    ASSERT_TRUE(wltest::WriteWholeFile(path_, bytes));
    ASSERT_TRUE(record_.Load()) << "a damaged file is deleted and started again";
    EXPECT_EQ(record_.GetReplaceCount() + record_.GetDeferredCount(), 0);
    record_.Unload();
    EXPECT_EQ(Bytes().size(), 32778u);
}

TEST_F(UpdateRecordTest, AWriterKilledBetweenWritesLeavesEveryRecordItWrote) {
    ASSERT_TRUE(record_.Load());
    for (const wchar_t* t : {L"C:\\P\\1.dll", L"C:\\P\\2.dll", L"C:\\P\\3.dll"}) {
        UpdateRecordItem item = Item(t);
        ASSERT_TRUE(record_.PutDeferredItem(&item));
    }
    // The file as a killed process leaves it: never closed.
    const std::wstring copy = temp_.Path(L"killed.dat");
    ASSERT_TRUE(CopyFileW(path_.c_str(), copy.c_str(), FALSE));
    KUpdateRecord2 after;
    after.SetPathForTests(copy);
    ASSERT_TRUE(after.Load());
    EXPECT_EQ(after.GetDeferredCount(), 3);
    after.Unload();
}

TEST_F(UpdateRecordTest, PutRulesBetweenTheLists) {
    struct Step {
        int list;  // 0 replace, 1 deferred
        const wchar_t* target;
        int pending;
        bool result;
        int replace, deferred;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    } cases[] = {
        {"deferred after replace moves it", {{0, L"C:\\x", 1, true, 1, 0}, {1, L"C:\\x", 1, true, 0, 1}}},
        {"replace of a pending deferred is refused", {{1, L"C:\\x", 1, true, 0, 1}, {0, L"C:\\x", 1, false, 0, 1}}},
        {"replace after a done deferred", {{1, L"C:\\x", 1, true, 0, 1}, {1, L"C:\\x", 0, true, 0, 0},
                                           {0, L"C:\\x", 1, true, 1, 0}}},
        {"a new item already done is not recorded", {{0, L"C:\\x", 0, true, 0, 0}}},
        {"done lowers the count once", {{0, L"C:\\x", 1, true, 1, 0}, {0, L"C:\\x", 0, true, 0, 0},
                                        {0, L"C:\\x", 0, true, 0, 0}}},
        {"targets differing in case are one", {{0, L"C:\\Dir\\A.dll", 1, true, 1, 0}, {0, L"c:\\dir\\a.DLL", 1, true, 1, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        record_.Unload();
        DeleteFileW(path_.c_str());
        ASSERT_TRUE(record_.Load());
        for (const auto& s : c.steps) {
            UpdateRecordItem item = Item(s.target, s.pending);
            EXPECT_EQ(s.list == 0 ? record_.PutReplaceItem(&item) : record_.PutDeferredItem(&item), s.result);
            EXPECT_EQ(record_.GetReplaceCount(), s.replace);
            EXPECT_EQ(record_.GetDeferredCount(), s.deferred);
        }
    }
    // One target, in any case, has one record key: the file does not grow on the second put.
    record_.Unload();
    size_t size = Bytes().size();
    ASSERT_TRUE(record_.Load());
    UpdateRecordItem again = Item(L"C:\\DIR\\a.dll");
    ASSERT_TRUE(record_.PutReplaceItem(&again));
    record_.Unload();
    EXPECT_EQ(Bytes().size(), size);
    EXPECT_EQ(U32(Bytes(), 26), 2u) << "HEAD and the one item";
    UpdateRecordItem abc = Item(L"abc");
    RecordKey key = TargetKey(abc.target);
    EXPECT_EQ(key, (RecordKey{0x5A, 0x9F, 0xFE, 0xFF, 0x00}));
}

TEST_F(UpdateRecordTest, TheTableHoldsHeadAndFifteenHundredItems) {
    ASSERT_TRUE(record_.Load());
    for (int i = 0; i < 1500; ++i) {
        UpdateRecordItem item = Item(L"C:\\P\\f" + std::to_wstring(i));
        ASSERT_TRUE(record_.PutReplaceItem(&item)) << i;
    }
    UpdateRecordItem last = Item(L"C:\\P\\one-too-many");
    EXPECT_FALSE(record_.PutReplaceItem(&last)) << "the 1,502nd key";
    UpdateRecordItem old = Item(L"C:\\P\\f7");
    EXPECT_TRUE(record_.PutReplaceItem(&old)) << "a key already there is rewritten in place";
    record_.Unload();
    ASSERT_TRUE(record_.Load());
    EXPECT_EQ(record_.GetReplaceCount(), 1500);
}

}  // namespace
