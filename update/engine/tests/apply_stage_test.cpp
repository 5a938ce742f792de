#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "engine_doubles.h"
#include "fake_stopper_actions.h"
#include "test_env.h"
#include "zellivx/apply_stage.h"
#include "zellivx/environment.h"
#include "zellivx/reupdate_pass.h"

namespace {
using namespace ZELUP;
using namespace ZELUP::LOGICAL;

// The stage bound to a record file of its own, with nothing to apply: the events of an empty
// run from preparation to clean-up, and the environment's outcome.
TEST(ApplyStage, NothingToApplyFromPrepareToCleanUp) {
    wltest::TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    KUpdateRecord2 record(folder.Path(L"REUPDATE.DAT"));
    stoppertest::FakeActions fake;
    ApplyStage stage(&fake);
    stage.UseRecord(&record);
    ChannelStateMap map;
    enginetest::EventCodes journal;
    UpdateEnvironment& env = Environment();
    const UpdateEnvironment saved = env;
    env.failureStage = 0;
    env.autorun = 1;
    env.updateFileStatus = 7;

    ASSERT_TRUE(stage.Prepare(&journal, &map));
    EXPECT_TRUE(record.IsLoaded());
    EXPECT_TRUE(stage.Context().Ready());
    EXPECT_FALSE(stage.HasWork());
    ASSERT_TRUE(stage.Finish());
    stage.FlashPrograms();  // no UI programs: nothing flashed
    EXPECT_TRUE(fake.journal.empty());
    EXPECT_TRUE(stage.ReUpdate(0));
    ASSERT_TRUE(stage.CleanUp());
    EXPECT_FALSE(record.IsLoaded());
    EXPECT_FALSE(stage.Context().Ready());
    // 3 (nothing to apply); the results; the re-update pass (40, 41) on a loaded record.
    EXPECT_EQ(journal.events, (std::vector<int>{3, 1, 12, 10, 18, 17, 40, 41}));
    EXPECT_EQ(env.updateFileStatus, 0);
    EXPECT_EQ(env.applySucceeded, 0);

    // A failed stage before: no work, no event.
    journal.events.clear();
    env.failureStage = 2;
    ASSERT_TRUE(stage.Prepare(&journal, &map));
    EXPECT_FALSE(stage.HasWork());
    EXPECT_TRUE(journal.events.empty());
    stage.CleanUp();
    // After the clean-up the stage has no record: ReUpdate does nothing.
    EXPECT_TRUE(stage.ReUpdate(1));
    EXPECT_TRUE(journal.events.empty());

    env = saved;
    enginetest::ClearRestartValues();
}

// The program table that dist/'s zellive.dat carries.
TEST(ApplyStage, ShippedProgramTable) {
    ZelliveDatSettings settings;
    ASSERT_TRUE(EnvironmentWork::LoadDatSettings(std::wstring(ENGINE_DIST_DIR) + L"\\", &settings));
    stoppertest::FakeActions fake;
    ProgramStopper stopper(&fake);
    stopper.LoadTable(settings.text);
    const auto& table = stopper.Table();
    ASSERT_EQ(table.size(), 2u);
    const ProgramEntry& tray = table.at(L"loomtray.exe");
    EXPECT_EQ(tray.endMethod, kMethodKillProcess);
    EXPECT_EQ(tray.startMethod, kMethodCmd);
    EXPECT_EQ(tray.startParam, L"loomtray.exe");
    const ProgramEntry& store = table.at(L"wareloom.exe");
    EXPECT_EQ(store.attribute, kAttribUi);
    EXPECT_EQ(store.endMethod, kMethodUi);
}

}  // namespace
