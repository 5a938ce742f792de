/*
 * Prepares and starts the helper program that finishes an update run. Gather takes a snapshot of
 * the engine's shared state as FinishingFacts, and BuildCommand turns it into a command line while
 * writing the details to addin.dat. BuildCommand reaches the engine's texts and notices only
 * through IFinishingPort, so another port can stand in for EnginePort. BuildCommandForRun joins
 * the two steps, and StartHelper launches the result.
 */
#include "zellivx/finishing.h"

#include <windows.h>

#include "zel/paths.h"
#include "zel/system.h"
#include "zellivx/environment.h"
#include "zellivx/products.h"
#include "zellivx/results.h"
#include "zellivx/session_log.h"
#include "zellivx/signature_merge.h"
#include "zellivx/state_map.h"
#include "zellivx/version_check.h"

namespace ZELUP {

namespace {
bool IsCustomProduct(int code) { return code >= 406 && code <= 408; }

// addin.dat through the platform's profile writer. A new file starts as UTF-16 with its byte
// order mark, so that texts outside the ANSI code page (the tip and signature texts) survive;
// the profile functions keep a file in the encoding they find.
class AddinFile {
public:
    // An existing file is kept with all its entries; only a missing one is started afresh. With an
    // empty path this and the writes below do nothing.
    explicit AddinFile(const std::wstring& path) : path_(path) {
        if (!path_.empty() && !Zel::IsExistingFile(path_)) Zel::StartUnicodeProfileFile(path_, CREATE_NEW);
    }
    void Text(const wchar_t* section, const std::wstring& key, const std::wstring& value) {
        if (!path_.empty()) WritePrivateProfileStringW(section, key.c_str(), value.c_str(), path_.c_str());
    }
    void Number(const wchar_t* section, const std::wstring& key, int value) {
        Text(section, key, std::to_wstring(value));
    }

private:
    std::wstring path_;
};

// The helper reads "-f" up to the next blank unless the path is quoted.
std::wstring PathArgument(const std::wstring& path) {
    return path.find(L' ') == std::wstring::npos ? path : L"\"" + path + L"\"";
}

bool AnyDownloadFailed(const FinishingFacts& f) {
    for (const auto& c : f.channels)
        if (c.downloadFailed) return true;
    return false;
}

// The total includes the first signature channel's entries. With 12 in all and 12 of them
// signatures nothing else is pending; with 10 of them signatures, two other files are.
bool OtherFilesPending(const FinishingFacts& f) {
    if (!f.hasSignatureChannel) return f.totalEntries > 0;
    return f.totalEntries > f.firstSignatureEntries;
}

// The engine's own services for the finishing work.
class EnginePort : public IFinishingPort {
public:
    std::wstring Text(int id) override {
        std::wstring text;
        SessionLog::GetText(id, &text);
        return text;
    }
    void LogText(int id) override { SessionLog::LogText(id); }
    // The installed signatures' version text, from "signs.ini" in the engine's folder.
    bool SignatureVersionText(std::wstring* text) override { return LOGICAL::SignatureVersionText(text); }
    bool TipText(int* flag, std::wstring* text) override {
        return VersionCheckComponent::Instance().GetNoticeText(flag, text) != 0;
    }
    void ReportTipTaken() override { VersionCheckComponent::Instance().Notify(0, 1, 0); }
};
}  // namespace

namespace FinishingWork {

FinishingFacts Gather() {
    const UpdateEnvironment& env = Environment();
    ProductList& products = Products();
    ChannelStateMap& map = StateMap();
    FinishingFacts f;
    f.selfUpdatePending = map.HasUpdates(0) != 0;
    f.productCode = Selection().productCode;
    f.make = env.make;
    f.autorun = env.autorun;
    f.testMode = env.testMode;
    f.updateFileStatus = env.updateFileStatus;
    f.cleanTempFolder = env.cleanTempFolder;
    f.applyRan = env.applyRan;
    f.reUpdateResult = env.reUpdateResult;
    f.applySucceeded = env.applySucceeded;
    f.filesApplied = env.filesApplied;
    f.notifyWhenFinished = env.notifyWhenFinished;
    f.signatureMergeOnly = env.signatureMergeOnly;
    f.programUpdateGate = env.programUpdateGate;
    f.newSignatureCount = env.newSignatureCount;
    f.addinFile = env.addinFile;
    f.engineFolder = env.engineFolder;
    std::vector<int32_t> ids;
    products.EnabledChannelIds(&ids);
    for (int32_t id : ids) {
        FinishingFacts::Channel c;
        c.id = id;
        // A channel that has no record counts as not failed.
        c.downloadFailed = map.HasRecord(id) && map.Record(id).downloadFailed != 0;
        ChannelConfig config;
        // A channel without a configuration keeps an empty folder and index name but stays in the
        // list, so it still counts.
        if (products.GetChannel(id, &config)) {
            c.folder = config.folder;
            c.indexName = config.IndexName;
        }
        f.channels.push_back(c);
    }
    f.totalEntries = map.TotalEntries();
    // Zero stands for no signature channel.
    if (const int32_t first = products.FirstSignatureChannel()) {
        f.hasSignatureChannel = true;
        f.firstSignatureEntries = map.HasRecord(first) ? map.Record(first).entryCount : 0;
    }
    return f;
}

// Returns an empty text, and leaves addin.dat untouched, when a self-update is pending, for
// product codes 406 to 408 and for a make run.
std::wstring BuildCommand(const FinishingFacts& f, IFinishingPort& port) {
    if (f.selfUpdatePending || IsCustomProduct(f.productCode) || f.make) return std::wstring();
    AddinFile addin(f.addinFile);
    addin.Number(L"common", L"autorun", f.autorun);
    addin.Number(L"common", L"IsTryPath", f.testMode);
    // A pending self-update has already returned above, so the value written here is 0.
    addin.Number(L"common", L"updateself", f.selfUpdatePending ? 1 : 0);
    addin.Number(L"common", L"UpdateFileStatus", f.updateFileStatus);

    std::wstring command = L" -zellive -f " + PathArgument(f.addinFile) + L" -hotfix -infoc";
    // The temporary folder may be cleaned only when nothing in it is needed for another try. With
    // three files applied and applySucceeded at 0 the switch is left out; with no file applied it
    // is added.
    if (f.cleanTempFolder && f.applyRan && f.reUpdateResult == 0 && (f.applySucceeded || !f.filesApplied)) {
        command += L" -cleantemp";
        port.LogText(1327);
    }
    // One failed download leaves out the whole section, not just that channel's pair. Two channels
    // give a count of 2 and the keys src0, dst0, src1 and dst1.
    if (f.applyRan && !AnyDownloadFailed(f)) {
        addin.Number(L"backupindex", L"enable", 1);
        addin.Number(L"backupindex", L"count", static_cast<int>(f.channels.size()));
        for (size_t i = 0; i < f.channels.size(); ++i) {
            const FinishingFacts::Channel& c = f.channels[i];
            const std::wstring position = std::to_wstring(i);
            // No separator is added, so the channel's folder has to end in a backslash, and the
            // engine folder below likewise.
            addin.Text(L"backupindex", L"src" + position, c.folder + c.indexName + L".txt");
            addin.Text(L"backupindex", L"dst" + position, f.engineFolder + L"backup\\" + c.indexName + L".txt");
        }
    }
    if (f.notifyWhenFinished && f.autorun && f.applyRan && f.filesApplied && f.applySucceeded &&
        !f.signatureMergeOnly) {
        int tipTime = 10;
        std::wstring tip;
        // The tip is looked up only if files other than signatures are waiting and the gate is 1.
        // It then also raises the display time from 10 to 30.
        if (f.programUpdateGate == 1 && OtherFilesPending(f)) {
            int flag = 0;
            std::wstring text;
            if (port.TipText(&flag, &text) && flag) {
                tip = text;
                tipTime = 30;
                // Reported only once the text has really been taken; a tip with a zero flag is
                // neither shown nor reported.
                port.ReportTipTaken();
            }
        }
        // With no tip and no new signatures there is nothing to tell, so the switch for the
        // closing message is left out.
        if (!tip.empty() || f.newSignatureCount > 0) {
            command += L" -popfinish";
            std::wstring version;
            if (!port.SignatureVersionText(&version)) version.clear();
            std::wstring info = LOGICAL::FormatOne(port.Text(1333), version);
            // The count is mentioned from 10 upwards; with 9 new signatures the text gives the
            // version alone.
            if (f.newSignatureCount > 9)
                info += LOGICAL::FormatOne(port.Text(1285), std::to_wstring(f.newSignatureCount));
            addin.Text(L"pop", L"virusinfostat", info);
            // Written even when empty, so that a tip from an earlier run does not stay in the
            // file.
            addin.Text(L"pop", L"mirrow", tip);
            addin.Number(L"pop", L"updateTiptime", tipTime);
        }
    }
    return command;
}

std::wstring BuildCommandForRun() {
    EnginePort port;
    return BuildCommand(Gather(), port);
}

bool StartHelper(const std::wstring& engineFolder, const std::wstring& command) {
    const std::wstring program = engineFolder + L"zeladdin.exe";
    // Both tests come before the start, since with an empty folder the bare program name would be
    // looked up in the current directory.
    if (engineFolder.empty() || !Zel::IsExistingFile(program)) return false;
    // RunProcess puts one blank between the quoted program and the parameters.
    const std::wstring parameters = !command.empty() && command[0] == L' ' ? command.substr(1) : command;
    return Zel::RunProcess(false, program.c_str(), parameters.c_str(), false, nullptr) == 0;
}

}  // namespace FinishingWork
}  // namespace ZELUP
