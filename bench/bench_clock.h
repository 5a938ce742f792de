// The one clock the benchmarks time with: the performance counter, in seconds since an
// arbitrary start.
#pragma once

#include <windows.h>

namespace bench {

inline double NowSeconds() {
    static const double ticksPerSecond = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return double(f.QuadPart);
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return double(t.QuadPart) / ticksPerSecond;
}

}  // namespace bench
