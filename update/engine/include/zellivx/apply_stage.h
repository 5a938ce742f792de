// The apply stage, the work of UpdateFiles: puts the files that the download left in the
// update folder in place of the installed ones (ApplyContext), defers what is held, runs the
// re-update pass and reports how the run ended (RunResults). One object per session; its
// routines run on the stage's thread, FlashPrograms on the caller's.
#pragma once

#include "zellivx/apply_context.h"
#include "zellivx/environment.h"
#include "zellivx/results.h"
#include "zellivx/reupdate_pass.h"
#include "zellivx/self_update_writer.h"
#include "zellivx/state_map.h"
#include "zellivx/update_record.h"

namespace ZELUP {
namespace LOGICAL {

class ApplyStage {
public:
    // Null actions: the real machine (tests put a double in for the program stopper).
    explicit ApplyStage(IStopperActions* actions = nullptr);

    bool Prepare(IKUpdateCallBack* callback, ChannelStateMap* map);
    bool HasWork();
    bool Apply();
    bool Finish();
    bool CleanUp();
    bool ReUpdate(int mode);
    void FlashPrograms() { pass_.Stopper().Flash(); }
    bool CheckRestart(int flag);

    // The work flags of the last HasWork.
    bool restartNeeded = false;
    bool groupsPresent = false;
    bool downloadFailed = false;
    bool filesToApply = false;

    ApplyContext& Context() { return context_; }
    ReUpdatePass& Pass() { return pass_; }
    SelfUpdateWriter& SelfUpdate() { return self_; }
    // A record of the caller's in place of the process-wide one (tests); null: GetUpdateRecord.
    void UseRecord(KUpdateRecord2* record) { ownRecord_ = record; }

private:
    class Port;
    void Pause();
    void Send(int32_t code, UpdateEventData* data);
    bool ApplyChannels(ApplyMode mode);
    bool HandOffSelfUpdate();

    UpdateEnvironment& env_;
    ChannelStateMap* map_ = nullptr;
    IKUpdateCallBack* callback_ = nullptr;
    ApplyContext context_;
    ReUpdatePass pass_;
    SelfUpdateWriter self_;
    KUpdateRecord2* record_ = nullptr;
    KUpdateRecord2* ownRecord_ = nullptr;
};

}  // namespace LOGICAL
}  // namespace ZELUP
