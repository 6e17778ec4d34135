// The value at a rank among many floats, as std::nth_element finds it, from
// counts that the parallel loops form side by side.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "parallel.h"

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

// Values gathered from every step-th of count indices, part by part side by
// side: gather(i, values) appends the values of index i to its part's. The
// parts in index order are the ranges of valueAtRank, which ranks them as the
// one list that a loop over the indices in order would gather.
class SampledValues {
  public:
    template <typename Gather>
    SampledValues(int count, int step, Gather&& gather) {
        constexpr int kSamplesPerPart = 1 << 14;
        const int sampled = count > 0 ? (count + step - 1) / step : 0;
        parts_.resize(static_cast<std::size_t>((sampled + kSamplesPerPart - 1) / kSamplesPerPart));
        parallel::forRange(static_cast<int>(parts_.size()), 1, [&](int firstPart, int endPart) {
            for (int part = firstPart; part < endPart; ++part) {
                std::vector<float>& values = parts_[static_cast<std::size_t>(part)];
                const int end = std::min(sampled, (part + 1) * kSamplesPerPart);
                for (int sample = part * kSamplesPerPart; sample < end; ++sample) {
                    gather(sample * step, values);
                }
            }
        });
    }

    std::size_t size() const {
        std::size_t total = 0;
        for (const std::vector<float>& part : parts_) {
            total += part.size();
        }
        return total;
    }

    std::vector<FloatRange> ranges() const {
        std::vector<FloatRange> ranges;
        for (const std::vector<float>& part : parts_) {
            ranges.push_back({part.data(), part.size()});
        }
        return ranges;
    }

  private:
    std::vector<std::vector<float>> parts_;
};
