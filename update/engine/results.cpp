/*
 * Turns the outcome of a run into events, log lines, statistics and the caller's RunResult, all of
 * it through port_. Finish works out the verdict first, then hands the texts to Notify when no
 * failure stage is set and to NotifyFailure otherwise. After that it sends one closing event for
 * the verdict, 14, 18 or 15, and ends with event 17.
 */
#include "zellivx/results.h"

#include <cwchar>
#include <vector>

namespace ZELUP {
namespace LOGICAL {

namespace {
// The index download's network errors that make a run without success count as not failed.
bool IsOfflineError(int code) { return code == 12002 || code == 12007 || code == 12029; }

// Several codes share one text: 28 and 12029 both give 1242. A code outside the list, 0 included,
// falls through to 1244.
int DetailForTransferError(int code) {
    switch (code) {
    case 7:
    case 28:
    case 12002:
    case 12029:
        return 1242;
    case 75:
    case 12020:
        return 1243;
    case 404:
        return 1241;
    default:
        return 1244;
    }
}

// The search resumes one character after the inserted line feed, so two tags in a row become two
// line feeds and no replaced spot is looked at again.
std::wstring WithLineFeeds(std::wstring text) {
    const std::wstring tag = L"<br/>";
    for (size_t at = text.find(tag); at != std::wstring::npos; at = text.find(tag, at + 1)) text.replace(at, tag.size(), L"\n");
    return text;
}

}  // namespace

// Fills only the first %s or %d and copies the rest as it stands, so "%d of %d" with 12 gives "12
// of %d". The argument is appended without being scanned, so a percent sign inside it starts no
// further replacement.
std::wstring FormatOne(const std::wstring& format, const std::wstring& argument) {
    std::wstring out;
    bool used = false;
    for (size_t i = 0; i < format.size(); ++i) {
        if (!used && format[i] == L'%' && i + 1 < format.size() && (format[i + 1] == L's' || format[i + 1] == L'd')) {
            out += argument;
            used = true;
            ++i;
        } else {
            out += format[i];
        }
    }
    return out;
}

void RunResults::Send(int32_t code) {
    UpdateEventData data{0, nullptr, 0};
    port_.Event(code, &data);
}

// The event data holds a bare pointer into text, so the string has to stay alive until Event
// returns.
void RunResults::SendText(int32_t code, const std::wstring& text) {
    EventText value{8, text.c_str()};
    UpdateEventData data{8, &value, static_cast<int32_t>(sizeof value)};
    port_.Event(code, &data);
}

bool RunResults::Finish(const RunOutcome& o, RunResult* r) {
    bool copied = false, copyRestart = false;
    // The lists are copied only when neither the download nor a file failed. Otherwise copied
    // stays false, which rules out both verdicts below.
    if (!o.downloadFailed && !o.fileFailure) copied = port_.CopyResourceLists(o.restartWork, &copyRestart);
    const bool restart = port_.CheckRestart(copyRestart);
    bool success = !o.downloadFailed && !o.fileFailure && copied && o.filesToApply;
    bool notFailed = !o.downloadFailed && !o.fileFailure && copied && !o.filesToApply;

    if (!o.selfUpdatePending) Send(1);
    if (o.failureStage == 0) {
        Notify(o, restart, r);
    } else {
        NotifyFailure(o);
        // A failure stage overrides both verdicts, yet an offline error from the index download
        // can still give status 0 instead of -1.
        success = notFailed = false;
    }
    r->applySucceeded = success ? 1 : 0;
    if (success) {
        r->updateFileStatus = 1;
        port_.AddStatistic(L"UP_StatusSuccess");
        port_.SetPolicyMark();
        Send(14);
    } else if (notFailed || IsOfflineError(o.indexLastError)) {
        r->updateFileStatus = 0;
        port_.AddStatistic(L"UP_StatusNotFail");
        Send(18);
    } else {
        r->updateFileStatus = -1;
        port_.AddStatistic(L"UP_StatusFail");
        Send(15);
    }
    Send(17);
    return true;
}

// The first matching case picks the main text, which goes out last as event 10, after any detail
// sent as event 11. A case that clears signatures also skips the log summary and the version
// check.
void RunResults::Notify(const RunOutcome& o, bool restart, RunResult* r) {
    std::wstring main;
    bool afterSuccess = false;
    bool signatures = true;
    if (!o.filesToApply) {
        port_.Log(port_.Text(1223));
        main = port_.Text(1222);
    } else if (o.downloadFailed) {
        main = port_.Text(1224);
        const std::wstring detail = port_.Text(1225);
        port_.Log(detail);
        SendText(11, detail);
        signatures = false;
    } else if (o.selfUpdatePending) {
        if (o.fileFailure) {
            main = port_.Text(1226);
            port_.Log(main);
            std::wstring detail = port_.Text(o.updateMethod != 0 ? 1228 : 1227);
            // Text 1334's one argument: a blank keeps its place in every wording.
            detail += FormatOne(port_.Text(1334), L" ");
            SendText(11, detail);
        } else {
            main = port_.Text(1229);
            port_.Log(main);
        }
        Send(9);
        port_.AddStatistic(L"UP_LogUpSelf");
        signatures = false;
    } else if (o.fileFailure) {
        main = port_.Text(1230);
        const std::wstring detail = port_.Text(1231);
        port_.Log(detail);
        SendText(11, detail);
        signatures = false;
    } else {
        if (restart) {
            main = port_.Text(1232);
            port_.Log(main);
            Send(6);
        } else {
            main = port_.Text(1233);
            port_.Log(main);
        }
        port_.AddStatistic(L"UP_Successful");
        afterSuccess = true;
    }
    if (signatures) {
        SendText(12, port_.Text(1237) + L"##");
        if (const int32_t channel = port_.FirstSignatureChannel()) ReportSignatures(channel, afterSuccess, r);
        port_.LogSummary();
        // The self-update test still matters here, because the case without files to apply leaves
        // signatures set even when a self update is pending.
        if (!o.selfUpdatePending && !o.autorun) port_.VersionCheckNotify();
    }
    SendText(10, main);
}

void RunResults::ReportSignatures(int32_t channel, bool afterSuccess, RunResult* r) {
    EventSignatureReport report = {};
    report.tag = 16;
    std::wstring version, q;
    if (port_.SignatureVersionText(&version) && !version.empty()) {
        // The report borrows version's buffer, so the string is declared outside this block to
        // outlive the Event call.
        report.version = version.c_str();
        q = FormatOne(port_.Text(1331), version);
    }
    if (afterSuccess && port_.WillUpdateCleanly(channel)) {
        const int32_t increment = port_.SignatureCountStep();
        report.newSignatures = increment;
        r->newSignatureCount = increment;
        // A step of 9 reaches the report and the RunResult but adds no sentence to the text; a
        // step of 10 does.
        if (increment >= 10) q += FormatOne(port_.Text(1285), std::to_wstring(increment));
    }
    UpdateEventData data{16, &report, static_cast<int32_t>(sizeof report)};
    port_.Event(13, &data);
    SendText(11, q);
}

void RunResults::NotifyFailure(const RunOutcome& o) {
    EventFailureReport report = {};
    report.tag = 15;
    report.one = 1;
    report.failureStage = o.failureStage;
    // Only stages 4 and 5 pass on the transfer error; other stages report code 0.
    const bool transfer = o.failureStage == 4 || o.failureStage == 5;
    report.errorCode = transfer ? o.transferLastError : 0;
    UpdateEventData data{15, &report, static_cast<int32_t>(sizeof report)};
    port_.Event(16, &data);

    std::wstring main, detail;
    if (o.failureStage == 1) {
        main = port_.Text(1238);
    } else if (transfer && o.updateMethod != 0) {
        main = port_.Text(1245);
        detail = port_.Text(1246);
    } else if (transfer) {
        main = port_.Text(1240);
        detail = port_.Text(DetailForTransferError(o.transferLastError));
    }
    // A stage other than 1, 4 and 5 leaves both strings empty, so event 16 is all that goes out.
    if (!main.empty()) {
        port_.Log(main);
        SendText(10, main);
    }
    if (!detail.empty()) {
        port_.Log(WithLineFeeds(detail));
        SendText(11, detail);
    }
}

}  // namespace LOGICAL
}  // namespace ZELUP
