// The kernel implementation of the services layer (kservices.h). Device work and the IRP glue are
// in ../kentry_kernel.cpp, the image walk in ../kprocess_image_kernel.cpp.
#include "kkernel.h"

KRoutines g_kroutines;

static_assert(sizeof(KString) == sizeof(UNICODE_STRING), "KString is laid out as UNICODE_STRING");
static_assert(sizeof(ks::KsLocalEvent) >= sizeof(KEVENT), "room for a KEVENT");

namespace {

// Anything other than KPool::Paged maps to nonpaged pool, so an unexpected value yields memory
// that can be touched at any IRQL.
POOL_TYPE poolType(KPool p) { return p == KPool::Paged ? PagedPool : NonPagedPool; }

// Kernel timeouts count 100-nanosecond units, and a negative value means relative to now. For 1500
// ms the result is -15000000. The cast to LONGLONG comes before the minus and the multiplication,
// so neither runs in 32-bit unsigned arithmetic.
LARGE_INTEGER relativeMs(uint32_t ms) {
    LARGE_INTEGER t;
    t.QuadPart = -LONGLONG(ms) * 10000;
    return t;
}

// Carries the routine and its context across PsCreateSystemThread, which passes a single pointer.
// The block belongs to startSystemThread until the thread exists, and to threadThunk from then on.
struct ThreadStart {
    ks::ThreadRoutine routine;
    void* context;
};

VOID NTAPI threadThunk(PVOID p) {
    // The block is copied to the stack and freed before the routine runs, so a routine that runs
    // for the driver's whole life holds no pool for it. Tag 0 goes with the untagged
    // ExAllocatePool in startSystemThread.
    ThreadStart start = *static_cast<ThreadStart*>(p);
    ExFreePoolWithTag(p, 0);
    start.routine(start.context);
    // Reached once the routine returns, so a ThreadRoutine ends its thread simply by returning.
    PsTerminateSystemThread(STATUS_SUCCESS);
}

// The one portable callback behind processNotifyThunk. setCreateProcessNotify sets it, and it is
// null while nothing is registered.
ks::ProcessNotify g_processNotify;

// Adapts the system's callback to the portable signature: process ids arrive typed as HANDLE and
// are narrowed to 32 bits, and the BOOLEAN becomes a bool.
VOID NTAPI processNotifyThunk(HANDLE parent, HANDLE process, BOOLEAN create) {
    if (g_processNotify)
        g_processNotify(uint32_t(reinterpret_cast<ULONG_PTR>(parent)), uint32_t(reinterpret_cast<ULONG_PTR>(process)),
                        create != FALSE);
}

// The attributes keep a pointer to `name`, not a copy, so the UNICODE_STRING must live until the
// Zw call that uses them returns. OBJ_KERNEL_HANDLE keeps the resulting handle out of the current
// process's own table, where user code could use or close it.
void initAttributes(OBJECT_ATTRIBUTES* oa, UNICODE_STRING* name) {
    InitializeObjectAttributes(oa, name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
}

}  // namespace

namespace ks {

// A request for zero bytes gives null, so null means out of memory only when `bytes` was not zero.
// A block taken with tag 0 comes from the untagged allocator and must go back through poolFree
// with tag 0 too.
void* poolAlloc(KPool pool, size_t bytes, uint32_t tag) {
    if (!bytes) return nullptr;
    return tag ? ExAllocatePoolWithTag(poolType(pool), bytes, tag) : ExAllocatePool(poolType(pool), bytes);
}

void poolFree(void* p, uint32_t tag) {
    if (p) ExFreePoolWithTag(p, tag);
}

KsResource* resourceCreate() {
    // An ERESOURCE must be resident, because the system links it into its own list and touches it
    // at raised IRQL; hence nonpaged pool whatever the caller protects with it.
    PERESOURCE r = static_cast<PERESOURCE>(ExAllocatePoolWithTag(NonPagedPool, sizeof(ERESOURCE), kTagLock));
    if (!r) return nullptr;
    if (!NT_SUCCESS(ExInitializeResourceLite(r))) {
        // Initialization failed, so the resource is not on the system's list and only the memory
        // is returned, without ExDeleteResourceLite.
        ExFreePoolWithTag(r, kTagLock);
        return nullptr;
    }
    return reinterpret_cast<KsResource*>(r);
}

void resourceDelete(KsResource* r) {
    // Deleting takes the resource off the system's list, so it has to come before the free; in the
    // other order the list would point into released pool. Nobody may hold or wait for the
    // resource by now.
    ExDeleteResourceLite(reinterpret_cast<PERESOURCE>(r));
    ExFreePoolWithTag(r, kTagLock);
}

// False can come back only when `wait` is false and the resource is not available at once. Normal
// kernel APCs must be disabled around the hold, which is what enterCriticalRegion and
// leaveCriticalRegion are for: enter before acquiring, leave after releasing.
bool resourceAcquire(KsResource* r, bool exclusive, bool wait) {
    PERESOURCE e = reinterpret_cast<PERESOURCE>(r);
    return (exclusive ? ExAcquireResourceExclusiveLite(e, wait) : ExAcquireResourceSharedLite(e, wait)) != FALSE;
}

void resourceRelease(KsResource* r) { ExReleaseResourceLite(reinterpret_cast<PERESOURCE>(r)); }
void enterCriticalRegion() { KeEnterCriticalRegion(); }
void leaveCriticalRegion() { KeLeaveCriticalRegion(); }

// Turns a handle of the calling process into a referenced event object, so it must run in that
// process's context. With the previous mode passed on, a request from user mode is held to the
// rights its handle carries. On success the caller owes one eventDereference; on failure `*out` is
// not written.
NTSTATUS referenceUserEvent(uint32_t handle, KsEvent** out) {
    PVOID object = nullptr;
    NTSTATUS s =
        ObReferenceObjectByHandle(reinterpret_cast<HANDLE>(ULONG_PTR(handle)), EVENT_MODIFY_STATE | SYNCHRONIZE,
                                  *ExEventObjectType, ExGetPreviousMode(), &object, nullptr);
    if (NT_SUCCESS(s)) *out = static_cast<KsEvent*>(object);
    return s;
}

void eventSet(KsEvent* e) { KeSetEvent(reinterpret_cast<PKEVENT>(e), IO_NO_INCREMENT, FALSE); }

// A wait with a zero timeout polls and returns at once. The result is compared with STATUS_SUCCESS
// because STATUS_TIMEOUT (0x102) also passes NT_SUCCESS. On an auto-reset event a successful poll
// consumes the signal.
bool eventIsSignaled(KsEvent* e) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    return KeWaitForSingleObject(e, Executive, KernelMode, FALSE, &zero) == STATUS_SUCCESS;
}

void eventDereference(KsEvent* e) { ObDereferenceObject(e); }

void localEventInit(KsLocalEvent* e) {
    // A notification event stays signaled once set, so a wait that starts after localEventSet
    // still succeeds.
    KeInitializeEvent(reinterpret_cast<PKEVENT>(e->opaque), NotificationEvent, FALSE);
}
void localEventSet(KsLocalEvent* e) { KeSetEvent(reinterpret_cast<PKEVENT>(e->opaque), IO_NO_INCREMENT, FALSE); }

// Returns when all the events are signaled or the time is up. STATUS_TIMEOUT counts as success for
// NT_SUCCESS, so callers must compare the status itself to tell the two apart.
NTSTATUS localEventWaitAll(KsLocalEvent** events, uint32_t count, uint32_t timeoutMs) {
    if (!count || count > 4) return STATUS_INVALID_PARAMETER;
    PVOID objects[4];
    for (uint32_t i = 0; i < count; ++i) objects[i] = events[i]->opaque;
    // A thread has built-in wait blocks for only three objects. A fourth needs blocks from the
    // caller, and the limit of 4 above matches the size of both arrays.
    KWAIT_BLOCK blocks[4];
    LARGE_INTEGER timeout = relativeMs(timeoutMs);
    return KeWaitForMultipleObjects(count, objects, WaitAll, Executive, KernelMode, FALSE, &timeout, blocks);
}

NTSTATUS startSystemThread(ThreadRoutine routine, void* context) {
    // Nonpaged and on the heap, since this function may return before the new thread has read it.
    ThreadStart* start = static_cast<ThreadStart*>(ExAllocatePool(NonPagedPool, sizeof(ThreadStart)));
    if (!start) return STATUS_INSUFFICIENT_RESOURCES;
    start->routine = routine;
    start->context = context;
    HANDLE h = nullptr;
    NTSTATUS s = PsCreateSystemThread(&h, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr, threadThunk, start);
    if (!NT_SUCCESS(s)) {
        // No thread was created, so threadThunk will not free the block and it is released here.
        ExFreePoolWithTag(start, 0);
        return s;
    }
    // Only the handle goes; the thread runs on. Nobody can wait for it through this function, so a
    // caller that must know when it ends needs a signal from the routine.
    ZwClose(h);
    return STATUS_SUCCESS;
}

void sleepMs(uint32_t ms) {
    LARGE_INTEGER t = relativeMs(ms);
    KeDelayExecutionThread(KernelMode, FALSE, &t);
}

uint32_t currentProcessId() { return uint32_t(reinterpret_cast<ULONG_PTR>(PsGetCurrentProcessId())); }
uint32_t currentThreadId() { return uint32_t(reinterpret_cast<ULONG_PTR>(PsGetCurrentThreadId())); }
bool previousModeIsUser() { return ExGetPreviousMode() == UserMode; }

int compareStringsNoCase(const KString& a, const KString& b) {
    // RtlCompareUnicodeString takes non-const pointers, hence the local headers; the characters
    // are not copied. The sign of the result gives the order and zero means equal.
    UNICODE_STRING x = kUnicode(a), y = kUnicode(b);
    return RtlCompareUnicodeString(&x, &y, TRUE);
}

// User memory: the range must lie below the highest user address, and is only touched inside the
// guarded copy.
static bool userRange(uint32_t address, uint32_t bytes) {
    // The second test catches wraparound where ULONG_PTR has 32 bits: 0xFFFFF000 plus 0x2000 gives
    // 0x1000, which would pass the upper limit but is below the start.
    if (!address) return false;
    ULONG_PTR end = ULONG_PTR(address) + bytes;
    return end >= ULONG_PTR(address) && end <= ULONG_PTR(MmUserProbeAddress);
}

bool userRead(uint32_t address, void* dst, uint32_t bytes) {
    // An empty transfer succeeds before the address is looked at, so a null pointer with length 0
    // is accepted. userWrite keeps the same rule.
    if (!bytes) return true;
    return userRange(address, bytes) && kGuardedCopy(dst, reinterpret_cast<const void*>(ULONG_PTR(address)), bytes);
}

bool userWrite(uint32_t address, const void* src, uint32_t bytes) {
    if (!bytes) return true;
    return userRange(address, bytes) && kGuardedCopy(reinterpret_cast<void*>(ULONG_PTR(address)), src, bytes);
}

// Gives null when the running kernel does not export the name, so the result must be checked
// before it is called.
void* lookupRoutine(const wchar_t* name) {
    UNICODE_STRING u;
    RtlInitUnicodeString(&u, name);
    return MmGetSystemRoutineAddress(&u);
}

bool callRtlGetVersion(void* routine, KOsVersion* out) {
    typedef NTSTATUS(NTAPI * GetVersion)(PRTL_OSVERSIONINFOW);
    RTL_OSVERSIONINFOEXW info;
    RtlZeroMemory(&info, sizeof info);
    // The extended structure starts with the fields of the plain one, and the size set here tells
    // the routine which of the two it was given. The routine refuses a size it does not know.
    info.dwOSVersionInfoSize = sizeof info;
    if (!NT_SUCCESS(reinterpret_cast<GetVersion>(routine)(reinterpret_cast<PRTL_OSVERSIONINFOW>(&info)))) return false;
    out->major = info.dwMajorVersion;
    out->minor = info.dwMinorVersion;
    out->build = info.dwBuildNumber;
    out->platform = info.dwPlatformId;
    return true;
}

// Fills three fields and leaves `platform` as it was, unlike callRtlGetVersion.
void psGetVersion(KOsVersion* out) {
    ULONG major = 0, minor = 0, build = 0;
    PsGetVersion(&major, &minor, &build, nullptr);
    out->major = major;
    out->minor = minor;
    out->build = build;
}

// The text goes in as an argument, so a percent sign in it is printed and not taken as a format.
void debugPrint(const char* text) { DbgPrint("%s", text); }

NTSTATUS setCreateProcessNotify(ProcessNotify routine) {
    // Set before registering, because the system may call processNotifyThunk as soon as the
    // registration is made. A failure takes it back.
    g_processNotify = routine;
    NTSTATUS s = PsSetCreateProcessNotifyRoutine(processNotifyThunk, FALSE);
    if (!NT_SUCCESS(s)) g_processNotify = nullptr;
    return s;
}

// A process object becomes signaled when the process exits, and the reference from the lookup
// keeps the object valid through the wait. False means the id was not found, which includes a
// process already gone. The wait has no timeout.
bool waitForProcessExit(uint32_t processId) {
    PEPROCESS process = nullptr;
    if (!NT_SUCCESS(PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(processId)), &process))) return false;
    KeWaitForSingleObject(process, Executive, KernelMode, FALSE, nullptr);
    ObDereferenceObject(process);
    return true;
}

// Reports nothing: a process that cannot be opened is left alone. Use waitForProcessExit to learn
// that it has ended.
void terminateProcess(uint32_t processId) {
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, nullptr, OBJ_KERNEL_HANDLE, nullptr, nullptr);
    CLIENT_ID id;
    id.UniqueProcess = reinterpret_cast<HANDLE>(ULONG_PTR(processId));
    // A null thread id makes ZwOpenProcess search by process id alone.
    id.UniqueThread = nullptr;
    HANDLE h = nullptr;
    if (!NT_SUCCESS(ZwOpenProcess(&h, PROCESS_ALL_ACCESS, &oa, &id))) return;
    ZwTerminateProcess(h, STATUS_SUCCESS);
    ZwClose(h);
}

void fileDereference(KsFile* file) { ObDereferenceObject(file); }

// The view borrows the file object's own buffer. It must not be freed, and is valid only while the
// file object is referenced and its name unchanged.
void fileObjectName(KsFile* file, KString* view) {
    PFILE_OBJECT fo = reinterpret_cast<PFILE_OBJECT>(file);
    view->length = fo->FileName.Length;
    view->capacity = fo->FileName.MaximumLength;
    view->buffer = fo->FileName.Buffer;
}

NTSTATUS fileVolumeDosName(KsFile* file, wchar_t* out, uint16_t capacityBytes, uint16_t* lengthBytes) {
    PFILE_OBJECT fo = reinterpret_cast<PFILE_OBJECT>(file);
    UNICODE_STRING dos;
    RtlZeroMemory(&dos, sizeof dos);
    NTSTATUS s = RtlVolumeDeviceToDosName(fo->DeviceObject, &dos);
    if (!NT_SUCCESS(s)) return s;
    // Lengths are in bytes: "C:" needs 4. The result is copied without a terminator, so callers
    // must use `*lengthBytes`. The error is kept in `s` and not returned here, so that the buffer
    // RtlVolumeDeviceToDosName allocated is still freed below.
    if (dos.Length > capacityBytes) s = STATUS_BUFFER_TOO_SMALL;
    if (NT_SUCCESS(s)) {
        RtlCopyMemory(out, dos.Buffer, dos.Length);
        *lengthBytes = dos.Length;
    }
    if (dos.Buffer) ExFreePool(dos.Buffer);
    return s;
}

// The driver's own files. Until the filter is in, a plain open meets no filter of ours; the
// filter's arrival turns these into device-hint opens below it.
NTSTATUS fileOpen(const KString& path, FileMode mode, KsHandle* out) {
    UNICODE_STRING name = kUnicode(path);
    OBJECT_ATTRIBUTES oa;
    initAttributes(&oa, &name);
    IO_STATUS_BLOCK iosb;
    HANDLE h = nullptr;
    NTSTATUS s;
    // Reading needs an existing file and lets others read but not write it. The other mode creates
    // the file or empties an existing one, and shares it with nobody. Both are synchronous, so the
    // handle keeps a file position and fileRead and fileWrite can omit the offset.
    if (mode == FileMode::ReadShared)
        s = ZwCreateFile(&h, GENERIC_READ | SYNCHRONIZE, &oa, &iosb, nullptr, 0, FILE_SHARE_READ, FILE_OPEN,
                         FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
    else
        s = ZwCreateFile(&h, GENERIC_WRITE | SYNCHRONIZE, &oa, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, 0,
                         FILE_OVERWRITE_IF, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0);
    if (NT_SUCCESS(s)) *out = h;
    return s;
}

NTSTATUS fileRead(KsHandle h, void* buffer, uint32_t bytes, uint32_t* done) {
    IO_STATUS_BLOCK iosb;
    *done = 0;
    // Continues from the handle's current position. A read that starts at the end fails with
    // STATUS_END_OF_FILE and leaves `*done` at 0, so a read loop ends on that status.
    NTSTATUS s = ZwReadFile(h, nullptr, nullptr, nullptr, &iosb, buffer, bytes, nullptr, nullptr);
    if (NT_SUCCESS(s)) *done = uint32_t(iosb.Information);
    return s;
}

NTSTATUS fileWrite(KsHandle h, const void* buffer, uint32_t bytes, uint32_t* done) {
    IO_STATUS_BLOCK iosb;
    *done = 0;
    NTSTATUS s = ZwWriteFile(h, nullptr, nullptr, nullptr, &iosb, const_cast<void*>(buffer), bytes, nullptr, nullptr);
    if (NT_SUCCESS(s)) *done = uint32_t(iosb.Information);
    return s;
}

void fileClose(KsHandle h) { ZwClose(h); }

// The folder is opened only to reach its volume. Cluster size is sectors per cluster times bytes
// per sector, for example 8 * 512 = 4096.
NTSTATUS queryClusterSize(const KString& folder, uint32_t* bytes) {
    UNICODE_STRING name = kUnicode(folder);
    OBJECT_ATTRIBUTES oa;
    initAttributes(&oa, &name);
    IO_STATUS_BLOCK iosb;
    HANDLE h = nullptr;
    NTSTATUS s =
        ZwCreateFile(&h, GENERIC_READ | SYNCHRONIZE, &oa, &iosb, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE,
                     FILE_OPEN, FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
    if (!NT_SUCCESS(s)) return s;
    FILE_FS_SIZE_INFORMATION info;
    s = ZwQueryVolumeInformationFile(h, &iosb, &info, sizeof info, FileFsSizeInformation);
    ZwClose(h);
    if (!NT_SUCCESS(s)) return s;
    *bytes = info.SectorsPerAllocationUnit * info.BytesPerSector;
    return STATUS_SUCCESS;
}

// Opens the key and asks the object manager for its full name, which it appends to whatever `out`
// already holds.
NTSTATUS keyObjectName(const KString& path, KString* out) {
    UNICODE_STRING name = kUnicode(path);
    OBJECT_ATTRIBUTES oa;
    initAttributes(&oa, &name);
    HANDLE h = nullptr;
    NTSTATUS s = ZwOpenKey(&h, KEY_READ, &oa);
    if (!NT_SUCCESS(s)) return s;
    PVOID key = nullptr;
    s = ObReferenceObjectByHandle(h, 0, nullptr, KernelMode, &key, nullptr);
    // The object reference keeps the key alive, so the handle can go now and the paths below have
    // only the reference to release.
    ZwClose(h);
    if (!NT_SUCCESS(s)) return s;
    ULONG size = 1024, needed = 0;
    // The first try uses 1024 bytes. If the name does not fit, `needed` gives the size for a
    // second and last try; any other status, including a failed append, ends the loop.
    for (int attempt = 0; attempt < 2; ++attempt) {
        POBJECT_NAME_INFORMATION info = static_cast<POBJECT_NAME_INFORMATION>(ExAllocatePool(PagedPool, size));
        if (!info) {
            s = STATUS_INSUFFICIENT_RESOURCES;
            break;
        }
        s = ObQueryNameString(key, info, size, &needed);
        if (NT_SUCCESS(s)) s = out->append(info->Name.Buffer, info->Name.Length, KPool::Paged, false);
        ExFreePoolWithTag(info, 0);
        if (s != STATUS_INFO_LENGTH_MISMATCH && s != STATUS_BUFFER_OVERFLOW) break;
        size = needed + sizeof(OBJECT_NAME_INFORMATION);
    }
    ObDereferenceObject(key);
    return s;
}

}  // namespace ks

// --- generic AVL tables through the routines looked up at start ------------------------------------

struct KsAvlTable {
    RTL_AVL_TABLE table;
    ks::Compare compare;
    POOL_TYPE pool;
};

namespace {

// These match the slots of g_kroutines.avl: 0 initialize, 1 is empty, 2 get element, 3 insert, 4
// delete, 5 look up. The slots must be filled before avlCreate is called.
typedef VOID(NTAPI* AvlInit)(PRTL_AVL_TABLE, PRTL_AVL_COMPARE_ROUTINE, PRTL_AVL_ALLOCATE_ROUTINE, PRTL_AVL_FREE_ROUTINE,
                             PVOID);
typedef BOOLEAN(NTAPI* AvlIsEmpty)(PRTL_AVL_TABLE);
typedef PVOID(NTAPI* AvlGetElement)(PRTL_AVL_TABLE, ULONG);
typedef PVOID(NTAPI* AvlInsert)(PRTL_AVL_TABLE, PVOID, CLONG, PBOOLEAN);
typedef BOOLEAN(NTAPI* AvlDelete)(PRTL_AVL_TABLE, PVOID);
typedef PVOID(NTAPI* AvlLookup)(PRTL_AVL_TABLE, PVOID);

KsAvlTable* wrapper(PRTL_AVL_TABLE t) { return CONTAINING_RECORD(t, KsAvlTable, table); }

RTL_GENERIC_COMPARE_RESULTS NTAPI avlCompare(PRTL_AVL_TABLE t, PVOID a, PVOID b) {
    int r = wrapper(t)->compare(a, b);
    return r < 0 ? GenericLessThan : r > 0 ? GenericGreaterThan : GenericEqual;
}

// `bytes` already includes the system's node header. A null result makes the insertion fail, which
// avlInsert hands on as null.
PVOID NTAPI avlAllocate(PRTL_AVL_TABLE t, CLONG bytes) {
    return ExAllocatePoolWithTag(wrapper(t)->pool, bytes, kTagMap0);
}
VOID NTAPI avlFree(PRTL_AVL_TABLE, PVOID p) { ExFreePoolWithTag(p, kTagMap0); }

}  // namespace

namespace ks {

KsAvlTable* avlCreate(Compare compare, KPool pool) {
    KsAvlTable* t = static_cast<KsAvlTable*>(ExAllocatePoolWithTag(poolType(pool), sizeof(KsAvlTable), kTagMap0));
    if (!t) return nullptr;
    // The header and its nodes share one pool type, so a table in paged pool may be used only
    // where page faults are allowed.
    t->compare = compare;
    t->pool = poolType(pool);
    reinterpret_cast<AvlInit>(g_kroutines.avl[0])(&t->table, avlCompare, avlAllocate, avlFree, nullptr);
    return t;
}

// Frees the header alone. Elements still in the table are not visited, so it has to be emptied
// with avlDelete first.
void avlDestroy(KsAvlTable* t) { ExFreePoolWithTag(t, kTagMap0); }

// The table copies `bytes` bytes of the element into a node of its own and returns that copy. If
// an equal element exists, it is returned unchanged and `*inserted` is false. Null means no
// memory.
void* avlInsert(KsAvlTable* t, const void* element, uint32_t bytes, bool* inserted) {
    BOOLEAN isNew = FALSE;
    void* p = reinterpret_cast<AvlInsert>(g_kroutines.avl[3])(&t->table, const_cast<void*>(element), bytes, &isNew);
    *inserted = isNew != FALSE;
    return p;
}

bool avlDelete(KsAvlTable* t, const void* key) {
    return reinterpret_cast<AvlDelete>(g_kroutines.avl[4])(&t->table, const_cast<void*>(key)) != FALSE;
}

void* avlLookup(KsAvlTable* t, const void* key) {
    return reinterpret_cast<AvlLookup>(g_kroutines.avl[5])(&t->table, const_cast<void*>(key));
}

// The index counts in sort order from 0; past the last element the result is null. Deleting an
// element shifts the later ones down by one.
void* avlElement(KsAvlTable* t, uint32_t index) {
    return reinterpret_cast<AvlGetElement>(g_kroutines.avl[2])(&t->table, index);
}
bool avlIsEmpty(KsAvlTable* t) { return reinterpret_cast<AvlIsEmpty>(g_kroutines.avl[1])(&t->table) != FALSE; }

}  // namespace ks
