// The user-mode stand-in for the kernel services (see kfake.h). Tests run the driver's logic over
// it under Wine; the kernel implementation is kservices_kernel.cpp.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cwctype>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <chrono>

#include "kfake.h"
#include "klib.h"

// Keeps the outside world of the driver's logic in memory: processes, volumes, events, registry
// keys, a clock and 32-bit user memory live in one FakeState behind S(), while pool blocks and
// recorded rule violations live in a PoolState behind P(). The kfake functions set up that world
// and read it back; the ks functions act on it as the driver calls them. Services with a level
// limit go through requireIrql first, which notes a breach and lets the call go on, so a test must
// collect violations with takeViolations. Allocations pass allocationFails, then trackBlock, so a
// test can make a chosen one fail and list what was not freed. Where both locks are needed, the
// state's lock is taken before the pool's.
KRoutines g_kroutines;

namespace {

struct FakeEvent {
    uint32_t owner;
    bool signaled;
};

struct Volume {
    kfake::VolumeKind kind;
    std::wstring root;
    uint32_t cluster;
};

}  // namespace

// Ownership is by host thread id, with owner 0 meaning that nobody holds it exclusively. While
// owner is set, sharedCount is 0, because neither kind of acquire gets in beside another thread's
// exclusive hold.
struct KsResource {
    std::mutex m;
    std::condition_variable cv;
    DWORD owner = 0;
    int exclusiveCount = 0;
    int sharedCount = 0;
};

struct KsEvent {
    // Only the handle is kept; the signalled flag stays in FakeState::events, so two references to
    // one event see the same state.
    uint32_t handle;
};

struct KsFile {
    wchar_t letter;
    std::wstring name;  // volume-relative
};

struct KsVolume {
    wchar_t letter;
};

struct KsFilterDevice {
    wchar_t letter;
    uint16_t index;
};

// A sorted array takes the place of the tree: lookups go through lowerBound, and avlElement's
// index is the position in compare order.
struct KsAvlTable {
    ks::Compare compare;
    // Pointers rather than values, so an element keeps its address when others are inserted or
    // deleted around it.
    std::vector<void*> elements;  // sorted; each from the pool
};

namespace {

struct FakeState {
    // Recursive because services call each other with it held: referenceUserEvent locks it, then
    // poolAlloc reaches allocationFails, which locks it again.
    std::recursive_mutex m;
    uint64_t allocations = 0;
    // Counts down to the allocation that is to fail; 0 means that none is.
    uint64_t failAt = 0;
    KOsVersion version{5, 1, 2600, 2};
    std::set<std::wstring> missing;
    bool usedPs = false;
    bool refuseNotify = false;
    NTSTATUS controlDeviceStatus = 0;
    bool controlDevice = false;
    bool dispatch = false;
    std::vector<std::string> messages;
    std::vector<kfake::PendingThread> threads;
    uint64_t virtualMs = 0;
    std::function<void(uint32_t)> sleepHook;
    uint32_t pid = 4, tid = 8;
    uint32_t nextThreadId = 0x7000;
    // user space: one arena per process id
    std::map<uint32_t, std::vector<uint8_t>> arenas;
    std::vector<std::pair<uint32_t, uint32_t>> faults;
    std::map<uint32_t, FakeEvent> events;
    uint32_t nextEvent = 0x100;
    std::map<wchar_t, Volume> volumes;
    std::map<wchar_t, KsFilterDevice*> filters;
    std::map<uint32_t, std::wstring> processes;
    std::vector<uint32_t> terminated;
    ks::ProcessNotify notify = nullptr;
    std::set<std::wstring> keys;
    std::map<std::wstring, std::wstring> links;
};

// Built on first use, so code that runs during static initialisation finds it ready.
FakeState& S() {
    static FakeState s;
    return s;
}

// Atomic because these counts change outside the locks.
std::atomic<long> g_live{0};
std::atomic<long> g_eventRefs{0};
std::atomic<long> g_volumeRefs{0};
std::atomic<long> g_fileRefs{0};
// Per host thread, as a critical region covers only the thread that entered it.
thread_local int t_critical = 0;
// Zero means that the thread plays no role of its own and currentProcessId and currentThreadId
// fall back to the shared values.
thread_local uint32_t t_pid = 0, t_tid = 0;  // a host thread playing another process
// User memory starts here, so a null or small address lies below the arena and fails like an
// unmapped one.
constexpr uint32_t kArenaBase = 0x00100000;
constexpr uint32_t kArenaMax = 0x01000000;
// Its address is what lookupRoutine returns for a name that exists. It may be tested against null
// but not called.
int g_dummyRoutine;

std::wstring upper(std::wstring s) {
    for (auto& c : s) c = wchar_t(std::towupper(c));
    return s;
}

// Counts the request and tells whether it is the one to fail. With failAt at 3 two requests pass
// (3 to 2, 2 to 1), the third brings it to 0 and fails, and later ones pass again because 0
// switches the countdown off.
bool allocationFails() {
    auto& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    ++s.allocations;
    if (s.failAt && --s.failAt == 0) return true;
    return false;
}

// Live pool blocks with their kind and tag, apart from the big lock: frees come from any thread.
struct PoolBlockInfo {
    KPool kind;
    uint32_t tag;
    size_t bytes;
    uint64_t serial;
    const char* what;  // null for a pool block; else what the stand-in keeps there
};
struct PoolState {
    std::mutex m;
    std::map<const void*, PoolBlockInfo> blocks;
    // Grows with each tracked block and does not go back, so a value read earlier separates older
    // blocks from newer ones.
    uint64_t serial = 0;
    bool record = false;
    std::vector<kfake::PoolRequest> requests;
    std::vector<std::string> violations;
};
PoolState& P() {
    static PoolState p;
    return p;
}
// The level belongs to the host thread, so raising it in one thread does not make calls of another
// thread violations.
thread_local uint8_t t_irql = kfake::kPassiveLevel;

std::string tagText(uint32_t tag) {
    if (!tag) return "untagged";
    std::string t = "tag ";
    // The lowest byte is the first character: 0x6B636F4C gives "Lock". Bytes outside printable
    // ASCII show as a question mark.
    for (int i = 0; i < 4; ++i) {
        char c = char(tag >> (8 * i));
        t += c >= 32 && c < 127 ? c : '?';
    }
    return t;
}

const char* kindText(KPool kind) { return kind == KPool::Paged ? "paged" : "non-paged"; }

void trackBlock(const void* p, KPool kind, uint32_t tag, size_t bytes, const char* what = nullptr) {
    std::lock_guard<std::mutex> g(P().m);
    P().blocks[p] = PoolBlockInfo{kind, tag, bytes, ++P().serial, what};
    if (P().record && !what) P().requests.push_back(kfake::PoolRequest{kind, tag, bytes});
    ++g_live;
}

// Forgets the block. A tagged free with another tag than the block's, or a free of no block, is a
// violation; an untagged free (ExFreePool) takes any block.
void untrackBlock(const void* p, uint32_t tag, const char* service) {
    PoolBlockInfo info{};
    bool known;
    {
        std::lock_guard<std::mutex> g(P().m);
        auto it = P().blocks.find(p);
        known = it != P().blocks.end();
        if (known) {
            info = it->second;
            P().blocks.erase(it);
        }
    }
    if (!known) {
        kfake::noteViolation(std::string(service) + ": not a live pool block");
        return;
    }
    --g_live;
    // The level allowed for a free depends on the block's kind, which is known only once the block
    // is found: paged blocks up to APC level, non-paged ones up to dispatch level.
    kfake::requireIrql(service, info.kind == KPool::Paged ? kfake::kApcLevel : kfake::kDispatchLevel);
    if (!info.what && tag && info.tag != tag)
        kfake::noteViolation(std::string(service) + ": freed with " + tagText(tag) + ", the block has " +
                             tagText(info.tag));
}

std::vector<uint8_t>& arena(uint32_t pid) { return S().arenas[pid]; }

// How many bytes from `address` on the user space of `pid` holds before its end or a fault range.
uint32_t userReach(uint32_t pid, uint32_t address, uint32_t bytes) {
    auto& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    // 64-bit sums, so an address near 4 GB plus a length cannot wrap round and look valid. With an
    // arena of 0x40 bytes, 0x20 bytes from 0x100030 are cut at 0x100040, which leaves 0x10.
    uint64_t limit = uint64_t(kArenaBase) + arena(pid).size();
    if (address < kArenaBase || address >= limit) return 0;
    uint64_t end = std::min<uint64_t>(uint64_t(address) + bytes, limit);
    // Each overlapping fault range pulls the end down to its start, so the nearest one decides,
    // whatever their order. From 0x100030, a fault at 0x100038 leaves 8 bytes; when the address
    // itself lies inside a fault, end becomes the address and the result is 0.
    for (auto& f : s.faults)
        if (address < uint64_t(f.first) + f.second && end > f.first) end = std::max<uint64_t>(address, f.first);
    return uint32_t(end - address);
}

// All or nothing: a range that reaches only partly gives false and leaves `out` unset. The pointer
// goes into the process's arena vector, so it must not be kept across a userAlloc, which may move
// the bytes.
bool userRange(uint32_t address, uint32_t bytes, uint8_t** out) {
    uint32_t pid = ks::currentProcessId();
    if (address < kArenaBase || userReach(pid, address, bytes) != bytes) return false;
    *out = arena(pid).data() + (address - kArenaBase);
    return true;
}

// The virtual clock moves on (a sleep, or a wait that times out).
void passVirtualTime(uint32_t ms) {
    // The hook is copied and run after the lock is released, so it can call services, let other
    // host threads use the state, or replace itself through onSleep while it runs.
    std::function<void(uint32_t)> hook;
    {
        std::lock_guard<std::recursive_mutex> g(S().m);
        S().virtualMs += ms;
        hook = S().sleepHook;
    }
    if (hook) hook(ms);
}

}  // namespace

namespace ks {

void* poolAlloc(KPool pool, size_t bytes, uint32_t tag) {
    kfake::requireIrql(pool == KPool::Paged ? "poolAlloc (paged)" : "poolAlloc (non-paged)",
                       pool == KPool::Paged ? kfake::kApcLevel : kfake::kDispatchLevel);
    // A request for 0 bytes is refused before allocationFails, so it neither counts as an
    // allocation nor uses up a planned failure.
    if (!bytes || allocationFails()) return nullptr;
    void* p = ::malloc(bytes);
    if (p) trackBlock(p, pool, tag, bytes);
    return p;
}

void poolFree(void* p, uint32_t tag) {
    if (!p) return;
    // The record goes before the memory does. In the other order another thread could be given the
    // same address by malloc and have its new record erased here.
    untrackBlock(p, tag, "poolFree");
    ::free(p);
}

KsResource* resourceCreate() {
    kfake::requireIrql("resourceCreate", kfake::kDispatchLevel);
    void* p = poolAlloc(KPool::NonPaged, sizeof(KsResource), kTagLock);
    // Constructed in place because the mutex and condition variable need their constructors;
    // resourceDelete runs the destructor by hand and frees with the same tag.
    return p ? new (p) KsResource() : nullptr;
}

void resourceDelete(KsResource* r) {
    kfake::requireIrql("resourceDelete", kfake::kDispatchLevel);
    r->~KsResource();
    poolFree(r, kTagLock);
}

bool resourceAcquire(KsResource* r, bool exclusive, bool wait) {
    kfake::requireIrql("resourceAcquire", kfake::kApcLevel);
    // Normal kernel APCs must be off while a resource is held, or a suspended owner blocks all.
    if (t_critical <= 0) kfake::noteViolation("resourceAcquire: outside a critical region");
    DWORD me = GetCurrentThreadId();
    std::unique_lock<std::mutex> g(r->m);
    // Checked before the wait, since the owner would otherwise wait for itself. A shared request
    // by the owner also raises exclusiveCount, so it takes as many releases as acquires to give
    // the resource up.
    if (r->owner == me) {  // the exclusive owner may take it again either way
        ++r->exclusiveCount;
        return true;
    }
    // Shared needs only that there is no exclusive owner; exclusive also needs that there are no
    // sharers. Waiting writers are not considered, so new sharers still get in ahead of them.
    auto free = [&] { return r->owner == 0 && (!exclusive || r->sharedCount == 0); };
    if (!free()) {
        if (!wait) return false;
        r->cv.wait(g, free);
    }
    if (exclusive) {
        r->owner = me;
        r->exclusiveCount = 1;
    } else {
        ++r->sharedCount;
    }
    return true;
}

void resourceRelease(KsResource* r) {
    kfake::requireIrql("resourceRelease", kfake::kDispatchLevel);
    std::lock_guard<std::mutex> g(r->m);
    // Only the owner's own thread matches here, so another thread's release counts against the
    // sharers. The owner's count must reach 0 before others can get in.
    if (r->owner == GetCurrentThreadId()) {
        if (--r->exclusiveCount == 0) r->owner = 0;
    } else if (r->sharedCount > 0) {
        --r->sharedCount;
    }
    // Shared and exclusive waiters sleep on one condition variable, so all are woken and each
    // tests its own condition again. Waking a single one could pick a writer that still has to
    // wait for other sharers.
    r->cv.notify_all();
}

void enterCriticalRegion() {
    kfake::requireIrql("enterCriticalRegion", kfake::kApcLevel);
    ++t_critical;
}
void leaveCriticalRegion() {
    kfake::requireIrql("leaveCriticalRegion", kfake::kApcLevel);
    --t_critical;
}

NTSTATUS referenceUserEvent(uint32_t handle, KsEvent** out) {
    kfake::requireIrql("referenceUserEvent", kfake::kPassiveLevel);
    auto& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    auto it = s.events.find(handle);
    // A handle of another process is as unknown as one that does not exist, because handles belong
    // to their process.
    if (it == s.events.end() || it->second.owner != s.pid) return static_cast<NTSTATUS>(0xC0000008);
    // Taken from the pool so that planned allocation failures and the leak list cover event
    // references too. Tag 0 here matches the 0 in eventDereference.
    void* p = poolAlloc(KPool::NonPaged, sizeof(KsEvent), 0);
    if (!p) return kst::INSUFFICIENT_RESOURCES;
    *out = new (p) KsEvent{handle};
    ++g_eventRefs;
    return kst::SUCCESS;
}

void eventSet(KsEvent* e) {
    kfake::requireIrql("eventSet", kfake::kDispatchLevel);
    std::lock_guard<std::recursive_mutex> g(S().m);
    S().events[e->handle].signaled = true;
}

bool eventIsSignaled(KsEvent* e) {
    kfake::requireIrql("eventIsSignaled", kfake::kDispatchLevel);  // a wait with a zero timeout
    std::lock_guard<std::recursive_mutex> g(S().m);
    return S().events[e->handle].signaled;
}

void eventDereference(KsEvent* e) {
    kfake::requireIrql("eventDereference", kfake::kDispatchLevel);
    // Drops the reference only; the event and its signalled state stay in the table under the
    // handle.
    --g_eventRefs;
    poolFree(e, 0);
}

void localEventInit(KsLocalEvent* e) {
    kfake::requireIrql("localEventInit", kfake::kDispatchLevel);
    kZero(e, sizeof *e);
}
void localEventSet(KsLocalEvent* e) {
    kfake::requireIrql("localEventSet", kfake::kDispatchLevel);
    // The first byte of the opaque storage is the flag. It is accessed atomically because
    // localEventWaitAll may poll it from another host thread.
    __atomic_store_n(&e->opaque[0], uint8_t(1), __ATOMIC_SEQ_CST);
}

NTSTATUS localEventWaitAll(KsLocalEvent** events, uint32_t count, uint32_t timeoutMs) {
    kfake::requireIrql("localEventWaitAll", timeoutMs ? kfake::kApcLevel : kfake::kDispatchLevel);
    // Another host thread may set them: look a few times in real time, then let the virtual
    // clock take the whole timeout.
    for (int round = 0; round < 20; ++round) {
        bool all = true;
        for (uint32_t i = 0; i < count; ++i)
            if (!__atomic_load_n(&events[i]->opaque[0], __ATOMIC_SEQ_CST)) all = false;
        if (all) return kst::SUCCESS;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    // The events are not looked at again after this, so one that the sleep hook sets during the
    // timeout still ends in TIMEOUT.
    passVirtualTime(timeoutMs);
    return kst::TIMEOUT;
}

NTSTATUS startSystemThread(ThreadRoutine routine, void* context) {
    kfake::requireIrql("startSystemThread", kfake::kPassiveLevel);
    std::lock_guard<std::recursive_mutex> g(S().m);
    // Only queued; the routine runs when the test calls runPendingThreads, which keeps the order
    // of events in the test's hands.
    S().threads.push_back({routine, context});
    return kst::SUCCESS;
}

void sleepMs(uint32_t ms) {
    kfake::requireIrql("sleepMs", kfake::kApcLevel);
    passVirtualTime(ms);
}


uint32_t currentProcessId() { return t_pid ? t_pid : S().pid; }
uint32_t currentThreadId() { return t_tid ? t_tid : S().tid; }
// Process 4 is the one that runPendingThreads gives to system threads, so a call made there counts
// as kernel mode and one from any other process as user mode.
bool previousModeIsUser() { return currentProcessId() != 4; }

int compareStringsNoCase(const KString& a, const KString& b) {
    uint32_t n = std::min(a.chars(), b.chars());
    for (uint32_t i = 0; i < n; ++i) {
        wchar_t x = wchar_t(std::towupper(a.buffer[i])), y = wchar_t(std::towupper(b.buffer[i]));
        if (x != y) return x < y ? -1 : 1;
    }
    // Equal up to the shorter length, so the shorter string comes first: "ab" against "ABC" gives
    // -1.
    return a.chars() < b.chars() ? -1 : a.chars() > b.chars() ? 1 : 0;
}

bool userRead(uint32_t address, void* dst, uint32_t bytes) {
    kfake::requireIrql("userRead", kfake::kApcLevel);  // user memory may be paged out
    uint8_t* p;
    if (!userRange(address, bytes, &p)) return false;
    memcpy(dst, p, bytes);
    return true;
}

bool userWrite(uint32_t address, const void* src, uint32_t bytes) {
    kfake::requireIrql("userWrite", kfake::kApcLevel);
    uint8_t* p;
    if (!userRange(address, bytes, &p)) return false;
    memcpy(p, src, bytes);
    return true;
}

void* lookupRoutine(const wchar_t* name) {
    kfake::requireIrql("lookupRoutine", kfake::kPassiveLevel);
    std::lock_guard<std::recursive_mutex> g(S().m);
    // Names given to removeRoutine yield null, which is how a test plays a kernel that lacks the
    // routine.
    return S().missing.count(name) ? nullptr : &g_dummyRoutine;
}

bool callRtlGetVersion(void*, KOsVersion* out) {
    *out = S().version;
    return true;
}

void psGetVersion(KOsVersion* out) {
    // Remembered so that a test can tell which way the version was asked for. The platform field
    // of `out` is not written.
    S().usedPs = true;
    out->major = S().version.major;
    out->minor = S().version.minor;
    out->build = S().version.build;
}

void debugPrint(const char* text) {
    std::lock_guard<std::recursive_mutex> g(S().m);
    S().messages.push_back(text);
}

void installDispatchRoutines() { S().dispatch = true; }

NTSTATUS createControlDevice() {
    kfake::requireIrql("createControlDevice", kfake::kPassiveLevel);
    // A status set through failControlDevice is returned before anything is created, so
    // controlDeviceExists stays as it was.
    if (S().controlDeviceStatus) return S().controlDeviceStatus;
    S().controlDevice = true;
    return kst::SUCCESS;
}

void deleteControlDevice() {
    kfake::requireIrql("deleteControlDevice", kfake::kPassiveLevel);
    S().controlDevice = false;
}

void detachAndDeleteDevices() {
    kfake::requireIrql("detachAndDeleteDevices", kfake::kPassiveLevel);
    S().controlDevice = false;
    for (auto& f : S().filters) delete f.second;
    S().filters.clear();
}

NTSTATUS openVolume(wchar_t letter, VolumeInfo* out) {
    kfake::requireIrql("openVolume", kfake::kPassiveLevel);
    auto& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    // The table is keyed by upper-case letters and this lookup does not fold case, so the caller
    // has to pass an upper-case letter.
    auto it = s.volumes.find(letter);
    if (it == s.volumes.end()) return kst::INVALID_PARAMETER;
    auto kind = it->second.kind;
    // The reference belongs to the caller and ends with closeVolume. It comes from the host heap,
    // so planned pool failures do not reach it.
    out->volume = new KsVolume{letter};
    ++g_volumeRefs;
    // A CD-ROM reports another device type; a network drive and unmounted media have no
    // mounted volume parameter block.
    out->isDisk = kind != kfake::VolumeKind::CdRom && kind != kfake::VolumeKind::Network;
    out->mounted = kind == kfake::VolumeKind::Disk || kind == kfake::VolumeKind::CdRom;
    out->hasFsDevice = out->mounted;
    out->hasRealDevice = kind != kfake::VolumeKind::Network;
    return kst::SUCCESS;
}

void closeVolume(KsVolume* v) {
    kfake::requireIrql("closeVolume", kfake::kDispatchLevel);
    --g_volumeRefs;
    delete v;
}

KsFilterDevice* findOwnFilter(KsVolume* v) {
    auto it = S().filters.find(v->letter);
    return it == S().filters.end() ? nullptr : it->second;
}

NTSTATUS attachFilter(KsVolume* v, uint16_t index, KsFilterDevice** out) {
    kfake::requireIrql("attachFilter", kfake::kPassiveLevel);
    auto* f = new KsFilterDevice{v->letter, index};
    // The filter table owns the device; the caller only borrows the pointer, which dies in
    // detachAndDeleteDevices or reset.
    S().filters[v->letter] = f;
    *out = f;
    return kst::SUCCESS;
}

NTSTATUS setCreateProcessNotify(ProcessNotify routine) {
    kfake::requireIrql("setCreateProcessNotify", kfake::kPassiveLevel);
    if (S().refuseNotify) return static_cast<NTSTATUS>(0xC000000D);
    // A null routine switches the callbacks off, since spawn and exitProcess test it before
    // calling.
    S().notify = routine;
    return kst::SUCCESS;
}

KsFile* processImageFile(uint32_t pid) {
    kfake::requireIrql("processImageFile", kfake::kPassiveLevel);
    auto& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    auto it = s.processes.find(pid);
    if (it == s.processes.end() || it->second.size() < 2) return nullptr;
    ++g_fileRefs;
    // The image text is split after its second character: "C:\dir\a.exe" gives the letter C and
    // the name "\dir\a.exe". Shorter text than that counts as no file.
    return new KsFile{it->second[0], it->second.substr(2)};
}

bool waitForProcessExit(uint32_t pid) {
    kfake::requireIrql("waitForProcessExit", kfake::kApcLevel);
    // Does not block: a known process counts as having ended at once, and an unknown one gives
    // false.
    return S().processes.count(pid) != 0;
}

void terminateProcess(uint32_t pid) {
    kfake::requireIrql("terminateProcess", kfake::kPassiveLevel);
    std::lock_guard<std::recursive_mutex> g(S().m);
    // Only noted for the test. The process stays in the table until exitProcess removes it.
    S().terminated.push_back(pid);
}

void fileDereference(KsFile* f) {
    kfake::requireIrql("fileDereference", kfake::kDispatchLevel);
    --g_fileRefs;
    delete f;
}

// The view points into the string of `f`, so it must not be used after fileDereference. Lengths
// are in bytes, two for each character.
void fileObjectName(KsFile* f, KString* view) { view->initOver(f->name.c_str(), uint32_t(f->name.size() * 2)); }

NTSTATUS fileVolumeDosName(KsFile* f, wchar_t* out, uint16_t capacity, uint16_t* length) {
    kfake::requireIrql("fileVolumeDosName", kfake::kPassiveLevel);
    // Room for two UTF-16 characters, the letter and the colon. No terminator is written, so the
    // caller has to go by the length.
    if (capacity < 4) return kst::BUFFER_TOO_SMALL;
    out[0] = wchar_t(std::towupper(f->letter));
    out[1] = L':';
    *length = 4;
    return kst::SUCCESS;
}

NTSTATUS fileOpen(const KString& path, FileMode mode, KsHandle* out) {
    kfake::requireIrql("fileOpen", kfake::kPassiveLevel);
    std::wstring host = kfake::hostPath(std::wstring(path.buffer, path.chars()));
    if (host.empty()) return kst::OBJECT_NAME_NOT_FOUND;
    HANDLE h =
        mode == FileMode::ReadShared
            ? CreateFileW(host.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr)
            : CreateFileW(host.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    // Whatever made the host open fail, the driver sees a name that was not found.
    if (h == INVALID_HANDLE_VALUE) return kst::OBJECT_NAME_NOT_FOUND;
    *out = h;
    return kst::SUCCESS;
}

NTSTATUS fileRead(KsHandle h, void* buffer, uint32_t bytes, uint32_t* done) {
    kfake::requireIrql("fileRead", kfake::kPassiveLevel);
    DWORD got = 0;
    if (!ReadFile(h, buffer, bytes, &got, nullptr)) return kst::UNSUCCESSFUL;
    *done = got;
    // ReadFile succeeds with 0 bytes at the end of a file, and that becomes END_OF_FILE. `done` is
    // set in this case too, but not when the read fails.
    return got ? kst::SUCCESS : kst::END_OF_FILE;
}

NTSTATUS fileWrite(KsHandle h, const void* buffer, uint32_t bytes, uint32_t* done) {
    kfake::requireIrql("fileWrite", kfake::kPassiveLevel);
    DWORD put = 0;
    if (!WriteFile(h, buffer, bytes, &put, nullptr)) return kst::UNSUCCESSFUL;
    *done = put;
    return kst::SUCCESS;
}

void fileClose(KsHandle h) {
    kfake::requireIrql("fileClose", kfake::kPassiveLevel);
    CloseHandle(h);
}

NTSTATUS queryClusterSize(const KString& folder, uint32_t* bytes) {
    kfake::requireIrql("queryClusterSize", kfake::kPassiveLevel);
    if (folder.chars() < 6) return kst::INVALID_PARAMETER;
    auto it = S().volumes.find(wchar_t(std::towupper(folder.buffer[4])));
    if (it == S().volumes.end()) return kst::OBJECT_NAME_NOT_FOUND;
    *bytes = it->second.cluster;
    return kst::SUCCESS;
}

NTSTATUS keyObjectName(const KString& path, KString* out) {
    kfake::requireIrql("keyObjectName", kfake::kPassiveLevel);
    auto& s = S();
    std::wstring p = upper(std::wstring(path.buffer, path.chars()));
    for (auto& l : s.links) {
        std::wstring from = upper(l.first);
        // A link matches whole path components only: "\A\Cur" covers "\A\Cur" and "\A\Cur\X" but
        // not "\A\Current". The first match replaces the prefix and ends the search, so a target
        // that is itself a link is not followed further.
        if (p.compare(0, from.size(), from) == 0 && (p.size() == from.size() || p[from.size()] == L'\\')) {
            p = upper(l.second) + p.substr(from.size());
            break;
        }
    }
    bool found = false;
    for (auto& k : s.keys)
        if (upper(k) == p) found = true;
    if (!found) return kst::OBJECT_NAME_NOT_FOUND;
    for (auto& k : s.keys)
        if (upper(k) == p) return out->append(k.c_str(), int32_t(k.size() * 2), KPool::Paged, false);
    return kst::OBJECT_NAME_NOT_FOUND;
}

KsAvlTable* avlCreate(Compare compare, KPool pool) {
    // Counts as an allocation, so a planned failure can hit the creation of the table as well as
    // its elements.
    if (allocationFails()) return nullptr;
    auto* t = new KsAvlTable{compare, {}};
    trackBlock(t, pool, 0, sizeof *t, "an AVL table");
    return t;
}

void avlDestroy(KsAvlTable* t) {
    for (void* e : t->elements) poolFree(e, kTagMap0);
    untrackBlock(t, 0, "avlDestroy");
    delete t;
}

// Finds the first position whose element is not less than the key, or the size when there is none.
// With 10, 20, 30 the key 20 gives 1, and 25 gives 2, which is where it would be inserted. The
// compare routine gets the stored element first and the key second.
static size_t lowerBound(KsAvlTable* t, const void* key) {
    size_t lo = 0, hi = t->elements.size();
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (t->compare(t->elements[mid], key) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

void* avlInsert(KsAvlTable* t, const void* element, uint32_t bytes, bool* inserted) {
    size_t at = lowerBound(t, element);
    // An equal element is not replaced: the caller gets the stored one and `inserted` tells the
    // cases apart.
    if (at < t->elements.size() && t->compare(t->elements[at], element) == 0) {
        *inserted = false;
        return t->elements[at];
    }
    void* copy = poolAlloc(KPool::Paged, bytes, kTagMap0);
    // Without memory the table is unchanged and `inserted` is not written, so the null result has
    // to be tested first.
    if (!copy) return nullptr;
    memcpy(copy, element, bytes);
    t->elements.insert(t->elements.begin() + long(at), copy);
    *inserted = true;
    return copy;
}

bool avlDelete(KsAvlTable* t, const void* key) {
    size_t at = lowerBound(t, key);
    // lowerBound also returns a position when the key is absent, so the element there has to be
    // compared before it is freed.
    if (at >= t->elements.size() || t->compare(t->elements[at], key) != 0) return false;
    poolFree(t->elements[at], kTagMap0);
    t->elements.erase(t->elements.begin() + long(at));
    return true;
}

void* avlLookup(KsAvlTable* t, const void* key) {
    size_t at = lowerBound(t, key);
    return at < t->elements.size() && t->compare(t->elements[at], key) == 0 ? t->elements[at] : nullptr;
}

void* avlElement(KsAvlTable* t, uint32_t index) { return index < t->elements.size() ? t->elements[index] : nullptr; }
bool avlIsEmpty(KsAvlTable* t) { return t->elements.empty(); }

}  // namespace ks

namespace kfake {

// Puts the world back to its starting values between tests and throws away violations not yet
// collected. Live counts and the pool's serial go on, since blocks may outlive a reset, and so do
// the next event handle and thread id, so old handles are not given out again.
void reset() {
    auto& s = S();
    std::lock_guard<std::recursive_mutex> g(s.m);
    for (auto& f : s.filters) delete f.second;
    s.filters.clear();
    s.allocations = 0;
    s.failAt = 0;
    s.version = KOsVersion{5, 1, 2600, 2};
    s.missing.clear();
    s.usedPs = false;
    s.refuseNotify = false;
    s.controlDeviceStatus = 0;
    s.controlDevice = false;
    s.dispatch = false;
    s.messages.clear();
    s.threads.clear();
    s.virtualMs = 0;
    s.sleepHook = nullptr;
    s.pid = 4;
    s.tid = 8;
    s.arenas.clear();
    s.faults.clear();
    s.events.clear();
    s.volumes.clear();
    s.processes.clear();
    s.terminated.clear();
    s.notify = nullptr;
    s.keys.clear();
    s.links.clear();
    registryReset();
    t_irql = kPassiveLevel;
    recordPoolRequests(false);
    (void)takeViolations();
}

long liveBlocks() { return g_live; }

uint64_t allocationSerial() {
    std::lock_guard<std::mutex> g(P().m);
    return P().serial;
}

// Lists blocks still live that were tracked after the given value of allocationSerial. With a
// serial of 7 taken before the code under test, blocks from 8 on are reported, so earlier ones do
// not disturb the result.
std::vector<std::string> liveBlocksSince(uint64_t serial) {
    std::lock_guard<std::mutex> g(P().m);
    std::vector<std::pair<uint64_t, std::string>> found;
    for (auto& b : P().blocks) {
        if (b.second.serial <= serial) continue;
        std::string line = b.second.what ? std::string(b.second.what) + ", " : tagText(b.second.tag) + ", ";
        line += std::string(kindText(b.second.kind)) + ", " + std::to_string(b.second.bytes) + " bytes";
        found.push_back({b.second.serial, line});
    }
    // The map is ordered by address; sorting by serial puts the oldest allocation first.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found) out.push_back(f.second);
    return out;
}

void recordPoolRequests(bool on) {
    std::lock_guard<std::mutex> g(P().m);
    P().record = on;
    P().requests.clear();
}

std::vector<PoolRequest> poolRequests() {
    std::lock_guard<std::mutex> g(P().m);
    return P().requests;
}

uint8_t currentIrql() { return t_irql; }

// Returns the former level for the matching lowerIrql. Going to a lower level is noted as a
// violation, for example to 0 from 1, but the level is set all the same.
uint8_t raiseIrql(uint8_t level) {
    uint8_t old = t_irql;
    if (level < old) noteViolation("raiseIrql: to " + std::to_string(level) + " from " + std::to_string(old));
    t_irql = level;
    return old;
}

void lowerIrql(uint8_t level) {
    if (level > t_irql) noteViolation("lowerIrql: to " + std::to_string(level) + " from " + std::to_string(t_irql));
    t_irql = level;
}

void requireIrql(const char* service, uint8_t highest) {
    if (t_irql > highest)
        noteViolation(std::string(service) + ": called at IRQL " + std::to_string(t_irql) + ", allowed up to " +
                      std::to_string(highest));
}

void noteViolation(const std::string& what) {
    std::lock_guard<std::mutex> g(P().m);
    P().violations.push_back(what);
}

std::vector<std::string> takeViolations() {
    std::lock_guard<std::mutex> g(P().m);
    std::vector<std::string> out;
    out.swap(P().violations);
    return out;
}
uint64_t allocationCount() { return S().allocations; }
// The count starts from now: 1 fails the very next allocation and 0 cancels a planned failure.
void failAllocation(uint64_t n) { S().failAt = n; }
int criticalRegionDepth() { return t_critical; }

void setVersion(uint32_t major, uint32_t minor, uint32_t build) { S().version = KOsVersion{major, minor, build, 2}; }
void removeRoutine(const wchar_t* name) { S().missing.insert(name); }
bool usedPsGetVersion() { return S().usedPs; }
void refuseProcessNotify(bool refuse) { S().refuseNotify = refuse; }
void failControlDevice(NTSTATUS status) { S().controlDeviceStatus = status; }
bool controlDeviceExists() { return S().controlDevice; }
bool dispatchInstalled() { return S().dispatch; }
const std::vector<std::string>& debugMessages() { return S().messages; }

const std::vector<PendingThread>& pendingThreads() { return S().threads; }

void runPendingThreads() {
    std::vector<PendingThread> run;
    {
        std::lock_guard<std::recursive_mutex> g(S().m);
        // The list is taken out whole, so the loop does not walk a vector that a routine extends
        // through startSystemThread. Threads started that way wait for the next call.
        run.swap(S().threads);
    }
    uint32_t pid = S().pid, tid = S().tid;
    for (auto& t : run) {
        // Routines run one after another on the calling host thread, each to its end, as process 4
        // with a fresh thread id. The first id is 0x7004, because the step is added before use.
        setCurrent(4, S().nextThreadId += 4);
        t.routine(t.context);
    }
    setCurrent(pid, tid);
}

uint64_t virtualMs() { return S().virtualMs; }
void onSleep(std::function<void(uint32_t)> hook) { S().sleepHook = std::move(hook); }
void setCurrent(uint32_t processId, uint32_t threadId) {
    S().pid = processId;
    S().tid = threadId;
}
void setThreadCurrent(uint32_t processId, uint32_t threadId) {
    t_pid = processId;
    t_tid = threadId;
}

uint32_t userAlloc(uint32_t bytes) {
    std::lock_guard<std::recursive_mutex> g(S().m);
    auto& a = arena(ks::currentProcessId());
    // Blocks start on 16-byte boundaries. After a first block of 20 bytes the arena holds 36, so
    // the next begins at 48, address 0x100030.
    size_t at = (a.size() + 15) & ~size_t(15);
    // No room gives address 0, which lies below the arena and so cannot be a valid block.
    if (at + bytes > kArenaMax) return 0;
    a.resize(at + bytes + 16);  // a gap after each block
    return kArenaBase + uint32_t(at);
}

// Test access that ignores fault ranges, so data can be placed where the driver will fault. The
// range must lie in a block that userAlloc gave to the current process.
void userWriteBytes(uint32_t address, const void* bytes, uint32_t count) {
    std::lock_guard<std::recursive_mutex> g(S().m);
    auto& a = arena(ks::currentProcessId());
    memcpy(a.data() + (address - kArenaBase), bytes, count);
}

uint32_t userString(const std::wstring& text) {
    uint32_t bytes = uint32_t((text.size() + 1) * 2);
    uint32_t at = userAlloc(bytes);
    userWriteBytes(at, text.c_str(), bytes);
    return at;
}

void userFault(uint32_t address, uint32_t bytes) { S().faults.push_back({address, bytes}); }

// Copies as far as the memory reaches and returns that count, where userRead and userWrite refuse
// a range that is not whole. It also takes the process id directly, so it can reach a process that
// is not the current one.
uint32_t userCopy(uint32_t processId, uint32_t address, void* data, uint32_t bytes, bool toUser) {
    requireIrql("userCopy", kApcLevel);
    std::lock_guard<std::recursive_mutex> g(S().m);
    uint32_t n = userReach(processId, address, bytes);
    if (!n) return 0;
    uint8_t* u = arena(processId).data() + (address - kArenaBase);
    toUser ? memcpy(u, data, n) : memcpy(data, u, n);
    return n;
}
void userClearFaults() { S().faults.clear(); }

std::vector<uint8_t> userReadBytes(uint32_t address, uint32_t count) {
    std::lock_guard<std::recursive_mutex> g(S().m);
    auto& a = arena(ks::currentProcessId());
    return std::vector<uint8_t>(a.begin() + (address - kArenaBase), a.begin() + (address - kArenaBase) + count);
}

uint32_t createUserEvent(uint32_t owner) {
    std::lock_guard<std::recursive_mutex> g(S().m);
    // The step comes before the use, so the first handle is 0x104.
    uint32_t h = S().nextEvent += 4;
    S().events[h] = FakeEvent{owner, false};
    return h;
}

bool userEventSignaled(uint32_t handle) {
    std::lock_guard<std::recursive_mutex> g(S().m);
    return S().events[handle].signaled;
}
void resetUserEvent(uint32_t handle) {
    std::lock_guard<std::recursive_mutex> g(S().m);
    S().events[handle].signaled = false;
}
long liveEventReferences() { return g_eventRefs; }

void addVolume(wchar_t letter, VolumeKind kind, const std::wstring& hostRoot, uint32_t cluster) {
    S().volumes[wchar_t(std::towupper(letter))] = Volume{kind, hostRoot, cluster};
}

int filterDeviceCount() { return int(S().filters.size()); }
KsFilterDevice* filterDeviceOf(wchar_t letter) {
    auto it = S().filters.find(wchar_t(std::towupper(letter)));
    return it == S().filters.end() ? nullptr : it->second;
}
long liveVolumeReferences() { return g_volumeRefs; }

std::wstring hostPath(const std::wstring& nt) {
    if (nt.size() < 6 || nt.compare(0, 4, L"\\??\\") != 0 || nt[5] != L':') return L"";
    auto it = S().volumes.find(wchar_t(std::towupper(nt[4])));
    if (it == S().volumes.end()) return L"";
    std::wstring rest = nt.substr(6);
    for (auto& c : rest)
        if (c == L'/') c = L'\\';
    return it->second.root + rest;
}

void addProcess(uint32_t pid, const std::wstring& image) {
    std::lock_guard<std::recursive_mutex> g(S().m);
    S().processes[pid] = image;
}

void spawn(uint32_t parent, uint32_t pid, const std::wstring& image) {
    // Entered before the callback, so the notify routine can already ask for the new process's
    // image file.
    addProcess(pid, image);
    uint32_t cp = S().pid, ct = S().tid;
    // The create callback runs with the parent as the current process; the former one is put back
    // afterwards.
    setCurrent(parent, ct);
    if (S().notify) S().notify(parent, pid, true);
    setCurrent(cp, ct);
}

void exitProcess(uint32_t pid) {
    uint32_t cp = S().pid, ct = S().tid;
    setCurrent(pid, ct);
    // The process is still in the table during this call, so the routine can look it up; the entry
    // goes only afterwards. The parent id is passed as 0 on exit.
    if (S().notify) S().notify(0, pid, false);
    setCurrent(cp, ct);
    std::lock_guard<std::recursive_mutex> g(S().m);
    S().processes.erase(pid);
}

const std::vector<uint32_t>& terminatedProcesses() { return S().terminated; }
long liveFileReferences() { return g_fileRefs; }

// Only the exact path exists afterwards: keyObjectName does not find its parent keys unless they
// are added too.
void addKey(const std::wstring& path) { S().keys.insert(path); }
void addLink(const std::wstring& link, const std::wstring& target) { S().links[link] = target; }

}  // namespace kfake
