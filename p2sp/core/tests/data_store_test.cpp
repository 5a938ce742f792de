// The data file store in its three modes, its write cache and its retries after failed
// writes.
#include "data_file_store.h"
#include "engine_settings.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_env.h"

namespace {

constexpr int kBlock = 16384;

uint8_t PatternByte(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

std::vector<uint8_t> Pattern(uint64_t offset, size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = PatternByte(offset + i);
    return out;
}

// The file's bytes as another reader sees them (not through the store).
std::string OnDisk(const std::wstring& path) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::string();
    std::string bytes(static_cast<size_t>(GetFileSize(h, nullptr)), '\0');
    DWORD done = 0;
    if (!bytes.empty()) ReadFile(h, &bytes[0], static_cast<DWORD>(bytes.size()), &done, nullptr);
    CloseHandle(h);
    bytes.resize(done);
    return bytes;
}

class DataStore : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        p2s::ResetEngineSettings();
        p2s::StoreFiles() = p2s::StoreFileLayer();
    }
    void TearDown() override {
        p2s::StoreFiles() = p2s::StoreFileLayer();
        p2s::ResetEngineSettings();
    }
    wltest::TempFolder temp_;
};

struct ModeCase {
    const char* name;
    int writeCacheOn;
    bool preallocate;  // a file above 8 MiB at open is written through mapped views in mode 0
};

TEST_F(DataStore, FiveThreadsWriteShuffledBlocksInEachMode) {
    // Twice the mapping threshold and four times the cache limit: every path of each mode is
    // taken. At 64 MiB the case took 50 s alone and passed its 180 s under a loaded run.
    const uint64_t size = 16ull << 20;
    const ModeCase modes[] = {{"overlapped", 1, false}, {"synchronous", 0, false}, {"mapped", 0, true}};
    for (const ModeCase& mode : modes) {
        p2s::Engine().writeCacheOn = mode.writeCacheOn;
        const std::wstring path = temp_.Path(std::wstring(mode.name, mode.name + strlen(mode.name)) + L".vqtp");
        if (mode.preallocate) {
            HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            ASSERT_NE(h, INVALID_HANDLE_VALUE);
            LARGE_INTEGER end;
            end.QuadPart = static_cast<LONGLONG>(size);
            SetFilePointerEx(h, end, nullptr, FILE_BEGIN);
            SetEndOfFile(h);
            CloseHandle(h);
        }
        p2s::DataFileStore store;
        std::vector<uint32_t> order(size / kBlock);
        for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::shuffle(order.begin(), order.end(), std::mt19937(7));
        std::vector<std::thread> writers;
        std::vector<int> failures(5, 0);
        for (int t = 0; t < 5; ++t) {
            writers.emplace_back([&, t] {
                for (size_t k = static_cast<size_t>(t); k < order.size(); k += 5) {
                    const uint64_t offset = uint64_t(order[k]) * kBlock;
                    const std::vector<uint8_t> data = Pattern(offset, kBlock);
                    if (store.WriteCached(path, offset, data.data(), kBlock) != kBlock) ++failures[t];
                }
            });
        }
        for (std::thread& w : writers) w.join();
        for (int f : failures) {
            EXPECT_EQ(f, 0) << mode.name;
        }
        EXPECT_EQ(store.EntryMode(path), mode.writeCacheOn) << mode.name;
        std::vector<uint8_t> back(kBlock);
        int bad = 0;
        for (uint64_t offset = 0; offset < size; offset += kBlock) {
            if (store.ReadAt(path, offset, back.data(), kBlock) != kBlock || back != Pattern(offset, kBlock)) ++bad;
        }
        EXPECT_EQ(bad, 0) << mode.name;
        EXPECT_EQ(store.CloseFile(path), 1) << mode.name;
        EXPECT_FALSE(store.HasEntry(path));
        // Another reader sees the same bytes once the store has let the file go.
        const std::string disk = OnDisk(path);
        ASSERT_EQ(disk.size(), size) << mode.name;
        for (uint64_t offset : {uint64_t(0), size / 2 + kBlock, size - kBlock})
            EXPECT_EQ(memcmp(disk.data() + offset, Pattern(offset, kBlock).data(), kBlock), 0) << mode.name << offset;
    }
}

TEST_F(DataStore, CacheReplacesLimitsAndWritesThrough) {
    p2s::DataFileStore store;
    const std::wstring path = temp_.Path(L"a.vqtp");
    const std::vector<uint8_t> first = Pattern(0, 100), second = Pattern(1000, 50);
    ASSERT_EQ(store.WriteCached(path, 0, first.data(), 100), 100);
    // A shorter block at the same offset replaces the front of the cached one and keeps
    // its tail; a longer one replaces it whole.
    ASSERT_EQ(store.WriteCached(path, 0, second.data(), 50), 50);
    EXPECT_EQ(store.CachedBytes(path), 100);
    EXPECT_EQ(OnDisk(path), "");
    std::vector<uint8_t> back(100);
    ASSERT_EQ(store.ReadAt(path, 0, back.data(), 100), 100);  // a read flushes first
    EXPECT_TRUE(std::equal(second.begin(), second.end(), back.begin()));
    EXPECT_TRUE(std::equal(first.begin() + 50, first.end(), back.begin() + 50));
    const std::vector<uint8_t> longer = Pattern(5000, 150);
    ASSERT_EQ(store.WriteCached(path, 0, longer.data(), 150), 150);
    EXPECT_EQ(store.CachedBytes(path), 150);
    back.resize(150);
    ASSERT_EQ(store.ReadAt(path, 0, back.data(), 150), 150);
    EXPECT_EQ(back, longer);
    EXPECT_EQ(store.WriteCached(path, 0, first.data(), 0), 0);

    // Limit 0: the second write sends out the first before it is kept (synchronously, so
    // that nothing is left pending).
    p2s::Engine().writeCacheSize = 0;
    p2s::Engine().writeCacheOn = 0;
    const std::wstring limited = temp_.Path(L"b.vqtp");
    ASSERT_EQ(store.WriteCached(limited, 0, first.data(), 100), 100);
    EXPECT_EQ(OnDisk(limited).size(), 0u);
    ASSERT_EQ(store.WriteCached(limited, 100, second.data(), 50), 50);
    EXPECT_EQ(OnDisk(limited), std::string(first.begin(), first.end()));
    EXPECT_EQ(store.CachedBytes(limited), 50);
    p2s::Engine().writeCacheSize = 4194304;
    p2s::Engine().writeCacheOn = 1;

    // Write-through: every byte is on disk when the write returns.
    const std::wstring through = temp_.Path(L"c.vqtp");
    store.SetWriteThrough(through);
    EXPECT_EQ(store.EntryMode(through), 0);
    ASSERT_EQ(store.WriteCached(through, 0, first.data(), 100), 100);
    EXPECT_EQ(store.CachedBytes(through), 0);
    EXPECT_EQ(OnDisk(through), std::string(first.begin(), first.end()));
    // A registered entry keeps its mode.
    const std::wstring registered = temp_.Path(L"d.vqtp");
    store.RegisterFile(registered, temp_.Path(L"d.cmp"));
    store.SetWriteThrough(registered);
    EXPECT_EQ(store.EntryMode(registered), 1);
    EXPECT_EQ(store.FlushFile(registered, true), 1);
    EXPECT_TRUE(store.HasEntry(registered));  // registered entries stay when closed
    EXPECT_EQ(store.CloseFile(registered), 1);
    EXPECT_FALSE(store.HasEntry(registered));
    EXPECT_EQ(store.FlushFile(registered, false), 0);

    // A file with a size refuses writes past it; an empty one takes any offset.
    const std::wstring sized = temp_.Path(L"e.vqtp");
    ASSERT_TRUE(wltest::WriteWholeFile(sized, std::string(1000, 'z')));
    EXPECT_EQ(store.WriteCached(sized, 950, first.data(), 100), 0);
    EXPECT_EQ(store.WriteCached(sized, 900, first.data(), 100), 100);
    EXPECT_EQ(store.WriteCached(temp_.Path(L"f.vqtp"), 1ull << 30, first.data(), 100), 100);
    EXPECT_EQ(store.CloseFile(temp_.Path(L"f.vqtp")), 1);
    EXPECT_EQ(store.WriteCached(temp_.Path(L"missing\\g.vqtp"), 0, first.data(), 100), 0);
    for (const std::wstring& p : {path, limited, through, sized}) store.CloseFile(p);
}

// Two connections over one stretch of the file (one reading on past its range into the
// next one's) deliver the same bytes cut into different pieces, and pieces of both can start
// at one offset. A connection counts its blocks fetched as soon as its piece is cached, so
// a later, shorter piece at that offset from a connection that then stops must not drop the
// rest of the longer one.
TEST_F(DataStore, TheSameBytesInDifferentPiecesAllReachTheFile) {
    struct Write {
        uint32_t at;  // from the stretch's start
        int length;
    };
    struct Case {
        const char* name;
        int writeCacheOn;
        int cacheLimit;  // 0: every write first sends out what is cached
        uint32_t stretch;  // the stretch runs to the end of the file
        std::vector<Write> writes;
    };
    const Case cases[] = {
        {"overlapped, cached", 1, 4194304, 65536, {{0, 32768}, {32768, 32768}, {32768, 1448}}},
        {"overlapped, long piece in flight", 1, 0, 65536, {{0, 32768}, {32768, 32768}, {32768, 1448}}},
        {"overlapped, short piece first", 1, 4194304, 65536, {{0, 32768}, {32768, 1448}, {32768, 32768}}},
        {"synchronous", 0, 4194304, 65536, {{0, 16384}, {16384, 49152}, {16384, 8000}}},
        {"overlapped, the file's last partial block", 1, 4194304, 50152, {{0, 32768}, {32768, 17384}, {32768, 500}}},
    };
    const uint64_t start = 4062ull * kBlock;
    int n = 0;
    for (const Case& c : cases) {
        p2s::Engine().writeCacheOn = c.writeCacheOn;
        p2s::Engine().writeCacheSize = c.cacheLimit;
        const std::wstring path = temp_.Path(L"pieces" + std::to_wstring(n++) + L".vqtp");
        const uint64_t size = start + c.stretch;
        ASSERT_TRUE(wltest::WriteWholeFile(path, std::string(static_cast<size_t>(size), '\0')));
        p2s::DataFileStore store;
        for (const Write& w : c.writes) {
            const std::vector<uint8_t> piece = Pattern(start + w.at, static_cast<size_t>(w.length));
            ASSERT_EQ(store.WriteCached(path, start + w.at, piece.data(), w.length), w.length) << c.name;
        }
        EXPECT_EQ(store.CloseFile(path), 1) << c.name;
        const std::string disk = OnDisk(path);
        ASSERT_EQ(disk.size(), size) << c.name;
        const std::vector<uint8_t> want = Pattern(start, c.stretch);
        size_t firstBad = want.size();
        for (size_t i = 0; i < want.size() && firstBad == want.size(); ++i)
            if (static_cast<uint8_t>(disk[static_cast<size_t>(start) + i]) != want[i]) firstBad = i;
        EXPECT_EQ(firstBad, want.size()) << c.name << ": wrong from " << start + firstBad;
    }
}

int g_failWrites = 0;
BOOL WINAPI FailingWrite(HANDLE file, LPCVOID data, DWORD n, LPDWORD done, LPOVERLAPPED at) {
    if (g_failWrites > 0) {
        --g_failWrites;
        SetLastError(ERROR_DISK_FULL);
        if (done) *done = 0;
        return FALSE;
    }
    return WriteFile(file, data, n, done, at);
}
BOOL WINAPI ShortWrite(HANDLE file, LPCVOID data, DWORD n, LPDWORD done, LPOVERLAPPED at) {
    if (g_failWrites > 0) {
        --g_failWrites;
        return WriteFile(file, data, n / 2, done, at);
    }
    return WriteFile(file, data, n, done, at);
}
// Every overlapped write reports itself under way (it has in fact completed), as a busy disk
// does.
BOOL WINAPI PendingWrite(HANDLE file, LPCVOID data, DWORD n, LPDWORD done, LPOVERLAPPED at) {
    if (!WriteFile(file, data, n, done, at)) return FALSE;
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}
void* g_readOnlyView = nullptr;
LPVOID WINAPI ReadOnlyView(HANDLE, DWORD, DWORD, DWORD, SIZE_T) { return g_readOnlyView; }
BOOL WINAPI KeepView(LPCVOID) { return TRUE; }

TEST_F(DataStore, FailedWritesStayCachedUntilARetryWorks) {
    struct Case {
        const char* name;
        int writeCacheOn;
        bool mapped;
        decltype(&::WriteFile) write;
    };
    g_readOnlyView = VirtualAlloc(nullptr, 1 << 20, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY);
    ASSERT_NE(g_readOnlyView, nullptr);
    const Case cases[] = {{"synchronous fails", 0, false, FailingWrite},
                          {"overlapped fails", 1, false, FailingWrite},
                          {"overlapped short", 1, false, ShortWrite},
                          {"mapped view faults", 0, true, nullptr}};
    int n = 0;
    for (const Case& c : cases) {
        p2s::Engine().writeCacheOn = c.writeCacheOn;
        p2s::DataFileStore store;
        const std::wstring path = temp_.Path(L"retry" + std::to_wstring(n++) + L".vqtp");
        if (c.mapped) {
            ASSERT_TRUE(wltest::WriteWholeFile(path, std::string(9 << 20, '\0')));
        }
        const std::vector<uint8_t> a = Pattern(0, kBlock), b = Pattern(kBlock, kBlock);
        ASSERT_EQ(store.WriteCached(path, 0, a.data(), kBlock), kBlock) << c.name;
        ASSERT_EQ(store.WriteCached(path, kBlock, b.data(), kBlock), kBlock) << c.name;
        g_failWrites = 1;
        if (c.mapped) {
            p2s::StoreFiles().mapView = ReadOnlyView;
            p2s::StoreFiles().unmapView = KeepView;
        } else {
            p2s::StoreFiles().writeFile = c.write;
        }
        EXPECT_EQ(store.FlushFile(path, true), 0) << c.name;  // one block did not go out
        EXPECT_TRUE(store.HasEntry(path)) << c.name;
        EXPECT_GE(store.CachedBytes(path), kBlock) << c.name;
        p2s::StoreFiles() = p2s::StoreFileLayer();
        EXPECT_EQ(store.FlushFile(path, true), 1) << c.name;
        std::vector<uint8_t> back(2 * kBlock);
        ASSERT_EQ(store.ReadAt(path, 0, back.data(), 2 * kBlock), 2 * kBlock) << c.name;
        EXPECT_TRUE(std::equal(a.begin(), a.end(), back.begin())) << c.name;
        EXPECT_TRUE(std::equal(b.begin(), b.end(), back.begin() + kBlock)) << c.name;
        EXPECT_EQ(store.CloseFile(path), 1) << c.name;
    }
    VirtualFree(g_readOnlyView, 0, MEM_RELEASE);
}

// A block that arrives below the one under an overlapped write still reaches the file at the
// flush: a flush that only went on after the pending write reported the file as not written.
TEST_F(DataStore, ABlockBelowAPendingWriteIsFlushedToo) {
    p2s::Engine().writeCacheOn = 1;
    p2s::Engine().writeCacheSize = kBlock;  // the second block starts the writes
    p2s::StoreFiles().writeFile = PendingWrite;
    p2s::DataFileStore store;
    const std::wstring path = temp_.Path(L"pending.vqtp");
    const uint64_t size = 8 * kBlock;
    ASSERT_TRUE(wltest::WriteWholeFile(path, std::string(size, '\0')));
    // Blocks 5, 6, 7, then 0: the write of 0 starts the one of 6, then 0 lies below it.
    std::string want(size, '\0');
    for (uint64_t b : {5, 6, 7, 0}) {
        const std::vector<uint8_t> bytes = Pattern(b * kBlock, kBlock);
        ASSERT_EQ(store.WriteCached(path, b * kBlock, bytes.data(), kBlock), kBlock) << b;
        std::copy(bytes.begin(), bytes.end(), want.begin() + static_cast<std::ptrdiff_t>(b * kBlock));
    }
    EXPECT_EQ(store.FlushFile(path, true), 1);
    EXPECT_EQ(store.CachedBytes(path), 0);
    EXPECT_TRUE(OnDisk(path) == want);
}

// Overlapped writes that complete a while after they were issued, as on a slow disk (Wine
// completes them at once): a thread of its own writes each one 2 ms later and signals it.
struct LateWrites {
    struct Job {
        HANDLE file;
        const void* data;
        DWORD n;
        LPOVERLAPPED at;
    };
    std::mutex lock;
    std::condition_variable ready;
    std::deque<Job> jobs;
    bool done = false;
    std::thread worker{[this] { Run(); }};
    ~LateWrites() {
        {
            std::lock_guard<std::mutex> hold(lock);
            done = true;
        }
        ready.notify_all();
        worker.join();
    }
    void Run() {
        for (;;) {
            std::unique_lock<std::mutex> hold(lock);
            ready.wait(hold, [this] { return done || !jobs.empty(); });
            if (jobs.empty()) return;
            const Job job = jobs.front();
            jobs.pop_front();
            hold.unlock();
            Sleep(2);
            OVERLAPPED own{};
            own.Offset = job.at->Offset;
            own.OffsetHigh = job.at->OffsetHigh;
            own.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            DWORD written = 0;
            if (!WriteFile(job.file, job.data, job.n, &written, &own) && GetLastError() == ERROR_IO_PENDING)
                GetOverlappedResult(job.file, &own, &written, TRUE);
            CloseHandle(own.hEvent);
            job.at->InternalHigh = written;
            job.at->Internal = 0;
            SetEvent(job.at->hEvent);
        }
    }
};
LateWrites* g_late = nullptr;
BOOL WINAPI LateWrite(HANDLE file, LPCVOID data, DWORD n, LPDWORD, LPOVERLAPPED at) {
    at->Internal = 0x103;  // STATUS_PENDING
    {
        std::lock_guard<std::mutex> hold(g_late->lock);
        g_late->jobs.push_back({file, data, n, at});
    }
    g_late->ready.notify_all();
    SetLastError(ERROR_IO_PENDING);
    return FALSE;
}

// Above its limit the cache waits for the disk: late completions must not let it grow with
// the file.
TEST_F(DataStore, LateCompletionsKeepTheCacheWithinItsLimit) {
    constexpr int kPiece = 65536;
    constexpr uint64_t kSize = 64ull << 20;
    p2s::Engine().writeCacheOn = 1;
    p2s::Engine().writeCacheSize = 4 << 20;
    LateWrites late;
    g_late = &late;
    p2s::StoreFiles().writeFile = LateWrite;
    p2s::DataFileStore store;
    const std::wstring path = temp_.Path(L"late.vqtp");
    int most = 0;
    for (uint64_t at = 0; at < kSize; at += kPiece) {
        const std::vector<uint8_t> bytes = Pattern(at, kPiece);
        ASSERT_EQ(store.WriteCached(path, at, bytes.data(), kPiece), kPiece) << at;
        most = std::max(most, store.CachedBytes(path));
    }
    EXPECT_LE(most, (4 << 20) + kPiece);
    EXPECT_EQ(store.FlushFile(path, true), 1);
    g_late = nullptr;
    const std::string disk = OnDisk(path);
    ASSERT_EQ(disk.size(), kSize);
    const std::vector<uint8_t> want = Pattern(0, kSize);
    EXPECT_TRUE(std::equal(want.begin(), want.end(), reinterpret_cast<const uint8_t*>(disk.data())));
}

// Pieces that follow each other are gathered into one cached block; bytes that come again
// over any stretch of it (a part fetched again after a bad peer's) replace what it holds,
// in every mode, whatever the order the blocks reach the disk in.
TEST_F(DataStore, BytesThatComeAgainReplaceTheGatheredOnes) {
    for (const int mode : {1, 0}) {
        SCOPED_TRACE(mode);
        p2s::Engine().writeCacheOn = mode;
        p2s::Engine().writeCacheSize = 3 * kBlock;  // the third piece starts writes
        if (mode == 1) p2s::StoreFiles().writeFile = PendingWrite;  // each write reported under way
        p2s::DataFileStore store;
        const std::wstring path = temp_.Path(L"again" + std::to_wstring(mode) + L".vqtp");
        const uint64_t size = 8 * kBlock;
        ASSERT_TRUE(wltest::WriteWholeFile(path, std::string(size, '\0')));
        std::string want(size, '\0');
        const auto put = [&](uint64_t at, size_t n, uint8_t salt) {
            std::vector<uint8_t> bytes = Pattern(at, n);
            for (uint8_t& b : bytes) b ^= salt;
            ASSERT_EQ(store.WriteCached(path, at, bytes.data(), static_cast<int>(n)), static_cast<int>(n));
            std::copy(bytes.begin(), bytes.end(), want.begin() + static_cast<std::ptrdiff_t>(at));
        };
        for (uint64_t b = 0; b < 6; ++b) put(b * kBlock, kBlock, 0x5A);  // a bad source's, gathered
        put(kBlock + 100, kBlock, 0);                                   // again, across two blocks
        put(5 * kBlock, 3 * kBlock, 0);                                 // over the end and past it
        put(0, 2 * kBlock, 0);
        EXPECT_EQ(store.FlushFile(path, true), 1);
        EXPECT_TRUE(OnDisk(path) == want);
        p2s::StoreFiles() = p2s::StoreFileLayer();
    }
}

// A receive straight into the cache: the room lent is the end of the block being gathered,
// a flush during the receive hands that block to it instead of freeing it, bytes another
// writer cached over the room meanwhile are not overlapped (the returned ones win, being
// newer), and no room is lent over cached bytes or to a synchronous file.
TEST_F(DataStore, ReceivesGoStraightIntoTheCacheAndKeepItsRules) {
    p2s::Engine().writeCacheOn = 1;
    p2s::DataFileStore store;
    const std::wstring path = temp_.Path(L"lent.vqtp");
    const uint64_t size = 4ull << 20;
    ASSERT_TRUE(wltest::WriteWholeFile(path, std::string(size, '\0')));
    std::string want(size, '\0');
    const auto receive = [&](uint8_t* room, uint64_t at, size_t n, uint8_t salt) {
        std::vector<uint8_t> bytes = Pattern(at, n);
        for (uint8_t& b : bytes) b ^= salt;
        memcpy(room, bytes.data(), n);
        std::copy(bytes.begin(), bytes.end(), want.begin() + static_cast<std::ptrdiff_t>(at));
    };
    int room = 0;
    uint8_t* first = store.Lend(path, 0, 65536, &room);
    ASSERT_NE(first, nullptr);
    ASSERT_EQ(room, 65536);
    receive(first, 0, 65536, 0);
    ASSERT_EQ(store.Return(path, 0, 65536), 65536);
    EXPECT_EQ(store.CachedBytes(path), 65536);
    // The next receive continues the same block, no copy between them.
    uint8_t* second = store.Lend(path, 65536, 65536, &room);
    EXPECT_EQ(second, first + 65536);
    EXPECT_EQ(store.Lend(path, 1000, 100, &room), nullptr);  // over cached bytes
    // A closing flush during the receive writes what is cached and keeps the entry.
    EXPECT_EQ(store.FlushFile(path, true), 1);
    EXPECT_TRUE(store.HasEntry(path));
    receive(second, 65536, room, 0);
    ASSERT_EQ(store.Return(path, 65536, room), room);

    // Another writer caches bytes inside the room of a receive still under way.
    uint8_t* third = store.Lend(path, 1ull << 20, 65536, &room);
    ASSERT_NE(third, nullptr);
    std::vector<uint8_t> other = Pattern((1ull << 20) + 4096, 8192);
    ASSERT_EQ(store.WriteCached(path, (1ull << 20) + 4096, other.data(), 8192), 8192);
    receive(third, 1ull << 20, 16384, 0x33);
    ASSERT_EQ(store.Return(path, 1ull << 20, 16384), 16384);
    ASSERT_EQ(store.Return(path, 1ull << 20, 16384), 0);  // taken back once
    // A receive that got nothing leaves nothing cached.
    const int before = store.CachedBytes(path);
    ASSERT_NE(store.Lend(path, 3ull << 20, 65536, &room), nullptr);
    ASSERT_EQ(store.Return(path, 3ull << 20, 0), 0);
    EXPECT_EQ(store.CachedBytes(path), before);
    EXPECT_EQ(store.CloseFile(path), 1);
    EXPECT_FALSE(store.HasEntry(path));
    EXPECT_TRUE(OnDisk(path) == want);

    p2s::Engine().writeCacheOn = 0;
    p2s::DataFileStore synchronous;
    EXPECT_EQ(synchronous.Lend(temp_.Path(L"sync.vqtp"), 0, 65536, &room), nullptr);
}

// Written blocks are kept for reuse only where a stream fills them: a peer's small pieces
// never take a spare, so spares kept from their blocks would only hold memory.
TEST_F(DataStore, SpareBlocksAreKeptOnlyForStreams) {
    p2s::Engine().writeCacheOn = 1;
    for (const size_t piece : {size_t{16384}, size_t{262144}}) {
        SCOPED_TRACE(piece);
        p2s::DataFileStore store;
        const std::wstring path = temp_.Path(piece == 16384 ? L"peer.vqtp" : L"stream.vqtp");
        const uint64_t size = 4ull << 20;
        ASSERT_TRUE(wltest::WriteWholeFile(path, std::string(size, '\0')));
        std::vector<uint8_t> bytes = Pattern(0, size);
        for (uint64_t at = 0; at < size; at += piece)
            ASSERT_EQ(store.WriteCached(path, at, bytes.data() + at, static_cast<int>(piece)), static_cast<int>(piece));
        EXPECT_EQ(store.FlushFile(path, false), 1);
        if (piece == 16384) EXPECT_EQ(store.SpareBlocks(), 0u);
        else EXPECT_GT(store.SpareBlocks(), 0u);
        EXPECT_EQ(store.CloseFile(path), 1);
        EXPECT_EQ(store.SpareBlocks(), 0u);  // a closed file's download is over
        EXPECT_TRUE(OnDisk(path) == std::string(bytes.begin(), bytes.end()));
    }
}

}  // namespace
