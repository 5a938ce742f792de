/*
 * Drives an update session in this process against temporary program and engine folders and checks
 * each stage by its return value, the event codes it raises and the state it leaves. The base
 * fixture builds the folders, opens the session and attaches a journal for the callbacks; derived
 * fixtures add a scripted version-check component or a drive root that holds another installation.
 * Settings, pending entries and the component are process-wide, so tests preset the values they
 * compare, and teardown ends the session before undoing its surroundings. Within a test, the
 * session must be opened before options are set or stages run.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "engine_doubles.h"
#include "engine_fixture.h"
#include "engine_folders.h"
#include "update_fixture.h"
#include "zellivx/environment.h"
#include "zellivx/products.h"
#include "zellivx/run_statistics.h"
#include "zellivx/session.h"
#include "zellivx/state_map.h"
#include "zellivx/version_check.h"

namespace {
using namespace ZELUP;
using namespace enginetest;
using Names = std::vector<std::string>;

// Keeps event codes in arrival order, with OnNotify codes in one list and OnUpdateEvent codes in
// the other, so a test can compare a whole sequence at once. The error and setting callbacks
// answer 1 and leave no trace.
class NotifyJournal : public IKUpvaneCallBack {
public:
    int32_t STDMETHODCALLTYPE OnAnalyzeError(int32_t, UpdateEventData*) override { return 1; }
    int32_t STDMETHODCALLTYPE OnDownloadError(int32_t, UpdateEventData*) override { return 1; }
    int32_t STDMETHODCALLTYPE OnUpdateEvent(int32_t code, UpdateEventData*) override {
        updates.push_back(code);
        return 1;
    }
    int32_t STDMETHODCALLTYPE OnNotify(int32_t code, UpdateEventData*) override {
        codes.push_back(code);
        return 1;
    }
    int32_t STDMETHODCALLTYPE OnSetting(int32_t, UpdateEventData*) override { return 1; }
    std::vector<int> codes;
    std::vector<int> updates;
};

// The "tree" product in a program folder, an engine folder with zellive.dat, and the
// enciphered configuration file naming the product; the session runs in this process.
class StagesTest : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, but TearDown still runs, so
    // teardown has to cope with a half-built setup.
    void SetUp() override {
        MakeEngineFolders(temp_, &program_, &engine_);
        ASSERT_TRUE(updatetest::CopyTree(updatetest::TestData(L"tree") + L"product\\", program_));
        ASSERT_TRUE(WriteEnciphered(engine_ + L"ressrc\\chs\\zellive.dat", "[ZELLIVE]\r\nEnableInfoC=0\r\nTryNo=0\r\n"));
        wltest::WriteWholeFile(program_ + L"zelupdate.kid",
                               "[common]\r\nSvrCount=1\r\n[SvrType0]\r\nSvrType=1\r\nDescripName=Wareloom\r\n"
                               "CheckFile=wareloom\r\nIndexName=wareloom\r\nTryType=0\r\n");
        ASSERT_TRUE(WriteProductConfig(temp_, &cfg_));
        UseEngineFolders(program_, engine_);
    }
    // The session ends while its folders are still registered. The product code is process-wide
    // and SyncTest changes it to 406, so it is put back to 404 here for the next test.
    void TearDown() override {
        session_.Uninitialize();
        ForgetEngineFolders();
        Selection().productCode = 404;
        DeleteUpdateKeys();
    }
    // The journal is attached only after Initialize has succeeded, so events raised during
    // initialization are not recorded. The extra options go at the end of the command line.
    bool Open(const std::wstring& more) {
        if (!session_.Initialize((L"-cfg " + cfg_ + L" -Product Wareloom " + more).c_str())) return false;
        return session_.SetCallBack(&journal_);
    }
    // A channel folder as a finished index download leaves it, with the new files ready.
    static bool PlaceChannel(const std::wstring& folder) {
        return updatetest::CopyTree(updatetest::TestData(L"tree") + L"channel\\", folder) &&
               wltest::WriteWholeFile(folder + L"app\\app.txt", "new app\r\n") &&
               wltest::WriteWholeFile(folder + L"lang\\chs\\chs.txt", "chs\r\n");
    }
    // Gives each entry of the channel's update list as "name:state", in the list's own order, for
    // example "app.txt:3" for a file with download state 3.
    static Names Listed() {
        Names out;
        for (const auto& [name, e] : StateMap().Record(updatetest::ProductFixture::kChannel).updateList)
            out.push_back(wltest::Utf8(name) + ":" + std::to_string(e->downloadState));
        return out;
    }

    wltest::TempFolder temp_;
    std::wstring program_, engine_, cfg_;
    // Members are destroyed in reverse order, so the journal goes before the session that was
    // given its address. Uninitialize in TearDown runs before either is destroyed.
    UpdateSession session_;
    NotifyJournal journal_;
};

// The session's ReUpdate runs the pass on the process-wide record file, here without pending
// items: mode 0 only opens and closes the pass (40, 41), mode 1 works through the empty lists
// (40, 42, 44, 41) and records that nothing is left; unconfigured, it fails without events.
TEST_F(StagesTest, ReUpdateRunsThePassOnTheRecordFile) {
    ASSERT_TRUE(Open(L""));
    EXPECT_TRUE(session_.ReUpdate(0));
    EXPECT_EQ(journal_.updates, (std::vector<int>{40, 41}));
    // The stage ran on the calling thread, so its events are complete by the time ReUpdate
    // returns.
    EXPECT_EQ(session_.StageThread(3), GetCurrentThreadId());
    journal_.updates.clear();
    EXPECT_TRUE(session_.ReUpdate(1));
    EXPECT_EQ(journal_.updates, (std::vector<int>{40, 42, 44, 41}));
    // The fallback 99 tells a missing value from a stored 0, so the pass must really have written
    // the 0.
    EXPECT_EQ(GetDword(HKEY_LOCAL_MACHINE, LOGICAL::kReUpdateKey, LOGICAL::kReUpdatePendingValue, 99), 0u);
    session_.Uninitialize();
    journal_.updates.clear();
    EXPECT_FALSE(session_.ReUpdate(1));
    EXPECT_TRUE(journal_.updates.empty());
    enginetest::ClearRestartValues();
}

TEST_F(StagesTest, AFailureStageLeavesTheDownloadEmpty) {
    ASSERT_TRUE(Open(L""));
    // A failure stage that is already set ends the download between its opening code 12 and
    // closing code 14, with no other event in between.
    Environment().failureStage = 2;
    EXPECT_FALSE(session_.DownloadFiles());
    EXPECT_EQ(journal_.codes, (std::vector<int>{12, 14}));
    EXPECT_EQ(session_.StageThread(1), GetCurrentThreadId());
}

// The version-check component: the stand-in zelupcs3.dll answering from an INI file and
// journalling its calls, or no component at all.
class VersionCheckTest : public StagesTest {
protected:
    void SetUp() override {
        StagesTest::SetUp();
        ini_ = temp_.Path(L"zelupcs3.ini");
        journalFile_ = temp_.Path(L"zelupcs3.log");
        SetEnvironmentVariableW(L"WARELOOM_ZELUPCS3_INI", ini_.c_str());
        SetEnvironmentVariableW(L"WARELOOM_ZELUPCS3_JOURNAL", journalFile_.c_str());
        Component().SetFolderForTests(std::wstring(ENGINE_STANDIN_DIR) + L"\\zelupcs3\\");
    }
    void TearDown() override {
        // The component is unloaded while its folder and variables are still in place. Passing
        // null then removes each variable from the process, so later tests don't inherit it.
        Component().Unload();
        Component().SetFolderForTests(L"");
        SetEnvironmentVariableW(L"WARELOOM_ZELUPCS3_INI", nullptr);
        SetEnvironmentVariableW(L"WARELOOM_ZELUPCS3_JOURNAL", nullptr);
        StagesTest::TearDown();
    }
    static VersionCheckComponent& Component() { return VersionCheckComponent::Instance(); }
    void Script(const std::string& ini) { ASSERT_TRUE(wltest::WriteWholeFile(ini_, ini)); }
    // The read result is ignored on purpose: with no journal file the text stays empty, which the
    // tests take as no calls made.
    Names Calls() {
        std::string text;
        wltest::ReadWholeFile(journalFile_, &text);
        return wltest::SplitLines(text);
    }
    void ClearCalls() { DeleteFileW(journalFile_.c_str()); }
    // One pending file of `size` bytes in the product's channel.
    static void AddPending(int32_t size) {
        // The entry comes from the state map and is handed back through AddEntry once its fields
        // are filled, so nothing is freed here.
        IndexEntry* e = StateMap().TakeEntry();
        e->FN = L"pending.bin";
        e->SFS = size;
        e->needsUpdate = 1;
        e->channel = updatetest::ProductFixture::kChannel;
        StateMap().AddEntry(e, e->channel);
    }
    std::wstring ini_, journalFile_;
};

TEST_F(VersionCheckTest, WithoutTheComponentTheDefaultsHold) {
    Component().SetFolderForTests(temp_.MakeFolder(L"nocomponent"));
    ASSERT_TRUE(Open(L""));
    // Both values start away from zero: the 1 must be cleared by the check, while the 70 must
    // survive it.
    Environment().patchDownload = 1;
    Environment().rolloutThreshold = 70;
    EXPECT_EQ(Component().Load(), 0);
    int enabled = 0, allowed = 0;
    EXPECT_EQ(Component().CheckVersion(&enabled, &allowed), 1);
    EXPECT_EQ(allowed, 1);
    EXPECT_EQ(Environment().patchDownload, 0) << "no patch downloads without the component";
    EXPECT_EQ(Environment().rolloutThreshold, 70);
    // With an empty list the pre-download returns early, so a pending file is needed to reach the
    // case of the missing component.
    AddPending(100);
    int answer = 0;
    EXPECT_EQ(Component().RunPreDownload(&answer, 0), 1);
    EXPECT_EQ(Component().PreDownloadAllowed(), 1);
}

TEST_F(VersionCheckTest, QueryAnswersTuneTheRun) {
    // Each row scripts one query key. A threshold of 50 replaces the preset 70, while 0 and 100
    // leave it alone.
    struct Case {
        const char* query;
        int threshold, patch, skipPreDownload, enabled;
    } cases[] = {
        {"5=50", 50, 0, 0, 1},
        {"5=0", 70, 0, 0, 1},
        {"5=100", 70, 0, 0, 1},
        {"4=1", 70, 1, 0, 1},
        {"3=0", 70, 0, 1, 1},
        {"1=0", 70, 0, 0, 0},
    };
    ASSERT_TRUE(Open(L""));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.query);
        Script(std::string("[Query]\r\n") + c.query + "\r\n");
        // The preset is renewed for each row, otherwise the 50 from the first row would still be
        // there in the second. The patch setting is not reset: it is 1 after "4=1" and must be 0
        // after "3=0", so the check has to write it both ways.
        Environment().rolloutThreshold = 70;
        Environment().skipPreDownload = Environment().testMode = 0;
        ASSERT_EQ(Component().Load(), 1);
        int enabled = -1, allowed = -1;
        EXPECT_EQ(Component().CheckVersion(&enabled, &allowed), c.enabled);
        EXPECT_EQ(allowed, 1);
        EXPECT_EQ(Environment().rolloutThreshold, c.threshold);
        EXPECT_EQ(Environment().patchDownload, c.patch);
        EXPECT_EQ(Environment().skipPreDownload, c.skipPreDownload);
        // Key 3 answered with 0 turns on both the skip and the test mode, so one column serves for
        // both.
        EXPECT_EQ(Environment().testMode, c.skipPreDownload);
        Component().Unload();
    }
    // Every slot is journalled with its arguments, in the order the engine calls them.
    ClearCalls();
    Script("[Query]\r\n2=1\r\n[Answers]\r\nProductText=1\r\n");
    ASSERT_EQ(Component().Load(), 1);
    int enabled = 0, allowed = 0;
    Component().CheckVersion(&enabled, &allowed);
    EXPECT_EQ(allowed, 0) << "an empty product text with 1 refuses the run";
    EXPECT_EQ(Component().Mode(), 3) << "a run that is not automatic";
    Component().Unload();
    Names calls = Calls();
    ASSERT_GE(calls.size(), 2u);
    EXPECT_EQ(calls[0].rfind("Initialize ", 0), 0u);
    // The Initialize line holds a path in the temporary folder, so only its start and a fixed
    // fragment are compared. The remaining lines must match exactly, including the repeated Query
    // 1 and Query 3.
    EXPECT_NE(calls[0].find("zelupdate.kid , request"), std::string::npos) << calls[0];
    const Names rest(calls.begin() + 1, calls.end());
    EXPECT_EQ(rest, (Names{"SetInstallText , 0, 0, 0", "Query 8", "BeginCheck 0, 0, 3", "Query 1", "Query 3",
                           "Query 6", "Query 1", "Query 2", "Query 3", "Query 4", "Query 5", "Query 13",
                           "GetProductText 260", "Uninitialize 0", "Release"}));
}

TEST_F(VersionCheckTest, PreDownloadNoticesAndNotify) {
    ASSERT_TRUE(Open(L""));
    Script("[Query]\r\n11=1\r\n[Answers]\r\nPreDownload=0\r\nNotice=0\r\nNoticeNumber=7\r\nReport=0\r\n"
           "[Texts]\r\nNotice=  \\t a notice \r\nReport=k=v\r\n");
    ASSERT_EQ(Component().Load(), 1);
    // Drops the lines written while loading, so the first line read later belongs to the
    // pre-download call.
    ClearCalls();
    int answer = 5;
    EXPECT_EQ(Component().RunPreDownload(&answer, 3), 1) << "nothing to download: no call";
    EXPECT_TRUE(Calls().empty());
    AddPending(1234);
    // The return value is the answer to key 11, not the permission: here it is 1 although the
    // component refused, and PreDownloadAllowed gives 0.
    EXPECT_EQ(Component().RunPreDownload(&answer, 3), 1) << "the refusal answers key 11";
    EXPECT_EQ(Component().PreDownloadAllowed(), 0);
    EXPECT_TRUE(Component().RunFlag());
    Names calls = Calls();
    ASSERT_FALSE(calls.empty());
    // The size passed on is that of the pending entry, 1234, followed by the caller's 3.
    EXPECT_NE(calls[0].find(", 1234, 3, 0"), std::string::npos) << calls[0];

    int number = 0;
    std::wstring text;
    EXPECT_EQ(Component().GetNoticeText(&number, &text), 1);
    EXPECT_EQ(number, 7);
    // The script holds a backslash and a letter t, not a tab, so both characters stay and only the
    // outer spaces go.
    EXPECT_EQ(wltest::Utf8(text), "\\t a notice") << "blanks trimmed";
    EXPECT_EQ(Component().GetReportText(&text), 1);
    EXPECT_EQ(wltest::Utf8(text), "k=v");

    ClearCalls();
    // With the gate at 0 the arguments 1, 1, 0 reach the component as 0, 0, 0; with the gate at 1
    // they pass unchanged.
    Environment().programUpdateGate = 0;
    Component().Notify(1, 1, 0);
    Environment().programUpdateGate = 1;
    Component().Notify(1, 1, 1);
    EXPECT_EQ(Calls(), (Names{"Notify 0, 0, 0", "Notify 1, 1, 1"}));
}

TEST_F(VersionCheckTest, TheStagesHonourTheComponent) {
    // A refused version check: failure stage 2, events 3 and 4; the download stage does nothing.
    Script("[Query]\r\n1=0\r\n");
    ASSERT_TRUE(Open(L""));
    EXPECT_FALSE(session_.CheckUpdate());
    EXPECT_EQ(journal_.codes, (std::vector<int>{9, 3, 4, 11}));
    EXPECT_EQ(Environment().failureStage, 2);
    journal_.codes.clear();
    // The failure stage 2 left by the check carries over and stops this download.
    EXPECT_FALSE(session_.DownloadFiles());
    EXPECT_EQ(journal_.codes, (std::vector<int>{12, 14}));
    session_.Uninitialize();

    // A refused pre-download in an automatic run.
    struct Case {
        const char* key11;
        int failureStage;
        bool entriesLeft;
    } cases[] = {{"11=1", 1, false}, {"11=0", 0, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key11);
        Script(std::string("[Query]\r\n") + c.key11 + "\r\n[Answers]\r\nPreDownload=0\r\n");
        ASSERT_TRUE(Open(L"-AutoRun"));
        // The failure stage must be 0 here, or the download would end before it asks the
        // component.
        Environment().failureStage = 0;
        ASSERT_EQ(Component().Load(), 1);
        AddPending(1000);
        // The counter is set to 0 for each case, so the 1 read afterwards comes from this
        // download.
        if (!RunStatistics::Exists()) RunStatistics::Create();
        RunStatistics::Set(L"UP_BwErr", 0);
        journal_.codes.clear();
        session_.DownloadFiles();
        EXPECT_EQ(Environment().failureStage, c.failureStage);
        // The pending entry is dropped in both cases; only the failure stage depends on key 11,
        // being 1 for "11=1" and 0 for "11=0".
        EXPECT_EQ(StateMap().TotalEntries() > 0, c.entriesLeft);
        EXPECT_EQ(RunStatistics::Get(L"UP_BwErr"), 1);
        EXPECT_EQ(journal_.codes, (std::vector<int>{12, 6, 7, 14}));
        session_.Uninitialize();
    }
}

TEST_F(StagesTest, TheLanFolderIsAnalysedInPlace) {
    std::wstring lan = temp_.MakeFolder(L"lan") + L"\\";
    ASSERT_TRUE(PlaceChannel(lan + L"wareloom\\"));
    ASSERT_TRUE(Open(L""));
    ASSERT_TRUE(session_.SetOption((L"-custom -lan -lanpath " + lan).c_str()));
    EXPECT_TRUE(session_.CheckUpdate());
    EXPECT_EQ(journal_.codes, (std::vector<int>{9, 11}));
    EXPECT_EQ(Listed(), (Names{"app.txt:3", "chs.txt:3"}));
    IndexEntry e;
    ASSERT_EQ(StateMap().FindEntry(updatetest::ProductFixture::kChannel, L"app.txt", &e), 1);
    // The ready path points into the LAN folder itself, so nothing was copied. The channel's "app"
    // folder is not part of the destination: app\app.txt goes to app.txt directly in the program
    // folder.
    EXPECT_EQ(e.readyPath, lan + L"wareloom\\app\\app.txt");
    EXPECT_EQ(e.destinationPath, program_ + L"app.txt");

    journal_.codes.clear();
    EXPECT_TRUE(session_.DownloadFiles());
    EXPECT_TRUE(session_.UpdateFiles());
    EXPECT_EQ(journal_.codes, (std::vector<int>{12, 14, 15, 16}));
}

TEST_F(StagesTest, AnEmptyLanFolderChecksToNothing) {
    std::wstring lan = temp_.MakeFolder(L"emptylan") + L"\\";
    ASSERT_TRUE(Open(L""));
    ASSERT_TRUE(session_.SetOption((L"-custom -lan -lanpath " + lan).c_str()));
    EXPECT_TRUE(session_.CheckUpdate());
    EXPECT_TRUE(Listed().empty());
    ChannelConfig c;
    ASSERT_EQ(Products().GetChannel(updatetest::ProductFixture::kChannel, &c), 1);
    // The channel folder is set to the product's subfolder even though that was not created, and
    // the check still succeeds with an empty list.
    EXPECT_EQ(c.folder, lan + L"wareloom\\");
}

// Works in the root of a real fixed drive, whose letter is read from the test data, because the
// marker file zelinstall.dat is placed there.
class SyncTest : public StagesTest {
protected:
    void SetUp() override {
        StagesTest::SetUp();
        std::string letter;
        ASSERT_TRUE(wltest::ReadWholeFile(std::wstring(UPDATE_TESTDATA_DIR) + L"\\syncdrive.letter", &letter));
        root_ = std::wstring(1, static_cast<wchar_t>(letter[0])) + L":\\";
        ASSERT_EQ(GetDriveTypeW(root_.c_str()), static_cast<UINT>(DRIVE_FIXED)) << wltest::Utf8(root_);
        Selection().productCode = 406;
    }
    void TearDown() override {
        // The drive root lies outside the temporary folder, so what the tests put there is removed
        // by name. A marker left behind would give the test without one a source.
        wltest::RemoveTree(root_ + L"other");
        wltest::RemoveTree(root_ + L"otherprod");
        DeleteFileW((root_ + L"zelinstall.dat").c_str());
        StagesTest::TearDown();
    }
    std::wstring root_;
};

TEST_F(SyncTest, AnotherInstallationsUpdateIsCopiedAndAnalysed) {
    ASSERT_TRUE(wltest::WriteWholeFile(root_ + L"zelinstall.dat",
                                       "[zelinstall]\r\nUpdate=other\\update\r\nWareloom=otherprod\r\n"));
    // CreateDirectoryW makes one level at a time, so the parent comes first.
    CreateDirectoryW((root_ + L"other").c_str(), nullptr);
    CreateDirectoryW((root_ + L"other\\update").c_str(), nullptr);
    ASSERT_TRUE(wltest::WriteWholeFile(root_ + L"other\\zellivx.dll", "engine"));
    CreateDirectoryW((root_ + L"otherprod").c_str(), nullptr);
    ASSERT_TRUE(wltest::WriteWholeFile(root_ + L"otherprod\\wareloom.kid", ""));
    ASSERT_TRUE(PlaceChannel(root_ + L"other\\update\\wareloom\\"));
    ASSERT_TRUE(Open(L"-WinSyn"));
    ASSERT_EQ(Environment().updateMethod, 3);
    EXPECT_TRUE(session_.CheckUpdate());
    EXPECT_EQ(journal_.codes, (std::vector<int>{9, 11}));
    // The analysis works on the copy in the engine's update folder, not on the other
    // installation's files.
    EXPECT_EQ(Environment().lanFolder, engine_ + L"update\\");
    EXPECT_TRUE(Zel::IsExistingFile(engine_ + L"update\\wareloom\\wareloom.txt")) << "the indexes are copied";
    EXPECT_TRUE(Zel::IsExistingFile(engine_ + L"update\\wareloom\\app\\app.txt")) << "and the files they list";
    EXPECT_EQ(Listed(), (Names{"app.txt:3", "chs.txt:3"}));
}

TEST_F(SyncTest, WithoutAMarkerFileThereIsNoSource) {
    ASSERT_TRUE(Open(L"-WinSyn"));
    EXPECT_FALSE(session_.CheckUpdate());
    // Code 32 appears between the opening 9 and closing 11 when no source is found, and the
    // failure stage becomes 8.
    EXPECT_EQ(journal_.codes, (std::vector<int>{9, 32, 11}));
    EXPECT_EQ(Environment().failureStage, 8);
}

}  // namespace
