// The file object of a process's image, reached through the process's image section: section
// object → segment → control area → file object. Where the process object keeps the section
// differs between kernels 5.0, 5.1 and 5.2 (a handle on 5.0, a pointer after); the table below is
// the whole of that knowledge. Every step is checked (the control area points back at its segment,
// the result is a file object), so an offset that does not hold for a kernel's service pack gives
// no image instead of a wild read, and the next candidate of the same version is tried.
#include "kdriver.h"
#include "klib/kkernel.h"

namespace {

struct ImageWalk {
    uint32_t major, minor;
    uint32_t processSection;  // EPROCESS: SectionHandle (5.0) or SectionObject
    bool sectionIsHandle;
    uint32_t sectionSegment;      // SECTION_OBJECT.Segment
    uint32_t segmentControlArea;  // SEGMENT.ControlArea
    uint32_t controlAreaSegment;  // CONTROL_AREA.Segment (the back pointer)
    uint32_t controlAreaFile;     // CONTROL_AREA.FilePointer
};

#if defined(__i386__)
const ImageWalk kWalks[] = {
    {5, 0, 0x1AC, true, 0x14, 0x00, 0x00, 0x24},   // Windows 2000
    {5, 1, 0x138, false, 0x14, 0x00, 0x00, 0x24},  // Windows XP
    {5, 2, 0x124, false, 0x14, 0x00, 0x00, 0x24},  // Server 2003 SP1 and later
    {5, 2, 0x114, false, 0x14, 0x00, 0x00, 0x24},  // Server 2003 without a service pack
};
#else
// The driver supports 32-bit kernels only; the x86_64 image has no walk.
const ImageWalk kWalks[] = {{0, 0, 0, false, 0, 0, 0, 0}};
#endif

template <class T>
bool readPointer(const void* base, uint32_t offset, T* out) {
    const uint8_t* at = static_cast<const uint8_t*>(base) + offset;
    if (!MmIsAddressValid(const_cast<uint8_t*>(at)) || !MmIsAddressValid(const_cast<uint8_t*>(at + sizeof(T) - 1)))
        return false;
    *out = *reinterpret_cast<const T*>(at);
    return true;
}

PFILE_OBJECT fileOfSection(const ImageWalk& w, PVOID section) {
    PVOID segment = nullptr, controlArea = nullptr, back = nullptr;
    PFILE_OBJECT file = nullptr;
    if (!section || !readPointer(section, w.sectionSegment, &segment) || !segment) return nullptr;
    if (!readPointer(segment, w.segmentControlArea, &controlArea) || !controlArea) return nullptr;
    if (!readPointer(controlArea, w.controlAreaSegment, &back) || back != segment) return nullptr;
    if (!readPointer(controlArea, w.controlAreaFile, &file) || !file) return nullptr;
#if defined(__i386__)
    file = reinterpret_cast<PFILE_OBJECT>(ULONG_PTR(file) & ~ULONG_PTR(7));  // low bits may carry a count
#endif
    CSHORT type = 0;
    if (!readPointer(file, FIELD_OFFSET(FILE_OBJECT, Type), &type) || type != IO_TYPE_FILE) return nullptr;
    ObReferenceObject(file);
    return file;
}

PFILE_OBJECT walk(const ImageWalk& w, PEPROCESS process) {
    if (!w.sectionIsHandle) {
        PVOID section = nullptr;
        if (!readPointer(process, w.processSection, &section)) return nullptr;
        return fileOfSection(w, section);
    }
    HANDLE handle = nullptr;
    if (!readPointer(process, w.processSection, &handle) || !handle) return nullptr;
    // The handle is the process's own: reference it in that process's context.
    KAPC_STATE apc;
    bool attached = process != PsGetCurrentProcess();
    if (attached) KeStackAttachProcess(reinterpret_cast<PKPROCESS>(process), &apc);
    PVOID section = nullptr;
    NTSTATUS s = ObReferenceObjectByHandle(handle, 0, nullptr, KernelMode, &section, nullptr);
    if (attached) KeUnstackDetachProcess(&apc);
    if (!NT_SUCCESS(s)) return nullptr;
    PFILE_OBJECT file = fileOfSection(w, section);
    ObDereferenceObject(section);
    return file;
}

}  // namespace

namespace ks {

KsFile* processImageFile(uint32_t processId) {
    PEPROCESS process = nullptr;
    if (!NT_SUCCESS(PsLookupProcessByProcessId(reinterpret_cast<HANDLE>(ULONG_PTR(processId)), &process)))
        return nullptr;
    PFILE_OBJECT file = nullptr;
    for (const ImageWalk& w : kWalks)
        if (w.major == g_driver.version.major && w.minor == g_driver.version.minor && !file) file = walk(w, process);
    ObDereferenceObject(process);
    return reinterpret_cast<KsFile*>(file);
}

}  // namespace ks
