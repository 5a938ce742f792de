// Maps over the kernel's generic AVL tables, or over a list when the kernel lacks the AVL routines.
// Keys are 32-bit numbers (unsigned order) or counted strings (compared without regard to case);
// values are plain pointer-sized data.
#pragma once

#include "klib.h"

// Gives the driver one map type over two stores: an AVL table, or a linked list searched from the
// front. init() picks the store and must succeed before the map is used; each operation then
// branches on that choice. The key traits supply equality for the list and an ordering callback
// for the table, so both stores must agree on which keys are the same. The map takes no lock, so
// callers that share one must serialise access.
int kCompareU32Keys(const void* a, const void* b);
int kCompareStringKeys(const void* a, const void* b);

template <class K>
struct KMapKeyTraits;
template <>
struct KMapKeyTraits<uint32_t> {
    static bool equal(const uint32_t& a, const uint32_t& b) { return a == b; }
    static constexpr ks::Compare compare = kCompareU32Keys;
};
// The comparison ignores case in both members, so two spellings of one name are the same key in
// either store.
template <>
struct KMapKeyTraits<KString> {
    static bool equal(const KString& a, const KString& b) { return ks::compareStringsNoCase(a, b) == 0; }
    static constexpr ks::Compare compare = kCompareStringKeys;
};

template <class K, class V>
class KMap {
public:
    struct Pair {
        K key;  // first: the compare routines read the key at the element's start
        V value;
        // Compares the value too, unlike the map's own searches, which go by the key alone.
        bool operator==(const Pair& o) const { return KMapKeyTraits<K>::equal(key, o.key) && value == o.value; }
    };

    KMap() : table_(nullptr), list_(KPool::Paged), pool_(KPool::Paged), useAvl_(false) {}
    ~KMap() { destroy(); }
    KMap(const KMap&) = delete;
    KMap& operator=(const KMap&) = delete;

    // The flavour is fixed here by the driver-wide AVL flag.
    NTSTATUS init(KPool pool) {
        // Call this only on an empty map: list_.init() resets the links without freeing nodes, and
        // table_ is overwritten.
        pool_ = pool;
        list_.init(pool);
        useAvl_ = g_kroutines.avlAvailable;
        if (!useAvl_) return kst::SUCCESS;
        // If this fails, useAvl_ stays true with no table; inserts then fail and lookups find
        // nothing, with no fallback to the list.
        table_ = ks::avlCreate(KMapKeyTraits<K>::compare, pool);
        return table_ ? kst::SUCCESS : kst::INSUFFICIENT_RESOURCES;
    }
    bool usesAvl() const { return useAvl_; }

    // The pair is a plain copy. A KString key therefore still points to the caller's characters,
    // which must outlive the element; removing or clearing does not free them.
    NTSTATUS insert(const K& key, V value) {
        Pair p;
        p.key = key;
        p.value = value;
        if (useAvl_) {
            if (!table_) return kst::UNSUCCESSFUL;
            bool inserted = false;
            return ks::avlInsert(table_, &p, sizeof p, &inserted) ? kst::SUCCESS : kst::UNSUCCESSFUL;
        }
        // An existing key keeps its node and its place in the list; only the value changes.
        if (Pair* found = findInList(key)) {
            found->value = value;
            return kst::SUCCESS;
        }
        return list_.append(p);
    }

    // `out` may be null for a mere presence test, and is left untouched when the key is missing.
    bool lookup(const K& key, V* out) {
        Pair* p = find(key);
        if (p && out) *out = p->value;
        return p != nullptr;
    }

    bool remove(const K& key) {
        if (useAvl_) {
            if (!table_) return false;
            // The value stays unset, as the comparison reads only the key.
            Pair probe;
            probe.key = key;
            return ks::avlDelete(table_, &probe);
        }
        for (KLink* n = list_.begin(); n != list_.end(); n = n->next)
            if (KMapKeyTraits<K>::equal(KList<Pair>::at(n).key, key)) {
                // The loop must end here, because the erased node's link can no longer be
                // followed.
                list_.erase(n);
                return true;
            }
        return false;
    }

    // Ascending key order with the AVL flavour, insertion order with the list.
    Pair* element(uint32_t index) {
        if (useAvl_) return table_ ? static_cast<Pair*>(ks::avlElement(table_, index)) : nullptr;
        KLink* n = list_.begin();
        while (n != list_.end() && index--) n = n->next;
        // An index past the last element gives null, which lets callers count up from 0 until the
        // end.
        return n == list_.end() ? nullptr : &KList<Pair>::at(n);
    }

    void clear() {
        if (useAvl_) {
            if (!table_) return;
            while (!ks::avlIsEmpty(table_)) {
                Pair* first = static_cast<Pair*>(ks::avlElement(table_, 0));
                if (!first) break;
                // Deletion works from a copy, so the key it compares does not lie in the element
                // being removed.
                Pair probe = *first;
                ks::avlDelete(table_, &probe);
            }
            return;
        }
        list_.clear();
    }

    // Elements go before the table that holds them. Clearing table_ lets the destructor run after
    // an explicit call without destroying the table twice.
    void destroy() {
        clear();
        if (table_) ks::avlDestroy(table_);
        table_ = nullptr;
    }

private:
    Pair* find(const K& key) {
        if (useAvl_) {
            if (!table_) return nullptr;
            Pair probe;
            probe.key = key;
            return static_cast<Pair*>(ks::avlLookup(table_, &probe));
        }
        return findInList(key);
    }
    Pair* findInList(const K& key) {
        for (KLink* n = list_.begin(); n != list_.end(); n = n->next)
            if (KMapKeyTraits<K>::equal(KList<Pair>::at(n).key, key)) return &KList<Pair>::at(n);
        return nullptr;
    }

    // Null with the list store, before init() and after destroy().
    KsAvlTable* table_;
    KList<Pair> list_;
    KPool pool_;
    bool useAvl_;
};
