// The file-system filter: what the driver's filter devices do with the IRPs they receive. Creates
// go to the create redirection (file_create.cpp), directory queries to the merge (file_dirmerge.h),
// reads, writes, information requests and closes of streamed files to their KStreamFile.
#pragma once

#include "file_io.h"

// Built on the stack for every IRP that a handler looks at.
struct FILTER_IRP_CONTEXT {
    NTSTATUS status;  // what the dispatch answers when the IRP was handled
    KsFilterDevice* device;
    KsFileObject* file;
    uint32_t processId;
    uint32_t threadId;
    bool notHandled;
};
void fillFilterContext(FILTER_IRP_CONTEXT* ctx, KsFilterDevice* device, KsFileObject* file);

// Completes the IRP and records the answer in the context: the IRP counts as handled.
inline void completeHandled(FILTER_IRP_CONTEXT* ctx, KsIrp* irp, NTSTATUS status, uint32_t information) {
    ks::irpComplete(irp, status, information);
    ctx->status = status;
    ctx->notHandled = false;
}

// The handlers for one major function each (filter device, IRP) -> the dispatch's answer.
NTSTATUS filterCreate(KsFilterDevice* device, KsIrp* irp);
NTSTATUS filterClose(KsFilterDevice* device, KsIrp* irp);
NTSTATUS filterRead(KsFilterDevice* device, KsIrp* irp);
NTSTATUS filterWrite(KsFilterDevice* device, KsIrp* irp);
NTSTATUS filterQueryInformation(KsFilterDevice* device, KsIrp* irp);
NTSTATUS filterSetInformation(KsFilterDevice* device, KsIrp* irp);
NTSTATUS filterDirectoryControl(KsFilterDevice* device, KsIrp* irp);

// The entry of every IRP at a filter device (what KDeviceObjectMgr::dispatchFilter runs).
NTSTATUS kFilterDispatch(KsFilterDevice* device, KsIrp* irp);

constexpr NTSTATUS kStatusReparse = 0x104;
constexpr NTSTATUS kStatusPending = 0x103;
constexpr NTSTATUS kStatusBufferOverflow = static_cast<NTSTATUS>(0x80000005);
constexpr NTSTATUS kStatusNoMoreFiles = static_cast<NTSTATUS>(0x80000006);
constexpr NTSTATUS kStatusNoSuchFile = static_cast<NTSTATUS>(0xC000000F);
constexpr NTSTATUS kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
constexpr NTSTATUS kStatusUserMappedFile = static_cast<NTSTATUS>(0xC0000243);
