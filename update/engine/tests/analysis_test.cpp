/*
 * Runs the index stage over a product laid out on disk and checks which entries it lists for
 * update and with what paths. Settings go in through the shared Environment() and results come out
 * through StateMap(), so both outlive a single stage object. SetUp must build the product and its
 * indexes before a test analyses them, and a test that analyses again resets the state map first.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "update_fixture.h"
#include "zellivx/environment.h"
#include "zellivx/index_stage.h"
#include "zellivx/state_map.h"

namespace {
using namespace ZELUP;
using ZELUP::LOGICAL::KIndexStage;
using Names = std::vector<std::string>;
constexpr int32_t kChannel = updatetest::ProductFixture::kChannel;

class AnalysisTest : public ::testing::Test {
protected:
    void SetUp() override {
        saved_ = Environment();
        Environment().autorun = 0;
        Environment().noSelfUpdate = 0;
        Environment().file.clear();
        ASSERT_TRUE(product_.Make(L"analysis", {{L"http://127.0.0.1:1/analysis/", 100}}));
        ASSERT_TRUE(product_.PlaceIndexes(L"analysis"));
        // Each folder ends with a backslash because paths are formed by plain appending, as in
        // commonData plus sub\b.txt.
        macros_ = {product_.folder_.MakeFolder(L"t") + L"\\", product_.folder_.MakeFolder(L"s") + L"\\",
                   product_.folder_.MakeFolder(L"w") + L"\\", product_.folder_.MakeFolder(L"k") + L"\\"};
    }
    void TearDown() override { Environment() = saved_; }

    // Builds a new stage per call, so nothing is carried over in the stage itself. The ASSERT
    // leaves just this helper; the calling test goes on to its own checks.
    void Analyze(int forceCrc = 0) {
        KIndexStage stage(&Environment());
        stage.SetMacroFoldersForTests(macros_);
        stage.SetForceCrc(forceCrc);
        ASSERT_EQ(stage.AnalyzeAll(), 1);
    }
    static Names Sorted(Names n) {
        std::sort(n.begin(), n.end());
        return n;
    }

    UpdateEnvironment saved_;
    updatetest::ProductFixture product_;
    MacroFolders macros_;
};

// Kept in ascending order, because EXPECT_EQ compares the vectors element by element.
const Names kListed = {"cv0_missing.txt",       "cv0_nores_diff.txt", "cv0_pe_equal_diff.dll", "cv0_pe_newer.dll",
                       "cv0_text_older.txt",    "cv1_newer.bin",      "cv2_db_equal_diff.dat", "cv2_db_newer.dat",
                       "cv2_nodb_older.txt",    "cv3_diff.txt",       "cv3_emptyc.txt",        "cv4_same.txt",
                       "cv5_future.txt",        "cv5_past_diff.txt",  "sub_lp.txt"};

TEST_F(AnalysisTest, EveryCheckMethodDecidesAsItsTable) {
    Analyze();
    EXPECT_EQ(product_.Listed(kChannel), kListed);
    EXPECT_EQ(product_.Listed(0), Names{"ur1.txt"}) << "the updater's own files go to channel 0";
    IndexEntry e;
    ASSERT_EQ(StateMap().FindEntry(kChannel, L"sub_lp.txt", &e), 1);
    // The subfolder shows in the destination alone; the ready and download paths are one flat path
    // in the channel folder.
    EXPECT_EQ(e.destinationPath, product_.program + L"sub\\sub_lp.txt");
    EXPECT_EQ(e.readyPath, product_.channelFolder + L"sub_lp.txt");
    EXPECT_EQ(e.downloadPath, product_.channelFolder + L"sub_lp.txt");
    EXPECT_EQ(e.channel, kChannel);
    EXPECT_EQ(e.needsUpdate, 1);
    EXPECT_EQ(e.downloadState, 0);
    ASSERT_EQ(StateMap().FindEntry(kChannel, L"cv0_pe_newer.dll", &e), 1);
    EXPECT_EQ(e.versionHigh, 0x00010002u);
    EXPECT_EQ(e.ET, 2);
}

TEST_F(AnalysisTest, ForceCrcFilterNoselfAndReadyFiles) {
    // A ready file with the right CRC is noted as such.
    ASSERT_TRUE(wltest::WriteWholeFile(product_.channelFolder + L"cv3_diff.txt", "new"));
    Analyze(1);
    // Compared with kListed, forcing drops cv0_text_older, cv4_same and cv5_future and adds the
    // three older_index names, cv2_nodb_newer and nover: 15 - 3 + 5 = 17 names.
    Names forced = {"cv0_missing.txt",       "cv0_nores_diff.txt",  "cv0_pe_equal_diff.dll", "cv0_pe_newer.dll",
                    "cv0_pe_older_index.dll", "cv1_newer.bin",      "cv1_older_index.bin",   "cv2_db_equal_diff.dat",
                    "cv2_db_newer.dat",      "cv2_db_older_index.dat", "cv2_nodb_newer.txt", "cv2_nodb_older.txt",
                    "cv3_diff.txt",          "cv3_emptyc.txt",      "cv5_past_diff.txt",     "nover.txt",
                    "sub_lp.txt"};
    EXPECT_EQ(product_.Listed(kChannel), forced) << "every entry judged by its CRC";
    IndexEntry e;
    ASSERT_EQ(StateMap().FindEntry(kChannel, L"cv3_diff.txt", &e), 1);
    EXPECT_EQ(e.downloadState, 3);

    // The filter is split at commas and ignores case but keeps blanks, so " cv4_same.txt" matches
    // nothing. Empty parts select nothing.
    struct Case {
        const wchar_t* filter;
        Names listed;
    } cases[] = {
        {L"cv3_diff.txt,CV4_SAME.TXT", {"cv3_diff.txt", "cv4_same.txt"}},
        {L"cv3_diff.txt, cv4_same.txt", {"cv3_diff.txt"}},
        {L",,cv3_same.txt,", {}},
    };
    for (const auto& c : cases) {
        // Without the reset, names listed under the previous filter could still be in the map.
        StateMap().ResetAll(Products());
        Environment().file = c.filter;
        Analyze();
        EXPECT_EQ(product_.Listed(kChannel), c.listed) << wltest::Utf8(c.filter);
    }
    StateMap().ResetAll(Products());
    Environment().file.clear();
    Environment().noSelfUpdate = 1;
    Analyze();
    Names withSelf = kListed;
    withSelf.push_back("ur1.txt");
    EXPECT_EQ(product_.Listed(kChannel), Sorted(withSelf)) << "noself keeps them in their channel";
    EXPECT_TRUE(product_.Listed(0).empty());
}

TEST_F(AnalysisTest, EntriesThatLeaveTheirFoldersAreDropped) {
    Analyze();
    Names all = product_.Listed(kChannel);
    // nover.txt is absent here but listed when the CRC is forced, so its path is not what keeps it
    // out.
    for (const char* name : {"escape_lp.txt", "abs_lp.txt", "colon_lp.txt", "..\\evil.txt", "escape_sfn.txt", "escape_rp.txt",
                             "dots_rp.txt", "nover.txt", "longver.txt", "uf0.txt", "fs0.txt"})
        EXPECT_EQ(std::count(all.begin(), all.end(), name), 0) << name;
    // Nothing was written outside the product by the analysis either.
    EXPECT_FALSE(Zel::PathExists(product_.folder_.Path(L"outside")));
}

TEST_F(AnalysisTest, MacroFoldersAreAllowedDestinations) {
    // Two spellings of a macro are covered, %T% and %K followed by a backslash. d.txt climbs out
    // of the program folder and must be dropped.
    std::string index =
        "[a.txt]\r\nFN=a.txt\r\nFS=1\r\nCV=4\r\nLP=%T%\r\n[b.txt]\r\nFN=b.txt\r\nFS=1\r\nCV=4\r\nLP=%K\\sub\\\r\n"
        "[c.txt]\r\nFN=c.txt\r\nFS=1\r\nCV=4\r\nLP=%S%\r\n[d.txt]\r\nFN=d.txt\r\nFS=1\r\nCV=4\r\nLP=..\\\r\n";
    ASSERT_TRUE(wltest::WriteWholeFile(product_.channelFolder + L"wareloom.txt", index));
    Analyze();
    EXPECT_EQ(product_.Listed(kChannel), (Names{"a.txt", "b.txt", "c.txt"}));
    IndexEntry e;
    ASSERT_EQ(StateMap().FindEntry(kChannel, L"b.txt", &e), 1);
    EXPECT_EQ(e.destinationPath, macros_.commonData + L"sub\\b.txt");
}

// The thresholds equal 100 / (5 - n) in whole numbers, so after four refusals even a draw of 100
// passes. A pass clears the stored count and a refusal adds one: with n = 2, a draw of 33 passes
// and stores 0, while 34 is refused and stores 3.
TEST_F(AnalysisTest, RolloutGateOverRetryCounts) {
    Environment().autorun = 1;
    const int thresholds[] = {20, 25, 33, 50, 100};
    for (DWORD n = 0; n < 5; ++n) {
        for (int offset : {0, 1}) {
            int draw = thresholds[n] + offset;
            if (draw > 100) continue;
            enginetest::SetDword(HKEY_LOCAL_MACHINE, enginetest::kUpdateKey, L"BinRetryUpdate", n);
            KIndexStage stage(&Environment());
            stage.SetDrawForTests([draw] { return draw; });
            int gate = stage.RolloutGate(20);
            EXPECT_EQ(gate, offset == 0 ? 1 : 0) << "n=" << n << " draw=" << draw;
            EXPECT_EQ(enginetest::GetDword(HKEY_LOCAL_MACHINE, enginetest::kUpdateKey, L"BinRetryUpdate"),
                      offset == 0 ? 0u : n + 1);
        }
    }
    enginetest::SetDword(HKEY_LOCAL_MACHINE, enginetest::kUpdateKey, L"BinRetryUpdate", 3);
    KIndexStage stage(&Environment());
    stage.SetDrawForTests([] { return 100; });
    EXPECT_EQ(stage.RolloutGate(100), 1);
    EXPECT_EQ(enginetest::GetDword(HKEY_LOCAL_MACHINE, enginetest::kUpdateKey, L"BinRetryUpdate"), 0u);
    // The stage holds a pointer to the environment and so sees this change. Its draw is still 100,
    // above the 50 allowed at count 3, so the pass comes from autorun alone.
    Environment().autorun = 0;
    enginetest::SetDword(HKEY_LOCAL_MACHINE, enginetest::kUpdateKey, L"BinRetryUpdate", 3);
    EXPECT_EQ(stage.RolloutGate(20), 1) << "a run that is not automatic always updates";
    EXPECT_EQ(enginetest::GetDword(HKEY_LOCAL_MACHINE, enginetest::kUpdateKey, L"BinRetryUpdate"), 0u);
}

TEST_F(AnalysisTest, MarkSkippedLeavesSignatureChannelsAlone) {
    KIndexStage stage(&Environment());
    stage.MarkSkipped(1);
    ChannelConfig c;
    ASSERT_EQ(Products().GetChannel(kChannel, &c), 1);
    EXPECT_EQ(c.skipped, 0);
    stage.MarkSkipped(0);
    ASSERT_EQ(Products().GetChannel(kChannel, &c), 1);
    EXPECT_EQ(c.skipped, 1);
    // The reset follows the mark, so the map starts from the marked configuration. AnalyzeAll
    // still returns 1 for a skipped channel.
    StateMap().ResetAll(Products());
    Analyze();
    EXPECT_TRUE(product_.Listed(kChannel).empty()) << "a skipped channel is not analysed";
}

}  // namespace
