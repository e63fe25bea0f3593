#pragma once

#include <cstdint>
#include <utility>
#include <vector>

// Answers whether a range of addresses meets any of a set of inclusive ranges
// in logarithmic time, so that images with many blocks and maps with many
// sectors stay cheap to match against each other.
class IntervalIndex {
public:
    using Interval = std::pair<std::uint64_t, std::uint64_t>;  // first, last (inclusive)

    explicit IntervalIndex(std::vector<Interval> intervals);

    bool overlaps(std::uint64_t first, std::uint64_t last) const;

private:
    std::vector<Interval> mIntervals;          // by first address
    std::vector<std::uint64_t> mFurthestLast;  // highest last address up to each entry
};
