// Shared by the kernel implementation files only: the kernel headers and the driver object.
#pragma once

extern "C" {
#include <ntifs.h>
}

#include "klib.h"

extern PDRIVER_OBJECT g_driverObject;
extern PDEVICE_OBJECT g_controlDevice;

// The device extension of a filter device.
struct KFilterExtension {
    PDEVICE_OBJECT lower;     // what the filter was attached to; every passed IRP goes there
    PDEVICE_OBJECT fsVolume;  // the file system's volume device
    PDEVICE_OBJECT real;      // the volume's storage device
    USHORT driveIndex;        // 0 = A: ... 25 = Z:
};

// The guarded copy (kuser_copy_kernel.cpp): false on any fault.
extern "C" bool kGuardedCopy(void* dst, const void* src, size_t bytes);

inline UNICODE_STRING kUnicode(const KString& s) {
    UNICODE_STRING u;
    u.Length = s.length;
    u.MaximumLength = s.capacity ? s.capacity : s.length;
    u.Buffer = s.buffer;
    return u;
}
