// Controls of the user-mode kernel-services stand-in (kservices_fake.cpp) that the driver's tests
// drive: an allocator that counts live blocks and can fail the n-th one, host folders as volumes,
// an in-memory registry, fake processes whose notifications the test fires, a simulated 32-bit
// user address space with fault ranges and virtual time for the driver's fixed sleeps.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "kservices.h"

namespace kfake {

// Everything back to a fresh machine (Windows XP, every routine exported, no processes). Blocks
// still allocated stay counted.
void reset();

// --- allocator ---------------------------------------------------------------------------------
// Each block keeps its pool kind and tag; a tagged free with another tag is a violation (below),
// as the kernel's tagged free would stop the machine.
long liveBlocks();
uint64_t allocationCount();       // allocations attempted since reset()
void failAllocation(uint64_t n);  // the n-th attempt from now (1 = the next) fails; 0 = none
int criticalRegionDepth();
uint64_t allocationSerial();  // blocks allocated after this moment have higher serials
// The live blocks allocated after `serial`, one line each ("tag Ustr, paged, 256 bytes").
std::vector<std::string> liveBlocksSince(uint64_t serial);
struct PoolRequest {
    KPool kind;
    uint32_t tag;
    size_t bytes;
};
// Notes every granted pool request while on (off again at reset()).
void recordPoolRequests(bool on);
std::vector<PoolRequest> poolRequests();

// --- what the kernel would stop the machine for --------------------------------------------------
// An IRQL per host thread. The stand-ins of what raises it in a kernel (a spin lock's hold, a
// completion routine) raise it; each service asserts the highest level its kernel routine allows.
constexpr uint8_t kPassiveLevel = 0, kApcLevel = 1, kDispatchLevel = 2;
uint8_t currentIrql();
uint8_t raiseIrql(uint8_t level);  // gives the old level
void lowerIrql(uint8_t level);
class SpinLockHold {
public:
    SpinLockHold() : old_(raiseIrql(kDispatchLevel)) {}
    ~SpinLockHold() { lowerIrql(old_); }
    SpinLockHold(const SpinLockHold&) = delete;
    SpinLockHold& operator=(const SpinLockHold&) = delete;

private:
    uint8_t old_;
};
// Notes a violation when the thread's level is above `highest`; `service` names the caller.
void requireIrql(const char* service, uint8_t highest);
void noteViolation(const std::string& what);
// The violations noted since reset() or the last take; every fixture fails on any.
std::vector<std::string> takeViolations();

// --- kernel and routines --------------------------------------------------------------------------
void setVersion(uint32_t major, uint32_t minor, uint32_t build);
void removeRoutine(const wchar_t* name);  // the kernel does not export it
bool usedPsGetVersion();
void refuseProcessNotify(bool refuse);
void failControlDevice(NTSTATUS status);  // 0: succeed
bool controlDeviceExists();
bool dispatchInstalled();
const std::vector<std::string>& debugMessages();

// --- threads and time ------------------------------------------------------------------------------
struct PendingThread {
    ks::ThreadRoutine routine;
    void* context;
};
const std::vector<PendingThread>& pendingThreads();
// Runs the started system threads in order on this thread, each under a thread id of its own.
void runPendingThreads();
uint64_t virtualMs();
// Called by every sleep of the driver after the virtual clock advanced.
void onSleep(std::function<void(uint32_t ms)> hook);
void setCurrent(uint32_t processId, uint32_t threadId);

// --- the user address space of the current process ----------------------------------------------
uint32_t userAlloc(uint32_t bytes);  // zero-filled, 16-byte aligned; never 0
void userWriteBytes(uint32_t address, const void* bytes, uint32_t count);
uint32_t userString(const std::wstring& text);     // NUL-terminated UTF-16
void userFault(uint32_t address, uint32_t bytes);  // any touch of the range faults
// Copies to (or from) the user space of `processId` up to the first faulting byte; the bytes copied.
uint32_t userCopy(uint32_t processId, uint32_t address, void* data, uint32_t bytes, bool toUser);
void userClearFaults();
std::vector<uint8_t> userReadBytes(uint32_t address, uint32_t count);

// --- events ---------------------------------------------------------------------------------------
uint32_t createUserEvent(uint32_t ownerProcessId);
bool userEventSignaled(uint32_t handle);
void resetUserEvent(uint32_t handle);
long liveEventReferences();

// --- volumes --------------------------------------------------------------------------------------
enum class VolumeKind { Disk, CdRom, Network, Unmounted };
// Drive `letter` backed by a host folder (UTF-16 Win32 path without a trailing backslash).
void addVolume(wchar_t letter, VolumeKind kind, const std::wstring& hostRoot, uint32_t clusterBytes = 4096);
int filterDeviceCount();
KsFilterDevice* filterDeviceOf(wchar_t letter);  // null when none is attached
long liveVolumeReferences();
// A "\??\X:\..." path as a host path ("" when the drive is unknown).
std::wstring hostPath(const std::wstring& ntPath);

// --- processes -------------------------------------------------------------------------------------
// `image` is a DOS path such as L"C:\\Program Files\\zavo\\zavosvc.exe".
void addProcess(uint32_t processId, const std::wstring& image);
// Creates the process and fires the creation notification from the parent's context.
void spawn(uint32_t parentId, uint32_t processId, const std::wstring& image);
// Ends the process and fires the exit notification.
void exitProcess(uint32_t processId);
const std::vector<uint32_t>& terminatedProcesses();
long liveFileReferences();

// --- registry ---------------------------------------------------------------------------------------
void addKey(const std::wstring& path);
void addLink(const std::wstring& link, const std::wstring& target);

// The registry of the registry calls (kservices_fake_registry.cpp): keys by full kernel path with
// their class and values; subkeys enumerate in case-insensitive sorted order and values in creation
// order, as the registry's do. A link key stands for its target. Answers are the registry's records
// byte for byte.
void registryReset();
void regAddKey(const std::wstring& path, const std::wstring& keyClass = L"");  // and its missing parents
void regAddLink(const std::wstring& link, const std::wstring& target);
void regSetValue(const std::wstring& key, const std::wstring& name, uint32_t type, const std::vector<uint8_t>& data);
void regSetString(const std::wstring& key, const std::wstring& name, const std::wstring& text);  // REG_SZ
bool regHasKey(const std::wstring& path);
std::vector<std::wstring> regValueNames(const std::wstring& key);
std::vector<std::wstring> regSubkeyNames(const std::wstring& key);
// Opens and creates that check the caller's rights fail on this key with STATUS_ACCESS_DENIED.
void regRefuse(const std::wstring& path);
// The driver's own registry calls, one line each ("open <path>", "enumValue <path> <index>", ...).
const std::vector<std::wstring>& regJournal();
void regClearJournal();
long regOpenHandles();  // handles of the driver and of every process
bool serviceHooksInstalled();

// The system's own registry services as a user-mode caller reaches them (the hooks' saved routines):
// arguments are the caller's 32-bit values, its memory the simulated user space.
namespace sys {
NTSTATUS close(uint32_t handle);
NTSTATUS createKey(uint32_t keyHandle, uint32_t access, uint32_t attributes, uint32_t titleIndex, uint32_t keyClass,
                   uint32_t options, uint32_t disposition);
NTSTATUS openKey(uint32_t keyHandle, uint32_t access, uint32_t attributes);
NTSTATUS enumerateKey(uint32_t handle, uint32_t index, uint32_t infoClass, uint32_t buffer, uint32_t length,
                      uint32_t resultLength);
NTSTATUS enumerateValueKey(uint32_t handle, uint32_t index, uint32_t infoClass, uint32_t buffer, uint32_t length,
                           uint32_t resultLength);
NTSTATUS queryValueKey(uint32_t handle, uint32_t name, uint32_t infoClass, uint32_t buffer, uint32_t length,
                       uint32_t resultLength);
NTSTATUS setValueKey(uint32_t handle, uint32_t name, uint32_t titleIndex, uint32_t type, uint32_t data, uint32_t size);
NTSTATUS deleteKey(uint32_t handle);
NTSTATUS deleteValueKey(uint32_t handle, uint32_t name);
NTSTATUS queryKey(uint32_t handle, uint32_t infoClass, uint32_t buffer, uint32_t length, uint32_t resultLength);
}  // namespace sys

}  // namespace kfake
