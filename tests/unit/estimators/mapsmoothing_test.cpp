// The weighted smoothing of a map gives, byte for byte, the normalised
// smoothing as its definition reads, one line at a time, for any number of
// threads and with or without AVX2: on grids whose lines do not fill the
// lanes, shorter than the window, of one voxel along an axis, with weights of
// zero (whole windows of them keep their values) and with an axis left alone.
#include <cmath>
#include <cstring>
#include <ostream>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "mapsmoothing.h"
#include "threads_setting.h"

namespace {

using pendra_test::ThreadsSetting;

// The smoothing as mapsmoothing.h defines it: per axis, per line, per voxel
// the taps of the window from its first voxel, in double precision.
Volume<float> smoothedByDefinition(const Volume<float>& map, const Volume<float>& weights,
                                   const glm::dvec3& sigma, FaceModel model, int halfWidth) {
    const glm::ivec3 dims = map.dimensions();
    Volume<float> result = map;
    // Double-precision weights that travel with the values: they start as the caller's weights and
    // become each pass's window sums, so the next axis weighs a voxel by all the weight gathered
    // behind it.
    std::vector<double> carried(weights.data(), weights.data() + weights.size());
    for (int axis = 0; axis < 3; ++axis) {
        // Written as a negation so that a NaN sigma is skipped along with zero and negative ones;
        // a skipped axis leaves both the values and the carried weights untouched.
        if (!(sigma[axis] > 0.0)) {
            continue;
        }
        // A positive halfWidth overrides the width taken from sigma. Otherwise sigma 1.2 gives
        // ceil(3.6) = 4, a window of 9 taps.
        const int radius =
            halfWidth > 0 ? halfWidth : static_cast<int>(std::ceil(3.0 * sigma[axis]));
        const int n = dims[axis];
        std::vector<double> sums(carried.size());
        // Taps read result while the outputs go to next, so no voxel sees a neighbour already
        // smoothed along this axis. Starting as a copy also lets voxels without weight keep their
        // value.
        Volume<float> next = result;
        for (int z = 0; z < dims.z; ++z) {
            for (int y = 0; y < dims.y; ++y) {
                for (int x = 0; x < dims.x; ++x) {
                    const glm::ivec3 p(x, y, z);
                    double s0 = 0.0, s1 = 0.0, s2 = 0.0, sf = 0.0, skf = 0.0;
                    for (int k = -radius; k <= radius; ++k) {
                        glm::ivec3 q = p;
                        q[axis] += k;
                        // Taps beyond the grid are dropped, not clamped or wrapped; the division
                        // by the remaining weight makes up for them.
                        if (q[axis] < 0 || q[axis] >= n) {
                            continue;
                        }
                        const double tap = std::exp(-0.5 * k * k / (sigma[axis] * sigma[axis]));
                        const std::size_t at =
                            (static_cast<std::size_t>(q.z) * dims.y + q.y) * dims.x + q.x;
                        const double u = tap * carried[at];
                        const double value = result.data()[at];
                        s0 += u;
                        s1 += u * k;
                        s2 += u * k * k;
                        sf += u * value;
                        skf += u * k * value;
                    }
                    const std::size_t at = (static_cast<std::size_t>(z) * dims.y + y) * dims.x + x;
                    // Stored before the zero check, so an empty window carries weight 0 into the
                    // next axis.
                    sums[at] = s0;
                    if (!(s0 > 0.0)) {
                        continue;
                    }
                    // Linear takes the weighted least-squares line through the window at k = 0.
                    // Weights 1 at k = 0 and 1 with values 10 and 14 give s0 = 2, s1 = s2 = 1, sf
                    // = 24, skf = 14 and determinant 1, hence 24 - 14 = 10, where the mean would
                    // be 12. With a single weighted tap the determinant vanishes and the mean is
                    // used instead.
                    const double determinant = s0 * s2 - s1 * s1;
                    next.data()[at] = model == FaceModel::Linear && determinant > 1e-6 * s0 * s2
                                          ? static_cast<float>((s2 * sf - s1 * skf) / determinant)
                                          : static_cast<float>(sf / s0);
                }
            }
        }
        result = next;
        carried = sums;
    }
    return result;
}

struct SmoothingCase {
    glm::ivec3 dims;
    glm::dvec3 sigma;
    FaceModel model;
    int halfWidth;
};

// GoogleTest prints the parameter of a failing case through this operator.
std::ostream& operator<<(std::ostream& out, const SmoothingCase& c) {
    return out << c.dims.x << "x" << c.dims.y << "x" << c.dims.z << ", sigma " << c.sigma.x << " "
               << c.sigma.y << " " << c.sigma.z
               << (c.model == FaceModel::Linear ? ", linear" : ", constant") << ", half width "
               << c.halfWidth;
}

class SmoothMapWeightedCase : public testing::TestWithParam<SmoothingCase> {};

TEST_P(SmoothMapWeightedCase, GivesTheDefinitionsBytesForAnyThreadsAndInstructions) {
    const SmoothingCase& c = GetParam();
    Volume<float> map(c.dims);
    Volume<float> weights(c.dims);
    std::mt19937 random(17);
    std::uniform_real_distribution<float> value(-20.0f, 20.0f);
    std::uniform_real_distribution<float> weight(0.0f, 1.0f);
    for (int z = 0; z < c.dims.z; ++z) {
        for (int y = 0; y < c.dims.y; ++y) {
            for (int x = 0; x < c.dims.x; ++x) {
                map.at(x, y, z) = value(random);
                // A block without weight, and single voxels of weight 0.
                const bool empty = x < 4 && y < 4 && z < 2;
                // Drawn even inside the empty block, so each voxel uses up one value and one
                // weight from the generator.
                const float w = weight(random);
                weights.at(x, y, z) = empty || w < 0.2f ? 0.0f : w;
            }
        }
    }
    const Volume<float> expected =
        smoothedByDefinition(map, weights, c.sigma, c.model, c.halfWidth);
    // The cast gives the braced list a single element type; a bare nullptr would stop its
    // deduction.
    for (const char* threads : {"1", "3", static_cast<const char*>(nullptr)}) {
        const ThreadsSetting setting(threads);
        for (const FilterInstructions instructions :
             {FilterInstructions::Fastest, FilterInstructions::Portable}) {
            // A fresh copy for each run, since the smoothing overwrites its argument.
            Volume<float> smoothed = map;
            smoothMapWeighted(smoothed, weights, c.sigma, c.model, c.halfWidth, instructions);
            EXPECT_EQ(std::memcmp(smoothed.data(), expected.data(),
                                  static_cast<std::size_t>(expected.sizeInBytes())),
                      0)
                << (threads ? threads : "all") << " threads, "
                << (instructions == FilterInstructions::Fastest ? "fastest" : "portable");
        }
    }
}

// In the 7x5x3 case sigma 1.8 gives radius 6, so a window outreaches every line; in the 70x3x1
// case half width 2 replaces the radii 3 and 6 that sigma would give.
INSTANTIATE_TEST_SUITE_P(
    Cases, SmoothMapWeightedCase,
    testing::Values(SmoothingCase{{33, 17, 9}, {1.2, 1.2, 0.8}, FaceModel::Linear, 0},
                    SmoothingCase{{33, 17, 9}, {0.5, 0.0, 0.5}, FaceModel::Constant, 0},
                    SmoothingCase{{7, 5, 3}, {1.8, 1.8, 1.2}, FaceModel::Linear, 0},
                    SmoothingCase{{70, 3, 1}, {1.0, 2.0, 1.0}, FaceModel::Linear, 2},
                    SmoothingCase{{1, 40, 6}, {1.5, 1.5, 1.5}, FaceModel::Constant, 0}));

}  // namespace
