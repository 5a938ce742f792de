/*
 * Runs the download stage against a local HTTP server and compares three records of it: the events
 * sent to the callback, the state left in each entry and the paths in the server's request log.
 * Check fetches the indexes and builds the update list, and Run then transfers what that list
 * still needs, so Check has to come first. The later tests call the index stage directly on a site
 * they build themselves, to follow a patch or its fallback. The state map, environment, stop
 * events and fault files outlive a single test and are reset around it.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "engine_fixture.h"
#include "update_fixture.h"
#include "zel/checksum.h"
#include "zellivx/environment.h"
#include "zellivx/index_file.h"
#include "zellivx/index_stage.h"
#include "zellivx/run_statistics.h"
#include "zellivx/session.h"
#include "zellivx/state_map.h"
#include "zellivx/transfer.h"

namespace {
using namespace ZELUP;
using namespace ZELUP::LOGICAL;
using Names = std::vector<std::string>;

Names Paths(const std::wstring& log) { return updatetest::RequestPaths(log); }

// The download events as "code" or "code:detail", progress (9) folded into one "9*".
class Journal : public IKDownloadCallBack {
public:
    // The payload is turned into text during the call, so no pointer to the sender's data is kept.
    // Type, and for code 1 also size, are tested before the cast; a mismatch leaves the bare code,
    // or "34:bad", and the comparison in the test then fails. An announced file reads
    // "1:a_plain.txt/11", a finished one "4:1" and a failed one "4:0".
    int32_t STDMETHODCALLTYPE OnDownloadError(int32_t code, UpdateEventData* d) override {
        std::string e = std::to_string(code);
        if (code == 1 && d->type == 3 && d->size == 520) {
            auto* r = static_cast<EventFileAnnounce*>(d->value);
            e += ":" + wltest::Utf8(r->name) + "/" + std::to_string(r->size);
        } else if (code == 2 && d->type == 5) {
            e += ":" + std::to_string(static_cast<EventDownloadTotal*>(d->value)->total);
        } else if (code == 4 && d->type == 6) {
            e += ":" + std::to_string(static_cast<EventFileResult*>(d->value)->result);
        } else if (code == 34 && d->type != 8) {
            e += ":bad";
        }
        // Only neighbouring progress events are folded; a 9 that follows another event opens a new
        // "9*".
        if (code == 9 && !events.empty() && events.back() == "9*") return 0;
        events.push_back(code == 9 ? "9*" : e);
        if (code == 3) {
            ++starts;
            // The hook runs before this callback returns, so what it does is in place when the
            // transfer goes on.
            if (onStart) onStart(starts);
        }
        return 0;
    }
    Names events;
    int starts = 0;
    // Gets the number of the file start, counted from 1; left empty, nothing is called.
    std::function<void(int)> onStart;
};

class TransferTest : public updatetest::SiteCase {
protected:
    void SetUp() override {
        updatetest::SiteCase::SetUp();
        // A fatal assertion in the base SetUp leaves only that function, so its outcome has to be
        // tested here before going on.
        ASSERT_FALSE(HasFatalFailure());
        Environment().patchDownload = 1;
        // A stop request is kept by thread id, and the tests share a thread: one left over would
        // end this test's transfer as well.
        StopEvents::Clear();
    }
    void TearDown() override {
        // The server's fault files stay on disk between tests; an empty object means that the site
        // answers normally.
        for (const wchar_t* site : {L"transfer", L"transfer_b", L"patch"}) Faults(site, "{}");
        StopEvents::Clear();
        updatetest::SiteCase::TearDown();
    }
    // The closing slash matters, because file and folder names are appended to this text directly.
    std::wstring Server(const std::wstring& site) const {
        return L"http://127.0.0.1:" + std::to_wstring(port_) + L"/" + site + L"/";
    }
    void Faults(const std::wstring& site, const std::string& json) {
        wltest::WriteWholeFile(wltest::FixtureFile(L"zel_update", (L"sites\\" + site + L".faults.json").c_str()), json);
    }
    std::wstring Log() const { return wltest::FixtureFile(L"zel_update", L"requests.log"); }
    // The product of `site` checked against its servers: indexes fetched, update list made.
    void Check(const std::wstring& site, bool secondServer = false) {
        // The optional second server offers the same product under the site name with _b added, so
        // faults can be set for one server and not the other. A failed assertion in this helper
        // ends the helper, not the test that called it.
        std::vector<updatetest::Server> servers = {{Server(site), 50}};
        if (secondServer) servers.push_back({Server(site + L"_b"), 50});
        ASSERT_TRUE(product_.Make(site, servers));
        // A fixed draw makes the choice of server repeatable: the request lists below rely on the
        // first server being tried first.
        Servers().SetDrawForTests([] { return 1; });
        KIndexStage stage(&Environment());
        ASSERT_EQ(stage.DownloadIndexes(), 1);
        ASSERT_EQ(stage.AnalyzeAll(), 1);
        // The index requests are wiped from the log, so that the tests see just the requests of
        // the transfer.
        wltest::WriteWholeFile(Log(), "");
    }
public:
    // Public because a case's hook calls it through a TransferTest pointer, which a protected
    // member would not allow. It returns the map's own entry, not a copy, or null when the name is
    // not listed.
    IndexEntry* Entry(const std::string& name) {
        for (auto& [n, e] : StateMap().Record(updatetest::ProductFixture::kChannel).updateList)
            if (wltest::Utf8(n) == name) return e;
        return nullptr;
    }
protected:
    // One text per file in the order of the update list, such as "c_base64.bin=2". In these tests
    // 0 is a file not yet begun, 1 one that was started, 2 a failed one and 3 one that is ready.
    Names States() {
        Names out;
        for (auto& [n, e] : StateMap().Record(updatetest::ProductFixture::kChannel).updateList)
            out.push_back(wltest::Utf8(n) + "=" + std::to_string(e->downloadState));
        return out;
    }
    void Run(Journal* journal) {
        // The thread id given here is the one that a stop request must name to end this walk.
        ASSERT_EQ(PrepareTransfer(&Products(), GetCurrentThreadId(), &task_, journal), 1);
        AnnounceFiles(&task_);
        // The walk answers 1 even when a file failed or a stop ended it; the outcome has to be
        // read from the states and events.
        EXPECT_EQ(DownloadAllFiles(&task_), 1);
    }

    updatetest::ProductFixture product_;
    DownloadTaskRecord task_;
};

TEST_F(TransferTest, EveryFileArrivesUnpackedInItsReadyPathWithTheEventsInOrder) {
    Check(L"transfer");
    Journal journal;
    Run(&journal);
    Names expected = {"0", "1:a_plain.txt/11", "1:b_zlib.bin/300000", "1:c_base64.bin/5000", "1:d_page.bin/5000",
                      "1:e_xor.bin/5000", "1:f_above.bin/3000"};
    // Read after the run and still equal to the total announced before it: arriving files do not
    // lower this size.
    const int32_t total = StateMap().Record(updatetest::ProductFixture::kChannel).sizeToDownload;
    expected.push_back("2:" + std::to_string(total));
    Names perFile;
    // The first eight events are the opening one, six announcements and the total; what follows
    // belongs to single files. Progress is left out, as its number depends on how the data
    // arrives.
    for (size_t i = expected.size(); i < journal.events.size(); ++i)
        if (journal.events[i] != "9*") perFile.push_back(journal.events[i]);
    // The lower bound keeps a run with too few events from being padded with empty texts, which
    // would blur the failure message.
    journal.events.resize(std::min(journal.events.size(), expected.size()));
    EXPECT_EQ(journal.events, expected);
    Names oneFile = {"3", "34", "4:1"};
    Names six;
    for (int i = 0; i < 6; ++i) six.insert(six.end(), oneFile.begin(), oneFile.end());
    EXPECT_EQ(perFile, six) << "3, progress, 34 and 4 for each file";
    EXPECT_EQ(States(), (Names{"a_plain.txt=3", "b_zlib.bin=3", "c_base64.bin=3", "d_page.bin=3", "e_xor.bin=3",
                               "f_above.bin=3"}));
    for (auto& [n, e] : StateMap().Record(updatetest::ProductFixture::kChannel).updateList) {
        EXPECT_TRUE(FileMatchesCrc(e->readyPath, e->C)) << wltest::Utf8(n);
        // When both paths are equal the download is itself the ready file and has to stay.
        if (e->downloadPath != e->readyPath) {
            EXPECT_FALSE(Zel::IsExistingFile(e->downloadPath)) << wltest::Utf8(n) << ": the server file is gone";
        }
    }
    EXPECT_EQ(Paths(Log()), (Names{"/transfer/a_plain.txt", "/transfer/b_zlib.bin", "/transfer/c_base64.bin",
                                   "/transfer/d_page.bin", "/transfer/e_xor.bin", "/transfer/pkg/f_above.pak"}));
    EXPECT_EQ(task_.filesFetched, 6);

    // The log names an "FT" 2 file one folder up, by its server name; the transfer uses "RP".
    const IndexEntry* f = Entry("f_above.bin");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(wltest::Utf8(LoggedFileUrl(L"http://h/x/", *f)), "http://h/x/../f_above.pak");
    EXPECT_EQ(wltest::Utf8(FileUrl(L"http://h/x/", *f)), "http://h/x/pkg/f_above.pak");

    // A second stage finds every entry ready: nothing is announced or fetched.
    wltest::WriteWholeFile(Log(), "");
    Journal again;
    // The entries keep state 3 from the first run, which is what makes this one skip them; the
    // announced total stays the same all the same.
    Run(&again);
    EXPECT_EQ(again.events, (Names{"0", "2:" + std::to_string(total)}));
    EXPECT_TRUE(Paths(Log()).empty());
}

TEST_F(TransferTest, AFailedFileFallsBackOnceAndStopsItsChannel) {
    // The two fault texts go to the first and second server, and before is a hook that runs once
    // the update list exists. The cases show which failures move on to the second server: a 404
    // does, but a wrong checksum or a failed write does not. In each case where the file fails for
    // good, the files after it stay in state 0.
    struct Case {
        const char* name;
        std::string faultsA, faultsB;
        std::function<void(TransferTest*)> before;
        Names states;
        Names requests;
        bool writeFailure;
    } cases[] = {
        // The second server stays the channel's current one for the files after.
        {"404 on the first server, fetched from the second", "{\"b_zlib.bin\": {\"status\": 404}}", "{}", nullptr,
         {"a_plain.txt=3", "b_zlib.bin=3", "c_base64.bin=3", "d_page.bin=3", "e_xor.bin=3", "f_above.bin=3"},
         {"/transfer/a_plain.txt", "/transfer/b_zlib.bin", "/transfer_b/b_zlib.bin", "/transfer_b/c_base64.bin",
          "/transfer_b/d_page.bin", "/transfer_b/e_xor.bin", "/transfer_b/pkg/f_above.pak"},
         false},
        {"404 on both: the rest of the channel waits", "{\"c_base64.bin\": {\"status\": 404}}",
         "{\"c_base64.bin\": {\"status\": 404}}", nullptr,
         {"a_plain.txt=3", "b_zlib.bin=3", "c_base64.bin=2", "d_page.bin=0", "e_xor.bin=0", "f_above.bin=0"},
         {"/transfer/a_plain.txt", "/transfer/b_zlib.bin", "/transfer/c_base64.bin", "/transfer_b/c_base64.bin"},
         false},
        {"a damaged server file fails its CRC", "{\"a_plain.txt\": {\"wrong\": true}}", "{}", nullptr,
         {"a_plain.txt=2", "b_zlib.bin=0", "c_base64.bin=0", "d_page.bin=0", "e_xor.bin=0", "f_above.bin=0"},
         {"/transfer/a_plain.txt"}, false},
        {"the download cannot be written", "{}", "{}",
         [](TransferTest* t) { CreateDirectoryW(t->Entry("a_plain.txt")->downloadPath.c_str(), nullptr); },
         {"a_plain.txt=2", "b_zlib.bin=0", "c_base64.bin=0", "d_page.bin=0", "e_xor.bin=0", "f_above.bin=0"}, {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Faults of the case before are cleared first, so that the indexes are fetched from
        // servers without them.
        Faults(L"transfer", "{}");
        Faults(L"transfer_b", "{}");
        // The product and its list are made anew, so files that arrived in one case count as
        // missing in the next.
        Check(L"transfer", true);
        Faults(L"transfer", c.faultsA);
        Faults(L"transfer_b", c.faultsB);
        // The hook needs the entry's path and so has to wait for Check. It puts a folder where the
        // file should be written, which makes opening the file fail.
        if (c.before) c.before(this);
        Journal journal;
        Run(&journal);
        EXPECT_EQ(States(), c.states);
        EXPECT_EQ(Paths(Log()), c.requests);
        int failed = 0, thirty = 0;
        for (const auto& e : journal.events) {
            failed += e == "4:0";
            thirty += e == "30";
        }
        // First and last file both ready means that the walk reached the end, so no failure is
        // expected. Otherwise exactly one is: with c_base64.bin failing on both servers, the files
        // after it are not tried and send no event 4. A 404 made good by the second server does
        // not count as a failure.
        EXPECT_EQ(failed, c.states[0] == "a_plain.txt=3" && c.states[5] == "f_above.bin=3" ? 0 : 1);
        EXPECT_EQ(thirty, c.writeFailure ? 1 : 0) << "event 30 only for a failed write";
        EXPECT_EQ(StateMap().Record(updatetest::ProductFixture::kChannel).downloadFailed,
                  c.states[5] == "f_above.bin=3" ? 0 : 1);
        // The entry still holds the path, since the list is rebuilt only by the next Check.
        if (c.writeFailure) RemoveDirectoryW(Entry("a_plain.txt")->downloadPath.c_str());
    }
}

TEST_F(TransferTest, AStopFromAnotherThreadEndsTheWalkAtTheNextTest) {
    Check(L"transfer");
    Journal journal;
    // The test's own thread does the downloading, and Run passes the same id to the transfer.
    const DWORD worker = GetCurrentThreadId();
    journal.onStart = [worker](int start) {
        // Joining the thread makes sure that the stop is set before the second file goes on;
        // without it that file might still be requested.
        if (start == 2) std::thread([worker] { StopEvents::RequestStop(worker); }).join();
    };
    Run(&journal);
    EXPECT_EQ(journal.events.back(), "3") << "nothing after the second file's start";
    // The second file stays at 1: it was begun, but a stop makes it neither ready nor failed, and
    // it sends no event 4.
    EXPECT_EQ(States(), (Names{"a_plain.txt=3", "b_zlib.bin=1", "c_base64.bin=0", "d_page.bin=0", "e_xor.bin=0",
                               "f_above.bin=0"}));
    EXPECT_EQ(Paths(Log()), Names{"/transfer/a_plain.txt"});
}

TEST_F(TransferTest, AZlibFileBeyondSixtyFourMebibytesFails) {
    Check(L"bigzlib");
    Journal journal;
    Run(&journal);
    // The site has one server and no faults set, so the failure comes from the file itself. It is
    // reported like other failed files, with state 2 and a closing "4:0".
    EXPECT_EQ(States(), Names{"huge.bin=2"});
    EXPECT_EQ(journal.events.back(), "4:0");
}

TEST_F(TransferTest, PatchesRebuildInstalledFilesOrFallBackToTheWholeFile) {
    // Says for each file whether its patch and its whole form are requested, and what the two
    // counters hold afterwards. A corrupt patch cannot be merged and counts as a merge error;
    // wrongcrc.dll's patch merges, but the result fails the checksum, so just Diff_Count goes up.
    // Both then fall back to the whole file.
    struct Case {
        const char* file;
        bool patchAsked, wholeFetched;
        int count, mergeErrors;
    } cases[] = {
        {"good.dll", true, false, 1, 0},
        {"corrupt.dll", true, true, 1, 1},
        {"wrongcrc.dll", true, true, 1, 0},
        {"below.dll", false, true, 0, 0},  // installed below "PVS"
        {"nores.txt", false, true, 0, 0},  // no version resource
    };
    Check(L"patch");
    // The transfer also works without a callback, given here as null.
    ASSERT_EQ(PrepareTransfer(&Products(), GetCurrentThreadId(), &task_, nullptr), 1);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        IndexEntry* e = Entry(c.file);
        ASSERT_NE(e, nullptr);
        // The statistics add up over the whole process, so both are set to 0 to show this file's
        // share alone.
        RunStatistics::Set(L"Diff_Count", 0);
        RunStatistics::Set(L"Diff_MergeErr", 0);
        wltest::WriteWholeFile(Log(), "");
        bool stopped = false;
        // Files are fetched one by one here, outside the channel walk, so one result does not
        // decide whether the next file is tried.
        EXPECT_EQ(DownloadOneFile(&task_, e, &stopped), 1);
        EXPECT_EQ(e->downloadState, 3);
        EXPECT_TRUE(FileMatchesCrc(e->readyPath, e->C));
        Names requests = Paths(Log());
        std::string whole = "/patch/" + std::string(c.file);
        Names expected;
        // A patch is named after the file and the digest of the installed copy it applies to, so
        // the server can hold one for each older build.
        if (c.patchAsked) expected.push_back(whole + "_" + wltest::Utf8(e->currentDigest));
        if (c.wholeFetched) expected.push_back(whole);
        EXPECT_EQ(requests, expected);
        EXPECT_EQ(RunStatistics::Get(L"Diff_Count"), c.count);
        EXPECT_EQ(RunStatistics::Get(L"Diff_MergeErr"), c.mergeErrors);
        EXPECT_EQ(e->UP, c.wholeFetched ? 0 : 1) << "a set UP marks a file that came from a patch";
    }
    // Without the patch-download flag no patch is asked for.
    Environment().patchDownload = 0;
    // The loop left good.dll ready, so the product is made again to have it fetched once more.
    Check(L"patch");
    ASSERT_EQ(PrepareTransfer(&Products(), GetCurrentThreadId(), &task_, nullptr), 1);
    bool stopped = false;
    EXPECT_EQ(DownloadOneFile(&task_, Entry("good.dll"), &stopped), 1);
    EXPECT_EQ(Paths(Log()), Names{"/patch/good.dll"});
}

}  // namespace

namespace {

// Signature channels: an index patched through the diff list, and a file entry fetched in the
// check stage by a patch on its installed file.
class IndexPatchTest : public TransferTest {
protected:
    std::wstring PatchData(const std::wstring& name) { return std::wstring(PATCH_TESTDATA_DIR) + L"\\" + name; }
    // Paths are relative to the site that these tests build at run time; an empty text gives the
    // site folder itself.
    std::wstring SiteFile(const std::wstring& relative) {
        return wltest::FixtureFile(L"zel_update", (L"sites\\sigpatch\\" + relative).c_str());
    }
    // The digest a file would have under `name`.
    std::wstring DigestAs(const std::wstring& data, const std::wstring& name) {
        // The test data carries names such as index.old, so it is copied under the name used in
        // practice and hashed there. The copy is deleted to leave the folder free for the next
        // call.
        std::wstring folder = temp_.MakeFolder(L"digest");
        CopyFileW(data.c_str(), (folder + L"\\" + name).c_str(), FALSE);
        std::wstring hash;
        Zel::FileIdentityHash(folder + L"\\" + name, &hash);
        DeleteFileW((folder + L"\\" + name).c_str());
        return hash;
    }
    static std::string Zlib(const std::string& data) { return updatetest::ZlibPacked(data); }
    wltest::TempFolder temp_;
};

TEST_F(IndexPatchTest, ASignatureIndexIsPatchedThroughItsDiffList) {
    std::string newText, oldText;
    ASSERT_TRUE(wltest::ReadWholeFile(PatchData(L"index.new"), &newText));
    ASSERT_TRUE(wltest::ReadWholeFile(PatchData(L"index.old"), &oldText));
    const std::wstring folder = temp_.MakeFolder(L"channel") + L"\\";
    const std::wstring local = folder + L"db\\index.txt";
    // The two digests make up the name of an index patch: the wanted index first, then the local
    // copy it starts from.
    const std::wstring wanted = DigestAs(PatchData(L"index.new"), L"index.txt");
    const std::wstring have = DigestAs(PatchData(L"index.old"), L"index.txt");
    // The site is rebuilt from nothing, so that files left by another test cannot answer a
    // request.
    wltest::RemoveTree(SiteFile(L""));
    CreateDirectoryW(SiteFile(L"").c_str(), nullptr);
    CreateDirectoryW(SiteFile(L"db").c_str(), nullptr);
    // The server holds the index packed with zlib under index.dat; the local copy, index.txt, is
    // plain text.
    ASSERT_TRUE(wltest::WriteWholeFile(SiteFile(L"db\\index.dat"), Zlib(newText)));
    ASSERT_TRUE(CopyFileW(PatchData(L"index.patch").c_str(), SiteFile(L"db\\" + wanted + L"_" + have).c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(PatchData(L"small.old").c_str(), SiteFile(L"db\\" + wanted + L"_broken").c_str(), FALSE));
    struct Case {
        const char* name;
        std::vector<std::wstring> diffList;
        std::wstring localDigest;  // what the diff list and the patch name take as the local copy
        Names requests;
    } cases[] = {
        {"in the diff list: only the patch", {L"x", have}, have, {"/sigpatch/db/" + wltest::Utf8(wanted + L"_" + have)}},
        {"not in the diff list: the whole index", {L"x"}, have, {"/sigpatch/db/index.dat"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wltest::RemoveTree(folder + L"db");
        CreateDirectoryW((folder + L"db").c_str(), nullptr);
        // The old index is put back each round, because a successful fetch has replaced it with
        // the new one.
        ASSERT_TRUE(wltest::WriteWholeFile(local, oldText));
        KIndexStage stage(&Environment());
        // The stage is not run as a whole here, so the request object has to be created by hand
        // before the first fetch.
        ASSERT_TRUE(stage.Downloader().file.CreateRequest());
        // The patch exists on the server in both cases; whether it is asked for depends on the
        // local digest being in this list.
        stage.Downloader().diffList = c.diffList;
        wltest::WriteWholeFile(Log(), "");
        // A start value of -1 shows that the fetch itself wrote the 0 checked below.
        int32_t code = -1;
        EXPECT_TRUE(stage.FetchIndexWithPatch(Server(L"sigpatch"), folder, L"db/", wanted, L"index.dat", L"index.txt",
                                              &code));
        EXPECT_EQ(code, 0);
        EXPECT_EQ(Paths(Log()), c.requests);
        std::string now;
        wltest::ReadWholeFile(local, &now);
        EXPECT_TRUE(now == newText) << "the local index is the new one";
        EXPECT_FALSE(Zel::IsExistingFile(local + L".new"));
    }
    // A patch that does not apply leaves the local copy alone and fetches the whole index.
    wltest::RemoveTree(folder + L"db");
    CreateDirectoryW((folder + L"db").c_str(), nullptr);
    ASSERT_TRUE(wltest::WriteWholeFile(local, "other old text"));
    // The digest is listed and a patch of that name exists, so the patch is really tried; it just
    // does not fit this text.
    const std::wstring other = DigestAs(local, L"index.txt");
    ASSERT_TRUE(CopyFileW(PatchData(L"small_marker.patch").c_str(), SiteFile(L"db\\" + wanted + L"_" + other).c_str(),
                          FALSE));
    KIndexStage stage(&Environment());
    ASSERT_TRUE(stage.Downloader().file.CreateRequest());
    stage.Downloader().diffList = {other};
    wltest::WriteWholeFile(Log(), "");
    int32_t code = -1;
    EXPECT_TRUE(stage.FetchIndexWithPatch(Server(L"sigpatch"), folder, L"db/", wanted, L"index.dat", L"index.txt", &code));
    // The failed patch costs one extra request before the whole index, and the fetch as a whole
    // still succeeds.
    EXPECT_EQ(Paths(Log()), (Names{"/sigpatch/db/" + wltest::Utf8(wanted + L"_" + other), "/sigpatch/db/index.dat"}));
    std::string now;
    wltest::ReadWholeFile(local, &now);
    EXPECT_TRUE(now == newText);
}

TEST_F(IndexPatchTest, AnEntryFileIsRebuiltFromItsInstalledCopy) {
    std::string newData;
    ASSERT_TRUE(wltest::ReadWholeFile(PatchData(L"small.new"), &newData));
    const std::wstring program = temp_.MakeFolder(L"program") + L"\\";
    const std::wstring channel = temp_.MakeFolder(L"entrychannel") + L"\\";
    ASSERT_TRUE(CopyFileW(PatchData(L"small.old").c_str(), (program + L"sig.dat").c_str(), FALSE));
    const std::wstring digest = DigestAs(program + L"sig.dat", L"sig.dat");
    wltest::RemoveTree(SiteFile(L""));
    CreateDirectoryW(SiteFile(L"").c_str(), nullptr);
    CreateDirectoryW(SiteFile(L"drg").c_str(), nullptr);
    ASSERT_TRUE(wltest::WriteWholeFile(SiteFile(L"drg\\sig.dat"), Zlib(newData)));
    // A file patch is named by the plain file name and the installed digest, unlike an index
    // patch, which begins with the wanted digest.
    ASSERT_TRUE(CopyFileW(PatchData(L"small_stored.patch").c_str(), SiteFile(L"drg\\sig.dat_" + digest).c_str(), FALSE));
    // Both conditions are needed for a patch: the installed digest in the diff list and the
    // patch-download flag. With either one missing, the whole file is fetched straight away.
    struct Case {
        const char* name;
        bool inDiffList, patchFlag;
        Names requests;
    } cases[] = {
        {"patched", true, true, {"/sigpatch/drg/sig.dat_" + wltest::Utf8(digest)}},
        {"digest not in the diff list", false, true, {"/sigpatch/drg/sig.dat"}},
        {"patch downloads off", true, false, {"/sigpatch/drg/sig.dat"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IndexEntry e;
        e.FN = e.SFN = L"sig.dat";
        e.RP = L"drg/";
        e.ET = 2;
        e.needsUpdate = 1;
        // The checksum is that of the unpacked data, written as decimal text, so it holds for both
        // ways of getting the file.
        e.C = std::to_wstring(BufferCrc(newData.data(), newData.size()));
        // The installed copy is the base of the patch, while the result goes to a separate ready
        // path in the channel folder.
        e.destinationPath = program + L"sig.dat";
        e.readyPath = channel + L"drg\\sig.dat";
        e.downloadPath = channel + L"drg\\sig.dat";
        e.currentDigest = digest;
        // A ready file from the case before would be accepted as it is, and nothing would be
        // requested.
        DeleteFileW(e.readyPath.c_str());
        Environment().patchDownload = c.patchFlag ? 1 : 0;
        KIndexStage stage(&Environment());
        ASSERT_TRUE(stage.Downloader().file.CreateRequest());
        if (c.inDiffList) stage.Downloader().diffList = {digest};
        wltest::WriteWholeFile(Log(), "");
        int32_t code = 0;
        EXPECT_TRUE(stage.DownloadEntryFile(&e, Server(L"sigpatch"), &code));
        EXPECT_EQ(e.downloadState, 3);
        EXPECT_EQ(Paths(Log()), c.requests);
        // Found ready: nothing is fetched again.
        wltest::WriteWholeFile(Log(), "");
        EXPECT_TRUE(stage.DownloadEntryFile(&e, Server(L"sigpatch"), &code));
        EXPECT_TRUE(Paths(Log()).empty());
    }
}

}  // namespace
