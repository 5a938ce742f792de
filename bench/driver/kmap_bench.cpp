// KMap lookups against std::map in one run: 1k to 64k 32-bit keys, both flavours (the AVL flavour
// over the user-mode stand-in's table, the list flavour that kernels without the AVL routines get).
// Prints nanoseconds per lookup and the ratio to std::map.
#include <windows.h>

#include <cstdio>
#include <map>
#include <random>
#include <vector>

#include "../bench_clock.h"
#include "klib/kfake.h"
#include "klib/kmap.h"

namespace {

double nowNs() { return bench::NowSeconds() * 1e9; }

template <class Lookup>
double perLookupNs(const std::vector<uint32_t>& probes, size_t count, Lookup lookup, uintptr_t* sink) {
    double start = nowNs();
    for (size_t i = 0; i < count; ++i) *sink += lookup(probes[i % probes.size()]);
    return (nowNs() - start) / double(count);
}

}  // namespace

int main() {
    kfake::reset();
    std::mt19937 rng(7);
    uintptr_t sink = 0;
    std::printf("%-7s %-5s %12s %12s %8s\n", "keys", "kind", "kmap_ns", "stdmap_ns", "ratio");
    for (uint32_t n : {1024u, 4096u, 16384u, 65536u}) {
        std::vector<uint32_t> keys(n);
        for (auto& k : keys) k = rng();
        std::vector<uint32_t> probes;
        for (uint32_t i = 0; i < 4096; ++i) probes.push_back(i % 2 ? keys[rng() % n] : rng());
        std::map<uint32_t, uintptr_t> reference;
        for (uint32_t k : keys) reference[k] = k;
        for (bool avl : {true, false}) {
            g_kroutines.avlAvailable = avl;
            KMap<uint32_t, uintptr_t> map;
            if (!ntSuccess(map.init(KPool::Paged))) return 1;
            for (uint32_t k : keys)
                if (!map.lookup(k, nullptr) && !ntSuccess(map.insert(k, k))) return 1;
            // The list is searched linearly: fewer lookups keep its run short.
            size_t count = avl ? 2000000 : std::max<size_t>(2000, 20000000 / n);
            double kmapNs = perLookupNs(
                probes, count,
                [&](uint32_t k) {
                    uintptr_t v = 0;
                    return map.lookup(k, &v) ? v : uintptr_t(1);
                },
                &sink);
            double stdNs = perLookupNs(
                probes, count,
                [&](uint32_t k) {
                    auto it = reference.find(k);
                    return it == reference.end() ? uintptr_t(1) : it->second;
                },
                &sink);
            std::printf("%-7u %-5s %12.1f %12.1f %8.2f\n", n, avl ? "avl" : "list", kmapNs, stdNs, kmapNs / stdNs);
            map.destroy();
        }
    }
    std::fprintf(stderr, "(checksum %llu)\n", (unsigned long long)sink);
    return 0;
}
