// The file-system side of the kernel-services layer: the IRPs that reach a filter device, file
// objects, and the driver's own I/O below its filter. Implemented by kservices_fs_kernel.cpp and,
// for the tests, by kservices_fs_fake.cpp (a small file system over host folders, see kfake_fs.h).
#pragma once

#include "klib.h"

struct KsIrp;         // an I/O request packet at one of our filter devices
struct KsFileObject;  // a file object

namespace ks {

// Major functions and flags the filter uses, as the platform numbers them.
constexpr uint8_t kMjCreate = 0, kMjClose = 2, kMjRead = 3, kMjWrite = 4, kMjQueryInformation = 5,
                  kMjSetInformation = 6, kMjDirectoryControl = 12, kMjCleanup = 18;
constexpr uint8_t kMnQueryDirectory = 1;
constexpr uint8_t kSlRestartScan = 1, kSlReturnSingleEntry = 2, kSlOpenTargetDirectory = 4;
constexpr uint32_t kFileDirectoryFile = 0x1, kFileSynchronousIoNonalert = 0x20, kFileNonDirectoryFile = 0x40,
                   kFileDeleteOnClose = 0x1000;
constexpr uint32_t kSupersede = 0, kOpen = 1, kCreate = 2, kOpenIf = 3, kOverwrite = 4, kOverwriteIf = 5;
constexpr uint32_t kShareRead = 1, kShareWrite = 2, kShareDelete = 4;
constexpr uint32_t kReadData = 0x1, kListDirectory = 0x1, kWriteData = 0x2, kSynchronize = 0x100000,
                   kGenericRead = 0x80000000;
constexpr uint32_t kAttributeNormal = 0x80, kAttributeDirectory = 0x10;

// What the filter reads of an IRP's current stack location.
struct IrpInfo {
    uint8_t major;
    uint8_t minor;
    uint8_t stackFlags;  // SL_* of the current location
    bool userMode;       // the requestor mode
    bool paging;         // IRP_PAGING_IO
    KsFileObject* file;
    uint32_t createOptions;  // disposition in the top byte
    uint32_t length;         // read, write, information and directory queries
    uint64_t offset;         // read and write
    uint32_t infoClass;      // information and directory queries
    bool hasPattern;
    KString pattern;  // a view, valid while the IRP is
};
void irpInfo(KsIrp* irp, IrpInfo* out);
// Skips the current location and calls the device below the filter; its status.
NTSTATUS irpPassOn(KsFilterDevice* device, KsIrp* irp);
// Sends the IRP below with a completion routine and waits; the IRP stays ours to complete.
NTSTATUS irpForwardAndWait(KsFilterDevice* device, KsIrp* irp);
uint32_t irpInformation(KsIrp* irp);
void irpComplete(KsIrp* irp, NTSTATUS status, uint32_t information);
void irpMarkPending(KsIrp* irp);
// The caller's data of a read, write or directory query copied in or out at `offset`; false on a
// fault or without a buffer.
bool irpCopyOut(KsIrp* irp, uint32_t offset, const void* data, uint32_t bytes);
bool irpCopyIn(KsIrp* irp, uint32_t offset, void* data, uint32_t bytes);
bool irpHasBuffer(KsIrp* irp);
// The buffered system buffer of an information request (null when none).
void* irpSystemBuffer(KsIrp* irp);
// The thread's top-level IRP: gives the old value and installs `value`.
void* topLevelIrpExchange(void* value);

// --- file objects ---------------------------------------------------------------------------------
void foName(KsFileObject* fo, KString* view);
// Replaces the name with a copy of `text` (pool the I/O manager frees); false without memory.
bool foReplaceName(KsFileObject* fo, const KString& text);
void foShortenName(KsFileObject* fo, uint16_t bytes);
KsFileObject* foRelated(KsFileObject* fo);
void* foFsContext(KsFileObject* fo);
bool foSynchronous(KsFileObject* fo);
uint64_t foCurrentOffset(KsFileObject* fo);
void foSetCurrentOffset(KsFileObject* fo, uint64_t offset);
// Whether the memory manager lets the file be cut to `size` (no mapped view in the way).
bool foCanTruncate(KsFileObject* fo, uint64_t size);
NTSTATUS foReference(KsHandle handle, uint32_t access, KsFileObject** out);
void foDereference(KsFileObject* fo);

// --- the driver's own opens -------------------------------------------------------------------------
struct CreateParams {
    KsHandle root;  // relative to this handle, or null
    const KString* name;
    uint32_t access;
    uint32_t attributes;
    uint32_t share;
    uint32_t disposition;
    uint32_t options;
};
// Device-hint open below the filter of `device` (the routine looked up at start).
NTSTATUS createFileWithHint(KsFilterDevice* device, const CreateParams& p, KsHandle* out);
// The ordinary kernel open from the top of the stack.
NTSTATUS createFile(const CreateParams& p, KsHandle* out);
void handleClose(KsHandle h);

// --- requests built by the driver, sent to the file system's volume device --------------------------
// `via` gives that device through its extension; null takes the file object's own volume device.
NTSTATUS sendRead(KsFilterDevice* via, KsFileObject* fo, uint64_t offset, uint32_t length, void* buffer,
                  uint32_t* done);
NTSTATUS sendWrite(KsFilterDevice* via, KsFileObject* fo, uint64_t offset, uint32_t length, const void* buffer,
                   uint32_t* done);
NTSTATUS sendQueryInformation(KsFilterDevice* via, KsFileObject* fo, uint32_t infoClass, void* buffer, uint32_t length,
                              uint32_t* done);
NTSTATUS sendSetInformation(KsFilterDevice* via, KsFileObject* fo, uint32_t infoClass, const void* buffer,
                            uint32_t length);
NTSTATUS sendQueryDirectory(KsFilterDevice* via, KsFileObject* fo, uint32_t infoClass, void* buffer, uint32_t length,
                            bool restart, bool single, const KString* pattern, uint32_t* done);

// "[ZAVODRV] " messages that carry a file name between two texts.
void debugPrintName(const char* before, const KString& name, const char* after);

}  // namespace ks
