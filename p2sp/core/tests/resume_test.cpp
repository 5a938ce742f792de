// Resume records: the ".vqre" format as bytes, its refusals, the older ".rkcfg" record,
// the save that replaces a record whole, and ParseResume.
#include "data_file_store.h"
#include "data_intake.h"
#include "download_task.h"
#include "engine_settings.h"
#include "p2s_file.h"
#include "resume_file.h"
#include "swarmget.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "test_env.h"

namespace {

// Little-endian record bytes as a test writes them.
struct Bytes {
    // Grows in call order. The appenders return the object itself, so a chain of calls reads like
    // the record's layout from its first byte on.
    std::string b;
    Bytes& u8(uint8_t v) { b.push_back(static_cast<char>(v)); return *this; }
    // Shifting from the low byte up fixes the byte order whatever the host uses: 0x43444746
    // becomes 46 47 44 43.
    Bytes& u32(uint32_t v) { for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i))); return *this; }
    Bytes& u64(uint64_t v) { for (int i = 0; i < 8; ++i) u8(static_cast<uint8_t>(v >> (8 * i))); return *this; }
    // Writes a 32-bit byte count and then the characters, with no terminator. Use raw() for bytes
    // whose length is written separately or not at all.
    Bytes& text(const std::string& s) { u32(static_cast<uint32_t>(s.size())); b += s; return *this; }
    Bytes& raw(const std::string& s) { b += s; return *this; }
};

// Puts the 20-byte header before the payload: version 3, a zero word, the checksum, the payload
// size and the kind. The checksum covers the payload alone, so a test can alter a header field
// without having to recompute it.
std::string Record(uint32_t kind, const std::string& payload, bool crc = true) {
    const uint32_t sum = crc ? p2s::ResumeCrc(reinterpret_cast<const uint8_t*>(payload.data()), payload.size())
                             : p2s::kResumeNoCrc;
    return Bytes().u32(3).u32(0).u32(sum).u32(static_cast<uint32_t>(payload.size())).u32(kind).raw(payload).b;
}

// Kind 0 up to and including the range pairs: 64 KiB file, blocks 0 and 2 fetched.
Bytes Kind0Head(const std::string& url, uint32_t pairs = 2) {
    // The pair count is written as given, but at most two pairs follow. A larger count therefore
    // makes a record that promises more than it holds.
    Bytes p;
    p.text(url).text("http://ref/").u64(65536).u32(77).u32(16384).u32(0).u32(pairs);
    // Both ends of a pair are inclusive: 0 to 16383 is one block of 16384 bytes, and the two pairs
    // together give the 32768 done bytes the tests expect.
    p.u64(0).u64(16383);
    if (pairs > 1) p.u64(32768).u64(49151);
    return p;
}

const std::string kUrl = "http://127.0.0.1:9/file.bin";

class Resume : public ::testing::Test {
protected:
    // Tests also call this themselves to get a fresh task between cases. The folder and the files
    // in it stay, so a case that needs another record has to overwrite the last one.
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        task_.reset(new p2s::DownloadTask);
        task_->saveDir = folder_.path() + L"\\";
        task_->fileName = L"file.bin";
        task_->url = kUrl;
    }
    std::wstring PathOf(const wchar_t* ext) { return folder_.Path(std::wstring(L"file.bin") + ext); }
    void Put(const wchar_t* ext, const std::string& bytes) { ASSERT_TRUE(wltest::WriteWholeFile(PathOf(ext), bytes)); }
    // Reads the count under the table's own lock, so callers must not hold that lock already.
    uint64_t Done() {
        task_->blocks.Lock();
        const uint64_t d = task_->blocks.DoneBytes();
        task_->blocks.Unlock();
        return d;
    }
    // Declared before the task so that it is destroyed after it: the folder outlives whatever the
    // task still holds there.
    wltest::TempFolder folder_;
    std::unique_ptr<p2s::DownloadTask> task_;
};

// The expected value pins the variant. The common CRC-32, which starts from all ones and inverts
// at the end, gives 0xCBF43926 for the same nine digits, and switching to it would make existing
// records fail their check.
TEST(ResumeCrc, ReflectedFromZeroWithoutFinalInversion) {
    EXPECT_EQ(p2s::ResumeCrc(reinterpret_cast<const uint8_t*>("123456789"), 9), 0x2DFD2D88u);
}

// One table of records: what HasResume and LoadResume answer and what the task holds then.
TEST_F(Resume, RecordTable) {
    // The two links differ in name and size but share the hash. A record saved under one must load
    // for a task that has the other, and the task keeps its own link.
    const std::string share1 = "vopxp://|file|a.bin|65536|0123456789ABCDEF0123456789ABCDEF|/";
    const std::string share2 = "vopxp://|file|other.bin|99|0123456789ABCDEF0123456789ABCDEF|/";
    std::string full = Kind0Head(kUrl).b;
    // The tail after the pairs is a hash length with 32 hash bytes, a counter length with 80 bytes
    // (5, 6 and 64 zero bytes), then the mark, a flag count of 2 and the two flags.
    full += Bytes().u32(32).raw(std::string(32, 'h')).u32(80).u64(5).u64(6).raw(std::string(64, '\0'))
                .u32(p2s::kResumeCounterMark).u32(2).u8(1).u8(0).b;
    std::string badCrc = Record(0, full);
    // Offset 8 is the low byte of the checksum, behind the version and the zero word. One flipped
    // bit there leaves the payload intact but no longer matching.
    badCrc[8] ^= 1;
    // HasResume and LoadResume have separate expectations because the first does not judge
    // content: a record with a wrong checksum, version or kind still counts as present, while a
    // bare 20-byte header does not. The oversized counts probe the arithmetic too: 0x10000000
    // pairs of 16 bytes are 2^32 bytes, which is 0 in 32 bits.
    struct Case {
        const char* name;
        std::string taskUrl;
        std::string bytes;
        bool has;
        int loads;
        uint64_t done;
        std::string url;
    } cases[] = {
        {"header only", kUrl, Record(0, "").substr(0, 20), false, 0, 0, kUrl},
        {"full record", kUrl, Record(0, full), true, 1, 32768, kUrl},
        {"crc off", kUrl, Record(0, full, false), true, 1, 32768, kUrl},
        {"crc wrong", kUrl, badCrc, true, 0, 0, kUrl},
        {"version 2", kUrl, "\x02" + Record(0, full).substr(1), true, 0, 0, kUrl},
        {"kind 2", kUrl, Record(2, full), true, 0, 0, kUrl},
        {"ends after pairs", kUrl, Record(0, Kind0Head(kUrl).b), true, 1, 32768, kUrl},
        {"other http url", "http://127.0.0.1:9/other.bin", Record(0, full), true, 0, 0, "http://127.0.0.1:9/other.bin"},
        {"share links of one hash", share2, Record(0, Kind0Head(share1).b), true, 1, 32768, share2},
        {"no url takes the link", "", Record(0, Kind0Head(share1 + "tail|more").b), true, 1, 32768, share1},
        {"pairs beyond payload", kUrl, Record(0, Kind0Head(kUrl, 0x10000000).b), true, 0, 0, kUrl},
        {"hashes beyond payload", kUrl, Record(0, Kind0Head(kUrl).u32(0xFFFFFFF0u).b), true, 0, 0, kUrl},
        {"flags beyond payload", kUrl,
         Record(0, Kind0Head(kUrl).u32(0).u32(80).raw(std::string(80, '\0')).u32(p2s::kResumeCounterMark)
                       .u32(0x7FFFFFFF).b),
         true, 0, 0, kUrl},
        {"kind 1 of 101 sources", kUrl,
         Record(1, Bytes().text(kUrl).u32(1).u32(5).u32(101).raw(std::string(101 * 16, '\0')).b), true, 0, 0, kUrl},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a new task, blocks marked by an accepted record would still be there when the
        // next case expects 0 done bytes.
        SetUp();
        task_->url = c.taskUrl;
        Put(L".vqre", c.bytes);
        EXPECT_EQ(p2s::HasResume(*task_), c.has);
        EXPECT_EQ(p2s::LoadResume(*task_), c.loads);
        // A refusal must leave no block marked, even when the damage lies behind valid pairs, as
        // in the case with the oversized hash length.
        EXPECT_EQ(Done(), c.done);
        // The task's own address survives a load. Only the task without one takes the record's
        // link, cut after its closing "|/", so "tail|more" is gone.
        EXPECT_EQ(task_->url, c.url);
        if (c.loads) {
            EXPECT_EQ(task_->fileSize, 65536u);
            EXPECT_EQ(task_->earlierElapsed, 77);
            EXPECT_EQ(task_->referrer, "http://ref/");
        }
    }
}

TEST_F(Resume, FullRecordRestoresHashesCountersAndFlags) {
    std::string full = Kind0Head(kUrl).b;
    full += Bytes().u32(32).raw(std::string(32, 'h')).u32(80).u64(5).u64(6).raw(std::string(64, '\0'))
                .u32(p2s::kResumeCounterMark).u32(2).u8(1).u8(0).b;
    Put(L".vqre", Record(0, full));
    ASSERT_EQ(p2s::LoadResume(*task_), 1);
    // The 32 hash bytes go with two check flags, 16 bytes to a part; the save test below pairs 16
    // bytes with one flag.
    EXPECT_EQ(task_->partHashes.size(), 32u);
    EXPECT_EQ(task_->earlierCounters[0], 5u);
    EXPECT_EQ(task_->earlierCounters[1], 6u);
    ASSERT_EQ(task_->verifiedParts.size(), 2u);
    EXPECT_EQ(task_->verifiedParts[0], 1);
    // IsDoneAt takes a byte offset, not a block index: 32768 is the start of block 2, which was
    // fetched, and 16384 the start of block 1, which was not.
    EXPECT_TRUE(task_->blocks.IsDoneAt(32768));
    EXPECT_FALSE(task_->blocks.IsDoneAt(16384));

    // Without part hashes the check flags are dropped.
    SetUp();
    Put(L".vqre", Record(0, Kind0Head(kUrl).u32(0).u32(80).raw(std::string(80, '\0')).u32(p2s::kResumeCounterMark)
                                .u32(2).u8(1).u8(1).b));
    ASSERT_EQ(p2s::LoadResume(*task_), 1);
    EXPECT_TRUE(task_->verifiedParts.empty());
}

TEST_F(Resume, SaveWritesWholeRecordsAndReplacesTheOld) {
    ASSERT_TRUE(task_->ResetBlocks(100000));
    task_->blocks.Lock();
    // 100000 bytes make seven blocks, the last one short. The ranges cover blocks 1 and 2 and the
    // last block, 98304 to 99999, which is 1696 bytes.
    task_->blocks.MarkRangesDone({{16384, 49151}, {98304, 99999}});
    task_->blocks.Unlock();
    task_->partHashes.assign(16, 7);
    task_->verifiedParts.assign(1, 1);
    task_->fileSize = 100000;
    task_->elapsedSeconds = 41;
    task_->earlierCounters[2] = 1000;
    // A leftover of a save that died before its rename, next to an older record.
    Put(L".vqre.new", "half");
    // This older record differs from the task in size and done bytes (65536 and 32768), so the
    // checks below would fail if the save left it in place.
    Put(L".vqre", Record(0, Kind0Head(kUrl).b));
    ASSERT_EQ(p2s::SaveResume(*task_), 1);
    EXPECT_FALSE(p2s::FileExists(PathOf(L".vqre.new")));  // renamed over the record

    // Loading into a second task shows that the values come from the file and not from the memory
    // of the task that saved them. Its address must match, or the record would be refused.
    p2s::DownloadTask loaded;
    loaded.saveDir = task_->saveDir;
    loaded.fileName = task_->fileName;
    loaded.url = kUrl;
    ASSERT_EQ(p2s::LoadResume(loaded), 1);
    loaded.blocks.Lock();
    EXPECT_EQ(loaded.blocks.DoneBytes(), 32768u + 1696u);
    loaded.blocks.Unlock();
    EXPECT_EQ(loaded.fileSize, 100000u);
    // The seconds the first task ran come back as time from earlier runs.
    EXPECT_EQ(loaded.earlierElapsed, 41);
    EXPECT_EQ(loaded.partHashes, task_->partHashes);
    EXPECT_EQ(loaded.verifiedParts, task_->verifiedParts);
    EXPECT_EQ(loaded.earlierCounters[2], 1000u);

    // A hold task writes nothing and succeeds.
    task_->hold = 1;
    // The record saved above has to go first; otherwise HasResume would find it and say nothing
    // about the save of the hold task.
    ASSERT_TRUE(p2s::DeleteResume(task_->saveDir, task_->fileName, true, false));
    EXPECT_EQ(p2s::SaveResume(*task_), 1);
    EXPECT_FALSE(p2s::HasResume(*task_));
}

TEST_F(Resume, OldRecordsOfBothMagicsAreConvertedAndDeleted) {
    for (uint32_t magic : {0x43444746u, 0x46474554u}) {
        SCOPED_TRACE(magic);
        SetUp();
        const bool tegf = magic == 0x46474554u;
        // An entry takes 25 bytes: a zero byte, the start, a zero word of 64 bits and the length.
        // The reader takes start plus length as the last byte, inclusive.
        auto entry = [&](Bytes& b, uint64_t start, uint64_t length) { b.u8(0).u64(start).u64(0).u64(length); };
        Bytes b;
        // A is the file offset of the word B, and B is the offset where the body starts. Here
        // offset 12 holds 16, and the 64-bit file size follows at 16.
        b.u32(magic).u32(12).u32(0).u32(16);  // A = 12 holds B = 16
        // The last word is the number of groups, 2. A group is an entry, 33 more bytes under one
        // of the two magics, a count n, and n further entries when n is above 1.
        b.u64(200000).u64(0).u32(0).u32(0).u32(2);
        entry(b, 0, 16384);  // n = 1: [0, 16384]
        if (tegf) b.raw(std::string(33, 'x'));
        b.u32(1);
        entry(b, 999999, 1);  // n = 3: its own range is not used
        if (tegf) b.raw(std::string(33, 'x'));
        b.u32(3);
        entry(b, 16384, 16384);  // joins the first: [0, 32768]
        entry(b, 65536, 16384);
        entry(b, 81920, 16384);  // joins: [65536, 98304]
        Put(L".rkcfg", b.b);
        EXPECT_TRUE(p2s::HasResume(*task_));
        ASSERT_EQ(p2s::LoadResume(*task_), 1);
        EXPECT_EQ(task_->fileSize, 200000u);
        // The joined ranges cover blocks 0 and 1, and blocks 4 and 5. Each ends on the first byte
        // of the following block, and one byte does not make that block done.
        EXPECT_EQ(Done(), 4u * 16384);
        EXPECT_FALSE(task_->blocks.IsDoneAt(32768));  // the pairs are inclusive
        EXPECT_FALSE(task_->blocks.IsDoneAt(98304));
        EXPECT_FALSE(p2s::HasResume(*task_));  // deleted
    }
    SetUp();
    Put(L".rkcfg", Bytes().u32(0x11111111).u32(0).b);
    EXPECT_EQ(p2s::LoadResume(*task_), 0);
    EXPECT_FALSE(p2s::HasResume(*task_));  // deleted whatever its content
}

TEST_F(Resume, ParseResumeReadsTheRecordOrTheOldOneByRk) {
    Put(L".vqre", Record(0, Kind0Head(kUrl).b));
    std::unique_ptr<st_TASK_PARAMS> params(new st_TASK_PARAMS());
    std::unique_ptr<st_TASK_INFO> info(new st_TASK_INFO());
    // Kept in strings of their own because &dir[0] is a writable, zero-terminated buffer, which a
    // literal is not.
    std::wstring dir = folder_.path() + L"\\";
    std::wstring name = L"file.bin";
    ASSERT_EQ(P2SP::ParseResume(&dir[0], &name[0], *params, *info), 1);
    EXPECT_STREQ(params->url, L"http://127.0.0.1:9/file.bin");
    EXPECT_EQ(info->file_size, 65536u);
    EXPECT_EQ(info->done_bytes, 32768u);
    EXPECT_EQ(info->elapsed_seconds, 77);

    Bytes b;
    // The smallest old record: offset 8 holds 12, the body starts there, and its group count is 0.
    b.u32(0x43444746u).u32(8).u32(12).u64(50000).u64(0).u32(0).u32(0).u32(0);
    Put(L".rkcfg", b.b);
    std::wstring rk = L"file.bin.RK";
    *info = st_TASK_INFO();
    // The newer record with size 65536 is still in the folder, so reading 50000 shows that the
    // ".RK" ending chose the old one.
    ASSERT_EQ(P2SP::ParseResume(&dir[0], &rk[0], *params, *info), 1);
    EXPECT_EQ(info->file_size, 50000u);
    EXPECT_FALSE(p2s::FileExists(PathOf(L".rkcfg")));
}

// A block that a source marks fetched while the save's flush writes is only in memory when
// the flush began: that save must not name it. The store's file layer marks one in the
// middle of the flush.
p2s::DownloadTask* g_flushing = nullptr;
// Stands in for WriteFile in the store. The pointer is cleared after the first call, so the mark
// happens once, and the real write still runs so that the flush succeeds.
BOOL WINAPI MarkDuringTheWrite(HANDLE file, LPCVOID data, DWORD n, LPDWORD done, LPOVERLAPPED at) {
    if (g_flushing) {
        g_flushing->blocks.MarkRangeDone(16384, 32767, 1);
        g_flushing = nullptr;
    }
    return WriteFile(file, data, n, done, at);
}

TEST_F(Resume, ASaveNamesOnlyTheBlocksOnDiskWhenItsFlushBegan) {
    p2s::Engine().writeCacheOn = 0;
    task_->fileSize = 65536;
    task_->ResetBlocks(65536);
    task_->dataFilePath = PathOf(L".vqtp");
    ASSERT_TRUE(wltest::WriteWholeFile(task_->dataFilePath, std::string(65536, '\0')));
    const std::string block(16384, 'a');
    // Block 0 goes to the store and is marked before the save starts, so the record has to name
    // it.
    ASSERT_EQ(p2s::Store().WriteCached(task_->dataFilePath, 0, block.data(), 16384), 16384);
    task_->blocks.MarkRangeDone(0, 16383, 1);
    g_flushing = task_.get();
    // Installed after WriteCached, so that a write made by that call cannot set off the mark too
    // early.
    p2s::StoreFiles().writeFile = MarkDuringTheWrite;
    ASSERT_EQ(p2s::SaveResume(*task_), 1);
    // The file layer is shared by the whole process; later tests need the real WriteFile back.
    p2s::StoreFiles() = p2s::StoreFileLayer();
    p2s::Store().CloseFile(task_->dataFilePath);
    p2s::DownloadTask loaded;
    loaded.saveDir = task_->saveDir;
    loaded.fileName = task_->fileName;
    loaded.url = kUrl;
    ASSERT_EQ(p2s::LoadResume(loaded), 1);
    EXPECT_TRUE(loaded.blocks.IsDoneAt(0));
    EXPECT_FALSE(loaded.blocks.IsDoneAt(16384));  // marked while the flush ran
    p2s::ResetEngineSettings();
}

// A peer block the store cannot take stays to be fetched.
TEST_F(Resume, APeerBlockTheStoreRefusesStaysUnfetched) {
    task_->fileSize = 65536;
    task_->ResetBlocks(65536);
    task_->fileAllocated = 1;
    task_->dataFilePath = folder_.path() + L"\\missing\\file.bin.vqtp";  // no such folder: nothing opens
    // A full block in one piece completes the assembly at once, so this single TakeData call goes
    // on to the store.
    const std::string block(16384, 'p');
    EXPECT_EQ(p2s::TakeData(*task_, 16384, block.data(), 16384, 7), 0);
    ASSERT_EQ(task_->peersPresent, 1);  // the block reached the store
    // Marking it would put a block in the resume record that the data file does not have. Left
    // unmarked, it can be handed out again.
    EXPECT_FALSE(task_->blocks.IsDoneAt(16384));
    EXPECT_EQ(Done(), 0u);
}

}  // namespace
