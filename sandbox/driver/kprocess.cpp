// Process membership and tracking: who joins a sandbox, who leaves it, the service's own life.
#include "kdriver.h"
#include "ksandbox_mgr.h"

namespace {

// The name in path is never freed here and is read while the caller still holds its reference on
// image, so the comparison has to finish before that reference is dropped.
bool imageEndsWith(KsFile* image, const wchar_t* name) {
    KString path;
    ks::fileObjectName(image, &path);
    return pathEndsWithComponent(path, kStringView(name));
}

bool listHas(KList<uint32_t>& list, uint32_t pid) { return list.find(pid) != list.end(); }

}  // namespace

// --- KSandbox members --------------------------------------------------------------------------------

NTSTATUS KSandbox::addProcess(uint32_t pid, bool childrenFollow) {
    // No search comes before the append, so a pid added twice has two entries. The joined event is
    // queued only after the lock is released and only for a successful append, so the service
    // hears of no join that failed.
    memberLock_.acquireExclusive();
    NTSTATUS s = (childrenFollow ? follows_ : singles_).append(pid);
    memberLock_.release();
    if (ntSuccess(s)) queueProcessEvent(pid, true);
    return s;
}

NTSTATUS KSandbox::removeProcess(uint32_t pid) {
    // Takes out one entry, looking in singles_ before follows_. An unknown pid is an error and
    // queues no event.
    memberLock_.acquireExclusive();
    KLink* n = singles_.find(pid);
    if (n != singles_.end()) {
        singles_.erase(n);
    } else {
        n = follows_.find(pid);
        if (n == follows_.end()) {
            memberLock_.release();
            return kst::INVALID_PARAMETER;
        }
        follows_.erase(n);
    }
    memberLock_.release();
    queueProcessEvent(pid, false);
    return kst::SUCCESS;
}

uint32_t KSandbox::removeProcessEverywhere(uint32_t pid) {
    uint32_t removed = 0;
    memberLock_.acquireExclusive();
    KList<uint32_t>* lists[2] = {&singles_, &follows_};
    for (KList<uint32_t>* list : lists)
        for (KLink* n = list->begin(); n != list->end();)
            if (KList<uint32_t>::at(n) == pid) {
                // erase hands back the following node, so the loop must not step again here, or it
                // would pass over a neighbour with the same pid.
                n = list->erase(n);
                ++removed;
            } else {
                n = n->next;
            }
    memberLock_.release();
    // One left event covers however many entries were erased, and none is sent for a pid that was
    // not a member.
    if (removed) queueProcessEvent(pid, false);
    return removed;
}

bool KSandbox::isMember(uint32_t pid) {
    KLockHold hold(memberLock_, false);
    return listHas(singles_, pid) || listHas(follows_, pid);
}

bool KSandbox::isChildrenFollowMember(uint32_t pid) {
    KLockHold hold(memberLock_, false);
    return listHas(follows_, pid);
}

NTSTATUS KSandbox::terminateProcess(uint32_t pid) {
    KLockHold hold(memberLock_, false);
    // A pid of 0 stands for the whole sandbox; any other value must be a member, so a caller
    // cannot end an outside process through this sandbox.
    if (pid) {
        if (!listHas(singles_, pid) && !listHas(follows_, pid)) return kst::INVALID_PARAMETER;
        ks::terminateProcess(pid);
        return kst::SUCCESS;
    }
    // The ids stay: each exit notification removes its own and queues the left event.
    for (KLink* n = singles_.begin(); n != singles_.end(); n = n->next) ks::terminateProcess(KList<uint32_t>::at(n));
    for (KLink* n = follows_.begin(); n != follows_.end(); n = n->next) ks::terminateProcess(KList<uint32_t>::at(n));
    return kst::SUCCESS;
}

uint32_t KSandbox::getProcessCount() {
    KLockHold hold(memberLock_, false);
    return singles_.count() + follows_.count();
}

NTSTATUS KSandbox::listProcesses(uint8_t* out, uint32_t outLength, uint32_t* written) {
    KLockHold hold(memberLock_, false);
    *written = 0;
    uint32_t count = singles_.count() + follows_.count();
    if (!count) return kst::SUCCESS;
    // Dividing the buffer size avoids the overflow that count * 4 could have. Three members need
    // 12 bytes: with 11, 11 / 4 = 2 is below 3 and the call fails with *written still 0.
    if (outLength / 4 < count) return kst::BUFFER_TOO_SMALL;
    KList<uint32_t>* lists[2] = {&singles_, &follows_};
    for (KList<uint32_t>* list : lists)
        for (KLink* n = list->begin(); n != list->end(); n = n->next)
            kWriteLe32(out + 4 * (*written)++, KList<uint32_t>::at(n));
    return kst::SUCCESS;
}

// --- KSandboxMgr ------------------------------------------------------------------------------------

void KSandboxMgr::onCreateProcessNotify(uint32_t parentId, uint32_t processId, bool created) {
    KSandboxMgr* mgr = g_driver.sandboxMgr;
    if (!mgr) return;
    if (created) {
        // The parent is asked first, and the image path matters only when joinByParent placed the
        // process nowhere.
        if (mgr->joinByParent(parentId, processId)) return;
        if (KsFile* image = ks::processImageFile(processId)) {
            (void)mgr->joinByImage(image, processId);
            ks::fileDereference(image);
        }
        return;
    }
    // The pid is read once so that both comparisons below use the same value, even if a service
    // registers meanwhile.
    uint32_t service = servicePid();
    mgr->dropProcessViews(processId);
    if (service == 0 || processId != service) {
        (void)mgr->removeProcess(processId);
        return;
    }
    // The pid must be 0 before the thread starts, because serviceExitThread tears the sandboxes
    // down only while no service is registered.
    exchangeServicePid(0);
    (void)ks::startSystemThread(&KSandboxMgr::serviceExitThread, nullptr);
}

bool KSandboxMgr::joinByParent(uint32_t parentId, uint32_t childId) {
    // The parent's image is examined before lock_ is taken, which keeps the file lookup out of the
    // locked part.
    bool parentIsStarter = false;
    if (KsFile* image = ks::processImageFile(parentId)) {
        parentIsStarter = imageEndsWith(image, L"starter.exe");
        ks::fileDereference(image);
    }
    KLockHold hold(lock_, false);
    for (KLink* n = sandboxes_.begin(); n != sandboxes_.end(); n = n->next) {
        KSandbox* sb = KList<KSandbox*>::at(n);
        // Membership in follows_ passes on in full, so grandchildren join too. A plain member's
        // child joins only in the special sandbox or under starter.exe, and goes to singles_, so
        // in an ordinary sandbox that child does not pass membership on by itself. The first
        // sandbox that matches decides, even when addProcess fails.
        if (sb->isChildrenFollowMember(parentId)) return ntSuccess(sb->addProcess(childId, true));
        if (sb->isMember(parentId) && (sb->isSpecial() || parentIsStarter))
            return ntSuccess(sb->addProcess(childId, false));
    }
    return false;
}

bool KSandboxMgr::joinByImage(KsFile* image, uint32_t processId) {
    KString path;
    ks::fileObjectName(image, &path);
    // An empty name or an odd byte count cannot be a usable UTF-16 path, so it matches no folder.
    if (!path.length || (path.length & 1)) return false;
    KLockHold hold(lock_, false);
    for (KLink* n = sandboxes_.begin(); n != sandboxes_.end(); n = n->next) {
        KSandbox* sb = KList<KSandbox*>::at(n);
        if (sb->isImageUnderJoinFolder(path)) return ntSuccess(sb->addProcess(processId, false));
    }
    return false;
}

bool KSandboxMgr::removeProcess(uint32_t processId) {
    // Every sandbox and every occurrence: an id left behind would make the next process that gets
    // the same id a member.
    KLockHold hold(lock_, false);
    // A shared hold on lock_ is enough: the list of sandboxes stays as it is, and the member lists
    // change under their own memberLock_.
    bool removed = false;
    for (KLink* n = sandboxes_.begin(); n != sandboxes_.end(); n = n->next)
        if (KList<KSandbox*>::at(n)->removeProcessEverywhere(processId)) removed = true;
    return removed;
}

KSandbox* KSandboxMgr::sandboxOfProcess(uint32_t processId) {
    // Unlike the join methods this takes no lock_, so the caller must keep sandboxes_ from
    // changing during the walk and for as long as it uses the returned pointer.
    for (KLink* n = sandboxes_.begin(); n != sandboxes_.end(); n = n->next)
        if (KList<KSandbox*>::at(n)->isMember(processId)) return KList<KSandbox*>::at(n);
    return nullptr;
}

bool KSandboxMgr::isTrustedRequester(uint32_t processId, uint32_t threadId) {
    // The thread test matters when a new service registers during a teardown: the service pid is
    // then no longer 0, but the teardown thread still has to pass.
    uint32_t service = servicePid();
    return service == 0 || threadId == uint32_t(__atomic_load_n(&g_driver.teardownTid, __ATOMIC_SEQ_CST)) ||
           processId == service;
}

void KSandboxMgr::serviceExitThread(void*) {
    // The thread id is published before teardownAll so that isTrustedRequester recognises requests
    // made by the teardown itself, and is reset to 0 once the work is done.
    __atomic_exchange_n(&g_driver.teardownTid, long(ks::currentThreadId()), __ATOMIC_SEQ_CST);
    // A service that registered in the meantime keeps its sandboxes.
    if (servicePid() == 0 && g_driver.sandboxMgr) g_driver.sandboxMgr->teardownAll();
    __atomic_exchange_n(&g_driver.teardownTid, 0L, __ATOMIC_SEQ_CST);
}

void KSandboxMgr::serviceWatchThread(void*) {
    for (;;) {
        // With no service registered this polls ten times a second; with one, the thread blocks
        // until that process exits.
        ks::sleepMs(100);
        uint32_t service = servicePid();
        if (!service) continue;
        (void)ks::waitForProcessExit(service);
        // Takes the same path as an exit notification. If the exit was already handled, the
        // service pid no longer matches and the call merely removes the pid from the sandboxes.
        onCreateProcessNotify(0, service, false);
    }
}

bool KSandboxMgr::isPlaceholderProgram() {
    // Spares the image lookup when no programs are listed; the search itself runs under the shared
    // lock.
    if (placeholderPrograms_.list.empty()) return false;
    KsFile* image = ks::processImageFile(ks::currentProcessId());
    if (!image) return false;
    KString path;
    ks::fileObjectName(image, &path);
    bool found = false;
    placeholderPrograms_.lockShared();
    for (KLink* n = placeholderPrograms_.list.begin(); n != placeholderPrograms_.list.end() && !found; n = n->next)
        found = pathIsUnder(path, KList<KString>::at(n));
    placeholderPrograms_.unlock();
    ks::fileDereference(image);
    return found;
}

NTSTATUS KSandboxMgr::editPlaceholderProgram(bool remove, const wchar_t* path, uint32_t chars) {
    if (chars > 260 || !isDrivePath(path, chars)) return kst::INVALID_PARAMETER;
    KString entry;
    // Drops the drive letter, since the names compared in isPlaceholderProgram are
    // volume-relative: "C:\Tools\a.exe" has 14 characters and leaves "\Tools\a.exe", 12 characters
    // or 24 bytes. The entry only refers to the caller's text, so a copy is made before anything
    // is stored.
    entry.initOver(path + 2, (chars - 2) * 2);
    KLockHold hold(placeholderPrograms_.lock, true);
    for (KLink* n = placeholderPrograms_.list.begin(); n != placeholderPrograms_.list.end(); n = n->next)
        if (pathEquals(KList<KString>::at(n), entry)) {
            // Adding a path that is already listed succeeds without a second entry, so one removal
            // is enough to take it out.
            if (remove) {
                KList<KString>::at(n).free();
                placeholderPrograms_.list.erase(n);
            }
            return kst::SUCCESS;
        }
    if (remove) return kst::SUCCESS;
    KString copy;
    copy.init();
    NTSTATUS s = copy.append(entry, KPool::Paged, false);
    // Once appended, the buffer belongs to the list and is freed on removal; if either step fails
    // it is still owned here.
    if (ntSuccess(s)) s = placeholderPrograms_.list.append(copy);
    if (!ntSuccess(s)) {
        copy.free();
        return kst::INSUFFICIENT_RESOURCES;
    }
    return kst::SUCCESS;
}

NTSTATUS KSandboxMgr::getProcessImagePath(uint32_t processId, uint8_t* out, uint32_t outLength, uint32_t* written) {
    *written = 0;
    KsFile* image = ks::processImageFile(processId);
    if (!image) return kst::INVALID_PARAMETER;
    // The DOS path: the volume's DOS name ("C:") followed by the volume-relative name.
    wchar_t dos[64];
    uint16_t dosBytes = 0;
    NTSTATUS s = ks::fileVolumeDosName(image, dos, sizeof dos, &dosBytes);
    KString name;
    ks::fileObjectName(image, &name);
    if (!ntSuccess(s) || !dosBytes) {
        ks::fileDereference(image);
        return kst::ACCESS_DENIED;
    }
    // Lengths are in bytes and no terminator is added: "C:" with "\a.exe" gives 4 + 12 = 16. The
    // file reference is held until both parts are copied, because the name is not a copy of our
    // own.
    uint32_t total = uint32_t(dosBytes) + name.length;
    if (outLength < total) {
        ks::fileDereference(image);
        return kst::BUFFER_TOO_SMALL;
    }
    kCopy(out, dos, dosBytes);
    kCopy(out + dosBytes, name.buffer, name.length);
    ks::fileDereference(image);
    *written = total;
    return kst::SUCCESS;
}
