// The re-update pass: works through the update record's replace and deferred lists again,
// ends the programs that the program table lets it end, tries once more, and tells the caller
// what is left. It also keeps, in a volatile machine key, whether a restart is still needed.
// Runs on the stage's thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "zellivx/index_file.h"
#include "zellivx/program_stopper.h"
#include "zellivx/update_record.h"
#include "zellivx/zellive.h"

namespace ZELUP {
namespace LOGICAL {

// Below HKEY_LOCAL_MACHINE; created volatile, so that its values end with the next restart.
extern const wchar_t kReUpdateKey[];
extern const wchar_t kReUpdatePendingValue[];   // "#reupdate#"
extern const wchar_t kNeedRebootLastTimeValue[];  // "NeedRebootLastTime"
// GetInstallSpecificName() + "REUPDATE": 0 none, 1 restart needed (automatic run), 2 (user's run)
std::wstring RestartStateValueName();

// The two flags of the apply context that the pass reads and clears.
struct ApplyFlags {
    bool restart = false;
    bool failure = false;
};

class ReUpdatePass {
public:
    // Null actions: the real machine.
    explicit ReUpdatePass(IUpdateRecord* record, IStopperActions* actions = nullptr);

    void SetCallBack(IKUpdateCallBack* callback) { callback_ = callback; }
    void SetRecord(IUpdateRecord* record) { record_ = record; }
    ProgramStopper& Stopper() { return stopper_; }
    // Tests, for the whole process: the folders an item's target must lie below (else the
    // valid products' program folders and the environment's macro folders).
    static void SetDestinationRootsForTests(std::vector<std::wstring> programFolders, MacroFolders macros);
    static void ClearDestinationRootsForTests();

    // The apply stage's ReUpdate(mode): nothing at all (no events) while the record was never
    // seen loaded. *result receives RecordState.
    bool ReUpdate(int mode, ApplyFlags* flags, int* result);
    bool Run(int mode);
    bool RecordState();
    // Whether a restart of the machine is needed now; in an automatic run only once the need
    // has lasted `rebootSpanMs`. Starts the engine's tray program when needed.
    bool CheckRestart(int flag, bool contextRestart, bool automatic, uint32_t rebootSpanMs);
    // "tqetray.exe" from the engine folder, when that file exists.
    void StartEngineTray();

private:
    bool IsEngineItem(const UpdateRecordItem& item) const;
    // Logs every pending item the engine could not have written, and writes it back as done.
    void RefuseForeignItems();
    int ReplaceList(bool recording);
    int DeferredList();
    void MoveFlaggedNow();
    // A deferred item with flag bit 0 moved now, and written back as done when it moved.
    void MoveFlagged(UpdateRecordItem item);
    void Step();
    void Send(int32_t code);
    void SendProgress(int percent);
    void SendPrompt(bool restart, bool show);

    IKUpdateCallBack* callback_ = nullptr;
    int32_t count_ = 0;
    int32_t total_ = 0;
    SystemStopperActions system_;
    IStopperActions& actions_;
    ProgramStopper stopper_;
    IUpdateRecord* record_;
    bool loaded_ = false;
};

}  // namespace LOGICAL
}  // namespace ZELUP
