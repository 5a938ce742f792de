/*
 * Brings the driver up and answers the requests that reach its control device. driverStart settles
 * the kernel version, fills g_kroutines, builds the two managers kept in g_driver and discards
 * them again when a later step fails. A create from the service's image registers the caller's
 * process id, and device controls are then accepted from that process alone. Each one is checked
 * for length and handle, unpacked from the shared buffer, passed to KSandboxMgr and answered in
 * the same buffer. attachVolumeByLetter puts the filter on a drive, holding lock_ so that a volume
 * gets no second one.
 */
#include "kdriver.h"

#include "ksandbox_mgr.h"

KDriverState g_driver;

namespace {

// Position i here fills g_kroutines.avl[i], so the order is part of the contract with whoever
// calls through that array.
const wchar_t* const kAvlRoutines[6] = {
    L"RtlInitializeGenericTableAvl",    L"RtlIsGenericTableEmptyAvl",       L"RtlGetElementGenericTableAvl",
    L"RtlInsertElementGenericTableAvl", L"RtlDeleteElementGenericTableAvl", L"RtlLookupElementGenericTableAvl",
};

// Looked up at run time because a static import the kernel lacks would keep the driver from
// loading. A null entry means the routine is absent, and its user needs another way: attachFilter,
// for one, falls back to IoAttachDeviceToDeviceStack.
void lookUpRoutines() {
    g_kroutines.ioAttachDeviceToDeviceStackSafe = ks::lookupRoutine(L"IoAttachDeviceToDeviceStackSafe");
    g_kroutines.ioEnumerateDeviceObjectList = ks::lookupRoutine(L"IoEnumerateDeviceObjectList");
    g_kroutines.ioGetAttachedDeviceReference = ks::lookupRoutine(L"IoGetAttachedDeviceReference");
    g_kroutines.ioGetLowerDeviceObject = ks::lookupRoutine(L"IoGetLowerDeviceObject");
    g_kroutines.ioCreateFileSpecifyDeviceObjectHint = ks::lookupRoutine(L"IoCreateFileSpecifyDeviceObjectHint");
    // The six table routines work on one shared structure, so they count as available only
    // together; a single missing name clears the flag.
    g_kroutines.avlAvailable = true;
    for (int i = 0; i < 6; ++i) {
        g_kroutines.avl[i] = ks::lookupRoutine(kAvlRoutines[i]);
        if (!g_kroutines.avl[i]) g_kroutines.avlAvailable = false;
    }
}

// "0x%08x" without a formatting library.
void appendHex8(char* out, uint32_t v) {
    static const char digits[] = "0123456789abcdef";
    // Fills from the last digit backwards, since the low four bits come off first: 0xC000009A puts
    // 'a' in out[7], '9' in out[6] and 'c' in out[0]. Writes exactly eight characters and no
    // terminator.
    for (int i = 7; i >= 0; --i) {
        out[i] = digits[v & 15];
        v >>= 4;
    }
}

// Reads eight bytes, so callers must have compared the input length with at least 8 first.
uint64_t readHandle(const uint8_t* buffer) { return kReadLe64(buffer); }

// For a buffered request, information is the number of bytes copied back to the caller. It
// defaults to 0, so a failure returns no data.
KRequestResult result(NTSTATUS status, uint32_t information = 0) { return KRequestResult{status, information}; }

}  // namespace

NTSTATUS driverStart() {
    // The version decides everything that differs between kernels; only 5.0 to 5.2 are supported.
    KOsVersion v;
    kZero(&v, sizeof v);
    // PsGetVersion is the fallback for kernels that do not export RtlGetVersion. It reports no
    // platform id, so that field is filled in by hand.
    g_kroutines.rtlGetVersion = ks::lookupRoutine(L"RtlGetVersion");
    if (!g_kroutines.rtlGetVersion || !ks::callRtlGetVersion(g_kroutines.rtlGetVersion, &v)) {
        ks::psGetVersion(&v);
        v.platform = 2;
    }
    g_driver.version = v;
    // 5.0, 5.1 and 5.2 pass; 6.0 fails on the major number and 5.3 on the minor. Nothing has been
    // allocated yet, so a plain return is enough.
    if (v.major != 5 || v.minor > 2) {
        ks::debugPrint("[ZAVODRV] Unsupported os version\n");
        return kst::UNSUCCESSFUL;
    }
    // The dispatch code uses g_driver.deviceMgr, which is still null here. That holds because the
    // driver owns no device, and so receives no IRP, before createCDO.
    ks::installDispatchRoutines();
    lookUpRoutines();

    NTSTATUS s = kst::INSUFFICIENT_RESOURCES;
    g_driver.sandboxMgr = kNew<KSandboxMgr>(KPool::NonPaged);
    if (g_driver.sandboxMgr) g_driver.deviceMgr = kNew<KDeviceObjectMgr>(KPool::NonPaged);
    if (!g_driver.sandboxMgr || !g_driver.deviceMgr) {
        driverDiscard();
        return s;
    }
    // From here on each failing step undoes the ones that succeeded before it, newest first. A
    // manager whose own init failed gets no cleanup or detachAll, just the delete.
    s = g_driver.sandboxMgr->init();
    if (!ntSuccess(s)) {
        driverDiscard();
        return s;
    }
    s = g_driver.deviceMgr->init();
    if (!ntSuccess(s)) {
        g_driver.sandboxMgr->cleanup();
        driverDiscard();
        return s;
    }
    // The control device makes the driver reachable, so it comes after both managers are
    // initialised, and it is the last step whose failure stops the start.
    s = g_driver.deviceMgr->createCDO();
    if (!ntSuccess(s)) {
        g_driver.deviceMgr->detachAll();
        g_driver.sandboxMgr->cleanup();
        driverDiscard();
        return s;
    }
    // Process ends are normally learnt from the notification. If the kernel refuses to register
    // it, a system thread watches the service instead; the start succeeds whatever that thread's
    // status is.
    if (!ntSuccess(ks::setCreateProcessNotify(&KSandboxMgr::onCreateProcessNotify)))
        (void)ks::startSystemThread(&KSandboxMgr::serviceWatchThread, nullptr);
    // The system-service hooks of the registry code are installed here.
    ks::installServiceHooks();
    return kst::SUCCESS;
}

// Only frees the objects; detaching devices and cleaning up the sandbox manager must be done
// before. The pointers are nulled because a later driverStart whose first allocation fails never
// assigns deviceMgr and would otherwise delete the old object again.
void driverDiscard() {
    kDelete(g_driver.sandboxMgr);
    kDelete(g_driver.deviceMgr);
    g_driver.sandboxMgr = nullptr;
    g_driver.deviceMgr = nullptr;
}

// --- KDeviceObjectMgr ----------------------------------------------------------------------------

NTSTATUS KDeviceObjectMgr::init() {
    // The lock is set up with the object, where no status can be returned, so a failed set-up is
    // reported here.
    if (lock_.missing()) return kst::INSUFFICIENT_RESOURCES;
    controlDevice_ = false;
    return kst::SUCCESS;
}

NTSTATUS KDeviceObjectMgr::createCDO() {
    NTSTATUS s = ks::createControlDevice();
    // Remembered so that detachAll deletes the control device only if it was really made.
    controlDevice_ = ntSuccess(s);
    return s;
}

void KDeviceObjectMgr::detachAll() {
    // Keeps attachVolumeByLetter from adding a filter during the teardown. With filters attached
    // the hold lasts seconds, as detachAndDeleteDevices sleeps between detaching and deleting.
    KLockHold hold(lock_, true);
    // Must precede detachAndDeleteDevices, which deletes every device it finds on the driver: the
    // control device would go there too, leaving its symbolic link and g_controlDevice behind.
    if (controlDevice_) ks::deleteControlDevice();
    controlDevice_ = false;
    ks::detachAndDeleteDevices();
}

NTSTATUS KDeviceObjectMgr::attachVolumeByLetter(wchar_t letter, KsFilterDevice** out) {
    // Both cases map to a zero-based index: 'c' and 'C' give 2, and the volume is then opened as
    // 'C'. *out is written only on success.
    uint16_t index;
    if (letter >= L'A' && letter <= L'Z')
        index = uint16_t(letter - L'A');
    else if (letter >= L'a' && letter <= L'z')
        index = uint16_t(letter - L'a');
    else
        return kst::INVALID_PARAMETER;
    ks::VolumeInfo vol;
    kZero(&vol, sizeof vol);
    // A successful open leaves a reference on the volume, so every path below has to reach
    // closeVolume. The caller sees INVALID_PARAMETER whatever the open failed with.
    if (!ntSuccess(ks::openVolume(wchar_t(L'A' + index), &vol)) || !vol.volume) return kst::INVALID_PARAMETER;
    // Removable media without a mounted file system, CD-ROM and network drives are refused.
    if (!vol.isDisk || !vol.mounted || !vol.hasFsDevice || !vol.hasRealDevice) {
        ks::closeVolume(vol.volume);
        return kst::INVALID_PARAMETER;
    }
    NTSTATUS s = kst::SUCCESS;
    {
        // Search and attach share one hold. Otherwise two callers for the same drive could both
        // find no filter and stack two of them.
        KLockHold hold(lock_, true);
        KsFilterDevice* filter = ks::findOwnFilter(vol.volume);
        if (!filter) s = ks::attachFilter(vol.volume, index, &filter);
        if (ntSuccess(s)) *out = filter;
    }
    ks::closeVolume(vol.volume);
    return s;
}

KRequestResult KDeviceObjectMgr::dispatchControlDevice(const KControlRequest& r) {
    switch (r.major) {
    case kIrpMjCreate:
        return onControlCreate();
    // Closing the handle changes nothing here: the registered process id is not tied to the handle
    // that registered it.
    case kIrpMjClose:
    case kIrpMjCleanup:
        return result(kst::SUCCESS);
    case kIrpMjDeviceControl:
        return onControlDeviceIo(r);
    default:
        return result(kst::INVALID_DEVICE_REQUEST);
    }
}

KRequestResult KDeviceObjectMgr::onControlCreate() {
    // Anyone may open the device (its DACL admits SYSTEM and Administrators); only the process
    // registered here may send requests.
    if (servicePid() == 0) {
        uint32_t pid = ks::currentProcessId();
        if (KsFile* image = ks::processImageFile(pid)) {
            KString name;
            ks::fileObjectName(image, &name);
            if (pathEndsWithComponent(name, kStringView(L"zavosvc.exe"))) exchangeServicePid(pid);
            ks::fileDereference(image);
        }
    }
    return result(kst::SUCCESS);
}

namespace {

// Whether a NUL lies among the whole characters of buffer[from, length); gives the count before it.
bool findNul(const uint8_t* buffer, uint32_t from, uint32_t length, uint32_t* chars) {
    // Steps by whole characters from `from`, so zero bytes of two neighbouring characters are not
    // taken for a NUL, and an odd last byte is ignored. With from 4 and "ab" plus NUL in bytes 4
    // to 9, the NUL is at 8 and chars is (8 - 4) / 2 = 2.
    for (uint32_t at = from; at + 2 <= length; at += 2)
        if (buffer[at] == 0 && buffer[at + 1] == 0) {
            *chars = (at - from) / 2;
            return true;
        }
    return false;
}

}  // namespace

KRequestResult KDeviceObjectMgr::onControlDeviceIo(const KControlRequest& r) {
    // With no service registered servicePid() is 0, which is no caller's process id, so every
    // request is refused.
    if (ks::currentProcessId() != servicePid()) return result(kst::ACCESS_DENIED);
    KSandboxMgr* mgr = g_driver.sandboxMgr;
    // Input and output share this buffer, so a case must read all its fields before it writes any
    // answer.
    uint8_t* b = r.buffer;
    const uint32_t in = r.inputLength, out = r.outputLength;
    NTSTATUS s;
    uint32_t n = 0;
    switch (r.code) {
    case IOCTL_ZAVODRV_GET_PROCESS_IMAGE_PATH:
        if (in < 4) return result(kst::INVALID_PARAMETER);
        if (out < 2) return result(kst::BUFFER_TOO_SMALL);
        s = mgr->getProcessImagePath(kReadLe32(b), b, out, &n);
        return result(s, ntSuccess(s) ? n : 0);

    case IOCTL_ZAVODRV_EDIT_PLACEHOLDER_PROGRAM: {
        // Four bytes of flag and at least one character, the NUL. The manager gets the counted
        // length, and anything after the NUL is ignored.
        if (in < 6) return result(kst::INVALID_PARAMETER);
        uint32_t chars;
        if (!findNul(b, 4, in, &chars)) return result(kst::INVALID_PARAMETER);
        return result(mgr->editPlaceholderProgram(kReadLe32(b) != 0, reinterpret_cast<const wchar_t*>(b + 4), chars));
    }

    case IOCTL_ZAVODRV_SET_PLACEHOLDER_PATH: {
        if (in < 2) return result(kst::INVALID_PARAMETER);
        uint32_t chars;
        if (!findNul(b, 0, in, &chars)) return result(kst::INVALID_PARAMETER);
        return result(mgr->setPlaceholderPath(reinterpret_cast<const wchar_t*>(b), chars));
    }

    case IOCTL_ZAVODRV_CREATE_SANDBOX: {
        // decodeCreateInfo is given no length, so this test is what keeps its reads inside the
        // input.
        if (in < 80) return result(kst::INVALID_PARAMETER);
        // Tested before the sandbox is created; otherwise one could exist whose handle cannot be
        // handed back.
        if (out < 8) return result(kst::BUFFER_TOO_SMALL);
        KCreateInfo info;
        decodeCreateInfo(b, &info);
        uint64_t handle = 0;
        s = mgr->createSandbox(info, &handle);
        if (!ntSuccess(s)) return result(s);
        kWriteLe64(b, handle);
        return result(s, 8);
    }

    case IOCTL_ZAVODRV_DELETE_SANDBOX:
        if (in < 8 || readHandle(b) == 0) return result(kst::INVALID_PARAMETER);
        return result(mgr->deleteSandbox(readHandle(b)));

    case IOCTL_ZAVODRV_ADD_PROCESS:
        if (in < 16 || readHandle(b) == 0) return result(kst::INVALID_PARAMETER);
        return result(mgr->addProcess(readHandle(b), kReadLe32(b + 8), kReadLe32(b + 12) != 0));

    case IOCTL_ZAVODRV_TERMINATE_PROCESS:
        if (in < 12 || readHandle(b) == 0) return result(kst::INVALID_PARAMETER);
        return result(mgr->terminateProcess(readHandle(b), kReadLe32(b + 8)));

    case IOCTL_ZAVODRV_GET_PROCESS_COUNT:
        if (in < 8) return result(kst::INVALID_PARAMETER);
        if (out < 4) return result(kst::BUFFER_TOO_SMALL);
        if (readHandle(b) == 0) return result(kst::INVALID_PARAMETER);
        s = mgr->getProcessCount(readHandle(b), &n);
        if (!ntSuccess(s)) return result(s);
        kWriteLe32(b, n);
        return result(s, 4);

    case IOCTL_ZAVODRV_LIST_PROCESSES:
    case IOCTL_ZAVODRV_LIST_MODIFIED_FILES: {
        if (in < 8) return result(kst::INVALID_PARAMETER);
        if (out < 4) return result(kst::BUFFER_TOO_SMALL);
        // Copied out first because the list is written over the same bytes.
        uint64_t h = readHandle(b);
        if (h == 0) return result(kst::INVALID_PARAMETER);
        s = r.code == IOCTL_ZAVODRV_LIST_PROCESSES ? mgr->listProcesses(h, b, out, &n)
                                                   : mgr->listModifiedFiles(h, b, out, &n);
        // n counts 32-bit entries here, not bytes as for the image path: three processes give 12.
        return result(s, ntSuccess(s) ? n * 4 : 0);
    }

    case IOCTL_ZAVODRV_GET_BLOCK_REQUEST: {
        if (in < 8 || readHandle(b) == 0) return result(kst::INVALID_PARAMETER);
        // Tested before the pop, so a short buffer does not cost the caller a queued request. The
        // event case below keeps the same order.
        if (out < 16) return result(kst::BUFFER_TOO_SMALL);
        BLOCK_REQUEST q;
        s = mgr->popBlockRequest(readHandle(b), &q);
        if (!ntSuccess(s)) return result(s);
        kWriteLe32(b, q.processId);
        kWriteLe32(b + 4, q.threadId);
        kWriteLe32(b + 8, q.fileId);
        kWriteLe32(b + 12, q.blockIndex);
        return result(s, 16);
    }

    case IOCTL_ZAVODRV_GET_PROCESS_EVENT: {
        if (in < 8 || readHandle(b) == 0) return result(kst::INVALID_PARAMETER);
        if (out < 8) return result(kst::BUFFER_TOO_SMALL);
        PROCESS_EVENT e;
        s = mgr->popProcessEvent(readHandle(b), &e);
        if (!ntSuccess(s)) return result(s);
        kWriteLe32(b, e.processId);
        kWriteLe32(b + 4, e.joined);
        return result(s, 8);
    }

    case IOCTL_ZAVODRV_GET_MOST_INCOMPLETE_FILE:
        if (in < 8 || readHandle(b) == 0) return result(kst::INVALID_PARAMETER);
        if (out < 4) return result(kst::BUFFER_TOO_SMALL);
        s = mgr->getMostIncompleteFile(readHandle(b), &n);
        if (!ntSuccess(s)) return result(s);
        kWriteLe32(b, n);
        return result(s, 4);

    case IOCTL_ZAVODRV_GET_BLOCK_BITMAP:
        if (in < 24) return result(kst::INVALID_PARAMETER);
        // The fields at 12, 16 and 20 must be nonzero, while the one at 8 may be 0. The manager is
        // not given b, so only a status goes back through this buffer.
        if (readHandle(b) == 0 || kReadLe32(b + 16) == 0 || kReadLe32(b + 12) == 0 || kReadLe32(b + 20) == 0)
            return result(kst::INVALID_PARAMETER);
        return result(mgr->getBlockBitmap(readHandle(b), kReadLe32(b + 8), kReadLe32(b + 12), kReadLe32(b + 16),
                                          kReadLe32(b + 20)));

    case IOCTL_ZAVODRV_GET_CACHE_TOTALS: {
        if (in < 8 || readHandle(b) == 0) return result(kst::INVALID_PARAMETER);
        if (out < 8) return result(kst::BUFFER_TOO_SMALL);
        uint32_t total = 0, missing = 0;
        s = mgr->getCacheTotals(readHandle(b), &total, &missing);
        if (!ntSuccess(s)) return result(s);
        kWriteLe32(b, total);
        kWriteLe32(b + 4, missing);
        return result(s, 8);
    }

    case IOCTL_ZAVODRV_READ_BLOCK:
        if (in < 20 || readHandle(b) == 0 || kReadLe32(b + 16) == 0) return result(kst::INVALID_PARAMETER);
        return result(mgr->readBlock(readHandle(b), kReadLe32(b + 8), kReadLe32(b + 12), kReadLe32(b + 16)));

    case IOCTL_ZAVODRV_WRITE_BLOCK:
        // A zero at offset 16 is passed on to writeBlock, whereas READ_BLOCK refuses it.
        if (in < 20 || readHandle(b) == 0) return result(kst::INVALID_PARAMETER);
        return result(mgr->writeBlock(readHandle(b), kReadLe32(b + 8), kReadLe32(b + 12), kReadLe32(b + 16)));

    default:
        return result(kst::INVALID_DEVICE_REQUEST);
    }
}

// Used by the kernel glue for the messages of createCDO.
void kFormatStatusMessage(char* out, const char* prefix, NTSTATUS status) {
    // The prefix is expected to end in an opening parenthesis, which the text added here closes.
    // The 13 extra places are "0x", eight digits, ")\n" and the terminator.
    uint32_t n = 0;
    while (prefix[n]) {
        out[n] = prefix[n];
        ++n;
    }
    out[n++] = '0';
    out[n++] = 'x';
    // NTSTATUS is signed, so it is made unsigned before the digits are shifted out: "failed(" with
    // 0xC0000022 becomes "failed(0xc0000022)" and a newline.
    appendHex8(out + n, uint32_t(status));
    n += 8;
    out[n++] = ')';
    out[n++] = '\n';
    out[n] = 0;
}
