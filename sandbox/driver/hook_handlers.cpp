// The portable side of the system-service hooks: the entry test, the probing and copying of the
// caller's arguments, the offer to the registry redirection, and the service-table work.
#include "hook_handlers.h"

#include "kdriver.h"
#include "ksandbox_mgr.h"
#include "reg_info.h"
#include "reg_primitives.h"

namespace khook {

namespace {

bool isPseudoHandle(uint32_t h) { return h == 0xFFFFFFFFu || h == 0xFFFFFFFEu; }
bool isKernelHandle(uint32_t h) { return int32_t(h) < 0 && !isPseudoHandle(h); }

// A counted string of the caller, copied into pool: its 8-byte header, then its buffer probed for
// its length and its first and last characters touched.
bool probeCountedString(uint32_t address, KString* copy) {
    copy->init();
    uint8_t header[8];
    if (!ks::userRead(address, header, sizeof header)) return false;
    uint32_t bytes = uint32_t(header[0]) | uint32_t(header[1]) << 8;
    uint32_t buffer = kReadLe32(header + 4);
    if (bytes & 1) return false;
    if (!bytes) return true;
    if (!ks::userProbe(buffer, bytes, 2, false)) return false;
    uint8_t c[2];
    if (!ks::userRead(buffer, c, 2) || !ks::userRead(buffer + bytes - 2, c, 2)) return false;
    wchar_t* p = static_cast<wchar_t*>(ks::poolAlloc(KPool::Paged, bytes, kTagUstr));
    if (!p) return false;
    if (!ks::userRead(buffer, p, bytes)) {
        ks::poolFree(p, kTagUstr);
        return false;
    }
    copy->buffer = p;
    copy->length = copy->capacity = uint16_t(bytes);
    return true;
}

bool probeResult(uint32_t buffer, uint32_t length, uint32_t resultLength) {
    return ks::userProbe(buffer, length, 4, true) && ks::userProbe(resultLength, 4, 4, true);
}

// The key-handle pointer, then the object attributes (24 bytes) and their name.
bool probeOpen(uint32_t keyHandle, uint32_t address, KKeyAttributes* out) {
    out->name.init();
    if (!ks::userProbe(keyHandle, 4, 4, true) || !ks::userProbe(address, 24, 4, false)) return false;
    uint8_t a[24];
    if (!ks::userRead(address, a, sizeof a)) return false;
    out->length = kReadLe32(a);
    out->root = kReadLe32(a + 4);
    out->attributes = kReadLe32(a + 12);
    out->securityDescriptor = kReadLe32(a + 16);
    out->qualityOfService = kReadLe32(a + 20);
    if (isKernelHandle(out->root)) return false;
    uint32_t name = kReadLe32(a + 8);
    return name && probeCountedString(name, &out->name);
}

// Runs `call` under the manager's lock (shared) with the caller's ids.
template <class F>
bool underManager(F call) {
    KSandboxMgr* mgr = g_driver.sandboxMgr;
    KLockHold hold(mgr->lock(), false);
    return call(*mgr, ks::currentProcessId(), ks::currentThreadId());
}

}  // namespace

bool offered(bool takesHandle, uint32_t handle) {
    KSandboxMgr* mgr = g_driver.sandboxMgr;
    if (!mgr || mgr->isTrustedRequester(ks::currentProcessId(), ks::currentThreadId())) return false;
    if (mgr->hasNoSandbox() || !ks::previousModeIsUser()) return false;
    if (takesHandle && (handle == 0 || isKernelHandle(handle))) return false;
    return true;
}

void zwClose(uint32_t handle) {
    if (!offered(false, handle)) return;
    underManager([&](KSandboxMgr& m, uint32_t pid, uint32_t) {
        m.dropViews(pid, handle);
        return false;
    });
}

void zwDeleteKey(uint32_t handle) {
    if (!offered(true, handle)) return;
    underManager([&](KSandboxMgr& m, uint32_t, uint32_t) {
        m.dropAllViews();
        return false;
    });
}

bool zwOpenKey(uint32_t keyHandle, uint32_t access, uint32_t attributes, NTSTATUS* status) {
    if (!offered(false, 0)) return false;
    KKeyAttributes a;
    bool handled =
        probeOpen(keyHandle, attributes, &a) && underManager([&](KSandboxMgr& m, uint32_t pid, uint32_t tid) {
            return m.openKey(pid, tid, keyHandle, access, a, status);
        });
    a.name.free();
    return handled;
}

bool zwCreateKey(uint32_t keyHandle, uint32_t access, uint32_t attributes, uint32_t titleIndex, uint32_t keyClass,
                 uint32_t options, uint32_t disposition, NTSTATUS* status) {
    if (!offered(false, 0)) return false;
    KKeyAttributes a;
    KString cls;
    cls.init();
    bool ok = probeOpen(keyHandle, attributes, &a) && (!keyClass || probeCountedString(keyClass, &cls)) &&
              (!disposition || ks::userProbe(disposition, 4, 4, true));
    bool handled = ok && underManager([&](KSandboxMgr& m, uint32_t pid, uint32_t tid) {
                       return m.createKey(pid, tid, keyHandle, access, a, titleIndex, keyClass ? &cls : nullptr,
                                          options, disposition, status);
                   });
    a.name.free();
    cls.free();
    return handled;
}

bool zwEnumerateKey(uint32_t handle, uint32_t index, uint32_t infoClass, uint32_t buffer, uint32_t length,
                    uint32_t resultLength, NTSTATUS* status) {
    if (!offered(true, handle) || !probeResult(buffer, length, resultLength)) return false;
    return underManager([&](KSandboxMgr& m, uint32_t pid, uint32_t) {
        return m.enumerateSubkey(pid, handle, index, infoClass, buffer, length, resultLength, status);
    });
}

bool zwEnumerateValueKey(uint32_t handle, uint32_t index, uint32_t infoClass, uint32_t buffer, uint32_t length,
                         uint32_t resultLength, NTSTATUS* status) {
    if (!offered(true, handle) || !probeResult(buffer, length, resultLength)) return false;
    return underManager([&](KSandboxMgr& m, uint32_t pid, uint32_t) {
        return m.enumerateValue(pid, handle, index, infoClass, buffer, length, resultLength, status);
    });
}

bool zwQueryValueKey(uint32_t handle, uint32_t name, uint32_t infoClass, uint32_t buffer, uint32_t length,
                     uint32_t resultLength, NTSTATUS* status) {
    if (!offered(true, handle)) return false;
    KString n;
    bool handled = probeCountedString(name, &n) && probeResult(buffer, length, resultLength) &&
                   underManager([&](KSandboxMgr& m, uint32_t pid, uint32_t) {
                       return m.queryValue(pid, handle, n, infoClass, buffer, length, resultLength, status);
                   });
    n.free();
    return handled;
}

bool zwSetValueKey(uint32_t handle, uint32_t name, uint32_t titleIndex, uint32_t type, uint32_t data, uint32_t size,
                   NTSTATUS* status) {
    if (!offered(true, handle)) return false;
    KString n;
    if (!probeCountedString(name, &n)) return false;
    // The data is read from a pool copy: the caller may unmap its buffer at any time.
    uint8_t* copy = nullptr;
    bool ok = ks::userProbe(data, size, 1, false);
    if (ok && size) {
        copy = static_cast<uint8_t*>(ks::poolAlloc(KPool::Paged, size, 0));
        ok = copy && ks::userRead(data, copy, size);
    }
    bool handled = ok && underManager([&](KSandboxMgr& m, uint32_t pid, uint32_t) {
                       return m.setValue(pid, handle, n, titleIndex, type, copy, size, status);
                   });
    ks::poolFree(copy, 0);
    n.free();
    return handled;
}

bool zwDeleteValueKey(uint32_t handle, uint32_t name, NTSTATUS* status) {
    if (!offered(true, handle)) return false;
    KString n;
    bool handled = probeCountedString(name, &n) && underManager([&](KSandboxMgr& m, uint32_t pid, uint32_t) {
                       return m.deleteValue(pid, handle, n, status);
                   });
    n.free();
    return handled;
}

bool zwQueryKey(uint32_t handle, uint32_t infoClass, uint32_t buffer, uint32_t length, uint32_t resultLength,
                NTSTATUS* status) {
    if (!offered(true, handle) || !probeResult(buffer, length, resultLength)) return false;
    return underManager([&](KSandboxMgr& m, uint32_t pid, uint32_t) {
        return m.queryKey(pid, handle, infoClass, buffer, length, resultLength, status);
    });
}

// --- installation -----------------------------------------------------------------------------------

void installHooks(const KOsVersion& version, const KHookPlan& plan, KTableAccess& table, uint32_t saved[ServiceCount]) {
    for (uint32_t i = 0; i < ServiceCount; ++i) saved[i] = 0;
    if (version.major != 5 || version.minor > 2) {
        ks::debugPrint("[ZAVODRV] Unspport windows version,ssdt hook disabled\n");
        ks::debugPrint("[ZAVODRV] Unspport windows version,registry visualize disabled\n");
        return;
    }
    uint32_t index[ServiceCount];
    bool usable[ServiceCount];
    for (uint32_t i = 0; i < ServiceCount; ++i) {
        // A stub that does not begin with "mov eax, imm32" is not the kernel's own Zw routine.
        const uint8_t* stub = plan.stubs[i];
        usable[i] = stub && stub[0] == 0xB8 && plan.handlers[i];
        index[i] = usable[i] ? kReadLe32(stub + 1) : 0;
        if (index[i] >= plan.limit) usable[i] = false;
    }
    table.lock();
    table.interruptsOff();
    table.writeProtectOff();
    // The saved routine is in place before its entry changes: another processor may enter the
    // handler at once.
    for (uint32_t i = 0; i < ServiceCount; ++i) {
        if (!usable[i]) continue;
        __atomic_store_n(&saved[i], table.entry(index[i]), __ATOMIC_SEQ_CST);
        __atomic_store_n(&saved[i], table.exchange(index[i], plan.handlers[i]), __ATOMIC_SEQ_CST);
    }
    table.writeProtectOn();
    table.interruptsOn();
    table.unlock();
}

}  // namespace khook
