// The system-service hooks: what each handler does before the replaced routine would run. The
// kernel's trampolines (hook_kernel.cpp) pass their arguments as the 32-bit values a caller gave;
// a handler that answers false leaves the call to the saved service routine, with the caller's own
// arguments. The tests call these over the stand-in kernel services.
#pragma once

#include "klib/kservices.h"

namespace khook {

// Whether a call is offered to the registry redirection at all: a user-mode caller that is not the
// sandbox service (nor its teardown thread) while a sandbox exists; for the calls on a key handle,
// a handle that is neither null nor a kernel handle.
bool offered(bool takesHandle, uint32_t handle);

// ZwClose: drops the merged views of (process, handle); the saved routine always runs after.
void zwClose(uint32_t handle);
// ZwDeleteKey: drops every merged view; the saved routine always runs after.
void zwDeleteKey(uint32_t handle);

bool zwOpenKey(uint32_t keyHandle, uint32_t access, uint32_t attributes, NTSTATUS* status);
bool zwCreateKey(uint32_t keyHandle, uint32_t access, uint32_t attributes, uint32_t titleIndex, uint32_t keyClass,
                 uint32_t options, uint32_t disposition, NTSTATUS* status);
bool zwEnumerateKey(uint32_t handle, uint32_t index, uint32_t infoClass, uint32_t buffer, uint32_t length,
                    uint32_t resultLength, NTSTATUS* status);
bool zwEnumerateValueKey(uint32_t handle, uint32_t index, uint32_t infoClass, uint32_t buffer, uint32_t length,
                         uint32_t resultLength, NTSTATUS* status);
bool zwQueryValueKey(uint32_t handle, uint32_t name, uint32_t infoClass, uint32_t buffer, uint32_t length,
                     uint32_t resultLength, NTSTATUS* status);
bool zwSetValueKey(uint32_t handle, uint32_t name, uint32_t titleIndex, uint32_t type, uint32_t data, uint32_t size,
                   NTSTATUS* status);
bool zwDeleteValueKey(uint32_t handle, uint32_t name, NTSTATUS* status);
bool zwQueryKey(uint32_t handle, uint32_t infoClass, uint32_t buffer, uint32_t length, uint32_t resultLength,
                NTSTATUS* status);

// --- the table work of the installation ------------------------------------------------------------

// Hooked services in the order of the saved routines: ZwClose first, then the nine registry services.
enum Service : uint32_t {
    Close,
    CreateKey,
    OpenKey,
    EnumerateKey,
    EnumerateValueKey,
    QueryValueKey,
    SetValueKey,
    DeleteKey,
    DeleteValueKey,
    QueryKey,
    ServiceCount
};

// The privileged steps around the exchanges; the kernel's are spin lock, cli/sti and CR0.
class KTableAccess {
public:
    virtual void lock() = 0;
    virtual void interruptsOff() = 0;
    virtual void writeProtectOff() = 0;
    virtual uint32_t entry(uint32_t index) = 0;
    virtual uint32_t exchange(uint32_t index, uint32_t value) = 0;  // atomic; gives the old entry
    virtual void writeProtectOn() = 0;
    virtual void interruptsOn() = 0;
    virtual void unlock() = 0;

protected:
    ~KTableAccess() = default;
};

// For each service: the first bytes of the kernel's own Zw routine (its first instruction loads the
// service index: B8 imm32) and the handler's address. `limit` is the table's entry count. Entries
// whose stub does not load an index within the table are left alone (saved routine 0).
struct KHookPlan {
    const uint8_t* stubs[ServiceCount];
    uint32_t handlers[ServiceCount];
    uint32_t limit;
};
// Prints the two messages and installs nothing on a kernel other than 5.0 to 5.2.
void installHooks(const KOsVersion& version, const KHookPlan& plan, KTableAccess& table, uint32_t saved[ServiceCount]);

}  // namespace khook
