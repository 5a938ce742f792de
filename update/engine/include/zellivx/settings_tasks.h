// Registry reads and writes that must run in the desktop user's context: posted as task objects
// to the first of two task runner threads and waited for, so callers see results at once.
#pragma once

#include <windows.h>

#include <string>
#include <tuple>
#include <utility>

#include "zel/task_runner.h"
#include "zellivx/interfaces.h"

namespace ZELUP {

namespace Task {
class ICancelableTask : public ITask {
public:
    virtual void Cancel() = 0;
};

// A function and its arguments, called once on the runner's thread.
template <class Function, class... Args>
class RunnableFunction : public ICancelableTask {
public:
    RunnableFunction(Function function, Args... args) : function_(function), args_(std::move(args)...) {}
    void Run() override {
        if (function_) std::apply(function_, args_);
    }
    void Cancel() override { function_ = nullptr; }

private:
    Function function_;
    std::tuple<Args...> args_;
};
}  // namespace Task

namespace SettingsTaskRunner {
// The service-call object whose impersonation the runner threads take on (held without a
// reference; the session owns it).
void SetServiceCall(IZelUpSrvCall* srvCall);
// Starts both runners; 1 when both threads were made.
int Start();
int Stop();
Zel::TaskRunner& First();
Zel::TaskRunner& Second();
// Posts a task to the first runner and waits until it has run (on the runner's own thread it
// runs at once). 0 when no runner is there to run it; the task is then deleted unrun.
int RunAndWait(Task::ITask* task);
}  // namespace SettingsTaskRunner

// `zelcfg` is a row of the common library's registry key table.
DWORD ReadConfigDword(int zelcfg, const wchar_t* subKey, const wchar_t* valueName, DWORD defaultValue);
int WriteConfigDword(int zelcfg, const wchar_t* subKey, const wchar_t* valueName, DWORD value);
int ReadConfigString(int zelcfg, const wchar_t* subKey, const wchar_t* valueName, std::wstring* out);

// The same work without the runner (what the tasks call on the runner's thread).
namespace SettingsWork {
bool IsUntouchedLocation(int zelcfg);
void ReadDword(int zelcfg, const wchar_t* subKey, const wchar_t* valueName, DWORD defaultValue, DWORD* out);
void WriteDword(int zelcfg, const wchar_t* subKey, const wchar_t* valueName, DWORD value, int* result);
void ReadString(int zelcfg, const wchar_t* subKey, const wchar_t* valueName, std::wstring* out, int* result);
}  // namespace SettingsWork

}  // namespace ZELUP
