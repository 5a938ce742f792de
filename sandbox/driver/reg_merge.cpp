// Merged registry views and the calls on a key handle that read through them.
#include "reg_merge.h"

#include "kdriver.h"
#include "ksandbox_mgr.h"
#include "reg_info.h"
#include "reg_primitives.h"

namespace {

// A (process, handle) record of the manager's view list; a null view: the key needs no merge.
struct KRegViewRecord {
    // The pair under which getView finds the record. dropRecords removes it by process, by handle,
    // or by both.
    uint32_t pid;
    uint32_t handle;
    // The record owns one reference to its view, released when dropRecords erases the record.
    KRegMergeView* view;
};

// Version 5.0 has no cached key class, so keyTotals asks it for the full class instead.
bool isWindows2000() { return g_driver.version.major == 5 && g_driver.version.minor == 0; }

// Lengths are compared first, so both loops' indexes stay inside both strings. Only a to z are
// folded; other characters must match exactly.
bool equalsAsciiFold(const KString& a, const KString& b) {
    if (a.length != b.length) return false;
    for (uint32_t i = 0; i < a.chars(); ++i) {
        wchar_t x = a.buffer[i], y = b.buffer[i];
        if (x >= L'a' && x <= L'z') x = wchar_t(x - 32);
        if (y >= L'a' && y <= L'z') y = wchar_t(y - 32);
        if (x != y) return false;
    }
    return true;
}

// The key's own counts and largest lengths (KeyCachedInformation, KeyFullInformation on 5.0).
struct KKeyTotals {
    uint32_t subkeys, values, maxName, maxValueName, maxValueData;
};
// Reads the fixed part of one key's record into a local buffer and picks the five numbers out by
// offset. Returns false, with `out` untouched, when the query fails outright.
bool keyTotals(KsHandle h, KKeyTotals* out) {
    // 96 bytes cover the fixed part of either class (44 bytes for full, 36 for cached), so an
    // overflow can only concern the variable data after it.
    uint8_t b[96];
    kZero(b, sizeof b);
    uint32_t got = 0;
    bool full = isWindows2000();
    NTSTATUS s = ks::regQueryKey(h, full ? kreg::KeyFull : kreg::KeyCached, b, sizeof b, &got);
    // An overflow still filled the fixed part: only the key's name or class did not fit.
    if (!ntSuccess(s) && s != kreg::BUFFER_OVERFLOW) return false;
    // Both classes carry the same five numbers at different offsets. The initialiser order must
    // follow the field order of KKeyTotals.
    if (full) {
        *out = KKeyTotals{kReadLe32(b + kreg::FullSubKeys), kReadLe32(b + kreg::FullValues),
                          kReadLe32(b + kreg::FullMaxNameLen), kReadLe32(b + kreg::FullMaxValueNameLen),
                          kReadLe32(b + kreg::FullMaxValueDataLen)};
    } else {
        *out = KKeyTotals{kReadLe32(b + kreg::CachedSubKeys), kReadLe32(b + kreg::CachedValues),
                          kReadLe32(b + kreg::CachedMaxNameLen), kReadLe32(b + kreg::CachedMaxValueNameLen),
                          kReadLe32(b + kreg::CachedMaxValueDataLen)};
    }
    return true;
}

// Tests for existence without fetching data. The basic record's fixed part is 12 bytes, so a
// 16-byte buffer holds it, and a name too long for the rest gives an overflow, which still proves
// that the value exists.
bool hasValue(KsHandle h, const KString& name) {
    uint8_t b[16];
    uint32_t got = 0;
    NTSTATUS s = ks::regQueryValue(h, name, kreg::ValueBasic, b, sizeof b, &got);
    return ntSuccess(s) || s == kreg::BUFFER_OVERFLOW;
}

}  // namespace

// --- KRegMergeView ---------------------------------------------------------------------------------

KRegMergeView::KRegMergeView()
    : keys_(KPool::Paged),
      subkeyMap_(KPool::Paged),
      valueMap_(KPool::Paged),
      subkeyCount_(0),
      valueCount_(0),
      subkeyPrimary_(nullptr),
      valuePrimary_(nullptr),
      refs_(1) {}

KRegMergeView::~KRegMergeView() {
    // The view owns the handles given to addKey and any subkey name still pending in a key, so
    // both go before the key record itself.
    for (KLink* n = keys_.begin(); n != keys_.end(); n = keys_.erase(n)) {
        KRegMergeKey* k = KList<KRegMergeKey*>::at(n);
        ks::regClose(k->handle);
        k->pending.free();
        kDelete(k);
    }
}

// Drops one reference and destroys the view with the last. A new view starts at one reference,
// which getView hands to the list; callers hold their own on top. A null view is accepted.
void KRegMergeView::release(KRegMergeView* view) {
    if (view && __atomic_sub_fetch(&view->refs_, 1, __ATOMIC_SEQ_CST) == 0) kDelete(view);
}

// Takes over `handle` in every case: it is closed here on failure and by the destructor otherwise,
// so a caller must not close it after a failed call. The order of calls is the order in which
// later searches walk the keys.
NTSTATUS KRegMergeView::addKey(uint64_t owner, KsHandle handle) {
    KRegMergeKey* k = kNew<KRegMergeKey>(KPool::Paged);
    if (!k) {
        ks::regClose(handle);
        return kst::INSUFFICIENT_RESOURCES;
    }
    kZero(k, sizeof *k);
    k->owner = owner;
    k->handle = handle;
    k->pending.init();
    NTSTATUS s = keys_.append(k);
    if (!ntSuccess(s)) {
        ks::regClose(handle);
        kDelete(k);
    }
    return s;
}

// Picks the keys whose entries keep their own indexes in the merged lists. Subkeys start from the
// real key (owner 0), else the first key. Values prefer the caller's own sandbox, then the real
// key, then the first. It must run before any entry is read, since the maps are built relative to
// these choices.
void KRegMergeView::choosePrimaries(KSandbox* callerSandbox) {
    const uint64_t own = uint64_t(reinterpret_cast<uintptr_t>(callerSandbox));
    KRegMergeKey *first = nullptr, *real = nullptr, *mine = nullptr;
    for (KLink* n = keys_.begin(); n != keys_.end(); n = n->next) {
        KRegMergeKey* k = KList<KRegMergeKey*>::at(n);
        if (!first) first = k;
        if (!real && k->owner == 0) real = k;
        if (!mine && callerSandbox && k->owner == own) mine = k;
    }
    subkeyPrimary_ = real ? real : first;
    valuePrimary_ = mine ? mine : real ? real : first;
}

NTSTATUS KRegMergeView::primaryValueCount(uint32_t* count) {
    KKeyTotals t;
    // Must not be called before choosePrimaries has set the value primary of a view with keys.
    if (!keyTotals(valuePrimary_->handle, &t)) return kst::UNSUCCESSFUL;
    *count = t.values;
    return kst::SUCCESS;
}

// Looks only at keys whose values are already all listed. The key being walked is not yet done, so
// a value does not count as a duplicate of itself.
bool KRegMergeView::valueNameKnown(const KString& name) {
    for (KLink* n = keys_.begin(); n != keys_.end(); n = n->next) {
        KRegMergeKey* k = KList<KRegMergeKey*>::at(n);
        if (k->valuesDone && hasValue(k->handle, name)) return true;
    }
    return false;
}

// Grows the value list until `index` is covered or the keys run out. The primary's values come
// first, unmapped, at their own indexes; new names from the other keys follow. Example: the
// primary has 3 values and the next key holds one known name and then a new one. The known name is
// skipped, and the new one is stored as merged 3, index 1 of that key. False means that a read or
// an allocation failed.
bool KRegMergeView::extendValues(uint32_t index) {
    // The primary's values are taken by count alone, without reading their names. Marking it done
    // keeps the loop below from walking it and lets valueNameKnown check names against it.
    if (!valuePrimary_->valuesDone) {
        uint32_t count = 0;
        if (ntSuccess(primaryValueCount(&count))) valueCount_ = count;
        valuePrimary_->valuesDone = true;
    }
    while (index >= valueCount_) {
        KRegMergeKey* k = nullptr;
        // Keys are exhausted one after another in list order, so each name is checked against the
        // primary and all keys walked before.
        for (KLink* n = keys_.begin(); n != keys_.end() && !k; n = n->next)
            if (!KList<KRegMergeKey*>::at(n)->valuesDone) k = KList<KRegMergeKey*>::at(n);
        // Every key is exhausted: the list is complete and `index` lies past its end.
        if (!k) break;
        KString name;
        name.init();
        NTSTATUS s = kreg::valueNameAt(k->handle, k->nextValue, &name);
        if (s == kreg::NO_MORE_ENTRIES) {
            k->valuesDone = true;
            continue;
        }
        if (!ntSuccess(s)) {
            name.free();
            return false;
        }
        bool known = valueNameKnown(name);
        name.free();
        // The entry is stored before either counter moves. If the append fails, the next call
        // reads the same value again and no merged index is lost.
        if (!known && !ntSuccess(valueMap_.append(KRegMapEntry{valueCount_, k, k->nextValue}))) return false;
        ++k->nextValue;
        if (!known) ++valueCount_;
    }
    return true;
}

// Grows the subkey list as a merge of enumerations: each key offers its next name, the smallest is
// taken, and equal names collapse into one. Example: the primary has a and c, another key b and c.
// Merged 0 is the primary's a, merged 1 is mapped to the other key's index 0, and merged 2 is the
// primary's c, with the other c dropped. Pending names survive between calls, so the merge resumes
// where it stopped.
bool KRegMergeView::extendSubkeys(uint32_t index) {
    while (index >= subkeyCount_) {
        for (KLink* n = keys_.begin(); n != keys_.end(); n = n->next) {
            KRegMergeKey* k = KList<KRegMergeKey*>::at(n);
            // A name that lost an earlier round is still pending and must be compared again before
            // the key is read further.
            if (k->subkeysDone || k->hasPending) continue;
            NTSTATUS s = kreg::subkeyNameAt(k->handle, k->nextSubkey, &k->pending);
            if (s == kreg::NO_MORE_ENTRIES) {
                k->subkeysDone = true;
                continue;
            }
            if (!ntSuccess(s)) {
                k->pending.free();
                return false;
            }
            k->hasPending = true;
            // From here on the pending name's own index is nextSubkey - 1, which is what the map
            // entry stores below.
            ++k->nextSubkey;
        }
        // The smallest pending name; ties go to the primary, then to the earlier key.
        KRegMergeKey* pick = subkeyPrimary_ && subkeyPrimary_->hasPending ? subkeyPrimary_ : nullptr;
        // The strict comparison keeps the earlier choice on a tie. The primary therefore wins
        // equal names, and its subkeys need no map entry.
        for (KLink* n = keys_.begin(); n != keys_.end(); n = n->next) {
            KRegMergeKey* k = KList<KRegMergeKey*>::at(n);
            if (k->hasPending && (!pick || ks::compareStringsNoCase(k->pending, pick->pending) < 0)) pick = k;
        }
        // No key has a name left to offer, so the merged list is complete.
        if (!pick) break;
        // Only entries from other keys are mapped; locate works out the primary's by subtraction.
        // A failed append returns with the name still pending, so a later call can pick it again.
        if (pick != subkeyPrimary_ &&
            !ntSuccess(subkeyMap_.append(KRegMapEntry{subkeyCount_, pick, pick->nextSubkey - 1})))
            return false;
        ++subkeyCount_;
        // Other keys offering the same name lose it here, so the subkey is listed once and those
        // keys read their next name in the next round.
        for (KLink* n = keys_.begin(); n != keys_.end(); n = n->next) {
            KRegMergeKey* k = KList<KRegMergeKey*>::at(n);
            if (k != pick && k->hasPending && equalsAsciiFold(k->pending, pick->pending)) {
                k->pending.free();
                k->hasPending = false;
            }
        }
        pick->pending.free();
        pick->hasPending = false;
    }
    return true;
}

// Where merged entry `index` lives: a map entry, else the primary at the index less the map
// entries before it.
static void locate(KList<KRegMapEntry>& map, KRegMergeKey* primary, uint32_t index, KRegMergeKey** key, uint32_t* at) {
    // Counts the map entries below `index`. With merged indexes 1 and 4 mapped, merged 3 has one
    // entry before it and is the primary's index 2, while merged 4 is found in the map itself.
    uint32_t before = 0;
    for (KLink* n = map.begin(); n != map.end(); n = n->next) {
        const KRegMapEntry& e = KList<KRegMapEntry>::at(n);
        if (e.merged == index) {
            *key = e.key;
            *at = e.index;
            return;
        }
        // Map entries are appended with rising merged indexes, so nothing after this one can match
        // or count.
        if (e.merged > index) break;
        ++before;
    }
    *key = primary;
    *at = index - before;
}

NTSTATUS KRegMergeView::valueAt(uint32_t index, uint32_t infoClass, void* buffer, uint32_t length,
                                uint32_t* resultLength) {
    // The lock is held through the read because extending changes the map, the counts and each
    // key's position, which locate then relies on.
    KLockHold hold(lock_, true);
    // No primary has been chosen, so there is no key to read from.
    if (!valuePrimary_) return kst::ACCESS_DENIED;
    if (index >= valueCount_ || !valuePrimary_->valuesDone) extendValues(index);
    // An index still not covered after extending ends the caller's enumeration.
    if (index >= valueCount_) return kreg::NO_MORE_ENTRIES;
    KRegMergeKey* key;
    uint32_t at;
    locate(valueMap_, valuePrimary_, index, &key, &at);
    // The owning key answers under its own index, so the record has the form of a direct
    // enumeration.
    return ks::regEnumerateValue(key->handle, at, infoClass, buffer, length, resultLength);
}

NTSTATUS KRegMergeView::subkeyAt(uint32_t index, uint32_t infoClass, void* buffer, uint32_t length,
                                 uint32_t* resultLength) {
    KLockHold hold(lock_, true);
    if (!subkeyPrimary_) return kst::ACCESS_DENIED;
    // Indexes already merged are answered from the map; only a new highest index reads further
    // names.
    if (index >= subkeyCount_) extendSubkeys(index);
    if (index >= subkeyCount_) return kreg::NO_MORE_ENTRIES;
    KRegMergeKey* key;
    uint32_t at;
    locate(subkeyMap_, subkeyPrimary_, index, &key, &at);
    return ks::regEnumerateKey(key->handle, at, infoClass, buffer, length, resultLength);
}

// Asks the primary first and then the other keys in list order, moving on only while the name is
// not found. Any other status, including an overflow or a denied access, ends the search and is
// returned.
NTSTATUS KRegMergeView::queryValue(const KString& name, uint32_t infoClass, void* buffer, uint32_t length,
                                   uint32_t* resultLength) {
    KLockHold hold(lock_, true);
    if (!valuePrimary_) return kst::ACCESS_DENIED;
    NTSTATUS s = ks::regQueryValue(valuePrimary_->handle, name, infoClass, buffer, length, resultLength);
    for (KLink* n = keys_.begin(); n != keys_.end() && s == kst::OBJECT_NAME_NOT_FOUND; n = n->next) {
        KRegMergeKey* k = KList<KRegMergeKey*>::at(n);
        if (k != valuePrimary_) s = ks::regQueryValue(k->handle, name, infoClass, buffer, length, resultLength);
    }
    return s;
}

NTSTATUS KRegMergeView::deleteValue(const KString& name) {
    KLockHold hold(lock_, true);
    if (!valuePrimary_) return kst::ACCESS_DENIED;
    // The primary is tried first and then the list order, as in queryValue, so the value deleted
    // is the one a query by name finds. The same name in a further key stays.
    KRegMergeKey* holder = hasValue(valuePrimary_->handle, name) ? valuePrimary_ : nullptr;
    for (KLink* n = keys_.begin(); n != keys_.end() && !holder; n = n->next) {
        KRegMergeKey* k = KList<KRegMergeKey*>::at(n);
        if (k != valuePrimary_ && hasValue(k->handle, name)) holder = k;
    }
    if (!holder) return kst::OBJECT_NAME_NOT_FOUND;
    // The view's handles only read, and a kernel-mode deletion would check nothing: the key is
    // opened again for the deletion with the caller's rights.
    ks::KeyOpen how{holder->handle, kreg::KeySetValue, ks::KeyOwner::Kernel, ks::KeyCheck::Caller, 0};
    // An empty name relative to the holder's handle opens that same key again.
    KString empty;
    empty.init();
    KsHandle h = nullptr;
    NTSTATUS s = ks::regOpenKey(empty, how, &h);
    if (!ntSuccess(s)) return s;
    s = ks::regDeleteValue(h, name);
    ks::regClose(h);
    return s;
}

bool KRegMergeView::totals(uint32_t* subkeys, uint32_t* values, uint32_t* maxName, uint32_t* maxValueName,
                           uint32_t* maxValueData) {
    KLockHold hold(lock_, true);
    // Asking for index 65535 runs each merge until its keys are exhausted, 65536 entries are
    // counted or a read fails. The counts are whatever was reached.
    if (subkeyPrimary_) extendSubkeys(65535);
    if (valuePrimary_) extendValues(65535);
    *subkeys = subkeyCount_;
    *values = valueCount_;
    *maxName = *maxValueName = *maxValueData = 0;
    // The lengths are maxima over all keys, including entries hidden as duplicates, so they can
    // exceed what the merged lists show. A key that cannot be queried is skipped; false means that
    // none could be, and the lengths are then 0.
    bool any = false;
    for (KLink* n = keys_.begin(); n != keys_.end(); n = n->next) {
        KKeyTotals t;
        if (!keyTotals(KList<KRegMergeKey*>::at(n)->handle, &t)) continue;
        any = true;
        if (t.maxName > *maxName) *maxName = t.maxName;
        if (t.maxValueName > *maxValueName) *maxValueName = t.maxValueName;
        if (t.maxValueData > *maxValueData) *maxValueData = t.maxValueData;
    }
    return any;
}

// --- KCallerBuffer ----------------------------------------------------------------------------------

KCallerBuffer::KCallerBuffer(uint32_t length) : data_(nullptr), length_(length), ok_(true) {
    // A zero length is valid: there is no allocation, `ok_` stays true and finish copies no data.
    if (!length) return;
    data_ = static_cast<uint8_t*>(ks::poolAlloc(KPool::Paged, length, 0));
    ok_ = data_ != nullptr;
    // finish may copy up to the whole buffer, so bytes that a query leaves unwritten must not
    // carry old pool contents to the caller.
    if (ok_) kZero(data_, length);
}

KCallerBuffer::~KCallerBuffer() { ks::poolFree(data_, 0); }

// Copies the result to the caller's addresses and returns the status, replaced by an access
// violation if a write fails. Success and overflow deliver data and length, a buffer that is too
// small only the length, and other failures nothing.
NTSTATUS KCallerBuffer::finish(NTSTATUS status, uint32_t resultLength, uint32_t buffer, uint32_t resultLengthAddress) {
    if (ntSuccess(status) || status == kreg::BUFFER_OVERFLOW) {
        // On an overflow resultLength is the size needed, not the size written. With a 40-byte
        // buffer and 64 bytes needed, 40 are copied and 64 reported.
        uint32_t n = resultLength < length_ ? resultLength : length_;
        if (n && !ks::userWrite(buffer, data_, n)) return kreg::ACCESS_VIOLATION;
    }
    if (ntSuccess(status) || status == kreg::BUFFER_OVERFLOW || status == kst::BUFFER_TOO_SMALL) {
        uint8_t b[4];
        kWriteLe32(b, resultLength);
        if (!ks::userWrite(resultLengthAddress, b, 4)) return kreg::ACCESS_VIOLATION;
    }
    return status;
}

// --- the manager's view list ------------------------------------------------------------------------

KRegMergeView* KSandboxMgr::getView(uint32_t pid, uint32_t handle) {
    // Needs the list's lock held. The reference is taken under that lock, so a concurrent drop
    // cannot destroy the view before the caller uses it. `found` tells a record with a null view
    // from no record at all.
    auto find = [&](bool* found) -> KRegMergeView* {
        for (KLink* n = regMergeViews_.list.begin(); n != regMergeViews_.list.end(); n = n->next) {
            KRegViewRecord* r = static_cast<KRegViewRecord*>(KList<void*>::at(n));
            if (r->pid == pid && r->handle == handle) {
                *found = true;
                if (r->view) r->view->reference();
                return r->view;
            }
        }
        *found = false;
        return nullptr;
    };
    bool found = false;
    regMergeViews_.lockShared();
    KRegMergeView* view = find(&found);
    regMergeViews_.unlock();
    // A listed null view also returns here, so a key that needs no merge is not examined again on
    // each call.
    if (found) return view;

    KKeyPath keyName, path;
    bool mapped = false;
    *keyName.owned() = true;
    // A failure here or on the next line leaves no record, so the next call on the handle tries
    // again.
    if (!ntSuccess(kreg::keyNameOfHandle(ks::userHandle(handle), keyName.string()))) return nullptr;
    if (!kreg::sourcePath(*this, keyName.get(), &path, &mapped)) return nullptr;
    // The view is built without the list's lock, since this opens keys. No other thread can see it
    // yet, so choosing the primaries needs no lock either.
    if (!buildView(path.get(), &view)) view = nullptr;
    // With fewer than two keys there is nothing to merge. The null result is still recorded below.
    if (view && view->keyCount() > 1) {
        view->choosePrimaries(registrySandboxOf(pid, path.get()));
    } else {
        kDelete(view);
        view = nullptr;
    }
    KRegViewRecord* record = kNew<KRegViewRecord>(KPool::Paged, KRegViewRecord{pid, handle, view});
    regMergeViews_.lockExclusive();
    // The search is repeated because the lock was not held while building. If a record turned up,
    // its view, already referenced by the search, wins and this one is discarded.
    KRegMergeView* other = find(&found);  // another thread may have built one meanwhile
    bool listed = !found && record && ntSuccess(regMergeViews_.list.append(record));
    // The view's first reference now belongs to the list, and this second one goes to the caller,
    // who must release it.
    if (listed && view) view->reference();  // the caller's, before a drop can release the list's
    regMergeViews_.unlock();
    if (found) {
        kDelete(record);
        KRegMergeView::release(view);
        return other;
    }
    // Without a record nothing would own the view after the call, so it is released and the caller
    // gets no merged answer.
    if (!listed) {
        kDelete(record);
        KRegMergeView::release(view);
        return nullptr;
    }
    return view;
}

// Opens every key that stands behind `path`: the path itself, then its counterpart under each
// entry of the rule node. Keys that do not open are left out; a failed allocation abandons the
// view. True can thus come with a view of one key or none, which getView sorts out.
bool KSandboxMgr::buildView(const KString& path, KRegMergeView** out) {
    *out = nullptr;
    KRegRuleTree* node = nullptr;
    if (!ntSuccess(findRegistryRuleNode(path, &node))) return false;
    KRegMergeView* view = kNew<KRegMergeView>(KPool::Paged);
    if (!view) return false;
    KsHandle h = nullptr;
    // The path's own key goes in first with owner 0, the mark by which choosePrimaries recognises
    // the real key.
    if (ntSuccess(kreg::openKeyByPath(path, &h, true)) && !ntSuccess(view->addKey(0, h))) {
        kDelete(view);
        return false;
    }
    // The part of the path below the rule's node. For a node \A\B and a path \A\B\C this is \C,
    // which is appended to each entry's target.
    KString rest = kStringTail(path, node->path().chars());
    for (KLink* n = node->entries().begin(); n != node->entries().end(); n = n->next) {
        const KRegRuleEntry& e = KList<KRegRuleEntry>::at(n);
        KString copy;
        if (!ntSuccess(kreg::concat(e.target, rest, &copy))) {
            kDelete(view);
            return false;
        }
        // addKey owns the handle once this open succeeds, so neither branch closes it here.
        NTSTATUS s = kreg::openKeyByPath(copy, &h, true);
        copy.free();
        if (ntSuccess(s) && !ntSuccess(view->addKey(uint64_t(reinterpret_cast<uintptr_t>(e.sandbox)), h))) {
            kDelete(view);
            return false;
        }
    }
    *out = view;
    return true;
}

// Destroys the records of `pid` (every process when `everyProcess`) and `handle` (every handle when
// `everyHandle`), with their views.
static void dropRecords(KLockedList<void*>& views, bool everyProcess, uint32_t pid, bool everyHandle, uint32_t handle) {
    if (views.list.empty()) return;
    views.lockExclusive();
    for (KLink* n = views.list.begin(); n != views.list.end();) {
        KRegViewRecord* r = static_cast<KRegViewRecord*>(KList<void*>::at(n));
        // A record stays if either active condition does not match it; the `every` flags switch a
        // condition off.
        if ((!everyProcess && r->pid != pid) || (!everyHandle && r->handle != handle)) {
            n = n->next;
            continue;
        }
        // erase returns the following link, so the loop continues without touching the removed
        // one.
        n = views.list.erase(n);
        // Only the list's reference goes. A call still working with the view holds its own, and
        // the last release destroys it.
        KRegMergeView::release(r->view);
        kDelete(r);
    }
    views.unlock();
}

void KSandboxMgr::dropViews(uint32_t pid, uint32_t handle) { dropRecords(regMergeViews_, false, pid, false, handle); }
void KSandboxMgr::dropProcessViews(uint32_t pid) { dropRecords(regMergeViews_, false, pid, true, 0); }
void KSandboxMgr::dropAllViews() { dropRecords(regMergeViews_, true, 0, true, 0); }

uint32_t KSandboxMgr::viewRecordCount() {
    KLockHold hold(regMergeViews_.lock, false);
    return regMergeViews_.list.count();
}

// --- calls on a key handle --------------------------------------------------------------------------

// Answers a call on a handle from its view into a pool copy of the caller's buffer; no view: the
// call is not handled.
template <class Read>
static bool answerFromView(KRegMergeView* view, uint32_t buffer, uint32_t length, uint32_t resultLength,
                           NTSTATUS* status, Read read) {
    // `view` arrives with a reference that this function must give back on every path. `read`
    // fills the pool copy and sets the result length, and finish then moves both to the caller.
    if (!view) return false;
    KCallerBuffer out(length);
    if (!out.ok()) {
        KRegMergeView::release(view);
        return false;
    }
    uint32_t got = 0;
    NTSTATUS s = read(view, out.data(), &got);
    // The answer is already in the pool copy, so the view can go before the caller's memory is
    // written.
    KRegMergeView::release(view);
    *status = out.finish(s, got, buffer, resultLength);
    return true;
}

bool KSandboxMgr::enumerateValue(uint32_t pid, uint32_t handle, uint32_t index, uint32_t infoClass, uint32_t buffer,
                                 uint32_t length, uint32_t resultLength, NTSTATUS* status) {
    return answerFromView(
        getView(pid, handle), buffer, length, resultLength, status,
        [&](KRegMergeView* v, uint8_t* b, uint32_t* got) { return v->valueAt(index, infoClass, b, length, got); });
}

bool KSandboxMgr::enumerateSubkey(uint32_t pid, uint32_t handle, uint32_t index, uint32_t infoClass, uint32_t buffer,
                                  uint32_t length, uint32_t resultLength, NTSTATUS* status) {
    return answerFromView(
        getView(pid, handle), buffer, length, resultLength, status,
        [&](KRegMergeView* v, uint8_t* b, uint32_t* got) { return v->subkeyAt(index, infoClass, b, length, got); });
}

bool KSandboxMgr::queryValue(uint32_t pid, uint32_t handle, const KString& name, uint32_t infoClass, uint32_t buffer,
                             uint32_t length, uint32_t resultLength, NTSTATUS* status) {
    return answerFromView(
        getView(pid, handle), buffer, length, resultLength, status,
        [&](KRegMergeView* v, uint8_t* b, uint32_t* got) { return v->queryValue(name, infoClass, b, length, got); });
}

bool KSandboxMgr::deleteValue(uint32_t pid, uint32_t handle, const KString& name, NTSTATUS* status) {
    KRegMergeView* view = getView(pid, handle);
    if (!view) return false;
    *status = view->deleteValue(name);
    KRegMergeView::release(view);
    // The counts and map indexes were taken before the deletion, and later values may now have
    // moved down. Dropping the record makes the next call build a fresh view; this call's
    // reference was released just above.
    dropViews(pid, handle);
    return true;
}

bool KSandboxMgr::queryKey(uint32_t pid, uint32_t handle, uint32_t infoClass, uint32_t buffer, uint32_t length,
                           uint32_t resultLength, NTSTATUS* status) {
    // A name query needs no view: it only translates the handle's key name back to the source
    // path.
    if (infoClass == kreg::KeyName) {
        KString name;
        name.init();
        if (!ntSuccess(kreg::keyNameOfHandle(ks::userHandle(handle), &name))) {
            name.free();
            return false;
        }
        KString source;
        bool mapped = false;
        bool ok = targetKeyToSource(name, &source, &mapped);
        name.free();
        // A key that is not a mapped copy is left unhandled, with `status` untouched.
        if (!ok || !mapped) return false;
        // The source key's path, as the sandbox's copy stands for it.
        const uint32_t total = source.length <= 2 ? 8 : source.length + 6;
        uint8_t b[4];
        kWriteLe32(b, total);
        NTSTATUS s = kst::SUCCESS;
        // At least 8 bytes are needed before any name is written. Below that only the required
        // length is reported.
        if (length <= 7) {
            s = kst::BUFFER_TOO_SMALL;
        } else {
            // Six bytes of the caller's length are set aside, matching `total`. For a 20-byte
            // path, total is 26: a length of 26 takes the whole path, while 16 takes 10 bytes and
            // reports an overflow.
            uint32_t copy = length - 6 < source.length ? length - 6 : source.length;
            KCallerBuffer out(4 + copy);
            if (!out.ok()) {
                source.free();
                return false;
            }
            // The record states the full path length even when the copy is cut short.
            kWriteLe32(out.data(), source.length);
            kCopy(out.data() + 4, source.buffer, copy);
            if (!ks::userWrite(buffer, out.data(), 4 + copy))
                s = kreg::ACCESS_VIOLATION;
            else if (copy < source.length)
                s = kreg::BUFFER_OVERFLOW;
        }
        source.free();
        // The required length is reported for success, overflow and a buffer that is too small,
        // but not after the data write failed.
        if (s != kreg::ACCESS_VIOLATION && !ks::userWrite(resultLength, b, 4)) s = kreg::ACCESS_VIOLATION;
        *status = s;
        return true;
    }
    // Other classes carry none of the merged counts and are left unhandled.
    if (infoClass != kreg::KeyFull && infoClass != kreg::KeyCached) return false;
    // The real key's own answer, with the merged counts and lengths put in.
    return answerFromView(getView(pid, handle), buffer, length, resultLength, status,
                          [&](KRegMergeView* view, uint8_t* b, uint32_t* got) {
                              NTSTATUS s = ks::regQueryKey(ks::userHandle(handle), infoClass, b, length, got);
                              if (!ntSuccess(s) && s != kreg::BUFFER_OVERFLOW) return s;
                              uint32_t subkeys, values, maxName, maxValueName, maxValueData;
                              bool lengths = view->totals(&subkeys, &values, &maxName, &maxValueName, &maxValueData);
                              auto patch = [&](uint32_t at, uint32_t v) {
                                  // A field is patched only if it lies wholly inside both the
                                  // buffer and the result. On an overflow `got` can exceed
                                  // `length`, so neither test replaces the other.
                                  if (at + 4 <= length && at + 4 <= *got) kWriteLe32(b + at, v);
                              };
                              const bool full = infoClass == kreg::KeyFull;
                              patch(full ? kreg::FullSubKeys : kreg::CachedSubKeys, subkeys);
                              patch(full ? kreg::FullValues : kreg::CachedValues, values);
                              // If no key could be queried, the real key's own maximum lengths
                              // stay in the record.
                              if (lengths) {
                                  patch(full ? kreg::FullMaxNameLen : kreg::CachedMaxNameLen, maxName);
                                  patch(full ? kreg::FullMaxValueNameLen : kreg::CachedMaxValueNameLen, maxValueName);
                                  patch(full ? kreg::FullMaxValueDataLen : kreg::CachedMaxValueDataLen, maxValueData);
                              }
                              // The real key's status is kept, so an overflow still reaches the
                              // caller along with the patched fixed part.
                              return s;
                          });
}
