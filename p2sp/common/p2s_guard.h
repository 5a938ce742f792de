// The family's one guard for access faults (GCC has no __try): a vectored handler sends a
// fault inside a guarded copy back to the copy, which then reports failure. Nothing else is
// caught.
#pragma once

#include <cstddef>

namespace p2s {

// Copies n bytes; false when reading or writing faulted (mapped views of files that went
// away or failed to page in).
bool GuardedCopy(void* destination, const void* source, size_t n);

}  // namespace p2s
