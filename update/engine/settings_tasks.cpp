/*
 * Runs settings reads and writes as tasks on a runner thread that has taken on the desktop user's
 * identity, and blocks the caller until the task has run. A public function presets its answer,
 * then hands its arguments and a pointer to that answer to Post; RunAndWait queues the task on the
 * first runner, and the work function fills in the answer from there. SetServiceCall has to come
 * before Start, since the start-up hook reads the pointer when a runner thread begins. When a task
 * cannot run, the caller gets its preset back: the default value or 0.
 */
#include "zellivx/settings_tasks.h"

#include "zel/registry.h"
#include "zellivx/registry_settings.h"

namespace ZELUP {

namespace SettingsTaskRunner {
namespace {
Zel::TaskRunner g_runners[2];
// Borrowed: stored as given and never released here, so the object must still exist whenever a
// runner thread starts.
IZelUpSrvCall* g_srvCall = nullptr;

// Runs first on each runner thread: from here on HKEY_CURRENT_USER is the desktop user's.
void Impersonate(void*) {
    if (!g_srvCall) return;
    // Impersonation must come first: closing HKEY_CURRENT_USER drops the cached handle, and the
    // next use opens it again for whoever the thread then is.
    g_srvCall->ImpersonateDesktopUser();
    g_srvCall->CloseCurrentUserKey();  // always E_FAIL; only its effect counts
}

// Wraps a task so that the poster learns when it ran (the runner's done event is shared by
// every poster and may be left signalled by an earlier batch).
class SignallingTask : public Task::ITask {
public:
    // Takes ownership of the inner task but not of the event, which RunAndWait closes.
    SignallingTask(Task::ITask* inner, HANDLE ran) : inner_(inner), ran_(ran) {}
    ~SignallingTask() override { delete inner_; }
    void Run() override {
        // The event may be set only after the inner task is done, because the poster then returns
        // and the locals the task writes to are gone.
        inner_->Run();
        SetEvent(ran_);
    }

private:
    Task::ITask* inner_;
    HANDLE ran_;
};
}  // namespace

void SetServiceCall(IZelUpSrvCall* srvCall) { g_srvCall = srvCall; }

int Start() {
    // The second runner is started even when the first fails; the result is 1 only if both
    // started.
    int first = g_runners[0].Start(Impersonate, nullptr);
    int second = g_runners[1].Start(Impersonate, nullptr);
    return first && second ? 1 : 0;
}

int Stop() {
    int first = g_runners[0].StopAndClose();
    int second = g_runners[1].StopAndClose();
    return first && second ? 1 : 0;
}

Zel::TaskRunner& First() { return g_runners[0]; }
Zel::TaskRunner& Second() { return g_runners[1]; }

// Takes over the task, so the caller must not use or delete it afterwards. Returns 1 only when the
// task has run.
int RunAndWait(Task::ITask* task) {
    if (!task) return 0;
    Zel::TaskRunner& runner = g_runners[0];
    if (runner.IsRunning() && GetCurrentThreadId() == runner.ThreadId()) {
        // A task that asks for another: its runner cannot also wait for it.
        task->Run();
        delete task;
        return 1;
    }
    if (!runner.IsRunning()) {
        delete task;
        return 0;
    }
    HANDLE ran = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!ran) {
        delete task;
        return 0;
    }
    if (!runner.Post(new SignallingTask(task, ran))) {
        CloseHandle(ran);
        return 0;
    }
    runner.Kick(true, INFINITE);
    // Watching the thread as well ends the wait if the runner exits before reaching the task. The
    // event stands first because the lowest signalled index is reported, so a task that ran still
    // counts when the thread ended just after it.
    HANDLE both[2] = {ran, runner.ThreadHandle()};
    DWORD w = WaitForMultipleObjects(both[1] ? 2 : 1, both, FALSE, INFINITE);
    CloseHandle(ran);
    return w == WAIT_OBJECT_0 ? 1 : 0;
}
}  // namespace SettingsTaskRunner

namespace SettingsWork {
namespace {
const wchar_t kUpdateKey[] = L"SOFTWARE\\Quorvane\\zelcommon\\Update";
}  // namespace

// For these locations reads leave the default, or no text at all, and writes report failure,
// without the registry being touched.
bool IsUntouchedLocation(int zelcfg) {
    switch (zelcfg) {
    case 0:
    case 15:
    case 16:
    case 17:
    case 18:
    case 19:
    case 21:
        return true;
    default:
        return false;
    }
}

void ReadDword(int zelcfg, const wchar_t* subKey, const wchar_t* valueName, DWORD defaultValue, DWORD* out) {
    *out = defaultValue;
    if (IsUntouchedLocation(zelcfg)) return;
    // These two are read directly below kUpdateKey in the user's hive; a subKey of "A" opens
    // "...\Update\A". Any failure leaves the default already stored in *out.
    if (zelcfg == 10 || zelcfg == 14) {
        std::wstring path = kUpdateKey;
        if (subKey && *subKey) path += L"\\" + std::wstring(subKey);
        HKEY key = nullptr;
        if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
        DWORD value = 0;
        if (Zel::RegReadNumber(key, valueName, &value)) *out = value;
        RegCloseKey(key);
        return;
    }
    // Starts at 1 so that the value is taken only if the call clears the flag.
    int usedDefault = 1;
    int value = Zel::ReadTableNumber(static_cast<int>(defaultValue), valueName, zelcfg, subKey, &usedDefault);
    if (!usedDefault) *out = static_cast<DWORD>(value);
}

void WriteDword(int zelcfg, const wchar_t* subKey, const wchar_t* valueName, DWORD value, int* result) {
    *result = !IsUntouchedLocation(zelcfg) && Zel::WriteTableNumber(valueName, value, zelcfg, subKey) == S_OK;
}

// *out is changed only on success, so the caller's earlier text survives a failed read.
void ReadString(int zelcfg, const wchar_t* subKey, const wchar_t* valueName, std::wstring* out, int* result) {
    *result = 0;
    if (IsUntouchedLocation(zelcfg)) return;
    std::wstring text;
    if (Zel::ReadTableText(valueName, &text, zelcfg, subKey, nullptr) == 0) {
        *out = text;
        *result = 1;
    }
}
}  // namespace SettingsWork

namespace {
// Arguments are deduced by value, so answers have to travel through pointers. Those may point into
// the caller's frame because RunAndWait blocks; its result is dropped, which is why callers preset
// their answers.
template <class F, class... Args>
void Post(F f, Args... args) {
    SettingsTaskRunner::RunAndWait(new Task::RunnableFunction<F, Args...>(f, args...));
}
}  // namespace

DWORD ReadConfigDword(int zelcfg, const wchar_t* subKey, const wchar_t* valueName, DWORD defaultValue) {
    DWORD value = defaultValue;
    Post(&SettingsWork::ReadDword, zelcfg, subKey, valueName, defaultValue, &value);
    return value;
}

int WriteConfigDword(int zelcfg, const wchar_t* subKey, const wchar_t* valueName, DWORD value) {
    int result = 0;
    Post(&SettingsWork::WriteDword, zelcfg, subKey, valueName, value, &result);
    return result;
}

int ReadConfigString(int zelcfg, const wchar_t* subKey, const wchar_t* valueName, std::wstring* out) {
    int result = 0;
    Post(&SettingsWork::ReadString, zelcfg, subKey, valueName, out, &result);
    return result;
}

}  // namespace ZELUP

namespace ZELUP {
namespace {
void ReadUpvaneWork(int root, KUPVANE_SETTING* out, int* result) { *result = RegistrySettings::ReadUpvane(root, out); }
void WriteUpvaneWork(int root, const KUPVANE_SETTING* record, int* result) {
    *result = RegistrySettings::WriteUpvane(root, *record);
}
void WriteProxyWork(int root, const KPROXY_SETTING* proxy, int* result) {
    *result = RegistrySettings::WriteProxy(root, *proxy);
}
}  // namespace

int ReadUpvaneSetting(int root, KUPVANE_SETTING* out) {
    int result = 0;
    Post(&ReadUpvaneWork, root, out, &result);
    return result;
}

// The record is passed by address, not copied; the reference stays valid while this call waits.
int WriteUpvaneSetting(int root, const KUPVANE_SETTING& record) {
    int result = 0;
    Post(&WriteUpvaneWork, root, &record, &result);
    return result;
}

int WriteProxySetting(int root, const KPROXY_SETTING& proxy) {
    int result = 0;
    Post(&WriteProxyWork, root, &proxy, &result);
    return result;
}

}  // namespace ZELUP
