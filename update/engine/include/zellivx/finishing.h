// The finishing work of a run: the values that the add-in helper zeladdin.exe reads from
// addin.dat, the command it is started with when the session ends, and its start. Runs on the
// thread that ends the session.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ZELUP {

// What the run knows when it ends, as the finishing command needs it.
struct FinishingFacts {
    bool selfUpdatePending = false;
    int productCode = 404;
    int make = 0;
    int autorun = 0;
    int testMode = 0;
    int updateFileStatus = 0;
    int cleanTempFolder = 0;
    int applyRan = 0;
    int reUpdateResult = 0;
    int applySucceeded = 0;
    int filesApplied = 0;
    int notifyWhenFinished = 0;
    int signatureMergeOnly = 0;
    int programUpdateGate = 0;
    int newSignatureCount = 0;
    std::wstring addinFile;
    std::wstring engineFolder;
    struct Channel {
        int32_t id = 0;
        bool downloadFailed = false;
        std::wstring folder;
        std::wstring indexName;
    };
    std::vector<Channel> channels;  // the enabled ones, in identifier order
    int32_t totalEntries = 0;
    bool hasSignatureChannel = false;
    int32_t firstSignatureEntries = 0;  // entry count of the first signature channel
};

// What the finishing work asks of the rest of the engine; the session gives the real one.
class IFinishingPort {
public:
    virtual ~IFinishingPort() = default;
    virtual std::wstring Text(int id) = 0;
    virtual void LogText(int id) = 0;
    // The version text of the installed signatures; false when there is none.
    virtual bool SignatureVersionText(std::wstring* text) = 0;
    // The version-check component's tip: true with its flag and text when it gave one.
    virtual bool TipText(int* flag, std::wstring* text) = 0;
    virtual void ReportTipTaken() = 0;  // the component's Notify(0, 1, 0)
};

namespace FinishingWork {
// The facts of the process-wide run records.
FinishingFacts Gather();
// Writes addin.dat and gives the finishing command; empty when there is no finishing work.
std::wstring BuildCommand(const FinishingFacts& facts, IFinishingPort& port);
// The command of the process-wide run, with the engine's own port.
std::wstring BuildCommandForRun();
// Starts "<engine folder>zeladdin.exe" hidden with the command, without waiting; false when
// the helper is missing or cannot be started.
bool StartHelper(const std::wstring& engineFolder, const std::wstring& command);
}  // namespace FinishingWork

}  // namespace ZELUP
