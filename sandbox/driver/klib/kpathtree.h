// Trees of path components. KPathTree nodes carry entries (one per sandbox at most); KAliasTree
// nodes carry an alternate spelling of their path instead. Components are split at '\' or '/'.
#pragma once

#include "klib.h"

// Stores paths as trees with one node per component, where each node owns its strings, its entries
// and its children. A walk splits the given path and goes down from the node it is called on; the
// mode decides whether a missing component is created, is an error or ends the walk. The entry
// type needs a sandbox pointer to search by and a target string to free, and this one supplies
// just those for trees that use only the alternate spelling. No lock is taken here, so callers
// must keep readers and writers apart.
struct KNoEntry {
    void* sandbox;
    KString target;
    bool operator==(const KNoEntry& o) const { return sandbox == o.sandbox; }
};

// E has a `sandbox` pointer and a `target` KString that the node owns.
template <class E>
class KPathNode {
public:
    // The new node knows its parent, but the parent does not list it yet; walk() adds it once its
    // name is set.
    explicit KPathNode(KPathNode* parent) : parent_(parent), entries_(KPool::Paged), children_(KPool::Paged) {
        name_.init();
        path_.init();
        alternate_.init();
    }
    // Deletes the whole subtree. The node does not take itself out of its parent's list, so
    // whoever deletes it must also erase that link.
    ~KPathNode() {
        clearSubtree();
        clearEntries();
        name_.free();
        path_.free();
        alternate_.free();
    }
    KPathNode(const KPathNode&) = delete;
    KPathNode& operator=(const KPathNode&) = delete;

    // A root: named at creation, with an empty path.
    static KPathNode* createRoot(const KString& name) {
        KPathNode* n = kNew<KPathNode>(KPool::Paged, nullptr);
        if (!n) return nullptr;
        // On failure the node is deleted, and its destructor releases whatever was set so far.
        if (!ntSuccess(n->name_.append(name, KPool::Paged, false))) {
            kDelete(n);
            return nullptr;
        }
        return n;
    }

    const KString& name() const { return name_; }
    const KString& path() const { return path_; }
    const KString& alternate() const { return alternate_; }
    KPathNode* parent() const { return parent_; }
    KList<E>& entries() { return entries_; }
    KList<KPathNode*>& children() { return children_; }

    // For a fresh node only, since both strings are appended to, not replaced. A root's path is
    // empty, so its child "a" gets "\a" and the child "b" of that gets "\a\b". The separator
    // stored is '\' even if the caller's path used '/'.
    NTSTATUS setNameAndPath(const KString& component) {
        NTSTATUS s = name_.append(component, KPool::Paged, false);
        if (!ntSuccess(s)) return s;
        if (parent_) {
            s = path_.append(parent_->path_, KPool::Paged, true);
            if (ntSuccess(s)) s = path_.append(L"\\", 2, KPool::Paged, true);
            if (ntSuccess(s)) s = path_.append(component, KPool::Paged, true);
        }
        return s;
    }

    NTSTATUS setAlternate(const KString& spelling) {
        // The copy is made before the old spelling is freed, so a failure keeps the old one. The
        // assignment below hands the buffer to the node, so the copy must not be freed.
        KString copy;
        copy.init();
        NTSTATUS s = copy.append(spelling, KPool::Paged, false);
        if (!ntSuccess(s)) return s;
        alternate_.free();
        alternate_ = copy;
        return kst::SUCCESS;
    }

    // Nodes created before a failure further down stay in the tree.
    NTSTATUS findOrCreate(const KString& path, KPathNode** out) { return walk(path, Walk::Create, out, nullptr); }
    NTSTATUS findExact(const KString& path, KPathNode** out) { return walk(path, Walk::Exact, out, nullptr); }
    // A missing component ends the walk at the node reached; `consumed` grows by the characters
    // taken (each component and its separator).
    NTSTATUS findDeepest(const KString& path, KPathNode** out, uint32_t* consumed = nullptr) {
        return walk(path, Walk::Deepest, out, consumed);
    }

    void clearSubtree() {
        // erase() frees only the list link and does not read the node it pointed to, so the node
        // can be deleted first.
        for (KLink* c = children_.begin(); c != children_.end(); c = children_.erase(c))
            kDelete(KList<KPathNode*>::at(c));
    }

    // Entries -----------------------------------------------------------------------------------
    bool hasEntryOf(const void* sandbox) { return findEntry(sandbox) != entries_.end(); }
    // Adds (sandbox, copy of target, extra) unless the sandbox already has an entry here.
    NTSTATUS addIfAbsent(const E& entry) {
        if (hasEntryOf(entry.sandbox)) return kst::SUCCESS;
        E copy = entry;
        // The struct copy still points to the caller's target buffer; without this reset, the
        // append would write into that buffer or free it.
        copy.target.init();
        NTSTATUS s = copy.target.append(entry.target, KPool::Paged, true);
        if (!ntSuccess(s)) return s;
        s = entries_.append(copy);
        // The list did not take the entry, so its target copy has no other owner.
        if (!ntSuccess(s)) copy.target.free();
        return s;
    }
    NTSTATUS removeEntryOf(const void* sandbox) {
        KLink* n = findEntry(sandbox);
        if (n == entries_.end()) return kst::INVALID_PARAMETER;
        // The list frees only its own node, so the target has to be released before the entry is
        // erased.
        KList<E>::at(n).target.free();
        entries_.erase(n);
        return kst::SUCCESS;
    }

private:
    enum class Walk { Create, Exact, Deepest };

    KLink* findEntry(const void* sandbox) {
        for (KLink* n = entries_.begin(); n != entries_.end(); n = n->next)
            if (KList<E>::at(n).sandbox == sandbox) return n;
        return entries_.end();
    }
    void clearEntries() {
        for (KLink* n = entries_.begin(); n != entries_.end(); n = entries_.erase(n)) KList<E>::at(n).target.free();
    }

    // With preferAlternate, a match on the last component of an alternate path wins at once, even
    // over an earlier match by name. A node named "Program Files" with the alternate "\PROGRA~1"
    // is found by "progra~1". Otherwise the first child with that name is returned, or null.
    KPathNode* child(const KString& component, bool preferAlternate) {
        KPathNode* byName = nullptr;
        for (KLink* c = children_.begin(); c != children_.end(); c = c->next) {
            KPathNode* n = KList<KPathNode*>::at(c);
            if (preferAlternate && n->alternate_.length && pathEndsWithComponent(n->alternate_, component)) return n;
            if (!byName && pathEquals(n->name_, component)) byName = n;
        }
        return byName;
    }

    // The path must start with a separator, and `out` is set only on success. The path "\" gives
    // this node itself, and "\a\" gives the same node as "\a".
    NTSTATUS walk(const KString& path, Walk mode, KPathNode** out, uint32_t* consumed) {
        if (path.length < 2 || !isSeparator(path.buffer[0])) return kst::INVALID_PARAMETER;
        KPathNode* node = this;
        uint32_t pos = 1, total = path.chars();
        for (;;) {
            uint32_t end = pos;
            while (end < total && !isSeparator(path.buffer[end])) ++end;
            if (end == pos) break;  // an empty component ends the walk here
            KString component;
            // A view into the caller's path; setNameAndPath() makes the node's own copies.
            component.initOver(path.buffer + pos, (end - pos) * 2);
            KPathNode* next = node->child(component, mode == Walk::Deepest);
            if (!next) {
                if (mode == Walk::Exact) return kst::INVALID_PARAMETER;
                if (mode == Walk::Deepest) break;
                next = kNew<KPathNode>(KPool::Paged, node);
                if (!next) return kst::INSUFFICIENT_RESOURCES;
                NTSTATUS s = next->setNameAndPath(component);
                // Linked last, so the tree never holds a node without its name and path, and a
                // failure needs no unlinking.
                if (ntSuccess(s)) s = node->children_.append(next);
                if (!ntSuccess(s)) {
                    kDelete(next);
                    return kst::INSUFFICIENT_RESOURCES;
                }
            }
            // Added to, so the caller sets the starting value. With only "a" present, "\a\b" adds
            // 2, and kStringTail(path, 2) gives the rest, "\b".
            if (consumed) *consumed += (end - pos) + 1;
            node = next;
            if (end >= total) break;
            pos = end + 1;
        }
        *out = node;
        return kst::SUCCESS;
    }

    // Not owned; null for a root, which is how setNameAndPath() knows to leave the path empty.
    KPathNode* parent_;
    KString name_;
    KString path_;
    KString alternate_;
    KList<E> entries_;
    KList<KPathNode*> children_;
};

// A tree is simply its root node, so deleting the root deletes everything below it.
template <class E>
using KPathTree = KPathNode<E>;
using KAliasTree = KPathNode<KNoEntry>;
