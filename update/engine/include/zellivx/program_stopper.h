// The program stopper: which running programs hold files that a re-update pass could not move,
// how to end them (or ask the user to close them) and how to start them again, from the program
// table of zellive.dat. It runs on the stage's thread; only Flash comes from another thread,
// and it reads a copy of the UI map taken under the map's lock.
#pragma once

#include <windows.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "zel/settings_text.h"
#include "zel/system.h"

namespace ZELUP {
namespace LOGICAL {

enum ProgramMethod : int32_t {
    kMethodNone = 0,
    kMethodUi = 1,
    kMethodCmd = 2,
    kMethodCmdSystem = 3,
    kMethodCmdIdle = 4,
    kMethodServiceStart = 5,
    kMethodServiceStop = 6,
    kMethodKillProcess = 7,
    kMethodScript = 8,
};
constexpr int32_t kAttribUi = 1;
constexpr int32_t kAttribArch = 2;

int32_t MethodOfWord(const std::wstring& word);
int32_t AttributeOfWord(const std::wstring& word);

struct ProgramEntry {
    int32_t endMethod = kMethodNone;
    int32_t startMethod = kMethodNone;
    int32_t attribute = 0;
    std::wstring fileName;  // lower-cased
    std::wstring endParam;
    std::wstring startParam;
    std::wstring descriptionKey;
};

// What the stopper does to the machine, behind one seam so that its decisions can be tested
// with a double; the real one is SystemStopperActions.
class IStopperActions {
public:
    virtual ~IStopperActions() = default;
    virtual bool ListProcessesByName(Zel::ProcessNameMap* out) = 0;
    virtual bool ListProcessesByPath(Zel::ProcessNameMap* out) = 0;
    virtual bool FindProcessesUsingModules(const std::vector<DWORD>* ids, const std::vector<std::wstring>& files,
                                           Zel::ProcessNameMap* out) = 0;
    virtual bool HasVisibleWindow(DWORD id) = 0;
    virtual bool IsFileInUse(const std::wstring& path) = 0;
    virtual bool Terminate(DWORD id) = 0;
    virtual bool StartService(const std::wstring& name) = 0;
    virtual bool StopService(const std::wstring& name) = 0;
    // Through the session's service-call object; false when there is none.
    virtual bool RunProgram(const std::wstring& program, const std::wstring& arguments) = 0;
    virtual bool RunInCurrentSession(const std::wstring& program, const std::wstring& arguments) = 0;
    virtual bool QueryFilter(const wchar_t* name, void* record) = 0;
    virtual bool SetFilterValue(const wchar_t* name, const wchar_t* value) = 0;
    virtual void FlashWindowsOf(DWORD id, DWORD rateMs) = 0;
    // A product's program folder by its name (with its trailing backslash); false when unknown.
    virtual bool ProductProgramPath(const std::wstring& productName, std::wstring* path) = 0;
    virtual std::vector<std::wstring> ValidProgramPaths() = 0;
    // The running program's folder (trailing backslash) and file name.
    virtual std::wstring RunningFolder() = 0;
    virtual std::wstring RunningFileName() = 0;
    virtual std::wstring Text(int id) = 0;
    virtual std::wstring TextByKey(const std::wstring& key) = 0;
    virtual void Sleep(uint32_t ms) = 0;
};

class SystemStopperActions : public IStopperActions {
public:
    bool ListProcessesByName(Zel::ProcessNameMap* out) override;
    bool ListProcessesByPath(Zel::ProcessNameMap* out) override;
    bool FindProcessesUsingModules(const std::vector<DWORD>* ids, const std::vector<std::wstring>& files,
                                   Zel::ProcessNameMap* out) override;
    bool HasVisibleWindow(DWORD id) override;
    bool IsFileInUse(const std::wstring& path) override;
    bool Terminate(DWORD id) override;
    bool StartService(const std::wstring& name) override;
    bool StopService(const std::wstring& name) override;
    bool RunProgram(const std::wstring& program, const std::wstring& arguments) override;
    bool RunInCurrentSession(const std::wstring& program, const std::wstring& arguments) override;
    bool QueryFilter(const wchar_t* name, void* record) override;
    bool SetFilterValue(const wchar_t* name, const wchar_t* value) override;
    void FlashWindowsOf(DWORD id, DWORD rateMs) override;
    bool ProductProgramPath(const std::wstring& productName, std::wstring* path) override;
    std::vector<std::wstring> ValidProgramPaths() override;
    std::wstring RunningFolder() override;
    std::wstring RunningFileName() override;
    std::wstring Text(int id) override;
    std::wstring TextByKey(const std::wstring& key) override;
    void Sleep(uint32_t ms) override;
};

// The "script" method's record: the process id, then the file name in 266 UTF-16 units.
constexpr size_t kScriptRecordSize = 536;
void MakeScriptRecord(DWORD id, const std::wstring& fileName, uint8_t out[kScriptRecordSize]);

// Splits a "cmd"/"cmdsystem" parameter into the program (resolved: "%Product%" prefix, or a
// relative path below the running folder) and its arguments.
void ResolveCommand(IStopperActions& actions, const std::wstring& parameter, std::wstring* program,
                    std::wstring* arguments);

extern const wchar_t kUpdateServiceName[];   // "TqEUpSrv"
extern const wchar_t kUpdateServiceImage[];  // "tqeupsrv.exe"

class ProgramStopper {
public:
    // Null: the real machine.
    explicit ProgramStopper(IStopperActions* actions = nullptr);

    void LoadTable(const Zel::IniText& settings);
    void Reset();
    void AddLockedFile(const std::wstring& path);
    void AddDeferredFile(const std::wstring& path, uint32_t flags);
    void FindPrograms();
    void StopAndWait(uint32_t seconds);
    bool RestartPrograms();
    std::wstring PromptText();
    void Flash();
    void PublishUiState();

    bool RebootNeeded() const { return reboot_; }
    bool HasUi() const { return hasUi_; }
    bool Flashed() const { return flashed_; }
    const std::map<std::wstring, ProgramEntry, Zel::NoCaseLess>& Table() const { return table_; }
    Zel::ProcessNameMap UiPrograms() const;
    const Zel::ProcessNameMap& OwnStopPrograms() const { return ownStop_; }
    const std::set<std::wstring>& LockedFiles() const { return locked_; }
    const std::set<std::wstring>& DeferredFiles() const { return deferred_; }

    // The process-wide count of retry prompts (never reset by the engine; tests put it back).
    static int RetryPrompts();
    static void SetRetryPromptsForTests(int count);

private:
    void UiCheck(const std::wstring& name, DWORD id);
    void OwnStopCheck(const std::wstring& name, DWORD id);
    void FindHolders(const std::set<std::wstring>& files, Zel::ProcessNameMap* out);
    void RunMethod(const ProgramEntry& entry, bool ending, DWORD id);
    void RestartMap(const Zel::ProcessNameMap& programs, const Zel::ProcessNameMap& running);

    SystemStopperActions system_;
    IStopperActions& actions_;
    std::set<std::wstring> locked_;
    std::set<std::wstring> deferred_;
    mutable std::mutex uiLock_;  // guards ui_ against Flash on another thread
    Zel::ProcessNameMap ui_;
    Zel::ProcessNameMap ownStop_;
    bool reboot_ = false;
    bool deferredFlags_ = false;
    bool flashed_ = false;
    bool hasUi_ = false;
    bool archChecked_ = false;
    std::map<std::wstring, ProgramEntry, Zel::NoCaseLess> table_;
};

}  // namespace LOGICAL
}  // namespace ZELUP
