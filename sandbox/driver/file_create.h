// The create path of the filter: full names of file objects, alternate spellings, and the helpers
// of the create redirection (KSandboxMgr::onFilterCreate and its kin, file_create.cpp).
#pragma once

#include "file_filter.h"

// The name a create or listing of `fo` means: its own, or its related object's name joined to it.
// `allocated` says whether `out` must be freed.
bool buildFullName(KsFileObject* fo, KString* out, bool* allocated);
// How many folders of `remainder` (a separator first) exist below `base`, the base counting one.
NTSTATUS countExistingComponents(KsFilterDevice* device, const KString& base, const KString& remainder,
                                 uint32_t* count);
// The folders of `remainder` that exist below the source base, made below the destination base.
NTSTATUS copyFolderChain(KsFilterDevice* sourceDevice, const KString& sourceBase, KsFilterDevice* destinationDevice,
                         const KString& destinationBase, const KString& remainder);
// `relative` below `rootFolder` with its short (8.3) components replaced by their long names.
bool expandShortNames(const KString& rootFolder, const KString& relative, KsFilterDevice* device, KString* out);
bool hasTilde(const KString& name);
// `a` followed by `b` (and `c`), exact size from paged pool.
NTSTATUS kConcat(KString* out, const KString& a, const KString& b, const KString* c = nullptr);
