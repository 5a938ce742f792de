// Listing the merged values of a registry key with three copies (the real key and two sandboxes'
// copies, 1000 values each) through the hooks, against listing one copy of 1000 values plainly
// through the stand-in registry's own service, in the same run. Each round opens a new handle, so
// the merged side pays for building its view too. Prints microseconds per listing and the ratio.
#include <windows.h>

#include <cstdio>

#include "../bench_clock.h"
#include "registry_fixture.h"

namespace {

using namespace drvtest;

double nowUs() { return bench::NowSeconds() * 1e6; }

class Bench : public RegistryTest {
public:
    void TestBody() override {}
    void start() { SetUp(); }
    void stop() { TearDown(); }

    // Fills the three copies: `shared` names the same values in each, else every copy has its own.
    void fill(bool shared) {
        std::vector<uint8_t> data(16, 0x5A);
        const std::wstring keys[3] = {kApp(), std::wstring(kTargetA) + L"\\App", std::wstring(kTargetB) + L"\\App"};
        for (int k = 0; k < 3; ++k)
            for (int i = 0; i < 1000; ++i)
                kfake::regSetValue(keys[k],
                                   (shared ? L"value" : L"copy" + std::to_wstring(k) + L"_") + std::to_wstring(i),
                                   REG_BINARY, data);
    }
    static std::wstring kApp() { return std::wstring(kSource) + L"\\App"; }

    // One listing through the hooks; gives the number of values.
    size_t mergedListing() {
        kfake::regClearJournal();  // the stand-in's journal is no part of the cost
        uint32_t h = 0;
        member_.open(kApp(), &h);
        size_t n = member_.valueNames(h).size();
        member_.close(h);
        return n;
    }
    // One listing of the real key alone, past the hooks.
    size_t plainListing() {
        member_.enter();
        uint32_t oa = member_.attributes(0, kApp()), hp = kfake::userAlloc(4);
        kfake::sys::openKey(hp, kreg::KeyRead, oa);
        uint32_t h = kReadLe32(kfake::userReadBytes(hp, 4).data());
        uint32_t buffer = kfake::userAlloc(512), result = kfake::userAlloc(4);
        size_t n = 0;
        while (kfake::sys::enumerateValueKey(h, uint32_t(n), kreg::ValueBasic, buffer, 512, result) == kst::SUCCESS)
            ++n;
        kfake::sys::close(h);
        return n;
    }
    void addB() { addSandboxB(); }
};

template <class F>
double timeUs(int rounds, F f, size_t* count) {
    double start = nowUs();
    for (int i = 0; i < rounds; ++i) *count = f();
    return (nowUs() - start) / rounds;
}

}  // namespace

int main() {
    std::printf("%-14s %10s %12s %12s %8s\n", "copies", "values", "merged_us", "plain_us", "ratio");
    for (bool shared : {true, false}) {
        Bench b;
        b.start();
        b.addB();
        b.fill(shared);
        const int rounds = 20;
        size_t merged = 0, plain = 0;
        b.mergedListing();  // warm-up
        b.plainListing();
        double m = timeUs(
            rounds, [&] { return b.mergedListing(); }, &merged);
        double p = timeUs(
            rounds, [&] { return b.plainListing(); }, &plain);
        std::printf("%-14s %10zu %12.0f %12.0f %8.2f\n", shared ? "same names" : "distinct names", merged, m, p, m / p);
        b.stop();
    }
    return 0;
}
