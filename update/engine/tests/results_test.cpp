/*
 * Checks what RunResults::Finish makes of a finished run: the order of events, the texts logged,
 * the statistics counted and the status returned. A test describes the run in a RunOutcome,
 * presets the answers of FakePort and then calls Finish, which reports through the port and fills
 * a RunResult. The fake records the calls it receives, so a whole run can be compared as a list of
 * strings. Because the recordings pile up in the port, each table row gets a port of its own.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "test_env.h"
#include "zellivx/results.h"

namespace {
using namespace ZELUP;
using namespace ZELUP::LOGICAL;

// Texts read "[n]" as the text library stand-in gives them; events are journaled as
// "code" or "code:text", and records by their numbers.
class FakePort : public IResultsPort {
public:
    std::vector<std::string> events, logs, statistics;
    bool copyOk = true, copyRestart = false, restartAnswer = false, cleanly = true;
    int32_t signatureChannel = 0, increment = 0;
    std::wstring version;
    int policyMarks = 0, versionNotices = 0;
    bool restartReported = false;
    EventSignatureReport lastSignature = {};
    EventFailureReport lastFailure = {};

    // The data's type, not the event code, tells which record the value points to: 8 is a text, 15
    // a failure report and 16 a signature report. Reports are copied as structs, so a pointer
    // inside one, such as the version, still refers to the sender's memory and should not be
    // followed after Finish returns.
    void Event(int32_t code, UpdateEventData* data) override {
        std::string line = std::to_string(code);
        if (data->type == 8) line += ":" + wltest::Utf8(static_cast<EventText*>(data->value)->text);
        if (data->type == 16) lastSignature = *static_cast<EventSignatureReport*>(data->value);
        if (data->type == 15) lastFailure = *static_cast<EventFailureReport*>(data->value);
        events.push_back(line);
    }
    // Three ids return real patterns because the code under test works on their content: two are
    // filled in with the version and the count, and one holds a break that the log must convert.
    // The others return their number, so an expected "[1237]" names the text directly.
    std::wstring Text(int id) override {
        if (id == 1331) return L"version %s";
        if (id == 1285) return L" +%d";
        if (id == 1246) return L"first<br/>second";
        return L"[" + std::to_wstring(id) + L"]";
    }
    void Log(const std::wstring& text) override { logs.push_back(wltest::Utf8(text)); }
    void AddStatistic(const wchar_t* name) override { statistics.push_back(wltest::Utf8(name)); }
    void SetPolicyMark() override { ++policyMarks; }
    bool CopyResourceLists(bool, bool* restart) override {
        *restart = copyRestart;
        return copyOk;
    }
    // Keeps the flag it was given, so a test can see what the run reported, and answers with the
    // preset value.
    bool CheckRestart(bool reported) override {
        restartReported = reported;
        return restartAnswer;
    }
    int32_t FirstSignatureChannel() override { return signatureChannel; }
    bool SignatureVersionText(std::wstring* text) override {
        *text = version;
        return !version.empty();
    }
    bool WillUpdateCleanly(int32_t) override { return cleanly; }
    int32_t SignatureCountStep() override { return increment; }
    void LogSummary() override { logs.push_back("summary"); }
    void VersionCheckNotify() override { ++versionNotices; }
};

using Events = std::vector<std::string>;

TEST(RunResults, EventSequences) {
    struct Case {
        const char* what;
        RunOutcome outcome;
        bool restart;
        int32_t signatureChannel;
        Events events;
        int status;
        const char* statistic;
    };
    RunOutcome nothing;
    // The outcomes below are built by copying and changing one another, so a change to applied
    // also reaches the download, file, self-update and transfer cases.
    RunOutcome applied;
    applied.filesToApply = true;
    RunOutcome download = applied;
    download.downloadFailed = true;
    RunOutcome downloadOffline = download;
    downloadOffline.indexLastError = 12029;
    RunOutcome files = applied;
    files.fileFailure = true;
    RunOutcome self = applied;
    self.selfUpdatePending = true;
    RunOutcome selfFailed = self;
    selfFailed.fileFailure = true;
    selfFailed.updateMethod = 1;
    RunOutcome versionCheck;
    versionCheck.failureStage = 2;
    RunOutcome transfer404 = applied;
    transfer404.failureStage = 4;
    transfer404.transferLastError = 404;
    RunOutcome transferTimeout = transfer404;
    transferTimeout.transferLastError = 28;
    RunOutcome transferLan = transfer404;
    transferLan.updateMethod = 1;
    RunOutcome indexStage;
    indexStage.failureStage = 1;
    indexStage.indexLastError = 12002;

    // Three endings recur: status 1 goes with event 14, status 0 with 18 and status -1 with 15,
    // each followed by a closing 17. An offline error turns a failure into status 0: the failed
    // download keeps its texts 1225 and 1224 but ends with 18 instead of 15. Without a signature
    // channel, events 13 and 11 drop out of a run that succeeds or finds nothing. A needed restart
    // adds event 6 and swaps text 1233 for 1232.
    const Case cases[] = {
        {"nothing to update", nothing, false, 3, {"1", "12:[1237]##", "13", "11:", "10:[1222]", "18", "17"}, 0,
         "UP_StatusNotFail"},
        {"nothing to update, no signature channel", nothing, false, 0, {"1", "12:[1237]##", "10:[1222]", "18", "17"}, 0,
         "UP_StatusNotFail"},
        {"success with a restart", applied, true, 3, {"1", "6", "12:[1237]##", "13", "11:", "10:[1232]", "14", "17"}, 1,
         "UP_StatusSuccess"},
        {"success", applied, false, 0, {"1", "12:[1237]##", "10:[1233]", "14", "17"}, 1, "UP_StatusSuccess"},
        {"a download failed", download, false, 3, {"1", "11:[1225]", "10:[1224]", "15", "17"}, -1, "UP_StatusFail"},
        {"a download failed offline", downloadOffline, false, 3, {"1", "11:[1225]", "10:[1224]", "18", "17"}, 0,
         "UP_StatusNotFail"},
        {"files failed", files, false, 3, {"1", "11:[1231]", "10:[1230]", "15", "17"}, -1, "UP_StatusFail"},
        {"own files prepared", self, false, 3, {"9", "10:[1229]", "14", "17"}, 1, "UP_StatusSuccess"},
        {"own files failed", selfFailed, false, 3, {"11:[1228][1334]", "9", "10:[1226]", "15", "17"}, -1,
         "UP_StatusFail"},
        {"version check failed", versionCheck, false, 3, {"1", "16", "15", "17"}, -1, "UP_StatusFail"},
        {"transfer 404", transfer404, false, 3, {"1", "16", "10:[1240]", "11:[1241]", "15", "17"}, -1, "UP_StatusFail"},
        {"transfer timeout", transferTimeout, false, 3, {"1", "16", "10:[1240]", "11:[1242]", "15", "17"}, -1,
         "UP_StatusFail"},
        {"transfer from a LAN folder", transferLan, false, 3, {"1", "16", "10:[1245]", "11:first<br/>second", "15", "17"},
         -1, "UP_StatusFail"},
        {"index stage offline", indexStage, false, 3, {"1", "16", "10:[1238]", "18", "17"}, 0, "UP_StatusNotFail"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        FakePort port;
        port.restartAnswer = c.restart;
        port.signatureChannel = c.signatureChannel;
        RunResults results(port);
        RunResult r;
        // No case expects 7, so a status that Finish forgot to write would be noticed.
        r.updateFileStatus = 7;
        ASSERT_TRUE(results.Finish(c.outcome, &r));
        EXPECT_EQ(port.events, c.events);
        EXPECT_EQ(r.updateFileStatus, c.status);
        EXPECT_EQ(r.applySucceeded, c.status == 1 ? 1 : 0);
        ASSERT_FALSE(port.statistics.empty());
        // Other counters may come first, such as UP_Successful; the status counter is the last one
        // added.
        EXPECT_EQ(port.statistics.back(), c.statistic);
        // Only a run that really applied something sets the policy mark; having nothing to update
        // does not.
        EXPECT_EQ(port.policyMarks, c.status == 1 ? 1 : 0);
    }
}

TEST(RunResults, StatisticsRecordsAndLoggedTexts) {
    FakePort port;
    RunOutcome applied;
    applied.filesToApply = true;
    applied.restartWork = true;
    port.copyRestart = true;
    port.signatureChannel = 3;
    port.version = L"2026.12.17";
    port.increment = 10;
    RunResults results(port);
    RunResult r;
    results.Finish(applied, &r);
    EXPECT_TRUE(port.restartReported);  // the copy's restart report reaches the restart check
    EXPECT_EQ(port.statistics, (std::vector<std::string>{"UP_Successful", "UP_StatusSuccess"}));
    // Only the pointer is checked, since the fake copied the struct and not the text behind it.
    EXPECT_NE(port.lastSignature.version, nullptr);
    EXPECT_EQ(port.lastSignature.tag, 16);
    EXPECT_EQ(port.lastSignature.newSignatures, 10);
    EXPECT_EQ(r.newSignatureCount, 10);
    // Index 3 is the signature detail because no restart is answered here: 1, 12 and 13 come
    // before it, and a restart would push it to index 4. The text is pattern 1331 filled with the
    // version, followed by pattern 1285 filled with the count.
    EXPECT_EQ(port.events[3], "11:version 2026.12.17 +10");
    EXPECT_EQ(port.versionNotices, 1);

    // Nine new signatures give no count text; an automatic run makes no version notice; a run
    // that did not succeed counts no signatures.
    struct Case {
        int32_t increment;
        int autorun;
        bool filesToApply;
        const char* detail;
        int newSignatures;
        int notices;
    };
    // With the 10 above, the 9 here puts the limit for the count text at ten, though the result
    // still carries all 9. In the third row nothing was applied, so the port's 12 is ignored and
    // the result holds 0, while the version notice is still made.
    const Case cases[] = {{9, 0, true, "11:version 1", 9, 1}, {12, 1, true, "11:version 1 +12", 12, 0},
                          {12, 0, false, "11:version 1", 0, 1}};
    for (const Case& c : cases) {
        FakePort p;
        p.signatureChannel = 3;
        p.version = L"1";
        p.increment = c.increment;
        RunOutcome o;
        o.filesToApply = c.filesToApply;
        o.autorun = c.autorun;
        RunResults rr(p);
        RunResult res;
        rr.Finish(o, &res);
        EXPECT_EQ(p.events[3], c.detail) << c.increment;
        EXPECT_EQ(res.newSignatureCount, c.newSignatures);
        EXPECT_EQ(p.versionNotices, c.notices);
    }

    // A failure report carries the stage and, for the transfer stages, its error; a detail's
    // "<br/>" reaches the log as a line feed.
    FakePort f;
    RunOutcome transfer;
    transfer.failureStage = 5;
    // Method 2 gets the same texts, 1245 and 1246, as the LAN case with method 1 in the table
    // above.
    transfer.updateMethod = 2;
    transfer.transferLastError = 75;
    RunResults fr(f);
    RunResult fres;
    fr.Finish(transfer, &fres);
    EXPECT_EQ(f.lastFailure.tag, 15);
    EXPECT_EQ(f.lastFailure.one, 1);
    EXPECT_EQ(f.lastFailure.failureStage, 5);
    EXPECT_EQ(f.lastFailure.errorCode, 75);
    // The list is exact, so it also shows that no summary is logged for this failure. The break is
    // converted for the log only; in the event text, as the LAN case shows, it stays as it was.
    EXPECT_EQ(f.logs, (std::vector<std::string>{"[1245]", "first\nsecond"}));
}

}  // namespace
