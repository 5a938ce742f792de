// One sandbox from start to end: a games folder redirected to its copy with three streamed files,
// a member that lists, reads, writes, creates and renames while the service delivers blocks, a
// non-member's view of the union, the service's counts, and the service's exit.
#include "file_fixture.h"

namespace {

using namespace drvtest;

// Plays one sandbox's whole life in a single test against the fake kernel. The listing helper
// walks a directory as a given process, and the read helper opens and reads a file as the member.
// The steps build on each other: the write past level.pak's capacity changes the size the
// non-member later sees, and the rename takes game.dat out of the streamed files before the counts
// are checked. Reads of missing blocks need the service harness running; once it stops, only the
// service's exit can release a waiting reader.
class ScenarioTest : public FileTest {
protected:
    std::vector<std::pair<std::wstring, uint64_t>> listing(uint32_t pid) {
        KsFileObject* fo = nullptr;
        EXPECT_EQ(
            open(pid, L"\\??\\C:\\Games", &fo, ks::kOpen, ks::kFileDirectoryFile | ks::kFileSynchronousIoNonalert),
            kst::SUCCESS);
        std::vector<std::pair<std::wstring, uint64_t>> out;
        kfake::setThreadCurrent(pid, pid + 4);
        // The bound ends the walk even if the query keeps answering success; normally the first
        // other status, such as no more entries, ends it.
        for (int i = 0; i < 20; ++i) {
            std::vector<uint8_t> b(4096);
            uint32_t done = 0;
            if (kfake::ioQueryDirectory(fo, 3, b.data(), uint32_t(b.size()), false, false, nullptr, &done) !=
                kst::SUCCESS)
                break;
            for (uint32_t at = 0;;) {
                // Class 3 entries hold the next entry's offset at 0, the file size at 40, the
                // name's length in bytes at 60 and the name at 94, so the length is halved to
                // count wide characters.
                std::wstring n(reinterpret_cast<wchar_t*>(&b[at + 94]), kReadLe32(&b[at + 60]) / 2);
                if (n != L"." && n != L"..") out.push_back({n, kReadLe64(&b[at + 40])});
                if (!kReadLe32(&b[at])) break;
                at += kReadLe32(&b[at]);
            }
        }
        kfake::setThreadCurrent(0, 0);
        close(fo);
        return out;
    }
    // The status is the open's if that fails, else the read's. The result is cut to the bytes
    // actually read, so a short read fails the comparison with the expected pattern.
    std::vector<uint8_t> readAll(const std::wstring& name, uint32_t length, NTSTATUS* status) {
        KsFileObject* fo = nullptr;
        std::vector<uint8_t> data(length);
        *status = open(kMemberPid, name, &fo);
        if (*status != kst::SUCCESS) return {};
        uint32_t done = 0;
        kfake::setThreadCurrent(kMemberPid, kMemberPid + 4);
        *status = kfake::ioRead(fo, 0, length, data.data(), &done);
        kfake::setThreadCurrent(0, 0);
        data.resize(done);
        close(fo);
        return data;
    }
};

TEST_F(ScenarioTest, ASandboxFromStartToEnd) {
    const uint32_t gameSize = 3 * 65536 + 100, themeSize = 70000, levelSize = 65536;
    uint64_t h =
        makeSandbox({{1, L"game.dat", gameSize}, {2, L"music\\theme.ogg", themeSize}, {3, L"level.pak", levelSize}});
    writeHost(L"Games\\readme.txt", "read me");
    c_->MakeFolder(L"Games\\saves");
    ServiceHarness service(h, notifyEvent_);
    service.start(ServiceHarness::Mode::Pattern);

    auto mine = listing(kMemberPid);
    using Entry = std::pair<std::wstring, uint64_t>;
    EXPECT_EQ(
        mine,
        (std::vector<Entry>{
            {L"game.dat", gameSize}, {L"level.pak", levelSize}, {L"music", 0}, {L"readme.txt", 7}, {L"saves", 0}}));

    NTSTATUS s = 0;
    EXPECT_TRUE(readAll(L"\\??\\C:\\Games\\game.dat", gameSize, &s) == patternOf(1, gameSize));
    EXPECT_EQ(s, kst::SUCCESS);

    KsFileObject* level = nullptr;
    ASSERT_EQ(open(kMemberPid, L"\\??\\C:\\Games\\level.pak", &level), kst::SUCCESS);
    kfake::setThreadCurrent(kMemberPid, kMemberPid + 4);
    uint32_t done = 0;
    // The write starts five bytes past the single block and ends at 65536 + 5 + 20 = 65561, which
    // the size query below must report. It touches no byte of the block, so that block still
    // counts as missing later.
    EXPECT_EQ(kfake::ioWrite(level, levelSize + 5, 20, "past the capacity!!!", &done), kst::SUCCESS);
    uint8_t info[24] = {};
    EXPECT_EQ(kfake::ioQueryInformation(level, 5, info, sizeof info, &done), kst::SUCCESS);
    EXPECT_EQ(kReadLe64(info + 8), levelSize + 25u);
    kfake::setThreadCurrent(0, 0);
    close(level);

    KsFileObject* slot = nullptr;
    ASSERT_EQ(open(kMemberPid, L"\\??\\C:\\Games\\saves\\slot1.sav", &slot, ks::kCreate), kst::SUCCESS);
    // The folder existed only in the real games folder, yet the new file lands in the copy.
    EXPECT_EQ(kfake::openedPath(slot), L"\\??\\C:\\Zavo\\Target\\saves\\slot1.sav");
    close(slot);

    KsFileObject* game = nullptr;
    ASSERT_EQ(open(kMemberPid, L"\\??\\C:\\Games\\game.dat", &game), kst::SUCCESS);
    auto rename = kfake::renameInfo(L"\\??\\C:\\Zavo\\Target\\game_old.dat");
    kfake::setThreadCurrent(kMemberPid, kMemberPid + 4);
    EXPECT_EQ(kfake::ioSetInformation(game, 10, rename.data(), uint32_t(rename.size())), kst::SUCCESS);
    kfake::setThreadCurrent(0, 0);
    close(game);
    EXPECT_TRUE(readAll(L"\\??\\C:\\Games\\game_old.dat", gameSize, &s) == patternOf(1, gameSize));

    auto theirs = listing(kOtherPid);
    // Here the real folder's entries come first and the copy's follow, with saves, now in both,
    // shown once. The member's listing above was in name order.
    EXPECT_EQ(theirs, (std::vector<Entry>{{L"readme.txt", 7},
                                          {L"saves", 0},
                                          {L"game_old.dat", gameSize},
                                          {L"level.pak", levelSize + 25},
                                          {L"music", 0}}));

    IoResult modified = ioctl(IOCTL_ZAVODRV_LIST_MODIFIED_FILES, handleInput(h), 64);
    // Four bytes are one id: only the renamed file left streaming, while level.pak's longer tail
    // does not list it.
    ASSERT_EQ(modified.information, 4u);
    EXPECT_EQ(kReadLe32(modified.output.data()), 1u);
    IoResult totals = ioctl(IOCTL_ZAVODRV_GET_CACHE_TOTALS, handleInput(h), 8);
    EXPECT_EQ(kReadLe32(totals.output.data()), 3u) << "theme.ogg's two blocks and level.pak's one";
    EXPECT_EQ(kReadLe32(totals.output.data() + 4), 3u) << "none of them was ever fetched";

    // The service stops answering, a reader waits, the service ends: the reader returns.
    service.stop();
    // The event may still be set from earlier requests; without the reset the loop below could end
    // before the reader has asked for anything.
    kfake::resetUserEvent(notifyEvent_);
    std::thread reader([&] {
        NTSTATUS r = 0;
        readAll(L"\\??\\C:\\Games\\music\\theme.ogg", themeSize, &r);
        EXPECT_EQ(r, kst::ACCESS_DENIED);
    });
    for (int i = 0; i < 5000 && !kfake::userEventSignaled(notifyEvent_); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    kfake::exitProcess(kServicePid);
    // The exit is handled on a queued thread, which must run before the join, or the reader would
    // wait on.
    kfake::runPendingThreads();
    reader.join();
    EXPECT_TRUE(mgr().hasNoSandbox());
}

}  // namespace
