// A value's rank from the histogram of its bits: floats ordered as their
// keys, the bits with the sign bit flipped for positive values and all bits
// flipped for negative ones, so that a greater key is a greater value.
#include "rankedvalue.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "assertion.h"
#include "parallel.h"

namespace {

// Bins of the leading 16 bits of the key: sign, exponent and 7 bits of the
// mantissa, so a bin holds values within a factor of 1 + 1/128.
constexpr int kBinBits = 16;
constexpr std::size_t kBins = std::size_t{1} << kBinBits;
// Values per parallel task: each task counts into a histogram of its own.
constexpr std::size_t kValuesPerChunk = std::size_t{1} << 18;

std::uint32_t keyOf(float value) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

std::size_t binOf(float value) {
    return keyOf(value) >> (32 - kBinBits);
}

// The chunks of the ranges taken one after the other.
class Chunks {
  public:
    explicit Chunks(const std::vector<FloatRange>& ranges) : ranges_(ranges) {
        for (const FloatRange& range : ranges) {
            total_ += range.count;
        }
    }
    std::size_t total() const { return total_; }
    int count() const { return static_cast<int>((total_ + kValuesPerChunk - 1) / kValuesPerChunk); }

    // Calls visit(value) for the values of chunks [first, end).
    template <typename Visit>
    void forEachValue(int first, int end, Visit&& visit) const {
        std::size_t begin = static_cast<std::size_t>(first) * kValuesPerChunk;
        const std::size_t stop = std::min(total_, static_cast<std::size_t>(end) * kValuesPerChunk);
        std::size_t offset = 0;
        for (const FloatRange& range : ranges_) {
            const std::size_t rangeEnd = offset + range.count;
            for (; begin < stop && begin < rangeEnd; ++begin) {
                visit(range.data[begin - offset]);
            }
            offset = rangeEnd;
        }
    }

  private:
    const std::vector<FloatRange>& ranges_;
    std::size_t total_ = 0;
};

float byNthElement(const std::vector<FloatRange>& ranges, std::size_t rank) {
    std::vector<float> values;
    for (const FloatRange& range : ranges) {
        values.insert(values.end(), range.data, range.data + range.count);
    }
    std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(rank),
                     values.end());
    return values[rank];
}

}  // namespace

float valueAtRank(const std::vector<FloatRange>& ranges, std::size_t rank) {
    const Chunks chunks(ranges);
    PENDRA_ASSERT(rank < chunks.total());
    std::vector<std::size_t> histogram(kBins, 0);
    std::size_t notANumber = 0, negativeZeros = 0, positiveZeros = 0;
    std::mutex merging;
    parallel::forRange(chunks.count(), 1, [&](int first, int end) {
        std::vector<std::size_t> counts(kBins, 0);
        std::size_t nan = 0, negative = 0, positive = 0;
        chunks.forEachValue(first, end, [&](float value) {
            ++counts[binOf(value)];
            nan += std::isnan(value) ? 1 : 0;
            if (value == 0.0f) {
                (std::signbit(value) ? negative : positive) += 1;
            }
        });
        const std::lock_guard<std::mutex> lock(merging);
        for (std::size_t bin = 0; bin < kBins; ++bin) {
            histogram[bin] += counts[bin];
        }
        notANumber += nan;
        negativeZeros += negative;
        positiveZeros += positive;
    });
    if (notANumber > 0) {
        return byNthElement(ranges, rank);
    }
    std::size_t below = 0;
    std::size_t bin = 0;
    while (below + histogram[bin] <= rank) {
        below += histogram[bin++];
    }
    std::vector<float> inBin;
    inBin.reserve(histogram[bin]);
    parallel::forRange(chunks.count(), 1, [&](int first, int end) {
        std::vector<float> found;
        chunks.forEachValue(first, end, [&](float value) {
            if (binOf(value) == bin) {
                found.push_back(value);
            }
        });
        const std::lock_guard<std::mutex> lock(merging);
        inBin.insert(inBin.end(), found.begin(), found.end());
    });
    std::nth_element(inBin.begin(), inBin.begin() + static_cast<std::ptrdiff_t>(rank - below),
                     inBin.end());
    const float value = inBin[rank - below];
    if (value == 0.0f && negativeZeros > 0 && positiveZeros > 0) {
        return byNthElement(ranges, rank);
    }
    return value;
}
