// Part verification against the part-hash list and the finished-runs record offered to peers.
#include "data_file_store.h"
#include "data_intake.h"
#include "download_task.h"
#include "file_naming.h"
#include "mirror_search.h"
#include "p2s_digest.h"
#include "part_check.h"
#include "peer_bridge.h"
#include "source_manager.h"
#include "source_table.h"
#include "streamed_hashes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "test_env.h"

namespace {

constexpr uint64_t kPart = 65536;

class PartCheck : public ::testing::Test {
protected:
    // A data file of `size` pattern bytes, every block fetched, the part hashes of its parts.
    void Make(uint64_t size, uint64_t partSize = kPart) {
        ASSERT_FALSE(folder_.path().empty());
        task_.reset(new p2s::DownloadTask);
        data_.resize(static_cast<size_t>(size));
        for (size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
        path_ = folder_.Path(L"f" + std::to_wstring(++made_) + L".vqtp");
        ASSERT_TRUE(wltest::WriteWholeFile(path_, data_));
        task_->dataFilePath = path_;
        task_->fileSize = size;
        ASSERT_TRUE(task_->ResetBlocks(size));
        task_->blocks.Lock();
        task_->blocks.MarkRangesDone({{0, size - 1}});
        task_->blocks.Unlock();
        p2s::FileIndexRecord& r = task_->fileIndex;
        r.size = size;
        r.hashLength = 16;
        r.partSize = partSize;
        for (uint64_t at = 0; at < size; at += partSize) {
            unsigned char d[16];
            const uint64_t n = std::min(partSize, size - at);
            p2s::Md5Buffer(data_.data() + at, static_cast<size_t>(n), d);
            r.partHashes.insert(r.partHashes.end(), d, d + 16);
        }
    }
    void Verify(int calls) {
        for (int i = 0; i < calls; ++i) p2s::VerifyNextPart(*task_);
    }
    std::vector<std::wstring> Log() {
        std::vector<std::wstring> lines;
        wchar_t text[512];
        unsigned long level = 0, counter = 0;
        int source = 0;
        for (;;) {
            const int more = task_->GetTaskLog(text, 512, level, counter, source);
            if (text[0]) lines.push_back(std::to_wstring(level) + L" " + text);
            if (!more) break;
        }
        return lines;
    }
    void TearDown() override {
        if (task_) p2s::Store().CloseFile(path_);
    }
    wltest::TempFolder folder_;
    std::unique_ptr<p2s::DownloadTask> task_;
    std::string data_;
    std::wstring path_;
    int made_ = 0;
};

TEST_F(PartCheck, OnePartACallUpToTheShortOrWholeLastPart) {
    for (uint64_t size : {3 * kPart, 2 * kPart + 100}) {
        SCOPED_TRACE(size);
        Make(size);
        Verify(1);
        EXPECT_EQ(task_->verifiedParts, (std::vector<unsigned char>{1, 0, 0}));
        Verify(2);
        EXPECT_EQ(task_->verifiedParts, (std::vector<unsigned char>{1, 1, 1}));
        TearDown();
    }
}

TEST_F(PartCheck, SmallPartsOrAnotherSizeCheckNothing) {
    Make(3 * kPart, 65535);
    Verify(4);
    EXPECT_TRUE(task_->verifiedParts.empty());
    TearDown();
    Make(3 * kPart);
    task_->fileIndex.size = 3 * kPart + 1;
    Verify(4);
    EXPECT_TRUE(task_->verifiedParts.empty());
}

TEST_F(PartCheck, AMismatchLogsOnceAndFreesOnlyItsPart) {
    Make(3 * kPart);
    task_->fileIndex.partHashes[16] ^= 0xFF;  // part 1
    Verify(3);
    EXPECT_EQ(task_->verifiedParts, (std::vector<unsigned char>{1, 0, 1}));
    const std::vector<std::wstring> log = Log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_NE(log[0].find(L"\x5757 1 \x6821\x9a8c\x9519\x8bef"), std::wstring::npos);  // 块 1 校验错误
    EXPECT_EQ(log[0].rfind(L"80 ", 0), 0u);
    EXPECT_TRUE(task_->blocks.IsDoneAt(kPart - 1));
    EXPECT_FALSE(task_->blocks.IsDoneAt(kPart));
    EXPECT_FALSE(task_->blocks.IsDoneAt(2 * kPart - 1));
    EXPECT_TRUE(task_->blocks.IsDoneAt(2 * kPart));
}

TEST_F(PartCheck, TheFirstVerifiedPartIsTheOneAskedOfPeers) {
    Make(3 * kPart);
    task_->fileIndex.partHashes[0] ^= 0xFF;  // part 0
    Verify(3);
    EXPECT_EQ(task_->verifiedParts, (std::vector<unsigned char>{0, 1, 1}));
    EXPECT_EQ(task_->firstGoodPart, static_cast<int64_t>(kPart));  // the first good one stays
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(task_->goodPartCopy), sizeof task_->goodPartCopy),
              data_.substr(kPart, sizeof task_->goodPartCopy));
}

// The honest mirror fetched part 0 and the liar parts 1 and 2, each alone, and the pass
// stops as whole; the once-a-second checks that run before its connections have ended find
// the liar's parts and drop it at the second. That pass must go on, with the honest mirror
// started again on those parts (ended, it would end the task a part short); a caller's stop
// stands.
TEST_F(PartCheck, ALiarFoundWhileAWholePassStopsLeavesItsPartsToTheHonestMirror) {
    struct Case {
        const char* name;
        bool callerStop;
        LONG stopped, after;
    };
    const Case cases[] = {{"whole", false, p2s::DownloadTask::kStopWhole, 0}, {"caller's stop", true, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(3 * kPart);
        const int honest = p2s::AddSource(*task_, 1, "xyz://honest/f", "", "", "", -1, 0, 0);
        const int liar = p2s::AddSource(*task_, 1, "xyz://liar/f", "", "", "", -1, 0, 0);
        task_->blocks.MarkRangeDone(0, kPart - 1, honest + 1);
        task_->blocks.MarkRangeDone(kPart, 3 * kPart - 1, liar + 1);
        task_->fileIndex.partHashes[16] ^= 0xFF;
        task_->fileIndex.partHashes[32] ^= 0xFF;
        if (c.callerStop) task_->StopAsync();
        task_->UpdateProgress();
        EXPECT_EQ(task_->stopFlag, c.stopped);
        Verify(3);
        EXPECT_TRUE(task_->blocks.IsDoneAt(0));
        EXPECT_FALSE(task_->blocks.IsDoneAt(kPart));
        EXPECT_FALSE(task_->blocks.IsDoneAt(2 * kPart));
        EXPECT_TRUE(p2s::IsDroppedSource(*task_, liar));
        EXPECT_FALSE(p2s::IsDroppedSource(*task_, honest));
        EXPECT_EQ(task_->stopFlag, c.after);
        task_->UpdateProgress();  // parts short: no new whole stop
        EXPECT_EQ(task_->stopFlag, c.after);
        p2s::RestartSources(*task_, 1);
        EXPECT_EQ(task_->sources[honest].attempts, c.callerStop ? 0 : 1);
        EXPECT_EQ(task_->sources[liar].attempts, 0);
        TearDown();
    }
}

// Peers 7 (honest, part 0) and 9 (parts 1 and 2, part 2 damaged) fetched the file alone, and
// the finish turn sends part 2 back with the peer slots freed. A liar found in the turn, by
// its answer at the checked part or by the peer core, must not come back in the next one:
// let in again it spoiled the parts of every turn, and a download from peers alone waited
// for ever once the turns that ask for peers were over.
TEST_F(PartCheck, APeerFoundLyingStaysOutOfTheLaterTurns) {
    struct Case {
        const char* name;
        int found;  // 0 not found, 1 its answer at the checked part, 2 the peer core's event
    };
    const Case cases[] = {{"not found", 0}, {"checked part", 1}, {"peer core", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(3 * kPart);
        task_->fileIndex.kind = 4;
        const int honest = p2s::AddPeerSource(*task_, 7, 0), liar = p2s::AddPeerSource(*task_, 9, 0);
        ASSERT_GE(honest, 0);
        ASSERT_GE(liar, 0);
        task_->blocks.MarkRangeDone(0, kPart - 1, honest + 1);
        task_->blocks.MarkRangeDone(kPart, 3 * kPart - 1, liar + 1);
        task_->fileIndex.partHashes[32] ^= 0xFF;
        task_->firstGoodPart = 0;
        memcpy(task_->goodPartCopy, data_.data(), sizeof task_->goodPartCopy);
        if (c.found == 1) {
            std::string bad = data_.substr(0, 1024);
            bad[10] ^= 0x5A;
            EXPECT_EQ(p2s::PeerTaskOnData(task_.get(), 9, 0, 1024, bad.data(), 1), 0);
        } else if (c.found == 2) {
            P2P_TASK_EVENT e;
            memset(&e, 0, sizeof e);
            e.context = task_.get();
            e.peer_key = 9;
            EXPECT_EQ(p2s::PeerTaskOnEvent(5, &e), 1);
        }
        ASSERT_EQ(p2s::CheckIntegrity(path_, task_->fileIndex, *task_, nullptr, 1), -1);
        EXPECT_FALSE(task_->blocks.IsDoneAt(2 * kPart));
        EXPECT_GE(p2s::AddPeerSource(*task_, 7, 0), 0);
        EXPECT_EQ(p2s::AddPeerSource(*task_, 9, 0) >= 0, c.found == 0);
        TearDown();
    }
}

// The first four finish turns ask for the peer task; a later one only while no URL source is
// left to fetch the damaged parts.
TEST_F(PartCheck, LaterTurnsAskForPeersOnlyWithoutAUrlSource) {
    struct Case {
        const char* name;
        int turn;
        double urlScore;  // no URL source when 0
        int urlState;
        bool wanted;
    };
    const Case cases[] = {{"turn 4, peers only", 4, 0, p2s::kSourceReady, true},
                          {"turn 4, a URL source", 4, 1.0, p2s::kSourceReady, true},
                          {"turn 5, peers only", 5, 0, p2s::kSourceReady, true},
                          {"turn 5, a URL source", 5, 1.0, p2s::kSourceReady, false},
                          {"turn 9, a dropped URL source", 9, -1.0, p2s::kSourceReady, true},
                          {"turn 9, a stopped URL source", 9, 1.0, p2s::kSourceStop, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Make(3 * kPart);
        ASSERT_GE(p2s::AddPeerSource(*task_, 7, 0), 0);
        if (c.urlScore != 0) {
            const int url = p2s::AddSource(*task_, 0, "xyz://mirror/f", "", "", "", -1, 0, 0);
            ASSERT_GE(url, 0);
            task_->sources[url].score = c.urlScore;
            task_->sources[url].state = c.urlState;
        }
        EXPECT_EQ(p2s::PeerTaskWanted(*task_, c.turn), c.wanted);
        TearDown();
    }
}

TEST_F(PartCheck, FinishedRunsKeepTheLongestAndThePercentages) {
    Make(6 * kPart);
    task_->verifiedParts = {1, 1, 0, 1, 1, 1};
    uint8_t record[64] = {};
    record[13] = 1;
    uint8_t leading = 9, verified = 9;
    p2s::FillFinishedRuns(*task_, record, &leading, &verified);
    EXPECT_EQ(record[0], 2);
    EXPECT_EQ(record[1], 1);
    EXPECT_EQ(record[3] | record[4] << 8 | record[5] << 16, 65536);
    EXPECT_EQ(record[11], 4);
    EXPECT_EQ(record[13], 1);
    EXPECT_EQ(record[23], 3);
    EXPECT_EQ(record[25], 5);
    EXPECT_EQ(leading, 33);
    EXPECT_EQ(verified, 83);

    task_->verifiedParts.assign(70000, 1);
    uint8_t big[64] = {};
    big[13] = 5;
    p2s::FillFinishedRuns(*task_, big, &leading, &verified);
    EXPECT_EQ(big[13], 5);  // unchanged: no runs
    EXPECT_EQ(big[23], 0);
    EXPECT_EQ(leading, 0);
}

}  // namespace

namespace {

// Parts hashed as the bytes came: whole and in order gives the part's MD5; a byte out of
// order, or one that came again, leaves the part to be read back from the file.
TEST(StreamedPartHashes, OnlyPartsThatCameWholeInOrderCarryTheirHash) {
    const uint64_t size = 3 * 65536 + 1000;  // four parts of 64 KiB, the last short
    std::string bytes(size, '\0');
    for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7) >> 3);
    p2s::StreamedPartHashes hashes;
    hashes.Reset(size);
    const auto feed = [&](uint64_t at, uint64_t n) { hashes.Feed(at, bytes.data() + at, static_cast<size_t>(n)); };
    feed(0, 40000);            // part 0 in two pieces, in order
    feed(40000, 25536);
    feed(65536 + 100, 1000);   // part 1 out of order
    feed(65536, 65536);
    feed(131072, 65536);       // part 2 whole, then again
    feed(131072, 16384);
    feed(196608, 1000);        // the short last part
    std::vector<unsigned char> flags, digests;
    ASSERT_TRUE(hashes.Take(size, &flags, &digests));
    EXPECT_EQ(flags, (std::vector<unsigned char>{1, 0, 0, 1}));
    for (size_t part : {size_t{0}, size_t{3}}) {
        unsigned char want[16];
        const uint64_t at = part * 65536;
        p2s::Md5Buffer(bytes.data() + at, static_cast<size_t>(std::min<uint64_t>(65536, size - at)), want);
        EXPECT_EQ(0, memcmp(want, digests.data() + 16 * part, 16)) << part;
    }
    EXPECT_FALSE(hashes.Take(size + 1, &flags, &digests));  // another file's parts
}

// Connections' streams of several megabytes in pieces that neither a part nor the hashing
// threads' rings divide: every part gets the MD5 of its own bytes, whichever thread fed it and
// wherever its bytes wrapped in a ring; a second pass forgets the first. Five streams of
// megabyte pieces fill the rings, so that feeders hash parts themselves beside the hashing
// threads.
struct FedStream {
    p2s::StreamedPartHashes* hashes;
    const std::string* bytes;
    uint64_t from, to, piece;
};

DWORD WINAPI FeedStream(void* arg) {
    FedStream* s = static_cast<FedStream*>(arg);
    for (uint64_t at = s->from; at < s->to;) {
        const uint64_t n = std::min<uint64_t>(s->to - at, s->piece);
        s->hashes->Feed(at, s->bytes->data() + at, static_cast<size_t>(n));
        at += n;
    }
    return 0;
}

TEST(StreamedPartHashes, StreamsFedFromSeveralThreadsHashEveryPartRight) {
    const uint64_t size = 6 * 1048576 + 4321;  // parts of 64 KiB
    std::string bytes(size, '\0');
    for (uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131) ^ (i >> 9));
    struct Case {
        int streams;
        uint64_t piece;
    };
    for (const Case c : {Case{2, 100003}, Case{5, 1048576 + 4097}}) {
        SCOPED_TRACE(c.streams);
        p2s::StreamedPartHashes hashes;
        for (int pass = 0; pass < 2; ++pass) {
            hashes.Reset(size);
            const uint64_t share = size / c.streams / 65536 * 65536;
            std::vector<FedStream> streams;
            for (int i = 0; i < c.streams; ++i)
                streams.push_back({&hashes, &bytes, i * share, i + 1 == c.streams ? size : (i + 1) * share, c.piece});
            std::vector<HANDLE> threads;
            for (FedStream& s : streams) threads.push_back(CreateThread(nullptr, 0, FeedStream, &s, 0, nullptr));
            ASSERT_EQ(WAIT_OBJECT_0, WaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), TRUE, 60000));
            for (HANDLE h : threads) CloseHandle(h);
            std::vector<unsigned char> flags, digests;
            ASSERT_TRUE(hashes.Take(size, &flags, &digests));
            ASSERT_EQ(flags, std::vector<unsigned char>(static_cast<size_t>((size + 65535) / 65536), 1));
            for (size_t part = 0; part < flags.size(); ++part) {
                unsigned char want[16];
                const uint64_t at = part * 65536;
                p2s::Md5Buffer(bytes.data() + at, static_cast<size_t>(std::min<uint64_t>(65536, size - at)), want);
                ASSERT_EQ(0, memcmp(want, digests.data() + 16 * part, 16)) << "pass " << pass << " part " << part;
            }
        }
    }
}

}  // namespace
