// Where the key opens and creates of sandboxed and other user processes go, and the copy-on-write
// value writes of sandbox members.
#include "kdriver.h"
#include "ksandbox_mgr.h"
#include "reg_info.h"
#include "reg_merge.h"
#include "reg_primitives.h"

namespace {

// The caller's own object-attribute flags that carry over to the redirected open: inherit,
// case-insensitive, open-if and open-link (never permanent, exclusive or kernel handle).
constexpr uint32_t kKeptAttributes = 0x1C2;

// A null sandbox gives null, so a process outside the sandboxes is treated like one without a copy
// of its own.
KRegRuleEntry* entryOf(KRegRuleTree* node, KSandbox* sandbox) {
    if (!sandbox) return nullptr;
    for (KLink* n = node->entries().begin(); n != node->entries().end(); n = n->next)
        if (KList<KRegRuleEntry>::at(n).sandbox == sandbox) return &KList<KRegRuleEntry>::at(n);
    return nullptr;
}

// On true `out` holds a pool string for the caller to free; on false it owns nothing.
bool existsAt(const KString& base, const KString& rest, KString* out) {
    if (!ntSuccess(kreg::concat(base, rest, out))) return false;
    if (kreg::keyExists(nullptr, *out)) return true;
    out->free();
    return false;
}

// `opened` separates two failures: when the key could not be opened the caller declines the
// request, and when the write failed its status is reported. The caller's rights are checked at
// this open.
NTSTATUS setValueAt(const KString& path, const KString& name, uint32_t titleIndex, uint32_t type, const void* data,
                    uint32_t size, bool* opened) {
    ks::KeyOpen how{nullptr, kreg::KeySetValue, ks::KeyOwner::Kernel, ks::KeyCheck::Caller, 0};
    KsHandle h = nullptr;
    *opened = ntSuccess(ks::regOpenKey(path, how, &h));
    if (!*opened) return kst::UNSUCCESSFUL;
    NTSTATUS s = ks::regSetValue(h, name, titleIndex, type, data, size);
    ks::regClose(h);
    return s;
}

// Drops the views of (process, handle) when a write through the handle is over.
class KDropViewsAtEnd {
public:
    // The destructor runs on every way out of the write, also when it is declined. Views keep
    // value maps and counts that a write can make stale.
    KDropViewsAtEnd(KSandboxMgr& mgr, uint32_t pid, uint32_t handle) : mgr_(mgr), pid_(pid), handle_(handle) {}
    ~KDropViewsAtEnd() { mgr_.dropViews(pid_, handle_); }

private:
    KSandboxMgr& mgr_;
    uint32_t pid_, handle_;
};

}  // namespace

// Null also covers hardware keys and the sandbox's exclusions, so a member is treated as an
// outsider for them.
KSandbox* KSandboxMgr::registrySandboxOf(uint32_t pid, const KString& path) {
    KSandbox* sb = sandboxOfProcess(pid);
    if (!sb || isHardwareKey(path) || sb->isKeyExcluded(path)) return nullptr;
    return sb;
}

// For an open, true means that an existing key was found. For a create it may also name a path
// that does not exist yet, after its parent keys were copied as far as possible. `chosen` is a
// pool string that the caller frees.
bool KSandboxMgr::chooseKeyTarget(KRegRuleTree* node, const KString& path, KSandbox* sandbox, bool create,
                                  KString* chosen) {
    chosen->init();
    const KString rest = kStringTail(path, node->path().chars());
    // The real key wins; then the caller's own copy; then any other sandbox's copy.
    if (kreg::keyExists(nullptr, path)) return ntSuccess(chosen->append(path, KPool::Paged, false));
    KRegRuleEntry* own = entryOf(node, sandbox);
    if (own && existsAt(own->target, rest, chosen)) return true;
    for (KLink* n = node->entries().begin(); n != node->entries().end(); n = n->next) {
        KRegRuleEntry* e = &KList<KRegRuleEntry>::at(n);
        if (e != own && existsAt(e->target, rest, chosen)) return true;
    }
    if (!create) return false;

    // A member whose sandbox has no copy under this node is not redirected. An outsider creates
    // below the real node.
    if (sandbox && !own) return false;
    const KString* base = own ? &own->target : &node->path();
    // The candidate that has most of the chain already gives the keys copied to the base.
    const KString* best = nullptr;
    uint32_t bestCount = 0, count = 0;
    if (ntSuccess(kreg::countExistingKeys(node->path(), rest, &count))) {
        best = &node->path();
        bestCount = count;
    }
    for (KLink* n = node->entries().begin(); n != node->entries().end(); n = n->next) {
        KRegRuleEntry* e = &KList<KRegRuleEntry>::at(n);
        if (!ntSuccess(kreg::countExistingKeys(e->target, rest, &count))) continue;
        // Higher counts win and ties go to the caller's own copy. With the real key at 2 and the
        // own copy at 2, the own copy is best, equals the base, and nothing is copied. Another
        // sandbox at 3 would be copied from instead.
        if (!best || count > bestCount || (e == own && count == bestCount)) {
            best = &e->target;
            bestCount = count;
        }
    }
    // Reached when no chain could be counted, as for a path that is the node itself.
    if (!best && !node->entries().empty()) best = &KList<KRegRuleEntry>::at(node->entries().begin()).target;
    if (best && best != base) {
        // Towards the real registry the keys are created with the caller's own rights.
        ks::KeyCheck check = base == &node->path() ? ks::KeyCheck::Caller : ks::KeyCheck::None;
        (void)kreg::copyKeyChain(*best, *base, rest, check);
    }
    return ntSuccess(kreg::concat(*base, rest, chosen));
}

// False means that the request is not handled here and `status` is untouched; true means that
// `status` is the answer. The path is mapped to its source before aliases and rules are looked up,
// so a handle into a sandbox copy and the real path lead to the same node.
bool KSandboxMgr::openOrCreate(bool create, uint32_t pid, uint32_t keyHandle, uint32_t access,
                               const KKeyAttributes& attributes, uint32_t titleIndex, const KString* keyClass,
                               uint32_t options, uint32_t disposition, NTSTATUS* status) {
    KKeyPath full, path;
    bool mapped = false;
    if (!kreg::fullKeyPath(attributes, full.string(), full.owned())) return false;
    if (!kreg::sourcePath(*this, full.get(), &path, &mapped)) return false;
    if (!applyKeyAliases(path.string(), path.owned())) return false;
    // Only the root itself is refused, not the keys below it.
    if (isSandboxRegistryRoot(path.get())) {
        *status = kst::ACCESS_DENIED;
        return true;
    }
    KRegRuleTree* node = nullptr;
    if (!ntSuccess(findRegistryRuleNode(path.get(), &node))) return false;
    KSandbox* sandbox = registrySandboxOf(pid, path.get());
    KString chosen;
    if (!chooseKeyTarget(node, path.get(), sandbox, create, &chosen)) {
        chosen.free();
        return false;
    }
    // A handle of the calling process, opened with its rights.
    ks::KeyOpen how{nullptr, access, ks::KeyOwner::Caller, ks::KeyCheck::Caller,
                    attributes.attributes & kKeptAttributes};
    KsHandle h = nullptr;
    uint32_t disp = 0;
    NTSTATUS s = create ? ks::regCreateKey(chosen, how, titleIndex, keyClass, options, &disp, &h)
                        : ks::regOpenKey(chosen, how, &h);
    chosen.free();
    if (ntSuccess(s)) {
        uint8_t b[4];
        kWriteLe32(b, ks::handleValue(h));
        bool written = ks::userWrite(keyHandle, b, 4);
        if (written && create && disposition) {
            kWriteLe32(b, disp);
            written = ks::userWrite(disposition, b, 4);
        }
        // A caller that was not given the handle could never close it, so it is closed here. A
        // disposition address of 0 is optional and skips the second write.
        if (!written) {
            ks::regClose(h);
            s = kst::ACCESS_DENIED;
        }
    }
    *status = s;
    return true;
}

bool KSandboxMgr::openKey(uint32_t pid, uint32_t, uint32_t keyHandle, uint32_t access, const KKeyAttributes& attributes,
                          NTSTATUS* status) {
    return openOrCreate(false, pid, keyHandle, access, attributes, 0, nullptr, 0, 0, status);
}

bool KSandboxMgr::createKey(uint32_t pid, uint32_t, uint32_t keyHandle, uint32_t access,
                            const KKeyAttributes& attributes, uint32_t titleIndex, const KString* keyClass,
                            uint32_t options, uint32_t disposition, NTSTATUS* status) {
    return openOrCreate(true, pid, keyHandle, access, attributes, titleIndex, keyClass, options, disposition, status);
}

// True means that `status` holds the outcome. False declines, which includes each case where the
// target key could not be opened.
bool KSandboxMgr::setValue(uint32_t pid, uint32_t handle, const KString& name, uint32_t titleIndex, uint32_t type,
                           const void* data, uint32_t size, NTSTATUS* status) {
    KDropViewsAtEnd drop(*this, pid, handle);
    // `keyName` is marked as owning before it is filled, so every return frees what was appended.
    KKeyPath keyName, path;
    *keyName.owned() = true;
    bool isMapped = false;
    if (!ntSuccess(kreg::keyNameOfHandle(ks::userHandle(handle), keyName.string()))) return false;
    if (!kreg::sourcePath(*this, keyName.get(), &path, &isMapped)) return false;
    KRegRuleTree* node = nullptr;
    if (!ntSuccess(findRegistryRuleNode(path.get(), &node))) return false;
    const KString rest = kStringTail(path.get(), node->path().chars());
    bool opened = false;
    if (KSandbox* sandbox = registrySandboxOf(pid, path.get())) {
        // Copy on write: the value goes into the caller's own copy of the key.
        KRegRuleEntry* own = entryOf(node, sandbox);
        // Without a copy of its own under this node the member's write is not redirected.
        if (!own) return false;
        KString target;
        if (!ntSuccess(kreg::concat(own->target, rest, &target))) return false;
        // The missing keys are created without a check of the caller's rights, but the open for
        // the value does check them. The result can be dropped because a key that is still missing
        // shows up as `opened` being false.
        if (!kreg::keyExists(nullptr, target))
            (void)kreg::createKeyPath(target, own->target.length, ks::KeyCheck::None);
        NTSTATUS s = setValueAt(target, name, titleIndex, type, data, size, &opened);
        target.free();
        if (!opened) return false;
        *status = s;
        return true;
    }
    // The handle already names the real key, so there is nothing to redirect.
    if (!isMapped) return false;
    // A process outside the sandboxes writing through a handle of a sandbox copy writes the real key,
    // with its own rights.
    if (!kreg::keyExists(nullptr, path.get()))
        (void)kreg::createKeyPath(path.get(), node->path().length, ks::KeyCheck::Caller);
    NTSTATUS s = setValueAt(path.get(), name, titleIndex, type, data, size, &opened);
    if (!opened) return false;
    *status = s;
    return true;
}
