/*
 * Carries out file replacements that an earlier update left in a record, and decides whether a
 * restart has to be asked for. ReUpdate clears the pending mark of items the engine could not have
 * written, lets Run put files in place, and stores what is left through RecordState. Run tries
 * both lists, stops programs that hold files, tries again and prompts if something still fails.
 * CheckRestart combines the stored state with the caller's flags and uses registry values to delay
 * automatic requests. Events go to callback_ when one is set; the work is done without it too.
 */
#include "zellivx/reupdate_pass.h"

#include "zel/clock.h"
#include "zel/paths.h"
#include "zel/registry.h"
#include "zellivx/apply_files.h"
#include "zellivx/environment.h"
#include "zellivx/index_file.h"
#include "zellivx/products.h"
#include "zellivx/session_log.h"

namespace ZELUP {
namespace LOGICAL {

const wchar_t kReUpdateKey[] = L"Software\\Classes\\CLSID\\{1172D735-4377-458d-B1BA-075ED5DC08BC}";
const wchar_t kReUpdatePendingValue[] = L"#reupdate#";
// Holds the tick count at which a needed restart was first noted; 0 means that no waiting time is
// running.
const wchar_t kNeedRebootLastTimeValue[] = L"NeedRebootLastTime";

// This value's name starts with the install-specific name, so installs with different names keep
// separate states under the one key.
std::wstring RestartStateValueName() { return Zel::GetInstallSpecificName() + L"REUPDATE"; }

namespace {
// Keeps the key open for one scope. A failed open shows only through get(), so callers test it for
// null first. Use it as a local and do not copy it, since each copy would close the same handle.
class KeyHolder {
public:
    KeyHolder() { Zel::RegKeyOpen(&key_, HKEY_LOCAL_MACHINE, kReUpdateKey, false, true); }
    ~KeyHolder() { Zel::RegKeyClose(&key_); }
    HKEY get() const { return key_; }

private:
    HKEY key_ = nullptr;
};
}  // namespace

// Without actions from the caller the pass uses its own system_. The stopper is given the same
// actions_ object that the pass itself uses to sleep and to start programs.
ReUpdatePass::ReUpdatePass(IUpdateRecord* record, IStopperActions* actions)
    : actions_(actions ? *actions : system_), stopper_(&actions_), record_(record) {}

void ReUpdatePass::Send(int32_t code) {
    if (!callback_) return;
    UpdateEventData data{0, nullptr, 0};
    callback_->OnUpdateEvent(code, &data);
}

void ReUpdatePass::SendProgress(int percent) {
    if (!callback_) return;
    EventNumber value{9, static_cast<double>(percent)};
    UpdateEventData data{9, &value, static_cast<int32_t>(sizeof value)};
    callback_->OnUpdateEvent(42, &data);
}

// Counts one placed file and reports its share: the third of 8 gives 37.5, sent as 37. Retries go
// on with the same count, so the result is capped at 100, and a total of 0 counts as finished.
void ReUpdatePass::Step() {
    ++count_;
    double percent = total_ > 0 ? static_cast<double>(count_) / total_ * 100.0 : 100.0;
    if (percent > 100.0) percent = 100.0;
    SendProgress(static_cast<int>(percent));
}

void ReUpdatePass::SendPrompt(bool restart, bool show) {
    const std::wstring prompt = stopper_.PromptText();
    if (!callback_) return;
    EventInUseRecord value = {};
    value.tag = 12;
    value.restart = restart ? 1 : 0;
    value.show = show ? 1 : 0;
    // The prompt is lent to the listener by pointer and is valid only during the callback.
    value.prompt = prompt.c_str();
    value.promptLength = static_cast<int32_t>(prompt.size());
    UpdateEventData data{12, &value, static_cast<int32_t>(sizeof value)};
    callback_->OnUpdateEvent(43, &data);
}

// The return value is true on every path; the answer comes back through result, 1 while items are
// pending. If the record was never loaded, the method leaves before any event and touches neither
// flags nor result. Mode 0 runs only when something is pending, any other mode runs regardless.
bool ReUpdatePass::ReUpdate(int mode, ApplyFlags* flags, int* result) {
    if (!record_) return true;
    if (!loaded_ && record_->IsLoaded()) loaded_ = true;
    if (!loaded_) return true;
    Send(40);
    const bool loaded = record_->IsLoaded();
    // Must come before the counts are read, so that the cleared marks are already written back
    // when they decide whether to run.
    RefuseForeignItems();
    if (mode != 0) {
        Run(mode);
    } else if (loaded && (record_->GetReplaceCount() > 0 || record_->GetDeferredCount() > 0)) {
        Run(0);
    }
    const bool pending = record_->IsLoaded() && (record_->GetReplaceCount() > 0 || record_->GetDeferredCount() > 0);
    // The caller's flags are cleared only once nothing is pending; otherwise they keep the values
    // they came with.
    if (!pending && flags) flags->restart = flags->failure = false;
    const bool state = RecordState();
    if (result) *result = state ? 1 : 0;
    Send(41);
    return true;
}

namespace {
struct TestRoots {
    bool set = false;
    std::vector<std::wstring> programFolders;
    MacroFolders macros;
};
// One process-wide object, never deleted, so it can still be used while other statics are being
// destroyed. Roots set for a test stay in force for every pass until they are cleared.
TestRoots& Roots() {
    static TestRoots* roots = new TestRoots();
    return *roots;
}
}  // namespace

void ReUpdatePass::SetDestinationRootsForTests(std::vector<std::wstring> programFolders, MacroFolders macros) {
    Roots() = TestRoots{true, std::move(programFolders), std::move(macros)};
}

void ReUpdatePass::ClearDestinationRootsForTests() { Roots() = TestRoots(); }

// The record file lives where another user may have written it first: an item is carried out
// only when the engine could have written it, that is a target below the folders the
// analysis lets files go to, and a source that is a plain numbered copy of that target.
bool ReUpdatePass::IsEngineItem(const UpdateRecordItem& item) const {
    const std::wstring target = item.target, source = item.source;
    std::vector<std::wstring> programs = Roots().programFolders;
    MacroFolders macros = Roots().macros;
    // With test roots set, neither the product list nor the environment is consulted.
    if (!Roots().set) {
        std::vector<ProductRecord> valid;
        Products().ValidProducts(&valid);
        for (const ProductRecord& p : valid) programs.push_back(p.ProgramPath);
        macros = EnvironmentMacroFolders();
    }
    std::wstring folder, name;
    if (!Zel::GetFolderOfPath(target, &folder) || !Zel::GetFileNameOfPath(target, &name)) return false;
    std::wstring normalized;
    // The normalized folder plus the name must spell the target again, apart from case. This
    // ensures that the path checked below is the same path that would be written.
    if (!NormalizeFolder(folder, &normalized) || _wcsicmp((normalized + name).c_str(), target.c_str()) != 0) return false;
    if (!IsContainedRelativePath(name) || !LiesBelowDestinationRoots(normalized, programs, macros)) return false;
    if (!IsNumberedCopyOf(source, target)) return false;
    const DWORD a = GetFileAttributesW(source.c_str());
    // A source that does not exist passes, and the later attempt to put it in place decides. An
    // existing one must be neither a directory nor a reparse point.
    return a == INVALID_FILE_ATTRIBUTES || !(a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT));
}

void ReUpdatePass::RefuseForeignItems() {
    if (!record_ || !record_->IsLoaded()) return;
    for (int list = 0; list < 2; ++list) {
        UpdateRecordMap items;
        if (list == 0)
            record_->GetReplaceItems(&items);
        else
            record_->GetDeferredItems(&items);
        for (auto& p : items) {
            UpdateRecordItem& item = p.second;
            if (!item.pending || IsEngineItem(item)) continue;
            SessionLog::DebugFormat(L"re-update item refused: %s from %s is not the engine's", item.target, item.source);
            // The change is made in a local map, so it has to go back to the record through the
            // Put call of the list it came from.
            item.pending = 0;
            if (list == 0)
                record_->PutReplaceItem(&item);
            else
                record_->PutDeferredItem(&item);
        }
    }
}

// Tries each item on its own, so one locked file does not hold up the rest, and returns how many
// failed. With recording set, failed targets are handed to the stopper, which needs them to find
// the programs to stop.
int ReUpdatePass::ReplaceList(bool recording) {
    UpdateRecordMap items;
    record_->GetReplaceItems(&items);
    int failures = 0;
    for (auto& p : items) {
        UpdateRecordItem& item = p.second;
        if (PutInPlaceFrom(item.source, item.target)) {
            item.pending = 0;
            if (record_->IsLoaded()) record_->PutReplaceItem(&item);
            Step();
        } else {
            ++failures;
            if (recording) stopper_.AddLockedFile(item.target);
        }
    }
    return failures;
}

// Treats the list as a group: if any target is in use or flagged, the unflagged items all stay
// where they are. With three items, one of them flagged and none in use, only the flagged one is
// moved and the result is 1. Once nothing blocks, items are placed in turn until the first
// failure.
int ReUpdatePass::DeferredList() {
    UpdateRecordMap items;
    record_->GetDeferredItems(&items);
    int failures = 0;
    for (auto& p : items) {
        UpdateRecordItem& item = p.second;
        const bool flagged = (item.flags & kRecordFlagSystemFolder) != 0;
        if (!Zel::IsFileInUse(item.target) && !flagged) continue;
        ++failures;
        stopper_.AddDeferredFile(item.target, item.flags);
        if (flagged) MoveFlagged(item);
    }
    if (failures) return failures;
    for (auto& p : items) {
        UpdateRecordItem& item = p.second;
        if (!PutInPlaceFrom(item.source, item.target)) return 1;
        item.pending = 0;
        if (record_->IsLoaded()) record_->PutDeferredItem(&item);
        Step();
    }
    return 0;
}

// Takes a copy, so the caller's map keeps the item as pending. A failed move is not reported, and
// a successful one does not advance the progress.
void ReUpdatePass::MoveFlagged(UpdateRecordItem item) {
    if (!PutInPlaceFrom(item.source, item.target)) return;
    item.pending = 0;
    if (record_->IsLoaded()) record_->PutDeferredItem(&item);
}

void ReUpdatePass::MoveFlaggedNow() {
    UpdateRecordMap items;
    record_->GetDeferredItems(&items);
    for (auto& p : items)
        if (p.second.flags & kRecordFlagSystemFolder) MoveFlagged(p.second);
}

// A null or unloaded record counts as a total of 0: progress goes straight to 100 and the result
// is true. The state is recorded and event 44 is sent in that case as well.
bool ReUpdatePass::Run(int mode) {
    RefuseForeignItems();
    stopper_.Reset();
    const uint32_t wait = mode != 0 ? 8 : 4;
    const bool loaded = record_ && record_->IsLoaded();
    const int32_t total = loaded ? static_cast<int32_t>(record_->GetDeferredCount() + record_->GetReplaceCount()) : 0;
    const bool restartItems = loaded && record_->HasRebootItem();
    bool result = true;
    if (total == 0) {
        SendProgress(100);
    } else {
        count_ = 0;
        total_ = total;
        SendProgress(0);
        int failures = 0;
        // When the record holds a reboot item, only flagged deferred files are moved now. failures
        // then stays 0, so no program is stopped.
        if (!restartItems)
            failures = ReplaceList(true) + DeferredList();
        else
            MoveFlaggedNow();
        stopper_.FindPrograms();
        if (failures) {
            if (!stopper_.OwnStopPrograms().empty() && !stopper_.RebootNeeded()) {
                stopper_.StopAndWait(wait);
                failures = ReplaceList(true) + DeferredList();
                // Looks again after the retry, because the test for a second stop depends on which
                // programs are found now.
                stopper_.FindPrograms();
            } else {
                // One more try without recording names. Its count is not taken over, so failures
                // keeps the first attempt's number and the prompt below still appears.
                ReplaceList(false);
            }
            if (failures && !stopper_.OwnStopPrograms().empty() && !stopper_.RebootNeeded()) {
                stopper_.StopAndWait(wait);
                actions_.Sleep(500);
                failures = ReplaceList(true) + DeferredList();
            }
        }
        SendProgress(100);
        if (restartItems) {
            SendPrompt(true, false);
            result = false;
        } else if (failures) {
            SendPrompt(stopper_.RebootNeeded(), !stopper_.UiPrograms().empty());
            result = false;
        }
        stopper_.RestartPrograms();
    }
    RecordState();
    EventPassResult value = {};
    value.tag = 14;
    value.restart = restartItems || stopper_.RebootNeeded() ? 1 : 0;
    value.result = result ? 1 : 0;
    if (callback_) {
        UpdateEventData data{14, &value, static_cast<int32_t>(sizeof value)};
        callback_->OnUpdateEvent(44, &data);
    }
    return result;
}

bool ReUpdatePass::RecordState() {
    if (!record_ || !record_->IsLoaded()) return false;
    const int pending = record_->GetReplaceCount() > 0 || record_->GetDeferredCount() > 0 ? 1 : 0;
    KeyHolder key;
    if (key.get()) Zel::RegWriteNumber(key.get(), kReUpdatePendingValue, static_cast<DWORD>(pending));
    // The two head flags are opposites: 1 and 0 when nothing is pending, 0 and 1 when something
    // is.
    const int first = !pending;
    record_->SetHeadFlags(&first, &pending);
    return pending != 0;
}

bool ReUpdatePass::CheckRestart(int flag, bool contextRestart, bool automatic, uint32_t rebootSpanMs) {
    // RecordState stands before the flag test so that a set flag does not skip its writes; a true
    // contextRestart does skip them.
    bool needed = contextRestart || RecordState() || flag != 0;
    {
        KeyHolder key;
        if (key.get()) {
            const std::wstring stateName = RestartStateValueName();
            if (!needed) {
                Zel::RegWriteNumber(key.get(), kNeedRebootLastTimeValue, 0);
                Zel::RegWriteNumber(key.get(), stateName.c_str(), 0);
            } else {
                const uint32_t now = Zel::TickCount();
                DWORD last = 0;
                if (!Zel::RegReadNumber(key.get(), kNeedRebootLastTimeValue, &last)) last = 0;
                if (last == 0) Zel::RegWriteNumber(key.get(), kNeedRebootLastTimeValue, now);
                DWORD state = 0;
                if (!Zel::RegReadNumber(key.get(), stateName.c_str(), &state)) state = 0;
                // State 2 was left by a request that was not automatic, and lets an automatic one
                // through without waiting. In states 0 and 1 the first automatic call only starts
                // the waiting time. With a last value of 1000000 and a span of 3600000, a call at
                // 4000000 is still refused and one at 4700000 goes through.
                if ((state == 0 || state == 1) && automatic) {
                    if (last == 0) {
                        needed = false;
                    } else if (now > last) {
                        // The sum wraps like the tick count it is compared with.
                        const uint32_t due = static_cast<uint32_t>(last + rebootSpanMs);
                        needed = now > due;
                    } else {
                        // The tick count is not past the stored one, as happens after a reboot.
                        // Storing 1 restarts the wait near zero without using 0, which would mean
                        // unset; needed stays true for this call.
                        Zel::RegWriteNumber(key.get(), kNeedRebootLastTimeValue, 1);
                    }
                }
                Zel::RegWriteNumber(key.get(), stateName.c_str(), needed ? (automatic ? 1 : 2) : 0);
            }
        }
    }
    if (needed) StartEngineTray();
    return needed;
}

void ReUpdatePass::StartEngineTray() {
    // The name is appended directly, so EngineFolder has to end with a separator.
    const std::wstring tray = EnvironmentWork::EngineFolder() + L"tqetray.exe";
    if (Zel::IsExistingFile(tray)) actions_.RunProgram(tray, std::wstring());
}

}  // namespace LOGICAL
}  // namespace ZELUP
