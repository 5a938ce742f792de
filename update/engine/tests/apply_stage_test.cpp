#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>
#include <zlib.h>

#include "engine_doubles.h"
#include "fake_stopper_actions.h"
#include "pending_moves.h"
#include "test_env.h"
#include "update_fixture.h"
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

// The work flags and the mode the stage chooses, over the product's real channel and folders:
// the events of HasWork, and what Apply leaves in the product folder.
TEST(ApplyStage, ModesOverTheProductsChannels) {
    enum Installed { kNew, kOld, kAtRestart };
    struct Case {
        const char* name;
        int32_t product;
        int32_t reboot;          // "Rb" of the channel's file
        bool downloadFailed;     // the channel's download failed
        bool ownFiles;           // the updater itself has a new file (channel 0)
        std::vector<int> events; // of HasWork
        bool work;
        bool restartNeeded;
        Installed installed;
    } cases[] = {
        {"direct", 409, 0, false, false, {0}, true, false, kNew},
        {"restart mode", 409, 1, false, false, {0}, true, true, kAtRestart},
        {"product 406 never restart mode", 406, 1, false, false, {0}, true, false, kNew},
        {"a failed download", 409, 0, true, false, {2}, false, false, kOld},
        {"the updater's own files", 409, 0, false, true, {9}, true, false, kOld},
    };
    const int32_t savedProduct = Selection().productCode;
    UpdateEnvironment& env = Environment();
    const UpdateEnvironment saved = env;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        updatetest::ProductFixture fixture;
        ASSERT_TRUE(fixture.Make(L"e2e", {}));
        ASSERT_TRUE(fixture.MakeUpdateFolders());
        Selection().productCode = c.product;
        env.failureStage = 0;
        env.autorun = 1;
        KUpdateRecord2 record(fixture.folder_.Path(L"REUPDATE.DAT"));
        stoppertest::FakeActions fake;
        ApplyStage stage(&fake);
        stage.UseRecord(&record);
        enginetest::EventCodes journal;

        const std::string bytes = "the new file";
        auto add = [&](const wchar_t* name, int32_t channel) {
            IndexEntry* e = StateMap().TakeEntry();
            e->FN = name;
            e->channel = channel;
            e->destinationPath = fixture.program + name;
            e->readyPath = fixture.channelFolder + name;
            e->C = std::to_wstring(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()),
                                         static_cast<uInt>(bytes.size())));
            e->needsUpdate = 1;
            e->downloadState = 3;
            e->Rb = c.reboot;
            EXPECT_TRUE(wltest::WriteWholeFile(e->destinationPath, "old"));
            EXPECT_TRUE(wltest::WriteWholeFile(e->readyPath, bytes));
            StateMap().AddEntry(e, channel);
            return e->destinationPath;
        };
        const std::wstring target = add(L"app.dat", updatetest::ProductFixture::kChannel);
        if (c.ownFiles) add(L"zelrun.dat", 0);
        if (c.downloadFailed) StateMap().Record(updatetest::ProductFixture::kChannel).downloadFailed = 1;

        ASSERT_TRUE(stage.Prepare(&journal, &StateMap()));
        EXPECT_EQ(stage.HasWork(), c.work);
        EXPECT_EQ(journal.events, c.events);
        EXPECT_EQ(stage.restartNeeded, c.restartNeeded);
        if (c.work) {
            EXPECT_TRUE(stage.Apply());
        }
        EXPECT_FALSE(stage.Context().failure);
        stage.CleanUp();
        // The updater's own files go to the self-update helper instead: its two files in the
        // update folder, nothing else applied.
        for (const wchar_t* handOff : {L"ZelliveSelf.info", L"ZelliveSelf.DAT"}) {
            const bool written = GetFileAttributesW((fixture.updateFolder + handOff).c_str()) != INVALID_FILE_ATTRIBUTES;
            EXPECT_EQ(written, c.ownFiles) << wltest::Utf8(handOff);
        }

        std::string installed, copy;
        wltest::ReadWholeFile(target, &installed);
        EXPECT_EQ(installed, c.installed == kNew ? bytes : "old");
        const bool copied = wltest::ReadWholeFile(target + L"0", &copy);
        EXPECT_EQ(copied, c.installed == kAtRestart);
        if (c.installed == kAtRestart) {
            EXPECT_EQ(copy, bytes);
            EXPECT_TRUE(movestest::HasMove(movestest::PendingMovesBelow(fixture.folder_.path()), target + L"0", target));
        }
        movestest::PendingMovesBelow(fixture.folder_.path(), true);
        StateMap().ResetChannel(0);
    }
    Selection().productCode = savedProduct;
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
