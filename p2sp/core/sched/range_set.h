// RangeSet: a few half-open 64-bit byte ranges inside [0, upper), in arrival order. Used for
// the pieces of one block and the ranges one peer holds, so it stays a linear scan.
#pragma once

#include <cstdint>
#include <vector>

namespace p2s {

class RangeSet {
public:
    struct Range {
        uint64_t first, end;
    };

    void Reset(uint64_t upper);
    // Clips to the bounds, then joins every stored range the new one overlaps or touches, so
    // the stored ranges stay disjoint and TotalLength counts each byte once.
    int Add(uint64_t first, uint64_t end);
    bool Contains(uint64_t first, uint64_t end) const;
    uint64_t TotalLength() const;
    void Clear() { ranges_.clear(); }
    const std::vector<Range>& ranges() const { return ranges_; }

private:
    std::vector<Range> ranges_;
    uint64_t lower_ = 0, upper_ = 0;
};

}  // namespace p2s
