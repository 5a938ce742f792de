// The stages of an update run: check, download, apply and the re-update pass. They run one
// after the other on the caller's worker thread; the only cross-thread input is the
// download thread's stop event.
#include <windows.h>

#include <vector>

#include "zel/paths.h"
#include "zel/system.h"
#include "zellivx/apply_stage.h"
#include "zellivx/copy_tasks.h"
#include "zellivx/products.h"
#include "zellivx/run_progress.h"
#include "zellivx/run_statistics.h"
#include "zellivx/servers.h"
#include "zellivx/session.h"
#include "zellivx/session_log.h"
#include "zellivx/state_map.h"
#include "zellivx/version_check.h"

namespace ZELUP {

namespace {
constexpr wchar_t kUpdateKey[] = L"SOFTWARE\\Quorvane\\zelcommon\\Update";
constexpr wchar_t kInternetSettings[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

// Codes 406 to 408, both ends included, take a shorter route: CheckUpdate skips the version check
// and the rollout gate for them, and DownloadFiles skips the pre-download step.
bool IsCustomProduct(int code) { return code >= 406 && code <= 408; }

// Every failure yields the fallback: a missing key, a missing value, data longer than four bytes
// or another type. The assignment after a failed query matters because a short value of the wrong
// type may already have overwritten the variable.
DWORD ReadDword(HKEY root, const wchar_t* path, const wchar_t* name, DWORD fallback) {
    HKEY key = nullptr;
    DWORD value = fallback, size = sizeof(value), type = 0;
    if (RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return fallback;
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) != ERROR_SUCCESS ||
        type != REG_DWORD)
        value = fallback;
    RegCloseKey(key);
    return value;
}

// A missing file, section or key gives an empty string, which Find treats as not set. Text beyond
// 259 characters is cut to fit the buffer.
std::wstring ProfileText(const std::wstring& path, const wchar_t* section, const std::wstring& key) {
    wchar_t buffer[260] = {};
    GetPrivateProfileStringW(section, key.c_str(), L"", buffer, 260, path.c_str());
    return buffer;
}

// Letters come out in ascending order, so the searches in Find settle on the lowest matching
// drive. Removable, network and optical drives are left out.
std::vector<wchar_t> FixedDrives() {
    std::vector<wchar_t> out;
    for (wchar_t letter = L'A'; letter <= L'Z'; ++letter) {
        wchar_t root[4] = {letter, L':', L'\\', 0};
        if (GetDriveTypeW(root) == DRIVE_FIXED) out.push_back(letter);
    }
    return out;
}

std::wstring OnDrive(wchar_t drive, const std::wstring& rest) {
    std::wstring path(1, drive);
    path += L":\\";
    return path + rest;
}

// The part must be lower case and not empty: only the text is lowered, and an empty part would
// match at offset 0 for ever. The search restarts after each erase, so "D:\Suite\Update\" without
// "update\" becomes "D:\Suite\". The offset fits the original text only as long as lowering keeps
// the length.
std::wstring RemoveAllNoCase(std::wstring text, const std::wstring& part) {
    for (;;) {
        std::wstring lower = Zel::AsciiLower(text);
        size_t at = lower.find(part);
        if (at == std::wstring::npos) return text;
        text.erase(at, part.size());
    }
}
}  // namespace

// The synchronised mode's finder: another local installation named by a drive root's
// "zelinstall.dat".
struct WinSynSource {
    std::wstring localUpdateFolder;
    std::wstring installFolder;
    std::wstring markerPath;
    struct Product {
        std::wstring key;
        std::wstring folder;
        bool found = false;
    };
    std::vector<Product> products;
    bool found = false;

    // Works in two passes: it first fixes installFolder and markerPath from the first marker that
    // leads to an engine, then looks up each valid product in that same marker. It expects a fresh
    // object, since a leftover installFolder would pass for a hit. The result is true once at
    // least one product is located.
    bool Find(const std::wstring& engineFolder) {
        std::vector<wchar_t> drives = FixedDrives();
        for (wchar_t d : drives) {
            std::wstring marker = OnDrive(d, L"zelinstall.dat");
            if (!Zel::IsExistingFile(marker)) continue;
            std::wstring value = ProfileText(marker, L"zelinstall", L"Update");
            if (value.empty()) continue;
            // The marker's value carries no drive letter, so it is tried on each fixed drive.
            // "Suite\Update" on D gives the folder "D:\Suite\Update\" and the test file
            // "D:\Suite\zellivx.dll"; installFolder keeps the update part.
            for (wchar_t e : drives) {
                std::wstring folder = OnDrive(e, value);
                Zel::EnsureTrailingBackslash(&folder);
                std::wstring engine = RemoveAllNoCase(folder, L"update\\") + L"zellivx.dll";
                if (!Zel::IsExistingFile(engine)) continue;
                installFolder = folder;
                markerPath = marker;
                break;
            }
            if (!installFolder.empty()) break;
        }
        if (installFolder.empty()) return false;
        localUpdateFolder = engineFolder + L"update\\";
        std::vector<ProductRecord> valid;
        Products().ValidProducts(&valid);
        for (const ProductRecord& p : valid) {
            Product product;
            product.key = p.ProductName;
            std::wstring value = ProfileText(markerPath, L"zelinstall", p.ProductName);
            if (!value.empty())
                for (wchar_t d : drives) {
                    std::wstring folder = OnDrive(d, value);
                    Zel::EnsureTrailingBackslash(&folder);
                    // A folder counts only if the product's .kid file is in it; the first drive
                    // that has one ends the search for this product.
                    if (Zel::IsExistingFile(folder + p.ProgramName + L".kid")) {
                        product.found = true;
                        product.folder = folder;
                        found = true;
                        break;
                    }
                }
            // Products that were not located are stored too, with found still false, so a reader
            // of the list must test found before using folder.
            products.push_back(product);
        }
        return found;
    }
};

void UpdateSession::Notify(int code) {
    if (!notify_) return;
    UpdateEventData data{0, nullptr, 0};
    notify_->OnNotify(code, &data);
}

// The number lives in this stack frame, so a receiver that needs it later must copy it before
// OnNotify returns.
void UpdateSession::NotifyProgress(int code, int percent) {
    if (!notify_) return;
    EventNumber value{9, static_cast<double>(percent)};
    UpdateEventData data{9, &value, static_cast<int32_t>(sizeof(value))};
    notify_->OnNotify(code, &data);
}

// Channel 0 alone decides, and it needs both an entry and a raised needsUpdate flag. While this
// holds, the stages hold back product work such as the signature merge and the custom report.
bool UpdateSession::SelfUpdatePending() { return StateMap().HasUpdates(0) != 0; }

void UpdateSession::ProxyStep() {
    SessionLog::LogText(1316);
    if (env_->proxy.use) {
        // Method 1 follows the browser's setting. If that is off or cannot be read, the proxy is
        // switched off in env_ itself, so the change outlasts this step.
        if (env_->proxy.method == 1) {
            env_->proxy.browserEnable = ReadDword(HKEY_CURRENT_USER, kInternetSettings, L"ProxyEnable", 0);
            if (env_->proxy.browserEnable) {
                SessionLog::LogText(1287);
            } else {
                env_->proxy.use = 0;
                env_->proxy.method = 0;
            }
        } else if (env_->proxy.method == 2) {
            SessionLog::LogText(1274);
        }
    }
    // Called with the proxy off as well, so that settings cleared above also reach the index stage
    // before it downloads.
    indexStage_->ReapplyProxy();
}

void UpdateSession::ChooseServers() {
    std::wstring test;
    if (env_->testMode) test = env_->testAddress.empty() ? L"tryout" : env_->testAddress;
    // The configured count is loaded before the query, so it stands if the component writes
    // nothing.
    int32_t tryCount = DatSettings().tryCount;
    VersionCheckComponent::Instance().Query(6, &tryCount);
    Servers().Fill(test, tryCount);
}

// Success with a pending self-update drops the entries of the other enabled channels, leaving
// channel 0 to go through the later stages first. Failure empties all enabled channels, so nothing
// half analysed stays queued.
bool UpdateSession::Analyse() {
    if (indexStage_->AnalyzeAll()) {
        if (SelfUpdatePending()) {
            StateMap().ResetProducts(Products());
            if (notify_) {
                UpdateEventData data{0, nullptr, 0};
                notify_->OnSetting(9, &data);
            }
        }
        return true;
    }
    // Only the first failure of a run is recorded; later ones leave the stage number alone.
    // DownloadFiles does no work once it is nonzero.
    if (env_->failureStage == 0) env_->failureStage = 5;
    StateMap().ResetAll(Products());
    if (UpdateCounters* counters = Counters()) counters->ResetCounts();
    Notify(10);
    return false;
}

// True means carry on, which is also the answer when the question does not apply. A missing
// AutoUpdateSolution value reads as 0, so the question is put only where the value is exactly 1.
bool UpdateSession::DownloadQuestion() {
    bool applies = env_->updateMethod == 0 && StateMap().TotalEntries() > 0 && DatSettings().enableQuestionPop &&
                   !SelfUpdatePending() && env_->autorun &&
                   ReadDword(HKEY_CURRENT_USER, kUpdateKey, L"AutoUpdateSolution", 0) == 1;
    if (!applies) return true;
    SessionLog::LogText(1308);
    std::wstring program = env_->engineFolder + L"zeladdin.exe";
    DWORD exitCode = 0;
    DWORD started = Zel::RunProcess(true, program.c_str(), L"-zellive -popdownfile", true, &exitCode);
    // A failed launch counts as a refusal. Only a started program that ends with a nonzero exit
    // code lets the download go ahead.
    if (started != 0 || exitCode == 0) {
        SessionLog::LogText(1319);
        if (env_->failureStage == 0) env_->failureStage = 3;
        Notify(25);
        return false;
    }
    return true;
}

// The order matters: proxy settings come before the version check, servers are chosen only once
// the check allows the run, and the gate must be known before channels are marked as skipped.
bool UpdateSession::FullCheck() {
    ProxyStep();
    VersionCheckComponent& component = VersionCheckComponent::Instance();
    component.Load();
    RunProgress& progress = RunProgress::Instance();
    NotifyProgress(3, progress.Advance(1, 2));
    int enabled = 0, allowed = 0;
    bool checked = component.CheckVersion(&enabled, &allowed) != 0;
    if (checked) {
        NotifyProgress(5, progress.Advance(1, 2));
    } else {
        SessionLog::LogText(1283);
        if (env_->failureStage == 0) env_->failureStage = 2;
        Notify(4);
    }
    int32_t force = 0;
    if (component.Query(7, &force) && force) indexStage_->SetForceCrc(1);
    // A check that succeeds but does not allow the update ends here without setting a failure
    // stage.
    if (!checked || !allowed) return false;

    ChooseServers();
    // Signature-only runs close the gate for program updates and take precedence over policy,
    // which opens it. Only when neither applies does the rollout threshold decide.
    if (env_->signatureMergeOnly) {
        env_->programUpdateGate = 0;
        SessionLog::LogText(1335);
    } else if (env_->policy) {
        env_->programUpdateGate = 1;
        SessionLog::LogText(1339);
    } else {
        env_->programUpdateGate = indexStage_->RolloutGate(env_->rolloutThreshold);
    }
    indexStage_->MarkSkipped(env_->programUpdateGate);
    indexStage_->DownloadIndexes();
    if (!Analyse()) return false;
    return DownloadQuestion();
}

// Method 1 reads the given folder, while method 3 first copies channels from another local
// installation. Both redirect the channels before Analyse, which then works on the folder's
// contents.
bool UpdateSession::LanCheck() {
    ProductList& products = Products();
    if (env_->updateMethod == 1) {
        SessionLog::LogText(1317);
        SessionLog::LogTextFormat(1318, env_->lanFolder.c_str());
        products.PointChannelsToFolder(env_->lanFolder);
    } else if (env_->updateMethod == 3) {
        WinSynSource source;
        if (!source.Find(env_->engineFolder)) {
            if (env_->failureStage == 0) env_->failureStage = 8;
            Notify(32);
            return false;
        }
        // A continued run skips the copying and uses what the local update folder already holds.
        if (!env_->continueFlag) {
            for (const auto& [id, c] : products.Channels()) {
                if (id == 0 || !c.enabled || c.skipped) continue;
                for (const auto& p : source.products) {
                    if (!p.found || _wcsicmp(p.key.c_str(), c.ProductName.c_str()) != 0) continue;
                    // With installFolder "D:\Suite\Update\" and the product name "AV", the source
                    // is "D:\Suite\Update\AV\".
                    std::wstring from = source.installFolder + c.ProductName + L"\\";
                    std::wstring to = source.localUpdateFolder + c.ProductName + L"\\";
                    CopyContext copy;
                    CopyChannel(to, c.IndexName, &copy, id, p.folder, from, notify_);
                }
            }
        }
        // From here on lanFolder means the local copy, replacing whatever folder was set before.
        env_->lanFolder = source.localUpdateFolder;
        products.PointChannelsToFolder(env_->lanFolder);
    }
    return Analyse();
}

void UpdateSession::CustomReport() {
    if (!notify_) return;
    std::vector<int32_t> ids;
    Products().EnabledChannelIds(&ids);
    for (int32_t id : ids) {
        if (!StateMap().HasUpdates(id)) continue;
        EventChannelReport record{};
        record.tag = 11;
        record.channel = static_cast<uint32_t>(id);
        const std::wstring& name = StateMap().Record(id).name;
        // wcsncpy adds no terminator to a name of 127 characters or more, so the zeroed record has
        // to supply it.
        wcsncpy(record.name, name.c_str(), 127);
        record.pendingSize = static_cast<int32_t>(sizeof(record));
        UpdateEventData data{11, &record, static_cast<int32_t>(sizeof(record))};
        notify_->OnNotify(22, &data);
    }
}

// Code 9 is sent only in a configured session, but code 11 closes each call, so a listener can
// rely on it as the end mark.
bool UpdateSession::CheckUpdate() {
    bool result = false;
    if (configured_) {
        checkThread_ = GetCurrentThreadId();
        Notify(9);
        if (env_->updateMethod != 0) {
            result = LanCheck();
        } else {
            if (!IsCustomProduct(Selection().productCode)) {
                result = FullCheck();
            } else {
                ProxyStep();
                ChooseServers();
                indexStage_->DownloadIndexes();
                result = Analyse();
            }
            if (result && env_->updateMode == 1 && !SelfUpdatePending()) CustomReport();
        }
    }
    Notify(11);
    return result;
}

// An answer of 0 makes the caller report failure. A refusal through allow is separate: it can
// empty the channels and set the failure stage while the returned answer is still 1.
int UpdateSession::PreDownloadStep() {
    RunProgress& progress = RunProgress::Instance();
    int first = progress.Advance(4, 2);
    NotifyProgress(6, first);
    int answer = 1;
    VersionCheckComponent& component = VersionCheckComponent::Instance();
    component.RunPreDownload(&answer, env_->omitIndex);
    int allow = component.PreDownloadAllowed();  // 1 when the component was not asked
    if (answer == 1 && !allow && env_->autorun && !env_->signatureMergeOnly) {
        if (env_->failureStage == 0) env_->failureStage = 1;
        StateMap().ResetAll(Products());
        if (UpdateCounters* counters = Counters()) counters->ResetCounts();
    }
    if (answer == 0) {
        // Channel 0 is spared, so a self-update can still be downloaded after the answer 0.
        StateMap().ResetProducts(Products());
        if (StateMap().TotalEntries() < 1) SessionLog::LogText(1238);
    }
    if (!allow) {
        RunStatistics::Add(L"UP_BwErr", 1);
        NotifyProgress(7, first);
    } else {
        NotifyProgress(8, progress.Advance(4, 2));
    }
    return answer;
}

bool UpdateSession::DownloadFiles() {
    if (!configured_) return false;
    DWORD self = GetCurrentThreadId();
    downloadThread_ = self;
    Notify(12);
    // An earlier failure skips all the work, yet codes 12 and 14 are still sent.
    bool result = env_->failureStage == 0;
    if (result) {
        // Stop events are keyed by thread id; this one is set up before the transfer so that the
        // check after the download asks about the same thread.
        StopEvents::FindOrCreate(self);
        LOGICAL::PrepareTransfer(&Products(), self, transfer_.get(), download_);
        if (!env_->skipPreDownload && !IsCustomProduct(Selection().productCode) && env_->updateMethod == 0 &&
            PreDownloadStep() == 0)
            result = false;
        if (env_->updateMethod == 0) {
            LOGICAL::AnnounceFiles(transfer_.get());
            // Not tied to result: entries left in channel 0 after a pre-download answer of 0 are
            // still fetched.
            if (StateMap().TotalEntries() > 0) {
                Notify(13);
                LOGICAL::DownloadAllFiles(transfer_.get());
                // A stop leaves at once, before the signature merge and the component's closing
                // calls.
                if (StopEvents::IsStopRequested(self)) return false;
            }
            if (!SelfUpdatePending()) indexStage_->MergeSignatures();
            if (!SelfUpdatePending()) VersionCheckComponent::Instance().DownloadEnded();
        }
        VersionCheckComponent& component = VersionCheckComponent::Instance();
        if (result && component.RunFlag()) component.FinishRun();
    }
    Notify(14);
    return result;
}

// Needs applyRan, so UpdateFiles sets it first. A run with nothing to apply is still reported,
// with c at 0, whereas a fresh run that applied files is reported only if it succeeded.
void UpdateSession::ReportOutcome() {
    if (SelfUpdatePending() || !env_->applyRan) return;
    int a = 1, b = 0, c = 0;
    if (env_->filesApplied && !env_->continueFlag) {
        if (!env_->applySucceeded) return;
        // A channel id of 0 means there is no signature channel, so c stays 0.
        int32_t first = Products().FirstSignatureChannel();
        c = first && StateMap().Record(first).entryCount > 0 ? 1 : 0;
    }
    if (env_->programUpdateGate != 1) a = b = 0;
    VersionCheckComponent::Instance().Notify(a, b, c);
}

// True says only that the session was configured and the stage ran; whether the files went in is
// told by applySucceeded. The outcome is reported before CleanUp, while the stage's results are
// still in place.
bool UpdateSession::UpdateFiles() {
    bool result = false;
    if (configured_) {
        updateThread_ = GetCurrentThreadId();
        Notify(15);
        LOGICAL::ApplyStage& stage = *applyStage_;
        stage.Prepare(update_, &StateMap());
        if (stage.HasWork()) {
            env_->filesApplied = 1;
            stage.Apply();
        } else {
            env_->filesApplied = 0;
        }
        stage.Finish();
        Notify(16);
        env_->applyRan = 1;
        ReportOutcome();
        stage.CleanUp();
        result = true;
    }
    if (SelfUpdatePending() && env_->applySucceeded && notify_) {
        std::wstring folder = Products().UpdateFolder();
        // The event points into the local string, so the text is valid only during the call.
        EventText value{8, folder.c_str()};
        UpdateEventData data{8, &value, static_cast<int32_t>(sizeof(value))};
        notify_->OnNotify(26, &data);
    } else if (env_->autorun) {
        Notify(25);
    }
    return result;
}

// Runs the same Prepare and CleanUp pair as UpdateFiles, but sends no events itself and returns
// true whatever the pass achieved.
bool UpdateSession::ReUpdate(int mode) {
    if (!configured_) return false;
    reUpdateThread_ = GetCurrentThreadId();
    LOGICAL::ApplyStage& stage = *applyStage_;
    stage.Prepare(update_, &StateMap());
    stage.ReUpdate(mode);
    stage.CheckRestart(0);
    stage.CleanUp();
    return true;
}

}  // namespace ZELUP
