// The finishing work: addin.dat's values, the command the add-in helper zeladdin.exe gets and
// when each part of it applies (on facts given by hand), and the helper's two starts by the
// session (the recorder in the engine folder playing zeladdin.exe).
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "recorder_journal.h"
#include "run_fixture.h"
#include "test_env.h"
#include "zellivx/finishing.h"

namespace {
using namespace ZELUP;
using namespace enginetest;

// Plays the port that FinishingWork asks for texts, the signature version and the tip, and keeps
// what the tests compare: the logged ids in call order and how often the tip was asked for and
// reported. By default it has a version but no tip.
class PortDouble : public IFinishingPort {
public:
    // Only two ids have a real format: 1333 takes the version and 1285 the count, which together
    // give "signatures 2026.12.17. 12 new.". Another id comes back as its number in brackets, so a
    // wrongly chosen text is visible in the failed comparison.
    std::wstring Text(int id) override {
        if (id == 1333) return L"signatures %s.";
        if (id == 1285) return L" %d new.";
        return L"[" + std::to_wstring(id) + L"]";
    }
    void LogText(int id) override { logged.push_back(id); }
    // An empty version is the way to report that there is none; the text is assigned either way.
    bool SignatureVersionText(std::wstring* text) override {
        *text = version;
        return !version.empty();
    }
    // Counts the question before deciding, so a refused one counts too and leaves flag and text
    // untouched. A tip handed over with flag 0 is a case of its own: asked for, but not taken.
    bool TipText(int* flag, std::wstring* text) override {
        ++tipAsked;
        if (!tipGiven) return false;
        *flag = tipFlag;
        *text = tip;
        return true;
    }
    void ReportTipTaken() override { ++tipReported; }

    std::vector<int> logged;
    std::wstring version = L"2026.12.17";
    bool tipGiven = false;
    int tipFlag = 1;
    std::wstring tip;
    int tipAsked = 0, tipReported = 0;
};

std::wstring Value(const std::wstring& file, const wchar_t* section, const std::wstring& key) {
    wchar_t buffer[512] = {};
    GetPrivateProfileStringW(section, key.c_str(), L"<none>", buffer, 512, file.c_str());
    return buffer;
}

class FinishingCommand : public ::testing::Test {
protected:
    // An automatic run that applied its files with success, three enabled channels, the
    // clean-temp setting on and the finishing tip wanted.
    FinishingFacts AppliedRun() const {
        // The cases change one or two of these facts and rely on the others letting the finishing
        // work go ahead. Fields not set here, such as the new signature count, keep the defaults
        // of FinishingFacts.
        FinishingFacts f;
        f.productCode = 409;
        f.autorun = 1;
        f.testMode = 0;
        f.updateFileStatus = 1;
        f.cleanTempFolder = 1;
        f.applyRan = 1;
        f.applySucceeded = 1;
        f.filesApplied = 1;
        f.notifyWhenFinished = 1;
        f.programUpdateGate = 1;
        f.addinFile = addin_;
        f.engineFolder = L"C:\\engine\\";
        for (int32_t id : {0, 1, 2}) {
            FinishingFacts::Channel c;
            c.id = id;
            // Channel 0 keeps an empty folder and index name, which is why its backup pair is
            // expected as a bare ".txt" and backup\.txt in the engine folder.
            if (id != 0) {
                c.folder = L"C:\\program\\update\\Wareloom\\";
                c.indexName = id == 1 ? L"main" : L"sig";
            }
            f.channels.push_back(c);
        }
        return f;
    }
    // The part that stands in front of the optional switches whenever a command is built. The path
    // goes in without quotes, so the comparison holds for a temp folder without blanks; the quoted
    // form has its own test.
    std::wstring Head() const { return L" -zellive -f " + addin_ + L" -hotfix -infoc"; }
    std::wstring Get(const wchar_t* section, const std::wstring& key) const { return Value(addin_, section, key); }

    wltest::TempFolder temp_;
    // Built from temp_, so it has to stay declared after it: members are initialised in the order
    // of their declaration.
    std::wstring addin_ = temp_.Path(L"addin.dat");
    PortDouble port_;
};

// Read together, the cases tie -cleantemp to the setting being on, no work left by the re-update
// pass, and an apply stage that ran and either succeeded or had no files to apply. For -popfinish
// they want new signatures after a successful apply, in an automatic run that wants the notice and
// is not merge-only.
TEST_F(FinishingCommand, ItsSwitchesFollowTheRun) {
    struct Case {
        const char* name;
        std::function<void(FinishingFacts&)> change;
        const wchar_t* tail;
    } cases[] = {
        {"applied, no tip and no new signatures", [](FinishingFacts&) {}, L" -cleantemp"},
        {"clean-temp setting off", [](FinishingFacts& f) { f.cleanTempFolder = 0; }, L""},
        {"the re-update pass left work", [](FinishingFacts& f) { f.reUpdateResult = 1; }, L""},
        {"the apply failed", [](FinishingFacts& f) { f.applySucceeded = 0; }, L""},
        {"nothing was applied", [](FinishingFacts& f) { f.applySucceeded = 0, f.filesApplied = 0; }, L" -cleantemp"},
        {"the apply stage did not run", [](FinishingFacts& f) { f.applyRan = 0, f.newSignatureCount = 5; }, L""},
        {"new signatures", [](FinishingFacts& f) { f.newSignatureCount = 3; }, L" -cleantemp -popfinish"},
        {"new signatures, not automatic", [](FinishingFacts& f) { f.newSignatureCount = 3, f.autorun = 0; },
         L" -cleantemp"},
        {"new signatures, no notice wanted",
         [](FinishingFacts& f) { f.newSignatureCount = 3, f.notifyWhenFinished = 0; }, L" -cleantemp"},
        {"new signatures, merge-only run", [](FinishingFacts& f) { f.newSignatureCount = 3, f.signatureMergeOnly = 1; },
         L" -cleantemp"},
        {"new signatures, the apply failed", [](FinishingFacts& f) { f.newSignatureCount = 3, f.applySucceeded = 0; },
         L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FinishingFacts f = AppliedRun();
        c.change(f);
        // The port is shared by the cases, so ids logged by an earlier one would otherwise stand
        // in this comparison.
        port_.logged.clear();
        EXPECT_EQ(FinishingWork::BuildCommand(f, port_), Head() + c.tail);
        // The expected log is derived from the tail: text 1327 is logged once when -cleantemp is
        // given and nothing otherwise, so -popfinish must not log a text of its own.
        const bool cleanTemp = std::wstring(c.tail).find(L"-cleantemp") != std::wstring::npos;
        EXPECT_EQ(port_.logged, cleanTemp ? std::vector<int>{1327} : std::vector<int>{});
    }
}

// Each change alone has to stop the finishing work, and before any effect: no command, no
// addin.dat and no log entry.
TEST_F(FinishingCommand, WithoutFinishingWorkNothingIsWritten) {
    struct Case {
        const char* name;
        std::function<void(FinishingFacts&)> change;
    } cases[] = {
        {"a pending self-update", [](FinishingFacts& f) { f.selfUpdatePending = true; }},
        {"product 406", [](FinishingFacts& f) { f.productCode = 406; }},
        {"product 407", [](FinishingFacts& f) { f.productCode = 407; }},
        {"product 408", [](FinishingFacts& f) { f.productCode = 408; }},
        {"a make run", [](FinishingFacts& f) { f.make = 1; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FinishingFacts f = AppliedRun();
        // In the applied run twelve new signatures would bring -popfinish and the pop values, so
        // an empty result shows that the exclusion outranks them.
        f.newSignatureCount = 12;
        c.change(f);
        EXPECT_EQ(FinishingWork::BuildCommand(f, port_), L"");
        EXPECT_EQ(GetFileAttributesW(addin_.c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_TRUE(port_.logged.empty());
    }
    // The counterpart to the loop: the same facts without an exclusion do give a command.
    // Otherwise the loop would also pass if BuildCommand returned an empty string for everything.
    FinishingFacts f = AppliedRun();
    f.productCode = 409;
    EXPECT_FALSE(FinishingWork::BuildCommand(f, port_).empty()) << "409 has its finishing work";
}

TEST_F(FinishingCommand, AddinHoldsTheRunsValuesAndOneBackupPairPerChannel) {
    FinishingFacts f = AppliedRun();
    // Both values differ from those of the applied run, so a constant or a mix-up with another
    // field would show. The test mode is written under the key IsTryPath, and the status has to
    // keep its minus sign.
    f.testMode = 1;
    f.updateFileStatus = -1;
    FinishingWork::BuildCommand(f, port_);
    EXPECT_EQ(Get(L"common", L"autorun"), L"1");
    EXPECT_EQ(Get(L"common", L"IsTryPath"), L"1");
    EXPECT_EQ(Get(L"common", L"updateself"), L"0");
    EXPECT_EQ(Get(L"common", L"UpdateFileStatus"), L"-1");
    EXPECT_EQ(Get(L"backupindex", L"enable"), L"1");
    EXPECT_EQ(Get(L"backupindex", L"count"), L"3");
    // A source is the channel's folder, its index name and ".txt"; the target has the same file
    // name in the engine's backup folder. The numbers after src and dst start at 0, so a count of
    // 3 ends with src2 and dst2.
    const struct {
        const wchar_t* position;
        const wchar_t* src;
        const wchar_t* dst;
    } pairs[] = {
        {L"0", L".txt", L"C:\\engine\\backup\\.txt"},
        {L"1", L"C:\\program\\update\\Wareloom\\main.txt", L"C:\\engine\\backup\\main.txt"},
        {L"2", L"C:\\program\\update\\Wareloom\\sig.txt", L"C:\\engine\\backup\\sig.txt"},
    };
    for (const auto& p : pairs) {
        EXPECT_EQ(Get(L"backupindex", std::wstring(L"src") + p.position), p.src);
        EXPECT_EQ(Get(L"backupindex", std::wstring(L"dst") + p.position), p.dst);
    }
    EXPECT_EQ(Get(L"pop", L"virusinfostat"), L"<none>") << "no tip and no new signatures";

    // A later run whose downloads failed for one channel skips the backup: the earlier values
    // stay, the common ones are the new run's.
    FinishingFacts later = AppliedRun();
    later.autorun = 0;
    // Two channels remain, so a rewritten backup section would give a count of 2 and the 3
    // expected below shows that it was left alone. The value of src2 can likewise only come from
    // the first run.
    later.channels.resize(2);
    later.channels[1].downloadFailed = true;
    FinishingWork::BuildCommand(later, port_);
    EXPECT_EQ(Get(L"common", L"autorun"), L"0");
    EXPECT_EQ(Get(L"backupindex", L"count"), L"3");
    EXPECT_EQ(Get(L"backupindex", L"src2"), L"C:\\program\\update\\Wareloom\\sig.txt");
}

TEST_F(FinishingCommand, TheSignatureTextsAndTheVersionCheckTip) {
    struct Case {
        const char* name;
        int newSignatures;
        bool tipGiven;
        int tipFlag;
        int gate;
        // The tip is asked for only when files other than signatures are pending: 5 entries with 2
        // signature entries leave 3, while 2 with 2 leave none and the port is not asked. Without
        // a signature channel one entry is enough.
        int32_t totalEntries, signatureEntries;  // signatureEntries < 0: no signature channel
        bool popfinish;
        // A null pointer in these three columns means that the key must be missing, an empty
        // string that it must be there without a value. The time is 30 with a tip that was taken
        // and 10 with the signature text alone.
        const wchar_t* info;
        const wchar_t* tip;
        const wchar_t* time;
        int asked, reported;
    } cases[] = {
        {"twelve new signatures", 12, false, 1, 1, 0, 0, true, L"signatures 2026.12.17. 12 new.", L"", L"10", 0, 0},
        {"nine stay without their count", 9, false, 1, 1, 0, 0, true, L"signatures 2026.12.17.", L"", L"10", 0, 0},
        {"ten give their count", 10, false, 1, 1, 0, 0, true, L"signatures 2026.12.17. 10 new.", L"", L"10", 0, 0},
        {"a tip for other pending files", 0, true, 1, 1, 5, 2, true, L"signatures 2026.12.17.", L"try the new skin",
         L"30", 1, 1},
        {"pending files without a signature channel", 0, true, 1, 1, 1, -1, true, L"signatures 2026.12.17.",
         L"try the new skin", L"30", 1, 1},
        {"a tip without its flag", 0, true, 0, 1, 5, 2, false, nullptr, nullptr, nullptr, 1, 0},
        {"only signature files pending", 0, true, 1, 1, 2, 2, false, nullptr, nullptr, nullptr, 0, 0},
        {"the program gate closed", 0, true, 1, 0, 5, 2, false, nullptr, nullptr, nullptr, 0, 0},
        {"a tip not taken, new signatures", 4, true, 0, 1, 5, 2, true, L"signatures 2026.12.17.", L"", L"10", 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFileW(addin_.c_str());
        FinishingFacts f = AppliedRun();
        // With the clean-temp setting off, the tail can only be empty or -popfinish.
        f.cleanTempFolder = 0;
        f.newSignatureCount = c.newSignatures;
        f.programUpdateGate = c.gate;
        f.totalEntries = c.totalEntries;
        f.hasSignatureChannel = c.signatureEntries >= 0;
        f.firstSignatureEntries = c.signatureEntries < 0 ? 0 : c.signatureEntries;
        // A fresh port starts its counters at 0 for each case; the fixture's port_ is not used
        // here.
        PortDouble port;
        port.tipGiven = c.tipGiven;
        port.tipFlag = c.tipFlag;
        port.tip = L"try the new skin";
        EXPECT_EQ(FinishingWork::BuildCommand(f, port), Head() + (c.popfinish ? L" -popfinish" : L""));
        EXPECT_EQ(port.tipAsked, c.asked);
        EXPECT_EQ(port.tipReported, c.reported);
        EXPECT_EQ(Get(L"pop", L"virusinfostat"), c.info ? c.info : L"<none>");
        EXPECT_EQ(Get(L"pop", L"mirrow"), c.tip ? c.tip : L"<none>");
        EXPECT_EQ(Get(L"pop", L"updateTiptime"), c.time ? c.time : L"<none>");
    }
}

// Texts outside the ANSI code page survive in addin.dat, and an add-in path with blanks
// reaches the helper as one argument.
TEST_F(FinishingCommand, WideTextsAndAPathWithBlanks) {
    FinishingFacts f = AppliedRun();
    // The file lies outside addin_, so neither Head() nor Get() fits here: the command is spelled
    // out and the value read by its own path.
    f.addinFile = temp_.MakeFolder(L"common data") + L"\\addin.dat";
    f.newSignatureCount = 1;
    // Where the ANSI code page lacks these characters, the profile functions keep them only in a
    // file that is already UTF-16 when the value is written.
    port_.version = L"\u7248\u672c 7";
    EXPECT_EQ(FinishingWork::BuildCommand(f, port_),
              L" -zellive -f \"" + f.addinFile + L"\" -hotfix -infoc -cleantemp -popfinish");
    EXPECT_EQ(Value(f.addinFile, L"pop", L"virusinfostat"), L"signatures \u7248\u672c 7.");
}

// ---- the session's starts of the helper ----

class FinishingRun : public SessionRun {
protected:
    // A failed assertion here ends only this function, not the calling test. An existing helper is
    // overwritten.
    void PlaceHelper() {
        ASSERT_TRUE(CopyFileW(ENGINE_STANDIN_DIR L"\\zeladdin.exe", (engine_ + L"zeladdin.exe").c_str(), FALSE));
    }
    // A pending file of channel `channel` in the update-state map.
    static void AddPending(int32_t channel) {
        // The entry comes from the map and goes back to it, with the channel given both in the
        // entry and to AddEntry. A pending file of channel 0 is what makes the session's end see a
        // pending self-update.
        IndexEntry* e = StateMap().TakeEntry();
        e->FN = L"pending.bin";
        e->SFS = 10;
        e->needsUpdate = 1;
        e->channel = channel;
        StateMap().AddEntry(e, channel);
    }
    RecorderJournal recorder_;
};

// The session's end starts zeladdin.exe with the finishing command, unless a self-update is
// pending: then addin.dat gets no values and nothing starts. Without the helper the session
// still ends normally.
TEST_F(FinishingRun, TheSessionsEndStartsTheHelperWithTheFinishingCommand) {
    // The helper is in place before the first run, so that run's silence comes from the pending
    // self-update and not from a missing program.
    PlaceHelper();
    ASSERT_TRUE(Open(L"-AutoRun"));
    const std::wstring addin = Environment().addinFile;
    ASSERT_FALSE(addin.empty());
    // The path is the session's own, so a file may already be there; it has to go before its
    // absence can prove anything.
    DeleteFileW(addin.c_str());
    AddPending(0);
    ASSERT_TRUE(session_.Uninitialize());
    EXPECT_EQ(GetFileAttributesW(addin.c_str()), INVALID_FILE_ATTRIBUTES) << "a pending self-update writes nothing";

    ASSERT_TRUE(Open(L"-AutoRun"));
    EXPECT_EQ(Environment().addinFile, addin);
    ASSERT_TRUE(session_.Uninitialize());
    // The helper is a separate process and writes its line in its own time, hence the wait.
    const std::vector<std::string> lines = recorder_.WaitForLines(1);
    // Follows the quoting rule of the command, so the test holds whether or not the path has
    // blanks.
    const std::wstring quoted = addin.find(L' ') == std::wstring::npos ? addin : L"\"" + addin + L"\"";
    EXPECT_EQ(lines, std::vector<std::string>{wltest::Utf8(L"\"" + engine_ + L"zeladdin.exe\" -zellive -f " + quoted +
                                                           L" -hotfix -infoc")})
        << "only the run without the self-update started it, and without the apply stage the command is its head";
    EXPECT_EQ(Value(addin, L"common", L"autorun"), L"1");
    EXPECT_EQ(Value(addin, L"common", L"updateself"), L"0");

    DeleteFileW((engine_ + L"zeladdin.exe").c_str());
    ASSERT_TRUE(Open(L""));
    EXPECT_TRUE(session_.Uninitialize()) << "a missing helper means no finishing work";
}

// The check stage asks the helper whether to download: yes is a started helper that ends with a
// code other than 0; no (or no helper) sets failure stage 3 and sends event 25.
TEST_F(FinishingRun, TheDownloadQuestionAnswersByTheHelpersExitCode) {
    struct Case {
        const char* name;
        bool helper;
        int exitCode;
        bool yes;
    } cases[] = {
        {"exit code 0", true, 0, false},
        {"exit code 1", true, 1, true},
        {"exit code 7", true, 7, true},
        {"no helper", false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFileW((engine_ + L"zeladdin.exe").c_str());
        if (c.helper) PlaceHelper();
        recorder_.SetExitCode(c.exitCode);
        DeleteFileW(recorder_.folder().Path(L"recorder.journal").c_str());
        ASSERT_TRUE(Open(L"-AutoRun"));
        SetDword(HKEY_CURRENT_USER, kUpdateKey, L"AutoUpdateSolution", 1);
        DatSettings().enableQuestionPop = 1;
        AddPending(EnabledIds().back());
        // Opening the session may leave a stage or events behind; after this reset, what is
        // compared below comes from DownloadQuestion.
        Environment().failureStage = 0;
        journal_.events.clear();
        EXPECT_EQ(session_.DownloadQuestion(), c.yes);
        EXPECT_EQ(Environment().failureStage, c.yes ? 0 : 3);
        // The whole list of notices is compared, so a yes must send none at all.
        const std::vector<Event> notices = c.yes ? std::vector<Event>{} : std::vector<Event>{{'n', 25, -1}};
        EXPECT_EQ(journal_.Of('n'), notices);
        if (c.helper) {
            const std::string line = wltest::Utf8(L"\"" + engine_ + L"zeladdin.exe\" -zellive -popdownfile");
            EXPECT_EQ(recorder_.WaitForLines(1), std::vector<std::string>{line});
        }
        // Takes the pending file away again, so that neither the session's end nor the next case
        // meets it.
        StateMap().ResetAll(Products());
        DeleteFileW((engine_ + L"zeladdin.exe").c_str());  // no finishing start into the next case
        session_.Uninitialize();
    }
}

}  // namespace
