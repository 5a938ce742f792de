// IRP helpers of the support library (kernel only): thin names over the I/O manager's macros, so
// the filter code reads as the rest of the driver does.
#pragma once

#include "kkernel.h"

inline PIO_STACK_LOCATION kIrpCurrentStack(PIRP irp) { return IoGetCurrentIrpStackLocation(irp); }
inline PIO_STACK_LOCATION kIrpNextStack(PIRP irp) { return IoGetNextIrpStackLocation(irp); }
inline void kIrpMarkPending(PIRP irp) { IoMarkIrpPending(irp); }
inline void kIrpSkipCurrentStack(PIRP irp) { IoSkipCurrentIrpStackLocation(irp); }

// Everything of the current location but the completion routine and its context; control cleared.
inline void kIrpCopyStackToNext(PIRP irp) { IoCopyCurrentIrpStackLocationToNext(irp); }

// Invoked on success, error and cancel alike.
inline void kIrpSetCompletion(PIRP irp, PIO_COMPLETION_ROUTINE routine, PVOID context) {
    IoSetCompletionRoutine(irp, routine, context, TRUE, TRUE, TRUE);
}
