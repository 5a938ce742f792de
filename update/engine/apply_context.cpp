/*
 * Puts ready files in place of installed ones, one entry at a time, and records the outcome.
 * ApplyEntry chooses by mode whether a file is replaced at once, together with its group, or at
 * the restart; the work then goes through ReplaceFile or DeferFile, which report through the
 * shared flags restart and failure. CheckReadiness has to run over the entries beforehand, because
 * the later steps rely on its verdict in needsUpdate and on the group counts. Without a loaded
 * record the files are still handled and just the recording is left out.
 */
#include "zellivx/apply_context.h"

#include <windows.h>

#include "zel/clock.h"
#include "zel/paths.h"
#include "zellivx/apply_files.h"
#include "zellivx/environment.h"
#include "zellivx/index_file.h"
#include "zellivx/session_log.h"
#include "zellivx/state_map.h"

namespace ZELUP {
namespace LOGICAL {

namespace {
constexpr int kCopyAttempts = 3;

bool IsPlainExisting(const std::wstring& path) {
    const DWORD a = GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}
}  // namespace

// Fills the three hooks with the engine's own log, sleep and counters. Their callers test a hook
// before using it, so one set to empty is simply skipped.
ApplyContext::ApplyContext() {
    for (int i = 0; i < kApplyGroups; ++i) groups[i].number = i;
    logText = [](int id, const std::wstring& a, const std::wstring& b) {
        SessionLog::LogTextFormat(id, a.c_str(), b.c_str());
    };
    pause = [] {
        UpdateEnvironment& env = Environment();
        Zel::Sleep(EnvironmentWork::WaitTime(Zel::GetClockTickMs(), env.autorun, env.sleepEnabled));
    };
    countDone = [](int32_t channel) {
        if (UpdateCounters* counters = Counters()) counters->CountDone(channel);
    };
}

// Unbind merely clears the two pointers, so callback and record must stay alive until then. The
// trailing backslash lets CopyToSystemFolder append a bare file name.
void ApplyContext::Bind(IKUpdateCallBack* callback, IUpdateRecord* record, const std::wstring& systemFolder) {
    callback_ = callback;
    record_ = record;
    systemFolder_ = systemFolder;
    Zel::EnsureTrailingBackslash(&systemFolder_);
    ready_ = true;
}

// Just the binding ends here: restart, failure and the group counts keep their values for a caller
// that reads them later.
void ApplyContext::Unbind() {
    callback_ = nullptr;
    record_ = nullptr;
    ready_ = false;
}

void ApplyContext::Send(int32_t code) {
    if (!callback_) return;
    UpdateEventData data{0, nullptr, 0};
    callback_->OnUpdateEvent(code, &data);
}

void ApplyContext::Log(int id, const std::wstring& a, const std::wstring& b) {
    if (logText) logText(id, a, b);
}

// Numbers outside 1 to 9 give null, which ApplyGroupedFile takes as a file judged on its own.
ApplyGroup* ApplyContext::GroupOf(const IndexEntry* entry) {
    return entry->NUA >= 1 && entry->NUA <= 9 ? &groups[entry->NUA] : nullptr;
}

uint32_t ApplyContext::FlagsOf(const IndexEntry* entry) const {
    return (entry->SDF ? kRecordFlagSystemFolder : 0) | (entry->Rb ? kRecordFlagRestart : 0);
}

// Whether the ready file is whole: every path that puts it in place (a copy, a swap, a move
// registered for the restart) asks this first, so that a wrong file is never installed.
bool ApplyContext::ReadyMatches(const IndexEntry* entry) { return FileMatchesCrc(entry->readyPath, entry->C); }

// Leaves needsUpdate at 1 only for a file whose download state is 3, which exists and whose CRC
// matches. One file that is not ready clears allReady for its whole group. All entries must pass
// through here before the first is applied, or a group would be judged on part of its files.
void ApplyContext::CheckReadiness(IndexEntry* entry) {
    const bool ready = entry->needsUpdate == 1 && entry->downloadState == 3 && IsPlainExisting(entry->readyPath) &&
                       ReadyMatches(entry);
    if (!ready) entry->needsUpdate = 0;
    if (entry->NUA > 0) {
        // A file with SDF set counts as locked without a test, and a lockedCount of 1 is enough to
        // send its whole group down the deferred path.
        const bool locked = entry->SDF ? true : Zel::IsFileInUse(entry->destinationPath) != 0;
        if (ApplyGroup* g = GroupOf(entry)) {
            if (!ready) g->allReady = 0;
            if (locked) ++g->lockedCount;
        }
        SessionLog::LogFormat(L"Group File %s", entry->FN.c_str());
    }
    if (restartMode) {
        if (!ready) groups[9].allReady = 0;
        ++groups[9].lockedCount;
    }
}

// Relies on the numbered copy that DeferFile leaves beside the destination; if none is on disk, no
// item is written. LastNumbered takes the end of the unbroken run from 0, so with copies 0, 1 and
// 2 the item names copy 2.
void ApplyContext::RecordDeferred(const IndexEntry* entry, uint32_t flags) {
    std::wstring copy;
    if (!record_ || !record_->IsLoaded() || !LastNumbered(entry->destinationPath, &copy)) return;
    const int first = 1;
    record_->SetHeadFlags(&first, nullptr);
    UpdateRecordItem item;
    SetRecordPaths(&item, entry->destinationPath, copy);
    item.pending = 1;
    item.flags = flags;
    record_->PutDeferredItem(&item);
}

void ApplyContext::RecordDone(const IndexEntry* entry, uint32_t flags) {
    if (!record_ || !record_->IsLoaded()) return;
    UpdateRecordItem item;
    SetRecordPaths(&item, entry->destinationPath, std::wstring());
    item.pending = 0;
    item.flags = flags;
    // A target waiting for the restart is in the deferred list; the file now in place is
    // newer than its copy, so that item is done too.
    UpdateRecordMap deferred;
    record_->GetDeferredItems(&deferred);
    auto held = deferred.find(entry->destinationPath);
    if (held != deferred.end() && held->second.pending)
        record_->PutDeferredItem(&item);
    else
        record_->PutReplaceItem(&item);
}

void ApplyContext::RecordReplace(const IndexEntry* entry, uint32_t flags, bool pending, const std::wstring& source) {
    if (!record_ || !record_->IsLoaded()) return;
    UpdateRecordItem item;
    SetRecordPaths(&item, entry->destinationPath, source);
    item.pending = pending ? 1 : 0;
    item.flags = flags;
    record_->PutReplaceItem(&item);
}

// Writes the ready file to the destination and, under the same name, to the system folder. The
// second copy is tried even when the first fails, and true needs both.
bool ApplyContext::CopyToSystemFolder(IndexEntry* entry) {
    if (!ReadyMatches(entry)) return false;
    const std::wstring systemCopy = systemFolder_ + entry->FN;
    SetFileAttributesW(entry->destinationPath.c_str(), FILE_ATTRIBUTE_NORMAL);
    SetFileAttributesW(systemCopy.c_str(), FILE_ATTRIBUTE_NORMAL);
    const bool a = CopyOverFile(entry->readyPath, entry->destinationPath) != 0;
    const bool b = CopyOverFile(entry->readyPath, systemCopy) != 0;
    return a && b;
}

// Each attempt checks the ready file and the lock afresh, so a destination released between
// attempts can still be replaced. A failed attempt pauses twice, a successful one once. On success
// Rb still asks for a restart, although the new file is already in place.
bool ApplyContext::CopyWithRetry(IndexEntry* entry) {
    bool done = false;
    for (int attempt = 0; attempt < kCopyAttempts && !done; ++attempt) {
        // The ready file is checked before it goes over the destination, not after: a wrong
        // file must not stay installed when the attempts run out.
        const bool whole = ReadyMatches(entry);
        bool copied = false;
        if (whole && !Zel::IsFileInUse(entry->destinationPath)) {
            // An earlier run's copies go before the newer file takes the name, or the restart
            // would put one of them back over it.
            DropNumberedCopies(entry->destinationPath);
            copied = CopyOverFile(entry->readyPath, entry->destinationPath) != 0;
        }
        if (pause) pause();
        if (copied) {
            done = true;
        } else {
            if (!whole) Log(1215, entry->destinationPath);
            if (pause) pause();
        }
    }
    if (!done) return false;
    if (entry->Rb) {
        restart = true;
        Log(1217, entry->FN, entry->destinationPath);
    } else {
        Log(1218, entry->FN, entry->destinationPath);
    }
    // Removes the ready path followed by 0, 1, 2 and so on up to the first gap; the ready file
    // itself stays.
    DeleteNumbered(entry->readyPath);
    return true;
}

// Leaves the content of the installed file alone: ReplaceLater makes a checked numbered copy and
// registers its move. Without Rb no restart is asked for, and the move waits for the next one.
bool ApplyContext::DeferFile(IndexEntry* entry) {
    if (!ReadyMatches(entry) || !ReplaceLater(entry->destinationPath, entry->readyPath, entry->C)) {
        Log(1212, entry->FN, entry->destinationPath);
        return false;
    }
    if (entry->Rb) {
        restart = true;
        Log(1213, entry->FN, entry->destinationPath);
    } else {
        Log(1214, entry->FN, entry->destinationPath);
    }
    return true;
}

// Uses the same registration as DeferFile but touches neither restart nor failure, because
// ReplaceFile still has DeferFile to fall back on.
bool ApplyContext::ScheduleFile(IndexEntry* entry) {
    const bool ok = ReadyMatches(entry) && ReplaceLater(entry->destinationPath, entry->readyPath, entry->C);
    Log(ok ? 1328 : 1329, entry->FN, entry->destinationPath);
    return ok;
}

// Works by renaming, which can succeed while a program still holds the old file. Earlier numbered
// copies and their moves go first, or the restart could put an older file back over the new one.
bool ApplyContext::SwapFile(IndexEntry* entry) {
    if (!ReadyMatches(entry)) return false;
    DropNumberedCopies(entry->destinationPath);
    const bool ok = ReplaceFileInUse(entry->destinationPath, entry->readyPath) != 0;
    if (ok) Log(1211, entry->FN, entry->destinationPath);
    return ok;
}

bool ApplyContext::ReplaceFile(IndexEntry* entry, bool locked) {
    Zel::CreateFolderOfFile(entry->destinationPath);
    RemoveCopyLeftovers(entry->destinationPath);
    // A swap cut short between its two renames leaves the destination name empty and the old file
    // under its aside name; this gives the name back before anything else is tried.
    RestoreAside(entry->destinationPath);
    if (entry->SDF && !CopyToSystemFolder(entry)) failure = true;
    const uint32_t flags = FlagsOf(entry);
    if (locked) {
        const bool ok = DeferFile(entry);
        if (!ok) failure = true;
        RecordDeferred(entry, flags);
        // The direct copy above may already have reached the destination, which a matching CRC
        // shows; the numbered copies are then removed. This has to follow RecordDeferred, which
        // looks for the copy on disk.
        if (entry->SDF && FileMatchesCrc(entry->destinationPath, entry->C)) DeleteNumbered(entry->destinationPath);
        return ok;
    }
    bool ok;
    // SNR is looked at before RNU. For both, 1 skips the copy, another nonzero value tries the
    // copy first, and zero in both allows the copy alone. With SNR 0 and RNU 2, a destination that
    // stays in use fails three copy attempts and is then swapped.
    if (entry->SNR == 1)
        ok = ScheduleFile(entry);
    else if (entry->SNR != 0)
        ok = CopyWithRetry(entry) || ScheduleFile(entry);
    else if (entry->RNU == 1)
        ok = SwapFile(entry);
    else if (entry->RNU != 0)
        ok = CopyWithRetry(entry) || SwapFile(entry);
    else
        ok = CopyWithRetry(entry);
    if (ok) {
        RecordDone(entry, flags);
        return true;
    }
    // The last resort when the chosen way failed. A successful deferral counts as success for the
    // caller, but the item is recorded as pending with the numbered copy as its source.
    const bool deferred = DeferFile(entry);
    if (!deferred) failure = true;
    std::wstring copy;
    if (deferred && LastNumbered(entry->destinationPath, &copy)) RecordReplace(entry, flags, true, copy);
    return deferred;
}

// Passes false for locked, so a destination in use is left to the fallbacks in ReplaceFile. Events
// 4 and 5 enclose the file even when it is refused.
bool ApplyContext::ApplyFileNow(IndexEntry* entry) {
    Send(4);
    bool ok = false;
    if (entry->needsUpdate == 0) {
        failure = true;
        Log(1215, entry->FN);
    } else {
        ok = ReplaceFile(entry, false);
        if (ok && countDone) countDone(entry->channel);
    }
    Send(5);
    return ok;
}

bool ApplyContext::ApplyGroupedFile(IndexEntry* entry) {
    Send(4);
    ApplyGroup* group = GroupOf(entry);
    bool ok = false;
    // A grouped file is judged by its group, not by its own state. If group 2 has three ready
    // files without SDF and one is in use, lockedCount is 1 and all three are deferred, so they
    // change over at the same restart.
    if ((group && group->allReady == 0) || (!group && entry->needsUpdate == 0)) {
        failure = true;
        Log(group ? 1220 : 1215, entry->FN);
    } else {
        ok = ReplaceFile(entry, group && group->lockedCount > 0);
        if (ok && countDone) countDone(entry->channel);
    }
    Send(5);
    return ok;
}

bool ApplyContext::ApplyFileAtRestart(IndexEntry* entry) {
    Send(4);
    Zel::CreateFolderOfFile(entry->destinationPath);
    RemoveCopyLeftovers(entry->destinationPath);
    RestoreAside(entry->destinationPath);
    if (entry->SDF && !CopyToSystemFolder(entry)) failure = true;
    // DeferFile raises restart only for entries with Rb set, so this must come before the call.
    entry->Rb = 1;
    const bool ok = DeferFile(entry);
    if (!ok) failure = true;
    RecordDeferred(entry, entry->SDF ? 3 : 2);
    Send(5);
    if (countDone) countDone(entry->channel);
    return ok;
}

// In restart mode the files of a signature channel are still replaced at once; the others wait for
// the restart.
bool ApplyContext::ApplyEntry(ApplyMode mode, bool signatureChannel, IndexEntry* entry) {
    switch (mode) {
    case kRestartMode:
        return signatureChannel ? ApplyFileNow(entry) : ApplyFileAtRestart(entry);
    case kGroupMode:
        return ApplyGroupedFile(entry);
    default:
        return ApplyFileNow(entry);
    }
}

}  // namespace LOGICAL
}  // namespace ZELUP
