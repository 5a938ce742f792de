/*
 * Merges the listings of the real folder and the sandboxes' copies into one directory listing per
 * file object. onDirectoryControl resolves the folder's name, and queryMergedDirectory finds or
 * builds the state for the file object, with one open folder per copy. KDirMergeState::query reads
 * the copies one after another and passes each batch through filterDirectoryEntries, which removes
 * names that an exhausted copy has already given. Listed records are reference counted, one for
 * the list and one per running query, so they are let go through kReleaseDirMergeRecord.
 */
#include "file_dirmerge.h"

#include "file_create.h"
#include "file_trees.h"
#include "kdriver.h"

namespace {

// Byte offsets inside one record of an information class. The last record has no next offset to
// measure it by, so allowance plus the name's length is taken as its size. Where sizes is set,
// file sizes stand at 40 and 48 and the attributes at 56.
struct Layout {
    uint32_t nameLengthAt, nameAt, allowance;
    bool sizes;
};

bool layoutOf(uint32_t cls, Layout* out) {
    switch (cls) {
    case 1:
        *out = {60, 64, 88, true};
        return true;
    case 2:
        *out = {60, 68, 88, true};
        return true;
    case 3:
        *out = {60, 94, 112, true};
        return true;
    case 12:
        *out = {8, 12, 32, false};
        return true;
    case 37:
        *out = {60, 104, 128, true};
        return true;
    case 38:
        *out = {60, 80, 104, true};
        return true;
    default:
        return false;
    }
}

bool isEnd(NTSTATUS s) { return s == kStatusNoSuchFile || s == kStatusNoMoreFiles; }

bool bitSet(const KDirMergeEntry* e, uint32_t h) { return (e->bitmap[h / 8] >> (h % 8)) & 1; }

}  // namespace

// Adds each byte after moving h up four bits, folds the top nibble back into bits 4 to 7, and at
// the end sums the four bytes of h. Only ASCII letters are folded to upper case: "a" (61 00) and
// "A" (41 00) both give 0x41, then 0x410, and land in bucket 0x10 + 0x04 = 20.
uint32_t nameHash(const uint8_t* bytes, uint32_t length) {
    uint32_t h = 0;
    for (uint32_t i = 0; i < length; ++i) {
        int32_t c = int8_t(bytes[i]);
        if (c >= 97 && c <= 122) c -= 32;
        h = (h << 4) + uint32_t(c);
        uint32_t g = h & 0xF0000000u;
        if (g) h = h ^ (g >> 24) ^ g;
    }
    return ((h & 0xFF) + ((h >> 8) & 0xFF) + ((h >> 16) & 0xFF) + (h >> 24)) % 256;
}

KDirMergeState::~KDirMergeState() {
    for (KLink* n = directories.begin(); n != directories.end(); n = directories.erase(n)) {
        KDirMergeEntry* e = KList<KDirMergeEntry*>::at(n);
        if (e->file) ks::foDereference(e->file);
        if (e->handle) ks::handleClose(e->handle);
        kDelete(e);
    }
    pattern.free();
}

// Takes over handle and file in every case: on failure both are released here, so the caller must
// not close them again.
NTSTATUS KDirMergeState::addDirectory(uint64_t entryOwner, KsFilterDevice* device, KsHandle handle,
                                      KsFileObject* file) {
    KDirMergeEntry* e = kNew<KDirMergeEntry>(KPool::Paged);
    NTSTATUS s = e ? directories.append(e) : kst::INSUFFICIENT_RESOURCES;
    if (!ntSuccess(s)) {
        kDelete(e);
        ks::foDereference(file);
        ks::handleClose(handle);
        return s;
    }
    e->owner = entryOwner;
    e->device = device;
    e->handle = handle;
    e->file = file;
    e->done = false;
    kZero(e->bitmap, sizeof e->bitmap);
    return kst::SUCCESS;
}

// Works in two passes. The first checks the offsets and marks repeats without moving anything; the
// second walks the same chain, so it needs no bounds checks of its own, corrects sizes and packs
// the kept records together. A class unknown to layoutOf gives -1, and queryOne then hands the
// batch on unfiltered.
int filterDirectoryEntries(KDirMergeState* state, KDirMergeEntry* entry, uint32_t cls, uint8_t* b, uint32_t length) {
    Layout l;
    if (!layoutOf(cls, &l)) return -1;
    bool anyDone = false;
    for (KLink* n = state->directories.begin(); n != state->directories.end(); n = n->next) {
        KDirMergeEntry* e = KList<KDirMergeEntry*>::at(n);
        if (e->done && e->file) anyDone = true;
    }
    // First pass: mark the names an earlier copy already gave.
    for (uint32_t at = 0;;) {
        // The 64-bit sums keep a huge offset or name length from wrapping past the check. With
        // class 1 and a length of 100, a record at 32 passes here (96) but may carry a name of at
        // most 4 bytes.
        if (uint64_t(at) + l.nameAt > length) return -1;
        uint32_t nameBytes = kReadLe32(b + at + l.nameLengthAt);
        if ((nameBytes & 1) || uint64_t(at) + l.nameAt + nameBytes > length) return -1;
        KString name;
        name.initOver(reinterpret_cast<wchar_t*>(b + at + l.nameAt), nameBytes);
        bool drop = false;
        if (isDotName(name) || isDotDotName(name)) {
            drop = anyDone;
        } else {
            uint32_t h = nameHash(b + at + l.nameAt, nameBytes);
            for (KLink* n = state->directories.begin(); !drop && n != state->directories.end(); n = n->next) {
                KDirMergeEntry* e = KList<KDirMergeEntry*>::at(n);
                // The bitmap is a cheap filter: a clear bit rules the copy out, while a set bit
                // may come from another name in the same bucket, so fileExists settles it. The
                // copy being read is not done yet and so is not compared with itself.
                if (e->done && e->file && bitSet(e, h) && fileExists(e->handle, name, e->device)) drop = true;
            }
            entry->bitmap[h / 8] = uint8_t(entry->bitmap[h / 8] | (1u << (h % 8)));
        }
        // Moves the length into the upper half, so the low 16 bits are zero and the second pass
        // sees a dropped record: 24 (0x18) becomes 0x180000. The next offset stays intact, so the
        // chain can still be walked.
        if (drop) kWriteLe32(b + at + l.nameLengthAt, nameBytes << 16);
        uint32_t next = kReadLe32(b + at);
        if (!next) break;
        if (uint64_t(at) + next > length) return -1;
        at += next;
    }
    // Second pass: sizes of streamed files in a sandbox's copy, then close the gaps.
    KString folder;
    folder.init();
    bool folderKnown = false;
    if (entry->owner && l.sizes && entry->file) {
        KString fn;
        ks::foName(entry->file, &fn);
        folderKnown =
            fn.length && ntSuccess(folder.append(fn, KPool::Paged, true)) &&
            (isSeparator(fn.buffer[fn.chars() - 1]) || ntSuccess(folder.append(L"\\", 2, KPool::Paged, true)));
    }
    uint16_t folderLength = folder.length;
    int kept = 0;
    uint32_t write = 0, lastKept = 0xFFFFFFFF;
    for (uint32_t at = 0;;) {
        uint32_t next = kReadLe32(b + at);
        uint32_t nameField = kReadLe32(b + at + l.nameLengthAt);
        if (nameField & 0xFFFF) {
            uint32_t nameBytes = nameField;
            if (folderKnown && !(kReadLe32(b + at + 56) & ks::kAttributeDirectory)) {
                folder.length = folderLength;
                KStreamSizes sz;
                if (ntSuccess(folder.append(reinterpret_cast<wchar_t*>(b + at + l.nameAt), int32_t(nameBytes),
                                            KPool::Paged, true)) &&
                    g_driver.sandboxMgr->sandboxDirectoryEntry(reinterpret_cast<KSandbox*>(uintptr_t(entry->owner)),
                                                               entry->device, folder, &sz)) {
                    kWriteLe64(b + at + 40, sz.endOfFile);
                    kWriteLe64(b + at + 48, sz.allocation);
                }
            }
            // The distance to the next record is taken whole, padding included. The last record
            // has none: with class 1 and a 10-byte name it gets 88 + 10 = 98 bytes, cut to what is
            // left of the buffer.
            uint32_t size = next;
            if (!next) {
                size = l.allowance + nameBytes;
                if (uint64_t(at) + size > length) size = length - at;
            }
            // The move may overwrite this record's header, which is why next was read beforehand.
            // Copying from the lowest byte up suits the overlap, as write never lies beyond at.
            if (write != at) {
                uint8_t* dst = b + write;
                const uint8_t* src = b + at;
                for (uint32_t i = 0; i < size; ++i) dst[i] = src[i];  // moves down only
            }
            kWriteLe32(b + write, size);
            lastKept = write;
            write += size;
            ++kept;
        }
        if (!next) break;
        at += next;
    }
    folder.free();
    // The last kept record was given a nonzero next offset above; zero ends the chain there, also
    // when the records after it were dropped.
    if (lastKept != 0xFFFFFFFF) kWriteLe32(b + lastKept, 0);
    return kept;
}

// Reads on from one copy until a batch has a name left, the copy ends or fails, or no bytes come
// back.
NTSTATUS KDirMergeState::queryOne(KDirMergeEntry* entry, uint32_t cls, uint8_t* buffer, uint32_t length, bool restart,
                                  bool single, uint32_t* information) {
    for (;;) {
        *information = 0;
        NTSTATUS s = ks::sendQueryDirectory(entry->device, entry->file, cls, buffer, length, restart, single,
                                            pattern.length ? &pattern : nullptr, information);
        if (!ntSuccess(s) || *information == 0) return s;
        int kept = filterDirectoryEntries(this, entry, cls, buffer, length);
        if (kept != 0) return s;
        // Every name of the batch was a repeat: the next batch, without going back to the start.
        restart = false;
    }
}

// Serves one request, if need be from several copies: a copy that ends is marked done and the next
// is tried at once. Any other status, success or error, finishes the request and leaves that copy
// to be continued by the next one.
void KDirMergeState::query(FILTER_IRP_CONTEXT* ctx, KsIrp* irp) {
    ks::IrpInfo info;
    ks::irpInfo(irp, &info);
    if (!ks::irpHasBuffer(irp)) {
        completeHandled(ctx, irp, kst::ACCESS_DENIED, 0);
        return;
    }
    bool restart = info.stackFlags & ks::kSlRestartScan, single = info.stackFlags & ks::kSlReturnSingleEntry;
    // The pattern stays in the state, so later requests that bring none still use it. It is copied
    // before the old one is freed, so a failed allocation leaves the old pattern in place.
    if (info.hasPattern && info.pattern.length) {
        KString copy;
        copy.init();
        if (!ntSuccess(copy.append(info.pattern, KPool::Paged, false))) {
            completeHandled(ctx, irp, kst::ACCESS_DENIED, 0);
            return;
        }
        pattern.free();
        pattern = copy;
    }
    if (!info.length) {
        completeHandled(ctx, irp, kStatusInfoLengthMismatch, 0);
        return;
    }
    // The copies fill a buffer of ours; the caller's sees only the finished batch.
    uint8_t* buffer = static_cast<uint8_t*>(ks::poolAlloc(KPool::NonPaged, info.length, 0));
    if (!buffer) {
        completeHandled(ctx, irp, kst::INSUFFICIENT_RESOURCES, 0);
        return;
    }
    NTSTATUS answer = kst::ACCESS_DENIED;
    uint32_t bytes = 0;
    bool queried = false, finished = false;
    auto run = [&](KDirMergeEntry* e) {
        if (e->done || !e->file) return;
        queried = true;
        answer = queryOne(e, info.infoClass, buffer, info.length, restart, single, &bytes);
        if (ntSuccess(answer) && bytes) returnedSomething = true;
        if (!isEnd(answer))
            finished = true;
        else
            e->done = true;
    };
    auto first = [&](uint64_t who) -> KDirMergeEntry* {
        for (KLink* n = directories.begin(); n != directories.end(); n = n->next)
            if (KList<KDirMergeEntry*>::at(n)->owner == who) return KList<KDirMergeEntry*>::at(n);
        return nullptr;
    };
    // owner is 0 when the caller has no sandbox or the folder is excluded for it; the real folder
    // then comes first and the sandboxes' copies follow in list order.
    if (owner)
        if (KDirMergeEntry* e = first(owner)) run(e);
    if (!finished)
        if (KDirMergeEntry* e = first(0)) run(e);
    for (KLink* n = directories.begin(); !finished && n != directories.end(); n = n->next) {
        KDirMergeEntry* e = KList<KDirMergeEntry*>::at(n);
        if (e->owner != owner && e->owner != 0) run(e);
    }
    if (!queried) {
        // Every copy has ended: the listing's end again, not a refusal.
        answer = kStatusNoSuchFile;
        bytes = 0;
    }
    // A later copy in which nothing matches may answer "no such file", which would tell the caller
    // that the whole listing was empty although earlier copies gave names.
    if (returnedSomething && answer == kStatusNoSuchFile) answer = kStatusNoMoreFiles;
    if (!isEnd(answer) && bytes && !ks::irpCopyOut(irp, 0, buffer, bytes)) {
        answer = kst::ACCESS_DENIED;
        bytes = 0;
    }
    if (isEnd(answer)) bytes = 0;
    ks::poolFree(buffer, 0);
    completeHandled(ctx, irp, answer, bytes);
}

// --- the manager's side ---------------------------------------------------------------------------------

bool KSandboxMgr::onDirectoryControl(FILTER_IRP_CONTEXT* ctx, KsIrp* irp) {
    ks::IrpInfo info;
    ks::irpInfo(irp, &info);
    if (info.minor != ks::kMnQueryDirectory) return false;
    KString full, mapped;
    bool allocated = false;
    if (!buildFullName(ctx->file, &full, &allocated)) return false;
    KLockHold hold(lock_, false);
    bool isMapped = mapAlternateSpelling(ctx->device, full, &mapped);
    bool handled = queryMergedDirectory(ctx, irp, isMapped ? mapped : full);
    if (isMapped) mapped.free();
    if (allocated) full.free();
    return handled;
}

bool KSandboxMgr::queryMergedDirectory(FILTER_IRP_CONTEXT* ctx, KsIrp* irp, const KString& fullName) {
    ks::IrpInfo info;
    ks::irpInfo(irp, &info);
    // A restarted scan discards the old state with its done flags, bitmaps and pattern, and also a
    // marker for an unmerged listing, so the copies are looked up and opened afresh.
    if (info.stackFlags & ks::kSlRestartScan) dropDirMergeState(ctx->file);
    KDirMergeState* state = nullptr;
    KDirMergeRecord* held = nullptr;
    dirMergeStates_.lockShared();
    for (KLink* n = dirMergeStates_.list.begin(); n != dirMergeStates_.list.end(); n = n->next) {
        auto* r = static_cast<KDirMergeRecord*>(KList<void*>::at(n));
        if (r->file == ctx->file) {
            held = r;
            state = r->state;
            // Counted while the list is still locked: erasing a record takes the exclusive lock,
            // so the list's reference cannot be given up before ours is taken.
            if (state) __atomic_add_fetch(&r->refs, 1, __ATOMIC_SEQ_CST);
            break;
        }
    }
    dirMergeStates_.unlock();
    if (held && !state) return false;
    if (!held) {
        KsFilterDevice* device = ctx->device;
        KString path;
        bool allocated = false;
        if (!targetToSource(ctx->device, fullName, &device, &path, &allocated)) {
            path = fullName;
            device = ctx->device;
        }
        bool built = buildDirMergeState(device, path, &state);
        KSandbox* caller = built ? sandboxOfProcess(ctx->processId) : nullptr;
        if (caller && caller->isFileExcluded(device, path)) caller = nullptr;
        if (allocated) path.free();
        if (!built || state->directories.empty()) {
            kDelete(state);
            markUnmerged(ctx->file);
            return false;
        }
        state->owner = uint64_t(uintptr_t(caller));
        KDirMergeRecord* r = kNew<KDirMergeRecord>(KPool::Paged);
        NTSTATUS s = kst::INSUFFICIENT_RESOURCES;
        if (r) {
            r->file = ctx->file;
            r->state = state;
            r->refs = 2;
            dirMergeStates_.lockExclusive();
            s = dirMergeStates_.list.append(r);
            dirMergeStates_.unlock();
        }
        if (!ntSuccess(s)) {
            kDelete(r);
            kDelete(state);
            return false;
        }
        held = r;
    }
    state->query(ctx, irp);
    kReleaseDirMergeRecord(held);
    return true;
}

void kReleaseDirMergeRecord(KDirMergeRecord* r) {
    if (__atomic_sub_fetch(&r->refs, 1, __ATOMIC_SEQ_CST) != 0) return;
    // Destroyed outside the list's lock: closing a copy's folder comes back through the filter's close.
    kDelete(r->state);
    kDelete(r);
}

// The first rule whose target folder holds path decides. When no rule matches, the result is still
// true, with the device and path unchanged and allocated false, so the caller must not free
// outPath.
bool KSandboxMgr::targetToSource(KsFilterDevice* device, const KString& path, KsFilterDevice** outDevice,
                                 KString* outPath, bool* allocated) {
    *allocated = false;
    for (KLink* n = sandboxes_.begin(); n != sandboxes_.end(); n = n->next) {
        KSandbox* sb = KList<KSandbox*>::at(n);
        for (KLink* r = sb->fileRules().begin(); r != sb->fileRules().end(); r = r->next) {
            KFileRule* rule = KList<KFileRule*>::at(r);
            if (rule->targetVolume != device) continue;
            KString folder = kStringTail(rule->target, 6);
            if (!folder.length || !pathIsUnder(path, folder)) continue;
            uint32_t skip = folder.chars();
            if (isSeparator(folder.buffer[skip - 1])) --skip;
            KString rest = kStringTail(path, skip);
            if (!ntSuccess(kConcat(outPath, kStringTail(rule->source, 6), rest))) return false;
            *outDevice = rule->sourceVolume;
            *allocated = true;
            return true;
        }
    }
    *outDevice = device;
    *outPath = path;
    return true;
}

// Opens the real folder as owner 0, then the same subfolder in each rule target. A copy that
// cannot be opened is left out, while a failed addDirectory gives up the whole state. The state
// may come out empty, which the caller has to check.
bool KSandboxMgr::buildDirMergeState(KsFilterDevice* device, const KString& path, KDirMergeState** out) {
    *out = nullptr;
    KFileRuleTree *root = nullptr, *node = nullptr;
    if (!ntSuccess(findRuleNode(device, path, &root, &node))) return false;
    KDirMergeState* state = kNew<KDirMergeState>(KPool::Paged);
    if (!state) return false;
    KString name;
    if (ntSuccess(kConcat(&name, root->name(), path))) {
        KsHandle h = nullptr;
        KsFileObject* fo = nullptr;
        bool opened = ntSuccess(openDirectoryBelowFilter(name, &h, &fo, device));
        name.free();
        if (opened && !ntSuccess(state->addDirectory(0, device, h, fo))) {
            kDelete(state);
            return false;
        }
    }
    KString below = kStringTail(path, node->path().chars());
    for (KLink* n = node->entries().begin(); n != node->entries().end(); n = n->next) {
        KFileRuleEntry& e = KList<KFileRuleEntry>::at(n);
        if (!ntSuccess(kConcat(&name, e.target, below))) continue;
        KsHandle h = nullptr;
        KsFileObject* fo = nullptr;
        bool opened = ntSuccess(openDirectoryBelowFilter(name, &h, &fo, e.targetVolume));
        name.free();
        if (!opened) continue;
        if (!ntSuccess(state->addDirectory(uint64_t(uintptr_t(e.sandbox)), e.targetVolume, h, fo))) {
            kDelete(state);
            return false;
        }
    }
    *out = state;
    return true;
}

// Repeats until no record names fo: lookup and append in queryMergedDirectory are separate holds
// of the lock, so one file object can have more than one record.
void KSandboxMgr::dropDirMergeState(KsFileObject* fo) {
    for (;;) {
        KDirMergeRecord* r = nullptr;
        dirMergeStates_.lockExclusive();
        for (KLink* n = dirMergeStates_.list.begin(); n != dirMergeStates_.list.end(); n = n->next) {
            auto* rec = static_cast<KDirMergeRecord*>(KList<void*>::at(n));
            if (rec->file == fo) {
                r = rec;
                dirMergeStates_.list.erase(n);
                break;
            }
        }
        dirMergeStates_.unlock();
        if (!r) return;
        kReleaseDirMergeRecord(r);
    }
}

// A record without a state sends later queries of this file object straight down instead of
// building again. If it cannot be stored, the next query simply tries once more. The only
// reference is the list's.
void KSandboxMgr::markUnmerged(KsFileObject* fo) {
    KDirMergeRecord* r = kNew<KDirMergeRecord>(KPool::Paged);
    if (!r) return;
    r->file = fo;
    r->state = nullptr;
    r->refs = 1;
    dirMergeStates_.lockExclusive();
    NTSTATUS s = dirMergeStates_.list.append(r);
    dirMergeStates_.unlock();
    if (!ntSuccess(s)) kDelete(r);
}

// Unlinks one record per turn, so the lock is free while a state is destroyed. A query still
// running keeps its state alive through its own reference.
void KSandboxMgr::dropAllDirMergeStates() {
    for (;;) {
        KDirMergeRecord* r = nullptr;
        dirMergeStates_.lockExclusive();
        if (!dirMergeStates_.list.empty()) {
            r = static_cast<KDirMergeRecord*>(KList<void*>::at(dirMergeStates_.list.begin()));
            dirMergeStates_.list.erase(dirMergeStates_.list.begin());
        }
        dirMergeStates_.unlock();
        if (!r) return;
        kReleaseDirMergeRecord(r);
    }
}
