/*
 * Checks how programs holding files that an update needs are found, ended, waited for and started
 * again, with FakeActions standing between the stopper and the system. A test loads the program
 * table, names locked or deferred files and calls FindPrograms, which sorts the holders into a UI
 * map and an own-stop map; ending, restarting, prompting and flashing then act on what it found.
 * That order matters, because without a table and a file there is nothing to sort. The fake
 * supplies holders, windows and running processes, journals the actions and adds up the pauses, so
 * expectations can compare the journal and the slept total.
 */
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test_env.h"
#include "zel/settings_text.h"
#include "fake_stopper_actions.h"
#include "zellivx/program_stopper.h"

namespace {
using namespace ZELUP;
using namespace ZELUP::LOGICAL;
using stoppertest::FakeActions;
using stoppertest::Table;

TEST(ProgramTable, WordsFirstEntriesAndPauses) {
    FakeActions fake;
    ProgramStopper stopper(&fake);
    // The columns are name, end method, start method, end parameter, start parameter, attribute
    // and description key. Method and attribute words match whatever their case, so CMDIDLE and UI
    // are understood, while unknown words such as reboot and other give kMethodNone and 0 without
    // dropping the row.
    stopper.LoadTable(Table({{L"Tray.EXE", L"KillProcess", L"cmd", L"", L"tray.exe", L"", L"tray"},
                             {L"tray.exe", L"ui", L"ui", L"", L"", L"ui", L""},
                             {L"app.exe", L"ui", L"CMDIDLE", L"", L"", L"UI", L""},
                             {L"svc.exe", L"servicestop", L"servicestart", L"S", L"S", L"arch", L""},
                             {L"odd.exe", L"reboot", L"", L"", L"", L"other", L""},
                             {L"s.exe", L"script", L"cmdsystem", L"", L"", L"", L""}}));
    // Loading pauses through the fake: six rows add up to 60, although the repeated tray.exe
    // leaves only five entries in the table.
    EXPECT_EQ(fake.slept, 60u);
    const auto& t = stopper.Table();
    ASSERT_EQ(t.size(), 5u);
    struct Row {
        const wchar_t* name;
        int32_t end, start, attribute;
    };
    const Row rows[] = {{L"tray.exe", kMethodKillProcess, kMethodCmd, 0},
                        {L"app.exe", kMethodUi, kMethodCmdIdle, kAttribUi},
                        {L"svc.exe", kMethodServiceStop, kMethodServiceStart, kAttribArch},
                        {L"odd.exe", kMethodNone, kMethodNone, 0},
                        {L"s.exe", kMethodScript, kMethodCmdSystem, 0}};
    for (const Row& r : rows) {
        SCOPED_TRACE(wltest::Utf8(r.name));
        auto e = t.find(r.name);
        // This has to be an ASSERT, as the lines below dereference the iterator.
        ASSERT_NE(e, t.end());
        EXPECT_EQ(e->second.endMethod, r.end);
        EXPECT_EQ(e->second.startMethod, r.start);
        EXPECT_EQ(e->second.attribute, r.attribute);
    }
    EXPECT_EQ(t.find(L"tray.exe")->second.fileName, L"tray.exe");
    EXPECT_EQ(t.find(L"tray.exe")->second.descriptionKey, L"tray");  // the first entry stayed
}

TEST(ProgramTable, CommandParameters) {
    FakeActions fake;
    struct Case {
        const wchar_t* parameter;
        const wchar_t* program;
        const wchar_t* arguments;
    };
    // The fake resolves Tool to C:\P whatever the name's case, and a missing separator is added,
    // so "%tool%x.exe" gives C:\P\x.exe. An unknown name empties the program but keeps the
    // arguments, while an unclosed percent sign empties both. A bare file name is placed in the
    // engine folder. Quotes group words and are dropped, and runs of blanks between arguments
    // shrink to one.
    const Case cases[] = {
        {L"%Tool%\\bin\\x.exe -a -b", L"C:\\P\\bin\\x.exe", L"-a -b"},
        {L"%tool%x.exe", L"C:\\P\\x.exe", L""},
        {L"%Other%\\x.exe -a", L"", L"-a"},
        {L"%Tool\\x.exe", L"", L""},
        {L"helper.exe   /q    /r", L"C:\\Engine\\helper.exe", L"/q /r"},
        {L"\"C:\\Program Files\\T\\t.exe\" \"two words\"", L"C:\\Program Files\\T\\t.exe", L"two words"},
        {L"   ", L"", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(wltest::Utf8(c.parameter));
        std::wstring program, arguments;
        ResolveCommand(fake, c.parameter, &program, &arguments);
        EXPECT_EQ(program, c.program);
        EXPECT_EQ(arguments, c.arguments);
    }
}

// A process that the fake reports as holding one of the two test files. The window flag decides
// whether its id also goes into the fake's list of windowed processes.
struct Holder {
    const wchar_t* name;
    DWORD id;
    bool window;
    bool deferredFile;  // holds the deferred file, else the locked one
};

struct FindCase {
    const char* what;
    std::vector<Holder> holders;
    uint32_t deferredFlags;
    // The expected maps. They are lists of pairs because one name may occur with several process
    // ids.
    std::vector<std::pair<const wchar_t*, DWORD>> ui, ownStop;
    bool reboot;
};

TEST(ProgramStopper, FindProgramsSortsHoldersByTableAndWindows) {
    // The table gives app.exe, explorer.exe and zelrun.exe the ui attribute and tray.exe none. A
    // ui program with a window goes to the UI map and one without a window to the own-stop map.
    // Once a deferred file has a windowed ui holder, its windowless holders are left alone:
    // tray.exe 12 is ended when it is the sole holder, but not beside app.exe 11. Flag value 2 on
    // the deferred file skips the own-stop map and asks for a restart instead.
    const FindCase cases[] = {
        {"ui program with a window", {{L"app.exe", 11, true, false}}, 0, {{L"app.exe", 11}}, {}, false},
        {"ui program without a window is ended", {{L"app.exe", 11, false, false}}, 0, {}, {{L"app.exe", 11}}, false},
        {"attribute 0 with a window: left alone", {{L"tray.exe", 12, true, false}}, 0, {}, {}, false},
        {"no table entry: left alone", {{L"stranger.exe", 13, false, false}}, 0, {}, {}, false},
        {"deferred holders: windows win", {{L"app.exe", 11, true, true}, {L"tray.exe", 12, false, true}}, 0,
         {{L"app.exe", 11}}, {}, false},
        {"deferred holders without windows", {{L"tray.exe", 12, false, true}}, 0, {}, {{L"tray.exe", 12}}, false},
        {"a flagged deferred file needs a restart", {{L"tray.exe", 12, false, true}}, 2, {}, {}, true},
        {"protected name in the ui map", {{L"explorer.exe", 14, true, false}}, 0, {{L"explorer.exe", 14}}, {}, true},
        {"the running program in the ui map", {{L"zelrun.exe", 15, true, false}}, 0, {{L"zelrun.exe", 15}}, {}, true},
        {"two processes of one name", {{L"app.exe", 11, true, false}, {L"app.exe", 16, true, false}}, 0,
         {{L"app.exe", 11}, {L"app.exe", 16}}, {}, false},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(c.what);
        FakeActions fake;
        // These paths feed only the candidate lists checked at the end: 11 lies below the product
        // folder and 99 does not. The fake hands out holders by file without filtering on
        // candidates, which is why ids such as 12 and 13 need no path here.
        fake.byPath.emplace(L"C:\\P\\app.exe", 11);
        fake.byPath.emplace(L"C:\\Elsewhere\\x.exe", 99);
        ProgramStopper stopper(&fake);
        stopper.LoadTable(Table({{L"app.exe", L"ui", L"ui", L"", L"", L"ui", L""},
                                 {L"tray.exe", L"killprocess", L"cmd", L"", L"", L"", L""},
                                 {L"explorer.exe", L"ui", L"ui", L"", L"", L"ui", L""},
                                 {L"zelrun.exe", L"ui", L"ui", L"", L"", L"ui", L""}}));
        stopper.AddLockedFile(L"C:\\P\\Locked.DLL");
        stopper.AddDeferredFile(L"C:\\P\\Deferred.dll", c.deferredFlags);
        for (const Holder& h : c.holders) {
            // The files were added as Locked.DLL and Deferred.dll, yet the holders are stored
            // under lower-case paths, so the lookup has to work regardless of the case in which a
            // file was added.
            fake.holders[h.deferredFile ? L"c:\\p\\deferred.dll" : L"c:\\p\\locked.dll"].emplace(h.name, h.id);
            if (h.window) fake.windowed.push_back(h.id);
        }
        stopper.FindPrograms();
        // ProcessNameMap keeps equal names apart, so app.exe 11 and app.exe 16 both count in the
        // comparison.
        Zel::ProcessNameMap ui(c.ui.begin(), c.ui.end()), own(c.ownStop.begin(), c.ownStop.end());
        EXPECT_EQ(stopper.UiPrograms(), ui);
        EXPECT_EQ(stopper.OwnStopPrograms(), own);
        EXPECT_EQ(stopper.RebootNeeded(), c.reboot);
        // Only processes below a valid product's folder are asked about.
        ASSERT_EQ(fake.candidateLists.size(), 2u);
        EXPECT_EQ(fake.candidateLists[0], std::vector<DWORD>{11});
    }
}

TEST(ProgramStopper, EndsWaitsAndStartsAgainByMethod) {
    FakeActions fake;
    ProgramStopper stopper(&fake);
    stopper.LoadTable(Table({{L"kill.exe", L"killprocess", L"cmd", L"", L"%Tool%\\kill.exe /back", L"", L""},
                             {L"sys.exe", L"cmdsystem", L"cmdsystem", L"stop.exe", L"go.exe", L"", L""},
                             {L"svc.exe", L"servicestop", L"servicestart", L"SvcName", L"SvcName", L"", L""},
                             {L"scr.exe", L"script", L"script", L"EndScript", L"StartScript", L"", L""},
                             {L"idle.exe", L"cmdidle", L"cmdidle", L"x.exe", L"x.exe", L"", L""}}));
    stopper.AddLockedFile(L"C:\\P\\a.dll");
    const std::vector<std::pair<const wchar_t*, DWORD>> holders = {
        {L"kill.exe", 21}, {L"sys.exe", 22}, {L"svc.exe", 23}, {L"scr.exe", 24}, {L"idle.exe", 25}};
    for (const auto& h : holders)
        fake.holders[L"c:\\p\\a.dll"].emplace(h.first, h.second);
    stopper.FindPrograms();
    ASSERT_EQ(stopper.OwnStopPrograms().size(), 5u);
    // LoadTable has already added its pauses to this total, so it is cleared to measure
    // StopAndWait alone.
    fake.slept = 0;

    stopper.StopAndWait(5);
    // The actions follow the program names in alphabetical order (kill, scr, svc, sys), not the
    // order of the table. idle.exe is in the own-stop map too, but its cmdidle method leaves no
    // journal entry, either here or on restart.
    const std::vector<std::wstring> ended = {L"terminate 21", L"filter EndScript", L"stop service SvcName",
                                             L"run in session C:\\Engine\\stop.exe []"};
    EXPECT_EQ(fake.journal, ended);
    EXPECT_EQ(fake.slept, 0u);  // nothing still running
    // The record passed along with the script starts with the process id in four bytes, here 24
    // for scr.exe. The name follows as UTF-16 with its terminator: seven letters and the NUL make
    // the 16 bytes compared below.
    EXPECT_EQ(fake.lastRecord[0], 24);
    EXPECT_EQ(0, std::memcmp(fake.lastRecord + 4, "s\0c\0r\0.\0e\0x\0e\0\0\0", 16));
    EXPECT_FALSE(stopper.RebootNeeded());

    // kill.exe came back under a new id, svc.exe runs on as it was; no update service runs.
    fake.journal.clear();
    // Name and id together decide whether a program still runs. svc.exe 23 is unchanged and is not
    // started again, whereas kill.exe was ended as 21, so the 31 seen now does not stop its start
    // command from running.
    fake.byName = {{L"kill.exe", 31}, {L"svc.exe", 23}};
    ASSERT_TRUE(stopper.RestartPrograms());
    const std::vector<std::wstring> started = {L"start service TqEUpSrv", L"run C:\\P\\kill.exe [/back]",
                                               L"filter StartScript", L"run in session C:\\Engine\\go.exe []"};
    EXPECT_EQ(fake.journal, started);

    fake.journal.clear();
    fake.byName.emplace(L"tqeupsrv.exe", 40);
    fake.listable = false;
    // When the processes cannot be listed, RestartPrograms reports failure and starts nothing.
    EXPECT_FALSE(stopper.RestartPrograms());
    EXPECT_TRUE(fake.journal.empty());
}

TEST(ProgramStopper, ProgramThatStaysRunningNeedsARestart) {
    FakeActions fake;
    ProgramStopper stopper(&fake);
    stopper.LoadTable(Table({{L"kill.exe", L"killprocess", L"", L"", L"", L"arch", L""},
                             {L"app.exe", L"ui", L"ui", L"", L"", L"ui", L""}}));
    stopper.AddLockedFile(L"C:\\P\\a.dll");
    fake.holders[L"c:\\p\\a.dll"].emplace(L"kill.exe", 21);
    // kill.exe stays in use and also stays in the process list below, so the wait runs its full
    // length: 3 seconds give 3000 slept.
    fake.inUse = {L"C:\\Engine\\kill.exe"};
    fake.byName = {{L"app.exe", 5}, {L"kill.exe", 21}};
    fake.windowed = {5};
    stopper.FindPrograms();
    fake.slept = 0;
    stopper.StopAndWait(3);
    EXPECT_EQ(fake.slept, 3000u);
    EXPECT_TRUE(stopper.RebootNeeded());
    // The "arch" program made the stopper publish whether UI programs run.
    EXPECT_TRUE(stopper.HasUi());
    // The value is published before the first program is ended, so it leads the journal.
    EXPECT_EQ(fake.journal.front(), L"filter value HasUIProcess=true");
    stopper.Reset();
    EXPECT_FALSE(stopper.RebootNeeded());
    EXPECT_TRUE(stopper.OwnStopPrograms().empty());
    // Reset drops the results of a pass but keeps the locked files, so FindPrograms can be run
    // again without adding them anew.
    EXPECT_EQ(stopper.LockedFiles().size(), 1u);
}

TEST(ProgramStopper, PromptTexts) {
    FakeActions fake;
    ProgramStopper stopper(&fake);
    stopper.LoadTable(Table({{L"app.exe", L"ui", L"ui", L"", L"", L"ui", L"appname"},
                             {L"two.exe", L"ui", L"ui", L"", L"", L"ui", L"missing"}}));
    stopper.AddLockedFile(L"C:\\P\\a.dll");
    fake.holders[L"c:\\p\\a.dll"] = {{L"app.exe", 1}, {L"two.exe", 2}};
    fake.windowed = {1, 2};
    fake.keyTexts[L"appname"] = L"The App";
    stopper.FindPrograms();
    // A program is shown by the text of its description key, or by its file name when the key has
    // no text, as with two.exe. In these literals the hex escape takes in every hex digit that
    // follows, so a name starting with a digit or a letter from a to f would need the string split
    // after \x3001.
    EXPECT_EQ(stopper.PromptText(),
              L"Please stop the following programmes, then click retry to continue update:\n"
              L"    1\x3001The App\n    2\x3001two.exe\n\n");
    // Texts 1272 and 1273 replace the built-in heading and add a closing line; the line break
    // after the heading comes from the code, not from the text.
    fake.texts = {{1272, L"Close these:"}, {1273, L"Then retry."}};
    EXPECT_EQ(stopper.PromptText(), L"Close these:\n    1\x3001The App\n    2\x3001two.exe\n\nThen retry.");

    // Without UI programs: retry texts until the 11th, which asks for a restart.
    ProgramStopper::SetRetryPromptsForTests(0);
    stopper.Reset();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(stopper.PromptText(), L"update need retry!") << i;
    EXPECT_EQ(stopper.PromptText(), L"update need reboot!");
    ProgramStopper::SetRetryPromptsForTests(0);
    fake.texts[1271] = L"retry";
    EXPECT_EQ(stopper.PromptText(), L"retry");
    ProgramStopper::SetRetryPromptsForTests(0);
}

TEST(ProgramStopper, FlashFromAnotherThreadReadsACopyOfTheUiMap) {
    FakeActions fake;
    ProgramStopper stopper(&fake);
    stopper.LoadTable(Table({{L"app.exe", L"ui", L"ui", L"", L"", L"ui", L""}}));
    stopper.AddLockedFile(L"C:\\P\\a.dll");
    for (DWORD id = 1; id <= 50; ++id) {
        fake.holders[L"c:\\p\\a.dll"].emplace(L"app.exe", id);
        fake.windowed.push_back(id);
    }
    stopper.FindPrograms();
    stopper.Flash();
    EXPECT_TRUE(stopper.Flashed());
    ASSERT_EQ(fake.journal.size(), 50u);
    EXPECT_EQ(fake.journal[0], L"flash 1 1000");

    // Passes rebuild the map while another thread flashes: only the map is shared (the pass
    // journals nothing).
    ProgramStopper* shared = &stopper;
    // Atomic because one thread writes it while the other polls it.
    std::atomic<bool> done{false};
    std::thread other([&] {
        for (int i = 0; i < 200; ++i) shared->Flash();
        done = true;
    });
    while (!done) {
        stopper.Reset();
        stopper.FindPrograms();
    }
    other.join();
    // The count is exact whether or not the loop body ran: each Reset is followed by a complete
    // FindPrograms before the flag is read again, and with no pass at all the first 50 entries are
    // still there.
    EXPECT_EQ(stopper.UiPrograms().size(), 50u);
}

}  // namespace
