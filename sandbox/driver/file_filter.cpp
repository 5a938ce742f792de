/*
 * Takes the requests that reach a filter device and decides whether the sandbox manager answers
 * them or they go down the stack. kFilterDispatch picks the route by major code, and guarded runs
 * the manager's handler unless the thread is already inside one. Reads, writes, information
 * requests and closes are offered to the sandboxes in turn, which look for a streamed file by the
 * file object's context; a create is matched by path, as routeCreate shows. Closes go down
 * whatever the handlers say.
 */
#include "file_filter.h"

#include "file_dirmerge.h"
#include "kdriver.h"
#include "ksandbox_mgr.h"

// notHandled starts out true and the dispatch methods return its inverse. A stream handler that
// completes a request must therefore clear it and leave the final status in status, or the request
// is passed down as well.
void fillFilterContext(FILTER_IRP_CONTEXT* ctx, KsFilterDevice* device, KsFileObject* file) {
    ctx->status = kst::SUCCESS;
    ctx->device = device;
    ctx->file = file;
    ctx->processId = ks::currentProcessId();
    ctx->threadId = ks::currentThreadId();
    ctx->notHandled = true;
}

namespace {

typedef bool (*Handler)(FILTER_IRP_CONTEXT* ctx, KsIrp* irp);

// Runs `handler` unless this thread is already inside one: the I/O that our own handling causes
// goes straight down.
NTSTATUS guarded(KsFilterDevice* device, KsIrp* irp, Handler handler) {
    KSandboxMgr* mgr = g_driver.sandboxMgr;
    ks::IrpInfo info;
    ks::irpInfo(irp, &info);
    FILTER_IRP_CONTEXT ctx;
    fillFilterContext(&ctx, device, info.file);
    // A failed enterFilter is treated like a nested request: it goes down unfiltered. After a
    // handled request only ctx.status is returned, because the IRP has been completed and must not
    // be touched again.
    if (!mgr->isInFilter() && ntSuccess(mgr->enterFilter())) {
        bool handled = handler(&ctx, irp);
        mgr->leaveFilter();
        if (handled) return ctx.status;
    }
    return ks::irpPassOn(device, irp);
}

}  // namespace

NTSTATUS filterCreate(KsFilterDevice* device, KsIrp* irp) {
    ks::IrpInfo info;
    ks::irpInfo(irp, &info);
    KString name;
    ks::foName(info.file, &name);
    KSandboxMgr* mgr = g_driver.sandboxMgr;
    // Without the hint routine, our own opens are told by the suffix on their name. The requester
    // must also be in kernel mode, so a user-mode name ending in the suffix takes the ordinary
    // route. This is tested first because such opens have to work while there is no manager yet.
    bool ours = !g_kroutines.ioCreateFileSpecifyDeviceObjectHint && !info.userMode && hasBypassSuffix(name);
    if (!ours && (!mgr || mgr->hasNoSandbox())) return ks::irpPassOn(device, irp);
    if (!ours)
        return guarded(device, irp,
                       [](FILTER_IRP_CONTEXT* c, KsIrp* i) { return g_driver.sandboxMgr->onFilterCreate(c, i); });
    // One of our own opens on a kernel without the hint routine: below us it is an ordinary name.
    ks::foShortenName(info.file, uint16_t(9 * 2));
    return ks::irpPassOn(device, irp);
}

NTSTATUS filterClose(KsFilterDevice* device, KsIrp* irp) {
    KSandboxMgr* mgr = g_driver.sandboxMgr;
    ks::IrpInfo info;
    ks::irpInfo(irp, &info);
    FILTER_IRP_CONTEXT ctx;
    fillFilterContext(&ctx, device, info.file);
    // Records are keyed by the file object's address, which a later file object may be given, so
    // they must be gone before the close is passed down. This runs outside guarded, so closes made
    // from within a handler are cleaned up too.
    mgr->dropDirMergeState(info.file);
    (void)mgr->dispatchClose(&ctx, irp);
    return ks::irpPassOn(device, irp);
}

NTSTATUS filterRead(KsFilterDevice* device, KsIrp* irp) {
    return guarded(device, irp,
                   [](FILTER_IRP_CONTEXT* c, KsIrp* i) { return g_driver.sandboxMgr->dispatchRead(c, i); });
}

NTSTATUS filterWrite(KsFilterDevice* device, KsIrp* irp) {
    return guarded(device, irp,
                   [](FILTER_IRP_CONTEXT* c, KsIrp* i) { return g_driver.sandboxMgr->dispatchWrite(c, i); });
}

NTSTATUS filterQueryInformation(KsFilterDevice* device, KsIrp* irp) {
    return guarded(device, irp,
                   [](FILTER_IRP_CONTEXT* c, KsIrp* i) { return g_driver.sandboxMgr->dispatchQueryInformation(c, i); });
}

NTSTATUS filterSetInformation(KsFilterDevice* device, KsIrp* irp) {
    return guarded(device, irp,
                   [](FILTER_IRP_CONTEXT* c, KsIrp* i) { return g_driver.sandboxMgr->dispatchSetInformation(c, i); });
}

NTSTATUS filterDirectoryControl(KsFilterDevice* device, KsIrp* irp) {
    return guarded(device, irp,
                   [](FILTER_IRP_CONTEXT* c, KsIrp* i) { return g_driver.sandboxMgr->onDirectoryControl(c, i); });
}

NTSTATUS kFilterDispatch(KsFilterDevice* device, KsIrp* irp) {
    KSandboxMgr* mgr = g_driver.sandboxMgr;
    ks::IrpInfo info;
    ks::irpInfo(irp, &info);
    // A close goes on even when no sandbox is left, so that the listing records of files still
    // open are dropped.
    if (!mgr || (mgr->hasNoSandbox() && info.major != ks::kMjClose)) {
        // Our own opens carry the suffix also while the first sandbox is being built.
        if (info.major == ks::kMjCreate) return filterCreate(device, irp);
        return ks::irpPassOn(device, irp);
    }
    // Requesters that the manager recognises by process and thread get the plain, unmerged
    // listing; their other requests take the usual routes.
    if (info.major == ks::kMjDirectoryControl && mgr->isTrustedRequester(ks::currentProcessId(), ks::currentThreadId()))
        return ks::irpPassOn(device, irp);
    switch (info.major) {
    case ks::kMjCreate:
        return filterCreate(device, irp);
    case ks::kMjClose:
        return filterClose(device, irp);
    case ks::kMjRead:
        return filterRead(device, irp);
    case ks::kMjWrite:
        return filterWrite(device, irp);
    case ks::kMjQueryInformation:
        return filterQueryInformation(device, irp);
    case ks::kMjSetInformation:
        return filterSetInformation(device, irp);
    case ks::kMjDirectoryControl:
        return filterDirectoryControl(device, irp);
    default:
        return ks::irpPassOn(device, irp);
    }
}

NTSTATUS KDeviceObjectMgr::dispatchFilter(KsFilterDevice* device, KsIrp* irp) { return kFilterDispatch(device, irp); }

// --- routing to the streamed files ---------------------------------------------------------------------

#define ROUTE_ALL(method)                                                       \
    KLockHold hold(lock_, false);                                               \
    for (KLink* n = sandboxes_.begin(); n != sandboxes_.end(); n = n->next)     \
        if (KList<KSandbox*>::at(n)->method(ctx, irp)) return !ctx->notHandled; \
    return false

// The first sandbox that claims the file ends the search, even if its handler declined; the result
// then depends on notHandled alone. lock_ stays held in shared mode while the handler runs.
bool KSandboxMgr::dispatchRead(FILTER_IRP_CONTEXT* ctx, KsIrp* irp) { ROUTE_ALL(routeRead); }
bool KSandboxMgr::dispatchWrite(FILTER_IRP_CONTEXT* ctx, KsIrp* irp) { ROUTE_ALL(routeWrite); }
bool KSandboxMgr::dispatchQueryInformation(FILTER_IRP_CONTEXT* ctx, KsIrp* irp) { ROUTE_ALL(routeQueryInformation); }
bool KSandboxMgr::dispatchSetInformation(FILTER_IRP_CONTEXT* ctx, KsIrp* irp) { ROUTE_ALL(routeSetInformation); }
bool KSandboxMgr::dispatchClose(FILTER_IRP_CONTEXT* ctx, KsIrp* irp) { ROUTE_ALL(routeClose); }

#undef ROUTE_ALL

// The probe entry has a null file, so entries have to compare by context alone. The lock covers
// the lookup only; the returned pointer is used after it is let go.
KStreamFile* KSandbox::findStreamFileByContext(void* context) {
    if (!context) return nullptr;
    KLockHold hold(fileContextLock_, false);
    KLink* n = fileContexts_.find(KFileContextEntry{context, nullptr});
    return n == fileContexts_.end() ? nullptr : KList<KFileContextEntry>::at(n).file;
}

NTSTATUS KSandbox::registerFileContext(void* context, KStreamFile* file) {
    KLockHold hold(fileContextLock_, true);
    // Check and append share one exclusive hold, so two callers cannot both register the same
    // context. The earlier entry stays and the later caller gets DEVICE_BUSY.
    if (fileContexts_.find(KFileContextEntry{context, nullptr}) != fileContexts_.end()) return kst::DEVICE_BUSY;
    return fileContexts_.append(KFileContextEntry{context, file});
}

void KSandbox::unregisterFileContext(void* context) {
    KLockHold hold(fileContextLock_, true);
    KLink* n = fileContexts_.find(KFileContextEntry{context, nullptr});
    if (n != fileContexts_.end()) fileContexts_.erase(n);
}

// Searches by path because the file system sets a file object's context only while it handles the
// create. The result says that the file was found, not that the request was completed: if onCreate
// declines, notHandled tells the caller so.
bool KSandbox::routeCreate(FILTER_IRP_CONTEXT* ctx, KsIrp* irp, const KString& fullName) {
    KStreamFile* f = findStreamFileByPath(ctx->device, fullName);
    if (!f) return false;
    if (!f->onCreate(ctx, irp)) ctx->notHandled = true;
    return true;
}

#define ROUTE_ONE(handler)                                                \
    KStreamFile* f = findStreamFileByContext(ks::foFsContext(ctx->file)); \
    if (!f) return false;                                                 \
    if (!f->handler(ctx, irp)) ctx->notHandled = true;                    \
    return true

// File objects opened on the same stream share one FsContext, so a single registration serves all
// its opens. A file object with a null or unregistered context is not claimed, and the next
// sandbox is asked.
bool KSandbox::routeRead(FILTER_IRP_CONTEXT* ctx, KsIrp* irp) { ROUTE_ONE(onRead); }
bool KSandbox::routeWrite(FILTER_IRP_CONTEXT* ctx, KsIrp* irp) { ROUTE_ONE(onWrite); }
bool KSandbox::routeQueryInformation(FILTER_IRP_CONTEXT* ctx, KsIrp* irp) { ROUTE_ONE(onQueryInformation); }
bool KSandbox::routeSetInformation(FILTER_IRP_CONTEXT* ctx, KsIrp* irp) { ROUTE_ONE(onSetInformation); }
bool KSandbox::routeClose(FILTER_IRP_CONTEXT* ctx, KsIrp* irp) { ROUTE_ONE(onClose); }

#undef ROUTE_ONE
