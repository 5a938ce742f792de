// Small operations on registry key paths and keys that the redirection and merge are built from.
// Every key opened here is opened by the driver with a kernel handle and closed before returning.
#pragma once

#include "klib/klib.h"

// A caller's object attributes, copied out of its memory: the name into pool, the rest as read.
struct KKeyAttributes {
    uint32_t length;
    uint32_t root;  // a handle of the caller, 0 for none
    KString name;   // pool copy, empty when the caller gave none
    uint32_t attributes;
    uint32_t securityDescriptor;  // caller addresses; never handed to a kernel-mode call
    uint32_t qualityOfService;
};

// A key path that may own its buffer; frees it when it does.
class KKeyPath {
public:
    KKeyPath() : owned_(false) { s_.init(); }
    ~KKeyPath() { reset(); }
    KKeyPath(const KKeyPath&) = delete;
    KKeyPath& operator=(const KKeyPath&) = delete;

    const KString& get() const { return s_; }
    void reset() {
        if (owned_) s_.free();
        s_.init();
        owned_ = false;
    }
    void view(const KString& v) {
        reset();
        s_ = v;
    }
    void adopt(KString& v) {
        reset();
        s_ = v;
        owned_ = true;
        v.init();
    }
    // For the calls that take (path in out, allocated in out).
    KString* string() { return &s_; }
    bool* owned() { return &owned_; }

private:
    KString s_;
    bool owned_;
};

class KSandboxMgr;

namespace kreg {

// `path` mapped from a sandbox's target key back to its source key; a view of `path` when it lies
// under no target. False only when the mapped path cannot be built.
bool sourcePath(KSandboxMgr& mgr, const KString& path, KKeyPath* out, bool* mapped);

// a + b into a new pool string.
NTSTATUS concat(const KString& a, const KString& b, KString* out);

NTSTATUS openKeyByPath(const KString& path, KsHandle* out, bool checkAccess);
bool keyExists(KsHandle root, const KString& path);
// Creates every missing component of `path` after byte `startOffset` (KEY_WRITE, open-if).
NTSTATUS createKeyPath(const KString& path, uint32_t startOffset, ks::KeyCheck check);
// Creates below `destBase` the keys of `remainder` (all but its last component) that exist below
// `sourceBase`, stopping at the first that does not.
NTSTATUS copyKeyChain(const KString& sourceBase, const KString& destBase, const KString& remainder, ks::KeyCheck check);
NTSTATUS countExistingKeys(const KString& base, const KString& remainder, uint32_t* count);
NTSTATUS keyNameOfHandle(KsHandle h, KString* out);
NTSTATUS valueNameAt(KsHandle key, uint32_t index, KString* out);
NTSTATUS subkeyNameAt(KsHandle key, uint32_t index, KString* out);
// The full path that the attributes name; `allocated` tells whether `out` must be freed.
bool fullKeyPath(const KKeyAttributes& attributes, KString* out, bool* allocated);

}  // namespace kreg
