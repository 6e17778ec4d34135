// The value at a rank among many floats, as std::nth_element finds it, from
// counts that the parallel loops form side by side.
#pragma once

#include <cstddef>
#include <vector>

struct FloatRange {
    const float* data;
    std::size_t count;
};

// The value that std::nth_element places at rank (counted from 0, below the
// ranges' total count) in a copy of the ranges' values one after the other:
// the rank-th smallest. It is found from a histogram of the values' leading
// bits, counted in parallel, and nth_element over the values of the one bin
// that holds the rank, which is as many times faster as there are threads and
// copies nothing but that bin. Where the answer could depend on how
// nth_element orders what it cannot tell apart (NaN among the values, or the
// rank on a zero while zeros of both signs occur) it is nth_element on the
// whole copy.
float valueAtRank(const std::vector<FloatRange>& ranges, std::size_t rank);
