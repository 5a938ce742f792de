/*
 * Key comparisons for the AVL tables; numbers are compared rather than subtracted, so a large
 * unsigned difference cannot flip the sign.
 */
#include "kmap.h"

int kCompareU32Keys(const void* a, const void* b) {
    uint32_t x = *static_cast<const uint32_t*>(a), y = *static_cast<const uint32_t*>(b);
    return x < y ? -1 : x > y ? 1 : 0;
}

int kCompareStringKeys(const void* a, const void* b) {
    return ks::compareStringsNoCase(*static_cast<const KString*>(a), *static_cast<const KString*>(b));
}
