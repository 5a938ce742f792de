// Driver-wide state, the start sequence and the device-object manager of zavodrv. The device work
// itself (IoCreateDevice, attaching, the IRP glue) is in the kernel implementation of the services
// layer; what is decided here runs in the user-mode tests too.
#pragma once

#include "klib/klib.h"

class KSandboxMgr;
class KDeviceObjectMgr;
struct KsIrp;

struct KDriverState {
    KOsVersion version;
    KSandboxMgr* sandboxMgr;
    KDeviceObjectMgr* deviceMgr;
    volatile long servicePid;   // the registered sandbox service, 0 = none
    volatile long teardownTid;  // the thread that discards sandboxes after the service ended, 0 = none
};
extern KDriverState g_driver;  // zero at load; written by driverStart before any request arrives

inline uint32_t servicePid() { return uint32_t(__atomic_load_n(&g_driver.servicePid, __ATOMIC_SEQ_CST)); }
inline uint32_t exchangeServicePid(uint32_t pid) {
    return uint32_t(__atomic_exchange_n(&g_driver.servicePid, long(pid), __ATOMIC_SEQ_CST));
}

// Everything DriverEntry does after keeping the driver object.
NTSTATUS driverStart();
// The clean-up of a failed start; the tests also use it to unload between cases.
void driverDiscard();

// One request for the control device, taken out of its IRP by the kernel glue.
struct KControlRequest {
    uint8_t major;    // IRP_MJ_*
    uint32_t code;    // I/O control code (device control only)
    uint8_t* buffer;  // the system buffer: input, then output (METHOD_BUFFERED)
    uint32_t inputLength;
    uint32_t outputLength;
};
struct KRequestResult {
    NTSTATUS status;
    uint32_t information;
};

constexpr uint8_t kIrpMjCreate = 0x00;
constexpr uint8_t kIrpMjClose = 0x02;
constexpr uint8_t kIrpMjDeviceControl = 0x0E;
constexpr uint8_t kIrpMjCleanup = 0x12;

class KDeviceObjectMgr {
public:
    NTSTATUS init();
    NTSTATUS createCDO();
    void detachAll();
    bool controlDeviceCreated() const { return controlDevice_; }

    // The filter device on the file-system volume of drive `letter`, attached if there is none yet.
    NTSTATUS attachVolumeByLetter(wchar_t letter, KsFilterDevice** out);

    // Every IRP at one of the filter devices (file_filter.cpp).
    NTSTATUS dispatchFilter(KsFilterDevice* device, KsIrp* irp);
    KRequestResult dispatchControlDevice(const KControlRequest& request);
    KRequestResult onControlCreate();
    KRequestResult onControlDeviceIo(const KControlRequest& request);

private:
    KLock lock_;
    bool controlDevice_ = false;
};

// `prefix` followed by "0x%08x)\n" of the status, into `out` (room for the prefix and 13 more).
void kFormatStatusMessage(char* out, const char* prefix, NTSTATUS status);
