/*
 * Maps registry paths between real keys and sandbox copies, and opens, probes, creates and
 * enumerates keys with kernel handles. String lengths are bytes while separators are found by
 * character index, so offsets are halved or doubled on the way. An incoming path is first mapped
 * from a sandbox copy to its source, then rewritten by the key aliases, then matched to the rule
 * node that governs it. Results are either views of the input string or new pool strings, and an
 * out flag tells which, so that flag decides who frees.
 */
#include "reg_primitives.h"

#include "kdriver.h"
#include "ksandbox_mgr.h"
#include "reg_info.h"

namespace kreg {

namespace {

// Handle ownership and access check are separate choices: even with a Caller check the handle
// belongs to the kernel and has to be closed by the driver.
ks::KeyOpen kernelOpen(uint32_t access, KsHandle root = nullptr, ks::KeyCheck check = ks::KeyCheck::None) {
    ks::KeyOpen how;
    how.root = root;
    how.access = access;
    how.owner = ks::KeyOwner::Kernel;
    how.check = check;
    how.attributes = 0;
    return how;
}

// Enumerates into 512 bytes, or into what the registry asks for when that is too little.
NTSTATUS nameAt(KsHandle key, uint32_t index, bool value, KString* out) {
    const uint32_t cls = value ? ValueBasic : KeyBasic;
    const uint32_t lengthAt = value ? ValueBasicNameLength : BasicNameLength;
    const uint32_t nameAt = value ? ValueBasicName : BasicName;
    uint8_t local[512];
    uint8_t* buffer = local;
    uint32_t size = sizeof local, needed = 0;
    NTSTATUS s = value ? ks::regEnumerateValue(key, index, cls, buffer, size, &needed)
                       : ks::regEnumerateKey(key, index, cls, buffer, size, &needed);
    // The entry may change between the two calls. A second overflow is not retried but becomes
    // UNSUCCESSFUL below.
    if (s == BUFFER_OVERFLOW && needed > size) {
        size = needed;
        buffer = static_cast<uint8_t*>(ks::poolAlloc(KPool::Paged, size, 0));
        if (!buffer) return kst::INSUFFICIENT_RESOURCES;
        s = value ? ks::regEnumerateValue(key, index, cls, buffer, size, &needed)
                  : ks::regEnumerateKey(key, index, cls, buffer, size, &needed);
    }
    // Other failures, such as the end of the enumeration, pass through unchanged.
    if (ntSuccess(s) && s != BUFFER_OVERFLOW) {
        uint32_t bytes = kReadLe32(buffer + lengthAt);
        // The reported name length must fit both the buffer and the returned size, and must be
        // even because the bytes are copied as UTF-16.
        if (bytes > size - nameAt || bytes > needed - nameAt || (bytes & 1))
            s = kst::UNSUCCESSFUL;
        else
            s = out->append(reinterpret_cast<const wchar_t*>(buffer + nameAt), int32_t(bytes), KPool::Paged, false);
    } else if (s == BUFFER_OVERFLOW) {
        s = kst::UNSUCCESSFUL;
    }
    if (buffer != local) ks::poolFree(buffer, 0);
    return s;
}

}  // namespace

// An unmapped result borrows the buffer of `path`, which must then outlive `out`.
bool sourcePath(KSandboxMgr& mgr, const KString& path, KKeyPath* out, bool* mapped) {
    KString result;
    if (!mgr.targetKeyToSource(path, &result, mapped)) return false;
    if (*mapped)
        out->adopt(result);
    else
        out->view(path);
    return true;
}

// `out` is initialised without being freed, so it must not own a buffer on entry. On failure it is
// left empty.
NTSTATUS concat(const KString& a, const KString& b, KString* out) {
    out->init();
    NTSTATUS s = out->append(a, KPool::Paged, false);
    if (ntSuccess(s)) s = out->append(b, KPool::Paged, false);
    if (!ntSuccess(s)) out->free();
    return s;
}

NTSTATUS openKeyByPath(const KString& path, KsHandle* out, bool checkAccess) {
    return ks::regOpenKey(path, kernelOpen(KeyRead, nullptr, checkAccess ? ks::KeyCheck::Caller : ks::KeyCheck::None),
                          out);
}

// Every failed open reads as absent, whatever the reason. A null root means that `path` is
// absolute.
bool keyExists(KsHandle root, const KString& path) {
    KsHandle h = nullptr;
    if (!ntSuccess(ks::regOpenKey(path, kernelOpen(KeyRead, root), &h))) return false;
    ks::regClose(h);
    return true;
}

// `startOffset` is the byte length of the part taken as existing. For "\A\B\C" with offset 4 the
// loop creates "\A\B" and the last line creates "\A\B\C". Nothing is created when at most one
// character follows the offset.
NTSTATUS createKeyPath(const KString& path, uint32_t startOffset, ks::KeyCheck check) {
    if (startOffset + 2 >= path.length) return kst::SUCCESS;
    auto create = [&](uint32_t chars) {
        KString prefix;
        prefix.initOver(path.buffer, chars * 2);
        KsHandle h = nullptr;
        NTSTATUS s = ks::regCreateKey(prefix, kernelOpen(KeyWrite, nullptr, check), 0, nullptr, 0, nullptr, &h);
        if (ntSuccess(s)) ks::regClose(h);
        return s;
    };
    for (uint32_t i = startOffset / 2 + 1; i < path.chars(); ++i) {
        if (!isSeparator(path.buffer[i])) continue;
        NTSTATUS s = create(i);
        if (!ntSuccess(s)) return s;
    }
    return create(path.chars());
}

// The last component is left for the caller to create. For the remainder "\A\B\C" the keys "A" and
// "A\B" are tried. Only the destination is opened and created with `check`; the source is read
// with the driver's rights.
NTSTATUS copyKeyChain(const KString& sourceBase, const KString& destBase, const KString& remainder,
                      ks::KeyCheck check) {
    if (remainder.chars() <= 1) return kst::SUCCESS;
    KsHandle source = nullptr, dest = nullptr;
    NTSTATUS s = ks::regOpenKey(sourceBase, kernelOpen(KeyRead), &source);
    if (!ntSuccess(s)) return s;
    s = ks::regOpenKey(destBase, kernelOpen(KeyCreateSubKey, nullptr, check), &dest);
    if (!ntSuccess(s)) {
        ks::regClose(source);
        return s;
    }
    const wchar_t* rel = remainder.buffer + 1;  // past the leading separator
    uint32_t relChars = remainder.chars() - 1;
    s = kst::SUCCESS;
    for (uint32_t i = 1; i < relChars; ++i) {
        if (!isSeparator(rel[i])) continue;
        KString prefix;
        prefix.initOver(rel, i * 2);
        // Nothing can exist below a missing key, so the walk ends here, and `s` still holds
        // success.
        if (!keyExists(source, prefix)) break;
        KsHandle h = nullptr;
        s = ks::regCreateKey(prefix, kernelOpen(KeyRead, dest, check), 0, nullptr, 0, nullptr, &h);
        if (!ntSuccess(s)) break;
        ks::regClose(h);
    }
    ks::regClose(dest);
    ks::regClose(source);
    return s;
}

// The base counts as one: "\A\B" with only A present gives 2. A base that cannot be opened gives 0
// and success, while a remainder without a leading separator is an error.
NTSTATUS countExistingKeys(const KString& base, const KString& remainder, uint32_t* count) {
    *count = 0;
    if (remainder.length <= 1 || !isSeparator(remainder.buffer[0])) return kst::INVALID_PARAMETER;
    KsHandle h = nullptr;
    if (!ntSuccess(ks::regOpenKey(base, kernelOpen(KeyRead), &h))) return kst::SUCCESS;
    *count = 1;
    const wchar_t* rel = remainder.buffer + 1;
    uint32_t relChars = remainder.chars() - 1;
    // Each prefix that ends at a separator, then the whole remainder; named without the
    // separator, which not every registry accepts at the end of a relative name.
    for (uint32_t i = 1; i <= relChars; ++i) {
        if (i < relChars && !isSeparator(rel[i])) continue;
        KString prefix;
        prefix.initOver(rel, i * 2);
        if (!keyExists(h, prefix)) break;
        ++*count;
    }
    ks::regClose(h);
    return kst::SUCCESS;
}

// Appends to `out`, so `out` must be initialised first and is the caller's to free.
NTSTATUS keyNameOfHandle(KsHandle h, KString* out) {
    wchar_t local[256];  // 512 bytes
    wchar_t* buffer = local;
    uint32_t needed = 0;
    NTSTATUS s = ks::regKeyObjectName(h, buffer, sizeof local, &needed);
    if (s == INFO_LENGTH_MISMATCH && needed) {
        buffer = static_cast<wchar_t*>(ks::poolAlloc(KPool::Paged, needed, 0));
        if (!buffer) return kst::INSUFFICIENT_RESOURCES;
        s = ks::regKeyObjectName(h, buffer, needed, &needed);
    }
    if (ntSuccess(s)) s = out->append(buffer, int32_t(needed & ~1u), KPool::Paged, false);
    if (buffer != local) ks::poolFree(buffer, 0);
    if (s == kreg::INVALID_HANDLE || s == kst::ACCESS_DENIED) return s;  // the reference failed
    return ntSuccess(s) ? s : kst::UNSUCCESSFUL;
}

NTSTATUS valueNameAt(KsHandle key, uint32_t index, KString* out) { return nameAt(key, index, true, out); }
NTSTATUS subkeyNameAt(KsHandle key, uint32_t index, KString* out) { return nameAt(key, index, false, out); }

// Without a root handle `out` only borrows the name. With one, the root's path and the name are
// joined in a pool string, so `allocated` must be honoured.
bool fullKeyPath(const KKeyAttributes& a, KString* out, bool* allocated) {
    *allocated = false;
    out->init();
    if (!a.name.buffer || !a.name.length || (a.name.length & 1)) return false;
    if (!a.root) {
        *out = a.name;
        return true;
    }
    KString root;
    root.init();
    if (!ntSuccess(keyNameOfHandle(ks::userHandle(a.root), &root)) || !root.length) {
        root.free();
        return false;
    }
    NTSTATUS s = kst::SUCCESS;
    // A root path that already ends in a separator must not get a second one.
    if (!isSeparator(root.buffer[root.chars() - 1])) s = root.append(L"\\", 2, KPool::Paged, false);
    if (ntSuccess(s)) s = root.append(a.name, KPool::Paged, false);
    if (!ntSuccess(s)) {
        root.free();
        return false;
    }
    *out = root;
    *allocated = true;
    return true;
}

}  // namespace kreg

// --- the manager's lookups -------------------------------------------------------------------------

bool KSandboxMgr::isSandboxRegistryRoot(const KString& path) {
    for (KLink* n = sandboxes_.begin(); n != sandboxes_.end(); n = n->next)
        if (pathEquals(path, KList<KSandbox*>::at(n)->registryRoot())) return true;
    return false;
}

// The first alias that covers the path wins, and no second pass is made over the result. With "\A"
// standing for "\B", "\A\x" becomes "\B\x".
bool KSandboxMgr::applyKeyAliases(KString* path, bool* allocated) {
    KLockHold hold(keyAliases_.lock, false);
    for (KLink* n = keyAliases_.list.begin(); n != keyAliases_.list.end(); n = n->next) {
        const KStringPair& alias = KList<KStringPair>::at(n);
        if (!pathIsUnder(*path, alias.first)) continue;
        uint32_t linkChars = alias.first.chars();
        // Leaving the separator in the tail keeps the joined path well formed when the alias
        // itself ends in one.
        if (linkChars && isSeparator(alias.first.buffer[linkChars - 1])) --linkChars;
        KString result;
        // The tail points into the old path, so the join must come before that path is freed.
        if (!ntSuccess(kreg::concat(alias.second, kStringTail(*path, linkChars), &result))) return false;
        if (*allocated) path->free();
        *path = result;
        *allocated = true;
        return true;
    }
    return true;
}

// The first matching rule in sandbox order decides. `out` is a new pool string when `mapped` is
// true, else it shares the buffer of `path`.
bool KSandboxMgr::targetKeyToSource(const KString& path, KString* out, bool* mapped) {
    *mapped = false;
    for (KLink* n = sandboxes_.begin(); n != sandboxes_.end(); n = n->next) {
        KList<KRegRule>& rules = KList<KSandbox*>::at(n)->registryRules();
        for (KLink* r = rules.begin(); r != rules.end(); r = r->next) {
            const KRegRule& rule = KList<KRegRule>::at(r);
            if (!pathIsUnder(path, rule.target)) continue;
            uint32_t targetChars = rule.target.chars();
            if (targetChars && isSeparator(rule.target.buffer[targetChars - 1])) --targetChars;
            if (!ntSuccess(kreg::concat(rule.source, kStringTail(path, targetChars), out))) return false;
            *mapped = true;
            return true;
        }
    }
    *out = path;
    return true;
}

NTSTATUS KSandboxMgr::findRegistryRuleNode(const KString& path, KRegRuleTree** node) {
    if (pathIsUnder(path, perflibKey_)) return kst::UNSUCCESSFUL;
    KRegRuleTree* n = nullptr;
    if (!regRuleTree_ || !ntSuccess(regRuleTree_->findDeepest(path, &n))) return kst::UNSUCCESSFUL;
    // The deepest node may have no entries, for instance after its sandbox was deleted, so the
    // search climbs to the nearest ancestor that has some. The tree's root never qualifies.
    for (; n && n != regRuleTree_; n = n->parent())
        if (!n->entries().empty()) {
            *node = n;
            return kst::SUCCESS;
        }
    return kst::UNSUCCESSFUL;
}
