// The synthetic phantom: deterministic, a head-like object with tissue
// contrast, a smooth displacement of the requested size, and AP and PA images
// that the correction's conventions bring back into agreement.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <vector>

#include "phantom.h"

namespace {

// Every test but the anatomy ones starts from these options. The sizes all differ, so a mix-up of
// axes shows in the index arithmetic, and fields not set here keep their defaults. The sizes and
// the 3 voxels are repeated as literals in the tests below, so a change here needs the same change
// there.
phantom::Options smallOptions() {
    phantom::Options options;
    options.nx = 40;
    options.ny = 48;
    options.nz = 24;
    options.maxDisplacement = 3.0f;
    return options;
}

// The anatomy alone (no displacement, no noise), on a grid large enough that
// thin structures (CSF spaces) keep their values.
phantom::Pair undistortedAnatomy() {
    phantom::Options options;
    options.nx = 64;
    options.ny = 64;
    options.nz = 40;
    options.noiseLevel = 0.0f;
    options.maxDisplacement = 0.0f;
    return phantom::makePair(options);
}

// x runs fastest, then y, then z. In the 40 x 48 x 24 grid, (1, 2, 3) gives (3 * 48 + 2) * 40 + 1
// = 5841. Nothing checks the range: callers must keep each coordinate inside the grid.
std::size_t indexOf(const phantom::Pair& pair, int x, int y, int z) {
    return (static_cast<std::size_t>(z) * pair.ny + y) * pair.nx + x;
}

// Linear sample along y, zero outside the grid.
float sampleAlongY(const std::vector<float>& image, const phantom::Pair& pair, int x, float y,
                   int z) {
    if (y < 0.0f || y > static_cast<float>(pair.ny - 1)) {
        return 0.0f;
    }
    // The clamp keeps row + 1 inside the grid at the last row. With ny = 48 and y = 47, row
    // becomes 46 and t becomes 1, so row 47 is read at full weight and row 48 is never touched.
    const int row = std::min(static_cast<int>(std::floor(y)), pair.ny - 2);
    const float t = y - static_cast<float>(row);
    return (1.0f - t) * image[indexOf(pair, x, row, z)] + t * image[indexOf(pair, x, row + 1, z)];
}

TEST(Phantom, IsTheSameForTheSameSeedAndItsNoiseDiffersBetweenSeeds) {
    phantom::Options options = smallOptions();
    const phantom::Pair first = phantom::makePair(options);
    const phantom::Pair again = phantom::makePair(options);
    // The seed may alter the noise only: field and mask must stay equal to the last value. The
    // default seed must not be 2, or the two AP images would match and EXPECT_NE would fail.
    options.seed = 2;
    const phantom::Pair other = phantom::makePair(options);
    EXPECT_EQ(first.ap, again.ap);
    EXPECT_EQ(first.pa, again.pa);
    EXPECT_NE(first.ap, other.ap);
    EXPECT_EQ(first.displacement, other.displacement);
    EXPECT_EQ(first.mask, other.mask);
}

TEST(Phantom, HasTheRequestedSizeAndTwoAndAHalfMillimetreVoxels) {
    const phantom::Pair pair = phantom::makePair(smallOptions());
    EXPECT_EQ(pair.nx, 40);
    EXPECT_EQ(pair.ny, 48);
    EXPECT_EQ(pair.nz, 24);
    const std::size_t count = 40u * 48u * 24u;
    EXPECT_EQ(pair.ap.size(), count);
    EXPECT_EQ(pair.pa.size(), count);
    EXPECT_EQ(pair.displacement.size(), count);
    EXPECT_EQ(pair.mask.size(), count);
    // An exact comparison is fine here because 2.5 has an exact binary representation.
    for (float size : pair.voxelSize) {
        EXPECT_EQ(size, 2.5f);
    }
}

TEST(Phantom, DisplacementReachesTheRequestedMaximumAndIsSmoothAndLocal) {
    const phantom::Pair pair = phantom::makePair(smallOptions());
    float largest = 0.0f, steepest = 0.0f, largestInTopQuarter = 0.0f;
    for (int z = 0; z < pair.nz; ++z) {
        for (int y = 0; y < pair.ny; ++y) {
            for (int x = 0; x < pair.nx; ++x) {
                const float d = pair.displacement[indexOf(pair, x, y, z)];
                largest = std::max(largest, std::abs(d));
                // For 24 slices this takes z = 18 to 23.
                if (z >= 3 * pair.nz / 4) {
                    largestInTopQuarter = std::max(largestInTopQuarter, std::abs(d));
                }
                // The last row has no neighbour at y + 1, so the step is taken only up to row ny -
                // 2.
                if (y + 1 < pair.ny) {
                    steepest = std::max(
                        steepest, std::abs(pair.displacement[indexOf(pair, x, y + 1, z)] - d));
                }
            }
        }
    }
    EXPECT_NEAR(largest, 3.0f, 1e-5f);
    // Rows keep their order under both y + d and y - d as long as neighbouring displacements
    // differ by less than 1; the bound of 0.6 leaves a margin.
    EXPECT_LT(steepest, 0.6f);  // the acquisition mapping never folds
    // Susceptibility sources sit low (sinuses, ear canals): the top of the
    // head is nearly undisturbed.
    EXPECT_LT(largestInTopQuarter, 0.1f * largest);
    // Strongest in front (small y) and low (small z).
    const auto peak = std::max_element(pair.displacement.begin(), pair.displacement.end(),
                                       [](float a, float b) { return std::abs(a) < std::abs(b); });
    // The peak is sought by magnitude, so a negative extreme counts too. Its offset is then taken
    // apart in the reverse of indexOf: 5841 / 40 = 146, 146 % 48 = 2 gives y, and 5841 / 1920 = 3
    // gives z.
    const std::size_t peakIndex = static_cast<std::size_t>(peak - pair.displacement.begin());
    const int peakY = static_cast<int>(peakIndex / pair.nx % pair.ny);
    const int peakZ = static_cast<int>(peakIndex / (static_cast<std::size_t>(pair.nx) * pair.ny));
    EXPECT_LT(peakY, pair.ny / 2);
    EXPECT_LT(peakZ, pair.nz / 2);
}

TEST(Phantom, HasEpiLikeTissueValuesInsideAndNearZeroBackground) {
    const phantom::Pair pair = undistortedAnatomy();
    std::size_t inside = 0, brightInside = 0, whiteMatter = 0, greyMatter = 0, csf = 0;
    float brightestOutside = 0.0f;
    for (std::size_t i = 0; i < pair.ap.size(); ++i) {
        const float value = pair.ap[i];
        if (!pair.mask[i]) {
            brightestOutside = std::max(brightestOutside, value);
            continue;
        }
        ++inside;
        // Each comparison adds 0 or 1. The tissue ranges leave gaps (680 to 760, 900 to 950), so
        // values between two classes count for neither.
        brightInside += value > 100.0f;
        whiteMatter += value > 450.0f && value < 680.0f;
        greyMatter += value > 760.0f && value < 900.0f;
        csf += value > 950.0f;
    }
    // The grid has 64 * 64 * 40 = 163840 voxels, so more than 40960 must lie in the mask. The
    // shares below are fractions of this count, hence the ASSERT, which ends the test when it
    // fails.
    ASSERT_GT(inside, pair.ap.size() / 4);
    EXPECT_GT(brightInside, inside * 3 / 4);
    // Several tissue classes, each a real share of the object.
    EXPECT_GT(whiteMatter, inside / 10);
    EXPECT_GT(greyMatter, inside / 20);
    EXPECT_GT(csf, inside / 100);
    // Only partial-volume edges reach outside the object.
    EXPECT_LT(brightestOutside, 800.0f);
}

// Real tissue is not uniform at EPI resolution: even a block of white matter
// typically varies by more than 2 % (about 1.5 % without the heterogeneity,
// from the bias field and nearby edges).
TEST(Phantom, WhiteMatterTypicallyVariesWithinABlockOfFiveVoxels) {
    const phantom::Pair pair = undistortedAnatomy();
    std::vector<double> variations;
    // Blocks lie side by side without overlap, at 2, 7, 12 and so on. The bound keeps at least
    // three voxels free past the far side: with nz = 40 the last block starts at 32 and ends at
    // 36.
    for (int z0 = 2; z0 + 7 < pair.nz; z0 += 5) {
        for (int y0 = 2; y0 + 7 < pair.ny; y0 += 5) {
            for (int x0 = 2; x0 + 7 < pair.nx; x0 += 5) {
                double sum = 0.0, squares = 0.0;
                bool allWhite = true;
                // The first voxel outside the white matter range ends all three loops. The sums
                // are then incomplete, but they are used only if allWhite holds, when exactly 125
                // voxels were added.
                for (int z = z0; z < z0 + 5 && allWhite; ++z) {
                    for (int y = y0; y < y0 + 5 && allWhite; ++y) {
                        for (int x = x0; x < x0 + 5 && allWhite; ++x) {
                            const float value = pair.ap[indexOf(pair, x, y, z)];
                            allWhite = value > 450.0f && value < 700.0f;
                            sum += value;
                            squares += static_cast<double>(value) * value;
                        }
                    }
                }
                if (allWhite) {
                    const double mean = sum / 125.0;
                    // Rounding can make the variance of a nearly uniform block slightly negative;
                    // the max keeps the square root from returning NaN.
                    const double spread = std::sqrt(std::max(0.0, squares / 125.0 - mean * mean));
                    variations.push_back(spread / mean);
                }
            }
        }
    }
    // This must stop the test before the median is taken, since an empty vector has no middle
    // element to read.
    ASSERT_GT(variations.size(), 10u);
    // Only the middle element needs its sorted place, so a full sort is not needed. For an even
    // count this is the upper of the two middle values: index 6 of 12.
    std::nth_element(variations.begin(), variations.begin() + variations.size() / 2,
                     variations.end());
    EXPECT_GT(variations[variations.size() / 2], 0.02);
}

TEST(Phantom, WithoutDisplacementOrNoiseApAndPaAreTheSameImage) {
    phantom::Options options = smallOptions();
    options.maxDisplacement = 0.0f;
    options.noiseLevel = 0.0f;
    const phantom::Pair pair = phantom::makePair(options);
    // The images must be equal value for value, with no tolerance.
    EXPECT_EQ(pair.ap, pair.pa);
}

// The forward model is the one the correction undoes: AP sampled at y + d and
// PA at y - d show the same object once the stretch (1 + d', 1 - d') is put
// back, while the acquired images differ widely.
TEST(Phantom, CorrectionWithTheTrueMapAndTheStretchRecoversOneObject) {
    phantom::Options options = smallOptions();
    options.noiseLevel = 0.0f;
    const phantom::Pair pair = phantom::makePair(options);
    double acquired = 0.0, corrected = 0.0;
    std::size_t count = 0;
    for (int z = 0; z < pair.nz; ++z) {
        // The first and last rows are left out because the slope needs a neighbour on both sides.
        for (int y = 1; y + 1 < pair.ny; ++y) {
            for (int x = 0; x < pair.nx; ++x) {
                const std::size_t i = indexOf(pair, x, y, z);
                // Background would add voxels with almost no difference and dilute both averages.
                if (!pair.mask[i]) {
                    continue;
                }
                const float d = pair.displacement[i];
                // Central difference of the field along y. Neighbours of 1.2 and 0.8 give a slope
                // of 0.2, so AP is scaled by 1.2 and PA by 0.8 below.
                const float slope = 0.5f * (pair.displacement[indexOf(pair, x, y + 1, z)] -
                                            pair.displacement[indexOf(pair, x, y - 1, z)]);
                const float ap = sampleAlongY(pair.ap, pair, x, static_cast<float>(y) + d, z);
                const float pa = sampleAlongY(pair.pa, pair, x, static_cast<float>(y) - d, z);
                acquired += std::pow(pair.ap[i] - pair.pa[i], 2.0);
                corrected += std::pow(ap * (1.0f + slope) - pa * (1.0f - slope), 2.0);
                ++count;
            }
        }
    }
    const double acquiredRms = std::sqrt(acquired / static_cast<double>(count));
    const double correctedRms = std::sqrt(corrected / static_cast<double>(count));
    // The correction is judged relative to this value, so the acquired images must first differ
    // clearly. With no voxel counted, both results would be NaN and both checks would fail.
    EXPECT_GT(acquiredRms, 30.0);
    EXPECT_LT(correctedRms, 0.05 * acquiredRms);
}

// The field's peak goes to the slice asked for; with dropout the AP image
// alone is darker, and only where the field rises along y.
TEST(Phantom, PlacesTheFieldPeakAtTheSliceAskedForAndDarkensOnlyAPWithDropout) {
    // Slice 0 puts the peak on the edge of the volume, slice 5 inside it.
    for (const float slice : {0.0f, 5.0f}) {
        phantom::Options options = smallOptions();
        options.fieldPeakSlice = slice;
        const phantom::Pair pair = phantom::makePair(options);
        const auto peak =
            std::max_element(pair.displacement.begin(), pair.displacement.end(),
                             [](float a, float b) { return std::fabs(a) < std::fabs(b); });
        // A slice holds 40 * 48 = 1920 voxels, so an offset of 9700 lies in slice 5.
        const int z = static_cast<int>((peak - pair.displacement.begin()) / (pair.nx * pair.ny));
        EXPECT_NEAR(z, slice, 1.0) << slice;
    }
    phantom::Options options = smallOptions();
    options.noiseLevel = 0.0f;
    // Made before apDropout is set, and without noise, so that dropout is the only difference
    // between the two pairs.
    const phantom::Pair plain = phantom::makePair(options);
    options.apDropout = 0.5f;
    const phantom::Pair dropped = phantom::makePair(options);
    EXPECT_EQ(dropped.pa, plain.pa);
    EXPECT_EQ(dropped.displacement, plain.displacement);
    // Up to half of a voxel's signal at the steepest rise, little in all.
    double lost = 0.0, total = 0.0, gained = 0.0, largestShare = 0.0;
    for (std::size_t i = 0; i < plain.ap.size(); ++i) {
        total += plain.ap[i];
        lost += std::max(0.0f, plain.ap[i] - dropped.ap[i]);
        gained += std::max(0.0f, dropped.ap[i] - plain.ap[i]);
        // The share is a ratio, so dark voxels are left out: dividing by values near zero would
        // give meaningless shares. A drop from 400 to 300 counts as 0.25.
        if (plain.ap[i] > 100.0f) {
            largestShare = std::max(largestShare, 1.0 - dropped.ap[i] / plain.ap[i]);
        }
    }
    EXPECT_GT(largestShare, 0.1);
    // The small slack allows for float rounding at a voxel that loses the full half.
    EXPECT_LE(largestShare, 0.5 + 1e-5);
    EXPECT_LT(lost, 0.05 * total);
    EXPECT_EQ(gained, 0.0);
}

TEST(Phantom, NoiseHasTheRequestedLevelInTheBackground) {
    phantom::Options options = smallOptions();
    options.noiseLevel = 0.02f;  // SD 24 for the brightest tissue value of 1200
    const phantom::Pair pair = phantom::makePair(options);
    // Corner voxels are far from the object: magnitude noise there is
    // Rayleigh with mean SD * sqrt(pi / 2).
    double sum = 0.0;
    std::size_t count = 0;
    for (int z = 0; z < pair.nz; ++z) {
        // A 3 x 3 corner in each of 24 slices gives 216 voxels.
        for (int y = 0; y < 3; ++y) {
            for (int x = 0; x < 3; ++x) {
                sum += pair.ap[indexOf(pair, x, y, z)];
                ++count;
            }
        }
    }
    // The expected mean is about 30.1, so averages from about 26.1 to 34.1 pass.
    EXPECT_NEAR(sum / static_cast<double>(count), 24.0 * std::sqrt(M_PI / 2.0), 4.0);
}

// The stream operator lets GoogleTest print a failing case by its description instead of its raw
// bytes. Only the pointer is kept in what, so it must point to text that outlives the case, such
// as a literal.
struct InvalidOptionsCase {
    const char* what;
    phantom::Options options;
    friend std::ostream& operator<<(std::ostream& out, const InvalidOptionsCase& c) {
        return out << c.what;
    }
};

class PhantomRejects : public testing::TestWithParam<InvalidOptionsCase> {};

// An exception of an unrelated type fails the test just as no exception does.
TEST_P(PhantomRejects, OptionsItCannotHonour) {
    EXPECT_THROW(phantom::makePair(GetParam().options), std::invalid_argument);
}

// Starts from options that other tests show to be accepted, so a rejection comes from the change
// alone. A plain function pointer is enough because the lambdas passed in capture nothing.
phantom::Options with(void (*change)(phantom::Options&)) {
    phantom::Options options = smallOptions();
    change(options);
    return options;
}

// Sizes 7 and 1025 sit just outside the limits their descriptions name. The 1000-voxel cube keeps
// each side below 1024 but has 10^9 voxels, far above 2^26 = 67108864, so it tests the total
// rather than a side.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhantomRejects,
    testing::Values(
        InvalidOptionsCase{"nx below 8", with([](phantom::Options& o) { o.nx = 7; })},
        InvalidOptionsCase{"nz above 1024", with([](phantom::Options& o) { o.nz = 1025; })},
        InvalidOptionsCase{"more than 2^26 voxels",
                           with([](phantom::Options& o) { o.nx = o.ny = o.nz = 1000; })},
        InvalidOptionsCase{"negative displacement",
                           with([](phantom::Options& o) { o.maxDisplacement = -1.0f; })},
        InvalidOptionsCase{"displacement that folds",
                           with([](phantom::Options& o) { o.maxDisplacement = 20.0f; })},
        InvalidOptionsCase{"noise not a number", with([](phantom::Options& o) {
                               // NaN needs its own case next to the negative one: every ordered
                               // comparison with it is false, so a test for values below 0 would
                               // let it through.
                               o.noiseLevel = std::numeric_limits<float>::quiet_NaN();
                           })},
        InvalidOptionsCase{"negative noise",
                           with([](phantom::Options& o) { o.noiseLevel = -0.1f; })},
        InvalidOptionsCase{"field width scale of 0",
                           with([](phantom::Options& o) { o.fieldWidthScale = 0.0f; })},
        InvalidOptionsCase{"dropout of the whole signal",
                           with([](phantom::Options& o) { o.apDropout = 1.0f; })},
        InvalidOptionsCase{"head shift not a number", with([](phantom::Options& o) {
                               o.headShiftY = std::numeric_limits<float>::quiet_NaN();
                           })}));

}  // namespace
