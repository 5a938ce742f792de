// getfront's exports: the task table over swarmget. The table holds shared owners and every
// export keeps the task it found alive until it returns, so a task removed by one thread is
// freed only when the last call that uses it is done.
#include "getfront.h"

#include "front_task.h"
#include "p2s_file.h"

#include <cwchar>
#include <cwctype>
#include <map>
#include <memory>
#include <new>
#include <string>

using front::CP2SHandle;

namespace {

// The state of the whole module. Its members are read and written with `lock` held; the critical
// section lives as long as the object, so it can be used before P2SP_Init and after P2SP_Quit.
struct Module {
    CRITICAL_SECTION lock;
    std::map<int, std::shared_ptr<CP2SHandle>> tasks;
    bool initialised = false;
    int lastTaskId = 0;  // never reset: numbers go on across P2SP_Quit
    // SetProxy's settings, for the probes.
    int proxyType = 0;
    int proxyPort = 0;
    std::wstring proxyHost, proxyUser, proxyPassword;
    bool proxyInUse = false;
    Module() { InitializeCriticalSection(&lock); }
    ~Module() { DeleteCriticalSection(&lock); }
};

Module& M() {
    static Module module;
    return module;
}

// Releases the lock on every way out of a scope. A copy would leave the critical section twice, so
// copying is disabled.
struct Lock {
    Lock() { EnterCriticalSection(&M().lock); }
    ~Lock() { LeaveCriticalSection(&M().lock); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

bool Initialised() {
    Lock hold;
    return M().initialised;
}

// The shared owner is copied while the lock is held, so the task cannot vanish between lookup and
// use. An unknown id gives null.
std::shared_ptr<CP2SHandle> Find(int id) {
    Lock hold;
    const auto it = M().tasks.find(id);
    return it == M().tasks.end() ? nullptr : it->second;
}

void Forget(int id) {
    std::shared_ptr<CP2SHandle> last;
    {
        Lock hold;
        const auto it = M().tasks.find(id);
        // Not an error: another thread may have dropped the same task since the caller found it.
        if (it == M().tasks.end()) return;
        last = std::move(it->second);
        M().tasks.erase(it);
    }
    // `last` goes out of scope here, outside the lock: the destructor stops the download.
}

bool EnsureFolder(const std::wstring& folder) { return p2s::IsDirectory(folder) || p2s::MakeFolderPath(folder); }

// Cuts a longer text to capacity - 1 characters and terminates the result. The bounded length also
// means that a source array without a terminator is not read past that point. capacity must be at
// least 1.
void CopyText(wchar_t* to, const wchar_t* from, size_t capacity) {
    const size_t n = wcsnlen(from, capacity - 1);
    wmemcpy(to, from, n);
    to[n] = 0;
}

bool SchemeAccepted(const wchar_t* url, size_t capacity) {
    const std::wstring text(url, wcsnlen(url, capacity));
    const size_t colon = text.find(L':');
    if (text.empty() || colon == std::wstring::npos) return false;
    std::wstring scheme = text.substr(0, colon);
    for (wchar_t& c : scheme) c = static_cast<wchar_t>(towlower(c));
    return scheme == L"http" || scheme == L"ftp" || scheme == L"tovalenx";
}

// The core keeps resume records and deletes temporary files by this name inside the save
// folder: it must stay a plain name there.
bool PlainFileName(const wchar_t* name, size_t capacity) {
    const std::wstring text(name, wcsnlen(name, capacity));
    return text.find_first_of(L"/\\") == std::wstring::npos && text != L"..";
}

// Copies all settings under one lock, so a SetProxy running at the same time cannot mix old and
// new values.
front::ProbeProxy ProbeProxyNow() {
    Lock hold;
    front::ProbeProxy p;
    p.inUse = M().proxyInUse;
    p.host = M().proxyHost;
    p.port = M().proxyPort;
    p.user = M().proxyUser;
    p.password = M().proxyPassword;
    return p;
}

}  // namespace

// The folder is optional; when given, it must exist or be creatable before the core is started.
int __cdecl P2SP_Init(const wchar_t* folder) {
    if (Initialised()) return P2SP_E_ALREADY;
    if (folder && !EnsureFolder(folder)) return P2SP_E_FOLDER;
    if (folder) p2s_p2p_set_app_path(folder);
    p2sp_set_product(1, 0);
    P2SP::Init();
    P2SP::InitOther();
    // The flag is raised last, so exports that check it refuse work until the core has started.
    Lock hold;
    M().initialised = true;
    return P2SP_OK;
}

int __cdecl P2SP_Quit() {
    std::map<int, std::shared_ptr<CP2SHandle>> tasks;
    bool was = false;
    {
        Lock hold;
        // Swapping empties the table in one step: from here on Find returns null for these tasks,
        // while this function holds their owners.
        tasks.swap(M().tasks);
        was = M().initialised;
    }
    // Stopped outside the lock: a stop waits for the core's threads.
    for (auto& entry : tasks) entry.second->Stop();
    // The owners are released before the core itself is shut down. This happens even when the
    // module was not initialised.
    tasks.clear();
    if (!was) return P2SP_E_NOT_INITIALISED;
    P2SP::Quit();
    Lock hold;
    M().initialised = false;
    return P2SP_OK;
}

int __cdecl P2SP_SetMaxDownloadSpeed(int bytesPerSecond) {
    if (!Initialised()) return P2SP_E_NOT_INITIALISED;
    p2s_p2p_set_max_downspeed(bytesPerSecond);
    return P2SP_OK;
}

// Like SetProxy, this needs no P2SP_Init.
int __cdecl GetFilenameByURL(const wchar_t* url, wchar_t* name, int capacity) {
    if (!url || !name) return P2SP_E_BAD_REQUEST;
    P2SP::GetFilenameByURL(url, name, capacity);
    return P2SP_OK;
}

// A null host, user or password leaves the stored text as it was.
int __cdecl SetProxy(int type, int port, const wchar_t* host, const wchar_t* user, const wchar_t* password) {
    {
        Lock hold;
        Module& m = M();
        m.proxyType = type;
        m.proxyPort = port;
        if (host) m.proxyHost = host;
        if (user) m.proxyUser = user;
        if (password) m.proxyPassword = password;
        // Judged by the host of this call, not by the stored one: a null or empty host turns the
        // proxy off for the probes, as does a zero type or port.
        m.proxyInUse = type != 0 && port != 0 && host && *host;
    }
    P2SP::SetProxy(type, static_cast<unsigned>(port), const_cast<wchar_t*>(host), const_cast<wchar_t*>(user),
                   const_cast<wchar_t*>(password));
    return P2SP_OK;
}

// All checks of the request come before a task number is drawn. The texts in *param are read with
// their array sizes as bounds, so one that fills its array needs no terminator.
int __cdecl P2SP_CreateTask(const P2SP_TASK_PARAM* param, int* taskId) {
    if (!Initialised()) return P2SP_E_NOT_INITIALISED;
    if (!param) return P2SP_E_BAD_REQUEST;
    if (!SchemeAccepted(param->url, 2084)) return P2SP_E_BAD_REQUEST;
    if (!EnsureFolder(std::wstring(param->save_dir, wcsnlen(param->save_dir, 260)))) return P2SP_E_FOLDER;
    if (!PlainFileName(param->file_name, 260)) return P2SP_E_FILE_NAME;

    // Allocated on the heap because the two 2084-character texts alone take over 8 KB; nothrow
    // turns a failure into an error code.
    std::unique_ptr<st_TASK_PARAMS> p(new (std::nothrow) st_TASK_PARAMS());
    if (!p) return P2SP_E_BAD_REQUEST;
    p->max_connections = 5;
    p->unused_18876 = 1;
    p->use_mirrors = 1;
    p->use_peers = 1;
    p->keep_resume_ranges = 1;
    CopyText(p->url, param->url, 2084);
    CopyText(p->referrer, param->referrer, 2084);
    CopyText(p->user_name, param->user_name, 64);
    CopyText(p->password, param->password, 64);
    CopyText(p->file_name, param->file_name, 260);
    CopyText(p->caller_name, param->caller_name, 260);
    CopyText(p->save_dir, param->save_dir, 260);
    // From here the caller's choices replace the defaults above, while mirrors and peers stay on
    // whatever the caller passed.
    p->max_connections = param->max_connections;
    p->main_source_only = param->main_source_only;
    p->overwrite = param->overwrite;
    p->keep_resume_ranges = param->keep_resume_ranges;
    p->use_mirrors = 1;
    p->use_peers = 1;

    int id;
    {
        Lock hold;
        // The first number is 1, so 0 does not name a task at the start. A creation that fails
        // below still uses up its number.
        id = ++M().lastTaskId;
    }
    // Built without holding the lock, which ProbeProxyNow takes for itself, so calls for other
    // tasks need not wait for the constructor.
    std::shared_ptr<CP2SHandle> task(new (std::nothrow) CP2SHandle(id, *p, param->reference_time, ProbeProxyNow()));
    if (!task || !task->Valid()) return P2SP_E_BAD_REQUEST;
    {
        Lock hold;
        // Only a valid task enters the table; a rejected one is freed when `task` goes out of
        // scope.
        M().tasks[id] = task;
    }
    if (taskId) *taskId = id;
    return P2SP_OK;
}

int __cdecl P2SP_StopTask(int taskId, int deleteFiles) {
    if (!Initialised()) return P2SP_E_NOT_INITIALISED;
    const std::shared_ptr<CP2SHandle> task = Find(taskId);
    if (!task) return P2SP_E_NO_TASK;
    if (deleteFiles) {
        task->Remove(true);
    } else {
        task->Stop();
    }
    // `task` still owns the handle here, so it is destroyed on return, or later if another call is
    // using it.
    Forget(taskId);
    return P2SP_OK;
}

int __cdecl P2SP_GetTaskInfo(int taskId, P2SP_TASK_INFO* info) {
    if (!Initialised()) return P2SP_E_NOT_INITIALISED;
    if (!info) return P2SP_E_NULL_INFO;
    const std::shared_ptr<CP2SHandle> task = Find(taskId);
    if (!task) return P2SP_E_NO_TASK;
    // Success without data: *info stays untouched, so a caller should clear it beforehand to tell
    // this case apart.
    if (task->HasInfo() != 1) return P2SP_OK;
    const front::TaskSnapshot s = task->Snapshot();
    info->percent = static_cast<int32_t>(s.progress);
    info->speed = s.speed;
    CopyText(info->file_name, s.fileName.c_str(), 260);
    info->file_size = s.fileSize;
    info->state = 4;
    // Internal state 11 is reported as 5 and 10 as 1; everything else is 4. error_code is written
    // only for state 10 and otherwise keeps the caller's value.
    if (s.state == 11) {
        info->state = 5;
    } else if (s.state == 10) {
        info->state = 1;
        info->error_code = s.errorCode;
    }
    info->value1 = s.value1;
    info->value2 = s.value2;
    for (int i = 0; i < 4; ++i) info->bytes[i] = s.bytes[i];
    return P2SP_OK;
}

int __cdecl P2SP_DeleteTask(int taskId) {
    if (!Initialised()) return P2SP_E_NOT_INITIALISED;
    const std::shared_ptr<CP2SHandle> task = Find(taskId);
    if (!task) return P2SP_E_NO_TASK;
    // Unlike P2SP_StopTask with deleteFiles set, Stop follows the removal here before the table
    // lets go of the task.
    task->Remove(true);
    task->Stop();
    Forget(taskId);
    return P2SP_OK;
}

int __cdecl P2SP_TASK_LimitDownloadSpeed(int taskId, int bytesPerSecond) {
    if (!Initialised()) return P2SP_E_NOT_INITIALISED;
    const std::shared_ptr<CP2SHandle> task = Find(taskId);
    if (!task) return P2SP_E_NO_TASK;
    task->LimitSpeed(bytesPerSecond, 0);
    return P2SP_OK;
}

// Exported as P2SP's assignment operator (getfront.def): a copy of the one task pointer.
struct P2SPTaskPointer {
    void* task;
    P2SPTaskPointer& operator=(const P2SPTaskPointer& other);
};
// The operator is applied to P2SP objects, so a different size would make it copy too little or
// too much.
static_assert(sizeof(P2SPTaskPointer) == sizeof(P2SP), "P2SP holds one pointer");

P2SPTaskPointer& P2SPTaskPointer::operator=(const P2SPTaskPointer& other) {
    // Copies the pointer, not the task: afterwards both objects refer to the same one.
    task = other.task;
    return *this;
}
