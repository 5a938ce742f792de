// The per-file routines of the apply stage: one entry of a channel's update list put in place
// now, swapped in, or left as a numbered copy that the system moves over the destination at
// the next restart, each recorded in the update record for the re-update pass. Runs on the
// stage's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "zellivx/index_entry.h"
#include "zellivx/update_record.h"
#include "zellivx/zellive.h"

namespace ZELUP {
namespace LOGICAL {

struct ApplyGroup {
    int32_t number = 0;
    int32_t allReady = 1;
    int32_t lockedCount = 0;
};
constexpr int kApplyGroups = 10;

enum ApplyMode { kRestartMode = 1, kGroupMode = 2, kDirectMode = 3 };

class ApplyContext {
public:
    ApplyContext();

    // Binding for one stage (Prepare) and its end (CleanUp).
    void Bind(IKUpdateCallBack* callback, IUpdateRecord* record, const std::wstring& systemFolder);
    void Unbind();
    bool Ready() const { return ready_; }

    // Readiness check of one entry (HasWork): clears the needs-update flag of an entry whose
    // ready file is not there or does not match its "C", and marks its group.
    void CheckReadiness(IndexEntry* entry);

    bool ApplyFileNow(IndexEntry* entry);
    bool ApplyGroupedFile(IndexEntry* entry);
    bool ApplyFileAtRestart(IndexEntry* entry);
    bool ApplyEntry(ApplyMode mode, bool signatureChannel, IndexEntry* entry);

    bool restart = false;
    bool failure = false;
    bool restartMode = false;
    ApplyGroup groups[kApplyGroups];

    // Text numbers written to the session log with up to two arguments (tests journal them).
    std::function<void(int id, const std::wstring& a, const std::wstring& b)> logText;
    // One pause between copy attempts.
    std::function<void()> pause;
    // A file counted done for its channel.
    std::function<void(int32_t channel)> countDone;

private:
    bool ReplaceFile(IndexEntry* entry, bool locked);
    bool CopyToSystemFolder(IndexEntry* entry);
    bool CopyWithRetry(IndexEntry* entry);
    bool DeferFile(IndexEntry* entry);
    bool ScheduleFile(IndexEntry* entry);
    bool SwapFile(IndexEntry* entry);
    bool ReadyMatches(const IndexEntry* entry);
    void RecordDeferred(const IndexEntry* entry, uint32_t flags);
    void RecordReplace(const IndexEntry* entry, uint32_t flags, bool pending, const std::wstring& source);
    // Marks the destination's pending item done, in whichever list holds it.
    void RecordDone(const IndexEntry* entry, uint32_t flags);
    uint32_t FlagsOf(const IndexEntry* entry) const;
    ApplyGroup* GroupOf(const IndexEntry* entry);
    void Send(int32_t code);
    void Log(int id, const std::wstring& a = std::wstring(), const std::wstring& b = std::wstring());

    std::wstring systemFolder_;
    IKUpdateCallBack* callback_ = nullptr;
    IUpdateRecord* record_ = nullptr;
    bool ready_ = false;
};

}  // namespace LOGICAL
}  // namespace ZELUP
