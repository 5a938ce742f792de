// How an apply run ends, through the stage's own services: the texts come from the text
// library stand-in ("[n]"), the counters from the run statistics, the file status from the
// environment.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>
#include <zlib.h>

#include "engine_doubles.h"
#include "engine_test_env.h"
#include "fake_stopper_actions.h"
#include "pending_moves.h"
#include "update_fixture.h"
#include "zellivx/apply_stage.h"
#include "zellivx/environment.h"
#include "zellivx/run_statistics.h"

namespace {
using namespace ZELUP;
using namespace ZELUP::LOGICAL;

// Events as "code", or "code:text" for a text payload.
class TextJournal : public IKUpdateCallBack {
public:
    std::vector<std::string> events;
    int32_t STDMETHODCALLTYPE OnUpdateEvent(int32_t code, UpdateEventData* data) override {
        std::string line = std::to_string(code);
        // The value may be read as EventText only when the type is 8. Null data or another type
        // leaves the bare code, so one list can hold both "17" and "10:[1222]".
        if (data && data->type == 8) line += ":" + wltest::Utf8(static_cast<EventText*>(data->value)->text);
        events.push_back(line);
        return 1;
    }
};

// Each case makes a fresh fixture, adds at most one entry to the shared state map, takes the stage
// from Prepare to CleanUp, and then compares events, status, counter and log lines with its row.
TEST(ApplyResults, TextsStatusAndCountersOfEachEnding) {
    enum Kind { kNothing, kApplied, kDownloadFailed, kNotReady, kOwnFiles };
    struct Case {
        const char* name;
        Kind kind;
        // Codes 40 and 41 stand in the rows where Apply handles product files. They are absent
        // where HasWork is false and for the updater's own files.
        std::vector<std::string> events;
        int status;
        const wchar_t* counter;
        std::vector<std::string> logged;  // the session log's lines, in order
    } cases[] = {
        {"nothing to apply", kNothing, {"3", "1", "12:[1237]##", "10:[1222]", "18", "17"}, 0, L"UP_StatusNotFail",
         {"[1223]"}},
        {"applied", kApplied, {"0", "4", "5", "40", "41", "1", "12:[1237]##", "10:[1233]", "14", "17"}, 1,
         L"UP_StatusSuccess", {"[1218]", "[1233]"}},
        {"a download failed", kDownloadFailed, {"2", "1", "11:[1225]", "10:[1224]", "15", "17"}, -1, L"UP_StatusFail",
         {"[1225]"}},
        // The re-update pass after it finds nothing pending: the failure stays the run's.
        {"a file not ready", kNotReady, {"0", "4", "5", "40", "41", "1", "11:[1231]", "10:[1230]", "15", "17"}, -1,
         L"UP_StatusFail", {"[1215]", "[1231]"}},
        {"the updater's own files", kOwnFiles, {"9", "9", "10:[1229]", "14", "17"}, 1, L"UP_StatusSuccess",
         {"[1208]app.dat", "[1229]"}},
    };
    ZelupcoEnvironment zelupco;
    ASSERT_EQ(TextLibrary::LoadFrom(ZelupcoDir()), 1);
    ASSERT_EQ(LangText::Init(), 1);
    SessionLog::SetTextsReady(true);
    SessionLog::SetProviderInUse(true);  // log lines go to the library's WriteLog
    // Created once for all cases, so the counters add up from case to case. That is why the check
    // below compares with the value read just before the run.
    RunStatistics::Create();
    UpdateEnvironment& env = Environment();
    const UpdateEnvironment saved = env;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        updatetest::ProductFixture fixture;
        ASSERT_TRUE(fixture.Make(L"e2e", {}));
        ASSERT_TRUE(fixture.MakeUpdateFolders());
        env.failureStage = 0;
        env.autorun = 1;
        // No case expects 7, so a status of 0, 1 or -1 proves that the run itself wrote it.
        env.updateFileStatus = 7;
        KUpdateRecord2 record(fixture.folder_.Path(L"REUPDATE.DAT"));
        stoppertest::FakeActions fake;
        ApplyStage stage(&fake);
        // The record lives in the fixture's folder and must be given to the stage before Prepare.
        stage.UseRecord(&record);
        if (c.kind != kNothing) {
            const std::string bytes = "the new file";
            IndexEntry* e = StateMap().TakeEntry();
            // The updater's own files are told apart by channel 0 together with UR set to 1; the
            // other kinds use the product's channel.
            const int32_t channel = c.kind == kOwnFiles ? 0 : updatetest::ProductFixture::kChannel;
            e->FN = L"app.dat";
            e->channel = channel;
            e->UR = c.kind == kOwnFiles ? 1 : 0;
            e->destinationPath = fixture.program + e->FN;
            e->readyPath = fixture.channelFolder + e->FN;
            e->C = std::to_wstring(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
            e->needsUpdate = 1;
            e->downloadState = 3;
            ASSERT_TRUE(wltest::WriteWholeFile(e->destinationPath, "old"));
            // For kNotReady the entry still claims a finished download but no file is there.
            // Prepare therefore finds work (event 0), and the failure comes out later, in Apply.
            if (c.kind != kNotReady) {
                ASSERT_TRUE(wltest::WriteWholeFile(e->readyPath, bytes));
            }
            StateMap().AddEntry(e, channel);
            // The failure belongs to the channel and not to the entry: the ready file is intact,
            // yet the run reports 2 and applies nothing.
            if (c.kind == kDownloadFailed) StateMap().Record(channel).downloadFailed = 1;
        }
        const int before = RunStatistics::Get(c.counter);
        // The journal keeps growing over the cases, so its present length marks where this case's
        // lines begin.
        const size_t logStart = zelupco.Journal().size();
        TextJournal journal;
        ASSERT_TRUE(stage.Prepare(&journal, &StateMap()));
        // Apply is skipped without work, but Finish still runs, since it delivers the closing
        // events and the status in those cases too.
        if (stage.HasWork()) stage.Apply();
        ASSERT_TRUE(stage.Finish());
        stage.CleanUp();
        EXPECT_EQ(journal.events, c.events);
        EXPECT_EQ(env.updateFileStatus, c.status);
        // Only status 1 counts as success; both 0 (nothing to apply) and -1 (failed) leave the
        // flag at 0.
        EXPECT_EQ(env.applySucceeded, c.status == 1 ? 1 : 0);
        EXPECT_EQ(RunStatistics::Get(c.counter), before + 1) << wltest::Utf8(c.counter);
        if (c.kind == kOwnFiles) {
            // An absolute 1 is enough here because a single case updates the updater's own files.
            EXPECT_EQ(RunStatistics::Get(L"UP_LogUpSelf"), 1);
        }
        std::vector<std::string> logged;
        // The prefix "WriteLog " is nine characters long, so "WriteLog [1223]" is kept as
        // "[1223]". Other calls in the journal are skipped.
        for (const std::string& line : wltest::SplitLines(zelupco.Journal().substr(logStart)))
            if (line.rfind("WriteLog ", 0) == 0) logged.push_back(line.substr(9));
        EXPECT_EQ(logged, c.logged);
        movestest::PendingMovesBelow(fixture.folder_.path(), true);
        // The state map outlives the fixture, so an entry put in channel 0 has to be cleared here.
        StateMap().ResetChannel(0);
    }
    RunStatistics::Destroy();
    env = saved;
    enginetest::ClearRestartValues();
}

}  // namespace
