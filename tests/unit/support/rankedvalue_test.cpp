// The value at a rank is the bits that std::nth_element gives on a copy of the
// values, for any number of threads: among ties and values of every sign and
// size spread over several ranges, at the first, a middle and the last rank,
// with NaN among them, and on a zero where zeros of both signs occur.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <ostream>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "rankedvalue.h"
#include "threads_setting.h"

namespace {

struct RankCase {
    const char* name;
    // Values per range; the ranges are filled in turn.
    std::vector<std::size_t> counts;
    // Fractions of the total count at which the ranks are asked.
    std::vector<double> ranks;
    // What is mixed into the values.
    bool notANumber, bothZeros;
};

std::ostream& operator<<(std::ostream& out, const RankCase& c) {
    return out << c.name;
}

class ValueAtRank : public testing::TestWithParam<RankCase> {};

TEST_P(ValueAtRank, IsTheBitsOfNthElementOnACopyForAnyThreads) {
    const RankCase& c = GetParam();
    std::mt19937 random(23);
    std::uniform_real_distribution<float> value(-1000.0f, 1000.0f);
    std::uniform_int_distribution<int> kind(0, 19);
    std::vector<std::vector<float>> ranges;
    std::vector<float> all;
    for (const std::size_t count : c.counts) {
        std::vector<float> range(count);
        for (float& v : range) {
            const int k = kind(random);
            // Ties: a few values again and again; tiny and huge ones.
            v = k < 6   ? static_cast<float>(k)
                : k < 7 ? 1e-30f * value(random)
                : k < 8 ? std::numeric_limits<float>::infinity()
                        : value(random);
            if (c.bothZeros && k < 2) {
                v = k == 0 ? 0.0f : -0.0f;
            }
            if (c.notANumber && k == 8) {
                v = std::numeric_limits<float>::quiet_NaN();
            }
        }
        all.insert(all.end(), range.begin(), range.end());
        ranges.push_back(std::move(range));
    }
    std::vector<FloatRange> parts;
    for (const std::vector<float>& range : ranges) {
        parts.push_back({range.data(), range.size()});
    }
    for (const double fraction : c.ranks) {
        const std::size_t rank =
            std::min(all.size() - 1, static_cast<std::size_t>(fraction * all.size()));
        std::vector<float> copy = all;
        std::nth_element(copy.begin(), copy.begin() + static_cast<std::ptrdiff_t>(rank),
                         copy.end());
        for (const char* threads : {"1", "3", static_cast<const char*>(nullptr)}) {
            const pendra_test::ThreadsSetting setting(threads);
            const float found = valueAtRank(parts, rank);
            EXPECT_EQ(std::memcmp(&found, &copy[rank], sizeof found), 0)
                << "rank " << rank << ": " << found << " instead of " << copy[rank] << ", "
                << (threads ? threads : "all") << " threads";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ValueAtRank,
    testing::Values(
        RankCase{"two large ranges", {700000, 650000}, {0.0, 0.12, 0.5, 0.99, 1.0}, false, false},
        RankCase{"empty and single ranges", {0, 1, 0, 5, 3}, {0.0, 0.5, 1.0}, false, false},
        RankCase{"with NaN", {300000, 2000}, {0.0, 0.3, 0.99}, true, false},
        // A tenth of the values are zeros, from rank 0.325 on.
        RankCase{"zeros of both signs", {400000}, {0.34, 0.38, 0.42, 0.99}, false, true}));

}  // namespace
