// The kernel implementation of the file-system services (kservices_fs.h): IRPs at the filter
// devices, file objects, the driver's own opens and the requests it builds for the file system.
#include "kirp_kernel.h"
#include "kservices_fs.h"

namespace {

// KsFilterDevice is only another type for the kernel's DEVICE_OBJECT, so the pointer is recast,
// not converted. The device passed in must be one whose extension is a KFilterExtension; nothing
// here checks it.
KFilterExtension* extensionOf(KsFilterDevice* d) {
    return static_cast<KFilterExtension*>(reinterpret_cast<PDEVICE_OBJECT>(d)->DeviceExtension);
}

PIRP asIrp(KsIrp* irp) { return reinterpret_cast<PIRP>(irp); }
PFILE_OBJECT asFile(KsFileObject* fo) { return reinterpret_cast<PFILE_OBJECT>(fo); }

// No pending mark here: the dispatch waits, completes the IRP itself and answers the final status,
// and an IRP marked pending must be answered STATUS_PENDING.
NTSTATUS NTAPI forwardCompletion(PDEVICE_OBJECT, PIRP, PVOID context) {
    // The event lives on the stack of irpForwardAndWait, which stays in its wait until this call
    // if the lower driver answered STATUS_PENDING.
    KeSetEvent(static_cast<PKEVENT>(context), IO_NO_INCREMENT, FALSE);
    // Stops the completion at this point, so the IRP stays with the dispatch, which can still read
    // its result and must finish it with irpComplete.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The completion of the requests we build: hand the result over, free everything, wake the sender.
NTSTATUS NTAPI builtCompletion(PDEVICE_OBJECT, PIRP irp, PVOID) {
    *irp->UserIosb = irp->IoStatus;
    // IoFreeIrp does not free MDLs, so the chain is emptied first. Each MDL is unlinked before it
    // is freed, because its Next field is gone afterwards.
    while (PMDL mdl = irp->MdlAddress) {
        irp->MdlAddress = mdl->Next;
        IoFreeMdl(mdl);
    }
    // The result block and the event are locals of sendBuilt, which may return as soon as the
    // event is set. The status must therefore be copied before this line, and nothing after it may
    // touch the sender's stack.
    KeSetEvent(irp->UserEvent, IO_NO_INCREMENT, FALSE);
    IoFreeIrp(irp);
    // The IRP no longer exists; this status keeps the I/O manager from going on with its
    // completion.
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// The header reads the thread from the processor's block through a zero-length array.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
PETHREAD currentThread() { return PsGetCurrentThread(); }
#pragma GCC diagnostic pop

// Picks the device that gets a built request: the volume device recorded for the filter if one is
// given, else the volume the file object is mounted on, else the one mounted on its device. Null
// means no mounted volume was found, and sendBuilt then fails before it allocates anything.
PDEVICE_OBJECT targetOf(KsFilterDevice* via, PFILE_OBJECT fo) {
    if (via) return extensionOf(via)->fsVolume;
    if (fo->Vpb) return fo->Vpb->DeviceObject;
    if (fo->DeviceObject && fo->DeviceObject->Vpb) return fo->DeviceObject->Vpb->DeviceObject;
    return nullptr;
}

// The part of a request that differs from one sender to the next. The parameters that depend on
// the major function are filled in by a separate callback.
struct Built {
    UCHAR major;
    UCHAR minor;
    UCHAR flags;  // stack flags (directory queries)
    ULONG irpFlags;
    PVOID buffer;
    ULONG length;
    // True passes the buffer by MDL and UserBuffer, as for reads, writes and directory queries.
    // The information requests use false and pass it as the system buffer through IRP_BUFFERED_IO.
    bool mdl;
};

// Builds one IRP, sends it and returns only when it is finished, so the caller's buffer and
// context may live on its stack frame or be freed right after. It can block, so it must run where
// waiting is allowed. The done pointer may be null.
NTSTATUS sendBuilt(KsFilterDevice* via, PFILE_OBJECT fo, const Built& b, void (*params)(PIO_STACK_LOCATION, void*),
                   void* context, uint32_t* done) {
    // Set first, so the early failures below also report zero bytes.
    if (done) *done = 0;
    PDEVICE_OBJECT target = targetOf(via, fo);
    if (!target) return STATUS_INSUFFICIENT_RESOURCES;
    // The stack size of the target covers it and the drivers below it. We take no location of our
    // own, so the completion routine gets no device object and does not use one.
    PIRP irp = IoAllocateIrp(target->StackSize, FALSE);
    if (!irp) return STATUS_INSUFFICIENT_RESOURCES;
    if (b.mdl && b.length) {
        // Passing the IRP links the MDL into irp->MdlAddress, where builtCompletion finds and
        // frees it. A zero length skips this and leaves both MdlAddress and UserBuffer null.
        PMDL mdl = IoAllocateMdl(b.buffer, b.length, FALSE, TRUE, irp);
        if (!mdl) {
            IoFreeIrp(irp);
            return STATUS_INSUFFICIENT_RESOURCES;
        }
        // Describes the pages without locking them, which is why builtCompletion frees the MDL
        // with no unlock. The buffer must therefore be in non-paged memory.
        MmBuildMdlForNonPagedPool(mdl);
        irp->UserBuffer = b.buffer;
    }
    IO_STATUS_BLOCK iosb;
    iosb.Status = STATUS_SUCCESS;
    iosb.Information = 0;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    irp->RequestorMode = KernelMode;
    irp->UserIosb = &iosb;
    irp->UserEvent = &event;
    irp->Tail.Overlay.Thread = currentThread();
    irp->Tail.Overlay.OriginalFileObject = fo;
    irp->Flags = b.irpFlags;
    // The file system works on the caller's own buffer here. Without IRP_DEALLOCATE_BUFFER nobody
    // frees it, and no copy back is needed when the request ends.
    if (b.irpFlags & IRP_BUFFERED_IO) irp->AssociatedIrp.SystemBuffer = b.buffer;
    PIO_STACK_LOCATION stack = IoGetNextIrpStackLocation(irp);
    stack->MajorFunction = b.major;
    stack->MinorFunction = b.minor;
    stack->Flags = b.flags;
    stack->DeviceObject = target;
    stack->FileObject = fo;
    // Runs after the common fields are set and before the IRP is sent. It may store pointers into
    // its context, since that outlives the wait below.
    params(stack, context);
    // Asked for on success, error and cancel alike: builtCompletion is the only place that fills
    // iosb and frees the IRP.
    IoSetCompletionRoutine(irp, builtCompletion, nullptr, TRUE, TRUE, TRUE);
    NTSTATUS s = IoCallDriver(target, irp);
    // With any other answer the completion has already run inside IoCallDriver. In both cases the
    // IRP may be freed by now, so only the locals are used from here on.
    if (s == STATUS_PENDING) KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
    // The returned status may be just STATUS_PENDING; the final one is in iosb.
    s = iosb.Status;
    if (done) *done = uint32_t(iosb.Information);
    return s;
}

struct Transfer {
    ULONG length;
    LARGE_INTEGER offset;
};
void transferParams(PIO_STACK_LOCATION stack, void* c) {
    Transfer* t = static_cast<Transfer*>(c);
    // Read and Write share their layout.
    stack->Parameters.Read.Length = t->length;
    stack->Parameters.Read.ByteOffset = t->offset;
}

struct Information {
    ULONG length;
    FILE_INFORMATION_CLASS cls;
};
void queryParams(PIO_STACK_LOCATION stack, void* c) {
    Information* i = static_cast<Information*>(c);
    stack->Parameters.QueryFile.Length = i->length;
    stack->Parameters.QueryFile.FileInformationClass = i->cls;
}
// The other SetFile members, such as the target directory of a rename, keep the zero that
// IoAllocateIrp gave them.
void setParams(PIO_STACK_LOCATION stack, void* c) {
    Information* i = static_cast<Information*>(c);
    stack->Parameters.SetFile.Length = i->length;
    stack->Parameters.SetFile.FileInformationClass = i->cls;
}

struct Directory {
    ULONG length;
    FILE_INFORMATION_CLASS cls;
    // Null if the caller gave no pattern. Otherwise it points into the frame of
    // sendQueryDirectory, which stays alive because sendBuilt waits.
    PUNICODE_STRING pattern;
};
void directoryParams(PIO_STACK_LOCATION stack, void* c) {
    Directory* d = static_cast<Directory*>(c);
    stack->Parameters.QueryDirectory.Length = d->length;
    stack->Parameters.QueryDirectory.FileName = d->pattern;
    stack->Parameters.QueryDirectory.FileInformationClass = d->cls;
    // An index counts only with SL_INDEX_SPECIFIED, which sendQueryDirectory does not set.
    stack->Parameters.QueryDirectory.FileIndex = 0;
}

// The caller's buffer of a read, write or directory query and its length.
uint8_t* callerBuffer(PIRP irp, ULONG* length, bool* user) {
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    switch (stack->MajorFunction) {
    case IRP_MJ_READ:
        *length = stack->Parameters.Read.Length;
        break;
    case IRP_MJ_WRITE:
        *length = stack->Parameters.Write.Length;
        break;
    case IRP_MJ_DIRECTORY_CONTROL:
        *length = stack->Parameters.QueryDirectory.Length;
        break;
    default:
        *length = 0;
        return nullptr;
    }
    *user = false;
    // An MDL is preferred because its system mapping is valid in any process, so no user-range
    // check is needed. The mapping can fail and give null, which the callers take as having no
    // buffer.
    if (irp->MdlAddress)
        return static_cast<uint8_t*>(MmGetSystemAddressForMdlSafe(irp->MdlAddress, NormalPagePriority));
    *user = irp->RequestorMode == UserMode;
    // This raw address means something only in the process of the requestor, so a copy through it
    // must run in that context.
    return static_cast<uint8_t*>(irp->UserBuffer);
}

// Moves bytes between data and the caller's buffer, starting at offset: to the caller if out is
// true, from the caller if not. A false result covers a missing buffer, a range past its end and a
// fault during the copy.
bool callerCopy(KsIrp* irp, uint32_t offset, void* data, uint32_t bytes, bool out) {
    ULONG length = 0;
    bool user = false;
    uint8_t* base = callerBuffer(asIrp(irp), &length, &user);
    // The sum is taken in 64 bits. Offset 0xFFFFFFF0 plus 0x20 bytes gives 0x100000010 and is
    // refused, where 32 bits would wrap to 0x10 and pass.
    if (!base || uint64_t(offset) + bytes > length) return false;
    uint8_t* at = base + offset;
    // Applied to user-mode buffers only: MDL mappings and the buffers of kernel callers normally
    // lie above this limit.
    if (user && ULONG_PTR(at) + bytes > ULONG_PTR(MmUserProbeAddress)) return false;
    // A user buffer may vanish under us; the guarded copy turns that into a failure.
    return out ? kGuardedCopy(at, data, bytes) : kGuardedCopy(data, at, bytes);
}

}  // namespace

namespace ks {

void irpInfo(KsIrp* kirp, IrpInfo* out) {
    PIRP irp = asIrp(kirp);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(irp);
    // Fields that do not apply to the major function stay zero, so a create reports length 0 and
    // no pattern.
    RtlZeroMemory(out, sizeof *out);
    out->major = stack->MajorFunction;
    out->minor = stack->MinorFunction;
    out->stackFlags = stack->Flags;
    out->userMode = irp->RequestorMode == UserMode;
    out->paging = (irp->Flags & IRP_PAGING_IO) != 0;
    out->file = reinterpret_cast<KsFileObject*>(stack->FileObject);
    switch (stack->MajorFunction) {
    case IRP_MJ_CREATE:
        out->createOptions = stack->Parameters.Create.Options;
        break;
    case IRP_MJ_READ:
        out->length = stack->Parameters.Read.Length;
        out->offset = uint64_t(stack->Parameters.Read.ByteOffset.QuadPart);
        break;
    case IRP_MJ_WRITE:
        out->length = stack->Parameters.Write.Length;
        // Special negative offsets come through as huge unsigned values: the "write to end of
        // file" offset of -1 becomes 0xFFFFFFFFFFFFFFFF. Callers must test for these before doing
        // arithmetic.
        out->offset = uint64_t(stack->Parameters.Write.ByteOffset.QuadPart);
        break;
    case IRP_MJ_QUERY_INFORMATION:
        out->length = stack->Parameters.QueryFile.Length;
        out->infoClass = stack->Parameters.QueryFile.FileInformationClass;
        break;
    case IRP_MJ_SET_INFORMATION:
        out->length = stack->Parameters.SetFile.Length;
        out->infoClass = stack->Parameters.SetFile.FileInformationClass;
        break;
    case IRP_MJ_DIRECTORY_CONTROL:
        // Change notifications share this major function but have another parameter layout, so
        // their length and class stay zero.
        if (stack->MinorFunction != IRP_MN_QUERY_DIRECTORY) break;
        out->length = stack->Parameters.QueryDirectory.Length;
        out->infoClass = stack->Parameters.QueryDirectory.FileInformationClass;
        // The pattern is borrowed from the IRP, not copied, so it must not be used once the IRP is
        // passed on or completed.
        if (PUNICODE_STRING p = stack->Parameters.QueryDirectory.FileName) {
            out->hasPattern = true;
            out->pattern.length = p->Length;
            out->pattern.capacity = p->MaximumLength;
            out->pattern.buffer = p->Buffer;
        }
        break;
    default:
        break;
    }
}

// Gives the IRP away: the lower driver reuses our stack location and we learn nothing of the
// outcome. The caller must return this status as it is and not touch the IRP again.
NTSTATUS irpPassOn(KsFilterDevice* device, KsIrp* irp) {
    IoSkipCurrentIrpStackLocation(asIrp(irp));
    return IoCallDriver(extensionOf(device)->lower, asIrp(irp));
}

NTSTATUS irpForwardAndWait(KsFilterDevice* device, KsIrp* kirp) {
    PIRP irp = asIrp(kirp);
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    // A copy, not a skip: the completion routine goes into the next location, and skipping would
    // overwrite the one set by the driver above.
    IoCopyCurrentIrpStackLocationToNext(irp);
    IoSetCompletionRoutine(irp, forwardCompletion, &event, TRUE, TRUE, TRUE);
    NTSTATUS s = IoCallDriver(extensionOf(device)->lower, irp);
    // Otherwise the lower driver finished at once and s is already the final status.
    if (s == STATUS_PENDING) {
        KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, nullptr);
        s = irp->IoStatus.Status;
    }
    return s;
}

// Meaningful between irpForwardAndWait and irpComplete, while the IRP is still ours.
uint32_t irpInformation(KsIrp* irp) { return uint32_t(asIrp(irp)->IoStatus.Information); }

// The IRP may be freed inside IoCompleteRequest, so anything needed from it must be read before.
void irpComplete(KsIrp* irp, NTSTATUS status, uint32_t information) {
    asIrp(irp)->IoStatus.Status = status;
    asIrp(irp)->IoStatus.Information = information;
    IoCompleteRequest(asIrp(irp), IO_NO_INCREMENT);
}

// Must come before the IRP is handed to another thread, which could complete and free it first.
void irpMarkPending(KsIrp* irp) { IoMarkIrpPending(asIrp(irp)); }

bool irpCopyOut(KsIrp* irp, uint32_t offset, const void* data, uint32_t bytes) {
    return callerCopy(irp, offset, const_cast<void*>(data), bytes, true);
}
bool irpCopyIn(KsIrp* irp, uint32_t offset, void* data, uint32_t bytes) {
    return callerCopy(irp, offset, data, bytes, false);
}

// Also false if the MDL cannot be mapped, since the answer comes from really fetching the address.
bool irpHasBuffer(KsIrp* irp) {
    ULONG length = 0;
    bool user = false;
    return callerBuffer(asIrp(irp), &length, &user) != nullptr;
}

// Query and set information carry their data here; callerBuffer does not cover them.
void* irpSystemBuffer(KsIrp* irp) { return asIrp(irp)->AssociatedIrp.SystemBuffer; }

// The top-level IRP is kept per thread. The caller keeps the returned value and passes it back in
// a second call to restore it.
void* topLevelIrpExchange(void* value) {
    PIRP old = IoGetTopLevelIrp();
    IoSetTopLevelIrp(static_cast<PIRP>(value));
    return old;
}

// The view shares the file object's buffer. It dangles after foReplaceName and keeps the old
// length after foShortenName.
void foName(KsFileObject* fo, KString* view) {
    UNICODE_STRING& n = asFile(fo)->FileName;
    view->length = n.Length;
    view->capacity = n.MaximumLength;
    view->buffer = n.Buffer;
}

// An empty text still gets a two-byte block, with Length 0 and MaximumLength 2, so Buffer is never
// null after success.
bool foReplaceName(KsFileObject* fo, const KString& text) {
    // The I/O manager frees the name with ExFreePool: an untagged block of ours in its place.
    PWCH buffer = static_cast<PWCH>(ExAllocatePool(NonPagedPool, text.length ? text.length : 2));
    if (!buffer) return false;
    RtlCopyMemory(buffer, text.buffer, text.length);
    UNICODE_STRING& n = asFile(fo)->FileName;
    // The old name goes only after the new one is filled. A failed allocation thus leaves it
    // intact, and text may itself be a view of it.
    if (n.Buffer) ExFreePool(n.Buffer);
    n.Buffer = buffer;
    n.Length = text.length;
    n.MaximumLength = text.length ? text.length : 2;
    return true;
}

// Counts bytes, not characters: cutting four characters takes 8, so a Length of 40 becomes 32. A
// name shorter than that is left alone. The buffer stays the same, so its ownership does not
// change.
void foShortenName(KsFileObject* fo, uint16_t bytes) {
    UNICODE_STRING& n = asFile(fo)->FileName;
    if (n.Length >= bytes) n.Length = USHORT(n.Length - bytes);
}

// The related file object may be relied on only while the create is being handled.
KsFileObject* foRelated(KsFileObject* fo) { return reinterpret_cast<KsFileObject*>(asFile(fo)->RelatedFileObject); }
void* foFsContext(KsFileObject* fo) { return asFile(fo)->FsContext; }
bool foSynchronous(KsFileObject* fo) { return (asFile(fo)->Flags & FO_SYNCHRONOUS_IO) != 0; }
uint64_t foCurrentOffset(KsFileObject* fo) { return uint64_t(asFile(fo)->CurrentByteOffset.QuadPart); }
void foSetCurrentOffset(KsFileObject* fo, uint64_t offset) {
    asFile(fo)->CurrentByteOffset.QuadPart = LONGLONG(offset);
}

// Memory manager refuses if a mapped view still needs the part to be cut. Without section pointers
// nothing can be mapped, so the answer is yes.
bool foCanTruncate(KsFileObject* fo, uint64_t size) {
    LARGE_INTEGER s;
    s.QuadPart = LONGLONG(size);
    return !asFile(fo)->SectionObjectPointer || MmCanFileBeTruncated(asFile(fo)->SectionObjectPointer, &s);
}

// Fails for handles to anything but a file object. On success the caller owns a reference and must
// drop it with foDereference; on failure out is untouched.
NTSTATUS foReference(KsHandle handle, uint32_t access, KsFileObject** out) {
    PVOID object = nullptr;
    NTSTATUS s = ObReferenceObjectByHandle(handle, access, *IoFileObjectType, KernelMode, &object, nullptr);
    if (NT_SUCCESS(s)) *out = static_cast<KsFileObject*>(object);
    return s;
}

void foDereference(KsFileObject* fo) { ObDereferenceObject(fo); }

NTSTATUS createFileWithHint(KsFilterDevice* device, const CreateParams& p, KsHandle* out) {
    typedef NTSTATUS(NTAPI * Hint)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER, ULONG,
                                   ULONG, ULONG, ULONG, PVOID, ULONG, CREATE_FILE_TYPE, PVOID, ULONG, PVOID);
    Hint hint = reinterpret_cast<Hint>(g_kroutines.ioCreateFileSpecifyDeviceObjectHint);
    // The routine is looked up at run time and may be absent; the caller can tell this case by the
    // status.
    if (!hint) return STATUS_NOT_SUPPORTED;
    UNICODE_STRING name = kUnicode(*p.name);
    OBJECT_ATTRIBUTES oa;
    // A kernel handle does not belong to the current process, so user mode cannot use it and it
    // can be closed from any process context.
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, p.root, nullptr);
    IO_STATUS_BLOCK iosb;
    HANDLE h = nullptr;
    // The create goes straight to the given device, so filters attached above it do not see it.
    // The share flag lets the open succeed even where other openers' share modes would refuse it.
    NTSTATUS s = hint(&h, p.access, &oa, &iosb, nullptr, p.attributes, p.share, p.disposition, p.options, nullptr, 0,
                      CreateFileTypeNone, nullptr, IO_IGNORE_SHARE_ACCESS_CHECK, extensionOf(device)->fsVolume);
    if (NT_SUCCESS(s)) *out = h;
    return s;
}

// Unlike createFileWithHint, this open enters at the top of the device stack and honours share
// modes.
NTSTATUS createFile(const CreateParams& p, KsHandle* out) {
    UNICODE_STRING name = kUnicode(*p.name);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, p.root, nullptr);
    IO_STATUS_BLOCK iosb;
    HANDLE h = nullptr;
    NTSTATUS s =
        ZwCreateFile(&h, p.access, &oa, &iosb, nullptr, p.attributes, p.share, p.disposition, p.options, nullptr, 0);
    if (NT_SUCCESS(s)) *out = h;
    return s;
}

void handleClose(KsHandle h) {
    if (h) ZwClose(h);
}

// Without IRP_NOCACHE this is an ordinary cached read, so offset and length need no sector
// alignment. The buffer must be non-paged, as sendBuilt builds an MDL over it.
NTSTATUS sendRead(KsFilterDevice* via, KsFileObject* fo, uint64_t offset, uint32_t length, void* buffer,
                  uint32_t* done) {
    Transfer t{length, {}};
    t.offset.QuadPart = LONGLONG(offset);
    return sendBuilt(via, asFile(fo), Built{IRP_MJ_READ, 0, 0, IRP_READ_OPERATION, buffer, length, true},
                     transferParams, &t, done);
}

NTSTATUS sendWrite(KsFilterDevice* via, KsFileObject* fo, uint64_t offset, uint32_t length, const void* buffer,
                   uint32_t* done) {
    Transfer t{length, {}};
    t.offset.QuadPart = LONGLONG(offset);
    return sendBuilt(via, asFile(fo),
                     Built{IRP_MJ_WRITE, 0, 0, IRP_WRITE_OPERATION, const_cast<void*>(buffer), length, true},
                     transferParams, &t, done);
}

NTSTATUS sendQueryInformation(KsFilterDevice* via, KsFileObject* fo, uint32_t infoClass, void* buffer, uint32_t length,
                              uint32_t* done) {
    Information i{length, FILE_INFORMATION_CLASS(infoClass)};
    return sendBuilt(via, asFile(fo), Built{IRP_MJ_QUERY_INFORMATION, 0, 0, IRP_BUFFERED_IO, buffer, length, false},
                     queryParams, &i, done);
}

NTSTATUS sendSetInformation(KsFilterDevice* via, KsFileObject* fo, uint32_t infoClass, const void* buffer,
                            uint32_t length) {
    Information i{length, FILE_INFORMATION_CLASS(infoClass)};
    return sendBuilt(via, asFile(fo),
                     Built{IRP_MJ_SET_INFORMATION, 0, 0, IRP_BUFFERED_IO, const_cast<void*>(buffer), length, false},
                     setParams, &i, nullptr);
}

NTSTATUS sendQueryDirectory(KsFilterDevice* via, KsFileObject* fo, uint32_t infoClass, void* buffer, uint32_t length,
                            bool restart, bool single, const KString* pattern, uint32_t* done) {
    UNICODE_STRING p;
    if (pattern) p = kUnicode(*pattern);
    Directory d{length, FILE_INFORMATION_CLASS(infoClass), pattern ? &p : nullptr};
    // The two flags combine: restart and single together give 1 | 2 = 3, which means one entry
    // from the start of the directory.
    UCHAR flags = UCHAR((restart ? SL_RESTART_SCAN : 0) | (single ? SL_RETURN_SINGLE_ENTRY : 0));
    return sendBuilt(
        via, asFile(fo),
        Built{IRP_MJ_DIRECTORY_CONTROL, IRP_MN_QUERY_DIRECTORY, flags, IRP_DEFER_IO_COMPLETION, buffer, length, true},
        directoryParams, &d, done);
}

// A KString is counted and need not end in a zero, hence %wZ. That format needs PASSIVE_LEVEL.
void debugPrintName(const char* before, const KString& name, const char* after) {
    UNICODE_STRING u = kUnicode(name);
    DbgPrint("%s%wZ%s", before, &u, after);
}

}  // namespace ks

// --- fast I/O: every path declined, so that all I/O reaches the filter as IRPs ----------------------------

namespace {

template <class F>
struct Decline;
// Takes the signature from the kernel's own pointer type, so each stub matches its slot in
// arguments and calling convention. FALSE tells the caller that the fast path was not taken.
template <class R, class... A>
struct Decline<R(NTAPI*)(A...)> {
    static R NTAPI fn(A...) { return FALSE; }
};
// Slots without a result need their own form, because a void function cannot return FALSE.
template <class... A>
struct Decline<VOID(NTAPI*)(A...)> {
    static VOID NTAPI fn(A...) {}
};

// Static because the driver object keeps a pointer to it for as long as the driver is loaded.
FAST_IO_DISPATCH g_fastIo;

}  // namespace

#if defined(__i386__)
// One size field and 27 pointers of 4 bytes each: 28 * 4 = 112. A header with another layout would
// put stubs into the wrong slots.
static_assert(sizeof(FAST_IO_DISPATCH) == 112, "the fast-I/O table of the 32-bit kernels");
#endif

void kInstallFastIoTable(PDRIVER_OBJECT driver) {
    // Slots not assigned below, such as AcquireFileForNtCreateSection, stay null, which means that
    // the driver offers no such routine.
    RtlZeroMemory(&g_fastIo, sizeof g_fastIo);
    g_fastIo.SizeOfFastIoDispatch = sizeof g_fastIo;
    g_fastIo.FastIoCheckIfPossible = &Decline<PFAST_IO_CHECK_IF_POSSIBLE>::fn;
    g_fastIo.FastIoRead = &Decline<PFAST_IO_READ>::fn;
    g_fastIo.FastIoWrite = &Decline<PFAST_IO_WRITE>::fn;
    g_fastIo.FastIoQueryBasicInfo = &Decline<PFAST_IO_QUERY_BASIC_INFO>::fn;
    g_fastIo.FastIoQueryStandardInfo = &Decline<PFAST_IO_QUERY_STANDARD_INFO>::fn;
    g_fastIo.FastIoLock = &Decline<PFAST_IO_LOCK>::fn;
    g_fastIo.FastIoUnlockSingle = &Decline<PFAST_IO_UNLOCK_SINGLE>::fn;
    g_fastIo.FastIoUnlockAll = &Decline<PFAST_IO_UNLOCK_ALL>::fn;
    g_fastIo.FastIoUnlockAllByKey = &Decline<PFAST_IO_UNLOCK_ALL_BY_KEY>::fn;
    g_fastIo.FastIoDeviceControl = &Decline<PFAST_IO_DEVICE_CONTROL>::fn;
    g_fastIo.FastIoDetachDevice = &Decline<PFAST_IO_DETACH_DEVICE>::fn;
    g_fastIo.FastIoQueryNetworkOpenInfo = &Decline<PFAST_IO_QUERY_NETWORK_OPEN_INFO>::fn;
    g_fastIo.MdlRead = &Decline<PFAST_IO_MDL_READ>::fn;
    g_fastIo.MdlReadComplete = &Decline<PFAST_IO_MDL_READ_COMPLETE>::fn;
    g_fastIo.PrepareMdlWrite = &Decline<PFAST_IO_PREPARE_MDL_WRITE>::fn;
    g_fastIo.MdlWriteComplete = &Decline<PFAST_IO_MDL_WRITE_COMPLETE>::fn;
    g_fastIo.FastIoReadCompressed = &Decline<PFAST_IO_READ_COMPRESSED>::fn;
    g_fastIo.FastIoWriteCompressed = &Decline<PFAST_IO_WRITE_COMPRESSED>::fn;
    g_fastIo.MdlReadCompleteCompressed = &Decline<PFAST_IO_MDL_READ_COMPLETE_COMPRESSED>::fn;
    g_fastIo.MdlWriteCompleteCompressed = &Decline<PFAST_IO_MDL_WRITE_COMPLETE_COMPRESSED>::fn;
    g_fastIo.FastIoQueryOpen = &Decline<PFAST_IO_QUERY_OPEN>::fn;
    // Set last, so the table is complete before the I/O manager can find it.
    driver->FastIoDispatch = &g_fastIo;
}
