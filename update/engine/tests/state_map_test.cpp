/*
 * Checks how a channel's record sums up the entries put into it, and how the counters turn queued
 * and finished files into one summary line. An entry is taken from the map's pool, filled in and
 * added to a record; removing it puts it back into the pool, and a release empties the records.
 * Identifiers without a record share one spare record, which lets a test work without creating
 * channels. Products and the program folder are process-wide, so the tests that change them reset
 * them at the end.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "engine_test_env.h"
#include "zellivx/state_map.h"

namespace {
using namespace ZELUP;

// The entry belongs to no record until AddEntry takes it, and needsUpdate keeps its default unless
// the test sets it.
IndexEntry* Entry(ChannelStateMap& map, const wchar_t* name, int32_t sfs, int32_t state, int32_t channel = 1001) {
    IndexEntry* e = map.TakeEntry();
    e->FN = name;
    e->SFS = sfs;
    e->downloadState = state;
    e->channel = channel;
    return e;
}

TEST(ChannelStateMap, SizesFlagsAndLookups) {
    ChannelStateMap map;
    UPDATE_DATA_CHANNEL& r = map.Record(1001);  // the spare record stands in for unknown ids
    IndexEntry* a = Entry(map, L"App.EXE", 100, 0);
    a->FT = 2;
    a->Rb = 1;
    IndexEntry* b = Entry(map, L"b.dll", 50, 3);
    b->FT = 4;
    b->NUA = 1;
    ASSERT_EQ(map.AddEntry(a, 1001), 1);
    ASSERT_EQ(map.AddEntry(b, 1001), 1);
    EXPECT_EQ(map.AddEntry(nullptr, 1001), 0);
    // Both entries count towards the total, 100 + 50 = 150, but b is already in state 3 and adds
    // nothing to the size still to download.
    EXPECT_EQ(r.totalSize, 150);
    EXPECT_EQ(r.sizeToDownload, 100);
    EXPECT_EQ(r.fileTypes, 2 | 4);
    EXPECT_EQ(r.reboot, 1);
    EXPECT_EQ(r.nuaSeen, 1);
    EXPECT_EQ(map.HasUpdates(1001), 0) << "entries, but none needs updating";
    IndexEntry found;
    // The lookup ignores case: the entry was added as App.EXE.
    EXPECT_EQ(map.FindEntry(1001, L"app.exe", &found), 1);
    EXPECT_EQ(found.SFS, 100);
    EXPECT_EQ(map.FindEntry(1001, L"none", &found), 0);

    // A removal larger than the total stops at 0.
    r.updateList.erase(r.updateList.find(L"App.EXE"));
    // Erasing the list node took nothing off the totals and did not free a, so a is deleted by
    // hand below. Removing 200 from the total of 150 would give -50 and is held at 0.
    IndexEntry* big = Entry(map, L"x", 200, 0);
    map.RemoveEntry(big, 1001);
    EXPECT_EQ(r.totalSize, 0);
    EXPECT_EQ(r.sizeToDownload, 0);
    EXPECT_EQ(map.PoolSize(), 1u);
    IndexEntry* reused = map.TakeEntry();
    EXPECT_EQ(reused, big) << "pooled entries are handed out again";
    EXPECT_EQ(reused->SFS, 0) << "reset to the defaults";
    EXPECT_EQ(reused->channel, 404);
    delete reused;
    delete a;
}

TEST(ChannelStateMap, RecordsForEnabledChannelsAndPendingSizesBySort) {
    wltest::TempFolder temp;
    SetRunningProgramFolderForTests(temp.path() + L"\\");
    Products().Reset();
    // A build of no products: only the engine's own channel.
    Products().BuildChannels();
    ChannelStateMap map;
    ASSERT_EQ(map.CreateRecords(Products()), 1);
    EXPECT_TRUE(map.HasRecord(0));
    IndexEntry* e = Entry(map, L"self.dll", 70, 0, 0);
    e->needsUpdate = 1;
    map.AddEntry(e, 0);
    EXPECT_EQ(map.WillUpdate(0), 1);
    map.Record(0).downloadFailed = 1;
    EXPECT_EQ(map.WillUpdateCleanly(0), 0);
    int32_t program = 0, signature = 0;
    // The failed download set above does not take the channel out of the pending sizes;
    // notToUpdate does.
    EXPECT_EQ(map.PendingSizes(Products(), &program, &signature), 1);
    EXPECT_EQ(program, 70);
    EXPECT_EQ(signature, 0);
    map.Record(0).notToUpdate = 1;
    EXPECT_EQ(map.PendingSizes(Products(), &program, &signature), 0);
    // A release works only on a map marked ready, and it takes the mark away again.
    map.SetReady(true);
    EXPECT_EQ(map.Release(Products()), 1);
    EXPECT_FALSE(map.HasRecord(0));
    EXPECT_EQ(map.Release(Products()), 0) << "not ready any more";
    Products().Reset();
    SetRunningProgramFolderForTests(L"");
}

TEST(UpdateCounters, SummaryLinesBySlot) {
    ZelupcoEnvironment zelupco;
    zelupco.Texts("1202=%s: nothing to update\n1203=%s: %d files updated\n1204=%s:%s %d files left\n");
    ASSERT_EQ(TextLibrary::LoadFrom(ZelupcoDir()), 1);
    ASSERT_EQ(LangText::Init(), 1);
    SessionLog::SetTextsReady(true);
    UpdateCounters counters;
    ProductRecord p;
    // The slot is the sequence divided by 1000: 2000 to 2002 fall into slot 2, 64000 into slot 64.
    p.sequence = 2000;
    p.Description = L"Wareloom";
    std::wstring line;
    EXPECT_EQ(counters.SummaryLine(p, &line), 0) << "identifier 404: no line";
    counters.productIds[2] = 7;
    EXPECT_EQ(counters.SummaryLine(p, &line), 1);
    EXPECT_EQ(line, L"Wareloom: nothing to update");
    for (int i = 0; i < 3; ++i) counters.CountQueued(2000 + i, 1);
    // Three queued less one done leaves 2; the second %s of text 1204 is filled with nothing here.
    counters.CountDone(2001);
    EXPECT_EQ(counters.SummaryLine(p, &line), 1);
    EXPECT_EQ(line, L"Wareloom: 2 files left");
    // The slot counts calls, not distinct files: 2001 is counted three times, and the three queued
    // files pass as done.
    counters.CountDone(2001);
    counters.CountDone(2001);
    EXPECT_EQ(counters.SummaryLine(p, &line), 1);
    EXPECT_EQ(line, L"Wareloom: 3 files updated");
    p.sequence = 64000;
    EXPECT_EQ(counters.SummaryLine(p, &line), 0) << "slot 64 is outside the table";
    EXPECT_EQ(counters.CountQueued(64000, 1), 0);
}

TEST(UpdateCounters, ARequestAfterTheTableWasFreedAnswersNone) {
    ASSERT_NE(Counters(), nullptr);
    FreeCountersForTests();
    EXPECT_EQ(Counters(), nullptr);
    // Asking for the counters does not bring them back, so tests that run later need this call.
    ReviveCountersForTests();
    EXPECT_NE(Counters(), nullptr);
}

}  // namespace

namespace {
// Entries put under an identifier without a record land in the one spare record: a release
// of the map (the end of a run) clears it, so that no later lookup of any unknown identifier
// finds files of an earlier run.
TEST(ChannelStateMap, AReleaseClearsTheSpareRecord) {
    using namespace ZELUP;
    wltest::TempFolder temp;
    SetRunningProgramFolderForTests(temp.path() + L"\\");
    Products().Reset();
    Products().BuildChannels();
    ChannelStateMap map;
    ASSERT_EQ(map.CreateRecords(Products()), 1);
    map.SetReady(true);
    IndexEntry* e = map.TakeEntry();
    e->FN = L"stray.dll";
    e->needsUpdate = 1;
    e->SFS = 10;
    ASSERT_EQ(map.AddEntry(e, 4711), 1);
    EXPECT_EQ(map.HasUpdates(4711), 1);
    EXPECT_EQ(map.HasUpdates(815), 1) << "every unknown identifier shares the spare";
    ASSERT_EQ(map.Release(Products()), 1);
    for (int32_t id : {4711, 815}) {
        EXPECT_EQ(map.HasUpdates(id), 0) << id;
        EXPECT_TRUE(map.Record(id).updateList.empty()) << id;
        EXPECT_EQ(map.Record(id).entryCount, 0) << id;
        EXPECT_EQ(map.Record(id).totalSize, 0) << id;
        EXPECT_EQ(map.Record(id).needsUpdate, 0) << id;
    }
    Products().Reset();
    SetRunningProgramFolderForTests(L"");
}
}  // namespace
