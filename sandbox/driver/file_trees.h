// The per-volume rule and alias trees of the manager, found by the filter device of their volume.
#pragma once

#include "ksandbox_mgr.h"

template <class Tree>
Tree* kFindVolumeTree(KList<KVolumeTree<Tree>>& trees, KsFilterDevice* device) {
    for (KLink* n = trees.begin(); n != trees.end(); n = n->next)
        if (KList<KVolumeTree<Tree>>::at(n).device == device) return KList<KVolumeTree<Tree>>::at(n).root;
    return nullptr;
}
