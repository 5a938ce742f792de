// The resumable store: layout on disk, writes and their refusals, reopen checks (a damaged
// trailer starts over), completion into the target, and the fault guard of the mapped copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fault_guard.h"
#include "net_diag.h"
#include "test_env.h"
#include "updater_test_support.h"
#include "zavo_download.h"

using namespace zavoupd;

namespace {

// All ones stands for a file that cannot be queried, so a missing file never matches an expected
// size.
uint64_t fileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA d = {};
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &d)) return ~0ull;
    return (uint64_t(d.nFileSizeHigh) << 32) | d.nFileSizeLow;
}

// Byte i is (i * 131 + seed) modulo 256: seed 1 gives 1, 132, 7 and so on, repeating every 256
// bytes.
std::vector<char> pattern(size_t n, int seed) {
    std::vector<char> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = char((i * 131 + seed) & 255);
    return v;
}

// Patches bytes of a closed .dlf at `offset` from its end.
void patchFromEnd(const std::wstring& path, uint64_t fromEnd, const void* bytes, size_t count) {
    // Share mode 0 makes this open fail while a store still holds the file, so callers let the
    // store go out of scope first.
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    LARGE_INTEGER at;
    at.QuadPart = LONGLONG(fileSize(path) - fromEnd);
    SetFilePointerEx(h, at, nullptr, FILE_BEGIN);
    DWORD done = 0;
    WriteFile(h, bytes, DWORD(count), &done, nullptr);
    CloseHandle(h);
}

// The sink receives only the text and no context pointer, so the captured output has to sit in a
// global.
std::string debugText;
void captureDebug(const char* text) { debugText += text; }

constexpr uint32_t B = 524288;

// Each test gets its own folder, so no .dlf from another test can be resumed by accident.
class DlfStore : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(dir.path().empty()); }
    std::wstring target() const { return dir.Path(L"setup.exe"); }
    std::wstring dlf() const { return target() + L".dlf"; }
    wltest::TempFolder dir;
    SYSTEMTIME time = updtest::servedTime();
};

}  // namespace

TEST_F(DlfStore, OneByteFileLayoutAndCompletion) {
    // The sizes below rest on this value, because the data area is rounded up to whole mapping
    // units.
    ASSERT_EQ(allocationGranularity(), 65536u);
    ZavoDownload store;
    ASSERT_TRUE(store.open(&time, target().c_str(), "/a/setup.exe", 1));
    // In file order: the data padded to 65,536, then 4 bytes of block size and 4 of block count,
    // one state byte per block, and the 1,057-byte trailer.
    EXPECT_EQ(fileSize(dlf()), 66602u);  // 65,536 + 8 + 1 + 1,057
    EXPECT_EQ(store.blockSize(), B);
    EXPECT_EQ(store.blockCount(), 1u);
    std::string bytes;
    ASSERT_TRUE(wltest::ReadWholeFile(dlf(), &bytes));
    EXPECT_EQ(bytes.substr(bytes.size() - 9), "ZAVO-DLF2");
    // The trailer is 24 bytes of fixed fields, 1,024 bytes of path and the 9-byte mark. The 13
    // characters compared are the 12 of the path and its terminator.
    EXPECT_EQ(bytes.substr(bytes.size() - 1057 + 24, 13), std::string("/a/setup.exe\0", 13));
    uint32_t written = 0;
    EXPECT_EQ(store.write(0, "Z", 1, &written), S_OK);
    EXPECT_EQ(written, 1u);
    EXPECT_TRUE(store.isComplete());
    EXPECT_EQ(store.downloadedBytes(), 1u);
    // Closing a complete store turns it into the target: the padding and trailer are gone, the
    // .dlf no longer exists, and the target's write time is the one given to open().
    EXPECT_TRUE(store.close());
    EXPECT_EQ(GetFileAttributesW(dlf().c_str()), INVALID_FILE_ATTRIBUTES);
    ASSERT_TRUE(wltest::ReadWholeFile(target(), &bytes));
    EXPECT_EQ(bytes, "Z");
    HANDLE h = CreateFileW(target().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    FILETIME got = {}, want = {};
    GetFileTime(h, nullptr, nullptr, &got);
    CloseHandle(h);
    SystemTimeToFileTime(&time, &want);
    EXPECT_EQ(CompareFileTime(&got, &want), 0);
}

// Three full blocks and one of 10 bytes. A write must start on a block boundary and cover whole
// blocks; only the last block may be shorter.
TEST_F(DlfStore, ShortLastBlockIsClampedAndRefusalsChangeNothing) {
    const uint64_t L = 3ull * B + 10;
    ZavoDownload store;
    ASSERT_TRUE(store.open(&time, target().c_str(), "/p", L));
    EXPECT_EQ(store.blockCount(), 4u);
    std::vector<char> block = pattern(B, 1);
    uint32_t written = 0;
    // In order: not on a boundary, a partial block that is not the last, at the end of the data,
    // no bytes, and a start that fits the mapping unit but not the block.
    const struct {
        uint64_t offset;
        uint32_t count;
    } refused[] = {{1, 10}, {B, 10}, {L, 1}, {0, 0}, {B + 65536, B}};
    for (const auto& r : refused) {
        EXPECT_EQ(store.write(r.offset, block.data(), r.count, &written), E_FAIL) << r.offset << " " << r.count;
    }
    for (uint32_t i = 0; i < 4; ++i) EXPECT_EQ(store.blockState(i), 0);
    // Only the short last block done: exactly its length.
    EXPECT_EQ(store.write(3ull * B, block.data(), B, &written), S_OK);
    // A full block's worth was offered; only the 10 bytes that belong to the file are taken and
    // counted.
    EXPECT_EQ(written, 10u);
    EXPECT_EQ(store.downloadedBytes(), 10u);
    EXPECT_EQ(store.write(3ull * B, block.data(), B, &written), S_FALSE);  // already there
    EXPECT_EQ(store.blockState(3), 1);
    // Index 4 is one past the last block and gets its own answer, 3, distinct from free (0) and
    // done (1).
    EXPECT_EQ(store.blockState(4), 3);
    EXPECT_FALSE(store.isComplete());
    // close() returns false for an incomplete store and leaves the target unmade.
    EXPECT_FALSE(store.close());
    EXPECT_NE(GetFileAttributesW(dlf().c_str()), INVALID_FILE_ATTRIBUTES);  // stays for a resume
}

// The inner scope stands for the first process: destroying the store lets go of the file, so it
// can be patched and then opened again.
TEST_F(DlfStore, ResumeKeepsDoneBlocksAndFreesClaimedOnes) {
    const uint64_t L = 2ull * B + 777;
    std::vector<char> full = pattern(size_t(L), 7);
    {
        ZavoDownload store;
        ASSERT_TRUE(store.open(&time, target().c_str(), "/p", L));
        uint32_t w;
        ASSERT_EQ(store.write(B, full.data() + B, B, &w), S_OK);
    }
    // A worker's claim on block 0 when the process died (N = 3 state bytes before the trailer).
    const uint8_t claimed = kBlockInProgress;
    // Three state bytes sit directly before the trailer, so 1,060 from the end is block 0's.
    patchFromEnd(dlf(), 1057 + 3, &claimed, 1);
    ZavoDownload store;
    ASSERT_TRUE(store.open(&time, target().c_str(), "/p", L));
    // A claim has no meaning once its worker is gone. If it survived the reopen, block 0 would
    // never be handed out again and the download could not finish.
    EXPECT_EQ(store.blockState(0), 0);
    EXPECT_EQ(store.blockState(1), 1);
    EXPECT_EQ(store.blockState(2), 0);
    EXPECT_EQ(store.downloadedBytes(), uint64_t(B));
    uint32_t w;
    ASSERT_EQ(store.write(0, full.data(), B, &w), S_OK);
    ASSERT_EQ(store.write(2ull * B, full.data() + 2 * B, 777, &w), S_OK);
    EXPECT_EQ(store.downloadedBytes(), L);
    ASSERT_TRUE(store.close());
    std::string bytes;
    ASSERT_TRUE(wltest::ReadWholeFile(target(), &bytes));
    // Compared as one bool so that a mismatch does not print a megabyte of bytes.
    EXPECT_TRUE(bytes == std::string(full.begin(), full.end()));
}

// Each row damages one thing (or asks for another download); the reopen must start over.
TEST_F(DlfStore, DamagedOrForeignDlfStartsOver) {
    // 1,048,581 bytes need three blocks and round up to 17 mapping units, which is R.
    const uint64_t L = 2ull * B + 5;  // N = 3; R = 1,114,112
    const uint32_t N = 3;
    std::vector<char> block = pattern(B, 3);
    SYSTEMTIME other = time;
    other.wSecond = 15;
    const uint8_t junk[4] = {0x78, 0x56, 0x34, 0x12};
    const uint8_t zeroBlock[4] = {0, 0, 0, 0};
    const uint8_t count4[4] = {4, 0, 0, 0};
    const uint8_t half[4] = {0, 0, 4, 0};  // 262,144
    // Fills the whole path field, leaving no terminator before the mark that follows it.
    std::vector<uint8_t> noNul(1024, 'a');
    // Offsets count back from the end: 1057 - k is byte k of the trailer, 1057 + N + 8 the stored
    // block size and 1057 + N + 4 the stored count. The last three rows patch nothing and change
    // the request instead. L + 1 still makes three blocks, so the length itself has to be
    // compared.
    const struct {
        const char* why;
        uint64_t fromEnd;  // 0: nothing patched
        const void* bytes;
        size_t count;
        const char* path;
        uint64_t length;
        const SYSTEMTIME* time;
    } rows[] = {
        {"magic", 9, junk, 4, "/p", L, &time},
        {"total size", 1057 - 8, junk, 4, "/p", L, &time},
        {"stored block size 0", 1057 + N + 8, zeroBlock, 4, "/p", L, &time},
        {"stored block size not B", 1057 + N + 8, half, 4, "/p", L, &time},
        {"stored count", 1057 + N + 4, count4, 4, "/p", L, &time},
        {"path without its end", 1057 - 24, noNul.data(), noNul.size(), "/p", L, &time},
        {"other path", 0, nullptr, 0, "/q", L, &time},
        {"other length", 0, nullptr, 0, "/p", L + 1, &time},
        {"other time", 0, nullptr, 0, "/p", L, &other},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.why);
        DeleteFileW(dlf().c_str());
        {
            ZavoDownload store;
            ASSERT_TRUE(store.open(&time, target().c_str(), "/p", L));
            uint32_t w;
            // Marks block 0 done, so a wrongly accepted file would show state 1 and B bytes below.
            ASSERT_EQ(store.write(0, block.data(), B, &w), S_OK);
        }
        if (r.fromEnd) patchFromEnd(dlf(), r.fromEnd, r.bytes, r.count);
        ZavoDownload store;
        // Damage is not an error to the caller: open() succeeds with an empty store.
        ASSERT_TRUE(store.open(r.time, target().c_str(), r.path, r.length));
        EXPECT_EQ(store.blockState(0), 0);
        EXPECT_EQ(store.downloadedBytes(), 0u);
    }
    // The untouched file resumes.
    DeleteFileW(dlf().c_str());
    {
        ZavoDownload store;
        ASSERT_TRUE(store.open(&time, target().c_str(), "/p", L));
        uint32_t w;
        ASSERT_EQ(store.write(0, block.data(), B, &w), S_OK);
    }
    ZavoDownload store;
    ASSERT_TRUE(store.open(&time, target().c_str(), "/p", L));
    // The counterpart to the rows: without damage block 0 stays done, so the zeros above come from
    // the checks and not from a store that forgets everything.
    EXPECT_EQ(store.blockState(0), 1);
}

// The path field holds 1,024 bytes with its terminator, so 1,024 characters are one too many and
// 1,023 fit. One object is used throughout, which shows that a refused open() leaves it ready for
// another.
TEST_F(DlfStore, OpenRefusesWhatItCannotStore) {
    ZavoDownload store;
    SYSTEMTIME zero = {};
    std::string longPath(1024, 'p');
    EXPECT_FALSE(store.open(&zero, target().c_str(), "/p", 10));  // no valid Last-Modified
    EXPECT_FALSE(store.open(&time, target().c_str(), "/p", 0));
    EXPECT_FALSE(store.open(&time, target().c_str(), longPath.c_str(), 10));
    EXPECT_FALSE(store.open(nullptr, target().c_str(), "/p", 10));
    EXPECT_FALSE(store.open(&time, L"", "/p", 10));
    EXPECT_TRUE(store.open(&time, target().c_str(), longPath.substr(1).c_str(), 10));
}

TEST_F(DlfStore, FaultInTheMappedCopyIsReportedNotFatal) {
    ZavoDownload store;
    ASSERT_TRUE(store.open(&time, target().c_str(), "/p", 100));
    // Reading this page faults, so the copy inside write() fails at its source while the mapped
    // file stays intact.
    void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(page, nullptr);
    debugText.clear();
    TextSink old = setDebugSink(captureDebug);
    // A value other than 0 shows that the failing write resets the count.
    uint32_t written = 7;
    EXPECT_EQ(store.write(0, page, 100, &written), E_FAIL);
    setDebugSink(old);
    EXPECT_EQ(debugText, "EXCEPTION : ZavoDownload::map mem view\n");
    EXPECT_EQ(written, 0u);
    // The block claimed for the copy is free again; otherwise the write below could not take it
    // and close() would fail.
    EXPECT_EQ(store.blockState(0), 0);
    // The store still works after the fault.
    std::vector<char> bytes = pattern(100, 9);
    EXPECT_EQ(store.write(0, bytes.data(), 100, &written), S_OK);
    EXPECT_TRUE(store.close());
    VirtualFree(page, 0, MEM_RELEASE);
}

// The guarded functions are lambdas without captures, passed as plain function pointers, so their
// state travels through the void pointer. Volatile keeps the faulting stores from being optimized
// away.
TEST(FaultGuard, ReturnsFalseOnFaultAndNests) {
    void* page = VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_NE(page, nullptr);
    struct Ctx {
        volatile char* page;
        bool innerOk;
    } ctx = {static_cast<volatile char*>(page), true};
    auto touch = [](void* c) { static_cast<Ctx*>(c)->page[10] = 1; };
    EXPECT_FALSE(runGuarded(touch, &ctx));
    auto outer = [](void* c) {
        auto inner = [](void* c2) { static_cast<Ctx*>(c2)->page[0] = 1; };
        static_cast<Ctx*>(c)->innerOk = runGuarded(inner, c);
    };
    // The inner guard absorbs its own fault, so the outer function runs to its end and counts as a
    // success.
    EXPECT_TRUE(runGuarded(outer, &ctx));
    EXPECT_FALSE(ctx.innerOk);
    int n = 0;
    // Without a fault the function runs exactly once and its effect stays.
    EXPECT_TRUE(runGuarded([](void* c) { ++*static_cast<int*>(c); }, &n));
    EXPECT_EQ(n, 1);
    VirtualFree(page, 0, MEM_RELEASE);
}

// Block 1 is written alone and then again as part of a two-block write. Counting it twice would
// give 3 * B bytes, the full length, and make the store look complete with block 2 still empty.
TEST_F(DlfStore, AWriteOverADoneBlockCountsItOnce) {
    ZavoDownload store;
    ASSERT_TRUE(store.open(&time, target().c_str(), "/p", 3ull * B));
    std::vector<char> two = pattern(2 * B, 5);
    uint32_t w;
    ASSERT_EQ(store.write(B, two.data(), B, &w), S_OK);
    ASSERT_EQ(store.write(0, two.data(), 2 * B, &w), S_OK);  // covers block 1 again
    EXPECT_EQ(store.downloadedBytes(), 2ull * B);
    EXPECT_FALSE(store.isComplete());  // block 2 is still missing
    EXPECT_FALSE(store.close());
}
