// Streamed files through the filter: block requests and their batches, waits that end with the
// sandbox, the tail file, size queries, changes that end streaming, renames and the service's
// block codes.
#include <windows.h>

#include <algorithm>
#include <chrono>

#include "file_fixture.h"

namespace {

using namespace drvtest;
using std::chrono::milliseconds;

// Exercises streamed files from both ends: a member's file calls on one side, the service's
// control codes on the other. A transfer that needs missing blocks waits until they are delivered,
// so such calls run on a thread of their own while the test thread collects the requests and
// answers them, or a service harness does so. Direct calls on the test thread first have their
// blocks stored, or need none. Member calls are bracketed by setting and clearing the current
// process and thread. Bytes up to the capacity live in a block container in the store folder, and
// bytes past it in a tail file.
const wchar_t kGame[] = L"\\??\\C:\\Games\\";

// A container's bytes: `count` blocks, the size field, the first entries as {flags, offset} (the
// rest without storage) and `stored` blocks of data.
std::string containerBytes(uint32_t count, uint32_t size, std::vector<std::pair<uint32_t, uint32_t>> entries,
                           uint32_t stored) {
    // The header takes 36 bytes and each entry 8, so two blocks with one stored put the data at 52
    // and end the file at 65588.
    uint64_t start = 36 + 8ull * count;
    std::vector<uint8_t> b(size_t(start + 65536ull * stored), 0);
    memcpy(b.data(), "PXSF\x02", 5);
    kWriteLe32(&b[8], 65536);
    kWriteLe32(&b[12], count);
    kWriteLe32(&b[16], size);
    kWriteLe64(&b[20], start);
    kWriteLe64(&b[28], start + 65536ull * stored);
    // Entries not given become {0, 0xFFFFFFFF}, the form for a block without storage; the vector
    // is a copy, so the caller's list is unchanged.
    entries.resize(count, {0, 0xFFFFFFFF});
    for (uint32_t i = 0; i < count; ++i) {
        kWriteLe32(&b[36 + 8 * i], entries[i].first);
        kWriteLe32(&b[40 + 8 * i], entries[i].second);
    }
    return std::string(b.begin(), b.end());
}

class StreamTest : public FileTest {
protected:
    // Its address must stay fixed while the thread runs, because the thread writes the status,
    // count and data through a plain pointer. Join the thread before reading these fields and
    // before the object goes: destroying a joinable std::thread ends the program.
    struct Transfer {
        std::thread thread;
        NTSTATUS status = -1;
        uint32_t done = 0;
        std::vector<uint8_t> data;
    };
    // A read (or write) of the member on a thread of its own.
    std::unique_ptr<Transfer> startRead(KsFileObject* fo, uint64_t offset, uint32_t length) {
        std::unique_ptr<Transfer> t(new Transfer);
        // The fill makes bytes that the read never wrote stand out against the expected pattern.
        t->data.assign(length, 0xEE);
        Transfer* p = t.get();
        t->thread = std::thread([=] {
            kfake::setThreadCurrent(kMemberPid, kMemberPid + 8);
            p->status = kfake::ioRead(fo, offset, length, p->data.data(), &p->done);
            kfake::setThreadCurrent(0, 0);
        });
        return t;
    }
    std::unique_ptr<Transfer> startWrite(KsFileObject* fo, uint64_t offset, std::vector<uint8_t> data) {
        std::unique_ptr<Transfer> t(new Transfer);
        // The transfer owns the bytes, so they outlive the caller's vector for as long as the
        // write waits.
        t->data = std::move(data);
        Transfer* p = t.get();
        t->thread = std::thread([=] {
            kfake::setThreadCurrent(kMemberPid, kMemberPid + 8);
            p->status = kfake::ioWrite(fo, offset, uint32_t(p->data.size()), p->data.data(), &p->done);
            kfake::setThreadCurrent(0, 0);
        });
        return t;
    }
    // The block requests queued from now until `n` have come (or a few seconds passed).
    std::vector<BLOCK_REQUEST> awaitRequests(uint64_t handle, size_t n) {
        std::vector<BLOCK_REQUEST> got;
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (got.size() < n && std::chrono::steady_clock::now() < until) {
            auto more = pendingRequests(handle);
            got.insert(got.end(), more.begin(), more.end());
            if (got.size() < n) std::this_thread::sleep_for(milliseconds(1));
        }
        return got;
    }
    NTSTATUS member(KsFileObject** fo, const wchar_t* name, uint32_t disposition = ks::kOpen) {
        return open(kMemberPid, std::wstring(kGame) + name, fo, disposition);
    }
    // The size sits at 8 in class 5, at 48 in class 18, where 40 bytes of basic information and
    // the allocation come first, and at 40 in class 34, after four times and the allocation.
    uint64_t endOfFile(KsFileObject* fo, uint32_t cls = 5) {
        uint8_t b[128] = {};
        uint32_t done = 0;
        EXPECT_EQ(kfake::ioQueryInformation(fo, cls, b, sizeof b, &done), kst::SUCCESS);
        return kReadLe64(b + (cls == 5 ? 8 : cls == 18 ? 48 : 40));
    }
    // Class 20 sets the end of file and class 19 the allocation; both take one 64-bit value. The
    // status is returned unchecked because some callers expect a refusal.
    NTSTATUS setEof(KsFileObject* fo, uint64_t size, uint32_t cls = 20) {
        uint8_t b[8];
        kWriteLe64(b, size);
        return kfake::ioSetInformation(fo, cls, b, 8);
    }
    // The first number is the blocks of the files still streamed, the second how many of those are
    // missing.
    std::pair<uint32_t, uint32_t> totals(uint64_t handle) {
        IoResult r = ioctl(IOCTL_ZAVODRV_GET_CACHE_TOTALS, handleInput(handle), 8);
        EXPECT_EQ(r.status, kst::SUCCESS);
        if (r.output.size() < 8) return {0, 0};
        return {kReadLe32(r.output.data()), kReadLe32(r.output.data() + 4)};
    }
    std::vector<uint32_t> modifiedList(uint64_t handle) {
        IoResult r = ioctl(IOCTL_ZAVODRV_LIST_MODIFIED_FILES, handleInput(handle), 64);
        std::vector<uint32_t> ids;
        // The returned byte count, not the buffer's size, bounds the loop; 64 bytes leave room for
        // sixteen ids.
        for (uint32_t i = 0; i + 4 <= r.information; i += 4) ids.push_back(kReadLe32(r.output.data() + i));
        return ids;
    }
};

TEST_F(StreamTest, MissingBlocksAreRequestedInBatchesOfFour) {
    uint64_t h = makeSandbox({{1, L"seven.dat", 6 * 65536 + 100}, {2, L"six.dat", 6 * 65536}});
    // Block 5 and block 0 are left out, so seven.dat's seven blocks have two gaps that are not
    // neighbours but still share one batch. six.dat starts with nothing, so its six blocks need a
    // full batch of four and then one of two.
    for (uint32_t b : {1u, 2u, 3u, 4u, 6u}) ASSERT_EQ(serviceWrite(h, 1, b), kst::SUCCESS);
    struct Case {
        uint32_t id;
        const wchar_t* name;
        uint32_t size;
        std::vector<std::vector<uint32_t>> batches;
    } cases[] = {{1, L"seven.dat", 6 * 65536 + 100, {{0, 5}}}, {2, L"six.dat", 6 * 65536, {{0, 1, 2, 3}, {4, 5}}}};
    for (auto& c : cases) {
        KsFileObject* fo = nullptr;
        ASSERT_EQ(member(&fo, c.name), kst::SUCCESS);
        auto reader = startRead(fo, 0, c.size);
        for (auto& batch : c.batches) {
            auto got = awaitRequests(h, batch.size());
            // The pause gives a batch sent too early time to show up; without it the check for
            // extra requests could pass merely by being quick.
            std::this_thread::sleep_for(milliseconds(20));
            auto extra = pendingRequests(h);
            EXPECT_TRUE(extra.empty()) << "the next batch waits for this one";
            ASSERT_EQ(got.size(), batch.size());
            for (size_t i = 0; i < batch.size(); ++i) {
                EXPECT_EQ(got[i].blockIndex, batch[i]);
                EXPECT_EQ(got[i].fileId, c.id);
                EXPECT_EQ(got[i].processId, kMemberPid);
                EXPECT_EQ(got[i].threadId, kMemberPid + 8);
            }
            EXPECT_TRUE(kfake::userEventSignaled(notifyEvent_));
            // Only after the whole batch is answered may the reader ask for more, so the next
            // round of the loop depends on these writes.
            for (auto& q : got) ASSERT_EQ(serviceWrite(h, q.fileId, q.blockIndex), kst::SUCCESS);
        }
        reader->thread.join();
        EXPECT_EQ(reader->status, kst::SUCCESS);
        EXPECT_EQ(reader->done, c.size);
        EXPECT_TRUE(reader->data == patternOf(c.id, c.size)) << "the whole file, as the service wrote it";
        EXPECT_EQ(ks::foCurrentOffset(fo), c.size) << "a synchronous object's position moves";
        close(fo);
    }
}

TEST_F(StreamTest, AWriteFetchesOnlyItsFirstAndLastBlocks) {
    uint64_t h = makeSandbox({{3, L"w.dat", 4 * 65536}});
    KsFileObject* fo = nullptr;
    ASSERT_EQ(member(&fo, L"w.dat"), kst::SUCCESS);
    std::vector<uint8_t> data(3 * 65536, 0x6B);
    // The write covers bytes 100 to 196707. Block 0 keeps its first 100 bytes and block 3 all but
    // its first 100, so their old content is needed; blocks 1 and 2 are replaced whole and need no
    // fetch.
    auto writer = startWrite(fo, 100, data);
    auto got = awaitRequests(h, 2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].blockIndex, 0u);
    EXPECT_EQ(got[1].blockIndex, 3u);
    for (auto& q : got) ASSERT_EQ(serviceWrite(h, 3, q.blockIndex), kst::SUCCESS);
    writer->thread.join();
    ASSERT_EQ(writer->status, kst::SUCCESS);
    EXPECT_EQ(writer->done, data.size());
    EXPECT_TRUE(pendingRequests(h).empty());
    // Read back without the service: every block is known now.
    std::vector<uint8_t> back(4 * 65536);
    uint32_t done = 0;
    kfake::setThreadCurrent(kMemberPid, kMemberPid + 8);
    ASSERT_EQ(kfake::ioRead(fo, 0, uint32_t(back.size()), back.data(), &done), kst::SUCCESS);
    kfake::setThreadCurrent(0, 0);
    // The expected file is the service's pattern with the written bytes laid over it from 100,
    // which shows that the edges of blocks 0 and 3 survived.
    std::vector<uint8_t> want = patternOf(3, 4 * 65536);
    std::copy(data.begin(), data.end(), want.begin() + 100);
    EXPECT_TRUE(back == want);
    close(fo);
}

TEST_F(StreamTest, DeletingTheSandboxReleasesAWaitingReader) {
    uint64_t h = makeSandbox({{4, L"d.dat", 65536}});
    KsFileObject* fo = nullptr;
    ASSERT_EQ(member(&fo, L"d.dat"), kst::SUCCESS);
    auto reader = startRead(fo, 0, 10);
    // The request proves that the reader has got as far as asking; deleting earlier could make the
    // read fail for another reason.
    ASSERT_EQ(awaitRequests(h, 1).size(), 1u);
    EXPECT_EQ(ioctl(IOCTL_ZAVODRV_DELETE_SANDBOX, handleInput(h), 0).status, kst::SUCCESS);
    reader->thread.join();
    EXPECT_EQ(reader->status, kst::ACCESS_DENIED);
    EXPECT_FALSE(kfake::userEventSignaled(teardownEvent_)) << "a delete does not set the teardown event";
    close(fo);
}

TEST_F(StreamTest, TheServiceEndingReleasesEveryWaiter) {
    uint64_t h = makeSandbox({{5, L"t.dat", 2 * 65536}});
    KsFileObject* fo = nullptr;
    ASSERT_EQ(member(&fo, L"t.dat"), kst::SUCCESS);
    // The test asks the file object directly as well, to see the status a wait itself returns. The
    // filter hands its caller a different one: access denied in place of the invalid device
    // request.
    KStreamFile* file = mgr().findByHandle(h)->findStreamFileById(5);
    NTSTATUS direct = -1;
    std::thread waiter([&] {
        kfake::setThreadCurrent(kMemberPid, kMemberPid + 12);
        KLockHold hold(mgr().lock(), false);  // as the filter holds it
        // Block 1 differs from block 0, which the reader needs, so the two waiters produce two
        // separate requests to count below.
        uint32_t block = 1;
        direct = file->requestBlocks(kMemberPid, kMemberPid + 12, &block, 1);
        kfake::setThreadCurrent(0, 0);
    });
    auto reader = startRead(fo, 0, 10);
    ASSERT_EQ(awaitRequests(h, 2).size(), 2u);
    kfake::exitProcess(kServicePid);
    kfake::runPendingThreads();  // the exit thread tears every sandbox down
    waiter.join();
    reader->thread.join();
    EXPECT_EQ(direct, kst::INVALID_DEVICE_REQUEST);
    EXPECT_EQ(reader->status, kst::ACCESS_DENIED);
    EXPECT_TRUE(mgr().hasNoSandbox());
    close(fo);
}

TEST_F(StreamTest, ANullBlockFailsItsReaders) {
    uint64_t h = makeSandbox({{6, L"n.dat", 65536}});
    KsFileObject* fo = nullptr;
    ASSERT_EQ(member(&fo, L"n.dat"), kst::SUCCESS);
    auto reader = startRead(fo, 0, 10);
    ASSERT_EQ(awaitRequests(h, 1).size(), 1u);
    // The last argument sends the block without a buffer. The control call itself succeeds; the
    // failure goes to whoever waits for the block.
    EXPECT_EQ(serviceWrite(h, 6, 0, true), kst::SUCCESS);
    reader->thread.join();
    EXPECT_EQ(reader->status, kst::ACCESS_DENIED);
    close(fo);
}

TEST_F(StreamTest, BytesPastTheCapacityLiveInTheTailFile) {
    uint64_t h = makeSandbox({{7, L"tail.dat", 65536}, {8, L"small.dat", 100}});
    // Both blocks are stored up front because the reads below run on the test thread, where nobody
    // could answer a request while it waits.
    ASSERT_EQ(serviceWrite(h, 7, 0), kst::SUCCESS);
    ASSERT_EQ(serviceWrite(h, 8, 0), kst::SUCCESS);
    KsFileObject *fo = nullptr, *small = nullptr;
    ASSERT_EQ(member(&fo, L"tail.dat"), kst::SUCCESS);
    ASSERT_EQ(member(&small, L"small.dat"), kst::SUCCESS);
    kfake::setThreadCurrent(kMemberPid, kMemberPid + 8);
    uint32_t done = 0;
    char b[16];
    EXPECT_EQ(kfake::ioRead(small, 100, 10, b, &done), kst::END_OF_FILE) << "at the end of a 100-byte file";
    // The capacity is one block, so a write at 65536 goes wholly to the tail file, at the tail's
    // offset 0.
    EXPECT_EQ(kfake::ioWrite(fo, 65536, 10, "0123456789", &done), kst::SUCCESS);
    EXPECT_EQ(done, 10u);
    EXPECT_EQ(endOfFile(fo), 65546u);
    EXPECT_EQ(readHost(L"Zavo\\Store\\tail.dat.epd"), "0123456789");
    // This read crosses the border: 6 bytes come from the end of the block and 10 from the tail,
    // joined in one call.
    EXPECT_EQ(kfake::ioRead(fo, 65530, 16, b, &done), kst::SUCCESS);
    EXPECT_EQ(done, 16u);
    EXPECT_EQ(std::string(b + 6, 10), "0123456789");
    EXPECT_EQ(setEof(fo, 70000), kst::SUCCESS);
    // The tail holds what lies past the capacity: 70000 - 65536 = 4464 bytes. Cutting the file to
    // 100 then empties it.
    EXPECT_EQ(readHost(L"Zavo\\Store\\tail.dat.epd").size(), 4464u);
    EXPECT_EQ(setEof(fo, 100), kst::SUCCESS);
    EXPECT_EQ(readHost(L"Zavo\\Store\\tail.dat.epd").size(), 0u);
    EXPECT_EQ(endOfFile(fo), 100u);
    EXPECT_EQ(kfake::ioRead(fo, 100, 4, b, &done), kst::END_OF_FILE);
    EXPECT_EQ(setEof(fo, 50, 19), kst::SUCCESS) << "a smaller allocation cuts the file";
    EXPECT_EQ(endOfFile(fo), 50u);
    // A file with a mapped view cannot be shortened: the call is refused and the size stays at 50.
    kfake::setMappedView(L"\\??\\C:\\Zavo\\Target\\tail.dat", true);
    EXPECT_EQ(setEof(fo, 10), kStatusUserMappedFile);
    EXPECT_EQ(endOfFile(fo), 50u);
    uint8_t link[8] = {};
    // Class 11 would make a hard link, which a streamed file does not support. In the next call, 4
    // bytes are too few for a 64-bit size.
    EXPECT_EQ(kfake::ioSetInformation(fo, 11, link, 8), kst::NOT_SUPPORTED);
    EXPECT_EQ(kfake::ioSetInformation(fo, 20, link, 4), kStatusInfoLengthMismatch);
    kfake::setThreadCurrent(0, 0);
    close(fo);
    close(small);
}

TEST_F(StreamTest, SizeQueriesShowTheStreamedSize) {
    makeSandbox({{9, L"q.dat", 10000}});
    KsFileObject* fo = nullptr;
    ASSERT_EQ(member(&fo, L"q.dat"), kst::SUCCESS);
    struct {
        uint32_t cls, eofAt, allocAt;
    } cases[] = {{5, 8, 0}, {18, 48, 40}, {34, 40, 32}};
    for (auto& c : cases) {
        uint8_t b[128] = {};
        uint32_t done = 0;
        ASSERT_EQ(kfake::ioQueryInformation(fo, c.cls, b, sizeof b, &done), kst::SUCCESS) << c.cls;
        EXPECT_EQ(kReadLe64(b + c.eofAt), 10000u) << c.cls;
        // The allocation is the size rounded up to 4096-byte units: 10000 needs three, 12288. No
        // block has been delivered, so these answers cannot depend on stored data.
        EXPECT_EQ(kReadLe64(b + c.allocAt), 12288u) << c.cls;
    }
    close(fo);
}

TEST_F(StreamTest, OverwritingEndsStreamingAndListsTheFile) {
    uint64_t h = makeSandbox({{10, L"o.dat", 3 * 65536}, {11, L"keep.dat", 65536}});
    KsFileObject* fo = nullptr;
    ASSERT_EQ(member(&fo, L"o.dat", ks::kOverwriteIf), kst::SUCCESS);
    EXPECT_EQ(modifiedList(h), std::vector<uint32_t>{10});
    EXPECT_EQ(endOfFile(fo), 0u) << "its requests reach the real file now";
    IoResult totals = ioctl(IOCTL_ZAVODRV_GET_CACHE_TOTALS, handleInput(h), 8);
    EXPECT_EQ(kReadLe32(totals.output.data()), 1u) << "only keep.dat counts";
    close(fo);
    // Containers are named by the id in hexadecimal, so file 10 is 0A. Byte 6 of the container
    // holds the state, which lets a later run know that the file is no longer streamed.
    EXPECT_EQ(readHost(L"Zavo\\Store\\0\\0A").substr(6, 1), std::string(1, char(11))) << "state 11 recorded";
}

TEST_F(StreamTest, ARenameFetchesEveryBlockAndMaterialises) {
    uint64_t h = makeSandbox({{12, L"r.dat", 3 * 65536}});
    // The rename needs all three blocks and waits for them on this thread, so something else has
    // to deliver them.
    ServiceHarness service(h, notifyEvent_);
    service.start(ServiceHarness::Mode::Pattern);
    KsFileObject* fo = nullptr;
    ASSERT_EQ(member(&fo, L"r.dat"), kst::SUCCESS);
    kfake::setThreadCurrent(kMemberPid, kMemberPid + 8);
    uint32_t done = 0;
    // These five bytes go to the tail file, so the renamed file must join both stores: 196608 + 5
    // = 196613 bytes.
    ASSERT_EQ(kfake::ioWrite(fo, 3 * 65536, 5, "extra", &done), kst::SUCCESS);
    auto info = kfake::renameInfo(L"\\??\\C:\\Zavo\\Target\\renamed.dat");
    kfake::recordPoolRequests(true);
    EXPECT_EQ(kfake::ioSetInformation(fo, 10, info.data(), uint32_t(info.size())), kst::SUCCESS);
    kfake::setThreadCurrent(0, 0);
    service.stop();
    bool copyBuffer = false;
    for (const kfake::PoolRequest& r : kfake::poolRequests()) {
        // Only the buffer of one block's size is of interest. The flag makes the test fail if no
        // such request was recorded, where the loop alone would pass without checking anything.
        if (r.bytes != 65536) continue;
        copyBuffer = true;
        EXPECT_EQ(r.kind, KPool::NonPaged) << "the copy's buffer may be touched at any level";
    }
    EXPECT_TRUE(copyBuffer);
    std::vector<uint8_t> want = patternOf(12, 3 * 65536);
    want.insert(want.end(), {'e', 'x', 't', 'r', 'a'});
    std::string got = readHost(L"Zavo\\Target\\renamed.dat");
    EXPECT_TRUE(got == std::string(want.begin(), want.end())) << got.size();
    EXPECT_FALSE(hostExists(L"Zavo\\Target\\r.dat"));
    EXPECT_EQ(modifiedList(h), std::vector<uint32_t>{12});
    close(fo);
}

TEST_F(StreamTest, ARenameThatCannotBeFilledRenamesNothing) {
    uint64_t h = makeSandbox({{13, L"x.dat", 2 * 65536}});
    ServiceHarness service(h, notifyEvent_);
    // The harness answers requests without data, so the fetch ends but the file cannot be filled.
    // The rename must give up before it changes a name or ends streaming.
    service.start(ServiceHarness::Mode::NullBuffer);
    KsFileObject* fo = nullptr;
    ASSERT_EQ(member(&fo, L"x.dat"), kst::SUCCESS);
    auto info = kfake::renameInfo(L"\\??\\C:\\Zavo\\Target\\y.dat");
    kfake::setThreadCurrent(kMemberPid, kMemberPid + 8);
    EXPECT_EQ(kfake::ioSetInformation(fo, 10, info.data(), uint32_t(info.size())), kst::UNSUCCESSFUL);
    kfake::setThreadCurrent(0, 0);
    service.stop();
    EXPECT_TRUE(hostExists(L"Zavo\\Target\\x.dat"));
    EXPECT_FALSE(hostExists(L"Zavo\\Target\\y.dat"));
    EXPECT_TRUE(modifiedList(h).empty()) << "still streamed";
    close(fo);
}

TEST_F(StreamTest, ABigRenameIsLoggedAndCopiedWhole) {
    // 2001 blocks, cut to a little over three before the rename so that the copy stays small: the
    // count of blocks, not the bytes, makes a rename "too big".
    const uint32_t blocks = 2001, id = 0x123, size = 3 * 65536 + 7;
    uint64_t h = makeSandbox({{id, L"big.dat", uint64_t(blocks) * 65536}});
    // The cut file ends 7 bytes into block 3, so these four blocks are all it needs. No harness
    // runs here: a request for one of the other 1997 would hang the rename, and the empty queue
    // below confirms that none was made.
    for (uint32_t b = 0; b < 4; ++b) ASSERT_EQ(serviceWrite(h, id, b), kst::SUCCESS);
    KsFileObject* fo = nullptr;
    ASSERT_EQ(member(&fo, L"big.dat"), kst::SUCCESS);
    kfake::setThreadCurrent(kMemberPid, kMemberPid + 8);
    ASSERT_EQ(setEof(fo, size), kst::SUCCESS);
    auto info = kfake::renameInfo(L"\\??\\C:\\Zavo\\Target\\big2.dat");
    EXPECT_EQ(kfake::ioSetInformation(fo, 10, info.data(), uint32_t(info.size())), kst::SUCCESS);
    kfake::setThreadCurrent(0, 0);
    EXPECT_TRUE(pendingRequests(h).empty());
    std::vector<uint8_t> content = patternOf(id, size);
    std::string got = readHost(L"Zavo\\Target\\big2.dat");
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == std::string(content.begin(), content.end()));
    // The message is only a log entry: the rename has already succeeded and the copy was compared
    // in full.
    auto& m = kfake::debugMessages();
    EXPECT_NE(std::find(m.begin(), m.end(),
                        "[ZAVODRV] File(big.dat) try to SetInformation FileRenameInformation : Too Big\n"),
              m.end());
    close(fo);
}

TEST_F(StreamTest, PlaceholderProgramsAreSentToThePlaceholder) {
    makeSandbox({{14, L"p.dat", 65536}});
    writeHost(L"Zavo\\placeholder.dat", "ph");
    kfake::addProcess(500, L"C:\\Tools\\Viewer\\view.exe");
    // Builds a control code's input: an optional four-byte number, zero here, then the text as
    // little-endian 16-bit characters with a terminating zero.
    auto text = [](const std::wstring& s, bool flag) {
        std::vector<uint8_t> b(flag ? 4 : 0, 0);
        for (wchar_t ch : s) b.insert(b.end(), {uint8_t(ch), uint8_t(ch >> 8)});
        b.insert(b.end(), {0, 0});
        return b;
    };
    // The folder is registered, not the program, and view.exe matches because it lies below it.
    ASSERT_EQ(ioctl(IOCTL_ZAVODRV_EDIT_PLACEHOLDER_PROGRAM, text(L"C:\\Tools\\Viewer", true), 0).status, kst::SUCCESS);
    KsFileObject* fo = nullptr;
    // Between the two control calls a listed program is refused, not given the streamed file, as
    // there is nowhere to send it yet.
    EXPECT_EQ(open(500, L"\\??\\C:\\Zavo\\Target\\p.dat", &fo), kst::ACCESS_DENIED) << "no placeholder path yet";
    ASSERT_EQ(ioctl(IOCTL_ZAVODRV_SET_PLACEHOLDER_PATH, text(L"C:\\Zavo\\placeholder.dat", false), 0).status,
              kst::SUCCESS);
    ASSERT_EQ(open(500, L"\\??\\C:\\Zavo\\Target\\p.dat", &fo), kst::SUCCESS);
    EXPECT_EQ(kfake::openedPath(fo), L"\\??\\C:\\Zavo\\placeholder.dat");
    close(fo);
}

TEST_F(StreamTest, TheServiceReadsBlocksAndTheBitmap) {
    uint64_t h = makeSandbox({{15, L"nine.dat", 9 * 65536}});
    ASSERT_EQ(serviceWrite(h, 15, 0), kst::SUCCESS);
    ASSERT_EQ(serviceWrite(h, 15, 8), kst::SUCCESS);
    uint32_t bitmap = kfake::userAlloc(2), missing = kfake::userAlloc(4);
    ASSERT_EQ(ioctl(IOCTL_ZAVODRV_GET_BLOCK_BITMAP, handleInput(h, {15, 2, bitmap, missing}), 0).status, kst::SUCCESS);
    // A set bit is a present block. Byte 0 has only block 0's bit; in byte 1 the lowest bit is
    // block 8 and the seven bits past the end of the file are set too. Clear bits thus match the
    // seven missing blocks.
    EXPECT_EQ(kfake::userReadBytes(bitmap, 2), (std::vector<uint8_t>{0x01, 0xFF}));
    EXPECT_EQ(kReadLe32(kfake::userReadBytes(missing, 4).data()), 7u);
    // Nine blocks need two bytes of bitmap, so a length of one is refused.
    EXPECT_EQ(ioctl(IOCTL_ZAVODRV_GET_BLOCK_BITMAP, handleInput(h, {15, 1, bitmap, missing}), 0).status,
              kst::UNSUCCESSFUL);
    uint32_t buffer = kfake::userAlloc(65536);
    ASSERT_EQ(ioctl(IOCTL_ZAVODRV_READ_BLOCK, handleInput(h, {15, 8, buffer}), 0).status, kst::SUCCESS);
    std::vector<uint8_t> want = patternOf(15, 9 * 65536);
    EXPECT_TRUE(kfake::userReadBytes(buffer, 65536) == std::vector<uint8_t>(want.begin() + 8 * 65536, want.end()));
    EXPECT_EQ(ioctl(IOCTL_ZAVODRV_READ_BLOCK, handleInput(h, {15, 3, buffer}), 0).status, kst::UNSUCCESSFUL);
    // The buffer still held block 8 from the call before, so zeros show that the failing call
    // cleared it.
    EXPECT_EQ(kfake::userReadBytes(buffer, 65536), std::vector<uint8_t>(65536, 0)) << "zeros for a missing block";
    EXPECT_EQ(ioctl(IOCTL_ZAVODRV_READ_BLOCK, handleInput(h, {99, 0, buffer}), 0).status, kst::FILE_INVALID);
    IoResult totals = ioctl(IOCTL_ZAVODRV_GET_CACHE_TOTALS, handleInput(h), 8);
    EXPECT_EQ(kReadLe32(totals.output.data()), 9u);
    EXPECT_EQ(kReadLe32(totals.output.data() + 4), 7u);
}

// What the store folder holds from an earlier run may be damaged or of another size of the file:
// each such container is rebuilt for the service's size before anything is stored in it.
TEST_F(StreamTest, ADamagedOrStaleContainerIsRebuilt) {
    struct Case {
        const char* what;
        uint32_t size;  // the service's
        std::string container;
        std::string cacheState;
        std::vector<uint32_t> store;
    } cases[] = {
        {"an entry past the data", 2 * 65536, containerBytes(2, 2 * 65536, {{0, 0x10000000}}, 1), "", {0}},
        {"two entries at one block", 2 * 65536, containerBytes(2, 2 * 65536, {{1, 0}, {0, 0}}, 2), "", {1}},
        {"a size above the capacity", 100000, containerBytes(2, 0xFFFFFF00, {}, 0), "", {1}},
        {"a container of an earlier size", 3 * 65536, containerBytes(1, 65536, {}, 0), "", {0, 2}},
        {"a cache-state count above the block count", 2 * 65536, "",
         std::string("CSTE\x01\0\0\0\x01\0\0\0\xFF\xFF\xFF\xFF", 16), {0}},
    };
    for (auto& k : cases) {
        SCOPED_TRACE(k.what);
        // All cases use file 1 in the same store folder, so what the case before left there must
        // go first.
        DeleteFileW(hostC(L"Zavo\\Store\\0\\01").c_str());
        DeleteFileW(hostC(L"Zavo\\Store\\cache_state.dat").c_str());
        if (!k.container.empty()) writeHost(L"Zavo\\Store\\0\\01", k.container);
        if (!k.cacheState.empty()) writeHost(L"Zavo\\Store\\cache_state.dat", k.cacheState);
        uint64_t h = makeSandbox({{1, L"f.dat", k.size}});
        // Rounds up without counting an extra block at an exact multiple: 100000 bytes give 2, and
        // 196608 give 3.
        const uint32_t count = (k.size - 1) / 65536 + 1, stored = uint32_t(k.store.size());
        // All blocks count as missing, so nothing from the planted files was taken over.
        EXPECT_EQ(totals(h), std::make_pair(count, count));
        for (uint32_t b : k.store) EXPECT_EQ(serviceWrite(h, 1, b), kst::SUCCESS) << b;
        // Only stored blocks take space, in whatever order they come: three blocks with 0 and 2
        // stored make 36 + 24 + 131072 = 131132 bytes. A container that kept its old data or entry
        // table would differ.
        EXPECT_EQ(readHost(L"Zavo\\Store\\0\\01").size(), 36u + 8 * count + 65536u * stored);
        EXPECT_EQ(totals(h), std::make_pair(count, count - stored));
        KsFileObject* fo = nullptr;
        ASSERT_EQ(member(&fo, L"f.dat"), kst::SUCCESS);
        EXPECT_EQ(endOfFile(fo), k.size);
        const std::vector<uint8_t> want = patternOf(1, k.size);
        kfake::setThreadCurrent(kMemberPid, kMemberPid + 8);
        std::vector<uint8_t> got(65536);
        uint32_t done = 0;
        EXPECT_EQ(kfake::ioRead(fo, k.size, 1, got.data(), &done), kst::END_OF_FILE);
        for (uint32_t b : k.store) {
            // The last block may be partial: block 1 of a 100000-byte file has 34464 bytes to
            // compare.
            uint32_t n = std::min<uint32_t>(65536, k.size - b * 65536);
            ASSERT_EQ(kfake::ioRead(fo, uint64_t(b) * 65536, n, got.data(), &done), kst::SUCCESS) << b;
            EXPECT_EQ(done, n);
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + n, want.begin() + size_t(b) * 65536)) << b;
        }
        kfake::setThreadCurrent(0, 0);
        close(fo);
        // Ends this sandbox so that the next round makes a new one, which reads the files planted
        // for it.
        EXPECT_EQ(ioctl(IOCTL_ZAVODRV_DELETE_SANDBOX, handleInput(h), 0).status, kst::SUCCESS);
    }
}

// A container that records its file as changed stays whatever its block count: the file is no
// longer streamed, and its requests go to the real file.
TEST_F(StreamTest, AChangedContainerOfAnotherSizeIsKept) {
    std::string changed = containerBytes(1, 65536, {}, 0);
    // Byte 6 is the state, and 11 marks the file as changed. That outweighs the mismatch of one
    // block here against the three the service asks for, so the container must come back byte for
    // byte.
    changed[6] = 11;
    writeHost(L"Zavo\\Store\\0\\01", changed);
    uint64_t h = makeSandbox({{1, L"f.dat", 3 * 65536}});
    KsFileObject* fo = nullptr;
    ASSERT_EQ(member(&fo, L"f.dat"), kst::SUCCESS);
    EXPECT_EQ(modifiedList(h), std::vector<uint32_t>{1});
    close(fo);
    EXPECT_EQ(readHost(L"Zavo\\Store\\0\\01"), changed);
}

// An application's buffer that faults part-way: the call fails whole, and nothing stays behind.
TEST_F(StreamTest, AFaultingApplicationBufferFailsTheCallAlone) {
    const uint32_t size = 3 * 65536;
    uint64_t h = makeSandbox({{16, L"u.dat", size}});
    ServiceHarness service(h, notifyEvent_);
    service.start(ServiceHarness::Mode::Pattern);
    KsFileObject* fo = nullptr;
    ASSERT_EQ(member(&fo, L"u.dat"), kst::SUCCESS);
    kfake::setThreadCurrent(kMemberPid, kMemberPid + 8);
    (void)kfake::userAlloc(0x200000);  // past everything the service's memory holds: faults apply to all
    uint32_t buffer = kfake::userAlloc(size);
    // The second page faults, inside the first block, so a transfer has already moved some bytes
    // when it hits the fault.
    kfake::userFault(buffer + 4096, 4096);
    // The counts are taken after the open, so what the open file itself holds is not mistaken for
    // a leak.
    long live = kfake::liveBlocks();
    uint64_t serial = kfake::allocationSerial();
    for (bool write : {false, true}) {
        SCOPED_TRACE(write ? "write" : "read");
        // Starting from 7 shows that a failed call sets the count to zero and does not just leave
        // it alone.
        uint32_t done = 7;
        NTSTATUS s = write ? kfake::ioWriteUser(fo, 0, size, buffer, &done) : kfake::ioReadUser(fo, 0, size, buffer, &done);
        EXPECT_EQ(s, kst::ACCESS_DENIED);
        EXPECT_EQ(done, 0u);
        std::string left;
        for (auto& b : kfake::liveBlocksSince(serial)) left += "\n  " + b;
        EXPECT_EQ(kfake::liveBlocks(), live) << "no waiter and no buffer stays" << left;
    }
    kfake::userClearFaults();
    uint32_t done = 0;
    ASSERT_EQ(kfake::ioReadUser(fo, 0, size, buffer, &done), kst::SUCCESS);
    EXPECT_EQ(done, size);
    // The failed write came last, so an exact match with the pattern also shows that it changed no
    // byte of the file.
    EXPECT_TRUE(kfake::userReadBytes(buffer, size) == patternOf(16, size)) << "the next read is served";
    kfake::setThreadCurrent(0, 0);
    service.stop();
    close(fo);
}

}  // namespace
