#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "engine_fixture.h"
#include "update_fixture.h"
#include "zellivx/environment.h"
#include "zellivx/products.h"
#include "zellivx/session.h"
#include "zellivx/state_map.h"

namespace {
using namespace ZELUP;
using namespace enginetest;
using Names = std::vector<std::string>;

class NotifyJournal : public IKUpvaneCallBack {
public:
    int32_t STDMETHODCALLTYPE OnAnalyzeError(int32_t, UpdateEventData*) override { return 1; }
    int32_t STDMETHODCALLTYPE OnDownloadError(int32_t, UpdateEventData*) override { return 1; }
    int32_t STDMETHODCALLTYPE OnUpdateEvent(int32_t, UpdateEventData*) override { return 1; }
    int32_t STDMETHODCALLTYPE OnNotify(int32_t code, UpdateEventData*) override {
        codes.push_back(code);
        return 1;
    }
    int32_t STDMETHODCALLTYPE OnSetting(int32_t, UpdateEventData*) override { return 1; }
    std::vector<int> codes;
};

// The "tree" product in a program folder, an engine folder with zellive.dat, and the
// enciphered configuration file naming the product; the session runs in this process.
class StagesTest : public ::testing::Test {
protected:
    void SetUp() override {
        DeleteKey(HKEY_CURRENT_USER, kUpdateKey);
        DeleteKey(HKEY_LOCAL_MACHINE, kUpdateKey);
        program_ = temp_.MakeFolder(L"program") + L"\\";
        engine_ = temp_.MakeFolder(L"engine") + L"\\";
        temp_.MakeFolder(L"engine\\ressrc\\chs");
        ASSERT_TRUE(updatetest::CopyTree(updatetest::TestData(L"tree") + L"product\\", program_));
        ASSERT_TRUE(WriteEnciphered(engine_ + L"ressrc\\chs\\zellive.dat", "[ZELLIVE]\r\nEnableInfoC=0\r\nTryNo=0\r\n"));
        wltest::WriteWholeFile(program_ + L"zelupdate.kid",
                               "[common]\r\nSvrCount=1\r\n[SvrType0]\r\nSvrType=1\r\nDescripName=Wareloom\r\n"
                               "CheckFile=wareloom\r\nIndexName=wareloom\r\nTryType=0\r\n");
        cfg_ = temp_.Path(L"zelrun.kid");
        ASSERT_TRUE(WriteEnciphered(cfg_,
                                    "[Install]\r\nUpdateTmpDir=%CurDir%\r\nProductCount=1\r\np0=Wareloom\r\n"
                                    "[Wareloom]\r\nProductId=0x199\r\nProductName=Wareloom\r\n"
                                    "ProgramPath=%CurDir%\r\nUpdateSvr=%CurDir%\\zelupdate.kid\r\n"
                                    "ProgramName=wareloom\r\n"));
        SetRunningProgramFolderForTests(program_);
        EnvironmentWork::SetEngineFolderForTests(engine_);
        Products().Reset();
        Selection().productCode = 409;
    }
    void TearDown() override {
        session_.Uninitialize();
        SetRunningProgramFolderForTests(L"");
        EnvironmentWork::SetEngineFolderForTests(L"");
        Products().Reset();
        Environment().initialised = 0;
        Selection().productCode = 404;
        DeleteKey(HKEY_CURRENT_USER, kUpdateKey);
        DeleteKey(HKEY_LOCAL_MACHINE, kUpdateKey);
    }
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
    static Names Listed() {
        Names out;
        for (const auto& [name, e] : StateMap().Record(updatetest::ProductFixture::kChannel).updateList)
            out.push_back(wltest::Utf8(name) + ":" + std::to_string(e->downloadState));
        return out;
    }

    wltest::TempFolder temp_;
    std::wstring program_, engine_, cfg_;
    UpdateSession session_;
    NotifyJournal journal_;
};

TEST_F(StagesTest, AFailureStageLeavesTheDownloadEmpty) {
    ASSERT_TRUE(Open(L""));
    Environment().failureStage = 2;
    EXPECT_FALSE(session_.DownloadFiles());
    EXPECT_EQ(journal_.codes, (std::vector<int>{12, 14}));
    EXPECT_EQ(session_.StageThread(1), GetCurrentThreadId());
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
    EXPECT_EQ(c.folder, lan + L"wareloom\\");
}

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
    EXPECT_EQ(Environment().lanFolder, engine_ + L"update\\");
    EXPECT_TRUE(Zel::IsExistingFile(engine_ + L"update\\wareloom\\wareloom.txt")) << "the indexes are copied";
    EXPECT_TRUE(Zel::IsExistingFile(engine_ + L"update\\wareloom\\app\\app.txt")) << "and the files they list";
    EXPECT_EQ(Listed(), (Names{"app.txt:3", "chs.txt:3"}));
}

TEST_F(SyncTest, WithoutAMarkerFileThereIsNoSource) {
    ASSERT_TRUE(Open(L"-WinSyn"));
    EXPECT_FALSE(session_.CheckUpdate());
    EXPECT_EQ(journal_.codes, (std::vector<int>{9, 32, 11}));
    EXPECT_EQ(Environment().failureStage, 8);
}

}  // namespace
