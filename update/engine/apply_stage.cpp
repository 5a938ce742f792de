/*
 * Runs the applying stage of an update, from collecting what the channels need to reporting the
 * result. Prepare binds the record and callback, HasWork sets the flags and checks the ready
 * files, Apply picks its mode from those flags, and Finish turns them into results before CleanUp
 * releases the record. Single files are the work of the shared context, while the pass deals with
 * recorded items and may change the context's restart and failure flags. An update of channel 0 is
 * handed off instead of being applied with the others.
 */
#include "zellivx/apply_stage.h"

#include <windows.h>

#include <vector>

#include "zel/clock.h"
#include "zellivx/apply_files.h"
#include "zellivx/products.h"
#include "zellivx/registry_settings.h"
#include "zellivx/run_statistics.h"
#include "zellivx/session_log.h"
#include "zellivx/signature_merge.h"
#include "zellivx/text_library.h"
#include "zellivx/version_check.h"

namespace ZELUP {
namespace LOGICAL {

namespace {
constexpr int32_t kOwnChannel = 0;
constexpr int kNoRestartProduct = 406;

// Swaps the arguments: this signature has the source first, while ReplaceLater takes the
// destination first.
int ReplaceLaterPair(const std::wstring& source, const std::wstring& target, void*) {
    return ReplaceLater(target, source) ? 1 : 0;
}

// GetSystemDirectoryW returns 0 on failure and the needed size when the buffer is too small, so
// both cases give an empty path.
std::wstring SystemFolder() {
    wchar_t buffer[MAX_PATH + 1] = {};
    const UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
    return n > 0 && n < MAX_PATH ? std::wstring(buffer, n) : std::wstring();
}
}  // namespace

// What the results touch, on the engine's own services.
class ApplyStage::Port : public IResultsPort {
public:
    explicit Port(ApplyStage& stage) : stage_(stage) {}
    void Event(int32_t code, UpdateEventData* data) override { stage_.Send(code, data); }
    std::wstring Text(int id) override {
        std::wstring text;
        SessionLog::GetText(id, &text);
        return text;
    }
    void Log(const std::wstring& text) override { SessionLog::LogLine(text.c_str()); }
    void AddStatistic(const wchar_t* name) override { RunStatistics::Add(name, 1); }
    void SetPolicyMark() override { RegistrySettings::WritePolicyMark(stage_.env_); }
    bool CopyResourceLists(bool replaceLater, bool* restart) override {
        return Resources().Copy(replaceLater, ReplaceLaterPair, nullptr, restart) != 0;
    }
    bool CheckRestart(bool reported) override { return stage_.CheckRestart(reported ? 1 : 0); }
    int32_t FirstSignatureChannel() override { return Products().FirstSignatureChannel(); }
    bool SignatureVersionText(std::wstring* text) override { return LOGICAL::SignatureVersionText(text); }
    bool WillUpdateCleanly(int32_t channel) override {
        return stage_.map_ && stage_.map_->WillUpdateCleanly(channel) != 0;
    }
    int32_t SignatureCountStep() override { return RegistrySettings::SignatureCountStep(1); }
    void LogSummary() override {
        std::wstring summary;
        if (UpdateCounters* counters = Counters()) counters->Summary(Products(), &summary);
        if (!summary.empty()) SessionLog::LogLine(summary.c_str());
    }
    void VersionCheckNotify() override { VersionCheckComponent::Instance().Notify(0, 1, 0); }

private:
    // Borrowed: Finish builds the port on its stack, so it does not outlive the stage.
    ApplyStage& stage_;
};

ApplyStage::ApplyStage(IStopperActions* actions) : env_(Environment()), pass_(nullptr, actions) {}

void ApplyStage::Pause() { Zel::Sleep(EnvironmentWork::WaitTime(Zel::GetClockTickMs(), env_.autorun, env_.sleepEnabled)); }

// Null data is replaced by an empty record, so the callback gets a valid pointer either way.
void ApplyStage::Send(int32_t code, UpdateEventData* data) {
    if (!callback_) return;
    UpdateEventData empty{0, nullptr, 0};
    callback_->OnUpdateEvent(code, data ? data : &empty);
}

// Returns true even without a map or record; HasWork and ApplyChannels test for what they need. A
// context that is already bound is left as it is, so CleanUp must come before a Prepare with
// another callback.
bool ApplyStage::Prepare(IKUpdateCallBack* callback, ChannelStateMap* map) {
    Pause();
    callback_ = callback;
    map_ = map;
    restartNeeded = groupsPresent = downloadFailed = filesToApply = false;
    record_ = ownRecord_ ? ownRecord_ : GetUpdateRecord();
    if (record_) record_->Load();
    Pause();
    if (!context_.Ready() && map_ && record_) context_.Bind(callback_, record_, SystemFolder());
    if (record_) {
        pass_.SetRecord(record_);
        pass_.SetCallBack(callback_);
        pass_.Stopper().LoadTable(DatSettings().text);
    }
    Pause();
    return true;
}

// True only when there are files to apply and no enabled channel had a failed download, so one
// failed download holds back the whole run. One event tells the outcome: 9 for an update of
// channel 0, 0 with the number of entries for other files, 2 after a failed download, 3 when there
// is nothing to apply.
bool ApplyStage::HasWork() {
    if (env_.failureStage != 0 || !map_) return false;
    GroupFileSet::Activate();
    Resources().Prepare();
    std::vector<int32_t> ids;
    Products().EnabledChannelIds(&ids);
    for (int32_t id : ids) {
        UPDATE_DATA_CHANNEL& r = map_->Record(id);
        // For product 406 the flag is forced to false whatever the channels say, so Apply does not
        // choose restart mode for it.
        restartNeeded = Selection().productCode == kNoRestartProduct ? false : (restartNeeded || r.reboot);
        groupsPresent = groupsPresent || r.nuaSeen;
        downloadFailed = downloadFailed || r.downloadFailed;
        filesToApply = filesToApply || map_->HasUpdates(id);
    }
    if (context_.Ready()) {
        // Must be set before the loop, because CheckReadiness reads it to decide whether a file
        // also counts in group 9.
        context_.restartMode = restartNeeded;
        for (int32_t id : ids) {
            if (!map_->WillUpdateCleanly(id)) continue;
            for (auto& p : map_->Record(id).updateList) {
                context_.CheckReadiness(p.second);
                Resources().Sort(p.second->destinationPath, p.second->readyPath);
            }
        }
    }
    if (filesToApply && !downloadFailed) {
        if (map_->HasUpdates(kOwnChannel)) {
            Send(9, nullptr);
        } else {
            // Both the number and the event data live on the stack, so the callback has to copy
            // what it wants to keep.
            EventNumber value{9, static_cast<double>(map_->TotalEntries())};
            UpdateEventData data{9, &value, static_cast<int32_t>(sizeof value)};
            Send(0, &data);
        }
        return true;
    }
    Send(filesToApply ? 2 : 3, nullptr);
    return false;
}

// Goes through the products in order and, for each, through the channels with the same sequence. A
// channel that is skipped or would not update cleanly is left out whole. True means that the walk
// took place; failures of single files show in context_.failure.
bool ApplyStage::ApplyChannels(ApplyMode mode) {
    if (!context_.Ready() || !map_) return false;
    std::vector<ProductRecord> products;
    Products().ValidProducts(&products);
    std::vector<ChannelConfig> channels;
    Products().EnabledChannels(&channels);
    for (const ProductRecord& product : products) {
        for (const ChannelConfig& channel : channels) {
            if (channel.sequence != product.sequence) continue;
            if (channel.skipped || !map_->WillUpdateCleanly(channel.id)) continue;
            for (auto& p : map_->Record(channel.id).updateList)
                context_.ApplyEntry(mode, channel.signature != 0, p.second);
        }
    }
    return true;
}

bool ApplyStage::Apply() {
    if (map_ && map_->HasUpdates(kOwnChannel)) return HandOffSelfUpdate();
    // Restart work outranks groups: with both flags set, files are not judged by group.
    const ApplyMode mode = restartNeeded ? kRestartMode : groupsPresent ? kGroupMode : kDirectMode;
    // The pass clears the failure flag when it leaves nothing pending. A file that this run
    // could not replace (not ready, or its deferral failed) was never recorded, so the pass
    // cannot have finished it: that failure stays this run's, and the run is not reported as
    // a success.
    const bool earlier = context_.failure;
    context_.failure = false;
    const bool result = ApplyChannels(mode);
    const bool failedNow = context_.failure;
    // The pass starts from the older flag and may clear it. If that was false and a file failed
    // now, the pass sees false and the flag is raised again afterwards; if it was true and this
    // run had no failure, the answer of the pass stands.
    context_.failure = earlier;
    ReUpdate(0);
    if (failedNow) context_.failure = true;
    return result;
}

bool ApplyStage::HandOffSelfUpdate() {
    std::wstring folder = Products().UpdateFolder();
    if (!folder.empty() && folder.back() != L'\\') folder += L'\\';
    self_.SetFolder(folder);
    self_.failed = false;  // a flag of an earlier run of this session does not fail this one
    const int written = self_.WriteSelfUpdate(map_);
    // A raised failed flag marks the run as failed even when something was written, and the method
    // then still returns true.
    if (!written || self_.failed) context_.failure = true;
    return written != 0;
}

// Has to run before CleanUp, since the restart check made through the port uses the record and
// callback held by the pass.
bool ApplyStage::Finish() {
    RunOutcome o;
    o.selfUpdatePending = map_ && map_->HasUpdates(kOwnChannel);
    o.filesToApply = filesToApply;
    o.downloadFailed = downloadFailed;
    o.fileFailure = context_.failure;
    o.restartWork = restartNeeded;
    o.failureStage = env_.failureStage;
    o.updateMethod = env_.updateMethod;
    o.autorun = env_.autorun;
    o.indexLastError = env_.lastIndexError;
    o.transferLastError = env_.lastFileError;
    Port port(*this);
    RunResults results(port);
    RunResult r;
    // The count goes in and comes back, so a value already in the environment is carried on when
    // the results leave it unchanged.
    r.newSignatureCount = env_.newSignatureCount;
    results.Finish(o, &r);
    env_.applySucceeded = r.applySucceeded;
    env_.updateFileStatus = r.updateFileStatus;
    env_.newSignatureCount = r.newSignatureCount;
    return true;
}

// The pass works on copies of the two flags, and both are written back afterwards, so it can clear
// them as well as set them. Its outcome is kept in reUpdateResult; the return value says nothing
// about it.
bool ApplyStage::ReUpdate(int mode) {
    ApplyFlags flags{context_.restart, context_.failure};
    int result = 0;
    pass_.ReUpdate(mode, &flags, &result);
    context_.restart = flags.restart;
    context_.failure = flags.failure;
    env_.reUpdateResult = result;
    return true;
}

bool ApplyStage::CheckRestart(int flag) {
    return pass_.CheckRestart(flag, context_.restart, env_.autorun != 0, DatSettings().rebootTimeSpan);
}

// The context and the pass let go of the record before it is unloaded, so neither still points to
// it afterwards.
bool ApplyStage::CleanUp() {
    Pause();
    context_.Unbind();
    pass_.SetCallBack(nullptr);
    pass_.SetRecord(nullptr);
    if (record_) record_->Unload();
    record_ = nullptr;
    Pause();
    return true;
}

}  // namespace LOGICAL
}  // namespace ZELUP
