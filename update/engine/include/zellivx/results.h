// How an UpdateFiles run ended: the numbered notices the caller shows, the outcome counted in
// the run statistics and kept in the environment. Everything runs on the UpdateFiles thread.
#pragma once

#include <cstdint>
#include <string>

#include "zellivx/zellive.h"

namespace ZELUP {
namespace LOGICAL {

// What the apply stage knows when it finishes.
struct RunOutcome {
    bool selfUpdatePending = false;  // channel 0 has updates
    bool filesToApply = false;
    bool downloadFailed = false;
    bool fileFailure = false;
    bool restartWork = false;  // the restart-needed work flag (resource lists' replace-later)
    int failureStage = 0;
    int updateMethod = 0;
    int autorun = 0;
    int indexLastError = 0;     // of the index download
    int transferLastError = 0;  // of the file transfer
};

// What the results touch outside themselves; ApplyStage gives the real one.
class IResultsPort {
public:
    virtual ~IResultsPort() = default;
    virtual void Event(int32_t code, UpdateEventData* data) = 0;
    virtual std::wstring Text(int id) = 0;
    virtual void Log(const std::wstring& text) = 0;
    virtual void AddStatistic(const wchar_t* name) = 0;
    virtual void SetPolicyMark() = 0;
    // Copies the language and OEM resource lists; *restart tells whether a copy was deferred.
    virtual bool CopyResourceLists(bool replaceLater, bool* restart) = 0;
    virtual bool CheckRestart(bool restartReported) = 0;
    virtual int32_t FirstSignatureChannel() = 0;  // 0: none
    virtual bool SignatureVersionText(std::wstring* text) = 0;
    virtual bool WillUpdateCleanly(int32_t channel) = 0;
    virtual int32_t SignatureCountStep() = 0;  // with its write flag; the increment
    virtual void LogSummary() = 0;
    virtual void VersionCheckNotify() = 0;  // VersionCheckComponent::Notify(0, 1, 0)
};

// The environment fields the results write.
struct RunResult {
    int applySucceeded = 0;
    int updateFileStatus = 0;  // 1 success, 0 not a failure, -1 failure
    int newSignatureCount = 0;
};

// Formats a numbered text with one argument the way the text library's "%s"/"%d" texts read.
std::wstring FormatOne(const std::wstring& format, const std::wstring& argument);

class RunResults {
public:
    explicit RunResults(IResultsPort& port) : port_(port) {}
    bool Finish(const RunOutcome& outcome, RunResult* result);
    void Notify(const RunOutcome& outcome, bool restart, RunResult* result);
    void NotifyFailure(const RunOutcome& outcome);
    void ReportSignatures(int32_t channel, bool afterSuccess, RunResult* result);

private:
    void Send(int32_t code);
    void SendText(int32_t code, const std::wstring& text);
    IResultsPort& port_;
};

}  // namespace LOGICAL
}  // namespace ZELUP
