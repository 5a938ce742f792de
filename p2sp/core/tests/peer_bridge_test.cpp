// The peer bridge on a task fixture: the parameter record of a peer task, the three callbacks
// the peer core calls (one table each), and the peer task's deletion on every way out. A
// recording double stands in for the peer core's task calls.
#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "download_task.h"
#include "engine_settings.h"
#include "p2s_env.h"
#include "peer_bridge.h"
#include "swarmget_test_support.h"

namespace {

struct PeerCoreDouble {
    P2P_HANDLE nextHandle = 0x51;
    std::vector<std::string> calls;
    P2P_TASK_PARAM lastParam{};
    unsigned peers = 0;
};
PeerCoreDouble* g_double = nullptr;

int DoubleCreate(P2P_HANDLE* out, const P2P_TASK_PARAM* p) {
    g_double->lastParam = *p;
    g_double->calls.push_back("create");
    static const uint8_t zero[16] = {};
    // As the peer core: a zero hash gets no task.
    *out = memcmp(p->file_hash, zero, 16) == 0 ? 0 : g_double->nextHandle;
    return 0;
}
int DoubleStart(P2P_HANDLE h) {
    g_double->calls.push_back("start " + std::to_string(h));
    return 1;
}
int DoubleRemove(P2P_HANDLE h) {
    g_double->calls.push_back("delete " + std::to_string(h));
    return 1;
}
int DoubleNatstat(P2P_HANDLE h, int* listed, int* connected) {
    g_double->calls.push_back("natstat " + std::to_string(h));
    *listed = 7;
    *connected = 3;
    return 1;
}
int DoublePeerinfo(P2P_HANDLE, P2P_PEER_INFO* buffer, unsigned* count) {
    if (!buffer) *count = g_double->peers;
    return 1;
}
int DoubleAddShare(const wchar_t* path, uint64_t size, const uint8_t hash[16]) {
    char text[64];
    snprintf(text, sizeof text, " %llu %02X%02X", static_cast<unsigned long long>(size), hash[0], hash[15]);
    g_double->calls.push_back("share " + wltest::Utf8(path) + text);
    return 1;
}
const p2s::PeerCoreCalls kDouble = {DoubleCreate, DoubleStart, DoubleRemove, DoubleNatstat, DoublePeerinfo,
                                    DoubleAddShare};

constexpr uint64_t kBlock = 16384;

class PeerBridge : public ::testing::Test {
protected:
    void SetUp() override {
        g_double = &double_;
        p2s::SetPeerCoreForTests(&kDouble);
        p2s::SetClock(&clock_);
        p2s::Engine().language = 1;  // English texts
        task_.reset(new p2s::DownloadTask);
    }
    void TearDown() override {
        task_.reset();
        p2s::SetClock(nullptr);
        p2s::SetPeerCoreForTests(nullptr);
        p2s::ResetEngineSettings();
        g_double = nullptr;
    }
    // A task of `size` bytes whose table is set up, as after the search gave a file id.
    void Sized(uint64_t size) {
        task_->fileSize = size;
        ASSERT_TRUE(task_->ResetBlocks(size));
        p2s::SetUpAssembly(&task_->assembly, 16384, size);
    }
    std::vector<std::wstring> Log() { return swtest::DrainTaskLog(*task_); }
    // A piece into the task's assembly map (no block completes here).
    void Assemble(uint64_t offset, const std::vector<uint8_t>& piece) {
        std::vector<uint8_t> block;
        int64_t start = 0;
        p2s::AssembleBlock(&task_->assembly, offset, piece.data(), static_cast<int>(piece.size()), &block, &start);
        ASSERT_EQ(start, -1);
    }
    static bool Has(const std::vector<std::wstring>& lines, const std::wstring& part) {
        for (const std::wstring& l : lines)
            if (l.find(part) != std::wstring::npos) return true;
        return false;
    }
    // An event record of a peer.
    static P2P_TASK_EVENT PeerEvent(void* context, uint32_t key, int vo = 0) {
        P2P_TASK_EVENT e;
        memset(&e, 0, sizeof e);
        e.context = context;
        e.peer_key = key;
        e.vo_peer = static_cast<P2P_EVENT_WORD>(vo);
        e.ip = inet_addr("10.1.2.3");
        e.port = 4321;
        return e;
    }
    // Event 0: the KiB numbers answered.
    std::vector<uint32_t> AskBlocks(uint32_t key, int vo = 0, int* result = nullptr) {
        uint32_t out[72] = {};
        P2P_TASK_EVENT e = PeerEvent(task_.get(), key, vo);
        e.blocks = out;
        e.capacity = 72;
        const int r = p2s::PeerTaskOnEvent(0, &e);
        if (result) *result = r;
        return std::vector<uint32_t>(out, out + e.count);
    }

    PeerCoreDouble double_;
    p2s::VirtualClock clock_;
    std::unique_ptr<p2s::DownloadTask> task_;
};

TEST_F(PeerBridge, TheParameterRecordFollowsSizeDelayAndFileId) {
    p2s::Engine().voMode = 2;
    const std::string id = "00112233445566778899AABBCCDDEEFF";
    struct Case {
        const char* name;
        uint64_t size;
        int delayed;
        std::string fileId;
        uint32_t voMode;
        bool zeroHash;
    };
    const Case cases[] = {
        {"one byte below 16 MiB", 16777215, 0, id, 0, false},
        {"16 MiB", 16777216, 0, id, 2, false},
        {"delayed mirrors", 1ull << 30, 1, id, 0, false},
        {"31 digits", 1ull << 30, 0, id.substr(0, 31), 2, true},
        {"33 digits", 1ull << 30, 0, id + "0", 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        task_->delayedMirrors = c.delayed;
        P2P_TASK_PARAM p;
        memset(&p, 0xCC, sizeof p);
        p2s::FillPeerTaskParam(*task_, c.fileId, c.size, &p);
        EXPECT_EQ(p.size, sizeof(P2P_TASK_PARAM));  // 56 under i686 (the header checks it)
        EXPECT_EQ(p.kind_flag, 1);
        EXPECT_EQ(p.pad_5[0] | p.pad_5[1] | p.pad_5[2], 0);
        EXPECT_EQ(p.vo_mode, c.voMode);
        EXPECT_EQ(p.context, task_.get());
        EXPECT_EQ(p.p2p_task_has_block, &p2s::PeerTaskHasBlock);
        EXPECT_EQ(p.p2p_task_on_data, &p2s::PeerTaskOnData);
        EXPECT_EQ(p.p2p_task_on_event, &p2s::PeerTaskOnEvent);
        EXPECT_EQ(p.file_size, c.size);
        if (c.zeroHash) {
            for (uint8_t b : p.file_hash) EXPECT_EQ(b, 0);
        } else {
            EXPECT_EQ(p.file_hash[0], 0x00);
            EXPECT_EQ(p.file_hash[1], 0x11);
            EXPECT_EQ(p.file_hash[15], 0xFF);
        }
    }

    // A zero hash is refused: the task keeps no handle.
    p2s::CreatePeerTask(*task_, id.substr(0, 31), 1ull << 30);
    EXPECT_EQ(task_->peerTask, 0u);
    p2s::CreatePeerTask(*task_, id, 1ull << 30);
    EXPECT_EQ(task_->peerTask, 0x51u);
    EXPECT_EQ(double_.lastParam.context, task_.get());
}

TEST_F(PeerBridge, DeletingKeepsTheNatCountersAndClearsTheHandle) {
    task_->peerTask = 0x44;
    p2s::DeletePeerTask(*task_);
    EXPECT_EQ(task_->peerTask, 0u);
    EXPECT_EQ(task_->natListed, 7);
    EXPECT_EQ(task_->natConnected, 3);
    ASSERT_EQ(double_.calls.size(), 2u);
    EXPECT_EQ(double_.calls[0], "natstat 68");
    EXPECT_EQ(double_.calls[1], "delete 68");
    p2s::DeletePeerTask(*task_);  // none left: nothing more
    EXPECT_EQ(double_.calls.size(), 2u);
}

// A task freed while a peer task is left deletes it first, so the peer core never calls
// back into freed memory.
TEST_F(PeerBridge, DestructionDeletesAPeerTaskThatIsLeft) {
    task_->peerTask = 0x45;
    task_.reset();
    ASSERT_EQ(double_.calls.size(), 2u);
    EXPECT_EQ(double_.calls[1], "delete 69");
}

// A start-up that fails (here: the main URL refuses) after a peer task was made (as when the
// search names a file id before any source answers) ends with the peer task deleted.
TEST_F(PeerBridge, AFailedStartUpDeletesItsPeerTask) {
    p2s::SetClock(nullptr);  // real sockets and threads
    p2s::SetIndexHostForTests("127.0.0.1:1");
    p2s::Engine().reconnectLimit = 0;
    p2s::Engine().reconnectWait = 1;
    wltest::TempFolder temp;
    st_TASK_PARAMS params{};
    wcscpy(params.url, L"http://127.0.0.1:1/refused.bin");
    const std::wstring save = temp.MakeFolder(L"save") + L"\\";
    wcsncpy(params.save_dir, save.c_str(), 259);
    params.max_connections = 1;
    params.use_peers = 1;
    task_->peerTask = 0x52;
    task_->Start(params);
    EXPECT_TRUE(wltest::WaitFor([&] { return !task_->MainThreadRunning(); }, 60000));
    EXPECT_TRUE(Has(Log(), L"Download fail"));
    EXPECT_EQ(task_->peerTask, 0u);
    ASSERT_EQ(double_.calls.size(), 2u);
    EXPECT_EQ(double_.calls[1], "delete 82");
    p2s::ReloadHostSettings();
}

TEST_F(PeerBridge, TheShareListTakesOnlySizedFilesWithAWholeFileId) {
    const std::string id = "A0112233445566778899AABBCCDDEEF5";
    p2s::AddToShareList(L"C:\\d\\x.bin", 0, id);
    p2s::AddToShareList(L"C:\\d\\x.bin", 100, id.substr(1));
    EXPECT_TRUE(double_.calls.empty());
    p2s::AddToShareList(L"C:\\d\\x.bin", 100, id);
    ASSERT_EQ(double_.calls.size(), 1u);
    EXPECT_EQ(double_.calls[0], "share C:\\d\\x.bin 100 A0F5");
}

TEST_F(PeerBridge, HasBlockAnswersOnlyForFetchedBlocksOfALiveTask) {
    Sized(100 * kBlock);
    task_->dataFilePath = L"C:\\save\\file.bin.vqtp";
    task_->blocks.MarkRangeDone(2 * kBlock, 3 * kBlock - 1, 1);
    struct Case {
        const char* name;
        bool nullEngine;
        LONG stop;
        int allowed;
        int64_t offset;
        int32_t length;
        int result;
    };
    const Case cases[] = {
        {"null engine", true, 0, 1, 2 * kBlock, 1024, 0},
        {"stop flag", false, 1, 1, 2 * kBlock, 1024, 0},
        {"peer data not allowed", false, 0, 0, 2 * kBlock, 1024, 0},
        {"length 0", false, 0, 1, 2 * kBlock, 0, 0},
        {"negative length", false, 0, 1, 2 * kBlock, -5, 0},
        {"block beyond the table", false, 0, 1, 200 * kBlock, 1024, 0},
        {"negative offset", false, 0, 1, -1024, 1024, 0},
        {"block not fetched", false, 0, 1, 5 * kBlock, 1024, 0},
        {"fetched block", false, 0, 1, 2 * kBlock + 3072, 1024, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        task_->stopFlag = c.stop;
        task_->peerDataAllowed = c.allowed;
        EXPECT_EQ(p2s::PeerTaskHasBlock(c.nullEngine ? nullptr : task_.get(), c.offset, c.length, nullptr), c.result);
    }
    task_->stopFlag = 0;
    task_->peerDataAllowed = 1;

    // With a path buffer the data file's path comes back as ANSI text, at most 260 bytes.
    char path[300];
    memset(path, 'x', sizeof path);
    EXPECT_EQ(p2s::PeerTaskHasBlock(task_.get(), 2 * kBlock, 1024, path), 1);
    EXPECT_STREQ(path, "C:\\save\\file.bin.vqtp");
    task_->dataFilePath = L"C:\\" + std::wstring(400, L'n');
    memset(path, 'x', sizeof path);
    EXPECT_EQ(p2s::PeerTaskHasBlock(task_.get(), 2 * kBlock, 1024, path), 1);
    EXPECT_EQ(strlen(path), 259u);
    EXPECT_EQ(path[260], 'x');  // nothing written past the buffer
}

TEST_F(PeerBridge, DataAtTheCheckedPartUnmasksALyingPeer) {
    Sized(100 * kBlock);
    task_->fileAllocated = 1;
    task_->firstGoodPart = 4 * static_cast<int64_t>(kBlock);
    for (int i = 0; i < 1024; ++i) task_->goodPartCopy[i] = static_cast<uint8_t>(i * 3);
    // Peer 7 holds blocks 0, 1 and 9, block 9 with a piece in the assembly map.
    ASSERT_EQ(p2s::AddPeerSource(*task_, 7, 0), 0);
    task_->sources[0].peerAddress = inet_addr("10.0.0.7");
    task_->blocks.MarkRangeDone(0, 2 * kBlock - 1, 1);
    task_->blocks.MarkRangeDone(9 * kBlock, 10 * kBlock - 1, 1);
    const std::vector<uint8_t> piece(1024, 0x11);
    Assemble(9 * kBlock, piece);
    Log();

    // The same bytes as the reference copy: refused (0) but nobody is blamed.
    const std::vector<uint8_t> good(task_->goodPartCopy, task_->goodPartCopy + 1024);
    EXPECT_EQ(p2s::PeerTaskOnData(task_.get(), 8, task_->firstGoodPart, 1024, good.data(), 1), 0);
    EXPECT_EQ(task_->droppedBytes, 1024u);
    EXPECT_FALSE(Has(Log(), L"malfunction"));

    std::vector<uint8_t> bad = good;
    bad[500] ^= 0xFF;
    EXPECT_EQ(p2s::PeerTaskOnData(task_.get(), 7, task_->firstGoodPart, 1024, bad.data(), 1), 0);
    EXPECT_EQ(task_->droppedBytes, 2048u);
    EXPECT_TRUE(Has(Log(), L"Detected malfunction peer (ext): 10.0.0.7:7, remove data block: 3"));
    EXPECT_EQ(task_->sources[0].peerReleased, 1);
    for (int b : {0, 1, 9}) EXPECT_EQ(task_->blocks.OwnerAt(b), 0) << b;
    EXPECT_EQ(task_->assembly.entries.count(9 * kBlock), 0u);

    // Later data of that key is dropped while the released slot keeps it.
    const uint64_t before = task_->droppedBytes;
    EXPECT_EQ(p2s::PeerTaskOnData(task_.get(), 7, 20 * kBlock, 1024, piece.data(), 1), 1);
    EXPECT_EQ(task_->droppedBytes, before + 1024);
    EXPECT_EQ(task_->sources[0].peerKey, 7u);
    EXPECT_EQ(task_->assembly.entries.count(20 * kBlock), 0u);
}

TEST_F(PeerBridge, DataIsTakenRefusedOrCountedAsDuplicate) {
    Sized(100 * kBlock);
    task_->fileAllocated = 1;
    task_->blocks.MarkRangeDone(3 * kBlock, 4 * kBlock - 1, 2);
    ASSERT_EQ(p2s::AddPeerSource(*task_, 5, 0), 0);
    const std::vector<uint8_t> piece(1024, 0x22);
    Assemble(6 * kBlock + 2048, piece);
    struct Case {
        const char* name;
        bool nullEngine;
        LONG stop;
        int allowed;
        int64_t offset;
        int64_t length;
        int result;
        uint64_t dropped;    // growth of the dropped bytes
        uint64_t peerBytes;  // growth of the peer bytes (TakeData saw it)
    };
    const Case cases[] = {
        {"null engine", true, 0, 1, 0, 1024, 0, 0, 0},
        {"stop flag", false, 1, 1, 0, 1024, 0, 0, 0},
        {"peer data not allowed", false, 0, 0, 0, 1024, 0, 0, 0},
        {"length 0", false, 0, 1, 0, 0, 0, 0, 0},
        {"more than a block", false, 0, 1, 0, 16385, 0, 0, 0},
        {"block already fetched", false, 0, 1, 3 * kBlock + 1024, 1024, 1, 1024, 0},
        {"KiB already assembled", false, 0, 1, 6 * kBlock + 2048, 1024, 1, 1024, 0},
        {"new data", false, 0, 1, 6 * kBlock + 4096, 1024, 1, 0, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        task_->stopFlag = c.stop;
        task_->peerDataAllowed = c.allowed;
        const uint64_t dropped = task_->droppedBytes, peerBytes = task_->peerBytes;
        EXPECT_EQ(p2s::PeerTaskOnData(c.nullEngine ? nullptr : task_.get(), 5, c.offset, c.length, piece.data(), 1),
                  c.result);
        EXPECT_EQ(task_->droppedBytes - dropped, c.dropped);
        EXPECT_EQ(task_->peerBytes - peerBytes, c.peerBytes);
    }
    const auto entry = task_->assembly.entries.find(6 * kBlock);
    ASSERT_NE(entry, task_->assembly.entries.end());
    EXPECT_TRUE(entry->second.ranges.Contains(4096, 5120));
}

TEST_F(PeerBridge, BlocksForAPeerAreTheMissingKiBOfOneBlock) {
    // 20,000 bytes: blocks 0 and 1; block 0 is fetched, so block 1 (KiB 16..19) is next.
    Sized(20000);
    task_->blocks.MarkRangeDone(0, kBlock - 1, 2);
    int result = -1;
    EXPECT_EQ(AskBlocks(9, 0, &result), (std::vector<uint32_t>{16, 17, 18, 19}));
    EXPECT_EQ(result, 1);
    EXPECT_EQ(task_->sources[0].peerAddress, inet_addr("10.1.2.3"));
    EXPECT_EQ(task_->sources[0].peerPort, 4321);
    EXPECT_EQ(task_->peerEvent, 0);

    // Half of block 1 already assembled from another peer: only the rest is asked for.
    Sized(20000);
    task_->blocks.MarkRangeDone(0, kBlock - 1, 2);
    Assemble(kBlock, std::vector<uint8_t>(2048, 1));
    EXPECT_EQ(AskBlocks(10), (std::vector<uint32_t>{18, 19}));

    // Nothing left to hand out: an empty answer.
    Sized(20000);
    task_->blocks.MarkRangeDone(0, 20000 - 1, 2);
    EXPECT_TRUE(AskBlocks(11, 0, &result).empty());
    EXPECT_EQ(result, 1);

    // No peer key, or no table yet: nothing.
    EXPECT_TRUE(AskBlocks(0, 0, &result).empty());
    EXPECT_EQ(result, 0);
    task_.reset(new p2s::DownloadTask);
    EXPECT_TRUE(AskBlocks(12, 0, &result).empty());
    EXPECT_EQ(result, 0);
}

TEST_F(PeerBridge, VoPeersGetBlocksOnlyInVoModeTwo) {
    Sized(100 * kBlock);
    p2s::Engine().voMode = 1;
    int result = -1;
    EXPECT_TRUE(AskBlocks(21, 1, &result).empty());
    EXPECT_EQ(result, 0);
    EXPECT_EQ(task_->sources[0].voPeer, 1);
    // In mode 2 a VO peer is asked for a block it announced.
    p2s::Engine().voMode = 2;
    task_->blocks.Lock();
    task_->sources[0].heldBlocks = {{5, 6}};
    task_->blocks.Unlock();
    const std::vector<uint32_t> kib = AskBlocks(21, 1, &result);
    ASSERT_EQ(kib.size(), 16u);
    EXPECT_EQ(kib[0], 5u * 16);
}

TEST_F(PeerBridge, TheCheckedPartIsAskedForEverySixtySeconds) {
    Sized(100 * kBlock);
    task_->firstGoodPart = 2 * 65536;
    const std::vector<uint32_t> check = {128};
    EXPECT_EQ(AskBlocks(31), check);
    EXPECT_NE(AskBlocks(31), check);
    clock_.Advance(59999);
    EXPECT_NE(AskBlocks(31), check);
    clock_.Advance(1);
    EXPECT_EQ(AskBlocks(31), check);
    // Without a checked part peers are only given blocks.
    task_->firstGoodPart = -1;
    clock_.Advance(60000);
    EXPECT_NE(AskBlocks(31), check);
}

// A VO peer's ranges: read only within the record, value × unit in 64 bits cut at the file size.
TEST_F(PeerBridge, AnnouncedRangesBecomeTheVoPeersBlockSet) {
    Sized(100 * kBlock);
    struct Range {
        uint64_t first, last;
    };
    struct Case {
        const char* name;
        uint32_t unit;
        uint16_t width;
        uint8_t overwrite;
        std::vector<Range> ranges;
        uint16_t claimedCount;  // 0: the number of ranges
        std::vector<std::pair<int64_t, int64_t>> held;
        float share;
    };
    const Case cases[] = {
        {"range 0..9", 16384, 4, 1, {{0, 9}}, 0, {{0, 9}}, 0.10f},
        {"one block adds nothing", 16384, 4, 0, {{3, 3}}, 0, {{0, 9}}, 0.10f},
        {"added to what was there", 16384, 4, 0, {{20, 29}}, 0, {{0, 9}, {20, 29}}, 0.20f},
        {"overwrite starts again", 16384, 4, 1, {{50, 59}}, 0, {{50, 59}}, 0.10f},
        {"bytes, not block aligned", 1, 16, 1, {{1000, 5 * kBlock - 1}}, 0, {{1, 4}}, 0.04f},
        {"to the end of the file", 16384, 4, 1, {{90, 200}}, 0, {{90, 99}}, 0.10f},
        {"value times unit beyond 64 bits", 16384, 16, 1, {{0, UINT64_MAX / 2}}, 0, {{0, 99}}, 1.0f},
        {"a count claiming more than the record holds", 16384, 16, 1, {{0, 9}}, 65535, {{0, 9}}, 0.10f},
        {"unit 0", 0, 4, 1, {{0, 9}}, 0, {}, 0.0f},
        {"unknown width", 16384, 3, 1, {{0, 9}}, 0, {}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The record at the start of a larger buffer whose bytes after it would read as the
        // range 50..59: a reader that strays past the record adds those blocks.
        std::vector<uint8_t> buffer(4096, 0);
        for (size_t k = 82; 23 + 16 * k + 16 <= buffer.size(); ++k) {
            buffer[23 + 16 * k] = 50;
            buffer[23 + 16 * k + 8] = 59;
        }
        P2P_RANGE_RECORD& r = *reinterpret_cast<P2P_RANGE_RECORD*>(buffer.data());
        memset(&r, 0, sizeof r);
        r.kind = 2;
        r.overwrite = c.overwrite;
        r.unit = c.unit;
        r.width = c.width;
        r.count = c.claimedCount ? c.claimedCount : static_cast<uint16_t>(c.ranges.size());
        const size_t half = c.width / 2;
        for (size_t k = 0; k < c.ranges.size() && half; ++k)
            for (size_t b = 0; b < half; ++b) {
                r.ranges[2 * k * half + b] = static_cast<uint8_t>(c.ranges[k].first >> (8 * b));
                r.ranges[(2 * k + 1) * half + b] = static_cast<uint8_t>(c.ranges[k].last >> (8 * b));
            }
        P2P_TASK_EVENT e = PeerEvent(task_.get(), 41, 1);
        e.ranges = &r;
        EXPECT_EQ(p2s::PeerTaskOnEvent(4, &e), 1);
        const p2s::SourceRecord& s = task_->sources[0];
        EXPECT_EQ(s.voPeer, 1);
        EXPECT_EQ(s.heldBlocks, c.held);
        EXPECT_FLOAT_EQ(s.announcedShare, c.share);
    }
    // The caller's view of the peer's blocks.
    P2P_RANGE_RECORD r;
    memset(&r, 0, sizeof r);
    r.overwrite = 1;
    r.unit = 16384;
    r.width = 4;
    r.count = 1;
    r.ranges[2] = 9;
    P2P_TASK_EVENT e = PeerEvent(task_.get(), 41, 1);
    e.ranges = &r;
    ASSERT_EQ(p2s::PeerTaskOnEvent(4, &e), 1);
    EXPECT_EQ(task_->sources[0].heldBlocks, (std::vector<std::pair<int64_t, int64_t>>{{0, 9}}));

    // A file of one block: nothing to take.
    Sized(kBlock);
    EXPECT_EQ(p2s::PeerTaskOnEvent(4, &e), 0);
}

TEST_F(PeerBridge, BadDataReleasesThePeerAndItsBlocks) {
    Sized(100 * kBlock);
    ASSERT_EQ(p2s::AddPeerSource(*task_, 51, 0), 0);
    task_->sources[0].peerAddress = inet_addr("10.0.0.51");
    task_->blocks.MarkRangeDone(10 * kBlock, 13 * kBlock - 1, 1);
    Log();
    P2P_TASK_EVENT e = PeerEvent(task_.get(), 51);
    e.ip = 0;  // event 5 does not move the address
    EXPECT_EQ(p2s::PeerTaskOnEvent(5, &e), 1);
    EXPECT_EQ(task_->sources[0].peerReleased, 1);
    EXPECT_EQ(task_->droppedBytes, 3 * kBlock);
    EXPECT_EQ(task_->blocks.OwnerAt(10), 0);
    EXPECT_TRUE(Has(Log(), L"Detect malfunction peer: 10.0.0.51:51, removed data block: 3"));
    // Its key has no place any more; an unknown key is added and released at once.
    EXPECT_EQ(p2s::AddPeerSource(*task_, 51, 0), -1);
    EXPECT_EQ(p2s::PeerTaskOnEvent(5, &e), 0);
}

TEST_F(PeerBridge, PeerListEventsWriteTheirLines) {
    struct Case {
        int32_t event;
        const wchar_t* line;
    };
    const Case cases[] = {
        {1, L"Found 3 peers from xserver , now have 5 peers , 40 potential peers"},
        {2, L"Found 3 download peers from xserver, now have 5 peers, 40 potential peers"},
        {7, L"Found 3 super peers from xserver, now have 5 peers, 40 potential peers"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.event);
        P2P_TASK_EVENT e = PeerEvent(task_.get(), 0);
        e.added = 3;
        e.in_list = 5;
        e.on_server = 40;
        EXPECT_EQ(p2s::PeerTaskOnEvent(c.event, &e), 1);
        EXPECT_TRUE(Has(Log(), c.line));
        EXPECT_EQ(task_->peerEvent, c.event);
    }
    EXPECT_EQ(task_->serverSources, 40u);
    EXPECT_EQ(task_->serverVoSources, 40u);

    // Event 6 and unknown events do nothing; a stopped or missing engine none at all.
    P2P_TASK_EVENT e = PeerEvent(task_.get(), 3);
    EXPECT_EQ(p2s::PeerTaskOnEvent(6, &e), 0);
    EXPECT_EQ(p2s::PeerTaskOnEvent(1, nullptr), 0);
    task_->stopFlag = 1;
    EXPECT_EQ(p2s::PeerTaskOnEvent(1, &e), 0);
    e.context = nullptr;
    EXPECT_EQ(p2s::PeerTaskOnEvent(1, &e), 0);
}

TEST_F(PeerBridge, OwnRangesFillTheRecordAndThePercentages) {
    Sized(4ull << 20);
    task_->fileIndex.partSize = 1 << 20;
    task_->verifiedParts = {1, 1, 0, 1};
    P2P_RANGE_RECORD r;
    memset(&r, 0xEE, sizeof r);
    r.count = 300;
    P2P_TASK_EVENT e = PeerEvent(task_.get(), 0);
    e.ranges = &r;
    EXPECT_EQ(p2s::PeerTaskOnEvent(3, &e), 1);
    EXPECT_EQ(r.kind, 2);
    EXPECT_EQ(r.unit, 1u << 20);
    EXPECT_EQ(r.width, 4);
    ASSERT_EQ(r.count, 2);
    EXPECT_EQ(r.ranges[0] | r.ranges[1] << 8, 0);
    EXPECT_EQ(r.ranges[2] | r.ranges[3] << 8, 1);
    EXPECT_EQ(r.ranges[4] | r.ranges[5] << 8, 3);
    EXPECT_EQ(e.percent[0], 50);  // leading verified parts
    EXPECT_EQ(e.percent[1], 75);  // all verified parts
    // Bytes 60 and 61 of the 32-bit record: the word after the range pointer.
    EXPECT_EQ(offsetof(P2P_TASK_EVENT, percent), 15 * sizeof(void*));
}

TEST_F(PeerBridge, ThePeerCountOfTheSourceListComesFromThePeerTask) {
    double_.peers = 4;
    EXPECT_EQ(p2s::PeerTaskPeers(*task_, nullptr, 0), 0u);  // no peer task
    task_->peerTask = 0x46;
    EXPECT_EQ(p2s::PeerTaskPeers(*task_, nullptr, 0), 4u);
    task_->peerTask = 0;
}

}  // namespace
