/*
 * Keeps the state of one sandbox: its rules, streamed files, member lists and the queues the
 * service empties. init() copies the caller's 32-bit structures into kernel memory, builds the
 * rules and then restores the block counts from the cache state file, or recounts them from the
 * containers. A streamed file is owned by its file rule and found by path through that rule, while
 * streamFiles_ points at the same object by id, so the two tables must change together. teardown()
 * saves the counts first and releases the rest afterwards; it also cleans up after a failed init()
 * and can run more than once.
 */
#include "ksandbox.h"

#include "kdriver.h"
#include "klib/kfile.h"
#include "kstreamfile.h"
#include "file_create.h"

namespace {

// isSpecial() compares the sandbox id with this value; in such a sandbox, children of plain
// members join as well.
const uint8_t kSpecialId[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
const wchar_t kCacheStateName[] = L"\\cache_state.dat";

void decodeRuleList(const uint8_t* b, KRuleList* out) {
    // The last two fields are addresses in the calling process, kept as 32-bit numbers and reached
    // only through the user-read helpers.
    out->ruleCount = kReadLe32(b);
    out->exclusionCount = kReadLe32(b + 4);
    out->rules = kReadLe32(b + 8);
    out->exclusions = kReadLe32(b + 12);
}

// "\??\" + text, exact size.
NTSTATUS prefixed(const wchar_t* prefix, const KString& text, KPool pool, KString* out) {
    // A failed append frees whatever was built, so the caller gets either the whole string or
    // nothing to clean up.
    out->init();
    NTSTATUS s = out->append(prefix, -1, pool, false);
    if (ntSuccess(s)) s = out->append(text, pool, false);
    if (!ntSuccess(s)) out->free();
    return s;
}

bool isDrivePathString(const KString& s) { return isDrivePath(s.buffer, s.chars()); }

// The volume-relative part of a "\??\X:..." string.
KString belowVolume(const KString& s) { return kStringTail(s, 6); }

// `path` lies under `folder` with at least a separator and one more character after it.
bool strictlyUnder(const KString& path, const KString& folder) {
    uint32_t f = folder.chars();
    // A trailing separator is not counted, so "\App" and "\App\" both give 4. The path then needs
    // 6 characters: "\App\x" passes, while "\App\" with 5 does not.
    if (f && isSeparator(folder.buffer[f - 1])) --f;
    return path.chars() >= f + 2 && pathIsUnder(path, folder);
}

// The path of exclusion `index` of an array of EXCLUSION_INFO pointers; `skipped` when the entry
// or its path pointer is null.
NTSTATUS readExclusion(uint32_t array, uint32_t index, KString* out, bool* skipped);

}  // namespace

bool kReadUserU32(uint32_t address, uint32_t* out) {
    uint8_t b[4];
    // Address 0 counts as a failed read, and *out keeps its old value on failure, so callers must
    // test the result before using it.
    if (!address || !ks::userRead(address, b, 4)) return false;
    *out = kReadLe32(b);
    return true;
}

NTSTATUS kCopyUserString(uint32_t address, KString* out, KPool pool) {
    // Set up before anything can fail, so the caller may free out whatever this returns.
    out->init();
    uint32_t chars = 0;
    for (;; ++chars) {
        uint16_t c;
        // The longest accepted string has 0x7FFE characters, which is 65532 bytes and still fits
        // the 16-bit length fields. A string with no terminator within that range is refused.
        if (chars >= 0x7FFF || !ks::userRead(address + chars * 2, &c, 2)) return kst::INVALID_PARAMETER;
        if (!c) break;
    }
    // An empty string is a success with no buffer; callers that need text have to check the length
    // themselves.
    if (!chars) return kst::SUCCESS;
    wchar_t* buffer = static_cast<wchar_t*>(ks::poolAlloc(pool, chars * 2, kTagUstr));
    if (!buffer) return kst::INSUFFICIENT_RESOURCES;
    // Read again in one piece: the caller may have changed it meanwhile, and only this copy counts.
    if (!ks::userRead(address, buffer, chars * 2)) {
        ks::poolFree(buffer, kTagUstr);
        return kst::INVALID_PARAMETER;
    }
    // From here the caller owns the buffer. It holds no terminator, so users must go by length,
    // which counts bytes.
    out->buffer = buffer;
    out->length = out->capacity = uint16_t(chars * 2);
    return kst::SUCCESS;
}

namespace {

NTSTATUS readExclusion(uint32_t array, uint32_t index, KString* out, bool* skipped) {
    out->init();
    *skipped = true;
    // Two reads lead to the text: the array slot gives the record's address, and the record's
    // first field gives the path's address. A null at either step skips the entry, while an
    // unreadable address fails the whole list.
    uint32_t record, path;
    if (!kReadUserU32(array + 4 * index, &record)) return kst::INVALID_PARAMETER;
    if (!record) return kst::SUCCESS;
    if (!kReadUserU32(record, &path)) return kst::INVALID_PARAMETER;
    if (!path) return kst::SUCCESS;
    *skipped = false;
    return kCopyUserString(path, out, KPool::Paged);
}

}  // namespace

void decodeCreateInfo(const uint8_t* b, KCreateInfo* out) {
    // The fields reach up to offset 80, so the caller must supply at least that many bytes. The
    // four bytes at offset 20 are not used.
    kCopy(out->id, b, 16);
    out->noRedirect = kReadLe32(b + 16);
    out->teardownEvent = kReadLe32(b + 24);
    out->notifyEvent = kReadLe32(b + 28);
    decodeRuleList(b + 32, &out->fileRules);
    decodeRuleList(b + 48, &out->registryRules);
    for (int i = 0; i < 4; ++i) out->paths[i] = kReadLe32(b + 64 + 4 * i);
}

KFileRule::~KFileRule() {
    // Each key is the file's own name: unlink it from the map before the file goes.
    while (auto* p = files.element(0)) {
        // Element 0 is taken until the map is empty, so removals cannot make the loop miss an
        // entry by shifting indexes.
        KStreamFile* f = p->value;
        files.remove(f->name());
        f->teardown();
        kDelete(f);
    }
    files.destroy();
    source.free();
    alternate.free();
    target.free();
}

KSandbox::KSandbox()
    : teardownEvent_(nullptr),
      notifyEvent_(nullptr),
      clusterSize_(4096),
      singles_(KPool::NonPaged),
      follows_(KPool::NonPaged),
      fileRules_(KPool::Paged),
      fileExclusions_(KPool::Paged),
      regRules_(KPool::Paged),
      regExclusions_(KPool::Paged),
      blockRequests_(KPool::NonPaged),
      processEvents_(KPool::NonPaged),
      modifiedFiles_(KPool::NonPaged),
      initialised_(false),
      noRedirect_(false),
      handleId_(kNextSandboxHandleId()) {
    kZero(id_, sizeof id_);
    // The strings start out empty so that teardown() can free them even when init() stops at its
    // first check.
    userKeyName_.init();
    protectedFolder_.init();
    storeFolder_.init();
    registryRoot_.init();
}

KSandbox::~KSandbox() {
    // teardown() comes first because it still reads streamFiles_ to save the block counts. The
    // modified-file list is left alone by teardown() and goes only here.
    teardown();
    streamFiles_.destroy();
    modifiedFiles_.clearLocked();
}

bool KSandbox::isSpecial() const { return sameId(kSpecialId); }

bool KSandbox::sameId(const uint8_t other[16]) const {
    for (int i = 0; i < 16; ++i)
        if (id_[i] != other[i]) return false;
    return true;
}

NTSTATUS KSandbox::init(const KCreateInfo& info) {
    // The constructor cannot report a lock it failed to allocate, so this is checked before any
    // member is used.
    if (memberLock_.missing() || blockRequests_.lockMissing() || processEvents_.lockMissing() ||
        modifiedFiles_.lockMissing() || waitLock_.missing() || fileContextLock_.missing())
        return kst::INSUFFICIENT_RESOURCES;
    if (!ntSuccess(streamFiles_.init(KPool::NonPaged))) return kst::INSUFFICIENT_RESOURCES;
    for (int i = 0; i < 4; ++i)
        if (!info.paths[i]) return kst::INVALID_PARAMETER;
    kCopy(id_, info.id, 16);
    noRedirect_ = info.noRedirect != 0;

    // Both references are kept until teardown(), which also releases the first one when the second
    // cannot be obtained.
    NTSTATUS s = ks::referenceUserEvent(info.teardownEvent, &teardownEvent_);
    if (ntSuccess(s)) s = ks::referenceUserEvent(info.notifyEvent, &notifyEvent_);
    if (!ntSuccess(s)) {
        teardown();
        return s;
    }

    KString text;
    // A failure below can skip the copies but not the text.free() calls, so text has to be valid
    // from the start.
    text.init();
    // After an error the later steps are skipped and s keeps the first failure. The user key name
    // and the registry root must not be empty, and the two folders must be drive paths.
    s = kCopyUserString(info.paths[0], &userKeyName_, KPool::Paged);
    if (ntSuccess(s) && !userKeyName_.length) s = kst::INVALID_PARAMETER;
    if (ntSuccess(s)) s = kCopyUserString(info.paths[1], &text, KPool::Paged);
    if (ntSuccess(s)) {
        if (!isDrivePathString(text))
            s = kst::INVALID_PARAMETER;
        else
            s = protectedFolder_.append(kStringTail(text, 2), KPool::Paged, false);
    }
    text.free();
    if (ntSuccess(s)) s = kCopyUserString(info.paths[2], &text, KPool::Paged);
    if (ntSuccess(s))
        s = isDrivePathString(text) ? prefixed(L"\\??\\", text, KPool::Paged, &storeFolder_) : kst::INVALID_PARAMETER;
    text.free();
    if (ntSuccess(s)) s = kCopyUserString(info.paths[3], &text, KPool::Paged);
    if (ntSuccess(s))
        s = text.length ? prefixed(L"\\REGISTRY\\USER\\", text, KPool::Paged, &registryRoot_) : kst::INVALID_PARAMETER;
    text.free();

    if (ntSuccess(s)) s = parseFileRules(info.fileRules);
    if (ntSuccess(s)) s = parseRegistryRules(info.registryRules);
    if (!ntSuccess(s)) {
        // initialised_ is still false here, so teardown() releases what was built without writing
        // a half-filled table over the saved cache state.
        teardown();
        return s;
    }
    measureClusterSize();
    // Must follow the rules, because saved records are matched to streamed files by id, and the
    // store folder, because the state file lies in it. Without a usable state file the containers
    // are consulted instead.
    if (!ntSuccess(loadCacheState())) recountBlocks();
    initialised_ = true;
    return kst::SUCCESS;
}

void KSandbox::measureClusterSize() {
    uint32_t bytes = 0;
    // A failed query or a size of 0 leaves the 4096 set by the constructor.
    if (ntSuccess(ks::queryClusterSize(storeFolder_, &bytes)) && bytes) clusterSize_ = bytes;
}

NTSTATUS KSandbox::parseFileRules(const KRuleList& list) {
    // A count without an array is refused, but an empty list may have a null address.
    if ((list.ruleCount && !list.rules) || (list.exclusionCount && !list.exclusions)) return kst::INVALID_PARAMETER;
    for (uint32_t i = 0; i < list.ruleCount; ++i) {
        uint32_t record;
        if (!kReadUserU32(list.rules + 4 * i, &record)) return kst::INVALID_PARAMETER;
        if (!record) continue;
        // Rules added before a failure stay in fileRules_; init() answers the error with
        // teardown(), which frees them.
        NTSTATUS s = parseFileRule(record);
        if (!ntSuccess(s)) return s;
    }
    for (uint32_t i = 0; i < list.exclusionCount; ++i) {
        KString text;
        bool skipped;
        NTSTATUS s = readExclusion(list.exclusions, i, &text, &skipped);
        if (ntSuccess(s) && skipped) continue;
        if (ntSuccess(s) && !isDrivePathString(text)) s = kst::INVALID_PARAMETER;
        KFileExclusion ex{{0, 0, nullptr}, nullptr};
        // The letter picks the volume device that isFileExcluded compares, so the folder text
        // alone is not enough for a match.
        if (ntSuccess(s)) s = g_driver.deviceMgr->attachVolumeByLetter(text.buffer[0], &ex.device);
        if (ntSuccess(s)) s = prefixed(L"\\??\\", text, KPool::Paged, &ex.folder);
        text.free();
        if (ntSuccess(s)) {
            // The list takes over the folder buffer when the append succeeds; until then it must
            // be freed here.
            s = fileExclusions_.append(ex);
            if (!ntSuccess(s)) ex.folder.free();
        }
        if (!ntSuccess(s)) return s;
    }
    return kst::SUCCESS;
}

NTSTATUS KSandbox::parseFileRule(uint32_t address) {
    uint8_t r[24];
    // The record is captured once, so the checks and the later uses see the same values even if
    // the caller changes its memory.
    if (!ks::userRead(address, r, sizeof r)) return kst::INVALID_PARAMETER;
    uint32_t source = kReadLe32(r), alternate = kReadLe32(r + 4), target = kReadLe32(r + 8);
    if (!source || !target) return kst::SUCCESS;  // skipped

    KString src, alt, tgt;
    // alt and tgt are freed below on every path, yet their copies are skipped after an earlier
    // error and alt is optional, so both need a valid empty state.
    alt.init();
    tgt.init();
    NTSTATUS s = kCopyUserString(source, &src, KPool::Paged);
    if (ntSuccess(s)) s = kCopyUserString(target, &tgt, KPool::Paged);
    if (ntSuccess(s) && alternate) s = kCopyUserString(alternate, &alt, KPool::Paged);
    if (ntSuccess(s) && (!isDrivePathString(src) || !isDrivePathString(tgt) || (alternate && !isDrivePathString(alt))))
        s = kst::INVALID_PARAMETER;

    KFileRule* rule = nullptr;
    if (ntSuccess(s)) {
        rule = kNew<KFileRule>(KPool::Paged);
        if (!rule) s = kst::INSUFFICIENT_RESOURCES;
    }
    if (ntSuccess(s)) s = rule->files.init(KPool::Paged);
    if (ntSuccess(s)) {
        // Both volumes are found by the drive letters of the unprefixed strings, so this has to
        // happen before src and tgt are freed.
        rule->flags = kReadLe32(r + 12);
        s = g_driver.deviceMgr->attachVolumeByLetter(src.buffer[0], &rule->sourceVolume);
    }
    if (ntSuccess(s)) s = g_driver.deviceMgr->attachVolumeByLetter(tgt.buffer[0], &rule->targetVolume);
    if (ntSuccess(s)) s = prefixed(L"\\??\\", src, KPool::Paged, &rule->source);
    if (ntSuccess(s) && alternate) s = prefixed(L"\\??\\", alt, KPool::Paged, &rule->alternate);
    if (ntSuccess(s)) s = prefixed(L"\\??\\", tgt, KPool::Paged, &rule->target);
    src.free();
    alt.free();
    tgt.free();
    if (ntSuccess(s)) s = parseStreamFiles(kReadLe32(r + 16), kReadLe32(r + 20), rule);
    if (ntSuccess(s)) s = fileRules_.append(rule);
    // Until the append succeeds the rule is owned here, and deleting it also deletes its streamed
    // files. streamFiles_ may still point at them, but the error makes init() call teardown(),
    // which clears that table before any id is looked up again.
    if (!ntSuccess(s)) kDelete(rule);
    return s;
}

NTSTATUS KSandbox::parseStreamFiles(uint32_t count, uint32_t array, KFileRule* rule) {
    if (count && !array) return kst::INVALID_PARAMETER;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t address;
        if (!kReadUserU32(array + 4 * i, &address)) return kst::INVALID_PARAMETER;
        if (!address) continue;
        uint8_t r[20];
        if (!ks::userRead(address, r, sizeof r)) return kst::INVALID_PARAMETER;
        uint32_t kind = kReadLe32(r), id = kReadLe32(r + 4), namePtr = kReadLe32(r + 8);
        // Only records of kind 0 with a name become streamed files; others are passed over without
        // an error.
        if (kind != 0 || !namePtr) continue;
        KString name, store;
        store.init();
        NTSTATUS s = kCopyUserString(namePtr, &name, KPool::Paged);
        if (ntSuccess(s)) s = storeName(id, &store);
        if (!ntSuccess(s)) {
            name.free();
            store.free();
            return s;
        }
        // Ids and names are unique in the service's records; a repeat would leave a file in one
        // table only.
        if (findStreamFileById(id) || rule->files.lookup(name, nullptr)) {
            name.free();
            store.free();
            return kst::INVALID_PARAMETER;
        }
        KStreamFile* file = kNew<KStreamFile>(KPool::Paged);
        if (!file) {
            name.free();
            store.free();
            return kst::INSUFFICIENT_RESOURCES;
        }
        uint64_t size = uint64_t(kReadLe32(r + 12)) | uint64_t(kReadLe32(r + 16)) << 32;
        // name and store are no longer freed here after this call, so the KStreamFile has to take
        // charge of them even if its init fails. The size arrives in two halves: low 0 and high 1
        // give 4294967296 bytes.
        s = file->init(&waitLock_, this, name, store, id, size);
        if (ntSuccess(s)) s = rule->files.insert(file->name(), file);
        if (ntSuccess(s)) {
            s = streamFiles_.insert(id, file);
            // The map's key is the file's own name, so the entry must go before the file is
            // deleted below.
            if (!ntSuccess(s)) rule->files.remove(file->name());
        }
        if (!ntSuccess(s)) {
            kDelete(file);
            return s;
        }
    }
    return kst::SUCCESS;
}

NTSTATUS KSandbox::parseRegistryRules(const KRuleList& list) {
    if ((list.ruleCount && !list.rules) || (list.exclusionCount && !list.exclusions)) return kst::INVALID_PARAMETER;
    for (uint32_t i = 0; i < list.ruleCount; ++i) {
        uint32_t record;
        if (!kReadUserU32(list.rules + 4 * i, &record)) return kst::INVALID_PARAMETER;
        if (!record) continue;
        uint8_t r[8];
        if (!ks::userRead(record, r, sizeof r)) return kst::INVALID_PARAMETER;
        if (!kReadLe32(r) || !kReadLe32(r + 4)) continue;
        KRegRule rule;
        // The target copy is skipped when the source copy fails, and the error path frees both
        // strings.
        rule.target.init();
        NTSTATUS s = kCopyUserString(kReadLe32(r), &rule.source, KPool::Paged);
        if (ntSuccess(s)) s = kCopyUserString(kReadLe32(r + 4), &rule.target, KPool::Paged);
        // Both keys need at least 11 characters; a shorter one fails the whole list instead of
        // being skipped.
        if (ntSuccess(s) && (rule.source.chars() <= 10 || rule.target.chars() <= 10)) s = kst::INVALID_PARAMETER;
        if (ntSuccess(s)) s = regRules_.append(rule);
        if (!ntSuccess(s)) {
            rule.source.free();
            rule.target.free();
            return s;
        }
    }
    for (uint32_t i = 0; i < list.exclusionCount; ++i) {
        KString key;
        bool skipped;
        NTSTATUS s = readExclusion(list.exclusions, i, &key, &skipped);
        if (ntSuccess(s) && skipped) continue;
        if (ntSuccess(s) && key.chars() <= 10) s = kst::INVALID_PARAMETER;
        // Key paths are stored as given, with no prefix or volume, so isKeyExcluded compares whole
        // names.
        if (ntSuccess(s)) s = regExclusions_.append(key);
        if (!ntSuccess(s)) {
            key.free();
            return s;
        }
    }
    return kst::SUCCESS;
}

void KSandbox::clearRules() {
    // The streamed files go with their rules; the id table only points at them.
    streamFiles_.clear();
    // The list holds bare pointers, so the rule is deleted explicitly before its node is erased.
    // Deleting a rule also ends its streamed files, which is why the id table was emptied first.
    for (KLink* n = fileRules_.begin(); n != fileRules_.end(); n = fileRules_.erase(n))
        kDelete(KList<KFileRule*>::at(n));
    for (KLink* n = fileExclusions_.begin(); n != fileExclusions_.end(); n = fileExclusions_.erase(n))
        KList<KFileExclusion>::at(n).folder.free();
    for (KLink* n = regRules_.begin(); n != regRules_.end(); n = regRules_.erase(n)) {
        KList<KRegRule>::at(n).source.free();
        KList<KRegRule>::at(n).target.free();
    }
    for (KLink* n = regExclusions_.begin(); n != regExclusions_.end(); n = regExclusions_.erase(n))
        KList<KString>::at(n).free();
}

void KSandbox::teardown() {
    // Saving needs both the store folder and the streamed files, so it precedes all the releases.
    // Clearing the flag keeps a second call, such as the destructor's, from overwriting the state
    // file with an empty table.
    if (initialised_) (void)saveCacheState();
    initialised_ = false;
    if (teardownEvent_) ks::eventDereference(teardownEvent_);
    if (notifyEvent_) ks::eventDereference(notifyEvent_);
    // Null pointers keep a repeated teardown() from dropping the references twice, and make the
    // queue methods skip their signal.
    teardownEvent_ = notifyEvent_ = nullptr;
    userKeyName_.free();
    memberLock_.acquireExclusive();
    singles_.clear();
    follows_.clear();
    memberLock_.release();
    clearRules();
    protectedFolder_.free();
    storeFolder_.free();
    registryRoot_.free();
    blockRequests_.clearLocked();
    processEvents_.clearLocked();
}

// --- cache state ---------------------------------------------------------------------------------

NTSTATUS KSandbox::cacheStatePath(KString* path) {
    // The empty prefix makes this a plain copy, so the file name is appended without altering
    // storeFolder_.
    NTSTATUS s = prefixed(L"", storeFolder_, KPool::Paged, path);
    if (ntSuccess(s)) s = path->append(kCacheStateName, -1, KPool::Paged, false);
    if (!ntSuccess(s)) path->free();
    return s;
}

NTSTATUS KSandbox::saveCacheState() {
    KString path;
    if (!ntSuccess(cacheStatePath(&path))) return kst::UNSUCCESSFUL;
    KFileWriter w(4096);
    NTSTATUS s = w.create(path);
    path.free();
    if (!ntSuccess(s)) return kst::UNSUCCESSFUL;
    // Eight header bytes are followed by eight-byte records of file id and present block count.
    // Three files with cached blocks make 8 + 3 * 8 = 32 bytes.
    const uint8_t header[8] = {'C', 'S', 'T', 'E', 1, 0, 0, 0};
    if (!w.write(header, 8)) return kst::UNSUCCESSFUL;
    for (uint32_t i = 0;; ++i) {
        auto* p = streamFiles_.element(i);
        if (!p) break;
        uint32_t present = p->value->presentBlocks();
        // A file with nothing cached gets no record, so loading leaves its count untouched.
        if (!present) continue;
        uint8_t rec[8];
        kWriteLe32(rec, p->value->id());
        kWriteLe32(rec + 4, present);
        if (!w.write(rec, 8)) return kst::UNSUCCESSFUL;
    }
    // Data may still wait in the writer's buffer, so success depends on this last write too.
    if (!w.flush()) return kst::UNSUCCESSFUL;
    return kst::SUCCESS;
}

NTSTATUS KSandbox::loadCacheState() {
    KString path;
    if (!ntSuccess(cacheStatePath(&path))) return kst::UNSUCCESSFUL;
    KFileReader r(4096);
    NTSTATUS s = r.open(path);
    path.free();
    if (!ntSuccess(s)) return kst::UNSUCCESSFUL;
    uint8_t header[8];
    uint32_t got = 0;
    if (!r.read(header, 8, &got) || got < 8) return kst::UNSUCCESSFUL;
    // Only the first six header bytes are compared; the last two may hold anything. A mismatch
    // returns an error, and init() then recounts from the containers.
    const uint8_t magic[6] = {'C', 'S', 'T', 'E', 1, 0};
    for (int i = 0; i < 6; ++i)
        if (header[i] != magic[i]) return kst::UNSUCCESSFUL;
    uint8_t rec[8];
    // A partial record at the end just stops the loop, and the records read before it still count.
    while (r.read(rec, 8, &got) && got == 8) {
        // The state may name files that the present rules do not have, and such records are
        // ignored.
        KStreamFile* f = findStreamFileById(kReadLe32(rec));
        if (!f) continue;
        // More present blocks than the file has is a damaged record: the container knows.
        uint32_t present = kReadLe32(rec + 4);
        if (present > f->totalBlocks())
            (void)f->ensureContainer();
        else
            f->setRememberedPresentCount(present);
    }
    return kst::SUCCESS;
}

void KSandbox::recountBlocks() {
    // A container that cannot be opened does not stop the others; the result is dropped on
    // purpose, as the count is only bookkeeping at this point.
    for (uint32_t i = 0;; ++i) {
        auto* p = streamFiles_.element(i);
        if (!p) break;
        (void)p->value->ensureContainer();
    }
}

// --- lookups -------------------------------------------------------------------------------------

KStreamFile* KSandbox::findStreamFileById(uint32_t id) {
    KStreamFile* f = nullptr;
    return streamFiles_.lookup(id, &f) ? f : nullptr;
}

KStreamFile* KSandbox::findStreamFileByPath(KsFilterDevice* device, const KString& path) {
    for (KLink* n = fileRules_.begin(); n != fileRules_.end(); n = n->next) {
        KFileRule* rule = KList<KFileRule*>::at(n);
        // A null device matches rules on any volume.
        if (device && rule->targetVolume != device) continue;
        KString folder = belowVolume(rule->target);
        if (!folder.length || !strictlyUnder(path, folder)) continue;
        // Finds where the name inside the folder starts. For folder "\App" and path
        // "\App\bin\x.dll", skip is 4 and the tail from 5 is "bin\x.dll"; a folder stored as
        // "\App\" is cut back to 4 and gives the same result.
        uint32_t skip = folder.chars();
        if (isSeparator(folder.buffer[skip - 1])) --skip;
        KString relative = kStringTail(path, skip + 1);
        KStreamFile* f = nullptr;
        if (hasTilde(relative)) {
            // Short (8.3) components: the long spelling first, then the name as it stands.
            KString expanded;
            if (expandShortNames(rule->target, relative, rule->targetVolume, &expanded)) {
                bool found = rule->files.lookup(expanded, &f);
                expanded.free();
                if (found) return f;
            }
        }
        // The first rule whose folder holds the path settles the answer, so a name missing from
        // its table is not looked for in later rules.
        return rule->files.lookup(relative, &f) ? f : nullptr;
    }
    return nullptr;
}

bool KSandbox::isImageUnderJoinFolder(const KString& image) {
    for (KLink* n = fileRules_.begin(); n != fileRules_.end(); n = n->next) {
        KFileRule* rule = KList<KFileRule*>::at(n);
        if (!rule->joinsByImage()) continue;
        // The image name carries no volume, so only the folder part of the target is compared.
        KString folder = belowVolume(rule->target);
        if (!folder.length) continue;
        return strictlyUnder(image, folder);
    }
    return false;
}

bool KSandbox::isFileExcluded(KsFilterDevice* device, const KString& path) {
    for (KLink* n = fileExclusions_.begin(); n != fileExclusions_.end(); n = n->next) {
        KFileExclusion& ex = KList<KFileExclusion>::at(n);
        if (ex.device == device && pathIsUnder(path, belowVolume(ex.folder))) return true;
    }
    return false;
}

bool KSandbox::isKeyExcluded(const KString& key) {
    for (KLink* n = regExclusions_.begin(); n != regExclusions_.end(); n = n->next)
        if (pathIsUnder(key, KList<KString>::at(n))) return true;
    return false;
}

NTSTATUS KSandbox::storeName(uint32_t id, KString* out) {
    out->init();
    wchar_t hex[9];
    // The upper 24 bits name a folder and the low byte a file in it, so at most 256 files share a
    // folder. Id 0x123405 gives "1234" and then "\05", together "1234\05".
    uint32_t n = kHex32(id >> 8, hex);
    wchar_t tail[4] = {L'\\', 0, 0, 0};
    wchar_t low[9];
    kHex32((id & 0xFF) | 0x100, low);  // "1XY": always two digits after the marker
    tail[1] = low[1];
    tail[2] = low[2];
    NTSTATUS s = out->append(hex, int32_t(n * 2), KPool::Paged, false);
    // The length is in bytes: a separator and two digits make 3 characters, or 6 bytes.
    if (ntSuccess(s)) s = out->append(tail, 6, KPool::Paged, false);
    if (!ntSuccess(s)) out->free();
    return s;
}

// --- queues and totals ------------------------------------------------------------------------------

void KSandbox::queueProcessEvent(uint32_t pid, bool joined) {
    processEvents_.lockExclusive();
    NTSTATUS s = processEvents_.list.append(KProcessEventRecord{pid, uint8_t(joined ? 1 : 0)});
    processEvents_.unlock();
    // Signalled only once the record is in the list and the lock is free, so a woken service finds
    // it there. If the append fails, the event is dropped, as this method has no result to report
    // it with.
    if (ntSuccess(s) && notifyEvent_) ks::eventSet(notifyEvent_);
}

NTSTATUS KSandbox::queueBlockRequest(uint32_t pid, uint32_t tid, uint32_t fileId, uint32_t block) {
    blockRequests_.lockExclusive();
    NTSTATUS s = blockRequests_.list.append(BLOCK_REQUEST{pid, tid, fileId, block});
    blockRequests_.unlock();
    if (ntSuccess(s) && notifyEvent_) ks::eventSet(notifyEvent_);
    // Unlike a process event, a failed request is reported, so the caller knows that nobody has
    // been asked for the block.
    return s;
}

NTSTATUS KSandbox::popBlockRequest(BLOCK_REQUEST* out) {
    KLockHold hold(blockRequests_.lock, true);
    // FILE_INVALID tells the service that the queue is empty, which ends its round of pops.
    if (blockRequests_.list.empty()) return kst::FILE_INVALID;
    *out = KList<BLOCK_REQUEST>::at(blockRequests_.list.begin());
    // The record was copied out first, because erasing takes its node away.
    blockRequests_.list.erase(blockRequests_.list.begin());
    return kst::SUCCESS;
}

NTSTATUS KSandbox::popProcessEvent(PROCESS_EVENT* out) {
    KLockHold hold(processEvents_.lock, true);
    if (processEvents_.list.empty()) return kst::FILE_INVALID;
    // This is a reference into the list node, so both fields must be read before the erase below.
    KProcessEventRecord& e = KList<KProcessEventRecord>::at(processEvents_.list.begin());
    out->processId = e.processId;
    out->joined = e.joined;
    processEvents_.list.erase(processEvents_.list.begin());
    return kst::SUCCESS;
}

NTSTATUS KSandbox::addModifiedFile(uint32_t fileId) {
    KLockHold hold(modifiedFiles_.lock, true);
    // Repeats are not filtered: an id added twice is listed twice.
    return modifiedFiles_.list.append(fileId);
}

NTSTATUS KSandbox::listModifiedFiles(uint8_t* out, uint32_t outLength, uint32_t* written) {
    KLockHold hold(modifiedFiles_.lock, false);
    *written = 0;
    uint32_t count = modifiedFiles_.list.count();
    if (!count) return kst::SUCCESS;
    // Four bytes per id are needed. A buffer that is too small gets nothing written, rather than a
    // shortened list.
    if (outLength / 4 < count) return kst::BUFFER_TOO_SMALL;
    for (KLink* n = modifiedFiles_.list.begin(); n != modifiedFiles_.list.end(); n = n->next)
        kWriteLe32(out + 4 * (*written)++, KList<uint32_t>::at(n));
    return kst::SUCCESS;
}

void KSandbox::getCacheTotals(uint32_t* total, uint32_t* missing) {
    *total = *missing = 0;
    for (uint32_t i = 0;; ++i) {
        auto* p = streamFiles_.element(i);
        if (!p) break;
        uint32_t blocks = p->value->totalBlocks(), present = p->value->presentBlocks();
        *total += blocks;
        // A count above the file's total adds nothing, since the unsigned subtraction would wrap
        // to a huge number. With 10 blocks and 4 present, 6 are added.
        if (present <= blocks) *missing += blocks - present;
    }
}

NTSTATUS KSandbox::getMostIncompleteFile(uint32_t* fileId) {
    uint32_t best = 0;
    bool found = false;
    for (uint32_t i = 0;; ++i) {
        auto* p = streamFiles_.element(i);
        if (!p) break;
        uint32_t blocks = p->value->totalBlocks(), present = p->value->presentBlocks();
        uint32_t missing = present <= blocks ? blocks - present : 0;
        // The strict comparison keeps the earlier file on a tie and never picks a complete one:
        // with 3, 7 and 7 blocks missing, the second file wins. If no file lacks a block, *fileId
        // is not written.
        if (missing > best) {
            best = missing;
            *fileId = p->value->id();
            found = true;
        }
    }
    return found ? kst::SUCCESS : kst::FILE_INVALID;
}
