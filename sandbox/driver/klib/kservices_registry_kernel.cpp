// The kernel implementation of the registry calls and the user-memory probe of the services layer
// (kservices.h). Every caller buffer has been copied into pool by the portable code before any of
// these run; only kGuardedCopy touches user memory.
#include "kkernel.h"

namespace {

// 5.0 has no OBJ_FORCE_ACCESS_CHECK (and refuses the flag): there the caller's rights are checked
// by opening the key's object again in user mode.
bool isWindows2000() {
    // Threads that race here compute the same value, so no lock is needed. The answer is stored as
    // 1 or 2 so that 0 can mean not yet known.
    static volatile LONG known = 0;  // 0: not asked yet, 1: 5.0, 2: later
    if (!known) {
        ULONG major = 0, minor = 0;
        PsGetVersion(&major, &minor, nullptr, nullptr);
        known = major == 5 && minor == 0 ? 1 : 2;
    }
    return known == 1;
}

// The two flags that decide handle ownership and access checks are stripped from the caller's
// attributes and come only from the parameters. Others, such as OBJ_INHERIT, pass through.
ULONG attributesOf(const ks::KeyOpen& how, bool kernelHandle, bool forceCheck) {
    ULONG a = OBJ_CASE_INSENSITIVE | (how.attributes & ~ULONG(OBJ_KERNEL_HANDLE | OBJ_FORCE_ACCESS_CHECK));
    if (kernelHandle) a |= OBJ_KERNEL_HANDLE;
    if (forceCheck) a |= OBJ_FORCE_ACCESS_CHECK;
    return a;
}

// The object behind a kernel handle, opened again in user mode with `access`, which checks the
// caller's rights. The kernel handle is kept when `keepKernel`, else replaced by the new handle of
// the calling process; the check-only handle is closed.
NTSTATUS reopenWithCallerRights(HANDLE kernel, ACCESS_MASK access, bool keepKernel, ULONG inherit, HANDLE* out) {
    PVOID object = nullptr;
    NTSTATUS s = ObReferenceObjectByHandle(kernel, 0, nullptr, KernelMode, &object, nullptr);
    if (!NT_SUCCESS(s)) {
        ZwClose(kernel);
        return s;
    }
    HANDLE user = nullptr;
    s = ObOpenObjectByPointer(object, inherit, nullptr, access, nullptr, UserMode, &user);
    ObDereferenceObject(object);
    if (!NT_SUCCESS(s)) {
        ZwClose(kernel);
        return s;
    }
    if (keepKernel) {
        // The open served only as the rights check, so its handle is dropped at once.
        ZwClose(user);
        *out = kernel;
    } else {
        ZwClose(kernel);
        *out = user;
    }
    return STATUS_SUCCESS;
}

UNICODE_STRING unicodeOf(const KString& s) {
    UNICODE_STRING u;
    u.Length = s.length;
    // The capacity equals the length because these strings are only read; the characters stay in
    // the KString, which must outlive the result.
    u.MaximumLength = s.length;
    u.Buffer = s.buffer;
    return u;
}

bool userRange(uint32_t address, uint32_t bytes) {
    if (!address) return false;
    ULONG_PTR end = ULONG_PTR(address) + bytes;
    return end >= ULONG_PTR(address) && end <= ULONG_PTR(MmUserProbeAddress);
}

// Reads one byte, and for a write probe stores the same byte back, which faults on a read-only
// page without putting a new value there. kGuardedCopy turns the fault into false.
bool touch(ULONG_PTR at, bool forWrite) {
    volatile UCHAR b = 0;
    if (!kGuardedCopy(const_cast<UCHAR*>(&b), reinterpret_cast<const void*>(at), 1)) return false;
    return !forWrite || kGuardedCopy(reinterpret_cast<void*>(at), const_cast<UCHAR*>(&b), 1);
}

}  // namespace

namespace ks {

bool userProbe(uint32_t address, uint32_t bytes, uint32_t alignment, bool forWrite) {
    if (!bytes) return true;
    // The mask test needs `alignment` to be a power of two. With 4, an address ending in 2 gives 2
    // & 3 = 2 and is refused.
    if (alignment > 1 && (address & (alignment - 1))) return false;
    if (!userRange(address, bytes)) return false;
    ULONG_PTR last = ULONG_PTR(address) + bytes - 1;
    // One byte per page is enough, since protection is set by page. For address 0x10FF0 and 0x1020
    // bytes, `last` is 0x1200F and the loop touches 0x10FF0, 0x11000 and 0x12000. The range check
    // above keeps `at` from wrapping.
    for (ULONG_PTR at = address; at <= last; at = (at & ~ULONG_PTR(PAGE_SIZE - 1)) + PAGE_SIZE)
        if (!touch(at, forWrite)) return false;
    return touch(last, forWrite);
}

NTSTATUS regOpenKey(const KString& path, const KeyOpen& how, KsHandle* out) {
    UNICODE_STRING name = unicodeOf(path);
    const bool check = how.check == KeyCheck::Caller, kernel = how.owner == KeyOwner::Kernel;
    // Where the flag for a checked open is not available, the key is first opened with the
    // kernel's rights and then checked through reopenWithCallerRights.
    const bool byPointer = check && isWindows2000();
    OBJECT_ATTRIBUTES oa;
    // The unchecked first open must give a kernel handle even when the caller is to own the
    // result; otherwise the process would briefly have a handle whose rights were not checked.
    InitializeObjectAttributes(&oa, &name, attributesOf(how, kernel || byPointer, check && !byPointer),
                               static_cast<HANDLE>(how.root), nullptr);
    HANDLE h = nullptr;
    NTSTATUS s = ZwOpenKey(&h, how.access, &oa);
    if (NT_SUCCESS(s) && byPointer) s = reopenWithCallerRights(h, how.access, kernel, how.attributes & OBJ_INHERIT, &h);
    if (NT_SUCCESS(s)) *out = h;
    return s;
}

NTSTATUS regCreateKey(const KString& path, const KeyOpen& how, uint32_t titleIndex, const KString* keyClass,
                      uint32_t options, uint32_t* disposition, KsHandle* out) {
    UNICODE_STRING name = unicodeOf(path), cls;
    if (keyClass) cls = unicodeOf(*keyClass);
    const bool check = how.check == KeyCheck::Caller, kernel = how.owner == KeyOwner::Kernel;
    const bool byPointer = check && isWindows2000();
    if (byPointer) {
        // An existing key answers as a checked open; a new one needs the caller's right to create
        // subkeys of its parent.
        NTSTATUS s = regOpenKey(path, how, out);
        if (NT_SUCCESS(s)) {
            if (disposition) *disposition = REG_OPENED_EXISTING_KEY;
            return s;
        }
        if (s != STATUS_OBJECT_NAME_NOT_FOUND) return s;
        // Finds the parent by cutting at the last backslash. "\Registry\User\App" has 18
        // characters; `cut` stops at 15, and (15 - 1) * 2 = 28 bytes leave "\Registry\User".
        // Without a backslash `cut` reaches 0 and the parent is `how.root` itself.
        uint32_t cut = path.chars();
        while (cut && path.buffer[cut - 1] != L'\\') --cut;
        KString parent;
        parent.initOver(path.buffer, cut ? (cut - 1) * 2 : 0);
        KeyOpen parentHow = how;
        parentHow.access = KEY_CREATE_SUB_KEY;
        // The handle serves only as proof of the right and is closed below, so it stays out of the
        // caller's process. `check` is still Caller, so regOpenKey does test the caller's rights.
        parentHow.owner = KeyOwner::Kernel;
        KsHandle p = nullptr;
        s = regOpenKey(parent, parentHow, &p);
        if (!NT_SUCCESS(s)) return s;
        ZwClose(p);
    }
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name, attributesOf(how, kernel || byPointer, check && !byPointer),
                               static_cast<HANDLE>(how.root), nullptr);
    HANDLE h = nullptr;
    ULONG disp = 0;
    NTSTATUS s = ZwCreateKey(&h, how.access, &oa, titleIndex, keyClass ? &cls : nullptr, options, &disp);
    // A kernel owner keeps the handle as created, the parent having been checked above. For a
    // caller's handle the kernel one is exchanged, with the requested access checked on the key
    // itself.
    if (NT_SUCCESS(s) && byPointer && !kernel)
        s = reopenWithCallerRights(h, how.access, false, how.attributes & OBJ_INHERIT, &h);
    if (!NT_SUCCESS(s)) return s;
    if (disposition) *disposition = disp;
    *out = h;
    return s;
}

void regClose(KsHandle h) { ZwClose(h); }

// The length is reported on failure too, so that a caller whose buffer was too small can learn the
// size to allocate. The other enumerate and query calls here do the same.
NTSTATUS regEnumerateKey(KsHandle h, uint32_t index, uint32_t infoClass, void* buffer, uint32_t length,
                         uint32_t* resultLength) {
    ULONG got = 0;
    NTSTATUS s = ZwEnumerateKey(h, index, KEY_INFORMATION_CLASS(infoClass), buffer, length, &got);
    *resultLength = got;
    return s;
}

NTSTATUS regEnumerateValue(KsHandle h, uint32_t index, uint32_t infoClass, void* buffer, uint32_t length,
                           uint32_t* resultLength) {
    ULONG got = 0;
    NTSTATUS s = ZwEnumerateValueKey(h, index, KEY_VALUE_INFORMATION_CLASS(infoClass), buffer, length, &got);
    *resultLength = got;
    return s;
}

NTSTATUS regQueryKey(KsHandle h, uint32_t infoClass, void* buffer, uint32_t length, uint32_t* resultLength) {
    ULONG got = 0;
    NTSTATUS s = ZwQueryKey(h, KEY_INFORMATION_CLASS(infoClass), buffer, length, &got);
    *resultLength = got;
    return s;
}

NTSTATUS regQueryValue(KsHandle h, const KString& name, uint32_t infoClass, void* buffer, uint32_t length,
                       uint32_t* resultLength) {
    UNICODE_STRING u = unicodeOf(name);
    ULONG got = 0;
    NTSTATUS s = ZwQueryValueKey(h, &u, KEY_VALUE_INFORMATION_CLASS(infoClass), buffer, length, &got);
    *resultLength = got;
    return s;
}

// An empty name addresses the key's default value. `size` is in bytes and is stored as given, so
// for a string the caller decides whether the terminator is included.
NTSTATUS regSetValue(KsHandle h, const KString& name, uint32_t titleIndex, uint32_t type, const void* data,
                     uint32_t size) {
    UNICODE_STRING u = unicodeOf(name);
    return ZwSetValueKey(h, &u, titleIndex, type, const_cast<void*>(data), size);
}

NTSTATUS regDeleteValue(KsHandle h, const KString& name) {
    UNICODE_STRING u = unicodeOf(name);
    return ZwDeleteValueKey(h, &u);
}

// Copies the name without adding a terminator and sets `*needed` in bytes. If the buffer is too
// small the status is STATUS_INFO_LENGTH_MISMATCH, whichever status the system gave, so callers
// have one case to test before trying again with `*needed` bytes.
NTSTATUS regKeyObjectName(KsHandle h, wchar_t* buffer, uint32_t bytes, uint32_t* needed) {
    PVOID object = nullptr;
    NTSTATUS s = ObReferenceObjectByHandle(h, 0, nullptr, KernelMode, &object, nullptr);
    if (!NT_SUCCESS(s)) return s;
    // ObQueryNameString puts the header and the characters in one block, so the header's size is
    // added to the caller's.
    ULONG size = bytes + sizeof(OBJECT_NAME_INFORMATION), got = 0;
    POBJECT_NAME_INFORMATION info = static_cast<POBJECT_NAME_INFORMATION>(ExAllocatePool(PagedPool, size));
    if (!info) {
        ObDereferenceObject(object);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    s = ObQueryNameString(object, info, size, &got);
    ObDereferenceObject(object);
    if (NT_SUCCESS(s)) {
        *needed = info->Name.Length;
        if (info->Name.Length > bytes)
            s = STATUS_INFO_LENGTH_MISMATCH;
        else
            RtlCopyMemory(buffer, info->Name.Buffer, info->Name.Length);
    } else if (s == STATUS_INFO_LENGTH_MISMATCH || s == STATUS_BUFFER_OVERFLOW) {
        *needed = got > sizeof(OBJECT_NAME_INFORMATION) ? got - sizeof(OBJECT_NAME_INFORMATION) : 0;
        s = STATUS_INFO_LENGTH_MISMATCH;
    }
    ExFreePoolWithTag(info, 0);
    return s;
}

}  // namespace ks
