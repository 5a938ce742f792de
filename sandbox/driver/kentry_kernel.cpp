// DriverEntry, the IRP glue and the device work of zavodrv: the parts that only the kernel can run.
// The decisions they serve are made in the portable code (kdriver.cpp), which the tests run.
#include "kdriver.h"
#include "klib/kirp_kernel.h"
#include "zavodrv_ioctl.h"

// Set first in DriverEntry; creating devices, filling the dispatch table and recognising our own
// filters all depend on it.
PDRIVER_OBJECT g_driverObject;
// Non-null only between a complete createControlDevice and deleteControlDevice. dispatchIrp tells
// the control device from the filters by this pointer.
PDEVICE_OBJECT g_controlDevice;
void kInstallFastIoTable(PDRIVER_OBJECT driver);  // klib/kservices_fs_kernel.cpp

namespace {

const wchar_t kDeviceName[] = ZAVODRV_DEVICE_NAME;
const wchar_t kLinkName[] = ZAVODRV_DOS_NAME;

KFilterExtension* filterExtension(PDEVICE_OBJECT d) { return static_cast<KFilterExtension*>(d->DeviceExtension); }

// The driver object alone would also match the control device. That one is created with an
// extension size of 0, so its DeviceExtension is null and the second test leaves it out.
bool isOwnFilter(PDEVICE_OBJECT d) { return d->DriverObject == g_driverObject && d->DeviceExtension != nullptr; }

// Returns the status it was given rather than reading it back, because the IRP may be gone once
// IoCompleteRequest has been called.
NTSTATUS completeIrp(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

NTSTATUS dispatchControlDevice(PIRP irp) {
    if (irp->CurrentLocation > irp->StackCount) return STATUS_UNSUCCESSFUL;  // no current stack location
    PIO_STACK_LOCATION stack = kIrpCurrentStack(irp);
    KControlRequest r;
    r.major = stack->MajorFunction;
    r.code = 0;
    r.buffer = nullptr;
    r.inputLength = r.outputLength = 0;
    // Only device controls have these parameters; the stack location's union holds something else
    // for other majors, so they keep the zeros set above.
    if (r.major == IRP_MJ_DEVICE_CONTROL) {
        r.code = stack->Parameters.DeviceIoControl.IoControlCode;
        r.buffer = static_cast<uint8_t*>(irp->AssociatedIrp.SystemBuffer);
        r.inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
        r.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
        // With no system buffer the lengths become 0, and the minimum input length of every
        // request then refuses it before the null pointer is read.
        if (!r.buffer) r.inputLength = r.outputLength = 0;
    }
    KRequestResult res = g_driver.deviceMgr->dispatchControlDevice(r);
    return completeIrp(irp, res.status, r.major == IRP_MJ_DEVICE_CONTROL ? res.information : 0);
}

// The filter's decisions are portable (file_filter.cpp); an IRP it cannot look at fails here.
NTSTATUS dispatchFilter(PDEVICE_OBJECT device, PIRP irp) {
    if (!device->DeviceExtension || irp->CurrentLocation > irp->StackCount)
        return completeIrp(irp, STATUS_UNSUCCESSFUL, 0);
    return g_driver.deviceMgr->dispatchFilter(reinterpret_cast<KsFilterDevice*>(device), reinterpret_cast<KsIrp*>(irp));
}

NTSTATUS NTAPI dispatchIrp(PDEVICE_OBJECT device, PIRP irp) {
    // A device of this driver that is neither the published control device nor a filter falls
    // through to the last line, where its IRP is still completed.
    if (device == g_controlDevice) return dispatchControlDevice(irp);
    if (isOwnFilter(device)) return dispatchFilter(device, irp);
    return completeIrp(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
}

// SYSTEM and Administrators only: the device lets its registered service end any process.
NTSTATUS restrictControlDevice(PDEVICE_OBJECT device) {
    PSID system = SeExports->SeLocalSystemSid, admins = SeExports->SeAliasAdminsSid;
    // ACCESS_ALLOWED_ACE ends in a ULONG that is already the start of the SID, so it is taken off
    // for each entry. With 8 bytes of ACL header, two entries of 8, a 12-byte SYSTEM SID and a
    // 16-byte Administrators SID this gives 52.
    ULONG aclBytes =
        sizeof(ACL) + 2 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(ULONG)) + RtlLengthSid(system) + RtlLengthSid(admins);
    PACL acl = static_cast<PACL>(ExAllocatePool(PagedPool, aclBytes));
    if (!acl) return STATUS_INSUFFICIENT_RESOURCES;
    SECURITY_DESCRIPTOR sd;
    // Each step runs only if the one before succeeded, so the first failure is the status returned
    // and the function still reaches the free at the end.
    NTSTATUS s = RtlCreateAcl(acl, aclBytes, ACL_REVISION);
    if (NT_SUCCESS(s)) s = RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, system);
    if (NT_SUCCESS(s)) s = RtlAddAccessAllowedAce(acl, ACL_REVISION, FILE_ALL_ACCESS, admins);
    if (NT_SUCCESS(s)) s = RtlCreateSecurityDescriptor(&sd, SECURITY_DESCRIPTOR_REVISION);
    if (NT_SUCCESS(s)) s = RtlSetDaclSecurityDescriptor(&sd, TRUE, acl, FALSE);
    HANDLE h = nullptr;
    // Setting security needs a handle. A kernel handle stays out of the handle table of whatever
    // process is current, and WRITE_DAC is all the next call needs.
    if (NT_SUCCESS(s))
        s = ObOpenObjectByPointer(device, OBJ_KERNEL_HANDLE, nullptr, WRITE_DAC, nullptr, KernelMode, &h);
    if (NT_SUCCESS(s)) {
        s = ZwSetSecurityObject(h, DACL_SECURITY_INFORMATION, &sd);
        ZwClose(h);
    }
    // Freed on success as well, but only now: the descriptor on the stack points at this list
    // rather than holding a copy.
    ExFreePoolWithTag(acl, 0);
    return s;
}

void printStatus(const char* prefix, NTSTATUS status) {
    // The text adds 13 characters including the terminator, so a prefix may have up to 115. The
    // longest one used here has 68.
    char text[128];
    kFormatStatusMessage(text, prefix, status);
    ks::debugPrint(text);
}

}  // namespace

extern "C" NTSTATUS NTAPI DriverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    // Has to precede driverStart, whose steps reach the driver object through this global.
    g_driverObject = driver;
    return driverStart();
}

namespace ks {

void installDispatchRoutines() {
    // Every slot leads to dispatchIrp, since a filter in a file-system stack can be sent any major
    // function. The bound is inclusive because the constant is the highest index, not the count.
    for (int i = 0; i <= IRP_MJ_MAXIMUM_FUNCTION; ++i) g_driverObject->MajorFunction[i] = dispatchIrp;
    kInstallFastIoTable(g_driverObject);
}

NTSTATUS createControlDevice() {
    UNICODE_STRING name, link;
    RtlInitUnicodeString(&name, kDeviceName);
    RtlInitUnicodeString(&link, kLinkName);
    PDEVICE_OBJECT device = nullptr;
    // The extension size of 0 is what isOwnFilter relies on. FILE_DEVICE_SECURE_OPEN applies the
    // device's DACL to opens of names below the device as well.
    NTSTATUS s = IoCreateDevice(g_driverObject, 0, &name, ZAVODRV_DEVICE_TYPE, FILE_DEVICE_SECURE_OPEN, FALSE, &device);
    if (!NT_SUCCESS(s)) {
        printStatus("[ZAVODRV] KDeviceObjectMgr::createCDO - IoCreateDevice failed(", s);
        return s;
    }
    // Done before the symbolic link exists, so the device has its final DACL by the time user mode
    // can reach it through that name.
    s = restrictControlDevice(device);
    if (!NT_SUCCESS(s)) {
        printStatus("[ZAVODRV] KDeviceObjectMgr::createCDO - securing the device failed(", s);
        IoDeleteDevice(device);
        return s;
    }
    s = IoCreateSymbolicLink(&link, &name);
    if (!NT_SUCCESS(s)) {
        printStatus("[ZAVODRV] KDeviceObjectMgr::createCDO - IoCreateSymbolicLink failed(", s);
        IoDeleteDevice(device);
        return s;
    }
    // Published only when all steps have worked. The failure paths above delete the device
    // themselves and leave this null, so deleteControlDevice then has nothing to do.
    g_controlDevice = device;
    return STATUS_SUCCESS;
}

void deleteControlDevice() {
    if (!g_controlDevice) return;
    UNICODE_STRING link;
    RtlInitUnicodeString(&link, kLinkName);
    // The link goes first, so that it never names a device that has been deleted.
    IoDeleteSymbolicLink(&link);
    IoDeleteDevice(g_controlDevice);
    g_controlDevice = nullptr;
}

void detachAndDeleteDevices() {
    typedef NTSTATUS(NTAPI * Enumerate)(PDRIVER_OBJECT, PDEVICE_OBJECT*, ULONG, PULONG);
    Enumerate enumerate = reinterpret_cast<Enumerate>(g_kroutines.ioEnumerateDeviceObjectList);
    if (!enumerate) return;
    for (;;) {
        PDEVICE_OBJECT devices[32];
        ULONG count = 0;
        // The size is in bytes. When more than 32 devices exist the call reports the buffer as too
        // small but still fills it, so that status counts as a usable batch.
        NTSTATUS s = enumerate(g_driverObject, devices, sizeof devices, &count);
        if ((!NT_SUCCESS(s) && s != STATUS_BUFFER_TOO_SMALL) || count == 0) break;
        // The reported count is the total, which can exceed what fitted. With 40 devices the first
        // pass handles 32, the second 8, and the third finds none and ends the loop.
        if (count > 32) count = 32;
        for (ULONG i = 0; i < count; ++i)
            if (devices[i]->DeviceExtension) IoDetachDevice(filterExtension(devices[i])->lower);
        sleepMs(5000);  // let IRPs already passed down come back
        for (ULONG i = 0; i < count; ++i) {
            // Enumeration took a reference on each device. It keeps the object alive across
            // IoDeleteDevice and must be dropped here, or the device would never be freed.
            IoDeleteDevice(devices[i]);
            ObDereferenceObject(devices[i]);
        }
    }
}

NTSTATUS openVolume(wchar_t upperLetter, VolumeInfo* out) {
    wchar_t path[] = L"\\DosDevices\\X:";
    // Index 12 is the X: one backslash, ten letters of DosDevices and a second backslash come
    // before it.
    path[12] = upperLetter;
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb;
    HANDLE h = nullptr;
    NTSTATUS s = ZwOpenFile(&h, SYNCHRONIZE, &oa, &iosb, FILE_SHARE_READ | FILE_SHARE_WRITE,
                            FILE_DIRECTORY_FILE | FILE_SYNCHRONOUS_IO_NONALERT);
    if (!NT_SUCCESS(s)) return STATUS_INVALID_PARAMETER;
    PFILE_OBJECT fo = nullptr;
    s = ObReferenceObjectByHandle(h, 0, *IoFileObjectType, KernelMode, reinterpret_cast<PVOID*>(&fo), nullptr);
    ZwClose(h);
    if (!NT_SUCCESS(s)) return STATUS_INVALID_PARAMETER;
    PDEVICE_OBJECT device = fo->DeviceObject;
    // The device must outlive the file object released next, so it gets a reference of its own.
    // The caller gives that back through closeVolume.
    if (device) ObReferenceObject(device);
    ObDereferenceObject(fo);
    if (!device) return STATUS_INVALID_PARAMETER;
    PVPB vpb = device->Vpb;
    out->volume = reinterpret_cast<KsVolume*>(device);
    // The flags only describe the volume; refusing one is left to attachVolumeByLetter. Without a
    // Vpb the last three are false, so the caller stops before anything follows that pointer.
    out->isDisk = device->DeviceType == FILE_DEVICE_DISK;
    out->mounted = vpb && (vpb->Flags & VPB_MOUNTED);
    out->hasFsDevice = vpb && vpb->DeviceObject;
    out->hasRealDevice = vpb && vpb->RealDevice;
    return STATUS_SUCCESS;
}

void closeVolume(KsVolume* volume) { ObDereferenceObject(volume); }

KsFilterDevice* findOwnFilter(KsVolume* volume) {
    // Relies on the caller having checked that the volume has a Vpb with a file-system device.
    PDEVICE_OBJECT fs = reinterpret_cast<PDEVICE_OBJECT>(volume)->Vpb->DeviceObject;
    typedef PDEVICE_OBJECT(NTAPI * Walk)(PDEVICE_OBJECT);
    Walk top = reinterpret_cast<Walk>(g_kroutines.ioGetAttachedDeviceReference);
    Walk lower = reinterpret_cast<Walk>(g_kroutines.ioGetLowerDeviceObject);
    if (top && lower) {
        // Both take a reference on what they return; ours stay alive while the driver runs.
        for (PDEVICE_OBJECT d = top(fs); d;) {
            // Walks from the top of the stack downwards. The next device is fetched before the
            // reference on d is dropped, since d might not outlive it. The filter is returned
            // without a reference.
            PDEVICE_OBJECT next = isOwnFilter(d) ? nullptr : lower(d);
            PDEVICE_OBJECT found = isOwnFilter(d) ? d : nullptr;
            ObDereferenceObject(d);
            if (found) return reinterpret_cast<KsFilterDevice*>(found);
            d = next;
        }
        return nullptr;
    }
    // Without both routines the walk goes the other way, from the file-system device up through
    // AttachedDevice, and takes no references.
    for (PDEVICE_OBJECT d = fs; d; d = d->AttachedDevice)
        if (isOwnFilter(d)) return reinterpret_cast<KsFilterDevice*>(d);
    return nullptr;
}

NTSTATUS attachFilter(KsVolume* volume, uint16_t driveIndex, KsFilterDevice** out) {
    PDEVICE_OBJECT storage = reinterpret_cast<PDEVICE_OBJECT>(volume);
    PDEVICE_OBJECT fs = storage->Vpb->DeviceObject;
    PDEVICE_OBJECT filter = nullptr;
    NTSTATUS s =
        IoCreateDevice(g_driverObject, sizeof(KFilterExtension), nullptr, FILE_DEVICE_UNKNOWN, 0, FALSE, &filter);
    if (!NT_SUCCESS(s)) return s;
    // Created as unknown and then given the type of the file-system device, so that the filter
    // looks like the device it sits on.
    filter->DeviceType = fs->DeviceType;
    KFilterExtension* ext = filterExtension(filter);
    RtlZeroMemory(ext, sizeof *ext);
    typedef NTSTATUS(NTAPI * AttachSafe)(PDEVICE_OBJECT, PDEVICE_OBJECT, PDEVICE_OBJECT*);
    AttachSafe safe = reinterpret_cast<AttachSafe>(g_kroutines.ioAttachDeviceToDeviceStackSafe);
    PDEVICE_OBJECT lowerDevice = nullptr;
    if (safe) {
        // Both ways of attaching report failure as a null lowerDevice, which leaves one check and
        // one clean-up below.
        if (!NT_SUCCESS(safe(filter, fs, &lowerDevice))) lowerDevice = nullptr;
    } else {
        lowerDevice = IoAttachDeviceToDeviceStack(filter, fs);
    }
    if (!lowerDevice) {
        IoDeleteDevice(filter);
        return STATUS_NO_SUCH_DEVICE;
    }
    filter->Flags = lowerDevice->Flags;  // whole, as the device below has them (never initialising)
    filter->Characteristics = lowerDevice->Characteristics;
    // lower is whatever was on top of the stack when we attached, possibly another filter, and is
    // where IRPs are passed and what the teardown detaches from. fsVolume is the file system's own
    // device at the bottom of that stack.
    ext->lower = lowerDevice;
    ext->fsVolume = fs;
    ext->real = storage->Vpb->RealDevice;
    ext->driveIndex = driveIndex;
    *out = reinterpret_cast<KsFilterDevice*>(filter);
    return STATUS_SUCCESS;
}

}  // namespace ks
