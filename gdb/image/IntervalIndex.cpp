#include "IntervalIndex.h"

#include <algorithm>

IntervalIndex::IntervalIndex(std::vector<Interval> intervals) : mIntervals(std::move(intervals)) {
    std::sort(mIntervals.begin(), mIntervals.end());
    std::uint64_t furthest = 0;
    for (const Interval& interval : mIntervals) {
        furthest = std::max(furthest, interval.second);
        mFurthestLast.push_back(furthest);
    }
}

bool IntervalIndex::overlaps(std::uint64_t first, std::uint64_t last) const {
    // The intervals that start at or before `last` are the only candidates;
    // one of them meets the range if it reaches `first`.
    const auto candidates =
        std::upper_bound(mIntervals.begin(), mIntervals.end(), last,
                         [](std::uint64_t value, const Interval& i) { return value < i.first; });
    if (candidates == mIntervals.begin()) {
        return false;
    }
    return mFurthestLast[static_cast<std::size_t>(candidates - mIntervals.begin()) - 1] >= first;
}
