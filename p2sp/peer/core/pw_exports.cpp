// The 42 exports. They run on the client's threads, reach tasks under the session lock and
// never raise errors to the caller.
#include "p2s_env.h"
#include "p2s_file.h"
#include "p2s_sys.h"
#include "p2s_text.h"
#include "pw_module.h"
#include "pw_session.h"
#include "pw_share.h"
#include "pw_transport.h"
#include "pw_upload.h"

#include <cstring>
#include <list>

using namespace pw;

namespace {

// How long a delete waits for the scheduler at most.
constexpr DWORD kDeleteWaitMs = 10000;

// Counts the starts: only the step from 0 to 1 sets the module up, and only the step back to 0
// tears it down. Two calls of p2p_initialize need two of p2p_uninitialize.
volatile LONG g_starts = 0;
CRITICAL_SECTION* ModuleLock() {
    static CRITICAL_SECTION lock;
    static LONG made = 0;
    if (InterlockedCompareExchange(&made, 1, 0) == 0) InitializeCriticalSection(&lock);
    return &lock;
}
// Set once the scheduler thread has started. It decides whether the closing log line is written.
bool g_schedulerRan = false;

// Runs `f` on the task a handle names, under the session lock; `missing` when none.
template <typename F>
int WithTask(P2P_HANDLE handle, int missing, F f) {
    if (!handle) return missing;
    CP2pSession& s = Session();
    s.LockSession();
    CP2pTask* t = s.FindTask(handle);
    // The lookup and the use share one hold of the lock, and the task pointer doesn't leave it. f
    // has to return normally, because the unlock is a plain call after it. The result is f's own,
    // so callers pick a `missing` value that reads as failure.
    const int r = t ? f(t) : missing;
    s.UnlockSession();
    return r;
}

}  // namespace

// A repeated start returns 1 at once. The first one reads the configuration before its first Log
// call, since that is what opens the log, and creates the stop event before the thread.
PEERWEAVE_API int p2p_initialize() {
    if (InterlockedIncrement(&g_starts) > 1) return 1;
    BindStatistics();
    peerwire::BuildScrambleStream();
    ReadConfiguration();
    Log(4, "P2P init...");
    CP2pSession& s = Session();
    s.Start();
    s.stopEvent_ = p2s::CreateManualEvent();
    s.thread_ = p2s::StartThread(SchedulerThread, nullptr);
    if (p2s::IsNoHandle(s.thread_)) {
        // A null slot makes p2p_uninitialize skip the wait for a thread that never ran.
        s.thread_ = nullptr;
        Log(4, "P2P init failed\r\n");
        return 0;
    }
    g_schedulerRan = true;
    Log(4, "P2P init ok\r\n");
    return 1;
}

// The scheduler is stopped and joined before the sockets close and the session is deleted, so it
// can't be running on either of them while they go away.
PEERWEAVE_API void p2p_uninitialize() {
    if (InterlockedDecrement(&g_starts) > 0) return;
    if (HaveSession()) {
        CP2pSession& s = Session();
        if (s.stopEvent_) SetEvent(s.stopEvent_);
        // Waits without a limit, so this must not be called on the scheduler's own thread: it
        // would wait for itself.
        if (s.thread_) WaitForSingleObject(s.thread_, INFINITE);
        p2s::CloseHandleSlot(&s.thread_);
        p2s::CloseHandleSlot(&s.stopEvent_);
    }
    NatSocket().Close();
    NatSocket().EndSocketLibrary();
    MainSocket().Close();
    MainSocket().EndSocketLibrary();
    DeleteSession();
    SuperNodes().clear();
    // A stopped node is logged in nowhere: get_p2p_id must not show the last run's address
    // to a later start before its own login.
    Self() = P2pSelfInfo();
    // This is the same word that p2p_get_netinfo clears when the main socket has been quiet for
    // too long.
    St().net.words[2] = 0;
    if (g_schedulerRan) Log(9, "p2p_uninitialize ok.\r\n");
    g_schedulerRan = false;
    UnbindStatistics();
    // Comes after the last Log call, which would otherwise write nothing.
    CloseLog();
}

// Keeps at most 259 characters. ReadConfiguration builds the ini path from this folder, so set it
// before p2p_initialize for the ini to be found there.
PEERWEAVE_API void set_p2p_app_path(const wchar_t* folder) {
    if (!folder) return;
    S().appFolder.assign(folder, wcsnlen(folder, 259));
}

// Also derives the log name by appending to the ini name: "P2PCfg.ini" gives "P2PCfg.ini.log". A
// full ini path therefore puts the log beside the ini. Like the folder, it has to be set before
// the start to take effect on that run.
PEERWEAVE_API void set_p2p_ini_filename(const wchar_t* name) {
    if (!name) return;
    S().iniName = name;
    char ansi[260] = {};
    WideCharToMultiByte(CP_ACP, 0, name, -1, ansi, sizeof ansi - 5, nullptr, nullptr);
    std::string log = ansi;
    log += ".log";
    S().logName = log.substr(0, 259);
}

// From here on WriteNetcard leaves the ini alone. Called before p2p_initialize, the log line goes
// nowhere because the log isn't open yet.
PEERWEAVE_API void set_p2p_temp_mode() {
    S().tempMode = true;
    Log(9, "p2p temp mode.\r\n");
}

PEERWEAVE_API void set_p2p_local_share() { S().localShare = true; }
// Makes create_p2p_task keep a copy of each accepted task's parameters.
PEERWEAVE_API void set_p2p_downloader_mode() { S().downloaderMode = true; }
PEERWEAVE_API void set_p2p_uploader_mode() { S().uploaderMode = true; }
PEERWEAVE_API void set_p2p_upload_english_ver() { S().englishEdition = 1; }

PEERWEAVE_API void set_p2p_no_submit_share() {
    S().noSubmit = true;
    Log(9, "no submit share mode.\r\n");
}

PEERWEAVE_API void set_p2p_upload_speed_control(int mode) {
    // Anything outside 0 to 2 counts as 0, the automatic mode.
    if (mode < 0 || mode > 2) mode = 0;
    S().uploadControl = mode;
    Log(9, mode == 1 ? "upload mode : min\r\n" : mode == 2 ? "upload mode : max\r\n" : "upload mode : auto\r\n");
}

PEERWEAVE_API void set_p2p_upload_speed_max(int bytes_per_second) {
    // Whole kilobytes, rounded down, with 25 as the smallest real limit: 10240 bytes become 10 and
    // are raised to 25, while 102400 give 100. Below 1024 bytes the result is 0, which means no
    // limit.
    int kb = bytes_per_second / 1024;
    if (kb <= 0)
        kb = 0;
    else if (kb < 25)
        kb = 25;
    // Set even when the value doesn't change, so that a later ReadConfiguration won't replace the
    // caller's choice with the ini's.
    S().uploadLimitSet = true;
    if (kb == S().uploadLimitKb) return;
    if (kb)
        Log(9, "upload speed %d KB/s limit\r\n", kb);
    else
        Log(9, "upload speed no limit\r\n");
    S().uploadLimitKb = kb;
}

PEERWEAVE_API int set_p2p_download_speed_max(int bytes_per_second) {
    EnterCriticalSection(ModuleLock());
    // Zero and negative values are both stored as 0.
    S().downloadLimit = bytes_per_second > 0 ? bytes_per_second : 0;
    LeaveCriticalSection(ModuleLock());
    return S().downloadLimit;
}

PEERWEAVE_API int p2p_pause_upload(int paused) {
    S().uploadPaused = static_cast<uint8_t>(paused);
    return S().uploadPaused;
}

// p2p_add_share refuses every call while this is zero. Both setters return the stored value.
PEERWEAVE_API int set_p2p_allow_add_share(int allowed) { return S().allowAddShare = allowed; }
PEERWEAVE_API int set_auto_reload_sharelist(int on) { return S().autoReloadShareList = on; }

PEERWEAVE_API int set_p2p_debug_flag(int flag) {
    // Flag 2 toggles the cache setting that the ini's UseCache gave at the start, so two calls
    // cancel out. Other flags do nothing.
    if (flag == 2) {
        S().useCache = !S().useCache;
        Log(9, "upload use cache %d\r\n", S().useCache);
    }
    return 0;
}

PEERWEAVE_API int set_p2p_debug_supernode(const char* ipv4_text, int port) {
    if (!ipv4_text) return 0;
    // inet_addr gives the address in network byte order, while the port is kept in the order the
    // caller passed.
    S().debugSuperNodeIp = inet_addr(ipv4_text);
    S().debugSuperNodePort = static_cast<uint16_t>(port);
    return 1;
}

PEERWEAVE_API int set_p2p_product(int product, int channel) {
    // Only the low byte of each number is kept, and the product is returned as stored.
    S().product = static_cast<uint8_t>(product);
    S().channel = static_cast<uint8_t>(channel);
    return S().product;
}

PEERWEAVE_API void p2p_reload_option() {}

PEERWEAVE_API void get_p2p_version(uint32_t* version, int* build) {
    if (version) *version = PackedVersion();
    if (build) *build = BuildNumber();
}

// Every output pointer may be null. The result is 1 once the public address is known; before that
// the other fields are still filled with what there is.
PEERWEAVE_API int get_p2p_id(uint32_t id[2], uint32_t user[2], int* nat_class, int* nat_kind, uint32_t* public_ip,
                             int* public_port, uint32_t* lan_ip, int* lan_port) {
    const P2pSelfInfo& self = Self();
    const uint64_t pcid = Mach().pcidNew;
    if (id) {
        // Low half first: 0x1122334455667788 gives id[0] = 0x55667788 and id[1] = 0x11223344.
        id[0] = static_cast<uint32_t>(pcid);
        id[1] = static_cast<uint32_t>(pcid >> 32);
    }
    if (user) {
        user[0] = static_cast<uint32_t>(self.userId);
        user[1] = static_cast<uint32_t>(self.userId >> 32);
    }
    const bool known = self.publicIp != 0;
    // natType packs two values into one byte. 0x23 gives class 0x20, which stays unshifted, and
    // kind 3. The class reads 0 until the public address is known, but the kind is passed on
    // regardless.
    if (nat_class) *nat_class = known ? (self.natType & 0xF0) : 0;
    if (nat_kind) *nat_kind = self.natType & 0x0F;
    if (public_ip) *public_ip = self.publicIp;
    if (public_port) *public_port = self.publicPort;
    if (lan_ip) *lan_ip = self.lanIp;
    if (lan_port) *lan_port = self.lanPort;
    return known ? 1 : 0;
}

// The returned structure belongs to the socket library, so the caller must neither free it nor
// keep it past the next lookup on the same thread.
PEERWEAVE_API hostent* my_gethostbyname(const char* name) { return gethostbyname(name); }

// The handle goes out through *out, which stays 0 unless the task was queued.
PEERWEAVE_API int create_p2p_task(P2P_HANDLE* out, const P2P_TASK_PARAM* param) {
    if (!out || !param) return 0;
    *out = 0;
    // The caller fills in size, so a client built with a different structure layout is turned away
    // before other fields are read.
    if (param->size != sizeof(P2P_TASK_PARAM)) return 0;
    static const uint8_t kZero[16] = {};
    if (memcmp(param->file_hash, kZero, 16) == 0) {
        LogHash(3, param->file_hash, "create_p2p_task 失败\r\n");
        return 0;
    }
    CP2pSession& s = Session();
    s.LockSession();
    CP2pTask* task = nullptr;
    // The duplicate check and the queueing below share one hold of the session lock, so no other
    // caller that takes it can get in between. A failed allocation gives null and ends in the same
    // failure branch as a taken hash.
    if (!s.HashTaken(param->file_hash)) task = new (std::nothrow) CP2pTask(*param);
    if (!task || !s.Queue(0, task->handle(), task, nullptr)) {
        // A refused command leaves the task owned here. After a successful Queue it must not be
        // deleted here.
        delete task;
        s.UnlockSession();
        LogHash(3, param->file_hash, "create_p2p_task 失败 filesize %I64u \r\n", param->file_size);
        return 0;
    }
    s.UnlockSession();
    LogHash(9, param->file_hash, "p2pTask Add ok, filesize: %I64u \r\n", param->file_size);
    *out = task->handle();
    if (S().downloaderMode) {
        // The parameter list has its own lock, taken only after the session lock has been
        // released, so the two are never nested here.
        EnterCriticalSection(DownloaderParamsLock());
        DownloaderParams().push_back(*param);
        LeaveCriticalSection(DownloaderParamsLock());
    }
    return 0;
}

// The result only says that the command was queued. The start itself happens later, and the handle
// isn't looked up here.
PEERWEAVE_API int start_p2p_task(P2P_HANDLE handle) {
    if (!handle) return 0;
    CP2pSession& s = Session();
    s.LockSession();
    const bool queued = s.Queue(1, handle, nullptr, nullptr);
    s.UnlockSession();
    return queued ? 1 : 0;
}

// Works in two steps: the task is stopped at once under the session lock, and its destruction is
// queued as command 2.
PEERWEAVE_API int delete_p2p_task(P2P_HANDLE handle) {
    if (!handle) return 0;
    CP2pSession& s = Session();
    // Logged in, the call returns once the scheduler has destroyed the task. The command gets
    // its own copy of the event (the scheduler closes it), so that a wait that gives up
    // leaves nothing behind.
    HANDLE done = s.state() == 5 ? CreateEventW(nullptr, TRUE, FALSE, nullptr) : nullptr;
    HANDLE forCommand = nullptr;
    if (done && !DuplicateHandle(GetCurrentProcess(), done, GetCurrentProcess(), &forCommand, 0, FALSE,
                                 DUPLICATE_SAME_ACCESS))
        forCommand = nullptr;
    s.LockSession();
    // A handle that finds no task skips the stop, but its command is still queued below.
    if (CP2pTask* t = s.FindTask(handle)) {
        Pool().ForgetFile(t->hash());
        t->Stop();
        Log(9, "p2pTask  %#u stop\r\n", handle);
    }
    const bool queued = s.Queue(2, handle, nullptr, forCommand);
    // Released before the wait, which can last up to ten seconds, so that other exports aren't
    // held up meanwhile.
    s.UnlockSession();
    // A refused command never reaches the scheduler, so its copy of the event has to be closed
    // here.
    if (!queued && forCommand) CloseHandle(forCommand);
    if (done) {
        // The task is stopped already, so no callback can follow even if the round is late.
        if (queued && forCommand) WaitForSingleObject(done, kDeleteWaitMs);
        CloseHandle(done);
    }
    return queued ? 1 : 0;
}

PEERWEAVE_API int p2p_task_limit_speed(P2P_HANDLE handle, int bytes_per_second) {
    return WithTask(handle, 0, [&](CP2pTask* t) {
        t->SetPeerLimit(bytes_per_second);
        return 1;
    });
}

// Meant to be called twice: a null buffer puts the number of peers in *count, then a real buffer
// goes in together with *count. Peers can come and go between the two calls.
PEERWEAVE_API int get_p2phandle_peerinfo(P2P_HANDLE handle, P2P_PEER_INFO* buffer, unsigned* count) {
    if (!count) return 0;
    return WithTask(handle, 0, [&](CP2pTask* t) {
        // The task lock is taken inside the session lock that WithTask holds. Keep this order
        // elsewhere, since taking them the other way round could deadlock.
        t->Lock();
        if (!buffer)
            *count = t->PeerCount();
        else
            t->FillPeerInfo(buffer, *count);
        t->Unlock();
        return 1;
    });
}

PEERWEAVE_API int p2p_get_handle_info(P2P_HANDLE handle, P2P_HANDLE_INFO* info) {
    // The caller sets info->size beforehand, even though the structure is otherwise output.
    if (!info || info->size != sizeof(P2P_HANDLE_INFO)) return 0;
    return WithTask(handle, 0, [&](CP2pTask* t) {
        t->FillHandleInfo(info);
        return 1;
    });
}

PEERWEAVE_API int p2p_get_handle_natstat(P2P_HANDLE handle, int* listed, int* connected) {
    return WithTask(handle, 0, [&](CP2pTask* t) {
        t->Lock();
        if (listed) *listed = t->natListed();
        if (connected) *connected = t->natConnected();
        t->Unlock();
        return 1;
    });
}

PEERWEAVE_API int get_p2phandle_serverlog(P2P_HANDLE handle, wchar_t* buffer, int size) {
    // The task's own return value is passed through, and 0 also stands for an unknown handle.
    return WithTask(handle, 0, [&](CP2pTask* t) { return t->ServerLog(buffer, size); });
}

PEERWEAVE_API int get_p2phandle_serverlist(P2P_HANDLE handle, tagP2SServerItem* items, int max) {
    return WithTask(handle, 0, [&](CP2pTask* t) { return t->CopyServerList(items, max); });
}

PEERWEAVE_API int p2p_notify_new_finish(P2P_HANDLE handle, const P2P_RANGE_RECORD* record) {
    return WithTask(handle, 0, [&](CP2pTask* t) {
        t->NotifyNewFinish(record);
        return 1;
    });
}

// Any output may be null. The untyped buffers carry no length, so each must be at least as large
// as the matching member of Stats.
PEERWEAVE_API int p2p_get_netinfo(void* last_second, void* totals, void* last_codes, void* total_codes,
                                  P2P_NET_INFO* info) {
    Stats& st = St();
    if (last_second) memcpy(last_second, &st.lastSecond, sizeof st.lastSecond);
    if (totals) memcpy(totals, &st.totals, sizeof st.totals);
    if (last_codes) memcpy(last_codes, st.lastCodes, sizeof st.lastCodes);
    if (total_codes) memcpy(total_codes, st.totalCodes, sizeof st.totalCodes);
    if (info) {
        *info = st.net;
        // Multiplies by 1024 in the caller's copy only, so 50 becomes 51200 and repeated calls
        // don't build up.
        info->words[3] <<= 10;
        // The unsigned difference stays right when the tick counter wraps: 0x10 minus 0xFFFFFFF0
        // gives 32.
        const uint32_t quiet = p2s::TickMs() - st.lastMainReceipt;
        const uint32_t period = HaveSession() ? Session().keepNatPeriod_ : 30000;
        // Silence longer than two periods plus five seconds clears the word in the copy. With the
        // 30000 used when there is no session, that is more than 65000 ms.
        if (quiet > 2 * period + 5000) info->words[2] = 0;
    }
    return 1;
}

// The second counter is also the return value, so both pointers may be null.
PEERWEAVE_API int p2p_get_nat_stat(int* a, int* b) {
    if (a) *a = St().natStat[0];
    if (b) *b = St().natStat[1];
    return St().natStat[1];
}

PEERWEAVE_API int p2p_get_uplist(void* entries, int max) {
    return Pool().CopyUploadList(static_cast<uint8_t*>(entries), max);
}

PEERWEAVE_API int p2p_add_share(const wchar_t* path, uint64_t size, const uint8_t* hash) {
    if (!S().allowAddShare || !path || !hash) return 0;
    return Shares().Add(AnsiPath(path), size, hash);
}

PEERWEAVE_API int p2p_find_share(const wchar_t* path, uint64_t* size, uint8_t* hash) {
    // Cleared before the argument checks, so a failed call leaves 0 and not an old size.
    if (size) *size = 0;
    if (!path || !hash) return 0;
    const std::string ansi = AnsiPath(path);
    uint64_t found = 0;
    // Searches by path alone. The hash buffer is handed straight to Find to be filled, while the
    // size goes through a local and is copied only on success.
    if (!Shares().Find(&ansi, nullptr, &found, hash, nullptr)) return 0;
    if (size) *size = found;
    return 1;
}

PEERWEAVE_API int p2p_move_share(const wchar_t* old_path, const wchar_t* new_path) {
    if (!old_path || !new_path) return 0;
    // Both paths go through AnsiPath, as in p2p_add_share, so they are compared in the form in
    // which shares were added.
    return Shares().Move(AnsiPath(old_path), AnsiPath(new_path));
}

PEERWEAVE_API int p2p_delete_share(const wchar_t* path) {
    if (!path) return 0;
    return Shares().Delete(AnsiPath(path));
}

PEERWEAVE_API int p2p_pause_share(const wchar_t* path, int paused) {
    if (!path) return 0;
    return Shares().Pause(AnsiPath(path), paused);
}

// Neither buffer comes with a byte length, so the caller sizes both for max entries.
PEERWEAVE_API int p2p_get_share_filelist(void* entries, void* extra, int max) {
    return Shares().CopyOut(static_cast<uint8_t*>(entries), static_cast<uint8_t*>(extra), max);
}
