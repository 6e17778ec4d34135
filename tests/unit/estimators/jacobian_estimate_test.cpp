// The Jacobian-modulated measure and estimate. A map that compresses AP
// stretches PA: corrected by the true map, AP shows the object divided by
// 1 + d' and PA divided by 1 - d'. Multiplied by those factors both show the
// object, so the modulated measure finds the true map where the resampled
// images alone prefer another one.
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "distance.h"
#include "estimator_test_support.h"
#include "vdm.h"
#include "vdmestimate.h"

namespace {

using estimator_test::EstimatorTest;

constexpr int kRows = 64;

// The true map of the column pair: a smooth bump of 3 voxels (slopes up to
// about 0.3), and the object: a textured profile.
double trueDisplacement(double y) {
    return 3.0 * estimator_test::bump(y, 32.0, 16.0);
}
double object(double y) {
    return 600.0 + 150.0 * std::sin(0.25 * y);
}

// The row at true position y appears at y + s d(y) (s = +1 for AP, -1 for
// PA), its intensity divided by the stretch 1 + s d'(y).
Volume<float> acquire(double sign) {
    return estimator_test::makeVolume(glm::ivec3(1, kRows, 1), [&](int, int row, int) {
        double low = -20.0;
        double high = kRows + 20.0;
        for (int step = 0; step < 100; ++step) {
            const double middle = 0.5 * (low + high);
            (middle + sign * trueDisplacement(middle) < row ? low : high) = middle;
        }
        const double y = 0.5 * (low + high);
        const double slope = (trueDisplacement(y + 1e-4) - trueDisplacement(y - 1e-4)) / 2e-4;
        return object(y) / (1.0 + sign * slope);
    });
}

struct Measures {
    double resampled;
    double modulated;
};

Measures measuresUnder(const Volume<float>& vdm, Measure measure) {
    const Volume<float> ap = acquire(1.0);
    const Volume<float> pa = acquire(-1.0);
    Volume<float> correctedAP(ap.dimensions());
    Volume<float> correctedPA(pa.dimensions());
    applyVdmYLinear(correctedAP, ap, vdm, false);
    applyVdmYLinearReverse(correctedPA, pa, vdm);
    const double resampled = measure == Measure::SSD ? ssd_norm(correctedAP, correctedPA)
                                                     : ncc(correctedAP, correctedPA);
    return {resampled, jacobianModulatedMeasure(measure, correctedAP, correctedPA, vdm)};
}

Volume<float> mapOf(double scale) {
    return estimator_test::makeVolume(glm::ivec3(1, kRows, 1),
                                      [&](int, int y, int) { return scale * trueDisplacement(y); });
}

TEST(JacobianModulatedMeasure, IsLowestAtTheTrueMapWhereTheResampledImagesPreferAnother) {
    // Resampled only, a map stronger than the true one makes the brighter
    // compressed PA and the darker stretched AP agree better.
    const Measures truth = measuresUnder(mapOf(1.0), Measure::SSD);
    const Measures stronger = measuresUnder(mapOf(1.2), Measure::SSD);
    EXPECT_LT(stronger.resampled, truth.resampled);
    EXPECT_LT(truth.modulated, stronger.modulated);
    // Under the true map only interpolation errors remain.
    EXPECT_LT(truth.modulated, 0.01 * truth.resampled);
}

TEST(JacobianModulatedMeasure, OfNccIsHighestAtTheTrueMap) {
    const Measures truth = measuresUnder(mapOf(1.0), Measure::NCC);
    EXPECT_GT(truth.modulated, 0.999);
    EXPECT_GT(truth.modulated, measuresUnder(mapOf(0.6), Measure::NCC).modulated);
    EXPECT_GT(truth.modulated, measuresUnder(mapOf(1.4), Measure::NCC).modulated);
}

}  // namespace

namespace {

// The normalised 9-tap Gaussian of width sigma applied to the row profile of
// a box of ones over rows -h..h, at row y (0 outside the box).
double smoothedBoxRow(int y, int h, double sigma) {
    double sum = 0.0;
    double inside = 0.0;
    for (int k = -4; k <= 4; ++k) {
        const double tap = std::exp(-0.5 * k * k / (sigma * sigma));
        sum += tap;
        if (std::abs(y - k) <= h) {
            inside += tap;
        }
    }
    return inside / sum;
}

struct SlopeCase {
    glm::ivec3 box;
    glm::dvec3 sigma;
};

class TrialSlope : public testing::TestWithParam<SlopeCase> {};

// A box is flat inside: its change only has a slope where the level's
// smoothing rounds its edges, antisymmetric about the centre row, the same in
// every column of the box, and never the +-1/2 step of the box itself.
TEST_P(TrialSlope, IsTheSlopeOfTheBoxSmoothedByTheLevelsKernel) {
    const glm::ivec3 dims = GetParam().box;
    const glm::dvec3 sigma = GetParam().sigma;
    const Volume<float> slope = trialSlopeMap(Volume<float>(dims, 1.0f), sigma);
    ASSERT_EQ(slope.dimensions(), dims);
    const glm::ivec3 h = dims / 2;
    // Along x and z the smoothed box is a product of row profiles too.
    for (int z = 0; z < dims.z; ++z) {
        for (int y = 0; y < dims.y; ++y) {
            for (int x = 0; x < dims.x; ++x) {
                const double expected = smoothedBoxRow(x - h.x, h.x, sigma.x) *
                                        smoothedBoxRow(z - h.z, h.z, sigma.z) * 0.5 *
                                        (smoothedBoxRow(y - h.y + 1, h.y, sigma.y) -
                                         smoothedBoxRow(y - h.y - 1, h.y, sigma.y));
                EXPECT_NEAR(slope.at(x, y, z), expected, 1e-6) << x << ", " << y << ", " << z;
                EXPECT_NEAR(slope.at(x, y, z), -slope.at(x, dims.y - 1 - y, z), 1e-6);
                EXPECT_LT(std::fabs(slope.at(x, y, z)), 0.5f);
            }
        }
        EXPECT_NEAR(slope.at(h.x, h.y, z), 0.0f, 1e-7);
    }
    // The first row rises into the box, the last falls out of it.
    EXPECT_GT(slope.at(h.x, 0, h.z), 0.0f);
}

INSTANTIATE_TEST_SUITE_P(
    Levels, TrialSlope,
    testing::Values(SlopeCase{glm::ivec3(7), glm::dvec3(12.0 / std::sqrt(2.5))},
                    SlopeCase{glm::ivec3(5), glm::dvec3(6.0 / std::sqrt(2.5))},
                    SlopeCase{glm::ivec3(3, 5, 1), glm::dvec3(1.0, 2.5, 0.5)}));

// A level whose smoothing is not wider along y than the box's half-height
// (the estimate task's last level: 2 / sqrt(2.5) < 2) gives its trials no
// slope of their own.
TEST(TrialSlope, IsZeroWhereTheLevelsSmoothingIsNotWiderThanTheBox) {
    for (const glm::dvec3& sigma :
         {glm::dvec3(2.0 / std::sqrt(2.5)), glm::dvec3(5.0, 2.0, 5.0), glm::dvec3(1.0)}) {
        const Volume<float> slope = trialSlopeMap(Volume<float>(5, 5, 5, 1.0f), sigma);
        ASSERT_EQ(slope.dimensions(), glm::ivec3(5));
        for (int i = 0; i < slope.size(); ++i) {
            ASSERT_EQ(slope.data()[i], 0.0f) << "sigma y " << sigma.y << ", voxel " << i;
        }
    }
}

}  // namespace
