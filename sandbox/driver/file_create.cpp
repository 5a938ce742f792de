/*
 * Redirects file opens to another location by putting a new name into the file object and
 * completing the request with a reparse status, so that the open starts over under that name. A
 * create first gets its full name, then the spelling known to the alias tree, then the nearest
 * folder rule above it. Which of the rule's targets wins depends on where the file, or most of its
 * folders, already exists. Requests that are not redirected are offered to each sandbox in turn.
 * The manager's lock is held shared throughout, as the rule trees and the sandbox list are walked
 * without copies.
 */
#include "file_create.h"

#include "kdriver.h"
#include "file_trees.h"

// Whatever out held before is forgotten, not freed. On success the caller must free it; on failure
// it has been freed already. A null c joins just two parts.
NTSTATUS kConcat(KString* out, const KString& a, const KString& b, const KString* c) {
    out->init();
    NTSTATUS s = out->append(a, KPool::Paged, false);
    if (ntSuccess(s)) s = out->append(b, KPool::Paged, false);
    if (ntSuccess(s) && c) s = out->append(*c, KPool::Paged, false);
    if (!ntSuccess(s)) out->free();
    return s;
}

// Lengths are in bytes, so an odd one cannot be a valid wide string and is refused. When
// *allocated stays false, out only borrows the file object's own buffer and must not be freed.
bool buildFullName(KsFileObject* fo, KString* out, bool* allocated) {
    *allocated = false;
    KString name;
    ks::foName(fo, &name);
    if (!name.length || (name.length & 1)) return false;
    KsFileObject* related = ks::foRelated(fo);
    // A name that starts with a separator is complete even if a related file object is given.
    if (!related || isSeparator(name.buffer[0])) {
        *out = name;
        return true;
    }
    // Just one level of relation is resolved; a related object that is itself relative makes the
    // name unknown, and the create is left alone.
    if (ks::foRelated(related)) return false;
    KString base;
    ks::foName(related, &base);
    if (!base.length || (base.length & 1)) return false;
    KString sep = kStringView(L"\\");
    // Avoids a doubled separator when the base is a root: "\" and "a" give "\a".
    if (isSeparator(base.buffer[base.chars() - 1])) sep.length = 0;
    if (!ntSuccess(kConcat(out, base, sep, &name))) return false;
    *allocated = true;
    return true;
}

// Measures how much of a path already stands below base: 1 for the base itself plus 1 for each
// further component found. A base that cannot be opened is a valid result of 0, while a remainder
// without a leading separator and at least one more character is an error.
NTSTATUS countExistingComponents(KsFilterDevice* device, const KString& base, const KString& remainder,
                                 uint32_t* count) {
    *count = 0;
    if (remainder.chars() < 2 || !isSeparator(remainder.buffer[0])) return kst::INVALID_PARAMETER;
    KsHandle h = nullptr;
    KsFileObject* fo = nullptr;
    if (!ntSuccess(openDirectoryBelowFilter(base, &h, &fo, device))) return kst::SUCCESS;
    *count = 1;
    const wchar_t* rest = remainder.buffer + 1;
    uint32_t chars = remainder.chars() - 1;
    for (uint32_t i = 0; i < chars; ++i) {
        bool atEnd = i + 1 == chars;
        if (!isSeparator(rest[i]) && !atEnd) continue;
        KString prefix;
        // Each prefix runs from the start through the current separator or the last character. For
        // "\a\b\f.txt" the prefixes are "a\", "a\b\" and "a\b\f.txt"; if only folder a exists, the
        // count is 2.
        prefix.initOver(rest, (i + 1) * 2);
        // Nothing can exist below a missing folder, so the first miss ends the count.
        if (!fileExists(h, prefix, device)) break;
        ++*count;
    }
    ks::foDereference(fo);
    ks::handleClose(h);
    return kst::SUCCESS;
}

// Recreates below the destination the folders of remainder that exist below the source. Folders
// are made empty: no files are copied. Both bases must already exist.
NTSTATUS copyFolderChain(KsFilterDevice* sourceDevice, const KString& sourceBase, KsFilterDevice* destinationDevice,
                         const KString& destinationBase, const KString& remainder) {
    if (remainder.chars() <= 1) return kst::SUCCESS;
    KsHandle src = nullptr, dst = nullptr;
    KsFileObject *srcFo = nullptr, *dstFo = nullptr;
    NTSTATUS s = openDirectoryBelowFilter(sourceBase, &src, &srcFo, sourceDevice);
    if (!ntSuccess(s)) return s;
    s = openDirectoryBelowFilter(destinationBase, &dst, &dstFo, destinationDevice);
    if (ntSuccess(s)) {
        const wchar_t* rest = remainder.buffer + 1;
        uint32_t chars = remainder.chars() - 1;
        for (uint32_t i = 1; i < chars && ntSuccess(s); ++i) {
            // Only a separator triggers a step, so the last component, the file itself, is never
            // made as a folder. "\a\b\f.txt" makes "a" and then "a\b", parents first. kOpenIf lets
            // folders that are already there pass.
            if (!isSeparator(rest[i])) continue;
            KString prefix;
            prefix.initOver(rest, i * 2);
            if (!fileExists(src, prefix, sourceDevice)) break;
            KsHandle made = nullptr;
            s = openBelowFilter(&made, dst, prefix, destinationDevice, ks::kListDirectory, 0,
                                ks::kShareRead | ks::kShareWrite, ks::kOpenIf, ks::kFileDirectoryFile);
            if (ntSuccess(s)) ks::handleClose(made);
        }
        ks::foDereference(dstFo);
        ks::handleClose(dst);
    }
    ks::foDereference(srcFo);
    ks::handleClose(src);
    return s;
}

bool hasTilde(const KString& name) {
    for (uint32_t i = 0; i < name.chars(); ++i)
        if (name.buffer[i] == L'~') return true;
    return false;
}

// Rebuilds relative one component at a time, asking the file system for the real name wherever a
// component may be a short one. It is all or nothing: one failed lookup frees out and returns
// false. A trailing separator is dropped from the result.
bool expandShortNames(const KString& rootFolder, const KString& relative, KsFilterDevice* device, KString* out) {
    out->init();
    KsHandle root = nullptr;
    if (!ntSuccess(openBelowFilter(&root, nullptr, rootFolder, device, ks::kListDirectory, 0,
                                   ks::kShareRead | ks::kShareWrite | ks::kShareDelete, ks::kOpen,
                                   ks::kFileDirectoryFile)))
        return false;
    uint8_t* answer = static_cast<uint8_t*>(ks::poolAlloc(KPool::NonPaged, 536, 0));
    bool ok = answer != nullptr;
    uint32_t pos = 0, chars = relative.chars();
    while (ok && pos < chars) {
        uint32_t end = pos;
        while (end < chars && !isSeparator(relative.buffer[end])) ++end;
        KString component;
        component.initOver(relative.buffer + pos, (end - pos) * 2);
        KString use = component;
        // A short name has at most 12 characters (8, a dot and 3), so longer components are kept
        // without a query even if they contain a tilde.
        if (hasTilde(component) && component.chars() < 13) {
            // The folder built so far, relative to the root (the root itself at first).
            KsHandle folder = root;
            if (out->length)
                ok = ntSuccess(openBelowFilter(&folder, root, *out, device, ks::kListDirectory, 0,
                                               ks::kShareRead | ks::kShareWrite | ks::kShareDelete, ks::kOpen,
                                               ks::kFileDirectoryFile));
            KsFileObject* fo = nullptr;
            uint32_t done = 0;
            ok = ok && ntSuccess(ks::foReference(folder, ks::kListDirectory, &fo));
            if (ok) {
                // The component serves as the search pattern in its parent folder, and the one
                // entry that comes back carries the name to use.
                ok = ntSuccess(ks::sendQueryDirectory(device, fo, 12, answer, 536, true, true, &component, &done)) &&
                     done >= 12;
                ks::foDereference(fo);
            }
            if (folder != root && folder) ks::handleClose(folder);
            uint32_t bytes = ok ? kReadLe32(answer + 8) : 0;
            ok = ok && bytes && !(bytes & 1) && 12 + bytes <= 536;
            // use now points into the answer buffer, which the next query overwrites, so it has to
            // be appended to out within this pass.
            if (ok) use.initOver(reinterpret_cast<wchar_t*>(answer + 12), bytes);
        }
        if (ok && out->length) ok = ntSuccess(out->append(L"\\", 2, KPool::Paged, true));
        if (ok) ok = ntSuccess(out->append(use, KPool::Paged, true));
        pos = end + 1;
    }
    if (answer) ks::poolFree(answer, 0);
    ks::handleClose(root);
    if (!ok) out->free();
    return ok;
}

// --- the manager's create path ---------------------------------------------------------------------

bool KSandboxMgr::mapAlternateSpelling(KsFilterDevice* device, const KString& name, KString* out) {
    KAliasTree* tree = kFindVolumeTree(aliasTrees_, device);
    if (!tree) return false;
    KAliasTree* node = nullptr;
    uint32_t consumed = 0;
    if (!ntSuccess(tree->findDeepest(name, &node, &consumed)) || node == tree) return false;
    if (consumed > name.chars()) consumed = name.chars();
    KString matched;
    matched.initOver(name.buffer, consumed * 2);
    // The name is already spelled the stored way, so a mapping would only produce the same path
    // again.
    if (pathEquals(matched, node->path())) return false;
    return ntSuccess(kConcat(out, node->path(), kStringTail(name, consumed)));
}

// Climbs from the deepest matching node to the nearest one that has entries, since inner nodes may
// exist only as steps on the way to others. The tree's root never counts as a rule.
NTSTATUS KSandboxMgr::findRuleNode(KsFilterDevice* device, const KString& path, KFileRuleTree** root,
                                   KFileRuleTree** node) {
    KFileRuleTree* tree = kFindVolumeTree(fileRuleTrees_, device);
    if (!tree) return kst::INVALID_PARAMETER;
    KFileRuleTree* n = nullptr;
    NTSTATUS s = tree->findDeepest(path, &n);
    if (!ntSuccess(s)) return s;
    while (n && n != tree && n->entries().empty()) n = n->parent();
    if (!n || n == tree) return kst::INVALID_PARAMETER;
    *root = tree;
    *node = n;
    return kst::SUCCESS;
}

// A false return means the request was not completed here and goes on as it came.
bool KSandboxMgr::onFilterCreate(FILTER_IRP_CONTEXT* ctx, KsIrp* irp) {
    KString full, mapped;
    bool allocated = false;
    if (!buildFullName(ctx->file, &full, &allocated)) return false;
    KLockHold hold(lock_, false);
    // name is only a view of full or mapped, so both buffers must live until the routing below is
    // over.
    KString name = full;
    bool isMapped = mapAlternateSpelling(ctx->device, full, &mapped);
    if (isMapped) name = mapped;
    bool handled = false;
    // Trusted requesters see the real locations, but their requests are still offered to the
    // sandboxes below.
    if (!isTrustedRequester(ctx->processId, ctx->threadId)) handled = redirectCreate(ctx, irp, name);
    for (KLink* n = sandboxes_.begin(); !handled && n != sandboxes_.end(); n = n->next)
        if (KList<KSandbox*>::at(n)->routeCreate(ctx, irp, name)) {
            // A sandbox that claims the request ends the search, yet it may have set notHandled to
            // let the request continue.
            handled = !ctx->notHandled;
            break;
        }
    if (isMapped) mapped.free();
    if (allocated) full.free();
    return handled;
}

bool KSandboxMgr::redirectCreate(FILTER_IRP_CONTEXT* ctx, KsIrp* irp, const KString& fullName) {
    ks::IrpInfo info;
    ks::irpInfo(irp, &info);
    // User-mode callers may not open a sandbox's protected folder itself. The comparison is for
    // the exact folder, so paths below it are not refused here. A trailing separator is ignored on
    // both sides, but a lone root separator is kept.
    if (info.userMode) {
        KString trimmed = fullName;
        if (trimmed.chars() > 1 && isSeparator(trimmed.buffer[trimmed.chars() - 1])) trimmed.length -= 2;
        for (KLink* n = sandboxes_.begin(); n != sandboxes_.end(); n = n->next) {
            KString prot = KList<KSandbox*>::at(n)->protectedFolder();
            if (prot.chars() > 1 && isSeparator(prot.buffer[prot.chars() - 1])) prot.length -= 2;
            if (prot.length && pathEquals(trimmed, prot)) {
                completeHandled(ctx, irp, kst::ACCESS_DENIED, 0);
                return true;
            }
        }
    }
    KFileRuleTree *root = nullptr, *node = nullptr;
    if (!ntSuccess(findRuleNode(ctx->device, fullName, &root, &node))) return false;
    KString sourceBase;
    if (!ntSuccess(kConcat(&sourceBase, root->name(), node->path()))) return false;
    // What follows the rule's folder, with its leading separator. For a node "\App", the name
    // "\App\data\x.txt" leaves "\data\x.txt", which can be put behind any target.
    KString remainder = kStringTail(fullName, node->path().chars());
    // Windows keeps the create disposition in the top 8 bits of the options. createOnly is true
    // for kOpen and kOverwrite, which both need an existing file; all other dispositions may
    // create one.
    uint32_t disposition = info.createOptions >> 24;
    bool createOnly = disposition == ks::kOpen || disposition == ks::kOverwrite;
    KSandbox* caller = sandboxOfProcess(ctx->processId);
    // For an excluded file the caller is treated as being in no sandbox, so its own copy gets no
    // preference.
    if (caller && caller->isFileExcluded(ctx->device, fullName)) caller = nullptr;
    KString newName;
    bool chosen = chooseTarget(createOnly, caller, ctx->device, node, sourceBase, remainder, &newName);
    sourceBase.free();
    if (!chosen) return false;
    bool replaced = ks::foReplaceName(ctx->file, newName);
    newName.free();
    if (!replaced) return false;
    completeHandled(ctx, irp, kStatusReparse, 0);
    return true;
}

// Finds the place a request should go to. False means no redirection, either because the source
// location is the right one or because a name could not be built. On true, newName belongs to the
// caller. The order is the caller's own copy, the source, the other targets, and last a choice by
// existing folders.
bool KSandboxMgr::chooseTarget(bool createOnly, KSandbox* caller, KsFilterDevice* device, KFileRuleTree* node,
                               const KString& sourceBase, const KString& remainder, KString* newName) {
    auto existsAt = [&](const KString& base, KsFilterDevice* dev) {
        KString path;
        if (!ntSuccess(kConcat(&path, base, remainder))) return false;
        bool e = fileExists(nullptr, path, dev);
        path.free();
        return e;
    };
    KFileRuleEntry* own = nullptr;
    for (KLink* n = node->entries().begin(); n != node->entries().end(); n = n->next)
        if (caller && KList<KFileRuleEntry>::at(n).sandbox == caller) own = &KList<KFileRuleEntry>::at(n);
    KFileRuleEntry* answer = nullptr;
    if (own && existsAt(own->target, own->targetVolume)) answer = own;
    if (!answer) {
        // An existing source file beats every target except the caller's own, and needs no new
        // name.
        if (existsAt(sourceBase, device)) return false;
        for (KLink* n = node->entries().begin(); !answer && n != node->entries().end(); n = n->next) {
            KFileRuleEntry& e = KList<KFileRuleEntry>::at(n);
            if (&e != own && existsAt(e.target, e.targetVolume)) answer = &e;
        }
    }
    if (!answer) {
        // Nothing exists: the base under which most of the remainder's folders already stand.
        KFileRuleEntry* best = nullptr;  // null: the source base
        bool candidate = false;
        uint32_t bestCount = 0, c = 0;
        if (ntSuccess(countExistingComponents(device, sourceBase, remainder, &c))) {
            candidate = true;
            bestCount = c;
        }
        for (KLink* n = node->entries().begin(); n != node->entries().end(); n = n->next) {
            KFileRuleEntry& e = KList<KFileRuleEntry>::at(n);
            if (!ntSuccess(countExistingComponents(e.targetVolume, e.target, remainder, &c))) continue;
            // Another target must be strictly better than the best so far, so on a tie the source
            // or an earlier entry stays. The caller's own target wins ties: with counts of 2 for
            // the source, 2 for another target and 2 for own, own is chosen.
            if (!candidate || c > bestCount || (&e == own && c == bestCount)) {
                best = &e;
                bestCount = c;
                candidate = true;
            }
        }
        // Reached when no location could be counted at all, as with a remainder too short to hold
        // a component; the first entry then serves as the default.
        if (!candidate && !node->entries().empty()) best = &KList<KFileRuleEntry>::at(node->entries().begin());
        // Nothing will be created here, so the best base is the answer. A null best means the
        // source, and the request stays where it is.
        if (createOnly)
            answer = best;
        else if (!caller)
            answer = nullptr;
        else if (!own)
            answer = best;
        else {
            // A new file belongs in the caller's own copy, even if its folders so far stand
            // elsewhere. If the best base has "\a\b" and own has only "\a", folder "a\b" is made
            // there first, as the create would not make missing parents. The result is ignored:
            // own is the answer either way.
            if (best != own) {
                // The folders the new file needs, made in the caller's own copy first.
                (void)(best ? copyFolderChain(best->targetVolume, best->target, own->targetVolume, own->target,
                                              remainder)
                            : copyFolderChain(device, sourceBase, own->targetVolume, own->target, remainder));
            }
            answer = own;
        }
    }
    if (!answer) return false;
    return ntSuccess(kConcat(newName, answer->target, remainder));
}
