// The kernel's side of the system-service hooks: ten trampolines with the services' own
// signatures, and the exchange of their service-table entries. Only the i686 kernel image hooks:
// the table is exported (and declared here) for 32-bit kernels only.
#include "hook_handlers.h"
#include "kdriver.h"
#include "klib/kkernel.h"

#if defined(__i386__)

// The kernel's service descriptor: its first field is the base of the table of 32-bit routines.
struct KServiceDescriptor {
    volatile LONG* base;
    PULONG counters;
    ULONG limit;
    PUCHAR argumentBytes;
};

extern "C" __declspec(dllimport) KServiceDescriptor KeServiceDescriptorTable;

namespace {

uint32_t g_savedServices[khook::ServiceCount];  // written only while the hooks are installed
KSPIN_LOCK g_hookLock;

uint32_t u32(const void* p) { return uint32_t(reinterpret_cast<uintptr_t>(p)); }
template <class F>
F saved(khook::Service s) {
    return reinterpret_cast<F>(static_cast<uintptr_t>(g_savedServices[s]));
}

typedef NTSTATUS(NTAPI* CloseFn)(HANDLE);
typedef NTSTATUS(NTAPI* CreateKeyFn)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, ULONG, PUNICODE_STRING, ULONG, PULONG);
typedef NTSTATUS(NTAPI* OpenKeyFn)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES);
typedef NTSTATUS(NTAPI* EnumerateKeyFn)(HANDLE, ULONG, KEY_INFORMATION_CLASS, PVOID, ULONG, PULONG);
typedef NTSTATUS(NTAPI* EnumerateValueKeyFn)(HANDLE, ULONG, KEY_VALUE_INFORMATION_CLASS, PVOID, ULONG, PULONG);
typedef NTSTATUS(NTAPI* QueryValueKeyFn)(HANDLE, PUNICODE_STRING, KEY_VALUE_INFORMATION_CLASS, PVOID, ULONG, PULONG);
typedef NTSTATUS(NTAPI* SetValueKeyFn)(HANDLE, PUNICODE_STRING, ULONG, ULONG, PVOID, ULONG);
typedef NTSTATUS(NTAPI* DeleteKeyFn)(HANDLE);
typedef NTSTATUS(NTAPI* DeleteValueKeyFn)(HANDLE, PUNICODE_STRING);
typedef NTSTATUS(NTAPI* QueryKeyFn)(HANDLE, KEY_INFORMATION_CLASS, PVOID, ULONG, PULONG);

NTSTATUS NTAPI hookZwClose(HANDLE handle) {
    khook::zwClose(u32(handle));
    return saved<CloseFn>(khook::Close)(handle);
}

NTSTATUS NTAPI hookZwCreateKey(PHANDLE keyHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes, ULONG titleIndex,
                               PUNICODE_STRING keyClass, ULONG options, PULONG disposition) {
    NTSTATUS s;
    if (khook::zwCreateKey(u32(keyHandle), access, u32(attributes), titleIndex, u32(keyClass), options,
                           u32(disposition), &s))
        return s;
    return saved<CreateKeyFn>(khook::CreateKey)(keyHandle, access, attributes, titleIndex, keyClass, options,
                                                disposition);
}

NTSTATUS NTAPI hookZwOpenKey(PHANDLE keyHandle, ACCESS_MASK access, POBJECT_ATTRIBUTES attributes) {
    NTSTATUS s;
    if (khook::zwOpenKey(u32(keyHandle), access, u32(attributes), &s)) return s;
    return saved<OpenKeyFn>(khook::OpenKey)(keyHandle, access, attributes);
}

NTSTATUS NTAPI hookZwEnumerateKey(HANDLE handle, ULONG index, KEY_INFORMATION_CLASS infoClass, PVOID buffer,
                                  ULONG length, PULONG resultLength) {
    NTSTATUS s;
    if (khook::zwEnumerateKey(u32(handle), index, infoClass, u32(buffer), length, u32(resultLength), &s)) return s;
    return saved<EnumerateKeyFn>(khook::EnumerateKey)(handle, index, infoClass, buffer, length, resultLength);
}

NTSTATUS NTAPI hookZwEnumerateValueKey(HANDLE handle, ULONG index, KEY_VALUE_INFORMATION_CLASS infoClass, PVOID buffer,
                                       ULONG length, PULONG resultLength) {
    NTSTATUS s;
    if (khook::zwEnumerateValueKey(u32(handle), index, infoClass, u32(buffer), length, u32(resultLength), &s)) return s;
    return saved<EnumerateValueKeyFn>(khook::EnumerateValueKey)(handle, index, infoClass, buffer, length, resultLength);
}

NTSTATUS NTAPI hookZwQueryValueKey(HANDLE handle, PUNICODE_STRING name, KEY_VALUE_INFORMATION_CLASS infoClass,
                                   PVOID buffer, ULONG length, PULONG resultLength) {
    NTSTATUS s;
    if (khook::zwQueryValueKey(u32(handle), u32(name), infoClass, u32(buffer), length, u32(resultLength), &s)) return s;
    return saved<QueryValueKeyFn>(khook::QueryValueKey)(handle, name, infoClass, buffer, length, resultLength);
}

NTSTATUS NTAPI hookZwSetValueKey(HANDLE handle, PUNICODE_STRING name, ULONG titleIndex, ULONG type, PVOID data,
                                 ULONG size) {
    NTSTATUS s;
    if (khook::zwSetValueKey(u32(handle), u32(name), titleIndex, type, u32(data), size, &s)) return s;
    return saved<SetValueKeyFn>(khook::SetValueKey)(handle, name, titleIndex, type, data, size);
}

NTSTATUS NTAPI hookZwDeleteKey(HANDLE handle) {
    khook::zwDeleteKey(u32(handle));
    return saved<DeleteKeyFn>(khook::DeleteKey)(handle);
}

NTSTATUS NTAPI hookZwDeleteValueKey(HANDLE handle, PUNICODE_STRING name) {
    NTSTATUS s;
    if (khook::zwDeleteValueKey(u32(handle), u32(name), &s)) return s;
    return saved<DeleteValueKeyFn>(khook::DeleteValueKey)(handle, name);
}

NTSTATUS NTAPI hookZwQueryKey(HANDLE handle, KEY_INFORMATION_CLASS infoClass, PVOID buffer, ULONG length,
                              PULONG resultLength) {
    NTSTATUS s;
    if (khook::zwQueryKey(u32(handle), infoClass, u32(buffer), length, u32(resultLength), &s)) return s;
    return saved<QueryKeyFn>(khook::QueryKey)(handle, infoClass, buffer, length, resultLength);
}

// Spin lock, interrupts off on this processor, CR0.WP (bit 16) cleared: the table's page is
// read-only, and no other code may run here while entries change.
class KernelTable final : public khook::KTableAccess {
public:
    explicit KernelTable(volatile LONG* base) : base_(base), irql_(PASSIVE_LEVEL), cr0_(0) {}
    void lock() override {
        KeInitializeSpinLock(&g_hookLock);
        KeAcquireSpinLock(&g_hookLock, &irql_);
    }
    void interruptsOff() override { __asm__ __volatile__("cli" ::: "memory"); }
    void writeProtectOff() override {
        __asm__ __volatile__("movl %%cr0, %0" : "=r"(cr0_));
        ULONG cleared = cr0_ & ~ULONG(0x10000);
        __asm__ __volatile__("movl %0, %%cr0" ::"r"(cleared) : "memory");
    }
    uint32_t entry(uint32_t index) override { return uint32_t(base_[index]); }
    uint32_t exchange(uint32_t index, uint32_t value) override {
        return uint32_t(InterlockedExchange(base_ + index, LONG(value)));
    }
    void writeProtectOn() override { __asm__ __volatile__("movl %0, %%cr0" ::"r"(cr0_) : "memory"); }
    void interruptsOn() override { __asm__ __volatile__("sti" ::: "memory"); }
    void unlock() override { KeReleaseSpinLock(&g_hookLock, irql_); }

private:
    volatile LONG* base_;
    KIRQL irql_;
    ULONG cr0_;
};

}  // namespace

namespace ks {

void installServiceHooks() {
    // The kernel's own exported Zw routines, looked up by name: a local import thunk (jmp [iat])
    // has something else at byte 1.
    static const wchar_t* const names[khook::ServiceCount] = {
        L"ZwClose",         L"ZwCreateKey",   L"ZwOpenKey",   L"ZwEnumerateKey",   L"ZwEnumerateValueKey",
        L"ZwQueryValueKey", L"ZwSetValueKey", L"ZwDeleteKey", L"ZwDeleteValueKey", L"ZwQueryKey",
    };
    khook::KHookPlan plan;
    for (uint32_t i = 0; i < khook::ServiceCount; ++i)
        plan.stubs[i] = static_cast<const uint8_t*>(lookupRoutine(names[i]));
    plan.handlers[khook::Close] = u32(reinterpret_cast<void*>(&hookZwClose));
    plan.handlers[khook::CreateKey] = u32(reinterpret_cast<void*>(&hookZwCreateKey));
    plan.handlers[khook::OpenKey] = u32(reinterpret_cast<void*>(&hookZwOpenKey));
    plan.handlers[khook::EnumerateKey] = u32(reinterpret_cast<void*>(&hookZwEnumerateKey));
    plan.handlers[khook::EnumerateValueKey] = u32(reinterpret_cast<void*>(&hookZwEnumerateValueKey));
    plan.handlers[khook::QueryValueKey] = u32(reinterpret_cast<void*>(&hookZwQueryValueKey));
    plan.handlers[khook::SetValueKey] = u32(reinterpret_cast<void*>(&hookZwSetValueKey));
    plan.handlers[khook::DeleteKey] = u32(reinterpret_cast<void*>(&hookZwDeleteKey));
    plan.handlers[khook::DeleteValueKey] = u32(reinterpret_cast<void*>(&hookZwDeleteValueKey));
    plan.handlers[khook::QueryKey] = u32(reinterpret_cast<void*>(&hookZwQueryKey));
    plan.limit = KeServiceDescriptorTable.limit;
    KernelTable table(KeServiceDescriptorTable.base);
    khook::installHooks(g_driver.version, plan, table, g_savedServices);
}

}  // namespace ks

#else  // 64-bit kernels export no service table: nothing is hooked there.

namespace ks {

void installServiceHooks() {
    debugPrint("[ZAVODRV] Unspport windows version,ssdt hook disabled\n");
    debugPrint("[ZAVODRV] Unspport windows version,registry visualize disabled\n");
}

}  // namespace ks

#endif
