// The narrow layer of kernel services under the driver's logic. Two implementations exist:
// kservices_kernel.cpp (the only code that includes kernel headers) and kservices_fake.cpp, the
// user-mode stand-in that the tests drive (see kfake.h). Every name here is what the logic needs,
// no more; the later filter and registry code adds its calls beside these.
#pragma once

#include "ktypes.h"

struct KString;
struct KsResource;      // an executive resource
struct KsEvent;         // a referenced event object of a user process
struct KsFile;          // a referenced file object
struct KsVolume;        // a referenced storage device of a drive
struct KsFilterDevice;  // one of the driver's filter devices
struct KsAvlTable;      // a generic AVL table with our compare routine
typedef void* KsHandle;

struct KOsVersion {
    uint32_t major;
    uint32_t minor;
    uint32_t build;
    uint32_t platform;
};

// Kernel routines that are looked up by name at start (null where the kernel lacks one).
struct KRoutines {
    void* rtlGetVersion;
    void* ioAttachDeviceToDeviceStackSafe;
    void* ioEnumerateDeviceObjectList;
    void* ioGetAttachedDeviceReference;
    void* ioGetLowerDeviceObject;
    void* ioCreateFileSpecifyDeviceObjectHint;
    void* avl[6];       // Initialize, IsEmpty, GetElement, Insert, Delete, Lookup
    bool avlAvailable;  // the driver-wide AVL flag: every map is a list when it is clear
};
extern KRoutines g_kroutines;

namespace ks {

// --- memory ---------------------------------------------------------------------------------
// A tag of 0 allocates untagged (ExAllocatePool). A request for 0 bytes yields null.
void* poolAlloc(KPool pool, size_t bytes, uint32_t tag);
void poolFree(void* p, uint32_t tag);

// --- executive resources ----------------------------------------------------------------------
KsResource* resourceCreate();  // non-paged, tag "Lock", initialised; null without memory
void resourceDelete(KsResource* r);
bool resourceAcquire(KsResource* r, bool exclusive, bool wait);
void resourceRelease(KsResource* r);
void enterCriticalRegion();
void leaveCriticalRegion();

// --- events -----------------------------------------------------------------------------------
// References an event handle of the calling process, in the caller's access mode.
NTSTATUS referenceUserEvent(uint32_t handle, KsEvent** out);
void eventSet(KsEvent* e);
bool eventIsSignaled(KsEvent* e);  // a wait with a zero timeout
void eventDereference(KsEvent* e);

// A notification event on the caller's stack (block waiters).
struct KsLocalEvent {
    alignas(8) uint8_t opaque[32];
};
void localEventInit(KsLocalEvent* e);
void localEventSet(KsLocalEvent* e);
// Kernel-mode, not alertable wait for all of them: kst::SUCCESS, kst::TIMEOUT or another status.
NTSTATUS localEventWaitAll(KsLocalEvent** events, uint32_t count, uint32_t timeoutMs);

// --- threads and the caller -------------------------------------------------------------------
typedef void (*ThreadRoutine)(void* context);
// A system thread in the system process; its handle is closed at once.
NTSTATUS startSystemThread(ThreadRoutine routine, void* context);
void sleepMs(uint32_t ms);
uint32_t currentProcessId();
uint32_t currentThreadId();
bool previousModeIsUser();
// Compares two counted UTF-16 strings as RtlCompareUnicodeString does without regard to case.
int compareStringsNoCase(const KString& a, const KString& b);

// --- the calling process's 32-bit address space -------------------------------------------------
// Probed and copied inside an exception handler; a fault or a range beyond user space gives false.
bool userRead(uint32_t address, void* dst, uint32_t bytes);
bool userWrite(uint32_t address, const void* src, uint32_t bytes);
// Probes the range as the kernel's ProbeForRead/ProbeForWrite do (alignment, user space, every page
// touched) without keeping anything; zero bytes always pass.
bool userProbe(uint32_t address, uint32_t bytes, uint32_t alignment, bool forWrite);

// --- kernel routines ----------------------------------------------------------------------------
void* lookupRoutine(const wchar_t* name);
bool callRtlGetVersion(void* routine, KOsVersion* out);
void psGetVersion(KOsVersion* out);
void debugPrint(const char* text);

// --- driver objects (device work lives in the kernel implementation) ----------------------------
void installDispatchRoutines();  // all 28 major functions and the fast-I/O table
NTSTATUS createControlDevice();  // device, its DACL and its link; prints its own failures
void deleteControlDevice();
void detachAndDeleteDevices();  // every device of the driver (start's failure path)

// What the volume of a drive letter is; `volume` is referenced when set.
struct VolumeInfo {
    KsVolume* volume;
    bool isDisk;
    bool mounted;
    bool hasFsDevice;
    bool hasRealDevice;
};
NTSTATUS openVolume(wchar_t upperLetter, VolumeInfo* out);
void closeVolume(KsVolume* volume);
KsFilterDevice* findOwnFilter(KsVolume* volume);  // searches the file-system volume's stack
NTSTATUS attachFilter(KsVolume* volume, uint16_t driveIndex, KsFilterDevice** out);

// --- processes ----------------------------------------------------------------------------------
typedef void (*ProcessNotify)(uint32_t parentId, uint32_t processId, bool created);
NTSTATUS setCreateProcessNotify(ProcessNotify routine);
KsFile* processImageFile(uint32_t processId);  // referenced, or null
// Waits until the process ends; false when there is no such process.
bool waitForProcessExit(uint32_t processId);
void terminateProcess(uint32_t processId);  // failures are not reported
void fileDereference(KsFile* file);
// The file object's volume-relative name (a view of the object's own string).
void fileObjectName(KsFile* file, KString* view);
// The DOS name of the file object's volume, e.g. "C:", into `out` (a buffer of `capacityBytes`).
NTSTATUS fileVolumeDosName(KsFile* file, wchar_t* out, uint16_t capacityBytes, uint16_t* lengthBytes);

// --- the driver's own files, opened below its filter --------------------------------------------
enum class FileMode { ReadShared, WriteOverwrite };
NTSTATUS fileOpen(const KString& path, FileMode mode, KsHandle* out);
NTSTATUS fileRead(KsHandle h, void* buffer, uint32_t bytes, uint32_t* done);
NTSTATUS fileWrite(KsHandle h, const void* buffer, uint32_t bytes, uint32_t* done);
void fileClose(KsHandle h);
// Sectors per cluster times bytes per sector of the folder's volume.
NTSTATUS queryClusterSize(const KString& folder, uint32_t* bytes);

// --- registry -----------------------------------------------------------------------------------
// Opens the key for reading and appends its full object name (links resolved) to `out`.
NTSTATUS keyObjectName(const KString& path, KString* out);
// Key opens and creates of the registry code. A kernel handle belongs to the driver, a caller
// handle to the calling process; with the caller's rights checked an open fails as the caller's
// own open would (on every supported kernel, including 5.0, which lacks OBJ_FORCE_ACCESS_CHECK).
enum class KeyOwner : uint8_t { Kernel, Caller };
enum class KeyCheck : uint8_t { None, Caller };
struct KeyOpen {
    KsHandle root;  // null: the path is a full path
    uint32_t access;
    KeyOwner owner;
    KeyCheck check;
    uint32_t attributes;  // the caller's own OBJ_ flags to keep (case-insensitive is always set)
};
NTSTATUS regOpenKey(const KString& path, const KeyOpen& how, KsHandle* out);
// `keyClass` may be null; `disposition` (may be null) gets 1 for a new key, 2 for an existing one.
NTSTATUS regCreateKey(const KString& path, const KeyOpen& how, uint32_t titleIndex, const KString* keyClass,
                      uint32_t options, uint32_t* disposition, KsHandle* out);
void regClose(KsHandle h);
// Kernel-mode calls on a handle of the driver or of the calling process, into the driver's buffers.
NTSTATUS regEnumerateKey(KsHandle h, uint32_t index, uint32_t infoClass, void* buffer, uint32_t length,
                         uint32_t* resultLength);
NTSTATUS regEnumerateValue(KsHandle h, uint32_t index, uint32_t infoClass, void* buffer, uint32_t length,
                           uint32_t* resultLength);
NTSTATUS regQueryKey(KsHandle h, uint32_t infoClass, void* buffer, uint32_t length, uint32_t* resultLength);
NTSTATUS regQueryValue(KsHandle h, const KString& name, uint32_t infoClass, void* buffer, uint32_t length,
                       uint32_t* resultLength);
NTSTATUS regSetValue(KsHandle h, const KString& name, uint32_t titleIndex, uint32_t type, const void* data,
                     uint32_t size);
NTSTATUS regDeleteValue(KsHandle h, const KString& name);
// The full object name of the key behind a handle (no header), referenced without an access check;
// `needed` gets its byte count, with INFO_LENGTH_MISMATCH when it does not fit.
NTSTATUS regKeyObjectName(KsHandle h, wchar_t* buffer, uint32_t bytes, uint32_t* needed);
// A 32-bit handle value of a caller as a handle (kernel handles and pseudo handles are negative).
inline KsHandle userHandle(uint32_t value) { return reinterpret_cast<KsHandle>(intptr_t(int32_t(value))); }
inline uint32_t handleValue(KsHandle h) { return uint32_t(reinterpret_cast<uintptr_t>(h)); }

// --- system-service hooks -------------------------------------------------------------------------
// Replaces the service-table entries of ZwClose and the nine registry services (i686 kernels 5.0
// to 5.2 only); called once at the end of driver start.
void installServiceHooks();

// --- generic AVL tables (only used while g_kroutines.avlAvailable) -------------------------------
typedef int (*Compare)(const void* a, const void* b);  // <0, 0, >0
KsAvlTable* avlCreate(Compare compare, KPool pool);
void avlDestroy(KsAvlTable* t);  // the table is empty
void* avlInsert(KsAvlTable* t, const void* element, uint32_t bytes, bool* inserted);
bool avlDelete(KsAvlTable* t, const void* key);
void* avlLookup(KsAvlTable* t, const void* key);
void* avlElement(KsAvlTable* t, uint32_t index);
bool avlIsEmpty(KsAvlTable* t);

}  // namespace ks
