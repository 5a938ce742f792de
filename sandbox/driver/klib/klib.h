// The driver's support library: objects from pool, locks, lists, counted strings and path tests.
// Maps, path trees and buffered files have headers of their own.
#pragma once

#include "kservices.h"
#include "ktypes.h"

// --- objects from pool ------------------------------------------------------------------------
// Objects of the driver's classes are allocated untagged and freed with tag 0.
template <class T, class... A>
T* kNew(KPool pool, A&&... args) {
    void* p = ks::poolAlloc(pool, sizeof(T), 0);
    return p ? new (p, KPlacement()) T(kForward<A>(args)...) : nullptr;
}
template <class T>
void kDelete(T* p) {
    if (!p) return;
    p->~T();
    ks::poolFree(p, 0);
}

// --- KLock ------------------------------------------------------------------------------------
// An executive resource. Every acquire enters a critical region and every release leaves it.
class KLock {
public:
    KLock() : resource_(ks::resourceCreate()) {}
    ~KLock() {
        if (resource_) ks::resourceDelete(resource_);
    }
    KLock(const KLock&) = delete;
    KLock& operator=(const KLock&) = delete;

    bool missing() const { return resource_ == nullptr; }
    void acquireExclusive() { acquire(true); }
    void acquireShared() { acquire(false); }
    bool tryAcquireExclusive() { return tryAcquire(true); }
    bool tryAcquireShared() { return tryAcquire(false); }
    void release() {
        if (!resource_) return;
        ks::resourceRelease(resource_);
        ks::leaveCriticalRegion();
    }

private:
    void acquire(bool exclusive) {
        if (!resource_) return;
        ks::enterCriticalRegion();
        ks::resourceAcquire(resource_, exclusive, true);
    }
    bool tryAcquire(bool exclusive) {
        if (!resource_) return false;
        ks::enterCriticalRegion();
        if (ks::resourceAcquire(resource_, exclusive, false)) return true;
        ks::leaveCriticalRegion();
        return false;
    }
    KsResource* resource_;
};

// Holds a KLock for one scope.
class KLockHold {
public:
    KLockHold(KLock& lock, bool exclusive) : lock_(lock) {
        if (exclusive)
            lock_.acquireExclusive();
        else
            lock_.acquireShared();
    }
    ~KLockHold() { lock_.release(); }
    KLockHold(const KLockHold&) = delete;
    KLockHold& operator=(const KLockHold&) = delete;

private:
    KLock& lock_;
};

// --- KList --------------------------------------------------------------------------------------
struct KLink {
    KLink* next;
    KLink* prev;
};

// A circular doubly linked list with a sentinel. Nodes carry tag "List"; clear() frees nodes only,
// never what the elements point to.
template <class T>
class KList {
public:
    struct Node : KLink {
        T value;
    };

    explicit KList(KPool pool = KPool::Paged) { init(pool); }
    ~KList() { clear(); }
    KList(const KList&) = delete;
    KList& operator=(const KList&) = delete;

    void init(KPool pool) {
        head_.next = head_.prev = &head_;
        count_ = 0;
        pool_ = pool;
    }
    KLink* begin() { return head_.next; }
    KLink* end() { return &head_; }
    static KLink* next(KLink* n) { return n->next; }
    static KLink* previous(KLink* n) { return n->prev; }
    static T& at(KLink* n) { return static_cast<Node*>(n)->value; }
    uint32_t count() const { return count_; }
    bool empty() const { return count_ == 0; }

    NTSTATUS append(const T& value) {
        void* p = ks::poolAlloc(pool_, sizeof(Node), kTagList);
        if (!p) return kst::INSUFFICIENT_RESOURCES;
        Node* n = new (p, KPlacement()) Node();
        n->value = value;
        n->next = &head_;
        n->prev = head_.prev;
        head_.prev->next = n;
        head_.prev = n;
        ++count_;
        return kst::SUCCESS;
    }
    KLink* erase(KLink* link) {
        KLink* following = link->next;
        link->prev->next = following;
        following->prev = link->prev;
        Node* n = static_cast<Node*>(link);
        n->~Node();
        ks::poolFree(n, kTagList);
        --count_;
        return following;
    }
    KLink* find(const T& value) {
        for (KLink* n = begin(); n != end(); n = n->next)
            if (at(n) == value) return n;
        return end();
    }
    void clear() {
        while (head_.next != &head_) erase(head_.next);
    }

private:
    KLink head_;
    uint32_t count_;
    KPool pool_;
};

// A list with its own lock: readers hold it shared, writers exclusive.
template <class T>
class KLockedList {
public:
    explicit KLockedList(KPool pool = KPool::Paged) : list(pool) {}
    ~KLockedList() { list.clear(); }
    bool lockMissing() const { return lock.missing(); }
    void lockShared() { lock.acquireShared(); }
    void lockExclusive() { lock.acquireExclusive(); }
    void unlock() { lock.release(); }
    void clearLocked() {
        lock.acquireExclusive();
        list.clear();
        lock.release();
    }

    KList<T> list;
    KLock lock;
};

// --- KString -----------------------------------------------------------------------------------
// A counted UTF-16 string laid out as the kernel's UNICODE_STRING; not kept NUL-terminated.
struct KString {
    uint16_t length;    // bytes
    uint16_t capacity;  // bytes
    wchar_t* buffer;

    void init() {
        length = capacity = 0;
        buffer = nullptr;
    }
    void initOver(const wchar_t* text, uint32_t bytes) {
        buffer = const_cast<wchar_t*>(text);
        length = capacity = uint16_t(bytes);
    }
    uint32_t chars() const { return length / 2u; }
    // Appends `bytes` bytes of `text` (-1: NUL-terminated). Odd lengths are INVALID_PARAMETER,
    // a result above 65,535 bytes INSUFFICIENT_RESOURCES; a failure leaves the string unchanged.
    NTSTATUS append(const wchar_t* text, int32_t bytes, KPool pool, bool roundUp);
    NTSTATUS append(const KString& s, KPool pool, bool roundUp) { return append(s.buffer, s.length, pool, roundUp); }
    void free();
};
KString kStringView(const wchar_t* text);  // over a NUL-terminated constant
// A view of `s` without its first `chars` characters (empty when it is shorter).
KString kStringTail(const KString& s, uint32_t chars);

// --- path comparisons (ASCII letters without regard to case, '/' equal to '\') ----------------------
bool isSeparator(wchar_t c);
bool isAsciiLetter(wchar_t c);
bool pathEquals(const KString& a, const KString& b);
bool pathIsUnder(const KString& path, const KString& folder);
bool pathEndsWithComponent(const KString& path, const KString& name);
bool isDotName(const KString& name);
bool isDotDotName(const KString& name);
// A drive path: at least 4 characters, a letter, ':', and a separator.
bool isDrivePath(const wchar_t* text, uint32_t chars);

// Upper-case hexadecimal without leading zeros, NUL-terminated into 9 characters; gives the digit count.
uint32_t kHex32(uint32_t value, wchar_t out[9]);
