#include "range_set.h"

namespace p2s {

void RangeSet::Reset(uint64_t upper) {
    lower_ = 0;
    upper_ = upper;
    ranges_.clear();
}

int RangeSet::Add(uint64_t first, uint64_t end) {
    if (first < lower_) first = lower_;
    if (end > upper_) end = upper_;
    if (first >= end) return 0;
    Range merged{first, end};
    // Every stored range that meets the new one is folded into it and removed (the last one
    // moves into the freed slot), then the union is stored once.
    size_t i = 0;
    bool placed = false;
    size_t slot = 0;
    while (i < ranges_.size()) {
        Range& r = ranges_[i];
        if (r.first <= merged.end && merged.first <= r.end) {
            if (r.first < merged.first) merged.first = r.first;
            if (r.end > merged.end) merged.end = r.end;
            if (!placed) {
                placed = true;
                slot = i;
                ++i;
                continue;
            }
            ranges_[i] = ranges_.back();
            ranges_.pop_back();
            continue;  // the moved range is looked at in this slot
        }
        ++i;
    }
    if (!placed) {
        ranges_.push_back(merged);
        return 0;
    }
    ranges_[slot] = merged;
    // A range folded in later may have widened the union past ranges looked at before it.
    for (size_t j = 0; j < ranges_.size();) {
        Range& r = ranges_[j];
        if (j != slot && r.first <= ranges_[slot].end && ranges_[slot].first <= r.end) {
            if (r.first < ranges_[slot].first) ranges_[slot].first = r.first;
            if (r.end > ranges_[slot].end) ranges_[slot].end = r.end;
            const size_t last = ranges_.size() - 1;
            ranges_[j] = ranges_[last];
            ranges_.pop_back();
            if (slot == last) slot = j;
            j = 0;
            continue;
        }
        ++j;
    }
    return 0;
}

bool RangeSet::Contains(uint64_t first, uint64_t end) const {
    for (const Range& r : ranges_)
        if (r.first <= first && r.end >= end) return true;
    return false;
}

uint64_t RangeSet::TotalLength() const {
    uint64_t total = 0;
    for (const Range& r : ranges_) total += r.end - r.first;
    return total;
}

}  // namespace p2s
