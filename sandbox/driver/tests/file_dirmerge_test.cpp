// Merged listings of a folder below a rule's source: the caller's copy first, each name once,
// streamed files at their streamed sizes, in each of the six record layouts.
#include "file_dirmerge.h"
#include "file_fixture.h"
#include "name_hash_table.h"

namespace {

using namespace drvtest;

struct Listed {
    std::wstring name;
    uint64_t endOfFile = 0, allocation = 0;
};

// Gives the byte offset of the file name inside one record of class `cls`. The default of 12
// serves class 12, whose records hold a name but no sizes, and also class 29, so `list` reads that
// one as a names-only record with its length at byte 8. The other five keep the name length at
// byte 60.
uint32_t nameAt(uint32_t cls) {
    switch (cls) {
    case 1:
        return 64;
    case 2:
        return 68;
    case 3:
        return 94;
    case 37:
        return 104;
    case 38:
        return 80;
    default:
        return 12;
    }
}

class DirMergeTest : public FileTest {
protected:
    // The base SetUp must run first, since it makes the folders that makeSandbox and writeHost
    // fill. The contents are chosen so that a size identifies a copy: a.txt is 8 bytes in the
    // target and 4 in the real folder. c.txt and s.dat exist only in the target, b.txt only in the
    // real folder. The placeholder of s.dat is empty, so a size of 10000 can only come from the
    // streamed file's entry.
    void SetUp() override {
        FileTest::SetUp();
        handle_ = makeSandbox({{30, L"s.dat", 10000}});
        writeHost(L"Zavo\\Target\\a.txt", "sandbox!");
        writeHost(L"Zavo\\Target\\c.txt", "c");
        writeHost(L"Games\\a.txt", "real");
        writeHost(L"Games\\b.txt", "b");
    }
    KsFileObject* openFolder(uint32_t pid, const std::wstring& name = L"\\??\\C:\\Games") {
        KsFileObject* fo = nullptr;
        EXPECT_EQ(open(pid, name, &fo, ks::kOpen, ks::kFileDirectoryFile | ks::kFileSynchronousIoNonalert),
                  kst::SUCCESS);
        return fo;
    }
    // Queries until an end status; the statuses of every call in `statuses`.
    std::vector<Listed> list(uint32_t pid, KsFileObject* fo, uint32_t cls, const std::wstring* pattern = nullptr,
                             std::vector<NTSTATUS>* statuses = nullptr, bool restart = false, int calls = 20) {
        std::vector<Listed> out;
        // The queries run under the identity of `pid`, because the expected order and sizes depend
        // on who asks. It is put back to 0 before returning.
        kfake::setThreadCurrent(pid, pid + 4);
        for (int i = 0; i < calls; ++i) {
            // A fresh buffer filled with 0xCD for each call keeps records of an earlier batch from
            // being read again as new ones.
            std::vector<uint8_t> b(1024, 0xCD);
            uint32_t done = 0;
            // Restart and pattern go in with the first call only; the later calls continue the
            // same scan. Repeating the restart would list the first batch over and over until
            // `calls` runs out.
            NTSTATUS s = kfake::ioQueryDirectory(fo, cls, b.data(), uint32_t(b.size()), restart && i == 0, false,
                                                 i == 0 ? pattern : nullptr, &done);
            // Recorded before the break, so the last element is the end status, or a success when
            // `calls` ran out first.
            if (statuses) statuses->push_back(s);
            if (s != kst::SUCCESS) break;
            // Records are chained by the offset in their first four bytes, counted from the record
            // itself; 0 marks the last one. The name length is in bytes, so a.txt has 10 and gives
            // 5 characters.
            for (uint32_t at = 0;;) {
                Listed l;
                uint32_t bytes = kReadLe32(&b[at + (nameAt(cls) == 12 ? 8 : 60)]);
                l.name.assign(reinterpret_cast<wchar_t*>(&b[at + nameAt(cls)]), bytes / 2);
                if (nameAt(cls) != 12) {
                    l.endOfFile = kReadLe64(&b[at + 40]);
                    l.allocation = kReadLe64(&b[at + 48]);
                }
                out.push_back(l);
                uint32_t next = kReadLe32(&b[at]);
                if (!next) break;
                at += next;
            }
        }
        kfake::setThreadCurrent(0, 0);
        return out;
    }
    static std::vector<std::wstring> names(const std::vector<Listed>& l) {
        std::vector<std::wstring> n;
        for (auto& e : l) n.push_back(e.name);
        return n;
    }
    // The result points into `l`, so the list must outlive it; null when the name is missing.
    static const Listed* find(const std::vector<Listed>& l, const wchar_t* name) {
        for (auto& e : l)
            if (e.name == name) return &e;
        return nullptr;
    }
    uint64_t handle_ = 0;
};

TEST_F(DirMergeTest, MembersAndOthersSeeEachNameOnceInEveryLayout) {
    // A member sees the target's entries first and then what only the real folder adds, which puts
    // b.txt last. For other processes the real folder comes first, so c.txt and s.dat follow.
    const std::vector<std::wstring> member = {L".", L"..", L"a.txt", L"c.txt", L"s.dat", L"b.txt"};
    const std::vector<std::wstring> other = {L".", L"..", L"a.txt", L"b.txt", L"c.txt", L"s.dat"};
    for (uint32_t cls : {1u, 2u, 3u, 12u, 37u, 38u}) {
        for (uint32_t pid : {kMemberPid, kOtherPid}) {
            KsFileObject* fo = openFolder(pid);
            ASSERT_NE(fo, nullptr);
            std::vector<NTSTATUS> st;
            auto l = list(pid, fo, cls, nullptr, &st);
            close(fo);
            EXPECT_EQ(names(l), pid == kMemberPid ? member : other) << "class " << cls << " pid " << pid;
            EXPECT_EQ(st.back(), kStatusNoMoreFiles) << cls;
            // Class 12 records carry no sizes, so there is nothing more to compare.
            if (cls == 12) continue;
            const Listed* a = find(l, L"a.txt");
            const Listed* s = find(l, L"s.dat");
            ASSERT_TRUE(a && s) << cls;
            EXPECT_EQ(a->endOfFile, pid == kMemberPid ? 8u : 4u) << "the caller's own copy wins";
            EXPECT_EQ(s->endOfFile, 10000u) << "the streamed size, not the placeholder's";
            // With clusters of 4096 bytes, 10000 needs three of them: 3 * 4096 = 12288.
            EXPECT_EQ(s->allocation, 12288u) << "rounded to the sandbox's cluster";
        }
    }
}

TEST_F(DirMergeTest, PatternsAndTheTwoEndStatuses) {
    struct Case {
        const wchar_t* pattern;
        std::vector<std::wstring> names;
        NTSTATUS end;
    } cases[] = {
        {L"b*", {L"b.txt"}, kStatusNoMoreFiles},
        {L"zz*", {}, kStatusNoSuchFile},
        {L"c*", {L"c.txt"}, kStatusNoMoreFiles},
        {L"a.txt", {L"a.txt"}, kStatusNoMoreFiles},
    };
    // For the member, b* matches nothing in the first copy and must still reach the second. Only
    // zz*, which matches in neither copy, ends with kStatusNoSuchFile; a scan that returned
    // something ends with kStatusNoMoreFiles.
    for (auto& c : cases) {
        KsFileObject* fo = openFolder(kMemberPid);
        std::wstring p = c.pattern;
        std::vector<NTSTATUS> st;
        auto l = list(kMemberPid, fo, 3, &p, &st);
        EXPECT_EQ(names(l), c.names) << c.pattern;
        EXPECT_EQ(st.back(), c.end) << c.pattern;
        // Asked once more after the end: still the end, not a refusal.
        std::vector<NTSTATUS> again;
        list(kMemberPid, fo, 3, nullptr, &again, false, 1);
        EXPECT_TRUE(again.back() == kStatusNoMoreFiles || again.back() == kStatusNoSuchFile) << c.pattern;
        close(fo);
    }
}

TEST_F(DirMergeTest, UnknownClassesGoCopyByCopyUnfiltered) {
    KsFileObject* fo = openFolder(kMemberPid);
    auto l = list(kMemberPid, fo, 29);
    close(fo);
    auto n = names(l);
    EXPECT_EQ(std::count(n.begin(), n.end(), L"a.txt"), 2) << "no filtering for a layout the merge does not know";
    EXPECT_EQ(std::count(n.begin(), n.end(), L"."), 2);
}

TEST_F(DirMergeTest, ARestartedScanStartsAgainWithTheCallersCopy) {
    KsFileObject* fo = openFolder(kMemberPid);
    auto first = list(kMemberPid, fo, 1);
    auto again = list(kMemberPid, fo, 1, nullptr, nullptr, true);
    close(fo);
    // The first pass ran to its end, so equal lists show that the restart returned to the first
    // copy and also forgot the names already reported. Otherwise they would be dropped as
    // duplicates.
    EXPECT_EQ(names(first), names(again));
    ASSERT_GE(again.size(), 3u);
    EXPECT_EQ(again[2].name, L"a.txt");
    EXPECT_EQ(again[2].endOfFile, 8u);
}

TEST_F(DirMergeTest, TheServiceListsUnmerged) {
    KsFileObject* fo = openFolder(kServicePid, L"\\??\\C:\\Zavo\\Target");
    auto l = list(kServicePid, fo, 1);
    close(fo);
    EXPECT_EQ(names(l), (std::vector<std::wstring>{L".", L"..", L"a.txt", L"c.txt", L"s.dat"}));
    EXPECT_EQ(find(l, L"s.dat")->endOfFile, 0u) << "the placeholder as it is";
}

TEST_F(DirMergeTest, EmptyingTheMergeListDuringAQueryKeepsItsState) {
    KsFileObject* fo = openFolder(kOtherPid);
    bool emptied = false;
    // The callback runs inside the query, and the flag lets it empty the list once. It captures
    // locals by reference, so it is removed before the test returns.
    kfake::onDirectoryQuery([&] {
        if (emptied) return;
        emptied = true;
        mgr().dropAllDirMergeStates();  // as a sandbox's deletion does, while this query runs
    });
    std::vector<NTSTATUS> st;
    auto l = list(kOtherPid, fo, 1, nullptr, &st, false, 1);
    kfake::onDirectoryQuery(nullptr);
    EXPECT_TRUE(emptied);
    EXPECT_EQ(st.back(), kst::SUCCESS);
    // A single call returns just the first copy's batch, which for a non-member is the real
    // folder; c.txt and s.dat would come with a later call.
    EXPECT_EQ(names(l), (std::vector<std::wstring>{L".", L"..", L"a.txt", L"b.txt"}));
    close(fo);
}

TEST_F(DirMergeTest, NameBucketsMatchTheReference) {
    for (auto& c : kNameHashCases) {
        std::wstring n = c.name;
        // The length is passed in bytes, two for each UTF-16 character.
        EXPECT_EQ(nameHash(reinterpret_cast<const uint8_t*>(n.data()), uint32_t(n.size() * 2)), c.bucket)
            << std::string(n.begin(), n.end());
    }
}

TEST_F(DirMergeTest, MalformedBatchesAreLeftAsTheyStand) {
    KDirMergeState state;
    KDirMergeEntry entry{};
    std::vector<uint8_t> b(200, 0);
    kWriteLe32(&b[60], 3);  // an odd name length
    auto before = b;
    EXPECT_EQ(filterDirectoryEntries(&state, &entry, 1, b.data(), uint32_t(b.size())), -1);
    EXPECT_EQ(b, before);
    // The name length is made even again, so that the next refusal is due to the offset alone. A
    // record at 160 would have its name length at byte 220, outside the 200 bytes.
    kWriteLe32(&b[60], 2);
    kWriteLe32(&b[0], 160);  // the next record starts past the end
    EXPECT_EQ(filterDirectoryEntries(&state, &entry, 1, b.data(), uint32_t(b.size())), -1);
    EXPECT_EQ(filterDirectoryEntries(&state, &entry, 29, b.data(), uint32_t(b.size())), -1);
}

}  // namespace
