/*
 * Keeps the list of live sandboxes and passes the service's calls to the one a handle names. A new
 * sandbox is built outside lock_, then listed, and its file and registry rules are entered in
 * trees that all sandboxes share; deletion takes it out of both before tearing it down. Calls made
 * through a handle hold lock_ shared until they finish, so whoever gets it exclusively knows that
 * none of them is still using a sandbox. Key aliases, merge caches, filter threads and placeholder
 * programs have locks of their own, so work on them need not stop the sandbox calls.
 */
#include "ksandbox_mgr.h"

#include "kdriver.h"
#include "kstreamfile.h"

namespace {

// Static storage: perflibKey_ is only a view of this array, which is why cleanup() does not free
// it.
const wchar_t kPerflib[] = L"\\REGISTRY\\MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\Perflib";
// This registry path is a link to a numbered control set, so init() asks for the resolved name and
// stores both spellings as an alias pair.
const wchar_t kCurrentControlSet[] = L"\\REGISTRY\\MACHINE\\SYSTEM\\CurrentControlSet";

// Handles on i686 are the object's address; elsewhere an id that is never handed out twice.
volatile long g_nextHandleId = 0x100;

// Compares handles by their low half, so 0x80001000 and its sign-extended form 0xFFFFFFFF80001000
// name the same sandbox.
bool sameLow32(uint64_t a, uint64_t b) { return uint32_t(a) == uint32_t(b); }

}  // namespace

// Nothing here can report a failure: a lock or the registry root may end up missing, and init()
// tests for that before the manager is used.
KSandboxMgr::KSandboxMgr()
    : sandboxes_(KPool::NonPaged),
      fileRuleTrees_(KPool::NonPaged),
      aliasTrees_(KPool::NonPaged),
      dirMergeStates_(KPool::Paged),
      regRuleTree_(KRegRuleTree::createRoot(KString{0, 0, nullptr})),
      regMergeViews_(KPool::Paged),
      filterThreads_(KPool::NonPaged),
      placeholderPrograms_(KPool::Paged),
      keyAliases_(KPool::NonPaged) {
    placeholderPath_.init();
    perflibKey_ = kStringView(kPerflib);
    hwProfilesKey_.init();
    enumKey_.init();
}

KSandboxMgr::~KSandboxMgr() {
    cleanup();
    // Deleted after cleanup(), because destroyRuleTrees() still clears the subtree of this root on
    // the way.
    kDelete(regRuleTree_);
}

// Only a missing lock or registry root makes this fail. If the control set cannot be resolved, the
// manager still starts, without that alias and without the two hardware keys.
NTSTATUS KSandboxMgr::init() {
    if (lock_.missing() || dirMergeStates_.lockMissing() || regMergeViews_.lockMissing() ||
        filterThreads_.lockMissing() || placeholderPrograms_.lockMissing() || keyAliases_.lockMissing() ||
        !regRuleTree_)
        return kst::INSUFFICIENT_RESOURCES;
    perflibKey_ = kStringView(kPerflib);
    // The current control set under its resolved name: the registry code rewrites paths through the
    // link, and keeps the hardware profiles and the device tree out of every sandbox.
    KString link, resolved;
    link.init();
    resolved.init();
    // The chain stops at the first failure; an empty resolved name counts as one, since the keys
    // built from it would be bare suffixes such as "\Enum".
    bool ok = ntSuccess(link.append(kCurrentControlSet, -1, KPool::NonPaged, false)) &&
              ntSuccess(ks::keyObjectName(kStringView(kCurrentControlSet), &resolved)) && resolved.length;
    if (ok) {
        ok = ntSuccess(hwProfilesKey_.append(resolved, KPool::Paged, false)) &&
             ntSuccess(hwProfilesKey_.append(L"\\Hardware Profiles", -1, KPool::Paged, false)) &&
             ntSuccess(enumKey_.append(resolved, KPool::Paged, false)) &&
             ntSuccess(enumKey_.append(L"\\Enum", -1, KPool::Paged, false));
    }
    if (ok) {
        // Once appended, the list node owns both buffers and cleanup() frees them; until then they
        // belong to this function, so a failed append falls through to the frees below.
        KStringPair pair{link, resolved};
        keyAliases_.lockExclusive();
        ok = ntSuccess(keyAliases_.list.append(pair));
        keyAliases_.unlock();
    }
    if (!ok) {
        link.free();
        resolved.free();
        hwProfilesKey_.free();
        enumKey_.free();
    }
    placeholderPath_.free();
    return kst::SUCCESS;
}

// Sandboxes go first, while the aliases and hardware keys still exist; the strings are released
// after that.
void KSandboxMgr::cleanup() {
    teardownAll();
    hwProfilesKey_.free();
    enumKey_.free();
    keyAliases_.lockExclusive();
    // The strings are freed by hand before the node goes, and erase() supplies the next node, so
    // the loop must not advance by itself.
    for (KLink* n = keyAliases_.list.begin(); n != keyAliases_.list.end(); n = keyAliases_.list.erase(n)) {
        KList<KStringPair>::at(n).first.free();
        KList<KStringPair>::at(n).second.free();
    }
    keyAliases_.unlock();
}

// --- filter-thread guard ---------------------------------------------------------------------------

bool KSandboxMgr::isInFilter() {
    // Shortcut without the lock: the entry looked for is one this same thread would have appended
    // earlier in enterFilter(), so other threads' changes do not alter the answer.
    if (filterThreads_.list.empty()) return false;
    uint32_t tid = ks::currentThreadId();
    filterThreads_.lockShared();
    bool in = filterThreads_.list.find(tid) != filterThreads_.list.end();
    filterThreads_.unlock();
    return in;
}

// Appends without looking for an earlier entry, so nested entries of one thread are counted by
// repetition. Each success needs one leaveFilter(); after a failure there is no entry to take
// back.
NTSTATUS KSandboxMgr::enterFilter() {
    filterThreads_.lockExclusive();
    NTSTATUS s = filterThreads_.list.append(ks::currentThreadId());
    filterThreads_.unlock();
    return s;
}

void KSandboxMgr::leaveFilter() {
    filterThreads_.lockExclusive();
    // Removes a single occurrence: a thread that entered twice is still reported by isInFilter()
    // after the first leave.
    KLink* n = filterThreads_.list.find(ks::currentThreadId());
    if (n != filterThreads_.list.end()) filterThreads_.list.erase(n);
    filterThreads_.unlock();
}

// --- sandboxes --------------------------------------------------------------------------------------

uint64_t KSandboxMgr::handleOf(KSandbox* sandbox) {
#if defined(__i386__)
    // The cast through int32_t sign-extends the address: 0x80001000 becomes 0xFFFFFFFF80001000,
    // while 0x00401000 stays as it is.
    return uint64_t(int64_t(int32_t(reinterpret_cast<uintptr_t>(sandbox))));
#else
    return uint64_t(int64_t(int32_t(sandbox->handleId())));
#endif
}

// The caller must hold lock_, and keep it for as long as it uses the result, since deletion needs
// the exclusive hold. Null means that no listed sandbox has this handle.
KSandbox* KSandboxMgr::findByHandle(uint64_t handle) {
    if (handle == 0) return nullptr;
    for (KLink* n = sandboxes_.begin(); n != sandboxes_.end(); n = n->next) {
        KSandbox* s = KList<KSandbox*>::at(n);
        if (sameLow32(handleOf(s), handle)) return s;
    }
    return nullptr;
}

// Tries once a second until every holder has let go, so a caller can wait long behind a reader.
// Callers therefore first signal the sandboxes whose readers may be waiting for blocks.
void KSandboxMgr::acquireExclusiveInSteps() {
    if (lock_.missing()) return;  // a manager whose start failed: nothing was ever listed
    while (!lock_.tryAcquireExclusive()) ks::sleepMs(1000);
}

NTSTATUS KSandboxMgr::createSandbox(const KCreateInfo& info, uint64_t* handle) {
    // Walks the list, so it may run only under lock_, shared or exclusive.
    auto listedWithId = [&]() {
        for (KLink* n = sandboxes_.begin(); n != sandboxes_.end(); n = n->next)
            if (KList<KSandbox*>::at(n)->sameId(info.id)) return true;
        return false;
    };
    {
        // An early refusal that saves building a sandbox for nothing. It decides nothing for good,
        // as the lock is dropped again before init() runs.
        KLockHold hold(lock_, false);
        if (listedWithId()) return kst::DEVICE_BUSY;
    }
    KSandbox* sb = kNew<KSandbox>(KPool::NonPaged);
    if (!sb) return kst::INSUFFICIENT_RESOURCES;
    NTSTATUS s = sb->init(info);
    if (!ntSuccess(s)) {
        // A sandbox whose init() failed is only deleted; from here on, each failure path calls
        // teardown() first.
        kDelete(sb);
        return s;
    }
    // Its outcome is not reported: a sandbox without a classes alias is still created.
    addUserClassesAlias(sb);
    acquireExclusiveInSteps();
    // A create with the same id may have been listed while this one was being built.
    if (listedWithId()) {
        lock_.release();
        // The losing sandbox was never listed, so it can be torn down after the lock is released.
        sb->teardown();
        kDelete(sb);
        return kst::DEVICE_BUSY;
    }
    s = sandboxes_.append(sb);
    if (!ntSuccess(s)) {
        lock_.release();
        sb->teardown();
        kDelete(sb);
        return s;
    }
    // With noRedirect set, the sandbox is listed and reachable by handle, but the shared trees
    // hold no rule of it.
    if (!info.noRedirect) {
        s = registerRules(sb);
        if (!ntSuccess(s)) {
            // registerRules() has already withdrawn its own entries; unlisting before the release
            // keeps others from finding a sandbox about to be deleted.
            sandboxes_.erase(sandboxes_.find(sb));
            lock_.release();
            sb->teardown();
            kDelete(sb);
            return s;
        }
    }
    lock_.release();
    *handle = handleOf(sb);
    return kst::SUCCESS;
}

// Maps the user's "\Software\Classes" key to the name it resolves to. The pair belongs to the
// alias list rather than to the sandbox: deletion leaves it there, and a later sandbox of the same
// user finds it and adds nothing.
void KSandboxMgr::addUserClassesAlias(KSandbox* sandbox) {
    KString link, resolved;
    link.init();
    resolved.init();
    if (!ntSuccess(link.append(L"\\REGISTRY\\USER\\", -1, KPool::NonPaged, false)) ||
        !ntSuccess(link.append(sandbox->userKeyName(), KPool::NonPaged, false)) ||
        !ntSuccess(link.append(L"\\Software\\Classes", -1, KPool::NonPaged, false))) {
        link.free();
        return;
    }
    // Needs the alias list's lock. It runs twice, because another create may add the same link
    // while the key is being resolved without the lock.
    auto known = [&] {
        for (KLink* n = keyAliases_.list.begin(); n != keyAliases_.list.end(); n = n->next)
            if (pathEquals(KList<KStringPair>::at(n).first, link)) return true;
        return false;
    };
    keyAliases_.lockShared();
    bool skip = known();
    keyAliases_.unlock();
    // The key is opened without the list's lock: the registry code reads the list on every call.
    bool added = false;
    if (!skip && ntSuccess(ks::keyObjectName(link, &resolved)) && resolved.length) {
        keyAliases_.lockExclusive();
        if (!known()) added = ntSuccess(keyAliases_.list.append(KStringPair{link, resolved}));
        keyAliases_.unlock();
    }
    // Covers a known link, a failed lookup and a failed append alike: the list has taken neither
    // buffer, so both are freed here.
    if (!added) {
        link.free();
        resolved.free();
    }
}

// Must be called without lock_ held, as it takes the lock itself; deleteSandbox() and
// teardownAll() release theirs first. They call it before destroying sandboxes, so that cached
// merge results do not outlast them.
void KSandboxMgr::emptyMergeCaches() {
    // The filter and the registry code rebuild these on demand.
    dropAllViews();  // closes the views' keys too
    lock_.acquireShared();
    dropAllDirMergeStates();
    regMergeViews_.clearLocked();
    lock_.release();
}

NTSTATUS KSandboxMgr::deleteSandbox(uint64_t handle) {
    {
        // Readers waiting for its blocks hold the lock shared: let them give up first.
        KLockHold hold(lock_, false);
        if (KSandbox* sb = findByHandle(handle)) sb->setDeleting();
    }
    acquireExclusiveInSteps();
    // Looked up afresh, because no lock was held between marking and this point: another delete
    // may have finished meanwhile, and then the handle is unknown.
    KSandbox* sb = findByHandle(handle);
    if (!sb) {
        lock_.release();
        return kst::INVALID_PARAMETER;
    }
    // Unlisting and withdrawing the rules happen under one exclusive hold, so nobody sees a
    // sandbox that is half removed. After the release no lookup leads to it, and teardown() can
    // run without blocking the others.
    sandboxes_.erase(sandboxes_.find(sb));
    unregisterRules(sb);
    lock_.release();
    emptyMergeCaches();
    sb->teardown();
    kDelete(sb);
    return kst::SUCCESS;
}

// The caller holds lock_ exclusively. Volume trees are deleted whole, but the registry root is
// only emptied, since registration uses it without creating it and the destructor deletes it.
void KSandboxMgr::destroyRuleTrees() {
    for (KLink* n = fileRuleTrees_.begin(); n != fileRuleTrees_.end(); n = fileRuleTrees_.erase(n))
        kDelete(KList<KVolumeTree<KFileRuleTree>>::at(n).root);
    for (KLink* n = aliasTrees_.begin(); n != aliasTrees_.end(); n = aliasTrees_.erase(n))
        kDelete(KList<KVolumeTree<KAliasTree>>::at(n).root);
    if (regRuleTree_) regRuleTree_->clearSubtree();
}

void KSandboxMgr::teardownAll() {
    // Signals all the teardown events first, under a shared hold: readers waiting for blocks keep
    // the lock shared, and the exclusive acquire below could not succeed until they give up.
    lock_.acquireShared();
    for (KLink* n = sandboxes_.begin(); n != sandboxes_.end(); n = n->next)
        if (KsEvent* e = KList<KSandbox*>::at(n)->teardownEvent()) ks::eventSet(e);
    lock_.release();

    acquireExclusiveInSteps();
    // Torn down after the lock is released; a sandbox that gets no node there goes at once.
    KList<KSandbox*> local(KPool::NonPaged);
    while (!sandboxes_.empty()) {
        KSandbox* sb = KList<KSandbox*>::at(sandboxes_.begin());
        sandboxes_.erase(sandboxes_.begin());
        if (!ntSuccess(local.append(sb))) {
            // No node for the local list: discard this one at once.
            sb->teardown();
            kDelete(sb);
        }
    }
    // Dropping whole trees replaces unregisterRules() for each sandbox, as no sandbox is left in
    // the list.
    destroyRuleTrees();
    lock_.release();
    emptyMergeCaches();

    for (KLink* n = local.begin(); n != local.end(); n = local.erase(n)) {
        KSandbox* sb = KList<KSandbox*>::at(n);
        sb->teardown();
        kDelete(sb);
    }

    placeholderPrograms_.lockExclusive();
    for (KLink* n = placeholderPrograms_.list.begin(); n != placeholderPrograms_.list.end();
         n = placeholderPrograms_.list.erase(n))
        KList<KString>::at(n).free();
    placeholderPrograms_.unlock();
    placeholderPath_.free();
}

// Finds the tree of one volume, comparing device pointers. With a root name a missing tree is
// created, and null then means no memory; with a null name it only searches, and null means there
// is none. The caller holds lock_, exclusively if a tree may be added.
template <class Tree>
Tree* KSandboxMgr::volumeTree(KList<KVolumeTree<Tree>>& trees, KsFilterDevice* device, const KString* rootName) {
    for (KLink* n = trees.begin(); n != trees.end(); n = n->next)
        if (KList<KVolumeTree<Tree>>::at(n).device == device) return KList<KVolumeTree<Tree>>::at(n).root;
    if (!rootName) return nullptr;
    Tree* root = Tree::createRoot(*rootName);
    if (!root) return nullptr;
    if (!ntSuccess(trees.append(KVolumeTree<Tree>{device, root}))) {
        kDelete(root);
        return nullptr;
    }
    return root;
}

// Runs under the exclusive lock_. It stops at the first failure and then withdraws what it had
// entered, so the caller sees all of the rules registered or none.
NTSTATUS KSandboxMgr::registerRules(KSandbox* sb) {
    NTSTATUS s = kst::SUCCESS;
    for (KLink* n = sb->fileRules().begin(); n != sb->fileRules().end() && ntSuccess(s); n = n->next) {
        KFileRule* rule = KList<KFileRule*>::at(n);
        KString rootName;
        // Twelve bytes are six UTF-16 units, the prefix up to the colon.
        rootName.initOver(rule->source.buffer, 12);  // "\??\X:"
        KFileRuleTree* tree = volumeTree(fileRuleTrees_, rule->sourceVolume, &rootName);
        if (!tree) {
            s = kst::INSUFFICIENT_RESOURCES;
            break;
        }
        KFileRuleTree* node = nullptr;
        s = tree->findOrCreate(kStringTail(rule->source, 6), &node);
        if (ntSuccess(s) && node == tree) s = kst::INVALID_PARAMETER;  // a bare drive root
        if (ntSuccess(s)) s = node->addIfAbsent(KFileRuleEntry{sb, rule->target, rule->targetVolume});
        if (ntSuccess(s) && rule->alternate.length) {
            KAliasTree* aliases = volumeTree(aliasTrees_, rule->sourceVolume, &rootName);
            if (!aliases) {
                s = kst::INSUFFICIENT_RESOURCES;
                break;
            }
            // Walk both spellings in step; each prefix of the source learns the alternate prefix.
            KString src = kStringTail(rule->source, 6), alt = kStringTail(rule->alternate, 6);
            // Both start at 1 to step over the leading separator. For "\Program Files\App" and
            // "\PROGRA~1\App" the first round stops at 14 and 9, giving "\Program Files" the
            // alternate "\PROGRA~1"; the second stops at 18 and 13 and pairs the full paths. The
            // walk ends with the shorter spelling.
            uint32_t i = 1, j = 1;
            while (ntSuccess(s) && i < src.chars() && j < alt.chars()) {
                while (i < src.chars() && !isSeparator(src.buffer[i])) ++i;
                while (j < alt.chars() && !isSeparator(alt.buffer[j])) ++j;
                KString srcPrefix, altPrefix;
                // Lengths are in bytes, hence twice the character index.
                srcPrefix.initOver(src.buffer, i * 2);
                altPrefix.initOver(alt.buffer, j * 2);
                KAliasTree* an = nullptr;
                s = aliases->findOrCreate(srcPrefix, &an);
                if (ntSuccess(s) && an != aliases) s = an->setAlternate(altPrefix);
                ++i;
                ++j;
            }
        }
    }
    for (KLink* n = sb->registryRules().begin(); n != sb->registryRules().end() && ntSuccess(s); n = n->next) {
        KRegRule& rule = KList<KRegRule>::at(n);
        KRegRuleTree* node = nullptr;
        s = regRuleTree_->findOrCreate(rule.source, &node);
        // A source that leads to the root itself would cover the whole registry, so it is refused
        // like a bare drive.
        if (ntSuccess(s) && node == regRuleTree_) s = kst::INVALID_PARAMETER;
        if (ntSuccess(s)) s = node->addIfAbsent(KRegRuleEntry{sb, rule.target});
    }
    if (!ntSuccess(s)) unregisterRules(sb);
    return s;
}

// Also serves as the rollback of a partial registration and runs for noRedirect sandboxes, so a
// rule without a node or entry is normal and the results are ignored. The null root name keeps the
// search from creating a tree.
void KSandboxMgr::unregisterRules(KSandbox* sb) {
    for (KLink* n = sb->fileRules().begin(); n != sb->fileRules().end(); n = n->next) {
        KFileRule* rule = KList<KFileRule*>::at(n);
        KFileRuleTree* tree = volumeTree<KFileRuleTree>(fileRuleTrees_, rule->sourceVolume, nullptr);
        KFileRuleTree* node = nullptr;
        if (tree && ntSuccess(tree->findExact(kStringTail(rule->source, 6), &node))) (void)node->removeEntryOf(sb);
    }
    for (KLink* n = sb->registryRules().begin(); n != sb->registryRules().end(); n = n->next) {
        KRegRuleTree* node = nullptr;
        if (ntSuccess(regRuleTree_->findExact(KList<KRegRule>::at(n).source, &node))) (void)node->removeEntryOf(sb);
    }
}

bool KSandboxMgr::isHardwareKey(const KString& key) {
    // The length tests leave out a key that init() could not build, so a missing name matches
    // nothing.
    return (hwProfilesKey_.length && pathIsUnder(key, hwProfilesKey_)) ||
           (enumKey_.length && pathIsUnder(key, enumKey_));
}

bool KSandboxMgr::sandboxDirectoryEntry(KSandbox* sandbox, KsFilterDevice* device, const KString& path,
                                        KStreamSizes* out) {
    KLockHold hold(lock_, false);
    // The pointer is only compared with the list until it is found there, so one that is no longer
    // listed is never dereferenced. The hold then keeps the sandbox alive while the sizes are
    // read.
    if (sandboxes_.find(sandbox) == sandboxes_.end()) return false;
    KStreamFile* file = sandbox->findStreamFileByPath(device, path);
    if (!file) return false;
    file->querySizes(out);
    return true;
}

// --- the IOCTL methods on one sandbox -------------------------------------------------------------

#define WITH_SANDBOX(handle, call)          \
    KLockHold hold(lock_, false);           \
    KSandbox* sb = findByHandle(handle);    \
    if (!sb) return kst::INVALID_PARAMETER; \
    return call

// The macro declares the hold in the method's own scope, so lock_ stays shared until the sandbox's
// call has returned.
NTSTATUS KSandboxMgr::addProcess(uint64_t h, uint32_t pid, bool follow) {
    WITH_SANDBOX(h, sb->addProcess(pid, follow));
}
NTSTATUS KSandboxMgr::terminateProcess(uint64_t h, uint32_t pid) { WITH_SANDBOX(h, sb->terminateProcess(pid)); }
NTSTATUS KSandboxMgr::getProcessCount(uint64_t h, uint32_t* count) {
    // The comma expression stores the count and then yields a status, because the inner call
    // returns the number itself.
    WITH_SANDBOX(h, (*count = sb->getProcessCount(), kst::SUCCESS));
}
NTSTATUS KSandboxMgr::listProcesses(uint64_t h, uint8_t* out, uint32_t len, uint32_t* written) {
    WITH_SANDBOX(h, sb->listProcesses(out, len, written));
}
NTSTATUS KSandboxMgr::popBlockRequest(uint64_t h, BLOCK_REQUEST* out) { WITH_SANDBOX(h, sb->popBlockRequest(out)); }
NTSTATUS KSandboxMgr::popProcessEvent(uint64_t h, PROCESS_EVENT* out) { WITH_SANDBOX(h, sb->popProcessEvent(out)); }
NTSTATUS KSandboxMgr::getMostIncompleteFile(uint64_t h, uint32_t* id) {
    WITH_SANDBOX(h, sb->getMostIncompleteFile(id));
}
NTSTATUS KSandboxMgr::getCacheTotals(uint64_t h, uint32_t* total, uint32_t* missing) {
    WITH_SANDBOX(h, (sb->getCacheTotals(total, missing), kst::SUCCESS));
}
NTSTATUS KSandboxMgr::listModifiedFiles(uint64_t h, uint8_t* out, uint32_t len, uint32_t* written) {
    WITH_SANDBOX(h, sb->listModifiedFiles(out, len, written));
}

// The block codes: the service's buffers are touched only through the guarded user copies.
NTSTATUS KSandboxMgr::getBlockBitmap(uint64_t h, uint32_t fileId, uint32_t bitmapBytes, uint32_t bitmap,
                                     uint32_t missing) {
    KLockHold hold(lock_, false);
    KSandbox* sb = findByHandle(h);
    if (!sb) return kst::INVALID_PARAMETER;
    KStreamFile* f = sb->findStreamFileById(fileId);
    if (!f) return kst::FILE_INVALID;
    // The cap follows from the block limit: (65535 + 7) / 8 = 8192 bytes, so a larger size from
    // the service does not enlarge the allocation.
    uint32_t room = bitmapBytes < 8192 ? bitmapBytes : 8192;  // 65535 blocks at most
    uint8_t* bits = static_cast<uint8_t*>(ks::poolAlloc(KPool::Paged, room, 0));
    if (!bits) return kst::UNSUCCESSFUL;
    uint32_t count = 0;
    bool ok = f->buildBitmap(room, bits, &count);
    // Rounds up to whole bytes: 9 blocks need (9 + 7) / 8 = 2. Just these bytes are copied out,
    // not the whole room.
    uint32_t used = (f->container().blockCount() + 7) / 8;
    uint8_t le[4];
    kWriteLe32(le, count);
    // The bitmap goes out before the count, so a fault on the second write returns a failure with
    // the bitmap already delivered.
    ok = ok && ks::userWrite(bitmap, bits, used) && ks::userWrite(missing, le, 4);
    ks::poolFree(bits, 0);
    return ok ? kst::SUCCESS : kst::UNSUCCESSFUL;
}
NTSTATUS KSandboxMgr::readBlock(uint64_t h, uint32_t fileId, uint32_t block, uint32_t buffer) {
    KLockHold hold(lock_, false);
    KSandbox* sb = findByHandle(h);
    if (!sb) return kst::INVALID_PARAMETER;
    KStreamFile* f = sb->findStreamFileById(fileId);
    if (!f) return kst::FILE_INVALID;
    uint8_t* data = static_cast<uint8_t*>(ks::poolAlloc(KPool::NonPaged, kBlockSize, 0));
    if (!data) return kst::UNSUCCESSFUL;
    bool ok = f->serviceReadBlock(block, data);
    bool opened = f->container().isOpen();
    // A failed read of an open container still hands back the zeros.
    bool copied = (ok || opened) && ks::userWrite(buffer, data, kBlockSize);
    ks::poolFree(data, 0);
    // Success needs both the read and the copy, so the service may get UNSUCCESSFUL although its
    // buffer has been overwritten.
    return ok && copied ? kst::SUCCESS : kst::UNSUCCESSFUL;
}
NTSTATUS KSandboxMgr::writeBlock(uint64_t h, uint32_t fileId, uint32_t block, uint32_t buffer) {
    KLockHold hold(lock_, false);
    KSandbox* sb = findByHandle(h);
    if (!sb) return kst::INVALID_PARAMETER;
    KStreamFile* f = sb->findStreamFileById(fileId);
    if (!f) return kst::FILE_INVALID;
    // A zero address is not a fault here: null is passed on in place of data, and no user copy is
    // attempted.
    if (!buffer) return f->serviceWriteBlock(block, nullptr) ? kst::SUCCESS : kst::UNSUCCESSFUL;
    uint8_t* data = static_cast<uint8_t*>(ks::poolAlloc(KPool::NonPaged, kBlockSize, 0));
    if (!data) return kst::UNSUCCESSFUL;
    // The user copy comes first; if it faults, serviceWriteBlock() is not called.
    bool ok = ks::userRead(buffer, data, kBlockSize) && f->serviceWriteBlock(block, data);
    ks::poolFree(data, 0);
    return ok ? kst::SUCCESS : kst::UNSUCCESSFUL;
}

#undef WITH_SANDBOX

NTSTATUS KSandboxMgr::setPlaceholderPath(const wchar_t* path, uint32_t chars) {
    // The limit counts UTF-16 units before the prefix is added, so the stored path can reach 264.
    if (chars > 260 || !isDrivePath(path, chars)) return kst::INVALID_PARAMETER;
    KString s;
    s.init();
    if (!ntSuccess(s.append(L"\\??\\", -1, KPool::NonPaged, false)) ||
        !ntSuccess(s.append(path, int32_t(chars * 2), KPool::NonPaged, false))) {
        s.free();
        return kst::INSUFFICIENT_RESOURCES;
    }
    // The new string is complete before the old one is freed, so a failed append leaves the
    // previous path in force. The assignment hands over the buffer, and so s is not freed.
    placeholderPath_.free();
    placeholderPath_ = s;
    return kst::SUCCESS;
}

uint32_t kNextSandboxHandleId() {
    long id;
    // The counter starts at 0x100, so the first id is 0x101. When the low 32 bits wrap to zero the
    // loop draws again, because findByHandle() treats zero as no handle.
    do id = __atomic_add_fetch(&g_nextHandleId, 1, __ATOMIC_SEQ_CST);
    while (uint32_t(id) == 0);
    return uint32_t(id);
}
