// The share list and the statistics files: load with its refusals, add, move, delete, the
// batches to the super nodes and their acknowledgement, the statistics across runs and the
// "Global stat" text.
#include "peer_test_support.h"

#include "p2s_file.h"
#include "pw_share.h"

#include <algorithm>
#include <cstring>

using namespace peertest;

namespace {

// Drives the share manager with real files on disk and hand-built list and statistics files, then
// checks what it keeps, writes, logs and sends. The helpers form a chain: Record fills an entry,
// Body packs entries back to back, and FileOf puts the header and check in front, giving bytes
// that Load reads. The manager behind pw::Shares() is shared state, so a case that simulates a new
// run calls DeleteShares first and then Load, followed by LoadStatistics where the counters
// matter. Network cases log in first, call Submit and read the captured packets through TakeCode
// or Batches.
class ShareTest : public PeerCoreTest {
protected:
    void SetUp() override {
        PeerCoreTest::SetUp();
        Configure("");
    }
    // A file of `size` bytes in the application folder; its ANSI path.
    std::string MakeFile(const wchar_t* name, size_t size, char fill = 'x') {
        // The file has to exist with the right length because shares are compared with their size
        // on disk. EXPECT is used since a fatal ASSERT cannot return from a function that has a
        // result.
        const std::wstring path = appFolder_ + name;
        EXPECT_TRUE(wltest::WriteWholeFile(path, std::string(size, fill)));
        return pw::AnsiPath(path.c_str());
    }
    // Sixteen consecutive values from the seed, wrapping at 256: seed 1 gives 1 to 16. Different
    // seeds differ from the first byte on.
    static void Hash(uint8_t out[16], uint8_t seed) {
        for (int i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(seed + i);
    }
    static std::vector<uint8_t> Body(const std::vector<pw::ShareRecord>& records) {
        std::vector<uint8_t> body(records.size() * pw::kShareRecordSize);
        for (size_t i = 0; i < records.size(); ++i) records[i].Pack(&body[i * pw::kShareRecordSize]);
        return body;
    }
    // Header layout: magic at 0, key at 4, check at 8, body from 12. The body is taken by value
    // because ScrambleFileBody gets a writable pointer to it, and the caller's bytes must stay as
    // they were.
    static std::string FileOf(std::vector<uint8_t> body, const uint8_t magic[4] = nullptr, bool damage = false) {
        static const uint8_t kMagic[4] = {'V', 'Q', 0, 1};
        std::string out(12, '\0');
        memcpy(&out[0], magic ? magic : kMagic, 4);
        const uint32_t key = 0x1234;
        const uint32_t check = peerwire::ScrambleFileBody(body.data(), body.size(), key);
        peerwire::PutU32(reinterpret_cast<uint8_t*>(&out[4]), key);
        peerwire::PutU32(reinterpret_cast<uint8_t*>(&out[8]), check);
        // The bit is flipped after the check was computed, so the header still describes the
        // intact body. For one record of 293 bytes this is body byte 146; the file size stays
        // valid.
        if (damage && !body.empty()) body[body.size() / 2] ^= 0x40;
        out.append(reinterpret_cast<const char*>(body.data()), body.size());
        return out;
    }
    pw::ShareRecord Record(const std::string& path, uint64_t size, uint8_t seed) {
        pw::ShareRecord r;
        r.size = size;
        Hash(r.hash, seed);
        r.path = path;
        return r;
    }
    // Keeps the packets for one super node address, so a batch that also went to another address
    // is not counted twice. The packets are taken out, so a second call returns what was sent
    // since the first.
    std::vector<std::vector<uint8_t>> Batches() {
        std::vector<std::vector<uint8_t>> out;
        for (const Sent& s : TakeCode(12))
            if (s.ip == Ip("127.0.9.1")) out.push_back(s.payload);
        return out;
    }
};

TEST_F(ShareTest, RefusedListFilesAreLoggedAndLeaveTheListEmpty) {
    const std::string a = MakeFile(L"a.bin", 100);
    std::vector<uint8_t> noTerminator(pw::kShareRecordSize, 0);
    Record(a, 100, 1).Pack(noTerminator.data());
    // The path field starts at byte 38 and runs to the end of the record: 38 + 255 = 293. Filling
    // all of it leaves no zero byte to end the path.
    memset(noTerminator.data() + 38, 'p', 255);
    static const uint8_t kOther[4] = {'V', 'Q', 0, 2};
    // The first four cases fail on the file as a whole: no records, wrong magic, wrong check, or
    // 200 body bytes where a record takes 293. The last passes those tests and loses its record
    // alone, hence "0 new items". The 305 in the log is the whole file, 12 + 293. Explicit lengths
    // keep the zero bytes inside the literals.
    struct Case {
        const char* name;
        std::string bytes;
        const char* log;
    } cases[] = {
        {"header only", std::string("VQ\0\1\0\0\0\0\0\0\0\0", 12), "无数据"},
        {"foreign magic", FileOf(Body({Record(a, 100, 1)}), kOther), "文件大小错误: 305"},
        {"damaged body", FileOf(Body({Record(a, 100, 1)}), nullptr, true), "文件校验错误"},
        {"short of one record", FileOf(std::vector<uint8_t>(200, 1)), "文件大小错误"},
        {"path without terminator", FileOf(noTerminator), ", 0 new items"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(wltest::WriteWholeFile(appFolder_ + L"vqpup.dat", c.bytes));
        pw::Shares().Load();
        EXPECT_EQ(pw::Shares().Count(), 0u);
        EXPECT_NE(LogText().find(c.log), std::string::npos) << LogText();
        // Drops the manager so that the next case starts without entries from this one.
        pw::DeleteShares();
    }
    DeleteFileW((appFolder_ + L"vqpup.dat").c_str());
    pw::Shares().Load();
    EXPECT_NE(LogText().find("vqpup.dat 文件不存在"), std::string::npos);
}

TEST_F(ShareTest, LoadMergesBothCopiesDropsChangedFilesAndKeepsTheLargest) {
    const std::string a = MakeFile(L"a.bin", 100), b = MakeFile(L"b.bin", 200), c = MakeFile(L"c.bin", 300);
    // Same path and hash in both files: one entry. Same path, two hashes: the second updates.
    ASSERT_TRUE(wltest::WriteWholeFile(systemFolder_ + L"vqsecushr.dat",
                                       FileOf(Body({Record(a, 100, 1), Record(b, 200, 2)}))));
    ASSERT_TRUE(wltest::WriteWholeFile(appFolder_ + L"vqpup.dat",
                                       FileOf(Body({Record(a, 100, 1), Record(b, 200, 9), Record(c, 999, 3)}))));
    pw::Shares().Load();
    pw::CShareManager& s = pw::Shares();
    ASSERT_EQ(s.Count(), 2u) << "c.bin's recorded size is not its size on disk";
    uint8_t hash[16], want[16];
    ASSERT_TRUE(s.Find(&b, nullptr, nullptr, hash, nullptr));
    // Seed 9 stands in the application copy and seed 2 in the system copy, so the application copy
    // has to be merged last for this to match.
    ShareTest::Hash(want, 9);
    EXPECT_EQ(memcmp(hash, want, 16), 0);
    EXPECT_NE(LogText().find("good share: 3 items"), std::string::npos) << "b.bin counts twice: added, then updated";
    pw::DeleteShares();

    // 700 records: the 600 largest stay.
    std::vector<pw::ShareRecord> many;
    for (int i = 0; i < 700; ++i) {
        wchar_t name[32];
        swprintf(name, 32, L"f%03d.bin", i);
        many.push_back(Record(MakeFile(name, static_cast<size_t>(i + 1)), static_cast<uint64_t>(i + 1),
                              static_cast<uint8_t>(i)));
        // The seed is cut to a byte and repeats after 256 files: 5 and 261 both start with 5. The
        // high part of the index in the last byte, 0 and 1 here, keeps all 700 hashes distinct.
        many.back().hash[15] = static_cast<uint8_t>(i >> 8);
    }
    // Load merges both copies, so the old system list would bring b.bin in as a further candidate
    // and shift the limit checked below.
    DeleteFileW((systemFolder_ + L"vqsecushr.dat").c_str());
    ASSERT_TRUE(wltest::WriteWholeFile(appFolder_ + L"vqpup.dat", FileOf(Body(many))));
    pw::Shares().Load();
    EXPECT_EQ(pw::Shares().Count(), 600u);
    uint64_t smallest = ~0ull;
    for (const pw::ShareEntry& e : pw::Shares().entriesForTests()) smallest = std::min(smallest, e.record.size);
    // The sizes are 1 to 700, one of each, so dropping the 100 smallest leaves 101 as the lowest.
    EXPECT_EQ(smallest, 101u);
}

TEST_F(ShareTest, AddDeleteMoveAndPauseThroughTheExports) {
    const std::string a = MakeFile(L"a.bin", 1000);
    const std::wstring wa = appFolder_ + L"a.bin";
    uint8_t h1[16], h2[16], got[16];
    Hash(h1, 1);
    Hash(h2, 2);
    EXPECT_EQ(p2p_add_share(wa.c_str(), 999, h1), 0) << "size differs from the file";
    EXPECT_EQ(p2p_add_share(wa.c_str(), 1000, h1), 1);
    // One add writes both copies at once, byte for byte the same: a 12-byte header and one
    // 293-byte record.
    const std::string first = ReadFileText(appFolder_ + L"vqpup.dat");
    EXPECT_EQ(first.size(), 12u + 293u);
    EXPECT_EQ(ReadFileText(systemFolder_ + L"vqsecushr.dat"), first);
    clock_.Advance(5);
    EXPECT_EQ(p2p_add_share(wa.c_str(), 1000, h1), 0) << "same hash: nothing changes";
    EXPECT_EQ(ReadFileText(appFolder_ + L"vqpup.dat"), first) << "and nothing is written";
    EXPECT_EQ(p2p_add_share(wa.c_str(), 1000, h2), 1);
    // A value that is neither the file's size nor zero shows that the call really writes its
    // result. After the move below, the failed lookup sets it to 0.
    uint64_t size = 7;
    EXPECT_EQ(p2p_find_share(wa.c_str(), &size, got), 1);
    EXPECT_EQ(size, 1000u);
    EXPECT_EQ(memcmp(got, h2, 16), 0);
    EXPECT_EQ(p2p_pause_share(wa.c_str(), 5), 1);
    // Room for two shares, 293 bytes of record and 48 of statistics each, though the list holds
    // one. The return value is the number of shares, also when no record buffer is given.
    uint8_t records[293 * 2], stats[48 * 2];
    EXPECT_EQ(p2p_get_share_filelist(nullptr, stats, 2), 1);
    EXPECT_EQ(p2p_get_share_filelist(records, stats, 2), 1);
    // Byte 36 holds 1 although 5 was passed to the pause call. Byte 37 is the length of the ANSI
    // path that follows it.
    EXPECT_EQ(records[36], 1);
    EXPECT_EQ(records[37], a.size());

    // The target is in place with the same 1000 bytes before the entry moves. The entry keeps its
    // hash h2, and the old path is no longer found.
    MakeFile(L"moved.bin", 1000);
    const std::wstring wm = appFolder_ + L"moved.bin";
    EXPECT_EQ(p2p_move_share(wa.c_str(), wm.c_str()), 1);
    EXPECT_EQ(p2p_find_share(wa.c_str(), &size, got), 0);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(p2p_find_share(wm.c_str(), &size, got), 1);
    EXPECT_EQ(memcmp(got, h2, 16), 0);

    const std::wstring none = appFolder_ + L"none.bin";
    EXPECT_EQ(p2p_delete_share(none.c_str()), 0);
    EXPECT_EQ(p2p_delete_share(wm.c_str()), 1);
    // The last share gone: a header-only list, so the file is not shared again next start.
    EXPECT_EQ(ReadFileText(appFolder_ + L"vqpup.dat").size(), 12u);
    EXPECT_EQ(ReadFileText(systemFolder_ + L"vqsecushr.dat").size(), 12u);
    pw::DeleteShares();
    pw::Shares().Load();
    EXPECT_EQ(pw::Shares().Count(), 0u);
    EXPECT_NE(LogText().find("无数据"), std::string::npos);

    set_p2p_allow_add_share(0);
    // The size passed is the one moved.bin was written with, so a size mismatch is not what turns
    // this add down.
    EXPECT_EQ(p2p_add_share(wm.c_str(), 1000, h1), 0);
}

TEST_F(ShareTest, PendingEntriesGoOutInBatchesOfSixtyAndAreAcknowledged) {
    LogIn(2);
    // Clears the packets of the login so they do not mix with those of the submission.
    Take();
    for (int i = 0; i < 130; ++i) {
        wchar_t name[32];
        swprintf(name, 32, L"s%03d.bin", i);
        const std::string path = MakeFile(name, 10);
        uint8_t h[16];
        Hash(h, static_cast<uint8_t>(i));
        h[15] = 0xEE;
        ASSERT_EQ(pw::Shares().AddOrUpdate(0, h, path, 10, 0), 1);
    }
    pw::Shares().Submit(false);
    std::vector<std::vector<uint8_t>> b = Batches();
    // 130 entries make 60 + 60 + 10. Three batches in total also show that the adds sent none
    // themselves; entries wait for Submit.
    ASSERT_EQ(b.size(), 3u);
    // A batch has 15 bytes in front and 16 bytes of hash per entry, so 975, 975 and 175 bytes. The
    // batch id is at offset 11 and rises by one from batch to batch.
    const size_t sizes[] = {15 + 60 * 16, 15 + 60 * 16, 15 + 10 * 16};
    const uint32_t first = peerwire::GetU32(&b[0][11]);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(b[i].size(), sizes[i]);
        EXPECT_EQ(peerwire::GetU32(&b[i][11]), first + i);
        EXPECT_EQ(peerwire::GetU64(&b[i][3]), 4242u);
    }
    // An acknowledgement from a listed super node settles its batch; an unknown id nothing.
    std::vector<uint8_t> ack = Payload(13, 7);
    // The id sits at offset 3 of the acknowledgement and fills its 7 bytes. first + 1 names the
    // second batch, which holds 60 entries.
    PutU32(ack, 3, first + 1);
    Deliver("127.0.9.1", 9001, ack);
    PutU32(ack, 3, 999);
    Deliver("127.0.9.1", 9001, ack);
    // State 1 is sent but unacknowledged, the 60 + 10 entries of the other batches; state 2 is
    // acknowledged. The array relies on no state above 2.
    int states[3] = {};
    for (const pw::ShareEntry& e : pw::Shares().entriesForTests()) ++states[e.state];
    EXPECT_EQ(states[1], 70);
    EXPECT_EQ(states[2], 60);
    // The resubmission sends what is still unacknowledged.
    pw::Shares().Submit(true);
    b = Batches();
    // The 70 open entries are split afresh into 60 and 10; the 60 settled ones stay out.
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[1].size(), 15u + 10 * 16);
    EXPECT_NE(LogText().find("retrans 1"), std::string::npos);
}

TEST_F(ShareTest, NoSubmitAndDownloaderModesKeepFilesBack) {
    LogIn(1);
    const std::string a = MakeFile(L"a.bin", 10);
    uint8_t h[16];
    Hash(h, 3);
    set_p2p_no_submit_share();
    EXPECT_EQ(pw::Shares().AddOrUpdate(0, h, a, 10, 0), 1);
    pw::Shares().Submit(false);
    EXPECT_TRUE(TakeCode(12).empty());
    // Nothing was sent, yet the entry is marked 2 just like an acknowledged one, so later
    // submissions pass it over.
    EXPECT_EQ(pw::Shares().entriesForTests().front().state, 2u);

    pw::S().noSubmit = false;
    pw::S().downloaderMode = true;
    // The entry was settled above and would be skipped anyway; back at 0 it is pending, so the
    // downloader mode alone decides.
    pw::Shares().entriesForTests().front().state = 0;
    pw::Shares().Submit(false);
    EXPECT_TRUE(TakeCode(12).empty()) << "no task of this process downloads it";
    P2P_TASK_PARAM param = {};
    param.size = sizeof param;
    // The hash ties the task to the share: in downloader mode the entry goes out once a task with
    // the same 16 bytes is listed.
    memcpy(param.file_hash, h, 16);
    pw::DownloaderParams().push_back(param);
    pw::Shares().entriesForTests().front().state = 0;
    pw::Shares().Submit(false);
    EXPECT_EQ(TakeCode(12).size(), 1u);
}

TEST_F(ShareTest, PeriodicCheckDropsChangedFilesAndSavesOnLaterRuns) {
    LogIn(1);
    const std::string a = MakeFile(L"a.bin", 10), b = MakeFile(L"b.bin", 20);
    uint8_t h[16];
    Hash(h, 1);
    ASSERT_EQ(pw::Shares().AddOrUpdate(0, h, a, 10, 0), 1);
    Hash(h, 2);
    ASSERT_EQ(pw::Shares().AddOrUpdate(0, h, b, 20, 0), 1);
    pw::Shares().Save();
    // One byte longer than the recorded 20, which is enough for the check to drop the entry.
    MakeFile(L"b.bin", 21);
    pw::Shares().PeriodicCheck(false);
    EXPECT_EQ(pw::Shares().Count(), 1u);
    EXPECT_EQ(ReadFileText(appFolder_ + L"vqpup.dat").size(), 12u + 2 * 293) << "the first check saves nothing";
    // The file still lists b.bin, but this run removes nothing itself, so it does not catch up on
    // the save the first run left out.
    pw::Shares().PeriodicCheck(true);
    EXPECT_EQ(ReadFileText(appFolder_ + L"vqpup.dat").size(), 12u + 2 * 293) << "nothing removed, nothing saved";
    MakeFile(L"a.bin", 11);
    pw::Shares().PeriodicCheck(true);
    // Removing a.bin triggers the save, and the now empty list is written as a bare header;
    // b.bin's old record goes with it.
    EXPECT_EQ(ReadFileText(appFolder_ + L"vqpup.dat").size(), 12u);
}

TEST_F(ShareTest, StatisticsSurviveARunAndPickTheUsableCopy) {
    const std::string a = MakeFile(L"a.bin", 10);
    uint8_t h[16];
    Hash(h, 1);
    ASSERT_EQ(pw::Shares().AddOrUpdate(0, h, a, 10, 0), 1);
    pw::Shares().AddStat(false, pw::kStatDownOk, 3);
    pw::Shares().AddStat(false, pw::kStatDownTries, 4);
    // The flag picks one of two 96-byte halves of the 192-byte block: false the first, true the
    // second. That is why the upload bytes are read back at 96 plus the field offset.
    pw::Shares().AddStat(true, pw::kStatUpBytes, 5 * 1024 * 1024);
    pw::Shares().AddUpload(h, true, 4096);
    // The list must be saved before the statistics, because SaveStatistics empties it and the Load
    // below needs the entry on disk.
    pw::Shares().Save();
    ASSERT_TRUE(pw::Shares().SaveStatistics());
    EXPECT_EQ(pw::Shares().Count(), 0u) << "saving the statistics empties the list";
    const std::string stat = ReadFileText(appFolder_ + L"vqpstat.dat");
    // Header, the 192-byte global block, and 48 bytes for the one share.
    EXPECT_EQ(stat.size(), 12u + 192 + 48);
    EXPECT_EQ(ReadFileText(systemFolder_ + L"vqsecustat.dat"), stat);
    const std::string text = pw::Shares().GlobalStatText();
    EXPECT_NE(text.find("session  |     3/4     "), std::string::npos) << text;
    EXPECT_NE(text.find("   5.0 M\r\n"), std::string::npos) << text;

    pw::DeleteShares();
    // A short system copy: the application copy is taken.
    ASSERT_TRUE(wltest::WriteWholeFile(systemFolder_ + L"vqsecustat.dat", std::string(150, 'z')));
    // The list is loaded first so that the per-file figures have an entry to go to. The 150-byte
    // system copy is too short even for the header and the global block, 204 bytes.
    pw::Shares().Load();
    pw::Shares().LoadStatistics();
    const uint8_t* history = pw::Shares().historyBlock();
    // The figures of the saved run are now history, while the block of the new run starts at zero.
    EXPECT_EQ(peerwire::GetU32(history + pw::kStatDownOk), 3u);
    EXPECT_EQ(peerwire::GetU64(history + 96 + pw::kStatUpBytes), 5u * 1024 * 1024);
    EXPECT_EQ(peerwire::GetU32(pw::Shares().runBlock() + pw::kStatDownOk), 0u);
    const pw::ShareEntry& e = pw::Shares().entriesForTests().front();
    EXPECT_EQ(peerwire::GetU32(e.upload + 16), 1u) << "kept across runs";
    EXPECT_EQ(peerwire::GetU32(e.upload + 20), 0u) << "this run's counter starts again";
    EXPECT_EQ(peerwire::GetU64(e.upload + 32), 4096u);
    EXPECT_NE(LogText().find("Global stat\r\n"), std::string::npos);
    EXPECT_NE(LogText().find("history  |     3/4     "), std::string::npos);

    // A damaged statistics file loads nothing.
    pw::DeleteShares();
    std::string damaged = stat;
    // Byte 40 is body byte 28, past the header. The length is unchanged, so it is the check that
    // fails, and the counter stays at 0 instead of 3.
    damaged[40] ^= 1;
    ASSERT_TRUE(wltest::WriteWholeFile(appFolder_ + L"vqpstat.dat", damaged));
    pw::Shares().LoadStatistics();
    EXPECT_EQ(peerwire::GetU32(pw::Shares().historyBlock() + pw::kStatDownOk), 0u);
    EXPECT_NE(LogText().find("load_stat : 文件校验错误"), std::string::npos);
}

TEST_F(ShareTest, TemporaryAndLocalShareModesTouchOnlyTheirCopies) {
    const std::string a = MakeFile(L"a.bin", 10);
    uint8_t h[16];
    Hash(h, 1);
    pw::S().localShare = true;
    ASSERT_EQ(pw::Shares().AddOrUpdate(0, h, a, 10, 0), 1);
    pw::Shares().Save();
    EXPECT_TRUE(p2s::FileExists(appFolder_ + L"vqpup.dat"));
    EXPECT_FALSE(p2s::FileExists(systemFolder_ + L"vqsecushr.dat"));
    // Switched off first so that each mode is seen by itself.
    pw::S().localShare = false;
    pw::S().tempMode = true;
    // In temporary mode Save also removes the application copy that the previous save left there.
    pw::Shares().Save();
    EXPECT_FALSE(p2s::FileExists(appFolder_ + L"vqpup.dat"));
    EXPECT_TRUE(p2s::FileExists(systemFolder_ + L"vqsecushr.dat"));
}

}  // namespace

namespace {

// Without local share mode the shared copies go to the machine's system folder; this case
// holds a lock of its own, as every run of the tests shares that folder.
TEST_F(ShareTest, CopiesInTheSystemFolderAreWrittenAndReadBack) {
    // With the hook cleared, SystemFolderPath returns the machine's own folder instead of the
    // test's systemFolder_.
    pw::Hooks().systemFolder = nullptr;
    const std::wstring system = pw::SystemFolderPath();
    // An empty folder must stop the test here, since the names below would become relative paths,
    // including those that are deleted.
    ASSERT_FALSE(system.empty());
    const std::string a = MakeFile(L"a.bin", 10);
    uint8_t h[16];
    Hash(h, 7);
    EXPECT_EQ(p2p_add_share((appFolder_ + L"a.bin").c_str(), 10, h), 1);
    EXPECT_TRUE(p2s::FileExists(system + L"vqsecushr.dat"));
    // With the application copy gone, the entry can come back from the system folder alone.
    ASSERT_TRUE(DeleteFileW((appFolder_ + L"vqpup.dat").c_str()));
    pw::DeleteShares();
    pw::Shares().Load();
    EXPECT_EQ(pw::Shares().Count(), 1u) << "read back from the system folder";
    EXPECT_TRUE(pw::Shares().SaveStatistics());
    EXPECT_TRUE(p2s::FileExists(system + L"vqsecustat.dat"));
    pw::DeleteShares();
    pw::Shares().Load();
    pw::Shares().LoadStatistics();
    EXPECT_EQ(LogText().find("load_stat : 文件校验错误"), std::string::npos);
    // The folder outlives the test, so the files are removed by hand. EXPECT lets the second
    // deletion run even if the first fails.
    EXPECT_TRUE(DeleteFileW((system + L"vqsecushr.dat").c_str()));
    EXPECT_TRUE(DeleteFileW((system + L"vqsecustat.dat").c_str()));
}

}  // namespace
